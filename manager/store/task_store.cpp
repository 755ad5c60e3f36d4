/*
 * Keeps download tasks as records in one store file: it builds record images, appends them,
 * patches them in place and reads single parts back. A task object points at its record by a
 * 32-bit offset, with 0 for no record, and loads check that offset against the task id. Changing a
 * variable-length part appends a new record, moves the task to it and then marks the old one
 * deleted, while info fields are patched where they lie. The functions share one static state
 * block, so task_store_init comes first and task_store_scan_begin precedes a scan. Small note
 * files beside the store describe a deletion or a rename, closed by a CRC.
 */
#include "manager/store/task_store.h"

#include "base/file/file.h"
#include "base/hash/crc16.h"
#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/names/own_files.h"

#include <cstdlib>
#include <cstring>

namespace {

// Records larger than this are refused when built and treated as damage when met: nothing the
// manager builds comes near it (texts are below 512 bytes, user data below 64 KB per element).
constexpr uint64_t kRecordMax = 64ull * 1048576;

// The layout works the size out of the record's fixed bytes; the limit then turns a damaged length
// into a refusal before anything of that size is read or allocated.
bool task_record_size(const uint8_t* fixed, uint64_t* size)
{
    return task_layout_record_size(fixed, size) && *size <= kRecordMax;
}

}  // namespace

// Tells the generic store how to measure and check this kind of record, and which status codes to
// report for a short read, a short write or a mismatch.
const StoreFormat kTaskStoreFormat = {
    "task store",            // name
    TASK_STORE_HEADER,       // header_size
    TASK_RECORD_FIXED,       // fixed_size: the head and the info block give the record's size
    INVALID_READ_SIZE,       // short_read
    INVALID_WRITE_SIZE,      // short_write
    INVALID_TASK,            // mismatch
    task_record_size,        // record_size
    task_layout_record_crc,  // record_crc
    TASK_STORE_NEXT_ID_AT,   // counter_at
};

namespace {

// The buffers and the scan's progress are shared by all callers, so calls must not overlap, and an
// answer has to be used or copied before the same buffer is filled again.
struct TaskStoreState {
    Store store;
    bool ready;
    int32_t auto_start;           // the start rule of the running load
    // Cleared by task_store_scan_begin and by a write of the list, so that the next paused task
    // makes the start rule read the header again.
    bool resume_read;             // the load has read the resume list
    uint32_t resume[TASK_STORE_RESUME_COUNT];
    // Keeps why the scan stopped, because task_store_scan answers null both at the end and on an
    // error.
    int32_t scan_status;
    TaskScanResult scan_result;
    uint32_t unreadable;          // records skipped because their texts do not fit the readers
    // Static answers of the readers.
    uint32_t resume_answer[TASK_STORE_RESUME_COUNT];
    char path_text[256];
    char name_text[256];
    // Shared by the readers of the URL, the referer and the seed path: reading one replaces the
    // text another has returned.
    char long_text[TASK_SCHEME_TEXT_MAX + 1];
    uint8_t cid[TASK_KEY_BYTES];
    BtSubFileRecord bt_file;
};

TaskStoreState g_ts;

// Little endian, put together byte by byte, so neither the pointer's alignment nor the host's byte
// order matters: 01 02 00 00 gives 1 + 2 * 256 = 513.
uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t get_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t task_state(const TaskInfoBlock* info)
{
    return (info->flags & QVM_FLAG_STATE_MASK) >> QVM_FLAG_STATE_SHIFT;
}

// The other flag bits are kept. The state must fit the mask already, since it is shifted in
// without being cut.
void set_task_state(TaskInfoBlock* info, uint32_t state)
{
    info->flags = (info->flags & ~QVM_FLAG_STATE_MASK) | (state << QVM_FLAG_STATE_SHIFT);
}

// The task's record, checked (live, its id, its size and CRC); its info block decoded.
int32_t load(ManagerTask* task, StoreRecord* rec, TaskInfoBlock* stored)
{
    int32_t rc = store_load_record(&g_ts.store, task->record_offset, task->info->task_id, rec);
    if (rc != VZ_OK)
        return rc;
    task_layout_get_info(rec->image + TASK_RECORD_HEAD, stored);
    // A record can pass its CRC and still hold texts that are too long for the static buffers, so
    // the lengths are checked on every load and not only in the scan.
    return task_layout_readable(stored) ? int32_t{VZ_OK} : int32_t{INVALID_TASK};
}

// Copies a text part of the task's record into a static buffer of `size` bytes.
const char* read_text(ManagerTask* task, TaskPart part, char* out, size_t size)
{
    StoreRecord rec{};
    TaskInfoBlock stored{};
    if (load(task, &rec, &stored) != VZ_OK)
        return nullptr;
    // Length and offset come from the record's own info block, because only that block describes
    // the bytes being copied.
    uint64_t n = task_layout_part_length(&stored, part);
    // Equality is refused too, as the terminator needs a byte: a buffer of 256 takes at most 255
    // characters.
    if (n >= size)
        return nullptr;
    memcpy(out, rec.image + task_layout_part_offset(&stored, part), static_cast<size_t>(n));
    out[n] = '\0';
    return out;
}

int32_t read_blob(ManagerTask* task, bool bt, uint8_t* buffer, uint32_t length)
{
    if (task_is_bt(task->info) != bt)
        return INVALID_TASK_TYPE;
    if (!(task->info->flags & QVM_FLAG_HAS_USER_DATA))
        return INVALID_USER_DATA;
    StoreRecord rec{};
    TaskInfoBlock stored{};
    int32_t rc = load(task, &rec, &stored);
    if (rc != VZ_OK)
        return rc;
    // The stored length decides how much is copied. A record shorter than the task claims is an
    // error; a longer one is copied whole if the buffer holds it. With 100 bytes claimed, 120
    // stored and a buffer of 110, the answer is NOT_ENOUGH_BUFFER.
    uint64_t n = task_layout_part_length(&stored, TASK_PART_USER_DATA);
    if (n < task->info->user_data_length)
        return INVALID_READ_SIZE;
    if (n > length)
        return NOT_ENOUGH_BUFFER;
    memcpy(buffer, rec.image + task_layout_part_offset(&stored, TASK_PART_USER_DATA), static_cast<size_t>(n));
    return VZ_OK;
}

// Appends an image and hands back its offset (a u32 in the task object).
int32_t append_image(uint8_t* image, size_t size, uint32_t* offset)
{
    uint64_t at = 0;
    int32_t rc = store_append(&g_ts.store, image, size, &at);
    if (rc != VZ_OK)
        return rc;
    if (at > UINT32_MAX) {
        // Beyond what a task object can point at: the record must not stay live.
        (void)store_mark_deleted(&g_ts.store, at, get_u32(image + STORE_ID_AT));
        return INVALID_WRITE_SIZE;
    }
    *offset = static_cast<uint32_t>(at);
    return VZ_OK;
}

// The image of a full record in a new pool block.
int32_t full_image(const TaskFullRecord* r, uint8_t** image, size_t* size)
{
    // Summed in 64 bits and held against the limit before the cast to size_t. *image is set only
    // once the block exists, so a caller that starts with null can free whatever non-null pointer
    // it ends up with.
    uint64_t n = TASK_RECORD_HEAD + task_layout_record_length(&r->info);
    if (n > kRecordMax)
        return INVALID_USER_DATA;
    void* block = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(n), &block);
    if (rc != VZ_OK)
        return rc;
    *image = static_cast<uint8_t*>(block);
    *size = static_cast<size_t>(n);
    task_layout_put_record(*image, r);
    return VZ_OK;
}

