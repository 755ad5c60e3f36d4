// Buttons, check boxes, progress bars, labels and edit boxes on the null host: how they look
// (pixels of the back buffer), how the pen and keys change them, the label's marquee on the
// steered clock, and the edit box's round trip through the input dialog with scripted answers.
#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/controls/soft_key.h"

#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/support/surfaces.h"
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/widget/widget_paint.h"

#include "base/text/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kBack = 0xFFE7E7E7;  // what the window paints

uint32_t at(int32_t x, int32_t y)
{
    return pixel_colour(ui_get_screen_image()->surface, x, y);
}

// Pixels of area whose colour is c.
int32_t count(Rect area, uint32_t c)
{
    int32_t n = 0;
    for (int32_t y = area.top; y < area.bottom; ++y)
        for (int32_t x = area.left; x < area.right; ++x)
            n += at(x, y) == c;
    return n;
}

std::vector<uint32_t> pixels(Rect area)
{
    std::vector<uint32_t> out;
    for (int32_t y = area.top; y < area.bottom; ++y)
        for (int32_t x = area.left; x < area.right; ++x)
            out.push_back(at(x, y));
    return out;
}

void paint_back(Widget* widget, Image* image, const Rect* dirty)
{
    (void)widget;
    (void)gfx_fill_rect(image, kBack, dirty);
}

class Controls : public UiTest {
protected:
    Controls() { screen_size = Size{240, 120}; }
    void SetUp() override
    {
        UiTest::SetUp();
        window = make_window('W', {0, 0, 240, 120});
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(ui_widget_set_paint_callback(&window->widget, paint_back), TK_OK);
    }
    void paint()
    {
        Rect all{0, 0, 240, 120};
        ASSERT_EQ(ui_widget_paint_tree(&window->widget, &all), TK_OK);
    }
    void click(Widget* w, int32_t x, int32_t y)
    {
        Rect r{};
        ASSERT_EQ(ui_widget_window_rect(w, &r), TK_OK);
        ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_DOWN, r.left + x, r.top + y, 0), TK_OK);
        ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_UP, r.left + x, r.top + y, 0), TK_OK);
    }
    Window* window = nullptr;
};

// ---- Buttons ------------------------------------------------------------------------------------

TEST_F(Controls, ButtonLooks)
{
    Rect r{10, 10, 70, 40};
    Widget* b = ui_button_create(1, &window->widget, &r, 1, 0, "OK");
    ASSERT_NE(b, nullptr);
    paint();
    // The frame's top edge (past the corners) in grey; no focus mark; the caption inside.
    EXPECT_EQ(at(40, 11), BUTTON_FRAME);
    EXPECT_EQ(at(40, 10), kBack);
    int32_t c = std::min(60 / 5, 30 / 5);
    EXPECT_EQ(at(10 + c, 10 + c), kBack);
    Rect inside{12, 12, 68, 38};
    EXPECT_GT(count(inside, kBack), 0);
    int32_t ink = 56 * 26 - count(inside, kBack);
    EXPECT_GT(ink, 5);

    // Pen down: pressed (black frame) until the capture goes; focused afterwards: dotted mark in
    // the text colour, every second pixel.
    ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_DOWN, 20, 20, 0), TK_OK);
    EXPECT_TRUE(ui_widget_has_style(b, WIDGET_STYLE_PRESSED));
    paint();
    EXPECT_EQ(at(40, 11), BUTTON_PRESSED_FRAME);
    ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_UP, 20, 20, 0), TK_OK);
    EXPECT_FALSE(ui_widget_has_style(b, WIDGET_STYLE_PRESSED));
    EXPECT_TRUE(b->focused);
    paint();
    EXPECT_EQ(at(40, 11), BUTTON_FRAME);
    EXPECT_EQ(at(10 + c, 10 + c), b->text_color);
    EXPECT_EQ(at(10 + c, 10 + c + 1), kBack);
    EXPECT_EQ(at(10 + c, 10 + c + 2), b->text_color);

    // Without frame: only the caption, even focused and pressed.
    Rect r2{80, 10, 140, 40};
    Widget* bare = ui_button_create(2, &window->widget, &r2, 1, WIDGET_STYLE_NO_FRAME, "OK");
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(ui_widget_set_focus(bare), TK_OK);
    ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_DOWN, 90, 20, 0), TK_OK);
    paint();
    Rect bare_edges[] = {{80, 10, 140, 12}, {80, 38, 140, 40}, {80, 10, 82, 40}, {138, 10, 140, 40}};
    for (const Rect& e : bare_edges)
        EXPECT_EQ(count(e, kBack), (e.right - e.left) * (e.bottom - e.top));
    // The same caption as the framed button, moved by 70 pixels.
    ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_UP, 90, 20, 0), TK_OK);
    ASSERT_EQ(ui_widget_set_focus(b), TK_OK);
    ASSERT_EQ(ui_button_set_text(b, "OK"), TK_OK);
    paint();
    // The framed one shows its dotted focus mark; compare the caption's middle rows only.
    Rect mid_a{20, 20, 60, 30};
    Rect mid_b{90, 20, 130, 30};
    EXPECT_EQ(pixels(mid_a), pixels(mid_b));
}

