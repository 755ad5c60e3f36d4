// The engine's event loop running on its own thread, steered from the test thread through
// notices and the manual tick clock. A fake device side stands in for the device threads where a
// message must sit "in a device thread".
#include "base/loop/device_threads.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// ---- Deliveries ------------------------------------------------------------------------------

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

std::mutex g_mu;
std::vector<Delivery> g_deliveries;
std::function<void(uint32_t id)> g_on_delivery;  // engine thread; set before the messages

int32_t record(DeviceRequest*, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_deliveries.push_back({id, status, remaining, elapsed});
    }
    if (g_on_delivery)
        g_on_delivery(id);
    return 0;
}

std::vector<Delivery> take_deliveries()
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Delivery> out;
    out.swap(g_deliveries);
    return out;
}

using Deliveries = std::vector<Delivery>;

// ---- Fake device side ------------------------------------------------------------------------
// Every submitted or taken-back message is held until the test completes it; each entry comes
// back once as a file completion.

struct FakeDevice {
    std::mutex mu;
    std::deque<AsynMsg*> held;
    std::deque<AsynMsg*> completed;
    int submits = 0;
    int aborts = 0;
};

FakeDevice g_fake;

int32_t fake_params_init()
{
    return 0;
}

void fake_params_uninit() {}

int32_t fake_copy_params(DeviceRequest*)
{
    return 0;
}

void fake_free_params(DeviceRequest* request)
{
    request->params = nullptr;
}

int32_t fake_start(AsynLoop*, VzEvent*, int32_t* count)
{
    *count = 0;
    return 0;
}

void fake_stop(AsynLoop*)
{
    std::lock_guard<std::mutex> lock(g_fake.mu);
    g_fake.held.clear();
    g_fake.completed.clear();
}

int32_t fake_submit(AsynLoop*, AsynMsg* msg)
{
    msg->state.store(ASYN_STATE_SUBMITTED);
    msg->worker_refs = 1;
    std::lock_guard<std::mutex> lock(g_fake.mu);
    g_fake.held.push_back(msg);
    ++g_fake.submits;
    return 0;
}

int32_t fake_abort(AsynLoop*, AsynMsg* msg, uint8_t new_state)
{
    uint8_t state = msg->state.load();
    if (state != ASYN_STATE_SUBMITTED && state != ASYN_STATE_TAKEN)
        return 2148;
    msg->state.store(new_state);
    ++msg->worker_refs;
    std::lock_guard<std::mutex> lock(g_fake.mu);
    g_fake.held.push_back(msg);
    ++g_fake.aborts;
    return 0;
}

int32_t fake_pop_none(AsynLoop*, AsynMsg** out)
{
    *out = nullptr;
    return 0;
}

int32_t fake_pop(AsynLoop*, AsynMsg** out)
{
    std::lock_guard<std::mutex> lock(g_fake.mu);
    *out = nullptr;
    if (!g_fake.completed.empty()) {
        *out = g_fake.completed.front();
        g_fake.completed.pop_front();
        --(*out)->worker_refs;
    }
    return 0;
}

int32_t fake_cancel_socket(AsynLoop*, intptr_t)
{
    return 0;
}

int32_t fake_count_socket(AsynLoop*, intptr_t, uint32_t* count)
{
    *count = 0;
    return 0;
}

const AsynDevices kFakeDevices = {
    fake_params_init,    // params_init
    fake_params_uninit,  // params_uninit
    fake_copy_params,    // copy_params: the test's records are not copied
    fake_free_params,    // free_params
    fake_start,          // start: no threads, no events
    fake_stop,           // stop: drops what it holds
    fake_submit,         // submit
    fake_abort,          // abort
    fake_pop_none,       // pop_socket
    fake_pop,            // pop_file: every completion comes back here
    fake_pop_none,       // pop_name_lookup
    fake_cancel_socket,  // cancel_socket
    fake_count_socket,   // count_socket
};

