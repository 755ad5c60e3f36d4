// The task record's side of the engine: creating and starting engine tasks, stopping, deleting,
// names, content ids and added resources.
#include "manager/task/task_record.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/hash/crc16.h"
#include "base/memory/pool.h"
#include "base/text/number.h"
#include "base/text/string_hash.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent_status.h"
#include "engine/data_manager_status.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/names/own_files.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"
#include "manager/task/task_status.h"

#include <cstring>

namespace task_record_detail {

int32_t keep(const char* from, PartText* out, int32_t missing)
{
    size_t n = from ? strlen(from) : 0;
    if (!from || n >= sizeof out->text)
        return missing;
    memcpy(out->text, from, n + 1);
    out->length = static_cast<uint32_t>(n);
    return VZ_OK;
}

int32_t keep_place(ManagerTask* task, TaskPlace* place)
{
    int32_t kept = keep(task_record_get_folder(task), &place->folder, INVALID_FILE_PATH);
    if (kept == VZ_OK)
        kept = keep(task_record_get_name(task), &place->name, INVALID_FILE_NAME);
    return kept;
}

bool resume_missing(int32_t rc)
{
    return rc == DT_ERR_CFG_FILE_NOT_EXIST || rc == DATA_MANAGER_RESUME_FAILED;
}

}  // namespace task_record_detail

using namespace task_record_detail;

namespace {

// The resource of an element's bytes with live pointers into them; false when it is unusable.
bool element_resource(const uint8_t* bytes, size_t length, ServerResourceInfo* out)
{
    if (length < TASK_RESOURCE_HEAD)
        return false;
    TaskResourceHead h{};
    task_layout_get_resource_head(bytes, &h);
    if (h.resource_kind != 0 || h.url_length == 0 || task_layout_resource_size(&h) > length)
        return false;
    const char* text = reinterpret_cast<const char*>(bytes + TASK_RESOURCE_HEAD);
    *out = ServerResourceInfo{h.resource_kind, h.file_index, h.spare, text, h.url_length,
                              h.referer_length ? text + h.url_length : nullptr, h.referer_length,
                              h.cookie_length ? text + h.url_length + h.referer_length : nullptr, h.cookie_length};
    return true;
}

// Hands the stored resources to the engine task, in order, up to the first unusable one.
void hand_resources(ManagerTask* task)
{
    const uint8_t* blob = nullptr;
    uint32_t length = 0;
    uint8_t* owned = nullptr;
    if (user_blob(task, &blob, &length, &owned) != VZ_OK || !task_layout_user_blob_valid(blob, length)) {
        free_block(owned);
        return;
    }
    size_t at = TASK_USER_DATA_HEAD;
    for (uint16_t i = 0; i < task_layout_user_blob_count(blob); ++i) {
        TaskElement e{};
        if (!task_layout_element(blob, length, &at, &e))
            break;
        if (e.type != TASK_ELEMENT_RESOURCE && e.type != TASK_ELEMENT_RESOURCE_OLD)
            continue;
        ServerResourceInfo info{};
        if (!element_resource(blob + e.offset, e.length, &info))
            break;
        int32_t rc = g_rec.engine->add_server_resource(task->engine_task, &info);
        KV_TRACE(TRACE_TASK, "task %u: stored resource %u handed to engine task %u: %s", task->info->task_id, i,
                 task->engine_task, status_name(rc));
    }
    free_block(owned);
}

// What follows an engine creation: the outcome goes into the task's state; 0 whatever it was.
int32_t after_engine_create(ManagerTask* task, int32_t created, uint32_t engine_task)
{
    if (task->info->start_time == 0)
        task_record_set_start_time(task, now_seconds());
    if (created != VZ_OK) {
        task->engine_task = 0;
        task_record_set_stop_time(task, now_seconds());
        if (created == DT_ERR_FILE_EXIST) {
            // The finished file is there already: the download is done.
            g_rec.hooks->leave_order_list(task);
            task_record_set_state(task, QVM_TASK_SUCCEEDED);
        } else {
            task_record_set_error(task, static_cast<uint32_t>(created));
            task_record_set_state(task, QVM_TASK_FAILED);
        }
        KV_TRACE(TRACE_TASK, "task %u: the engine refused its creation: %s", task->info->task_id, status_name(created));
        return VZ_OK;
    }
    task->engine_task = engine_task;
    int32_t failure = VZ_OK;
    bool started = false;
    if (task->info->flags & QVM_FLAG_PLAY)
        failure = g_rec.engine->vod_support();
    if (failure == VZ_OK) {
        failure = g_rec.engine->start(engine_task);
        started = failure == VZ_OK;
    }
    if (failure == VZ_OK)
        failure = g_rec.hooks->take_running_slot(task);
    if (failure == VZ_OK) {
        task_record_set_stop_time(task, 0);
        task_record_set_error(task, 0);
        task_record_set_state(task, QVM_TASK_RUNNING);
        hand_resources(task);
        return VZ_OK;
    }
    if (started)
        (void)g_rec.engine->stop(engine_task);
    (void)g_rec.engine->remove(engine_task);
    task->engine_task = 0;
    task_record_set_error(task, static_cast<uint32_t>(failure));
    task_record_set_stop_time(task, now_seconds());
    task_record_set_state(task, QVM_TASK_FAILED);
    KV_TRACE(TRACE_TASK, "task %u: engine task %u could not start: %s", task->info->task_id, engine_task,
             status_name(failure));
    return VZ_OK;
}

// Whether another task's record holds the task's name key: the file of that name is the other's.
bool another_tasks_file(ManagerTask* task)
{
    ManagerTask* holder = g_rec.hooks->name_key_holder(task->info->name_key);
    return holder != nullptr && holder != task;
}

// Replaces the task's user data with a new blob (memory and store). With the parts in memory
// the record takes the blob (*taken); otherwise the caller keeps it and frees it.
int32_t replace_user_data(ManagerTask* task, uint8_t* blob, uint32_t length, bool* taken)
{
    *taken = false;
    const TaskKindOps* ops = task_ops(task);
    TaskFullRecord* full = task_full_record(task);
    if (!full)
        return ops->store_user_data(task, blob, length);
    uint8_t* old = full->user_data;
    uint32_t old_length = full->info.user_data_length;
    uint32_t old_flags = full->info.flags;
    full->user_data = blob;
    full->info.user_data_length = length;
    full->info.flags |= QVM_FLAG_HAS_USER_DATA;
    int32_t rc = ops->store_user_data(task, blob, length);
    if (rc != VZ_OK) {
        // The store kept the old record: so does memory.
        full->user_data = old;
        full->info.user_data_length = old_length;
        full->info.flags = old_flags;
        return rc;
    }
    free_block(old);
    *taken = true;
    return VZ_OK;
}

}  // namespace

