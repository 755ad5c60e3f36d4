/*
 * Keeps the list of download tasks and carries out the calls that create, start, stop and delete
 * them, handing the kind-specific work to the function table of each task's kind. A creation or
 * deletion parks its call block in the task manager until the work is done, so one such call is
 * under way at a time; a kind that finishes later answers through tm_answer_pending_call. A
 * repeating timer and one-off messages copy task figures into a fixed table behind a share board,
 * and BT tasks have a second table behind a board of its own. Readers go through these boards and
 * the ready flag, not through the task list. tm_init comes first, and tm_uninit or tm_abandon ends
 * it all.
 */
#include "engine/task_manager.h"

#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/settings/settings.h"
#include "base/text/string.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/bt_task.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int32_t kBtBoardAttempts = 4;
// How long the stop waits for the snapshot reader to let go of the board (1 ms steps).
constexpr int32_t kBoardReleaseWaits = 1000;

// Null before tm_init and after free_record. It is a plain pointer, so the snapshot and BT table
// readers test g_ready instead.
TaskManager* g_tm;
// Set while the task manager exists; read by the readers on the manager's thread.
std::atomic<bool> g_ready{false};

// The snapshot table behind the global board, and the BT table behind its own board.
EngineTaskInfo g_infos[TM_INFO_SLOTS];
// A row whose task_id is 0 is free.
TmBtRow g_bt_rows[TM_BT_ROWS];
// Static, so that a reader that raced the task manager's end still reads valid memory.
ShareBoard g_bt_board_storage{{0}, g_bt_rows};
ShareBoard* const g_bt_board = &g_bt_board_storage;

// The table, or a single function in it, can be null for a kind that lacks the operation, which is
// why callers test both before a call.
const DtKindOps* ops_of(const DownloadTask* task)
{
    return dt_kind_ops(task->kind);
}

// Answers the list node rather than the task, so that a deletion can erase it without a second
// search.
ListNode* find_node(uint32_t id)
{
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        if (static_cast<DownloadTask*>(n->data)->id == id)
            return n;
    }
    return nullptr;
}

// Takes the producer side of a board even while the reader holds it: the reader lets go within
// one copy. Used only when the board is going away.
void take_board_for_clearing(ShareBoard* board)
{
    for (int32_t i = 0; i < kBoardReleaseWaits; ++i) {
        if (sharebrd_try_lock_producer(board, nullptr) == 0)
            return;
        vz_sleep(1);
    }
}

void clear_global_board()
{
    // A reader holds the board while it copies a slot, so the zeroing below first waits for it,
    // for at most 1000 tries 1 ms apart.
    for (int32_t i = 0; i < kBoardReleaseWaits; ++i) {
        if (sharebrd_global_try_lock_producer(nullptr) == 0)
            break;
        vz_sleep(1);
    }
    std::memset(g_infos, 0, sizeof g_infos);
    sharebrd_global_clear();
}

int32_t refresh_timer(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    // A timer with a critical error recorded arrives with that error, not -1.
    if (status != ASYN_STATUS_TIMEOUT || g_tm == nullptr || id != g_tm->timer_id)
        return 0;
    // Skipped while the reader holds the board: the next pass rewrites it.
    tm_refresh_task_infos();
    // The walk reads n->next after the periodic call, so that call must not take its own task out
    // of the list.
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        auto* task = static_cast<DownloadTask*>(n->data);
        const DtKindOps* ops = ops_of(task);
        bool active = task->state == TASK_STATE_RUNNING || task->state == TASK_STATE_HELD;
        if (active && ops != nullptr && ops->periodic != nullptr)
            ops->periodic(task);
    }
    connect_manager_global_tick();
    return 0;
}

int32_t refresh_soon(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    if (status == ASYN_STATUS_CANCELLED || g_tm == nullptr || id != g_tm->soon_id)
        return 0;
    // Cleared before the refresh: tm_refresh_soon returns at once while an id is set, so the
    // repeat below would otherwise be lost.
    g_tm->soon_id = 0;
    if (!tm_refresh_task_infos())
        tm_refresh_soon();  // a reader held the table: once more on the next pass
    return 0;
}

