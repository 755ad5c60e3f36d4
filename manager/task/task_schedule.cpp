// The task manager's scheduler: the running table, the scheduling pass (refresh from the engine's
// snapshots, reaping, starting waiting tasks), trimming, the resume and order lists, saving and
// reporting.
#include "base/device/device_info.h"
#include "base/memory/pool.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/play/play_list.h"
#include "manager/store/task_store.h"
#include "manager/task/task_manager.h"
#include "manager/task/task_manager_internal.h"
#include "manager/task/task_status.h"

#include <algorithm>
#include <cstring>

using namespace taskmgr_detail;

namespace {

constexpr int kTableTries = 3;       // checks of the busy mark before giving up
constexpr int kWriteBackTries = 11;  // the refresh's write-back waits longer
constexpr uint32_t kProgressMarkEvery = 15;

RunningSlot* slot_of(const ManagerTask* task)
{
    for (RunningSlot& s : g_tm.slots) {
        if (s.task_id != 0 && s.task == task)
            return &s;
    }
    return nullptr;
}

// A private copy of the table (false when it stayed busy).
bool copy_table(RunningSlot (&copy)[TASKMGR_SLOTS], int tries)
{
    if (!take_busy(tries))
        return false;
    std::memcpy(copy, g_tm.slots, sizeof copy);
    release_busy();
    return true;
}

// The task leaves the table and the engine; it keeps the state it has.
void take_out_of_engine(ManagerTask* task)
{
    uint32_t state = task_record_get_state(task);
    (void)task_record_stop_task(task);  // paused, pause mark and BT cache cleared
    if (state != QVM_TASK_RUNNING)
        task_record_set_state(task, state);
}

// The bytes a task has by its snapshot: while it runs, what the engine received (buffered or
// written); once it succeeded, the whole file; once it failed, what reached the disk (bytes still
// in buffers are lost with the failure, and a resume starts from the written ones). The refresh
// never lets a running task's count go below the one it showed (see there).
uint64_t bytes_done(const EngineTaskInfo& e, uint64_t file_size)
{
    switch (e.state) {
    case TASK_STATE_SUCCEEDED:
        return file_size != 0 ? file_size : std::max(e.received_bytes, e.written_bytes);
    case TASK_STATE_FAILED:
        return e.written_bytes;
    default:
        return std::max(e.received_bytes, e.written_bytes);
    }
}

// The engine-wide download rate: the bytes the engine's sockets received since the oldest sample
// of the window, over the time since it. A new sample at every pass while the engine runs (also
// before any task runs, so that a task's first pass shows its speed); the samples start again
// whenever the engine is not running, and when the count went back (the engine's counts started
// again between two passes: the growth since the older samples would read as almost 4 G). 0
// until two samples are there.
uint32_t engine_rate()
{
    SpeedSamples* s = &g_tm.traffic;
    uint32_t received = 0;
    if (g_tm.env->received_total == nullptr || !g_tm.env->engine_running() ||
        g_tm.env->received_total(&received) != 0) {
        s->count = 0;
        return 0;
    }
    // Compared as a difference: the count wraps past 4 G on a long run, a growth of half of that
    // between two passes is none.
    if (s->count > 0 && received - s->bytes[s->count - 1] >= 0x80000000u)
        s->count = 0;
    uint32_t now = 0;
    vz_get_tick_count(&now);
    if (s->count == TASKMGR_SPEED_SAMPLES) {
        std::memmove(s->tick, s->tick + 1, sizeof s->tick[0] * (TASKMGR_SPEED_SAMPLES - 1));
        std::memmove(s->bytes, s->bytes + 1, sizeof s->bytes[0] * (TASKMGR_SPEED_SAMPLES - 1));
        --s->count;
    }
    s->tick[s->count] = now;
    s->bytes[s->count] = received;
    ++s->count;
    // The oldest sample that keeps the window full (ticks and counts compared as differences:
    // both wrap).
    uint32_t first = 0;
    while (first + 1 < s->count && now - s->tick[first + 1] >= TASKMGR_SPEED_WINDOW_MS)
        ++first;
    if (first > 0) {
        std::memmove(s->tick, s->tick + first, sizeof s->tick[0] * (s->count - first));
        std::memmove(s->bytes, s->bytes + first, sizeof s->bytes[0] * (s->count - first));
        s->count -= first;
    }
    uint32_t span = now - s->tick[0];
    if (s->count < 2 || span == 0)
        return 0;
    uint64_t speed = uint64_t{received - s->bytes[0]} * 1000 / span;
    return speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
}

// The running tasks' speeds: the engine-wide rate shared out by the engine's own estimates (its
// pipes' speeds, which read low, most with a speed limit, and 0 while the pipes start), or evenly
// among the tasks with pipes while no estimate is there. Slots whose snapshot could not be read
// (weight UINT32_MAX) keep what they showed.
void share_rate(RunningSlot* slots, const uint32_t* weight, const bool* piped, uint32_t rate)
{
    uint64_t total = 0;
    uint32_t with_pipes = 0;
    uint32_t read = 0;
    for (uint32_t i = 0; i < TASKMGR_SLOTS; ++i) {
        if (slots[i].task_id == 0 || weight[i] == UINT32_MAX)
            continue;
        total += weight[i];
        with_pipes += piped[i] ? 1 : 0;
        ++read;
    }
    for (uint32_t i = 0; i < TASKMGR_SLOTS; ++i) {
        if (slots[i].task_id == 0 || weight[i] == UINT32_MAX)
            continue;
        uint64_t share = 0;
        if (total > 0)
            share = uint64_t{rate} * weight[i] / total;
        else if (with_pipes > 0)
            share = piped[i] ? rate / with_pipes : 0;
        else
            share = rate / read;
        slots[i].live.speed = static_cast<uint32_t>(share);
    }
}

// Refreshing the running table from the engine's snapshots.
int32_t refresh()
{
    uint32_t rate = engine_rate();
    if (g_tm.running_count == 0)
        return 0;
    RunningSlot copy[TASKMGR_SLOTS];
    if (!copy_table(copy, 1))
        return RUNNING_TASK_LOCK_CRASH;
    uint32_t weight[TASKMGR_SLOTS];
    bool piped[TASKMGR_SLOTS] = {};
    for (uint32_t i = 0; i < TASKMGR_SLOTS; ++i) {
        RunningSlot& s = copy[i];
        weight[i] = UINT32_MAX;
        if (s.task_id == 0)
            continue;
        ManagerTask* task = s.task;
        EngineTaskInfo e{};
        if (g_tm.env->snapshot(s.engine_task, &e) != 0)
            continue;
        // The engine's four pipe counts: working and connecting server pipes, working and
        // connecting peer pipes.
        weight[i] = e.total_speed;
        piped[i] = e.working_server_pipes + e.connecting_server_pipes + e.working_peer_pipes +
                       e.connecting_peer_pipes >
                   0;
        s.live.connections = e.working_server_pipes + e.connecting_server_pipes + e.working_peer_pipes +
                             e.connecting_peer_pipes;
        s.live.resources_a = e.working_server_pipes + e.working_peer_pipes;
        s.live.resources_b = e.connecting_server_pipes + e.connecting_peer_pipes;
        if (e.file_size != 0 && e.file_size != task->info->file_size) {
            s.live.file_size = e.file_size;
            task_record_set_file_size(task, e.file_size);
        }
        uint64_t done = bytes_done(e, task->info->file_size);
        // A resumed task starts from what its state file kept: below what it showed when it
        // stopped, whose pipes and buffers held bytes the stop dropped (4.7M paused came back as
        // 4.5M). Those are fetched again under the count shown, which stands until the engine
        // passes it; only a failure shows less, what reached the disk.
        if (e.state != TASK_STATE_FAILED && done < s.live.downloaded)
            done = s.live.downloaded;
        bool ended = e.state == TASK_STATE_SUCCEEDED || e.state == TASK_STATE_FAILED;
        if (done != s.live.downloaded || (ended && done != task->info->downloaded)) {
            s.live.downloaded = done;
            bool mark = ended || ++s.progress_count >= kProgressMarkEvery;
            if (mark)
                s.progress_count = 0;
            task_record_set_downloaded(task, done, mark ? 1 : 0);
        }
        if (e.file_status == 1) {
            // Each run: a run may number the name (another download held it), also of a task
            // whose name was confirmed by an earlier run.
            if (s.name_followed == 0 && task_record_take_engine_name(task) == 0)
                s.name_followed = 1;
            if ((task->info->flags & QVM_FLAG_CID_KNOWN) == 0)
                (void)task_record_fetch_cid(task);  // for the kinds whose engine finds it
        }
        if (e.state == TASK_STATE_SUCCEEDED && s.live.state != QVM_TASK_SUCCEEDED) {
            s.live.state = QVM_TASK_SUCCEEDED;
            g_tm.reap_needed = true;
            task_record_set_state(task, QVM_TASK_SUCCEEDED);
        } else if (e.state == TASK_STATE_FAILED && s.live.state != QVM_TASK_FAILED) {
            g_tm.reap_needed = true;
            if ((task->info->flags & QVM_FLAG_NAME_FINAL) == 0 && task->info->name_length != 0) {
                task->info->flags |= QVM_FLAG_NAME_FINAL;
                task_record_mark_dirty(task, TASK_DIRTY_FLAGS);
            }
            s.live.state = QVM_TASK_FAILED;
            task_record_set_error(task, e.failure_code);
            task_record_set_state(task, QVM_TASK_FAILED);
        }
    }
    share_rate(copy, weight, piped, rate);
    if (!take_busy(kWriteBackTries))
        return RUNNING_TASK_LOCK_CRASH;
    std::memcpy(g_tm.slots, copy, sizeof copy);
    release_busy();
    for (RunningSlot& s : copy) {
        if (s.task_id != 0)
            (void)task_record_update_bt_files(s.task);  // tasks with sub-files follow them
    }
    return 0;
}

// Takes finished, failed and pause-marked tasks out of the engine.
int32_t reap()
{
    if (!g_tm.reap_needed && !g_tm.pause_pending)
        return 0;
    RunningSlot copy[TASKMGR_SLOTS];
    if (!copy_table(copy, 1))
        return RUNNING_TASK_LOCK_CRASH;
    for (RunningSlot& s : copy) {
        if (s.task_id == 0)
            continue;
        ManagerTask* task = s.task;
        bool paused = task->pause_requested != 0;
        if (s.live.state != QVM_TASK_SUCCEEDED && s.live.state != QVM_TASK_FAILED && !paused)
            continue;
        take_out_of_engine(task);
        if (s.live.state == QVM_TASK_SUCCEEDED) {
            leave_order(task);
        } else if (paused && s.live.state == QVM_TASK_RUNNING) {
            task_record_set_state(task, QVM_TASK_PAUSED);
        }
        if (s.live.state == QVM_TASK_FAILED && task->info->error_code == TASKMGR_FAILED_RESTART_CODE &&
            !g_tm.restart_failed && g_tm.env->failed_auto_restart())
            g_tm.restart_failed = true;
    }
    g_tm.reap_needed = false;
    g_tm.pause_pending = false;
    return 0;
}

// Walks the order list from the front over the tasks in state (with the failure code when it is
// not 0) and starts them while the table has room; true when the walk completed.
bool start_in_order(uint32_t state, uint32_t failure)
{
    for (ListNode* n = list_first(&g_tm.order); n != list_end(&g_tm.order);) {
        auto* task = static_cast<ManagerTask*>(n->data);
        n = n->next;  // a start may take the task out of the list
        if (task_record_get_state(task) != state || (failure != 0 && task->info->error_code != failure))
            continue;
        if (table_full())
            return false;
        if (task_record_start_task(task) == TASK_START_DEFERRED)
            return false;
    }
    return true;
}

void start_waiting()
{
    if ((!g_tm.start_waiting && !g_tm.restart_failed) || table_full())
        return;
    if (g_tm.start_waiting && start_in_order(QVM_TASK_WAITING, 0))
        g_tm.start_waiting = false;
    if (g_tm.restart_failed && start_in_order(QVM_TASK_FAILED, TASKMGR_FAILED_RESTART_CODE))
        g_tm.restart_failed = false;
}

void restart_resume_list()
{
    const uint32_t* ids = task_store_read_resume_list();
    uint32_t copy[TASK_STORE_RESUME_COUNT] = {};
    if (ids != nullptr)
        std::memcpy(copy, ids, sizeof copy);
    for (uint32_t id : copy) {
        ManagerTask* task = id != 0 ? taskmgr_find(id) : nullptr;
        if (task == nullptr || task->engine_task != 0)
            continue;
        uint32_t state = task_record_get_state(task);
        if (state == QVM_TASK_SUCCEEDED || state == QVM_TASK_DELETED)
            continue;
        (void)task_record_start_task(task);
    }
    g_tm.resume_done = true;
}

void report(ManagerTask* task)
{
    if (g_tm.env->notify == nullptr)
        return;
    QvmTaskInfo info{};
    if (taskmgr_fill_info(task, &info) == 0)
        g_tm.env->notify(task->info->task_id, &info);
}

// A failed check of the store: the store is rewritten from memory; tasks whose parts could be had
// from nowhere are dropped and reported as deleted.
int32_t rewrite_store()
{
    uint32_t count = taskmgr_count();
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(ManagerTask*) * (count + 1), &block);
    if (rc != 0)
        return rc;
    auto** tasks = static_cast<ManagerTask**>(block);
    uint32_t n = 0;
    for (SetNode* s = set_first(&g_tm.ids); s != set_end(&g_tm.ids); s = set_next(&g_tm.ids, s))
        tasks[n++] = static_cast<ManagerTask*>(map_pair_of(s)->value);
    uint32_t lost = 0;
    rc = task_store_rewrite_all(tasks, n, &lost);
    for (uint32_t i = 0; rc == 0 && lost > 0 && i < n; ++i) {
        ManagerTask* task = tasks[i];
        if (task->record_offset != 0)
            continue;
        uint32_t id = task->info->task_id;
        uint32_t kind = task_record_get_kind(task);
        KV_TRACE(TRACE_TASK, "task %u lost: its record could not be rewritten", id);
        if (task->engine_task != 0)
            (void)task_record_stop_task(task);
        (void)task_record_delete_task(task, 0);
        if (g_tm.env->notify != nullptr) {
            QvmTaskInfo info{};
            info.task_id = id;
            info.kind = kind;
            info.state = QVM_TASK_DELETED;
            info.deleted = 1;
            info.failure_code = INVALID_TASK;
            g_tm.env->notify(id, &info);
        }
    }
    (void)pool_free(tasks);
    return rc;
}

}  // namespace

