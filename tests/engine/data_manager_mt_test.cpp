// The data manager core on the running engine loop with its file threads: downloads fed as
// pipes feed them, to a verified file under its final name; content ids against coreutils; block
// checks; stop and resume; failures injected through the file layer's hooks.
#include "engine/data_manager.h"
#include "base/file/platform_hooks.h"
#include "base/settings/settings.h"
#include "engine/data_buffer.h"
#include "engine/state_file.h"
#include "engine/file_manager.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/engine/support/cid_oracle.h"
#include "tests/engine/support/data_path_env.h"
#include "tests/engine/support/download_driver.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint64_t kBlock = 262144;
constexpr uint32_t kReadPiece = 262144;  // a block is read back in pieces of the largest data buffer

int32_t install_hashes(Download* d, const std::string& hashes)
{
    return data_manager_install_hash_list(&d->dm, 1, kBlock, static_cast<uint32_t>(hashes.size() / 20),
                                          reinterpret_cast<const uint8_t*>(hashes.data()));
}

// Stores units [first, first + count) of content as one buffer, as a pipe delivers them (engine
// thread); the store's status (the buffer is freed on refusal).
int32_t store_units(Download* d, uint32_t first, uint32_t count, const std::string& content)
{
    uint32_t size = count * kUnit;
    void* buffer = nullptr;
    int32_t rc = data_buffer_alloc(&size, &buffer);
    if (rc != 0)
        return rc;
    std::memcpy(buffer, content.data() + static_cast<size_t>(first) * kUnit, static_cast<size_t>(count) * kUnit);
    Range r{first, count};
    rc = data_manager_store_data(&d->dm, &r, static_cast<uint8_t*>(buffer), count * kUnit, size);
    if (rc != 0)
        data_buffer_free(size, &buffer);
    return rc;
}

struct IdCase {
    uint64_t size;
    uint32_t block;
    uint32_t per_step = 8;      // units fed per step
    bool check_content = true;  // the large files are not read back
};

class DataManagerLoop : public ::testing::Test {
protected:
    DataPathEnv env;
    PlatformHooks hooks{};

    void SetUp() override { ASSERT_EQ(env.start(), 0); }
    void TearDown() override
    {
        platform_hooks_set(nullptr);
        env.stop();
    }

    // Starts a download (or resumes it when resume is set) and feeds it.
    void start(Download* d, uint32_t pipes, bool resume = false)
    {
        env.run([&] {
            if (resume)
                ASSERT_TRUE(download_resume(d, pipes));
            else
                ASSERT_EQ(download_begin(d, pipes), 0);
            download_feed(d);
        });
    }
    // Waits for the end (closed, or a failure) and answers the final state.
    int32_t finish(Download* d)
    {
        EXPECT_TRUE(env.wait_until([&] { return d->closed || d->state != DATA_MANAGER_RUNNING; }, 60000));
        if (!d->closed) {
            env.run([&] { data_manager_close_file(&d->dm); });
            EXPECT_TRUE(env.wait_until([&] { return d->closed; }));
        }
        env.run([&] { download_release(d); });
        return d->state;
    }
    // Stops a download once feeding has paused, waits for the close; the data manager is kept.
    void stop(Download* d)
    {
        ASSERT_TRUE(env.wait_until([&] { return !d->feeding; }));
        env.run([&] { download_stop(d); });
        ASSERT_TRUE(env.wait_until([&] { return d->closed; }));
    }
    // A download fed with pipes until it has stored stop_after buffers, then stopped (its data
    // manager kept): what a resume starts from.
    std::unique_ptr<Download> stopped(const std::string& name, uint64_t size, uint32_t seed, uint32_t stop_after,
                                      uint32_t pipes)
    {
        auto d = download_new(name, size, seed);
        d->stop_after = stop_after;
        start(d.get(), pipes);
        stop(d.get());
        return d;
    }
    // Content ids of downloaded files against the coreutils oracle.
    void expect_ids_agree(const std::vector<IdCase>& cases)
    {
        for (const IdCase& c : cases) {
            SCOPED_TRACE(c.size);
            auto d = download_new("ids.bin", c.size, static_cast<uint32_t>(c.size % 251));
            d->per_step = c.per_step;
            start(d.get(), 4);
            ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
            auto ids = coreutils_ids(env.card() + "ids.bin", c.block);
            EXPECT_EQ(hex_text(d->cid, 20), ids.first);
            EXPECT_EQ(hex_text(d->gcid, 20), ids.second);
            if (c.check_content) {
                EXPECT_EQ(read_linux_file(env.card() + "ids.bin"), download_content(d->size, d->seed));
            }
            unlink((env.card() + "ids.bin").c_str());
        }
    }
};

