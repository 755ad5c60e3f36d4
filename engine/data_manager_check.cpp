// The data manager core's block checks (from memory and from the file) and content ids.
#include "engine/data_manager.h"

#include "base/memory/pool.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/data_manager_private.h"

namespace {

constexpr uint64_t kCidSample = 20480;
constexpr uint64_t kCidWholeFile = 61440;  // up to this size the cid hashes the whole file

void raise_checked(DataManager* dm, const Range* range, int32_t passed)
{
    if (dm->closing == 0 && dm->events.block_checked != nullptr)
        dm->events.block_checked(dm->events.user, dm, range, passed);
}

uint8_t* hash_of(DataManager* dm, uint32_t index)
{
    return dm->block_hashes + static_cast<size_t>(index) * SHA1_DIGEST_BYTES;
}


// A block's verdict: passes against a hub's hash, or (without a list) stores its hash and passes.
bool block_passes(DataManager* dm, uint32_t index, const uint8_t digest[SHA1_DIGEST_BYTES])
{
    if (dm->hash_list_from_hub != 0)
        return mem_equal(hash_of(dm, index), digest, SHA1_DIGEST_BYTES) != 0;
    mem_copy(hash_of(dm, index), digest, SHA1_DIGEST_BYTES);
    return true;
}

void pass_block(DataManager* dm, uint32_t index, const Range* range)
{
    dm_set_bit(dm, index);
    if (dm->block_checks_used != 0) {
        dm_ranges_failed(dm, range_list_add(&dm->checked, range, nullptr, nullptr), "checked block");
        raise_checked(dm, range, 1);
    }
}

void on_check_read(ManagedFile* file, void* user, RangeData* record, int32_t status, uint32_t bytes);

// Reads the next piece of the running check: at most the check read size from the next unit. A
// read that cannot be posted ends the check and becomes the status.
[[nodiscard]] int32_t read_piece(DataManager* dm)
{
    uint32_t n = dm->check_left < dm_check_read_size() ? dm->check_left : dm_check_read_size();
    RangeData* r = dm->check_read;
    r->first = dm->check_next_unit;
    r->count = static_cast<uint32_t>(range_bytes_to_units(n));
    r->length = n;
    int32_t rc = dm->data_file != nullptr ? file_manager_read(dm->data_file, r, on_check_read, dm) : -1;
    if (rc != 0) {
        dm->check_index = -1;
        data_manager_raise_status(dm, rc);
        return rc;
    }
    dm->check_reading = 1;
    return 0;
}

void finish_check(DataManager* dm)
{
    uint32_t index = static_cast<uint32_t>(dm->check_index);
    dm->check_index = -1;
    uint8_t digest[SHA1_DIGEST_BYTES];
    sha1_final(&dm->receiver.block_hash, digest);
    Range range = data_manager_block_range(dm, index);
    if (block_passes(dm, index, digest)) {
        pass_block(dm, index, &range);
    } else if (dm->block_checks_used != 0) {
        dm_forget_arrivals(dm);
        dm_ranges_failed(dm, range_list_delete(&dm->receiver.received, &range, nullptr, nullptr), "bad block");
        dm_ranges_failed(dm, dm_unwrite(dm, &range), "bad block");
        raise_checked(dm, &range, 0);
    }
    data_manager_check_next_block(dm);
}

void on_check_read(ManagedFile*, void* user, RangeData* record, int32_t status, uint32_t bytes)
{
    auto* dm = static_cast<DataManager*>(user);
    dm->check_reading = 0;
    if (status == FILE_MANAGER_READ_CANCELLED) {
        dm_free_check_read(dm);
        dm->check_index = -1;
        return;
    }
    if (record != dm->check_read) {
        data_manager_raise_status(dm, DATA_MANAGER_OTHER_READ);
        return;
    }
    if (status != 0) {
        dm->check_index = -1;
        data_manager_raise_status(dm, status);
        return;
    }
    if (dm->check_index < 0) {  // dropped meanwhile
        data_manager_check_next_block(dm);
        return;
    }
    if (bytes < dm->check_left) {
        uint32_t units = bytes / range_get_unit_size();
        uint32_t whole = units * range_get_unit_size();
        sha1_update(&dm->receiver.block_hash, record->buffer, whole);
        dm->check_next_unit += units;
        dm->check_left -= whole;
        (void)read_piece(dm);  // a read that cannot be posted has become the status
        return;
    }
    sha1_update(&dm->receiver.block_hash, record->buffer, dm->check_left);
    finish_check(dm);
}

// The read record of block checks (made once).
int32_t make_check_read(DataManager* dm)
{
    if (dm->check_read != nullptr)
        return 0;
    RangeData* r = nullptr;
    int32_t rc = range_data_new(&r);
    if (rc != 0)
        return rc;
    uint32_t size = dm_check_read_size();
    void* buffer = nullptr;
    rc = data_buffer_alloc(&size, &buffer);
    if (rc != 0) {
        range_data_free(r, false);
        return rc;
    }
    r->buffer = static_cast<uint8_t*>(buffer);
    r->buffer_size = size;
    dm->check_read = r;
    return 0;
}

// ---- Hashing as the data are written -------------------------------------------------------------

// A block hashed as its data are written: each write of its units, in unit order, adds them to
// the context on the file thread (see WriteHash). The units before `next` are given to writes.
struct ArrivalHash {
    Sha1Context ctx;   // first: a write's hash names the context, which is the record
    uint32_t index;    // the block
    uint32_t next;     // the first unit not given to a write yet
    uint32_t writes;   // write requests in flight that add to ctx
    bool abandoned;    // the block is read back instead; freed once no write adds to ctx
};
static_assert(offsetof(ArrivalHash, ctx) == 0, "a write's context is its ArrivalHash");

// The live (not abandoned) running hash of the block, or null.
ArrivalHash* arrival_of(DataManager* dm, uint32_t index)
{
    for (ListNode* n = list_first(&dm->arrivals); n != list_end(&dm->arrivals); n = n->next) {
        auto* h = static_cast<ArrivalHash*>(n->data);
        if (h->index == index && !h->abandoned)
            return h;
    }
    return nullptr;
}

void free_arrival(DataManager* dm, ListNode* node)
{
    pool_free(node->data);
    list_erase(&dm->arrivals, node);
}

// The block is no longer hashed as it is written: freed at once, or once the writes that still
// add to its context are done.
void abandon_arrival(DataManager* dm, ListNode* node)
{
    auto* h = static_cast<ArrivalHash*>(node->data);
    if (h->writes != 0)
        h->abandoned = true;
    else
        free_arrival(dm, node);
}

void forget_arrival(DataManager* dm, uint32_t index)
{
    for (ListNode* n = list_first(&dm->arrivals); n != list_end(&dm->arrivals); n = n->next) {
        auto* h = static_cast<ArrivalHash*>(n->data);
        if (h->index == index && !h->abandoned) {
            abandon_arrival(dm, n);
            return;
        }
    }
}

// A new running hash for the block, starting at its first unit; null without memory (the block
// is read back instead).
ArrivalHash* start_arrival(DataManager* dm, uint32_t index, uint32_t first)
{
    void* mem = nullptr;
    if (pool_alloc(sizeof(ArrivalHash), &mem) != 0)
        return nullptr;
    auto* h = static_cast<ArrivalHash*>(mem);
    sha1_init(&h->ctx);
    h->index = index;
    h->next = first;
    h->writes = 0;
    h->abandoned = false;
    if (list_push_back(&dm->arrivals, h) != 0) {
        pool_free(h);
        return nullptr;
    }
    return h;
}

// Gives the record's write the pieces of the blocks it carries whose running hash has reached
// its first unit there. A block the hash cannot follow (a unit missing before it, no room for
// another piece, no memory) is read back from the file once wholly written.
void plan_record(DataManager* dm, RangeData* r)
{
    r->hash_count = 0;
    r->hash_lost = 0;
    uint64_t unit = range_get_unit_size();
    uint64_t rec_end = static_cast<uint64_t>(r->first) + r->count;
    for (uint64_t b = r->first / dm->units_per_block; b * dm->units_per_block < rec_end && b < dm->block_count; ++b) {
        auto index = static_cast<uint32_t>(b);
        Range block = data_manager_block_range(dm, index);
        if (block.count == 0 || data_manager_block_checked(dm, index))
            continue;
        uint64_t block_end = static_cast<uint64_t>(block.first) + block.count;
        uint32_t from = r->first > block.first ? r->first : block.first;
        uint64_t to = rec_end < block_end ? rec_end : block_end;
        ArrivalHash* h = arrival_of(dm, index);
        if (h == nullptr && from == block.first)
            h = start_arrival(dm, index, from);
        if (h == nullptr)
            continue;
        if (h->next != from || r->hash_count >= WRITE_HASHES_MAX) {
            forget_arrival(dm, index);  // out of order: the block is read back
            continue;
        }
        // The bytes of units [from, to) in the buffer (the last unit of the file is short).
        uint64_t offset = (from - static_cast<uint64_t>(r->first)) * unit;
        uint64_t stop = (to - r->first) * unit < r->length ? (to - r->first) * unit : r->length;
        r->hashes[r->hash_count++] = WriteHash{&h->ctx, static_cast<uint32_t>(offset),
                                               static_cast<uint32_t>(stop - offset)};
        h->next = static_cast<uint32_t>(to);
        ++h->writes;
    }
}

// A block whose data, already written, failed its check: it leaves the received and written
// lists and is fetched again.
void fail_written_block(DataManager* dm, const Range* range)
{
    dm_ranges_failed(dm, range_list_delete(&dm->receiver.received, range, nullptr, nullptr), "bad block");
    dm_ranges_failed(dm, dm_unwrite(dm, range), "bad block");
    raise_checked(dm, range, 0);
}

// Checking switched off: a block whole in memory counts as passed without hashing (its bit stays
// clear).
void accept_unchecked(DataManager* dm, uint32_t index)
{
    Range block = data_manager_block_range(dm, index);
    if (block.count == 0 || range_list_contains(&dm->receiver.buffered, &block) == 0)
        return;
    if (dm->block_checks_used != 0) {
        dm_ranges_failed(dm, range_list_add(&dm->checked, &block, nullptr, nullptr), "checked block");
        raise_checked(dm, &block, 1);
    }
}

}  // namespace

