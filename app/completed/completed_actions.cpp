// The completed page's actions and its menu.
#include "app/completed/completed_actions.h"

#include "app/shell/app_state.h"
#include "app/completed/bt_files.h"
#include "app/completed/completed_peers.h"
#include "app/completed/completed_tree.h"
#include "app/download/task_text.h"
#include "app/shell/os_services.h"
#include "app/window/ui_helpers.h"

#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "platform/vz_errno.h"
#include "toolkit/menu/menu.h"

#include <cstdio>
#include <cstring>

namespace {

// Texts (GBK).
constexpr char kRenamePrompt[] = "\xCE\xC4\xBC\xFE\xD6\xD8\xC3\xFC\xC3\xFB\xA3\xBA";  // "文件重命名："
constexpr char kRenamed[] = "\xCE\xC4\xBC\xFE\xC3\xFB\xD2\xD1\xB8\xFC\xB8\xC4!";   // "文件名已更改!"
// "已存在该名字的文件!"
constexpr char kNameTaken[] = "\xD2\xD1\xB4\xE6\xD4\xDA\xB8\xC3\xC3\xFB\xD7\xD6\xB5\xC4\xCE\xC4\xBC\xFE!";
// "文件正在被其他程序使用!"
constexpr char kFileInUse[] = "\xCE\xC4\xBC\xFE\xD5\xFD\xD4\xDA\xB1\xBB\xC6\xE4\xCB\xFB\xB3\xCC\xD0\xF2\xCA\xB9\xD3\xC3!";
constexpr char kFileMissing[] = "\xD5\xD2\xB2\xBB\xB5\xBD\xCE\xC4\xBC\xFE!";  // "找不到文件!"
constexpr char kErrorCode[] = "Error Code: %d";
// Menu captions.
constexpr char kOpenFile[] = "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE";                      // "打开文件"
constexpr char kTaskOps[] = "\xC8\xCE\xCE\xF1\xB2\xD9\xD7\xF7";                       // "任务操作"
constexpr char kRedownload[] = "\xD6\xD8\xD0\xC2\xCF\xC2\xD4\xD8";                    // "重新下载"
constexpr char kRename[] = "\xD6\xD8\xD0\xC2\xC3\xFC\xC3\xFB";                        // "重新命名"
constexpr char kDelete[] = "\xC9\xBE\xB3\xFD\xC8\xCE\xCE\xF1(C\xBC\xFC)";             // "删除任务(C键)"
constexpr char kDeleteAll[] = "\xC9\xBE\xB3\xFD\xCB\xF9\xD3\xD0\xC8\xCE\xCE\xF1";     // "删除所有任务"
constexpr char kDetails[] = "\xC8\xCE\xCE\xF1\xCF\xEA\xCF\xB8\xD0\xC5\xCF\xA2";       // "任务详细信息"
constexpr char kSettings[] = "\xCF\xC2\xD4\xD8\xC9\xE8\xD6\xC3";                      // "下载设置"
constexpr char kExit[] = "\xCD\xCB\xB3\xF6";                                          // "退出"
// "您确定退出手机Korvane?"
constexpr char kExitQuestion[] = "\xC4\xFA\xC8\xB7\xB6\xA8\xCD\xCB\xB3\xF6\xCA\xD6\xBB\xFAKorvane?";

// Message box kinds.
constexpr uint32_t kKindInfo = 1;
constexpr uint32_t kKindError = 2;
// Room of the rename failure's text.
constexpr size_t kRenameErrorRoom = 128;

// The rename failures by code: the phone's codes and the ones this system's file layer gives for
// the same cases.
struct RenameErrorRow {
    int32_t code;
    const char* text;
};
constexpr RenameErrorRow kRenameErrors[] = {
    {FILE_ALREADY_EXIST, kNameTaken},   {-11, kNameTaken},         {VZ_WIN_FILE_EXISTS, kNameTaken},
    {VZ_WIN_ALREADY_EXISTS, kNameTaken}, {-21, kFileInUse},         {-14, kFileInUse},
    {-1, kFileMissing},                  {VZ_WIN_FILE_NOT_FOUND, kFileMissing},
    {VZ_WIN_PATH_NOT_FOUND, kFileMissing},
};

// The entries before these are shown only with a selected task.
constexpr int32_t kEntriesNeedingTask = 3;

Window* main_window()
{
    return app_get_widget_table()->main_window;
}

// ---- Menu commands ------------------------------------------------------------------------------

int32_t on_open(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_open_completed_file();
    return 0;
}

int32_t on_rename(Widget*, int32_t, uintptr_t, int32_t*)
{
    app_rename_completed();
    return 0;
}

int32_t on_redownload(Widget*, int32_t, uintptr_t, int32_t*)
{
    QvmTaskInfo info{};
    const CompletedPeers* peers = app_completed_peers();
    if (peers->confirm_redownload && app_selected_completed(&info))
        peers->confirm_redownload(&info);
    return 0;
}

int32_t on_delete(Widget*, int32_t, uintptr_t, int32_t*)
{
    QvmTaskInfo info{};
    const CompletedPeers* peers = app_completed_peers();
    if (peers->confirm_delete && app_selected_completed(&info))
        peers->confirm_delete(&info);
    return 0;
}

int32_t on_delete_all(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (const CompletedPeers* peers = app_completed_peers(); peers->confirm_delete_all)
        peers->confirm_delete_all();
    return 0;
}

int32_t on_details(Widget*, int32_t, uintptr_t, int32_t*)
{
    QvmTaskInfo info{};
    if (!app_selected_completed(&info))
        return 0;
    if (info.kind == QVM_KIND_BT) {
        (void)app_open_bt_file_list(&info);
        return 0;
    }
    if (const CompletedPeers* peers = app_completed_peers(); peers->show_task_detail)
        peers->show_task_detail(&info);
    return 0;
}

int32_t on_settings(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (const CompletedPeers* peers = app_completed_peers(); peers->open_settings)
        peers->open_settings();
    return 0;
}

int32_t on_exit(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_confirm_box(kExitQuestion, uint32_t(sizeof kExitQuestion - 1), app_on_exit_confirmed, app_close_window);
    return 0;
}

Menu* add_entry(Menu* menu, const char* caption, UiHandler action)
{
    Menu* item = app_menu_item_create(caption, &main_window()->widget, action);
    if (item && ui_menu_add_item(menu, item) != 0) {
        ui_menu_destroy(item);
        return nullptr;
    }
    return item;
}

void show_entry(Menu* item, bool shown)
{
    if (item)
        (void)ui_menu_set_visible(item, shown ? 1 : 0);
}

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
        return -1;
    if (info.kind == QVM_KIND_BT)
        return app_open_bt_file_list(&info);
    char path[QVM_TEXT_FIELD * 2] = {};
    if (app_task_full_path(&info, path, sizeof path) != 0)
        return -1;
    if (app_file_category(info.file_name) == APP_CATEGORY_MUSIC) {
        if (const CompletedPeers* peers = app_completed_peers(); peers->play_file)
            peers->play_file(path);
        return 0;
    }
    if (app_shell_open(path) != 0)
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
    if (app_input_text(name, &length, kRenamePrompt) == 0)
        return;
    (void)app_completed_rename_to(name, uint32_t(strnlen(name, sizeof name)));
}

