/*
 * Stresses the pools and list slabs of both sides from four threads that allocate and free at
 * random, then checks that no held block changed and that the slabs got every object back. The
 * threads share the allocators and the bad vector, where each writes only its own element; the
 * counts are read after the joins.
 */
#include "base/memory/slab.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

// Several threads take and give back blocks and slab objects on both sides at once. Each block
// is filled with its owner's tag and checked before it is freed, so two owners of one block show.
TEST(PoolThreads, ConcurrentAllocAndFreeOnBothSidesKeepBlocksDistinct)
{
    constexpr int kThreads = 4;
    constexpr int kSteps = 20000;
    std::vector<std::thread> threads;
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            // The seed is the thread number, so each thread draws the same sequence in every run;
            // only the interleaving varies.
            std::mt19937 rng(static_cast<unsigned>(t));
            struct Held {
                void* p;
                size_t n;
                int kind;  // 0 engine pool, 1 ui pool, 2 engine list slab, 3 ui list slab
            };
            std::vector<Held> held;
            auto release = [&](const Held& h) {
                // Tags run from 1 to 4, so zeroed memory also counts as damage.
                for (size_t i = 0; i < h.n; ++i)
                    if (static_cast<uint8_t*>(h.p)[i] != static_cast<uint8_t>(t + 1))
                        ++bad[t];
                switch (h.kind) {
                case 0: pool_free(h.p); break;
                case 1: ui_pool_free(h.p); break;
                case 2: slab_free(mem_engine_side()->list_slab, h.p); break;
                default: ui_slab_free(mem_ui_side()->list_slab, h.p); break;
                }
            };
            for (int step = 0; step < kSteps; ++step) {
                // At 201 held blocks a release is forced; below that it is an even chance.
                if (held.size() > 200 || (!held.empty() && rng() % 2 == 0)) {
                    size_t i = rng() % held.size();
                    release(held[i]);
                    // The last entry fills the gap, so removal moves nothing else.
                    held[i] = held.back();
                    held.pop_back();
                    continue;
                }
                int kind = static_cast<int>(rng() % 4);
                // Pool requests run from 1 to 5000 bytes, which takes in sizes the pool passes to
                // the heap.
                size_t n = kind >= 2 ? 24 : 1 + rng() % 5000;
                void* p = nullptr;
                int32_t rc = kind == 0   ? pool_alloc(n, &p)
                             : kind == 1 ? ui_pool_alloc(n, &p)
                             : kind == 2 ? slab_alloc(mem_engine_side()->list_slab, &p)
                                         : ui_slab_alloc(mem_ui_side()->list_slab, &p);
                // A failure here ends only this thread's lambda; the joins and final checks still
                // run.
                ASSERT_EQ(rc, 0);
                std::memset(p, t + 1, n);
                held.push_back({p, n, kind});
            }
            for (const Held& h : held)
                release(h);
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    EXPECT_EQ(test_slab_free_count(mem_engine_side()->list_slab), 2048u);
    EXPECT_EQ(test_slab_free_count(mem_ui_side()->list_slab), 4096u);
}