TEST_F(Controls, ButtonText)
{
    Rect r{0, 0, 50, 20};
    Widget* b = ui_button_create(1, &window->widget, &r, 1, 0, nullptr);
    ASSERT_NE(b, nullptr);
    char out[16] = "xxxx";
    EXPECT_EQ(ui_button_text_length(b), -1);
    ASSERT_EQ(ui_button_get_text(b, out), TK_OK);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(ui_button_set_text(b, "Go on"), TK_OK);
    EXPECT_EQ(ui_button_text_length(b), 5);
    ASSERT_EQ(ui_button_get_text(b, out), TK_OK);
    EXPECT_STREQ(out, "Go on");
    EXPECT_EQ(ui_button_get_text(b, nullptr), TK_NOT_DONE);
    ASSERT_EQ(ui_button_set_text(b, nullptr), TK_OK);
    EXPECT_EQ(ui_button_text_length(b), -1);
    // Calls for another kind refuse.
    Widget* plain = panel('p', &window->widget, {0, 0, 5, 5});
    EXPECT_EQ(ui_button_set_text(plain, "x"), TK_NOT_DONE);
    EXPECT_EQ(ui_button_text_length(plain), -1);
    EXPECT_EQ(ui_button_create(1, &window->widget, nullptr, 1, 0, "x"), nullptr);
}

// ---- Soft keys ----------------------------------------------------------------------------------

// A soft key is a button without a frame: its caption in the soft keys' colour on what lies under
// it, a pale pill under the primary-coloured caption while pressed or focused, and a separator
// line at the left edge of a right key. A tap clicks it as any button.
TEST_F(Controls, SoftKeyLooksAndClicks)
{
    Rect r{10, 60, 70, 90};
    Widget* left = ui_softkey_create(1, &window->widget, &r, 1, 0, "OK");
    Rect r2{150, 60, 210, 90};
    Widget* right = ui_softkey_create(2, &window->widget, &r2, 1, SOFT_KEY_STYLE_RIGHT, "No");
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(left->type, WIDGET_BUTTON);
    // A font whose stems are solid, so that the caption's colour shows whole.
    FontDesc font = ui_default_font();
    font.size = font.height = 24;
    ASSERT_EQ(ui_widget_set_font(left, &font), TK_OK);
    int32_t clicks = 0;
    static int32_t* g_clicks;
    g_clicks = &clicks;
    ASSERT_EQ(ui_register_handler(left, UI_MSG_LEFT_CLICK, nullptr,
                                  [](Widget*, int32_t, uintptr_t, int32_t*) {
                                      ++*g_clicks;
                                      return 0;
                                  },
                                  0),
              TK_OK);
    ASSERT_EQ(ui_widget_set_focus(&window->widget), TK_OK);
    paint();
    // No frame, no pill: the window's colour at the edges, the caption's ink inside.
    Rect edges[] = {{10, 60, 70, 62}, {10, 88, 70, 90}, {10, 60, 12, 90}, {68, 60, 70, 90}};
    for (const Rect& e : edges)
        EXPECT_EQ(count(e, kBack), (e.right - e.left) * (e.bottom - e.top));
    EXPECT_GT(count(r, SOFT_KEY_TEXT), 0);
    EXPECT_EQ(count(r, SOFT_KEY_PRESSED), 0);
    // The right key's separator at its left edge, the left key has none.
    EXPECT_GT(count({150, 60, 151, 90}, SOFT_KEY_SEPARATOR), 0);
    EXPECT_EQ(count({10, 60, 11, 90}, SOFT_KEY_SEPARATOR), 0);
    // Pressed: the pill and the primary caption.
    ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_DOWN, 40, 75, 0), TK_OK);
    paint();
    EXPECT_GT(count(r, SOFT_KEY_PRESSED), 0);
    EXPECT_GT(count(r, SOFT_KEY_PRESSED_TEXT), 0);
    EXPECT_EQ(count(r, SOFT_KEY_TEXT), 0);
    ASSERT_EQ(null_host_pen(host, window, UI_MSG_LEFT_UP, 40, 75, 0), TK_OK);
    EXPECT_EQ(clicks, 1);
    // Focused (the dialogs' Tab walk) it keeps the pill.
    ASSERT_TRUE(left->focused);
    paint();
    EXPECT_GT(count(r, SOFT_KEY_PRESSED), 0);
}

