#include "manager/store/store.h"

#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/store/store_internal.h"
#include "platform/vz_errno.h"

#include <cstring>

using namespace store_detail;

namespace {

// Journal file: u32 magic | u32 span count | spans {u64 offset | u32 n | n bytes} | MD5 of all
// before it. A batch collects its spans in the same form after 8 bytes left for the head.
constexpr uint32_t kJournalMagic = 0x424E4A4B;  // "KJNB"
constexpr size_t kJournalHead = 8;
constexpr size_t kSpanHead = 12;

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_u64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Prepares any operation: notes the use and opens the store on demand.
int32_t begin(Store* s)
{
    s->last_use = now_ms();
    return ensure_open(s);
}

// As begin, after cancelling a backup, restore or compaction in progress.
int32_t begin_yielding(Store* s)
{
    store_yield(s);
    return begin(s);
}

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return a < b + bn && b < a + an;
}

int32_t open_journal(Store* s)
{
    if (s->journal != VZ_INVALID_FILE)
        return VZ_OK;
    char path[VZ_PATH_SIZE];
    int32_t rc = store_companion(s, ".jnl", path);
    if (rc == VZ_OK)
        rc = vz_open_file(path, VZ_OPEN_PRIVATE, &s->journal);
    if (rc != VZ_OK)
        s->journal = VZ_INVALID_FILE;
    return rc;
}

// Calls visit(offset, bytes, n) for each of count spans laid out from p up to end; false when
// they do not fit. *after gets the end of the last span.
template <typename Visit>
bool each_span(const uint8_t* p, const uint8_t* end, uint32_t count, const uint8_t** after, Visit visit)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<size_t>(end - p) < kSpanHead)
            return false;
        uint64_t offset = get_u64(p);
        uint32_t n = get_u32(p + 8);
        p += kSpanHead;
        if (static_cast<size_t>(end - p) < n)
            return false;
        if (!visit(offset, p, n))
            return false;
        p += n;
    }
    *after = p;
    return true;
}

// Whether a pending journal lies over n bytes at offset.
bool journal_covers(const Store* s, uint64_t offset, uint64_t n)
{
    return s->journal_length != 0 && overlaps(offset, n, s->journal_offset, s->journal_length);
}

// Writes spans to the store through the journal. block holds kJournalHead free bytes, the
// spans (spans_size bytes, count of them) and MD5_DIGEST_BYTES free bytes. Once the journal is
// written, a failing store write closes the store: the next open completes the spans from the
// journal, before anything else reads or writes the file.
int32_t write_journaled(Store* s, uint8_t* block, size_t spans_size, uint32_t count)
{
    int32_t rc = open_journal(s);
    if (rc != VZ_OK)
        return rc;
    size_t body = kJournalHead + spans_size;
    put_u32(block, kJournalMagic);
    put_u32(block + 4, count);
    Md5Context md5;
    md5_init(&md5);
    md5_update(&md5, block, body);
    md5_final(&md5, block + body);
    s->journal_length = 0;  // the old spans are gone once this write begins
    rc = write_exact(s, s->journal, 0, block, body + MD5_DIGEST_BYTES);
    if (rc != VZ_OK)
        return rc;
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    const uint8_t* after = nullptr;
    (void)each_span(block + kJournalHead, block + body, count, &after, [&](uint64_t at, const uint8_t*, uint32_t n) {
        low = at < low ? at : low;
        high = at + n > high ? at + n : high;
        return true;
    });
    s->journal_offset = low;
    s->journal_length = high > low ? high - low : 0;
    (void)each_span(block + kJournalHead, block + body, count, &after, [&](uint64_t at, const uint8_t* bytes, uint32_t n) {
        rc = write_exact(s, s->file, at, bytes, n);
        return rc == VZ_OK;
    });
    if (rc != VZ_OK) {
        KV_TRACE(TRACE_STORE, "%s: a journaled write of %u spans failed: %s; the next open completes it",
                 s->format->name, count, status_name(rc));
        close_handles(s);
    }
    return rc;
}

// Makes room for n more bytes of batch spans (and the journal's head and digest around them).
int32_t batch_reserve(Store* s, size_t n)
{
    size_t need = s->batch_size + n + MD5_DIGEST_BYTES;
    if (need <= s->batch_capacity)
        return VZ_OK;
    size_t want = s->batch_capacity < 1024 ? 1024 : s->batch_capacity;
    while (want < need)
        want *= 2;
    void* block = nullptr;
    int32_t rc = pool_alloc(want, &block);
    if (rc != VZ_OK)
        return rc;
    if (s->batch) {
        memcpy(block, s->batch, s->batch_size);
        (void)pool_free(s->batch);
    }
    s->batch = static_cast<uint8_t*>(block);
    s->batch_capacity = want;
    return VZ_OK;
}

int32_t batch_add(Store* s, uint64_t offset, const void* data, size_t n)
{
    if (n > UINT32_MAX - kSpanHead)
        return INVALID_ARGUMENT;
    int32_t rc = batch_reserve(s, kSpanHead + n);
    if (rc != VZ_OK)
        return rc;
    uint8_t* p = s->batch + s->batch_size;
    put_u64(p, offset);
    put_u32(p + 8, static_cast<uint32_t>(n));
    memcpy(p + kSpanHead, data, n);
    s->batch_size += kSpanHead + n;
    ++s->batch_spans;
    return VZ_OK;
}

// Lays the batch's pending bytes over n bytes read from the store at `at`.
void batch_overlay(const Store* s, uint64_t at, uint8_t* bytes, size_t n)
{
    if (!s->batching || s->batch_spans == 0)
        return;
    const uint8_t* after = nullptr;
    (void)each_span(s->batch + kJournalHead, s->batch + s->batch_size, s->batch_spans, &after,
                    [&](uint64_t offset, const uint8_t* data, uint32_t len) {
                        uint64_t lo = offset > at ? offset : at;
                        uint64_t hi = offset + len < at + n ? offset + len : at + n;
                        if (lo < hi)
                            memcpy(bytes + (lo - at), data + (lo - offset), static_cast<size_t>(hi - lo));
                        return true;
                    });
}

