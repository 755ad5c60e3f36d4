// The task manager's list: set-up, ids, creation (also held back while loading), the record
// cache, the order list, loading and closing.
#include "manager/task/task_manager.h"

#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/names/own_files.h"
#include "manager/names/url_name.h"
#include "manager/store/task_store.h"
#include "manager/task/task_manager_internal.h"
#include "manager/task/task_status.h"

#include <algorithm>
#include <cstring>

namespace taskmgr_detail {

TaskmgrState g_tm;

int32_t alloc_ids(uint32_t count, uint32_t** out)
{
    *out = nullptr;
    if (count == 0)
        return 0;
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(uint32_t) * count, &block);
    if (rc == 0)
        *out = static_cast<uint32_t*>(block);
    return rc;
}

}  // namespace taskmgr_detail

using namespace taskmgr_detail;

namespace {

constexpr size_t kLoaderStack = 128 * 1024;

// ---- Maps ------------------------------------------------------------------------------------------

// ---- Folder and name caches ------------------------------------------------------------------------

void forget_texts(uint32_t task_id)
{
    text_cache_forget(&g_tm.folder_texts, task_id);
    text_cache_forget(&g_tm.name_texts, task_id);
}

void forget_name(uint32_t task_id)
{
    text_cache_forget(&g_tm.name_texts, task_id);
}

// A text of a task's record through its cache: the store is read only when the cache holds none
// for the record the task has now.
const char* cached_text(TextCache* cache, ManagerTask* task, const char* (*read)(ManagerTask*))
{
    uint32_t id = task->info->task_id;
    if (const char* text = text_cache_find(cache, id, task->record_offset))
        return text;
    const char* text = read(task);
    const char* kept = nullptr;
    if (text != nullptr && text_cache_put(cache, id, task->record_offset, text, &kept) == 0)
        return kept;
    return text;
}

const char* stored_folder(ManagerTask* task)
{
    return cached_text(&g_tm.folder_texts, task, task_store_read_path);
}

const char* stored_name(ManagerTask* task)
{
    return cached_text(&g_tm.name_texts, task, task_store_read_name);
}

void leave_cache(ManagerTask* task)
{
    for (ListNode* n = list_first(&g_tm.cache); n != list_end(&g_tm.cache); n = n->next) {
        if (n->data == task) {
            (void)list_erase(&g_tm.cache, n);
            return;
        }
    }
}

ManagerTask* name_holder(uint32_t key)
{
    void* found = nullptr;
    (void)map_find(&g_tm.names, key, &found);
    return static_cast<ManagerTask*>(found);
}

bool name_taken(uint32_t key)
{
    return name_holder(key) != nullptr;
}

int32_t add_name(uint32_t key, ManagerTask* task)
{
    MapPair pair{key, task};
    return map_insert(&g_tm.names, &pair);
}

// The key leaves the map when the task holds it (another task may have taken it over).
void remove_name(uint32_t key, ManagerTask* task)
{
    if (key != 0 && name_holder(key) == task)
        (void)map_erase_key(&g_tm.names, key);
}

void list_changed(bool waiting)
{
    g_tm.tasks_changed = true;
    if (waiting)
        g_tm.start_waiting = true;
}

// A task leaves the id map (deletion): also the record cache, the text caches and the running
// table.
void leave_id_map(ManagerTask* task)
{
    (void)map_erase_key(&g_tm.ids, task->info->task_id);
    leave_cache(task);
    forget_texts(task->info->task_id);
    remove_running(task);
}

const char* download_path()
{
    return g_tm.env->download_path();
}

bool network_ready()
{
    return g_tm.env->network_ready();
}

bool slot_free()
{
    return !table_full();
}

int32_t encoding_mode()
{
    return g_tm.env->encoding_mode();
}

// The task record's view of the task manager.
TaskManagerHooks make_hooks()
{
    return TaskManagerHooks{
        download_path,      // 0: system.download_path
        url_get_file_name,  // 1: the name a URL gives
        network_ready,      // 2: connected, else an attempt starts
        add_running,        // 3: a running slot taken
        remove_running,     // 4: the slot given back
        slot_free,          // 5: room in the running table
        leave_order,        // 6: out of the order list
        name_holder,        // 7: the name key's holder
        add_name,           // 8: name key added
        remove_name,        // 9: name key removed
        list_changed,       // 10: the next save runs
        forget_name,        // 11: the name cache's entry goes
        leave_id_map,       // 12: the task is deleted
        encoding_mode,      // 13: system.encoding_mode
        stored_folder,      // 14: through the folder cache
        stored_name,        // 15: through the name cache
    };
}

// Frees a task that is in no map, no list and no slot.
void free_task(ManagerTask* task)
{
    task_record_free_info(task->info);
    task_record_free_task(task);
}

// Takes a task out of every map (not the running table) and frees it; with mark its stored
// record is marked deleted.
void drop_task(ManagerTask* task, bool mark)
{
    uint32_t kind = task_record_get_kind(task);
    task_record_remove_key(kind, task);
    remove_name(task->info->name_key, task);
    (void)map_erase_key(&g_tm.ids, task->info->task_id);
    leave_cache(task);
    forget_texts(task->info->task_id);
    if (mark && task->record_offset != 0) {
        int32_t rc = task_store_mark_deleted(task);
        if (rc != 0)
            KV_TRACE(TRACE_TASK, "task %u: record not marked deleted: %s", task->info->task_id, status_name(rc));
    }
    free_task(task);
}

// ---- Record cache ---------------------------------------------------------------------------------

// The task keeps a bare copy of its info block; the full record goes (its parts are read from the
// store from then on).
int32_t evict(ManagerTask* task)
{
    if (task->dirty != 0) {
        int32_t rc = task_store_update_info(task);
        if (rc != 0)
            return rc;
    }
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(TaskInfoBlock), &block);
    if (rc != 0)
        return rc;
    auto* bare = static_cast<TaskInfoBlock*>(block);
    *bare = *task->info;
    bare->flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
    uint32_t kind = task_record_get_kind(task);
    task_record_remove_key(kind, task);
    TaskInfoBlock* full = task->info;
    task->info = bare;
    rc = task_record_add_key(kind, &bare->key, task);
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "task %u: key not moved to its bare block: %s", bare->task_id, status_name(rc));
    task_record_free_info(full);
    leave_cache(task);
    return 0;
}

