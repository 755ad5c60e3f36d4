#include "engine/file_manager.h"

#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/memory/slab.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/engine_settings.h"
#include "engine/range.h"

namespace {

constexpr int16_t kAttempts = 3;  // every read and write is tried this often before it fails

struct FileManagerSettings {
    int32_t open_file_timeout = -1;
    int32_t rw_file_timeout = 15000;
    int32_t close_file_timeout = 5000;
};

FileManagerSettings g_settings;
Slab* g_file_slab = nullptr;
Slab* g_request_slab = nullptr;
Slab* g_batch_slab = nullptr;

uint32_t timeout_of(int32_t ms)
{
    return ms < 0 ? ASYN_NO_TIMEOUT : static_cast<uint32_t>(ms);
}

FileRequest* request_of(ListNode* node)
{
    return static_cast<FileRequest*>(node->data);
}

FileRequest* head_of(List* queue)
{
    return list_size(queue) == 0 ? nullptr : request_of(list_first(queue));
}

void* take(Slab* slab, size_t size)
{
    void* p = nullptr;
    return slab_or_pool_alloc(mem_engine_side(), slab, size, &p) == 0 ? p : nullptr;
}

void give(Slab* slab, void* p)
{
    if (p != nullptr)
        slab_or_pool_free(mem_engine_side(), slab, p);
}

void free_batch(List* batch)
{
    list_clear(batch);
    give(g_batch_slab, batch);
}

// Gives a written (or abandoned) record's buffer back to the data buffer pool.
void free_buffer(RangeData* record)
{
    if (record->buffer == nullptr)
        return;
    void* buffer = record->buffer;
    data_buffer_free(record->buffer_size, &buffer);
    record->buffer = nullptr;
}

int32_t post(ManagedFile* file, intptr_t handle, uint16_t code, void* params, AsynCallback callback,
             uint32_t timeout, uint32_t* id)
{
    DeviceRequest r{};
    r.handle = handle;
    r.request_kind = 2;
    r.device_class = ASYN_CLASS_FILE;
    r.op_code = code;
    r.params = params;
    r.user_data = reinterpret_cast<uintptr_t>(file);
    return asyn_post_msg(&r, callback, 1, timeout, id);
}

ManagedFile* file_of(const DeviceRequest* r)
{
    return reinterpret_cast<ManagedFile*>(r->user_data);
}

int32_t on_open_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);
int32_t on_write_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);
int32_t on_read_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);
int32_t on_close_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);
int32_t on_flush_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);
void pump_writes(ManagedFile* file);
void pump_reads(ManagedFile* file);

int32_t post_open(ManagedFile* file)
{
    char path[512];
    mem_copy(path, file->folder, file->folder_length);
    mem_copy(path + file->folder_length, file->name, file->name_length + 1);
    OpenParams p{path, file->folder_length + file->name_length, 1, 0, file->current_size, 0};
    int32_t rc = post(file, VZ_INVALID_FILE, DEVICE_CODE_FILE_OPEN, &p, on_open_done,
                      timeout_of(g_settings.open_file_timeout), &file->pending_open);
    if (rc == 0)
        file->open_in_flight = 1;
    return rc;
}

// The close proceeds once nothing is queued: an open still in flight is cancelled first; without
// a handle a deferred message stands in for the close operation.
void try_close(ManagedFile* file)
{
    if (file->closing == 0 || file->close_posted != 0)
        return;
    if (list_size(&file->read_queue) != 0 || list_size(&file->write_queue) != 0 || file->flushing != nullptr)
        return;
    if (file->open_in_flight != 0) {
        if (file->pending_open != 0)
            asyn_cancel_msg(file->pending_open);
        file->pending_open = 0;
        return;
    }
    file->close_posted = 1;
    int32_t rc;
    if (file->handle != VZ_INVALID_FILE) {
        rc = post(file, file->handle, DEVICE_CODE_FILE_CLOSE, nullptr, on_close_done,
                  timeout_of(g_settings.close_file_timeout), nullptr);
    } else {
        DeviceRequest r{};
        r.user_data = reinterpret_cast<uintptr_t>(file);
        rc = asyn_post_msg(&r, on_close_done, 1, 0, nullptr);
    }
    if (rc != 0)
        file->close_posted = 0;  // tried again after the next completion
}

