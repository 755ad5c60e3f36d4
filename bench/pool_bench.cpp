// Allocation and queue hand-over costs of the platform base, against the runtime heap.
#include "base/containers/map.h"
#include "base/memory/slab.h"
#include "base/queue/queue.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// A benchmark measures nothing useful once a set-up call failed.
void check(int32_t rc)
{
    if (rc != 0)
        std::abort();
}

// The destructor undoes the constructor's calls in reverse order, so a pool goes down only after
// those brought up later. Declared before a timing loop, it keeps this set-up and teardown out of
// the measured time.
struct Pools {
    Pools()
    {
        check(pool_init());
        check(map_pool_init());
        check(set_pool_init());
        check(queue_pool_init());
    }
    ~Pools()
    {
        queue_pool_uninit();
        set_pool_uninit();
        map_pool_uninit();
        pool_uninit();
    }
};

void BM_MallocFree64(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = std::malloc(64);
        // Makes the pointer count as used, so the compiler cannot drop the malloc and free pair.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocFree64);

void BM_PoolAllocFree64(benchmark::State& state)
{
    Pools pools;
    for (auto _ : state) {
        void* p = nullptr;
        check(pool_alloc(64, &p));
        benchmark::DoNotOptimize(p);
        pool_free(p);
    }
}
BENCHMARK(BM_PoolAllocFree64);

void BM_SlabAllocFree(benchmark::State& state)
{
    Pools pools;
    Slab* slab = nullptr;
    check(slab_create(40, 1024, &slab));
    for (auto _ : state) {
        void* p = nullptr;
        check(slab_alloc(slab, &p));
        benchmark::DoNotOptimize(p);
        slab_free(slab, p);
    }
    slab_destroy(slab);
}
BENCHMARK(BM_SlabAllocFree);

void BM_MapInsertErase(benchmark::State& state)
{
    Pools pools;
    Map m;
    map_init(&m, map_compare_words);
    // Fills the map with the even keys 0 to 1998, which leaves the odd ones free for the timed
    // loop.
    for (uintptr_t k = 0; k < 1000; ++k) {
        MapPair p = {k * 2, nullptr};
        check(map_insert(&m, &p));
    }
    // Stays odd, so no insert meets an existing key: after 1999 comes 2001 % 2000 = 1. The map
    // therefore holds 1000 entries before every insert.
    uintptr_t k = 1;
    for (auto _ : state) {
        MapPair p = {k, nullptr};
        check(map_insert(&m, &p));
        map_erase_key(&m, k);
        k = (k + 2) % 2000;
    }
    map_clear(&m);
}
BENCHMARK(BM_MapInsertErase);

void BM_QueuePushPop(benchmark::State& state)
{
    Pools pools;
    Queue q;
    check(queue_init(&q, 16));
    check(queue_reserve(&q, 16));
    for (auto _ : state) {
        // The queue's own address serves as a handy non-null payload; the loop does not read
        // through it.
        check(queue_push(&q, &q));
        void* out = nullptr;
        queue_pop(&q, &out);
        benchmark::DoNotOptimize(out);
    }
    queue_uninit(&q);
}
BENCHMARK(BM_QueuePushPop);

}  // namespace