// Zeroing the ids does two jobs: a callback already on its way no longer matches, and the next
// start sees no timer and begins a new one.
void cancel_refresh_timer()
{
    if (g_tm->timer_id != 0)
        asyn_cancel_timer(g_tm->timer_id);
    g_tm->timer_id = 0;
    if (g_tm->soon_id != 0)
        asyn_cancel_msg(g_tm->soon_id);
    g_tm->soon_id = 0;
}

// A text field of a caller's record, cut at the field's end even when it is not terminated.
template <size_t N>
void field_text(char (&out)[N + 1], const char (&field)[N])
{
    // A field may use all N bytes without a terminator, which is why out has one byte more: a
    // 4-byte field holding "abcd" fills out[0] to out[3] and the terminator goes to out[4].
    size_t n = 0;
    while (n < N && field[n] != '\0')
        ++n;
    std::memcpy(out, field, n);
    out[n] = '\0';
}

// The first failure of the store (no memory for an item).
[[nodiscard]] int32_t store_proxy(const ProxyInfo* proxy)
{
    char host[sizeof proxy->host + 1];
    char user[sizeof proxy->user + 1];
    char password[sizeof proxy->password + 1];
    field_text(host, proxy->host);
    field_text(user, proxy->user);
    field_text(password, proxy->password);
    // Each setting is written only when those before it succeeded; after a failure the earlier
    // ones keep their new values.
    int32_t rc = settings_set_int("proxy.type", static_cast<int32_t>(proxy->type));
    if (rc == 0)
        rc = settings_set_string("proxy.host", host);
    if (rc == 0)
        rc = settings_set_int("proxy.port", static_cast<int32_t>(proxy->port));
    if (rc == 0)
        rc = settings_set_string("proxy.user", user);
    if (rc == 0)
        rc = settings_set_string("proxy.password", password);
    return rc;
}

// The order matters. The ready flag falls first so that new readers turn away, then the timer and
// the boards are dealt with while the record still exists, and the record is freed last. The tasks
// themselves must already be gone or abandoned, since only the list is cleared here.
void free_record()
{
    g_ready.store(false, std::memory_order_release);
    cancel_refresh_timer();
    tm_bt_table_uninit();
    clear_global_board();
    list_clear(&g_tm->tasks);
    pool_free(g_tm);
    g_tm = nullptr;
}

// Takes a task that could not join the tables out of the list again and deletes it; the
// creation call is answered with error once it is gone.
void roll_back_creation(SyncCall* block, DownloadTask* task, ListNode* node, int32_t error)
{
    // A null node means the task never joined the list, so the count was not raised for it either.
    if (node != nullptr) {
        list_erase(&g_tm->tasks, node);
        --g_tm->task_count;
    }
    // Stored before the removal, because a kind that answers later only signals the event and the
    // caller then reads this value.
    block->result = error;
    const DtKindOps* ops = ops_of(task);
    int32_t rc = ops->remove != nullptr ? ops->remove(task) : 0;
    if (rc == TM_ERR_WAIT_FOR_SIGNAL)
        return;  // the kind answers through tm_answer_pending_call
    // Unparked before the answer, so that no pointer to the block is left once its caller can run
    // on.
    g_tm->parked = nullptr;
    engine_call_answer(block, error);
}

}  // namespace

// ---- Life ----------------------------------------------------------------------------------------

int32_t tm_init(const ProxyInfo* proxy)
{
    void* memory = nullptr;
    int32_t rc = pool_alloc(sizeof(TaskManager), &memory);
    if (rc != 0)
        return rc;
    auto* tm = static_cast<TaskManager*>(memory);
    // All zero means no timer, no posted refresh, no parked call and an id counter that gives the
    // first task id 1.
    std::memset(tm, 0, sizeof *tm);
    int32_t limit = TM_DEFAULT_TASK_LIMIT;
    (void)settings_get_int("system.max_tasks", &limit);  // absent or refused: the default stays
    // A limit below one would refuse every task for good.
    if (limit < 1)
        limit = 1;
    // The limit is at least 1 here, so the cast cannot turn a negative setting into a huge number:
    // a stored -3 has become 1, and anything above the maximum is cut to it.
    tm->task_limit = static_cast<uint32_t>(limit) > TM_MAX_TASK_LIMIT ? TM_MAX_TASK_LIMIT
                                                                      : static_cast<uint32_t>(limit);
    // Done before the record is published in g_tm, so a failure has only the memory to give back.
    if (proxy != nullptr && (rc = store_proxy(proxy)) != 0) {
        pool_free(tm);
        return rc;
    }
    list_init(&tm->tasks);
    std::memset(g_infos, 0, sizeof g_infos);
    sharebrd_global_init(g_infos);
    g_tm = tm;
    tm_bt_table_init();
    // Raised last: a reader that sees the flag through its acquire load also sees both tables
    // cleared.
    g_ready.store(true, std::memory_order_release);
    return 0;
}

