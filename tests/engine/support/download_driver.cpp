/*
 * Drives a DataManager through a whole download without a network, feeding it generated bytes
 * whose value follows from offset and seed. The missing units are dealt to several pipes, and a
 * timed message takes random small pieces from them and stores them, so data arrives out of order.
 * The manager answers through callbacks: a failed block returns to a pipe, and status 0 starts the
 * final check, which closes the file and lets the close callback rename it. The Download object
 * carries all the state, and its state field leaves DATA_MANAGER_RUNNING once the outcome is
 * known.
 */
#include "tests/engine/support/download_driver.h"

#include "base/loop/event_loop.h"
#include "base/text/string.h"
#include "base/hash/sha1.h"
#include "engine/data_buffer.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

Download* of(void* user)
{
    return static_cast<Download*>(user);
}

void on_opened(void* user, DataManager*, int32_t status)
{
    Download* d = of(user);
    d->opened = status;
    if (status != 0)
        d->state = status;
}

void on_closed(void* user, DataManager* dm)
{
    Download* d = of(user);
    // Only final_check sets finished, so a close through download_stop before that skips the
    // rename and leaves the state file in place.
    if (d->finished) {
        d->finished = false;
        // As the owner does: the final move, the state file gone, the name without ".kx".
        int32_t rc = data_manager_rename_to_final(dm);
        if (rc == 0) {
            EXPECT_EQ(data_manager_delete_state_file(dm), 0);
            data_manager_strip_kx_ending(dm);
            d->state = DATA_MANAGER_SUCCEEDED;
        } else {
            d->state = rc;
        }
    }
    d->closed = true;
}

void give_back(Download* d, const Range* range)
{
    // The whole block goes to the first pipe, whichever pipes its pieces came from, and feeding
    // then delivers it again.
    if (!d->pipes.empty())
        d->pipes[0].push_back(*range);
}

void on_block(void* user, DataManager*, const Range* range, int32_t passed)
{
    Download* d = of(user);
    if (passed == 0) {
        ++d->blocks_failed;
        give_back(d, range);
    }
}

// The final verification of a complete file: cid and gcid computed (and compared when
// expected), then the file closes and moves to its final name.
void final_check(Download* d)
{
    // A further status 0 while the file is closing, or after a failure, must not hash and close
    // again.
    if (d->finished || d->state != DATA_MANAGER_RUNNING)
        return;
    int32_t error = 0;
    if (!data_manager_calc_cid(&d->dm, d->cid, &error)) {
        d->state = error == DATA_MANAGER_CID_NO_MEMORY ? DATA_MANAGER_CID_WAIT_MEMORY : DATA_MANAGER_CID_READ_ERROR;
        return;
    }
    if (!data_manager_calc_gcid(&d->dm, d->gcid)) {
        d->state = DATA_MANAGER_GCID_FAILED;
        return;
    }
    if (d->expect_ids && std::memcmp(d->cid, d->expected_cid, sizeof d->cid) != 0) {
        d->state = DATA_MANAGER_CID_DIFFERS;
        return;
    }
    if (d->expect_ids && std::memcmp(d->gcid, d->expected_gcid, sizeof d->gcid) != 0) {
        d->state = DATA_MANAGER_GCID_DIFFERS;
        return;
    }
    // Set before the close is requested, because on_closed reads finished to tell a completed
    // download from a stopped one.
    d->finished = true;
    d->feeding = false;
    data_manager_close_file(&d->dm);
}

int32_t on_retry(DeviceRequest* r, int32_t, int16_t, uint32_t, uint32_t)
{
    Download* d = reinterpret_cast<Download*>(r->user_data);
    // The download may have failed or closed during the 20 ms delay, so both are checked again
    // here.
    if (d->state == DATA_MANAGER_RUNNING && !d->closed)
        data_manager_check_next_block(&d->dm);
    return 0;
}

void on_status(void* user, DataManager*, int32_t code)
{
    Download* d = of(user);
    d->statuses.push_back(code);
    if (code == 0) {
        final_check(d);
    } else if (code == DATA_MANAGER_CHECK_NO_MEMORY) {
        // Waits for memory: the block check is tried again a little later, as the owner's
        // periodic retry does.
        DeviceRequest r{};
        r.user_data = reinterpret_cast<uintptr_t>(d);
        EXPECT_EQ(asyn_post_msg(&r, on_retry, 1, 20, nullptr), 0);
    } else if (d->state == DATA_MANAGER_RUNNING) {
        d->state = code;
    }
}

const DataManagerEvents kEvents = {
    on_opened,  // file opened
    on_closed,  // file closed
    on_block,   // block check result
    on_status,  // status
    nullptr,    // spare
    nullptr,
};

void setup(Download* d)
{
    data_manager_core_init(&d->dm, d);
    DataManagerEvents events = kEvents;
    events.user = d;
    data_manager_set_events(&d->dm, &events);
    EXPECT_EQ(data_manager_set_folder(&d->dm, DATA_PATH_FOLDER), 0);
    // Piece order is drawn from this generator, so the seed governs the order as well as the
    // content.
    d->rng.seed(d->seed + 7);
}

