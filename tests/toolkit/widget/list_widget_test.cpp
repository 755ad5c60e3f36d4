// The list widget on the null host: rows placed from the first visible row, the bar's range and
// the scroll commands' arithmetic at the edges, the selection moved by keys (wrapping around),
// clicks and removals, separators.
//
// Notation: view() is "first F, N in view, selected S"; places() gives each row's top (its y in
// the list) or '-' when it is out of view.
#include "tests/toolkit/widget/support/kind_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class ListTest : public KindTest {
protected:
    // A list 100 wide at window (10, 10).
    ListWidget* make(int32_t height, uint32_t style = 0, int32_t columns = 1)
    {
        Rect rect{10, 10, 110, 10 + height};
        list = ui_list_create('L', &w->widget, &rect, 1, style);
        EXPECT_NE(list, nullptr);
        for (int32_t i = 0; i < columns; ++i)
            EXPECT_EQ(ui_list_add_column(list, 50, 0, i ? nullptr : "name"), TK_OK);
        return list;
    }
    // A row of the list (not added) with one cell per height.
    Widget* row(std::vector<int32_t> heights)
    {
        Widget* r = plain('a' + made++ % 26, &list->widget, 100, 20);
        for (int32_t h : heights)
            (void)plain('c', r, 40, h);
        return r;
    }
    // Adds n rows of one cell of the height.
    void fill(int32_t n, int32_t height = 20)
    {
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(ui_list_add_row(list, row({height})), TK_OK);
    }
    std::string view() const
    {
        int32_t first = -1, count = -1;
        EXPECT_EQ(ui_list_get_view(list, &first, &count), TK_OK);
        return "first " + std::to_string(first) + ", " + std::to_string(count) +
               " in view, selected " + std::to_string(ui_list_selected_index(list));
    }
    std::string places() const
    {
        std::string text;
        for (int32_t i = 0; i < ui_list_item_count(list); ++i) {
            const Widget* r = ui_list_row_at(list, i);
            text += (i ? " " : "") + (r->width > 0 ? std::to_string(r->y) : std::string("-"));
        }
        return text;
    }
    std::string range() const
    {
        int32_t s = -1, e = -1;
        EXPECT_EQ(ui_scrollbar_get_range(list->scroll_bar, &s, &e), TK_OK);
        return std::to_string(s) + "-" + std::to_string(e);
    }
    int32_t focused_index() const
    {
        Widget* focused = ui_window_focused_widget(w);
        for (int32_t i = 0; i < ui_list_item_count(list); ++i)
            if (ui_list_row_at(list, i) == focused)
                return i;
        return -1;
    }

    ListWidget* list = nullptr;
    int32_t made = 0;
};

// ---- Rows and layout ----------------------------------------------------------------------------

TEST_F(ListTest, ARowIsAsTallAsItsTallestCellAndAtLeastTwenty)
{
    struct Case {
        std::vector<int32_t> cells;
        int32_t height;
    };
    const Case cases[] = {
        {{12, 16}, 20}, {{30, 10}, 30}, {{20, 21}, 21}, {{0, 0}, 20}, {{45, 12}, 45}};
    make(100, 0, 2);
    // Cells of 12 and 16 would not fill a 20-pixel row: the list asks for two cells per row.
    for (const Case& c : cases) {
        std::vector<int32_t> cells = c.cells;
        Widget* r = row(cells);
        ASSERT_EQ(ui_list_add_row(list, r), TK_OK);
        EXPECT_EQ(list->rows[list->row_count - 1].height, c.height);
    }
    // A row with three cells in a list of two columns is refused and not added; so is a row
    // that is not a child of the list, or one added twice.
    Widget* three = row({20, 20, 20});
    EXPECT_EQ(ui_list_add_row(list, three), TK_NOT_DONE);
    Widget* stranger = plain('s', &w->widget, 10, 10);
    (void)plain('c', stranger, 5, 5);
    (void)plain('c', stranger, 5, 5);
    EXPECT_EQ(ui_list_add_row(list, stranger), TK_NOT_DONE);
    EXPECT_EQ(ui_list_add_row(list, ui_list_row_at(list, 0)), TK_NOT_DONE);
    EXPECT_EQ(ui_list_item_count(list), 5);
    EXPECT_EQ(ui_list_row_at(list, 5), nullptr);
    EXPECT_EQ(ui_list_row_at(list, -1), nullptr);
    EXPECT_EQ(ui_list_cell_at(list, 4, 0)->height, 45);
    EXPECT_EQ(ui_list_cell_at(list, 4, 2), nullptr);
    EXPECT_EQ(ui_list_cell_at(list, 5, 0), nullptr);
    EXPECT_EQ(ui_list_item_count(nullptr), 0);
}

