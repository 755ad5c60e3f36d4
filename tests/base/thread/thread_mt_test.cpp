#include "base/thread/thread.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// A loop thread in the shape every loop thread of the system has.
struct Loop {
    VzThreadState state{-1};
    VzEvent wake = VZ_NO_EVENT;
    int32_t init_result = 0;       // what the thread's initialisation gives
    std::atomic<int32_t> stored{-1};  // where the thread leaves it for the starter
    std::atomic<int> passes{0};
    std::atomic<bool> exit_work_done{false};
    std::atomic<uint32_t> thread_id{0};
    std::atomic<size_t> stack_size{0};
};

int32_t loop_thread(void* arg)
{
    auto* loop = static_cast<Loop*>(arg);
    loop->thread_id = vz_get_current_thread_id();
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    loop->stack_size = stack;
    int32_t result = loop->init_result;
    loop->stored.store(result, std::memory_order_release);
    if (result != 0) {
        vz_mark_thread_ended(&loop->state);  // the record may be gone after this store
        return result;
    }
    loop->state.store(VZ_THREAD_RUNNING, std::memory_order_release);
    while (loop->state.load(std::memory_order_acquire) == VZ_THREAD_RUNNING) {
        EXPECT_EQ(vz_wait_event(&loop->wake),
                  0);  // asleep until woken: the stopper's wake event reaches it
        ++loop->passes;
    }
    loop->state.store(VZ_THREAD_STOPPING, std::memory_order_release);
    loop->exit_work_done = true;
    vz_mark_thread_ended(&loop->state);
    return 0;
}

template <typename F>
bool eventually(F done)
{
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        vz_sleep(1);
    }
    return done();
}

}  // namespace

TEST(ThreadProtocol, StartWaitsForRunningAndStopWakesASleepingThread)
{
    Loop loop;
    ASSERT_EQ(vz_create_event(&loop.wake), 0);
    ASSERT_EQ(vz_start_thread(&loop.state, loop_thread, 4096, &loop), 0);
    EXPECT_EQ(loop.state.load(), VZ_THREAD_RUNNING);
    EXPECT_EQ(loop.stored.load(), 0);
    EXPECT_GE(loop.stack_size.load(), VZ_THREAD_MIN_STACK);  // a 4 KB request gets the floor
    EXPECT_NE(loop.thread_id.load(), vz_get_current_thread_id());

    loop.state.store(VZ_THREAD_STOP_REQUESTED, std::memory_order_release);
    EXPECT_EQ(vz_wait_thread_ended(&loop.state, loop.wake), 0);
    EXPECT_EQ(loop.state.load(), VZ_THREAD_ENDED);
    EXPECT_TRUE(loop.exit_work_done.load());
    EXPECT_GE(loop.passes.load(), 1);
    vz_close_event_handle(loop.wake);
}

TEST(ThreadProtocol, JoinWaitsUntilTheProcedureHasReturned)
{
    // The thread still works after storing 4: only a join tells that it has returned.
    struct Late {
        VzThreadState state{-1};
        std::atomic<bool> returned{false};
    } late;
    VzThread thread{};
    auto proc = [](void* arg) -> int32_t {
        auto* l = static_cast<Late*>(arg);
        l->state.store(VZ_THREAD_RUNNING, std::memory_order_release);
        vz_mark_thread_ended(&l->state);
        vz_sleep(50);
        l->returned = true;
        return 0;
    };
    ASSERT_EQ(vz_start_joinable_thread(&late.state, proc, 0, &late, &thread), 0);
    ASSERT_EQ(vz_wait_thread_ended(&late.state, VZ_NO_EVENT), 0);
    EXPECT_EQ(vz_join_thread(thread), 0);
    EXPECT_TRUE(late.returned.load());
}

TEST(ThreadProtocol, FailedInitialisationEndsTheThread)
{
    Loop loop;
    loop.init_result = 1234;
    ASSERT_EQ(vz_create_event(&loop.wake), 0);
    ASSERT_EQ(vz_start_thread(&loop.state, loop_thread, 0, &loop), 0);
    EXPECT_EQ(loop.state.load(), VZ_THREAD_ENDED);
    EXPECT_EQ(loop.stored.load(), 1234);
    EXPECT_EQ(vz_wait_thread_ended(&loop.state, loop.wake), 0);
    vz_close_event_handle(loop.wake);
}

