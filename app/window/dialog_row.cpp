// The dialogs' rows (see dialog_row.h).
#include "app/window/dialog_row.h"

#include "toolkit/toolkit_status.h"

namespace {

// A kind with no record rectangle starts empty. The member pointer is read through the record
// current at the call, so one kind starts with portrait or landscape sizes as the screen stands.
Rect start_rect(Rect LayoutRecord::*start)
{
    return start ? layout_current()->*start : Rect{0, 0, 0, 0};
}

}  // namespace

Widget* dialog_row_create(ListWidget* list, const DialogRowKind& kind, int32_t row_id, void* cell_data)
{
    Rect row_rect = start_rect(kind.row_start);
    // A null list ends like a failed creation, so the one test below covers both.
    Widget* row = list ? ui_widget_create(row_id, &list->widget, &row_rect, 1, 0, WIDGET_PANEL) : nullptr;
    if (!row)
        return nullptr;
    (void)ui_widget_set_rect_callback(row, kind.row_place);
    (void)ui_widget_set_paint_callback(row, kind.row_paint);
    Rect cell_rect = start_rect(kind.cell_start);
    Widget* cell = ui_widget_create(0, row, &cell_rect, 1, 0, WIDGET_PANEL);
    if (!cell) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    (void)ui_widget_set_rect_callback(cell, kind.cell_place);
    // Focus is only taken away here; a focusable cell keeps what the toolkit gave it.
    if (!kind.cell_focusable)
        (void)ui_widget_set_focusable(cell, 0);
    (void)ui_widget_set_user_data(cell, cell_data);
    (void)ui_widget_set_paint_callback(cell, kind.cell_paint);
    return cell;
}

bool dialog_row_append(ListWidget* list, Widget* cell)
{
    // The list takes the panel, so the cell must still sit directly in it.
    Widget* row = ui_widget_get_parent(cell);
    if (ui_list_add_row(list, row) != TK_OK) {
        (void)ui_widget_destroy(row);
        return false;
    }
    return true;
}

Widget* dialog_row_of_cell(Widget* cell)
{
    return cell ? ui_widget_get_parent(cell) : nullptr;
}