void dm_free_check_read(DataManager* dm)
{
    range_data_free(dm->check_read, true);
    dm->check_read = nullptr;
}

void dm_hash_on_arrival(DataManager* dm, const Range* range)
{
    if (dm->file_size == 0 || dm->units_per_block == 0 || range->count == 0 || dm->checking_enabled != 0)
        return;
    uint32_t first = range->first / dm->units_per_block;
    uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(range->first) + range->count - 1) / dm->units_per_block);
    for (uint32_t index = first; index <= last && index < dm->block_count; ++index)
        accept_unchecked(dm, index);
}

void dm_plan_write_hashes(DataManager* dm, List* records)
{
    bool hashing = dm->checking_enabled != 0 && dm->file_size != 0 && dm->units_per_block != 0;
    for (ListNode* n = list_first(records); n != list_end(records); n = n->next) {
        auto* r = static_cast<RangeData*>(n->data);
        if (hashing)
            plan_record(dm, r);
        else
            r->hash_count = 0;
    }
}

void dm_settle_write_hashes(DataManager* dm, List* batch, bool written)
{
    bool touched = false;
    for (ListNode* n = list_first(batch); n != list_end(batch); n = n->next) {
        auto* r = static_cast<RangeData*>(n->data);
        for (uint32_t i = 0; i < r->hash_count && i < WRITE_HASHES_MAX; ++i) {
            auto* h = reinterpret_cast<ArrivalHash*>(r->hashes[i].ctx);
            if (h->writes != 0)
                --h->writes;
            if (!written || r->hash_lost != 0)
                h->abandoned = true;  // the piece may be missing or twice in the hash
            touched = true;
        }
        r->hash_count = 0;
    }
    if (!touched)
        return;
    // A running hash whose writes are all done: freed when abandoned, settled when its block
    // has been given to writes to its end.
    for (ListNode* n = list_first(&dm->arrivals); n != list_end(&dm->arrivals);) {
        auto* h = static_cast<ArrivalHash*>(n->data);
        ListNode* next = n->next;
        if (h->writes == 0) {
            Range block = data_manager_block_range(dm, h->index);
            if (h->abandoned || block.count == 0) {
                free_arrival(dm, n);
            } else if (h->next == block.first + block.count) {
                uint8_t digest[SHA1_DIGEST_BYTES];
                sha1_final(&h->ctx, digest);
                uint32_t index = h->index;
                free_arrival(dm, n);
                // The verdict's events may drop ranges and running hashes: the walk starts again.
                if (!data_manager_block_checked(dm, index)) {
                    if (block_passes(dm, index, digest))
                        pass_block(dm, index, &block);
                    else if (dm->block_checks_used != 0)
                        fail_written_block(dm, &block);
                }
                next = list_first(&dm->arrivals);
            }
        }
        n = next;
    }
}