// A new record for a task whose parts are not in memory: its live info block with one part
// replaced, every other part copied from the old record. *image is a new pool block.
int32_t spliced_image(ManagerTask* task, TaskPart part, const void* bytes, uint32_t length, uint32_t flag,
                      TaskInfoBlock* next, uint8_t** image, size_t* size)
{
    StoreRecord rec{};
    TaskInfoBlock stored{};
    int32_t rc = load(task, &rec, &stored);
    if (rc != VZ_OK)
        return rc;
    *next = *task->info;
    // The memory flag speaks of the live object and not of the record, so the copy meant for the
    // file loses it. No length is set for a CID here: the new flag alone announces that part.
    next->flags = (next->flags | flag) & ~QVM_FLAG_PARTS_IN_MEMORY;
    // The cast loses nothing, because rewrite_with_part has refused names above 255 bytes.
    if (part == TASK_PART_NAME)
        next->name_length = static_cast<uint8_t>(length);
    else if (part == TASK_PART_USER_DATA)
        next->user_data_length = length;
    // Every other part as the old record holds it.
    for (uint32_t p = 0; p < TASK_PART_COUNT; ++p)
        if (p != part && task_layout_part_length(next, static_cast<TaskPart>(p)) !=
                             task_layout_part_length(&stored, static_cast<TaskPart>(p)))
            return INVALID_TASK;
    // From here on the old and the new layout agree on the length of every part but the replaced
    // one. Had they differed, copying by either length would have mixed up the parts, so the call
    // has already failed with nothing written.
    uint64_t n = TASK_RECORD_HEAD + task_layout_record_length(next);
    if (n > kRecordMax)
        return INVALID_USER_DATA;
    void* block = nullptr;
    rc = pool_alloc(static_cast<size_t>(n), &block);
    if (rc != VZ_OK)
        return rc;
    uint8_t* out = static_cast<uint8_t*>(block);
    memset(out, 0, TASK_RECORD_HEAD);
    // The size field counts what follows the head, not the head itself.
    put_u32(out + 4, static_cast<uint32_t>(n - TASK_RECORD_HEAD));
    task_layout_put_info(out + TASK_RECORD_HEAD, next);
    for (uint32_t p = 0; p < TASK_PART_COUNT; ++p) {
        auto tp = static_cast<TaskPart>(p);
        // Source and target offsets are asked for separately, as a new length shifts whatever lies
        // behind the replaced part. If a name grows from 10 to 14 bytes, a part behind it is read
        // at its old place and written 4 bytes further on.
        uint64_t to = task_layout_part_offset(next, tp);
        if (p == part)
            memcpy(out + to, bytes, length);
        else
            memcpy(out + to, rec.image + task_layout_part_offset(&stored, tp),
                   static_cast<size_t>(task_layout_part_length(&stored, tp)));
    }
    *image = out;
    *size = static_cast<size_t>(n);
    return VZ_OK;
}

