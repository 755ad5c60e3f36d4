// The shape the new-task dialogs, the BT file list, the task details and the offline page's forms
// share: a full-screen modal window over the main window with the dialog background, a one-column list at the layout's dialog-list place, and rows that each hold
// a title (drawn by the row's cell at the dialog-title place, over the selection background when
// the row is selected) and one control (edit box, button, label or check box) at the dialog-edit
// place. A row that gains the focus passes it to its control; the action key on a control is a
// click on it. The rows are made by the dialogs' one row builder (app/window/dialog_row.h); the
// soft keys come from app_add_soft_keys ("确定" left, "取消" right).
//
// Titles are GBK constants (not copied; they outlive every dialog). UI thread.
#pragma once

#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstdint>

// The window id of every full dialog.
inline constexpr int32_t APP_DIALOG_WINDOW_ID = 111;

struct DialogForm {
    Window* window;
    ListWidget* list;
    Widget* ok_key;      // the left soft key, null when the dialog has none
    Widget* cancel_key;  // the right soft key
    bool offline_page;   // a new-task dialog of the offline page (set by its opener): its link goes
                         // to the offline service, with no folder, batch or option rows
};

// The window, its list (list_id) and soft keys (a side without handler has none). false when the
// window or the list cannot be made or a soft key's handler is refused (traced; nothing is left
// then).
[[nodiscard]] bool dialog_form_open(DialogForm* form, int32_t list_id, UiHandler ok, UiHandler cancel);
// A row with a title; the cell (returned) is the parent the caller creates the control in, at
// the place layout_rect_dialog_edit gives. Null when memory is short.
Widget* dialog_form_cell(DialogForm* form, int32_t row_id, const char* title);
// Completes the row of cell with its control: focus passing, the action key as a click, a click
// selecting the row first, and the row appended to the list. false when it cannot be added or its
// handlers are refused (traced; the row is destroyed).
bool dialog_form_add(DialogForm* form, Widget* cell, Widget* control);
// The row with row_id and its control; null when there is none.
Widget* dialog_form_row(const DialogForm* form, int32_t row_id);
Widget* dialog_form_control(const DialogForm* form, int32_t row_id);
// Selects the row with row_id and gives its control the focus.
void dialog_form_focus(const DialogForm* form, int32_t row_id);
// Lays the window out and shows it modally over the main window.
void dialog_form_show(DialogForm* form);
// The form of a dialog window (its user data must be the form's owner record, whose first field
// is a DialogForm).
DialogForm* dialog_form_of(Widget* target);