void dm_uncheck_dropped(DataManager* dm, const Range* range)
{
    if (dm->units_per_block == 0)
        return;
    List& records = dm->receiver.buffered_records;
    for (ListNode* n = list_first(&records); n != list_end(&records); n = n->next) {
        Range span = data_receiver_drop_span(static_cast<RangeData*>(n->data), range);
        if (span.count == 0)
            continue;
        uint64_t last = (static_cast<uint64_t>(span.first) + span.count - 1) / dm->units_per_block;
        for (uint64_t b = span.first / dm->units_per_block; b <= last && b < dm->block_count; ++b) {
            uint32_t index = static_cast<uint32_t>(b);
            Range block = data_manager_block_range(dm, index);
            // Passed with its bit, or (checking switched off) counted as passed without one.
            if (!data_manager_block_checked(dm, index) && range_list_overlaps(&dm->checked, &block) == 0)
                continue;
            dm_clear_bit(dm, index);
            dm_ranges_failed(dm, range_list_delete(&dm->checked, &block, nullptr, nullptr), "dropped buffer");
            data_receiver_unqueue_block(&dm->receiver, index);
        }
    }
}

void dm_forget_arrivals(DataManager* dm)
{
    for (ListNode* n = list_first(&dm->arrivals); n != list_end(&dm->arrivals);) {
        ListNode* next = n->next;
        abandon_arrival(dm, n);
        n = next;
    }
}