// Refuses while a task is left in the list, so tasks have to be deleted first; tm_abandon is the
// way out that does not wait for that.
int32_t tm_uninit()
{
    if (g_tm == nullptr)
        return -1;
    // A parked call means a half-made task is still closing its files.
    if (g_tm->task_count != 0 || g_tm->parked != nullptr)
        return TM_ERR_TASK_IS_RUNNING;
    free_record();
    return 0;
}

// Ends the manager whatever state the tasks are in: each one is taken off the list and handed to
// its kind's abandon function, without the stop and delete steps.
void tm_abandon()
{
    if (g_tm == nullptr)
        return;
    void* data = nullptr;
    // The loop relies on a pop from an empty list leaving null in data.
    for (list_pop_front(&g_tm->tasks, &data); data != nullptr;
         list_pop_front(&g_tm->tasks, &data)) {
        auto* task = static_cast<DownloadTask*>(data);
        const DtKindOps* ops = ops_of(task);
        if (ops != nullptr && ops->abandon != nullptr)
            ops->abandon(task);
    }
    g_tm->task_count = 0;
    if (g_tm->parked != nullptr) {
        // The caller of a parked creation or deletion is still waiting and no kind will answer it
        // now, so it gets the loop's critical error, or -1 when there is none.
        int32_t critical = asyn_get_critical_error();
        SyncCall* block = g_tm->parked;
        g_tm->parked = nullptr;
        engine_call_answer(block, critical != 0 ? critical : -1);
    }
    free_record();
}

TaskManager* tm_get()
{
    return g_tm;
}

// Reads only the atomic flag, never the record, so the answer does not depend on g_tm still being
// valid.
int32_t tm_check_ready()
{
    return g_ready.load(std::memory_order_acquire) ? 0 : -1;
}

// ---- Calls ---------------------------------------------------------------------------------------

int32_t tm_admit_creation(SyncCall* block)
{
    if (g_tm == nullptr)
        return -1;
    // The test is not for equality because tm_set_task_limit can lower the limit below the present
    // count; creations are then refused until enough tasks are deleted.
    if (g_tm->task_count >= g_tm->task_limit)
        return TM_ERR_TASK_FULL;
    // Creations and deletions share this one place, since tm_answer_pending_call could not tell
    // two waiting calls apart.
    if (g_tm->parked != nullptr)
        return TM_ERR_OPERATION_CLASH;
    g_tm->parked = block;
    return 0;
}

int32_t tm_add_task(DownloadTask* task)
{
    uint32_t id = g_tm->id_counter + 1;
    // After 0xFFFFFFFF the sum wraps to 0, which marks an empty info slot and a free BT row, so
    // numbering goes on at 1.
    if (id == 0)
        id = 1;
    int32_t rc = list_push_back(&g_tm->tasks, task);
    if (rc != 0)
        return rc;
    // The counter moves only once the task is in the list, so a refused push uses up no id.
    g_tm->id_counter = id;
    task->id = id;
    ++g_tm->task_count;
    return 0;
}

// The out pointer is null on every failure, and the start and stop handlers rely on that when they
// look up the operations. The error tells an absent manager, an empty list and an unknown id
// apart.
int32_t tm_find_task(uint32_t id, DownloadTask** out)
{
    *out = nullptr;
    if (g_tm == nullptr)
        return -1;
    if (g_tm->task_count == 0)
        return TM_ERR_NO_TASK;
    ListNode* node = find_node(id);
    if (node == nullptr)
        return TM_ERR_INVALID_TASK_ID;
    *out = static_cast<DownloadTask*>(node->data);
    return 0;
}

