/*
 * Hashes torrent pieces one at a time on the engine thread and reports whether they match their
 * SHA-1 digests. An offer queues the ready pieces; bt_checker_run takes the first, makes a job and
 * lets advance read it unit by unit into one buffer, from the piece store or through the owner's
 * read operation. A posted read ends the run and its completion enters bt_checker_run again; a
 * unit not yet written leaves the job for the tick. The finished digest goes to verdict, which
 * tells the owner. The job pointer and the running flag keep calls back from the owner from
 * starting a second check.
 */
#include "engine/bt/bt_checker.h"

#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/data_manager_status.h"

// One piece being checked.
struct BtCheckJob {
    uint32_t piece;
    RangeData* record;     // one unit's buffer for the reads
    uint32_t boundary;     // 1: read from the piece store
    uint32_t waiting;      // 1: a unit is received but not yet written; resume at the next tick
    uint32_t reading;      // 1 while a read is in flight
    uint32_t dropped;      // 1 once the checker let go; the read's completion frees the job
    Sha1Context sha;
    List parts;            // BtPart, the rest still to hash
    BtChecker* checker;
};

namespace {

uint32_t unit_size()
{
    return range_get_unit_size();
}

// A queue entry's data pointer carries the piece index itself, so nothing has to be allocated for
// it, nor freed when an entry is erased or the queue is cleared.
void* piece_word(uint32_t piece)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(piece));
}

uint32_t word_piece(void* word)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word));
}

// Also takes a half-made job from new_job, so the parts list must be initialised and the record be
// null or made before this runs. The true tells range_data_free to release the unit buffer
// together with the record.
void free_job(BtCheckJob* job)
{
    bt_parts_free(&job->parts);
    if (job->record != nullptr)
        range_data_free(job->record, true);
    pool_free(job);
}

int32_t new_job(BtChecker* c, uint32_t piece, BtCheckJob** out)
{
    BtSpan span{};
    Range units{};
    int32_t rc = bt_piece_span(c->table, piece, &span);
    if (rc == 0)
        rc = bt_piece_to_range(c->table, piece, &units);
    if (rc != 0)
        return rc;
    BtCheckJob* job = nullptr;
    rc = pool_new(&job);
    if (rc != 0)
        return rc;
    // Must come before the first step that can fail, as free_job walks this list.
    list_init(&job->parts);
    job->piece = piece;
    job->checker = c;
    // Decided once for the whole check: the reads then stay with the store or with the sub-files,
    // even if the store's wanted units change while the check is under way.
    job->boundary = bt_store_is_wanted(c->store, &units) ? 1 : 0;
    sha1_init(&job->sha);
    rc = range_data_new(&job->record);
    void* buffer = nullptr;
    uint32_t size = unit_size();
    if (rc == 0) {
        rc = data_buffer_alloc(&size, &buffer);
        if (rc == 0) {
            // The record keeps the size that the allocation left in size, not the unit size asked
            // for, because the buffer is later given back with it.
            job->record->buffer = static_cast<uint8_t*>(buffer);
            job->record->buffer_size = size;
        }
    }
    if (rc == 0)
        rc = bt_span_split(c->table, &span, &job->parts);
    if (rc != 0) {
        free_job(job);
        return rc;
    }
    *out = job;
    return 0;
}

// The part's next unit: where it lies and how many of its bytes exist (a sub-file's last unit is
// short).
void next_read(const BtChecker* c, const BtPart* part, RangeData* record, bool boundary)
{
    // With units of 65536 bytes and a sub-file of 100000, unit 1 starts at 65536 and has 34464
    // bytes left, so length becomes 34464. The store counts in torrent units, hence the row's
    // first unit is added for a boundary piece; the sub-files' reads take the unit number as it
    // is.
    const BtSubFileRow* row = &c->table->rows[part->index];
    uint64_t start = uint64_t{part->next_unit} * unit_size();
    uint64_t left = row->size - start;
    record->first = boundary ? row->first_unit + part->next_unit : part->next_unit;
    record->count = 1;
    record->length = static_cast<uint32_t>(left < unit_size() ? left : unit_size());
}