// Room for one more full record: the oldest one of a task that does not run is evicted.
int32_t make_cache_room()
{
    if (list_size(&g_tm.cache) < g_tm.setup.cache_limit)
        return 0;
    for (ListNode* n = list_first(&g_tm.cache); n != list_end(&g_tm.cache); n = n->next) {
        auto* task = static_cast<ManagerTask*>(n->data);
        if (task->engine_task == 0 || task_record_get_state(task) == QVM_TASK_DELETED)
            return evict(task);
    }
    return NOT_ENOUGH_CACHE;
}

// ---- Held-back creation ---------------------------------------------------------------------------

void free_held()
{
    HeldCreation* h = g_tm.held;
    if (h == nullptr)
        return;
    for (char* text : h->texts) {
        if (text != nullptr)
            (void)pool_free(text);
    }
    if (h->selected_files != nullptr)
        (void)pool_free(h->selected_files);
    if (h->user_data != nullptr)
        (void)pool_free(h->user_data);
    (void)pool_free(h);
    g_tm.held = nullptr;
}

// A copy of n bytes (n + 1 with a terminator when text) in a pool block; null for n of 0.
int32_t copy_bytes(const void* from, size_t n, bool text, void** out)
{
    *out = nullptr;
    if (from == nullptr || n == 0)
        return 0;
    int32_t rc = pool_alloc(n + (text ? 1 : 0), out);
    if (rc != 0)
        return rc;
    std::memcpy(*out, from, n);
    if (text)
        static_cast<char*>(*out)[n] = '\0';
    return 0;
}

// The checks a held-back request passes before an id is reserved for it.
int32_t check_held(const QvmCreateTaskParam* p)
{
    const TaskKindOps* ops = task_kind_ops(p->kind);
    if (ops->build_record == nullptr)
        return INVALID_TASK_TYPE;  // a kind no record is made for
    TaskKey key{};
    if (int32_t rc = ops->request_key != nullptr ? ops->request_key(p, &key) : 0; rc != 0)
        return rc;
    if (int32_t rc = ops->check_held != nullptr ? ops->check_held(p) : 0; rc != 0)
        return rc;
    if (p->save_folder != nullptr) {
        if (p->save_folder_length == 0 || p->save_folder_length >= QVM_TEXT_FIELD || p->save_folder[0] == '\0')
            return INVALID_FILE_PATH;
        char folder[QVM_TEXT_FIELD] = {};
        std::memcpy(folder, p->save_folder, strnlen(p->save_folder, p->save_folder_length));
        if (vz_check_file_exist(folder) == 0)
            return INVALID_FILE_PATH;
        if (int32_t rc = vz_check_folder_writable(folder); rc != 0) {
            KV_TRACE(TRACE_TASK, "held creation: folder %s cannot be written: %s", folder, status_name(rc));
            return FOLDER_NOT_WRITABLE;
        }
    }
    if (p->file_name != nullptr) {
        if (p->file_name_length == 0 || p->file_name_length >= 248 || p->file_name[0] == '\0')
            return INVALID_FILE_NAME;
    } else if (!ops->names_itself) {
        return INVALID_FILE_NAME;
    }
    return 0;
}

// ---- Order list -----------------------------------------------------------------------------------

// The first task in list order in the state, else null.
ManagerTask* first_in_state(uint32_t state)
{
    for (ListNode* n = list_first(&g_tm.order); n != list_end(&g_tm.order); n = n->next) {
        auto* task = static_cast<ManagerTask*>(n->data);
        if (task_record_get_state(task) == state)
            return task;
    }
    return nullptr;
}