// The five rewrites with a new part: a new record first, then the old one marked deleted.
int32_t rewrite_with_part(ManagerTask* task, bool bt, TaskPart part, const void* bytes, uint32_t length,
                          uint32_t flag)
{
    if (task_is_bt(task->info) != bt)
        return INVALID_TASK_TYPE;
    if (length > 0 && !bytes)
        return INVALID_ARGUMENT;
    if (part == TASK_PART_NAME && length > 255)
        return INVALID_FILE_NAME;
    // Taken before the task is moved, since the old record is marked deleted only after the new
    // one is in the file.
    uint32_t old_offset = task->record_offset;
    uint8_t* image = nullptr;
    size_t size = 0;
    TaskInfoBlock next{};
    // With the parts in memory the image comes from the full record alone, and bytes and flag are
    // not looked at beyond the checks above. The caller must therefore have put the new part into
    // the full record already.
    bool in_memory = task_parts_in_memory(task);
    int32_t rc = in_memory ? full_image(task_full_record(task), &image, &size)
                           : spliced_image(task, part, bytes, length, flag, &next, &image, &size);
    // The append comes before any change to the task, so that a failure leaves the task on its old
    // record with its info block as it was.
    uint32_t new_offset = 0;
    if (rc == VZ_OK)
        rc = append_image(image, size, &new_offset);
    if (image)
        (void)pool_free(image);
    if (rc != VZ_OK)
        return rc;
    task->record_offset = new_offset;
    task->dirty = 0;
    // The spliced path worked on a copy of the info block. The live one takes the flag and the
    // lengths only now, when a record that matches them exists.
    if (!in_memory) {
        task->info->flags |= flag;
        task->info->name_length = next.name_length;
        task->info->user_data_length = next.user_data_length;
    }
    // A task with its parts in memory may have had no record yet; then this was its first append
    // and there is nothing to mark.
    if (old_offset == 0)
        return VZ_OK;
    // Should this fail, two live records carry the id: the load keeps the later one.
    rc = store_mark_deleted(&g_ts.store, old_offset, task->info->task_id);
    KV_TRACE(TRACE_STORE, "task store: task %u moved from %u to %u; old record marked: %s", task->info->task_id,
             old_offset, new_offset, status_name(rc));
    // An error returned here is that of the marking alone: the task already points at the new
    // record and must not be moved back.
    return rc;
}

// The 16 ids of the resume list; the read's error.
int32_t read_resume(uint32_t out[TASK_STORE_RESUME_COUNT])
{
    uint8_t b[4 * TASK_STORE_RESUME_COUNT];
    int32_t rc = store_read_header(&g_ts.store, TASK_STORE_RESUME_AT, b, sizeof b);
    // A failed read fills the list with zeros. The start rule skips 0, so such a list matches no
    // task.
    for (uint32_t i = 0; i < TASK_STORE_RESUME_COUNT; ++i)
        out[i] = rc == VZ_OK ? get_u32(b + 4 * i) : 0;
    return rc;
}

// Applies the start rule to a loaded info block; the error of a resume list that cannot be read.
int32_t apply_start_rule(TaskScanResult* r)
{
    // With auto_start 0, waiting and running tasks come up paused and paused ones stay so. With 1,
    // a running task goes back to waiting, and a paused one waits again if the resume list holds
    // its id. Other values pause the active tasks but still let listed paused ones wait. States
    // other than these three are left alone.
    uint32_t state = task_state(&r->info);
    uint32_t next = state;
    if (state == QVM_TASK_WAITING || state == QVM_TASK_RUNNING) {
        if (g_ts.auto_start != 1)
            next = QVM_TASK_PAUSED;
        else if (state == QVM_TASK_RUNNING)
            next = QVM_TASK_WAITING;
    } else if (state == QVM_TASK_PAUSED && g_ts.auto_start != 0) {
        // Read on first need, so a load that meets no paused task does not depend on the list at
        // all.
        if (!g_ts.resume_read) {
            int32_t rc = read_resume(g_ts.resume);
            if (rc != VZ_OK)
                return rc;
            g_ts.resume_read = true;
        }
        for (uint32_t id : g_ts.resume)
            if (id != 0 && id == r->info.task_id)
                next = QVM_TASK_WAITING;
    }
    // The same result object serves one record after another, so both fields are reset even when
    // the state stands.
    r->dirty = 0;
    r->waiting = false;
    if (next != state) {
        set_task_state(&r->info, next);
        // The new state exists only in memory so far. The mark makes task_store_update_info write
        // it, provided the caller carries it over into the task object.
        r->dirty = TASK_DIRTY_STATE;
        r->waiting = next == QVM_TASK_WAITING;
    }
    return VZ_OK;
}

// Carries the caller's lookup and its context through the single context pointer that the store
// passes on.
struct VerifyContext {
    TaskStoreLookup lookup;
    void* context;
};

// A record must belong to a task the caller knows, and that task must point at this very offset.
// Two records with one id therefore cannot both pass, as the task points at one of them at most.
int32_t verify_check(void* context, uint32_t id, uint64_t offset, const uint8_t*, size_t)
{
    auto* v = static_cast<VerifyContext*>(context);
    ManagerTask* task = v->lookup(v->context, id);
    if (!task)
        return INVALID_TASK_ID;
    return task->record_offset == offset ? int32_t{VZ_OK} : int32_t{INVALID_TASK};
}

struct RewriteAll {
    ManagerTask* const* tasks;
    uint8_t* image;  // the last image built from memory (a pool block)
};

