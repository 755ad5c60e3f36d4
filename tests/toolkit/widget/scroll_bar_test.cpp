// The two scroll bars driven by the pen on the null host. The lists' bar turns a pen down above
// or below its thumb into page commands and a drag into distances from the pen-down point, and
// draws the thumb where the pen holds it; the page view's bar moves its own thumb and reports
// positions in content units.
#include "tests/toolkit/widget/support/kind_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/widget/page_scroll_bar.h"
#include "toolkit/widget/scroll_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

std::vector<int32_t> g_calls;
// What the owner does with each command: nothing, or move the range by the value's sign.
int32_t g_follow = 0;

void record(Widget* owner, int32_t value)
{
    g_calls.push_back(value);
    if (g_follow && value != 0 && value > -100 && value < 100) {
        ScrollBar* bar = ui_scrollbar_of(ui_widget_find_child(owner, 'b'));
        int32_t step = value < 0 ? -g_follow : g_follow;
        (void)ui_scrollbar_set_range(bar, bar->range_start + step, bar->range_end + step);
    }
}

class ScrollBarTest : public KindTest {
protected:
    void SetUp() override
    {
        KindTest::SetUp();
        g_calls.clear();
        g_follow = 0;
        owner = plain('o', &w->widget, 60, 120);
        // 100 pixels high at window (10, 0): the pen's y is the percent.
        Rect rect{10, 0, 17, 100};
        bar = ui_scrollbar_create('b', owner, &rect, 1, SCROLL_BAR_LIST_STYLE);
        ASSERT_NE(bar, nullptr);
        ASSERT_EQ(ui_scrollbar_set_owner(bar, owner), TK_OK);
        ASSERT_EQ(ui_scrollbar_set_callback(bar, record), TK_OK);
        ASSERT_EQ(ui_scrollbar_set_range(bar, 20, 40), TK_OK);
    }
    std::string shown() const
    {
        return std::to_string(bar->shown_start) + "-" + std::to_string(bar->shown_end);
    }
    Widget* owner = nullptr;
    ScrollBar* bar = nullptr;
};

TEST_F(ScrollBarTest, APenDownBesideTheThumbPagesOnItDrags)
{
    struct Case {
        int32_t y;
        std::vector<int32_t> calls;
        int32_t dragging;
    };
    const Case cases[] = {
        {10, {-101}, 0}, {19, {-101}, 0}, {20, {}, 1},    {30, {}, 1},
        {40, {}, 1},     {41, {101}, 0},  {99, {101}, 0},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        pen(UI_MSG_LEFT_DOWN, 12, c.y);
        EXPECT_EQ(g_calls, c.calls) << "y " << c.y;
        EXPECT_EQ(bar->dragging, c.dragging) << "y " << c.y;
        pen(UI_MSG_LEFT_UP, 12, c.y);
        EXPECT_EQ(bar->dragging, 0);
        EXPECT_EQ(bar->drag_anchor, 0);
    }
}

TEST_F(ScrollBarTest, ADragReportsTheDistanceFromThePenDownAndShowsTheThumbInside)
{
    struct Case {
        int32_t to;
        int32_t reported;
        const char* shown;
    };
    // Each drag starts at y 30 on the thumb (20-40); the thumb keeps its length at the ends.
    const Case cases[] = {
        {5, -25, "0-20"}, {95, 65, "80-100"},   {35, 5, "25-45"},
        {30, 0, "20-40"}, {150, 120, "80-100"},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        pen(UI_MSG_LEFT_DOWN, 12, 30);
        pen(UI_MSG_PEN_MOVE, 12, c.to);
        EXPECT_EQ(g_calls, std::vector<int32_t>{c.reported}) << "to " << c.to;
        EXPECT_EQ(shown(), c.shown) << "to " << c.to;
        // The range itself is the owner's business: it did not move.
        EXPECT_EQ(bar->range_start, 20);
        pen(UI_MSG_LEFT_UP, 12, c.to);
        EXPECT_EQ(shown(), "20-40");
    }
    // Without a drag a move says nothing.
    g_calls.clear();
    pen(UI_MSG_LEFT_DOWN, 12, 60);
    pen(UI_MSG_PEN_MOVE, 12, 70);
    EXPECT_EQ(g_calls, std::vector<int32_t>{101});
}

