#include "tests/toolkit/support/pool_budget.h"

#include "tests/base/support/pools.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/queue/queue.h"
#include "platform/sim_device.h"

namespace {

constexpr uint32_t kBudgetPages = 512;
constexpr uint16_t kNoPrebuilt[POOL_CLASS_COUNT] = {};

// The largest request a small class meets: one whole block of 4096 bytes.
constexpr size_t kLargest = 4095;

void take_all(size_t size, std::vector<void*>* into)
{
    for (;;) {
        void* block = nullptr;
        if (ui_pool_alloc(size, &block) != VZ_OK || !block)
            return;
        into->push_back(block);
    }
}

}  // namespace

int32_t budget_pools_up()
{
    int32_t (*const engine_steps[])() = {pool_init, list_pool_init, set_pool_init, map_pool_init,
                                         queue_pool_init};
    for (auto step : engine_steps)
        if (int32_t rc = step(); rc != 0)
            return rc;
    if (int32_t rc = mem_side_build(mem_ui_side(), kBudgetPages, POOL_CLASS_COUNT, kNoPrebuilt);
        rc != 0)
        return rc;
    for (auto step : {ui_list_pool_init, ui_set_pool_init, ui_map_pool_init})
        if (int32_t rc = step(); rc != 0)
            return rc;
    return 0;
}

void BudgetPoolsEnvironment::TearDown()
{
    test_pools_down();
}

UiPoolBudget::~UiPoolBudget()
{
    release();
}

void UiPoolBudget::starve(int32_t budget)
{
    release();
    sim_heap_fail_after(0);
    // Largest first: a request takes from its own class and the larger ones, so the smaller
    // classes are drained last. The first blocks carved are never the newest carved one, which
    // would give its area back to the carving instead of to its class.
    take_all(kLargest, &large_);
    for (size_t size = 2048; size >= 4; size /= 2)
        take_all(size, &rest_);
    ASSERT_GT(large_.size(), size_t(budget) + 1) << "the UI pool is smaller than the budget";
    for (given_ = 0; given_ < size_t(budget); ++given_)
        (void)ui_pool_free(large_[given_]);
}

int32_t UiPoolBudget::free_blocks()
{
    std::vector<void*> taken;
    take_all(kLargest, &taken);
    for (void* block : taken)
        (void)ui_pool_free(block);
    return int32_t(taken.size());
}

size_t UiPoolBudget::free_nodes()
{
    const MemSide* side = mem_ui_side();
    return test_slab_free_count(side->list_slab) + test_slab_free_count(side->set_slab) +
           test_slab_free_count(side->map_slab);
}

void UiPoolBudget::release()
{
    for (size_t i = given_; i < large_.size(); ++i)
        (void)ui_pool_free(large_[i]);
    for (void* block : rest_)
        (void)ui_pool_free(block);
    large_.clear();
    rest_.clear();
    given_ = 0;
    sim_heap_fail_after(-1);
}
