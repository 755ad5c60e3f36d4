// The downloading page (tab 1): one row per task that has not finished, drawn with its type
// icon, state, name, sizes, time left and a bar; a click on a row pauses or resumes its task.
// Rows keep only their task id (the user data of the row's bar, whose value is the last
// percentage the progress timer read); everything else is read from the manager when a row
// paints. The page's confirmations (delete, delete all, re-download) and the task detail dialog
// live here too. UI thread.
#pragma once

#include "manager/qvm_records.h"
#include "toolkit/image/image.h"
#include "toolkit/menu/menu.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"

#include <cstdint>
#include <map>

// The page's widgets, menu and state, null or empty until its record's build step made them: the
// list and its notice on the main window (forgotten with it), the menu with the entries its
// preparation shows and hides (destroyed when the interface stops), and what the rows and the
// confirmations keep between messages.
struct DownloadingWidgets {
    Widget* list;            // the list: a row per task that has not finished
    Widget* notice;          // the notice behind it (the count title, or no task and no speed)
    Menu* menu;              // the page's menu
    Menu* item_continue;     // "继续", shown for a paused or failed task
    Menu* item_pause;        // "暂停", shown for a waiting or running task
    Menu* item_redownload;   // "重新下载", hidden for a BT task
    Menu* task_entries[3];   // "任务操作", "任务排序" and "任务详细信息": shown with a selected task
    // The task a delete or re-download confirmation acts on (the list's selection, or a finished
    // task of the completed page), and whether delete-all acts on the finished tasks.
    uint32_t confirm_task;
    bool delete_finished;
    // What the rows show of their tasks: the record each row was last given, by task id.
    std::map<uint32_t, QvmTaskInfo> shown;
};
DownloadingWidgets* app_downloading_widgets();

// Appends the row of a task just created; nothing when the manager does not know it.
void app_add_task_row(uint32_t task_id);
// A task the user just made in a new-task dialog: its row appended, the downloading page brought to
// the front (from whatever tab the dialog came over) and the row selected and in view.
void app_show_new_task(uint32_t task_id);
// Takes the row of a task off the list (a task that finished or was deleted elsewhere).
void app_remove_task_row(uint32_t task_id);
// The manager reported the task changed: its row (when it has one) shows info from now on. A row
// paints from the record it was last given (taken when the row was made) and the manager's
// running table, so that painting asks the manager thread nothing.
void app_note_task_info(uint32_t task_id, const QvmTaskInfo& info);
// The row's paint (app/tasks/task_row.h draws it) and click.
void app_paint_task_item(Widget* bar, Image* canvas, const Rect* dirty);
int32_t app_on_task_item_click(Widget* bar, int32_t id, uintptr_t param, int32_t* handled);
// The "继续" and "暂停" of a task (the menu's, a tap on its row): a refusal of the manager says
// why in a box.
void app_start_download(uint32_t task_id);
void app_pause_download(uint32_t task_id);
// The tasks the title "您有N个任务正在下载" counts: the rows whose task waits or runs (a paused or
// failed one is not downloading), as the rows show them.
int32_t app_downloading_count();
// The selected row's task: true with its record, false when no row is selected or the manager
// does not know the task.
bool app_selected_download(QvmTaskInfo* task);
// The selected row's task id; 0 when none.
uint32_t app_selected_download_id();
// Confirmations and the detail dialog.
void app_open_delete_dialog();
void app_open_delete_all_dialog();
void app_open_redownload_dialog();
void app_open_task_detail(const QvmTaskInfo* task);
// The same confirmations for a given task (also a finished one of the completed page; its
// re-download gets a row here), and delete-all of the finished tasks.
void app_confirm_delete(const QvmTaskInfo* task);
void app_confirm_redownload(const QvmTaskInfo* task);
void app_confirm_delete_finished();
// Gives the rows the tasks in the order running, waiting, paused, failed ("任务排序").
void app_sort_downloads();

// The downloading page's menu (the page record's menu) and what its menu key shows.
void app_prepare_downloading_menu();
