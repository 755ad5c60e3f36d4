// The one builder of a dialog's list rows: a row panel holding one cell, in a one-column list.
// Every dialog's rows are made here (the new-task forms and the details through dialog_form, the
// login dialog, the settings and the choice dialog); a dialog only says, in a const record per
// kind of row, where the panel and the cell lie and how they paint, and then puts its control in
// the cell. UI thread.
#pragma once

#include "app/window/layout.h"

#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// What a kind of row is made of: one const record per kind, in the dialog's own file.
struct DialogRowKind {
    WidgetRectCallback row_place;     // the panel's place in the list
    WidgetPaint row_paint;            // its paint (null: none; ui_widget_default_paint: the fill)
    Rect LayoutRecord::*row_start;    // its size until the list lays it out (null: empty)
    WidgetRectCallback cell_place;    // the cell's place: the list takes a row's height from it
    WidgetPaint cell_paint;           // the cell's paint: its title, its look when selected
    Rect LayoutRecord::*cell_start;   // its size until laid out (null: empty)
    bool cell_focusable;              // the cell takes the focus (else its control or the list)
};

// A row of the kind (id row_id) with its cell (user data cell_data), made in list but not yet one
// of its rows: the cell, which the caller puts its control in; null when memory runs out
// (nothing is left behind).
Widget* dialog_row_create(ListWidget* list, const DialogRowKind& kind, int32_t row_id, void* cell_data);
// Makes the row of cell one of the list's rows (the list places it by its height then). false
// when the list refuses it: the row is destroyed.
bool dialog_row_append(ListWidget* list, Widget* cell);
// The row of a cell or of a control in a cell (null for null).
Widget* dialog_row_of_cell(Widget* cell);