// ---- Check boxes --------------------------------------------------------------------------------

TEST_F(Controls, CheckBoxTogglesByPenAndSpace)
{
    Rect r{10, 10, 110, 26};
    Widget* box = ui_checkbox_create(1, &window->widget, &r, 1, 0, "Auto");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(ui_checkbox_is_checked(box));
    paint();
    // 16 high with the default font: an 11-pixel square at the left, centred (rows 2 to 12),
    // white inside its outline, no mark.
    EXPECT_EQ(at(10 + 0, 10 + 7), CHECK_BOX_EDGE);
    EXPECT_EQ(at(10 + 5, 10 + 7), CHECK_BOX_FILL);
    EXPECT_EQ(at(10 + 5, 10 + 1), kBack);
    EXPECT_EQ(at(10 + 5, 10 + 13), kBack);
    click(box, 5, 5);
    EXPECT_TRUE(ui_checkbox_is_checked(box));
    paint();
    EXPECT_EQ(at(10 + 0, 10 + 7), CHECK_BOX_ON);
    EXPECT_GT(count({10, 12, 21, 23}, CHECK_BOX_MARK), 0);
    // Space: key-down and key-up each click, so a press and release toggles twice.
    struct {
        int32_t id;
        bool checked;
    } const keys[] = {{UI_MSG_HOST_KEY_DOWN, false}, {UI_MSG_KEY_UP, true}};
    for (const auto& k : keys) {
        ASSERT_EQ(null_host_key(host, window, k.id, 32, 0), TK_OK);
        EXPECT_EQ(ui_checkbox_is_checked(box), k.checked) << k.id;
    }
    // Another modifier is another key.
    ASSERT_EQ(null_host_key(host, window, UI_MSG_HOST_KEY_DOWN, 32, UI_KEY_LEFT_SHIFT), TK_OK);
    EXPECT_TRUE(ui_checkbox_is_checked(box));
    // Disabled looks: the inner box grey, outlined in white.
    ASSERT_EQ(ui_widget_set_enabled(box, 0), TK_OK);
    ASSERT_EQ(ui_checkbox_set_checked(box, 0), TK_OK);
    paint();
    EXPECT_EQ(at(10 + 0, 10 + 7), CHECK_BOX_DISABLED_EDGE);
    EXPECT_EQ(at(10 + 5, 10 + 7), CHECK_BOX_DISABLED);

    // The text: bytes without terminator; null ignored.
    char out[8] = "#######";
    ASSERT_EQ(ui_checkbox_get_text(box, out), TK_OK);
    EXPECT_EQ(std::string(out, 7), "Auto###");
    ASSERT_EQ(ui_checkbox_set_text(box, nullptr), TK_OK);
    EXPECT_EQ(ui_checkbox_text_length(box), 4);
    Rect r2{10, 40, 110, 56};
    Widget* bare = ui_checkbox_create(2, &window->widget, &r2, 1, 0, nullptr);
    EXPECT_EQ(ui_checkbox_text_length(bare), -1);
    EXPECT_EQ(ui_checkbox_get_text(bare, out), TK_NOT_DONE);
}