TEST_F(ScrollBarTest, AThumbHeldAwayKeepsScrollingOneStepPerMove)
{
    // The owner moves the range 10 percent per command: the anchor follows, so the distance
    // shrinks by 10 after each step and the owner stops hearing a step once the thumb is under
    // the pen again. The clock runs on between moves and changes nothing.
    g_follow = 10;
    pen(UI_MSG_LEFT_DOWN, 12, 25);
    for (int32_t i = 0; i < 4; ++i) {
        (void)null_host_advance(host, 500);
        pen(UI_MSG_PEN_MOVE, 12, 55);
    }
    EXPECT_EQ(g_calls, (std::vector<int32_t>{30, 20, 10, 0}));
    EXPECT_EQ(bar->range_start, 50);
    EXPECT_EQ(bar->drag_anchor, 55);
    EXPECT_EQ(shown(), "50-70");
    // Capture lost ends the drag as an up does.
    ASSERT_EQ(ui_release_capture(), TK_OK);
    EXPECT_EQ(bar->dragging, 0);
    EXPECT_EQ(shown(), "50-70");
}

TEST_F(ScrollBarTest, TheRangeIsKeptWithinTheContent)
{
    struct Case {
        int32_t start, end;
        const char* stored;
    };
    const Case cases[] = {{-5, 120, "0-100"}, {0, 0, "0-0"}, {30, 60, "30-60"}, {-1, 99, "0-99"}};
    for (const Case& c : cases) {
        ASSERT_EQ(ui_scrollbar_set_range(bar, c.start, c.end), TK_OK);
        int32_t s = -1, e = -1;
        ASSERT_EQ(ui_scrollbar_get_range(bar, &s, &e), TK_OK);
        EXPECT_EQ(std::to_string(s) + "-" + std::to_string(e), c.stored);
        EXPECT_EQ(shown(), c.stored);
    }
    EXPECT_EQ(ui_scrollbar_set_range(nullptr, 0, 1), TK_NOT_DONE);
    EXPECT_EQ(ui_scrollbar_set_callback(bar, nullptr), TK_NOT_DONE);
}

const Legend kBarColours = {
    {0xffffffff, 'w'}, {SCROLL_BAR_TRACK_COLOUR, ':'}, {SCROLL_BAR_THUMB_COLOUR, '#'}};

TEST_F(ScrollBarTest, TheRoundedBarDrawsTrackAndThumb)
{
    // A 7 x 24 bar: track rows 1-22 (edges white), the thumb from row (24 - 2) x 25 / 100 = 5
    // for 50 percent of 22 rows (the rounded box covers 11 + 1 rows), rounded by 2.
    Rect rect{30, 0, 37, 24};
    ScrollBar* small = ui_scrollbar_create('s', &w->widget, &rect, 1, SCROLL_BAR_LIST_STYLE);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(ui_scrollbar_set_range(small, 25, 75), TK_OK);
    paint();
    EXPECT_EQ(art({30, 0, 37, 24}, kBarColours), ".......\n"
                                                 "wwwwwww\n"
                                                 "w:::::w\n"
                                                 "w:::::w\n"
                                                 "w:::::w\n"
                                                 "w:###:w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w#####w\n"
                                                 "w:###:w\n"
                                                 "w:::::w\n"
                                                 "w:::::w\n"
                                                 "w:::::w\n"
                                                 "w:::::w\n"
                                                 "w:::::w\n"
                                                 "wwwwwww\n"
                                                 ".......\n");
    // While the pen drags, the thumb is drawn where the pen holds it; a disabled bar draws
    // nothing.
    pen(UI_MSG_LEFT_DOWN, 33, 12);
    pen(UI_MSG_PEN_MOVE, 33, 24);
    paint();
    EXPECT_EQ(small->shown_start, 50);
    EXPECT_EQ(art({33, 10, 34, 24}, kBarColours), ":\n#\n#\n#\n#\n#\n#\n#\n#\n#\n#\n#\n#\n.\n");
    pen(UI_MSG_LEFT_UP, 33, 24);
    std::string blank;
    for (int32_t row = 0; row < 24; ++row)
        blank += ".......\n";
    // The whole content in view: nothing scrolls, nothing is drawn.
    ASSERT_EQ(ui_scrollbar_set_range(small, 0, 100), TK_OK);
    paint();
    EXPECT_EQ(art({30, 0, 37, 24}, kBarColours), blank);
    ASSERT_EQ(ui_scrollbar_set_range(small, 25, 75), TK_OK);
    ASSERT_EQ(ui_widget_set_enabled(&small->widget, 0), TK_OK);
    paint();
    EXPECT_EQ(art({30, 0, 37, 24}, kBarColours), blank);
}