// ---- Loading --------------------------------------------------------------------------------------

// Every live record of the store into the maps (the store applies the start rule).
int32_t load_all()
{
    int32_t rc = task_store_scan_begin(g_tm.setup.auto_start);
    if (rc != 0)
        return rc;
    const TaskScanResult* r = nullptr;
    while (g_tm.loading.load() && (r = task_store_scan()) != nullptr) {
        void* block = nullptr;
        rc = pool_alloc(sizeof(TaskInfoBlock), &block);
        if (rc != 0)
            return rc;
        auto* info = static_cast<TaskInfoBlock*>(block);
        *info = r->info;
        ManagerTask* task = nullptr;
        rc = task_record_new_task(info, &task);
        if (rc != 0) {
            (void)pool_free(info);
            return rc;
        }
        task->record_offset = r->record_offset;
        task->dirty = r->dirty;
        if (r->dirty != 0)
            g_tm.tasks_changed = true;
        if (r->waiting)
            g_tm.start_waiting = true;
        // Two records of one id: the later one in the file wins.
        if (ManagerTask* earlier = taskmgr_find(info->task_id)) {
            KV_TRACE(TRACE_TASK, "task %u: a later record replaces the one at %u", info->task_id,
                     earlier->record_offset);
            drop_task(earlier, true);
        }
        MapPair pair{info->task_id, task};
        rc = map_insert(&g_tm.ids, &pair);
        if (rc != 0) {
            free_task(task);
            return rc;
        }
        uint32_t kind = task_record_get_kind(task);
        rc = task_record_add_key(kind, &info->key, task);
        if (rc != 0) {
            // The URL or content id belongs to a task loaded before: this record is dropped for
            // good, so that it does not come back at the next start.
            KV_TRACE(TRACE_TASK, "task %u: its key is taken, record dropped", info->task_id);
            (void)map_erase_key(&g_tm.ids, info->task_id);
            if (int32_t marked = task_store_mark_deleted(task); marked != 0)
                KV_TRACE(TRACE_TASK, "task %u: record not marked deleted: %s", info->task_id, status_name(marked));
            free_task(task);
            continue;
        }
        if (info->name_key != 0 && !name_taken(info->name_key))
            (void)add_name(info->name_key, task);
    }
    rc = task_store_scan_status();
    g_tm.unreadable = task_store_scan_unreadable();
    if (g_tm.unreadable != 0)
        KV_TRACE(TRACE_TASK, "task list loaded without %u record(s) it could not read from %s", g_tm.unreadable,
                 task_store_get_path());
    // The ids start again at 1 when nothing was loaded; the manager thread resets the next id
    // (it alone owns it, also while a creation waits for this load).
    g_tm.loaded_empty = rc == 0 && set_size(&g_tm.ids) == 0 && g_tm.unreadable == 0;
    return rc;
}

