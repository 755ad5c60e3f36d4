// The list widget: row records, layout, selection, keys, scrolling, removal, separators.
#include "toolkit/widget/list_widget.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/window.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// ---- Row records --------------------------------------------------------------------------------

int32_t index_of(const ListWidget* list, const Widget* row)
{
    if (!row)
        return -1;
    for (int32_t i = 0; i < list->row_count; ++i)
        if (list->rows[i].row == row)
            return i;
    return -1;
}

bool reserve_row(ListWidget* list)
{
    if (list->row_count < list->row_capacity)
        return true;
    int32_t capacity = list->row_capacity ? list->row_capacity * 2 : 16;
    auto* grown = static_cast<ListRow*>(tk_pool_take(sizeof(ListRow) * size_t(capacity)));
    if (!grown) {
        KV_TRACE(TRACE_UI, "list %u: no memory for %d rows", list->widget.serial, capacity);
        return false;
    }
    if (list->row_count > 0)
        std::memcpy(grown, list->rows, sizeof(ListRow) * size_t(list->row_count));
    (void)ui_pool_free(list->rows);
    list->rows = grown;
    list->row_capacity = capacity;
    return true;
}

void erase_record(ListWidget* list, int32_t index)
{
    (void)set_erase_key(&list->members, list->rows[index].row);
    if (list->highlighted == index)
        list->highlighted = -1;
    else if (list->highlighted > index)
        --list->highlighted;
    std::memmove(list->rows + index, list->rows + index + 1,
                 sizeof(ListRow) * size_t(list->row_count - index - 1));
    --list->row_count;
}

// The tallest cell's height, at least LIST_MIN_ROW_HEIGHT.
int32_t row_height(Widget* row)
{
    int32_t height = LIST_MIN_ROW_HEIGHT;
    for (ListNode* n = ui_widget_first_child_node(row); n != list_end(ui_widget_children(row));
         n = n->next)
        height = std::max(height, static_cast<Widget*>(n->data)->height);
    return height;
}

void colour_cells(Widget* row, uint32_t text, uint32_t background)
{
    for (ListNode* n = ui_widget_first_child_node(row); n != list_end(ui_widget_children(row));
         n = n->next) {
        auto* cell = static_cast<Widget*>(n->data);
        (void)ui_widget_set_text_color(cell, text);
        (void)ui_widget_set_bg_color(cell, background);
        (void)ui_widget_invalidate(cell);
    }
}

int32_t bar_width(int32_t stored)
{
    return stored < 8 ? LIST_BAR_ROOM : stored;
}

// ---- Layout -------------------------------------------------------------------------------------

int32_t separators(const ListWidget* list)
{
    return (list->widget.style & LIST_STYLE_LINE_ABOVE ? 1 : 0) +
           (list->widget.style & LIST_STYLE_LINE_BELOW ? 1 : 0);
}

// Gives the row its rectangle; whether it changed.
bool place(Widget* row, const Rect& rect)
{
    Rect now{};
    (void)ui_widget_get_rect(row, &now);
    if (rect_equal(&now, &rect))
        return false;
    (void)ui_widget_set_rect(row, &rect);
    return true;
}

// One pass of ui_list_layout. Only the rows in view before and after are touched: every other
// row is out of view already (in-view height 0, empty rectangle). With every_row, so is each row
// outside the view that something else moved (a relayout of the screen).
void layout_pass(ListWidget* list, int32_t first, bool every_row)
{
    int32_t n = list->row_count;
    first = std::clamp(first, 0, std::max(n - 1, 0));
    int32_t old_first = list->first_visible;
    int32_t old_end = std::min(list->view_end, n);
    list->first_visible = first;
    const Widget& head = list->widget;
    int32_t above = head.style & LIST_STYLE_LINE_ABOVE ? 1 : 0;
    int32_t step = separators(list);
    int32_t width = head.width - (list->scroll_bar ? LIST_BAR_ROOM : 0);
    bool changed = old_first != first;
    int32_t y = 0;
    int32_t i = first;
    for (; i < n; ++i) {
        ListRow& r = list->rows[i];
        if (y + r.height > head.height)
            break;
        r.in_view = r.height;
        changed |= place(r.row, Rect{0, y + above, width, y + above + r.height});
        y += r.height + step;
    }
    list->view_end = i;
    int32_t from = every_row ? 0 : old_first;
    int32_t to = every_row ? n : old_end;
    for (int32_t j = from; j < to; ++j) {
        if (j >= first && j < i)
            continue;
        list->rows[j].in_view = 0;
        changed |= place(list->rows[j].row, Rect{0, 0, 0, 0});
    }
    if (ScrollBar* bar = list->scroll_bar) {
        if (n == 0)
            (void)ui_scrollbar_set_range(bar, 0, 99);
        else
            (void)ui_scrollbar_set_range(bar, first * 100 / n, i * 100 / n);
        (void)ui_widget_invalidate(&bar->widget);
    }
    // Rows that left their place uncover what lay under them.
    if (changed)
        (void)ui_widget_invalidate(&list->widget);
}

