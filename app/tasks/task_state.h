// The user interface's work on a task that changed state (the manager's task-state callback,
// app_on_task_state, carries itself to the UI thread and calls this there): the downloading row
// repainted; a failure for a full disk told; a success moves the task from the downloading list
// to the completed page, opens a finished torrent in the BT dialog, reports the download to the
// member service, adds music to the play list and gives the completion notice. UI thread only.
#pragma once

#include "manager/qvm_records.h"

#include <cstddef>
#include <cstdint>

// The failure code of a full disk.
inline constexpr uint32_t APP_DISK_FULL_CODE = 112;
// Completion notices (qvm_get_prompt_tone_mode).
inline constexpr int32_t APP_TONE_SOUND = 1;
inline constexpr int32_t APP_TONE_VIBRATE = 2;
inline constexpr int32_t APP_TONE_BOTH = 3;

void app_handle_task_state(uint32_t task_id);

// What the member service is told of a finished download: the content id (or a hash as 40
// upper-case hexadecimal digits) and the URL (empty for a BT task). false for kinds that are not
// reported and when the task's ids cannot be read.
struct DownloadReport {
    char content_id[41];
    char text[QVM_TEXT_FIELD * 2];
    uint32_t text_length;
};
bool app_download_report(const QvmTaskInfo* info, DownloadReport* out);
// Whether a finished file is a torrent to open (its name ends in "torrent", case kept).
bool app_is_torrent_name(const char* name);
