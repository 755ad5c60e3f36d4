// The list widget: a vertical list of rows, each row an ordinary widget the caller makes as a
// child of the list, whose children are the row's cells (one per column). The list never draws a
// cell: it places the rows one below the other from a first visible row and gives every row that
// does not fit an empty rectangle (which hides it and its cells), keeps one row highlighted as
// selected (the cells' colours follow), moves the selection with the up and down keys (wrapping
// around at both ends), scrolls through an optional scroll bar (toolkit/widget/scroll_bar.h) and
// draws separator lines between rows.
//
// Cost: every call that scrolls or repaints touches only the rows in view before and after it,
// so a list of ten thousand rows scrolls and paints as fast as one of ten. The row records sit in
// one array in display order (an index is a row's position).
//
// Scroll arithmetic: the bar's range is (first x 100 / n, e x 100 / n) for n rows, e the first
// row after the view (0-99 for no rows). The bar's page and drag commands are read in that
// percent arithmetic (ui_list_on_scroll); where it cannot express a step (lists of more than a
// hundred rows, whose one-row share rounds to 0 percent, and views of a row or two) a page
// command still moves the view by a page of rows in the asked direction.
//
// Rows added to the list are destroyed with it; a row destroyed directly leaves the list as if
// removed. Handlers of a row's size message must not add or remove rows. UI thread only.
#pragma once

#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/widget.h"

#include "base/containers/list.h"
#include "base/containers/set.h"

#include <cstdint>

// Style bits of the list: a separator line above every row (one pixel left for it), below it.
inline constexpr uint32_t LIST_STYLE_LINE_ABOVE = 0x1000;
inline constexpr uint32_t LIST_STYLE_LINE_BELOW = 0x2000;
// A line above and below every row: the look of the application's task and play lists.
inline constexpr uint32_t LIST_STYLE_LINES = LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW;

inline constexpr uint32_t LIST_LINE_ABOVE_COLOUR = 0xffdfdfdf;
inline constexpr uint32_t LIST_LINE_BELOW_COLOUR = 0xff79abe2;
// Text colour of the cells of rows not selected (with no background, PAINT_NO_COLOUR); the
// selected row's cells take PAINT_SELECTED_TEXT on PAINT_SELECTED_BACKGROUND
// (toolkit/widget/widget_paint.h).
inline constexpr uint32_t LIST_TEXT = 0xff000000;

inline constexpr int32_t LIST_MIN_ROW_HEIGHT = 20;
// Rows are this much narrower than the list while it has a scroll bar; a stored bar width below
// 8 gives a bar of this width too.
inline constexpr int32_t LIST_BAR_ROOM = 7;

struct ListColumn {
    int32_t width;
    int32_t flags;
    char* name;  // owned copy, or null
};

struct ListRow {
    Widget* row;
    int32_t height;   // the tallest cell's height, at least LIST_MIN_ROW_HEIGHT
    int32_t in_view;  // the height while the row is placed in view, 0 while it is out of view
};

struct ListWidget {
    Widget widget;             // the head; widget.type is WIDGET_LIST
    ScrollBar* scroll_bar;     // null until ui_list_add_scrollbar
    int32_t scroll_bar_width;  // below 8: LIST_BAR_ROOM
    int32_t first_visible;     // the row shown at the top
    List columns;              // ListColumn*, for the callers
    Set members;               // the row widgets, for telling a row added twice
    ListRow* rows;             // display order; row_count used of row_capacity
    int32_t row_count;
    int32_t row_capacity;
    int32_t view_end;          // after the last row in view: rows outside [first_visible,
                               // view_end) are out of view
    int32_t highlighted;       // the row the list highlighted last, -1 for none
    int32_t laying_out;        // 1 while the rows are being placed
    int32_t relayout_pending;  // a cell changed size meanwhile: lay out once more
};

// The list whose head this is; null for null or a widget of another kind.
ListWidget* ui_list_of(Widget* widget);

// A list from the UI pool: its handlers (destroy, the two moves 914 and 915, focus, size), the up
// and down arrows bound to the moves, the separators' painting; no columns, no rows, no scroll
// bar. Null when memory is short (widget_kind_create).
ListWidget* ui_list_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style);

// Appends a column (the name copied). TK_NOT_DONE for a null list; TK_OK otherwise, also when
// memory is short (nothing is added then).
[[nodiscard]] int32_t ui_list_add_column(ListWidget* list, int32_t width, int32_t flags,
                                         const char* name);
// Appends row (a child of the list with one child per column): its cells report their size
// changes and clicks to the list. The first row of an empty list is shown from row 0 and
// highlighted; otherwise the list is laid out again. TK_NOT_DONE when the row is no child of the
// list, is in it already, or has the wrong number of cells, or when memory is short (traced).
[[nodiscard]] int32_t ui_list_add_row(ListWidget* list, Widget* row);
// Takes the row out and destroys it. A selected row hands the selection (and the focus it had)
// to the previous row, or to the next when it was the first. TK_NOT_DONE when the row is not in
// the list.
[[nodiscard]] int32_t ui_list_remove_row(ListWidget* list, Widget* row);
// A scroll bar (id 0, the given style) along the right edge, not focusable, in front of the
// rows, which become LIST_BAR_ROOM narrower; the second argument is not used. TK_NOT_DONE for a
// null list, when a bar exists or when it cannot be made.
[[nodiscard]] int32_t ui_list_add_scrollbar(ListWidget* list, int32_t unused, uint32_t style);
[[nodiscard]] int32_t ui_list_set_scrollbar_width(ListWidget* list, int32_t width);

// Queries (0 or null for a null list or an index out of range).
[[nodiscard]] int32_t ui_list_item_count(const ListWidget* list);
Widget* ui_list_row_at(const ListWidget* list, int32_t n);
Widget* ui_list_cell_at(const ListWidget* list, int32_t row, int32_t column);
// The first row with the selected flag (null, -1 when none). The list highlights rows itself
// and knows the one it highlighted last: that one is answered at once while it keeps its flag;
// only a flag set or cleared from outside the list costs a walk over the rows.
Widget* ui_list_selected_row(const ListWidget* list);
[[nodiscard]] int32_t ui_list_selected_index(const ListWidget* list);
// The first visible row and the number of rows now in view.
[[nodiscard]] int32_t ui_list_get_view(const ListWidget* list, int32_t* first, int32_t* count);

// Shows the row from the lowest first visible row that has it in view, and highlights it.
// TK_NOT_DONE for an empty list or a row not in it.
[[nodiscard]] int32_t ui_list_select_index(ListWidget* list, int32_t n);
[[nodiscard]] int32_t ui_list_select_row(ListWidget* list, Widget* row);
// The same for the selected row (the last row when none is), keeping the selection.
[[nodiscard]] int32_t ui_list_scroll_to_selected(ListWidget* list);
// Makes row the only selected row of its list (its cells in the selected colours, those of the
// row selected before back in the plain ones) and repaints the list. TK_NOT_DONE for a null row
// or one whose parent is no list.
[[nodiscard]] int32_t ui_list_highlight_row(Widget* row);

// Places the rows from row first (kept within the rows) and sets the bar's range.
[[nodiscard]] int32_t ui_list_layout(ListWidget* list, int32_t first);
// The scroll bar's callback (see ScrollCallback): page up, page down, one row per drag step.
void ui_list_on_scroll(Widget* owner, int32_t value);
