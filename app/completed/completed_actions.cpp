// The completed page's actions and its menu.
#include "app/completed/completed_actions.h"

#include "app/app_common.h"
#include "app/shell/app_state.h"
#include "app/tasks/bt_files.h"
#include "app/tasks/task_peers.h"
#include "app/completed/completed_tree.h"
#include "app/tasks/task_text.h"
#include "app/shell/os_services.h"
#include "app/text/app_text.h"
#include "app/settings/settings_dialog.h"
#include "app/window/page_menu.h"
#include "app/window/page_ops.h"
#include "app/window/ui_helpers.h"

#include "app/app_status.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "platform/vz_errno.h"
#include "toolkit/menu/menu.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kErrorCode[] = "Error Code: %d";

// Room of the rename failure's text.
constexpr size_t kRenameErrorRoom = 128;

// The rename failures by code: the phone's codes and the ones this system's file layer gives for
// the same cases.
struct RenameErrorRow {
    int32_t code;
    const char* text;
};
constexpr RenameErrorRow kRenameErrors[] = {
    {FILE_ALREADY_EXIST, kTextNameTaken},
    {-11, kTextNameTaken},
    {VZ_WIN_FILE_EXISTS, kTextNameTaken},
    {VZ_WIN_ALREADY_EXISTS, kTextNameTaken},
    {-21, kTextFileInUse},
    {-14, kTextFileInUse},
    {-1, kTextFileMissing},
    {VZ_WIN_FILE_NOT_FOUND, kTextFileMissing},
    {VZ_WIN_PATH_NOT_FOUND, kTextFileMissing},
};

// The entries before these are shown only with a selected task.
constexpr int32_t kEntriesNeedingTask = 3;

// ---- Menu commands ------------------------------------------------------------------------------

void open_selected()
{
    (void)app_open_completed_file();
}

void redownload_selected()
{
    QvmTaskInfo info{};
    const TaskPeers* peers = app_task_peers();
    if (peers->confirm_redownload && app_selected_completed(&info))
        peers->confirm_redownload(&info);
}

// The delete question of the selected task row (a category row or no selection asks nothing);
// also the page's clear key.
void delete_selected()
{
    QvmTaskInfo info{};
    const TaskPeers* peers = app_task_peers();
    if (peers->confirm_delete && app_selected_completed(&info))
        peers->confirm_delete(&info);
}

void delete_all()
{
    if (const TaskPeers* peers = app_task_peers(); peers->confirm_delete_all)
        peers->confirm_delete_all();
}

void show_details()
{
    QvmTaskInfo info{};
    if (!app_selected_completed(&info) || app_bt_show_details(&info))
        return;
    if (const TaskPeers* peers = app_task_peers(); peers->show_task_detail)
        peers->show_task_detail(&info);
}

void open_settings()
{
    (void)app_open_settings_dialog();
}

// The page's widgets and menu (app_completed_widgets).
CompletedWidgets g_widgets{};

const PageMenuEntry kTaskOps[] = {
    {kTextMenuRedownload, redownload_selected, {}, false, &g_widgets.item_redownload},
    {kTextMenuRename, app_rename_completed, {}, false, &g_widgets.item_rename},
    {kTextMenuDelete, delete_selected, {}, false, nullptr},
    {kTextMenuDeleteAll, delete_all, {}, false, nullptr},
};
// The first kEntriesNeedingTask entries show only with a selected task.
const PageMenuEntry kCompletedMenu[] = {
    {kTextMenuOpenFile, open_selected, {}, false, nullptr},
    {kTextMenuTaskOps, nullptr, kTaskOps, true, nullptr},
    {kTextMenuDetails, show_details, {}, false, nullptr},
    {kTextMenuSettings, open_settings, {}, false, nullptr},
    {kTextExit, app_ask_exit, {}, false, nullptr},
};

}  // namespace

int32_t app_on_completed_row_click(Widget* target, int32_t, uintptr_t, int32_t*)
{
    // Runs before the tree's own click: a row selected before this click opens.
    if (target->selected)
        (void)app_open_completed_file();
    return 0;
}

int32_t app_open_completed_file()
{
    QvmTaskInfo info{};
    if (!app_selected_completed(&info))
        return APP_NOTHING_SELECTED;
    if (info.kind == QVM_KIND_BT) {
        int32_t rc = app_open_bt_file_list(&info);
        if (rc != 0)
            app_bt_file_list_refused(&info, rc);
        return rc;
    }
    char path[QVM_TEXT_FIELD * 2] = {};
    if (int32_t rc = app_task_full_path(&info, path, sizeof path); rc != 0) {
        KV_TRACE(TRACE_APP, "task %u: its path does not fit: %d", info.task_id, rc);
        return APP_PATH_TOO_LONG;
    }
    if (app_file_category(info.file_name) == APP_CATEGORY_MUSIC) {
        if (const TaskPeers* peers = app_task_peers(); peers->play_file)
            peers->play_file(path);
        return 0;
    }
    if (app_open_for_user(path) != 0)
        KV_TRACE(TRACE_APP, "task %u: the opener did not take %s", info.task_id, path);
    return 0;
}

