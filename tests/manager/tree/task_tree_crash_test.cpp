// Crash safety of the task tree: a child process changes a category tree one call at a time,
// each followed by the flush of the manager's pass (creations, deletions, moves, data and names
// of the same and of other lengths, backups, compactions, restarts), and is killed with SIGKILL
// at random moments. After every kill the store must load the tree as it was before the call
// the child was in, or as it was after it, with every link in place and without meeting a record
// that fails its CRC, damage, or a node the load cannot place.
#include "manager/tree/task_tree.h"

#include "manager/store/store.h"
#include "manager/store/tree_store.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/store/support/crash_child.h"
#include "tests/manager/tree/support/tree_text.h"
#include "tests/manager/tree/support/tree_workload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

constexpr int kKills = 24;
const char* const kPath = "qvm_tree_store.dat";

TEST(TaskTreeCrash, Child)
{
    const char* dir = std::getenv("KV_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    std::string top = dir;
    crash_use_tree(top);
    sim_clock_set_manual(1);
    ASSERT_EQ(test_pools_up(), 0);
    if (task_tree_init(kPath) != 0 || task_tree_load() != 0)
        std::_Exit(3);
    TreeWorkload w(static_cast<uint32_t>(getpid()));
    w.sync();
    crash_put_text(top + "/done", w.text());
    for (uint32_t step = 1;; ++step) {
        std::string what;
        std::string after;
        w.plan(&what, &after);
        crash_put_text(top + "/next", after);
        crash_put_text(top + "/doing", what);
        if (step % 5 == 0)
            tree_store_instance()->verify_calls = STORE_VERIFY_EVERY - 1;  // this flush verifies
        if (w.run_call() != 0)
            std::_Exit(4);
        w.commit();
        if (task_tree_flush() != 0 || task_tree_load_report()->rewrites != 0)
            std::_Exit(5);
        if (tree_text() != after)
            std::_Exit(6);
        crash_put_text(top + "/done", after);
    }
}

TEST(TaskTreeCrash, KilledAtRandomMomentsTheStoreLoadsWhatWasDone)
{
    if (std::getenv("KV_CRASH_DIR") != nullptr)
        GTEST_SKIP();
#if defined(KV_TSAN)
    GTEST_SKIP() << "one process per run";
#endif
    DeviceTree tree;
    ASSERT_EQ(test_pools_up(), 0);
    std::string path = tree.program + "/" + kPath;
    uint32_t most_nodes = 0;
    auto check = [&](const CrashOutcome& run) {
        ASSERT_EQ(task_tree_init(kPath), 0);
        ASSERT_EQ(task_tree_load(), 0);
        std::string loaded = tree_text();
        const StoreReport& report = tree_store_instance()->report;
        EXPECT_EQ(report.skipped + report.damaged, 0u) << "a record failed its CRC, or damage";
        EXPECT_EQ(task_tree_load_report()->unplaced, 0u);
        EXPECT_EQ(tree_link_faults(task_tree_find(TREE_ROOT_ID)), "");
        EXPECT_TRUE(loaded == run.done || loaded == run.next)
            << "killed while: " << run.doing << "\nloaded: " << loaded << "\ndone:   " << run.done
            << "\nnext:   " << run.next;
        most_nodes = std::max(most_nodes, task_tree_node_count());
        task_tree_uninit();
        EXPECT_TRUE(linux_exists(path));
    };
    auto enough = [&] { return most_nodes > 20u; };
    crash_kill_runs(tree.top, "TaskTreeCrash.Child", 38, kKills, check, enough);
    EXPECT_GT(most_nodes, 20u) << "the runs did too little to mean much";
    test_pools_down();
}

}  // namespace
