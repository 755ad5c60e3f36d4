// Crash safety of the data path: a child process downloads through the data manager (resuming
// from the state file when there is one) and is killed with SIGKILL at random moments. After
// every kill the state file must read back whole, every range it records as written must hold
// the right bytes on the disk, and no range recorded before may be missing; the last run, left
// alone, must end with a file identical to the source. The same again as a power cut: the child
// writes through a file layer that keeps unflushed writes in memory, so that a kill also loses
// every write the data manager had not flushed (and a state file that recorded one fails).
//
// The child is this test program again, running only DataPathCrash.Child with KV_CRASH_DIR set
// (and KV_POWER_CUT for the power cut).
#include "base/settings/settings.h"
#include "engine/data_manager.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/support/data_path_env.h"
#include "tests/engine/support/recorded_ranges.h"
#include "tests/engine/support/download_driver.h"
#include "tests/engine/support/power_cut.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSize = 64 * 1048576 + 4321;
constexpr uint32_t kSeed = 21;
constexpr uint32_t kUnit = 16384;
constexpr int kKills = 24;
constexpr int kPowerCuts = 8;
const char* const kName = "crash.bin";

pid_t spawn_child(const std::string& dir, bool power_cut)
{
    std::vector<std::string> env = {"KV_CRASH_DIR=" + dir};
    if (power_cut)
        env.push_back("KV_POWER_CUT=1");
    return spawn_test_child("DataPathCrash.Child", env);
}

// The child: one run of the download, resumed when its files are there. Exits 0 once the file
// is in place under its final name.
TEST(DataPathCrash, Child)
{
    const char* dir = std::getenv("KV_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    DataPathEnv env(dir);
    std::string card = env.card();
    if (linux_exists(card + kName)) {
        unlink((card + kName + ".kx.cfg").c_str());  // a kill after the move left it behind
        std::_Exit(0);
    }
    // Writes start after 32 buffered units, so that a run killed early has some on the disk.
    EXPECT_EQ(settings_preset_int("data_receiver.max_flush_unit_num", 32), 0);
    if (std::getenv("KV_POWER_CUT") != nullptr)
        power_cut_hooks_install();
    ASSERT_EQ(env.start(), 0);
    auto make = [] {
        auto d = download_new(kName, kSize, kSeed);
        d->interval_ms = 10;  // about 10 MB/s: a whole download takes seconds
        d->per_step = 2;
        return d;
    };
    std::unique_ptr<Download> d = make();
    env.run([&] {
        bool resumed = false;
        if (linux_exists(card + kName + ".kx") && linux_exists(card + kName + ".kx.cfg"))
            resumed = download_resume(d.get(), 4);
        if (!resumed) {
            d = make();
            ASSERT_EQ(download_begin(d.get(), 4), 0);
        }
        d->rng.seed(static_cast<uint32_t>(getpid()));
        download_feed(d.get());
    });
    ASSERT_TRUE(env.wait_until([&] { return d->closed || d->state != DATA_MANAGER_RUNNING; }, 120000));
    std::_Exit(d->state == DATA_MANAGER_SUCCEEDED ? 0 : 10);
}

// Kills children at random moments and checks the disk after each; then lets the last one finish.
void kill_and_resume(bool power_cut)
{
    DataPathEnv tree;  // the folders only; the children run the engine
    const std::string card = tree.card();
    const std::string top = card.substr(0, card.size() - std::string("/card/").size());
    const std::string data = card + kName + ".kx";
    const std::string state = data + ".cfg";
    const std::string expected = download_content(kSize, kSeed);
    std::mt19937 rng(12345);
    RecordedRanges before;
    uint64_t recorded_before = 0;
    int kills = 0;
    const int wanted = power_cut ? kPowerCuts : kKills;
    while (kills < wanted) {
        bool had_state = linux_exists(state);
        pid_t pid = spawn_child(top, power_cut);
        ASSERT_GT(pid, 0);
        // The first run goes on until it has a state file, so that every later run resumes.
        for (int waited = 0; !had_state && !linux_exists(state) && waited < 10000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the child failed";
            break;  // finished before the kill
        }
        ++kills;
        EXPECT_TRUE(kills == 1 || had_state) << "run " << kills << " started without a state file";
        SCOPED_TRACE("kill " + std::to_string(kills));
        if (!linux_exists(state))
            continue;
        ASSERT_NO_FATAL_FAILURE(check_recorded_on_disk(state, data, expected, &before, &recorded_before));
    }
    EXPECT_EQ(kills, wanted) << "the download finished too early to be killed often enough";

    // Left alone, the last run finishes: what it flushed before the final move is the file.
    pid_t pid = spawn_child(top, power_cut);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(read_linux_file(card + kName) == expected);
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
}

bool skipped()
{
#if defined(KV_TSAN)
    return true;  // one process per run; the threads are covered by the other tests
#else
    return std::getenv("KV_CRASH_DIR") != nullptr;
#endif
}

TEST(DataPathCrash, KilledAtRandomMomentsEveryResumeEndsWithTheSameFile)
{
    if (skipped())
        GTEST_SKIP();
    kill_and_resume(false);
}

TEST(DataPathCrash, PowerCutsLoseUnflushedWritesButNoRecordedRange)
{
    if (skipped())
        GTEST_SKIP();
    kill_and_resume(true);
}

}  // namespace