// The device thread finishes everything it holds with status (one completion per entry).
void fake_complete_all(int32_t status)
{
    std::lock_guard<std::mutex> lock(g_fake.mu);
    for (AsynMsg* msg : g_fake.held) {
        msg->status = status;
        g_fake.completed.push_back(msg);
    }
    g_fake.held.clear();
}

size_t fake_held()
{
    std::lock_guard<std::mutex> lock(g_fake.mu);
    return g_fake.held.size();
}

// ---- Steering the loop -----------------------------------------------------------------------

int32_t signal_done(DeviceRequest* request, int32_t, int16_t, uint32_t, uint32_t)
{
    reinterpret_cast<std::promise<void>*>(request->user_data)->set_value();
    return 0;
}

// Runs fn on the engine thread and waits until the loop has also handled what fn posted and run
// a timers pass after it: the signal is a deferred call that fn's notice posts, delivered on the
// next completion cycle.
void on_loop(const std::function<void()>& fn)
{
    struct Job {
        const std::function<void()>* fn;
        std::promise<void> done;
    } job{&fn, {}};
    std::future<void> finished = job.done.get_future();
    ASSERT_EQ(asyn_post_notice(
                  [](void* data) {
                      auto* j = static_cast<Job*>(data);
                      (*j->fn)();
                      DeviceRequest signal{};
                      signal.user_data = reinterpret_cast<uintptr_t>(&j->done);
                      ASSERT_EQ(asyn_post_msg(&signal, signal_done, 1, 0, nullptr), 0);
                  },
                  &job),
              0);
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Returns once the loop has seen everything done before the call (clock, completions).
void settle()
{
    on_loop([] {});
}

// Moves the manual clock and lets the loop see it.
void advance(uint32_t ms)
{
    sim_clock_advance(ms);
    settle();
}

uint32_t post_on_loop(const DeviceRequest& request, int16_t repeat, uint32_t timeout)
{
    uint32_t id = 0;
    on_loop([&] { EXPECT_EQ(asyn_post_msg(&request, record, repeat, timeout, &id), 0); });
    return id;
}

uint32_t timer_on_loop(int16_t repeat, uint32_t interval)
{
    uint32_t id = 0;
    on_loop([&] { EXPECT_EQ(asyn_start_timer(record, repeat, interval, 1, 2, &id), 0); });
    return id;
}

DeviceRequest file_read()
{
    DeviceRequest request{};
    request.request_kind = 2;
    request.device_class = ASYN_CLASS_FILE;
    request.op_code = ASYN_CLASS_FILE | 9;
    return request;
}

bool loop_holds_nothing()
{
    bool empty = false;
    on_loop([&] { empty = asyn_engine_loop()->live == nullptr; });
    return empty;
}

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override { start_with(&kFakeDevices); }
    void start_with(const AsynDevices* devices)
    {
        sim_clock_set_manual(1000000);
        take_deliveries();
        g_on_delivery = nullptr;
        asyn_set_device_side(devices);
        ASSERT_EQ(asyn_start(nullptr, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        asyn_stop();
        g_on_delivery = nullptr;
        asyn_set_device_side(&ASYN_DEVICE_THREADS);
        asyn_set_critical_error(0);
        sim_clock_reset();
    }
};

}  // namespace

TEST_F(EventLoop, TimerRepeatsThreeTimes)
{
    uint32_t id = timer_on_loop(3, 50);
    advance(49);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    advance(1);
    advance(50);
    advance(50);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 2, 50}, {id, -1, 1, 50}, {id, -1, 0, 50}}));
    advance(500);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

// A timer counts from its start: not from the loop's last reading of the clock (the loop may have
// worked long since), nor from the later pass in which the loop arms it.
TEST_F(EventLoop, ATimerCountsFromItsStart)
{
    uint32_t id = 0;
    on_loop([&] {
        sim_clock_advance(20000);  // the loop works 20 s on this notice without reading the clock
        EXPECT_EQ(asyn_start_timer(record, 1, 1000, 1, 2, &id), 0);
    });
    advance(999);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    advance(1);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 1000}}));

    on_loop([&] {
        EXPECT_EQ(asyn_start_timer(record, 1, 1000, 1, 2, &id), 0);
        sim_clock_advance(300);  // 300 ms pass before the loop gets to the new timer
    });
    advance(699);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    advance(1);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 1000}}));
}