// The unfinished tasks, ascending by id, appended unless listed (listed: sorted ids).
int32_t append_unlisted(const uint32_t* listed, uint32_t count)
{
    for (SetNode* s = set_first(&g_tm.ids); s != set_end(&g_tm.ids); s = set_next(&g_tm.ids, s)) {
        auto* task = static_cast<ManagerTask*>(map_pair_of(s)->value);
        uint32_t state = task_record_get_state(task);
        if (state == QVM_TASK_SUCCEEDED || state == QVM_TASK_DELETED)
            continue;
        if (std::binary_search(listed, listed + count, task->info->task_id))
            continue;
        KV_TRACE(TRACE_TASK, "task %u: not in the stored order list, appended", task->info->task_id);
        int32_t rc = append_order(task);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The stored order list. An id of no loaded task (a record the load could not read, or a
// deletion whose list a crash kept from the store) is passed over and the rest keep their
// order; unfinished tasks it does not name (a creation the stop or a crash caught before the
// list was written) are appended.
int32_t load_order()
{
    uint32_t count = 0;
    int32_t rc = task_store_read_order_count(&count);
    if (rc != 0)
        return rc;
    if (count > TASK_STORE_ORDER_MAX || count > task_store_scan_records()) {
        // A count no list of this store can have is damage to the head: the list is made again
        // from the loaded tasks and written at once, the file as it was kept as ".old".
        int32_t kept = task_store_keep_as_old();
        ++g_tm.unreadable;
        KV_TRACE(TRACE_TASK, "order list of %s counts %u tasks in a store of %u records: damaged, made again from "
                 "the tasks (the file kept as .old: %s)", task_store_get_path(), count, task_store_scan_records(),
                 status_name(kept));
        rc = append_unlisted(nullptr, 0);
        if (rc == 0)
            rc = save_order();
        return rc;
    }
    uint32_t* ids = nullptr;
    rc = alloc_ids(count, &ids);
    if (rc != 0)
        return rc;
    if (count > 0) {
        rc = task_store_read_order_list(ids, count * sizeof(uint32_t));
        if (rc != 0) {
            (void)pool_free(ids);
            return rc;
        }
    }
    bool unknown = false;
    for (uint32_t i = 0; i < count; ++i) {
        ManagerTask* task = taskmgr_find(ids[i]);
        if (task == nullptr) {
            KV_TRACE(TRACE_TASK, "order list names unknown task %u: passed over", ids[i]);
            unknown = true;
            continue;
        }
        uint32_t state = task_record_get_state(task);
        if (state == QVM_TASK_SUCCEEDED || state == QVM_TASK_DELETED || in_order(task))
            continue;
        int32_t rc = append_order(task);
        if (rc != 0) {
            (void)pool_free(ids);
            return rc;
        }
    }
    std::sort(ids, ids + count);
    rc = append_unlisted(ids, count);
    if (ids != nullptr)
        (void)pool_free(ids);
    g_tm.order_changed = g_tm.order_changed || unknown;
    return rc;
}

// Whether a noted name is a plain file name of the folder: no separator nor any character the
// file-name check refuses, not a folder's name, not one of the program's own files.
bool plain_name(const char* folder, const char* name)
{
    return vz_is_valid_file_name(name) && !own_files_taken(folder, name);
}

// ---- Notes of a stop that cut a deletion or a rename off -------------------------------------------

// What the check of a note learnt for acting on it.
struct NoteFacts {
    bool live;  // a deletion's record is still live: the deletion never reached it
};

// The two notes: how each is read, checked against the store and the loaded list, acted on, and
// set aside.
struct NoteKind {
    const char* what;                                         // for the trace
    int32_t (*read)(TaskNote* note, TaskNoteState* state);    // the store's reader
    // Why the whole note is not acted on (null: it is); a read that failed gives *rc.
    const char* (*check)(const TaskNote* note, NoteFacts* facts, int32_t* rc);
    // A note that passed its check; the note is dropped once what it notes is done.
    void (*act)(const TaskNote* note, const NoteFacts* facts);
    int32_t (*set_aside)(const char* why);                    // moves a note not acted on aside
};

// A deletion with files that a crash cut off after its record was marked: acted on only when the
// store holds the task's record where the note says and the record names that folder and file.
const char* check_removal(const TaskNote* note, NoteFacts* facts, int32_t* rc)
{
    if (!plain_name(note->folder, note->from))
        return "its name is not a plain file name";
    char folder[256];
    char name[256];
    *rc = task_store_read_stored_place(note->record_offset, note->task_id, &facts->live, folder, name);
    if (*rc == INVALID_TASK || *rc == INVALID_READ_SIZE) {
        *rc = 0;
        return "it names no task the store holds";
    }
    if (*rc != 0)
        return nullptr;
    if (std::strcmp(folder, note->folder) != 0 || std::strcmp(name, note->from) != 0)
        return "its folder and name are not its task's";
    return nullptr;
}

// The files noted go, unless a loaded task holds that folder and name (the record was never
// marked, or the name belongs to a later task).
void remove_noted_files(const TaskNote* note, const NoteFacts* facts)
{
    uint32_t key = 0;
    bool owned = facts->live ||
                 task_record_name_key(note->folder, static_cast<uint32_t>(std::strlen(note->folder)), note->from,
                                      static_cast<uint32_t>(std::strlen(note->from)), &key) != 0 ||
                 name_taken(key);
    int32_t removed = owned ? int32_t{0} : g_tm.env->engine->remove_files(note->folder, note->from);
    KV_TRACE(TRACE_TASK, "task %u: files of %s in %s, noted by a deletion a stop cut off: %s", note->task_id,
             note->from, note->folder, owned ? "kept, a task holds them" : status_name(removed));
    task_store_clear_removal();
}

// A rename a stop cut off between the file's move and its record: acted on only when the note
// names a loaded task, that task's folder, and plain names of which the record holds one.
const char* check_rename(const TaskNote* note, NoteFacts*, int32_t* rc)
{
    ManagerTask* task = taskmgr_find(note->task_id);
    if (task == nullptr)
        return "it names no task the store holds";
    if (!plain_name(note->folder, note->from) || !plain_name(note->folder, note->to))
        return "its names are not plain file names";
    const char* folder = task_record_get_folder(task);
    if (folder == nullptr) {
        *rc = INVALID_READ_SIZE;
        return nullptr;
    }
    if (std::strcmp(folder, note->folder) != 0)
        return "its folder is not its task's";
    const char* stored = task_record_get_name(task);
    if (stored == nullptr) {
        *rc = INVALID_READ_SIZE;
        return nullptr;
    }
    if (std::strcmp(stored, note->from) != 0 && std::strcmp(stored, note->to) != 0)
        return "its task has neither of its names";
    return nullptr;
}

// The file goes back to the name the record kept.
void undo_noted_rename(const TaskNote* note, const NoteFacts*)
{
    int32_t rc = task_record_undo_rename(taskmgr_find(note->task_id), note->folder, note->from, note->to);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "task %u: the rename to %s not undone: %s; the note stays", note->task_id, note->to,
                 status_name(rc));
        return;
    }
    task_store_clear_rename();
}

const NoteKind kRemovalNote = {
    "a deletion's files",          // what
    task_store_noted_removal,      // read
    check_removal,                 // check: the record where the note says, with its folder and name
    remove_noted_files,            // act: the files go unless a loaded task holds them
    task_store_set_aside_removal,  // set_aside
};

const NoteKind kRenameNote = {
    "a rename",                   // what
    task_store_noted_rename,      // read
    check_rename,                 // check: a loaded task, its folder, one of its names
    undo_noted_rename,            // act: the file back to the recorded name
    task_store_set_aside_rename,  // set_aside
};

// Reads a note, checks it, and acts on it or sets it aside (counted with what the load could not
// read). A read that fails fails the load.
int32_t finish_note(const NoteKind* kind)
{
    TaskNote note{};
    TaskNoteState state = TASK_NOTE_NONE;
    int32_t rc = kind->read(&note, &state);
    if (rc != 0 || state == TASK_NOTE_NONE)
        return rc;
    NoteFacts facts{};
    const char* why = state == TASK_NOTE_UNUSABLE ? "not a whole note" : kind->check(&note, &facts, &rc);
    if (rc != 0)
        return rc;
    if (why == nullptr) {
        kind->act(&note, &facts);
        return 0;
    }
    ++g_tm.unreadable;
    if (int32_t aside = kind->set_aside(why); aside != 0)
        KV_TRACE(TRACE_TASK, "the note of %s (%s) stays where it is: %s", kind->what, why, status_name(aside));
    return 0;
}

// The loading steps (thread, or the manager thread after a compaction).
void load_steps()
{
    g_tm.load_failure = 0;
    int32_t rc = load_all();
    if (rc == 0 && g_tm.loading.load()) {
        task_store_drop_note_copies();
        rc = finish_note(&kRemovalNote);
    }
    if (rc == 0 && g_tm.loading.load())
        rc = finish_note(&kRenameNote);
    if (rc == 0 && g_tm.loading.load())
        rc = load_order();
    if (rc == -1 && task_store_instance()->open_error != 0)
        rc = task_store_instance()->open_error;  // the store could not be opened: why
    if (rc != 0 || !g_tm.loading.load()) {
        if (rc != 0)
            KV_TRACE(TRACE_TASK, "task list not loaded: %s; the store is kept as it is", status_name(rc));
        g_tm.load_failure = rc != 0 ? rc : int32_t{QVM_BUSY};
        vz_get_tick_count(&g_tm.load_tried);
        drop_all_tasks();
    } else {
        g_tm.closed = false;
        g_tm.loaded = true;
    }
    // The store goes back to the manager thread with the flag: closed first.
    (void)task_store_close(true);
    g_tm.loading.store(false);
}

int32_t loader(void*)
{
    g_tm.loader_state.store(VZ_THREAD_RUNNING);
    load_steps();
    (void)vz_mark_thread_ended(&g_tm.loader_state);
    return 0;
}

// ---- Running tasks -------------------------------------------------------------------------------

// Stops every task of the running table (paused, out of the table and the engine).
void stop_running()
{
    if (g_tm.running_count == 0)
        return;
    ManagerTask* tasks[TASKMGR_SLOTS] = {};
    uint32_t n = 0;
    for (const RunningSlot& s : g_tm.slots) {
        if (s.task_id != 0)
            tasks[n++] = s.task;
    }
    for (uint32_t i = 0; i < n; ++i)
        (void)task_record_stop_task(tasks[i]);
}

void save_lists()
{
    if (store_held())
        return;
    int32_t rc = task_store_write_next_id(g_tm.next_id);
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "next id not written: %s", status_name(rc));
    save_resume_list(true);
    rc = save_order();
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "order list not written: %s", status_name(rc));
}

}  // namespace

