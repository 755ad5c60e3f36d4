// Crash tests of the engine: one run after another of a download (the download driver, or the
// test program again as a child) is killed with SIGKILL at a random moment, each run resuming
// from what the killed ones left on the disk; the test checks the disk after every kill, then
// lets a last run finish and checks the result.
#pragma once

#include "tests/engine/support/recorded_ranges.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CrashRuns {
    // Starts one run; its pid, or -1 when it could not be started.
    std::function<pid_t()> spawn;
    // The kill clock of a run starts once this says true or the run has ended (asked every
    // 5 ms; a run that is neither after a minute ends the runs with a fatal failure, as a
    // hang). Empty: the clock starts with the run.
    std::function<bool()> ready;
    // The kill comes first_ms + a random part of span_ms after that (drawn from seed).
    uint32_t seed = 1;
    uint32_t first_ms = 0;
    uint32_t span_ms = 500;
    // At least this many kills; a run that finishes the download (exits with 0) before that
    // fails the test ("finished too early"). More kills follow while enough() says the runs have
    // not done enough yet to mean much (a busy machine runs them slowly), for at most two
    // minutes. Empty: exactly `kills`.
    int kills = 1;
    std::function<bool()> enough;
    // No further run once this says false (a test that needs part of the download left over).
    // Empty: always go on.
    std::function<bool()> go_on;
    // After each kill, under the trace "kill N" (kill_no counts from 1); gtest assertions. A
    // fatal failure ends the runs.
    std::function<void(int kill_no)> check;
};

// What the kills of a download have left recorded in its state file so far.
struct CrashRecord {
    RecordedRanges ranges;  // as the state file read after the last kill
    uint64_t total = 0;     // the recorded bytes in them
};
// A plan for a download whose state file is state and data file data (spawn, the moments and the
// kills left to the caller): the first run goes on until the state file is there, so that every
// later run resumes; after each kill the state file reads back, keeps every range recorded
// before and each recorded byte on the disk equals expected's (check_recorded_on_disk), and
// *record follows it. expected and record must outlive the runs.
CrashRuns crash_runs_over_state_file(const std::string& state, const std::string& data,
                                     const std::string& expected, CrashRecord* record);

// Kills runs as the plan says; a run that ends by itself ends the kills (the download finished),
// and fails the test unless it exited with 0. Gtest assertions; callers test HasFatalFailure().
void crash_runs_kill(const CrashRuns& plan);
// The last run, left alone: it must exit with 0.
void crash_runs_finish(const std::function<pid_t()>& spawn);
// Starts the engine's download driver (engine_fetch, from the build's tests folder, its program
// folder the tests folder's fetch-home) with args.
pid_t crash_runs_spawn_fetch(const std::vector<std::string>& args);