// ui_list_layout, with every row checked when every_row is set. A layout asked for while the
// rows are being placed (by a handler of a row's size message) waits for the running one to end
// and runs then, from the first visible row.
void layout(ListWidget* list, int32_t first, bool every_row)
{
    if (list->laying_out) {
        list->relayout_pending = 1;
        return;
    }
    uint32_t serial = list->widget.serial;
    list->laying_out = 1;
    layout_pass(list, first, every_row);
    // A cell that changed size while the rows moved: once more with the new heights.
    for (int32_t again = 0; again < 4 && widget_alive(serial) && list->relayout_pending; ++again) {
        list->relayout_pending = 0;
        layout_pass(list, list->first_visible, false);
    }
    if (widget_alive(serial)) {
        list->laying_out = 0;
        list->relayout_pending = 0;
    }
}

// The lowest first visible row that has row index in view (index itself when it never fits).
int32_t first_showing(const ListWidget* list, int32_t index)
{
    int32_t step = separators(list);
    int32_t height = list->rows[index].height;
    int32_t y = 0;
    int32_t first = index;
    while (first > 0) {
        int32_t before = y + list->rows[first - 1].height + step;
        if (before + height > list->widget.height)
            break;
        y = before;
        --first;
    }
    return first;
}

bool in_view(const ListWidget* list, int32_t index)
{
    return index >= 0 && index < list->row_count && list->rows[index].in_view > 0;
}

// Scrolls by whole rows until the row is in view: back to it when it lies above the view, else
// one row down at a time (the view never passes it).
void bring_into_view(ListWidget* list, int32_t index)
{
    if (index < list->first_visible) {
        (void)ui_list_layout(list, index);
        return;
    }
    while (!in_view(list, index) && list->first_visible < index)
        (void)ui_list_layout(list, list->first_visible + 1);
}

void focus_row(ListWidget* list, int32_t index)
{
    if (index >= 0 && index < list->row_count)
        (void)ui_widget_set_focus(list->rows[index].row);
}

// ui_list_highlight_row for row, which is record index of the list (-1: a child that is no row).
// Only rows that carry the flag are told: the others have their plain colours already. The row
// highlighted last is the one, unless a flag was set from outside the list.
void highlight(ListWidget* list, Widget* row, int32_t index)
{
    int32_t known = list->highlighted;
    bool only_known = known >= 0 && known < list->row_count && list->rows[known].row->selected;
    int32_t from = only_known ? known : 0;
    int32_t to = only_known ? known + 1 : list->row_count;
    for (int32_t i = from; i < to; ++i) {
        Widget* other = list->rows[i].row;
        if (!other->selected || other == row)
            continue;
        (void)ui_widget_set_selected(other, 0);
        colour_cells(other, LIST_TEXT, PAINT_NO_COLOUR);
    }
    (void)ui_widget_set_selected(row, 1);
    colour_cells(row, PAINT_SELECTED_TEXT, PAINT_SELECTED_BACKGROUND);
    list->highlighted = index;
    (void)ui_widget_invalidate(&list->widget);
}

void highlight_index(ListWidget* list, int32_t index)
{
    highlight(list, list->rows[index].row, index);
}

// ---- Handlers of the list -----------------------------------------------------------------------

ListWidget* parent_list(Widget* widget)
{
    return widget ? ui_list_of(widget->parent) : nullptr;
}

// 2: the records go; the row widgets go with the widget tree.
int32_t on_destroy(Widget* target, int32_t, uintptr_t, int32_t*)
{
    ListWidget* list = ui_list_of(target);
    for (ListNode* n = list_first(&list->columns); n != list_end(&list->columns); n = n->next) {
        auto* column = static_cast<ListColumn*>(n->data);
        (void)ui_pool_free(column->name);
        (void)ui_pool_free(column);
    }
    list_clear(&list->columns);
    set_clear(&list->members);
    (void)ui_pool_free(list->rows);
    list->rows = nullptr;
    list->row_count = list->row_capacity = 0;
    list->view_end = list->first_visible = 0;
    list->highlighted = -1;
    list->scroll_bar = nullptr;
    return 0;
}

