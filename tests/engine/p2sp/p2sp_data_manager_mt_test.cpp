// The P2SP data manager on the running engine loop with its file threads: file names and their
// collisions, sizes from pipes and hubs, failed blocks charged to the right source and the
// origin-only fallback, the final verification and move, stop and resume.
#include "engine/p2sp/p2sp_data_manager.h"
#include "base/hash/sha1.h"
#include "base/settings/settings.h"
#include "base/text/string.h"
#include "engine/data_buffer.h"
#include "engine/net/resource.h"
#include "tests/engine/support/data_path_env.h"
#include "tests/engine/support/download_driver.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kBlock = 262144;
constexpr uint32_t kSeed = 5;

class P2spDataManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env.start(), 0);
        resource_init(&server_a, RESOURCE_KIND_HTTP);
        resource_init(&server_b, RESOURCE_KIND_HTTP);
        resource_init(&origin, RESOURCE_KIND_HTTP);
        make();
    }

    void TearDown() override
    {
        finish();
        env.stop();
    }

    // Stops the data manager (unless it was) and waits until it has let everything go.
    void finish()
    {
        if (!dm_)
            return;
        env.run([&] {
            if (dm_->state != DATA_MANAGER_STOPPED)
                p2sp_data_manager_stop(dm_.get());
        });
        EXPECT_TRUE(env.wait_until([&] { return dm_->release_pending == 0; }));
    }

    // A fresh data manager in the download folder.
    void make()
    {
        finish();
        dm_ = std::make_unique<P2spDataManager>();
        released_ = 0;
        file_status_ = 0;
        P2spTaskLink link{this, nullptr, nullptr, on_file_status, on_final_release};
        env.run([&] { ASSERT_EQ(p2sp_data_manager_init(dm_.get(), &link), 0); });
    }

    static void on_file_status(void* task, uint32_t status) { static_cast<P2spDataManagerTest*>(task)->file_status_ = status; }
    static void on_final_release(void* task) { ++static_cast<P2spDataManagerTest*>(task)->released_; }

    int32_t names(const char* requested, const char* origin_url = "http://127.0.0.1/")
    {
        int32_t rc = 0;
        env.run([&] {
            rc =
                p2sp_data_manager_set_names(dm_.get(), DATA_PATH_FOLDER, requested, origin_url, "");
        });
        return rc;
    }

    // Puts units [first, first + count) of the test content, one unit per buffer; corrupt spoils the
    // first byte of the first one. Runs on the engine thread.
    int32_t put(uint32_t first, uint32_t count, Resource* from, bool corrupt = false)
    {
        int32_t result = 0;
        for (uint32_t u = first; u < first + count && result == 0; ++u)
            result = put_span(u, 1, from, corrupt && u == first);
        return result;
    }

    // Puts units [first, first + count) of the test content in one buffer, as a pipe delivers
    // them; corrupt spoils its first byte. Runs on the engine thread.
    int32_t put_span(uint32_t first, uint32_t count, Resource* from, bool corrupt = false)
    {
        uint64_t start = uint64_t{first} * kUnit;
        auto length = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count} * kUnit, dm_->core.file_size - start));
        uint32_t buffer_size = length;
        void* buffer = nullptr;
        if (data_buffer_alloc(&buffer_size, &buffer) != 0)
            return -1;
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < length; ++i)
            bytes[i] = download_byte(start + i, kSeed);
        if (corrupt)
            bytes[0] ^= 0x5A;
        Range r{first, count};
        int32_t result = p2sp_data_manager_put_data(dm_.get(), &r, &buffer, length, buffer_size, from);
        EXPECT_EQ(buffer, nullptr);
        return result;
    }

    int32_t put_all(Resource* from)
    {
        int32_t rc = 0;
        env.run([&] { rc = put(0, static_cast<uint32_t>(range_bytes_to_units(dm_->core.file_size)), from); });
        return rc;
    }

    uint32_t state()
    {
        uint32_t s = 0;
        env.run([&] { s = dm_->state; });
        return s;
    }

    bool wait_state(uint32_t wanted)
    {
        return env.wait_until([&] { return dm_->state == wanted; });
    }

    int32_t hub_info(uint64_t size)
    {
        std::string hashes = download_block_hashes(size, kSeed, kBlock);
        int32_t rc = 0;
        env.run([&] {
            rc = p2sp_data_manager_set_hub_info(
                dm_.get(), 1, reinterpret_cast<const uint8_t*>(hashes.data()),
                static_cast<uint32_t>(hashes.size() / SHA1_DIGEST_BYTES), kBlock, size);
        });
        return rc;
    }

    int32_t set_size(uint64_t size)
    {
        int32_t rc = 0;
        env.run([&] { rc = p2sp_data_manager_set_file_size(dm_.get(), size); });
        return rc;
    }

    DataPathEnv env;
    std::unique_ptr<P2spDataManager> dm_;
    Resource server_a{}, server_b{}, origin{};
    std::atomic<int> released_{0};
    std::atomic<uint32_t> file_status_{0};
};

