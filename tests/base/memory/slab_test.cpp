#include "base/memory/slab.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace {

struct SideCalls {
    const char* name;
    MemSide* (*side)();
    int32_t (*create)(size_t, uint32_t, Slab**);
    int32_t (*destroy)(Slab*);
    int32_t (*alloc)(Slab*, void**);
    int32_t (*free)(Slab*, void*);
};

const SideCalls kSides[] = {
    {"engine", mem_engine_side, slab_create, slab_destroy, slab_alloc, slab_free},
    {"ui", mem_ui_side, ui_slab_create, ui_slab_destroy, ui_slab_alloc, ui_slab_free},
};

class SlabTest : public PoolsTest, public ::testing::WithParamInterface<SideCalls> {};

}  // namespace

TEST_P(SlabTest, ServesItsObjectsThenFallsBackAndTakesEverythingBack)
{
    const SideCalls& s = GetParam();
    for (size_t size : {24u, 200u}) {  // dry fall-back: pool under 128 bytes, heap above
        Slab* slab = nullptr;
        ASSERT_EQ(s.create(size, 4, &slab), 0);
        ASSERT_EQ(test_slab_free_count(slab), 4u);
        std::vector<void*> objects;
        for (int i = 0; i < 6; ++i) {
            void* o = nullptr;
            ASSERT_EQ(s.alloc(slab, &o), 0);
            std::memset(o, 0x5A, size);
            objects.push_back(o);
        }
        EXPECT_EQ(std::set<void*>(objects.begin(), objects.end()).size(), 6u);
        EXPECT_EQ(test_slab_free_count(slab), 0u);
        // The two extra objects: from the side's pool when small, from the heap when large.
        EXPECT_EQ(test_in_pool(s.side(), objects[4]), size < 128) << s.name << " " << size;
        EXPECT_EQ(test_in_pool(s.side(), objects[5]), size < 128) << s.name << " " << size;
        for (void* o : objects)
            EXPECT_EQ(s.free(slab, o), 0);
        // Only the slab's own objects return to its list; the others went back where they came from.
        EXPECT_EQ(test_slab_free_count(slab), 4u);
        void* again = nullptr;
        ASSERT_EQ(s.alloc(slab, &again), 0);
        EXPECT_EQ(again, objects[3]);  // last freed own object first
        EXPECT_EQ(s.free(slab, again), 0);
        EXPECT_EQ(s.destroy(slab), 0);
    }
}

TEST_P(SlabTest, NodeSlabsOfTheSideHaveTheirFigures)
{
    const SideCalls& s = GetParam();
    MemSide* side = s.side();
    bool ui = side == mem_ui_side();
    EXPECT_EQ(test_slab_free_count(side->list_slab), ui ? 4096u : 2048u);
    EXPECT_EQ(test_slab_free_count(side->set_slab), ui ? 4096u : 2048u);
    EXPECT_EQ(test_slab_free_count(side->map_slab), ui ? 2048u : 1024u);
    EXPECT_EQ(side->list_slab->object_size, 24u);
    EXPECT_EQ(side->set_slab->object_size, 40u);
    EXPECT_EQ(side->map_slab->object_size, 16u);
}

INSTANTIATE_TEST_SUITE_P(BothSides, SlabTest, ::testing::ValuesIn(kSides),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolsTest, UiSlabsAreCarvedFromThePoolTop)
{
    MemPool* pool = mem_ui_side()->pool;
    uint8_t* limit = pool->carve_limit;
    uint8_t* top = pool->slab_header_top;
    Slab* slab = nullptr;
    ASSERT_EQ(ui_slab_create(20, 100, &slab), 0);  // 20 rounds up to 24
    EXPECT_EQ(pool->carve_limit, limit - 2400);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(slab), top - sizeof(Slab));
    void* o = nullptr;
    ASSERT_EQ(ui_slab_alloc(slab, &o), 0);
    EXPECT_EQ(o, static_cast<void*>(pool->carve_limit));
    // A plain pool free of a slab object is refused: it belongs to the slab area.
    EXPECT_EQ(ui_pool_free(o), INVALID_MEMORY);
    EXPECT_EQ(ui_slab_free(slab, o), 0);
    EXPECT_EQ(test_slab_free_count(slab), 100u);
    EXPECT_EQ(ui_slab_destroy(slab), 0);  // nothing: the slab lives as long as the pool
    EXPECT_EQ(test_slab_free_count(slab), 100u);
}

TEST_F(PoolsTest, UiSlabThatWouldOverlapFailsAndChangesNothing)
{
    MemPool* pool = mem_ui_side()->pool;
    uint8_t* limit = pool->carve_limit;
    uint8_t* top = pool->slab_header_top;
    size_t room = static_cast<size_t>(pool->carve_limit - pool->carve_ptr);
    Slab* slab = nullptr;
    EXPECT_EQ(ui_slab_create(room / 8, 8, &slab), OUT_OF_MEMORY);  // reaches the carved area
    EXPECT_EQ(ui_slab_create(SIZE_MAX / 4, 8, &slab), OUT_OF_MEMORY);  // size x count overflows
    EXPECT_EQ(slab, nullptr);
    EXPECT_EQ(pool->carve_limit, limit);
    EXPECT_EQ(pool->slab_header_top, top);

    // Headers until the next one would come within 8 bytes of the class table.
    int made = 0;
    while (ui_slab_create(8, 0, &slab) == 0)
        ++made;
    EXPECT_EQ(static_cast<size_t>(made),
              (static_cast<size_t>(top - pool->class_table_end) - 8) / sizeof(Slab));
    EXPECT_GE(pool->slab_header_top, pool->class_table_end + 8);
    EXPECT_EQ(pool->carve_limit, limit);
}

TEST_F(PoolsTest, EngineSlabBlockOfFourKilobytesOrMoreComesFromTheHeap)
{
    Slab* small = nullptr;
    Slab* large = nullptr;
    ASSERT_EQ(slab_create(16, 8, &small), 0);
    ASSERT_EQ(slab_create(64, 64, &large), 0);
    EXPECT_TRUE(test_in_pool(mem_engine_side(), small));
    EXPECT_FALSE(test_in_pool(mem_engine_side(), large));
    EXPECT_EQ(slab_destroy(small), 0);
    EXPECT_EQ(slab_destroy(large), 0);
}
