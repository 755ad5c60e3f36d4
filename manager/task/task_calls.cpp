// The task manager's handlers of the public task calls (manager thread).
#include "base/text/codec.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent_status.h"
#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/store/task_store.h"
#include "manager/task/task_manager.h"
#include "manager/task/task_manager_internal.h"
#include "manager/task/task_status.h"

#include <cstring>

using namespace taskmgr_detail;

namespace {

constexpr uint32_t kIdsWaitMs = 10000;  // qvm_get_task_ids waits this long for a load

// The task, or the call's refusal: QVM_BUSY while loading, INVALID_TASK_ID for an unknown id.
int32_t task_for_call(uint32_t task_id, ManagerTask** task)
{
    *task = nullptr;
    // Asked before the lookup, so during a load even an unknown id gets QVM_BUSY and the id map is
    // not consulted.
    if (g_tm.loading.load())
        return QVM_BUSY;
    *task = taskmgr_find(task_id);
    return *task != nullptr ? 0 : int32_t{INVALID_TASK_ID};
}

// Copies a text of at most size - 1 bytes, terminated; false when there is none.
bool copy_out(const char* text, size_t length, char* out, size_t size)
{
    if (text == nullptr)
        return false;
    // The length bounds a text that may lack a terminator, and an earlier zero byte ends it. A
    // text of 300 bytes for a buffer of 256 is cut to 255 plus the terminator; an empty text
    // counts as present and gives true.
    size_t n = strnlen(text, length);
    if (n >= size)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

const char* url_of(ManagerTask* task)
{
    if (TaskFullRecord* full = task_full_record(task))
        return full->url;
    return task->info->url_length != 0 ? task_store_read_url(task) : nullptr;
}

// The sub-file record at the position of the task's selection (memory, running cache, store).
bool sub_file_at(ManagerTask* task, uint32_t file_index, uint32_t position, BtSubFileRecord* out)
{
    // The position indexes the array unchecked, so it must come from task_record_find_bt_file for
    // this same task.
    if (TaskFullRecord* full = task_full_record(task)) {
        *out = full->sub_files[position];
        return true;
    }
    // The cache is searched by torrent index, because its slots are in no selection order. A file
    // without a slot falls through to its stored record.
    if (task->bt_cache != nullptr) {
        for (const BtSubFileRecord& r : task->bt_cache->slots) {
            if (r.file_index == file_index) {
                *out = r;
                return true;
            }
        }
    }
    const BtSubFileRecord* stored = task_store_read_bt_file(task, position);
    if (stored == nullptr)
        return false;
    *out = *stored;
    return true;
}

}  // namespace

int32_t taskmgr_fill_info(ManagerTask* task, QvmTaskInfo* info)
{
    const TaskInfoBlock* b = task->info;
    *info = QvmTaskInfo{};
    info->task_id = b->task_id;
    info->state = task_record_get_state(task);
    info->kind = task_record_get_kind(task);
    info->deleted = (b->flags & QVM_FLAG_DELETED) != 0 ? 1 : 0;
    info->play = (b->flags & QVM_FLAG_PLAY) != 0 ? 1 : 0;
    info->file_size = b->file_size;
    info->downloaded = b->downloaded;
    info->start_time = b->start_time;
    info->end_time = b->stop_time;
    info->failure_code = b->error_code;
    info->sub_file_count = b->bt_file_count;
    uint8_t folder_length = b->folder_length;
    uint8_t name_length = b->name_length;
    // A name that is not final is not reported: file_name stays empty from the reset above, and
    // that is no error.
    bool name_final = (b->flags & QVM_FLAG_NAME_FINAL) != 0;
    if (!copy_out(task_record_get_folder(task), folder_length, info->save_folder, sizeof info->save_folder))
        return INVALID_FILE_PATH;
    if (name_final && !copy_out(task_record_get_name(task), name_length, info->file_name, sizeof info->file_name))
        return INVALID_FILE_NAME;
    return 0;
}

int32_t taskmgr_handle_create(const QvmCreateTaskParam* param, uint32_t* task_id)
{
    *task_id = 0;
    // While the stored tasks are loading, the request goes to taskmgr_create_pending instead, so a
    // create is not refused with QVM_BUSY like the calls that go through task_for_call.
    int32_t rc = g_tm.loading.load() ? taskmgr_create_pending(param, task_id) : taskmgr_create(param, 0, task_id);
    if (rc != 0)
        return rc;
    if (!param->start_paused && !g_tm.loading.load())
        (void)g_tm.env->network_ready();
    g_tm.env->arm_pass();
    return 0;
}

int32_t taskmgr_handle_start(uint32_t task_id)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    uint32_t state = task_record_get_state(task);
    if (state != QVM_TASK_PAUSED && state != QVM_TASK_FAILED)
        return INVALID_TASK_STATE;
    // The task must be in the order list before it starts; if it cannot be appended, the call ends
    // with its state unchanged.
    if (!in_order(task)) {
        int32_t rc = append_order(task);
        if (rc != 0)
            return rc;
    }
    // A result of 0 does not prove that the task runs: when the engine refuses the creation or the
    // start, task_record_start_task still returns 0 and leaves the outcome in the task's state and
    // error code.
    int32_t rc = task_record_start_task(task);
    if (rc == TASK_START_DEFERRED)
        return 0;  // waiting; the pass starts it once the connection and a slot are there
    if (rc == 0)
        g_tm.env->arm_pass();
    return rc;
}

