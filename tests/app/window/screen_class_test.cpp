// Choosing the screen class from the installed image folders and the screen's size.
#include "app/window/screen_class.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/pools.h"

#include "toolkit/gfx/surface.h"
#include "toolkit/text/font.h"
#include "toolkit/text/text_record.h"
#include "toolkit/text/text_renderer.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Checks how a screen size and the installed image folders lead to a class, which figures belong
// to each class, and whether text drawn at those font sizes stays inside its line. The first two
// tests compare tables with what the screen-class calls return. The last takes its font sizes from
// the same class figures, draws with them, and measures the result through text-record callbacks
// that write into a shared depth record.
class ScreenClass : public PoolsTest {};

}  // namespace

TEST_F(ScreenClass, TheLargestInstalledSetThatFitsElseTheSmallestInstalled)
{
    struct Case {
        Size screen;
        std::vector<const char*> installed;
        // The class numbers follow the sets by size, from 1 for 176x208 to 6 for 480x800, and 0
        // means that no set is installed. On a 240x400 screen with the 240x320, 240x400 and
        // 360x640 sets, the last is too wide and the larger of the other two wins, giving 3.
        int32_t want;
    } const cases[] = {
        // A 480x800 set does not fit a 240x320 screen.
        {{240, 320}, {"image_176_208", "image_480_800"}, 1},
        // Either orientation fits.
        {{320, 240}, {"image_240_320"}, 2},
        // Nothing fits: the first installed set.
        {{200, 150}, {"image_240_320"}, 2},
        {{200, 150}, {"image_360_640", "image_480_800"}, 4},
        {{240, 320}, {}, 0},
        {{240, 400}, {"image_240_320", "image_240_400", "image_360_640"}, 3},
        {{400, 240}, {"image_240_320", "image_240_400"}, 3},
        {{360, 640}, {"image_176_208", "image_240_320", "image_240_400", "image_360_640",
                      "image_480_640", "image_480_800"}, 4},
        {{480, 640}, {"image_176_208", "image_240_320", "image_240_400", "image_360_640",
                      "image_480_640", "image_480_800"}, 5},
        {{800, 480}, {"image_176_208", "image_240_320", "image_240_400", "image_360_640",
                      "image_480_640", "image_480_800"}, 6},
    };
    for (const Case& c : cases) {
        DeviceTree probe;
        std::string resource = probe.top + "/resource";
        // The parent has to exist first, since mkdir creates one level only.
        mkdir(resource.c_str(), 0755);
        for (const char* folder : c.installed)
            mkdir((resource + "/" + folder).c_str(), 0755);
        // A named object, so it lasts until the end of the pass and covers both the detection and
        // the direct lookup below.
        AppFolders folders(resource);
        app_detect_screen_class(c.screen);
        const ScreenClassInfo* info = app_get_screen_info();
        std::string where = std::to_string(c.screen.width) + "x" + std::to_string(c.screen.height) +
                            " with " + std::to_string(c.installed.size()) + " folders";
        EXPECT_EQ(info->screen_class, c.want) << where;
        EXPECT_STREQ(info->image_root, "images\\") << where;
        Size chosen = app_find_image_set(c.screen);
        // The direct lookup must agree with the detected class. Where the class has no size
        // record, the expected set is 0 by 0.
        const ScreenClassSizes* sizes = app_screen_class_sizes(c.want);
        EXPECT_EQ(chosen.width, sizes ? sizes->width : 0) << where;
        EXPECT_EQ(chosen.height, sizes ? sizes->height : 0) << where;
    }
}

TEST_F(ScreenClass, FiguresOfEachClass)
{
    // normal, small, tiny, medium, player a, player b, scroll bar
    struct Case {
        int32_t screen_class;
        int32_t figures[7];
    } const cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0}},       {1, {12, 12, 11, 13, 12, 12, 7}},
        {2, {14, 12, 11, 13, 12, 12, 7}}, {3, {14, 12, 11, 13, 12, 12, 7}},
        {4, {24, 18, 16, 20, 18, 20, 18}}, {5, {24, 21, 20, 23, 20, 25, 24}},
        {6, {24, 21, 20, 23, 20, 25, 24}},
    };
    for (const Case& c : cases) {
        ScreenClassInfo info{};
        app_screen_class_info_of(c.screen_class, &info);
        // Same order as the table's columns, because the comparison goes by index alone.
        int32_t got[7] = {info.font_size_normal,   info.font_size_small,    info.font_size_tiny,
                          info.font_size_medium,   info.font_size_player_a, info.font_size_player_b,
                          info.scrollbar_width};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(got[i], c.figures[i]) << "class " << c.screen_class << " figure " << i;
        EXPECT_EQ(info.screen_class, c.screen_class);
    }
}

namespace {

// The lowest row a drawing's glyphs ink and the bottom of its line.
struct Depths {
    // Starts at 0 and only grows within one drawing.
    int32_t ink = 0;
    int32_t line = 0;
};
void on_glyph(void* context, const TextRecordGlyph* glyph)
{
    auto* d = static_cast<Depths*>(context);
    // A glyph with an empty ink box, such as a space, has no lowest row and is left out.
    if (glyph->ink.bottom > glyph->ink.top)
        d->ink = std::max(d->ink, glyph->ink.bottom);
}
void on_line(void* context, const TextRecordLine* line)
{
    // Each line overwrites the last, which suits the single-line text drawn here.
    static_cast<Depths*>(context)->line = line->box.bottom;
}
const TextRecordOps kDepths = {nullptr, on_glyph, on_line, nullptr};

}  // namespace

// The renderer draws a line only down to its cell's bottom: every font of every class keeps the
// face's descenders inside it (at 17 pixels the face's cell held 3 of the 4 rows of a "g").
TEST_F(ScreenClass, EveryFontOfEveryClassHoldsTheDescenders)
{
    TextRenderer* renderer = text_renderer_create();
    ASSERT_NE(renderer, nullptr) << "no face for Chinese text (Debian fonts-wqy-microhei)";
    text_renderer_set_current(renderer);
    Surface* surface = surface_new(400, 64, 32, 5);
    ASSERT_NE(surface, nullptr);
    Depths depths;
    const TextRecordOps* before = text_record_set(&kDepths, &depths);
    // Starts at 1 because class 0 has only zero figures, so no font size to draw with.
    for (int32_t c = 1; c <= APP_SCREEN_CLASS_COUNT; ++c) {
        ScreenClassInfo info{};
        app_screen_class_info_of(c, &info);
        for (int32_t size : {info.font_size_normal, info.font_size_small, info.font_size_tiny,
                             info.font_size_medium, info.font_size_player_a, info.font_size_player_b}) {
            FontDesc desc{};
            desc.size = desc.height = size;
            // Cleared in place, so the registered pointer stays valid. Without this the maximum
            // from a 24 pixel drawing would carry over to a 12 pixel one.
            depths = Depths{};
            Rect rect{0, 0, 400, 64};
            ASSERT_EQ(text_renderer_draw(renderer, surface, "gjpqy,", &desc, TEXT_ALIGN_LEFT, 0xFF000000u, &rect),
                      TK_OK);
            EXPECT_LE(depths.ink, depths.line) << "class " << c << ", " << size << " pixels";
            // Without a recorded line both depths would be 0 and the check above would pass on
            // nothing.
            EXPECT_GT(depths.line, 0) << "class " << c << ", " << size << " pixels";
        }
    }
    (void)text_record_set(before, nullptr);
    (void)surface_free(surface);
    // Unset before the free, so that the current renderer never points at released memory.
    text_renderer_set_current(nullptr);
    text_renderer_free(renderer);
}