// Completes a cancelled request, or a finished write, and removes it from its queue: a batch is
// reported with its last write.
void complete_request(ManagedFile* file, List* queue, ListNode* node)
{
    FileRequest* q = request_of(node);
    list_erase(queue, node);
    switch (q->kind) {
    case FILE_REQUEST_WRITE:
        free_buffer(q->data);
        if (q->last_of_batch != 0) {
            q->callback.write(file, q->user, q->batch,
                              q->cancelled != 0 ? int32_t{FILE_MANAGER_WRITE_CANCELLED} : q->outcome);
            free_batch(q->batch);
        }
        break;
    case FILE_REQUEST_READ:
        q->callback.read(file, q->user, q->data, FILE_MANAGER_READ_CANCELLED, 0);
        break;
    case FILE_REQUEST_SYNC:
        q->callback.sync(file, q->user, FILE_MANAGER_WRITE_CANCELLED);
        break;
    default:  // a resize overtaken by a later one
        if (q->callback.resize != nullptr)
            q->callback.resize(file, q->user, FILE_MANAGER_WRITE_CANCELLED);
        break;
    }
    give(g_request_slab, q);
}

int32_t post_transfer(ManagedFile* file, FileRequest* q, uint16_t code, AsynCallback callback)
{
    RangeData* d = q->data;
    FileDataParams p{d->buffer, d->length, range_unit_to_pos(d->first), 0, 0, {}, 0};
    if (code == DEVICE_CODE_FILE_WRITE && d->hash_count != 0) {
        // Only the first attempt hashes: one that failed or timed out may have hashed already
        // (a timed-out write goes on on its thread), so the retries add nothing and the hashes
        // are marked lost (their blocks are read back).
        if (q->failed_attempts == 0) {
            p.hash_count = d->hash_count < WRITE_HASHES_MAX ? d->hash_count : WRITE_HASHES_MAX;
            for (uint32_t i = 0; i < p.hash_count; ++i)
                p.hashes[i] = d->hashes[i];
        } else {
            d->hash_lost = 1;
        }
    }
    // A write waits on the file thread behind those already in flight: its time-out counts each
    // of them, so that a slow disk fails a write only for its own time.
    uint32_t timeout = timeout_of(g_settings.rw_file_timeout);
    if (code == DEVICE_CODE_FILE_WRITE && timeout != ASYN_NO_TIMEOUT)
        timeout *= file->writes_in_flight + 1;
    return post(file, file->handle, code, &p, callback, timeout, nullptr);
}

// A write of nothing that flushes the file's data: the file threads run it on the thread for
// slow operations, beside the writes. It waits for the disk however long that takes (a time-out
// would only fail the download while the data are on their way).
int32_t post_flush(ManagedFile* file)
{
    FileDataParams p{};
    p.sync = 1;
    return post(file, file->handle, DEVICE_CODE_FILE_WRITE, &p, on_flush_done, ASYN_NO_TIMEOUT, nullptr);
}

// The flush at the head of the write queue starts: every write ahead of it is done and
// reported. It leaves the queue, so that the writes behind it go on while it runs.
void start_flush(ManagedFile* file, ListNode* node)
{
    FileRequest* q = request_of(node);
    list_erase(&file->write_queue, node);
    if (q->started != nullptr)
        q->started(file, q->user);
    if (post_flush(file) == 0) {
        file->flushing = q;
        return;
    }
    q->callback.sync(file, q->user, OUT_OF_MEMORY);  // the loop refused it
    give(g_request_slab, q);
}