const TaskEngineOps kTaskEngineDirect = {
    qv_create_url_task,       // create_url
    qv_resume_url_task,       // resume_url
    qv_create_cid_task,       // create_cid
    qv_resume_cid_task,       // resume_cid
    qv_create_cid_gcid_task,  // create_cid_gcid
    qv_create_bt_task,        // create_bt
    qv_create_emule_task,     // create_emule
    qv_start_task,            // start
    qv_stop_task,             // stop
    qv_delete_task,           // remove
    qv_get_task_file_name,    // file_name
    qv_get_task_cid,          // cid
    qv_add_server_resource,   // add_server_resource
    qv_get_bt_sub_file_info,  // bt_sub_file
    qv_check_vod_support,     // vod_support
    qv_remove_task_files,     // remove_files
};

// ---- Engine side -------------------------------------------------------------------------------------

int32_t task_record_start_task(ManagerTask* task)
{
    if (!g_rec.hooks->network_ready() || !g_rec.hooks->running_slot_free()) {
        task_record_set_state(task, QVM_TASK_WAITING);
        return TASK_START_DEFERRED;
    }
    uint32_t engine_task = 0;
    const TaskKindOps* ops = task_ops(task);
    if (!ops->create_in_engine)
        return INVALID_TASK_TYPE;
    TaskPlace place{};
    int32_t rc = keep_place(task, &place);
    if (rc == VZ_OK)
        rc = ops->create_in_engine(task, &place, &engine_task);
    if (rc == DT_ERR_FILE_EXIST && ops->single_file && another_tasks_file(task)) {
        // The finished file is another task's (it took the name while this one had no file):
        // not this download's end. It starts anew under a name of its own.
        char free_name[QVM_FILE_NAME_MAX + 1];
        uint32_t length = 0;
        rc = task_record_free_name_for(task, place.folder.text, place.name.text, place.name.length, free_name,
                                       sizeof free_name, &length);
        if (rc == VZ_OK)
            rc = task_record_set_name(task, free_name, length);
        KV_TRACE(TRACE_TASK, "task %u: %s is another task's file; this one takes %s: %s", task->info->task_id,
                 place.name.text, rc == VZ_OK ? free_name : "no name", status_name(rc));
        if (rc == VZ_OK)
            rc = keep_place(task, &place);
        if (rc == VZ_OK)
            rc = ops->create_in_engine(task, &place, &engine_task);
    }
    // Parts that could not be had are the task's failure like the engine's refusals.
    return after_engine_create(task, rc, engine_task);
}