// Source callback for store_rebuild: 1 hands over an image, 0 leaves the task out, and another
// value is an error status.
int32_t rewrite_record(void* context, uint32_t i, uint8_t** image, size_t* size)
{
    auto* r = static_cast<RewriteAll*>(context);
    ManagerTask* task = r->tasks[i];
    // The previous task's image has to live until the store has used it, so it is freed at the
    // next call; task_store_rewrite_all frees the last one.
    if (r->image) {
        (void)pool_free(r->image);
        r->image = nullptr;
    }
    if (task_parts_in_memory(task)) {
        int32_t rc = full_image(task_full_record(task), &r->image, size);
        // Too large a record concerns this one task, which is left out. Other errors, such as a
        // failed allocation, are passed on.
        if (rc != VZ_OK)
            return rc == INVALID_USER_DATA ? 0 : rc;
        *image = r->image;
        return 1;
    }
    StoreRecord rec{};
    TaskInfoBlock stored{};
    // Parts that are not in memory exist only in the old record. If that cannot be loaded the task
    // is left out, and the others can still be rewritten.
    if (task->record_offset == 0 || load(task, &rec, &stored) != VZ_OK)
        return 0;
    // The old record's parts with memory's info block: the lengths must agree.
    uint8_t* out = g_ts.store.buffer;
    TaskInfoBlock live = *task->info;
    live.flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
    if (task_layout_record_length(&live) != task_layout_record_length(&stored))
        return 0;
    // The info block has a fixed size, so writing the live one over the loaded one leaves the
    // parts behind it in place. This counts on load having put the record into the store's own
    // buffer.
    task_layout_put_info(out + TASK_RECORD_HEAD, &live);
    *image = out;
    *size = rec.size;
    return 1;
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------------

int32_t task_store_init(const char* path)
{
    // A second call without an uninit between is allowed: the earlier store is let go first.
    if (g_ts.ready)
        task_store_uninit();
    int32_t rc = store_init(&g_ts.store, &kTaskStoreFormat, path);
    if (rc != VZ_OK)
        return rc;
    // A failure here is only traced. The store itself works without the entry.
    if (int32_t owned = own_files_add(path); owned != VZ_OK)
        KV_TRACE(TRACE_STORE, "task store %s: not kept from downloads' names: %s", path, status_name(owned));
    g_ts.ready = true;
    g_ts.auto_start = 0;
    g_ts.resume_read = false;
    g_ts.scan_status = 0;
    g_ts.unreadable = 0;
    return VZ_OK;
}

void task_store_uninit()
{
    if (!g_ts.ready)
        return;
    // The entry is removed while the store still holds its path, so this must stay ahead of
    // store_uninit.
    own_files_remove(g_ts.store.path);
    store_uninit(&g_ts.store);
    g_ts.ready = false;
}

const char* task_store_get_path()
{
    return g_ts.store.path;
}

Store* task_store_instance()
{
    return &g_ts.store;
}

int32_t task_store_open()
{
    return store_open(&g_ts.store);
}

int32_t task_store_close(bool at_once)
{
    return store_close(&g_ts.store, at_once);
}

// ---- Header fields ---------------------------------------------------------------------------------

int32_t task_store_read_next_id(uint32_t* id)
{
    uint8_t b[4];
    int32_t rc = store_read_header(&g_ts.store, TASK_STORE_NEXT_ID_AT, b, sizeof b);
    *id = rc == VZ_OK ? get_u32(b) : 0;
    return rc;
}

int32_t task_store_write_next_id(uint32_t id)
{
    uint8_t b[4];
    // All four bytes are replaced below, yet the field is read first: a header that cannot be read
    // stops the write. The resume list is written the same way.
    int32_t rc = store_read_header(&g_ts.store, TASK_STORE_NEXT_ID_AT, b, sizeof b);
    if (rc != VZ_OK)
        return rc;
    put_u32(b, id);
    return store_write_header(&g_ts.store, TASK_STORE_NEXT_ID_AT, b, sizeof b);
}

// Answers from a buffer of its own, so a scan that reads the list for the start rule does not
// change what a caller is holding.
const uint32_t* task_store_read_resume_list()
{
    return read_resume(g_ts.resume_answer) == VZ_OK ? g_ts.resume_answer : nullptr;
}

int32_t task_store_write_resume_list(const uint32_t ids[TASK_STORE_RESUME_COUNT])
{
    uint8_t b[4 * TASK_STORE_RESUME_COUNT];
    int32_t rc = store_read_header(&g_ts.store, TASK_STORE_RESUME_AT, b, sizeof b);
    if (rc != VZ_OK)
        return rc;
    for (uint32_t i = 0; i < TASK_STORE_RESUME_COUNT; ++i)
        put_u32(b + 4 * i, ids[i]);
    rc = store_write_header(&g_ts.store, TASK_STORE_RESUME_AT, b, sizeof b);
    // The cached ids are dropped even after a failed write, so the start rule goes back to what
    // the header really holds.
    g_ts.resume_read = false;
    memset(g_ts.resume, 0, sizeof g_ts.resume);
    return rc;
}

int32_t task_store_read_order_count(uint32_t* count)
{
    uint8_t b[4];
    int32_t rc = store_read_header(&g_ts.store, TASK_STORE_ORDER_COUNT_AT, b, sizeof b);
    *count = rc == VZ_OK ? get_u32(b) : 0;
    return rc;
}

int32_t task_store_read_order_list(uint32_t* ids, uint32_t byte_count)
{
    // The length is in bytes, not ids: 12 gives three ids, and 14 gives three as well, as a tail
    // of fewer than 4 bytes is not decoded. Zero succeeds without touching the store.
    if (byte_count > 4 * TASK_STORE_ORDER_MAX || (byte_count > 0 && !ids))
        return INVALID_ARGUMENT;
    void* block = nullptr;
    int32_t rc = byte_count > 0 ? pool_alloc(byte_count, &block) : int32_t{VZ_OK};
    if (rc != VZ_OK || byte_count == 0)
        return rc;
    auto* b = static_cast<uint8_t*>(block);
    rc = store_read_header(&g_ts.store, TASK_STORE_ORDER_AT, b, byte_count);
    // After a failed read the loop does not run, and ids stays as the caller passed it.
    for (uint32_t i = 0; rc == VZ_OK && i < byte_count / 4; ++i)
        ids[i] = get_u32(b + 4 * i);
    (void)pool_free(block);
    return rc;
}

int32_t task_store_write_order_list(uint32_t count, const uint32_t* ids)
{
    if (count > TASK_STORE_ORDER_MAX)
        return INVALID_ARGUMENT;
    // The count and the ids go as one write, so that a crash never pairs a count with ids it
    // was not written with.
    size_t n = 4 + (ids ? 4 * size_t{count} : 0);
    // Three ids make 4 + 12 = 16 bytes. With ids null only the 4 bytes of the count are written,
    // and the ids in the header stay as they are.
    void* block = nullptr;
    int32_t rc = pool_alloc(n, &block);
    if (rc != VZ_OK)
        return rc;
    auto* b = static_cast<uint8_t*>(block);
    put_u32(b, count);
    for (uint32_t i = 0; ids && i < count; ++i)
        put_u32(b + 4 + 4 * i, ids[i]);
    // One write covers both fields only because the id list follows the count directly in the
    // header; the two header offsets must stay adjacent.
    rc = store_write_header(&g_ts.store, TASK_STORE_ORDER_COUNT_AT, b, n);
    (void)pool_free(block);
    return rc;
}

// ---- Records ---------------------------------------------------------------------------------------

int32_t task_store_append(ManagerTask* task)
{
    if (task->record_offset == 0) {
        // A task without a record has no other source for its parts than memory.
        if (!task_parts_in_memory(task))
            return INVALID_TASK_INFO;
        uint8_t* image = nullptr;
        size_t size = 0;
        int32_t rc = full_image(task_full_record(task), &image, &size);
        if (rc == VZ_OK)
            rc = append_image(image, size, &task->record_offset);
        if (image)
            (void)pool_free(image);
        if (rc != VZ_OK)
            return rc;
    }
    task->dirty = 0;
    return VZ_OK;
}

// The task keeps its offset, so a later load through it meets a record that is no longer live and
// fails.
int32_t task_store_mark_deleted(ManagerTask* task)
{
    return store_mark_deleted(&g_ts.store, task->record_offset, task->info->task_id);
}

int32_t task_store_update_info(ManagerTask* task)
{
    if (task->dirty == 0)
        return VZ_OK;
    // Patching in place works because the info block has a fixed size. A part whose length changes
    // has to go through rewrite_with_part instead, or the lengths would no longer describe the
    // bytes behind the block.
    uint8_t info[TASK_INFO_BYTES];
    task_layout_put_info(info, task->info);
    // The task id stays as it is: the patch starts past it.
    StorePatch p{TASK_RECORD_HEAD + 4, info + 4, TASK_INFO_BYTES - 4};
    int32_t rc = store_rewrite(&g_ts.store, task->record_offset, task->info->task_id, &p, 1);
    // After a failure the mark stays set, so the next call tries again.
    if (rc == VZ_OK)
        task->dirty = 0;
    return rc;
}

const char* task_store_read_path(ManagerTask* task)
{
    return read_text(task, TASK_PART_FOLDER, g_ts.path_text, sizeof g_ts.path_text);
}

const char* task_store_read_name(ManagerTask* task)
{
    return read_text(task, TASK_PART_NAME, g_ts.name_text, sizeof g_ts.name_text);
}

const char* task_store_read_url(ManagerTask* task)
{
    if (task_is_bt(task->info))
        return nullptr;
    return read_text(task, TASK_PART_URL, g_ts.long_text, sizeof g_ts.long_text);
}

const char* task_store_read_part4(ManagerTask* task)
{
    if (task_is_bt(task->info) || !(task->info->flags & QVM_FLAG_HAS_REFERER))
        return nullptr;
    return read_text(task, TASK_PART_REFERER, g_ts.long_text, sizeof g_ts.long_text);
}

const char* task_store_read_seed_path(ManagerTask* task)
{
    if (!task_is_bt(task->info))
        return nullptr;
    return read_text(task, TASK_PART_SEED, g_ts.long_text, sizeof g_ts.long_text);
}

const uint8_t* task_store_read_cid(ManagerTask* task)
{
    if (task_is_bt(task->info) || !(task->info->flags & QVM_FLAG_CID_KNOWN))
        return nullptr;
    StoreRecord rec{};
    TaskInfoBlock stored{};
    // The flag tested above is the live object's. The stored length tells whether the record
    // really holds a key of the full size.
    if (load(task, &rec, &stored) != VZ_OK || task_layout_part_length(&stored, TASK_PART_CID) != TASK_KEY_BYTES)
        return nullptr;
    memcpy(g_ts.cid, rec.image + task_layout_part_offset(&stored, TASK_PART_CID), TASK_KEY_BYTES);
    return g_ts.cid;
}

int32_t task_store_read_user_data(ManagerTask* task, uint8_t* buffer, uint32_t length)
{
    return read_blob(task, false, buffer, length);
}

int32_t task_store_read_bt_user_data(ManagerTask* task, uint8_t* buffer, uint32_t length)
{
    return read_blob(task, true, buffer, length);
}

// Unlike the static answers of the other readers, this one is a new pool block that the caller has
// to free. Null covers a task of the wrong type, a failed load or allocation, and a task without
// files.
uint16_t* task_store_read_file_indices(ManagerTask* task)
{
    StoreRecord rec{};
    TaskInfoBlock stored{};
    if (!task_is_bt(task->info) || load(task, &rec, &stored) != VZ_OK || stored.url_length == 0)
        return nullptr;
    void* block = nullptr;
    // For a BT task url_length counts files: it sizes both this array, with two bytes for an
    // index, and the sub-file records.
    if (pool_alloc(2 * size_t{stored.url_length}, &block) != VZ_OK)
        return nullptr;
    auto* out = static_cast<uint16_t*>(block);
    const uint8_t* p = rec.image + task_layout_part_offset(&stored, TASK_PART_INDICES);
    for (uint32_t i = 0; i < stored.url_length; ++i)
        out[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return out;
}

const BtSubFileRecord* task_store_read_bt_file(ManagerTask* task, uint32_t position)
{
    StoreRecord rec{};
    TaskInfoBlock stored{};
    if (!task_is_bt(task->info) || load(task, &rec, &stored) != VZ_OK || position >= stored.url_length)
        return nullptr;
    // The entries are of equal size, so position 2 starts two entries past the beginning of the
    // part. The product is formed in 64 bits.
    uint64_t at = task_layout_part_offset(&stored, TASK_PART_SUB_FILES) + uint64_t{BT_SUB_FILE_BYTES} * position;
    task_layout_get_sub_file(rec.image + at, &g_ts.bt_file);
    return &g_ts.bt_file;
}

int32_t task_store_write_bt_file(ManagerTask* task, uint32_t position, const BtSubFileRecord* record)
{
    StoreRecord rec{};
    TaskInfoBlock stored{};
    if (!task_is_bt(task->info))
        return INVALID_TASK_TYPE;
    // The load shows where the entries lie and how many there are. As an entry never changes its
    // size, it can be patched in place and the task keeps its offset.
    int32_t rc = load(task, &rec, &stored);
    if (rc != VZ_OK)
        return rc;
    if (position >= stored.url_length)
        return INVALID_FILE_INDEX_ARRAY;
    uint8_t bytes[BT_SUB_FILE_BYTES];
    task_layout_put_sub_file(bytes, record);
    uint64_t at = task_layout_part_offset(&stored, TASK_PART_SUB_FILES) + uint64_t{BT_SUB_FILE_BYTES} * position;
    // The offset counts from the start of the record, which is at most 64 MB long, so it fits 32
    // bits.
    StorePatch p{static_cast<uint32_t>(at), bytes, BT_SUB_FILE_BYTES};
    return store_rewrite(&g_ts.store, task->record_offset, task->info->task_id, &p, 1);
}

// This and the four functions after it differ only in the task type they accept, the part they
// replace and the flag they set; rewrite_with_part does the rest.
int32_t task_store_rewrite_with_cid(ManagerTask* task, const uint8_t cid[TASK_KEY_BYTES])
{
    return rewrite_with_part(task, false, TASK_PART_CID, cid, TASK_KEY_BYTES, QVM_FLAG_CID_KNOWN);
}

// Works like the rewrites in spite of its name: an existing record is marked deleted once the new
// one is in.
int32_t task_store_append_with_name(ManagerTask* task, const char* name, uint32_t length)
{
    return rewrite_with_part(task, false, TASK_PART_NAME, name, length, QVM_FLAG_NAME_FINAL);
}

int32_t task_store_rewrite_bt_with_name(ManagerTask* task, const char* name, uint32_t length)
{
    return rewrite_with_part(task, true, TASK_PART_NAME, name, length, QVM_FLAG_NAME_FINAL);
}

int32_t task_store_append_with_user_data(ManagerTask* task, const uint8_t* data, uint32_t length)
{
    return rewrite_with_part(task, false, TASK_PART_USER_DATA, data, length, QVM_FLAG_HAS_USER_DATA);
}

int32_t task_store_append_with_bt_data(ManagerTask* task, const uint8_t* data, uint32_t length)
{
    return rewrite_with_part(task, true, TASK_PART_USER_DATA, data, length, QVM_FLAG_HAS_USER_DATA);
}

// ---- Loading ---------------------------------------------------------------------------------------

int32_t task_store_scan_begin(int32_t auto_start)
{
    // The rule has to be set before the first task_store_scan, which applies it to records as they
    // come. The counters of an earlier load are cleared with it.
    g_ts.auto_start = auto_start;
    g_ts.resume_read = false;
    g_ts.scan_status = 0;
    g_ts.unreadable = 0;
    return store_scan_begin(&g_ts.store);
}

const TaskScanResult* task_store_scan()
{
    for (;;) {
        StoreRecord rec{};
        int32_t rc = store_scan_next(&g_ts.store, &rec);
        // Null does not tell the end from a failure, so the caller has to ask
        // task_store_scan_status afterwards.
        if (rc != 1) {
            g_ts.scan_status = rc;
            return nullptr;
        }
        // One static result serves the whole scan: the caller must copy what it wants to keep
        // before asking for the next record.
        TaskScanResult* r = &g_ts.scan_result;
        task_layout_get_info(rec.image + TASK_RECORD_HEAD, &r->info);
        // A task object holds a 32-bit offset, so a record beyond that range cannot be pointed at
        // and is skipped like one with overlong texts.
        if (!task_layout_readable(&r->info) || rec.offset > UINT32_MAX) {
            ++g_ts.unreadable;
            KV_TRACE(TRACE_STORE, "task store: record of task %u at %llu has texts too long to read; skipped",
                     r->info.task_id, static_cast<unsigned long long>(rec.offset));
            continue;
        }
        // The flag may have been stored while the parts were in memory. A task fresh from a scan
        // has only its info block, and a flag left set would send later rewrites to a full record
        // that does not exist.
        r->info.flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
        r->record_offset = static_cast<uint32_t>(rec.offset);
        rc = apply_start_rule(r);
        // Going on without the list would leave tasks paused that should wait, with no sign of it,
        // so the scan ends with the error.
        if (rc != VZ_OK) {
            KV_TRACE(TRACE_STORE, "task store: the resume list cannot be read: %s", status_name(rc));
            g_ts.scan_status = rc;
            return nullptr;
        }
        return r;
    }
}

int32_t task_store_scan_status()
{
    return g_ts.scan_status;
}

uint32_t task_store_scan_records()
{
    // UINT32_MAX stands for a scan that was not whole, so that a partial count is not taken for
    // the number of records.
    return store_scan_whole(&g_ts.store) ? store_scan_records(&g_ts.store) : UINT32_MAX;
}

int32_t task_store_keep_as_old()
{
    return store_keep_scanned_as_old(&g_ts.store);
}

uint32_t task_store_scan_unreadable()
{
    // Adds what the store lost and what this layer skipped: 2 lost and 1 skipped give 3.
    return store_scan_lost(&g_ts.store) + g_ts.unreadable;
}

// ---- Notes of a deletion and of a rename ---------------------------------------------------------

namespace {

// The two kinds of note carry different marks, so one renamed to the other's suffix is not taken
// for it.
constexpr uint8_t kRemovalMark[4] = {'K', 'D', 'E', 'L'};
constexpr uint8_t kRenameMark[4] = {'K', 'R', 'E', 'N'};
constexpr size_t kNoteTexts = 3;                             // texts a note holds at most
// A text takes at most 256 bytes, its length byte and 255 characters: 12 + 3 * 256 + 2 = 782. A
// rename stores no offset and so reaches 778 at most.
constexpr size_t kNoteMax = 4 + 4 + 4 + kNoteTexts * 256 + 2;  // the longest note
constexpr const char* kRemovalSuffix = ".del";
constexpr const char* kRenameSuffix = ".ren";

// What a note holds beside its mark.
struct NoteFields {
    uint32_t task_id;
    uint32_t record_offset;  // the deletion's only
    bool with_offset;
    const char* texts[kNoteTexts];
    size_t count;
};

// Writes a note beside the store (companion suffix), replaced whole: the mark, the task id, the
// record offset (a deletion's), the texts {u8 n, n bytes} each 1 to 255 bytes, the CRC.
int32_t put_note(const char* suffix, const uint8_t mark[4], const NoteFields* f)
{
    uint8_t note[kNoteMax];
    memcpy(note, mark, 4);
    put_u32(note + 4, f->task_id);
    // Texts start at 8, or at 12 behind a record offset. A deletion with a 10-byte folder and a
    // 5-byte name ends at 12 + 11 + 6 = 29, and the CRC brings the note to 31 bytes.
    size_t at = 8;
    if (f->with_offset) {
        put_u32(note + at, f->record_offset);
        at += 4;
    }
    for (size_t i = 0; i < f->count; ++i) {
        size_t n = strlen(f->texts[i]);
        // A refusal comes before any file is touched, so an earlier note stays. With empty texts
        // ruled out, read_note can take a length of 0 as a sign of damage.
        if (n == 0 || n > 255)
            return INVALID_ARGUMENT;
        note[at++] = static_cast<uint8_t>(n);
        memcpy(note + at, f->texts[i], n);
        at += n;
    }
    // The CRC covers all that precedes it, the mark included, and is stored low byte first, as
    // read_note expects.
    uint16_t crc = crc16_final(crc16_update(CRC16_INITIAL, note, at));
    note[at++] = static_cast<uint8_t>(crc);
    note[at++] = static_cast<uint8_t>(crc >> 8);
    char path[VZ_PATH_SIZE];
    int32_t rc = store_companion(&g_ts.store, suffix, path);
    if (rc == VZ_OK)
        rc = vz_replace_private_file(path, note, at);
    return rc;
}

// Reads a note: *state NONE without one, UNUSABLE when it is not a whole note of this kind (no
// mark, a length that disagrees, a failed CRC: a note of an earlier format, or a file that is no
// note), else READ with the fields. A read error is returned as such.
int32_t read_note(const char* suffix, const uint8_t mark[4], bool with_offset, TaskNote* out, TaskNoteState* state)
{
    *state = TASK_NOTE_NONE;
    *out = TaskNote{};
    char path[VZ_PATH_SIZE];
    int32_t rc = store_companion(&g_ts.store, suffix, path);
    if (rc != VZ_OK || !vz_check_file_exist(path))
        return rc;
    VzFile f = VZ_INVALID_FILE;
    rc = vz_open_file(path, VZ_OPEN_PRIVATE, &f);
    if (rc != VZ_OK)
        return rc;
    // One byte more than the longest note, so that a longer file shows its excess instead of being
    // cut to a length that might fit.
    uint8_t note[kNoteMax + 1] = {};
    size_t got = 0;
    rc = vz_pread_file(f, note, sizeof note, 0, &got);
    (void)vz_close_file(f);
    // The state is still NONE here, so a caller has to look at the status first, or a failed read
    // would pass for a missing note.
    if (rc != VZ_OK)
        return rc;
    *state = TASK_NOTE_UNUSABLE;
    // The kind fixes the shape: a deletion has an offset and two texts, a rename no offset and
    // three texts.
    size_t head = with_offset ? 12 : 8;
    size_t count = with_offset ? 2 : 3;
    // The minimum leaves room for the CRC, so got - 2 cannot wrap below zero in the steps that
    // follow.
    if (got < head + 2 || memcmp(note, mark, 4) != 0)
        return VZ_OK;
    uint16_t crc = crc16_final(crc16_update(CRC16_INITIAL, note, got - 2));
    if ((note[got - 2] | (note[got - 1] << 8)) != crc)
        return VZ_OK;
    // In a deletion's note the second text is the file name, and it lands in out->from. These
    // arrays need 256 bytes, for 255 characters and the terminator.
    char* texts[kNoteTexts] = {out->folder, out->from, out->to};
    size_t at = head;
    for (size_t i = 0; i < count; ++i) {
        // A matching CRC says nothing about the lengths inside, so each text is held to end before
        // the CRC starts.
        size_t n = at < got - 2 ? note[at] : 0;
        if (n == 0 || at + 1 + n > got - 2)
            return VZ_OK;
        memcpy(texts[i], note + at + 1, n);
        texts[i][n] = '\0';
        at += 1 + n;
    }
    // Bytes left over between the last text and the CRC mean that the note has another shape.
    if (at != got - 2)
        return VZ_OK;
    // The ids are filled in last, while texts may already be there when the note turns out
    // unusable. The fields count only when the state is READ.
    out->task_id = get_u32(note + 4);
    out->record_offset = with_offset ? get_u32(note + 8) : 0;
    *state = TASK_NOTE_READ;
    return VZ_OK;
}

// A missing note is normal and passes in silence. A failed delete is only traced, so the note can
// still be there afterwards.
void drop_note(const char* suffix, const char* what)
{
    char path[VZ_PATH_SIZE];
    if (store_companion(&g_ts.store, suffix, path) == VZ_OK && vz_check_file_exist(path)) {
        int32_t rc = vz_delete_file(path);
        if (rc != VZ_OK)
            KV_TRACE(TRACE_STORE, "task store: note of %s not dropped: %s", what, status_name(rc));
    }
}

// Moves a note that is not acted on aside, as the note's name with ".old" (replacing an older).
int32_t set_aside_note(const char* suffix, const char* why)
{
    char path[VZ_PATH_SIZE];
    char aside[VZ_PATH_SIZE];
    // The longest content is a four-character suffix with ".old" added, eight characters and the
    // terminator.
    char with_old[16];
    (void)string_format(with_old, sizeof with_old, "%s.old", suffix);
    int32_t rc = store_companion(&g_ts.store, suffix, path);
    if (rc == VZ_OK)
        rc = store_companion(&g_ts.store, with_old, aside);
    if (rc == VZ_OK)
        rc = vz_rename_over_file(path, aside);
    KV_TRACE(TRACE_STORE, "task store: the note %s is not acted on (%s) and is set aside as %s: %s", path, why, aside,
             status_name(rc));
    return rc;
}

}  // namespace

// The id and the offset are the pair that task_store_read_stored_place takes, so whoever reads the
// note can look up whether that record is still live.
int32_t task_store_note_removal(uint32_t task_id, uint32_t record_offset, const char* folder, const char* name)
{
    NoteFields f{task_id, record_offset, true, {folder, name, nullptr}, 2};
    return put_note(kRemovalSuffix, kRemovalMark, &f);
}

int32_t task_store_noted_removal(TaskNote* note, TaskNoteState* state)
{
    return read_note(kRemovalSuffix, kRemovalMark, true, note, state);
}

void task_store_clear_removal()
{
    drop_note(kRemovalSuffix, "a deletion's files");
}

int32_t task_store_set_aside_removal(const char* why)
{
    return set_aside_note(kRemovalSuffix, why);
}

int32_t task_store_note_rename(uint32_t task_id, const char* folder, const char* from, const char* to)
{
    NoteFields f{task_id, 0, false, {folder, from, to}, 3};
    return put_note(kRenameSuffix, kRenameMark, &f);
}

int32_t task_store_noted_rename(TaskNote* note, TaskNoteState* state)
{
    return read_note(kRenameSuffix, kRenameMark, false, note, state);
}

void task_store_clear_rename()
{
    drop_note(kRenameSuffix, "a rename");
}

int32_t task_store_set_aside_rename(const char* why)
{
    return set_aside_note(kRenameSuffix, why);
}

void task_store_drop_note_copies()
{
    // A note is written as its name with ".tmp" and moved over: a stop between the two leaves
    // the copy, which belongs to no note.
    drop_note(".del.tmp", "a deletion, left by an interrupted write,");
    drop_note(".ren.tmp", "a rename, left by an interrupted write,");
}

// Reads the place even from a record marked deleted, which load would refuse, and tells through
// *live which of the two it met.
int32_t task_store_read_stored_place(uint32_t offset, uint32_t task_id, bool* live, char folder[256], char name[256])
{
    StoreRecord rec{};
    int32_t rc = store_load_stored_record(&g_ts.store, offset, task_id, &rec);
    if (rc != VZ_OK)
        return rc;
    TaskInfoBlock stored{};
    task_layout_get_info(rec.image + TASK_RECORD_HEAD, &stored);
    if (!task_layout_readable(&stored))
        return INVALID_TASK;
    char* texts[2] = {folder, name};
    const TaskPart parts[2] = {TASK_PART_FOLDER, TASK_PART_NAME};
    for (int i = 0; i < 2; ++i) {
        // The texts are written one after the other and *live last, so the outputs count only when
        // the call returns VZ_OK.
        uint64_t n = task_layout_part_length(&stored, parts[i]);
        if (n >= 256)
            return INVALID_TASK;
        memcpy(texts[i], rec.image + task_layout_part_offset(&stored, parts[i]), static_cast<size_t>(n));
        texts[i][n] = '\0';
    }
    *live = get_u16(rec.image + STORE_LIVE_AT) != 0;
    return VZ_OK;
}

// ---- Periodic work ---------------------------------------------------------------------------------

int32_t task_store_verify(uint32_t expected, TaskStoreLookup lookup, void* context)
{
    VerifyContext v{lookup, context};
    int32_t rc = store_verify(&g_ts.store, verify_check, &v, expected);
    if (rc != VZ_OK)
        KV_TRACE(TRACE_STORE, "task store: verify against %u tasks failed: %s", expected, status_name(rc));
    return rc;
}

int32_t task_store_backup()
{
    return store_backup(&g_ts.store);
}

int32_t task_store_restore()
{
    return store_restore(&g_ts.store);
}

bool task_store_needs_compaction()
{
    return store_needs_compaction(&g_ts.store);
}

int32_t task_store_compact()
{
    return store_compact(&g_ts.store);
}

int32_t task_store_rewrite_all(ManagerTask* const* tasks, uint32_t count, uint32_t* lost)
{
    if (lost)
        *lost = 0;
    void* block = nullptr;
    // With no tasks no block is taken, but the rebuild still runs, with a null offsets array.
    int32_t rc = count > 0 ? pool_alloc(sizeof(uint64_t) * count, &block) : int32_t{VZ_OK};
    if (rc != VZ_OK)
        return rc;
    auto* offsets = static_cast<uint64_t*>(block);
    RewriteAll r{tasks, nullptr};
    StoreSource source{count, rewrite_record, &r};
    // The tasks are not touched until the rebuild has succeeded, so after a failure they keep the
    // offsets they had.
    rc = store_rebuild(&g_ts.store, &source, offsets);
    if (r.image)
        (void)pool_free(r.image);
    // An offset of 0 marks a task the callback left out. It is counted in *lost if the caller
    // asked for that, and its object then reads as one without a record.
    for (uint32_t i = 0; rc == VZ_OK && i < count; ++i) {
        if (offsets[i] == 0 && lost)
            ++*lost;
        tasks[i]->record_offset = offsets[i] > UINT32_MAX ? 0 : static_cast<uint32_t>(offsets[i]);
        tasks[i]->dirty = 0;
    }
    if (block)
        (void)pool_free(block);
    return rc;
}

