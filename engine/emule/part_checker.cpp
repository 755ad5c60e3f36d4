/*
 * Verifies downloaded ed2k parts by running each one's bytes through MD4 and comparing the digest
 * with the part's entry in the hash set. A queued part becomes the current one, is read and hashed
 * front to back, gets its verdict, and the next part is then taken from the queue. Reading goes on
 * in a loop while data come at once; otherwise it stops, and a read completion or the retry timer
 * picks it up where it left off. All state sits in the data manager's checker: current is -1
 * between parts, and reading marks a posted read that still owns the one shared buffer.
 */
#include "engine/emule/part_checker.h"

#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/text/string.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/file_manager_status.h"

namespace {

// Units read at once: a whole data buffer (16 units of 16 KiB by default).
constexpr uint32_t kReadUnits = 16;
constexpr uintptr_t kRetryTimer = 0x50435254;  // a tag of the checker's timers

// The list node's data pointer holds the index itself, not an address. Part 0 is therefore stored
// as null, so emptiness must be judged by the list's size.
uintptr_t word_of(uint32_t index)
{
    return static_cast<uintptr_t>(index);
}

bool queued(PartChecker* c, uint32_t index)
{
    for (ListNode* n = list_first(&c->queue); n != list_end(&c->queue); n = n->next) {
        if (reinterpret_cast<uintptr_t>(n->data) == word_of(index))
            return true;
    }
    return false;
}

int32_t on_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t);
void read_next(EmuleDataManager* dm);

void retry_after(EmuleDataManager* dm, uint32_t ms)
{
    // One timer serves the checker: while it is armed a further request is dropped and the earlier
    // delay stands.
    PartChecker* c = &dm->checker;
    if (c->retry_timer != 0)
        return;
    if (asyn_start_timer(on_retry, 1, ms, reinterpret_cast<uintptr_t>(dm), kRetryTimer, &c->retry_timer) != 0) {
        c->retry_timer = 0;
        KV_TRACE(TRACE_DATA, "ed2k part %d: no retry timer", c->current);
    }
}

int32_t on_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT || request->user_data != kRetryTimer)
        return 0;
    auto* dm = reinterpret_cast<EmuleDataManager*>(request->handle);
    // Cleared before going on, because read_next may need to arm the timer again and retry_after
    // does nothing while an id is set.
    dm->checker.retry_timer = 0;
    if (dm->checker.current >= 0)
        read_next(dm);
    else
        part_checker_next(dm);
    return 0;
}

// The part's bytes that lie in the record, into the MD4.
void hash_record(EmuleDataManager* dm, const RangeData* r)
{
    PartChecker* c = &dm->checker;
    auto index = static_cast<uint32_t>(c->current);
    uint64_t part_from = ed2k_part_start(index);
    uint64_t part_to = part_from + ed2k_part_length(dm->file_size, index);
    uint64_t from = range_unit_to_pos(r->first);
    uint64_t to = from + r->length;
    // Part borders need not fall on unit borders, so the record is clipped to the part. With
    // ed2k's 9,728,000-byte parts and 16 KiB units, unit 593 starts at 9,715,712: its first 12,288
    // bytes belong to part 0 and its last 4,096 to part 1, so both checks read it.
    uint64_t a = from > part_from ? from : part_from;
    uint64_t b = to < part_to ? to : part_to;
    if (b > a)
        md4_update(&c->md4, r->buffer + (a - from), static_cast<size_t>(b - a));
}

void finish_part(EmuleDataManager* dm)
{
    PartChecker* c = &dm->checker;
    auto index = static_cast<uint32_t>(c->current);
    uint8_t digest[MD4_DIGEST_BYTES];
    md4_final(&c->md4, digest);
    // Must precede the calls below: part_checker_next starts nothing, and part_checker_queue
    // refuses this index, while the part is still current.
    c->current = -1;
    // A part without a hash in the set never passes.
    uint64_t at = static_cast<uint64_t>(index) * ED2K_HASH_BYTES;
    // Part 2's hash lies at bytes 32 to 47, so the set must hold at least 48 bytes.
    bool passed = c->part_hashes != nullptr && at + ED2K_HASH_BYTES <= c->part_hash_bytes &&
                  mem_equal(c->part_hashes + at, digest, ED2K_HASH_BYTES) != 0;
    KV_TRACE(TRACE_DATA, "ed2k part %u: %s", index, passed ? "passed" : "failed");
    emule_data_manager_part_result(dm, index, !passed);
    part_checker_next(dm);
}

void on_read(ManagedFile*, void* user, RangeData* record, int32_t status, uint32_t bytes)
{
    auto* dm = static_cast<EmuleDataManager*>(user);
    PartChecker* c = &dm->checker;
    // Cleared ahead of the early returns, since part_checker_next starts nothing while a read is
    // marked as posted.
    c->reading = 0;
    if (record != c->read)
        return;
    if (status == FILE_MANAGER_READ_CANCELLED || dm->closing != 0)
        return;
    // No other part can have started since the drop, because reading was still set; these bytes
    // are thus never hashed into the wrong part.
    if (c->current < 0) {  // dropped meanwhile
        part_checker_next(dm);
        return;
    }
    if (status != 0 || bytes < record->length) {
        // Not readable now (the file closing, a failed read): tried again later.
        KV_TRACE(TRACE_DATA, "ed2k part %d: read of unit %u failed (%d), again in %u ms", c->current, record->first,
                 status, EMULE_CHECK_RETRY_MISSING_MS);
        // Neither next_unit nor the MD4 has moved, so the retry asks for the same units and no
        // byte is hashed twice.
        retry_after(dm, EMULE_CHECK_RETRY_MISSING_MS);
        return;
    }
    hash_record(dm, record);
    c->next_unit = record->first + record->count;
    read_next(dm);
}