// Writes n bytes at offset of the store so that a crash leaves either the old bytes or the new
// ones. A span inside one sector goes out as it is; a longer one goes to the journal first.
// Inside a batch the span is only collected.
int32_t write_span(Store* s, uint64_t offset, const void* data, size_t n)
{
    if (n == 0)
        return VZ_OK;
    if (s->batching)
        return batch_add(s, offset, data, n);
    // A pending journal must never put back bytes that a later plain write replaced.
    if (journal_covers(s, offset, n)) {
        int32_t rc = discard_journal(s);
        if (rc != VZ_OK)
            return rc;
    }
    if (offset / STORE_SECTOR == (offset + n - 1) / STORE_SECTOR)
        return write_exact(s, s->file, offset, data, n);
    if (n > UINT32_MAX - kSpanHead)
        return INVALID_ARGUMENT;
    void* block = nullptr;
    int32_t rc = pool_alloc(kJournalHead + kSpanHead + n + MD5_DIGEST_BYTES, &block);
    if (rc != VZ_OK)
        return rc;
    auto* b = static_cast<uint8_t*>(block);
    put_u64(b + kJournalHead, offset);
    put_u32(b + kJournalHead + 8, static_cast<uint32_t>(n));
    memcpy(b + kJournalHead + kSpanHead, data, n);
    rc = write_journaled(s, b, kSpanHead + n, 1);
    pool_free(block);
    return rc;
}

// Completes torn in-place writes from the journal, then deletes the journal. A journal that is
// itself torn (its MD5 fails) was never followed by a write to the store and is dropped.
int32_t replay_journal(Store* s, VzFile store_file)
{
    char path[VZ_PATH_SIZE];
    int32_t rc = store_companion(s, ".jnl", path);
    if (rc != VZ_OK || !vz_check_file_exist(path))
        return rc;
    VzFile j = VZ_INVALID_FILE;
    rc = vz_open_file(path, VZ_OPEN_PRIVATE, &j);
    if (rc != VZ_OK)
        return rc;
    uint64_t jsize = 0;
    uint64_t ssize = 0;
    rc = vz_get_file_size(j, &jsize);
    if (rc == VZ_OK)
        rc = vz_get_file_size(store_file, &ssize);
    void* block = nullptr;
    // A journal holds in-place writes to the store: its size is bounded by the store's.
    bool sized = jsize >= kJournalHead + MD5_DIGEST_BYTES && jsize / 8 <= ssize + 8192 && jsize <= SIZE_MAX;
    if (rc == VZ_OK && sized)
        rc = pool_alloc(static_cast<size_t>(jsize), &block);
    auto* all = static_cast<uint8_t*>(block);
    if (rc == VZ_OK && all)
        rc = read_exact(s, j, 0, all, static_cast<size_t>(jsize));
    if (rc == VZ_OK && all && get_u32(all) == kJournalMagic) {
        uint32_t count = get_u32(all + 4);
        const uint8_t* after = nullptr;
        bool fits = each_span(all + kJournalHead, all + jsize - MD5_DIGEST_BYTES, count, &after,
                              [&](uint64_t at, const uint8_t*, uint32_t n) { return at <= ssize && n <= ssize - at; });
        uint8_t digest[MD5_DIGEST_BYTES];
        if (fits) {
            Md5Context md5;
            md5_init(&md5);
            md5_update(&md5, all, static_cast<size_t>(after - all));
            md5_final(&md5, digest);
        }
        if (fits && memcmp(digest, after, MD5_DIGEST_BYTES) == 0) {
            (void)each_span(all + kJournalHead, after, count, &after, [&](uint64_t at, const uint8_t* bytes, uint32_t n) {
                rc = write_exact(s, store_file, at, bytes, n);
                return rc == VZ_OK;
            });
            if (rc == VZ_OK)
                ++s->report.journal_replays;
            KV_TRACE(TRACE_STORE, "%s: %u torn in-place writes completed from the journal: %s", s->format->name,
                     count, status_name(rc));
        }
    }
    if (block)
        pool_free(block);
    int32_t closed = vz_close_file(j);
    if (rc == VZ_OK)
        rc = closed;
    if (rc == VZ_OK)
        rc = vz_delete_file(path);
    if (rc == VZ_OK)
        s->journal_length = 0;
    return rc;
}

// Moves a store with a bad head aside as ".old" (replacing an older one).
int32_t set_aside(Store* s)
{
    char old_path[VZ_PATH_SIZE];
    int32_t rc = store_companion(s, ".old", old_path);
    if (rc == VZ_OK)
        rc = discard_journal(s);
    if (rc == VZ_OK)
        rc = vz_rename_over_file(s->path, old_path);
    KV_TRACE(TRACE_STORE, "%s: bad head, the file is set aside as %s: %s", s->format->name, old_path, status_name(rc));
    return rc;
}

// A record cut off by the end of the file at pos is an append a crash interrupted only when no
// whole record follows it: a damaged length word of a deleted record runs past the end too.
int32_t tail_is_torn(Store* s, uint64_t pos, uint64_t file_size, bool* torn)
{
    uint64_t at = file_size;
    int32_t rc = find_resume(s, pos + 1, file_size, &at);
    *torn = at == file_size;
    return rc;
}

// Whether records begin inside the header: bytes cut out of a header move them up, and a head
// may still pass its check. Asked only when the first record is not whole where it belongs.
// *valid is false when the first whole record of the file lies before header_size.
int32_t records_in_header(Store* s, VzFile f, bool* valid)
{
    *valid = true;
    uint64_t size = 0;
    int32_t rc = vz_get_file_size(f, &size);
    if (rc == VZ_OK)
        rc = reserve_buffer(s, s->format->fixed_size);
    Step step{};
    if (rc == VZ_OK)
        rc = walk_step(s, f, s->format->header_size, size, s->buffer, &step);
    if (rc != VZ_OK || step.kind != StepKind::damaged)
        return rc;
    VzFile own = s->file;
    uint64_t budget = s->resume_budget;
    s->file = f;  // lent to the search
    s->resume_budget = STORE_RESUME_BASE + STORE_RESUME_PER_BYTE * size;
    uint64_t first = size;
    // From the head's second byte on: a record moved up into the head leaves a head that may pass
    // its check (its end word is any length).
    rc = find_resume(s, 1, size, &first);
    s->file = own;
    s->resume_budget = budget;
    *valid = first >= s->format->header_size;
    if (!*valid)
        KV_TRACE(TRACE_STORE, "%s: a whole record at %llu, inside the header: the head is not the file's",
                 s->format->name, static_cast<unsigned long long>(first));
    return rc;
}

