// The manager thread on its own: start and stop, the one-call-at-a-time rule, the timers on the
// manual tick clock, and what a caller gets when the thread ends under it.
#include "base/thread/thread.h"
#include "manager/manager_status.h"
#include "manager/mgr_call.h"
#include "manager/mgr_thread.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// ---- Deliveries of timer callbacks -------------------------------------------------------------

struct Delivery {
    uint32_t id;
    int32_t status;
    int16_t remaining;
    uint32_t elapsed;
    bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Delivery& d)
{
    return os << "{id " << d.id << ", status " << d.status << ", remaining " << d.remaining
              << ", elapsed " << d.elapsed << "}";
}

using Deliveries = std::vector<Delivery>;

std::mutex g_mu;
Deliveries g_deliveries;

int32_t record(DeviceRequest*, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_deliveries.push_back({id, status, remaining, elapsed});
    return 0;
}

Deliveries take_deliveries()
{
    std::lock_guard<std::mutex> lock(g_mu);
    Deliveries out;
    out.swap(g_deliveries);
    return out;
}

uint32_t timer(int16_t repeat, uint32_t interval)
{
    uint32_t id = 0;
    EXPECT_EQ(run_on_manager([&] { EXPECT_EQ(mgr_timer_start(record, repeat, interval, 0, 0, &id), 0); }), 0);
    return id;
}

bool loop_holds_nothing()
{
    bool empty = false;
    EXPECT_EQ(run_on_manager([&] { empty = mgr_loop()->live == nullptr; }), 0);
    return empty;
}

// ---- Start and stop steps ---------------------------------------------------------------------

struct Steps {
    int32_t init_result = 0;
    std::atomic<uint32_t> init_thread{0};
    std::atomic<uint32_t> exit_thread{0};
    std::atomic<int> exits{0};
};

int32_t on_init(void* arg)
{
    auto* s = static_cast<Steps*>(arg);
    s->init_thread = vz_get_current_thread_id();
    return s->init_result;
}

int32_t on_exit(void* arg)
{
    auto* s = static_cast<Steps*>(arg);
    s->exit_thread = vz_get_current_thread_id();
    ++s->exits;
    return 0;
}

class ManagerThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(1000000);
        take_deliveries();
        ASSERT_EQ(mgr_thread_start(on_init, &steps_, on_exit, &steps_), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(mgr_thread_stop(), 0);
        EXPECT_EQ(mgr_thread_run_state(), VZ_THREAD_ENDED);
        sim_clock_reset();
    }
    Steps steps_;
};

}  // namespace

TEST_F(ManagerThread, StartsAndStopsOnItsOwnThread)
{
    EXPECT_EQ(mgr_thread_run_state(), VZ_THREAD_RUNNING);
    EXPECT_NE(steps_.init_thread.load(), 0u);
    EXPECT_NE(steps_.init_thread.load(), vz_get_current_thread_id());
    uint32_t call_thread = 0;
    ASSERT_EQ(run_on_manager([&] { call_thread = vz_get_current_thread_id(); }), 0);
    EXPECT_EQ(call_thread, steps_.init_thread.load());

    // A second start changes nothing.
    Steps other;
    EXPECT_EQ(mgr_thread_start(on_init, &other, on_exit, &other), ALREADY_QV_INIT);
    EXPECT_EQ(other.init_thread.load(), 0u);

    // The stop returns once the exit step has run on the manager thread and the thread is gone.
    EXPECT_EQ(mgr_thread_stop(), 0);
    EXPECT_EQ(mgr_thread_run_state(), VZ_THREAD_ENDED);
    EXPECT_EQ(steps_.exits.load(), 1);
    EXPECT_EQ(steps_.exit_thread.load(), steps_.init_thread.load());
    EXPECT_EQ(mgr_get_fatal_error(), 0);
    // A call to a stopped manager is answered at once: not started.
    EXPECT_EQ(run_on_manager([] {}), QVM_NOT_STARTED);

    // It starts again, and a restart takes nothing of the UI side's pool for good (slabs of that
    // side are carved below the pool's carve limit and never given back).
    const uint8_t* carve_limit = mem_ui_side()->pool->carve_limit;
    ASSERT_EQ(mgr_thread_start(on_init, &steps_, on_exit, &steps_), 0);
    EXPECT_EQ(run_on_manager([] {}), 0);
    EXPECT_EQ(mem_ui_side()->pool->carve_limit, carve_limit);
}

TEST_F(ManagerThread, FailedInitEndsTheThreadWithoutItsExitStep)
{
    EXPECT_EQ(mgr_thread_stop(), 0);
    Steps failing;
    failing.init_result = 1234;
    EXPECT_EQ(mgr_thread_start(on_init, &failing, on_exit, &failing), 1234);
    EXPECT_EQ(mgr_thread_run_state(), VZ_THREAD_ENDED);
    EXPECT_EQ(mgr_get_fatal_error(), 1234);
    EXPECT_EQ(failing.exits.load(), 0);
    EXPECT_EQ(run_on_manager([] {}), 1234);
    // A new start clears the fatal error.
    ASSERT_EQ(mgr_thread_start(on_init, &steps_, on_exit, &steps_), 0);
    EXPECT_EQ(mgr_get_fatal_error(), 0);
}

TEST_F(ManagerThread, ASecondOutstandingCallIsBusy)
{
    ManagerHold hold;
    // From this thread and from a third one: answered at once, nothing queued.
    bool ran = false;
    EXPECT_EQ(run_on_manager([&] { ran = true; }), QVM_BUSY);
    std::thread third([&] { EXPECT_EQ(run_on_manager([&] { ran = true; }), QVM_BUSY); });
    third.join();
    hold.release();
    settle();
    EXPECT_FALSE(ran);
    EXPECT_EQ(mgr_busy_call(), nullptr);
}

