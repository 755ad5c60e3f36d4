/*
 * Drives the task tree through start, clean restart and simulated crash against one store path, so
 * tests can compare what survives each.
 */
#include "tests/manager/tree/support/tree_fixture.h"

#include "manager/store/tree_store.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_handlers.h"
#include "platform/sim_device.h"
#include "tests/manager/store/support/file_faults.h"

#include <gtest/gtest.h>

const char* const kTreeTestPath = "qvm_tree_store.dat";

void TreeTest::SetUp()
{
    PoolsTest::SetUp();
    sim_clock_set_manual(5000);
}

void TreeTest::TearDown()
{
    // Faults are lifted first so that the uninit calls below do not run under them.
    file_faults_remove();
    sim_heap_fail_after(-1);
    task_tree_uninit();
    tree_store_uninit();
    sim_clock_reset();
    PoolsTest::TearDown();
}

void TreeTest::start()
{
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(task_tree_init(kTreeTestPath), 0);
    ASSERT_EQ(task_tree_load(), 0);
}

void TreeTest::restart()
{
    ASSERT_EQ(task_tree_shutdown(), 0);
    task_tree_uninit();
    start();
}

void TreeTest::crash_restart()
{
    // Unlike restart(), skips task_tree_shutdown().
    task_tree_uninit();
    start();
}

uint32_t tree_create(uint32_t parent, const std::string& data, const std::string& name)
{
    uint32_t id = 0;
    EXPECT_EQ(
        tree_handle_create_node(parent, data.data(), static_cast<uint32_t>(data.size()), &id),
        0);
    // An empty name makes no naming call, leaving the node as created.
    if (!name.empty()) {
        EXPECT_EQ(
            tree_handle_set_node_name(id, name.data(), static_cast<uint32_t>(name.size())), 0);
    }
    return id;
}
