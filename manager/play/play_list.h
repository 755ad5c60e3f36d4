// The play-while-downloading list: task ids above QVM_PLAY_TASK_ID_BASE belong to engine tasks
// that live outside the task list, are never stored, and are read straight from the engine's
// snapshots. The manager counts them against the running limit and the HTTP service's download
// cap, routes the info calls for such ids here (qvm_calls.cpp), and stops them before the engine
// stops or the connection changes.
//
// Nothing in the system adds an entry, so the list stays empty: every call for such an id
// answers INVALID_TASK_ID, the count is 0 and stopping does nothing. The list and its readers
// keep the id ranges and the routing as they are meant to be.
//
// Data flow: qvm_get_task_info / qvm_get_bt_file_info (manager thread) and qvm_get_running_info
// (caller's thread) for an id above QVM_PLAY_TASK_ID_BASE -> the entry under the list's lock ->
// the data connection -> the engine's snapshot of the entry's engine task -> the caller's record.
#pragma once

#include <cstdint>

// One play-while-downloading task.
struct PlayEntry {
    uint32_t task_id;      // above QVM_PLAY_TASK_ID_BASE
    uint32_t kind;         // QVM_KIND_*
    uint32_t engine_task;  // the engine's task id
    uint32_t play_word;    // reported as QvmTaskInfo::play
    uint32_t spare_word;   // reported as QvmTaskInfo::spare2[0]
};

// ---- Start step (mgr_start.cpp) -----------------------------------------------------------------
// Empties the list, sets the next id to QVM_PLAY_TASK_ID_BASE, reads system.vod_cache_path and
// system.vod_cache_size, makes the entry pool when missing and plugs the call table in.
[[nodiscard]] int32_t play_list_start();
// Stops every entry, unplugs the table and frees the pool.
void play_list_stop();

// For each entry: the engine task stopped and deleted, the entry freed. 0 (a task the engine can no
// longer stop counts as stopped). Manager thread.
int32_t play_list_stop_all();
// The number of entries (the running limit and the download cap). Manager thread.
uint32_t play_list_count();
// A copy of the id's entry; false when the id has none (any thread).
bool play_list_find(uint32_t task_id, PlayEntry* out);
// The next id the list would give (tests).
uint32_t play_list_next_id();