// Only signals the event. The result is whatever the block already holds, so the handlers here
// write it before they return with the call still parked.
void tm_answer_pending_call()
{
    if (g_tm == nullptr || g_tm->parked == nullptr)
        return;
    SyncCall* block = g_tm->parked;
    g_tm->parked = nullptr;
    vz_set_event(&block->event);
}

void tm_handle_create(SyncCall* block, uint32_t kind, const TaskCreateArgs* args, uint32_t* task_id)
{
    // Once admitted, every exit must either clear the parked block and answer it, or leave it
    // parked for the kind to answer.
    int32_t rc = tm_admit_creation(block);
    if (rc != 0) {
        engine_call_answer(block, rc);
        return;
    }
    const DtKindOps* ops = dt_kind_ops(kind);
    if (ops == nullptr || ops->create == nullptr) {
        g_tm->parked = nullptr;
        engine_call_answer(block, TM_ERR_UNKNOWN);
        return;
    }
    DownloadTask* task = nullptr;
    rc = ops->create(args, &task);
    // A failure with a task means the kind is still taking a half-made object apart; without one
    // nothing is left to wait for and the call is answered at once.
    if (rc != 0) {
        if (task != nullptr) {
            block->result = rc;  // the kind answers once the half-made task is gone
            return;
        }
        g_tm->parked = nullptr;
        engine_call_answer(block, rc);
        return;
    }
    if ((rc = tm_add_task(task)) != 0) {
        roll_back_creation(block, task, nullptr, rc);
        return;
    }
    // Comes after tm_add_task because the row is filed under the id given there. A failure on
    // either step undoes the whole creation.
    if (ops->bt_row != nullptr) {
        TmBtRow row{};
        rc = ops->bt_row(task, &row);
        if (rc == 0)
            rc = tm_bt_table_add(task->id, row.sub_file_count, row.board, row.table);
        if (rc != 0) {
            // The last node is the task just added, since tm_add_task pushes at the back.
            roll_back_creation(block, task, list_last(&g_tm->tasks), rc);
            return;
        }
    }
    // The id is written before the answer because the caller may read it as soon as it wakes.
    g_tm->parked = nullptr;
    *task_id = task->id;
    engine_call_answer(block, 0);
}

void tm_handle_start(SyncCall* block, uint32_t id)
{
    DownloadTask* task = nullptr;
    int32_t rc = tm_find_task(id, &task);
    // Only an idle task can start, so a stopped one is refused just like a running one.
    if (rc == 0 && task->state != TASK_STATE_IDLE)
        rc = TM_ERR_TASK_IS_NOT_READY;
    // The task is null after a failed lookup, so its kind must not be read then.
    const DtKindOps* ops = task != nullptr ? ops_of(task) : nullptr;
    if (rc == 0 && (ops == nullptr || ops->start == nullptr))
        rc = TM_ERR_UNKNOWN;
    if (rc == 0)
        rc = ops->start(task);
    if (rc == 0) {
        // Skipped while the reader holds the board: the timer's pass rewrites it.
        tm_refresh_task_infos();
        // The timer runs from the first start until the last task is deleted. Without it the
        // task still runs; the next start tries again.
        if (g_tm->timer_id == 0 &&
            asyn_start_timer(refresh_timer, ASYN_REPEAT_FOREVER, TM_REFRESH_MS, 0, 0, &g_tm->timer_id) != 0)
            g_tm->timer_id = 0;
    }
    // Reports the start itself; a refresh that was skipped or a timer that failed to start does
    // not change the result.
    engine_call_answer(block, rc);
}

void tm_handle_stop(SyncCall* block, uint32_t id)
{
    DownloadTask* task = nullptr;
    int32_t rc = tm_find_task(id, &task);
    // Every state other than idle and stopped is accepted, not just running and held.
    if (rc == 0 && (task->state == TASK_STATE_IDLE || task->state == TASK_STATE_STOPPED))
        rc = TM_ERR_TASK_NOT_RUNNING;
    const DtKindOps* ops = task != nullptr ? ops_of(task) : nullptr;
    if (rc == 0 && (ops == nullptr || ops->stop == nullptr))
        rc = TM_ERR_UNKNOWN;
    if (rc == 0) {
        // The snapshot keeps the last running figures.
        // Skipped while the reader holds the board; the stopped task's slot is rewritten later.
        if (task->state == TASK_STATE_RUNNING || task->state == TASK_STATE_HELD)
            tm_refresh_task_infos();
        // Comes after the refresh, which calls the kind's refresh function only for a task that is
        // still running or held.
        rc = ops->stop(task);
    }
    engine_call_answer(block, rc);
}

