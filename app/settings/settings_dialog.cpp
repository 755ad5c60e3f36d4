#include "app/settings/settings_dialog.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_path.h"
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/member/member_ui.h"
#include "app/window/choice_dialog.h"
#include "app/window/dialog_look.h"
#include "app/window/dialog_row.h"
#include "app/window/page_menu.h"
#include "app/shell/os_services.h"
#include "app/window/screen_class.h"
#include "app/shell/storage.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/image/image.h"
#include "toolkit/page/page_fetch.h"
#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/key_binding.h"

#include "manager/qvm_api.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Settings of qvm.cfg the dialog keeps itself.
constexpr char kKeyFloating[] = "ui.floating_window";
constexpr char kKeyRetry[] = "ui.failed_auto_restart";
// The floating window shows unless the setting says otherwise.
constexpr int32_t kFloatingDefault = 0;
// The folder every candidate download folder ends in.
constexpr char kFolderWord[] = "KXDownload";
// Value texts are at most this long (a download folder of 63 bytes and its terminator).
constexpr size_t kValueSize = 256;
// Connection states of qvm_get_network_state.
constexpr int32_t kNetConnecting = 1;
constexpr int32_t kNetConnected = 2;
// Net types below this are the operators' packet-data access points.
constexpr uint32_t kPacketDataTypes = 0x40000;
// The defaults restored.
constexpr int32_t kDefaultTone = 1;
constexpr int32_t kDefaultTasks = 3;
constexpr int32_t kNoLimit = -1;
constexpr int32_t kDefaultAutoStart = 0;
constexpr int32_t kDefaultBlock = 300;

// ---- The rows ---------------------------------------------------------------------------------

// What a row with code of its own shows and does; one record per row, in the dialog's order
// (a choice row's record is empty: its kChoices record says it all).
struct SettingsRow {
    const char* title;
    // Writes the value text (GBK, terminated) of the current setting.
    void (*value)(char* out, size_t size);
    // Runs the row's activation; the value is repainted afterwards by whoever changed it.
    void (*activate)();
};

void put(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text ? text : "");
}

bool program_file(char* out, size_t size, const char* name)
{
    return app_path_join(out, size, vz_get_app_dir(), name) == 0;
}

bool browser_marker_exists()
{
    char path[VZ_PATH_SIZE] = {};
    return program_file(path, sizeof path, APP_BROWSER_MARKER) && vz_check_file_exist(path);
}

void value_network(char* out, size_t size)
{
    int32_t iap = -1;
    const AccessPoint* point = qvm_get_iap_id(&iap) == 0 ? app_find_access_point(iap) : nullptr;
    put(out, size, point ? point->name : kTextChooseNetwork);
}
void value_folder(char* out, size_t size)
{
    put(out, size, qvm_get_download_path());
}
void value_speed(char* out, size_t size)
{
    int32_t speed = qvm_get_download_limit_speed();
    std::snprintf(out, size, "%d", speed == kNoLimit ? 0 : speed);
}
void value_retry(char* out, size_t size)
{
    int32_t on = 0;
    if (qvm_get_config_int(kKeyRetry, &on) != 0)
        on = 0;
    put(out, size, on == 1 ? kTextOn : kTextOff);
}
void value_browser(char* out, size_t size)
{
    put(out, size, browser_marker_exists() ? kTextOn : kTextOff);
}

// ---- The choice rows, as data ------------------------------------------------------------------

void refresh_all();
int32_t store_choice(const AppChoiceKind* kind, int32_t value, const char*);

// The auto-start flag as its items name it: any flag the manager keeps but 0 is on.
int32_t auto_start_flag()
{
    return qvm_get_task_auto_start() != 0 ? 1 : 0;
}

// The items of the choice rows. The completion notice acts on 0-3 (3: sound and vibration by the
// phone's profile) and the floating window's setting holds 2 (shown on the desktop) as well:
// such a value is shown, but the sub-dialog offers only the items it always offered.
const AppSettingsItem kNoticeItems[] = {
    {0, kTextOff, true}, {1, kTextSound, true}, {2, kTextVibrate, true}, {3, kTextByProfile, false},
};
const AppSettingsItem kTaskItems[] = {{1, "1", true}, {2, "2", true}, {3, "3", true}};
const AppSettingsItem kAutoStartItems[] = {{1, kTextYes, true}, {0, kTextNo, true}};
const AppSettingsItem kBlockItems[] = {
    {100, "100", true}, {200, "200", true}, {300, "300", true}, {400, "400", true}, {500, "500", true},
    {600, "600", true}, {700, "700", true}, {800, "800", true}, {900, "900", true}, {1000, "1000", true},
};
const AppSettingsItem kFloatingItems[] = {{0, kTextOn, true}, {1, kTextOff, true}, {2, kTextDesktop, false}};