// Hashes the first part's bytes held by the unit just read and moves the part on.
void hash_unit(BtCheckJob* job)
{
    // A piece may begin in the middle of a unit. With units of 65536 bytes and next_offset 100000,
    // unit 1 starts at 65536, so from is 34464 and a full unit gives 31072 bytes; next_offset
    // becomes 131072, the start of unit 2, and from is 0 for the following read. SHA-1 depends on
    // the byte order, so the parts are taken strictly from the front of the list, and a finished
    // part is removed and freed here.
    auto* part = static_cast<BtPart*>(list_first(&job->parts)->data);
    uint64_t unit_start = uint64_t{part->next_unit} * unit_size();
    uint64_t from = part->next_offset - unit_start;
    uint64_t n = job->record->length > from ? job->record->length - from : 0;
    if (n > part->hash_left)
        n = part->hash_left;
    sha1_update(&job->sha, job->record->buffer + from, static_cast<size_t>(n));
    part->hash_left -= n;
    part->next_offset += n;
    part->read_left -= static_cast<uint32_t>(n);
    part->next_unit += 1;
    part->units_left -= 1;
    if (part->hash_left == 0) {
        void* data = nullptr;
        list_pop_front(&job->parts, &data);
        pool_free(data);
    }
}

void verdict(BtChecker* c, BtCheckJob* job)
{
    uint8_t digest[SHA1_DIGEST_BYTES];
    sha1_final(&job->sha, digest);
    bool passed = mem_equal(digest, c->hashes + size_t{job->piece} * SHA1_DIGEST_BYTES, SHA1_DIGEST_BYTES);
    Range units{};
    if (bt_piece_to_range(c->table, job->piece, &units) != 0)
        return;
    if (!passed) {
        KV_TRACE(TRACE_DATA, "bt checker: piece %u failed its hash", job->piece);
        if (job->boundary != 0 && range_list_add(&c->refetch, &units, nullptr, nullptr) != 0)
            KV_TRACE(TRACE_DATA, "bt checker: piece %u not on the refetch list (no memory)", job->piece);
        // The queued pieces sharing its units are checked again only when offered anew.
        for (ListNode* n = list_first(&c->queue); n != list_end(&c->queue);) {
            // Read before the erase, after which n can no longer be followed.
            ListNode* next = n->next;
            Range other{};
            if (bt_piece_to_range(c->table, word_piece(n->data), &other) == 0 && range_overlaps(&other, &units))
                list_erase(&c->queue, n);
            n = next;
        }
    }
    // Told last, when the refetch list and the queue already reflect the failure: the owner may
    // drop the range and offer pieces from inside this call. Such offers only join the queue,
    // since running is still set.
    c->ops->verdict(c->owner, job->piece, &units, passed);
}

void on_read_done(BtCheckJob* job, int32_t status);

void on_sub_file_read(ManagedFile*, void* user, RangeData*, int32_t status, uint32_t)
{
    on_read_done(static_cast<BtCheckJob*>(user), status);
}

void on_store_read(void* user, RangeData*, int32_t status)
{
    on_read_done(static_cast<BtCheckJob*>(user), status);
}

enum class CheckStep { kRead, kWait, kDone, kFailed };

// Reads and hashes the job's parts until a read is posted, the data must be waited for, the
// parts are done or a read fails.
CheckStep advance(BtChecker* c, BtCheckJob* job)
{
    // Goes round without returning to the event loop as long as reads are answered at once, as for
    // data still held in memory. The front part is looked up anew in each round because hash_unit
    // may have removed it.
    while (list_size(&job->parts) != 0) {
        auto* part = static_cast<BtPart*>(list_first(&job->parts)->data);
        next_read(c, part, job->record, job->boundary != 0);
        int32_t rc = 0;
        if (job->boundary != 0) {
            rc = bt_store_read(c->store, job->record, on_store_read, job);
            if (rc == 0) {
                job->reading = 1;
                return CheckStep::kRead;
            }
        } else {
            rc = c->ops->read_sub_file(c->owner, part->index, job->record, on_sub_file_read, job);
            if (rc == DATA_MANAGER_READ_POSTED) {
                // From here the job and its buffer belong to the read as well: neither may be
                // freed until on_read_done has run.
                job->reading = 1;
                return CheckStep::kRead;
            }
            if (rc == DATA_MANAGER_READ_NOT_WRITTEN) {
                // The part has not been moved on, so the next tick asks for this same unit again
                // and the hash continues where it stood.
                job->waiting = 1;
                return CheckStep::kWait;
            }
        }
        if (rc != 0) {
            KV_TRACE(TRACE_DATA, "bt checker: piece %u, sub-file %u unit %u not readable: %s (%d)", job->piece,
                     part->index, part->next_unit, status_name(rc), rc);
            return CheckStep::kFailed;
        }
        hash_unit(job);
    }
    return CheckStep::kDone;
}