TEST_F(ScrollBarTest, TheFramedBarDrawsRaisedBoxesWithArrows)
{
    // A 7 x 30 bar: arrow boxes of 7 x 7 at both ends, the thumb over the first half of the 16
    // rows between them (a white track); the arrows in the bar's text colour (blue here).
    Rect rect{30, 0, 37, 30};
    ScrollBar* framed = ui_scrollbar_create('f', &w->widget, &rect, 1, SCROLL_BAR_FRAMED);
    ASSERT_NE(framed, nullptr);
    ASSERT_EQ(ui_widget_set_text_color(&framed->widget, 0xff0000ff), TK_OK);
    ASSERT_EQ(ui_scrollbar_set_range(framed, 0, 50), TK_OK);
    paint();
    const Legend colours = {
        {0xffffffff, 'w'}, {0xff000000, 'k'}, {0xffd0d0d0, ':'}, {0xff0000ff, '^'}};
    EXPECT_EQ(art({30, 0, 37, 30}, colours), "wwwwwwk\n"
                                             "w:::::k\n"
                                             "w::^::k\n"
                                             "w:^^^:k\n"
                                             "w^^^^^k\n"
                                             "w:::::k\n"
                                             "kkkkkkk\n"
                                             "wwwwwwk\n"
                                             "w:::::k\n"
                                             "w:::::k\n"
                                             "w:::::k\n"
                                             "w:::::k\n"
                                             "w:::::k\n"
                                             "w:::::k\n"
                                             "kkkkkkk\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwww\n"
                                             "wwwwwwk\n"
                                             "w:::::k\n"
                                             "w^^^^^k\n"
                                             "w:^^^:k\n"
                                             "w::^::k\n"
                                             "w:::::k\n"
                                             "kkkkkkk\n");
}

// ---- The page view's bar ------------------------------------------------------------------------

std::vector<int32_t> g_positions;

void note_position(Widget* parent, int32_t position)
{
    EXPECT_EQ(parent->id, 'W');
    g_positions.push_back(position);
}

class PageBarTest : public KindTest {
protected:
    // A bar of 200 along its track at window (20, 0) (vertical) or (0, 180) (horizontal), total
    // 1000 and page 100: a thumb of 20 pixels.
    PageScrollBar* make(int32_t orientation)
    {
        Rect rect =
            orientation == PAGE_BAR_VERTICAL ? Rect{20, 0, 28, 200} : Rect{0, 180, 200, 188};
        PageScrollBar* bar =
            ui_pagebar_create('p', &w->widget, &rect, 0, 1000, 100, 1, orientation);
        EXPECT_NE(bar, nullptr);
        EXPECT_EQ(ui_pagebar_set_callback(bar, note_position), TK_OK);
        g_positions.clear();
        return bar;
    }
    // The pen at c along the track of bar.
    void at(const PageScrollBar* bar, int32_t id, int32_t c)
    {
        if (bar->orientation == PAGE_BAR_VERTICAL)
            pen(id, 24, c);
        else
            pen(id, c, 184);
    }
    static std::string thumb(const PageScrollBar* bar)
    {
        return std::to_string(bar->thumb_offset) + "+" + std::to_string(bar->thumb_length) + "@" +
               std::to_string(bar->position);
    }
};

TEST_F(PageBarTest, APenDownBesideTheThumbMovesItByItsLength)
{
    for (int32_t orientation : {PAGE_BAR_VERTICAL, PAGE_BAR_HORIZONTAL}) {
        PageScrollBar* bar = make(orientation);
        EXPECT_EQ(thumb(bar), "0+20@0");
        struct Case {
            int32_t c;
            const char* after;
        };
        // Down below the thumb, down on it (nothing moves, the position is reported), back up,
        // and the clamps at both ends.
        const Case cases[] = {
            {150, "20+20@100"}, {30, "20+20@100"},  {5, "0+20@0"},
            {0, "0+20@0"},      {199, "20+20@100"}, {200, "40+20@200"},
        };
        for (const Case& c : cases) {
            at(bar, UI_MSG_LEFT_DOWN, c.c);
            at(bar, UI_MSG_LEFT_UP, c.c);
            EXPECT_EQ(thumb(bar), c.after) << "orientation " << orientation << " at " << c.c;
        }
        ASSERT_EQ(ui_pagebar_set_position(bar, 880), TK_OK);
        at(bar, UI_MSG_LEFT_DOWN, 199);
        at(bar, UI_MSG_LEFT_UP, 199);
        EXPECT_EQ(thumb(bar), "180+20@900");
        EXPECT_EQ(g_positions, (std::vector<int32_t>{100, 100, 0, 0, 100, 200, 900}));
        ASSERT_EQ(ui_widget_destroy(&bar->widget), TK_OK);
    }
}

