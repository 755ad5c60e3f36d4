#include "base/memory/chunks.h"
#include "base/status.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;  // the range unit: 128 units per chunk

class Chunks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(chunk_arena_init(&arena, kUnit)); }
    void TearDown() override
    {
        sim_heap_fail_after(-1);
        chunk_arena_uninit(&arena);
    }

    void* take(uint32_t n)
    {
        void* p = nullptr;
        EXPECT_EQ(chunk_take(&arena, n, &p), 0) << n;
        return p;
    }

    ChunkArena arena{};
};

TEST(ChunkArenaInit, UnitsThatDoNotFitAreRefused)
{
    struct Case {
        uint32_t unit;
        bool usable;
    } cases[] = {
        {16384, true},   // 128 units
        {8192, true},    // 256 units: the most the bitmap holds
        {4096, false},   // 512 units
        {0, false},
        {3000, false},   // does not divide a chunk
        {CHUNK_BYTES, true},
    };
    for (const Case& c : cases) {
        ChunkArena arena{};
        EXPECT_EQ(chunk_arena_init(&arena, c.unit), c.usable) << c.unit;
        void* p = nullptr;
        EXPECT_EQ(chunk_take(&arena, 1, &p) == 0, c.usable) << c.unit;
        if (p != nullptr) {
            EXPECT_TRUE(chunk_give(&arena, p, 1));
        }
        chunk_arena_uninit(&arena);
    }
}

// Eight buffers of 256 KiB fill a chunk exactly and lie at 2 MiB alignment; the ninth opens a
// second chunk; a block given back is the first fit for the next taker of its size.
TEST_F(Chunks, BlocksPackTheChunkAndComeBackInPlace)
{
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 9; ++i)
        blocks.push_back(static_cast<uint8_t*>(take(16)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[0]) % CHUNK_BYTES, 0u);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(blocks[i], blocks[0] + static_cast<size_t>(i) * 16 * kUnit);
    EXPECT_EQ(arena.count, 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[8]) % CHUNK_BYTES, 0u);
    // The memory is usable to its last byte.
    std::memset(blocks[7], 0xA5, 16 * kUnit);
    EXPECT_EQ(blocks[7][16 * kUnit - 1], 0xA5);

    ASSERT_TRUE(chunk_give(&arena, blocks[3], 16));
    EXPECT_EQ(take(5), blocks[3]);                               // first fit, lowest chunk
    EXPECT_EQ(take(11), blocks[3] + static_cast<size_t>(5) * kUnit);  // the rest of the hole
    EXPECT_EQ(static_cast<uint8_t*>(take(1)), blocks[8] + 16 * kUnit);  // the first chunk is full
}

TEST_F(Chunks, AnEmptiedChunkIsUnmappedAndTheOthersKeepTheirOrder)
{
    void* a = take(128);  // a whole chunk
    void* b = take(1);
    void* c = take(1);
    EXPECT_EQ(arena.count, 2u);
    EXPECT_TRUE(chunk_give(&arena, a, 128));
    EXPECT_EQ(arena.count, 1u);
    EXPECT_FALSE(chunk_owns(&arena, a));
    EXPECT_TRUE(chunk_owns(&arena, b));
    EXPECT_TRUE(chunk_give(&arena, b, 1));
    EXPECT_EQ(take(1), b);  // the remaining chunk serves first
    EXPECT_TRUE(chunk_give(&arena, b, 1));
    EXPECT_TRUE(chunk_give(&arena, c, 1));
    EXPECT_EQ(arena.count, 0u);
}

TEST_F(Chunks, WrongBlocksAndSizesAreRefused)
{
    uint8_t* a = static_cast<uint8_t*>(take(4));
    int outside = 0;
    EXPECT_FALSE(chunk_give(&arena, &outside, 1));           // not the arena's
    EXPECT_FALSE(chunk_give(&arena, a + 100, 1));             // not at a unit
    EXPECT_FALSE(chunk_give(&arena, a + 127 * kUnit, 2));     // past the chunk's end
    EXPECT_FALSE(chunk_give(&arena, a, 0));
    EXPECT_FALSE(chunk_give(&arena, a, 5));                   // more units than it was taken with
    void* b = take(1);
    ASSERT_TRUE(chunk_give(&arena, b, 1));
    EXPECT_FALSE(chunk_give(&arena, b, 1));                   // given twice
    EXPECT_EQ(arena.records[0].used, 4u);                     // a is untouched
    void* p = &outside;
    EXPECT_EQ(chunk_take(&arena, 0, &p), INVALID_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(chunk_take(&arena, 129, &p), INVALID_ARGUMENT);
    EXPECT_TRUE(chunk_give(&arena, a, 4));
}

// A new chunk is a heap request for the failure injection: refused, nothing changes; a block
// that fits a chunk already mapped needs none.
TEST_F(Chunks, ARefusedChunkLeavesTheArenaAsItWas)
{
    void* a = take(120);
    sim_heap_fail_after(0);
    void* p = nullptr;
    EXPECT_EQ(chunk_take(&arena, 16, &p), OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(arena.count, 1u);
    EXPECT_EQ(chunk_take(&arena, 8, &p), 0);
    sim_heap_fail_after(-1);
    EXPECT_TRUE(chunk_give(&arena, p, 8));
    EXPECT_TRUE(chunk_give(&arena, a, 120));
}

}  // namespace