TEST_F(EventLoop, TimerForeverUntilCancelled)
{
    uint32_t id = timer_on_loop(-1, 20);
    advance(20);
    advance(20);
    advance(20);
    advance(15);
    on_loop([&] { EXPECT_EQ(asyn_cancel_timer(id), 0); });
    settle();
    // The cancel finds it on the wheel: -2 once, with the time since it was last armed.
    EXPECT_EQ(take_deliveries(),
              (Deliveries{{id, -1, -1, 20}, {id, -1, -1, 20}, {id, -1, -1, 20}, {id, -2, 0, 15}}));
    advance(100);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, RepeatZeroIsFreedWithoutACall)
{
    timer_on_loop(0, 10);
    post_on_loop(DeviceRequest{}, 0, 0);
    advance(100);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, DeferredCall)
{
    // Time-out 0: delivered on the next completions pass with -1, elapsed 0, remaining 0, and its
    // device operation is never started.
    uint32_t id = post_on_loop(DeviceRequest{}, 5, 0);
    uint32_t device_id = post_on_loop(file_read(), 1, 0);
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 0}, {device_id, -1, 0, 0}}));
    EXPECT_EQ(fake_held(), 0u);
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, DeviceCompletion)
{
    uint32_t id = post_on_loop(file_read(), 2, 1000);
    EXPECT_EQ(fake_held(), 1u);
    advance(30);
    fake_complete_all(0);
    settle();
    // Re-armed and re-submitted for its second repeat; then a failure status passes through.
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, 0, 1, 30}}));
    EXPECT_EQ(fake_held(), 1u);
    advance(10);
    fake_complete_all(5);
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, 5, 0, 10}}));
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, CancelOnTheWheel)
{
    uint32_t timer = timer_on_loop(2, 1000);
    uint32_t device = post_on_loop(file_read(), 1, 1000);
    advance(300);
    on_loop([&] {
        asyn_cancel_msg(timer);
        asyn_cancel_msg(device);
    });
    settle();
    // The idle timer goes to the done list; the device message is taken back with state 3 and
    // reports -2 once the device thread returns both of its entries.
    EXPECT_EQ(take_deliveries(), (Deliveries{{timer, -2, 0, 300}}));
    EXPECT_EQ(fake_held(), 2u);
    advance(5);
    fake_complete_all(0);
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{device, -2, 0, 305}}));
    advance(2000);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, CancelInTheDueList)
{
    // A and B fall due in the same pass; A's callback cancels B, which is still in the due list:
    // B's delivery reports -2 and is its last.
    uint32_t a = timer_on_loop(1, 40);
    uint32_t b = timer_on_loop(-1, 40);
    g_on_delivery = [&](uint32_t id) {
        if (id == a)
            asyn_cancel_timer(b);
    };
    advance(40);
    EXPECT_EQ(take_deliveries(), (Deliveries{{a, -1, 0, 40}, {b, -2, 0, 40}}));
    advance(200);
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, CancelInTheDoneList)
{
    uint32_t id = 0;
    on_loop([&] {
        DeviceRequest none{};
        EXPECT_EQ(asyn_post_msg(&none, record, 1, 0, &id), 0);
        asyn_cancel_msg(id);
    });
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -2, 0, 0}}));
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, CancelRacingATimeOut)
{
    // Time-out without a cancel: -1.
    uint32_t plain = post_on_loop(file_read(), 1, 50);
    advance(60);
    EXPECT_EQ(fake_held(), 2u);  // the device thread got the take-back entry
    fake_complete_all(0);
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{plain, -1, 0, 60}}));

    // The cancel arrives after the time-out took the message back, while the device thread still
    // holds it: the time-out completion reports -2.
    uint32_t raced = post_on_loop(file_read(), 1, 50);
    advance(60);
    on_loop([&] { asyn_cancel_msg(raced); });
    fake_complete_all(0);
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{raced, -2, 0, 60}}));

    // A cancel that matched nothing leaves no trace: the message that then gets that id times
    // out with -1.
    uint32_t later = 0;
    uint32_t cancelled_id = 0;
    on_loop([&] {
        cancelled_id = asyn_engine_loop()->last_id + 1;
        asyn_cancel_msg(cancelled_id);
        DeviceRequest request = file_read();
        EXPECT_EQ(asyn_post_msg(&request, record, 1, 50, &later), 0);
    });
    ASSERT_EQ(later, cancelled_id);
    advance(60);
    fake_complete_all(0);
    settle();
    EXPECT_EQ(take_deliveries(), (Deliveries{{later, -1, 0, 60}}));
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, CriticalErrorReplacesTimeOutStatus)
{
    uint32_t timer = timer_on_loop(2, 10);
    asyn_set_critical_error(1728);
    EXPECT_EQ(asyn_get_critical_error(), 1728);
    advance(10);
    uint32_t deferred = post_on_loop(DeviceRequest{}, 1, 0);
    settle();
    on_loop([&] { asyn_cancel_timer(timer); });
    settle();
    // -1 becomes the critical error; -2 stays.
    EXPECT_EQ(take_deliveries(),
              (Deliveries{{timer, 1728, 1, 10}, {deferred, 1728, 0, 0}, {timer, -2, 0, 0}}));
    asyn_set_critical_error(0);
    timer = timer_on_loop(1, 10);
    advance(10);
    EXPECT_EQ(take_deliveries(), (Deliveries{{timer, -1, 0, 10}}));
}

