// Whole-file work of the store scheme: fresh files, backup, restore, compaction, rebuilds from
// memory and the ".old" copies. Every new file is built as ".tmp", flushed and moved over its
// target in one step; nothing is deleted first, so a crash at any moment leaves each file either
// as it was or complete.
#include "manager/store/store.h"

#include "base/file/file.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/store/store_internal.h"
#include "platform/vz_errno.h"

#include <cstring>

using namespace store_detail;

namespace {

constexpr size_t kChunk = 65536;

int32_t delete_if_there(const char* path)
{
    int32_t rc = vz_delete_file(path);
    return rc == VZ_WIN_FILE_NOT_FOUND ? int32_t{VZ_OK} : rc;
}

// Opens a file that must exist (the file layer's open would create it).
int32_t open_existing(const char* path, VzFile* f)
{
    *f = VZ_INVALID_FILE;
    if (!vz_check_file_exist(path))
        return VZ_WIN_FILE_NOT_FOUND;
    return vz_open_file(path, VZ_OPEN_PRIVATE, f);
}

void free_tmp_buffers(TmpFile* t)
{
    if (t->out)
        (void)pool_free(t->out);
    if (t->in)
        (void)pool_free(t->in);
    t->out = nullptr;
    t->in = nullptr;
}

// Copies a whole file into ".tmp" and moves it over target.
int32_t copy_file_over(Store* s, VzFile from, const char* target, bool watch_busy)
{
    uint64_t size = 0;
    int32_t rc = vz_get_file_size(from, &size);
    if (rc != VZ_OK)
        return rc;
    TmpFile t{};
    rc = tmp_open(s, &t);
    if (rc == VZ_OK)
        rc = tmp_copy(s, &t, from, 0, size, watch_busy);
    if (rc == VZ_OK)
        rc = tmp_finish(s, &t);
    else
        tmp_abandon(s, &t);
    if (rc == VZ_OK && watch_busy && !s->busy.load()) {
        tmp_abandon(s, &t);
        rc = STORE_GAVE_UP;
    }
    return rc != VZ_OK ? rc : tmp_move(s, &t, target);
}

// The filler byte of a store without records.
int32_t put_filler(Store* s, TmpFile* t)
{
    if (t->size != s->format->header_size)
        return VZ_OK;
    const uint8_t zero = 0;
    return tmp_put(s, t, &zero, 1);
}

}  // namespace