namespace taskmgr_detail {

bool take_busy(int tries)
{
    for (int i = 0; i < tries; ++i) {
        if (!g_tm.busy.exchange(true, std::memory_order_acquire))
            return true;
        if (i + 1 < tries)
            (void)vz_sleep(1);
    }
    KV_TRACE(TRACE_TASK, "running table busy after %d tries", tries);
    return false;
}

void release_busy()
{
    g_tm.busy.store(false, std::memory_order_release);
}

// The play-while-downloading tasks count against the limit too.
bool table_full()
{
    return g_tm.running_count + play_list_count() >= g_tm.setup.running_limit;
}

int32_t add_running(ManagerTask* task)
{
    if (!take_busy(kTableTries))
        return RUNNING_TASK_LOCK_CRASH;
    RunningSlot* free_slot = nullptr;
    for (RunningSlot& s : g_tm.slots) {
        if (s.task_id == 0) {
            free_slot = &s;
            break;
        }
    }
    if (free_slot == nullptr) {
        release_busy();
        return TOO_MANY_RUNNING_TASKS;
    }
    *free_slot = RunningSlot{};
    free_slot->task_id = task->info->task_id;
    free_slot->engine_task = task->engine_task;
    free_slot->task = task;
    free_slot->live.state = QVM_TASK_RUNNING;
    free_slot->live.kind = task_record_get_kind(task);
    free_slot->live.file_size = task->info->file_size;
    free_slot->live.downloaded = task->info->downloaded;
    ++g_tm.running_count;
    release_busy();
    g_tm.running_changed = true;
    return 0;
}

void remove_running(ManagerTask* task)
{
    if (g_tm.running_count == 0 || slot_of(task) == nullptr)
        return;
    if (!take_busy(kTableTries)) {
        KV_TRACE(TRACE_TASK, "task %u: running slot not cleared", task->info->task_id);
        return;
    }
    if (RunningSlot* s = slot_of(task)) {
        *s = RunningSlot{};
        --g_tm.running_count;
    }
    release_busy();
    g_tm.running_changed = true;
}

void save_resume_list(bool clear_done)
{
    if (g_tm.env->engine_running() && g_tm.running_changed && !store_held()) {
        uint32_t ids[TASK_STORE_RESUME_COUNT] = {};
        if (take_busy(kTableTries)) {
            for (uint32_t i = 0; i < TASKMGR_SLOTS; ++i)
                ids[i] = g_tm.slots[i].task_id;
            release_busy();
            int32_t rc = task_store_write_resume_list(ids);
            if (rc == 0)
                g_tm.running_changed = false;
            else
                KV_TRACE(TRACE_TASK, "resume list not written: %s", status_name(rc));
        }
    }
    if (clear_done)
        g_tm.resume_done = false;
}

int32_t save_order()
{
    if (!g_tm.order_changed || store_held())
        return 0;
    uint32_t count = list_size(&g_tm.order);
    uint32_t* ids = nullptr;
    int32_t rc = alloc_ids(count, &ids);
    if (rc != 0)
        return rc;
    uint32_t i = 0;
    for (ListNode* n = list_first(&g_tm.order); n != list_end(&g_tm.order); n = n->next)
        ids[i++] = static_cast<ManagerTask*>(n->data)->info->task_id;
    rc = task_store_write_order_list(count, ids);
    if (ids != nullptr)
        (void)pool_free(ids);
    if (rc == 0)
        g_tm.order_changed = false;
    return rc;
}

}  // namespace taskmgr_detail