// A resize at the head of the write queue: a smaller size starts the file anew; the file is
// opened again at the new size with the resize's callback.
void start_resize(ManagedFile* file, FileRequest* q)
{
    if (file->handle != VZ_INVALID_FILE)
        vz_close_file(file->handle);
    file->handle = VZ_INVALID_FILE;
    if (file->new_size < file->current_size) {
        char path[512];
        mem_copy(path, file->folder, file->folder_length);
        mem_copy(path + file->folder_length, file->name, file->name_length + 1);
        // The reopen that follows makes the file anew at its smaller size; a file that stays
        // keeps its old bytes past the new end, which nothing reads.
        int32_t rc = vz_delete_file(path);
        if (rc != 0)
            KV_TRACE(TRACE_FILE, "%s: deleting it to shrink it failed: %s (%d)", path,
                     status_name(rc), rc);
    }
    file->current_size = file->new_size;
    file->reopen = q;
    if (post_open(file) != 0) {
        file->reopen = nullptr;
        list_erase(&file->write_queue, list_first(&file->write_queue));
        file->resize_pending = 0;
        if (q->callback.resize != nullptr)
            q->callback.resize(file, q->user, OUT_OF_MEMORY);
        give(g_request_slab, q);
    }
}

// Whether a transfer ended well: status 0 and every byte moved (a flush has none to move).
bool transfer_done(const DeviceRequest* r, int32_t status, const FileRequest* q)
{
    const auto* p = static_cast<const FileDataParams*>(r->params);
    return status == 0 && p != nullptr && (q->data == nullptr || p->done == q->data->length);
}

int32_t failure_of(int32_t status)
{
    return status != 0 ? status : END_OF_FILE;  // a short transfer
}

// A read or write that failed its last attempt, with the file and the units.
void trace_failed(const ManagedFile* file, const char* what, const RangeData* data, int32_t failure)
{
    KV_TRACE(TRACE_FILE, "%s%s: %s of units %u+%u (%u bytes) failed after %d attempts: %s (%d)",
             file->folder, file->name, what, data->first, data->count, data->length, kAttempts,
             status_name(failure), failure);
}

// A write that failed its last attempt: every write of its batch not yet done with is done with
// the failure (those in flight keep it when they come back), so that the batch is reported with
// it; nothing more of the batch goes out.
void fail_batch(ManagedFile* file, const FileRequest* failed, int32_t failure)
{
    for (ListNode* n = list_first(&file->write_queue); n != list_end(&file->write_queue); n = n->next) {
        FileRequest* q = request_of(n);
        if (q->kind != FILE_REQUEST_WRITE || q->batch != failed->batch || q->outcome != 0)
            continue;
        q->outcome = failure;
        if (q->in_flight == 0)
            q->finished = 1;
    }
}

// Whether the head of the write queue can leave it: a write done with (or cancelled) and back.
bool head_done(const FileRequest* q)
{
    return q->kind == FILE_REQUEST_WRITE && q->in_flight == 0 && (q->finished != 0 || q->cancelled != 0);
}

// Posts a write (a first attempt or a retry); false when the loop refused it: the batch fails.
bool post_write(ManagedFile* file, FileRequest* q)
{
    if (post_transfer(file, q, DEVICE_CODE_FILE_WRITE, on_write_done) == 0) {
        q->in_flight = 1;
        ++file->writes_in_flight;
        return true;
    }
    trace_failed(file, "write", q->data, OUT_OF_MEMORY);
    fail_batch(file, q, OUT_OF_MEMORY);
    return false;
}