// Shares what is not received among the pipes, in pieces of up to 16 units dealt in turn.
void share(Download* d, uint32_t pipe_count)
{
    // There is at least one pipe even for a count of 0, since give_back and put_back fall back on
    // the first one.
    d->pipes.assign(pipe_count == 0 ? 1 : pipe_count, {});
    uint64_t total = range_bytes_to_units(d->size);
    RangeList missing;
    range_list_init(&missing);
    Range all{0, static_cast<uint32_t>(total)};
    EXPECT_EQ(range_list_add(&missing, &all, nullptr, nullptr), 0);
    // After a resume the received list holds what the state file recorded, so only the rest is
    // dealt out.
    EXPECT_EQ(range_list_delete_list(&missing, &d->dm.receiver.received), 0);
    size_t turn = 0;
    for (RangeNode* n = range_list_first(&missing); n != nullptr; n = range_list_next(n)) {
        // With two pipes, a missing range of 40 units from 0 is dealt as 0-15 to the first, 16-31
        // to the second and the last 8 units to the first again.
        for (uint32_t at = n->first; at < n->first + n->count; at += 16) {
            uint32_t count = n->first + n->count - at < 16 ? n->first + n->count - at : 16;
            d->pipes[turn++ % d->pipes.size()].push_back(Range{at, count});
        }
    }
    range_list_clear(&missing);
}

// The next piece of a random pipe that has one: 1 to 5 units from the front of its first range.
bool next_piece(Download* d, Range* out)
{
    std::vector<size_t> ready;
    uint64_t last_unit = range_bytes_to_units(d->size) - 1;
    for (size_t i = 0; i < d->pipes.size(); ++i) {
        if (d->pipes[i].empty())
            continue;
        // Until the size is known, the short last unit waits.
        const Range& r = d->pipes[i].front();
        // Only a range that starts at the last unit is passed over; one that starts earlier can
        // still give units and is trimmed below.
        if (d->dm.file_size == 0 && r.first + r.count > last_unit && r.first + 1 > last_unit)
            continue;
        ready.push_back(i);
    }
    if (ready.empty())
        return false;
    std::deque<Range>& pipe = d->pipes[ready[d->rng() % ready.size()]];
    Range& front = pipe.front();
    uint32_t count = 1 + d->rng() % 5;
    if (count > front.count)
        count = front.count;
    // With last_unit 9 and a front range of units 8 and 9, a count of 2 becomes 1, and unit 9
    // stays behind. The count cannot reach 0, as ranges starting at the last unit were passed over
    // above.
    if (d->dm.file_size == 0 && front.first + count > last_unit)
        count = static_cast<uint32_t>(last_unit - front.first);
    *out = Range{front.first, count};
    front.first += count;
    front.count -= count;
    if (front.count == 0)
        pipe.pop_front();
    return true;
}

void put_back(Download* d, const Range& piece)
{
    // Undoes next_piece: a piece of units 10-12 rejoins a front range that now starts at 13. If
    // its range was used up, no front may match, and the piece goes to the head of the first pipe.
    for (std::deque<Range>& pipe : d->pipes) {
        if (!pipe.empty() && pipe.front().first == piece.first + piece.count) {
            pipe.front().first = piece.first;
            pipe.front().count += piece.count;
            return;
        }
    }
    d->pipes[0].push_front(piece);
}

// One buffer from a pipe into the data manager; false when no buffer can be had now.
bool deliver(Download* d, const Range& piece)
{
    uint64_t unit = range_get_unit_size();
    uint64_t start = piece.first * unit;
    uint64_t length = static_cast<uint64_t>(piece.count) * unit;
    // The file may end inside the last unit: for a file of 2.5 units, the piece holding unit 2 has
    // a length of half a unit, while the buffer is still requested in whole units.
    if (start + length > d->size)
        length = d->size - start;
    uint32_t size = static_cast<uint32_t>(piece.count * unit);
    void* buffer = nullptr;
    int32_t rc = data_buffer_alloc(&size, &buffer);
    if (rc != 0) {
        (void)data_manager_flush(&d->dm, true);  // written buffers come back (a failure is traced)
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < length; ++i)
        bytes[i] = download_byte(start + i, d->seed);
    for (uint32_t u = piece.first; u < piece.first + piece.count; ++u) {
        // erase reports a unit only the first time, so each listed unit is damaged once and its
        // next delivery carries the right bytes.
        if (d->corrupt.erase(u) != 0)
            bytes[(u - piece.first) * unit] ^= 0x5A;
    }
    rc = data_manager_store_data(&d->dm, &piece, bytes, static_cast<uint32_t>(length), size);
    if (rc != 0) {
        // A refused buffer still belongs to the driver and is freed here; an accepted one is left
        // to the data manager. The refused piece is not put back, so true only means that feeding
        // may go on.
        data_buffer_free(size, &buffer);
        ++d->refused;
        return true;
    }
    ++d->delivered;
    d->delivered_bytes += length;
    // A stop_after of 0 sets no limit, because delivered is at least 1 here.
    if (d->delivered == d->stop_after)
        d->feeding = false;
    // For a download begun without a size, the size is applied only after enough deliveries;
    // next_piece then stops holding back the last unit.
    if (!d->size_known && d->dm.file_size == 0 && d->delivered >= d->apply_after) {
        EXPECT_EQ(data_manager_apply_file_size(&d->dm, d->size), 0);
    }
    return true;
}