TEST_F(ListTest, RowsArePlacedFromTheFirstVisibleRowWhileTheyFit)
{
    struct Case {
        const char* name;
        int32_t height;
        uint32_t style;
        std::vector<int32_t> rows;
        int32_t first;
        const char* places;
        const char* range;
    };
    const uint32_t both = LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW;
    const Case cases[] = {
        {"three of four fit", 65, 0, {20, 20, 20, 20}, 0, "0 20 40 -", "0-75"},
        {"exact fit", 60, 0, {20, 20, 20}, 0, "0 20 40", "0-100"},
        {"lines above and below", 80, both, {20, 20, 20, 20}, 0, "1 23 45 -", "0-75"},
        {"line above", 80, LIST_STYLE_LINE_ABOVE, {20, 20, 20, 20}, 0, "1 22 43 -", "0-75"},
        {"line below", 62, LIST_STYLE_LINE_BELOW, {20, 20, 20}, 0, "0 21 42", "0-100"},
        {"last page", 65, 0, {20, 20, 20, 20, 20}, 2, "- - 0 20 40", "40-100"},
        {"first beyond the rows", 65, 0, {20, 20, 20}, 7, "- - 0", "66-100"},
        {"first before the rows", 65, 0, {20, 20}, -3, "0 20", "0-100"},
        {"mixed heights", 65, 0, {30, 20, 20}, 0, "0 30 -", "0-66"},
        {"a row taller than the list", 65, 0, {70, 20}, 0, "- -", "0-0"},
        {"one row", 65, 0, {20}, 0, "0", "0-100"},
        {"no rows", 65, 0, {}, 0, "", "0-99"},
    };
    for (const Case& c : cases) {
        make(c.height, c.style);
        ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
        for (int32_t h : c.rows)
            ASSERT_EQ(ui_list_add_row(list, row({h})), TK_OK);
        ASSERT_EQ(ui_list_layout(list, c.first), TK_OK);
        EXPECT_EQ(places(), c.places) << c.name;
        EXPECT_EQ(range(), c.range) << c.name;
        // Rows in view are as wide as the list less the bar's room; the others have no area.
        for (int32_t i = 0; i < ui_list_item_count(list); ++i) {
            const Widget* r = ui_list_row_at(list, i);
            EXPECT_TRUE(r->width == 93 || (r->width == 0 && r->height == 0 && !r->shown)) << c.name;
        }
        ASSERT_EQ(ui_widget_destroy(&list->widget), TK_OK);
    }
}

TEST_F(ListTest, TheBarSitsAlongTheRightEdgeAndTheRowsMakeRoomForIt)
{
    make(65);
    fill(4);
    EXPECT_EQ(ui_list_row_at(list, 0)->width, 100);
    ASSERT_EQ(ui_list_set_scrollbar_width(list, 10), TK_OK);
    ASSERT_EQ(ui_list_add_scrollbar(list, 123, SCROLL_BAR_LIST_STYLE), TK_OK);
    Rect bar{};
    ASSERT_EQ(ui_widget_get_rect(&list->scroll_bar->widget, &bar), TK_OK);
    EXPECT_EQ(bar.left, 90);
    EXPECT_EQ(bar.right, 100);
    EXPECT_EQ(bar.bottom, 65);
    // The rows are narrower by the fixed room, whatever the bar's width.
    EXPECT_EQ(ui_list_row_at(list, 0)->width, 93);
    EXPECT_EQ(range(), "0-75");
    EXPECT_EQ(list->scroll_bar->widget.z_level, -1);
    EXPECT_FALSE(list->scroll_bar->widget.focusable);
    EXPECT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_NOT_DONE);
    EXPECT_EQ(ui_list_add_scrollbar(nullptr, 0, SCROLL_BAR_LIST_STYLE), TK_NOT_DONE);
    // A resize moves the bar and lays the rows out for the new height; a width below 8 gives 7.
    ASSERT_EQ(ui_list_set_scrollbar_width(list, 3), TK_OK);
    ASSERT_EQ(ui_widget_resize(&list->widget, Size{80, 85}), TK_OK);
    ASSERT_EQ(ui_widget_get_rect(&list->scroll_bar->widget, &bar), TK_OK);
    EXPECT_EQ(bar.left, 73);
    EXPECT_EQ(bar.bottom, 85);
    EXPECT_EQ(places(), "0 20 40 60");
    EXPECT_EQ(ui_list_row_at(list, 0)->width, 73);
    EXPECT_EQ(range(), "0-100");
}