void taskmgr_schedule_pass()
{
    if (!g_tm.ready || g_tm.loading.load() || g_tm.pass_running)
        return;
    g_tm.pass_running = true;
    end_loading(false);
    if (store_held()) {
        // The list is read again now and then: until a load completes the store is left alone.
        uint32_t now = 0;
        (void)vz_get_tick_count(&now);
        if (now - g_tm.load_tried >= TASKMGR_LOAD_RETRY_MS) {
            g_tm.load_tried = now;
            taskmgr_load_now();
        }
        if (store_held()) {
            make_held();  // refused: reported to the caller
            g_tm.pass_running = false;
            return;
        }
        KV_TRACE(TRACE_TASK, "task list loaded again after a failed load: %u tasks", taskmgr_count());
    }
    make_held();
    if (int32_t rc = refresh(); rc != 0)
        KV_TRACE(TRACE_TASK, "running table not refreshed: %s", status_name(rc));
    if (int32_t rc = reap(); rc != 0)
        KV_TRACE(TRACE_TASK, "running tasks not reaped: %s", status_name(rc));
    if (g_tm.env->connected()) {
        if (g_tm.setup.auto_start && !g_tm.resume_done)
            restart_resume_list();
        g_tm.reporting = true;
        start_waiting();
    }
    save_resume_list(false);
    if (int32_t rc = save_order(); rc != 0)
        KV_TRACE(TRACE_TASK, "order list not written: %s", status_name(rc));
    if (int32_t rc = taskmgr_save(); rc != 0)
        KV_TRACE(TRACE_TASK, "tasks not saved: %s", status_name(rc));
    (void)task_store_close(false);
    // Idle work: a compaction while nothing runs, then the list is read again.
    if (g_tm.running_count == 0 && task_store_needs_compaction()) {
        int32_t rc = taskmgr_close();
        g_tm.loading.store(true);
        if (rc == 0)
            rc = task_store_compact();
        if (rc != 0)
            KV_TRACE(TRACE_TASK, "store not compacted: %s", status_name(rc));
        taskmgr_load_now();
    }
    g_tm.pass_running = false;
}