void feed_step(Download* d)
{
    for (uint32_t k = 0; k < d->per_step && d->feeding && d->state == DATA_MANAGER_RUNNING; ++k) {
        Range piece{};
        if (!next_piece(d, &piece))
            break;
        if (!deliver(d, piece)) {
            // No buffer was available, so the piece waits in its pipe for the next step instead of
            // being lost.
            put_back(d, piece);
            break;
        }
    }
}

int32_t on_feed(DeviceRequest* r, int32_t, int16_t, uint32_t, uint32_t);

void schedule(Download* d)
{
    DeviceRequest r{};
    r.user_data = reinterpret_cast<uintptr_t>(d);
    EXPECT_EQ(asyn_post_msg(&r, on_feed, 1, d->interval_ms, nullptr), 0);
}

int32_t on_feed(DeviceRequest* r, int32_t, int16_t, uint32_t, uint32_t)
{
    Download* d = reinterpret_cast<Download*>(r->user_data);
    if (!d->feeding || d->stopping || d->state != DATA_MANAGER_RUNNING)
        return 0;
    feed_step(d);
    // Blocks that failed come back to the pipes, so feeding goes on until the file is done.
    if (d->feeding)
        schedule(d);
    return 0;
}

}  // namespace

uint8_t download_byte(uint64_t offset, uint32_t seed)
{
    // The value depends on offset and seed alone, so any piece can be generated or checked
    // separately. Offset 0 with seed 1 gives a top byte of 0x9E, and the xor with the seed makes
    // it 0x9F. The offset >> 14 term changes every 16384 bytes.
    uint64_t x = (offset + seed) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 56) ^ (offset >> 14) ^ seed);
}

std::string download_content(uint64_t size, uint32_t seed)
{
    std::string s(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(download_byte(i, seed));
    return s;
}

std::string download_block_hashes(uint64_t size, uint32_t seed, uint32_t block)
{
    std::string content = download_content(size, seed);
    std::string hashes;
    // The result is raw digests, not hex. A size of 2500 with blocks of 1000 hashes 1000, 1000 and
    // 500 bytes into 60 bytes of output. block must not be 0, or the loop would not advance.
    for (uint64_t at = 0; at < size; at += block) {
        uint8_t digest[SHA1_DIGEST_BYTES];
        Sha1Context ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, content.data() + at, std::min<uint64_t>(block, size - at));
        sha1_final(&ctx, digest);
        hashes.append(reinterpret_cast<char*>(digest), sizeof digest);
    }
    return hashes;
}

std::unique_ptr<Download> download_new(const std::string& final_name, uint64_t size, uint32_t seed)
{
    auto d = std::make_unique<Download>();
    d->final_name = final_name;
    d->size = size;
    d->seed = seed;
    return d;
}

int32_t download_begin(Download* d, uint32_t pipe_count)
{
    setup(d);
    std::string name = d->final_name + ".kx";
    int32_t rc = data_manager_set_name(&d->dm, name.c_str());
    if (rc != 0)
        return rc;
    data_manager_mark_kx_ending(&d->dm);
    if ((rc = data_manager_set_urls(&d->dm, "http://127.0.0.1/file", "http://127.0.0.1/")) != 0)
        return rc;
    if (d->size_known && (rc = data_manager_apply_file_size(&d->dm, d->size)) != 0)
        return rc;
    // Sharing comes last, as it subtracts the manager's received list; nothing is delivered until
    // download_feed is called.
    share(d, pipe_count);
    return 0;
}

bool download_resume(Download* d, uint32_t pipe_count)
{
    setup(d);
    std::string path = std::string(DATA_PATH_FOLDER) + d->final_name + ".kx.cfg";
    // Here 0 means failure, unlike most calls in this code. Name, URLs and size are not set on
    // this path, so they have to come from the state file.
    if (data_manager_read_state_file(&d->dm, path.c_str()) == 0)
        return false;
    share(d, pipe_count);
    return true;
}

void download_feed(Download* d)
{
    d->feeding = true;
    // The first piece is stored from a later message, not inside this call.
    schedule(d);
}

void download_stop(Download* d)
{
    d->feeding = false;
    // A feed message may already be under way; on_feed sees this flag and returns without storing
    // into the closing file.
    d->stopping = true;
    data_manager_close_file(&d->dm);
}

void download_release(Download* d)
{
    data_manager_release(&d->dm);
}

bool download_all_delivered(const Download* d)
{
    // Empty pipes mean that every piece was handed out, not that it was checked: a block that
    // fails later fills the first pipe again.
    for (const auto& pipe : d->pipes) {
        if (!pipe.empty())
            return false;
    }
    return true;
}