// Each stores its value through the one generic setter (store_choice); the dialog is read again
// once a sub-dialog's value is stored.
const AppSettingsChoice kChoices[] = {
    {{kTextSettingNotice, store_choice, refresh_all, nullptr, nullptr, nullptr},
     APP_SETTINGS_ROW_NOTICE, qvm_get_prompt_tone_mode, qvm_set_prompt_tone_mode, nullptr, 0, kNoticeItems, false},
    {{kTextSettingTasks, store_choice, refresh_all, nullptr, nullptr, nullptr},
     APP_SETTINGS_ROW_TASKS, qvm_get_max_running_tasks, qvm_set_max_running_tasks, nullptr, 0, kTaskItems, true},
    {{kTextSettingAutoStart, store_choice, refresh_all, nullptr, nullptr, nullptr},
     APP_SETTINGS_ROW_AUTO_START, auto_start_flag, qvm_set_task_auto_start, nullptr, 0, kAutoStartItems, false},
    {{kTextSettingBlock, store_choice, refresh_all, nullptr, nullptr, nullptr},
     APP_SETTINGS_ROW_BLOCK, qvm_get_download_piece_size, qvm_set_download_piece_size, nullptr, 0, kBlockItems,
     true},
    {{kTextSettingFloating, store_choice, refresh_all, nullptr, nullptr, nullptr},
     APP_SETTINGS_ROW_FLOATING, nullptr, nullptr, kKeyFloating, kFloatingDefault, kFloatingItems, false},
};

int32_t store_choice(const AppChoiceKind* kind, int32_t value, const char*)
{
    for (const AppSettingsChoice& choice : kChoices)
        if (&choice.kind == kind)
            return app_settings_choice_store(choice, value);
    return INVALID_ARGUMENT;
}

// A choice row's value text: its item's text, else the number (for a row of numbers) or nothing.
void value_choice(const AppSettingsChoice& choice, char* out, size_t size)
{
    int32_t value = app_settings_choice_value(choice);
    for (const AppSettingsItem& item : choice.items) {
        if (item.value == value) {
            put(out, size, item.text);
            return;
        }
    }
    if (choice.number)
        std::snprintf(out, size, "%u", uint32_t(value));
    else
        put(out, size, "");
}

// A choice row's sub-dialog: the offered items, the stored value's shown chosen (none for a value
// no offered item holds).
void activate_choice(const AppSettingsChoice& choice)
{
    AppChoiceItem offered[APP_CHOICE_ROWS_MAX] = {};
    int32_t count = 0;
    int32_t selected = APP_CHOICE_NO_ROW;
    int32_t value = app_settings_choice_value(choice);
    for (const AppSettingsItem& item : choice.items) {
        if (!item.offered || count == APP_CHOICE_ROWS_MAX)
            continue;
        if (item.value == value)
            selected = count;
        offered[count++] = AppChoiceItem{item.value, item.text};
    }
    (void)app_open_choice_dialog(&choice.kind, offered, count, selected);
}

// ---- The rows -----------------------------------------------------------------------------------

void activate_network();
void activate_folder();
void activate_speed();
void activate_retry();
void activate_browser();

const SettingsRow kRows[APP_SETTINGS_ROWS] = {
    {kTextSettingNetwork, value_network, activate_network},  // access point: its sub-dialog
    {kTextSettingFolder, value_folder, activate_folder},     // download folder: the folder list
    {},                                                      // completion notice: a choice row
    {},                                                      // running-task limit: a choice row
    {kTextSettingSpeed, value_speed, activate_speed},        // speed limit: the number input
    {},                                                      // auto-start: a choice row
    {},                                                      // block size: a choice row
    {},                                                      // floating window: a choice row
    {kTextSettingRetry, value_retry, activate_retry},        // retry of failed tasks: toggled
    {kTextSettingBrowser, value_browser, activate_browser},  // browser association: marker toggled
};