int32_t taskmgr_copy_running_info(uint32_t task_id, QvmRunningInfo* info)
{
    if (g_tm.loading.load())
        return QVM_BUSY;
    if (!take_busy(kTableTries))
        return RUNNING_TASK_LOCK_CRASH;
    int32_t rc = INVALID_TASK_ID;
    for (const RunningSlot& s : g_tm.slots) {
        if (s.task_id != 0 && s.task_id == task_id) {
            *info = s.live;
            rc = 0;
            break;
        }
    }
    release_busy();
    return rc;
}

int32_t taskmgr_sum_speed(uint32_t* speed)
{
    *speed = 0;
    if (g_tm.loading.load())
        return QVM_BUSY;
    if (g_tm.running_count == 0)
        return 0;
    if (!take_busy(kTableTries))
        return RUNNING_TASK_LOCK_CRASH;
    for (const RunningSlot& s : g_tm.slots) {
        if (s.task_id != 0)
            *speed += s.live.speed;
    }
    release_busy();
    return 0;
}

int32_t taskmgr_set_max_running(int32_t limit)
{
    if (limit <= 0)
        return INVALID_ARGUMENT;
    g_tm.setup.running_limit = static_cast<uint32_t>(limit);
    if (g_tm.loading.load())
        return 0;
    // Trimming: the running tasks nearest the end of the list go back to waiting.
    for (ListNode* n = list_last(&g_tm.order); n != list_end(&g_tm.order) && g_tm.running_count > g_tm.setup.running_limit;) {
        auto* task = static_cast<ManagerTask*>(n->data);
        n = n->prev;
        if (task->engine_task == 0)
            continue;
        take_out_of_engine(task);
        task_record_set_state(task, QVM_TASK_WAITING);
    }
    return 0;
}

