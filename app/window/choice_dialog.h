// The choice dialog: a full dialog window (112) over the top window with one white row per choice,
// the radio mark beside its text, OK and Cancel on the soft keys. The settings' sub-dialogs, the
// offline page's refresh time and the portal's search categories open it, each with a const
// record of what it is about. One choice dialog at a time; UI thread only.
//
// OK (APP_MSG_SOFT_KEY_LEFT: its soft key, Enter on a row or the window, a tap on the row that
// was chosen already) runs the kind's apply slot with the chosen row's value: 0 closes the dialog
// (then the applied slot runs), any other code keeps it open. Cancel closes it. The rows' texts
// are copied into the dialog, so the caller's list may go as soon as the dialog is open; what
// they came from is let go by the release slot when the dialog goes.
#pragma once

#include "app/window/layout.h"

#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>

// The window id of the choice dialog.
inline constexpr int32_t APP_CHOICE_WINDOW_ID = 112;
// A choice dialog's row that is none: no row chosen, or no choice dialog open.
inline constexpr int32_t APP_CHOICE_NO_ROW = -1;
// The row count asked of a choice dialog that is not open.
inline constexpr int32_t APP_CHOICE_CLOSED = -1;
// The most rows a choice dialog holds (more are left out).
inline constexpr int32_t APP_CHOICE_ROWS_MAX = 16;

// What a choice dialog is about: one const record per kind of choice. A caller that needs more
// than the record says puts it first in a record of its own, which apply is given back.
struct AppChoiceKind {
    const char* title;
    // Writes the chosen row's value (kind: this record); 0, or the failing setter's code (the
    // dialog then stays).
    int32_t (*apply)(const AppChoiceKind* kind, int32_t value, const char* text);
    // After an OK whose value was written: the dialog has closed (null: nothing).
    void (*applied)();
    // Lets go what the dialog's rows came from (null: nothing), when the dialog goes or cannot
    // open.
    void (*release)();
    // Where the title goes as a warning of two small lines (null: the dialog title's place).
    Rect LayoutRecord::*title_place;
    // Where the list goes (null: the settings' choice list).
    WidgetRectCallback list_place;
};
// One row of a choice dialog: the value OK passes to apply, and its text (GBK).
struct AppChoiceItem {
    int32_t value;
    const char* text;
};

// Opens a choice dialog over the top window with the first count rows of items (at most
// APP_CHOICE_ROWS_MAX); selected is the row shown chosen (APP_CHOICE_NO_ROW: none). 0;
// INVALID_ARGUMENT without a kind, APP_DIALOG_OPEN when one is open already, APP_NO_UI without a
// main window, OUT_OF_MEMORY, APP_HANDLER_NOT_REGISTERED (traced; no dialog shows). The kind's
// release runs when it does not open.
[[nodiscard]] int32_t app_open_choice_dialog(const AppChoiceKind* kind, const AppChoiceItem* items, int32_t count,
                                             int32_t selected);

// The open choice dialog (null when none).
Window* app_choice_window();
// The rows of the open dialog (APP_CHOICE_CLOSED without one), the selected one
// (APP_CHOICE_NO_ROW without a dialog or a selected row), a row's text (false without a dialog or
// for a row outside it), and choosing a row then OK (APP_MSG_SOFT_KEY_LEFT: 0; APP_NOT_OPEN
// without a dialog, INVALID_ARGUMENT for a row outside it, the toolkit's code when it is not
// taken).
int32_t app_choice_row_count();
int32_t app_choice_selected();
bool app_choice_row_text(int32_t row, char* out, size_t size);
[[nodiscard]] int32_t app_choice_pick(int32_t row);