void app_rename_completed()
{
    QvmTaskInfo info{};
    if (!app_selected_completed(&info))
        return;
    char name[QVM_TEXT_FIELD] = {};
    size_t n = strnlen(info.file_name, sizeof info.file_name);
    std::memcpy(name, info.file_name, n);
    int32_t length = int32_t(sizeof name);
    if (app_input_text(name, &length, kTextRenamePrompt) == 0)
        return;
    (void)app_completed_rename_to(name, uint32_t(strnlen(name, sizeof name)));
}

int32_t app_completed_rename_to(const char* name, uint32_t length)
{
    QvmTaskInfo info{};
    if (!app_selected_completed(&info))
        return APP_NOTHING_SELECTED;
    char old_path[QVM_TEXT_FIELD * 2] = {};
    (void)app_task_full_path(&info, old_path, sizeof old_path);
    int32_t rc = qvm_rename_task_file(info.task_id, name, length);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "task %u: rename refused: %d", info.task_id, rc);
        app_show_rename_error(rc);
        return rc;
    }
    TreeList* tree = ui_tree_of(app_completed_widgets()->tree);
    if (Widget* row = tree ? ui_tree_selected(tree) : nullptr)
        (void)ui_widget_invalidate(row);
    QvmTaskInfo renamed{};
    char new_path[QVM_TEXT_FIELD * 2] = {};
    if (qvm_get_task_info(info.task_id, &renamed) == 0 &&
        app_task_full_path(&renamed, new_path, sizeof new_path) == 0) {
        if (const TaskPeers* peers = app_task_peers(); peers->player_renamed)
            peers->player_renamed(old_path, new_path);
    }
    (void)app_message_box(kTextRenamed, uint32_t(sizeof kTextRenamed - 1), APP_BOX_INFO);
    return 0;
}

void app_rename_error_text(int32_t code, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    for (const RenameErrorRow& row : kRenameErrors) {
        if (row.code == code) {
            std::snprintf(out, size, "%s(%d)", row.text, code);
            return;
        }
    }
    std::snprintf(out, size, kErrorCode, code);
}

void app_show_rename_error(int32_t code)
{
    char text[kRenameErrorRoom] = {};
    app_rename_error_text(code, text, sizeof text);
    (void)app_message_box(text, uint32_t(std::strlen(text)), APP_BOX_WARNING);
}

CompletedWidgets* app_completed_widgets()
{
    return &g_widgets;
}

void app_build_completed_menu()
{
    // Placed below its anchor as it always was: at the screen's bottom the anchor leaves it no
    // room there, so it opens above it as the other pages' menus do.
    if (app_shell()->main_window && !g_widgets.menu)
        g_widgets.menu = app_page_menu_build(kCompletedMenu, MENU_NUMBERED, MENU_PLACE_BELOW);
}

void app_prepare_completed_menu()
{
    const CompletedWidgets* page = app_completed_widgets();
    QvmTaskInfo info{};
    bool selected = app_selected_completed(&info);
    for (int32_t n = 0; n < kEntriesNeedingTask && page->menu; ++n)
        app_page_menu_show(ui_menu_item_at(page->menu, n), selected);
    bool bt = selected && info.kind == QVM_KIND_BT;
    app_page_menu_show(page->item_redownload, !bt);
    app_page_menu_show(page->item_rename, !bt);
}

// ---- The page ----------------------------------------------------------------------------------

namespace {

void show_page(bool shown)
{
    app_page_show(app_completed_widgets()->tree, shown);
}

void focus_page(bool)
{
    (void)ui_widget_set_focus(app_completed_widgets()->tree);
}

Menu* page_menu()
{
    return app_completed_widgets()->menu;
}

void forget_widgets()
{
    app_completed_widgets()->tree = nullptr;
}

void free_menu()
{
    app_page_menu_free(&g_widgets.menu);
    g_widgets.item_redownload = g_widgets.item_rename = nullptr;
}

bool always_framed()
{
    return true;
}

// The menu and the peer slots of the filing; the tree waits for the start, once the play list it
// fills is built.
int32_t build_page(Widget*)
{
    app_build_completed_menu();
    TaskPeers peers{};
    peers.filed = app_tree_has_finished;
    peers.file_finished = app_tree_add_finished;
    app_set_task_peers(&peers);
    return 0;
}

}  // namespace

const PageOps app_completed_page = {
    "the completed page",          // name
    build_page,                    // build: the menu
    app_build_completed_tree,      // start: the tree read from the manager's (music to the play list)
    nullptr,                       // stop: nothing runs
    show_page,                     // show: the tree
    focus_page,                    // focus: the tree
    page_menu,                     // menu
    app_prepare_completed_menu,    // prepare_menu: by the selected task
    delete_selected,               // delete_key: the selected task row's task
    nullptr,                       // paint_notice: the tree always shows its categories
    always_framed,                 // framed: the tree always has rows
    nullptr,                       // tick: no speeds shown
    nullptr,                       // wake: no timers
    nullptr,                       // member_changed: no member's things here
    app_completed_task_deleted,    // task_deleted: the task's nodes, rows and play-list entries
    forget_widgets,                // forget
    free_menu,                     // release: the menu
};