// ---- Shared with the scheduler ------------------------------------------------------------------------

namespace taskmgr_detail {

bool in_order(ManagerTask* task)
{
    for (ListNode* n = list_first(&g_tm.order); n != list_end(&g_tm.order); n = n->next) {
        if (n->data == task)
            return true;
    }
    return false;
}

void leave_order(ManagerTask* task)
{
    for (ListNode* n = list_first(&g_tm.order); n != list_end(&g_tm.order); n = n->next) {
        if (n->data == task) {
            (void)list_erase(&g_tm.order, n);
            g_tm.order_changed = true;
            return;
        }
    }
}

int32_t append_order(ManagerTask* task)
{
    if (list_size(&g_tm.order) >= TASKMGR_ORDER_MAX) {
        // Room is made by the first failed, else paused, else waiting task: it is deleted.
        ManagerTask* evicted = first_in_state(QVM_TASK_FAILED);
        if (evicted == nullptr)
            evicted = first_in_state(QVM_TASK_PAUSED);
        if (evicted == nullptr)
            evicted = first_in_state(QVM_TASK_WAITING);
        if (evicted == nullptr)
            return TOO_MANY_TASKS;
        KV_TRACE(TRACE_TASK, "task %u: deleted to make room in the order list", evicted->info->task_id);
        (void)task_record_delete_task(evicted, 0);
    }
    int32_t rc = list_push_back(&g_tm.order, task);
    if (rc == 0)
        g_tm.order_changed = true;
    return rc;
}

void drop_all_tasks()
{
    g_tm.loaded = false;
    free_held();
    (void)list_clear(&g_tm.order);
    (void)list_clear(&g_tm.cache);
    text_cache_clear(&g_tm.folder_texts);
    text_cache_clear(&g_tm.name_texts);
    for (RunningSlot& s : g_tm.slots)
        s = RunningSlot{};
    g_tm.running_count = 0;
    while (set_size(&g_tm.ids) > 0) {
        SetNode* s = set_first(&g_tm.ids);
        auto* task = static_cast<ManagerTask*>(map_pair_of(s)->value);
        drop_task(task, false);
    }
    (void)map_clear(&g_tm.names);
}

void end_loading(bool stop)
{
    if (stop)
        g_tm.loading.store(false);
    if (!g_tm.loader_started)
        return;
    if (!stop && g_tm.loading.load())
        return;
    int32_t rc = vz_join_thread(g_tm.loader);
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "loading thread not joined: %s", status_name(rc));
    g_tm.loader_started = false;
}

}  // namespace taskmgr_detail