TEST_F(EventLoop, PostingErrors)
{
    on_loop([] {
        DeviceRequest request{};
        uint32_t id = 77;
        EXPECT_EQ(asyn_post_msg(&request, nullptr, 1, 10, &id), INVALID_MSG_HANDLER);
        request.device_class = ASYN_CLASS_STREAM;
        request.op_code = ASYN_CLASS_FILE | 8;  // 520: a file open on a stream socket
        EXPECT_EQ(asyn_post_msg(&request, record, 1, 10, &id), INVALID_OPERATION_TYPE);
        request.device_class = ASYN_CLASS_NONE;
        request.op_code = 13;
        EXPECT_EQ(asyn_post_msg(&request, record, 1, 10, &id), INVALID_OPERATION_TYPE);
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(asyn_cancel_device_ops(5, ASYN_CLASS_FILE), NOT_IMPLEMENT);
        uint32_t count = 9;
        EXPECT_EQ(asyn_count_device_ops(5, ASYN_CLASS_FILE, &count), NOT_IMPLEMENT);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(asyn_count_device_ops(5, ASYN_CLASS_STREAM, &count), 0);
        EXPECT_EQ(asyn_cancel_device_ops(5, ASYN_CLASS_DATAGRAM), 0);
    });
    EXPECT_EQ(asyn_post_notice(nullptr, nullptr), INVALID_MSG_HANDLER);
    settle();
    EXPECT_EQ(take_deliveries(), Deliveries{});
    EXPECT_TRUE(loop_holds_nothing());
}

TEST_F(EventLoop, MessageIdsSkipZero)
{
    uint32_t ids[2] = {};
    on_loop([&] {
        asyn_engine_loop()->last_id = 0xFFFFFFFEu;
        EXPECT_EQ(asyn_start_timer(record, 1, 10, 0, 0, &ids[0]), 0);
        EXPECT_EQ(asyn_start_timer(record, 1, 10, 0, 0, &ids[1]), 0);
    });
    EXPECT_EQ(ids[0], 0xFFFFFFFFu);
    EXPECT_EQ(ids[1], 1u);
}