TEST_F(DataManagerLoop, PipesFeedFilesToTheirFinalNames)
{
    struct Case {
        const char* what;
        uint64_t size;
        uint32_t pipes;
        bool size_known;
    };
    const Case cases[] = {
        {"one byte", 1, 1, true},
        {"one unit", kUnit, 1, true},
        {"one block", kBlock, 2, true},
        {"blocks and a short one", 5 * kBlock + 12345, 3, true},
        {"many pipes", 12 * kBlock + 1, 8, true},
        {"size known after some buffers", 6 * kBlock + 999, 3, false},
    };
    uint32_t seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++seed;
        auto d = download_new("file" + std::to_string(seed) + ".bin", c.size, seed);
        d->size_known = c.size_known;
        d->apply_after = 10;
        start(d.get(), c.pipes);
        ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
        EXPECT_EQ(d->refused, 0u);
        EXPECT_EQ(d->delivered_bytes, c.size);
        EXPECT_EQ(read_linux_file(env.card() + d->final_name), download_content(d->size, d->seed));
        EXPECT_FALSE(linux_exists(env.card() + d->final_name + ".kx"));
        EXPECT_FALSE(linux_exists(env.card() + d->final_name + ".kx.cfg"));
    }
}

TEST_F(DataManagerLoop, CidAndGcidAgreeWithCoreutils)
{
    expect_ids_agree({
        {1, 262144},
        {61440, 262144},   // the whole file
        {61441, 262144},   // three samples
        {262143, 262144},
        {262144, 262144},
        {262145, 262144},  // a second block of one byte
        {1000003, 262144},
    });
}

// The block size's step at 128 MiB. A run of its own, labelled slow (tests/CMakeLists.txt).
TEST_F(DataManagerLoop, LargeFileIdsAgreeWithCoreutils)
{
#if defined(KV_SANITIZED)
    GTEST_SKIP() << "128 MiB through the sanitizers takes minutes; the normal build runs them";
#endif
    expect_ids_agree({
        {134217728, 262144, 64, false},  // the last size with 256 KiB blocks
        {134217729, 524288, 64, false},  // the first with 512 KiB blocks
    });
}

TEST_F(DataManagerLoop, TheFinalMoveNeverReplacesAFile)
{
    ASSERT_TRUE(write_linux_file(env.card() + "song.mp3", "the user's own file"));
    ASSERT_TRUE(write_linux_file(env.card() + "song_1.mp3", "another one"));
    auto d = download_new("song.mp3", 2 * kBlock + 5, 4);
    start(d.get(), 2);
    ASSERT_TRUE(env.wait_until([&] { return d->closed || d->state != DATA_MANAGER_RUNNING; }));
    EXPECT_EQ(d->state, DATA_MANAGER_SUCCEEDED);
    EXPECT_STREQ(d->dm.name, "song_2.mp3");  // the name the file got
    env.run([&] { download_release(d.get()); });
    EXPECT_EQ(read_linux_file(env.card() + "song.mp3"), "the user's own file");
    EXPECT_EQ(read_linux_file(env.card() + "song_1.mp3"), "another one");
    EXPECT_EQ(read_linux_file(env.card() + "song_2.mp3"), download_content(d->size, d->seed));
    EXPECT_FALSE(linux_exists(env.card() + "song.mp3.kx.cfg"));
}

TEST_F(DataManagerLoop, AHubListCatchesABadBlockWhichIsFetchedAgain)
{
    auto d = download_new("hub.bin", 6 * kBlock + 777, 5);
    d->corrupt = {20, 50};  // one bad byte in blocks 1 and 3 on their first delivery
    std::string hashes = download_block_hashes(d->size, d->seed, kBlock);
    env.run([&] {
        ASSERT_EQ(download_begin(d.get(), 3), 0);
        ASSERT_EQ(install_hashes(d.get(), hashes), 0);
        download_feed(d.get());
    });
    ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(d->blocks_failed, 2u);
    EXPECT_EQ(read_linux_file(env.card() + "hub.bin"), download_content(d->size, d->seed));
}