// Moves the write queue on: the head leaves once done with (batches are reported in the order
// they came), a flush at the head starts, a resize at the head waits until nothing is in flight;
// then writes behind the head go out up to FILE_WRITES_IN_FLIGHT, past flushes queued among them
// (a flush covers the writes queued before it; later ones may be covered too) but never past a
// resize.
void pump_writes(ManagedFile* file)
{
    if (file->open_in_flight != 0)
        return;
    for (;;) {
        while (list_size(&file->write_queue) != 0) {
            ListNode* node = list_first(&file->write_queue);
            FileRequest* q = request_of(node);
            if (head_done(q) || (q->cancelled != 0 && q->kind != FILE_REQUEST_WRITE)) {
                complete_request(file, &file->write_queue, node);
                continue;
            }
            if (q->kind == FILE_REQUEST_SYNC && file->flushing == nullptr) {
                start_flush(file, node);
                continue;
            }
            if (q->kind == FILE_REQUEST_RESIZE) {
                // The handle is closed for the reopen: a write, read or flush still using it
                // comes back first.
                if (file->writes_in_flight == 0 && file->read_in_flight == 0 && file->flushing == nullptr)
                    start_resize(file, q);
                return;
            }
            break;  // a write in flight or to post, or a flush behind the one in flight
        }
        bool refused = false;
        for (ListNode* n = list_first(&file->write_queue);
             !refused && n != list_end(&file->write_queue) && file->writes_in_flight < FILE_WRITES_IN_FLIGHT;
             n = n->next) {
            FileRequest* q = request_of(n);
            if (q->kind == FILE_REQUEST_RESIZE)
                break;
            if (q->kind == FILE_REQUEST_WRITE && q->in_flight == 0 && q->finished == 0 && q->cancelled == 0)
                refused = !post_write(file, q);
        }
        if (!refused)
            break;  // else the head may be done with now
    }
    try_close(file);
}

void pump_reads(ManagedFile* file)
{
    if (file->read_in_flight != 0 || file->resize_pending != 0 || file->open_in_flight != 0)
        return;
    while (list_size(&file->read_queue) != 0) {
        ListNode* node = list_first(&file->read_queue);
        FileRequest* q = request_of(node);
        if (q->cancelled != 0) {
            complete_request(file, &file->read_queue, node);
            continue;
        }
        if (post_transfer(file, q, DEVICE_CODE_FILE_READ, on_read_done) == 0) {
            file->read_in_flight = 1;
            return;
        }
        list_erase(&file->read_queue, node);
        q->callback.read(file, q->user, q->data, OUT_OF_MEMORY, 0);
        give(g_request_slab, q);
    }
    try_close(file);
}

// The request a write completion belongs to: the write in flight with its buffer.
FileRequest* write_of(ManagedFile* file, const DeviceRequest* r)
{
    const auto* p = static_cast<const FileDataParams*>(r->params);
    for (ListNode* n = list_first(&file->write_queue); p != nullptr && n != list_end(&file->write_queue); n = n->next) {
        FileRequest* q = request_of(n);
        if (q->kind == FILE_REQUEST_WRITE && q->in_flight != 0 && q->data->buffer == p->buffer)
            return q;
    }
    return nullptr;
}

int32_t on_write_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    ManagedFile* file = file_of(r);
    FileRequest* q = write_of(file, r);
    if (q == nullptr) {
        KV_TRACE(TRACE_FILE, "%s%s: a write came back that is not in flight", file->folder, file->name);
        return 0;
    }
    q->in_flight = 0;
    --file->writes_in_flight;
    if (q->cancelled != 0 || q->outcome != 0) {
        q->finished = 1;  // cancelled, or its batch failed meanwhile
    } else if (transfer_done(r, status, q)) {
        q->finished = 1;
    } else if (++q->failed_attempts >= kAttempts) {
        trace_failed(file, "write", q->data, failure_of(status));
        fail_batch(file, q, failure_of(status));
    }
    // Else it goes out again with the next writes, behind those already in flight.
    pump_writes(file);
    return 0;
}