namespace store_detail {

int32_t tmp_open(Store* s, TmpFile* t)
{
    *t = TmpFile{VZ_INVALID_FILE, nullptr, 0, nullptr, 0, false};
    char path[VZ_PATH_SIZE];
    int32_t rc = store_companion(s, ".tmp", path);
    if (rc == VZ_OK)
        rc = delete_if_there(path);  // a leftover of an earlier attempt
    void* out = nullptr;
    void* in = nullptr;
    if (rc == VZ_OK)
        rc = pool_alloc(kChunk, &out);
    t->out = static_cast<uint8_t*>(out);
    if (rc == VZ_OK)
        rc = pool_alloc(kChunk, &in);
    t->in = static_cast<uint8_t*>(in);
    if (rc == VZ_OK)
        rc = vz_open_file(path, VZ_OPEN_PRIVATE, &t->file);
    if (rc != VZ_OK) {
        t->file = VZ_INVALID_FILE;
        free_tmp_buffers(t);
    }
    return rc;
}

int32_t tmp_put(Store*, TmpFile* t, const void* data, size_t n)
{
    int32_t rc = vz_write_file_buffered(t->file, reinterpret_cast<char*>(t->out), kChunk, &t->fill, data, n);
    if (rc == VZ_OK)
        t->size += n;
    return rc;
}

int32_t tmp_copy(Store* s, TmpFile* t, VzFile from, uint64_t at, uint64_t n, bool watch_busy)
{
    while (n > 0) {
        if (watch_busy && !s->busy.load())
            return STORE_GAVE_UP;
        size_t piece = n < kChunk ? static_cast<size_t>(n) : kChunk;
        int32_t rc = read_exact(s, from, at, t->in, piece);
        if (rc == VZ_OK)
            rc = tmp_put(s, t, t->in, piece);
        if (rc != VZ_OK)
            return rc;
        at += piece;
        n -= piece;
    }
    return VZ_OK;
}

void tmp_abandon(Store* s, TmpFile* t)
{
    if (t->file != VZ_INVALID_FILE)
        (void)vz_close_file(t->file);
    t->file = VZ_INVALID_FILE;
    free_tmp_buffers(t);
    char path[VZ_PATH_SIZE];
    if (store_companion(s, ".tmp", path) == VZ_OK)
        (void)delete_if_there(path);
}

int32_t tmp_finish(Store* s, TmpFile* t)
{
    int32_t rc = VZ_OK;
    if (t->fill > 0) {
        size_t put = 0;
        rc = vz_write_file(t->file, t->out, t->fill, &put);
        if (rc == VZ_OK && put != t->fill)
            rc = s->format->short_write;
        t->fill = 0;
    }
    if (rc == VZ_OK && t->stamp_end && t->size > STORE_FILE_HEAD) {
        uint8_t end[4];
        for (int i = 0; i < 4; ++i)
            end[i] = static_cast<uint8_t>(t->size >> (8 * i));
        rc = write_exact(s, t->file, STORE_END_AT, end, sizeof end);
    }
    if (rc == VZ_OK)
        rc = vz_flush_file(t->file);
    int32_t closed = vz_close_file(t->file);
    t->file = VZ_INVALID_FILE;
    if (rc == VZ_OK)
        rc = closed;
    if (rc != VZ_OK)
        tmp_abandon(s, t);
    return rc;
}

int32_t tmp_move(Store* s, TmpFile* t, const char* target)
{
    int32_t rc = VZ_OK;
    if (target == nullptr) {
        // The journal belongs to the file being replaced: it goes before the new file comes.
        close_handles(s);
        rc = discard_journal(s);
        target = s->path;
    }
    char path[VZ_PATH_SIZE];
    if (rc == VZ_OK)
        rc = store_companion(s, ".tmp", path);
    if (rc == VZ_OK)
        rc = vz_rename_over_file(path, target);
    if (rc != VZ_OK) {
        tmp_abandon(s, t);
        return rc;
    }
    free_tmp_buffers(t);
    return VZ_OK;
}

int32_t tmp_swap(Store* s, TmpFile* t, const char* target)
{
    int32_t rc = tmp_finish(s, t);
    return rc != VZ_OK ? rc : tmp_move(s, t, target);
}

int32_t make_fresh(Store* s)
{
    TmpFile t{};
    int32_t rc = tmp_open(s, &t);
    if (rc != VZ_OK)
        return rc;
    t.stamp_end = true;
    const uint8_t head[STORE_FILE_HEAD] = {0, 0, STORE_VERSION, 0, 0, 0, 0, 0};
    rc = tmp_put(s, &t, head, sizeof head);
    for (uint64_t zero_left = s->format->header_size + 1 - sizeof head; rc == VZ_OK && zero_left > 0;) {
        size_t piece = zero_left < kChunk ? static_cast<size_t>(zero_left) : kChunk;
        memset(t.in, 0, piece);
        rc = tmp_put(s, &t, t.in, piece);
        zero_left -= piece;
    }
    if (rc != VZ_OK) {
        tmp_abandon(s, &t);
        return rc;
    }
    rc = tmp_swap(s, &t, nullptr);
    if (rc == VZ_OK)
        s->append_pos = s->format->header_size;
    return rc;
}

bool backup_usable(Store* s)
{
    char path[VZ_PATH_SIZE];
    VzFile f = VZ_INVALID_FILE;
    if (store_companion(s, ".bak", path) != VZ_OK || open_existing(path, &f) != VZ_OK)
        return false;
    bool valid = false;
    int32_t rc = head_valid(s, f, &valid);
    (void)vz_close_file(f);
    return rc == VZ_OK && valid;
}

int32_t restore_from_backup(Store* s, bool watch_busy)
{
    char path[VZ_PATH_SIZE];
    VzFile from = VZ_INVALID_FILE;
    int32_t rc = store_companion(s, ".bak", path);
    if (rc == VZ_OK)
        rc = open_existing(path, &from);
    if (rc != VZ_OK)
        return rc;
    rc = copy_file_over(s, from, nullptr, watch_busy);
    (void)vz_close_file(from);
    KV_TRACE(TRACE_STORE, "%s: restored from %s: %s", s->format->name, path, status_name(rc));
    // The copy's records end somewhere this store never appended: learnt again by a walk.
    if (rc == VZ_OK)
        s->append_pos = 0;
    return rc;
}

int32_t keep_as_old(Store* s)
{
    char path[VZ_PATH_SIZE];
    int32_t rc = ensure_open(s);
    if (rc == VZ_OK)
        rc = store_companion(s, ".old", path);
    return rc != VZ_OK ? rc : copy_file_over(s, s->file, path, false);
}

int32_t rebuild_head(Store* s, VzFile f, bool* rebuilt)
{
    *rebuilt = false;
    const uint32_t header = s->format->header_size;
    uint64_t size = 0;
    int32_t rc = vz_get_file_size(f, &size);
    if (rc != VZ_OK)
        return rc;
    // The search reads through the store's handle: the file is lent to it, never closed by it.
    s->file = f;
    s->resume_budget = STORE_RESUME_BASE + STORE_RESUME_PER_BYTE * size;
    uint64_t first = size;
    rc = find_resume(s, 0, size, &first);
    // The highest id of the whole records from the first on (live or deleted: an id once given
    // is not given again).
    uint32_t highest = 0;
    Step step{};
    for (uint64_t pos = first; rc == VZ_OK && pos < size; pos += step.size) {
        rc = reserve_buffer(s, s->format->fixed_size);
        if (rc == VZ_OK)
            rc = walk_step(s, f, pos, size, s->buffer, &step);
        if (rc != VZ_OK || step.kind != StepKind::record)
            break;
        uint32_t id = get_u32(s->buffer + STORE_ID_AT);
        highest = id > highest ? id : highest;
    }
    s->file = VZ_INVALID_FILE;
    if (rc != VZ_OK || first == size)
        return rc;
    char old_path[VZ_PATH_SIZE];
    rc = store_companion(s, ".old", old_path);
    if (rc == VZ_OK)
        rc = copy_file_over(s, f, old_path, false);
    TmpFile t{};
    if (rc == VZ_OK)
        rc = tmp_open(s, &t);
    if (rc != VZ_OK)
        return rc;
    t.stamp_end = true;
    // Records where they belong keep the header's other fields; records found elsewhere (the
    // head was cut) get a header of zeros. Either way the head is made afresh and the id counter
    // passes every id the records hold.
    uint8_t* head = t.in;
    memset(head, 0, kChunk);
    uint32_t counter = 0;
    uint64_t kept = first == header ? header : 0;
    for (uint64_t at = 0; rc == VZ_OK && at < header;) {
        size_t piece = header - at < kChunk ? static_cast<size_t>(header - at) : kChunk;
        if (at < kept)
            rc = read_exact(s, f, at, head, piece);
        if (rc == VZ_OK && at == 0) {
            const uint8_t fresh[STORE_FILE_HEAD] = {0, 0, STORE_VERSION, 0, 0, 0, 0, 0};
            memcpy(head, fresh, sizeof fresh);
            if (s->format->counter_at + 4 <= piece) {
                counter = get_u32(head + s->format->counter_at);
                counter = highest > counter ? highest : counter;
                for (int i = 0; i < 4; ++i)
                    head[s->format->counter_at + i] = static_cast<uint8_t>(counter >> (8 * i));
            }
        }
        if (rc == VZ_OK)
            rc = tmp_put(s, &t, head, piece);
        memset(head, 0, kChunk);
        at += piece;
    }
    if (rc == VZ_OK)
        rc = tmp_copy(s, &t, f, first, size - first, false);
    if (rc == VZ_OK)
        rc = put_filler(s, &t);
    if (rc != VZ_OK) {
        tmp_abandon(s, &t);
        return rc;
    }
    rc = tmp_swap(s, &t, nullptr);
    KV_TRACE(TRACE_STORE, "%s: bad head; its records from %llu on are kept under a new head (id counter %u, the "
             "whole file kept as .old): %s", s->format->name, static_cast<unsigned long long>(first), counter,
             status_name(rc));
    *rebuilt = rc == VZ_OK;
    return rc;
}

int32_t salvage(Store* s, const StoreCut* cuts, size_t count, bool keep_old)
{
    int32_t rc = keep_old ? keep_as_old(s) : ensure_open(s);
    uint64_t size = 0;
    if (rc == VZ_OK)
        rc = vz_get_file_size(s->file, &size);
    TmpFile t{};
    if (rc == VZ_OK)
        rc = tmp_open(s, &t);
    if (rc != VZ_OK)
        return rc;
    t.stamp_end = true;
    // The bytes before each cut, then those after the last one.
    uint64_t kept_from = 0;
    for (size_t i = 0; rc == VZ_OK && i <= count; ++i) {
        uint64_t kept_to = i < count ? cuts[i].from : size;
        if (kept_to > kept_from)
            rc = tmp_copy(s, &t, s->file, kept_from, kept_to - kept_from, false);
        if (i < count)
            kept_from = cuts[i].to;
    }
    if (rc == VZ_OK)
        rc = put_filler(s, &t);
    if (rc != VZ_OK) {
        tmp_abandon(s, &t);
        return rc;
    }
    return tmp_swap(s, &t, nullptr);
}

}  // namespace store_detail