// A block that fails its check (once written) takes only its own units: a neighbour that shared
// a buffer with it keeps its units, written, and its passed check; only the failed block comes
// again.
TEST_F(DataManagerLoop, AFailedBlockLeavesANeighbourItsUnitsAndItsCheck)
{
    constexpr uint32_t kPer = kBlock / kUnit;
    auto d = download_new("neighbour.bin", 2 * kBlock, 12);
    std::string content = download_content(d->size, d->seed);
    std::string bad = content;
    bad[(kPer + 11) * kUnit + 5] ^= 0x20;  // in block 1
    env.run([&] {
        ASSERT_EQ(download_begin(d.get(), 1), 0);
        ASSERT_EQ(install_hashes(d.get(), download_block_hashes(d->size, d->seed, kBlock)), 0);
        EXPECT_EQ(store_units(d.get(), 0, kPer / 2, content), 0);
        EXPECT_EQ(store_units(d.get(), kPer / 2, kPer, content), 0);  // block 0's end, block 1's start
        EXPECT_EQ(store_units(d.get(), kPer + kPer / 2, kPer / 2, bad), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return d->blocks_failed == 1; }));
    std::string block0(kPer, '#');
    env.run([&] {
        EXPECT_TRUE(data_manager_block_checked(&d->dm, 0));
        EXPECT_FALSE(data_manager_block_checked(&d->dm, 1));
        EXPECT_EQ(range_list_text(&d->dm.receiver.received), block0);
        EXPECT_EQ(range_list_text(&d->dm.written), block0);
        EXPECT_EQ(range_list_text(&d->dm.checked), block0);
        EXPECT_EQ(store_units(d.get(), kPer, kPer, content), 0);
    });
    ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(d->blocks_failed, 1u);
    EXPECT_EQ(read_linux_file(env.card() + "neighbour.bin"), content);
}

// Reads of at most one read-back piece (block checks read back in such pieces), by offset.
std::mutex g_reads_lock;
std::vector<std::pair<uint64_t, size_t>> g_small_reads;

int32_t recording_pread(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    if (n <= kReadPiece) {
        std::lock_guard<std::mutex> lock(g_reads_lock);
        g_small_reads.emplace_back(offset, n);
    }
    return system_pread(file, buffer, n, offset, count);
}

// Blocks are hashed by their writes, also when every buffer goes to the file at once (a flush
// threshold of one unit): a block is read back only when its data reached the file out of order.
TEST_F(DataManagerLoop, BlocksAreHashedAsTheyAreWritten)
{
    struct Case {
        const char* what;
        uint32_t pipes;
        bool block_0_out_of_order;  // the second half of block 0 comes first, its first half last
    };
    const Case cases[] = {
        {"one pipe", 1, false},
        {"four pipes, each in order", 4, false},
        {"block 0 out of order", 4, true},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.stop();
        EXPECT_EQ(settings_preset_int("data_receiver.max_flush_unit_num", 1), 0);
        ASSERT_EQ(env.start(), 0);
        {
            std::lock_guard<std::mutex> lock(g_reads_lock);
            g_small_reads.clear();
        }
        hooks.pread = recording_pread;
        platform_hooks_set(&hooks);
        ++seed;
        auto d = download_new("arrive" + std::to_string(seed) + ".bin", 20 * kBlock + 3, seed);
        env.run([&] {
            ASSERT_EQ(download_begin(d.get(), c.pipes), 0);
            if (c.block_0_out_of_order) {
                std::deque<Range>& first = d->pipes[0];
                ASSERT_EQ(first.front().first, 0u);
                uint32_t half = static_cast<uint32_t>(kBlock / kUnit / 2);
                first.front() = Range{half, half};
                first.push_back(Range{0, half});
            }
            download_feed(d.get());
        });
        ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
        platform_hooks_set(nullptr);
        settings_preset_clear();
        EXPECT_EQ(read_linux_file(env.card() + d->final_name), download_content(d->size, d->seed));
        std::set<uint64_t> blocks_read;  // the cid samples are read too, blocks only when needed
        std::lock_guard<std::mutex> lock(g_reads_lock);
        for (const auto& [at, n] : g_small_reads) {
            if (at % kBlock == 0 && n == std::min<uint64_t>(kReadPiece, d->size - at))
                blocks_read.insert(at / kBlock);
        }
        EXPECT_EQ(blocks_read, c.block_0_out_of_order ? std::set<uint64_t>{0} : std::set<uint64_t>{});
    }
}