// The square follows the font (five sixths of its height, at least 11, at most the box's height),
// stands centred on the box's height whatever the row, and the tick stays inside it.
TEST_F(Controls, CheckBoxSquareBySizeWithTheTickInside)
{
    struct Case {
        int32_t font;    // 0: the default font
        int32_t height;  // the box's
        int32_t side;    // the square's
    } const cases[] = {
        {0, 16, 11}, {14, 16, 11}, {14, 30, 11}, {24, 40, 20}, {24, 16, 16}, {36, 50, 30},
    };
    for (const Case& c : cases) {
        Rect r{10, 10, 230, 10 + c.height};
        Widget* box = ui_checkbox_create(1, &window->widget, &r, 1, 0, "x");
        ASSERT_NE(box, nullptr);
        if (c.font) {
            FontDesc font = ui_default_font();
            font.size = font.height = c.font;
            ASSERT_EQ(ui_widget_set_font(box, &font), TK_OK);
        }
        ASSERT_EQ(ui_checkbox_set_checked(box, 1), TK_OK);
        paint();
        // The square's extent: what is not the window's colour left of the text.
        Rect square{240, 120, 0, 0};
        int32_t marks_outside = 0;
        for (int32_t y = 0; y < 120; ++y)
            for (int32_t x = 0; x < 10 + c.side + 2; ++x) {
                uint32_t p = at(x, y);
                if (p == kBack)
                    continue;
                square = Rect{std::min(square.left, x), std::min(square.top, y),
                              std::max(square.right, x + 1), std::max(square.bottom, y + 1)};
            }
        for (int32_t y = 0; y < 120; ++y)
            for (int32_t x = 0; x < 10 + c.side + 2; ++x)
                if (at(x, y) == CHECK_BOX_MARK &&
                    (x <= square.left || x >= square.right - 1 || y <= square.top ||
                     y >= square.bottom - 1))
                    ++marks_outside;
        std::string what = "font " + std::to_string(c.font) + ", height " + std::to_string(c.height);
        EXPECT_EQ(square.right - square.left, c.side) << what;
        EXPECT_EQ(square.bottom - square.top, c.side) << what;
        EXPECT_EQ(square.left, 10) << what;
        EXPECT_LE(std::abs((square.top + square.bottom) - (r.top + r.bottom)), 1) << what;
        EXPECT_GT(count(square, CHECK_BOX_MARK), 0) << what;
        EXPECT_EQ(marks_outside, 0) << what;
        ASSERT_EQ(ui_widget_destroy(box), TK_OK);
    }
}

// ---- Progress bars ------------------------------------------------------------------------------

