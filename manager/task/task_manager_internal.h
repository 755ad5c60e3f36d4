// What the task manager's files share (task_manager.cpp, task_schedule.cpp, task_calls.cpp,
// task_service.cpp); not for other modules.
#pragma once

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/thread/thread.h"
#include "manager/task/task_manager.h"
#include "manager/task/task_text_cache.h"

#include <atomic>
#include <cstdint>

namespace taskmgr_detail {

// The engine-wide download rate: the growth of the bytes the engine's sockets received, over the
// samples of the last passes (at most TASKMGR_SPEED_WINDOW_MS back).
constexpr uint32_t TASKMGR_SPEED_SAMPLES = 8;
constexpr uint32_t TASKMGR_SPEED_WINDOW_MS = 4000;
struct SpeedSamples {
    uint32_t count;                            // samples held, the oldest first
    uint32_t tick[TASKMGR_SPEED_SAMPLES];      // ms
    uint32_t bytes[TASKMGR_SPEED_SAMPLES];     // the engine's received count then (it wraps)
};

// One slot of the running table: the ten words qvm_get_running_info hands out, then the slot's
// own. Free while task_id is 0.
struct RunningSlot {
    QvmRunningInfo live;
    uint32_t task_id;
    uint32_t engine_task;
    uint32_t progress_count;  // changes of the downloaded bytes since the last one marked for the store
    ManagerTask* task;
    uint32_t name_followed;   // the record took the name the engine task gave its file (once a run)
};

// A creation held back while the list loads: the request with copies of everything it points to.
struct HeldCreation {
    QvmCreateTaskParam param;
    uint32_t reserved_id;
    char* texts[7];            // folder, name, URL, referer, seed path, cid, gcid (pool blocks)
    uint32_t* selected_files;  // pool block
    void* user_data;           // pool block
};

struct TaskmgrState {
    bool ready;
    const TaskManagerEnv* env;
    TaskManagerSetup setup;
    TaskManagerHooks hooks;  // what the task record is given
    Map ids;                 // task id -> ManagerTask
    Map names;               // name key -> ManagerTask
    List order;              // ManagerTask: unfinished tasks in the user's order
    List cache;              // ManagerTask whose info block heads a full record, oldest first
    TextCache folder_texts;  // folders of tasks without their parts in memory, read from the store
    TextCache name_texts;    // their file names
    bool maps_ready;
    uint32_t next_id;
    std::atomic<bool> loading;
    VzThreadState loader_state;
    VzThread loader;
    bool loader_started;     // joined before anything else touches the list
    bool closed;             // the list was emptied by a close (shut-down or compaction)
    bool loaded;             // the list holds what the last load, which completed, read
    bool loaded_empty;       // the last load found no task (the next pass resets the next id)
    uint32_t unreadable;     // records the last load could not read
    int32_t load_failure;    // what stopped the last load (0: it completed): the list then does not
                             //   mirror the store, and nothing is written to the store until a load
                             //   completes (store_held)
    uint32_t load_tried;     // tick (ms) of the last load a pass tried after a failed one
    SpeedSamples traffic;    // of the engine's received count, one per pass while the engine runs
    HeldCreation* held;
    // The running table; the busy mark guards it against the caller's thread.
    RunningSlot slots[TASKMGR_SLOTS];
    uint32_t running_count;
    std::atomic<bool> busy;
    // Flags of the scheduler.
    bool tasks_changed;
    bool order_changed;
    bool running_changed;
    bool reap_needed;
    bool pause_pending;
    bool start_waiting;
    bool restart_failed;
    bool reporting;
    bool resume_done;
    bool pass_running;
};

extern TaskmgrState g_tm;

// Whether the store is left as it is: the last load failed or was stopped, so the list does not
// mirror it; no id is handed out and nothing is written until a load completes.
inline bool store_held()
{
    return g_tm.load_failure != 0;
}
// Running-table wait: the busy mark taken within tries checks 1 ms apart; false when it stayed set.
bool take_busy(int tries);
void release_busy();
// Order list.
bool in_order(ManagerTask* task);
void leave_order(ManagerTask* task);
[[nodiscard]] int32_t append_order(ManagerTask* task);
// Running table (the hooks of the task record).
int32_t add_running(ManagerTask* task);
void remove_running(ManagerTask* task);
bool table_full();
// Empties every list and map and frees every task; the held creation too.
void drop_all_tasks();
// Joins a loading thread that has ended (or is told to end when stop is set).
void end_loading(bool stop);
// count ids in a new pool block (null for 0); the pool's error.
[[nodiscard]] int32_t alloc_ids(uint32_t count, uint32_t** out);
// Scheduler steps the list's side uses too.
void save_resume_list(bool clear_done);
[[nodiscard]] int32_t save_order();
// After a load that found no task the ids start again at 1: done by the manager thread when it
// first hands out an id or runs a pass after the load, and never later (a task created and
// deleted meanwhile keeps its id from coming back in this run).
void restart_ids_after_empty_load();
// The held-back creation, made by the first pass after the load.
void make_held();
// The store's look-up of a task by id (its verify and rewrite).
ManagerTask* store_lookup(void* context, uint32_t task_id);

}  // namespace taskmgr_detail
