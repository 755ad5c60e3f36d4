// The download settings dialog: ten rows (nine when the marker "S60v3_MR.dat" lies in the program
// folder), each a title and the setting's current value on a button. Activating a value opens a
// choice sub-dialog, the number input or toggles a setting; every change goes straight to the
// manager (qvm_set_*, kept in qvm.cfg) or to the marker file "bho_enable.dat". The left soft key's
// menu edits the selected row or restores the defaults; the right soft key closes the dialog.
//
// The UI-thread side of the manager's network callback lives here as well: a failed connection
// is told, a packet-data connection proposes one running task, and a connection that comes up
// reloads the portal page and runs the automatic login.
//
// One settings dialog and one sub-dialog at a time; UI thread only.
#pragma once

#include "app/window/choice_dialog.h"
#include "app/window/layout.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The window id of the dialog (its sub-dialogs are choice dialogs, app/window/choice_dialog.h).
inline constexpr int32_t APP_SETTINGS_WINDOW_ID = 111;
// The row whose value button carries the id 99 (the speed limit).
inline constexpr int32_t APP_SETTINGS_SPEED_ROW = 4;
inline constexpr int32_t APP_SETTINGS_SPEED_BUTTON_ID = 99;
// The rows in their order (0-based).
inline constexpr int32_t APP_SETTINGS_ROW_NETWORK = 0;
inline constexpr int32_t APP_SETTINGS_ROW_FOLDER = 1;
inline constexpr int32_t APP_SETTINGS_ROW_NOTICE = 2;
inline constexpr int32_t APP_SETTINGS_ROW_TASKS = 3;
inline constexpr int32_t APP_SETTINGS_ROW_SPEED = 4;
inline constexpr int32_t APP_SETTINGS_ROW_AUTO_START = 5;
inline constexpr int32_t APP_SETTINGS_ROW_BLOCK = 6;
inline constexpr int32_t APP_SETTINGS_ROW_FLOATING = 7;
inline constexpr int32_t APP_SETTINGS_ROW_RETRY = 8;
inline constexpr int32_t APP_SETTINGS_ROW_BROWSER = 9;
inline constexpr int32_t APP_SETTINGS_ROWS = 10;
// A widget that is none of the dialog's value buttons.
inline constexpr int32_t APP_SETTINGS_NO_ROW = -1;
// The marker files of the program folder.
inline constexpr char APP_BROWSER_MARKER[] = "bho_enable.dat";
inline constexpr char APP_NO_BROWSER_MARKER[] = "S60v3_MR.dat";

// Builds and shows the dialog modally over the main window. 0; APP_DIALOG_OPEN when one is open
// already, APP_NO_UI without a main window, OUT_OF_MEMORY, APP_HANDLER_NOT_REGISTERED (traced; no
// dialog shows).
[[nodiscard]] int32_t app_open_settings_dialog();
// The folder choice: caller null writes the chosen folder as the download folder; a caller (the
// folder button of a new-task dialog) gets the folder as its caption instead. 0; OUT_OF_MEMORY
// (traced) without the list of folders; the sub-dialog's code when it cannot open.
[[nodiscard]] int32_t app_open_folder_dialog(Widget* caller);

// The open dialog (null when none); its sub-dialogs are choice dialogs (app_choice_window).
Window* app_settings_window();
// The number of rows of the open dialog (0 when none).
int32_t app_settings_row_count();
// The value text (GBK) of a row of the open dialog into out; false when there is no such row.
bool app_settings_value_text(int32_t row, char* out, size_t size);
// The text (GBK) of the current value of a row as the dialog shows it (also without a dialog).
void app_settings_value_of(int32_t row, char* out, size_t size);
// Activates the value button of a row of the open dialog (as UI_MSG_LEFT_CLICK does). 0;
// APP_NOT_OPEN without the dialog, INVALID_ARGUMENT for no such row, OUT_OF_MEMORY or the
// toolkit's code (traced) when the click is not sent.
[[nodiscard]] int32_t app_settings_activate(int32_t row);
// The restore-defaults confirmation of the open dialog (the menu's second item). 0 or -1.
[[nodiscard]] int32_t app_settings_ask_restore();
// Restores the defaults in order (download folder, prompt tone 1, 3 running tasks, no speed
// limit, no auto-start, 300 KB blocks), stopping at the first failing step: its code, or 0.
[[nodiscard]] int32_t app_settings_restore_defaults();

// The choice rows: the settings whose values are a fixed list, as data (title, setting, items),
// each stored by one generic setter. An item not offered is a value the setting can hold and the
// row shows, which its sub-dialog does not let the user choose.
struct AppSettingsItem {
    int32_t value;     // what the setting stores
    const char* text;  // the row's value text and the sub-dialog's row (GBK)
    bool offered;      // a row of the sub-dialog
};
struct AppSettingsChoice {
    AppChoiceKind kind;         // the sub-dialog: its title and the generic setter
    int32_t row;                // APP_SETTINGS_ROW_*
    int32_t (*get)();           // the manager's reading of the setting (null: key)
    int32_t (*set)(int32_t);    // the manager's writing of it (null: key)
    const char* key;            // else a qvm.cfg key, read and written as a number,
    int32_t fallback;           // whose value is this when it is not stored
    std::span<const AppSettingsItem> items;
    bool number;                // a value no item holds shows as its number (else nothing)
};
std::span<const AppSettingsChoice> app_settings_choices();
// The choice's stored value; APP_SETTINGS_UNREADABLE for a key that cannot be read.
int32_t app_settings_choice_value(const AppSettingsChoice& choice);
// Stores a value of the choice: the manager's or qvm.cfg's code.
[[nodiscard]] int32_t app_settings_choice_store(const AppSettingsChoice& choice, int32_t value);
// A key's value that could not be read (no item holds it).
inline constexpr int32_t APP_SETTINGS_UNREADABLE = -1;

// The network callback's work on the UI thread (app_on_network_state re-posts itself here).
void app_settings_on_network(int32_t iap_id, int32_t status, uint32_t net_type);
