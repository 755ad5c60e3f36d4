#include "tests/engine/support/crash_runs.h"

#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

// How long a run may take to get ready; the bound only ends the wait for a run that hangs.
constexpr int kReadyMs = 60000;
// How long further kills may go on while the runs have not done enough.
constexpr auto kMoreKills = std::chrono::minutes(2);

// True once the run has ended (it is left to be reaped).
bool ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until the run is ready to be killed or has ended by itself; false when it did neither
// in time.
bool wait_ready(const CrashRuns& plan, pid_t pid)
{
    for (int waited = 0; plan.ready && !plan.ready() && !ended(pid); waited += 5) {
        if (waited >= kReadyMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

CrashRuns crash_runs_over_state_file(const std::string& state, const std::string& data,
                                     const std::string& expected, CrashRecord* record)
{
    CrashRuns plan;
    plan.ready = [state] { return linux_exists(state); };
    plan.check = [state, data, &expected, record](int) {
        check_recorded_on_disk(state, data, expected, &record->ranges, &record->total);
    };
    return plan;
}

void crash_runs_kill(const CrashRuns& plan)
{
    std::mt19937 rng(plan.seed);
    auto deadline = std::chrono::steady_clock::now() + kMoreKills;
    for (int kill_no = 1; !plan.go_on || plan.go_on(); ++kill_no) {
        if (kill_no > plan.kills &&
            (!plan.enough || plan.enough() || std::chrono::steady_clock::now() >= deadline))
            return;
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        pid_t pid = plan.spawn();
        ASSERT_GT(pid, 0);
        bool ready = wait_ready(plan, pid);
        uint32_t span = plan.span_ms != 0 ? plan.span_ms : 1;
        if (ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.first_ms + rng() % span));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A hang: further runs would only hang as well.
        ASSERT_TRUE(ready) << "the run did not get ready in " << kReadyMs << " ms";
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the run failed";
            EXPECT_GT(kill_no, plan.kills) << "the download finished too early to be killed often enough";
            return;
        }
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the run died by itself";
        if (plan.check)
            plan.check(kill_no);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

void crash_runs_finish(const std::function<pid_t()>& spawn)
{
    pid_t pid = spawn();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

pid_t crash_runs_spawn_fetch(const std::vector<std::string>& args)
{
    const char* bin = std::getenv("KV_BINARY_DIR");
    std::string dir = bin != nullptr ? bin : ".";
    std::vector<std::string> argv = {dir + "/tests/engine_fetch"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The driver's program folder (its device identity) stays in the build folder, not the user's.
    return spawn_program(argv, {"KORVANE_HOME=" + dir + "/tests/fetch-home"});
}