TEST_F(Controls, ProgressBarFillsByPercentModulo101)
{
    struct Case {
        const char* what;
        Rect rect;
        int32_t value;
        Rect filled;  // screen pixels in PROGRESS_BAR
        const char* number;
    } const cases[] = {
        {"half", {10, 10, 112, 30}, 50, {11, 11, 11 + 50, 29}, "50%"},
        {"150 shows 49", {10, 10, 112, 30}, 150, {11, 11, 11 + 49, 29}, "49%"},
        {"full", {10, 10, 112, 30}, 100, {11, 11, 111, 29}, "100%"},
        {"taller than wide grows down", {10, 10, 30, 112}, 25, {11, 11, 29, 11 + 25}, "25%"},
    };
    for (const Case& c : cases) {
        Widget* bar = ui_progress_create(1, &window->widget, &c.rect, 1, 0, c.value);
        ASSERT_NE(bar, nullptr) << c.what;
        EXPECT_EQ(ui_progress_get_value(bar), c.value);
        paint();
        Rect track{c.rect.left + 1, c.rect.top + 1, c.rect.right - 1, c.rect.bottom - 1};
        int32_t fill_area = (c.filled.right - c.filled.left) * (c.filled.bottom - c.filled.top);
        // Bar and track, less what the number covers.
        int32_t blue = count(c.filled, PROGRESS_BAR);
        EXPECT_LE(blue, fill_area) << c.what;
        EXPECT_GT(blue, fill_area * 3 / 4) << c.what;
        EXPECT_EQ(count(track, PROGRESS_BAR), blue) << c.what;
        // The top edge in the text colour.
        EXPECT_EQ(at(c.rect.left + 5, c.rect.top), bar->text_color) << c.what;
        // The number: what the default text drawing gives centred in the bar, over the bar's own
        // picture without it.
        std::vector<uint32_t> shown = pixels(c.rect);
        Image* screen = ui_get_screen_image();
        ASSERT_EQ(ui_progress_set_value(bar, c.value), TK_OK);
        paint();
        Rect local = c.rect;
        (void)ui_widget_destroy(bar);
        (void)gfx_fill_rect(screen, kBack, &local);
        Rect track_fill = track;
        (void)gfx_fill_rect(screen, PROGRESS_TRACK, &track_fill);
        (void)gfx_fill_rect(screen, PROGRESS_BAR, &c.filled);
        ASSERT_EQ(paint_line(screen, 0xFF000000, {c.rect.left, c.rect.top, c.rect.right, c.rect.top}),
                  TK_OK);
        ASSERT_EQ(ui_draw_text_default(nullptr, screen, &local, c.number, 0xFF000000,
                                       TEXT_ALIGN_CENTER),
                  TK_OK);
        EXPECT_EQ(pixels(c.rect), shown) << c.what;
    }
}

// ---- Labels and the marquee ---------------------------------------------------------------------

TEST_F(Controls, LabelMarqueeOnTheSteeredClock)
{
    const std::string long_text = "Downloading korvane-setup-2.0.0.tar.gz";
    Rect r{10, 10, 90, 30};
    Widget* label = ui_label_create(1, &window->widget, &r, 1, 0, long_text.c_str());
    ASSERT_NE(label, nullptr);
    Size whole{};
    ASSERT_EQ(ui_measure_text_default(nullptr, long_text.c_str(), &whole), TK_OK);
    ASSERT_GT(whole.width, 80);
    // Not focused: no timer.
    EXPECT_EQ(null_host_advance(host, 1000), 0);
    ASSERT_EQ(ui_widget_set_focus(label), TK_OK);
    // After resting LABEL_MARQUEE_REST steps at the start, each 250 ms skips two bytes while the
    // rest plus 30 pixels is wider than the label, then the text starts again.
    std::vector<int32_t> expected;
    for (int32_t offset = 0;; offset += 2) {
        Size rest{};
        ASSERT_EQ(ui_measure_text_default(nullptr, long_text.c_str() + offset, &rest), TK_OK);
        if (rest.width + LABEL_MARQUEE_GAP <= 80) {
            expected.push_back(0);
            break;
        }
        expected.push_back(offset + 2);
    }
    EXPECT_EQ(null_host_advance(host, 249), 0);
    for (int32_t i = 0; i < LABEL_MARQUEE_REST; ++i) {
        EXPECT_EQ(null_host_advance(host, i == 0 ? 1 : 250), 1);
        EXPECT_EQ(ui_label_marquee_offset(label), 0) << "rest " << i;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(null_host_advance(host, 250), 1);
        EXPECT_EQ(ui_label_marquee_offset(label), expected[i]) << "step " << i;
    }
    // At the start again, it rests again.
    for (int32_t i = 0; i < LABEL_MARQUEE_REST; ++i) {
        EXPECT_EQ(null_host_advance(host, 250), 1);
        EXPECT_EQ(ui_label_marquee_offset(label), 0) << "rest " << i;
    }
    // A step paints the rest after an ellipsis: the same as a label showing "…" and the rest.
    EXPECT_EQ(null_host_advance(host, 250), 1);
    ASSERT_EQ(ui_label_marquee_offset(label), 2);
    paint();
    std::vector<uint32_t> scrolled = pixels(r);
    Rect r3{10, 70, 90, 90};
    Widget* rest = ui_label_create(3, &window->widget, &r3, 1, 0, (gbk("…") + long_text.substr(2)).c_str());
    ASSERT_NE(rest, nullptr);
    paint();
    EXPECT_EQ(pixels(r3), scrolled);
    // Losing the focus stops it and brings the text back to its start.
    Rect r2{10, 40, 90, 60};
    Widget* other = ui_label_create(2, &window->widget, &r2, 1, 0, "short");
    ASSERT_EQ(ui_widget_set_focus(other), TK_OK);
    EXPECT_EQ(ui_label_marquee_offset(label), 0);
    EXPECT_FALSE(null_host_timer_running(host, ui_timer_id(label, LABEL_MARQUEE_TIMER)));
    // A text that fits never moves.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(null_host_advance(host, 250), 1);
        EXPECT_EQ(ui_label_marquee_offset(other), 0);
    }
    // Without text the marquee stops and the offset returns to 0.
    Widget* empty = ui_label_create(3, &window->widget, &r2, 1, 0, nullptr);
    ASSERT_EQ(ui_widget_set_focus(empty), TK_OK);
    uint32_t id = ui_timer_id(empty, LABEL_MARQUEE_TIMER);
    EXPECT_TRUE(null_host_timer_running(host, id));
    (void)null_host_advance(host, 250);
    EXPECT_FALSE(null_host_timer_running(host, ui_timer_id(empty, LABEL_MARQUEE_TIMER)));
}