// The record and its buffer are made on first use and kept for later parts until
// part_checker_release.
bool make_read(PartChecker* c)
{
    if (c->read != nullptr)
        return true;
    RangeData* r = nullptr;
    if (range_data_new(&r) != 0)
        return false;
    uint32_t size = kReadUnits * range_get_unit_size();
    void* buffer = nullptr;
    if (data_buffer_alloc(&size, &buffer) != 0) {
        range_data_free(r, false);
        return false;
    }
    r->buffer = static_cast<uint8_t*>(buffer);
    r->buffer_size = size;
    c->read = r;
    return true;
}

// Reads the next units of the running part: up to a buffer's worth; when the data are not all
// in one place (partly buffered, partly written), one unit at a time.
void read_next(EmuleDataManager* dm)
{
    PartChecker* c = &dm->checker;
    while (c->current >= 0 && dm->closing == 0) {
        if (c->next_unit >= c->end_unit) {
            finish_part(dm);
            return;
        }
        if (!make_read(c)) {
            retry_after(dm, EMULE_CHECK_RETRY_NOT_WRITTEN_MS);
            return;
        }
        uint32_t unit = range_get_unit_size();
        uint32_t most = c->read->buffer_size / unit;
        uint32_t count = c->end_unit - c->next_unit;
        // A part spanning 594 units, with 16 to a buffer, takes 37 full rounds and a last one of
        // 2.
        count = count < most ? count : most;
        int32_t rc = -1;
        for (;;) {
            Range range{c->next_unit, count};
            c->read->first = range.first;
            c->read->count = count;
            c->read->length = static_cast<uint32_t>(range_get_length(&range, dm->file_size));
            rc = data_manager_read_range(&dm->core, c->read, on_read, dm);
            if (rc == 0 || rc == DATA_MANAGER_READ_POSTED || count == 1)
                break;
            // Only this round shrinks to one unit; the next round starts again from a full
            // buffer's worth.
            count = 1;
        }
        if (rc == 0) {
            hash_record(dm, c->read);
            c->next_unit += count;
            continue;
        }
        if (rc == DATA_MANAGER_READ_POSTED) {
            // on_read clears this flag, so it must run after this line, not inside
            // data_manager_read_range.
            c->reading = 1;
            return;
        }
        retry_after(dm, rc == DATA_MANAGER_READ_NOT_WRITTEN ? EMULE_CHECK_RETRY_NOT_WRITTEN_MS
                                                            : EMULE_CHECK_RETRY_MISSING_MS);
        return;
    }
}

}  // namespace

void part_checker_init(PartChecker* c)
{
    mem_set(c, 0, sizeof *c);
    list_init(&c->queue);
    // Zero is a valid part index, so the cleared memory alone would mean that part 0 is running.
    c->current = -1;
}

// Only queues; the check starts with a call of part_checker_next.
void part_checker_queue(EmuleDataManager* dm, uint32_t index)
{
    PartChecker* c = &dm->checker;
    if (emule_data_manager_part_verified(dm, index) || c->current == static_cast<int32_t>(index) ||
        queued(c, index))
        return;
    if (list_push_back(&c->queue, reinterpret_cast<void*>(word_of(index))) != 0)
        KV_TRACE(TRACE_DATA, "ed2k part %u: not queued (no list node); checked when data arrive again", index);
}

void part_checker_next(EmuleDataManager* dm)
{
    PartChecker* c = &dm->checker;
    if (c->current >= 0 || c->reading != 0 || dm->closing != 0)
        return;
    while (list_size(&c->queue) != 0) {
        auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list_first(&c->queue)->data));
        // Verified meanwhile, or data missing (dropped since, or a resumed part not wholly
        // here): the part is queued again when its last unit arrives.
        if (emule_data_manager_part_verified(dm, index) || !emule_data_manager_part_received(dm, index)) {
            void* ignored = nullptr;
            list_pop_front(&c->queue, &ignored);
            continue;
        }
        // Without a hash the part waits while a set may still come.
        if (c->part_hashes == nullptr && dm->hashes_pending != 0)
            return;
        // Taken off only once the check really starts, so a part waiting for hashes keeps its
        // place at the head and holds back those behind it. With no set and none pending, the
        // check runs and finish_part fails the part.
        void* ignored = nullptr;
        list_pop_front(&c->queue, &ignored);
        Range units = ed2k_part_units(dm->file_size, index);
        c->current = static_cast<int32_t>(index);
        c->next_unit = units.first;
        c->end_unit = units.first + units.count;
        md4_init(&c->md4);
        read_next(dm);
        return;
    }
}

// The read record and the reading flag stay as they are, because a posted read may still be
// filling the buffer. Starting another part is left to the caller or to on_read.
void part_checker_drop_current(EmuleDataManager* dm)
{
    PartChecker* c = &dm->checker;
    c->current = -1;
    if (c->retry_timer != 0)
        asyn_cancel_timer(c->retry_timer);
    c->retry_timer = 0;
}

void part_checker_release(EmuleDataManager* dm)
{
    PartChecker* c = &dm->checker;
    part_checker_drop_current(dm);
    list_clear(&c->queue);
    // A record with a posted read is not freed here, as the read still uses its buffer; with
    // c->read null, on_read then ignores it.
    if (c->read != nullptr && c->reading == 0)
        range_data_free(c->read, true);
    c->read = nullptr;
    pool_free(c->part_hashes);
    c->part_hashes = nullptr;
    c->part_hash_bytes = 0;
}