// 915: the next row; the last wraps around to the top.
int32_t on_down(Widget* target, int32_t, uintptr_t, int32_t*)
{
    ListWidget* list = ui_list_of(target);
    int32_t selected = ui_list_selected_index(list);
    int32_t n = list->row_count;
    if (selected < 0) {
        if (!in_view(list, list->first_visible))
            return TK_NOT_DONE;
        highlight_index(list, list->first_visible);
        focus_row(list, list->first_visible);
        return 0;
    }
    if (selected == n - 1) {
        (void)ui_list_layout(list, 0);
        focus_row(list, 0);
        highlight_index(list, 0);
        return 0;
    }
    int32_t next = selected + 1;
    highlight_index(list, next);
    bring_into_view(list, next);
    focus_row(list, next);
    return 0;
}

// 914: the previous row; the first wraps around to the last page.
int32_t on_up(Widget* target, int32_t, uintptr_t, int32_t*)
{
    ListWidget* list = ui_list_of(target);
    int32_t selected = ui_list_selected_index(list);
    int32_t n = list->row_count;
    if (selected < 0)
        return TK_NOT_DONE;
    if (selected == 0) {
        int32_t k = list->view_end - list->first_visible;
        (void)ui_list_layout(list, n - k);
        bring_into_view(list, n - 1);
        highlight_index(list, n - 1);
        focus_row(list, n - 1);
        return 0;
    }
    int32_t previous = selected - 1;
    highlight_index(list, previous);
    bring_into_view(list, previous);
    focus_row(list, previous);
    return 0;
}

// 7: the focus goes on to the selected row.
int32_t on_focus(Widget* target, int32_t, uintptr_t, int32_t*)
{
    if (Widget* row = ui_list_selected_row(ui_list_of(target)))
        (void)ui_widget_set_focus(row);
    return 0;
}

// 5: the bar follows the right edge; the rows are laid out for the new size.
int32_t on_size(Widget* target, int32_t, uintptr_t, int32_t*)
{
    ListWidget* list = ui_list_of(target);
    if (ScrollBar* bar = list->scroll_bar) {
        Rect rect{target->width - bar_width(list->scroll_bar_width), 0, target->width,
                  target->height};
        (void)ui_widget_set_rect(&bar->widget, &rect);
    }
    // After a relayout of the screen rows may stand anywhere: each one is put back.
    layout(list, list->first_visible, true);
    return 0;
}

// 2 on the bar: the list forgets it.
int32_t on_bar_destroyed(Widget* target, int32_t, uintptr_t, int32_t*)
{
    ListWidget* list = parent_list(target);
    if (list && list->scroll_bar && &list->scroll_bar->widget == target)
        list->scroll_bar = nullptr;
    return 0;
}

// ---- Handlers of rows and cells -----------------------------------------------------------------

void remove_record(ListWidget* list, int32_t index, bool destroy);

// 2 on a row: a row destroyed by someone else leaves the list as if removed.
int32_t on_row_destroyed(Widget* target, int32_t, uintptr_t, int32_t*)
{
    ListWidget* list = parent_list(target);
    if (!list || list->widget.destroying)
        return 0;
    int32_t index = index_of(list, target);
    if (index >= 0)
        remove_record(list, index, false);
    return 0;
}

// 527 on a cell, with the row as target: the row is highlighted and focused.
int32_t on_cell_click(Widget* row, int32_t, uintptr_t, int32_t*)
{
    if (ui_list_highlight_row(row) == TK_OK)
        (void)ui_widget_set_focus(row);
    return 0;
}

// 5 on a cell: the row takes the height of its tallest cell. A row that grows (or is out of view)
// makes the list lay out again, and a focused row that went out of view is scrolled back in; a
// row that shrinks keeps its place until the next layout.
int32_t on_cell_resized(Widget* cell, int32_t, uintptr_t, int32_t*)
{
    Widget* row = cell->parent;
    ListWidget* list = parent_list(row);
    int32_t index = list ? index_of(list, row) : -1;
    if (index < 0)
        return 0;
    ListRow& record = list->rows[index];
    record.height = row_height(row);
    if (record.height == record.in_view || record.height < record.in_view)
        return 0;
    if (list->laying_out) {
        list->relayout_pending = 1;
        return 0;
    }
    (void)ui_list_layout(list, list->first_visible);
    if (row->focused && !in_view(list, index))
        bring_into_view(list, index);
    return 0;
}

