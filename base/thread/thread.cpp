#include "base/thread/thread.h"

#include "base/device/device_info.h"
#include "platform/vz_errno.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

namespace {

// Every change of a run-state word made through the calls below wakes whoever waits for one;
// the waits also look again every 20 ms, for a word changed by a plain store. Never destroyed: a
// detached thread may still announce its end while the process exits.
std::mutex& state_lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::condition_variable& state_changed()
{
    static auto* changed = new std::condition_variable;
    return *changed;
}

// Waits at most one poll interval for pred to hold; its result.
template <typename Pred>
bool wait_for_state(Pred pred)
{
    std::unique_lock<std::mutex> lock(state_lock());
    return state_changed().wait_for(lock, std::chrono::milliseconds(VZ_THREAD_POLL_MS), pred);
}

struct Start {
    VzThreadProc proc;
    void* arg;
};

void* trampoline(void* raw)
{
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    start.proc(start.arg);
    return nullptr;
}

int32_t create_thread(VzThreadProc proc, size_t stack_size, void* arg, bool detached, VzThread* out)
{
    auto* start = new (std::nothrow) Start{proc, arg};
    if (start == nullptr)
        return vz_errno_to_win32(ENOMEM);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (stack_size != 0)
        pthread_attr_setstacksize(&attr, std::max(stack_size, VZ_THREAD_MIN_STACK));
    pthread_t thread;
    int err = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        return vz_errno_to_win32(err == EAGAIN ? ENOMEM : err);
    }
    if (out != nullptr)
        *out = thread;
    return 0;
}

// Step 1 of the run-state protocol for either kind of thread.
int32_t start_thread(VzThreadState* state, VzThreadProc proc, size_t stack_size, void* arg, bool detached,
                     VzThread* out)
{
    state->store(VZ_THREAD_STARTING, std::memory_order_release);
    int32_t rc = create_thread(proc, stack_size, arg, detached, out);
    if (rc != 0) {
        state->store(VZ_THREAD_ENDED, std::memory_order_release);
        return rc;
    }
    while (!wait_for_state([state] { return state->load(std::memory_order_acquire) != VZ_THREAD_STARTING; })) {
    }
    return 0;
}

}  // namespace

int32_t vz_create_thread(VzThreadProc proc, size_t stack_size, void* arg, VzThread* out)
{
    return create_thread(proc, stack_size, arg, true, out);
}

uint32_t vz_get_current_thread_id()
{
    return static_cast<uint32_t>(gettid());
}

void vz_sleep(uint32_t ms)
{
    timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int32_t vz_start_thread(VzThreadState* state, VzThreadProc proc, size_t stack_size, void* arg)
{
    return start_thread(state, proc, stack_size, arg, true, nullptr);
}

int32_t vz_start_joinable_thread(VzThreadState* state, VzThreadProc proc, size_t stack_size, void* arg,
                                 VzThread* out)
{
    return start_thread(state, proc, stack_size, arg, false, out);
}

int32_t vz_join_thread(VzThread thread)
{
    int err = pthread_join(thread, nullptr);
    return err == 0 ? 0 : vz_errno_to_win32(err);
}

void vz_set_thread_state(VzThreadState* state, int32_t value)
{
    {
        std::lock_guard<std::mutex> lock(state_lock());
        state->store(value, std::memory_order_release);
    }
    state_changed().notify_all();
}

bool vz_change_thread_state(VzThreadState* state, int32_t expected, int32_t value)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(state_lock());
        changed = state->compare_exchange_strong(expected, value, std::memory_order_acq_rel);
    }
    if (changed)
        state_changed().notify_all();
    return changed;
}

bool vz_request_thread_stop(VzThreadState* state, VzEvent wake)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(state_lock());
        int32_t running = VZ_THREAD_RUNNING;
        changed = state->compare_exchange_strong(running, VZ_THREAD_STOP_REQUESTED, std::memory_order_acq_rel);
        // Under the lock: the thread announces 3 or 4 through it before it closes its event.
        if (changed && wake != VZ_NO_EVENT)
            vz_set_event_handle(wake);
    }
    if (changed)
        state_changed().notify_all();
    return changed;
}

void vz_mark_thread_ended(VzThreadState* state)
{
    vz_set_thread_state(state, VZ_THREAD_ENDED);
}

int32_t vz_wait_thread_ended(VzThreadState* state, VzEvent wake)
{
    return vz_wait_thread_ended_for(state, wake, VZ_THREAD_STOP_POLLS);
}

int32_t vz_wait_thread_ended_for(VzThreadState* state, VzEvent wake, int32_t max_polls)
{
    // The bound is kept on the tick clock, so that a test steering the clock decides when a stop
    // gives up (the waits themselves are in real time, each ended at once by a change made
    // through vz_set_thread_state).
    auto ended = [state] { return state->load(std::memory_order_acquire) == VZ_THREAD_ENDED; };
    uint32_t bound = max_polls < 0 ? 0 : static_cast<uint32_t>(max_polls) * VZ_THREAD_POLL_MS;
    uint32_t start = 0;
    vz_get_tick_count(&start);
    for (;;) {
        int32_t now = state->load(std::memory_order_acquire);
        if (now == VZ_THREAD_ENDED)
            return 0;
        if (max_polls >= 0) {
            uint32_t tick = 0;
            vz_get_tick_count(&tick);
            if (tick - start >= bound)
                return VZ_WAIT_TIMEOUT;
        }
        if (now == VZ_THREAD_STOP_REQUESTED && wake != VZ_NO_EVENT)
            vz_set_event_handle(wake);
        if (wait_for_state(ended))
            return 0;
    }
}