int32_t on_flush_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    ManagedFile* file = file_of(r);
    FileRequest* q = file->flushing;
    if (q == nullptr)
        return 0;
    bool done = transfer_done(r, status, q);
    if (!done && ++q->failed_attempts < kAttempts && post_flush(file) == 0)
        return 0;  // tried again
    file->flushing = nullptr;
    if (!done)
        KV_TRACE(TRACE_FILE, "%s%s: a flush failed after %d attempts: %s (%d)", file->folder, file->name,
                 q->failed_attempts, status_name(failure_of(status)), failure_of(status));
    q->callback.sync(file, q->user, done ? 0 : failure_of(status));
    give(g_request_slab, q);
    pump_writes(file);  // a flush or resize may wait for this one; a close too
    return 0;
}

int32_t on_read_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    ManagedFile* file = file_of(r);
    file->read_in_flight = 0;
    FileRequest* q = head_of(&file->read_queue);
    if (q != nullptr && q->cancelled == 0) {
        bool done = transfer_done(r, status, q);
        if (done || ++q->failed_attempts >= kAttempts) {
            list_erase(&file->read_queue, list_first(&file->read_queue));
            if (done) {
                q->callback.read(file, q->user, q->data, 0, q->data->length);
            } else {
                trace_failed(file, "read", q->data, failure_of(status));
                q->callback.read(file, q->user, q->data, failure_of(status), 0);
            }
            give(g_request_slab, q);
        }
    }
    if (file->resize_pending != 0)
        pump_writes(file);  // a resize may have waited for this read
    pump_reads(file);
    return 0;
}

int32_t on_open_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    ManagedFile* file = file_of(r);
    file->open_in_flight = 0;
    file->pending_open = 0;
    file->handle = static_cast<VzFile>(r->handle);
    if (status == 0)
        file->open_completed = 1;
    else
        KV_TRACE(TRACE_FILE, "%s%s: opening at %llu bytes failed: %s (%d)", file->folder, file->name,
                 static_cast<unsigned long long>(file->current_size), status_name(status), status);
    int32_t reported = file->closing != 0 ? int32_t{FILE_MANAGER_OPEN_CLOSED} : status;
    if (FileRequest* q = file->reopen) {
        file->reopen = nullptr;
        list_erase(&file->write_queue, list_first(&file->write_queue));
        if (q->cancelled == 0)
            file->resize_pending = 0;
        if (q->callback.resize != nullptr)
            q->callback.resize(file, q->user, reported);
        give(g_request_slab, q);
    } else if (file->open_callback != nullptr) {
        file->open_callback(file, file->open_user, reported);
    }
    pump_writes(file);
    pump_reads(file);
    try_close(file);
    return 0;
}

int32_t on_close_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    ManagedFile* file = file_of(r);
    // Without a handle a deferred message stood in for the close: nothing failed.
    if (file->handle == VZ_INVALID_FILE)
        status = 0;
    file->handle = VZ_INVALID_FILE;
    if (file->close_callback != nullptr)
        file->close_callback(file->close_user, file, status);
    give(g_file_slab, file);
    return 0;
}

int32_t new_request(int16_t kind, RangeData* data, void* user, FileRequest** out)
{
    auto* q = static_cast<FileRequest*>(take(g_request_slab, sizeof(FileRequest)));
    if (q == nullptr)
        return OUT_OF_MEMORY;
    *q = FileRequest{};
    q->kind = kind;
    q->data = data;
    q->user = user;
    *out = q;
    return 0;
}

void cancel_queue(List* queue)
{
    for (ListNode* n = list_first(queue); n != list_end(queue); n = n->next)
        request_of(n)->cancelled = 1;
}

}  // namespace