TEST(ThreadProtocol, BoundedStopSetsTheWakeEventOnEveryPollAndReportsARunningThread)
{
    VzThreadState state{VZ_THREAD_ENDED};
    EXPECT_EQ(vz_wait_thread_ended(&state, VZ_NO_EVENT), 0);

    VzEvent wake;
    ASSERT_EQ(vz_create_event(&wake), 0);
    // A thread that never answers, with a short bound of 5 polls (100 ms) counted on the tick
    // clock, which stands still here: only the test's steps bring the bound nearer.
    sim_clock_set_manual(0xFFFFFFC0u);  // the bound is counted across the wrap
    state = VZ_THREAD_STOP_REQUESTED;
    std::atomic<int32_t> result{-1};
    std::thread stopper([&] { result = vz_wait_thread_ended_for(&state, wake, 5); });
    // The wake event is set at poll after poll.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vz_wait_event_for(&wake, 5000), 0);
    // Just short of the bound the polls go on: once the signals so far are taken, the second one
    // to come is from a poll that read the clock after the step.
    sim_clock_advance(99);
    while (vz_try_event(wake)) {
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(vz_wait_event_for(&wake, 5000), 0);
    EXPECT_EQ(result.load(), -1);
    // At the bound the wait reports the running thread.
    sim_clock_advance(1);
    stopper.join();
    EXPECT_EQ(result.load(), VZ_WAIT_TIMEOUT);
    sim_clock_reset();

    state = VZ_THREAD_STOPPING;  // already leaving: no more wake-ups
    EXPECT_EQ(vz_wait_thread_ended_for(&state, wake, 3), VZ_WAIT_TIMEOUT);
    EXPECT_EQ(vz_try_event(wake), 0);

    // Unbounded: returns once the thread stores 4.
    std::thread ender([&] {
        vz_sleep(30);
        vz_mark_thread_ended(&state);
    });
    EXPECT_EQ(vz_wait_thread_ended_for(&state, wake, -1), 0);
    ender.join();
    vz_close_event_handle(wake);
}

TEST(Condition, WaitReleasesTheLockAndTakesItBack)
{
    VzLock lock;
    vz_init_lock(&lock);
    VzCondition cond;
    ASSERT_EQ(vz_cond_init(&cond), 0);
    std::atomic<bool> waiting{false};
    bool flag = false;  // guarded by lock
    bool seen = false;
    std::thread waiter([&] {
        vz_lock(&lock);
        waiting = true;
        while (!flag)
            EXPECT_EQ(vz_cond_wait(&cond, &lock), 0);
        seen = flag;
        vz_unlock(&lock);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    vz_lock(&lock);  // only possible because the waiter released it
    flag = true;
    vz_cond_signal(&cond);
    vz_unlock(&lock);
    waiter.join();
    EXPECT_TRUE(seen);

    // A signal with no waiter is kept for the next wait.
    vz_cond_signal(&cond);
    vz_lock(&lock);
    EXPECT_EQ(vz_cond_wait(&cond, &lock), 0);
    vz_unlock(&lock);
    vz_cond_destroy(&cond);
    vz_uninit_lock(&lock);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet)
{
    VzEvent e;
    ASSERT_EQ(vz_create_event(&e), 0);
    std::atomic<int> released{0};
    std::thread a([&] {
        EXPECT_EQ(vz_wait_event(&e), 0);
        ++released;
    });
    std::thread b([&] {
        EXPECT_EQ(vz_wait_event(&e), 0);
        ++released;
    });
    vz_set_event_handle(e);
    ASSERT_TRUE(eventually([&] { return released.load() >= 1; }));
    vz_sleep(20);
    EXPECT_EQ(released.load(), 1);
    vz_set_event_handle(e);
    ASSERT_TRUE(eventually([&] { return released.load() == 2; }));
    a.join();
    b.join();
    vz_close_event_handle(e);
}
