#include "tests/engine/support/engine_env.h"

#include "base/loop/event_loop.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

EngineEnv::EngineEnv()
{
    platform_up_ = qv_init_platform() == 0;
}

EngineEnv::~EngineEnv()
{
    stop();
    if (platform_up_)
        qv_uninit_platform();
}

int32_t EngineEnv::start(const ProxyInfo* proxy)
{
    int32_t rc = qv_init(proxy);
    if (rc == 0)
        running_ = true;
    return rc;
}

int32_t EngineEnv::stop()
{
    if (!running_)
        return 0;
    running_ = false;
    return qv_uninit();
}

bool EngineEnv::on_engine(const std::function<void()>& fn)
{
    return run_on_engine_thread(fn);
}

EngineTaskInfo wait_task_end(uint32_t id, int timeout_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    EngineTaskInfo info{};
    while (std::chrono::steady_clock::now() < until) {
        if (qv_get_task_info(id, &info) == 0 && (info.state == TASK_STATE_SUCCEEDED || info.state == TASK_STATE_FAILED))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return info;
}

bool run_on_engine_thread(const std::function<void()>& fn)
{
    struct Call {
        const std::function<void()>* fn;
        std::promise<void> done;
    } call{&fn, {}};
    std::future<void> done = call.done.get_future();
    int32_t rc = asyn_post_notice(
        [](void* data) {
            auto* c = static_cast<Call*>(data);
            (*c->fn)();
            c->done.set_value();
        },
        &call);
    if (rc != 0)
        return false;
    done.wait();
    return true;
}

SteeredRun run_url_task_steered(const std::string& url, const std::string& name, uint32_t bound_s)
{
    constexpr uint32_t kFlowStepMs = 20;
    constexpr uint32_t kWaitStepMs = 1000;
    constexpr uint32_t kCalmMs = 2000;
    SteeredRun run;
    uint32_t folder_length = static_cast<uint32_t>(std::strlen(ENGINE_ENV_FOLDER));
    EXPECT_EQ(qv_create_url_task(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0,
                                 ENGINE_ENV_FOLDER, folder_length, name.empty() ? nullptr : name.c_str(),
                                 static_cast<uint32_t>(name.size()), &run.id),
              0);
    uint32_t start = sim_clock_tick_ms();
    EXPECT_EQ(qv_start_task(run.id), 0);
    uint64_t last_received = 0;
    uint32_t last_change = 0;
    for (;;) {
        qv_sync();
        if (qv_get_task_info(run.id, &run.info) != 0)
            break;
        run.steered_ms = sim_clock_tick_ms() - start;
        if (run.info.state != TASK_STATE_RUNNING || run.steered_ms > bound_s * 1000 + kWaitStepMs)
            break;
        if (run.info.received_bytes != last_received) {
            last_received = run.info.received_bytes;
            last_change = run.steered_ms;
        }
        // Loopback traffic that the last step started settles before time moves on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sim_clock_advance(run.steered_ms - last_change < kCalmMs ? kFlowStepMs : kWaitStepMs);
    }
    return run;
}

namespace {

int count_entries(const char* folder)
{
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

ProcessFigures process_figures()
{
    ProcessFigures f;
    f.threads = count_entries("/proc/self/task");
    f.descriptors = count_entries("/proc/self/fd") - 1;  // the listing's own descriptor
    return f;
}

ProcessFigures wait_for_figures(const ProcessFigures& want, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ProcessFigures f = process_figures();
        if ((f.threads == want.threads && f.descriptors == want.descriptors) ||
            std::chrono::steady_clock::now() > until)
            return f;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