void on_read_done(BtCheckJob* job, int32_t status)
{
    job->reading = 0;
    // Tested before job->checker is touched: once the checker has let go of the job, that pointer
    // may lead to freed memory, and freeing the job is all that is left to do.
    if (job->dropped != 0) {
        free_job(job);
        return;
    }
    BtChecker* c = job->checker;
    if (status != 0) {
        KV_TRACE(TRACE_DATA, "bt checker: piece %u read failed: %s (%d)", job->piece, status_name(status), status);
        bt_parts_free(&job->parts);
        // The piece leaves without a verdict and is not queued again; the owner has to offer it
        // anew. The run below then goes on with the next queued piece.
        c->job = nullptr;
        free_job(job);
    } else {
        hash_unit(job);
    }
    bt_checker_run(c);
}

bool overlaps_checkable(const BtChecker* c, uint32_t piece)
{
    Range units{};
    return bt_piece_to_range(c->table, piece, &units) == 0 && range_list_overlaps(&c->checkable, &units);
}

int32_t on_tick(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;  // cancelled: the checker may be gone
    bt_checker_run(reinterpret_cast<BtChecker*>(request->handle));
    return 0;
}

}  // namespace

int32_t bt_checker_init(BtChecker* checker, void* owner, const BtCheckerOps* ops, const BtSubFileTable* table,
                        const uint8_t* hashes, const RangeList* received, const char* folder, const char* store_name)
{
    *checker = BtChecker{};
    checker->owner = owner;
    checker->ops = ops;
    checker->table = table;
    checker->hashes = hashes;
    checker->received = received;
    range_list_init(&checker->refetch);
    range_list_init(&checker->checkable);
    list_init(&checker->queue);
    int32_t rc = bt_store_create(folder, store_name, &checker->store);
    if (rc != 0)
        return rc;
    rc = asyn_start_timer(on_tick, -1, BT_CHECKER_TICK_MS, reinterpret_cast<uintptr_t>(checker), 0, &checker->timer);
    if (rc != 0) {
        bt_store_release(checker->store, nullptr, nullptr);
        checker->store = nullptr;
        return rc;
    }
    return 0;
}

void bt_checker_release(BtChecker* checker, void (*gone)(void* user), void* user)
{
    if (checker->timer != 0)
        asyn_cancel_timer(checker->timer);
    checker->timer = 0;
    list_clear(&checker->queue);
    if (checker->job != nullptr) {
        if (checker->job->reading != 0)
            checker->job->dropped = 1;  // a store read ends below, a sub-file read when its file closes
        else
            free_job(checker->job);
        checker->job = nullptr;
    }
    range_list_clear(&checker->refetch);
    range_list_clear(&checker->checkable);
    if (checker->store != nullptr)
        bt_store_release(checker->store, gone, user);
    else if (gone != nullptr)
        gone(user);
    checker->store = nullptr;
}

bool bt_checker_is_boundary(const BtChecker* checker, uint32_t piece)
{
    Range units{};
    return bt_piece_to_range(checker->table, piece, &units) == 0 && bt_store_is_wanted(checker->store, &units);
}

int32_t bt_checker_offer(BtChecker* checker, const Range* range)
{
    uint32_t first = 0;
    uint32_t last = 0;
    int32_t rc = bt_range_pieces(checker->table, range, &first, &last);
    if (rc != 0)
        return rc;
    // Pieces that are not ready are passed over silently and have to be offered again when more
    // data comes. The queue is not searched for the piece, so one offered twice is queued twice
    // and may be hashed twice.
    for (uint32_t p = first; p <= last; ++p) {
        Range units{};
        rc = bt_piece_to_range(checker->table, p, &units);
        if (rc != 0)
            return rc;
        if (!range_list_overlaps(&checker->checkable, &units))
            continue;
        bool ready = bt_store_is_wanted(checker->store, &units) ? bt_store_is_stored(checker->store, &units)
                                                                : range_list_contains(checker->received, &units);
        if (!ready)
            continue;
        rc = list_push_back(&checker->queue, piece_word(p));
        if (rc != 0)
            return rc;
    }
    if (checker->job == nullptr)
        bt_checker_run(checker);
    return 0;
}