TEST_F(PageBarTest, TheThumbFollowsADragWithinTheTrack)
{
    PageScrollBar* bar = make(PAGE_BAR_VERTICAL);
    ASSERT_EQ(ui_pagebar_set_position(bar, 200), TK_OK);
    EXPECT_EQ(thumb(bar), "40+20@200");
    struct Step {
        int32_t id, c;
        const char* after;
    };
    // The first move on the thumb only picks it up; moves past the ends hold the thumb there
    // and keep the grab point, so that coming back moves it from the end.
    const Step steps[] = {
        {UI_MSG_LEFT_DOWN, 45, "40+20@200"},  {UI_MSG_PEN_MOVE, 45, "40+20@200"},
        {UI_MSG_PEN_MOVE, 75, "70+20@350"},   {UI_MSG_PEN_MOVE, 300, "180+20@900"},
        {UI_MSG_PEN_MOVE, 190, "180+20@900"}, {UI_MSG_PEN_MOVE, 170, "165+20@825"},
        {UI_MSG_PEN_MOVE, -40, "0+20@0"},     {UI_MSG_PEN_MOVE, 15, "10+20@50"},
        {UI_MSG_LEFT_UP, 15, "10+20@50"},
    };
    for (const Step& s : steps) {
        at(bar, s.id, s.c);
        EXPECT_EQ(thumb(bar), s.after) << "message " << s.id << " at " << s.c;
    }
    EXPECT_EQ(bar->dragging, 0);
    EXPECT_EQ(g_positions, (std::vector<int32_t>{200, 350, 900, 900, 825, 0, 50}));
}

TEST_F(PageBarTest, MeasuresFollowTheTotalThePageAndTheSize)
{
    PageScrollBar* bar = make(PAGE_BAR_VERTICAL);
    ASSERT_EQ(ui_pagebar_set_position(bar, 5000), TK_OK);
    EXPECT_EQ(thumb(bar), "180+20@900");
    struct Case {
        const char* call;
        int32_t value;
        const char* after;
    };
    const Case cases[] = {
        {"total", 50, "180+20@900"},   // below the page: ignored
        {"total", 2000, "90+10@900"},  // the thumb shrinks and moves up
        {"page", 3000, "90+10@900"},   // above the total: ignored
        {"page", 400, "90+40@900"},       {"position", -5, "0+40@0"},
        {"size", 100, "0+20@0"},  // a track of 100
        {"position", 1600, "80+20@1600"},
    };
    for (const Case& c : cases) {
        std::string call = c.call;
        if (call == "total")
            ASSERT_EQ(ui_pagebar_set_total(bar, c.value), TK_OK);
        else if (call == "page")
            ASSERT_EQ(ui_pagebar_set_page(bar, c.value), TK_OK);
        else if (call == "position")
            ASSERT_EQ(ui_pagebar_set_position(bar, c.value), TK_OK);
        else
            ASSERT_EQ(ui_widget_resize(&bar->widget, Size{8, c.value}), TK_OK);
        EXPECT_EQ(thumb(bar), c.after) << call << " " << c.value;
    }
    EXPECT_EQ(ui_pagebar_set_callback(nullptr, note_position), TK_FAILED);
    // No callback: the pen still moves the thumb and the position, reported to nobody.
    ASSERT_EQ(ui_pagebar_set_callback(bar, nullptr), TK_OK);
    at(bar, UI_MSG_LEFT_DOWN, 5);
    EXPECT_EQ(thumb(bar), "60+20@1200");
    EXPECT_TRUE(g_positions.empty());
}

TEST_F(PageBarTest, PaintsTheThumbAcrossTheBar)
{
    const Legend colours = {{SCROLL_BAR_TRACK_COLOUR, ':'}, {SCROLL_BAR_THUMB_COLOUR, '#'}};
    PageScrollBar* down = make(PAGE_BAR_VERTICAL);
    PageScrollBar* across = make(PAGE_BAR_HORIZONTAL);
    ASSERT_EQ(ui_pagebar_set_position(down, 100), TK_OK);
    ASSERT_EQ(ui_pagebar_set_position(across, 900), TK_OK);
    paint();
    std::string expected;
    for (int32_t y = 18; y < 42; ++y)
        expected += "." + std::string(8, y >= 20 && y < 40 ? '#' : ':') + ".\n";
    EXPECT_EQ(art({19, 18, 29, 42}, colours), expected);
    EXPECT_EQ(art({176, 179, 200, 181}, colours),
              std::string(24, '.') + "\n" + std::string(4, ':') + std::string(20, '#') + "\n");
    // A page that holds the whole total: nothing scrolls, nothing is drawn.
    ASSERT_EQ(ui_pagebar_set_page(down, 1000), TK_OK);
    paint();
    std::string blank;
    for (int32_t y = 18; y < 42; ++y)
        blank += "..........\n";
    EXPECT_EQ(art({19, 18, 29, 42}, colours), blank);
}

}  // namespace
