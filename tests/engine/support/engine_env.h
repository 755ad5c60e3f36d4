// The engine started through its public calls, over a temporary device tree whose storage card
// "\Storage Card\" is the download folder. Flushing to the disk is off.
//
//     EngineEnv env;                  // tree and engine-side memory (qv_init_platform)
//     ASSERT_EQ(env.start(), 0);      // qv_init
//     env.on_engine([&] { ... });     // runs on the engine thread, returns when it ran
//     env.stop();                     // qv_uninit (also by the destructor)
#pragma once

#include "engine/engine_api.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

class EngineEnv {
public:
    EngineEnv();
    ~EngineEnv();
    EngineEnv(const EngineEnv&) = delete;
    EngineEnv& operator=(const EngineEnv&) = delete;

    // qv_init; the running state is remembered for the destructor.
    int32_t start(const ProxyInfo* proxy = nullptr);
    // qv_uninit when started.
    int32_t stop();
    // Runs fn on the engine thread; false when the engine thread does not run.
    bool on_engine(const std::function<void()>& fn);
    const DeviceTree& tree() const { return tree_; }
    // The Linux path of a file in the download folder.
    std::string card_file(const std::string& name) const { return tree_.card + "/" + name; }

private:
    DeviceTree tree_;
    bool platform_up_ = false;
    bool running_ = false;
};

// Waits until the task has succeeded or failed, at most timeout_s; its last snapshot.
EngineTaskInfo wait_task_end(uint32_t id, int timeout_s = 30);

// Runs fn on the engine thread through a notice and returns once it ran; false when the engine
// thread does not run.
bool run_on_engine_thread(const std::function<void()>& fn);
// Returns once the engine thread has run its timers after this call (a deferred message posted
// from a notice is delivered in a later cycle than that notice's timers pass): after moving a
// manual clock, what became due has run.
void settle_engine_timers();
// On the engine thread: posts the deferred message that fulfils done (settle_engine_timers and
// the data-path tests' settle).
void post_settling_message(std::promise<void>* done);

// The phone path of the download folder.
inline constexpr const char* ENGINE_ENV_FOLDER = "\\Storage Card\\";

// A URL task run to its end on the steered clock (the engine must run).
struct SteeredRun {
    uint32_t id = 0;
    EngineTaskInfo info{};   // the last snapshot
    uint32_t steered_ms = 0; // from the start to the end (or to the bound), on the steered clock
    uint32_t moved_ms = 0;   // of that, how far the clock was moved on (the rest passed in real time)
    uint32_t steps = 0;      // times the clock was moved on
};
// Creates (the name may be empty: then it follows from the URL) and starts a URL task into the
// download folder and runs it until it is no longer running, or the clock has been moved on by
// more than bound_s seconds, or four minutes of real time have passed. The clock runs as real
// time does; whenever nothing can happen before the engine's next timer (see steer_when_settled),
// it moves on to that timer. Servers in processes this one started (nginx, Python, openssl) are
// watched as its descendants; any other process through its id in watched.
SteeredRun run_url_task_steered(const std::string& url, const std::string& name, uint32_t bound_s,
                                const std::vector<int>& watched = {});
// The same for a task resumed from its state file in the download folder (qv_resume_url_task).
SteeredRun resume_url_task_steered(const std::string& url, const std::string& name, uint32_t bound_s,
                                   const std::vector<int>& watched = {});

// The steered clock's step: once every thread of this process but the caller, of the watched
// processes and of every process descended from either (the servers a test started) is asleep in
// the kernel's account (none runnable or in an uninterruptible wait), twice a moment apart with
// no byte received or sent in between, nothing is in flight and only a timer can start anything
// (a server still at work on an answer is runnable, and the clock moved on meanwhile would time
// the answer out). The clock then moves to the engine's next timer or time-out
// (by the engine's own account, at most max_step_ms ahead). False when the engine was busy
// during the wait (bounded by a few milliseconds of real time), or something was due already.
// This does not depend on the machine's speed: a slow engine or server is never asleep while it
// has work. (A server that paces itself with sleeps looks settled while it sleeps; pace on the
// engine's side, with its speed limit, instead.)
bool steer_when_settled(const std::vector<int>& watched, uint32_t max_step_ms = 1000);
// The same look without moving the clock: true when nothing is due and everyone is settled (a
// test that moves the clock by steps of its own waits for this before each step).
bool engine_settled(const std::vector<int>& watched);

// A table test whose cases each run on an engine of their own, started before the case and
// stopped after it, with the steered clock put back to the real one.
template <typename Param>
class EngineCaseTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override { ASSERT_EQ(env.start(), 0); }
    void TearDown() override
    {
        EXPECT_EQ(env.stop(), 0);
        sim_clock_reset();
    }

    EngineEnv env;
};

// Process figures that a start which failed must leave as they were.
struct ProcessFigures {
    int threads = 0;
    int descriptors = 0;
};
ProcessFigures process_figures();
// The figures once threads that are ending (an earlier test's) have ended: unchanged for 200 ms,
// read for at most timeout_ms.
ProcessFigures settled_figures(int timeout_ms = 30000);
// Waits (up to timeout_ms) until the figures are back at want; the last figures read.
ProcessFigures wait_for_figures(const ProcessFigures& want, int timeout_ms = 30000);