// The append position when it is not known: a walk to the end of the file.
int32_t find_end(Store* s)
{
    uint64_t size = 0;
    int32_t rc = vz_get_file_size(s->file, &size);
    if (rc != VZ_OK)
        return rc;
    uint8_t* fixed = nullptr;
    rc = reserve_buffer(s, s->format->fixed_size);
    if (rc != VZ_OK)
        return rc;
    fixed = s->buffer;
    for (uint64_t pos = s->format->header_size;;) {
        Step step{};
        rc = walk_step(s, s->file, pos, size, fixed, &step);
        if (rc != VZ_OK)
            return rc;
        switch (step.kind) {
        case StepKind::record:
            pos += step.size;
            continue;
        case StepKind::torn: {
            uint64_t budget = s->resume_budget;
            s->resume_budget = STORE_RESUME_BASE + STORE_RESUME_PER_BYTE * size;
            bool torn = false;
            rc = tail_is_torn(s, pos, size, &torn);
            s->resume_budget = budget;
            if (rc != VZ_OK)
                return rc;
            if (!torn) {
                ++s->report.damaged;
                s->report.damage_at = pos;
                KV_TRACE(TRACE_STORE, "%s: damage at %llu (whole records after it): nothing is appended after it",
                         s->format->name, static_cast<unsigned long long>(pos));
                return s->format->mismatch;
            }
            ++s->report.torn_tails;
            KV_TRACE(TRACE_STORE, "%s: an interrupted append at %llu is cut off", s->format->name,
                     static_cast<unsigned long long>(pos));
            rc = cut_tail(s, pos);
            if (rc != VZ_OK)
                s->tail_dirty = true;
            s->append_pos = pos;
            return VZ_OK;
        }
        case StepKind::end:
            s->append_pos = pos;
            return VZ_OK;
        case StepKind::damaged:
            ++s->report.damaged;
            s->report.damage_at = pos;
            KV_TRACE(TRACE_STORE, "%s: damage at %llu: nothing is appended after it", s->format->name,
                     static_cast<unsigned long long>(pos));
            return s->format->mismatch;
        }
    }
}

// The fixed part of the record at offset after the record check (with deleted, a deleted record
// passes too).
int32_t check_record(Store* s, uint64_t offset, uint32_t id, bool deleted = false)
{
    if (offset < s->format->header_size)
        return s->format->mismatch;
    int32_t rc = reserve_buffer(s, s->format->fixed_size);
    if (rc != VZ_OK)
        return rc;
    rc = read_exact(s, s->file, offset, s->buffer, s->format->fixed_size);
    if (rc != VZ_OK)
        return rc;
    batch_overlay(s, offset, s->buffer, s->format->fixed_size);
    uint16_t live = get_u16(s->buffer + STORE_LIVE_AT);
    if (live > 1 || (live == 0 && !deleted) || get_u32(s->buffer + STORE_ID_AT) != id)
        return s->format->mismatch;
    return VZ_OK;
}

int32_t load_record(Store* s, uint64_t offset, uint32_t id, StoreRecord* out, bool deleted = false)
{
    int32_t rc = check_record(s, offset, id, deleted);
    if (rc != VZ_OK)
        return rc;
    uint64_t size = 0;
    if (!s->format->record_size(s->buffer, &size) || size > SIZE_MAX)
        return s->format->mismatch;
    rc = reserve_buffer(s, static_cast<size_t>(size));
    if (rc == VZ_OK)
        rc = read_exact(s, s->file, offset, s->buffer, static_cast<size_t>(size));
    if (rc != VZ_OK)
        return rc;
    batch_overlay(s, offset, s->buffer, static_cast<size_t>(size));
    if (!crc_holds(s, s->buffer, static_cast<size_t>(size)))
        return s->format->mismatch;
    *out = StoreRecord{s->buffer, static_cast<size_t>(size), offset};
    return VZ_OK;
}

// A file shorter than its head's end word, met by a scan at its end (or in a record cut off
// there): its tail was lost, whatever boundary the file ends on. Damage, counted as one record
// lost; the file as it was kept as ".old", the cut-off record cut away, the end word set to what
// is left.
void lose_tail(Store* s)
{
    int32_t kept = s->scan_kept_old ? int32_t{VZ_OK} : keep_as_old(s);
    s->scan_kept_old = true;
    ++s->report.damaged;
    s->report.damage_at = s->scan_pos;
    ++s->report.cut_out;
    s->report.cut_bytes += s->scan_written - s->scan_pos;
    ++s->scan_records;
    KV_TRACE(TRACE_STORE, "%s: the file ends at %llu, before the %llu bytes it last held: its tail was cut off (the "
             "file kept as .old: %s)", s->format->name, static_cast<unsigned long long>(s->scan_end),
             static_cast<unsigned long long>(s->scan_written), status_name(kept));
    int32_t rc = s->scan_pos < s->scan_end ? cut_tail(s, s->scan_pos) : stamp_end(s, s->scan_end);
    if (rc != VZ_OK)
        KV_TRACE(TRACE_STORE, "%s: the cut tail not cut back: %s", s->format->name, status_name(rc));
    s->scan_written = 0;
}

// Ends a scan at pos: the append position is known, and the deleted records it met decide
// whether a compaction is wanted.
void finish_scan(Store* s, uint64_t pos)
{
    s->append_pos = pos;
    if (s->scan_deleted >= STORE_COMPACT_DELETED)
        s->compaction_asked = true;
    s->scan_deleted = 0;
    s->scan_pos = pos;
}

}  // namespace

// ---- Shared helpers --------------------------------------------------------------------------------

