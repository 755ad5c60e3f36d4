// The data manager core without the event loop: names and their limits, sizes, blocks and
// their table, what a store refuses, hash lists from outside.
#include "base/hash/sha1.h"
#include "base/settings/settings.h"
#include "engine/data_buffer.h"
#include "engine/data_manager.h"
#include "engine/range.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;

class DataManagerCore : public PoolsTest {
protected:
    DataManager dm{};

    void SetUp() override
    {
        PoolsTest::SetUp();
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(data_manager_module_init(), 0);
        data_manager_core_init(&dm, nullptr);
    }
    void TearDown() override
    {
        data_manager_release(&dm);
        data_manager_module_uninit();
        range_module_uninit();
        settings_uninit();
        PoolsTest::TearDown();
    }
    // Stores a buffer of the range's bytes; answers the store's status (the buffer is freed on
    // refusal).
    int32_t store(uint32_t first, uint32_t count, uint32_t length)
    {
        uint32_t size = count * kUnit;
        void* buffer = nullptr;
        EXPECT_EQ(data_buffer_alloc(&size, &buffer), 0);
        Range r{first, count};
        int32_t rc = data_manager_store_data(&dm, &r, static_cast<uint8_t*>(buffer), length, size);
        if (rc != 0)
            data_buffer_free(size, &buffer);
        return rc;
    }
    // Stores the range's bytes of content.
    int32_t store_bytes(uint32_t first, uint32_t count, const std::string& content)
    {
        uint32_t size = count * kUnit;
        void* buffer = nullptr;
        EXPECT_EQ(data_buffer_alloc(&size, &buffer), 0);
        memcpy(buffer, content.data() + static_cast<size_t>(first) * kUnit, static_cast<size_t>(count) * kUnit);
        Range r{first, count};
        int32_t rc = data_manager_store_data(&dm, &r, static_cast<uint8_t*>(buffer), count * kUnit, size);
        if (rc != 0)
            data_buffer_free(size, &buffer);
        return rc;
    }
    // Bytes for `units` units that differ from unit to unit.
    static std::string pattern(uint32_t units)
    {
        std::string content(static_cast<size_t>(units) * kUnit, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + i / 251);
        return content;
    }
    // The file's size and the SHA-1 of each block of `per` units of content.
    void install_hashes(const std::string& content, uint32_t per)
    {
        uint32_t blocks = static_cast<uint32_t>(content.size() / (static_cast<size_t>(per) * kUnit));
        std::string hashes;
        for (uint32_t b = 0; b < blocks; ++b) {
            Sha1Context ctx;
            uint8_t digest[SHA1_DIGEST_BYTES];
            sha1_init(&ctx);
            sha1_update(&ctx, content.data() + static_cast<size_t>(b) * per * kUnit, static_cast<size_t>(per) * kUnit);
            sha1_final(&ctx, digest);
            hashes.append(reinterpret_cast<const char*>(digest), SHA1_DIGEST_BYTES);
        }
        ASSERT_EQ(data_manager_apply_file_size(&dm, content.size()), 0);
        ASSERT_EQ(data_manager_install_hash_list(&dm, 1, per * kUnit, blocks, reinterpret_cast<const uint8_t*>(hashes.data())), 0);
    }
    // The buffered bytes of the first `units` units (as far as they reach without a gap).
    std::string buffered_bytes(uint32_t units)
    {
        std::string out;
        data_receiver_bytes(&dm.receiver, 0, static_cast<uint64_t>(units) * kUnit, [](void* to, const uint8_t* bytes, size_t n) {
            static_cast<std::string*>(to)->append(reinterpret_cast<const char*>(bytes), n);
        }, &out);
        return out;
    }
};

TEST(DataManagerBlocks, BlockSizeFollowsTheFileSize)
{
    struct Case {
        uint64_t size;
        uint32_t block;
    };
    const Case cases[] = {
        {0, 262144},          {1, 262144},         {134217728, 262144},  {134217729, 524288},
        {268435456, 524288},  {268435457, 1048576}, {536870912, 1048576}, {536870913, 2097152},
        {1073741824, 2097152}, {2147483648, 2097152}, {1ull << 40, 2097152},
    };
    for (const Case& c : cases)
        EXPECT_EQ(data_manager_block_size_for(c.size), c.block) << c.size;
}