int32_t task_record_stop_task(ManagerTask* task)
{
    if (task->engine_task != 0) {
        g_rec.hooks->release_running_slot(task);
        int32_t stopped = g_rec.engine->stop(task->engine_task);
        int32_t removed = g_rec.engine->remove(task->engine_task);
        KV_TRACE(TRACE_TASK, "task %u: engine task %u stopped: %s, deleted: %s", task->info->task_id, task->engine_task,
                 status_name(stopped), status_name(removed));
        task->engine_task = 0;
        task_record_set_stop_time(task, now_seconds());
    }
    task_record_set_state(task, QVM_TASK_PAUSED);
    task->pause_requested = 0;
    free_cache(task);
    return VZ_OK;
}

int32_t task_record_delete_task(ManagerTask* task, uint32_t delete_file)
{
    uint32_t kind = task_kind(task->info);
    bool single_file = task_kind_ops(kind)->single_file;
    uint32_t id = task->info->task_id;
    // The record is marked before the files go: a crash between the two leaves files that the
    // next start removes (the store's note), never a task that comes back without its files.
    PartText folder{};
    PartText name{};
    bool files = delete_file && single_file &&
                 keep(task_record_get_folder(task), &folder, INVALID_FILE_PATH) == VZ_OK &&
                 keep(task_record_get_name(task), &name, INVALID_FILE_NAME) == VZ_OK;
    // A BT task's files are named by its seed. Unlike a single file they are not noted: after a
    // crash between the mark and the removal they stay.
    PartText seed{};
    bool bt_files = delete_file && task_kind_ops(kind)->sub_files &&
                    keep(task_record_get_folder(task), &folder, INVALID_FILE_PATH) == VZ_OK &&
                    keep(task_full_record(task) ? task_full_record(task)->seed_path : task_store_read_seed_path(task),
                         &seed, INVALID_SEED_FILE) == VZ_OK;
    if (files && task->record_offset != 0) {
        int32_t noted = task_store_note_removal(id, task->record_offset, folder.text, name.text);
        if (noted != VZ_OK)
            KV_TRACE(TRACE_TASK, "task %u: removal of %s not noted: %s", id, name.text, status_name(noted));
    }
    uint32_t state = task_record_get_state(task);
    if (state != QVM_TASK_SUCCEEDED && state != QVM_TASK_DELETED)
        g_rec.hooks->leave_order_list(task);
    task_record_remove_key(kind, task);
    if (single_file)
        g_rec.hooks->remove_name_key(task->info->name_key, task);
    g_rec.hooks->leave_id_map(task);
    int32_t rc = task->record_offset ? task_store_mark_deleted(task) : int32_t{VZ_OK};
    if (files) {
        // A record that could not be marked loads again at the next start: its files stay for it.
        int32_t removed = rc == VZ_OK ? g_rec.engine->remove_files(folder.text, name.text) : rc;
        KV_TRACE(TRACE_TASK, "task %u: files of %s in %s removed: %s", id, name.text, folder.text,
                 status_name(removed));
        task_store_clear_removal();
    }
    if (bt_files && rc == VZ_OK) {
        int32_t removed = task_record_remove_bt_files(task, folder.text, seed.text);
        KV_TRACE(TRACE_TASK, "task %u: BT files in %s removed: %s", id, folder.text, status_name(removed));
    }
    task_record_free_info(task->info);
    task_record_free_task(task);
    return rc;
}

