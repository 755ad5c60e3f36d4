// Crash safety of an accelerated torrent download through the engine's calls: a child process
// (this test program again) downloads a mktorrent seed of several files, each sub-file from its
// nginx mirror (throttled) named by the fake server hub after the fake BT hub knew it, and is
// killed with SIGKILL at random moments. After every kill each sub-file's state file reads back
// and every range it records holds the source's bytes; each run resumes from the files. The last
// run, left alone, ends with a tree that aria2c confirms piece by piece, without ".tmp", ".kx" or
// ".cfg" files.
#include "engine/engine_api.h"
#include "platform/sim_device.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/bt_task_calls.h"
#include "tests/engine/bt/support/seed_mirrors.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/crash_runs.h"
#include "tests/engine/support/engine_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kKills = 6;
constexpr uint32_t kBlock = 262144;
constexpr uint32_t kRate = 400000;  // bytes/s per connection: a run ends mid-way
const std::vector<TreeFile> kFiles = {{"a.bin", 900001}, {"b.bin", 1300000}, {"s/c.bin", 600003}};
// The children's download folder: the parent's folder, mounted as a card of its own (a link to it
// from the tree's card would not be followed).
const char kFolder[] = "\\Crash Card\\";

bool has_ending(const std::string& folder, const std::string& ending)
{
    std::string out;
    run_program({"find", folder, "-name", "*" + ending}, &out);
    return !out.empty();
}

}  // namespace

// The child: one run of the download, resumed from its files. Exits 0 once the task succeeded.
TEST(BtAccelCrash, Child)
{
    const char* dir = std::getenv("KV_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    EngineEnv env;
    sim_storage_card_add("Crash Card", dir);
    FakeHubs::preset_settings_from_env();
    EXPECT_EQ(settings_preset_int("bt.sub_file_idle_ticks", 1000000), 0);
    // Writes start after a few buffered units, so that a run killed early has some on the disk.
    EXPECT_EQ(settings_preset_int("data_receiver.max_flush_unit_num", 8), 0);
    ASSERT_EQ(env.start(), 0);
    uint32_t id = bt_create_and_start(std::string(kFolder) + "pack.torrent", kFolder, kFiles.size());
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "the task could not start\n");
        std::_Exit(11);
    }
    EngineTaskInfo info = wait_task_end(id, 120);
    if (info.state == TASK_STATE_SUCCEEDED) {
        (void)qv_stop_task(id);
        (void)qv_delete_task(id);
        env.stop();
        std::_Exit(0);
    }
    std::fprintf(stderr, "the task ended in state %u with %d\n", info.state, info.failure_code);
    std::_Exit(10);
}

TEST(BtAccelCrash, KilledAtRandomMomentsEveryResumeEndsWithAVerifiedTree)
{
    if (std::getenv("KV_CRASH_DIR") != nullptr)
        GTEST_SKIP();
#if defined(KV_TSAN)
    GTEST_SKIP() << "one process per run; the threads are covered by the other tests";
#endif
    TempDir top;
    const std::string src = top.path() + "/src";
    const std::string dl = top.path() + "/dl";
    const std::string children = top.path() + "/children";  // the children's device trees
    ASSERT_EQ(mkdir(dl.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(children.c_str(), 0755), 0);
    ASSERT_TRUE(SeedMirrors::make_seed_of(src, kFiles, dl + "/pack.torrent"));

    NginxServer nginx;
    FakeHubs hubs;
    SeedMirrors mirrors;
    ASSERT_TRUE(hubs.start()) << hubs.error();
    ASSERT_TRUE(mirrors.put(nginx, src, kFiles, "slow/", kBlock));
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    ASSERT_TRUE(mirrors.announce(hubs, nginx));
    std::vector<std::string> child_env = hubs.port_env();
    child_env.push_back("KV_CRASH_DIR=" + dl);
    child_env.push_back("TMPDIR=" + children);

    int resumable = 0;
    CrashRuns runs;
    runs.spawn = [&] { return spawn_test_child("BtAccelCrash.Child", child_env); };
    // The kill clock starts once a sub-file downloads.
    runs.ready = [&] {
        for (const TreeFile& f : kFiles)
            if (linux_exists(dl + "/pack/" + f.path + ".kx.cfg"))
                return true;
        return false;
    };
    runs.seed = 3131;
    runs.first_ms = 200;
    runs.span_ms = 2000;
    runs.kills = kKills;
    runs.check = [&](int) { check_recorded_sub_files(dl + "/pack/", src + "/pack/", kFiles, &resumable); };
    crash_runs_kill(runs);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GT(resumable, 0) << "no run was killed with a sub-file half done";
    crash_runs_finish(runs.spawn);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    std::string check;
    EXPECT_TRUE(run_program({"timeout", "60", "aria2c", "--check-integrity=true", "--hash-check-only=true",
                             "--console-log-level=error", "-d", dl, dl + "/pack.torrent"},
                            &check))
        << check;
    for (const char* ending : {".tmp", ".kx", ".cfg"})
        EXPECT_FALSE(has_ending(dl, ending)) << ending;
}
