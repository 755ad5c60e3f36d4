// Crash safety of the task store: a child process works on a task list (creations, progress
// written in place, new names and user data, BT sub-file progress, deletions, backups,
// compactions, restores) and is killed with SIGKILL at random moments. Before each operation it
// writes down what the store must load once the operation is done ("next"), after it what has
// been done ("done"). After every kill the store must load exactly one of the two, and without
// meeting a record that fails its CRC or damage.
//
// The child is this test program again, running only TaskStoreCrash.Child with KV_CRASH_DIR set.
#include "manager/store/task_store.h"

#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/store/support/task_workload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kKills = 24;
const char* const kPath = "qvm_task_store.dat";

pid_t spawn_child(const std::string& dir)
{
    std::string filter = "--gtest_filter=TaskStoreCrash.Child";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e);
    env_text.push_back("KV_CRASH_DIR=" + dir);
    std::vector<char*> envp;
    for (std::string& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Replaces a file in one step (a kill leaves the old text or the new one).
void put_text(const std::string& path, const std::string& text)
{
    {
        std::ofstream out(path + ".w", std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename((path + ".w").c_str(), path.c_str());
}

// The simulated device over the crash folder's tree (made by the parent's DeviceTree).
void use_tree(const std::string& top)
{
    sim_folders_reset();
    sim_device_root_set((top + "/root").c_str());
    sim_program_folder_set((top + "/program").c_str());
    sim_file_sync_set(false);
}

TEST(TaskStoreCrash, Child)
{
    const char* dir = std::getenv("KV_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    std::string top = dir;
    use_tree(top);
    sim_clock_set_manual(1);
    ASSERT_EQ(test_pools_up(), 0);
    ASSERT_EQ(task_store_init(kPath), 0);
    TaskWorkload w(static_cast<uint32_t>(getpid()));
    if (w.load() != 0)
        std::_Exit(3);
    put_text(top + "/done", w.text());
    for (;;) {
        std::string what;
        std::string after;
        w.plan(&what, &after);
        put_text(top + "/next", after);
        put_text(top + "/doing", what);
        if (w.run() != 0)
            std::_Exit(4);
        if (w.text() != after)
            std::_Exit(5);
        put_text(top + "/done", after);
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
    std::mt19937 rng(34);
    auto started = std::chrono::steady_clock::now();
    size_t most_tasks = 0;
    for (int kill_no = 1; kill_no <= kKills; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        unlink((tree.top + "/done").c_str());
        pid_t pid = spawn_child(tree.top);
        ASSERT_GT(pid, 0);
        // Once the child has loaded the list, it runs for a random while.
        for (int waited = 0; !linux_exists(tree.top + "/done") && waited < 10000; waited += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 250));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status) << " while "
                                         << read_linux_file(tree.top + "/doing");
        std::string done = read_linux_file(tree.top + "/done");
        std::string next = read_linux_file(tree.top + "/next");
        use_tree(tree.top);
        bool clean = false;
        std::string loaded = store_file_model(kPath, &clean);
        EXPECT_TRUE(clean) << "a record failed its CRC, or damage";
        EXPECT_TRUE(loaded == done || loaded == next)
            << "killed while: " << read_linux_file(tree.top + "/doing") << "\nloaded:\n"
            << loaded << "done:\n"
            << done << "next:\n"
            << next;
        most_tasks = std::max(most_tasks, static_cast<size_t>(std::count(loaded.begin(), loaded.end(), '\n')));
        EXPECT_TRUE(linux_exists(path));
    }
    EXPECT_GT(most_tasks, 10u) << "the runs did too little to mean much";
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 60);
    test_pools_down();
}

}  // namespace
