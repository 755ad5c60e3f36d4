// The layout check (tests/toolkit/support/layout_check.h) on small screens of panels that each
// draw one text or one picture: one fixture per finding, a screen that has none, and texts and
// pictures the check must leave alone (painted over by a later window, drawn outside the
// screen, a cut picture that only goes on). Contrast against the
// WCAG 2 figures people quote: black on white 21:1, #767676 on white the lightest grey that
// passes 4.5:1, #777777 just below.
#include "tests/toolkit/support/layout_check.h"
#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/controls/label.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/image/image.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;

// What a panel draws: its background (or none), then its text in rect (panel coordinates).
struct PanelText {
    const char* utf8;
    Rect rect;
    uint32_t colour;
    uint32_t background;
};

std::map<int32_t, PanelText>& panel_texts()
{
    static std::map<int32_t, PanelText> texts;
    return texts;
}

void paint_panel_text(Widget* widget, Image* image, const Rect* dirty)
{
    const PanelText& t = panel_texts().at(widget->id);
    if (t.background != PAINT_NO_COLOUR)
        (void)gfx_fill_rect(image, t.background, dirty);
    std::string text = gbk(t.utf8);
    (void)paint_text(widget, image, &t.rect, text.c_str(), t.colour, TEXT_ALIGN_LEFT);
}

// A picture of a panel: a blue block with a dark one-pixel border (which shows where a clip cuts
// it), or a flat one; drawn at its own size from the panel's corner.
struct PanelPicture {
    Size size;
    bool bordered;
};

std::map<int32_t, PanelPicture>& panel_pictures()
{
    static std::map<int32_t, PanelPicture> pictures;
    return pictures;
}

void paint_panel_picture(Widget* widget, Image* image, const Rect*)
{
    const PanelPicture& p = panel_pictures().at(widget->id);
    Image* picture = gfx_image_create(p.size, 32, IMAGE_DRAWABLE | IMAGE_BLIT_SOURCE);
    ASSERT_NE(picture, nullptr);
    Rect all{0, 0, p.size.width, p.size.height};
    Rect inner{1, 1, p.size.width - 1, p.size.height - 1};
    EXPECT_EQ(gfx_fill_rect(picture, p.bordered ? 0xFF102040u : 0xFF3366CCu, &all), TK_OK);
    EXPECT_EQ(gfx_fill_rect(picture, 0xFF3366CCu, &inner), TK_OK);
    EXPECT_EQ(gfx_blit(image, picture, &all, nullptr, 255, BLEND_COPY), TK_OK);
    (void)gfx_image_free(picture);
}

void paint_white(Widget*, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, kWhite, dirty);
}

// One panel of a fixture: where it lies in the window and what it draws.
struct Panel {
    Rect rect;
    PanelText text;
};

class LayoutCheck : public UiTest {
protected:
    LayoutCheck() { screen_size = Size{200, 60}; }
    void TearDown() override
    {
        panel_texts().clear();
        panel_pictures().clear();
        UiTest::TearDown();
    }

    // A white window over the screen with the panels (ids 1, 2, ...), painted whole while
    // recorded; the kinds found, each with its text.
    std::multiset<std::string> findings_of(std::initializer_list<Panel> panels)
    {
        Window* window = make_window('w', Rect{0, 0, screen_size.width, screen_size.height});
        (void)ui_widget_set_paint_callback(&window->widget, paint_white);
        int32_t id = 1;
        for (const Panel& p : panels) {
            panel_texts()[id] = p.text;
            Widget* w = ui_widget_create(id, &window->widget, &p.rect, 1, 0, WIDGET_PANEL);
            EXPECT_NE(w, nullptr);
            (void)ui_widget_set_paint_callback(w, paint_panel_text);
            ++id;
        }
        return paint_and_check(window);
    }

    std::multiset<std::string> paint_and_check(Window* window)
    {
        LayoutRecorder recorder(ui_get_screen_image()->surface);
        Rect all{0, 0, screen_size.width, screen_size.height};
        EXPECT_EQ(ui_window_paint_area(window, &all), TK_OK);
        std::multiset<std::string> found;
        for (const LayoutFinding& f : recorder.check()) {
            found.insert(layout_finding_key(f));
            last_.push_back(layout_finding_text(f));
        }
        recorded_ = recorder.texts().size();
        return found;
    }

    std::string last() const
    {
        std::string out;
        for (const std::string& line : last_)
            out += line + "\n";
        return out;
    }

    std::vector<std::string> last_;
    size_t recorded_ = 0;
};

using Found = std::multiset<std::string>;