int32_t default_width(void*, const char* text)
{
    Size size{};
    return ui_measure_text_default(nullptr, text, &size) == TK_OK ? size.width : -1;
}

// A label's or a button's cut: a path too long keeps its end, a link its start and file name,
// painted as a label showing text_fit's text would be; a text that fits is left alone.
TEST_F(Controls, LabelsAndButtonsShortenByTheirCut)
{
    struct Case {
        const char* text;
        int32_t cut;
        const char* starts;  // what the fitted text begins with
    } const cases[] = {
        {"\\Storage Card\\KXDownload\\music", TEXT_CUT_START, "…"},
        {"http://127.0.0.1:20081/files/big.bin", TEXT_CUT_LINK, "http"},
        {"short", TEXT_CUT_START, "short"},
    };
    int32_t y = 0;
    for (const Case& c : cases) {
        std::string text = gbk(c.text);
        Rect place{10, y, 110, y + 20};
        Rect inside{place.left + 2, place.top + 2, place.right - 2, place.bottom - 2};
        char fitted[128] = {};
        ASSERT_EQ(text_fit(text.c_str(), inside.right - inside.left, c.cut, default_width, nullptr, fitted,
                           sizeof fitted),
                  TK_OK);
        EXPECT_EQ(std::string(fitted).compare(0, gbk(c.starts).size(), gbk(c.starts)), 0) << c.text;
        Widget* label = ui_label_create(1, &window->widget, &place, 1, 0, text.c_str());
        ASSERT_EQ(ui_label_set_cut(label, c.cut), TK_OK);
        paint();
        std::vector<uint32_t> cut = pixels(place);
        ASSERT_EQ(ui_label_set_text(label, fitted), TK_OK);
        ASSERT_EQ(ui_label_set_cut(label, TEXT_CUT_END), TK_OK);
        paint();
        EXPECT_EQ(pixels(place), cut) << c.text;
        (void)ui_widget_destroy(label);
        Widget* button = ui_button_create(2, &window->widget, &place, 1, 0, text.c_str());
        ASSERT_EQ(ui_button_set_cut(button, c.cut), TK_OK);
        paint();
        cut = pixels(place);
        ASSERT_EQ(ui_button_set_text(button, fitted), TK_OK);
        ASSERT_EQ(ui_button_set_cut(button, TEXT_CUT_END), TK_OK);
        paint();
        EXPECT_EQ(pixels(place), cut) << c.text;
        (void)ui_widget_destroy(button);
        y += 24;
    }
    EXPECT_EQ(ui_label_set_cut(nullptr, TEXT_CUT_START), TK_NOT_DONE);
    EXPECT_EQ(ui_button_set_cut(nullptr, TEXT_CUT_START), TK_NOT_DONE);
}

