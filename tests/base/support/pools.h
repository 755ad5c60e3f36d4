// Test support: brings the engine-side and UI-side pools and their node slabs up and down.
//
// Whole binary (once around all tests): put this line in one test file at namespace scope
//     KV_BASE_POOLS_ENVIRONMENT();
// Per test: derive the fixture from PoolsTest (each test gets fresh pools).
// Or call test_pools_up() / test_pools_down() directly.
#pragma once

#include "base/memory/slab.h"

#include <gtest/gtest.h>

#include <cstddef>

// Builds both pools and every node slab of both sides (list, set, map and queue nodes); 0 or
// the first error.
int32_t test_pools_up();
// Destroys the engine-side node slabs, then releases the UI-side and the engine-side pools.
void test_pools_down();

// Number of objects on a slab's free list (to see that containers give their nodes back).
size_t test_slab_free_count(const Slab* slab);
// Whether p lies inside a side's pool block.
bool test_in_pool(const MemSide* side, const void* p);

class BasePoolsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(test_pools_up(), 0); }
    void TearDown() override { test_pools_down(); }
};

#define KV_BASE_POOLS_ENVIRONMENT()                                                                 \
    [[maybe_unused]] static ::testing::Environment* const kv_base_pools_environment_ =              \
        ::testing::AddGlobalTestEnvironment(new BasePoolsEnvironment)

class PoolsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(test_pools_up(), 0); }
    void TearDown() override { test_pools_down(); }
};