// ---- Names ---------------------------------------------------------------------------------------

TEST_F(P2spDataManagerTest, FileNames)
{
    struct Case {
        const char* name;
        const char* requested;
        const char* origin_url;
        const char* suffix;
        std::vector<const char*> existing;
        const char* chosen;  // with ".kx"; or the error as text
    } const cases[] = {
        {"a known extension is kept", "movie.avi", "http://127.0.0.1/", "mp4", {}, "movie.avi.kx"},
        {"a suffix replaces an unknown extension", "a.bin1", "http://127.0.0.1/", "mp4", {}, "a.mp4.kx"},
        {"a taken name is numbered", "a.bin1", "http://127.0.0.1/", "mp4", {"a.mp4"}, "a_1.mp4.kx"},
        {"a paused download's name counts as taken", "x.zip", "http://127.0.0.1/", "",
         {"x.zip", "x_1.zip.kx", "x_1.zip.kx.cfg"}, "x_2.zip.kx"},
        {"a data file without its state file is a leftover, not a taker", "y.zip", "http://127.0.0.1/", "",
         {"y.zip.kx"}, "y.zip.kx"},
        {"no requested name: the origin URL's", "", "http://127.0.0.1/dir/song.mp3", "", {}, "song.mp3.kx"},
        {"no name anywhere", "", "http://127.0.0.1/", "", {}, "6157"},
        {"a long name is cut to fit the folder", "", "", "", {}, ""},
        {"a long name keeps its extension", "", "", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string requested = c.requested;
        std::string expected = c.chosen;
        // "\Storage Card\" and ".kx.cfg" leave 234 bytes of a 255-byte path for the name.
        if (std::string(c.name) == "a long name is cut to fit the folder") {
            requested = std::string(250, 'n');
            expected = std::string(234, 'n') + ".kx";
        }
        if (std::string(c.name) == "a long name keeps its extension") {
            requested = std::string(240, 'n') + ".avi";
            expected = std::string(230, 'n') + ".avi.kx";
        }
        make();
        for (const char* file : c.existing)
            write_linux_file(env.card() + file, "x");
        ASSERT_EQ(names(requested.c_str(), c.origin_url), 0);
        int32_t rc = 0;
        std::string chosen;
        env.run([&] {
            rc = p2sp_data_manager_set_file_suffix(dm_.get(), c.suffix);
            if (rc == 0)
                rc = p2sp_data_manager_choose_file_name(dm_.get());
            chosen = rc == 0 ? dm_->core.name : std::to_string(rc);
        });
        EXPECT_EQ(chosen, expected);
        if (std::string(c.name).rfind("a data file without", 0) == 0) {
            EXPECT_FALSE(linux_exists(env.card() + "y.zip.kx")) << "the leftover is deleted, not kept beside";
        }
        for (const char* file : c.existing)
            std::remove((env.card() + file).c_str());
    }
    make();
    EXPECT_EQ(names(std::string(256, 'n').c_str()), DATA_MANAGER_NAME_TOO_LONG);
    FileNameKind kinds[3] = {};
    int32_t set[2] = {-1, -1};
    env.run([&] {
        kinds[0] = p2sp_data_manager_check_file_suffix(dm_.get());
        set[0] = p2sp_data_manager_set_file_suffix(dm_.get(), "avi");
        kinds[1] = p2sp_data_manager_check_file_suffix(dm_.get());
        set[1] = p2sp_data_manager_set_file_suffix(dm_.get(), "mp4");
        kinds[2] = p2sp_data_manager_check_file_suffix(dm_.get());
    });
    EXPECT_EQ(set[0], 0);
    EXPECT_EQ(set[1], 0);
    EXPECT_EQ(kinds[0], FILE_NAME_NONE);
    EXPECT_EQ(kinds[1], FILE_NAME_KNOWN_EXTENSION);
    EXPECT_EQ(kinds[2], FILE_NAME_OTHER);
}

// ---- Sizes ---------------------------------------------------------------------------------------

TEST_F(P2spDataManagerTest, SizeAcceptance)
{
    ASSERT_EQ(names("f.bin"), 0);
    EXPECT_EQ(set_size(9000), DATA_MANAGER_PIPE_SIZE_SMALL);
    env.run([&] { p2sp_data_manager_confirm_size(dm_.get()); });
    EXPECT_EQ(set_size(9000), 0);
    EXPECT_EQ(dm_->core.file_size, 9000u);
    EXPECT_EQ(set_size(0), DATA_MANAGER_BAD_FILE_SIZE);  // a known size is never given up for none

    // A server that says the file is empty before anything is known: the empty file is complete
    // at once, under its final name.
    make();
    ASSERT_EQ(names("empty.bin"), 0);
    EXPECT_EQ(set_size(0), 0);
    EXPECT_EQ(dm_->state, DATA_MANAGER_SUCCEEDED);
    EXPECT_TRUE(linux_exists(env.card() + "empty.bin"));
    EXPECT_EQ(read_linux_file(env.card() + "empty.bin"), "");
    EXPECT_FALSE(linux_exists(env.card() + "empty.bin.kx"));
    EXPECT_EQ(set_size(0), DATA_MANAGER_BAD_FILE_SIZE);  // once only
    std::remove((env.card() + "empty.bin").c_str());

    make();
    ASSERT_EQ(set_size(2000000), 0);
    EXPECT_EQ(set_size(100), DATA_MANAGER_PIPE_SIZE_CONFLICT);
    EXPECT_EQ(dm_->core.file_size, 2000000u);
    EXPECT_EQ(dm_->origin_only, 0u);
    EXPECT_EQ(set_size(2000000), 0);

    // A smaller known size gives way: the download restarts from the origin alone.
    make();
    ASSERT_EQ(names("f.bin"), 0);
    ASSERT_EQ(set_size(500000), 0);
    env.run([&] { EXPECT_EQ(put(0, 2, &server_a), 0); });
    EXPECT_EQ(set_size(100), 0);
    env.run([&] {
        EXPECT_EQ(dm_->core.file_size, 100u);
        EXPECT_EQ(dm_->origin_only, 1u);
        EXPECT_EQ(dm_->core.receiver.received.count, 0u);
        EXPECT_EQ(::set_size(&dm_->range_map.entries), 0u);
    });

    // The cid samples are fetched first: the whole file up to 61440 bytes, else three pieces.
    struct Samples {
        uint64_t size;
        const char* priority;
    } const samples[] = {
        {61440, "####"},
        {61441, "####"},  // three pieces that touch the same units
        {1048576, "##...................##.......................................##"},
    };
    for (const Samples& s : samples) {
        SCOPED_TRACE(s.size);
        make();
        env.run([&] { p2sp_data_manager_confirm_size(dm_.get()); });
        ASSERT_EQ(set_size(s.size), 0);
        EXPECT_EQ(range_list_text(&dm_->correct.priority_ranges, range_bytes_to_units(s.size)), s.priority);
    }
    // Waiting for memory reads as running.
    dm_->state = DATA_MANAGER_CHECK_NO_MEMORY;
    EXPECT_EQ(p2sp_data_manager_get_status(dm_.get()), static_cast<uint32_t>(DATA_MANAGER_RUNNING));
    dm_->state = DATA_MANAGER_CID_WAIT_MEMORY;
    EXPECT_EQ(p2sp_data_manager_get_status(dm_.get()), static_cast<uint32_t>(DATA_MANAGER_RUNNING));
    dm_->state = DATA_MANAGER_RUNNING;
}

TEST_F(P2spDataManagerTest, HubSizeConflictFallsBackToTheOrigin)
{
    ASSERT_EQ(set_size(600000), 0);
    EXPECT_EQ(hub_info(700000), DATA_MANAGER_BAD_FILE_SIZE);
    EXPECT_EQ(dm_->origin_only, 1u);
    EXPECT_EQ(dm_->core.file_size, 600000u);
    make();
    ASSERT_EQ(hub_info(600000), 0);
    EXPECT_EQ(dm_->core.file_size, 600000u);
    EXPECT_TRUE(p2sp_data_manager_hashes_known(dm_.get()));
    EXPECT_EQ(dm_->correct.priority_ranges.count, 0u);
}

// ---- A download to its end -----------------------------------------------------------------------

TEST_F(P2spDataManagerTest, FinalVerificationAndMove)
{
    struct Case {
        const char* name;
        bool wrong_cid;
        uint32_t state;
    } const cases[] = {
        {"verified and moved", false, DATA_MANAGER_SUCCEEDED},
        {"a cid that differs fails the download", true, DATA_MANAGER_CID_DIFFERS},
    };
    const uint64_t size = 700000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        ASSERT_EQ(names("f.bin"), 0);
        ASSERT_EQ(set_size(size), 0);
        if (c.wrong_cid) {
            uint8_t cid[SHA1_DIGEST_BYTES] = {1};
            env.run([&] { p2sp_data_manager_set_cid(dm_.get(), cid); });
        }
        ASSERT_EQ(put_all(&server_a), 0);
        ASSERT_TRUE(wait_state(c.state)) << state();
        EXPECT_EQ(file_status_, 1u);
        uint64_t servers = 0, peers = 0, tcp = 0;
        p2sp_data_manager_get_byte_counts(dm_.get(), &servers, &peers, &tcp);
        EXPECT_EQ(servers, size);
        if (c.state == DATA_MANAGER_SUCCEEDED) {
            EXPECT_EQ(read_linux_file(env.card() + "f.bin"), download_content(size, kSeed));
            EXPECT_FALSE(linux_exists(env.card() + "f.bin.kx"));
            EXPECT_FALSE(linux_exists(env.card() + "f.bin.kx.cfg"));
            EXPECT_STREQ(dm_->core.name, "f.bin");
            EXPECT_EQ(p2sp_data_manager_get_progress(dm_.get()), 100u);
            uint8_t cid[SHA1_DIGEST_BYTES];
            EXPECT_TRUE(p2sp_data_manager_get_cid(dm_.get(), cid));
        } else {
            EXPECT_FALSE(linux_exists(env.card() + "f.bin"));
        }
        env.run([&] { p2sp_data_manager_stop(dm_.get()); });
        ASSERT_TRUE(env.wait_until([&] { return released_ == 1; }));
        if (c.state == DATA_MANAGER_SUCCEEDED)
            std::remove((env.card() + "f.bin").c_str());
    }
}