// ---- Life cycle ------------------------------------------------------------------------------------

int32_t taskmgr_init(const TaskManagerSetup* setup, const TaskManagerEnv* env)
{
    if (g_tm.ready)
        taskmgr_uninit();
    g_tm.env = env;
    g_tm.setup = *setup;
    g_tm.setup.store_path = nullptr;
    if (g_tm.setup.cache_limit == 0)
        g_tm.setup.cache_limit = 1;
    g_tm.hooks = make_hooks();
    g_tm.next_id = 0;
    g_tm.loading.store(false);
    g_tm.loader_started = false;
    g_tm.closed = false;
    g_tm.loaded = false;
    g_tm.loaded_empty = false;
    g_tm.load_failure = 0;
    g_tm.load_tried = 0;
    g_tm.traffic = SpeedSamples{};
    g_tm.held = nullptr;
    for (RunningSlot& s : g_tm.slots)
        s = RunningSlot{};
    g_tm.running_count = 0;
    g_tm.busy.store(false);
    g_tm.tasks_changed = true;
    g_tm.order_changed = false;
    g_tm.running_changed = false;
    g_tm.reap_needed = false;
    g_tm.pause_pending = false;
    g_tm.start_waiting = true;
    g_tm.restart_failed = false;
    g_tm.reporting = false;
    g_tm.resume_done = false;
    g_tm.pass_running = false;
    int32_t rc = task_store_init(setup->store_path);
    if (rc != 0)
        return rc;
    rc = task_record_init(&g_tm.hooks, env->engine);
    if (rc == 0) {
        map_init(&g_tm.ids, map_compare_words);
        map_init(&g_tm.names, map_compare_words);
        list_init(&g_tm.order);
        list_init(&g_tm.cache);
        text_cache_init(&g_tm.folder_texts, g_tm.setup.cache_limit);
        text_cache_init(&g_tm.name_texts, g_tm.setup.cache_limit);
    }
    g_tm.maps_ready = rc == 0;
    if (rc == 0)
        rc = task_store_open();
    // The next id: ids the store's records hold are never handed out again.
    if (rc == 0)
        rc = task_store_read_next_id(&g_tm.next_id);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "task manager over %s not started: %s", setup->store_path, status_name(rc));
        (void)task_store_close(true);
        if (g_tm.maps_ready) {
            (void)map_clear(&g_tm.ids);
            (void)map_clear(&g_tm.names);
        }
        g_tm.maps_ready = false;
        task_record_uninit();
        task_store_uninit();
        return rc;
    }
    g_tm.ready = true;
    return 0;
}

void taskmgr_uninit()
{
    if (!g_tm.ready)
        return;
    end_loading(true);
    if (!g_tm.closed) {
        int32_t rc = taskmgr_close();
        if (rc != 0)
            KV_TRACE(TRACE_TASK, "task list not saved at the stop: %s", status_name(rc));
    }
    free_held();
    text_cache_clear(&g_tm.folder_texts);
    text_cache_clear(&g_tm.name_texts);
    (void)task_store_close(true);
    task_record_uninit();
    task_store_uninit();
    g_tm.maps_ready = false;
    g_tm.ready = false;
}

