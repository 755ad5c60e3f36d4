#include "engine/data_buffer.h"
#include "base/settings/settings.h"
#include "engine/range.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kAllocLimit = 2097152;
constexpr uint32_t kCacheLimit = 524288;

// The pool's rules with the phone's settings: classes of 1 to 5 units, a 512 KiB cache and a
// 2 MiB allocation limit (small figures make the limits quick to reach).
class DataBufferTest : public PoolsTest {
protected:
    void SetUp() override
    {
        PoolsTest::SetUp();
        settings_preset_clear();
        EXPECT_EQ(settings_preset_int("data_buffer.max_block", 5), 0);
        EXPECT_EQ(settings_preset_int("data_buffer.max_cache_buffer_size", kCacheLimit), 0);
        EXPECT_EQ(settings_preset_int("data_buffer.max_alloc_buffer_size", kAllocLimit), 0);
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(data_buffer_read_settings(), 0);
        ASSERT_EQ(data_buffer_pool_init(), 0);
    }
    void TearDown() override
    {
        for (Held& h : held)
            EXPECT_EQ(data_buffer_free(h.size, &h.buffer), 0);
        data_buffer_pool_uninit();
        range_module_uninit();
        settings_uninit();
        settings_preset_clear();
        PoolsTest::TearDown();
    }

    struct Held {
        uint32_t size;
        void* buffer;
    };
    std::vector<Held> held;

    // Takes a buffer for `size` bytes and keeps it; answers the status.
    int32_t take(uint32_t size)
    {
        void* buffer = reinterpret_cast<void*>(1);
        int32_t rc = data_buffer_alloc(&size, &buffer);
        if (rc == 0)
            held.push_back(Held{size, buffer});
        else
            EXPECT_EQ(buffer, nullptr);
        return rc;
    }
    // Gives back the buffer taken last.
    void give_back_last()
    {
        Held h = held.back();
        held.pop_back();
        ASSERT_EQ(data_buffer_free(h.size, &h.buffer), 0);
        EXPECT_EQ(h.buffer, nullptr);
    }
    uint32_t allocated() const { return data_buffer_pool()->allocated; }
};

TEST_F(DataBufferTest, SizeClasses)
{
    const struct {
        uint32_t request;
        int32_t status;
        uint32_t size;
    } cases[] = {
        {1, 0, kUnit},
        {kUnit, 0, kUnit},
        {kUnit + 1, 0, 2 * kUnit},
        {81920, 0, 5 * kUnit},
        {81921, DATA_BUFFER_BAD_SIZE, 0},  // 6 units: above the largest class
        {0, DATA_BUFFER_BAD_SIZE, 0},      // 0 units: below the smallest
        {UINT32_MAX, DATA_BUFFER_BAD_SIZE, 0},
    };
    for (const auto& c : cases) {
        uint32_t size = c.request;
        void* buffer = nullptr;
        EXPECT_EQ(data_buffer_alloc(&size, &buffer), c.status) << c.request;
        if (c.status != 0) {
            EXPECT_EQ(buffer, nullptr);
            continue;
        }
        EXPECT_EQ(size, c.size) << c.request;
        static_cast<char*>(buffer)[size - 1] = 1;  // the whole length is usable
        EXPECT_EQ(data_buffer_free(size, &buffer), 0);
    }
    void* buffer = nullptr;
    EXPECT_EQ(data_buffer_free(81921, &buffer), DATA_BUFFER_BAD_SIZE);
}

TEST_F(DataBufferTest, FreedBuffersAreReusedFromTheirOwnClass)
{
    ASSERT_EQ(take(3 * kUnit), 0);
    void* first = held.back().buffer;
    give_back_last();
    EXPECT_EQ(allocated(), 3 * kUnit);  // cached: still counted
    ASSERT_EQ(take(kUnit), 0);          // another class: a new buffer
    EXPECT_NE(held.back().buffer, first);
    ASSERT_EQ(take(2 * kUnit + 5), 0);  // rounds up to 3 units: the cached one
    EXPECT_EQ(held.back().buffer, first);
    EXPECT_EQ(held.back().size, 3 * kUnit);
    EXPECT_EQ(allocated(), 4 * kUnit);
}

TEST_F(DataBufferTest, ExhaustionAndTheCachedClass)
{
    // One cached 2-unit buffer, then 1-unit buffers up to the allocation limit.
    ASSERT_EQ(take(2 * kUnit), 0);
    give_back_last();
    while (allocated() < kAllocLimit)
        ASSERT_EQ(take(kUnit), 0);
    EXPECT_EQ(allocated(), kAllocLimit);
    EXPECT_EQ(take(kUnit), DATA_BUFFER_EXHAUSTED);      // empty class at the limit
    EXPECT_EQ(take(3 * kUnit), DATA_BUFFER_EXHAUSTED);
    EXPECT_EQ(take(2 * kUnit), 0);                      // the class with a free buffer
    EXPECT_EQ(allocated(), kAllocLimit);

    // Above the cache limit a freed buffer is released, so there is room again.
    give_back_last();
    EXPECT_EQ(allocated(), kAllocLimit - 2 * kUnit);
    EXPECT_EQ(take(kUnit), 0);
}