namespace {

// The record takes the name. Another task's record that holds its key keeps it (FILE_ALREADY_EXIST)
// unless take_over: then the key is this task's, as its engine task's file has the name.
int32_t set_name(ManagerTask* task, const char* name, uint32_t length, bool take_over)
{
    if (!name_usable(name, length))
        return INVALID_FILE_NAME;
    TaskFullRecord* full = task_full_record(task);
    const char* old = task_record_get_name(task);
    if (old && strlen(old) == length && memcmp(old, name, length) == 0)
        return VZ_OK;
    PartText folder{};
    int32_t rc = keep(task_record_get_folder(task), &folder, INVALID_FILE_PATH);
    if (rc != VZ_OK)
        return rc;
    uint32_t key = 0;
    rc = task_record_name_key(folder.text, folder.length, name, length, &key);
    if (rc != VZ_OK)
        return rc;
    ManagerTask* holder = g_rec.hooks->name_key_holder(key);
    if (holder != nullptr && holder != task) {
        if (!take_over)
            return FILE_ALREADY_EXIST;
        // The holder's record names a file it has not got: its next run is numbered.
        KV_TRACE(TRACE_TASK, "task %u: its file is %s; task %u, whose record names it too, gives the name up",
                 task->info->task_id, name, holder->info->task_id);
        g_rec.hooks->remove_name_key(key, holder);
    }
    bool added = holder != task;
    // The key back with the task that held it before, when this one does not take the name.
    auto give_back = [&] {
        if (added)
            g_rec.hooks->remove_name_key(key, task);
        if (holder != nullptr && holder != task)
            (void)g_rec.hooks->add_name_key(key, holder);  // it was there a moment ago
    };
    rc = added ? g_rec.hooks->add_name_key(key, task) : int32_t{VZ_OK};
    if (rc != VZ_OK) {
        added = false;
        give_back();
        return rc;
    }
    uint32_t old_key = task->info->name_key;
    uint32_t old_flags = task->info->flags;
    uint8_t old_length = task->info->name_length;
    char* old_text = nullptr;
    task->info->name_key = key;
    if (full) {
        char* text = nullptr;
        rc = copy_text(name, length, &text);
        if (rc == VZ_OK) {
            old_text = full->name;
            full->name = text;
            full->info.name_length = static_cast<uint8_t>(length);
            full->info.flags |= QVM_FLAG_NAME_FINAL;
        }
    }
    if (rc == VZ_OK)
        rc = task_ops(task)->store_name(task, name, length);
    if (rc != VZ_OK) {
        // Memory stays with the record the store kept.
        give_back();
        task->info->name_key = old_key;
        if (full && old_text) {
            free_block(full->name);
            full->name = old_text;
            full->info.name_length = old_length;
            full->info.flags = old_flags;
        }
        return rc;
    }
    free_block(old_text);
    if (old_key != key)
        g_rec.hooks->remove_name_key(old_key, task);
    if (g_rec.hooks->forget_name)
        g_rec.hooks->forget_name(task->info->task_id);
    changed(false);
    return VZ_OK;
}

}  // namespace

int32_t task_record_set_name(ManagerTask* task, const char* name, uint32_t length)
{
    return set_name(task, name, length, false);
}

