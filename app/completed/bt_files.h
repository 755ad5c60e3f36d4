// The files of a finished BT task: their paths below the task's folder, read from the task's
// torrent, and their way to and from the play list. A torrent's names reach a path only as the
// seed reader gives them (no "." or "..", no separators, no drive colons), joined within the
// path's room. UI thread only.
#pragma once

#include "manager/qvm_records.h"
#include "manager/seed/seed_reader.h"

#include <cstddef>
#include <cstdint>

// The path of one file of a BT task: the task's folder, a backslash, the file's folder below it
// (its '/' turned into backslashes) and its name. APP_PATH_TOO_LONG when it does not fit (out then
// holds an empty text).
[[nodiscard]] int32_t app_bt_file_path(const QvmTaskInfo* info, const TorrentSeedFileInfo* file, char* out,
                                       size_t size);
// Whether a file is a padding file of the torrent (never shown or played).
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