TEST_F(ListTest, ARelayoutLeavesTheRowsWhereTheListPutsThem)
{
    make(60);
    ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
    fill(4);
    ASSERT_EQ(ui_list_layout(list, 1), TK_OK);
    // The screen turns: the window and the list keep their rectangles, while a row's own
    // callback moves it; the list places its rows again afterwards.
    WidgetRectCallback keep = [](void*, const Rect*, Rect*) { return int32_t(0); };
    WidgetRectCallback stray = [](void*, const Rect*, Rect* rect) {
        *rect = Rect{5, 5, 50, 25};
        return int32_t(0);
    };
    ASSERT_EQ(ui_widget_set_rect_callback(&w->widget, keep), TK_OK);
    ASSERT_EQ(ui_widget_set_rect_callback(&list->widget, keep), TK_OK);
    for (int32_t i = 0; i < 4; ++i)
        ASSERT_EQ(ui_widget_set_rect_callback(ui_list_row_at(list, i), stray), TK_OK);
    Rect screen{0, 0, 200, 200};
    ASSERT_EQ(ui_widget_relayout(&w->widget, nullptr, &screen), TK_OK);
    EXPECT_EQ(places(), "- 0 20 40");
    Rect second{};
    ASSERT_EQ(ui_widget_get_rect(ui_list_row_at(list, 2), &second), TK_OK);
    EXPECT_EQ(second.left, 0);
    EXPECT_EQ(second.right, 93);
    EXPECT_EQ(ui_list_row_at(list, 0)->width, 0);
    EXPECT_EQ(range(), "25-100");
}

// ---- Scrolling ----------------------------------------------------------------------------------

TEST_F(ListTest, ScrollCommandsAtTheEdges)
{
    struct Case {
        const char* name;
        int32_t rows;
        int32_t height;  // the list's; rows are 20 high
        int32_t first;
        int32_t value;  // -101 page up, 101 page down, else a drag distance in percent
        int32_t after;  // the new first visible row
    };
    const Case cases[] = {
        // Ten rows, three in view: a row is 10 percent.
        {"page down from the top", 10, 60, 0, 101, 2},
        {"page down again", 10, 60, 2, 101, 4},
        {"page down to the last page", 10, 60, 6, 101, 7},
        {"page down on the last page", 10, 60, 7, 101, 7},
        {"page up from the last page", 10, 60, 7, -101, 6},
        {"page up near the top", 10, 60, 2, -101, 1},
        {"page up to the top", 10, 60, 1, -101, 0},
        {"page up at the top", 10, 60, 0, -101, 0},
        {"a drag up beyond a row's share", 10, 60, 4, -11, 3},
        {"a drag up within it", 10, 60, 4, -10, 4},
        {"a drag up at the top", 10, 60, 0, -50, 0},
        {"a drag down beyond a row's share", 10, 60, 4, 11, 5},
        {"a drag down within it", 10, 60, 4, 10, 4},
        {"a drag down on the last page", 10, 60, 7, 50, 7},
        // Nothing to scroll.
        {"no rows", 0, 60, 0, 101, 0},
        {"one row, page down", 1, 60, 0, 101, 0},
        {"one row, page up", 1, 60, 0, -101, 0},
        {"one row, drag", 1, 60, 0, 80, 0},
        {"exact fit, page down", 3, 60, 0, 101, 0},
        {"exact fit, drag down", 3, 60, 0, 40, 0},
        // One row in view: the percent step stands still, a page is one row.
        {"one in view, page down", 3, 20, 0, 101, 1},
        {"one in view, page up", 3, 20, 2, -101, 1},
        // A thousand rows: a row is 0 percent; pages move by rows, drags by a row per step.
        {"long list, page down from the top", 1000, 60, 0, 101, 2},
        {"long list, page down", 1000, 60, 500, 101, 502},
        {"long list, page up", 1000, 60, 500, -101, 498},
        {"long list, page down on the last page", 1000, 60, 997, 101, 997},
        {"long list, drag up", 1000, 60, 500, -1, 499},
        {"long list, drag down", 1000, 60, 500, 1, 501},
        {"long list, no drag", 1000, 60, 500, 0, 500},
    };
    for (const Case& c : cases) {
        make(c.height);
        ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
        fill(c.rows);
        ASSERT_EQ(ui_list_layout(list, c.first), TK_OK);
        ui_list_on_scroll(&list->widget, c.value);
        EXPECT_EQ(list->first_visible, c.after) << c.name;
        // The rows in view are the ones after the first.
        int32_t first = -1, count = -1;
        ASSERT_EQ(ui_list_get_view(list, &first, &count), TK_OK);
        for (int32_t i = first; i < first + count; ++i)
            EXPECT_EQ(ui_list_row_at(list, i)->y, (i - first) * 20) << c.name;
        ASSERT_EQ(ui_widget_destroy(&list->widget), TK_OK);
    }
}

