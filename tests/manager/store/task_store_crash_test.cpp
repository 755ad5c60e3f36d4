// Crash safety of the task store: a child process works on a task list (creations, progress
// written in place, new names and user data, BT sub-file progress, deletions, backups,
// compactions, restores) and is killed with SIGKILL at random moments. Before each operation it
// writes down what the store must load once the operation is done ("next"), after it what has
// been done ("done"). After every kill the store must load exactly one of the two, and without
// meeting a record that fails its CRC or damage.
#include "manager/store/task_store.h"

#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/store/support/crash_child.h"
#include "tests/manager/store/support/task_workload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

constexpr int kKills = 24;
const char* const kPath = "qvm_task_store.dat";

TEST(TaskStoreCrash, Child)
{
    const char* dir = std::getenv("KV_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    std::string top = dir;
    crash_use_tree(top);
    sim_clock_set_manual(1);
    ASSERT_EQ(test_pools_up(), 0);
    ASSERT_EQ(task_store_init(kPath), 0);
    TaskWorkload w(static_cast<uint32_t>(getpid()));
    if (w.load() != 0)
        std::_Exit(3);
    crash_put_text(top + "/done", w.text());
    for (;;) {
        std::string what;
        std::string after;
        w.plan(&what, &after);
        crash_put_text(top + "/next", after);
        crash_put_text(top + "/doing", what);
        if (w.run() != 0)
            std::_Exit(4);
        if (w.text() != after)
            std::_Exit(5);
        crash_put_text(top + "/done", after);
    }
}

TEST(TaskStoreCrash, KilledAtRandomMomentsTheStoreLoadsWhatWasDone)
{
    if (std::getenv("KV_CRASH_DIR") != nullptr)
        GTEST_SKIP();
#if defined(KV_TSAN)
    GTEST_SKIP() << "one process per run";
#endif
    DeviceTree tree;
    ASSERT_EQ(test_pools_up(), 0);
    std::string path = tree.program + "/" + kPath;
    size_t most_tasks = 0;
    auto check = [&](const CrashOutcome& run) {
        bool clean = false;
        std::string loaded = store_file_model(kPath, &clean);
        EXPECT_TRUE(clean) << "a record failed its CRC, or damage";
        EXPECT_TRUE(loaded == run.done || loaded == run.next)
            << "killed while: " << run.doing << "\nloaded:\n"
            << loaded << "done:\n"
            << run.done << "next:\n"
            << run.next;
        most_tasks = std::max(most_tasks, static_cast<size_t>(std::count(loaded.begin(), loaded.end(), '\n')));
        EXPECT_TRUE(linux_exists(path));
    };
    auto enough = [&] { return most_tasks > 10u; };
    crash_kill_runs(tree.top, "TaskStoreCrash.Child", 34, kKills, check, enough);
    EXPECT_GT(most_tasks, 10u) << "the runs did too little to mean much";
    test_pools_down();
}

}  // namespace