TEST_F(DataManagerCore, NamesAndTheirLimits)
{
    const char* text = nullptr;
    EXPECT_EQ(data_manager_get_name(&dm, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(data_manager_set_name(&dm, std::string(251, 'n').c_str()), 0);
    EXPECT_EQ(data_manager_set_name(&dm, std::string(252, 'n').c_str()), DATA_MANAGER_NAME_TOO_LONG);
    EXPECT_EQ(std::string(dm.name).size(), 251u);
    EXPECT_EQ(data_manager_set_folder(&dm, std::string(256, 'f').c_str()), DATA_MANAGER_NAME_TOO_LONG);
    EXPECT_EQ(data_manager_set_requested_name(&dm, std::string(255, 'r').c_str()), 0);
    EXPECT_EQ(data_manager_set_urls(&dm, std::string(512, 'u').c_str(), "ref"), DATA_MANAGER_NAME_TOO_LONG);
    EXPECT_EQ(data_manager_get_referer(&dm, &text), 0);  // nothing stored by the refused call
    EXPECT_EQ(data_manager_set_urls(&dm, std::string(511, 'u').c_str(), "ref"), 0);
    EXPECT_EQ(data_manager_get_referer(&dm, &text), 1);
    EXPECT_STREQ(text, "ref");

    EXPECT_EQ(data_manager_set_name(&dm, "clip.avi.kx"), 0);
    data_manager_mark_kx_ending(&dm);
    char path[DATA_MANAGER_STATE_PATH_MAX + 1];
    EXPECT_EQ(data_manager_state_path(&dm, path, sizeof path), 0);
    EXPECT_STREQ(path, "clip.avi.kx.cfg");
    EXPECT_EQ(data_manager_set_folder(&dm, "\\Storage Card\\"), 0);
    EXPECT_EQ(data_manager_state_path(&dm, path, sizeof path), 0);
    EXPECT_STREQ(path, "\\Storage Card\\clip.avi.kx.cfg");
    data_manager_strip_kx_ending(&dm);
    EXPECT_STREQ(dm.name, "clip.avi");
    EXPECT_EQ(dm.kx_ending, 0u);
}

TEST_F(DataManagerCore, SizeAndBlockTable)
{
    EXPECT_EQ(data_manager_apply_file_size(&dm, 0), DATA_MANAGER_BAD_FILE_SIZE);
    EXPECT_EQ(data_manager_apply_file_size(&dm, (uint64_t{1} << 32) * kUnit), DATA_MANAGER_BAD_FILE_SIZE);
    ASSERT_EQ(data_manager_apply_file_size(&dm, 3 * 262144 + 100), 0);
    EXPECT_EQ(dm.block_size, 262144u);
    EXPECT_EQ(dm.units_per_block, 16u);
    EXPECT_EQ(dm.block_count, 4u);
    Range last = data_manager_block_range(&dm, 3);
    EXPECT_EQ(last.first, 48u);
    EXPECT_EQ(last.count, 1u);  // 100 bytes
    EXPECT_EQ(data_manager_block_range(&dm, 4).count, 0u);

    // Same count: hashes and bits stay; another count: a clear table.
    dm.checked_bitmap[0] = 0x05;
    ASSERT_EQ(data_manager_apply_file_size(&dm, 3 * 262144 + 200), 0);
    EXPECT_EQ(dm.checked_bitmap[0], 0x05);
    ASSERT_EQ(data_manager_apply_file_size(&dm, 5 * 262144), 0);
    EXPECT_EQ(dm.block_count, 5u);
    EXPECT_EQ(dm.checked_bitmap[0], 0);

    uint8_t gcid[20];
    EXPECT_EQ(data_manager_calc_gcid(&dm, gcid), 0);  // no block checked yet
}

TEST_F(DataManagerCore, AStoreRefusesWhatDoesNotFit)
{
    ASSERT_EQ(data_manager_apply_file_size(&dm, 10 * kUnit + 5), 0);  // 11 units, the last 5 bytes
    struct Case {
        const char* what;
        uint32_t first, count, length;
        int32_t status;
    };
    const Case cases[] = {
        {"whole units", 0, 2, 2 * kUnit, 0},
        {"short of its units", 2, 2, 2 * kUnit - 1, DATA_MANAGER_LENGTH_MISFIT},
        {"the file's end", 10, 1, 5, 0},
        {"past the file's end", 10, 2, 5, DATA_MANAGER_LENGTH_MISFIT},
        {"the last unit whole", 9, 2, 2 * kUnit, DATA_MANAGER_LENGTH_MISFIT},
        {"received already", 1, 2, 2 * kUnit, DATA_MANAGER_RANGE_RECEIVED},
        {"next to it", 2, 3, 3 * kUnit, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(store(c.first, c.count, c.length), c.status) << c.what;
    EXPECT_EQ(range_list_text(&dm.receiver.received), "#####.....#");

    // Before the size is known a buffer is whole units or the short piece of one.
    DataManager unknown{};
    data_manager_core_init(&unknown, nullptr);
    Range r{0, 2};
    uint32_t size = 2 * kUnit;
    void* buffer = nullptr;
    ASSERT_EQ(data_buffer_alloc(&size, &buffer), 0);
    EXPECT_EQ(data_manager_store_data(&unknown, &r, static_cast<uint8_t*>(buffer), kUnit, size), DATA_MANAGER_LENGTH_MISFIT);
    EXPECT_EQ(data_manager_store_data(&unknown, &r, static_cast<uint8_t*>(buffer), kUnit + 1, size), 0);
    data_manager_release(&unknown);
}

TEST_F(DataManagerCore, AHashListFromOutsideIsCheckedBeforeUse)
{
    std::vector<uint8_t> hashes(20 * 4, 0xAB);
    // A block size of 0 or not a whole number of units is refused before anything divides by it.
    EXPECT_EQ(data_manager_install_hash_list(&dm, 1, 0, 4, hashes.data()), INVALID_ARGUMENT);
    EXPECT_EQ(data_manager_install_hash_list(&dm, 1, 100000, 4, hashes.data()), INVALID_ARGUMENT);
    EXPECT_EQ(data_manager_install_hash_list(&dm, 1, 262144, 4, nullptr), INVALID_ARGUMENT);
    ASSERT_EQ(data_manager_apply_file_size(&dm, 3 * 262144 + 1), 0);
    // The count must fit the size.
    EXPECT_EQ(data_manager_install_hash_list(&dm, 1, 262144, 3, hashes.data()), INVALID_ARGUMENT);
    EXPECT_EQ(data_manager_install_hash_list(&dm, 1, 524288, 4, hashes.data()), INVALID_ARGUMENT);
    EXPECT_EQ(dm.hash_list_from_hub, 0u);
    ASSERT_EQ(data_manager_install_hash_list(&dm, 9, 262144, 4, hashes.data()), 0);
    EXPECT_EQ(dm.hash_list_from_hub, 1u);
    EXPECT_EQ(dm.table_word, 9u);
    EXPECT_EQ(dm.block_hashes[79], 0xAB);
    // Another block size: the blocks follow the list.
    std::vector<uint8_t> two(40, 0xCD);
    ASSERT_EQ(data_manager_install_hash_list(&dm, 9, 524288, 2, two.data()), 0);
    EXPECT_EQ(dm.block_count, 2u);
    EXPECT_EQ(dm.units_per_block, 32u);
}

// A range dropped inside a buffer takes the buffer's end with it (it would need a second buffer):
// the blocks there lose their passed checks, so that their units are checked again when they
// come back. With checking switched off a block whole in memory counts as passed, and a buffer
// whose first block is not whole stays in memory, reaching into blocks that are.
TEST_F(DataManagerCore, ARangeDroppedInsideABufferTakesBackTheChecksOfItsEnd)
{
    constexpr uint32_t kPer = 4;
    std::string content = pattern(5 * kPer);
    install_hashes(content, kPer);
    dm.checking_enabled = 0;
    ASSERT_EQ(store_bytes(2, 12, content), 0);  // blocks 1 and 2 whole, 0 and 3 in part
    EXPECT_EQ(range_list_text(&dm.checked), "....########");
    EXPECT_EQ(range_list_text(&dm.receiver.buffered), "..############");
    Range inner{5, 2};
    data_manager_drop_range(&dm, &inner);
    EXPECT_EQ(range_list_text(&dm.receiver.received), "..###");
    EXPECT_EQ(range_list_text(&dm.checked), "");
    std::string kept;
    EXPECT_TRUE(data_receiver_bytes(&dm.receiver, 2 * kUnit, 5 * kUnit, [](void* to, const uint8_t* bytes, size_t n) {
        static_cast<std::string*>(to)->append(reinterpret_cast<const char*>(bytes), n);
    }, &kept));
    EXPECT_TRUE(kept == content.substr(2 * kUnit, 3 * kUnit));
    // They come back: checked again as they become whole.
    ASSERT_EQ(store_bytes(5, 7, content), 0);
    EXPECT_EQ(range_list_text(&dm.checked), "....########");
}

// A written block that the check queue cannot take would never be checked and the file never
// complete: the download stops as it does for a range list that cannot follow.
TEST_F(DataManagerCore, ABlockTheCheckQueueCannotTakeStopsTheDownload)
{
    int32_t status = 0;
    DataManagerEvents events{};
    events.status = [](void* user, DataManager*, int32_t code) {
        *static_cast<int32_t*>(user) = code;
    };
    events.user = &status;
    data_manager_set_events(&dm, &events);
    ASSERT_EQ(data_manager_apply_file_size(&dm, 2 * 262144), 0);
    Range all{0, 2 * 262144 / kUnit};
    ASSERT_EQ(range_list_add(&dm.written, &all, nullptr, nullptr), 0);

    List hoard;  // every list node the pool still has
    list_init(&hoard);
    sim_heap_fail_after(0);
    while (list_push_back(&hoard, &hoard) == 0) {
    }
    EXPECT_TRUE(data_manager_scan_blocks(&dm));
    sim_heap_fail_after(-1);
    list_clear(&hoard);
    EXPECT_EQ(status, DATA_MANAGER_RANGES_NO_MEMORY);
    EXPECT_EQ(dm.ranges_failed, OUT_OF_MEMORY);
}

}  // namespace
