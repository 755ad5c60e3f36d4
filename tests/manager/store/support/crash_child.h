// Crash tests of the manager's stores: a child process (the test program again, running only
// its child test with KV_CRASH_DIR set) works on a store and writes down, before each operation,
// what the store must load once it is done ("next") and, after it, what has been done ("done");
// the parent kills it with SIGKILL at a random moment and loads the store.
#pragma once

#include <functional>
#include <random>
#include <string>

// Replaces a file in one step (a kill leaves the old text or the new one).
void crash_put_text(const std::string& path, const std::string& text);
// The simulated device over the crash folder's tree (made by the parent's DeviceTree), without
// flushing: a killed process loses nothing the kernel holds.
void crash_use_tree(const std::string& top);

struct CrashOutcome {
    std::string done;   // what the child had done
    std::string next;   // what it would have done after the operation it was in
    std::string doing;  // that operation
};
// Spawns the child (gtest_filter) over the folder top, waits until it has written "done" once,
// lets it work for 5 to 255 ms and kills it. false, with a test failure, when it could not be
// started or ended by itself.
bool crash_kill_child(const std::string& top, const std::string& gtest_filter, std::mt19937& rng,
                      CrashOutcome* out);
// The parent's runs: the child is killed (crash_kill_child, moments drawn from seed) at least
// `kills` times, and again while enough() says the runs have not yet done enough to mean much
// (a busy machine runs the child slowly, so a fixed number of runs may leave it little done),
// for at most two minutes; after each kill the device is set to the folder (crash_use_tree) and
// check called with what the child had written down.
void crash_kill_runs(const std::string& top, const std::string& gtest_filter, uint32_t seed,
                     int kills, const std::function<void(const CrashOutcome&)>& check,
                     const std::function<bool()>& enough);