int32_t file_manager_module_init()
{
    FileManagerSettings s;
    const EngineSettingKey keys[] = {
        {"file_manager.open_file_timeout", &s.open_file_timeout},
        {"file_manager.rw_file_timeout", &s.rw_file_timeout},
        {"file_manager.close_file_timeout", &s.close_file_timeout},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc != 0)
        return rc;
    g_settings = s;
    struct SlabFigure {
        Slab** slab;
        size_t size;
        uint32_t count;
    };
    const SlabFigure figures[] = {
        {&g_file_slab, sizeof(ManagedFile), 8},
        {&g_request_slab, sizeof(FileRequest), 32},
        {&g_batch_slab, sizeof(List), 32},
    };
    for (const SlabFigure& f : figures) {
        if (*f.slab == nullptr && (rc = slab_create(f.size, f.count, f.slab)) != 0) {
            file_manager_module_uninit();
            return rc;
        }
    }
    return 0;
}

int32_t file_manager_module_uninit()
{
    for (Slab** slab : {&g_file_slab, &g_request_slab, &g_batch_slab}) {
        if (*slab != nullptr)
            slab_destroy(*slab);
        *slab = nullptr;
    }
    return 0;
}

int32_t file_manager_open(const char* name, const char* folder, uint64_t size, void* user,
                          FileOpenCallback callback, ManagedFile** out)
{
    if (name == nullptr || folder == nullptr || user == nullptr || callback == nullptr || out == nullptr)
        return INVALID_ARGUMENT;
    size_t name_length = string_len(name);
    size_t folder_length = string_len(folder);
    if (name_length == 0 || name_length > 255 || folder_length > 255 || name_length + folder_length > 255)
        return INVALID_ARGUMENT;
    auto* file = static_cast<ManagedFile*>(take(g_file_slab, sizeof(ManagedFile)));
    if (file == nullptr)
        return OUT_OF_MEMORY;
    *file = ManagedFile{};
    mem_copy(file->name, name, name_length + 1);
    mem_copy(file->folder, folder, folder_length + 1);
    file->name_length = static_cast<uint32_t>(name_length);
    file->folder_length = static_cast<uint32_t>(folder_length);
    file->current_size = size;
    file->new_size = size;
    file->handle = VZ_INVALID_FILE;
    list_init(&file->read_queue);
    list_init(&file->write_queue);
    file->open_callback = callback;
    file->open_user = user;
    int32_t rc = post_open(file);
    if (rc != 0) {
        give(g_file_slab, file);
        return rc;
    }
    *out = file;
    return 0;
}

int32_t file_manager_set_size(ManagedFile* file, uint64_t size, void* user, FileOpenCallback callback)
{
    if (file == nullptr)
        return INVALID_ARGUMENT;
    if (file->closing != 0)
        return FILE_MANAGER_CLOSING;
    if (size == file->current_size && file->resize_pending == 0)
        return 0;
    FileRequest* q = nullptr;
    int32_t rc = new_request(FILE_REQUEST_RESIZE, nullptr, user, &q);
    if (rc != 0)
        return rc;
    q->callback.resize = callback;
    if ((rc = list_push_back(&file->write_queue, q)) != 0) {
        give(g_request_slab, q);
        return rc;
    }
    // A smaller size makes the file anew: what is queued for it is void. A larger one keeps the
    // content, so the writes queued before it go first (a body of unknown length is written while
    // it comes, and its size is known only at its end).
    if (size < file->current_size) {
        cancel_queue(&file->read_queue);
        cancel_queue(&file->write_queue);
        q->cancelled = 0;
    }
    file->new_size = size;
    file->resize_pending = 1;
    pump_writes(file);
    return 0;
}

void file_manager_record_size(ManagedFile* file, uint64_t size)
{
    // A size recorded over a queued resize would make the resize find nothing to shrink: the
    // reopen then met the longer file and failed (a size that changed while the open was on its
    // way).
    if (file == nullptr || file->resize_pending != 0)
        return;
    file->current_size = size;
}