// The choice record of a row; null for a row with code of its own.
const AppSettingsChoice* choice_of_row(int32_t row)
{
    for (const AppSettingsChoice& choice : kChoices)
        if (choice.row == row)
            return &choice;
    return nullptr;
}

// A row's title, value text and activation, by its choice or its code.
const char* row_title(int32_t row)
{
    const AppSettingsChoice* choice = choice_of_row(row);
    return choice ? choice->kind.title : kRows[row].title;
}

void row_value(int32_t row, char* out, size_t size)
{
    if (const AppSettingsChoice* choice = choice_of_row(row))
        value_choice(*choice, out, size);
    else
        kRows[row].value(out, size);
}

void activate_row(int32_t row)
{
    if (const AppSettingsChoice* choice = choice_of_row(row))
        activate_choice(*choice);
    else
        kRows[row].activate();
}

// ---- The dialog's state --------------------------------------------------------------------------

struct SettingsDialog {
    Window* window;
    ListWidget* list;
    Widget* values[APP_SETTINGS_ROWS];  // the value buttons (null past the row count)
    int32_t row_count;
    Menu* menu;      // the left soft key's menu
    bool menu_open;  // while open the window owns it (and destroys it with itself)
};
SettingsDialog g_dialog{};

Size size_of(const Widget* widget)
{
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    return size;
}

int32_t row_of_button(const Widget* button)
{
    for (int32_t i = 0; i < g_dialog.row_count; ++i)
        if (g_dialog.values[i] == button)
            return i;
    return APP_SETTINGS_NO_ROW;
}

// Repaints a row's value from the setting.
void refresh_value(int32_t row)
{
    if (row < 0 || row >= g_dialog.row_count || !g_dialog.values[row])
        return;
    char text[kValueSize] = {};
    row_value(row, text, sizeof text);
    (void)ui_button_set_text(g_dialog.values[row], text);
}

void refresh_all()
{
    for (int32_t i = 0; i < g_dialog.row_count; ++i)
        refresh_value(i);
}

// Paint of a title cell: the selected-row background while its row is selected, then the title.
void paint_title_cell(Widget* cell, Image* canvas, const Rect*)
{
    Widget* row = ui_widget_get_parent(cell);
    if (row && row->selected)
        app_draw_item_select(canvas);
    auto index = int32_t(reinterpret_cast<uintptr_t>(ui_widget_get_user_data(cell)));
    if (index < 0 || index >= APP_SETTINGS_ROWS)
        return;
    const char* title = row_title(index);
    (void)gfx_draw_text(canvas, app_theme()->style_normal_black, title, int32_t(std::strlen(title)),
                        &layout_current()->rc_dialog_title);
}

// Paint of a value button: the three-part background, the value 10 pixels in from the left.
void paint_value_button(Widget* button, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    Size size = size_of(button);
    Rect all{0, 0, size.width, size.height};
    app_blit_bar(canvas, t->button_left, t->button_middle, t->button_right, &all);
    int32_t length = ui_button_text_length(button);
    if (length <= 0)
        return;
    char text[kValueSize] = {};
    if (size_t(length) >= sizeof text || ui_button_get_text(button, text) != TK_OK)
        return;
    // The folder, when too long for its place, keeps its end: the folder it names.
    Rect place{10, 0, size.width, size.height};
    int32_t cut = row_of_button(button) == APP_SETTINGS_ROW_FOLDER ? TEXT_CUT_START : TEXT_CUT_END;
    (void)paint_text_cut(button, canvas, &place, text, font_style_color(t->style_normal_black), TEXT_ALIGN_LEFT, cut);
}

// UI_MSG_LEFT_CLICK on a value button: its row is selected, then the row's activation runs.
int32_t on_value_activated(Widget* button, int32_t, uintptr_t, int32_t* handled)
{
    int32_t row = row_of_button(button);
    if (row == APP_SETTINGS_NO_ROW)
        return 0;
    Widget* row_widget = ui_list_row_at(g_dialog.list, row);
    if (row_widget)
        (void)ui_list_select_row(g_dialog.list, row_widget);
    if (handled)
        *handled = 1;
    activate_row(row);
    return 0;
}

[[nodiscard]] int32_t send_to(Widget* target, int32_t id)
{
    return app_send_message(target, id, "settings");
}

