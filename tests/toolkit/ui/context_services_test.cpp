// What the user-interface context gives every widget: the text renderer it makes and installs
// (text draws through the context alone, and nothing is left installed after it; made later on
// request, when the first frame is to come before the face's loading), the default
// text drawing in the toolkit's default font, and the full-screen state of the main host window.
#include "tests/toolkit/support/surfaces.h"
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/text/text_renderer.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;

// Pixels of the back buffer that are not white.
int32_t inked(Rect area)
{
    const Surface* s = ui_get_screen_image()->surface;
    int32_t n = 0;
    for (int32_t y = area.top; y < area.bottom; ++y)
        for (int32_t x = area.left; x < area.right; ++x)
            n += (pixel_colour(s, x, y) & 0xFFFFFF) != 0xFFFFFF;
    return n;
}

void clear_screen()
{
    ASSERT_EQ(gfx_fill_rect(ui_get_screen_image(), kWhite, nullptr), TK_OK);
}

using ContextServices = UiTest;

TEST_F(ContextServices, TextDrawsThroughTheContextAlone)
{
    ASSERT_NE(context->text_renderer, nullptr);
    EXPECT_EQ(text_renderer_current(), context->text_renderer);
    clear_screen();
    Rect rect{0, 0, 40, 30};
    ASSERT_EQ(ui_draw_text_default(nullptr, ui_get_screen_image(), &rect, "Ab", 0xFF000000,
                                   TEXT_ALIGN_LEFT),
              TK_OK);
    EXPECT_GT(inked(rect), 10);

    // The default font is key "song" at size 12: the same pixels as that font given.
    std::vector<uint32_t> by_default = surface_colours(ui_get_screen_image()->surface);
    clear_screen();
    FontDesc song = ui_default_font();
    EXPECT_STREQ(song.key, "song");
    EXPECT_EQ(song.size, 12);
    EXPECT_EQ(song.height, 12);
    ASSERT_EQ(ui_draw_text_default(&song, ui_get_screen_image(), &rect, "Ab", 0xFF000000,
                                   TEXT_ALIGN_LEFT),
              TK_OK);
    EXPECT_EQ(surface_colours(ui_get_screen_image()->surface), by_default);

    // A bigger font draws more.
    clear_screen();
    FontDesc big = song;
    big.size = big.height = 24;
    ASSERT_EQ(ui_draw_text_default(&big, ui_get_screen_image(), &rect, "Ab", 0xFF000000,
                                   TEXT_ALIGN_LEFT),
              TK_OK);
    EXPECT_GT(inked(rect), int32_t(std::count_if(by_default.begin(), by_default.end(),
                                                 [](uint32_t c) { return c != kWhite; })));

    // Refusals draw nothing.
    clear_screen();
    EXPECT_EQ(ui_draw_text_default(nullptr, ui_get_screen_image(), &rect, nullptr, 0xFF000000, 0),
              TK_NOT_DONE);
    EXPECT_EQ(ui_draw_text_default(nullptr, ui_get_screen_image(), &rect, "", 0xFF000000, 0),
              TK_NOT_DONE);
    Rect outside{50, 0, 90, 30};
    EXPECT_EQ(ui_draw_text_default(nullptr, ui_get_screen_image(), &outside, "Ab", 0xFF000000, 0),
              TK_NOT_DONE);
    EXPECT_EQ(inked(rect), 0);
}

TEST_F(ContextServices, NoRendererIsLeftBehind)
{
    // TearDown of the fixture would do the same: here the test looks afterwards.
    null_host_close(host);
    ui_context_destroy();
    EXPECT_EQ(text_renderer_current(), nullptr);
    Rect rect{0, 0, 10, 10};
    FontDesc song = ui_default_font();
    FontHandle handle{&song};
    TextStyle style{&handle, 0xFF000000, 0xFFFFFFFF, 0, 0, 3, 0};
    Size size{};
    EXPECT_EQ(font_measure_text(&style, "Ab", 2, &size), TK_NOT_DONE);
    EXPECT_EQ(ui_draw_text_default(nullptr, nullptr, &rect, "Ab", 0, 0), TK_NOT_DONE);
    // A second context installs a renderer of its own.
    context = ui_context_create(null_host_port(host));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(text_renderer_current(), context->text_renderer);
    EXPECT_EQ(font_measure_text(&style, "Ab", 2, &size), TK_OK);
    EXPECT_GT(size.width, 0);
}

TEST_F(ContextServices, ATextRendererMadeLaterComesWithItsLoad)
{
    null_host_close(host);
    ui_context_destroy();
    EXPECT_EQ(ui_context_load_text(), TK_NOT_DONE);
    FontDesc song = ui_default_font();
    FontHandle handle{&song};
    TextStyle style{&handle, 0xFF000000, 0xFFFFFFFF, 0, 0, 3, 0};
    Size size{};
    // Up without text: the text calls answer as without a context, the rest works.
    context = ui_context_create(null_host_port(host), UI_TEXT_LATER);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->text_renderer, nullptr);
    EXPECT_EQ(text_renderer_current(), nullptr);
    EXPECT_EQ(font_measure_text(&style, "Ab", 2, &size), TK_NOT_DONE);
    EXPECT_EQ(null_host_full_screen(host), 1);
    ASSERT_EQ(ui_context_load_text(), TK_OK);
    TextRenderer* made = context->text_renderer;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(text_renderer_current(), made);
    EXPECT_EQ(font_measure_text(&style, "Ab", 2, &size), TK_OK);
    EXPECT_GT(size.width, 0);
    // A second load keeps the renderer.
    ASSERT_EQ(ui_context_load_text(), TK_OK);
    EXPECT_EQ(context->text_renderer, made);
}

TEST_F(ContextServices, FullScreen)
{
    // The main host window goes full screen when the context opens it.
    EXPECT_EQ(null_host_full_screen(host), 1);
    Window* w = make_window('W', {0, 0, 40, 30});
    ASSERT_EQ(host_show_main_window(w, HOST_SHOW_MINIMIZE), TK_OK);
    EXPECT_EQ(null_host_show_command(host), HOST_SHOW_MINIMIZE);
    EXPECT_EQ(null_host_full_screen(host), 0);
    // Restoring leaves it to the activation that follows.
    ASSERT_EQ(host_show_main_window(w, 5), TK_OK);
    EXPECT_EQ(null_host_full_screen(host), 0);
    ASSERT_EQ(host_set_full_screen(w, 7), TK_OK);
    EXPECT_EQ(null_host_full_screen(host), 1);
    ASSERT_EQ(host_set_full_screen(nullptr, 0), TK_OK);
    EXPECT_EQ(null_host_full_screen(host), 0);
}

}  // namespace