// Mixed text: the marquee never stops inside a Chinese character (two single bytes, one
// character, or a single byte and the character after it).
TEST_F(Controls, LabelMarqueeKeepsCharactersWhole)
{
    const std::string text = gbk("a下载b管理器cd任务列表ef已完成的任务列表");
    Rect r{0, 0, 60, 20};
    Widget* label = ui_label_create(1, &window->widget, &r, 1, 0, text.c_str());
    ASSERT_EQ(ui_widget_set_focus(label), TK_OK);
    std::vector<int32_t> offsets;
    for (int32_t i = 0; i < LABEL_MARQUEE_REST; ++i)
        (void)null_host_advance(host, 250);
    for (int i = 0; i < 12; ++i) {
        (void)null_host_advance(host, 250);
        offsets.push_back(ui_label_marquee_offset(label));
    }
    // a|下|载|b|管|理|器|c|d|任|务|列|表|e|f|已: boundaries 0 1 3 5 6 8 10 12 13 14 16 18 20 22 23 24.
    EXPECT_EQ(offsets, (std::vector<int32_t>{3, 5, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26}));
}

TEST_F(Controls, LabelText)
{
    Rect r{0, 0, 60, 20};
    Widget* label = ui_label_create(1, &window->widget, &r, 1, 0, "abcdef");
    char out[8] = "#######";
    ASSERT_EQ(ui_label_get_text(label, out, 3), TK_OK);
    EXPECT_EQ(std::string(out, 7), "abc####");
    ASSERT_EQ(ui_label_get_text(label, out, 100), TK_OK);
    EXPECT_EQ(std::string(out, 7), "abcdef#");
    EXPECT_EQ(ui_label_get_text(label, nullptr, 3), TK_NOT_DONE);
    EXPECT_EQ(ui_label_set_text(label, nullptr), TK_NOT_DONE);
    EXPECT_EQ(ui_label_text_length(label), 6);
    EXPECT_EQ(ui_label_text_length(nullptr), -1);
}

TEST_F(Controls, LabelFrames)
{
    struct Case {
        uint32_t style;
        uint32_t top_left;   // pixel (0, 0)
        uint32_t inside;     // pixel (1, 1)
        uint32_t middle;     // pixel (w / 2, h - 1)
    } const cases[] = {
        {0, 0xFF000000, 0xFFFFFFFF, 0xFF000000},
        {WIDGET_STYLE_NO_BACKGROUND, kBack, kBack, kBack},
        {WIDGET_STYLE_SUNKEN, PAINT_DARK_EDGE, PAINT_GREY_EDGE, 0xFF000000},
    };
    for (const Case& c : cases) {
        Rect r{20, 20, 80, 40};
        Widget* label = ui_label_create(1, &window->widget, &r, 1, c.style, nullptr);
        paint();
        EXPECT_EQ(at(20, 20), c.top_left) << c.style;
        EXPECT_EQ(at(21, 21), c.inside) << c.style;
        EXPECT_EQ(at(50, 39), c.middle) << c.style;
        (void)ui_widget_destroy(label);
    }
}

// ---- Edit boxes ---------------------------------------------------------------------------------

TEST_F(Controls, MaskedEditBoxShowsOneStarPerByte)
{
    Rect r{10, 10, 100, 30};
    Rect r2{10, 40, 100, 60};
    Widget* edit = ui_edit_create(1, &window->widget, &r, 1, 0, "abc", EDIT_INPUT_MASKED);
    Widget* label = ui_label_create(2, &window->widget, &r2, 1, 0, "***");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(ui_widget_get_type(edit), WIDGET_EDIT_BOX);
    paint();
    std::vector<uint32_t> stars = pixels(r2);
    EXPECT_EQ(pixels(r), stars);
    // No marquee for a masked box.
    ASSERT_EQ(ui_widget_set_focus(edit), TK_OK);
    EXPECT_FALSE(null_host_timer_running(host, ui_timer_id(edit, LABEL_MARQUEE_TIMER)));
    // Two GBK bytes are two stars.
    std::string two = gbk("中");
    ASSERT_EQ(ui_edit_set_text(edit, two.c_str()), TK_OK);
    ASSERT_EQ(ui_label_set_text(label, "**"), TK_OK);
    paint();
    EXPECT_EQ(pixels(r), pixels(r2));
    (void)label;
}