// The menu's "编辑" and TK_KEY_ENTER: the selected row's value button is activated.
void edit_selected()
{
    if (g_dialog.window && ui_window_has_menu(g_dialog.window))
        (void)ui_window_close_menu(g_dialog.window);
    int32_t row = ui_list_selected_index(g_dialog.list);
    if (row >= 0 && row < g_dialog.row_count)
        (void)send_to(g_dialog.values[row], UI_MSG_LEFT_CLICK);
}

int32_t on_edit(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    edit_selected();
    if (handled)
        *handled = 1;
    return 0;
}

void ask_restore()
{
    if (g_dialog.window && ui_window_has_menu(g_dialog.window))
        (void)ui_window_close_menu(g_dialog.window);
    (void)app_settings_ask_restore();
}

const PageMenuEntry kSettingsMenu[] = {
    {kTextEdit, edit_selected, {}, false, nullptr},
    {kTextRestoreDefaults, ask_restore, {}, false, nullptr},
};

// The left soft key: the menu (编辑, 恢复默认设置) above the soft key.
int32_t on_menu_key(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    if (!g_dialog.window || !g_dialog.menu)
        return 0;
    if (ui_window_has_menu(g_dialog.window)) {
        (void)ui_window_close_menu(g_dialog.window);
        return 0;
    }
    Rect anchor = layout_current()->rc_menu_anchor;
    (void)ui_window_open_menu(g_dialog.window, g_dialog.menu, &anchor);
    return 0;
}

int32_t on_popup_menu(Widget*, int32_t, uintptr_t param, int32_t*)
{
    g_dialog.menu_open = param != 0;
    return 0;
}

int32_t on_settings_destroy(Widget*, int32_t, uintptr_t, int32_t*)
{
    // An open menu went with the window; a closed one is still ours.
    if (g_dialog.menu && !g_dialog.menu_open)
        ui_menu_destroy(g_dialog.menu);
    g_dialog = SettingsDialog{};
    return 0;
}

// A row: a panel of rc_dialog_row's size in the list's colours, its one cell (the title; it has
// rc_dialog_row's size: the list takes a row's height from its cell) and the value button in it.
const DialogRowKind kSettingsRow = {
    layout_rect_parent_width,      // row_place
    app_paint_dialog_list_row,     // row_paint
    &LayoutRecord::rc_dialog_row,  // row_start
    layout_rect_dialog_row,        // cell_place
    paint_title_cell,              // cell_paint: the selected row's background and the title
    nullptr,                       // cell_start
    false,                         // cell_focusable: the list keeps the focus
};

bool add_row(ListWidget* list, int32_t index)
{
    Widget* cell = dialog_row_create(list, kSettingsRow, 0, reinterpret_cast<void*>(uintptr_t(index)));
    if (!cell)
        return false;
    Widget* row = dialog_row_of_cell(cell);
    Rect none{0, 0, 0, 0};
    int32_t id = index == APP_SETTINGS_SPEED_ROW ? APP_SETTINGS_SPEED_BUTTON_ID : 0;
    Widget* button = ui_button_create(id, cell, &none, 1, 0, nullptr);
    if (!button) {
        (void)ui_widget_destroy(row);
        return false;
    }
    (void)ui_widget_set_rect_callback(button, layout_rect_settings_value);
    (void)ui_widget_set_focusable(button, 0);
    (void)ui_widget_set_font(button, app_theme()->font_normal_desc);
    (void)ui_widget_set_paint_callback(button, paint_value_button);
    // A row whose value button would not answer is left out.
    if (app_register_handlers(button, {{UI_MSG_LEFT_CLICK, on_value_activated}},
                              "a settings row") != 0) {
        (void)ui_widget_destroy(row);
        return false;
    }
    if (!dialog_row_append(list, cell))
        return false;
    g_dialog.values[index] = button;
    return true;
}

// ---- Choice sub-dialogs --------------------------------------------------------------------------

// The new-task dialog's folder button the folder choice writes into, or null (the download
// folder).
Widget* g_folder_caller = nullptr;

int32_t apply_network(const AppChoiceKind*, int32_t value, const char*);
int32_t apply_folder(const AppChoiceKind*, int32_t, const char* text);
void release_access_points()
{
    (void)app_free_access_point_list();
}

const AppChoiceKind kNetworkChoice{kTextSettingNetwork, apply_network, refresh_all, release_access_points,
                                   nullptr, nullptr};