TEST_F(DataBufferTest, CacheLimit)
{
    for (uint32_t i = 0; i < kCacheLimit / kUnit; ++i)
        ASSERT_EQ(take(kUnit), 0);
    EXPECT_EQ(allocated(), kCacheLimit);
    give_back_last();  // at the cache limit: released
    EXPECT_EQ(allocated(), kCacheLimit - kUnit);
    give_back_last();  // below it: cached
    EXPECT_EQ(allocated(), kCacheLimit - kUnit);
}

// The most the pool can hold: the check comes before the new buffer is counted, so the last
// buffer made may pass the limit by up to four units.
TEST_F(DataBufferTest, PeakAtTheLimit)
{
    while (allocated() < kAllocLimit - kUnit)
        ASSERT_EQ(take(kUnit), 0);
    ASSERT_EQ(take(5 * kUnit), 0);
    EXPECT_EQ(allocated(), 2162688u);
    EXPECT_EQ(take(kUnit), DATA_BUFFER_EXHAUSTED);
    EXPECT_EQ(take(5 * kUnit), DATA_BUFFER_EXHAUSTED);
}

TEST_F(DataBufferTest, PagePoolRefusal)
{
    sim_heap_fail_after(0);
    uint32_t size = kUnit;
    void* buffer = nullptr;
    EXPECT_EQ(data_buffer_alloc(&size, &buffer), OUT_OF_MEMORY);
    sim_heap_fail_after(-1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(allocated(), 0u);
}

class DataBufferModule : public PoolsTest {
protected:
    void SetUp() override
    {
        PoolsTest::SetUp();
        settings_preset_clear();
    }
    void TearDown() override
    {
        data_buffer_pool_uninit();
        range_module_uninit();
        settings_uninit();
        settings_preset_clear();
        PoolsTest::TearDown();
    }
    // Starts the store with the presets, then the range module and the pool.
    int32_t start()
    {
        EXPECT_EQ(settings_init(), 0);
        EXPECT_EQ(range_module_init(), 0);
        EXPECT_EQ(data_buffer_read_settings(), 0);
        return data_buffer_pool_init();
    }
};

TEST_F(DataBufferModule, NotStarted)
{
    uint32_t size = 1;
    void* buffer = nullptr;
    EXPECT_EQ(data_buffer_alloc(&size, &buffer), -1);
    EXPECT_EQ(data_buffer_free(size, &buffer), -1);
    EXPECT_EQ(data_buffer_pool(), nullptr);
}

TEST_F(DataBufferModule, SettingsSetTheClassesAndLimits)
{
    EXPECT_EQ(settings_preset_int("data_buffer.min_block", 2), 0);
    EXPECT_EQ(settings_preset_int("data_buffer.max_block", 3), 0);
    EXPECT_EQ(settings_preset_int("data_buffer.max_alloc_buffer_size", 4 * kUnit), 0);
    EXPECT_EQ(settings_preset_int("data_buffer.max_cache_buffer_size", 0), 0);
    ASSERT_EQ(start(), 0);
    uint32_t size = kUnit;
    void* small = nullptr;
    EXPECT_EQ(data_buffer_alloc(&size, &small), DATA_BUFFER_BAD_SIZE);  // below 2 units
    size = 4 * kUnit;
    EXPECT_EQ(data_buffer_alloc(&size, &small), DATA_BUFFER_BAD_SIZE);  // above 3
    void* buffers[3] = {};
    uint32_t sizes[3] = {2 * kUnit, 3 * kUnit, 2 * kUnit};
    ASSERT_EQ(data_buffer_alloc(&sizes[0], &buffers[0]), 0);
    ASSERT_EQ(data_buffer_alloc(&sizes[1], &buffers[1]), 0);
    EXPECT_EQ(data_buffer_alloc(&sizes[2], &buffers[2]), DATA_BUFFER_EXHAUSTED);
    EXPECT_EQ(data_buffer_pool()->allocated, 5 * kUnit);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(data_buffer_free(sizes[i], &buffers[i]), 0);  // no cache: all released
    EXPECT_EQ(data_buffer_pool()->allocated, 0u);
}

TEST_F(DataBufferModule, SettingsThatMakeNoSense)
{
    const struct {
        const char* key;
        int32_t value;
    } cases[] = {
        {"data_buffer.min_block", 0},
        {"data_buffer.max_block", 0},  // below min
        {"data_buffer.max_block", 300000},  // buffers over 32 bits
        {"data_buffer.max_cache_buffer_size", -1},
        {"data_buffer.max_alloc_buffer_size", -1},
    };
    for (const auto& c : cases) {
        settings_preset_clear();
        EXPECT_EQ(settings_preset_int(c.key, c.value), 0);
        EXPECT_EQ(start(), INVALID_ARGUMENT) << c.key << " " << c.value;
        EXPECT_EQ(data_buffer_pool(), nullptr);
        range_module_uninit();
        settings_uninit();
    }
    // A unit smaller than the free-list link.
    settings_preset_clear();
    EXPECT_EQ(settings_preset_int("range.data_unit_size", 4), 0);
    EXPECT_EQ(start(), INVALID_ARGUMENT);
}

}  // namespace