TEST_F(DataManagerLoop, StopAndResumeContinueWhereTheyStopped)
{
    const uint64_t size = 30 * kBlock + 4321;
    const uint32_t seed = 8;
    auto first = stopped("resume.bin", size, seed, 120, 4);
    std::string written;
    uint64_t written_bytes = 0;  // exact: the last unit is short
    uint64_t loaded_bytes = 0;   // as the statistics count them: whole units, at most the size
    env.run([&] {
        written = range_list_pairs(&first->dm.written);
        for (RangeNode* n = range_list_first(&first->dm.written); n != nullptr; n = range_list_next(n)) {
            Range r = range_of(n);
            written_bytes += range_get_length(&r, size);
        }
        loaded_bytes = std::min<uint64_t>(range_list_total(&first->dm.written) * kUnit, size);
        uint8_t gcid[20];
        EXPECT_EQ(data_manager_calc_gcid(&first->dm, gcid), 0);  // not every block is checked
        download_release(first.get());
    });
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(state_file_get_downloaded_size("\\Storage Card\\resume.bin.kx.cfg"), written_bytes);

    // Resumed: the written ranges come back; the blocks wholly written are read back in pieces
    // of the largest data buffer (no bitmap without a hub list); only what is missing is fetched.
    {
        std::lock_guard<std::mutex> lock(g_reads_lock);
        g_small_reads.clear();
    }
    hooks.pread = recording_pread;
    platform_hooks_set(&hooks);
    auto second = download_new("resume.bin", size, seed);
    second->stop_after = 1;  // the file opens with the first buffer and stays open for the read below
    std::vector<uint32_t> whole_blocks;
    env.run([&] {
        ASSERT_TRUE(download_resume(second.get(), 3));
        EXPECT_EQ(range_list_pairs(&second->dm.written), written);
        EXPECT_EQ(second->dm.stats.value[DATA_STAT_LOADED_BYTES], loaded_bytes);
        for (uint32_t b = 0; b < second->dm.block_count; ++b) {
            Range block = data_manager_block_range(&second->dm, b);
            if (range_list_contains(&second->dm.written, &block) != 0)
                whole_blocks.push_back(b);
        }
        // A range not received is not read at all.
        static uint8_t buffer[kUnit];
        RangeData missing{static_cast<uint32_t>(size / kUnit), 1, 1, kUnit, buffer};
        EXPECT_EQ(data_manager_read_range(&second->dm, &missing, [](ManagedFile*, void*, RangeData*, int32_t, uint32_t) {},
                                          nullptr),
                  -1);
        download_feed(second.get());
    });
    // Reading a range once the file is open: written ranges through the file, others not at all.
    // Feeding has paused, so the download cannot finish and close its file before the read.
    ASSERT_TRUE(env.wait_until([&] { return second->opened == 0 && !second->feeding; }));
    env.run([&] {
        RangeNode* node = range_list_first(&second->dm.written);
        RangeData* r = nullptr;
        ASSERT_EQ(range_data_new(&r), 0);
        static uint8_t buffer[kUnit];
        *r = RangeData{node->first, 1, kUnit, kUnit, buffer};
        EXPECT_EQ(data_manager_read_range(&second->dm, r, [](ManagedFile*, void* rec, RangeData*, int32_t, uint32_t) {
            range_data_free(static_cast<RangeData*>(rec), false);
        }, r), DATA_MANAGER_READ_POSTED);
        download_feed(second.get());
    });
    ASSERT_EQ(finish(second.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(second->delivered_bytes, size - written_bytes);
    EXPECT_EQ(read_linux_file(env.card() + "resume.bin"), download_content(size, seed));
    ASSERT_FALSE(whole_blocks.empty());
    std::set<std::pair<uint64_t, size_t>> reads;
    {
        std::lock_guard<std::mutex> lock(g_reads_lock);
        reads.insert(g_small_reads.begin(), g_small_reads.end());
    }
    for (uint32_t b : whole_blocks) {
        uint64_t end = std::min<uint64_t>((b + 1) * kBlock, size);
        for (uint64_t at = b * kBlock; at < end; at += kReadPiece)
            EXPECT_EQ(reads.count({at, std::min<uint64_t>(kReadPiece, end - at)}), 1u) << "block " << b << " at " << at;
    }
}

TEST_F(DataManagerLoop, AResumeWithAHubListChecksWhatIsOnDisk)
{
    const uint64_t size = 12 * kBlock + 1;
    const uint32_t seed = 9;
    auto first = stopped("disk.bin", size, seed, 60, 1);
    Range block{};
    env.run([&] {
        block = data_manager_block_range(&first->dm, 0);
        ASSERT_NE(range_list_contains(&first->dm.written, &block), 0);
        download_release(first.get());
    });
    // A byte of block 0 changes on the disk meanwhile.
    std::string disk = read_linux_file(env.card() + "disk.bin.kx");
    disk[100] = static_cast<char>(disk[100] ^ 1);
    ASSERT_TRUE(write_linux_file(env.card() + "disk.bin.kx", disk));

    auto second = download_new("disk.bin", size, seed);
    std::string hashes = download_block_hashes(size, seed, kBlock);
    env.run([&] {
        ASSERT_TRUE(download_resume(second.get(), 2));
        ASSERT_EQ(install_hashes(second.get(), hashes), 0);
        download_feed(second.get());
    });
    ASSERT_EQ(finish(second.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(second->blocks_failed, 1u);
    EXPECT_EQ(read_linux_file(env.card() + "disk.bin"), download_content(size, seed));
}

// ---- Injected failures -------------------------------------------------------------------------

std::atomic<int32_t> g_write_error{0};

// Data writes (a unit or more) fail with g_write_error; the small state-file writes go through.
int32_t failing_pwrite(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (n >= kUnit) {
        if (count)
            *count = 0;
        return g_write_error.load();
    }
    return system_pwrite(file, data, n, offset, count);
}

TEST_F(DataManagerLoop, FailingWritesEndInTheWriteFailureNeverInADoneFile)
{
    hooks.pwrite_unsynced = failing_pwrite;
    platform_hooks_set(&hooks);
    for (int32_t error : {int32_t{VZ_WIN_ACCESS_DENIED}, int32_t{VZ_WIN_DISK_FULL}}) {
        SCOPED_TRACE(error);
        g_write_error = error;
        auto d = download_new("fail" + std::to_string(error) + ".bin", 3 * kBlock, 10);
        start(d.get(), 2);
        EXPECT_EQ(finish(d.get()), DATA_MANAGER_WRITE_FAILED);
        EXPECT_FALSE(linux_exists(env.card() + d->final_name));
        // What the state file records is only what was written: nothing.
        EXPECT_EQ(state_file_get_downloaded_size(("\\Storage Card\\" + d->final_name + ".kx.cfg").c_str()), 0u);
    }
}

TEST_F(DataManagerLoop, TooLittleFreeSpaceFailsTheOpen)
{
    sim_free_space_set("\\Storage Card", 600 * 1024);  // the file needs 768 KB and 500 KB more
    auto d = download_new("space.bin", 3 * kBlock, 12);
    start(d.get(), 2);
    EXPECT_EQ(finish(d.get()), DATA_MANAGER_NO_DISK_SPACE);
    EXPECT_EQ(d->opened, DATA_MANAGER_NO_DISK_SPACE);
    EXPECT_FALSE(linux_exists(env.card() + "space.bin"));
    sim_free_space_reset();
}

// A data file the file layer would not take (its state file's path, the longest of the download's,
// is 257 bytes) fails the download at the first flush with that cause, once: it never goes on
// taking every byte into memory without a file. Nothing is left on the disk.
TEST_F(DataManagerLoop, AFileThatCannotBeOpenedFailsTheDownload)
{
    const std::string name(236, 'n');
    auto d = download_new(name, 3 * kBlock, 13);
    start(d.get(), 2);
    EXPECT_EQ(finish(d.get()), DATA_MANAGER_NAME_TOO_LONG);
    EXPECT_EQ(d->opened, DATA_MANAGER_NAME_TOO_LONG);
    EXPECT_LT(d->delivered_bytes, 3 * kBlock) << "feeding ended with the failure";
    EXPECT_FALSE(linux_exists(env.card() + name + ".kx"));
}

// A size that only a state file tells reserves no disk: the resumed data file opens at the length
// it has, whatever the free space, and the state file stays as it was read. The first data to
// come confirm the size: the file then grows to it, and too little space fails the download as
// for a new one. With the space there, the same resume completes.
TEST_F(DataManagerLoop, AStateFileSizeReservesNoDiskUntilDataConfirmIt)
{
    const uint64_t size = 30 * kBlock + 4321;
    const uint32_t seed = 15;
    auto first = stopped("unconfirmed.bin", size, seed, 60, 2);
    env.run([&] { download_release(first.get()); });
    const std::string data = env.card() + "unconfirmed.bin.kx";
    const uint64_t kept = 8 * kBlock;  // the units past it are fetched again
    std::filesystem::resize_file(data, kept);
    const std::string state = read_linux_file(data + ".cfg");
    ASSERT_FALSE(state.empty());

    sim_free_space_set("\\Storage Card", 100 * 1024);  // far from the size, and from its rest
    auto short_of_space = download_new("unconfirmed.bin", size, seed);
    env.run([&] { ASSERT_TRUE(download_resume(short_of_space.get(), 2)); });  // not fed yet
    ASSERT_TRUE(env.wait_until([&] { return short_of_space->opened != -100; }));
    EXPECT_EQ(short_of_space->opened, 0);
    EXPECT_EQ(std::filesystem::file_size(data), kept);
    EXPECT_TRUE(read_linux_file(data + ".cfg") == state) << "rewritten before its size was confirmed";
    env.run([&] {
        EXPECT_EQ(short_of_space->dm.size_unconfirmed, 1u);
        download_feed(short_of_space.get());
    });
    EXPECT_EQ(finish(short_of_space.get()), DATA_MANAGER_NO_DISK_SPACE);
    EXPECT_FALSE(linux_exists(env.card() + "unconfirmed.bin"));

    sim_free_space_reset();
    auto resumed = download_new("unconfirmed.bin", size, seed);
    start(resumed.get(), 2, true);
    ASSERT_EQ(finish(resumed.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(read_linux_file(env.card() + "unconfirmed.bin"), download_content(size, seed));
}

// A write that stays on the disk: each waits until the test lets one through.
std::mutex g_slow_lock;
std::condition_variable g_slow_cv;
int g_slow_arrivals = 0;
int g_slow_permits = 0;

int32_t slow_pwrite(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (n >= kUnit) {
        std::unique_lock<std::mutex> lock(g_slow_lock);
        ++g_slow_arrivals;
        g_slow_cv.notify_all();
        g_slow_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_slow_permits > 0; });
        --g_slow_permits;
    }
    return system_pwrite(file, data, n, offset, count);
}

class SlowDisk : public DataManagerLoop {
protected:
    void SetUp() override
    {
        EXPECT_EQ(settings_preset_int("file_manager.rw_file_timeout", 1000), 0);
        sim_clock_set_manual(1000000);
        DataManagerLoop::SetUp();
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(g_slow_lock);
            g_slow_permits = 1000;
            g_slow_cv.notify_all();
        }
        DataManagerLoop::TearDown();
        sim_clock_reset();
        settings_preset_clear();
    }
};

TEST_F(SlowDisk, AWriteThatTimesOutThreeTimesFailsTheDownload)
{
    g_slow_arrivals = 0;
    g_slow_permits = 0;
    hooks.pwrite_unsynced = slow_pwrite;
    platform_hooks_set(&hooks);
    auto d = download_new("slow.bin", 2 * kBlock, 13);
    start(d.get(), 1);
    // Each write on the disk outlasts every time-out in flight; the writes behind it on the file
    // thread time out too, and the first write whose three attempts timed out fails the download.
    for (int arrival = 1; arrival <= 100; ++arrival) {
        SCOPED_TRACE(arrival);
        ASSERT_TRUE(env.wait_until([&] {
            std::lock_guard<std::mutex> lock(g_slow_lock);
            return g_slow_arrivals >= arrival || d->state != DATA_MANAGER_RUNNING;
        }));
        bool running = true;
        env.run([&] { running = d->state == DATA_MANAGER_RUNNING; });
        if (!running)
            break;
        // The time-outs pass while the write is on the disk, and the loop's timers see them
        // before the write ends.
        sim_clock_advance(1000 * (FILE_WRITES_IN_FLIGHT + 1));
        env.settle();
        std::lock_guard<std::mutex> lock(g_slow_lock);
        ++g_slow_permits;
        g_slow_cv.notify_all();
    }
    ASSERT_TRUE(env.wait_until([&] { return d->state != DATA_MANAGER_RUNNING; }));
    EXPECT_EQ(d->state, DATA_MANAGER_WRITE_FAILED);
    EXPECT_EQ(finish(d.get()), DATA_MANAGER_WRITE_FAILED);
    EXPECT_FALSE(linux_exists(env.card() + "slow.bin"));
}

// A write that times out once and then goes through: the attempt that timed out went on on its
// thread and may have added its piece to the block's running hash, so that hash is not trusted;
// the block is read back and passes against the hub's list, and nothing is fetched again.
TEST_F(SlowDisk, AWriteThatTimesOutOnceHasItsBlockReadBack)
{
    g_slow_arrivals = 0;
    g_slow_permits = 0;
    hooks.pwrite_unsynced = slow_pwrite;
    platform_hooks_set(&hooks);
    auto d = download_new("late.bin", 2 * kBlock, 14);
    env.run([&] {
        ASSERT_EQ(download_begin(d.get(), 1), 0);
        ASSERT_EQ(install_hashes(d.get(), download_block_hashes(d->size, d->seed, kBlock)), 0);
        download_feed(d.get());
    });
    {
        std::unique_lock<std::mutex> lock(g_slow_lock);
        ASSERT_TRUE(g_slow_cv.wait_for(lock, std::chrono::seconds(30), [&] { return g_slow_arrivals >= 1; }));
    }
    sim_clock_advance(2000);  // the first write times out and is posted again
    env.settle();
    {
        std::lock_guard<std::mutex> lock(g_slow_lock);
        g_slow_permits = 1000;
        g_slow_cv.notify_all();
    }
    EXPECT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(d->blocks_failed, 0u);
    EXPECT_EQ(read_linux_file(env.card() + "late.bin"), download_content(d->size, d->seed));
}

// A flush that stays on the disk until the test lets one through.
std::mutex g_flush_lock;
std::condition_variable g_flush_cv;
int g_flush_arrivals = 0;
int g_flush_permits = 0;

int32_t held_flush(VzFile)
{
    std::unique_lock<std::mutex> lock(g_flush_lock);
    ++g_flush_arrivals;
    g_flush_cv.notify_all();
    g_flush_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_flush_permits > 0; });
    --g_flush_permits;
    return 0;
}

void permit_flushes(int n)
{
    std::lock_guard<std::mutex> lock(g_flush_lock);
    g_flush_permits += n;
    g_flush_cv.notify_all();
}

// Writes go out every 32 units, flushes follow on the steerable clock.
class HeldFlush : public DataManagerLoop {
protected:
    void SetUp() override
    {
        g_flush_arrivals = 0;
        g_flush_permits = 0;
        EXPECT_EQ(settings_preset_int("data_receiver.max_flush_unit_num", 32), 0);
        sim_clock_set_manual(1000000);
        DataManagerLoop::SetUp();
    }
    void TearDown() override
    {
        permit_flushes(1000);
        DataManagerLoop::TearDown();
        sim_clock_reset();
        settings_preset_clear();
    }
};

uint64_t bytes_of(const RangeList* list, uint64_t size)
{
    uint64_t bytes = 0;
    for (RangeNode* n = range_list_first(list); n != nullptr; n = range_list_next(n)) {
        Range r = range_of(n);
        bytes += range_get_length(&r, size);
    }
    return bytes;
}

// The flush runs beside the writes that follow it: the state file after it records what was
// written when it started, not what was written while it was on the disk (a power cut could
// lose that); the next flush records the rest.
TEST_F(HeldFlush, WritesMadeWhileAFlushRunsWaitForTheNextOne)
{
    hooks.flush = held_flush;
    platform_hooks_set(&hooks);
    const uint64_t size = 30 * kBlock + 4321;
    const char* state_path = "\\Storage Card\\flushing.bin.kx.cfg";
    auto d = download_new("flushing.bin", size, 14);
    d->stop_after = 40;
    start(d.get(), 2);
    ASSERT_TRUE(env.wait_until([&] { return !d->feeding && d->dm.written.count != 0; }));
    // The flush due a quarter second after the first write starts and is held.
    sim_clock_advance(250);
    {
        std::unique_lock<std::mutex> lock(g_flush_lock);
        ASSERT_TRUE(g_flush_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_flush_arrivals >= 1; }));
    }
    std::string covered;
    uint64_t covered_bytes = 0;
    env.run([&] {
        covered = range_list_pairs(&d->dm.syncing);
        covered_bytes = bytes_of(&d->dm.syncing, size);
        d->stop_after = 80;
        download_feed(d.get());
    });
    ASSERT_FALSE(covered.empty());
    // More is written while the flush is on the disk.
    ASSERT_TRUE(env.wait_until([&] { return !d->feeding && range_list_pairs(&d->dm.written) != covered; }));
    permit_flushes(1);
    ASSERT_TRUE(env.wait_until([&] { return d->dm.sync_queued == 0 && d->dm.state_write == nullptr; }));
    EXPECT_EQ(state_file_get_downloaded_size(state_path), covered_bytes);
    uint64_t written_bytes = 0;
    env.run([&] {
        EXPECT_EQ(range_list_pairs(&d->dm.synced), covered);
        written_bytes = bytes_of(&d->dm.written, size);
    });
    EXPECT_GT(written_bytes, covered_bytes);

    // The next flush, a quarter second later, records the rest.
    permit_flushes(1);
    sim_clock_advance(250);
    ASSERT_TRUE(env.wait_until([&] {
        return d->dm.sync_queued == 0 && d->dm.state_write == nullptr &&
               range_list_pairs(&d->dm.synced) == range_list_pairs(&d->dm.written);
    }));
    uint64_t synced_bytes = 0;
    env.run([&] { synced_bytes = bytes_of(&d->dm.synced, size); });
    EXPECT_GE(synced_bytes, written_bytes);
    EXPECT_EQ(state_file_get_downloaded_size(state_path), synced_bytes);
    permit_flushes(1000);
    env.run([&] {
        d->stop_after = 0;
        download_feed(d.get());
    });
    ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(read_linux_file(env.card() + "flushing.bin"), download_content(size, 14));
}