int32_t taskmgr_start_loading()
{
    // The manager's start loads the list itself: a list that is in is not read again.
    if (g_tm.loaded || g_tm.loading.load() || g_tm.loader_started)
        return 0;
    (void)task_store_close(true);
    drop_all_tasks();
    g_tm.loading.store(true);
    int32_t rc = vz_start_joinable_thread(&g_tm.loader_state, loader, kLoaderStack, nullptr, &g_tm.loader);
    if (rc != 0) {
        g_tm.loading.store(false);
        KV_TRACE(TRACE_TASK, "loading thread not started: %s", status_name(rc));
        return rc;
    }
    g_tm.loader_started = true;
    return 0;
}

void taskmgr_load_now()
{
    drop_all_tasks();
    g_tm.loading.store(true);
    load_steps();
}

bool taskmgr_loading()
{
    return g_tm.loading.load();
}

int32_t taskmgr_load_failure()
{
    return g_tm.load_failure;
}

int32_t taskmgr_close()
{
    end_loading(true);
    free_held();
    save_lists();
    stop_running();
    int32_t rc = taskmgr_save();
    (void)task_store_close(true);
    drop_all_tasks();
    g_tm.closed = true;
    return rc;
}

int32_t taskmgr_stop_all()
{
    // A load under way is waited for, not stopped: a stopped load would leave the list empty.
    end_loading(false);
    if (g_tm.loading.load() || g_tm.loader_started) {
        while (g_tm.loading.load())
            (void)vz_sleep(1);
        end_loading(false);
    }
    save_lists();
    stop_running();
    g_tm.reporting = false;
    return taskmgr_save();
}

void taskmgr_stop_waiting()
{
    if (!g_tm.start_waiting || g_tm.loading.load())
        return;
    for (ListNode* n = list_first(&g_tm.order); n != list_end(&g_tm.order); n = n->next) {
        auto* task = static_cast<ManagerTask*>(n->data);
        if (task_record_get_state(task) == QVM_TASK_WAITING)
            (void)task_record_stop_task(task);
    }
    g_tm.start_waiting = false;
}

// ---- Ids and creation ----------------------------------------------------------------------------------

uint32_t taskmgr_new_id()
{
    restart_ids_after_empty_load();
    // An id still in use (after the ids wrapped) is passed over.
    do {
        g_tm.next_id = g_tm.next_id >= TASKMGR_ID_LAST ? 1 : g_tm.next_id + 1;
    } while (taskmgr_find(g_tm.next_id) != nullptr);
    int32_t rc = task_store_write_next_id(g_tm.next_id);
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "next id %u not written: %s", g_tm.next_id, status_name(rc));
    return g_tm.next_id;
}

void taskmgr_return_id()
{
    g_tm.next_id = g_tm.next_id <= 1 ? TASKMGR_ID_LAST : g_tm.next_id - 1;
    int32_t rc = task_store_write_next_id(g_tm.next_id);
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "next id %u not written: %s", g_tm.next_id, status_name(rc));
}

ManagerTask* taskmgr_find(uint32_t task_id)
{
    if (!g_tm.maps_ready)
        return nullptr;
    void* found = nullptr;
    (void)map_find(&g_tm.ids, task_id, &found);
    return static_cast<ManagerTask*>(found);
}

uint32_t taskmgr_count()
{
    return g_tm.maps_ready ? set_size(&g_tm.ids) : 0;
}

int32_t taskmgr_create(const QvmCreateTaskParam* param, uint32_t reserved_id, uint32_t* task_id)
{
    *task_id = 0;
    // Without a list that mirrors the store an id could be one a record holds.
    if (store_held())
        return STORE_UNREADABLE;
    TaskFullRecord* record = nullptr;
    int32_t rc = task_record_build(param, &record);
    if (rc != 0)
        return rc;
    ManagerTask* task = nullptr;
    rc = task_record_new_task(&record->info, &task);
    if (rc != 0) {
        task_record_free_info(&record->info);
        return rc;
    }
    rc = make_cache_room();
    if (rc != 0) {
        free_task(task);
        return rc;
    }
    uint32_t id = reserved_id != 0 ? reserved_id : taskmgr_new_id();
    record->info.task_id = id;
    uint32_t state = param->start_paused ? QVM_TASK_PAUSED : QVM_TASK_WAITING;
    record->info.flags = (record->info.flags & ~QVM_FLAG_STATE_MASK) | (state << QVM_FLAG_STATE_SHIFT);
    uint32_t kind = task_record_get_kind(task);
    // Steps, each undone in reverse when a later one fails.
    int reached = 0;
    rc = task_store_append(task);
    if (rc == 0) {
        reached = 1;
        MapPair pair{id, task};
        rc = map_insert(&g_tm.ids, &pair);
    }
    if (rc == 0) {
        reached = 2;
        rc = task_record_add_key(kind, &record->info.key, task);
    }
    if (rc == 0) {
        reached = 3;
        if (record->info.name_key != 0)
            rc = add_name(record->info.name_key, task);
    }
    if (rc == 0) {
        reached = 4;
        rc = append_order(task);
    }
    if (rc == 0)
        rc = list_push_back(&g_tm.cache, task);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "task %u not created (step %d): %s", id, reached, status_name(rc));
        if (reached >= 4)
            leave_order(task);
        if (reached >= 4 && record->info.name_key != 0)
            remove_name(record->info.name_key, task);
        if (reached >= 3)
            task_record_remove_key(kind, task);
        if (reached >= 2)
            (void)map_erase_key(&g_tm.ids, id);
        if (reached >= 1)
            (void)task_store_mark_deleted(task);
        if (reserved_id == 0)
            taskmgr_return_id();
        free_task(task);
        return rc;
    }
    list_changed(state == QVM_TASK_WAITING);
    *task_id = id;
    return 0;
}