TEST_F(ListTest, ScrollingSelectsTheFirstVisibleRowWhenTheFocusLeavesTheView)
{
    make(60);
    ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
    fill(10);
    ASSERT_EQ(ui_widget_set_focus(&list->widget), TK_OK);
    EXPECT_EQ(focused_index(), 0);
    ui_list_on_scroll(&list->widget, 101);
    EXPECT_EQ(view(), "first 2, 3 in view, selected 2");
    EXPECT_EQ(focused_index(), 2);
    // The focused row is still in view: the selection stays.
    ui_list_on_scroll(&list->widget, -11);
    EXPECT_EQ(view(), "first 1, 3 in view, selected 2");
    EXPECT_EQ(focused_index(), 2);
}

TEST_F(ListTest, ThePenDragsTheThumbARowPerMoveOnTheSteeredClock)
{
    // Ten rows of 20 in a list 60 high at window (10, 10): the bar is 7 wide at x 103-109 and
    // 60 high, so a pixel is 100 / 60 percent; the thumb covers 0-30 percent (rows 0-17).
    make(60);
    ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
    fill(10);
    ASSERT_EQ(ui_widget_set_focus(&list->widget), TK_OK);
    pen(UI_MSG_LEFT_DOWN, 105, 15);  // 8 percent down the bar: on the thumb
    EXPECT_EQ(ui_get_capture(), &list->scroll_bar->widget);
    // Held 22 percent below the pen-down point, every move scrolls one row while the distance
    // is more than a row's 10 percent: the anchor follows the range, so the thumb catches up
    // with the pen after two rows and further moves there change nothing.
    std::vector<std::string> views;
    for (int32_t i = 0; i < 4; ++i) {
        (void)null_host_advance(host, 250);
        pen(UI_MSG_PEN_MOVE, 105, 28);
        views.push_back(view() + ", range " + range());
    }
    EXPECT_EQ(views, (std::vector<std::string>{"first 1, 3 in view, selected 1, range 10-40",
                                               "first 2, 3 in view, selected 2, range 20-50",
                                               "first 2, 3 in view, selected 2, range 20-50",
                                               "first 2, 3 in view, selected 2, range 20-50"}));
    // Dragged back up past the start: a row per move again.
    pen(UI_MSG_PEN_MOVE, 105, 0);
    pen(UI_MSG_PEN_MOVE, 105, 0);
    // The focused row stays in view, so the selection stays with it.
    EXPECT_EQ(view(), "first 0, 3 in view, selected 2");
    pen(UI_MSG_LEFT_UP, 105, 0);
    EXPECT_EQ(list->scroll_bar->dragging, 0);
    EXPECT_EQ(ui_get_capture(), nullptr);
    // A pen down below the thumb pages down.
    pen(UI_MSG_LEFT_DOWN, 105, 60);
    pen(UI_MSG_LEFT_UP, 105, 60);
    EXPECT_EQ(view(), "first 2, 3 in view, selected 2");
    EXPECT_EQ(focused_index(), 2);
}

