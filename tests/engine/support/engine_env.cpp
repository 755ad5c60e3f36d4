#include "tests/engine/support/engine_env.h"

#include "base/loop/event_loop.h"
#include "base/loop/timer_wheel.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

void post_settling_message(std::promise<void>* done)
{
    DeviceRequest r{};
    r.user_data = reinterpret_cast<uintptr_t>(done);
    int32_t rc = asyn_post_msg(
        &r,
        [](DeviceRequest* request, int32_t, int16_t, uint32_t, uint32_t) {
            reinterpret_cast<std::promise<void>*>(request->user_data)->set_value();
            return int32_t{0};
        },
        1, 0, nullptr);
    if (rc != 0) {
        ADD_FAILURE() << "posting the settling message failed: " << rc;
        done->set_value();
    }
}

void settle_engine_timers()
{
    std::promise<void> done;
    std::future<void> settled = done.get_future();
    if (run_on_engine_thread([&] { post_settling_message(&done); }))
        settled.wait();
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

// Every thread of the process whose task folder this is (but `except`) sleeps: none is runnable,
// running or in an uninterruptible wait. A process that has gone sleeps too.
bool threads_asleep(const std::string& task_folder, pid_t except)
{
    DIR* d = opendir(task_folder.c_str());
    if (d == nullptr)
        return true;
    bool asleep = true;
    while (asleep) {
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == except)
            continue;
        std::string path = task_folder + "/" + e->d_name + "/stat";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;  // the thread has ended
        char text[512];
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        // "tid (name) state ...": the name may hold blanks and parentheses.
        const char* name_end = std::strrchr(text, ')');
        char state = name_end != nullptr && name_end[1] == ' ' ? name_end[2] : 'R';
        asleep = state == 'S' || state == 'Z' || state == 'X';
    }
    closedir(d);
    return asleep;
}

// The process ids in a text of blank-separated numbers (a kernel's children list).
void add_ids(const char* text, std::vector<pid_t>* out)
{
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        long id = std::strtol(at, &end, 10);
        if (end == at)
            break;
        if (id > 0)
            out->push_back(static_cast<pid_t>(id));
        at = end;
    }
}

// The processes whose parent is pid: the kernel lists each thread's children.
void add_children(pid_t pid, std::vector<pid_t>* out)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr)
        return;  // the process has gone
    bool listed = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = tasks + "/" + e->d_name + "/children";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;  // the thread has ended, or the kernel keeps no such list
        listed = true;
        std::string ids;
        char chunk[256];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            ids.append(chunk, static_cast<size_t>(n));
        close(fd);
        add_ids(ids.c_str(), out);
    }
    closedir(d);
    // Without such lists (a kernel built without them) the servers a test started could not hold
    // the clock, and a run would fail now and then, far from the cause.
    static bool told = false;
    if (!listed && pid == getpid() && !told) {
        told = true;
        ADD_FAILURE() << "the kernel keeps no list of a thread's children (" << tasks
                      << "/TID/children): the steered clock cannot watch the servers a test started";
    }
}

// Every thread of this process but the caller, of the watched processes and of the processes these
// started, and theirs, sleeps: a server such as nginx works on an answer in a process of its own
// while the engine sleeps waiting for it, and a clock moved on then times the answer out.
bool everyone_asleep(const std::vector<int>& watched)
{
    if (!threads_asleep("/proc/self/task", static_cast<pid_t>(syscall(SYS_gettid))))
        return false;
    std::vector<pid_t> others(watched.begin(), watched.end());
    add_children(getpid(), &others);
    for (size_t i = 0; i < others.size(); ++i)
        add_children(others[i], &others);
    for (pid_t pid : others) {
        if (pid > 0 && !threads_asleep("/proc/" + std::to_string(pid) + "/task", 0))
            return false;
    }
    return true;
}

uint64_t bytes_moved()
{
    uint32_t received = 0;
    uint32_t sent = 0;
    (void)qv_get_traffic_totals(&received, &sent);  // always 0
    return uint64_t{received} + sent;
}

