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

// ---- Hashing as the data arrive ------------------------------------------------------------------

// A block hashed as its data arrive: the units before `next` are in the hash.
struct ArrivalHash {
    uint32_t index;  // the block
    uint32_t next;   // the first unit not hashed yet
    Sha1Context ctx;
};

ArrivalHash* arrival_of(DataManager* dm, uint32_t index, ListNode** node)
{
    for (ListNode* n = list_first(&dm->arrivals); n != list_end(&dm->arrivals); n = n->next) {
        auto* h = static_cast<ArrivalHash*>(n->data);
        if (h->index == index) {
            *node = n;
            return h;
        }
    }
    return nullptr;
}

void drop_arrival(DataManager* dm, ListNode* node)
{
    pool_free(node->data);
    list_erase(&dm->arrivals, node);
}

// The buffered record holding the unit, or null.
RangeData* buffered_record_at(DataManager* dm, uint32_t unit)
{
    List& records = dm->receiver.buffered_records;
    for (ListNode* n = list_first(&records); n != list_end(&records); n = n->next) {
        auto* r = static_cast<RangeData*>(n->data);
        if (r->first > unit)
            return nullptr;  // sorted by first unit
        if (unit < static_cast<uint64_t>(r->first) + r->count)
            return r;
    }
    return nullptr;
}

// A block whose data failed: dropped from memory and from the received and written lists (what
// is still on its way to the file is not counted as written when it gets there).
void fail_block(DataManager* dm, const Range* range)
{
    // A buffer may reach into the neighbour blocks: their running hashes may hold bytes dropped
    // here, so they start again (by reading back) too.
    dm_forget_arrivals(dm);
    dm_uncheck_dropped(dm, range);
    dm_ranges_failed(dm, data_receiver_drop_range(&dm->receiver, range), "bad block");
    if (dm->block_checks_used != 0) {
        dm_ranges_failed(dm, range_list_delete(&dm->receiver.received, range, nullptr, nullptr), "bad block");
        dm_ranges_failed(dm, dm_unwrite(dm, range), "bad block");
        raise_checked(dm, range, 0);
    }
}

// The block's running hash takes what follows it in memory; the block is settled once whole.
void advance_arrival(DataManager* dm, uint32_t index)
{
    Range block = data_manager_block_range(dm, index);
    if (block.count == 0 || data_manager_block_checked(dm, index))
        return;
    ListNode* node = nullptr;
    ArrivalHash* h = arrival_of(dm, index, &node);
    if (h == nullptr) {
        // A running hash starts with the block's first unit.
        if (buffered_record_at(dm, block.first) == nullptr)
            return;
        void* mem = nullptr;
        if (pool_alloc(sizeof(ArrivalHash), &mem) != 0)
            return;  // the block is read back instead
        h = static_cast<ArrivalHash*>(mem);
        h->index = index;
        h->next = block.first;
        sha1_init(&h->ctx);
        if (list_push_back(&dm->arrivals, h) != 0) {
            pool_free(h);
            return;
        }
        node = list_last(&dm->arrivals);
    }
    uint64_t unit = range_get_unit_size();
    uint64_t end = static_cast<uint64_t>(block.first) + block.count;
    while (h->next < end) {
        RangeData* r = buffered_record_at(dm, h->next);
        if (r == nullptr) {
            // Gone to the file before the hash got there: the block is read back once written.
            Range here{h->next, 1};
            if (range_list_contains(&dm->receiver.received, &here) != 0)
                drop_arrival(dm, node);
            return;
        }
        uint64_t stop = static_cast<uint64_t>(r->first) + r->count < end ? uint64_t{r->first} + r->count : end;
        uint64_t from = (h->next - static_cast<uint64_t>(r->first)) * unit;
        uint64_t to = (stop - r->first) * unit < r->length ? (stop - r->first) * unit : r->length;
        sha1_update(&h->ctx, r->buffer + from, static_cast<size_t>(to - from));
        h->next = static_cast<uint32_t>(stop);
    }
    uint8_t digest[SHA1_DIGEST_BYTES];
    sha1_final(&h->ctx, digest);
    drop_arrival(dm, node);
    if (block_passes(dm, index, digest))
        pass_block(dm, index, &block);
    else
        fail_block(dm, &block);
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

// Forgets the running hash of one block (it is being read back).
void forget_arrival(DataManager* dm, uint32_t index)
{
    ListNode* node = nullptr;
    if (arrival_of(dm, index, &node) != nullptr)
        drop_arrival(dm, node);
}

}  // namespace

void dm_free_check_read(DataManager* dm)
{
    range_data_free(dm->check_read, true);
    dm->check_read = nullptr;
}

void dm_hash_on_arrival(DataManager* dm, const Range* range)
{
    if (dm->file_size == 0 || dm->units_per_block == 0 || range->count == 0)
        return;
    uint32_t first = range->first / dm->units_per_block;
    uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(range->first) + range->count - 1) / dm->units_per_block);
    for (uint32_t index = first; index <= last && index < dm->block_count; ++index) {
        if (dm->checking_enabled == 0)
            accept_unchecked(dm, index);
        else
            advance_arrival(dm, index);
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
            if (!data_manager_block_checked(dm, index))
                continue;
            Range block = data_manager_block_range(dm, index);
            dm_clear_bit(dm, index);
            dm_ranges_failed(dm, range_list_delete(&dm->checked, &block, nullptr, nullptr), "dropped buffer");
            data_receiver_unqueue_block(&dm->receiver, index);
        }
    }
}

void dm_forget_arrivals(DataManager* dm)
{
    while (list_size(&dm->arrivals) != 0)
        drop_arrival(dm, list_first(&dm->arrivals));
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
    dm->full_recheck = 1;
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