// ---- Keys ---------------------------------------------------------------------------------------

TEST_F(ListTest, UpAndDownMoveTheSelectionAndWrapAround)
{
    make(60);
    fill(6);
    // The first row of an empty list is highlighted; the focus passes from the list to it.
    ASSERT_EQ(ui_widget_set_focus(&list->widget), TK_OK);
    EXPECT_EQ(view(), "first 0, 3 in view, selected 0");
    struct Step {
        int32_t key;
        const char* view;
    };
    const Step steps[] = {
        {TK_KEY_DOWN, "first 0, 3 in view, selected 1"},
        {TK_KEY_DOWN, "first 0, 3 in view, selected 2"},
        {TK_KEY_DOWN, "first 1, 3 in view, selected 3"},  // out of view: the view follows a row
        {TK_KEY_DOWN, "first 2, 3 in view, selected 4"},
        {TK_KEY_DOWN, "first 3, 3 in view, selected 5"},
        {TK_KEY_DOWN, "first 0, 3 in view, selected 0"},  // wrapped to the top
        {TK_KEY_UP, "first 3, 3 in view, selected 5"},    // wrapped to the last page
        {TK_KEY_UP, "first 3, 3 in view, selected 4"},
        {TK_KEY_UP, "first 3, 3 in view, selected 3"},
        {TK_KEY_UP, "first 2, 3 in view, selected 2"},
    };
    for (const Step& s : steps) {
        key(s.key);
        EXPECT_EQ(view(), s.view) << "key " << s.key;
        EXPECT_EQ(focused_index(), ui_list_selected_index(list));
    }
    // Only the selected row's cells carry the selected colours.
    for (int32_t i = 0; i < 6; ++i) {
        const Widget* cell = ui_list_cell_at(list, i, 0);
        bool selected = i == 2;
        EXPECT_EQ(cell->text_color, selected ? PAINT_SELECTED_TEXT : LIST_TEXT) << i;
        EXPECT_EQ(cell->bg_color, selected ? PAINT_SELECTED_BACKGROUND : PAINT_NO_COLOUR) << i;
        EXPECT_EQ(cell->selected != 0, selected) << i;
    }
    // A key with a modifier is not the list's.
    ASSERT_EQ(null_host_key(host, w, UI_MSG_KEY_DOWN, TK_KEY_DOWN, UI_KEY_LEFT_SHIFT), TK_OK);
    EXPECT_EQ(view(), "first 2, 3 in view, selected 2");
}

TEST_F(ListTest, KeysOnAnEmptyOrSingleRowList)
{
    make(60);
    EXPECT_EQ(send(&list->widget, UI_MSG_MOVE_DOWN), TK_NOT_DONE);
    EXPECT_EQ(send(&list->widget, UI_MSG_MOVE_UP), TK_NOT_DONE);
    fill(1);
    for (int32_t id : {UI_MSG_MOVE_DOWN, UI_MSG_MOVE_UP}) {
        EXPECT_EQ(send(&list->widget, id), TK_OK);
        EXPECT_EQ(view(), "first 0, 1 in view, selected 0");
    }
}

TEST_F(ListTest, ATouchOnACellSelectsItsRow)
{
    make(60, 0, 2);
    for (int32_t i = 0; i < 3; ++i)
        ASSERT_EQ(ui_list_add_row(list, row({20, 20})), TK_OK);
    // The second row's cells lie at window y 30-49; the second cell at x 10-49 of the row.
    pen(UI_MSG_LEFT_DOWN, 15, 35);
    pen(UI_MSG_LEFT_UP, 15, 35);
    EXPECT_EQ(view(), "first 0, 3 in view, selected 1");
    EXPECT_EQ(focused_index(), 1);
    EXPECT_EQ(ui_list_cell_at(list, 1, 1)->bg_color, PAINT_SELECTED_BACKGROUND);
    EXPECT_EQ(ui_list_cell_at(list, 0, 0)->bg_color, PAINT_NO_COLOUR);
}

