// The engine started through its public calls, over a temporary device tree whose storage card
// "\Storage Card\" is the download folder. Flushing to the disk is off.
//
//     EngineEnv env;                  // tree and engine-side memory (qv_init_platform)
//     ASSERT_EQ(env.start(), 0);      // qv_init
//     env.on_engine([&] { ... });     // runs on the engine thread, returns when it ran
//     env.stop();                     // qv_uninit (also by the destructor)
#pragma once

#include "engine/engine_api.h"
#include "tests/base/file/support/device_tree.h"

#include <cstdint>
#include <functional>
#include <string>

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

// The phone path of the download folder.
inline constexpr const char* ENGINE_ENV_FOLDER = "\\Storage Card\\";

// Process figures that a start which failed must leave as they were.
struct ProcessFigures {
    int threads = 0;
    int descriptors = 0;
};
ProcessFigures process_figures();
// Waits (up to timeout_ms) until the figures are back at want; the last figures read.
ProcessFigures wait_for_figures(const ProcessFigures& want, int timeout_ms = 2000);
