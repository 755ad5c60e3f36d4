// Test support: the UI pool held to a budget of blocks, to walk every refusal of a call that
// takes several.
//
// starve(n) takes every block the UI pool has (the heap behind it refusing too), then gives n of
// its largest small blocks back: the next n requests under 4096 bytes are met (each takes a whole
// block), the one after is refused. free_blocks() counts what is free again, so a call that
// gives back all it took leaves the count at n, and one that leaks leaves less; free_nodes() does
// the same for the container nodes. release() gives
// everything back and lets the heap allocate again (also at destruction).
//
// The budget needs a UI pool whose blocks are all carved (the usual one holds most of its room
// in small pre-built classes that cannot meet larger requests): a test binary brings its pools up
// with KV_BUDGET_POOLS_ENVIRONMENT() in place of KV_BASE_POOLS_ENVIRONMENT().
//
// UI thread; nothing else may use the UI pool meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The pools of tests/base/support/pools.h, with a UI pool of 512 pages and no pre-built blocks.
int32_t budget_pools_up();

class BudgetPoolsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(budget_pools_up(), 0);
    }
    void TearDown() override;
};

#define KV_BUDGET_POOLS_ENVIRONMENT()                                                    \
    [[maybe_unused]] static ::testing::Environment* const kv_budget_pools_environment_ = \
        ::testing::AddGlobalTestEnvironment(new BudgetPoolsEnvironment)

class UiPoolBudget {
public:
    UiPoolBudget() = default;
    UiPoolBudget(const UiPoolBudget&) = delete;
    UiPoolBudget& operator=(const UiPoolBudget&) = delete;
    ~UiPoolBudget();

    void starve(int32_t budget);
    // The blocks a starved pool can hand out now (each taken once, all given back).
    int32_t free_blocks();
    // The free nodes of the UI side's list, set and map slabs (which the budget leaves alone).
    static size_t free_nodes();
    void release();

private:
    std::vector<void*> large_;  // blocks of the largest small class, in the order carved
    std::vector<void*> rest_;   // every other block taken
    size_t given_ = 0;          // large_[0 .. given_) went back to the pool
};