void tm_handle_delete(SyncCall* block, uint32_t id)
{
    DownloadTask* task = nullptr;
    int32_t rc = tm_find_task(id, &task);
    if (rc == 0 && task->state != TASK_STATE_IDLE && task->state != TASK_STATE_STOPPED)
        rc = TM_ERR_TASK_IS_RUNNING;
    // Tested before anything is touched, so a refusal leaves the task whole and the call can be
    // made again.
    if (rc == 0 && g_tm->parked != nullptr)
        rc = TM_ERR_OPERATION_CLASH;
    if (rc != 0) {
        engine_call_answer(block, rc);
        return;
    }
    const DtKindOps* ops = ops_of(task);
    bool bt = ops != nullptr && ops->bt_row != nullptr;
    // Looked up now because find_node reads the id through the task, which may be freed by the
    // removal below.
    ListNode* node = find_node(id);
    // Parked with its result ready before the removal, since the kind may answer the call from
    // inside it or at a later time.
    g_tm->parked = block;
    block->result = 0;
    // The row points into the task: it goes before the task can.
    if (bt)
        tm_bt_table_remove(id);
    // The kind may free the task at once: nothing of it is read afterwards.
    rc = ops != nullptr && ops->remove != nullptr ? ops->remove(task) : TM_ERR_UNKNOWN;
    tm_clear_task_info(id);
    list_erase(&g_tm->tasks, node);
    // With no task left there is nothing to refresh; the next successful start begins a new timer.
    if (--g_tm->task_count == 0)
        cancel_refresh_timer();
    if (rc == TM_ERR_WAIT_FOR_SIGNAL)
        return;
    // If the kind has already answered, the block is no longer parked here, and a second answer
    // would touch a block whose caller may have gone on.
    if (g_tm->parked == block) {
        g_tm->parked = nullptr;
        engine_call_answer(block, rc);
    }
}

int32_t tm_get_all_task_ids(uint32_t* count, uint32_t* ids)
{
    if (g_tm == nullptr)
        return -1;
    // The count is the capacity of ids on entry, and that many entries are cleared even when the
    // call then fails.
    std::memset(ids, 0, sizeof(uint32_t) * *count);
    if (g_tm->task_count == 0)
        return TM_ERR_NO_TASK;
    // With 3 tasks and room for 2, the count becomes 3 and no id is written, so the caller can
    // come back with a larger array.
    if (*count < g_tm->task_count) {
        *count = g_tm->task_count;
        return TM_ERR_BUFFER_NOT_ENOUGH;
    }
    uint32_t i = 0;
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next)
        ids[i++] = static_cast<DownloadTask*>(n->data)->id;
    *count = i;
    return 0;
}

int32_t tm_set_task_limit(uint32_t n)
{
    if (g_tm == nullptr)
        return -1;
    // The new limit counts at once and stays in force even when storing the setting fails. Tasks
    // beyond a lowered limit are left alone.
    g_tm->task_limit = n;
    return settings_set_int("system.max_tasks", static_cast<int32_t>(n));
}

// ---- Duplicate tests -----------------------------------------------------------------------------

bool tm_has_task_with_url(const char* url)
{
    if (g_tm == nullptr)
        return false;
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        auto* task = static_cast<DownloadTask*>(n->data);
        const DtKindOps* ops = ops_of(task);
        // A kind without this test counts as no match, so the search goes on to the next task.
        if (ops != nullptr && ops->has_url != nullptr && ops->has_url(task, url))
            return true;
    }
    return false;
}

bool tm_has_task_with_cid(const uint8_t* cid)
{
    if (g_tm == nullptr)
        return false;
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        auto* task = static_cast<DownloadTask*>(n->data);
        const DtKindOps* ops = ops_of(task);
        if (ops != nullptr && ops->has_cid != nullptr && ops->has_cid(task, cid))
            return true;
    }
    return false;
}

