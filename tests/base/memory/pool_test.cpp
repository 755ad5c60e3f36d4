/*
 * Checks the memory pool from its size classes and layout up to the two global sides. Most tests
 * build a small private pool with chosen block counts, then follow requests through the order the
 * pool tries: the class's free list, carving fresh memory, a larger class, and finally the heap.
 * They read the pool's own pointers and lists to see where a block came from and where a free put
 * it. The last tests use the global engine and UI pools, so they must leave those unbuilt and the
 * heap hooks reset.
 */
#include "base/memory/heap.h"
#include "base/memory/pool.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

const PoolHeap kHeap = {vz_heap_alloc, vz_heap_free};

// Walks a class's free list. Each free block holds, in its first four bytes, the offset of the
// next one from the pool's start; this just fits the 4-byte class. Offset 0 is the pool header and
// can never be a block, so it ends the list.
size_t list_length(MemPool* pool, uint32_t k)
{
    size_t n = 0;
    for (uint32_t off = pool->class_table[k]; off != 0; ++n) {
        uint8_t* block = reinterpret_cast<uint8_t*>(pool) + off;
        std::memcpy(&off, block, sizeof off);
    }
    return n;
}

bool inside(MemPool* pool, const void* p)
{
    // Heap blocks are unrelated to the pool's memory, and a plain < between such pointers has no
    // defined order; std::less gives one. pool_end itself is outside.
    std::less<const void*> below;
    return !below(p, pool) && below(p, pool->pool_end);
}

struct Counts {
    std::vector<uint16_t> v = std::vector<uint16_t>(POOL_CLASS_COUNT, 0);
    // Returns the object so that a test can chain calls, as in Counts().set(0, 1024).set(1, 512).
    Counts& set(uint32_t k, uint16_t c)
    {
        v[k] = c;
        return *this;
    }
};

// A pool built for one test and released after it.
struct TestPool {
    MemPool* pool = nullptr;
    int32_t rc;
    // counts.v needs at least class_count entries, since pool_build gets only a bare pointer. The
    // result is kept in rc rather than asserted, so tests can also examine failed builds, where
    // pool stays null.
    TestPool(uint32_t pages, const Counts& counts, uint32_t class_count = POOL_CLASS_COUNT)
    {
        rc = pool_build(&kHeap, pages, class_count, counts.v.data(), &pool);
    }
    ~TestPool() { pool_release(pool); }
};

}  // namespace

