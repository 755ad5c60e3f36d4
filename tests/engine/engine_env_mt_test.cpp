// The steered clock of the engine tests (tests/engine/support/engine_env): it is moved on only
// while nobody who could still answer the engine is at work, the servers a test started in
// processes of their own (and their workers) included. A server that is runnable while the
// engine waits for its answer must hold the clock: moved on meanwhile, the engine times the
// answer out.
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct Neighbour {
    const char* label;
    const char* script;  // run by sh -c in a process group of its own
    bool holds;          // whether it holds the clock
};

// A shell running the script, in a process group of its own so that its children end with it.
pid_t start_shell(const char* script)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void stop_shell(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

using SteeredClock = EngineCaseTest<Neighbour>;

TEST_P(SteeredClock, MovesOnlyWhileTheProcessesATestStartedSleep)
{
    const Neighbour& c = GetParam();
    pid_t pid = start_shell(c.script);
    ASSERT_GT(pid, 0);
    // On a busy machine a look also fails now and then while everyone sleeps: beside a sleeping
    // neighbour the clock is looked at until its first move, beside a working one 50 times (it
    // moved on nearly every look before the harness watched the test's own children).
    constexpr int kLooks = 50;
    int moves = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int look = 0; look < kLooks || (!c.holds && moves == 0 && std::chrono::steady_clock::now() < until);
         ++look) {
        if (steer_when_settled({}))
            ++moves;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop_shell(pid);
    if (c.holds)
        EXPECT_EQ(moves, 0);
    else
        EXPECT_GT(moves, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, SteeredClock,
    ::testing::Values(Neighbour{"sleeping_child", "exec sleep 600", false},
                      Neighbour{"working_child", "while :; do :; done", true},
                      // nginx with a master process answers in a worker, the master's child.
                      Neighbour{"working_grandchild", "sh -c 'while :; do :; done' & wait", true}),
    [](const ::testing::TestParamInfo<Neighbour>& info) { return std::string(info.param.label); });

}  // namespace