TEST_F(EventLoop, MessagesLeftAtStopAreFreed)
{
    timer_on_loop(-1, 1000);
    post_on_loop(file_read(), 1, 5000);
    post_on_loop(file_read(), 1, 50);
    advance(60);  // one timed out and taken back, still held by the device side
    on_loop([] { asyn_cancel_timer(12345); });
    // The stop in TearDown frees them all (the leak checker of the sanitizer build watches).
}

TEST_F(EventLoop, LoopWithoutDevices)
{
    asyn_stop();
    start_with(nullptr);
    on_loop([] {
        DeviceRequest request = file_read();
        uint32_t id = 0;
        EXPECT_EQ(asyn_post_msg(&request, record, 1, 10, &id), INVALID_OPERATION_TYPE);
    });
    uint32_t id = timer_on_loop(1, 10);
    advance(10);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 10}}));
}

// ---- Sleeping ----------------------------------------------------------------------------------

// The engine thread's voluntary and involuntary context switches so far.
uint64_t engine_switches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    uint64_t total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1));
    return total;
}

// Whether the thread sleeps (state S in its stat line).
bool asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A loop with nothing armed sleeps until something wakes it: its thread does not run at all
// while nothing happens (a loop that looked for work every few milliseconds would).
TEST_F(EventLoop, AnIdleLoopSleeps)
{
    pid_t tid = 0;
    on_loop([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); });
    on_loop([] { EXPECT_EQ(asyn_next_due_ms(), ASYN_NO_TIMEOUT); });
    // The pass that ran the last call ends in the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!asleep(tid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t before = engine_switches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(engine_switches(tid), before);
}

// A loop whose only timer is a minute away sleeps that minute on the real clock; a steered clock
// moved past the timer reaches it at once, with no notice to wake it.
TEST_F(EventLoop, AMovedClockWakesTheSleepingLoop)
{
    std::promise<void> delivered;
    g_on_delivery = [&](uint32_t) { delivered.set_value(); };
    uint32_t id = timer_on_loop(1, 60000);
    sim_clock_advance(60000 + TIMER_WHEEL_TICK_MS);
    ASSERT_EQ(delivered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 60000}}));
}

// How long a loop may sleep after a pass: without a bound while nothing is armed, not at all
// while a message waits to be placed or delivered, else until its next timer is due and one
// wheel tick more.
TEST(LoopWait, UntilTheNextTimer)
{
    sim_clock_set_manual(5000);
    take_deliveries();
    AsynLoop loop{};
    ASSERT_EQ(asyn_loop_init(&loop, mem_ui_side(), 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(asyn_loop_wait_ms(&loop), -1);
    uint32_t id = 0;
    ASSERT_EQ(asyn_loop_start_timer(&loop, record, 1, 500, 0, 0, &id), 0);
    EXPECT_EQ(asyn_loop_wait_ms(&loop), 0);
    ASSERT_EQ(asyn_process_new_msgs(&loop), 0);
    EXPECT_EQ(asyn_loop_wait_ms(&loop), 510);
    sim_clock_advance(300);
    EXPECT_EQ(asyn_loop_wait_ms(&loop), 210);
    sim_clock_advance(210);
    ASSERT_EQ(asyn_process_timers(&loop), 0);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 500}}));
    EXPECT_EQ(asyn_loop_wait_ms(&loop), -1);
    // A deferred call is delivered by the next pass: no sleep before it.
    ASSERT_EQ(asyn_loop_start_timer(&loop, record, 1, 0, 0, 0, &id), 0);
    ASSERT_EQ(asyn_process_new_msgs(&loop), 0);
    EXPECT_EQ(asyn_loop_wait_ms(&loop), 0);
    uint32_t handled = 0;
    ASSERT_EQ(asyn_process_done(&loop, 10, &handled), 0);
    EXPECT_EQ(asyn_loop_wait_ms(&loop), -1);
    take_deliveries();
    ASSERT_EQ(asyn_loop_uninit(&loop), 0);
    sim_clock_reset();
}

// ---- Notices ---------------------------------------------------------------------------------