const AppChoiceKind kFolderChoice{kTextSettingFolder, apply_folder, refresh_all, nullptr, nullptr, nullptr};

using ChoiceItem = AppChoiceItem;

int32_t open_choice(const AppChoiceKind* kind, const ChoiceItem* items, int32_t count, int32_t selected)
{
    return app_open_choice_dialog(kind, items, count, selected);
}

// ---- Activations ---------------------------------------------------------------------------------

int32_t apply_network(const AppChoiceKind*, int32_t value, const char*)
{
    int32_t state = qvm_get_network_state();
    int32_t current = -1;
    if (qvm_get_iap_id(&current) != 0)
        current = -1;
    int32_t rc = 0;
    if (state == kNetConnecting) {
        // A switch is under way: nothing changes.
    } else if (state == kNetConnected && current == value) {
        // The access point in use: nothing changes.
    } else {
        if (state == kNetConnected) {
            rc = qvm_disconnect_network();
            if (rc != 0)
                KV_TRACE(TRACE_APP, "settings: disconnecting from access point %d failed: %d", current, rc);
        }
        rc = qvm_connect_network(value);
        if (rc != 0)
            KV_TRACE(TRACE_APP, "settings: connecting through access point %d failed: %d", value, rc);
    }
    if (app_shell()->status_label)
        (void)ui_widget_invalidate(app_shell()->status_label);
    // The sub-dialog closes whatever the connection's answer (it comes later by the callback).
    return 0;
}

int32_t apply_folder(const AppChoiceKind*, int32_t, const char* text)
{
    char folder[kValueSize] = {};
    put(folder, sizeof folder, text);
    if (char* word = std::strstr(folder, kFolderWord))
        word[sizeof kFolderWord - 1] = '\0';
    int32_t rc = vz_ensure_dir(folder);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "settings: the folder %s cannot be made: %d", folder, rc);
        return rc;
    }
    if (g_folder_caller)
        return ui_button_set_text(g_folder_caller, folder);
    return qvm_set_download_path(folder, uint32_t(std::strlen(folder)));
}

void activate_network()
{
    if (qvm_get_network_state() == kNetConnecting) {
        (void)app_message_box(kTextSwitchingNetwork, sizeof kTextSwitchingNetwork - 1, APP_BOX_INFO);
        return;
    }
    List* points = app_access_point_list();
    if (!points)
        return;
    int32_t current = -1;
    if (qvm_get_iap_id(&current) != 0)
        current = -1;
    ChoiceItem items[16] = {};
    int32_t count = 0;
    int32_t selected = -1;
    for (ListNode* n = list_first(points); n != list_end(points) && count < 16; n = n->next) {
        auto* point = static_cast<const AccessPoint*>(n->data);
        if (point->index == current)
            selected = count;
        items[count++] = ChoiceItem{point->index, point->name};
    }
    g_folder_caller = nullptr;
    (void)open_choice(&kNetworkChoice, items, count, selected);
}

int32_t open_folder_choice(Widget* caller)
{
    List* folders = app_storage_folder_list();
    if (!folders) {
        KV_TRACE(TRACE_APP, "settings: no list of the storage folders");
        return OUT_OF_MEMORY;
    }
    const char* current = qvm_get_download_path();
    ChoiceItem items[16] = {};
    int32_t count = 0;
    int32_t selected = -1;
    for (ListNode* n = list_first(folders); n != list_end(folders) && count < 16; n = n->next) {
        auto* text = static_cast<const char*>(n->data);
        if (selected < 0 && current && current[0] && std::strstr(text, current))
            selected = count;
        items[count++] = ChoiceItem{count, text};
    }
    g_folder_caller = caller;
    // The texts are copied into the dialog: the list goes at once.
    int32_t rc = open_choice(&kFolderChoice, items, count, selected);
    (void)app_free_text_list(folders);
    return rc;
}

void activate_folder()
{
    (void)open_folder_choice(nullptr);
}

void activate_speed()
{
    int32_t speed = qvm_get_download_limit_speed();
    if (speed == kNoLimit)
        speed = 0;
    int32_t value = speed;
    if (app_input_number(&value, kTextSettingSpeed) == 0)
        return;
    if (value == 0)
        value = kNoLimit;
    int32_t rc = qvm_set_download_limit_speed(value);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "settings: the speed limit %d was refused: %d", value, rc);
    refresh_value(APP_SETTINGS_ROW_SPEED);
}