int32_t store_keep_as_old(Store* s)
{
    store_yield(s);
    s->last_use = now_ms();
    return keep_as_old(s);
}

int32_t store_backup(Store* s)
{
    if (s->busy.load() || ++s->backup_calls % STORE_BACKUP_EVERY != 0)
        return VZ_OK;
    int32_t rc = store_close(s, true);
    if (rc != VZ_OK)
        return rc;
    s->busy.store(true);
    VzFile from = VZ_INVALID_FILE;
    char path[VZ_PATH_SIZE];
    rc = open_existing(s->path, &from);
    if (rc == VZ_OK) {
        rc = store_companion(s, ".bak", path);
        if (rc == VZ_OK)
            rc = copy_file_over(s, from, path, true);
        (void)vz_close_file(from);
    }
    s->busy.store(false);
    return rc;
}

int32_t store_restore(Store* s)
{
    if (s->busy.load() || !backup_usable(s))
        return 0;
    if (store_close(s, true) != VZ_OK)
        return 0;
    s->busy.store(true);
    int32_t rc = restore_from_backup(s, true);
    s->busy.store(false);
    return rc == VZ_OK ? 1 : 0;
}

int32_t store_compact(Store* s)
{
    if (s->file != VZ_INVALID_FILE)
        return INVALID_ARGUMENT;  // only a closed store is compacted
    s->busy.store(true);
    VzFile from = VZ_INVALID_FILE;
    TmpFile t{};
    uint64_t size = 0;
    int32_t rc = open_existing(s->path, &from);
    if (rc == VZ_OK)
        rc = vz_get_file_size(from, &size);
    if (rc == VZ_OK)
        rc = reserve_buffer(s, s->format->fixed_size);
    if (rc == VZ_OK)
        rc = tmp_open(s, &t);
    t.stamp_end = true;
    if (rc == VZ_OK)
        rc = tmp_copy(s, &t, from, 0, s->format->header_size, true);
    for (uint64_t pos = s->format->header_size; rc == VZ_OK;) {
        if (!s->busy.load()) {
            rc = STORE_GAVE_UP;
            break;
        }
        Step step{};
        rc = walk_step(s, from, pos, size, s->buffer, &step);
        if (rc != VZ_OK)
            break;
        if (step.kind == StepKind::end || step.kind == StepKind::torn)
            break;
        if (step.kind == StepKind::damaged) {
            // Records after the damage cannot be reached: the store stays as it is.
            ++s->report.damaged;
            s->report.damage_at = pos;
            rc = s->format->mismatch;
            break;
        }
        // Live records move whole, CRC included, even one that fails it: the compaction only
        // drops what is marked deleted.
        if (step.live != 0)
            rc = tmp_copy(s, &t, from, pos, step.size, true);
        pos += step.size;
    }
    if (rc == VZ_OK)
        rc = put_filler(s, &t);
    if (from != VZ_INVALID_FILE)
        (void)vz_close_file(from);
    uint64_t end = t.size;
    if (rc == VZ_OK)
        rc = tmp_finish(s, &t);
    else if (t.file != VZ_INVALID_FILE)
        tmp_abandon(s, &t);
    // Last look before the move: an operation that ran meanwhile (it cleared the busy flag and
    // may have opened the store and written to it) makes the copy stale.
    if (rc == VZ_OK && (!s->busy.load() || s->file != VZ_INVALID_FILE)) {
        tmp_abandon(s, &t);
        rc = STORE_GAVE_UP;
    }
    if (rc == VZ_OK)
        rc = tmp_move(s, &t, nullptr);
    KV_TRACE(TRACE_STORE, "%s: compaction to %llu bytes: %s", s->format->name, static_cast<unsigned long long>(end),
             status_name(rc));
    if (rc == VZ_OK) {
        s->append_pos = end == s->format->header_size + 1 ? s->format->header_size : end;
        s->compaction_asked = false;
        s->busy.store(false);
        rc = ensure_open(s);
        s->last_use = now_ms();
        return rc;
    }
    s->busy.store(false);
    return rc;
}