// ---- Selection by call --------------------------------------------------------------------------

TEST_F(ListTest, SelectingScrollsToTheHighestViewThatShowsTheRow)
{
    make(60);
    fill(10);
    struct Step {
        const char* call;
        int32_t index;
        const char* view;
    };
    const Step steps[] = {
        {"select", 7, "first 5, 3 in view, selected 7"},
        {"select", 6, "first 4, 3 in view, selected 6"},
        {"select", 1, "first 0, 3 in view, selected 1"},
        {"select", 9, "first 7, 3 in view, selected 9"},
        {"layout", 0, "first 0, 3 in view, selected 9"},
        {"scroll to selected", 0, "first 7, 3 in view, selected 9"},
        {"select", 10, "first 7, 3 in view, selected 9"},  // no such row
    };
    for (const Step& s : steps) {
        std::string call = s.call;
        if (call == "select")
            (void)ui_list_select_index(list, s.index);
        else if (call == "layout")
            ASSERT_EQ(ui_list_layout(list, s.index), TK_OK);
        else
            ASSERT_EQ(ui_list_scroll_to_selected(list), TK_OK);
        EXPECT_EQ(view(), s.view) << call << " " << s.index;
    }
    EXPECT_EQ(ui_list_select_row(list, ui_list_row_at(list, 3)), TK_OK);
    EXPECT_EQ(view(), "first 1, 3 in view, selected 3");
    EXPECT_EQ(ui_list_select_row(list, &w->widget), TK_NOT_DONE);
    EXPECT_EQ(ui_list_highlight_row(&w->widget), TK_NOT_DONE);
    EXPECT_EQ(ui_list_highlight_row(nullptr), TK_NOT_DONE);
}

// ---- Removal ------------------------------------------------------------------------------------

TEST_F(ListTest, RemovingARowPassesTheSelectionOnAndKeepsTheViewFull)
{
    struct Case {
        const char* name;
        int32_t first, selected, removed;
        const char* view;  // after the removal (five rows left)
        int32_t focus;     // the focused row after it (the selected row had the focus)
    };
    const Case cases[] = {
        {"the selected first row", 0, 0, 0, "first 0, 3 in view, selected 0", 0},
        {"the selected middle row", 0, 2, 2, "first 0, 3 in view, selected 1", 1},
        {"the selected last row", 3, 5, 5, "first 2, 3 in view, selected 4", 4},
        {"a row in view, not selected", 3, 5, 4, "first 2, 3 in view, selected 4", 4},
        {"the last row, not in view", 0, 1, 5, "first 0, 3 in view, selected 1", 1},
        {"a row above the view", 3, 4, 0, "first 2, 3 in view, selected 3", 3},
        {"the first visible row, selected", 2, 2, 2, "first 1, 3 in view, selected 1", 1},
    };
    for (const Case& c : cases) {
        make(60);
        ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
        fill(6);
        ASSERT_EQ(ui_list_layout(list, c.first), TK_OK);
        ASSERT_EQ(ui_list_highlight_row(ui_list_row_at(list, c.selected)), TK_OK);
        ASSERT_EQ(ui_widget_set_focus(ui_list_row_at(list, c.selected)), TK_OK);
        Widget* gone = ui_list_row_at(list, c.removed);
        uint32_t serial = gone->serial;
        ASSERT_EQ(ui_list_remove_row(list, gone), TK_OK);
        EXPECT_FALSE(ui_serial_is_live(serial)) << c.name;
        EXPECT_EQ(ui_list_item_count(list), 5) << c.name;
        EXPECT_EQ(view(), c.view) << c.name;
        EXPECT_EQ(focused_index(), c.focus) << c.name;
        EXPECT_EQ(range(), std::to_string(list->first_visible * 20) + "-" +
                               std::to_string((list->first_visible + 3) * 20))
            << c.name;
        ASSERT_EQ(ui_widget_destroy(&list->widget), TK_OK);
    }
}

