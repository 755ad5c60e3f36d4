/*
 * Starts the test program again as a child and kills it with SIGKILL, run after run over one
 * folder. crash_kill_runs draws every random moment from one generator, and after each kill points
 * the simulated device at the folder before the caller's check looks at it. The parent learns how
 * far the child came from the files done, next and doing.
 */
#include "tests/manager/store/support/crash_child.h"

#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

void crash_put_text(const std::string& path, const std::string& text)
{
    {
        // The inner scope closes the stream before the rename, so the whole text has left its
        // buffer when the file takes its final name.
        std::ofstream out(path + ".w", std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename((path + ".w").c_str(), path.c_str());
}

void crash_use_tree(const std::string& top)
{
    sim_folders_reset();
    sim_device_root_set((top + "/root").c_str());
    sim_program_folder_set((top + "/program").c_str());
    sim_file_sync_set(false);
}

bool crash_kill_child(const std::string& top, const std::string& gtest_filter, std::mt19937& rng,
                      CrashOutcome* out)
{
    // A done file left by the run before would end the wait below before this child has loaded its
    // store.
    unlink((top + "/done").c_str());
    pid_t pid = spawn_test_child(gtest_filter, {"KV_CRASH_DIR=" + top});
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return false;
    // Once the child has loaded its store, it runs for a random while.
    // (The bound only ends a wait for a child that hangs; a loaded machine may take seconds.)
    for (int waited = 0; !linux_exists(top + "/done") && waited < 60000; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 250));
    kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped it can write no more, so the three files read next are final.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    out->done = read_linux_file(top + "/done");
    out->next = read_linux_file(top + "/next");
    out->doing = read_linux_file(top + "/doing");
    EXPECT_TRUE(WIFSIGNALED(status))
        << "the child ended by itself: " << WEXITSTATUS(status) << " while " << out->doing;
    return WIFSIGNALED(status);
}

void crash_kill_runs(const std::string& top, const std::string& gtest_filter, uint32_t seed,
                     int kills, const std::function<void(const CrashOutcome&)>& check,
                     const std::function<bool()>& enough)
{
    std::mt19937 rng(seed);
    // The store carries over from run to run, so further runs add to what the earlier ones did.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The deadline bounds only the runs beyond `kills`; enough() is first asked when those are
    // through.
    for (int kill_no = 1;
         kill_no <= kills || (!enough() && std::chrono::steady_clock::now() < deadline);
         ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        CrashOutcome run;
        ASSERT_TRUE(crash_kill_child(top, gtest_filter, rng, &run));
        crash_use_tree(top);
        check(run);
        // A failed ASSERT inside check returns from check alone, so the loop has to look for it
        // here.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}