int32_t app_completed_rename_to(const char* name, uint32_t length)
{
    QvmTaskInfo info{};
    if (!app_selected_completed(&info))
        return -1;
    char old_path[QVM_TEXT_FIELD * 2] = {};
    (void)app_task_full_path(&info, old_path, sizeof old_path);
    int32_t rc = qvm_rename_task_file(info.task_id, name, length);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "task %u: rename refused: %d", info.task_id, rc);
        app_show_rename_error(rc);
        return rc;
    }
    TreeList* tree = ui_tree_of(app_get_widget_table()->completed_tree);
    if (Widget* row = tree ? ui_tree_selected(tree) : nullptr)
        (void)ui_widget_invalidate(row);
    QvmTaskInfo renamed{};
    char new_path[QVM_TEXT_FIELD * 2] = {};
    if (qvm_get_task_info(info.task_id, &renamed) == 0 &&
        app_task_full_path(&renamed, new_path, sizeof new_path) == 0) {
        if (const CompletedPeers* peers = app_completed_peers(); peers->player_renamed)
            peers->player_renamed(old_path, new_path);
    }
    (void)app_message_box(kRenamed, uint32_t(sizeof kRenamed - 1), kKindInfo);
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
    (void)app_message_box(text, uint32_t(std::strlen(text)), kKindError);
}

void app_build_completed_menu()
{
    WidgetTable* t = app_get_widget_table();
    if (!t->main_window || t->menu_completed)
        return;
    Menu* menu = ui_menu_create(nullptr, &t->main_window->widget, nullptr);
    if (!menu)
        return;
    menu->flags |= MENU_NUMBERED;
    if (t->font_normal_desc)
        (void)ui_menu_set_font(menu, t->font_normal_desc);
    (void)add_entry(menu, kOpenFile, on_open);
    Menu* ops = add_entry(menu, kTaskOps, nullptr);
    if (ops) {
        ops->flags |= MENU_NUMBERED;
        t->menu_item_redownload_completed = add_entry(ops, kRedownload, on_redownload);
        t->menu_item_rename = add_entry(ops, kRename, on_rename);
        (void)add_entry(ops, kDelete, on_delete);
        (void)add_entry(ops, kDeleteAll, on_delete_all);
    }
    (void)add_entry(menu, kDetails, on_details);
    (void)add_entry(menu, kSettings, on_settings);
    (void)add_entry(menu, kExit, on_exit);
    t->menu_completed = menu;
}

void app_prepare_completed_menu()
{
    WidgetTable* t = app_get_widget_table();
    QvmTaskInfo info{};
    bool selected = app_selected_completed(&info);
    for (int32_t n = 0; n < kEntriesNeedingTask && t->menu_completed; ++n)
        show_entry(ui_menu_item_at(t->menu_completed, n), selected);
    bool bt = selected && info.kind == QVM_KIND_BT;
    show_entry(t->menu_item_redownload_completed, !bt);
    show_entry(t->menu_item_rename, !bt);
}