TEST(LayoutContrast, MatchesTheWcagFigures)
{
    EXPECT_DOUBLE_EQ(layout_contrast(kBlack, kWhite), 21.0);
    EXPECT_DOUBLE_EQ(layout_contrast(kWhite, kBlack), 21.0);
    EXPECT_DOUBLE_EQ(layout_contrast(0xFF336699, 0xFF336699), 1.0);
    EXPECT_NEAR(layout_contrast(0xFF767676, kWhite), 4.54, 0.01);
    EXPECT_NEAR(layout_contrast(0xFF777777, kWhite), 4.48, 0.01);
    // The alpha byte is not read.
    EXPECT_DOUBLE_EQ(layout_contrast(0x00000000, 0x00FFFFFF), 21.0);
}

TEST_F(LayoutCheck, TextsThatFitSideBySideShowNoFinding)
{
    Found found = findings_of({
        {{4, 4, 96, 24}, {"下载列表", {0, 0, 92, 20}, kBlack, kWhite}},
        {{100, 4, 196, 24}, {"Korvane", {0, 0, 96, 20}, 0xFF767676, PAINT_NO_COLOUR}},
        {{4, 30, 196, 50}, {"已完成…", {0, 0, 192, 20}, 0xFFFFFFFF, 0xFF003366}},
    });
    EXPECT_EQ(recorded_, 3u);
    EXPECT_EQ(found, Found{}) << last();
}

TEST_F(LayoutCheck, ATextWiderThanItsWidgetIsOutsideAndCut)
{
    Found found = findings_of({
        {{4, 4, 40, 24}, {"下载列表下载列表", {0, 0, 120, 20}, kBlack, kWhite}},
    });
    EXPECT_EQ(found, (Found{"outside\t下载列表下载列表", "cut\t下载列表下载列表"})) << last();
}

TEST_F(LayoutCheck, ATextCutByItsOwnRectWithoutAWholeEllipsisIsCut)
{
    // The widgets are wide and high enough; the texts' rects are not. A line wider than its
    // rect is drawn ending in an ellipsis that shows whole (no finding) unless the rect cannot
    // hold even the ellipsis; a line in a rect lower than itself loses the tops and bottoms of
    // its glyphs.
    Found found = findings_of({
        {{4, 4, 196, 20}, {"\\Storage Card\\KXDownload", {0, 0, 80, 16}, kBlack, kWhite}},
        {{4, 22, 196, 38}, {"22:15", {0, 0, 4, 16}, kBlack, kWhite}},
        {{4, 40, 196, 56}, {"22:15", {0, 5, 60, 11}, kBlack, kWhite}},
    });
    EXPECT_EQ(found, (Found{"cut\t…", "cut\t22:15"})) << last();
}

TEST_F(LayoutCheck, TextsOfTwoWidgetsThatOverlapAreReported)
{
    // The button lies over the end of the sentence and draws no background of its own.
    Found found = findings_of({
        {{4, 4, 196, 24}, {"自动登录后可以离线下载", {0, 0, 192, 20}, kBlack, kWhite}},
        {{90, 4, 150, 24}, {"自动登录", {0, 0, 60, 20}, kBlack, PAINT_NO_COLOUR}},
    });
    EXPECT_EQ(found, Found{"overlap\t自动登录后可以离线下载 / 自动登录"}) << last();
}

TEST_F(LayoutCheck, AGlyphTheFaceLacksIsMissing)
{
    // A tab has no glyph in any face: its missing-glyph box is drawn.
    Found found = findings_of({
        {{4, 4, 196, 24}, {"a\tb", {0, 0, 192, 20}, kBlack, kWhite}},
    });
    EXPECT_EQ(found, Found{"missing\ta\tb"}) << last();
}

TEST_F(LayoutCheck, LowContrastAgainstWhatLiesUnderTheTextIsReported)
{
    // Near-black on dark blue (about 2.7:1 in the settings), #777777 on white (4.48:1).
    Found found = findings_of({
        {{4, 4, 196, 24}, {"默认", {0, 0, 192, 20}, 0xFF101010, 0xFF1F3F7F}},
        {{4, 30, 196, 50}, {"灰色", {0, 0, 192, 20}, 0xFF777777, kWhite}},
    });
    EXPECT_EQ(found, (Found{"contrast\t默认", "contrast\t灰色"})) << last();
}