// A source without ranges reads the file from its start in buffers of 16 units, past the tail
// and samples other sources delivered first: each buffer keeps the units not yet received (a
// run at its front, runs after a hole, a run before the received tail), so the file completes.
TEST_F(P2spDataManagerTest, ABufferOverUnitsReceivedMeanwhileKeepsTheOthers)
{
    const uint64_t size = 700000;  // 43 units, the last one partial
    const uint64_t tail = size - 42 * uint64_t{kUnit};
    ASSERT_EQ(names("f.bin"), 0);
    ASSERT_EQ(set_size(size), 0);
    env.run([&] {
        EXPECT_EQ(put(42, 1, &server_a), 0);
        EXPECT_EQ(put(20, 1, &server_a), 0);
        EXPECT_EQ(put(24, 2, &server_a), 0);
        EXPECT_EQ(put_span(0, 16, &origin), 0);
        EXPECT_EQ(put_span(16, 16, &origin), 0);
        EXPECT_EQ(put_span(32, 11, &origin), 0);
    });
    ASSERT_TRUE(wait_state(DATA_MANAGER_SUCCEEDED)) << state();
    EXPECT_EQ(read_linux_file(env.card() + "f.bin"), download_content(size, kSeed));
    uint64_t servers = 0, peers = 0, tcp = 0;
    p2sp_data_manager_get_byte_counts(dm_.get(), &servers, &peers, &tcp);
    EXPECT_EQ(servers, size);  // every unit counted once
    uint64_t discarded = 0;
    env.run([&] { discarded = dm_->core.stats.value[DATA_STAT_DISCARDED_BYTES]; });
    EXPECT_EQ(discarded, 3 * uint64_t{kUnit} + tail);  // units 20, 24, 25 and the tail came twice
    env.run([&] { p2sp_data_manager_stop(dm_.get()); });
    ASSERT_TRUE(env.wait_until([&] { return released_ == 1; }));
}