void activate_retry()
{
    int32_t on = 0;
    if (qvm_get_config_int(kKeyRetry, &on) != 0)
        on = 0;
    int32_t rc = qvm_set_config_int(kKeyRetry, on == 1 ? 0 : 1);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "settings: the retry setting cannot be stored: %d", rc);
    refresh_value(APP_SETTINGS_ROW_RETRY);
}

void activate_browser()
{
    char path[VZ_PATH_SIZE] = {};
    if (!program_file(path, sizeof path, APP_BROWSER_MARKER))
        return;
    if (vz_check_file_exist(path)) {
        int32_t rc = vz_delete_file(path);
        if (rc != 0)
            KV_TRACE(TRACE_APP, "settings: %s cannot be deleted: %d", path, rc);
    } else {
        VzFile file = VZ_INVALID_FILE;
        int32_t rc = vz_open_file(path, 0, &file);
        if (rc == 0)
            (void)vz_close_file(file);
        else
            KV_TRACE(TRACE_APP, "settings: %s cannot be made: %d", path, rc);
    }
    refresh_value(APP_SETTINGS_ROW_BROWSER);
}

// ---- Restore defaults and the network callback --------------------------------------------------

int32_t on_restore_yes(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    (void)app_settings_restore_defaults();
    (void)app_close_window(target, id, param, handled);
    refresh_all();
    return 0;
}

int32_t on_one_task_yes(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    int32_t rc = qvm_set_max_running_tasks(1);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "settings: one running task was refused: %d", rc);
    (void)app_close_window(target, id, param, handled);
    refresh_value(APP_SETTINGS_ROW_TASKS);
    return 0;
}

}  // namespace

std::span<const AppSettingsChoice> app_settings_choices()
{
    return kChoices;
}

int32_t app_settings_choice_value(const AppSettingsChoice& choice)
{
    if (choice.get)
        return choice.get();
    int32_t value = choice.fallback;
    return qvm_get_config_int(choice.key, &value) == 0 ? value : APP_SETTINGS_UNREADABLE;
}

int32_t app_settings_choice_store(const AppSettingsChoice& choice, int32_t value)
{
    return choice.set ? choice.set(value) : qvm_set_config_int(choice.key, value);
}

int32_t app_open_settings_dialog()
{
    const AppShell* t = app_shell();
    if (g_dialog.window)
        return APP_DIALOG_OPEN;
    if (!t->main_window)
        return APP_NO_UI;
    Rect none{0, 0, 0, 0};
    Window* window = ui_window_create(APP_SETTINGS_WINDOW_ID, &none, 1, 0);
    if (!window)
        return OUT_OF_MEMORY;
    g_dialog = SettingsDialog{};
    g_dialog.window = window;
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_dialog_window);
    (void)ui_widget_set_paint_callback(head, app_paint_dialog_background);
    if (int32_t rc = app_register_handlers(
            head, {{UI_MSG_DESTROY, on_settings_destroy}, {UI_MSG_POPUP_MENU, on_popup_menu}},
            "settings dialog")) {
        (void)ui_window_destroy(window);
        g_dialog = SettingsDialog{};
        return rc;
    }
    g_dialog.list = ui_list_create(0, head, &none, 1, LIST_STYLE_LINE_BELOW);
    if (!g_dialog.list) {
        (void)ui_window_destroy(window);
        return OUT_OF_MEMORY;
    }
    (void)ui_widget_set_rect_callback(&g_dialog.list->widget, layout_rect_dialog_list);
    (void)ui_list_add_column(g_dialog.list, 0, 0, "han");
    (void)ui_list_add_scrollbar(g_dialog.list, 0, SCROLL_BAR_LIST_STYLE);
    (void)ui_list_set_scrollbar_width(g_dialog.list, app_get_screen_info()->scrollbar_width);
    // The browser row exists only where its marker of exclusion is missing.
    char excluded[VZ_PATH_SIZE] = {};
    bool browser = !(program_file(excluded, sizeof excluded, APP_NO_BROWSER_MARKER) &&
                     vz_check_file_exist(excluded));
    int32_t rows = browser ? APP_SETTINGS_ROWS : APP_SETTINGS_ROWS - 1;
    for (int32_t i = 0; i < rows; ++i) {
        if (!add_row(g_dialog.list, i))
            break;
        g_dialog.row_count = i + 1;
    }
    refresh_all();
    g_dialog.menu = app_page_menu_build(kSettingsMenu, 0, MENU_PLACE_BELOW);
    Widget* left = nullptr;
    Widget* right = nullptr;
    int32_t rc = app_add_soft_keys(window, nullptr, nullptr, on_menu_key, app_close_menu_or_window,
                                   &left, &right);
    if (rc == 0) {
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, head,
                                 APP_MSG_EDIT_SELECTED);
        rc = app_register_handlers(head, {{APP_MSG_EDIT_SELECTED, on_edit}}, "settings dialog");
    }
    if (rc != 0) {
        (void)ui_window_destroy(window);  // its destroy handler frees the menu
        return rc;
    }
    app_show_modal(window);
    (void)ui_widget_set_focus(&g_dialog.list->widget);
    return 0;
}