TEST_F(LayoutCheck, ATextPaintedOverByALaterWindowIsLeftOut)
{
    // Under a dialog the page's too-light, too-long text shows nowhere: no finding; the dialog's
    // own text is checked as any other.
    Window* page = make_window('p', Rect{0, 0, 200, 60});
    (void)ui_widget_set_paint_callback(&page->widget, paint_white);
    panel_texts()[1] = PanelText{"很长很长很长很长的说明文字", {0, 0, 300, 20}, 0xFFDDDDDD, kWhite};
    Rect under{4, 20, 120, 40};
    Widget* sentence = ui_widget_create(1, &page->widget, &under, 1, 0, WIDGET_PANEL);
    ASSERT_NE(sentence, nullptr);
    (void)ui_widget_set_paint_callback(sentence, paint_panel_text);
    Window* dialog = make_window('d', Rect{0, 10, 200, 50});
    (void)ui_widget_set_paint_callback(&dialog->widget, paint_white);
    panel_texts()[2] = PanelText{"确定", {0, 0, 40, 20}, kBlack, kWhite};
    Rect button{80, 10, 120, 30};
    Widget* ok = ui_widget_create(2, &dialog->widget, &button, 1, 0, WIDGET_PANEL);
    ASSERT_NE(ok, nullptr);
    (void)ui_widget_set_paint_callback(ok, paint_panel_text);

    LayoutRecorder recorder(ui_get_screen_image()->surface);
    Rect all{0, 0, 200, 60};
    ASSERT_EQ(ui_window_paint_area(page, &all), TK_OK);
    ASSERT_EQ(recorder.texts().size(), 1u);
    EXPECT_EQ(recorder.check().size(), 3u);  // outside, cut, contrast while it shows
    ASSERT_EQ(ui_window_paint_area(dialog, &all), TK_OK);
    EXPECT_EQ(recorder.texts().size(), 2u);
    EXPECT_TRUE(recorder.check().empty());
}

TEST_F(LayoutCheck, ALinePartlyPaintedOverWithinItsWindowIsCoveredUnlessALaterWindowHidesIt)
{
    // Panel 1's header loses its lower half to panel 2, a row of the same window with a
    // background of its own (the turned 176x208 list over its header); panel 3's label is
    // hidden in part by a dialog window painted after the page, which is no finding.
    Window* page = make_window('p', Rect{0, 0, 200, 60});
    (void)ui_widget_set_paint_callback(&page->widget, paint_white);
    panel_texts()[1] = PanelText{"您有1个任务正在下载", {0, 0, 190, 20}, kBlack, kWhite};
    panel_texts()[2] = PanelText{"", {0, 0, 0, 0}, kBlack, 0xFFDCE8F7};
    panel_texts()[3] = PanelText{"已完成的任务", {0, 0, 190, 16}, kBlack, kWhite};
    const Rect places[] = {{4, 2, 196, 22}, {4, 16, 196, 40}, {4, 42, 196, 58}};
    for (int32_t id = 1; id <= 3; ++id) {
        Widget* w = ui_widget_create(id, &page->widget, &places[id - 1], 1, 0, WIDGET_PANEL);
        ASSERT_NE(w, nullptr);
        (void)ui_widget_set_paint_callback(w, paint_panel_text);
    }
    Window* dialog = make_window('d', Rect{100, 44, 200, 60});
    (void)ui_widget_set_paint_callback(&dialog->widget, paint_white);
    LayoutRecorder recorder(ui_get_screen_image()->surface);
    Rect all{0, 0, 200, 60};
    ASSERT_EQ(ui_window_paint_area(page, &all), TK_OK);
    ASSERT_EQ(ui_window_paint_area(dialog, &all), TK_OK);
    std::multiset<std::string> found;
    for (const LayoutFinding& f : recorder.check())
        found.insert(layout_finding_key(f));
    EXPECT_EQ(found, Found{"covered\t您有1个任务正在下载"});
}

TEST_F(LayoutCheck, AnEllipsisInsideAFixedTextIsElided)
{
    // "任务详细信息" cut in a narrow place, and with its number as a menu draws it; a fixed text
    // whole before a cut value, and a link cut in its middle, are no finding.
    Window* window = make_window('w', Rect{0, 0, 200, 60});
    (void)ui_widget_set_paint_callback(&window->widget, paint_white);
    panel_texts()[1] = PanelText{"任务详细信息", {0, 0, 40, 14}, kBlack, kWhite};
    panel_texts()[2] = PanelText{"3.任务详细信息", {0, 0, 50, 14}, kBlack, kWhite};
    panel_texts()[3] = PanelText{"存储路径:\\Storage Card\\KXDownload", {0, 0, 110, 14}, kBlack, kWhite};
    panel_texts()[4] = PanelText{"http://127.0.0.1…/big.bin", {0, 0, 190, 14}, kBlack, kWhite};
    const Rect places[] = {{4, 0, 96, 14}, {100, 0, 196, 14}, {4, 16, 196, 30}, {4, 32, 196, 46}};
    for (int32_t id = 1; id <= 4; ++id) {
        Widget* w = ui_widget_create(id, &window->widget, &places[id - 1], 1, 0, WIDGET_PANEL);
        ASSERT_NE(w, nullptr);
        (void)ui_widget_set_paint_callback(w, paint_panel_text);
    }
    LayoutRecorder recorder(ui_get_screen_image()->surface);
    recorder.set_fixed_texts({"任务详细信息", "存储路径:"});
    Rect all{0, 0, 200, 60};
    ASSERT_EQ(ui_window_paint_area(window, &all), TK_OK);
    std::multiset<std::string> found;
    std::string shown;
    for (const LayoutFinding& f : recorder.check()) {
        found.insert(std::string(layout_kind_name(f.kind)));
        shown += layout_finding_text(f) + "\n";
    }
    for (const LayoutText& t : recorder.texts())
        shown += "drawn: " + t.text + "\n";
    EXPECT_EQ(found, (Found{"elided", "elided"})) << shown;
}