int32_t taskmgr_resume()
{
    if (g_tm.loading.load())
        return QVM_BUSY;
    restart_resume_list();
    return taskmgr_save();
}

uint32_t taskmgr_running_count()
{
    return g_tm.running_count;
}

int32_t taskmgr_save()
{
    // After a load that failed the list does not mirror the store: nothing of it is written (the
    // verify would fail, and the rewrite from it would lose every task the load could not bring
    // in).
    if (!g_tm.tasks_changed || store_held())
        return 0;
    int32_t rc = task_store_verify(taskmgr_count(), store_lookup, nullptr);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "task store failed its check (%s): rewritten from memory", status_name(rc));
        rc = rewrite_store();
        if (rc != 0) {
            KV_TRACE(TRACE_TASK, "task store not rewritten: %s", status_name(rc));
            return INVALID_TASK;
        }
    }
    if (int32_t backup = task_store_backup(); backup != 0)
        KV_TRACE(TRACE_TASK, "task store backup: %s", status_name(backup));
    int32_t first = 0;
    for (SetNode* s = set_first(&g_tm.ids); s != set_end(&g_tm.ids); s = set_next(&g_tm.ids, s)) {
        auto* task = static_cast<ManagerTask*>(map_pair_of(s)->value);
        if (task->dirty == 0)
            continue;
        bool state_changed = (task->dirty & (TASK_DIRTY_STATE | TASK_DIRTY_DELETED)) != 0;
        rc = task_store_update_info(task);
        if (rc != 0) {
            KV_TRACE(TRACE_TASK, "task %u not saved: %s", task->info->task_id, status_name(rc));
            if (first == 0)
                first = rc;
            continue;
        }
        if (state_changed && g_tm.reporting)
            report(task);
    }
    if (first == 0)
        g_tm.tasks_changed = false;
    return first;
}