int32_t taskmgr_handle_pause(uint32_t task_id)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    // A waiting task is paused on the spot. A running one is only flagged, so the call returns 0
    // while the state still reads running, until the manager's pass stops it.
    switch (task_record_get_state(task)) {
    case QVM_TASK_WAITING:
        (void)task_record_stop_task(task);
        break;
    case QVM_TASK_RUNNING:
        task->pause_requested = 1;
        g_tm.pause_pending = true;
        break;
    default:
        return INVALID_TASK_STATE;
    }
    g_tm.env->arm_pass();
    return 0;
}

int32_t taskmgr_handle_delete(uint32_t task_id, int32_t delete_file)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    // The engine task has to go first: task_record_delete_task removes files and frees the task
    // object without stopping anything in the engine, and the engine task's id would be lost with
    // it.
    if (task->engine_task != 0)
        (void)task_record_stop_task(task);
    // The task is freed whatever this returns, so it must not be touched afterwards. An error
    // means that the stored record could not be marked as deleted.
    int32_t rc = task_record_delete_task(task, delete_file != 0 ? 1 : 0);
    g_tm.env->arm_pass();
    return rc;
}

int32_t taskmgr_handle_rename(uint32_t task_id, const char* name, uint32_t length)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    // The kind is checked before the state, so a BT task gets INVALID_TASK_TYPE even when
    // unfinished. The file is moved on disk under its recorded name, which is why only a succeeded
    // task qualifies.
    if (!task_ops(task)->single_file)
        return INVALID_TASK_TYPE;
    if (task_record_get_state(task) != QVM_TASK_SUCCEEDED)
        return INVALID_TASK_STATE;
    return task_record_rename_file(task, name, length);
}

int32_t taskmgr_handle_info(uint32_t task_id, QvmTaskInfo* info)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    return taskmgr_fill_info(task, info);
}

int32_t taskmgr_handle_url(uint32_t task_id, char* buffer)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    // This check must come before url_length is used: for a BT task that field is the number of
    // selected sub-files, not the length of a text.
    if (!task_ops(task)->has_url)
        return INVALID_TASK_TYPE;
    // The buffer must hold QVM_URL_RESULT_SIZE bytes; a longer URL is cut to fit without an error.
    return copy_out(url_of(task), task->info->url_length, buffer, QVM_URL_RESULT_SIZE) ? 0 : int32_t{INVALID_URL};
}

int32_t taskmgr_handle_cid(uint32_t task_id, char* buffer)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    const TaskKindOps* ops = task_ops(task);
    // Two different refusals: a kind without a content id function gives INVALID_TASK_TYPE, while
    // a task that has no id to give at present gives INVALID_TCID.
    if (ops->content_id == nullptr)
        return INVALID_TASK_TYPE;
    const uint8_t* cid = ops->content_id(task);
    if (cid == nullptr)
        return INVALID_TCID;
    (void)hex_encode(cid, TASK_KEY_BYTES, buffer, 2 * TASK_KEY_BYTES);
    // The buffer needs two digits for each key byte plus this terminator.
    buffer[2 * TASK_KEY_BYTES] = '\0';
    return 0;
}

int32_t taskmgr_handle_seed_path(uint32_t task_id, char* buffer)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    if (!task_ops(task)->sub_files)
        return INVALID_TASK_TYPE;
    // For kinds with sub-files, referer_length is the length of the seed path. If it is 0 and the
    // parts are not in memory, the path stays null and the call ends with INVALID_SEED_FILE.
    const char* path = nullptr;
    if (TaskFullRecord* full = task_full_record(task))
        path = full->seed_path;
    else if (task->info->referer_length != 0)
        path = task_store_read_seed_path(task);
    return copy_out(path, task->info->referer_length, buffer, QVM_SEED_RESULT_SIZE) ? 0 : int32_t{INVALID_SEED_FILE};
}

