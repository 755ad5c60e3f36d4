// The task manager: the manager's list of downloads across restarts, and the scheduler that runs
// a few of them at a time in the engine.
//
// Data flow: qvm_create_task -> taskmgr_create (record built by the task record, id taken,
// appended to the task store, into the id, key and name maps and the order list, waiting) ->
// the scheduling pass (1000 ms pass, or the one-shot timer a command arms) starts waiting tasks
// in list order while fewer than the running limit run and the connection is up -> the running
// table (16 slots) follows each running task through the engine's snapshots -> reaping takes
// finished, failed and paused tasks out of the engine -> changed tasks are rewritten in the store
// and reported to the user interface's task-state callback.
//
// At the manager's start the store is opened for the next id and the list is loaded: every live
// record (the store applies the start rule), duplicates dropped, the notes of a deletion or a
// rename a stop cut off, then the order list (ids of no loaded task passed over, unfinished tasks
// it does not name appended, a count no list can have rebuilt from the tasks). Every read is
// checked: a load that fails fails the manager's start and leaves the store as it is. The loading
// thread does the same on demand (taskmgr_start_loading); while it loads, the calls that need the
// list answer QVM_BUSY, and one creation is held back with a reserved id and made by the first
// pass after the load.
//
// Everything runs on the manager thread, except the loading thread (which alone touches the list
// while the loading flag is set) and the running table's readers on the caller's thread
// (qvm_get_running_info), which take the table's busy mark.
#pragma once

#include "engine/engine_api.h"
#include "manager/qvm_records.h"
#include "manager/task/task_record.h"

#include <cstdint>

constexpr uint32_t TASKMGR_SLOTS = 16;
constexpr uint32_t TASKMGR_ID_LAST = 0x7FFFFFFF;  // after it the ids start again at 1
constexpr uint32_t TASKMGR_ORDER_MAX = 0xFFFF;    // tasks the order list holds at most
constexpr uint32_t TASKMGR_FAILED_RESTART_CODE = 130;  // failures restarted when the user asks for it
// After a load that failed, how often a pass reads the list again (the store is left alone until
// one completes).
constexpr uint32_t TASKMGR_LOAD_RETRY_MS = 30000;

// What the task manager needs of the rest of the manager and of the engine.
struct TaskManagerEnv {
    const TaskEngineOps* engine;  // the task record's engine calls
    // 0: qv_get_task_info, the engine's snapshot of a task.
    int32_t (*snapshot)(uint32_t engine_task, EngineTaskInfo* out);
    // 1: the data connection is up (no attempt is started).
    bool (*connected)();
    // 2: the data connection is up; when it is not, an attempt starts.
    bool (*network_ready)();
    // 3: the engine runs.
    bool (*engine_running)();
    // 4: system.download_path, the folder of tasks created without one.
    const char* (*download_path)();
    // 5: system.encoding_mode (seeds of BT requests).
    int32_t (*encoding_mode)();
    // 6: ui.failed_auto_restart reads 1.
    bool (*failed_auto_restart)();
    // 7: the user interface's task-state callback (optional).
    void (*notify)(uint32_t task_id, const QvmTaskInfo* info);
    // 8: arms the one-shot scheduling timer (nothing when it is armed).
    void (*arm_pass)();
    // 9: qv_get_traffic_totals' received count, the bytes the engine's sockets received (wraps at
    // 2^32); the running tasks' speeds are its growth (optional: without it they stay 0).
    int32_t (*received_total)(uint32_t* bytes);
};

struct TaskManagerSetup {
    const char* store_path;
    uint32_t running_limit;  // system.max_running_tasks
    uint32_t cache_limit;    // download_task.max_cache_num: full records held in memory
    int32_t auto_start;      // system.task_auto_start as read at the start
};