bool tm_has_task_with_gcid(const uint8_t* gcid)
{
    if (g_tm == nullptr)
        return false;
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        auto* task = static_cast<DownloadTask*>(n->data);
        const DtKindOps* ops = ops_of(task);
        if (ops != nullptr && ops->has_gcid != nullptr && ops->has_gcid(task, gcid))
            return true;
    }
    return false;
}

bool tm_has_bt_task_with_info_hash(const uint8_t* hash)
{
    if (g_tm == nullptr)
        return false;
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        // No kind is checked here: the function is handed every task in the list and has to say no
        // for those that are not BT.
        if (bt_task_has_info_hash(static_cast<DownloadTask*>(n->data), hash))
            return true;
    }
    return false;
}

ConnectManager* tm_find_task_by_gcid(const uint8_t* gcid, int32_t* file_index)
{
    if (g_tm == nullptr || gcid == nullptr)
        return nullptr;
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        auto* task = static_cast<DownloadTask*>(n->data);
        const DtKindOps* ops = ops_of(task);
        if (ops == nullptr || ops->has_gcid == nullptr || !ops->has_gcid(task, gcid))
            continue;
        // A BT task chooses the manager and index of the matching sub-file itself. The other kinds
        // have one connect manager for the task, with index 0 for TASK_KIND_EMULE and -1 for the
        // rest.
        if (task->kind == TASK_KIND_BT)
            return bt_task_find_by_gcid(task, gcid, file_index);  // the sub-file's index
        *file_index = task->kind == TASK_KIND_EMULE ? 0 : -1;
        return &task->connect_manager;
    }
    // Without a match the caller's file_index is left as it was.
    return nullptr;
}

// ---- Snapshots -----------------------------------------------------------------------------------

bool tm_refresh_task_infos()
{
    // Nothing to write counts as done, so refresh_soon does not post itself again.
    if (g_tm == nullptr || g_tm->task_count == 0)
        return true;
    if (sharebrd_global_try_lock_producer(nullptr) != 0)
        return false;  // the reader holds it: the next refresh rewrites every slot
    // The table is rebuilt from nothing, so slots past the last task read as id 0.
    std::memset(g_infos, 0, sizeof g_infos);
    uint32_t slot = 0;
    // Slots follow list order, so a task moves to another slot when one before it is deleted;
    // readers must search by id and not remember a slot.
    for (ListNode* n = list_first(&g_tm->tasks); n != list_end(&g_tm->tasks); n = n->next) {
        auto* task = static_cast<DownloadTask*>(n->data);
        const DtKindOps* ops = ops_of(task);
        bool active = task->state == TASK_STATE_RUNNING || task->state == TASK_STATE_HELD;
        if (active && ops != nullptr && ops->refresh != nullptr)
            ops->refresh(task);
        // Tasks beyond the table's size get no slot, though the active ones still had their
        // refresh call above.
        if (slot < TM_INFO_SLOTS)
            dt_fill_task_info(task, &g_infos[slot++]);
    }
    sharebrd_global_unlock_producer();
    return true;
}

void tm_refresh_soon()
{
    // One posted message serves all requests made before it runs.
    if (g_tm == nullptr || g_tm->soon_id != 0)
        return;
    DeviceRequest r{};
    int32_t rc = asyn_post_msg(&r, refresh_soon, 1, 0, &g_tm->soon_id);
    if (rc != 0) {
        // Left non-zero, the id would make every later request return early as if a message were
        // still waiting.
        g_tm->soon_id = 0;
        KV_TRACE(TRACE_TASK,
                 "task manager: snapshot refresh not posted: %d %s; the 1000 ms refresh brings it",
                 rc, status_name(rc));
    }
}

void tm_clear_task_info(uint32_t id)
{
    if (sharebrd_global_try_lock_producer(nullptr) != 0)
        return;
    // The other slots keep their places; the gap closes when the next refresh rebuilds the table.
    for (EngineTaskInfo& info : g_infos) {
        if (info.task_id == id)
            info = EngineTaskInfo{};
    }
    sharebrd_global_unlock_producer();
}

