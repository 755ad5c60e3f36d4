// What the pages ask of each other about tasks: the downloading list's rows, the completed
// page's filing, the play list and the music player, and the downloading page's dialogs, reached
// by the other pages, the new-task dialogs and the task-state callback. A page fills its slots when it is built (app_set_task_peers merges the
// non-null slots it is given); a slot left null makes the step that needs it do nothing, so that
// no page calls into another's files. UI thread only.
#pragma once

#include "manager/qvm_records.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

struct TaskPeers {
    // Appends the downloading list's row of a task just made (not the user's own: the offline
    // page's "下载到本地").
    void (*add_task_row)(uint32_t task_id);
    // A task the user just made in a dialog: its row appended, the downloading page in front and
    // the row selected.
    void (*show_new_task)(uint32_t task_id);
    // The manager reported the task changed: its downloading row shows info from now on.
    void (*note_task_info)(uint32_t task_id, const QvmTaskInfo& info);
    // Whether the completed page has filed the finished task already (a repeated callback).
    bool (*filed)(uint32_t task_id);
    // Files a finished task on the completed page, under its category and "最近下载". 0 or the
    // first failure.
    int32_t (*file_finished)(const QvmTaskInfo* info);
    // The downloading list's row whose bar holds the task id; null without one.
    Widget* (*downloading_row)(uint32_t task_id);
    // Repaints that row.
    void (*repaint_downloading_row)(Widget* row);
    // Removes that row; when the list is then empty and the downloading page shows, the page
    // shows its notice instead (focusable, focused).
    void (*remove_downloading_row)(Widget* row);
    // Adds a file (phone path, GBK) to the play list; the play list keeps music files only.
    void (*play_list_add)(const char* path);
    // Removes the play-list entry of exactly this path.
    void (*play_list_remove)(const char* path);
    // Shows the player window and plays the file.
    void (*play_file)(const char* path);
    // Tells the music player that a file was renamed (its play list renames the entry).
    void (*player_renamed)(const char* old_path, const char* new_path);
    // The task detail dialog of a task that is not a BT task.
    void (*show_task_detail)(const QvmTaskInfo* info);
    // The confirmations of the downloading page, acting on a completed task: re-download,
    // delete (with its "also the file" choice) and delete all.
    void (*confirm_redownload)(const QvmTaskInfo* info);
    void (*confirm_delete)(const QvmTaskInfo* info);
    void (*confirm_delete_all)();
};

// Takes the non-null slots of peers (null: every slot cleared).
void app_set_task_peers(const TaskPeers* peers);
const TaskPeers* app_task_peers();