// ---- Life cycle ----------------------------------------------------------------------------------
// Sets the task manager up (env kept by pointer): the record module over it, the maps, the store
// opened for the next id. Nothing is left behind on failure.
[[nodiscard]] int32_t taskmgr_init(const TaskManagerSetup* setup, const TaskManagerEnv* env);
// Stops loading, closes (when not closed) and frees everything.
void taskmgr_uninit();
// Closes the store at once and starts the loading thread (its start error).
[[nodiscard]] int32_t taskmgr_start_loading();
// Loads on the calling thread (steps of the loading thread): at the manager's start, after a
// compaction, and in tests.
void taskmgr_load_now();
bool taskmgr_loading();
// What made the last load fail (a read's error, no memory; QVM_BUSY for a load that was stopped),
// 0 after one that completed. While it is not 0 the store is left as it is: creations answer
// STORE_UNREADABLE, nothing is written, and a pass reads the list again every
// TASKMGR_LOAD_RETRY_MS.
int32_t taskmgr_load_failure();
// Shut-down: loading stopped, held-back creation freed, next id, resume and order list written,
// running tasks stopped, changes saved, the store closed, the list emptied.
[[nodiscard]] int32_t taskmgr_close();
// Before the connection drops or the engine restarts: lists written, running tasks stopped,
// reports off, changes saved. The first failure.
[[nodiscard]] int32_t taskmgr_stop_all();
// After an engine restart: the resume list's tasks start again. QVM_BUSY while loading.
[[nodiscard]] int32_t taskmgr_resume();
// The connection was cancelled: waiting tasks are paused.
void taskmgr_stop_waiting();

// ---- Ids and creation ----------------------------------------------------------------------------
uint32_t taskmgr_new_id();
void taskmgr_return_id();
// A creation (reserved_id non-zero: the id to use); *task_id the new id.
[[nodiscard]] int32_t taskmgr_create(const QvmCreateTaskParam* param, uint32_t reserved_id, uint32_t* task_id);
// A creation held back while loading: checked, copied, an id reserved.
[[nodiscard]] int32_t taskmgr_create_pending(const QvmCreateTaskParam* param, uint32_t* task_id);
ManagerTask* taskmgr_find(uint32_t task_id);
uint32_t taskmgr_count();

// ---- Handlers of the public calls (manager thread) ------------------------------------------------
[[nodiscard]] int32_t taskmgr_handle_create(const QvmCreateTaskParam* param, uint32_t* task_id);
[[nodiscard]] int32_t taskmgr_handle_start(uint32_t task_id);
[[nodiscard]] int32_t taskmgr_handle_pause(uint32_t task_id);
[[nodiscard]] int32_t taskmgr_handle_delete(uint32_t task_id, int32_t delete_file);
[[nodiscard]] int32_t taskmgr_handle_rename(uint32_t task_id, const char* name, uint32_t length);
[[nodiscard]] int32_t taskmgr_handle_info(uint32_t task_id, QvmTaskInfo* info);
[[nodiscard]] int32_t taskmgr_handle_url(uint32_t task_id, char* buffer);
[[nodiscard]] int32_t taskmgr_handle_cid(uint32_t task_id, char* buffer);
[[nodiscard]] int32_t taskmgr_handle_seed_path(uint32_t task_id, char* buffer);
[[nodiscard]] int32_t taskmgr_handle_bt_file(uint32_t task_id, uint32_t index, QvmBtFileInfo* info);
[[nodiscard]] int32_t taskmgr_handle_user_data(uint32_t task_id, void* buffer, uint32_t* length);
[[nodiscard]] int32_t taskmgr_handle_ids(uint32_t state, uint32_t* ids, uint32_t* count);
// The records the last load could not read (QVM_BUSY while loading); the error that stopped the
// last load when it failed (the store is then kept as it is: never rewritten from the list).
[[nodiscard]] int32_t taskmgr_handle_unreadable(uint32_t* count);
[[nodiscard]] int32_t taskmgr_handle_add_resource(uint32_t task_id, const QvmTaskResource* resource);
[[nodiscard]] int32_t taskmgr_handle_find(const QvmTaskLookup* lookup, uint32_t* task_id);
// The task's QvmTaskInfo: INVALID_FILE_PATH without its folder, INVALID_FILE_NAME without a final
// name that should be there.
[[nodiscard]] int32_t taskmgr_fill_info(ManagerTask* task, QvmTaskInfo* info);

// ---- Scheduling (task_schedule.cpp) --------------------------------------------------------------
// The scheduling pass: held-back creation, refresh, reaping, starts, saves, idle work.
void taskmgr_schedule_pass();
// Caller's thread: the first ten words of the task's slot. INVALID_TASK_ID without one.
[[nodiscard]] int32_t taskmgr_copy_running_info(uint32_t task_id, QvmRunningInfo* info);
[[nodiscard]] int32_t taskmgr_sum_speed(uint32_t* speed);
[[nodiscard]] int32_t taskmgr_set_max_running(int32_t limit);
uint32_t taskmgr_running_count();
// Saves changed tasks (store check first; INVALID_TASK when it fails and cannot be restored).
[[nodiscard]] int32_t taskmgr_save();