int32_t app_open_folder_dialog(Widget* caller)
{
    return open_folder_choice(caller);
}

Window* app_settings_window()
{
    return g_dialog.window;
}

int32_t app_settings_row_count()
{
    return g_dialog.window ? g_dialog.row_count : 0;
}

bool app_settings_value_text(int32_t row, char* out, size_t size)
{
    if (!g_dialog.window || row < 0 || row >= g_dialog.row_count || !out || size == 0)
        return false;
    int32_t length = ui_button_text_length(g_dialog.values[row]);
    if (length < 0) {
        out[0] = '\0';
        return true;
    }
    char text[kValueSize] = {};
    if (size_t(length) >= sizeof text || ui_button_get_text(g_dialog.values[row], text) != TK_OK)
        return false;
    put(out, size, text);
    return true;
}

void app_settings_value_of(int32_t row, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (row >= 0 && row < APP_SETTINGS_ROWS)
        row_value(row, out, size);
}

int32_t app_settings_activate(int32_t row)
{
    if (!g_dialog.window)
        return APP_NOT_OPEN;
    if (row < 0 || row >= g_dialog.row_count)
        return INVALID_ARGUMENT;
    return send_to(g_dialog.values[row], UI_MSG_LEFT_CLICK);
}

int32_t app_settings_ask_restore()
{
    return app_confirm_box(kTextRestoreAsk, sizeof kTextRestoreAsk - 1, on_restore_yes,
                           app_close_window);
}

int32_t app_settings_restore_defaults()
{
    char folder[VZ_PATH_SIZE] = {};
    int32_t rc = app_default_download_folder(folder, sizeof folder);
    if (rc == 0)
        rc = vz_ensure_dir(folder);
    if (rc == 0)
        rc = qvm_set_download_path(folder, uint32_t(std::strlen(folder)));
    if (rc == 0)
        rc = qvm_set_prompt_tone_mode(kDefaultTone);
    if (rc == 0)
        rc = qvm_set_max_running_tasks(kDefaultTasks);
    if (rc == 0)
        rc = qvm_set_download_limit_speed(kNoLimit);
    if (rc == 0)
        rc = qvm_set_task_auto_start(kDefaultAutoStart);
    if (rc == 0)
        rc = qvm_set_download_piece_size(kDefaultBlock);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "settings: restoring the defaults stopped at %d (folder %s)", rc, folder);
    return rc;
}

void app_settings_on_network(int32_t iap_id, int32_t status, uint32_t net_type)
{
    if (status != 0) {
        KV_TRACE(TRACE_APP, "the connection through access point %d failed: %d", iap_id, status);
        (void)app_message_box(kTextConnectFailed, sizeof kTextConnectFailed - 1, APP_BOX_WARNING);
        app_member_drop_held_login();
        return;
    }
    if (net_type < kPacketDataTypes && qvm_get_max_running_tasks() > 1)
        (void)app_confirm_box(kTextOneTaskAsk, sizeof kTextOneTaskAsk - 1, on_one_task_yes,
                              app_close_window);
    if (Widget* view = app_shell()->page_view) {
        if (PageView* page = page_view_of(view)) {
            int32_t rc = page_reload(page);
            if (rc != 0)
                KV_TRACE(TRACE_APP, "the portal page cannot be loaded again: %d", rc);
        }
    }
    app_member_auto_login();
}