// At line rate 8 MiB are written before the quarter second is up: the flush starts then,
// although the timer armed by the first write still runs (the clock stands still here). Both
// bound what a crash loses of what had arrived.
TEST_F(HeldFlush, AFlushStartsOnce8MiBAreWrittenBeforeTheTimeIsUp)
{
    hooks.flush = held_flush;
    platform_hooks_set(&hooks);
    permit_flushes(1000);
    const uint64_t size = 96ull << 20;
    auto d = download_new("quick.bin", size, 21);
    d->per_step = 64;
    d->stop_after = 700;  // pieces of 1 to 5 units: about 21 MiB
    start(d.get(), 4);
    ASSERT_TRUE(env.wait_until([&] { return !d->feeding && list_size(&d->dm.receiver.write_list) == 0; }));
    uint64_t written = 0;
    env.run([&] { written = bytes_of(&d->dm.written, size); });
    ASSERT_GE(written, 8ull << 20);
    ASSERT_LT(written, size);
    {
        std::unique_lock<std::mutex> lock(g_flush_lock);
        EXPECT_TRUE(g_flush_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_flush_arrivals >= 1; }));
    }
    env.run([&] {
        d->stop_after = 0;
        download_feed(d.get());
    });
    ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
}

// A flush that takes long (a busy disk) holds the writes once 24 MiB are written and not durable:
// the data wait in the buffers and the pipes wait for buffers, so that a kill loses at most that
// much of what had arrived; the flush's end lets them go and the download completes.
TEST_F(HeldFlush, WritesWaitForAFlushThatTakesLong)
{
    hooks.flush = held_flush;
    platform_hooks_set(&hooks);
    const uint64_t size = 96ull << 20;
    auto d = download_new("busy-disk.bin", size, 22);
    d->per_step = 64;
    start(d.get(), 4);
    {
        std::unique_lock<std::mutex> lock(g_flush_lock);
        ASSERT_TRUE(g_flush_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_flush_arrivals >= 1; }));
    }
    // Without the hold the whole file would be written behind the held flush.
    ASSERT_TRUE(env.wait_until([&] { return d->dm.writes_held != 0 || bytes_of(&d->dm.written, size) > (48ull << 20); }));
    uint64_t written = 0;
    uint64_t durable = 0;
    env.run([&] {
        EXPECT_NE(d->dm.writes_held, 0u);
        written = bytes_of(&d->dm.written, size);
        durable = bytes_of(&d->dm.synced, size);
    });
    EXPECT_EQ(durable, 0u);
    EXPECT_GE(written, 8ull << 20);
    // The writes handed on before the hold still end: at most the buffer pool's 8 MiB more.
    EXPECT_LE(written, 32ull << 20);
    permit_flushes(1000);
    ASSERT_EQ(finish(d.get()), DATA_MANAGER_SUCCEEDED);
}

}  // namespace