namespace store_detail {

uint32_t now_ms()
{
    uint32_t t = 0;
    (void)vz_get_tick_count(&t);
    return t;
}

uint16_t get_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

int32_t read_exact(const Store* s, VzFile f, uint64_t at, void* out, size_t n)
{
    size_t got = 0;
    int32_t rc = vz_pread_file(f, out, n, at, &got);
    if (rc != VZ_OK)
        return rc;
    return got == n ? int32_t{VZ_OK} : s->format->short_read;
}

int32_t write_exact(const Store* s, VzFile f, uint64_t at, const void* data, size_t n)
{
    size_t put = 0;
    int32_t rc = vz_pwrite_file(f, data, n, at, &put);
    if (rc != VZ_OK)
        return rc;
    return put == n ? int32_t{VZ_OK} : s->format->short_write;
}

int32_t walk_step(const Store* s, VzFile f, uint64_t pos, uint64_t file_size, uint8_t* fixed, Step* out)
{
    const StoreFormat* fmt = s->format;
    *out = Step{StepKind::damaged, 0, 0};
    if (pos >= file_size) {
        out->kind = pos == file_size ? StepKind::end : StepKind::damaged;
        return VZ_OK;
    }
    uint64_t left = file_size - pos;
    size_t want = left < fmt->fixed_size ? static_cast<size_t>(left) : fmt->fixed_size;
    int32_t rc = read_exact(s, f, pos, fixed, want);
    if (rc != VZ_OK)
        return rc;
    // What is there of the live word; bytes past the end count as 0.
    uint16_t live = static_cast<uint16_t>(fixed[0] | (want > 1 ? fixed[1] << 8 : 0));
    if (want < fmt->fixed_size) {
        if (pos == fmt->header_size && left == 1 && fixed[0] == 0)
            out->kind = StepKind::end;  // the filler byte of a store without records
        else
            out->kind = live == 0 ? StepKind::torn : StepKind::damaged;
        return VZ_OK;
    }
    uint64_t size = 0;
    if (live > 1 || !fmt->record_size(fixed, &size) || size < fmt->fixed_size)
        return VZ_OK;  // damaged: a live word is 0 or 1, and the lengths must agree
    out->live = live;
    out->size = size;
    if (size > left) {
        out->kind = live == 0 ? StepKind::torn : StepKind::damaged;
        return VZ_OK;
    }
    out->kind = StepKind::record;
    if (live != 0 || size > SIZE_MAX)
        return VZ_OK;  // a live record's CRC is its reader's to check
    // A deleted record's length is trusted only with its CRC: a damaged length word would make the
    // walk step over live records (or run past the end and cut them off as an interrupted append).
    // A deleted record that fails it at the very end is an append a crash interrupted.
    void* block = nullptr;
    rc = pool_alloc(static_cast<size_t>(size), &block);
    if (rc != VZ_OK)
        return rc;
    rc = read_exact(s, f, pos, block, static_cast<size_t>(size));
    if (rc == VZ_OK && !crc_holds(s, static_cast<const uint8_t*>(block), static_cast<size_t>(size)))
        out->kind = size == left ? StepKind::torn : StepKind::damaged;
    (void)pool_free(block);
    return rc;
}

int32_t head_valid(const Store* s, VzFile f, bool* valid)
{
    *valid = false;
    uint8_t head[STORE_FILE_HEAD];
    size_t got = 0;
    int32_t rc = vz_pread_file(f, head, sizeof head, 0, &got);
    if (rc != VZ_OK)
        return rc;
    uint64_t size = 0;
    rc = vz_get_file_size(f, &size);
    if (rc != VZ_OK)
        return rc;
    // A file the manager wrote holds the filler byte or records after its header.
    // Its end word is 0 (an earlier version's file) or a length such a file can have.
    uint32_t end = got == sizeof head ? get_u32(head + STORE_END_AT) : 0;
    *valid = got == sizeof head && get_u16(head) == 0 && get_u16(head + 2) == STORE_VERSION &&
             (end == 0 || (end > s->format->header_size && end <= STORE_SIZE_MAX)) &&
             size > s->format->header_size && size <= STORE_SIZE_MAX;
    return VZ_OK;
}

int32_t reserve_buffer(Store* s, size_t n)
{
    if (n <= s->capacity)
        return VZ_OK;
    size_t want = n < 4096 ? 4096 : n;
    void* block = nullptr;
    int32_t rc = pool_alloc(want, &block);
    if (rc != VZ_OK)
        return rc;
    if (s->buffer)
        (void)pool_free(s->buffer);
    s->buffer = static_cast<uint8_t*>(block);
    s->capacity = want;
    return VZ_OK;
}

bool crc_holds(const Store* s, const uint8_t* image, size_t size)
{
    return s->format->record_crc(image, size) == get_u16(image + STORE_CRC_AT);
}

int32_t zero_span_of(Store* s, size_t* span)
{
    const size_t fixed = s->format->fixed_size;
    *span = 0;
    int32_t rc = reserve_buffer(s, fixed);
    if (rc != VZ_OK)
        return rc;
    memset(s->buffer, 0, fixed);
    uint64_t size = 0;
    if (!s->format->record_size(s->buffer, &size) || size < fixed)
        *span = fixed;  // zeros are no record's fixed part
    else if (size == fixed && !crc_holds(s, s->buffer, fixed))
        *span = fixed;  // nor a whole record
    return VZ_OK;
}

int32_t find_resume(Store* s, uint64_t from, uint64_t file_size, uint64_t* at)
{
    *at = file_size;
    const size_t fixed = s->format->fixed_size;
    constexpr size_t kWindow = 65536;
    void* block = nullptr;
    int32_t rc = pool_alloc(kWindow + fixed, &block);
    if (rc != VZ_OK)
        return rc;
    auto* window = static_cast<uint8_t*>(block);
    size_t zero_span = 0;
    rc = zero_span_of(s, &zero_span);
    // Each window holds the candidates' fixed parts that begin in its first kWindow bytes.
    for (uint64_t base = from; rc == VZ_OK && base + fixed <= file_size; base += kWindow) {
        uint64_t left = file_size - base;
        size_t n = left < kWindow + fixed ? static_cast<size_t>(left) : kWindow + fixed;
        rc = read_exact(s, s->file, base, window, n);
        size_t nonzero = 0;  // the first byte at or after i that is not zero
        for (size_t i = 0; rc == VZ_OK && i < kWindow && i + fixed <= n; ++i) {
            if (zero_span != 0) {
                if (nonzero < i)
                    nonzero = i;
                while (nonzero < n && window[nonzero] == 0)
                    ++nonzero;
                if (nonzero >= i + zero_span) {
                    // Zeros from i on: no record begins before the last zero_span of them.
                    i = nonzero - zero_span;
                    continue;
                }
            }
            const uint8_t* head = window + i;
            if (head[1] != 0 || head[0] > 1)
                continue;  // a live word is 0 or 1
            uint64_t size = 0;
            uint64_t pos = base + i;
            if (!s->format->record_size(head, &size) || size < fixed || size > file_size - pos || size > SIZE_MAX)
                continue;
            if (size > s->resume_budget) {
                KV_TRACE(TRACE_STORE, "%s: the search for a whole record after damage gives up at %llu: it checked "
                         "as many record bytes as a load may (the rest of the file is cut out)", s->format->name,
                         static_cast<unsigned long long>(pos));
                s->resume_budget = 0;
                (void)pool_free(window);
                return VZ_OK;
            }
            s->resume_budget -= size;
            rc = reserve_buffer(s, static_cast<size_t>(size));
            if (rc == VZ_OK)
                rc = read_exact(s, s->file, pos, s->buffer, static_cast<size_t>(size));
            if (rc == VZ_OK && crc_holds(s, s->buffer, static_cast<size_t>(size))) {
                *at = pos;
                (void)pool_free(window);
                return VZ_OK;
            }
        }
    }
    (void)pool_free(window);
    return rc;
}

// The damaged spans from a walk's stop at `from` on, up to STORE_CUT_BATCH of them: each runs to
// the next whole record (find_resume); the whole records after it are walked over to the next
// damage. Stops at the end of the file or an interrupted append at its end (the scan cuts that
// off itself). Uses the store's record buffer.
int32_t find_cuts(Store* s, uint64_t from, StoreCut* cuts, size_t* count)
{
    *count = 0;
    uint64_t pos = from;
    while (*count < STORE_CUT_BATCH) {
        uint64_t resume = s->scan_end;
        int32_t rc = find_resume(s, pos + 1, s->scan_end, &resume);
        if (rc != VZ_OK)
            return rc;
        cuts[(*count)++] = StoreCut{pos, resume};
        Step step{};
        for (pos = resume;; pos += step.size) {
            rc = reserve_buffer(s, s->format->fixed_size);
            if (rc == VZ_OK)
                rc = walk_step(s, s->file, pos, s->scan_end, s->buffer, &step);
            if (rc != VZ_OK)
                return rc;
            if (step.kind != StepKind::record)
                break;
        }
        if (step.kind != StepKind::damaged)
            break;
    }
    return VZ_OK;
}

int32_t ensure_open(Store* s)
{
    if (s->file != VZ_INVALID_FILE)
        return VZ_OK;
    return store_open(s) == VZ_OK ? int32_t{VZ_OK} : -1;
}

void close_handles(Store* s)
{
    if (s->file != VZ_INVALID_FILE)
        (void)vz_close_file(s->file);
    s->file = VZ_INVALID_FILE;
    if (s->journal != VZ_INVALID_FILE)
        (void)vz_close_file(s->journal);
    s->journal = VZ_INVALID_FILE;
}

int32_t discard_journal(Store* s)
{
    if (s->journal != VZ_INVALID_FILE)
        (void)vz_close_file(s->journal);
    s->journal = VZ_INVALID_FILE;
    char path[VZ_PATH_SIZE];
    int32_t rc = store_companion(s, ".jnl", path);
    if (rc != VZ_OK)
        return rc;
    rc = vz_delete_file(path);
    if (rc == VZ_WIN_FILE_NOT_FOUND)
        rc = VZ_OK;
    if (rc == VZ_OK)
        s->journal_length = 0;
    return rc;
}

int32_t cut_tail(Store* s, uint64_t pos)
{
    uint64_t keep = pos > s->format->header_size ? pos : uint64_t{s->format->header_size} + 1;
    int32_t rc = vz_truncate_file(s->file, keep);
    s->tail_dirty = rc != VZ_OK;
    return rc == VZ_OK ? stamp_end(s, keep) : rc;
}

int32_t stamp_end(Store* s, uint64_t end)
{
    uint8_t b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(end >> (8 * i));
    int32_t rc = write_exact(s, s->file, STORE_END_AT, b, sizeof b);
    if (rc != VZ_OK)
        KV_TRACE(TRACE_STORE, "%s: the head's end word (%llu) not written: %s", s->format->name,
                 static_cast<unsigned long long>(end), status_name(rc));
    return rc;
}

}  // namespace store_detail