// ---- Timers ----------------------------------------------------------------------------------

TEST_F(ManagerThread, TimerRulesOnTheManualClock)
{
    // Repeat 0: freed without a call. Interval 0: once at the next dispatch pass, -1, elapsed 0.
    timer(0, 10);
    uint32_t once = timer(5, 0);
    uint32_t three = timer(3, 50);
    advance(49);
    EXPECT_EQ(take_deliveries(), (Deliveries{{once, -1, 0, 0}}));
    advance(1);
    advance(50);
    advance(50);
    advance(500);
    EXPECT_EQ(take_deliveries(), (Deliveries{{three, -1, 2, 50}, {three, -1, 1, 50}, {three, -1, 0, 50}}));
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(ManagerThread, CancelBetweenFiringsDeliversTheCancelOnce)
{
    uint32_t forever = timer(-1, 1000);
    advance(1000);
    advance(1000);
    advance(300);
    EXPECT_EQ(run_on_manager([&] { EXPECT_EQ(mgr_timer_cancel(forever), 0); }), 0);
    settle();
    advance(5000);
    EXPECT_EQ(take_deliveries(), (Deliveries{{forever, -1, -1, 1000}, {forever, -1, -1, 1000}, {forever, -2, 0, 300}}));
    // Cancelling it again, or an id never given, has no effect.
    EXPECT_EQ(run_on_manager([&] {
                  EXPECT_EQ(mgr_timer_cancel(forever), 0);
                  EXPECT_EQ(mgr_timer_cancel(987654), 0);
              }),
              0);
    advance(1000);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(ManagerThread, TimerIdsWrapToOne)
{
    uint32_t ids[2] = {};
    EXPECT_EQ(run_on_manager([&] {
                  mgr_loop()->last_id = 0xFFFFFFFEu;
                  EXPECT_EQ(mgr_timer_start(record, 1, 10, 0, 0, &ids[0]), 0);
                  EXPECT_EQ(mgr_timer_start(record, 1, 10, 0, 0, &ids[1]), 0);
              }),
              0);
    EXPECT_EQ(ids[0], 0xFFFFFFFFu);
    EXPECT_EQ(ids[1], 1u);
    advance(10);
    EXPECT_EQ(take_deliveries(), (Deliveries{{ids[0], -1, 0, 10}, {ids[1], -1, 0, 10}}));
}

TEST_F(ManagerThread, TimersAcrossTheTickWrap)
{
    EXPECT_EQ(mgr_thread_stop(), 0);
    sim_clock_set_manual(0xFFFFFFFFu - 1500);
    ASSERT_EQ(mgr_thread_start(on_init, &steps_, on_exit, &steps_), 0);
    uint32_t id = timer(-1, 1000);
    advance(1000);
    advance(1000);  // the tick count wrapped during this second
    advance(1000);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, -1, 1000}, {id, -1, -1, 1000}, {id, -1, -1, 1000}}));
}

TEST_F(ManagerThread, TimerErrors)
{
    EXPECT_EQ(run_on_manager([] {
                  DeviceRequest request{};
                  uint32_t id = 77;
                  EXPECT_EQ(mgr_timer_create(&request, nullptr, 1, 10, &id), INVALID_MSG_HANDLER);
                  request.device_class = ASYN_CLASS_FILE;
                  request.op_code = ASYN_CLASS_FILE | 9;  // a file read: the manager has no devices
                  EXPECT_EQ(mgr_timer_create(&request, record, 1, 10, &id), INVALID_OPERATION_TYPE);
                  EXPECT_EQ(id, 77u);
              }),
              0);
    MgrCall block{};
    EXPECT_EQ(mgr_post_call(&block), INVALID_MSG_HANDLER);
}

// ---- The thread ends under a caller ------------------------------------------------------------

TEST_F(ManagerThread, ACallMadeWhileTheThreadDiesGetsTheFatalError)
{
    // A timer callback holds the loop until the test's call is queued, then ends the loop. The
    // queued call never runs: it is answered with the fatal error, and the exit step still runs.
    constexpr int32_t kFault = 1026;
    static std::atomic<bool> holding{false};
    static std::atomic<bool> call_queued{false};
    holding = false;
    call_queued = false;
    auto fail_after_call = [](DeviceRequest*, int32_t, int16_t, uint32_t, uint32_t) -> int32_t {
        holding = true;
        while (!call_queued.load())
            vz_sleep(1);
        mgr_thread_abort(kFault);
        return 0;
    };
    EXPECT_EQ(run_on_manager([&] { EXPECT_EQ(mgr_timer_start(fail_after_call, 1, 10, 0, 0, nullptr), 0); }), 0);
    sim_clock_advance(10);
    while (!holding.load())
        vz_sleep(1);

    std::atomic<bool> ran{false};
    std::thread caller([&] { EXPECT_EQ(run_on_manager([&] { ran = true; }), kFault); });
    // The call is queued once the busy mark is set and the caller waits; give the post a moment
    // (a post that comes after the loop has ended gets the same answer).
    while (mgr_busy_call() == nullptr)
        vz_sleep(1);
    vz_sleep(20);
    call_queued = true;
    caller.join();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(mgr_get_fatal_error(), kFault);
    EXPECT_EQ(steps_.exits.load(), 1);
    // Later calls get the same answer until the manager is started again.
    EXPECT_EQ(run_on_manager([] {}), kFault);
    EXPECT_EQ(mgr_thread_stop(), 0);
    EXPECT_EQ(mgr_thread_run_state(), VZ_THREAD_ENDED);
    ASSERT_EQ(mgr_thread_start(on_init, &steps_, on_exit, &steps_), 0);
    EXPECT_EQ(run_on_manager([] {}), 0);
}