TEST_F(EventLoop, NoticesFromTwoThreadsExhaustTheTable)
{
    // The loop is held inside one notice; two threads post 40 notices each. 15 entries are left,
    // so the posters fill them and then wait for entries to come back.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking{false};
    std::pair<std::atomic<bool>*, std::shared_future<void>*> hold{&blocking, &released};
    ASSERT_EQ(asyn_post_notice(
                  [](void* data) {
                      auto* h = static_cast<std::pair<std::atomic<bool>*, std::shared_future<void>*>*>(data);
                      h->first->store(true);
                      h->second->wait();
                  },
                  &hold),
              0);
    while (!blocking.load())
        std::this_thread::yield();

    constexpr int kEach = 40;
    std::atomic<int> posted{0};
    std::mutex seen_mu;
    std::vector<int> seen[2];
    struct Note {
        int thread;
        int seq;
        std::mutex* mu;
        std::vector<int>* seen;
    };
    auto poster = [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            auto* note = new Note{t, i, &seen_mu, seen};
            ASSERT_EQ(asyn_post_notice(
                          [](void* data) {
                              auto* n = static_cast<Note*>(data);
                              {
                                  std::lock_guard<std::mutex> lock(*n->mu);
                                  n->seen[n->thread].push_back(n->seq);
                              }
                              delete n;
                          },
                          note),
                      0);
            posted.fetch_add(1);
        }
    };
    std::thread t0(poster, 0);
    std::thread t1(poster, 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (posted.load() < 15 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(posted.load(), 15);  // the table is exhausted; the rest wait

    release.set_value();
    t0.join();
    t1.join();
    settle();
    std::lock_guard<std::mutex> lock(seen_mu);
    for (const std::vector<int>& s : seen) {
        ASSERT_EQ(s.size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(s[i], i);  // each poster's notices run in its order
    }
}

// ---- Start and stop --------------------------------------------------------------------------

namespace {

std::atomic<int> g_exits{0};

int32_t count_exit(void*)
{
    g_exits.fetch_add(1);
    return 0;
}

int32_t fail_init(void* arg)
{
    return *static_cast<int32_t*>(arg);
}

int32_t post_timer_in_init(void*)
{
    return asyn_start_timer(record, 1, 10, 0, 0, nullptr);
}

}  // namespace

TEST(EventLoopLifecycle, StartStopRestart)
{
    sim_clock_set_manual(5000);
    take_deliveries();
    asyn_set_device_side(&kFakeDevices);
    g_exits.store(0);

    EXPECT_EQ(asyn_post_notice([](void*) {}, nullptr), ASYN_LOOP_NOT_RUNNING);
    ASSERT_EQ(asyn_start(post_timer_in_init, nullptr, count_exit, nullptr), 0);
    EXPECT_EQ(asyn_start(nullptr, nullptr, nullptr, nullptr), ALREADY_QV_INIT);
    advance(10);
    EXPECT_EQ(take_deliveries().size(), 1u);  // a timer armed by the init callback
    asyn_stop();
    EXPECT_EQ(g_exits.load(), 1);
    EXPECT_EQ(asyn_post_notice([](void*) {}, nullptr), ASYN_LOOP_NOT_RUNNING);
    asyn_stop();  // stopping a stopped loop

    // A failing init callback: its code is the start's result and the critical error; the exit
    // callback does not run. The next start returns its own result.
    int32_t code = 4097;
    EXPECT_EQ(asyn_start(fail_init, &code, count_exit, nullptr), 4097);
    EXPECT_EQ(asyn_get_critical_error(), 4097);
    EXPECT_EQ(g_exits.load(), 1);
    asyn_set_critical_error(0);
    ASSERT_EQ(asyn_start(nullptr, nullptr, count_exit, nullptr), 0);
    uint32_t id = timer_on_loop(1, 10);
    advance(10);
    EXPECT_EQ(take_deliveries(), (Deliveries{{id, -1, 0, 10}}));
    asyn_stop();
    EXPECT_EQ(g_exits.load(), 2);
    asyn_set_device_side(&ASYN_DEVICE_THREADS);
    sim_clock_reset();
}