TEST_F(P2spDataManagerTest, FailedBlockIsChargedToItsSupplier)
{
    const uint64_t size = 3 * kBlock;
    ASSERT_EQ(names("f.bin"), 0);
    ASSERT_EQ(hub_info(size), 0);
    env.run([&] {
        EXPECT_EQ(put(0, 16, &server_a, true), 0);  // block 0 from A, spoiled
        EXPECT_EQ(put(16, 32, &server_b), 0);       // blocks 1 and 2 from B
    });
    ASSERT_TRUE(env.wait_until([&] { return list_size(&dm_->correct.error_blocks) == 1; }));
    env.run([&] {
        EXPECT_EQ(server_a.corrected_blocks, 1u);
        EXPECT_EQ(server_b.corrected_blocks, 0u);
        EXPECT_EQ(dm_->core.stats.value[P2SP_STAT_WASTED_SERVER], uint64_t{kBlock});
        auto* block = static_cast<ErrorBlock*>(list_first(&dm_->correct.error_blocks)->data);
        EXPECT_EQ(block->range.first, 0u);
        EXPECT_EQ(block->range.count, 16u);
        Range first{0, 1};
        EXPECT_EQ(range_list_overlaps(&dm_->core.receiver.received, &first), 0);
        // The dispatcher sees the block as an error block and as still needed.
        DispatcherSource s;
        p2sp_data_manager_source(dm_.get(), &s);
        List* blocks = nullptr;
        s.error_blocks(s.context, &blocks);
        EXPECT_EQ(blocks, &dm_->correct.error_blocks);
        RangeList needed;
        range_list_init(&needed);
        s.ranges_to_dispatch(s.context, &needed);
        EXPECT_EQ(range_list_text(&needed, 48), std::string(16, '#') + std::string(32, '.'));
        range_list_clear(&needed);
        // Fetched again from B, it passes and the error block goes.
        EXPECT_EQ(put(0, 16, &server_b), 0);
    });
    ASSERT_TRUE(wait_state(DATA_MANAGER_SUCCEEDED)) << state();
    EXPECT_EQ(list_size(&dm_->correct.error_blocks), 0u);
    EXPECT_EQ(read_linux_file(env.card() + "f.bin"), download_content(size, kSeed));
}