void dm_free_arrivals(DataManager* dm)
{
    while (list_size(&dm->arrivals) != 0)
        free_arrival(dm, list_first(&dm->arrivals));
}

bool data_manager_scan_blocks(DataManager* dm)
{
    bool queued = false;
    uint32_t per = dm->units_per_block;
    if (dm->file_size != 0 && per != 0) {
        // Blocks lying wholly inside a written range.
        for (RangeNode* n = range_list_first(&dm->written); n != nullptr; n = range_list_next(n)) {
            uint64_t end = static_cast<uint64_t>(n->first) + n->count;
            for (uint64_t b = (n->first + static_cast<uint64_t>(per) - 1) / per; b < dm->block_count; ++b) {
                Range block = data_manager_block_range(dm, static_cast<uint32_t>(b));
                if (block.count == 0 || static_cast<uint64_t>(block.first) + block.count > end)
                    break;
                if (!data_manager_block_checked(dm, static_cast<uint32_t>(b))) {
                    dm_queue_check(dm, static_cast<uint32_t>(b));
                    queued = true;
                }
            }
        }
    }
    if (queued && dm->checking_enabled != 0)
        return true;
    if (data_manager_is_complete(dm))
        data_manager_raise_status(dm, 0);
    return false;
}

void dm_queue_check(DataManager* dm, uint32_t index)
{
    // A written block left out of the queue would never be checked and the file never complete.
    dm_ranges_failed(dm, data_receiver_queue_block(&dm->receiver, index), "check queue");
}