int32_t tm_read_task_info(uint32_t id, EngineTaskInfo* out)
{
    if (!g_ready.load(std::memory_order_acquire))
        return -1;
    void* data = nullptr;
    sharebrd_global_lock_consumer(&data);
    // Null data means the board has no table behind it, which is answered with -1; otherwise the
    // id counts as unknown until a slot matches.
    int32_t rc = data == nullptr ? -1 : TM_ERR_INVALID_TASK_ID;
    if (data != nullptr) {
        const auto* infos = static_cast<const EngineTaskInfo*>(data);
        for (uint32_t i = 0; i < TM_INFO_SLOTS; ++i) {
            if (infos[i].task_id == id) {
                *out = infos[i];
                rc = 0;
                break;
            }
        }
    }
    // Reached on every path after the lock, since a consumer side left held would make each later
    // refresh skip its pass.
    sharebrd_global_unlock_consumer();
    return rc;
}

// ---- BT table ------------------------------------------------------------------------------------

void tm_bt_table_init()
{
    std::memset(g_bt_rows, 0, sizeof g_bt_rows);
    g_bt_board->flags.store(0, std::memory_order_release);
}

int32_t tm_bt_table_uninit()
{
    // The rows point into tasks, so a reader in the middle of a copy is given time to finish
    // before they are zeroed.
    take_board_for_clearing(g_bt_board);
    std::memset(g_bt_rows, 0, sizeof g_bt_rows);
    // Storing 0 also drops the producer hold taken above, so no unlock call follows.
    g_bt_board->flags.store(0, std::memory_order_release);
    return 0;
}

namespace {

// Tries four times with a 1 ms sleep after each failure, so a busy reader delays the caller by
// only a few milliseconds before the board's error comes back.
int32_t lock_bt_board()
{
    int32_t rc = 0;
    for (int32_t i = 0; i < kBtBoardAttempts; ++i) {
        if ((rc = sharebrd_try_lock_producer(g_bt_board, nullptr)) == 0)
            return 0;
        vz_sleep(1);
    }
    return rc;
}

}  // namespace

// A board that stays busy is reported as an error, and tm_handle_create then rolls the whole
// creation back.
int32_t tm_bt_table_add(uint32_t task_id, uint32_t sub_file_count, ShareBoard* board, void* table)
{
    int32_t rc = lock_bt_board();
    if (rc != 0)
        return rc;
    for (TmBtRow& row : g_bt_rows) {
        if (row.task_id == 0) {
            row = TmBtRow{task_id, sub_file_count, board, table};
            break;
        }
    }
    sharebrd_unlock_producer(g_bt_board);
    return 0;
}

void tm_bt_table_remove(uint32_t id)
{
    // A row left behind would point a reader at the deleted task's freed table and keep one of
    // the sixteen rows taken for good.
    if (lock_bt_board() != 0) {
        KV_TRACE(TRACE_TASK,
                 "task %u: the BT table's reader holds the board; waiting to remove the row", id);
        // A deletion cannot be refused at this point, so it goes on to the much longer wait
        // instead of returning an error.
        take_board_for_clearing(g_bt_board);
    }
    for (TmBtRow& row : g_bt_rows) {
        if (row.task_id == id)
            row = TmBtRow{};
    }
    sharebrd_unlock_producer(g_bt_board);
}

int32_t tm_bt_table_get_sub_file_info(uint32_t id, uint32_t index, void* out,
                                      int32_t (*copy)(const TmBtRow* row, uint32_t index, void* out))
{
    if (!g_ready.load(std::memory_order_acquire))
        return -1;
    ShareBoard* board = g_bt_board;
    // Does not wait: a busy board gives its error straight back and the caller may ask again.
    int32_t rc = sharebrd_try_lock_consumer(board, nullptr);
    if (rc != 0)
        return rc;
    rc = TM_ERR_INVALID_TASK_ID;
    for (const TmBtRow& row : g_bt_rows) {
        if (row.task_id == id) {
            // Runs with the consumer side held, which keeps tm_bt_table_remove from taking the row
            // and its table away during the copy. The callback should be brief and must not keep
            // the row pointer.
            rc = copy(&row, index, out);
            break;
        }
    }
    sharebrd_unlock_consumer(board);
    return rc;
}

ShareBoard* tm_bt_table_board()
{
    return g_bt_board;
}