TEST_F(P2spDataManagerTest, BlockOnlyTheOriginSuppliedFallsBackToTheOrigin)
{
    const uint64_t size = 3 * kBlock;
    ASSERT_EQ(names("f.bin"), 0);
    env.run([&] { p2sp_data_manager_set_origin(dm_.get(), &origin); });
    ASSERT_EQ(hub_info(size), 0);
    env.run([&] {
        EXPECT_EQ(put(32, 8, &origin), 0);         // half of block 2 from the origin: buffered
        EXPECT_EQ(put(16, 16, &server_a), 0);      // block 1 from A, good
        EXPECT_EQ(put(0, 16, &origin, true), 0);   // block 0 from the origin alone, spoiled
    });
    ASSERT_TRUE(env.wait_until([&] { return dm_->origin_only == 1; }));
    env.run([&] {
        // Only what the origin supplied stays; nothing is marked written that was not.
        RangeList from_origin;
        range_list_init(&from_origin);
        EXPECT_EQ(resource_range_map_copy(&dm_->range_map, &origin, &from_origin), 0);
        EXPECT_EQ(range_list_contains_list(&from_origin, &dm_->core.written), 1);
        range_list_clear(&from_origin);
        // Checked blocks have left the resource map: what the origin supplied and is not settled
        // stays, still buffered.
        std::string expected = std::string(32, '.') + std::string(8, '#') + std::string(8, '.');
        EXPECT_EQ(range_list_text(&dm_->core.receiver.received, 48), expected);
        EXPECT_EQ(range_list_text(&dm_->core.receiver.buffered, 48), expected);
        EXPECT_EQ(list_size(&dm_->correct.error_blocks), 0u);
        EXPECT_EQ(dm_->core.hash_list_from_hub, 0u);
        // Data from others is discarded from now on.
        uint64_t discarded = dm_->core.stats.value[DATA_STAT_DISCARDED_BYTES];
        EXPECT_EQ(put(16, 1, &server_a), 0);
        EXPECT_EQ(dm_->core.stats.value[DATA_STAT_DISCARDED_BYTES], discarded + kUnit);
        EXPECT_EQ(put(0, 32, &origin), 0);
        EXPECT_EQ(put(40, 8, &origin), 0);
    });
    ASSERT_TRUE(wait_state(DATA_MANAGER_SUCCEEDED)) << state();
    EXPECT_EQ(read_linux_file(env.card() + "f.bin"), download_content(size, kSeed));
}