int32_t task_record_rename_file(ManagerTask* task, const char* name, uint32_t length)
{
    if (!name_usable(name, length))
        return INVALID_FILE_NAME;
    PartText old{};
    PartText folder{};
    int32_t rc = keep(task_record_get_name(task), &old, INVALID_FILE_NAME);
    if (rc == VZ_OK)
        rc = keep(task_record_get_folder(task), &folder, INVALID_FILE_PATH);
    if (rc != VZ_OK)
        return rc;
    if (old.length == length && memcmp(old.text, name, length) == 0)
        return VZ_OK;
    // Never a name of the program's own files in their folder: the file gets another.
    char new_name[QVM_FILE_NAME_MAX + 1];
    rc = own_files_free_name(folder.text, name, length, new_name, sizeof new_name, &length);
    if (rc != VZ_OK)
        return rc;
    if (old.length == length && memcmp(old.text, new_name, length) == 0)
        return VZ_OK;
    if (task_record_name_taken_for(task, folder.text, new_name, length))
        return FILE_ALREADY_EXIST;
    char from[VZ_PATH_SIZE * 2];
    char to[VZ_PATH_SIZE * 2];
    if (!join_path(folder.text, old.text, "", from, sizeof from) || !join_path(folder.text, new_name, "", to, sizeof to))
        return INVALID_FILE_PATH;
    // The move is noted first: a stop between the move and the record is undone at the next load.
    char folder_text[256];
    char old_name[256];
    if (folder.length > 255 || old.length > 255)
        return INVALID_FILE_PATH;
    memcpy(folder_text, folder.text, folder.length);
    folder_text[folder.length] = '\0';
    memcpy(old_name, old.text, old.length);
    old_name[old.length] = '\0';
    rc = task_store_note_rename(task->info->task_id, folder_text, old_name, new_name);
    if (rc != VZ_OK)
        return rc;
    rc = vz_rename_file(from, to);
    if (rc == VZ_OK) {
        rc = task_record_set_name(task, new_name, length);
        if (rc != VZ_OK) {
            // The record keeps the old name: so does the disk.
            int32_t back = vz_rename_file(to, from);
            KV_TRACE(TRACE_TASK, "task %u: rename to %s not recorded: %s; file moved back: %s", task->info->task_id,
                     to, status_name(rc), status_name(back));
            if (back != VZ_OK)
                return rc;  // the note stays: the next load moves it back
        }
    }
    task_store_clear_rename();
    return rc;
}

int32_t task_record_undo_rename(ManagerTask* task, const char* folder, const char* from, const char* to)
{
    const char* stored = task ? task_record_get_name(task) : nullptr;
    if (stored && strcmp(stored, to) == 0)
        return VZ_OK;  // the record took the new name: the rename was whole
    char from_path[VZ_PATH_SIZE * 2];
    char to_path[VZ_PATH_SIZE * 2];
    if (!join_path(folder, from, "", from_path, sizeof from_path) || !join_path(folder, to, "", to_path, sizeof to_path))
        return INVALID_FILE_PATH;
    if (vz_check_file_exist(from_path) || !vz_check_file_exist(to_path))
        return VZ_OK;  // the file was not moved, or is gone
    int32_t rc = vz_rename_file(to_path, from_path);
    KV_TRACE(TRACE_TASK, "task %u: a rename to %s that was never recorded is undone: %s",
             task ? task->info->task_id : 0, to_path, status_name(rc));
    return rc;
}

int32_t task_record_take_engine_name(ManagerTask* task)
{
    if (!task_ops(task)->single_file)
        return VZ_OK;
    char name[kEngineNameSize] = {};
    uint32_t length = kEngineNameSize;
    int32_t rc = g_rec.engine->file_name(task->engine_task, name, &length);
    if (rc != VZ_OK)
        return rc;
    name[kEngineNameSize - 1] = '\0';
    size_t n = strlen(name);
    if (n >= 3 && (name[n - 3] == '.') && (name[n - 2] == 'k' || name[n - 2] == 'K') &&
        (name[n - 1] == 'x' || name[n - 1] == 'X'))
        name[n -= 3] = '\0';
    rc = set_name(task, name, static_cast<uint32_t>(n), true);
    if (rc != VZ_OK)
        return rc;
    uint32_t both = QVM_FLAG_NAME_FINAL | QVM_FLAG_NAME_CONFIRMED;
    if ((task->info->flags & both) != both) {
        task->info->flags |= both;
        task_record_mark_dirty(task, TASK_DIRTY_FLAGS);
    }
    return VZ_OK;
}