TEST_F(ListTest, RemovingEveryRowLeavesAnEmptyList)
{
    make(60);
    ASSERT_EQ(ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE), TK_OK);
    fill(2);
    ASSERT_EQ(ui_list_remove_row(list, ui_list_row_at(list, 1)), TK_OK);
    EXPECT_EQ(view(), "first 0, 1 in view, selected 0");
    // The only row, selected: nobody takes the selection over.
    ASSERT_EQ(ui_list_remove_row(list, ui_list_row_at(list, 0)), TK_OK);
    EXPECT_EQ(view(), "first 0, 0 in view, selected -1");
    EXPECT_EQ(range(), "0-99");
    EXPECT_EQ(ui_list_remove_row(list, &w->widget), TK_NOT_DONE);
    EXPECT_EQ(ui_list_remove_row(nullptr, &w->widget), TK_NOT_DONE);
    // The next row added is highlighted again.
    fill(1);
    EXPECT_EQ(view(), "first 0, 1 in view, selected 0");
}

TEST_F(ListTest, ARowDestroyedDirectlyLeavesTheList)
{
    make(60);
    fill(5);
    ASSERT_EQ(ui_list_layout(list, 2), TK_OK);
    ASSERT_EQ(ui_list_highlight_row(ui_list_row_at(list, 3)), TK_OK);
    ASSERT_EQ(ui_widget_destroy(ui_list_row_at(list, 3)), TK_OK);
    EXPECT_EQ(ui_list_item_count(list), 4);
    EXPECT_EQ(view(), "first 1, 3 in view, selected 2");
    EXPECT_EQ(places(), "- 0 20 40");
}

// ---- Cells that change size ---------------------------------------------------------------------

TEST_F(ListTest, ARowFollowsItsCellsHeight)
{
    make(60);
    fill(4);
    ASSERT_EQ(ui_widget_set_focus(&list->widget), TK_OK);
    key(TK_KEY_DOWN);
    key(TK_KEY_DOWN);
    EXPECT_EQ(view(), "first 0, 3 in view, selected 2");
    // The focused third row grows out of the view: the view follows it a row at a time.
    ASSERT_EQ(ui_widget_resize(ui_list_cell_at(list, 2, 0), Size{40, 30}), TK_OK);
    EXPECT_EQ(list->rows[2].height, 30);
    EXPECT_EQ(view(), "first 1, 2 in view, selected 2");
    EXPECT_EQ(places(), "- 0 20 -");
    // A row out of view grows: laid out again, nothing moves.
    ASSERT_EQ(ui_widget_resize(ui_list_cell_at(list, 0, 0), Size{40, 45}), TK_OK);
    EXPECT_EQ(list->rows[0].height, 45);
    EXPECT_EQ(places(), "- 0 20 -");
    // The third row shrinks again: it keeps its place until the next layout, which has room
    // for the fourth.
    ASSERT_EQ(ui_widget_resize(ui_list_cell_at(list, 2, 0), Size{40, 20}), TK_OK);
    EXPECT_EQ(list->rows[2].height, 20);
    EXPECT_EQ(places(), "- 0 20 -");
    ASSERT_EQ(ui_list_layout(list, 1), TK_OK);
    EXPECT_EQ(places(), "- 0 20 40");
}

// ---- Painting -----------------------------------------------------------------------------------

TEST_F(ListTest, SeparatorsLieAboveAndBelowTheRowsInView)
{
    make(50, LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW);
    fill(3);
    paint();
    const Legend colours = {{LIST_LINE_ABOVE_COLOUR, '-'},
                            {LIST_LINE_BELOW_COLOUR, '='},
                            {WIDGET_DEFAULT_FILL, 'r'},
                            {own_colour('W'), 'W'}};
    // Window x 8-15, y 9-33: a row's line above at its top - 1, below at its bottom; the third
    // row does not fit and draws nothing.
    std::string expected = "WWWWWWWW\n"
                           "WW------\n";
    for (int32_t y = 11; y < 31; ++y)
        expected += "WWrrrrrr\n";
    expected += "WW======\n"
                "WW------\n"
                "WWrrrrrr\n";
    EXPECT_EQ(art({8, 9, 16, 34}, colours), expected);
    EXPECT_EQ(art({8, 50, 16, 56}, colours),
              "WWrrrrrr\nWWrrrrrr\nWWrrrrrr\nWW======\nWWWWWWWW\nWWWWWWWW\n");
}

}  // namespace