// Takes record index out: the selection passes to a neighbour, the view is laid out again, and
// the row widget is destroyed unless it is being destroyed already.
void remove_record(ListWidget* list, int32_t index, bool destroy)
{
    Widget* row = list->rows[index].row;
    uint32_t list_serial = list->widget.serial;
    bool had_focus = row->focused != 0;
    bool was_in_view = in_view(list, index);
    // The neighbour's index once the record is gone.
    int32_t neighbour = row->selected && list->row_count > 1 ? std::max(index - 1, 0) : -1;
    // The row leaves the view bookkeeping first: no later pass may touch it.
    if (was_in_view) {
        list->rows[index].in_view = 0;
        if (index < list->view_end)
            --list->view_end;
    } else if (index < list->first_visible) {
        --list->first_visible;
        --list->view_end;
    }
    erase_record(list, index);
    int32_t first = list->first_visible;
    if (was_in_view)
        first = std::max(first - 1, 0);
    (void)ui_list_layout(list, first);
    if (neighbour >= 0) {
        highlight_index(list, neighbour);
        if (had_focus)
            focus_row(list, neighbour);
    }
    if (destroy && widget_alive(list_serial))
        (void)ui_widget_destroy(row);
    if (widget_alive(list_serial))
        (void)ui_widget_invalidate(&list->widget);
}

// ---- Painting -----------------------------------------------------------------------------------

// The separator lines of the rows in view: above each row in one colour, below it in another.
void paint(Widget* widget, Image* image, const Rect*)
{
    ListWidget* list = ui_list_of(widget);
    uint32_t style = widget->style & (LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW);
    if (!style)
        return;
    int32_t end = std::min(list->view_end, list->row_count);
    for (int32_t i = list->first_visible; i < end; ++i) {
        Rect r{};
        (void)ui_widget_get_rect(list->rows[i].row, &r);
        if (rect_is_empty(&r))
            continue;
        if (style & LIST_STYLE_LINE_ABOVE)
            (void)paint_line(image, LIST_LINE_ABOVE_COLOUR,
                             PaintLine{r.left, r.top - 1, r.right, r.top - 1});
        if (style & LIST_STYLE_LINE_BELOW)
            (void)paint_line(image, LIST_LINE_BELOW_COLOUR,
                             PaintLine{r.left, r.bottom, r.right, r.bottom});
    }
}

const KindHandler kListHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},    {UI_MSG_MOVE_DOWN, on_down, 0}, {UI_MSG_MOVE_UP, on_up, 0},
    {UI_MSG_FOCUS_GAINED, on_focus, 0}, {UI_MSG_SIZE, on_size, 0},
};

const KindBinding kListBindings[] = {
    {0, TK_KEY_DOWN, UI_MSG_MOVE_DOWN},
    {0, TK_KEY_UP, UI_MSG_MOVE_UP},
};

const WidgetClass kListClass = {
    "list",          // name
    WIDGET_LIST,     // type
    paint,           // paint: the separators of the rows in view
    nullptr,         // callbacks
    kListHandlers,   // handlers: destroy, the two moves, focus, size
    kListBindings,   // bindings: the arrows move the highlight
    KIND_KEY_DOWNS,  // key_messages
};

// No columns, no rows, nothing highlighted.
int32_t setup(ListWidget* list)
{
    ui_list_init(&list->columns);
    ui_set_init(&list->members, set_compare_pointers);
    list->highlighted = -1;
    return TK_OK;
}

}  // namespace

// ---- Creation -----------------------------------------------------------------------------------

ListWidget* ui_list_of(Widget* widget)
{
    return widget_kind_of<ListWidget>(widget, WIDGET_LIST);
}

ListWidget* ui_list_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style)
{
    return widget_kind_create(&kListClass, setup, id, parent, rect, shown, style);
}

int32_t ui_list_add_column(ListWidget* list, int32_t width, int32_t flags, const char* name)
{
    if (!list)
        return TK_NOT_DONE;
    auto* column = tk_pool_new<ListColumn>();
    char* copy = nullptr;
    if (column && name) {
        size_t n = std::strlen(name) + 1;
        copy = static_cast<char*>(tk_pool_take(n));
        if (copy)
            std::memcpy(copy, name, n);
    }
    if (!column || (name && !copy) || list_push_back(&list->columns, column) != 0) {
        KV_TRACE(TRACE_UI, "list %u: no memory for a column", list->widget.serial);
        (void)ui_pool_free(copy);
        (void)ui_pool_free(column);
        return TK_OK;
    }
    *column = ListColumn{width, flags, copy};
    return TK_OK;
}