// ---- Life cycle ------------------------------------------------------------------------------------

int32_t store_init(Store* s, const StoreFormat* format, const char* path)
{
    if (!s || !format || !path || format->fixed_size < STORE_RECORD_HEAD || format->header_size < STORE_FILE_HEAD)
        return INVALID_ARGUMENT;
    size_t n = strlen(path);
    if (n == 0 || n + 4 >= VZ_PATH_SIZE)
        return INVALID_ARGUMENT;
    s->format = format;
    memcpy(s->path, path, n + 1);
    s->file = VZ_INVALID_FILE;
    s->journal = VZ_INVALID_FILE;
    s->journal_offset = 0;
    s->journal_length = 0;
    s->last_use = now_ms();
    s->append_pos = 0;
    s->scan_pos = 0;
    s->scan_end = 0;
    s->scan_written = 0;
    s->scan_deleted = 0;
    s->heads_unscanned = 0;
    s->scan_heads = 0;
    s->scan_records = 0;
    s->scan_kept_old = false;
    s->compaction_asked = false;
    s->tail_dirty = false;
    s->open_error = 0;
    s->busy.store(false);
    s->verify_calls = 0;
    s->backup_calls = 0;
    s->report = StoreReport{};
    s->buffer = nullptr;
    s->capacity = 0;
    s->batching = false;
    s->batch_spans = 0;
    s->batch = nullptr;
    s->batch_size = 0;
    s->batch_capacity = 0;
    return VZ_OK;
}

