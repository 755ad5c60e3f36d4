// The files of a finished BT task: their paths below the task's folder (app_bt_sub_file_path,
// which refuses unsafe elements and paths that do not fit), read from the task's torrent; their
// way to and from the play list; and the BT file list, a full-screen window with the torrent's
// title, folder and size above one row per file (its downloaded and whole size), where a click on
// a file of a finished task plays music in the player and opens anything else. UI thread only.
#pragma once

#include "manager/qvm_records.h"
#include "manager/seed/seed_reader.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>

// Whether a file is a padding file of the torrent (never shown or played): its name holds
// "_____padding_file_".
bool app_bt_is_padding(const char* name);
// The file of the torrent with this index; null when absent.
const TorrentSeedFileInfo* app_bt_seed_file(const TorrentSeedInfo* seed, uint32_t index);
// The task's files that the manager marks valid, each with its path: fn(context, file, bt info,
// path) for every one that is no padding file and whose path fits. The number visited; 0 when
// the torrent cannot be read.
using BtFileVisit = void (*)(void* context, const TorrentSeedFileInfo* file, const QvmBtFileInfo* bt,
                             const char* path);
uint32_t app_bt_each_file(const QvmTaskInfo* info, BtFileVisit fn, void* context);

// The files of a BT task to and from the play list (which keeps the music files only).
void app_play_list_add_bt_files(const QvmTaskInfo* info);
void app_play_list_remove_bt_files(const QvmTaskInfo* info);

// The BT file list of a task (a copy of info is kept). 0; when the torrent cannot be read, the
// seed reader's code, or APP_SEED_UNREADABLE for a task without one; OUT_OF_MEMORY. No window
// shows then.
[[nodiscard]] int32_t app_open_bt_file_list(const QvmTaskInfo* info);
// A BT task's details are its file list (the downloading and completed pages' "任务详细信息"): the
// list opened, or a box saying why not (app_bt_file_list_refused). false for a task of another
// kind, whose details are the caller's.
bool app_bt_show_details(const QvmTaskInfo* info);
// What a caller shows when the list does not open: "无法显示文件列表,<cause words>!" in a box
// that stays until it is answered (traced with the task).
void app_bt_file_list_refused(const QvmTaskInfo* info, int32_t code);
// The file list's window; null when none is open.
Window* app_bt_file_list_window();
// A row of the open file list (tests): its name (GBK), its file's path, its whole and downloaded
// size. False past the last row or without a list.
bool app_bt_file_list_row(uint32_t row, const char** name, const char** path, uint64_t* size, uint64_t* downloaded);
// A click on a row: only for a finished task.
int32_t app_on_bt_file_list_item(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