int32_t store_rebuild(Store* s, const StoreSource* source, uint64_t* offsets)
{
    if (!source || !source->record || (source->count > 0 && !offsets))
        return INVALID_ARGUMENT;
    store_yield(s);
    s->last_use = now_ms();
    int32_t rc = keep_as_old(s);  // the file memory disagreed with, for whoever looks into it
    if (rc != VZ_OK)
        return rc;
    TmpFile t{};
    rc = ensure_open(s);
    if (rc == VZ_OK)
        rc = tmp_open(s, &t);
    t.stamp_end = true;
    if (rc == VZ_OK)
        rc = tmp_copy(s, &t, s->file, 0, s->format->header_size, false);
    for (uint32_t i = 0; rc == VZ_OK && i < source->count; ++i) {
        uint8_t* image = nullptr;
        size_t n = 0;
        int32_t got = source->record(source->context, i, &image, &n);
        offsets[i] = 0;
        if (got < 0 || got > 1) {
            rc = got;
            break;
        }
        if (got == 0)
            continue;
        uint64_t own = 0;
        if (!image || n < s->format->fixed_size || !s->format->record_size(image, &own) || own != n) {
            rc = INVALID_ARGUMENT;
            break;
        }
        // The new file goes in whole or not at all: its records are live from the start.
        put_u16(image + STORE_LIVE_AT, 1);
        put_u16(image + STORE_CRC_AT, s->format->record_crc(image, n));
        offsets[i] = t.size;
        rc = tmp_put(s, &t, image, n);
    }
    if (rc == VZ_OK)
        rc = put_filler(s, &t);
    uint64_t end = t.size;
    if (rc == VZ_OK)
        rc = tmp_swap(s, &t, nullptr);
    else if (t.file != VZ_INVALID_FILE)
        tmp_abandon(s, &t);
    KV_TRACE(TRACE_STORE, "%s: rebuilt from memory with %u records, the old file kept as .old: %s", s->format->name,
             source->count, status_name(rc));
    if (rc == VZ_OK)
        s->append_pos = end == s->format->header_size + 1 ? s->format->header_size : end;
    return rc;
}