void store_uninit(Store* s)
{
    close_handles(s);
    store_batch_abandon(s);
    if (s->batch)
        (void)pool_free(s->batch);
    s->batch = nullptr;
    s->batch_capacity = 0;
    if (s->buffer)
        (void)pool_free(s->buffer);
    s->buffer = nullptr;
    s->capacity = 0;
}

int32_t store_companion(const Store* s, const char* suffix, char out[VZ_PATH_SIZE])
{
    size_t n = strlen(s->path);
    size_t k = strlen(suffix);
    if (n + k >= VZ_PATH_SIZE)
        return INVALID_ARGUMENT;
    memcpy(out, s->path, n);
    memcpy(out + n, suffix, k + 1);
    return VZ_OK;
}

bool store_is_open(const Store* s)
{
    return s->file != VZ_INVALID_FILE;
}

int32_t store_open(Store* s)
{
    if (s->file != VZ_INVALID_FILE)
        return VZ_OK;
    s->open_error = 0;
    // A failure is -1; the file layer's code that caused it stays in open_error.
    auto fail = [s](int32_t cause) {
        s->open_error = cause != VZ_OK ? cause : s->format->short_read;
        KV_TRACE(TRACE_STORE, "%s: %s cannot be opened: %s", s->format->name, s->path, status_name(s->open_error));
        return int32_t{-1};
    };
    // Three rounds at most: the file, then a restored copy, then a fresh file.
    for (int round = 0; round < 3; ++round) {
        if (!vz_check_file_exist(s->path)) {
            // A missing store is restored from its copy before anything is made afresh.
            int32_t rc = discard_journal(s);
            if (rc == VZ_OK)
                rc = backup_usable(s) ? restore_from_backup(s, false) : make_fresh(s);
            if (rc != VZ_OK)
                return fail(rc);
            continue;
        }
        VzFile f = VZ_INVALID_FILE;
        if (int32_t opened = vz_open_file(s->path, VZ_OPEN_PRIVATE, &f); opened != VZ_OK)
            return fail(opened);
        bool valid = false;
        int32_t rc = head_valid(s, f, &valid);
        if (rc == VZ_OK && valid)
            rc = records_in_header(s, f, &valid);
        if (rc == VZ_OK && valid) {
            rc = replay_journal(s, f);
            if (rc == VZ_OK) {
                s->file = f;
                return VZ_OK;
            }
        }
        uint64_t size = 0;
        if (rc == VZ_OK)
            rc = vz_get_file_size(f, &size);
        bool rebuilt = false;
        if (rc == VZ_OK && size > STORE_SIZE_MAX) {
            // Not a file the manager wrote: it is not read (a walk or a search through it would
            // hold the start up), only moved aside.
            ++s->report.refused;
            KV_TRACE(TRACE_STORE, "%s: %s holds %llu bytes, more than the %llu a store may: refused and set aside",
                     s->format->name, s->path, static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(STORE_SIZE_MAX));
        } else if (rc == VZ_OK) {
            ++s->report.bad_heads;
            rc = rebuild_head(s, f, &rebuilt);
            if (rebuilt)
                ++s->report.heads_rebuilt;
        }
        (void)vz_close_file(f);
        if (rc != VZ_OK)
            return fail(rc);
        // Counted as lost by the next load, whatever it finds.
        ++s->heads_unscanned;
        s->append_pos = 0;
        if (rebuilt)
            continue;
        // A bad head with no whole record after it: the file goes aside, ".bak" or a fresh file
        // takes its place.
        if (int32_t aside = set_aside(s); aside != VZ_OK)
            return fail(aside);
    }
    return fail(s->format->short_read);
}

int32_t store_close(Store* s, bool at_once)
{
    uint32_t now = now_ms();
    if (at_once)
        store_yield(s);
    if (s->file == VZ_INVALID_FILE || (!at_once && now - s->last_use <= STORE_CLOSE_IDLE_MS))
        return VZ_OK;
    s->last_use = now;
    // Every in-place write has completed: the journal is of no more use.
    int32_t rc = s->journal != VZ_INVALID_FILE ? discard_journal(s) : int32_t{VZ_OK};
    int32_t closed = vz_close_file(s->file);
    s->file = VZ_INVALID_FILE;
    return rc != VZ_OK ? rc : closed;
}

void store_yield(Store* s)
{
    if (s->busy.exchange(false))
        (void)vz_sleep(5);
}

// ---- Header fields ---------------------------------------------------------------------------------

int32_t store_read_header(Store* s, uint32_t at, void* out, size_t n)
{
    if (at > s->format->header_size || n > s->format->header_size - at)
        return INVALID_ARGUMENT;
    int32_t rc = begin(s);
    return rc != VZ_OK ? rc : read_exact(s, s->file, at, out, n);
}

int32_t store_write_header(Store* s, uint32_t at, const void* data, size_t n)
{
    if (at < STORE_FILE_HEAD || at > s->format->header_size || n > s->format->header_size - at)
        return INVALID_ARGUMENT;
    int32_t rc = begin_yielding(s);
    return rc != VZ_OK ? rc : write_span(s, at, data, n);
}

// ---- Records ---------------------------------------------------------------------------------------

int32_t store_append(Store* s, uint8_t* image, size_t size, uint64_t* offset)
{
    uint64_t own_size = 0;
    if (!image || !offset || size < s->format->fixed_size || !s->format->record_size(image, &own_size) ||
        own_size != size)
        return INVALID_ARGUMENT;
    int32_t rc = begin_yielding(s);
    if (rc == VZ_OK && s->append_pos == 0)
        rc = find_end(s);
    if (rc == VZ_OK && s->tail_dirty)
        rc = cut_tail(s, s->append_pos);
    if (rc != VZ_OK)
        return rc;
    uint64_t pos = s->append_pos;
    if (size > STORE_SIZE_MAX || pos > STORE_SIZE_MAX - size) {
        KV_TRACE(TRACE_STORE, "%s: record %u of %llu bytes at %llu would pass the %llu bytes a store may hold",
                 s->format->name, get_u32(image + STORE_ID_AT), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(STORE_SIZE_MAX));
        return s->format->short_write;
    }
    put_u16(image + STORE_LIVE_AT, 0);
    put_u16(image + STORE_CRC_AT, s->format->record_crc(image, size));
    // Phase one: the whole record, not yet live. Phase two: the live word.
    rc = write_exact(s, s->file, pos, image, size);
    if (rc == VZ_OK) {
        const uint8_t live[2] = {1, 0};
        rc = write_exact(s, s->file, pos + STORE_LIVE_AT, live, sizeof live);
    }
    if (rc != VZ_OK) {
        int32_t cut = cut_tail(s, pos);
        KV_TRACE(TRACE_STORE, "%s: append of record %u at %llu failed: %s; cut back: %s", s->format->name,
                 get_u32(image + STORE_ID_AT), static_cast<unsigned long long>(pos), status_name(rc), status_name(cut));
        return rc;
    }
    put_u16(image + STORE_LIVE_AT, 1);
    s->append_pos = pos + size;
    *offset = pos;
    // The record is whole: from now on a file that ends before it was cut. A failed write only
    // leaves the word behind, as a stop before it would.
    (void)stamp_end(s, s->append_pos);
    return VZ_OK;
}