int32_t task_record_fetch_cid(ManagerTask* task)
{
    if (!task_ops(task)->engine_finds_cid || (task->info->flags & QVM_FLAG_CID_KNOWN))
        return VZ_OK;
    uint8_t cid[TASK_KEY_BYTES] = {};
    int32_t rc = g_rec.engine->cid(task->engine_task, cid);
    if (rc != VZ_OK)
        return rc;
    TaskFullRecord* full = task_full_record(task);
    if (full) {
        memcpy(full->cid, cid, sizeof cid);
        full->info.flags |= QVM_FLAG_CID_KNOWN;
    }
    rc = task_store_rewrite_with_cid(task, cid);
    if (rc != VZ_OK && full)
        full->info.flags &= ~QVM_FLAG_CID_KNOWN;  // not stored: asked for again next time
    return rc;
}


int32_t task_record_add_resource(ManagerTask* task, const QvmTaskResource* resource)
{
    if (!resource || !resource->url || resource->url_length < 7)
        return INVALID_URL;
    uint32_t referer_length = resource->referer ? resource->referer_length : 0;
    uint32_t cookie_length = resource->cookie ? resource->cookie_length : 0;
    bool prefix = cookie_length > 0 && !starts_with(resource->cookie, cookie_length, kCookiePrefix);
    TaskResourceHead head{0, task_ops(task)->sub_files ? resource->file_index : 0xFFFFFFFFu, resource->spare,
                          resource->url_length, referer_length,
                          cookie_length + (prefix ? static_cast<uint32_t>(kCookiePrefixLength) : 0)};
    size_t body = task_layout_resource_size(&head);
    if (body > 0xFFFF)
        return INVALID_URL;
    // The old blob stays whole at the front when it is valid; else a fresh head.
    const uint8_t* old = nullptr;
    uint32_t old_length = 0;
    uint8_t* owned = nullptr;
    int32_t rc = user_blob(task, &old, &old_length, &owned);
    if (rc != VZ_OK)
        return rc;
    bool keep = task_layout_user_blob_valid(old, old_length) && task_layout_user_blob_count(old) < 0xFFFF;
    size_t front = keep ? old_length : TASK_USER_DATA_HEAD;
    size_t total = front + TASK_ELEMENT_HEAD + body;
    void* block = nullptr;
    rc = total > UINT32_MAX ? int32_t{INVALID_USER_DATA} : pool_alloc(total, &block);
    if (rc != VZ_OK) {
        free_block(owned);
        return rc;
    }
    auto* blob = static_cast<uint8_t*>(block);
    if (keep) {
        memcpy(blob, old, old_length);
        task_layout_set_user_blob_count(blob, static_cast<uint16_t>(task_layout_user_blob_count(old) + 1));
    } else {
        const uint8_t fresh[TASK_USER_DATA_HEAD] = {0, 0, 0xFF, 0xFF, 0, 0, 1, 0};
        memcpy(blob, fresh, sizeof fresh);
    }
    free_block(owned);
    uint8_t* e = blob + front;
    e[0] = static_cast<uint8_t>(TASK_ELEMENT_RESOURCE);
    e[1] = 0;
    e[2] = static_cast<uint8_t>(body);
    e[3] = static_cast<uint8_t>(body >> 8);
    task_layout_put_resource_head(e + TASK_ELEMENT_HEAD, &head);
    uint8_t* text = e + TASK_ELEMENT_HEAD + TASK_RESOURCE_HEAD;
    memcpy(text, resource->url, resource->url_length);
    text += resource->url_length;
    if (referer_length)
        memcpy(text, resource->referer, referer_length);
    text += referer_length;
    if (prefix) {
        memcpy(text, kCookiePrefix, kCookiePrefixLength);
        text += kCookiePrefixLength;
    }
    if (cookie_length)
        memcpy(text, resource->cookie, cookie_length);
    bool taken = false;
    rc = replace_user_data(task, blob, static_cast<uint32_t>(total), &taken);
    ServerResourceInfo live{};
    if (rc == VZ_OK && task->engine_task != 0 && task_record_get_state(task) == QVM_TASK_RUNNING &&
        element_resource(e + TASK_ELEMENT_HEAD, body, &live))
        rc = g_rec.engine->add_server_resource(task->engine_task, &live);
    if (!taken)
        free_block(blob);
    return rc;
}