int32_t file_manager_write(ManagedFile* file, List* records, FileWriteCallback callback, void* user)
{
    if (file == nullptr || records == nullptr || callback == nullptr)
        return INVALID_ARGUMENT;
    if (file->closing != 0)
        return FILE_MANAGER_CLOSING;
    if (list_size(records) == 0)
        return 0;
    auto* batch = static_cast<List*>(take(g_batch_slab, sizeof(List)));
    if (batch == nullptr)
        return OUT_OF_MEMORY;
    list_init(batch);
    // The requests first, so that nothing is queued when memory runs out halfway.
    List requests;
    list_init(&requests);
    int32_t rc = 0;
    for (ListNode* n = list_first(records); rc == 0 && n != list_end(records); n = n->next) {
        FileRequest* q = nullptr;
        rc = new_request(FILE_REQUEST_WRITE, static_cast<RangeData*>(n->data), user, &q);
        if (rc == 0) {
            q->batch = batch;
            q->callback.write = callback;
            if ((rc = list_push_back(&requests, q)) != 0)
                give(g_request_slab, q);
        }
    }
    if (rc != 0) {
        for (ListNode* n = list_first(&requests); n != list_end(&requests); n = n->next)
            give(g_request_slab, n->data);
        list_clear(&requests);
        give(g_batch_slab, batch);
        return rc;
    }
    request_of(list_last(&requests))->last_of_batch = 1;
    (void)list_splice(batch, records);  // all four lists are engine-side
    (void)list_splice(&file->write_queue, &requests);
    pump_writes(file);
    return 0;
}

int32_t file_manager_sync(ManagedFile* file, FileSyncStartCallback started, FileSyncCallback callback,
                          void* user)
{
    if (file == nullptr || callback == nullptr)
        return INVALID_ARGUMENT;
    if (file->closing != 0)
        return FILE_MANAGER_CLOSING;
    FileRequest* q = nullptr;
    int32_t rc = new_request(FILE_REQUEST_SYNC, nullptr, user, &q);
    if (rc != 0)
        return rc;
    q->callback.sync = callback;
    q->started = started;
    if ((rc = list_push_back(&file->write_queue, q)) != 0) {
        give(g_request_slab, q);
        return rc;
    }
    pump_writes(file);
    return 0;
}

int32_t file_manager_read(ManagedFile* file, RangeData* record, FileReadCallback callback, void* user)
{
    if (file == nullptr || record == nullptr || callback == nullptr)
        return INVALID_ARGUMENT;
    if (file->closing != 0)
        return FILE_MANAGER_CLOSING;
    FileRequest* q = nullptr;
    int32_t rc = new_request(FILE_REQUEST_READ, record, user, &q);
    if (rc != 0)
        return rc;
    q->callback.read = callback;
    q->last_of_batch = 1;
    if ((rc = list_push_back(&file->read_queue, q)) != 0) {
        give(g_request_slab, q);
        return rc;
    }
    pump_reads(file);
    return 0;
}

int32_t file_manager_read_sync(ManagedFile* file, RangeData* record)
{
    if (file == nullptr || record == nullptr || record->buffer == nullptr)
        return INVALID_ARGUMENT;
    char path[512];
    mem_copy(path, file->folder, file->folder_length);
    mem_copy(path + file->folder_length, file->name, file->name_length + 1);
    VzFile f = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &f);
    if (rc != 0)
        return rc;
    size_t count = 0;
    rc = vz_pread_file(f, record->buffer, record->length, range_unit_to_pos(record->first), &count);
    if (rc == 0 && count != record->length)
        rc = END_OF_FILE;
    int32_t closed = vz_close_file(f);
    return rc != 0 ? rc : closed;
}

int32_t file_manager_close(ManagedFile* file, FileCloseCallback callback, void* user)
{
    if (file == nullptr)
        return INVALID_ARGUMENT;
    if (file->closing != 0)
        return FILE_MANAGER_CLOSING;
    file->closing = 1;
    file->close_callback = callback;
    file->close_user = user;
    cancel_queue(&file->read_queue);
    pump_reads(file);
    try_close(file);
    return 0;
}

bool file_manager_is_open(const ManagedFile* file)
{
    return file != nullptr && file->open_completed != 0;
}
