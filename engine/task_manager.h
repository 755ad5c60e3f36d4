// The engine task manager: owns every engine task, gives each its id, admits creations against
// the task limit, runs the engine side of the task calls, keeps at most one call waiting whose
// answer comes later (a deletion until the task's files are closed, or a creation that failed
// after its task object existed), finds tasks by id and detects duplicates, and publishes a
// snapshot of every task every 1000 ms through the global ShareBoard, which the manager's
// thread reads without an engine call.
//
// Created last at engine start and destroyed first at engine stop. Everything runs on the engine
// thread, except the two table readers (tm_read_task_info, tm_bt_table_get_sub_file_info).
//
// The task count always equals the length of the task list: a task that joined the list and
// then could not join the BT table leaves the list again and is deleted.
#pragma once

#include "base/containers/list.h"
#include "base/loop/shareboard.h"
#include "engine/download_task.h"
#include "engine/engine_call.h"

#include <cstdint>

constexpr uint32_t TM_INFO_SLOTS = 16;
constexpr uint32_t TM_BT_ROWS = 16;
constexpr uint32_t TM_MAX_TASK_LIMIT = 16;
constexpr uint32_t TM_DEFAULT_TASK_LIMIT = 5;
constexpr uint32_t TM_REFRESH_MS = 1000;

struct TaskManager {
    uint32_t task_count;     // tasks in the task list
    uint32_t id_counter;     // the last task id given
    uint32_t timer_id;       // the 1000 ms refresh timer; 0 none
    uint32_t soon_id;        // a refresh on the loop's next pass (a task ended); 0 none
    List tasks;              // DownloadTask*, in creation order
    uint32_t task_limit;     // system.max_tasks, 1..16
    SyncCall* parked;        // the one call answered later, or null
};

// A row of the BT table: a BT task's sub-file table, published through a board of its own.
struct TmBtRow {
    uint32_t task_id;         // 0: a free row
    uint32_t sub_file_count;
    ShareBoard* board;        // the board of the sub-file table
    void* table;              // the sub-file table (the BT task's)
};

// ---- Life --------------------------------------------------------------------------------------
// Creates the task manager (limit from system.max_tasks, proxy settings stored under proxy.*,
// snapshot board, BT table). An error leaves no task manager.
[[nodiscard]] int32_t tm_init(const ProxyInfo* proxy);
// -1 without a task manager; TM_ERR_TASK_IS_RUNNING while tasks remain; otherwise cancels the
// refresh timer, clears the BT table and the snapshot board and frees the record.
int32_t tm_uninit();
// After the engine thread has ended with tasks or a parked call left (its device threads
// stopped): every task is abandoned through its kind, the parked call is answered with the
// critical error (-1 when none), and the task manager goes as in tm_uninit.
void tm_abandon();
// The task manager, or null.
TaskManager* tm_get();
// 0 when the task manager exists, else -1.
[[nodiscard]] int32_t tm_check_ready();

// ---- Calls ---------------------------------------------------------------------------------------
// Parks the block: -1 without a task manager, TM_ERR_TASK_FULL at the task limit,
// TM_ERR_OPERATION_CLASH while a call is parked.
[[nodiscard]] int32_t tm_admit_creation(SyncCall* block);
// Gives the task the next id (never 0) and appends it to the task list (the list's error is
// returned; the count and the list then stay as they were).
[[nodiscard]] int32_t tm_add_task(DownloadTask* task);
// TM_ERR_NO_TASK with no task; TM_ERR_INVALID_TASK_ID when no task has the id.
[[nodiscard]] int32_t tm_find_task(uint32_t id, DownloadTask** out);
// When a call is parked: clears it and sets its event (its result was written before).
void tm_answer_pending_call();

// Engine side of the task calls. Each answers its block (or parks it).
// Creation through the kind's table; *task_id receives the new id.
void tm_handle_create(SyncCall* block, uint32_t kind, const TaskCreateArgs* args, uint32_t* task_id);
void tm_handle_start(SyncCall* block, uint32_t id);
void tm_handle_stop(SyncCall* block, uint32_t id);
void tm_handle_delete(SyncCall* block, uint32_t id);
// *count: capacity in; ids zeroed over the capacity.
[[nodiscard]] int32_t tm_get_all_task_ids(uint32_t* count, uint32_t* ids);
// system.max_tasks := n (1..16 checked by the caller); the store's result.
[[nodiscard]] int32_t tm_set_task_limit(uint32_t n);

// ---- Duplicate tests -----------------------------------------------------------------------------
// Whether a task has that origin URL, content id or gcid (by its kind's tests).
bool tm_has_task_with_url(const char* url);
bool tm_has_task_with_cid(const uint8_t* cid);
bool tm_has_task_with_gcid(const uint8_t* gcid);
// Whether a BT task downloads the torrent with that 20-byte info hash.
bool tm_has_bt_task_with_info_hash(const uint8_t* hash);
// The connect manager of the first task that has the gcid (by the tests of tm_has_task_with_gcid)
// and in *file_index the file it is: -1 for a P2SP task, 0 for an eMule task; null when none
// has it. A peer that connects to this device names its content so.
ConnectManager* tm_find_task_by_gcid(const uint8_t* gcid, int32_t* file_index);

// ---- Snapshots -----------------------------------------------------------------------------------
// Rewrites every slot; running and held tasks (TASK_STATE_RUNNING, TASK_STATE_HELD) are
// refreshed by their kind first. The first 16 tasks of the list get slots. False when it was
// skipped because the reader held the board (the next refresh rewrites every slot).
bool tm_refresh_task_infos();
// The same on the loop's next pass, unless one is pending: a task has ended, and its callers
// read that from the snapshot without waiting for the 1000 ms refresh. A message that cannot be
// posted is traced; the 1000 ms refresh then brings the change.
void tm_refresh_soon();
// Zeroes the slot of the id (skipped while the reader holds the board).
void tm_clear_task_info(uint32_t id);
// Caller's thread: copies the slot of the id, waiting in 1 ms steps while the engine writes. -1
// without a task manager; TM_ERR_INVALID_TASK_ID when no slot has the id.
[[nodiscard]] int32_t tm_read_task_info(uint32_t id, EngineTaskInfo* out);

// ---- BT table ------------------------------------------------------------------------------------
void tm_bt_table_init();
int32_t tm_bt_table_uninit();
// Fills the first free row (nothing when all are used); up to four attempts 1 ms apart on the
// board, then LOCK_SHAREBRD_FAILED.
[[nodiscard]] int32_t tm_bt_table_add(uint32_t task_id, uint32_t sub_file_count, ShareBoard* board,
                                      void* table);
// Zeroes the row of the id. The row points into the task's own memory, which goes with the task,
// so the row always goes: after four attempts the call waits for the reader to let go of the
// board, as the table's clearing does.
void tm_bt_table_remove(uint32_t id);
// Caller's thread: one attempt on the board (LOCK_SHAREBRD_FAILED while the engine holds it);
// copy(row, index, out) in the row of the id, its result returned; TM_ERR_INVALID_TASK_ID when no
// row has it.
[[nodiscard]] int32_t tm_bt_table_get_sub_file_info(uint32_t id, uint32_t index, void* out,
                                                    int32_t (*copy)(const TmBtRow* row,
                                                                    uint32_t index, void* out));
// The BT table's board (tests hold it to see the task manager's retries).
ShareBoard* tm_bt_table_board();
