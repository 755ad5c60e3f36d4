// The offline page (tab 4): the member's offline (cloud) tasks as the offline client knows them,
// one row each with its state, progress and sizes, refreshed on a timer whose period the user
// picks in the refresh-time dialog; and the offline option of the new-task dialogs (ticking it
// asks the service how much space the link needs and how much the member has; confirming the
// dialog submits the task).
//
// Rows mirror the client's task list: a row comes with callback kind OFFLINE_CB_TASK_ADDED and
// goes with OFFLINE_CB_DELETE_DONE, with a failed commit, and when the page is cleared. A row's
// progress bar carries the client's OfflineTask as user data; its paint reads a copy
// (offline_get_task), so a task the client no longer has paints nothing.
//
// Data flow: login (the member session's result) -> the page record's member_changed
// (APP_MEMBER_IN) -> offline_set_user, offline_list_tasks and the refresh timer -> HTTP reply on
// the manager thread -> posted to the UI thread through its port -> app_on_offline_result (kinds
// 4 and 9: rows repaint or are added).
// Logout, a failed login or a lost session -> member_changed (APP_MEMBER_OUT): the timer stops,
// every row and task goes, the client forgets the member and the page in front shows again.
//
// Everything runs on the UI thread.
#pragma once

#include "manager/services/offline_client.h"
#include "toolkit/image/image.h"
#include "toolkit/menu/menu.h"
#include "toolkit/widget/widget.h"

#include <cstddef>
#include <cstdint>

struct DialogForm;

// The setting of the refresh period (ms): 60000, 180000, 300000, or -1 for none.
inline constexpr char APP_KEY_OFFLINE_REFRESH[] = "ui.offline_listview_time_out";
// The list's refresh timer.
inline constexpr int32_t APP_OFFLINE_TIMER = 0;

// The page's widgets and menu, null until its record's build step made them: the notices, the
// login button and the list on the main window, forgotten with it; the space label of the
// new-task dialog open with the offline option, forgotten when its dialog goes; the menu with the
// entries its preparation shows and hides (destroyed when the interface stops). The client starts
// with the record's start step and stops with its stop step.
struct OfflineWidgets {
    Widget* list;                // the offline tasks, a row each
    Widget* notice;              // the notice behind the list (a member's texts)
    Widget* login_notice;        // the notice without a member
    Widget* login_button;        // "自动登录" on it
    Widget* space_label;         // the space row's label of the open new-task dialog
    Menu* menu;                  // the page's menu
    Menu* item_refresh_progress; // "刷新任务进度"
    Menu* task_ops;              // the task operations' sub-menu, hidden without a selected task
    Menu* item_download_local;   // "下载到本地", shown for a finished task
};
OfflineWidgets* app_offline_widgets();

// The space label's record (user data of the label in a new-task dialog's space row).
struct OfflineSpaceRecord {
    OfflineRequest* pending;      // the check in flight, or null
    uint32_t reserved;            // 0
    uint64_t available;           // bytes the member has left
    uint64_t needed;              // bytes the link needs
    uint32_t gold_beans;          // needed
    uint32_t silver_beans;        // needed
    uint32_t file_type;
    char cid[OFFLINE_CID_SIZE];   // the gcid follows right after the cid's terminator
    char gcid[OFFLINE_CID_SIZE];
};


// The client's callback (kind OFFLINE_CB_*, record, user data).
void app_on_offline_result(uint32_t kind, void* record, void* user_data);

// The refresh (the timer and "刷新任务进度"): an empty list asks for the list; otherwise each row
// in view whose task waits or runs is queried.
void app_offline_refresh();
// The refresh-time dialog. 0 or -1.
[[nodiscard]] int32_t app_open_offline_refresh_dialog();

// "下载到本地": the selected offline task as a local task with the service's copy as a source.
// 0; APP_NOTHING_SELECTED without a selected task, APP_LINK_UNKNOWN (traced, shown) for a link of
// no task kind, the manager's code (traced, shown) when the task cannot be created.
[[nodiscard]] int32_t app_offline_download_to_local();
// The selected row's task copied to *out: 1, or 0 when no row is selected.
[[nodiscard]] int32_t app_offline_selected_task(OfflineTask* out);
// The selected row's task (the client's record), or null.
OfflineTask* app_offline_selected();
// 1 when a member is logged in and is a VIP, else 0.
[[nodiscard]] int32_t app_offline_available();

// The offline box of a new-task dialog is about to change (ticking: it is off and comes on), link
// the dialog's link (GBK): the space row and its check. false when the box must keep its state
// (no link typed, or the check cannot be sent).
bool app_offline_option(DialogForm* form, const char* link, bool ticking);
// The dialog is confirmed with the offline option (or on the offline page): whether its space
// row holds the check's figures and the space suffices; false, said in a box, while the check
// runs, without figures, or when the member's space is short ("离线空间不足，提交任务失败").
bool app_offline_ready(DialogForm* form);
// The dialog was confirmed with the offline option (or on the offline page): a local task with
// the figures of the space label, then its commit. 0, or the failing call's code (shown).
int32_t app_offline_submit(const char* link, const char* name);

// The row's paint.
void app_paint_offline_item(Widget* bar, Image* canvas, const Rect* dirty);
// The time a task still needs ("h:mm:ss", app_format_clock) from its file size, speed and progress
// (ten-thousandths), or "未知" when the speed or the size is 0. GBK into out (size bytes).
void app_offline_time_left(uint64_t file_size, uint32_t speed, uint32_t progress, char* out, size_t size);
// The space label's text for the check reply's figures on the current screen class.
void app_offline_space_text(uint64_t available, uint64_t needed, char* out, size_t size);