void data_manager_check_next_block(DataManager* dm)
{
    if (dm->checking_enabled == 0 || dm->closing != 0 || dm->check_index >= 0 || dm->check_reading != 0)
        return;
    if (dm->data_file == nullptr || !file_manager_is_open(dm->data_file))
        return;
    for (;;) {
        uint32_t index = 0;
        if (!data_receiver_next_block(&dm->receiver, &index)) {
            if (data_manager_scan_blocks(dm))
                continue;
            return;
        }
        if (index >= dm->block_count) {
            KV_TRACE(TRACE_DATA,
                     "%s%s: queued block %u is beyond the table of %u blocks: %s; passed over",
                     dm->folder, dm->name, index, dm->block_count,
                     status_name(DATA_MANAGER_BAD_BLOCK_INDEX));
            continue;
        }
        Range range = data_manager_block_range(dm, index);
        // Settled or dropped since it was queued.
        if (data_manager_block_checked(dm, index) || range_list_contains(&dm->written, &range) == 0)
            continue;
        forget_arrival(dm, index);  // wholly written: its data are no longer in memory
        int32_t rc = make_check_read(dm);
        if (rc != 0) {
            dm_queue_check(dm, index);
            data_manager_raise_status(dm, DATA_MANAGER_CHECK_NO_MEMORY);
            return;
        }
        dm->check_index = static_cast<int32_t>(index);
        dm->check_left = dm_block_length(dm, index);
        dm->check_next_unit = range.first;
        sha1_init(&dm->receiver.block_hash);
        // A read that cannot be posted has become the status.
        (void)read_piece(dm);
        return;
    }
}

void data_manager_full_recheck(DataManager* dm)
{
    dm_forget_arrivals(dm);
    if (dm->check_index >= 0)
        dm->check_index = -1;  // a read under way finds its check dropped
    data_receiver_clear_queue(&dm->receiver);
    dm_clear_bitmap(dm);
    data_manager_check_next_block(dm);
}

bool data_manager_calc_cid(DataManager* dm, uint8_t out[SHA1_DIGEST_BYTES], int32_t* error)
{
    int32_t ignored = 0;
    if (error == nullptr)
        error = &ignored;
    *error = 0;
    uint64_t size = dm->file_size;
    if (dm->data_file == nullptr || size == 0) {
        *error = DATA_MANAGER_CID_READ_FAILED;
        return 0;
    }
    struct Sample {
        uint64_t offset;
        uint64_t length;
    };
    Sample samples[3] = {{0, size}, {0, 0}, {0, 0}};
    if (size > kCidWholeFile) {
        samples[0] = Sample{0, kCidSample};
        samples[1] = Sample{size / 3, kCidSample};
        samples[2] = Sample{size - kCidSample, kCidSample};
    }
    // One buffer for the whole units touching the largest sample.
    uint64_t unit = range_get_unit_size();
    uint64_t largest = 0;
    for (const Sample& s : samples) {
        Range r = range_from_span(s.offset, s.length, size);
        uint64_t bytes = range_get_length(&r, size);
        largest = bytes > largest ? bytes : largest;
    }
    void* buffer = nullptr;
    if (pool_alloc(static_cast<size_t>(largest), &buffer) != 0) {
        *error = DATA_MANAGER_CID_NO_MEMORY;
        return 0;
    }
    Sha1Context ctx;
    sha1_init(&ctx);
    for (const Sample& s : samples) {
        if (s.length == 0)
            continue;
        Range r = range_from_span(s.offset, s.length, size);
        RangeData record{r.first, r.count, static_cast<uint32_t>(range_get_length(&r, size)),
                         static_cast<uint32_t>(largest), static_cast<uint8_t*>(buffer)};
        if (file_manager_read_sync(dm->data_file, &record) != 0) {
            pool_free(buffer);
            *error = DATA_MANAGER_CID_READ_FAILED;
            return 0;
        }
        sha1_update(&ctx, record.buffer + (s.offset - r.first * unit), static_cast<size_t>(s.length));
    }
    pool_free(buffer);
    sha1_final(&ctx, out);
    return 1;
}

bool data_manager_calc_gcid(DataManager* dm, uint8_t out[SHA1_DIGEST_BYTES])
{
    if (dm->file_size == 0 || dm->block_count == 0)
        return 0;
    for (uint32_t i = 0; i < dm->block_count; ++i) {
        if (!data_manager_block_checked(dm, i))
            return 0;
    }
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, dm->block_hashes, static_cast<size_t>(dm->block_count) * SHA1_DIGEST_BYTES);
    sha1_final(&ctx, out);
    return 1;
}