int32_t ui_list_add_row(ListWidget* list, Widget* row)
{
    if (!list || !row || row->parent != &list->widget ||
        ui_widget_child_count(row) != int32_t(list_size(&list->columns)) || !reserve_row(list))
        return TK_NOT_DONE;
    int32_t rc = set_insert(&list->members, row);
    if (rc != 0) {
        if (rc != MAP_DUPLICATE_KEY)
            KV_TRACE(TRACE_UI, "list %u: no memory to add a row", list->widget.serial);
        return TK_NOT_DONE;
    }
    // The row's destroy handler first: without it the list would keep a row someone else
    // destroyed. Handlers of a refused row stay behind harmlessly (they find no record of it).
    bool registered =
        ui_register_handler(row, UI_MSG_DESTROY, nullptr, on_row_destroyed, 1) == TK_OK;
    for (ListNode* n = ui_widget_first_child_node(row);
         registered && n != list_end(ui_widget_children(row)); n = n->next) {
        auto* cell = static_cast<Widget*>(n->data);
        registered = ui_register_handler(cell, UI_MSG_SIZE, nullptr, on_cell_resized, 0) == TK_OK &&
                     ui_register_handler(cell, UI_MSG_LEFT_CLICK, row, on_cell_click, 0) == TK_OK;
    }
    if (!registered) {
        KV_TRACE(TRACE_UI, "list %u: the handlers of row %u refused", list->widget.serial,
                 row->serial);
        (void)set_erase_key(&list->members, row);
        return TK_NOT_DONE;
    }
    list->rows[list->row_count++] = ListRow{row, row_height(row), 0};
    // Out of view until the layout places it.
    (void)place(row, Rect{0, 0, 0, 0});
    if (list->row_count == 1) {
        (void)ui_list_layout(list, 0);
        highlight_index(list, 0);
    } else {
        (void)ui_list_layout(list, list->first_visible);
    }
    return TK_OK;
}

int32_t ui_list_remove_row(ListWidget* list, Widget* row)
{
    int32_t index = list ? index_of(list, row) : -1;
    if (index < 0)
        return TK_NOT_DONE;
    remove_record(list, index, true);
    return TK_OK;
}

int32_t ui_list_add_scrollbar(ListWidget* list, int32_t, uint32_t style)
{
    if (!list || list->scroll_bar)
        return TK_NOT_DONE;
    Widget* head = &list->widget;
    Rect rect{head->width - bar_width(list->scroll_bar_width), 0, head->width, head->height};
    ScrollBar* bar = ui_scrollbar_create(0, head, &rect, 1, style);
    if (!bar) {
        KV_TRACE(TRACE_UI, "list %u: no memory for a scroll bar", head->serial);
        return TK_NOT_DONE;
    }
    (void)ui_scrollbar_set_owner(bar, head);
    (void)ui_scrollbar_set_callback(bar, ui_list_on_scroll);
    (void)ui_widget_set_focusable(&bar->widget, 0);
    (void)ui_widget_set_z(&bar->widget, -1);
    // Without its destroy handler the list would keep the bar after someone else destroyed it.
    if (ui_register_handler(&bar->widget, UI_MSG_DESTROY, nullptr, on_bar_destroyed, 1) != TK_OK) {
        KV_TRACE(TRACE_UI, "list %u: the scroll bar's destroy handler refused", head->serial);
        (void)ui_widget_destroy(&bar->widget);
        return TK_NOT_DONE;
    }
    list->scroll_bar = bar;
    (void)ui_list_layout(list, list->first_visible);
    (void)ui_widget_invalidate(head);
    return TK_OK;
}

int32_t ui_list_set_scrollbar_width(ListWidget* list, int32_t width)
{
    if (!list)
        return TK_NOT_DONE;
    list->scroll_bar_width = width;
    return TK_OK;
}

// ---- Queries ------------------------------------------------------------------------------------

int32_t ui_list_item_count(const ListWidget* list)
{
    return list ? list->row_count : 0;
}

Widget* ui_list_row_at(const ListWidget* list, int32_t n)
{
    return list && n >= 0 && n < list->row_count ? list->rows[n].row : nullptr;
}