TEST_F(P2spDataManagerTest, UncorrectableBlockFailsTheDownload)
{
    const uint64_t size = 2 * kBlock;
    ASSERT_EQ(names("f.bin"), 0);
    ASSERT_EQ(hub_info(size), 0);
    env.run([&] {
        List none;
        list_init(&none);
        Range block{0, 16};
        // The block failed before, as often as allowed.
        EXPECT_EQ(correct_manager_report(&dm_->correct, &block, &none), CORRECT_REFETCH);
        RangeList exhausted;
        range_list_init(&exhausted);
        EXPECT_EQ(range_list_add(&exhausted, &block, nullptr, nullptr), 0);
        correct_manager_exhaust(&dm_->correct, &exhausted);
        range_list_clear(&exhausted);
        EXPECT_EQ(put(0, 16, &server_a, true), 0);
    });
    ASSERT_TRUE(wait_state(DATA_MANAGER_BLOCK_UNCORRECTABLE)) << state();
}

// ---- Stop and resume -----------------------------------------------------------------------------

TEST_F(P2spDataManagerTest, StopStateFileAndResume)
{
    const uint64_t size = 1000000;
    const uint32_t units = static_cast<uint32_t>(range_bytes_to_units(size));
    ASSERT_EQ(names("f.bin"), 0);
    ASSERT_EQ(set_size(size), 0);
    env.run([&] {
        EXPECT_EQ(put(0, 20, &server_a), 0);
        (void)data_manager_flush(
            &dm_->core,
            true);  // written now (or once the open is done) rather than at 128 buffered units
    });
    ASSERT_TRUE(env.wait_until([&] { return range_list_total(&dm_->core.written) == 20; }));
    env.run([&] { p2sp_data_manager_stop(dm_.get()); });
    ASSERT_TRUE(env.wait_until([&] { return released_ == 1; }));
    EXPECT_EQ(dm_->state, static_cast<uint32_t>(DATA_MANAGER_STOPPED));
    EXPECT_TRUE(linux_exists(env.card() + "f.bin.kx"));
    ASSERT_TRUE(linux_exists(env.card() + "f.bin.kx.cfg"));
    // Data arriving after the stop is discarded.
    env.run([&] {
        uint64_t discarded = dm_->core.stats.value[DATA_STAT_DISCARDED_BYTES];
        dm_->core.file_size = size;
        EXPECT_EQ(put(30, 1, &server_a), 0);
        EXPECT_EQ(dm_->core.stats.value[DATA_STAT_DISCARDED_BYTES], discarded + kUnit);
        dm_->core.file_size = 0;
    });

    make();
    int32_t rc = 0;
    std::string cfg = std::string(DATA_PATH_FOLDER) + "f.bin.kx.cfg";
    env.run([&] {
        rc = p2sp_data_manager_resume(dm_.get(),
                                      (std::string(DATA_PATH_FOLDER) + "g.bin.kx.cfg").c_str());
    });
    EXPECT_EQ(rc, DATA_MANAGER_RESUME_FAILED);
    env.run([&] { rc = p2sp_data_manager_resume(dm_.get(), cfg.c_str()); });
    ASSERT_EQ(rc, 0);
    env.run([&] {
        EXPECT_EQ(dm_->core.file_size, size);
        EXPECT_EQ(range_list_text(&dm_->core.written, units), std::string(20, '#') + std::string(units - 20, '.'));
        EXPECT_EQ(p2sp_data_manager_get_written_bytes(dm_.get()), 20u * kUnit);
        EXPECT_EQ(p2sp_data_manager_get_progress(dm_.get()), 20u * kUnit * 100 / size);
        EXPECT_EQ(put(20, units - 20, &server_b), 0);
    });
    ASSERT_TRUE(wait_state(DATA_MANAGER_SUCCEEDED)) << state();
    EXPECT_EQ(read_linux_file(env.card() + "f.bin"), download_content(size, kSeed));
}

}  // namespace
