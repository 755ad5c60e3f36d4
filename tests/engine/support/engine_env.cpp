#include "tests/engine/support/engine_env.h"

#include "base/loop/event_loop.h"

#include <dirent.h>

#include <chrono>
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