// The round trip through the dialog: 537 before, the answer, 544 with 1 after OK (the text
// replaced) or 0 after Cancel (unchanged), and the edge cases of the dialog's contract.
TEST_F(Controls, EditBoxOpensTheInputDialog)
{
    struct Case {
        const char* what;
        int32_t type;
        int32_t max;
        bool answered;
        NullHostAnswer answer;
        const char* start;
        std::string text;  // afterwards
        int32_t result;
        int32_t closed;    // param of 544
    } const cases[] = {
        {"OK takes the typed text", EDIT_INPUT_PLAIN, 0, true, {1, "new 名字", 0}, "old",
         gbk("new 名字"), EDIT_INPUT_TAKEN, 1},
        {"Cancel keeps the text", EDIT_INPUT_PLAIN, 0, true, {0, "other", 0}, "old", "old",
         EDIT_INPUT_CANCELLED, 0},
        {"OK on an empty field keeps the text", EDIT_INPUT_PLAIN, 0, true, {1, "", 0}, "old", "old",
         EDIT_INPUT_TAKEN, 1},
        {"numeric takes digits only", EDIT_INPUT_NUMERIC, 0, true, {1, "1a2-3.4", 0}, "9", "1234",
         EDIT_INPUT_TAKEN, 1},
        {"masked edits like plain", EDIT_INPUT_MASKED, 0, true, {1, "secret", 0}, "", "secret",
         EDIT_INPUT_TAKEN, 1},
        {"the maximum counts GBK bytes", EDIT_INPUT_PLAIN, 5, true, {1, "下载管理", 0}, "",
         gbk("下载"), EDIT_INPUT_TAKEN, 1},
        {"appending keeps the start", EDIT_INPUT_PLAIN, 6, true, {1, nullptr, 0}, "abcdefgh",
         "abcdef", EDIT_INPUT_TAKEN, 1},
        {"no answer: the dialog cannot run", EDIT_INPUT_PLAIN, 0, false, {}, "old", "old",
         EDIT_INPUT_CANCELLED, 0},
    };
    for (const Case& c : cases) {
        Rect r{10, 10, 100, 30};
        Widget* edit = ui_edit_create(1, &window->widget, &r, 1, 0, c.start, c.type);
        ASSERT_NE(edit, nullptr) << c.what;
        if (c.max) {
            ASSERT_EQ(ui_edit_set_max_length(edit, c.max), TK_OK);
        }
        watch(edit, {UI_MSG_EDIT_OPENING});
        std::vector<uintptr_t> closed;
        ASSERT_EQ(ui_register_handler(
                      edit, UI_MSG_EDIT_CLOSED, nullptr,
                      [](Widget* w, int32_t, uintptr_t param, int32_t*) {
                          ui_log().push_back(name_of(w) + ".544=" + std::to_string(param));
                          return 0;
                      },
                      0),
                  TK_OK);
        if (c.answered) {
            ASSERT_EQ(null_host_push_answer(host, &c.answer), TK_OK);
        }
        (void)log();
        EXPECT_EQ(ui_edit_open_input(edit, "Name"), c.result) << c.what;
        EXPECT_EQ(log(), "\x01.537 \x01.544=" + std::to_string(c.closed)) << c.what;
        std::string text(size_t(std::max(ui_edit_text_length(edit), 0)), '\0');
        ASSERT_EQ(ui_edit_get_text(edit, text.data(), int32_t(text.size())), TK_OK);
        EXPECT_EQ(text, c.text) << c.what;
        EXPECT_EQ(null_host_answers_left(host), 0) << c.what;
        (void)ui_widget_destroy(edit);
    }
    Widget* label = ui_label_create(2, &window->widget, nullptr, 1, 0, "x");
    EXPECT_EQ(label, nullptr);
    Rect r{0, 0, 10, 10};
    label = ui_label_create(2, &window->widget, &r, 1, 0, "x");
    EXPECT_EQ(ui_edit_open_input(label, "x"), TK_NOT_DONE);
    EXPECT_EQ(ui_edit_set_max_length(label, 3), -1);
}

}  // namespace