// Waits a few milliseconds at most for two looks, a moment apart, that find every thread asleep
// and no byte moved.
bool settled(const std::vector<int>& watched)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kLookApart = std::chrono::microseconds(200);
    constexpr auto kWaitAtMost = std::chrono::milliseconds(20);
    auto until = Clock::now() + kWaitAtMost;
    bool once = false;
    uint64_t bytes = bytes_moved();
    do {
        std::this_thread::sleep_for(kLookApart);
        bool asleep = everyone_asleep(watched);
        uint64_t now_bytes = bytes_moved();
        if (asleep && once && now_bytes == bytes)
            return true;
        once = asleep;
        bytes = now_bytes;
    } while (Clock::now() < until);
    return false;
}

}  // namespace

namespace {

// The engine's next timer, in ms from now (ASYN_NO_TIMEOUT: none), once it and everyone watched
// are settled; false when something was due already or someone was busy.
bool settled_until_due(const std::vector<int>& watched, uint32_t* due)
{
    *due = ASYN_NO_TIMEOUT;
    if (!run_on_engine_thread([&] { *due = asyn_next_due_ms(); }))
        return false;
    // The engine answered; it and everyone else must be asleep now, with nothing begun since.
    return *due != 0 && settled(watched);
}

}  // namespace

bool engine_settled(const std::vector<int>& watched)
{
    uint32_t due = 0;
    return settled_until_due(watched, &due);
}

bool steer_when_settled(const std::vector<int>& watched, uint32_t max_step_ms)
{
    uint32_t due = 0;
    if (!settled_until_due(watched, &due))
        return false;
    // One wheel tick more, so that the timer is due when the loop next reads the clock.
    uint32_t step = due < max_step_ms ? due + TIMER_WHEEL_TICK_MS : max_step_ms;
    sim_clock_advance(step);
    return true;
}

namespace {

// Real time a steered run may take at most, whatever its bound: a guard against a hang, well
// above what the slowest run takes on a loaded machine under a sanitizer.
constexpr uint32_t kRealGuardMs = 240000;

SteeredRun url_task_steered(bool resume, const std::string& url, const std::string& name, uint32_t bound_s,
                            const std::vector<int>& watched)
{
    SteeredRun run;
    uint32_t folder_length = static_cast<uint32_t>(std::strlen(ENGINE_ENV_FOLDER));
    auto create = resume ? qv_resume_url_task : qv_create_url_task;
    EXPECT_EQ(create(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, ENGINE_ENV_FOLDER,
                     folder_length, name.empty() ? nullptr : name.c_str(), static_cast<uint32_t>(name.size()),
                     &run.id),
              0);
    uint32_t start = sim_clock_tick_ms();
    auto real_start = std::chrono::steady_clock::now();
    EXPECT_EQ(qv_start_task(run.id), 0);
    for (;;) {
        if (qv_get_task_info(run.id, &run.info) != 0)
            break;
        run.steered_ms = sim_clock_tick_ms() - start;
        auto real_ms = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start).count());
        run.moved_ms = run.steered_ms > real_ms ? run.steered_ms - real_ms : 0;
        // The bound holds the engine's own waits (its timers and time-outs, which the clock is
        // moved on to); the real time a loaded machine takes for the work itself is bounded
        // apart, by kRealGuardMs, so that a download which is only slow is not cut short.
        if (run.info.state != TASK_STATE_RUNNING || run.moved_ms > bound_s * 1000 || real_ms > kRealGuardMs)
            break;
        if (steer_when_settled(watched))
            ++run.steps;
    }
    return run;
}

}  // namespace

SteeredRun run_url_task_steered(const std::string& url, const std::string& name, uint32_t bound_s,
                                const std::vector<int>& watched)
{
    return url_task_steered(false, url, name, bound_s, watched);
}

SteeredRun resume_url_task_steered(const std::string& url, const std::string& name, uint32_t bound_s,
                                   const std::vector<int>& watched)
{
    return url_task_steered(true, url, name, bound_s, watched);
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

ProcessFigures settled_figures(int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ProcessFigures last = process_figures();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ProcessFigures f = process_figures();
        auto now = std::chrono::steady_clock::now();
        if (f.threads != last.threads || f.descriptors != last.descriptors) {
            last = f;
            since = now;
        } else if (now - since >= std::chrono::milliseconds(200) || now > until) {
            return f;
        }
    }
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