int32_t taskmgr_handle_bt_file(uint32_t task_id, uint32_t index, QvmBtFileInfo* info)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    if (!task_ops(task)->sub_files)
        return INVALID_TASK_TYPE;
    uint32_t position = 0;
    // Turns the torrent index into the position in the selection that sub_file_at needs; on
    // failure info is left as it was.
    if (int32_t rc = task_record_find_bt_file(task, index, &position); rc != 0)
        return rc;
    BtSubFileRecord r{};
    if (!sub_file_at(task, index, position, &r))
        return INVALID_TASK_INFO;
    info->file_index = r.file_index;
    info->valid = 1;
    info->state = r.status;
    info->file_size = r.file_size;
    info->downloaded = r.downloaded;
    info->failure_code = r.error_code;
    return 0;
}

int32_t taskmgr_handle_user_data(uint32_t task_id, void* buffer, uint32_t* length)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    if ((task->info->flags & QVM_FLAG_HAS_USER_DATA) == 0)
        return INVALID_USER_DATA;
    uint32_t stored = task->info->user_data_length;
    // The room asked for is that of the whole stored blob, not just of the text in it. With 40
    // bytes stored and a length of 32, the length becomes 40 and nothing is copied; a null buffer
    // asks for the size in the same way.
    if (buffer == nullptr || *length < stored) {
        *length = stored;
        return NOT_ENOUGH_BUFFER;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The caller's buffer doubles as work space: the whole blob is read into it, then the text
    // inside is found.
    int32_t rc = task_record_get_user_data(task, bytes, stored);
    if (rc != 0)
        return rc;
    const uint8_t* text = nullptr;
    uint32_t text_length = 0;
    rc = task_record_user_data_text(bytes, stored, &text, &text_length);
    if (rc != 0)
        return rc;
    // Source and target lie in the same buffer and may overlap, so memcpy would not do here.
    std::memmove(bytes, text, text_length);
    bytes[text_length] = 0;
    return 0;
}

int32_t taskmgr_handle_ids(uint32_t state, uint32_t* ids, uint32_t* count)
{
    // Unlike the other calls, this one waits for a load, in steps of one, and gives up with
    // QVM_BUSY after kIdsWaitMs steps, leaving the count untouched.
    for (uint32_t waited = 0; g_tm.loading.load(); ++waited) {
        if (waited >= kIdsWaitMs)
            return QVM_BUSY;
        (void)vz_sleep(1);
    }
    uint32_t room = ids != nullptr ? *count : 0;
    uint32_t found = 0;
    // With no task running, a query for running tasks skips the walk through the whole id map.
    if (state != QVM_TASK_RUNNING || g_tm.running_count > 0) {
        for (SetNode* s = set_first(&g_tm.ids); s != set_end(&g_tm.ids); s = set_next(&g_tm.ids, s)) {
            auto* task = static_cast<ManagerTask*>(map_pair_of(s)->value);
            if (task_record_get_state(task) != state)
                continue;
            if (found < room)
                ids[found] = task->info->task_id;
            // Counting goes on past the room. With room for 2 and 3 matches, two ids are written,
            // the count becomes 3 and the call returns NOT_ENOUGH_BUFFER, so the caller can retry
            // with enough space.
            ++found;
        }
    }
    bool fits = found <= room || (ids == nullptr && found == 0);
    *count = found;
    return fits ? 0 : int32_t{NOT_ENOUGH_BUFFER};
}

// The count is set once the load is over, even when the load's failure is then returned; a
// load_failure of QVM_BUSY stands for no failure and gives 0.
int32_t taskmgr_handle_unreadable(uint32_t* count)
{
    if (g_tm.loading.load())
        return QVM_BUSY;
    *count = g_tm.unreadable;
    // A load that failed is shown as what stopped it.
    return g_tm.load_failure != QVM_BUSY ? g_tm.load_failure : 0;
}

int32_t taskmgr_handle_add_resource(uint32_t task_id, const QvmTaskResource* resource)
{
    ManagerTask* task = nullptr;
    if (int32_t rc = task_for_call(task_id, &task); rc != 0)
        return rc;
    // The resource is kept in the task's user data. A running engine task also gets it at once;
    // otherwise it is handed over with the stored ones when the task next starts.
    return task_record_add_resource(task, resource);
}

int32_t taskmgr_handle_find(const QvmTaskLookup* lookup, uint32_t* task_id)
{
    // There is no task id here for task_for_call, so the load check is made directly.
    if (g_tm.loading.load())
        return QVM_BUSY;
    const TaskKindOps* ops = task_kind_ops(lookup->kind);
    if (ops->lookup_key == nullptr)
        return INVALID_TASK_TYPE;
    TaskKey key{};
    int32_t rc = ops->lookup_key(lookup, &key);
    if (rc != 0)
        return rc;
    // The search reports a hit as 1, not 0; any other result becomes INVALID_TASK.
    return task_record_find_by_key(lookup->kind, &key, task_id) == 1 ? 0 : int32_t{INVALID_TASK};
}