int32_t taskmgr_create_pending(const QvmCreateTaskParam* param, uint32_t* task_id)
{
    *task_id = 0;
    if (g_tm.held != nullptr)
        return QVM_BUSY;
    int32_t rc = check_held(param);
    if (rc != 0)
        return rc;
    void* block = nullptr;
    rc = pool_alloc(sizeof(HeldCreation), &block);
    if (rc != 0)
        return rc;
    auto* h = static_cast<HeldCreation*>(block);
    *h = HeldCreation{};
    h->param = *param;
    g_tm.held = h;
    const struct {
        const char* text;
        size_t length;
    } texts[7] = {
        {param->save_folder, param->save_folder_length},
        {param->file_name, param->file_name_length},
        {param->url, param->url_length},
        {param->referer, param->referer_length},
        {param->seed_path, param->seed_path_length},
        {param->cid, param->cid != nullptr ? strnlen(param->cid, 40) : 0},
        {param->gcid, param->gcid != nullptr ? strnlen(param->gcid, 40) : 0},
    };
    for (size_t i = 0; i < 7 && rc == 0; ++i) {
        void* copy = nullptr;
        rc = copy_bytes(texts[i].text, texts[i].length, true, &copy);
        h->texts[i] = static_cast<char*>(copy);
    }
    void* copy = nullptr;
    if (rc == 0)
        rc = copy_bytes(param->selected_files, sizeof(uint32_t) * param->selected_count, false, &copy);
    h->selected_files = static_cast<uint32_t*>(copy);
    copy = nullptr;
    if (rc == 0)
        rc = copy_bytes(param->user_data, param->user_data_length, false, &copy);
    h->user_data = copy;
    if (rc != 0) {
        free_held();
        return rc;
    }
    QvmCreateTaskParam& p = h->param;
    p.save_folder = h->texts[0];
    p.file_name = h->texts[1];
    p.url = h->texts[2];
    p.referer = h->texts[3];
    p.seed_path = h->texts[4];
    p.cid = h->texts[5];
    p.gcid = h->texts[6];
    p.selected_files = h->selected_files;
    p.user_data = h->user_data;
    // The id is reserved in memory: the store and the id map belong to the loading thread now.
    g_tm.next_id = g_tm.next_id >= TASKMGR_ID_LAST ? 1 : g_tm.next_id + 1;
    h->reserved_id = g_tm.next_id;
    *task_id = h->reserved_id;
    return 0;
}

// The held-back creation, made by the first pass after the load. A failure is reported through
// the task-state callback for the reserved id (state failed, the error as failure code), so that
// the caller is not left with an id of a task that does not exist.
namespace taskmgr_detail {

void restart_ids_after_empty_load()
{
    if (!g_tm.loaded_empty)
        return;
    g_tm.loaded_empty = false;
    if (g_tm.held == nullptr && taskmgr_count() == 0) {
        g_tm.next_id = 0;
        if (int32_t rc = task_store_write_next_id(0); rc != 0)
            KV_TRACE(TRACE_TASK, "next id not written: %s", status_name(rc));
    }
}

void make_held()
{
    restart_ids_after_empty_load();
    HeldCreation* h = g_tm.held;
    if (h == nullptr)
        return;
    uint32_t id = 0;
    int32_t rc = taskmgr_create(&h->param, h->reserved_id, &id);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "held-back task %u not created: %s", h->reserved_id, status_name(rc));
        if (g_tm.env->notify != nullptr) {
            QvmTaskInfo info{};
            info.task_id = h->reserved_id;
            info.state = QVM_TASK_FAILED;
            info.kind = h->param.kind;
            info.failure_code = static_cast<uint32_t>(rc);
            g_tm.env->notify(h->reserved_id, &info);
        }
    } else if (!h->param.start_paused) {
        (void)g_tm.env->network_ready();
    }
    if (int32_t rc2 = task_store_write_next_id(g_tm.next_id); rc2 != 0)
        KV_TRACE(TRACE_TASK, "next id not written: %s", status_name(rc2));
    free_held();
}

ManagerTask* store_lookup(void*, uint32_t task_id)
{
    return taskmgr_find(task_id);
}

}  // namespace taskmgr_detail