Widget* ui_list_cell_at(const ListWidget* list, int32_t row, int32_t column)
{
    Widget* r = ui_list_row_at(list, row);
    if (!r || column < 0)
        return nullptr;
    int32_t i = 0;
    for (ListNode* n = ui_widget_first_child_node(r); n != list_end(ui_widget_children(r));
         n = n->next, ++i)
        if (i == column)
            return static_cast<Widget*>(n->data);
    return nullptr;
}

Widget* ui_list_selected_row(const ListWidget* list)
{
    int32_t index = ui_list_selected_index(list);
    return index >= 0 ? list->rows[index].row : nullptr;
}

int32_t ui_list_selected_index(const ListWidget* list)
{
    if (!list)
        return -1;
    int32_t known = list->highlighted;
    if (known >= 0 && known < list->row_count && list->rows[known].row->selected)
        return known;
    for (int32_t i = 0; i < list->row_count; ++i)
        if (list->rows[i].row->selected)
            return i;
    return -1;
}

int32_t ui_list_get_view(const ListWidget* list, int32_t* first, int32_t* count)
{
    if (!list || !first || !count)
        return TK_NOT_DONE;
    *first = list->first_visible;
    *count = std::max(std::min(list->view_end, list->row_count) - list->first_visible, 0);
    return TK_OK;
}

// ---- Selection ----------------------------------------------------------------------------------

int32_t ui_list_select_index(ListWidget* list, int32_t n)
{
    if (!list || n < 0 || n >= list->row_count)
        return TK_NOT_DONE;
    (void)ui_list_layout(list, first_showing(list, n));
    highlight_index(list, n);
    return TK_OK;
}

int32_t ui_list_select_row(ListWidget* list, Widget* row)
{
    return list ? ui_list_select_index(list, index_of(list, row)) : TK_NOT_DONE;
}

int32_t ui_list_scroll_to_selected(ListWidget* list)
{
    if (!list || list->row_count == 0)
        return TK_NOT_DONE;
    int32_t index = ui_list_selected_index(list);
    if (index < 0)
        index = list->row_count - 1;
    return ui_list_layout(list, first_showing(list, index));
}

int32_t ui_list_highlight_row(Widget* row)
{
    ListWidget* list = parent_list(row);
    if (!list)
        return TK_NOT_DONE;
    highlight(list, row, index_of(list, row));
    return TK_OK;
}

// ---- Layout and scrolling -----------------------------------------------------------------------

int32_t ui_list_layout(ListWidget* list, int32_t first)
{
    if (!list)
        return TK_NOT_DONE;
    layout(list, first, false);
    return TK_OK;
}

void ui_list_on_scroll(Widget* owner, int32_t value)
{
    ListWidget* list = ui_list_of(owner);
    if (!list || !list->scroll_bar || list->row_count == 0)
        return;
    int32_t n = list->row_count;
    int32_t first = list->first_visible;
    int32_t end_row = std::min(list->view_end, n);
    int32_t k = std::max(end_row - first, 1);
    int32_t start = list->scroll_bar->range_start;
    int32_t end = list->scroll_bar->range_end;
    int32_t unit = 100 / n;
    int32_t next = first;
    if (value < -100) {
        int32_t b = unit + 2 * start - end;
        next = b < 0 ? 0 : n * b / 100 + 1;
        // The percent step did not go up (a long list, a short view): a page of rows instead.
        if (next >= first)
            next = first > 0 ? std::max(first - std::max(k - 1, 1), 0) : first;
    } else if (value >= 101) {
        if (2 * end - unit - start < 101)
            next = (end - unit) * n / 100;
        else
            next = n - n * (end - start) / 100;
        // As above, downwards, while rows lie below the view.
        if (next <= first)
            next = end_row < n ? std::min(std::max(end_row - 1, first + 1), n - k) : first;
    } else if (value < -unit) {
        if (first == 0)
            return;
        next = first - 1;
    } else {
        if (value <= unit || unit + end > 104)
            return;
        next = first + 1;
    }
    uint32_t serial = owner->serial;
    (void)ui_list_layout(list, next);
    if (!widget_alive(serial))
        return;
    // The selection follows the view when the focus is on no row in view. The row is in view
    // already: it is highlighted where it is (a selection by index would scroll back up to the
    // highest view that shows it and undo the step).
    Window* window = ui_window_of(ui_widget_top_window(owner));
    Widget* focused = window ? ui_window_focused_widget(window) : nullptr;
    bool focus_in_view = focused && focused->parent == owner && focused->shown;
    if (!focus_in_view && in_view(list, list->first_visible)) {
        highlight_index(list, list->first_visible);
        focus_row(list, list->first_visible);
    }
}