int32_t store_check_record(Store* s, uint64_t offset, uint32_t id)
{
    int32_t rc = begin_yielding(s);
    return rc != VZ_OK ? rc : check_record(s, offset, id);
}

int32_t store_load_record(Store* s, uint64_t offset, uint32_t id, StoreRecord* out)
{
    int32_t rc = begin_yielding(s);
    return rc != VZ_OK ? rc : load_record(s, offset, id, out);
}

int32_t store_load_stored_record(Store* s, uint64_t offset, uint32_t id, StoreRecord* out)
{
    int32_t rc = begin_yielding(s);
    return rc != VZ_OK ? rc : load_record(s, offset, id, out, true);
}

int32_t store_rewrite(Store* s, uint64_t offset, uint32_t id, const StorePatch* patches, size_t count)
{
    StoreRecord rec{};
    int32_t rc = store_load_record(s, offset, id, &rec);
    if (rc != VZ_OK)
        return rc;
    uint8_t* image = s->buffer;
    // Live word and CRC are the scheme's: patches start at the length word.
    size_t last = 0;
    for (size_t i = 0; i < count; ++i) {
        const StorePatch& p = patches[i];
        if (p.at < STORE_LENGTH_AT || p.at > rec.size || p.n > rec.size - p.at || (p.n > 0 && !p.bytes))
            return INVALID_ARGUMENT;
    }
    for (size_t i = 0; i < count; ++i) {
        const StorePatch& p = patches[i];
        const auto* bytes = static_cast<const uint8_t*>(p.bytes);
        for (uint32_t k = 0; k < p.n; ++k) {
            if (image[p.at + k] != bytes[k]) {
                image[p.at + k] = bytes[k];
                if (p.at + k > last)
                    last = p.at + k;
            }
        }
    }
    uint64_t new_size = 0;
    if (!s->format->record_size(image, &new_size) || new_size != rec.size)
        return INVALID_ARGUMENT;  // nothing was written
    if (last == 0)
        return VZ_OK;
    put_u16(image + STORE_CRC_AT, s->format->record_crc(image, rec.size));
    // One write from the CRC to the last changed byte.
    return write_span(s, offset + STORE_CRC_AT, image + STORE_CRC_AT, last + 1 - STORE_CRC_AT);
}

int32_t store_mark_deleted(Store* s, uint64_t offset, uint32_t id)
{
    int32_t rc = store_check_record(s, offset, id);
    if (rc != VZ_OK)
        return rc;
    const uint8_t zero[2] = {0, 0};
    return write_span(s, offset + STORE_LIVE_AT, zero, sizeof zero);
}

// ---- Batches ---------------------------------------------------------------------------------------

void store_batch_begin(Store* s)
{
    s->batching = true;
    s->batch_spans = 0;
    s->batch_size = kJournalHead;
}

void store_batch_abandon(Store* s)
{
    s->batching = false;
    s->batch_spans = 0;
    s->batch_size = 0;
}

int32_t store_batch_commit(Store* s)
{
    if (!s->batching)
        return INVALID_ARGUMENT;
    s->batching = false;
    uint32_t count = s->batch_spans;
    int32_t rc = count > 0 ? begin_yielding(s) : int32_t{VZ_OK};
    if (rc == VZ_OK && count == 1) {
        // One span goes as a plain in-place write (the journal only when it spans sectors).
        const uint8_t* span = s->batch + kJournalHead;
        rc = write_span(s, get_u64(span), span + kSpanHead, get_u32(span + 8));
    } else if (rc == VZ_OK && count > 1) {
        rc = write_journaled(s, s->batch, s->batch_size - kJournalHead, count);
    }
    store_batch_abandon(s);
    return rc;
}

// ---- Loading ---------------------------------------------------------------------------------------

int32_t store_scan_begin(Store* s)
{
    int32_t rc = begin(s);
    if (rc == VZ_OK)
        rc = vz_get_file_size(s->file, &s->scan_end);
    uint8_t end[4] = {};
    if (rc == VZ_OK)
        rc = read_exact(s, s->file, STORE_END_AT, end, sizeof end);
    if (rc != VZ_OK)
        return rc;
    s->scan_written = get_u32(end);
    s->scan_pos = s->format->header_size;
    s->scan_deleted = 0;
    s->scan_records = 0;
    s->resume_budget = STORE_RESUME_BASE + STORE_RESUME_PER_BYTE * s->scan_end;
    s->scan_kept_old = false;
    s->scan_base = s->report;
    s->scan_heads = s->heads_unscanned;
    s->heads_unscanned = 0;
    return VZ_OK;
}

uint32_t store_scan_records(const Store* s)
{
    return s->scan_records;
}

bool store_scan_whole(const Store* s)
{
    return s->report.cut_out == s->scan_base.cut_out && s->scan_heads == 0;
}

int32_t store_keep_scanned_as_old(Store* s)
{
    if (s->scan_kept_old)
        return VZ_OK;
    int32_t rc = store_keep_as_old(s);
    if (rc == VZ_OK)
        s->scan_kept_old = true;
    return rc;
}

uint32_t store_scan_lost(const Store* s)
{
    return (s->report.skipped - s->scan_base.skipped) + (s->report.cut_out - s->scan_base.cut_out) + s->scan_heads;
}