// A label's paint from past its text's start (a marquee's step over "http://127.0.0.1:20081/
// big.bin"): without a mark, and after an ellipsis.
void paint_from_middle(Widget* widget, Image* image, const Rect*)
{
    Rect r{0, 0, widget->width, widget->height};
    std::string shown = gbk(widget->id == 1 ? "27.0.0.1:20081/big.bin" : "…7.0.0.1:20081/big.bin");
    (void)paint_text(widget, image, &r, shown.c_str(), kBlack, TEXT_ALIGN_LEFT);
}

TEST_F(LayoutCheck, ALabelDrawnFromPastItsStartWithoutAnEllipsisIsCut)
{
    Window* window = make_window('w', Rect{0, 0, 200, 60});
    (void)ui_widget_set_paint_callback(&window->widget, paint_white);
    std::string link = gbk("http://127.0.0.1:20081/big.bin");
    for (int32_t id = 1; id <= 2; ++id) {
        Rect place{4, 4 + (id - 1) * 24, 196, 24 + (id - 1) * 24};
        Widget* label = ui_label_create(id, &window->widget, &place, 1, WIDGET_STYLE_NO_BACKGROUND, link.c_str());
        ASSERT_NE(label, nullptr);
        (void)ui_widget_set_paint_callback(label, paint_from_middle);
    }
    EXPECT_EQ(paint_and_check(window), Found{"cut\t27.0.0.1:20081/big.bin"}) << last();
}

TEST_F(LayoutCheck, APictureItsCanvasCutsIsClippedUnlessOnlyAFlatBackgroundGoesOn)
{
    // Panel 1: a bordered picture wider and lower than the panel (its right end cut, as the
    // turned login button's pill was); panel 3: a bordered picture filling panel 3, which its
    // parent (panel 2) cuts at the bottom (as the greeting bar cut the member button). Panel 4:
    // a flat picture wider and lower than the panel (what is cut only goes on); panel 5: a
    // bordered one that fits.
    Window* window = make_window('w', Rect{0, 0, 200, 60});
    (void)ui_widget_set_paint_callback(&window->widget, paint_white);
    struct Place {
        int32_t id;
        Widget* parent;
        Rect rect;
        PanelPicture picture;
    };
    Widget* bar = nullptr;
    std::vector<Place> places = {
        {1, &window->widget, {4, 4, 40, 24}, {{44, 16}, true}},
        {2, &window->widget, {50, 4, 100, 20}, {{50, 16}, false}},
        {3, nullptr, {0, 0, 40, 24}, {{40, 24}, true}},
        {4, &window->widget, {110, 4, 140, 24}, {{60, 10}, false}},
        {5, &window->widget, {150, 4, 190, 24}, {{40, 20}, true}},
    };
    for (Place& place : places) {
        panel_pictures()[place.id] = place.picture;
        Widget* w = ui_widget_create(place.id, place.parent ? place.parent : bar, &place.rect, 1, 0,
                                     WIDGET_PANEL);
        ASSERT_NE(w, nullptr);
        (void)ui_widget_set_paint_callback(w, paint_panel_picture);
        if (place.id == 2)
            bar = w;
    }
    EXPECT_EQ(paint_and_check(window), (Found{"clipped\tpicture 44x16", "clipped\tpicture 40x24"}))
        << last();
}

TEST_F(LayoutCheck, TextsDrawnOutsideTheScreenAreNotRecorded)
{
    LayoutRecorder recorder(ui_get_screen_image()->surface);
    Image* scratch = gfx_image_create(Size{60, 20}, 32, IMAGE_DRAWABLE);
    ASSERT_NE(scratch, nullptr);
    Rect r{0, 0, 10, 20};
    std::string text = gbk("看不见的长文字");
    EXPECT_EQ(ui_draw_text_default(nullptr, scratch, &r, text.c_str(), kBlack, TEXT_ALIGN_LEFT),
              TK_OK);
    (void)gfx_image_free(scratch);
    EXPECT_TRUE(recorder.texts().empty());
    EXPECT_TRUE(recorder.check().empty());
}

}  // namespace