TEST(PoolClasses, RequestSizesMapToPowerOfTwoClasses)
{
    // A request is rounded up to the next class: 4 bytes fit class 0, 5 bytes already need the 8
    // bytes of class 1.
    struct {
        size_t n;
        uint32_t k;
    } cases[] = {{1, 0}, {4, 0}, {5, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {64, 4}, {65, 5},
                 {1024, 8}, {1025, 9}, {2048, 9}, {2049, 10}, {4095, 10}};
    for (auto c : cases)
        EXPECT_EQ(pool_class_of(c.n), c.k) << c.n;
    // Sizes double up to class 10 (4 << k); from there each class adds one page, k - 9 pages in
    // all. Class 12 is 3 pages and class 521 is 512.
    EXPECT_EQ(pool_class_size(0), 4u);
    EXPECT_EQ(pool_class_size(9), 2048u);
    EXPECT_EQ(pool_class_size(10), 4096u);
    EXPECT_EQ(pool_class_size(11), 8192u);
    EXPECT_EQ(pool_class_size(12), 12288u);
    EXPECT_EQ(pool_class_size(521), 512u * 4096u);
}

TEST(PoolBuild, RefusesBadFigures)
{
    // The figures sit just past a limit. In the large-class case, three pages less the header
    // leave 8192 bytes, which two 4096-byte blocks would fill without the word in front of them.
    // In the last case, 1100 offsets of 4 bytes take 4400 bytes, more than the 4096-byte header
    // page.
    struct {
        const char* what;
        uint32_t pages;
        Counts counts;
        uint32_t class_count;
        int32_t rc;
    } cases[] = {
        {"one page", 1, Counts(), POOL_CLASS_COUNT, TOO_FEW_MPAGE},
        {"class under one page (512 x 4 bytes)", 4, Counts().set(0, 512), POOL_CLASS_COUNT, INVALID_SSLAB_SIZE},
        {"class of 2048 bytes under one page", 4, Counts().set(1, 256), POOL_CLASS_COUNT, INVALID_SSLAB_SIZE},
        {"small class larger than the pool", 2, Counts().set(3, 2048), POOL_CLASS_COUNT, OUT_OF_MEMORY},
        {"large class larger than the pool", 3, Counts().set(10, 2), POOL_CLASS_COUNT, OUT_OF_MEMORY},
        {"class table beyond the header page", 4, Counts(), 1100, OUT_OF_MEMORY},
    };
    for (auto& c : cases) {
        // The 1100-class case needs a longer array than Counts makes by default.
        c.counts.v.resize(c.class_count, 0);
        TestPool p(c.pages, c.counts, c.class_count);
        EXPECT_EQ(p.rc, c.rc) << c.what;
        EXPECT_EQ(p.pool, nullptr) << c.what;
    }
    // The next heap request fails, which here is the one for the pool itself. Injection is
    // switched off before the check so that it cannot reach later tests.
    sim_heap_fail_after(0);
    TestPool refused(4, Counts());
    sim_heap_fail_after(-1);
    EXPECT_EQ(refused.rc, OUT_OF_MEMORY);
}

TEST(PoolBuild, EngineAndUiFiguresLayOutWholeUnits)
{
    struct {
        const char* side;
        uint32_t pages;
        std::vector<uint16_t> counts;
        // Units are the sum of count times block size, divided by 4096. Engine: 4 + 4 + 16 + 64 +
        // 4 + 16 + 32 + 64 + 32 + 64 = 300 KiB, which makes 75; the UI counts add up to 124 KiB,
        // which makes 31.
        size_t units;
    } sides[] = {
        {"engine", POOL_ENGINE_PAGES, {1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32}, 75},
        {"ui", POOL_UI_PAGES, {1024, 512, 1024, 1024, 64, 128, 64, 32, 16, 0}, 31},
    };
    for (auto& s : sides) {
        Counts counts;
        for (uint32_t k = 0; k < s.counts.size(); ++k)
            counts.set(k, s.counts[k]);
        TestPool p(s.pages, counts);
        ASSERT_EQ(p.rc, 0) << s.side;
        MemPool* pool = p.pool;
        auto* base = reinterpret_cast<uint8_t*>(pool);
        EXPECT_EQ(pool->class_area_start, base + 4096) << s.side;
        EXPECT_EQ(pool->class_area_end, pool->class_area_start + s.units * POOL_UNIT_SIZE) << s.side;
        EXPECT_EQ(pool->large_class_start, pool->class_area_end) << s.side;
        EXPECT_EQ(pool->carve_ptr, pool->class_area_end) << s.side;
        EXPECT_EQ(pool->carve_limit, base + s.pages * 4096) << s.side;
        EXPECT_LE(pool->class_table_end, base + 4096) << s.side;
        for (uint32_t k = 0; k < s.counts.size(); ++k)
            EXPECT_EQ(list_length(pool, k), s.counts[k]) << s.side << " class " << k;
        // Every block of class 1 and up is 8-aligned and all blocks of a class are distinct.
        for (uint32_t k = 1; k < s.counts.size(); ++k) {
            for (size_t i = 0; i < s.counts[k]; ++i) {
                void* b = nullptr;
                ASSERT_EQ(pool_take_class(pool, k, &b), 0);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
                EXPECT_TRUE(b >= static_cast<void*>(pool->class_area_start) && b < static_cast<void*>(pool->class_area_end));
            }
            // Taking exactly the built number of blocks empties the list without carving. The
            // blocks are not given back; the whole pool is released at the end of the pass.
            EXPECT_EQ(pool->class_table[k], 0u);
        }
    }
}

TEST(PoolAlloc, ZeroBytesGivesNullAndNullFreesHarmlessly)
{
    TestPool p(4, Counts().set(3, 128));
    // Starts as a non-null value, so the null seen afterwards must have been written by the call.
    void* b = reinterpret_cast<void*>(1);
    EXPECT_EQ(pool_alloc_in(p.pool, 0, &b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pool_free_in(p.pool, nullptr), 0);
    EXPECT_EQ(list_length(p.pool, 3), 128u);
}

TEST(PoolAlloc, FourKilobytesAndMoreGoToTheHeap)
{
    // Class 10 has two free 4096-byte blocks, yet requests of 4096 bytes and up bypass them: its
    // list and the carve pointer must end unchanged.
    TestPool p(8, Counts().set(10, 2));
    uint8_t* carve = p.pool->carve_ptr;
    for (size_t n : {4096u, 4097u, 100000u}) {
        void* b = nullptr;
        ASSERT_EQ(pool_alloc_in(p.pool, n, &b), 0);
        EXPECT_FALSE(inside(p.pool, b)) << n;
        std::memset(b, 0xAB, n);  // the whole request is usable (ASan checks the bounds)
        EXPECT_EQ(pool_free_in(p.pool, b), 0);
    }
    EXPECT_EQ(list_length(p.pool, 10), 2u);
    EXPECT_EQ(p.pool->carve_ptr, carve);

    // A refused heap request is reported and clears the out pointer; the pool does not step in
    // with its own memory.
    sim_heap_fail_after(0);
    void* b = reinterpret_cast<void*>(1);
    EXPECT_EQ(pool_alloc_in(p.pool, 5000, &b), OUT_OF_MEMORY);
    sim_heap_fail_after(-1);
    EXPECT_EQ(b, nullptr);
}

TEST(PoolAlloc, FourBytesComeFromTheEightByteClassWhenClassZeroIsEmpty)
{
    // 1024 blocks of 4 bytes and 512 of 8 bytes fill one unit each, so class 1's unit directly
    // follows class 0's.
    TestPool p(4, Counts().set(0, 1024).set(1, 512));
    std::vector<void*> zero;
    for (int i = 0; i < 1024; ++i) {
        void* b = nullptr;
        ASSERT_EQ(pool_alloc_in(p.pool, 4, &b), 0);
        zero.push_back(b);
    }
    ASSERT_EQ(p.pool->class_table[0], 0u);
    uint8_t* unit1 = p.pool->class_area_start + POOL_UNIT_SIZE;  // class 1's unit

    void* b = nullptr;
    ASSERT_EQ(pool_alloc_in(p.pool, 4, &b), 0);
    EXPECT_GE(static_cast<uint8_t*>(b), unit1 + POOL_BACK_WORD);
    EXPECT_LT(static_cast<uint8_t*>(b), unit1 + POOL_UNIT_SIZE);
    EXPECT_EQ(list_length(p.pool, 1), 511u);
    EXPECT_EQ(p.pool->carve_ptr, p.pool->class_area_end);  // nothing carved

    // The free call gets no size. The block goes back to the class whose unit it lies in, class 1,
    // although 4 bytes were asked for.
    EXPECT_EQ(pool_free_in(p.pool, b), 0);
    EXPECT_EQ(list_length(p.pool, 1), 512u);
    EXPECT_EQ(list_length(p.pool, 0), 0u);
    for (void* z : zero)
        EXPECT_EQ(pool_free_in(p.pool, z), 0);
    EXPECT_EQ(list_length(p.pool, 0), 1024u);
}

TEST(PoolAlloc, CarvesWhenClassesAreEmptyAndGivesTheLastCarveBack)
{
    TestPool p(4, Counts());
    MemPool* pool = p.pool;
    uint8_t* start = pool->carve_ptr;
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(pool_alloc_in(pool, 12, &a), 0);  // class 2, 16 bytes: 8 + 16 per carve
    ASSERT_EQ(pool_alloc_in(pool, 3, &b), 0);   // class 0, 4 bytes: carved in an 8-byte step
    ASSERT_EQ(pool_alloc_in(pool, 16, &c), 0);
    // Each carve puts an 8-byte word in front of its block. The steps cover bytes 0 to 24, 24 to
    // 40 and 40 to 64 from start, so the blocks begin at 8, 32 and 48.
    EXPECT_EQ(a, start + 8);
    EXPECT_EQ(b, start + 24 + 8);
    EXPECT_EQ(c, start + 24 + 16 + 8);
    EXPECT_EQ(pool->carve_ptr, start + 24 + 16 + 24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);

    // An older carve goes on its class's list; the newest moves the carve pointer back.
    EXPECT_EQ(pool_free_in(pool, a), 0);
    EXPECT_EQ(list_length(pool, 2), 1u);
    EXPECT_EQ(pool_free_in(pool, c), 0);
    EXPECT_EQ(pool->carve_ptr, start + 24 + 16);
    EXPECT_EQ(list_length(pool, 2), 1u);

    // The listed block is reused before carving again.
    void* d = nullptr;
    ASSERT_EQ(pool_alloc_in(pool, 16, &d), 0);
    EXPECT_EQ(d, a);
    // With c gone, b is the newest carve, so its 16-byte step is taken back too.
    EXPECT_EQ(pool_free_in(pool, b), 0);
    EXPECT_EQ(pool->carve_ptr, start + 24);
    EXPECT_EQ(pool_free_in(pool, d), 0);
}

TEST(PoolAlloc, ExhaustedCarvingFallsBackToLargeClassesThenTheHeap)
{
    // One pre-built block of class 11 (8192 bytes); 2048-byte requests carve until the carving
    // area is used up, then take the class-11 block, then go to the heap.
    TestPool p(4, Counts().set(11, 1));
    MemPool* pool = p.pool;
    std::vector<void*> carved;
    size_t room = static_cast<size_t>(pool->carve_limit - pool->carve_ptr);
    for (;;) {
        void* b = nullptr;
        if (pool_take_class(pool, 9, &b) != 0)
            break;
        carved.push_back(b);
        if (b == static_cast<void*>(pool->large_class_start + POOL_BACK_WORD))
            break;  // the large block was handed out once carving ran dry
    }
    ASSERT_FALSE(carved.empty());
    EXPECT_EQ(carved.back(), static_cast<void*>(pool->large_class_start + POOL_BACK_WORD));
    // The last entry is the large block, hence size - 1. A carve takes 2056 bytes and must end
    // before the limit, not on it: a room of exactly 2056 gives 2055 / 2056 = 0 carves.
    EXPECT_EQ(carved.size() - 1, (room - 1) / (8 + 2048));
    void* none = nullptr;
    // pool_take_class stops at the pool's own memory; the step to the heap belongs to
    // pool_alloc_in.
    EXPECT_EQ(pool_take_class(pool, 9, &none), OUT_OF_MEMORY);

    // alloc goes to the heap once the pool cannot serve the class.
    void* h = nullptr;
    ASSERT_EQ(pool_alloc_in(pool, 2000, &h), 0);
    EXPECT_FALSE(inside(pool, h));
    EXPECT_EQ(pool_free_in(pool, h), 0);

    // The large block goes back to class 11, not to class 9.
    EXPECT_EQ(pool_free_in(pool, carved.back()), 0);
    EXPECT_EQ(list_length(pool, 11), 1u);
    carved.pop_back();
    // Newest first, so each block is the last carve when it is freed and moves the pointer back.
    // Oldest first would put the earlier ones on class 9's list instead.
    for (auto it = carved.rbegin(); it != carved.rend(); ++it)
        EXPECT_EQ(pool_free_in(pool, *it), 0);
    EXPECT_EQ(pool->carve_ptr, pool->class_area_end);
}

TEST(PoolAlloc, ClassBeyondTheClassCountIsRefused)
{
    Counts counts;
    counts.v.resize(3);
    // Three classes end at 16 bytes. A 17-byte request needs class 3, which this pool lacks, and
    // fails outright instead of going to the heap as an exhausted class does.
    TestPool p(4, counts, 3);
    ASSERT_EQ(p.rc, 0);
    void* b = nullptr;
    EXPECT_EQ(pool_alloc_in(p.pool, 16, &b), 0);  // class 2
    EXPECT_EQ(pool_alloc_in(p.pool, 17, &b), OUT_OF_MEMORY);
    EXPECT_EQ(b, nullptr);
}

TEST(PoolFree, BlocksInTheHeaderPageOrSlabAreaAreRefused)
{
    TestPool p(4, Counts());
    MemPool* pool = p.pool;
    uint8_t* header_page = reinterpret_cast<uint8_t*>(pool) + 100;
    EXPECT_EQ(pool_free_in(pool, header_page), INVALID_MEMORY);
    // Lowering the limit by a page leaves a stretch inside the pool that is no longer carving
    // area; an address there must be refused as well.
    pool->carve_limit -= 4096;  // as a UI-side slab would
    EXPECT_EQ(pool_free_in(pool, pool->carve_limit + 64), INVALID_MEMORY);
}

TEST(PoolSides, EngineHeapGoesThroughTheHostHooksUiHeapDoesNot)
{
    // Static because the hooks are plain function pointers, so their lambdas cannot capture. The
    // reset below covers repeated runs in one process.
    static int allocs = 0;
    static int frees = 0;
    allocs = frees = 0;
    vz_heap_set_hooks(
        [](size_t n, void** out) -> int32_t {
            ++allocs;
            return vz_heap_alloc(n, out);
        },
        [](void* block) -> int32_t {
            ++frees;
            return vz_heap_free(block);
        });
    ASSERT_EQ(pool_init(), 0);  // the pool block itself: one hook call
    ASSERT_EQ(ui_pool_init(), 0);
    EXPECT_EQ(allocs, 1);

    void* e = nullptr;
    void* u = nullptr;
    // 5000 bytes exceed the pool's range, so both sides go to their heap, but only the engine's
    // request moves the counters.
    ASSERT_EQ(pool_alloc(5000, &e), 0);
    ASSERT_EQ(ui_pool_alloc(5000, &u), 0);
    EXPECT_EQ(allocs, 2);
    EXPECT_EQ(pool_free(e), 0);
    EXPECT_EQ(ui_pool_free(u), 0);
    EXPECT_EQ(frees, 1);

    void* small = nullptr;
    ASSERT_EQ(pool_alloc(100, &small), 0);
    EXPECT_EQ(allocs, 2);
    EXPECT_EQ(pool_free(small), 0);

    ui_pool_uninit();
    pool_uninit();
    // One free for the 5000-byte block and one for the engine pool itself. The hooks stay in place
    // until after pool_uninit so that this second one is counted.
    EXPECT_EQ(frees, 2);
    vz_heap_set_hooks(nullptr, nullptr);
}

TEST(PoolSides, UnbuiltSideServesFromTheHeap)
{
    // Holds only while no one has the engine pool built, so a test that calls pool_init must also
    // call pool_uninit.
    ASSERT_EQ(mem_engine_side()->pool, nullptr);
    void* b = nullptr;
    ASSERT_EQ(pool_alloc(24, &b), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool_free(b), 0);
    EXPECT_EQ(pool_alloc(0, &b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pool_free_nonnull(nullptr), 0);
}