int32_t bt_checker_add_sub_file(BtChecker* checker, uint32_t index)
{
    Range units{};
    int32_t rc = bt_sub_file_range(checker->table, index, &units);
    if (rc != 0)
        return rc;
    if (units.count != 0) {
        rc = range_list_add(&checker->checkable, &units, nullptr, nullptr);
        if (rc != 0)
            return rc;
    }
    rc = bt_store_add_sub_file(checker->store, checker->table, index);
    if (rc != 0)
        return rc;
    // Has to follow bt_store_add_sub_file, which extends the wanted units this list is computed
    // from. With units 10 to 13 wanted and 11 stored, the list becomes 10, 12 and 13.
    range_list_clear(&checker->refetch);
    rc = range_list_copy(&checker->store->wanted, &checker->refetch);
    if (rc == 0)
        rc = range_list_delete_list(&checker->refetch, &checker->store->stored);
    return rc;
}

int32_t bt_checker_remove_sub_file(BtChecker* checker, const Range* range)
{
    return range_list_delete(&checker->checkable, range, nullptr, nullptr);
}

namespace {


void on_stored(void* user, const Range* unit, int32_t status)
{
    auto* c = static_cast<BtChecker*>(user);
    if (status != 0) {
        // Fetched again: the unit stays wanted and not stored.
        int32_t rc = range_list_add(&c->refetch, unit, nullptr, nullptr);
        if (rc != 0)
            KV_TRACE(TRACE_DATA, "bt checker: unit %u not on the refetch list (no memory)", unit->first);
        return;
    }
    c->ops->stored(c->owner, unit);
}

}  // namespace

int32_t bt_checker_store_data(BtChecker* checker, const Range* unit, const uint8_t* data, uint32_t length)
{
    if (unit->count != 1 || !bt_store_is_wanted(checker->store, unit))
        return BT_ERR_NOT_BOUNDARY;
    int32_t rc = bt_store_write(checker->store, unit, data, length, on_stored, checker);
    if (rc != 0)
        return rc;
    // Taken off when the write is accepted, not when it ends, so that the unit is not requested
    // again meanwhile; on_stored puts it back if the write fails.
    return range_list_delete(&checker->refetch, unit, nullptr, nullptr);
}

void bt_checker_run(BtChecker* checker)
{
    // The owner's operations can lead back here, for instance when a verdict makes it offer a
    // piece. Without this guard, a nested run would start a second job inside the first one's
    // loop.
    if (checker->running != 0)
        return;
    checker->running = 1;
    for (;;) {
        BtCheckJob* job = checker->job;
        // The read's completion calls this function again, so a tick or an offer that comes
        // earlier has nothing to do.
        if (job != nullptr && (job->reading != 0))
            break;
        if (job == nullptr) {
            // The head is taken off once its job exists: a job short of memory is retried at the
            // next tick with the piece still first.
            uint32_t piece = 0;
            bool found = false;
            while (!found && list_size(&checker->queue) != 0) {
                piece = word_piece(list_first(&checker->queue)->data);
                // A piece can lose its last checkable sub-file while it waits in the queue; it is
                // then discarded without a verdict.
                found = overlaps_checkable(checker, piece);
                if (!found)
                    list_erase(&checker->queue, list_first(&checker->queue));
            }
            if (!found)
                break;
            int32_t rc = new_job(checker, piece, &job);
            if (rc != 0) {
                KV_TRACE(TRACE_DATA, "bt checker: piece %u waits: %s (%d)", piece, status_name(rc), rc);
                break;
            }
            list_erase(&checker->queue, list_first(&checker->queue));
            checker->job = job;
        }
        job->waiting = 0;
        CheckStep step = advance(checker, job);
        if (step == CheckStep::kRead || step == CheckStep::kWait)
            break;
        // Cleared before the verdict, so that a call back from the owner does not find the
        // finished job, and a release made there does not free it a second time.
        checker->job = nullptr;
        if (step == CheckStep::kDone)
            verdict(checker, job);
        free_job(job);
    }
    checker->running = 0;
}