int32_t store_scan_next(Store* s, StoreRecord* out)
{
    int32_t rc = begin(s);
    if (rc == VZ_OK)
        rc = reserve_buffer(s, s->format->fixed_size);
    if (rc != VZ_OK)
        return rc;
    for (;;) {
        Step step{};
        rc = walk_step(s, s->file, s->scan_pos, s->scan_end, s->buffer, &step);
        if (rc != VZ_OK)
            return rc;
        switch (step.kind) {
        case StepKind::record:
            break;
        case StepKind::end:
            if (s->scan_written > s->scan_end)
                lose_tail(s);
            finish_scan(s, s->scan_pos);
            return 0;
        case StepKind::torn: {
            bool torn = false;
            rc = tail_is_torn(s, s->scan_pos, s->scan_end, &torn);
            if (rc != VZ_OK)
                return rc;
            if (torn && s->scan_written > s->scan_end) {
                // Once whole: the file was cut inside it, not an append a crash interrupted.
                lose_tail(s);
                finish_scan(s, s->scan_pos);
                return 0;
            }
            if (torn) {
                ++s->report.torn_tails;
                KV_TRACE(TRACE_STORE, "%s: an interrupted append at %llu is cut off", s->format->name,
                         static_cast<unsigned long long>(s->scan_pos));
                (void)cut_tail(s, s->scan_pos);
                finish_scan(s, s->scan_pos);
                return 0;
            }
            [[fallthrough]];
        }
        case StepKind::damaged: {
            StoreCut cuts[STORE_CUT_BATCH];
            size_t count = 0;
            rc = find_cuts(s, s->scan_pos, cuts, &count);
            for (size_t i = 0; i < count; ++i) {
                ++s->report.damaged;
                s->report.damage_at = cuts[i].from;
            }
            if (rc == VZ_OK)
                rc = salvage(s, cuts, count, !s->scan_kept_old);
            for (size_t i = 0; i < count; ++i)
                KV_TRACE(TRACE_STORE, "%s: damage from %llu to %llu of %llu bytes is cut out (the whole file kept as "
                         ".old), the walk goes on after it: %s", s->format->name,
                         static_cast<unsigned long long>(cuts[i].from), static_cast<unsigned long long>(cuts[i].to),
                         static_cast<unsigned long long>(s->scan_end), status_name(rc));
            if (rc == VZ_OK)
                rc = ensure_open(s);
            if (rc == VZ_OK)
                rc = vz_get_file_size(s->file, &s->scan_end);
            if (rc == VZ_OK)
                rc = reserve_buffer(s, s->format->fixed_size);
            if (rc != VZ_OK) {
                s->append_pos = 0;  // unknown: appends walk again and refuse the damage
                return rc;
            }
            s->scan_kept_old = true;
            s->scan_written = s->scan_end;  // the salvaged file's own length
            s->scan_records += static_cast<uint32_t>(count);  // each span held one record at least
            for (size_t i = 0; i < count; ++i) {
                ++s->report.cut_out;
                s->report.cut_bytes += cuts[i].to - cuts[i].from;
            }
            continue;  // the record after the damage now lies where the damage began
        }
        }
        uint64_t at = s->scan_pos;
        s->scan_pos += step.size;
        ++s->scan_records;
        if (step.live == 0) {
            ++s->scan_deleted;
            continue;
        }
        if (step.size > SIZE_MAX)
            return s->format->mismatch;
        size_t size = static_cast<size_t>(step.size);
        rc = reserve_buffer(s, size);
        if (rc == VZ_OK)
            rc = read_exact(s, s->file, at, s->buffer, size);
        if (rc != VZ_OK) {
            s->scan_pos = at;
            return rc;
        }
        if (!crc_holds(s, s->buffer, size)) {
            ++s->report.skipped;  // never trusted, never deleted either
            KV_TRACE(TRACE_STORE, "%s: record %u at %llu fails its CRC and is skipped", s->format->name,
                     get_u32(s->buffer + STORE_ID_AT), static_cast<unsigned long long>(at));
            continue;
        }
        *out = StoreRecord{s->buffer, size, at};
        return 1;
    }
}

// ---- Periodic work ---------------------------------------------------------------------------------

int32_t store_verify(Store* s, StoreVerifyCheck check, void* context, uint32_t expected)
{
    int32_t rc = begin_yielding(s);
    if (rc != VZ_OK)
        return rc;
    if (++s->verify_calls % STORE_VERIFY_EVERY != 0)
        return VZ_OK;
    uint64_t size = 0;
    rc = vz_get_file_size(s->file, &size);
    if (rc != VZ_OK)
        return rc;
    uint32_t live = 0;
    for (uint64_t pos = s->format->header_size;;) {
        rc = reserve_buffer(s, s->format->fixed_size);
        if (rc != VZ_OK)
            return rc;
        Step step{};
        rc = walk_step(s, s->file, pos, size, s->buffer, &step);
        if (rc != VZ_OK)
            return rc;
        if (step.kind == StepKind::end || step.kind == StepKind::torn) {
            // Records end where the next append goes; a cut-off append is what a failed cut left.
            if (s->append_pos == 0)
                s->append_pos = pos;
            if (pos != s->append_pos)
                return s->format->mismatch;
            break;
        }
        if (step.kind == StepKind::damaged)
            return s->format->mismatch;
        if (step.live != 0) {
            size_t n = static_cast<size_t>(step.size);
            rc = reserve_buffer(s, n);
            if (rc == VZ_OK)
                rc = read_exact(s, s->file, pos, s->buffer, n);
            if (rc != VZ_OK)
                return rc;
            // A record that fails its CRC was skipped by the load: it belongs to no task.
            if (crc_holds(s, s->buffer, n)) {
                rc = check(context, get_u32(s->buffer + STORE_ID_AT), pos, s->buffer, n);
                if (rc != VZ_OK)
                    return rc;
                ++live;
            }
        }
        pos += step.size;
    }
    return live == expected ? int32_t{VZ_OK} : s->format->mismatch;
}

bool store_needs_compaction(Store* s)
{
    return s->file == VZ_INVALID_FILE && now_ms() - s->last_use > STORE_COMPACT_IDLE_MS && s->compaction_asked &&
           !s->busy.load();
}
