// The UI-thread port on the null host: tasks posted from another thread run on the UI thread in
// their order; a task that cannot run (the post refused, the port gone first) is dropped exactly
// once; timers tick on the steerable clock until stopped, a few slots at most; without a context
// nothing is installed.
#include "toolkit/host/ui_thread_port.h"

#include "tests/base/support/pools.h"
#include "tests/toolkit/support/ui_fixture.h"

#include "base/thread/ui_thread.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// What ran, as "r3" (task 3 ran on the UI thread), "x3" (ran on another thread), "d3" (dropped),
// "t7" (a tick of the timer whose argument is 7).
std::vector<std::string> g_events;
std::thread::id g_ui_thread;

void run(void* arg)
{
    bool on_ui = std::this_thread::get_id() == g_ui_thread;
    g_events.push_back((on_ui ? "r" : "x") + std::to_string(reinterpret_cast<uintptr_t>(arg)));
}

void drop(void* arg)
{
    g_events.push_back("d" + std::to_string(reinterpret_cast<uintptr_t>(arg)));
}

void tick(void* arg)
{
    g_events.push_back("t" + std::to_string(reinterpret_cast<uintptr_t>(arg)));
}

void* word(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

class UiThreadPortTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        g_events.clear();
        g_ui_thread = std::this_thread::get_id();
        ASSERT_EQ(ui_thread_port_install(), TK_OK);
        ASSERT_TRUE(ui_thread_available());
        (void)null_host_pump(host);  // the window's own "created" message
    }
    void TearDown() override
    {
        ui_thread_port_uninstall();
        UiTest::TearDown();
    }

    // The events so far, joined with spaces; then forgotten.
    std::string events()
    {
        std::string s;
        for (const std::string& e : g_events)
            s += (s.empty() ? "" : " ") + e;
        g_events.clear();
        return s;
    }
};

TEST_F(UiThreadPortTest, TasksFromAnotherThreadRunOnTheUiThreadInTheirOrder)
{
    std::thread poster([] {
        for (uintptr_t i = 1; i <= 50; ++i)
            EXPECT_EQ(ui_thread_post(run, drop, word(i)), 0);
    });
    poster.join();
    EXPECT_EQ(events(), "");  // nothing runs before the UI thread's loop
    EXPECT_EQ(null_host_pump(host), 50);
    std::string expected;
    for (int i = 1; i <= 50; ++i)
        expected += (i > 1 ? " r" : "r") + std::to_string(i);
    EXPECT_EQ(events(), expected);
}

TEST_F(UiThreadPortTest, ATaskThatCannotRunIsDroppedOnce)
{
    // The host refuses the second post: its drop runs before the post returns.
    null_host_set_limit(host, 1);
    EXPECT_EQ(ui_thread_post(run, drop, word(1)), 0);
    EXPECT_NE(ui_thread_post(run, drop, word(2)), 0);
    EXPECT_EQ(events(), "d2");
    null_host_set_limit(host, 100);
    EXPECT_EQ(ui_thread_post(run, drop, word(3)), 0);

    // The port goes with two tasks queued: neither runs, each is dropped once.
    ui_thread_port_uninstall();
    EXPECT_FALSE(ui_thread_available());
    (void)null_host_pump(host);
    EXPECT_EQ(events(), "d1 d3");
    EXPECT_EQ(ui_thread_post(run, drop, word(4)), UI_THREAD_NONE);
    EXPECT_EQ(events(), "d4");

    // Installed again, it runs what comes.
    ASSERT_EQ(ui_thread_port_install(), TK_OK);
    (void)null_host_pump(host);
    EXPECT_EQ(ui_thread_post(run, drop, word(5)), 0);
    (void)null_host_pump(host);
    EXPECT_EQ(events(), "r5");
}

TEST_F(UiThreadPortTest, TimersTickUntilStoppedInAFewSlots)
{
    uint32_t a = 0, b = 0;
    ASSERT_EQ(ui_thread_start_timer(100, tick, word(1), &a), 0);
    ASSERT_EQ(ui_thread_start_timer(250, tick, word(2), &b), 0);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(null_host_advance(host, 99), 0);
    EXPECT_EQ(null_host_advance(host, 151), 2);  // at 250 ms: a is due once (no backlog), b too
    EXPECT_EQ(events(), "t1 t2");
    EXPECT_EQ(ui_thread_stop_timer(a), 0);
    EXPECT_NE(ui_thread_stop_timer(a), 0);  // it runs no more
    EXPECT_EQ(null_host_advance(host, 250), 1);
    EXPECT_EQ(events(), "t2");

    // Every slot taken: one more is refused; a stopped slot serves again.
    std::vector<uint32_t> timers{b};
    for (uint32_t i = 1; i < UI_PORT_TIMERS; ++i) {
        uint32_t t = 0;
        ASSERT_EQ(ui_thread_start_timer(1000, tick, word(10 + i), &t), 0) << i;
        timers.push_back(t);
    }
    uint32_t extra = 7;
    EXPECT_NE(ui_thread_start_timer(1000, tick, word(99), &extra), 0);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(ui_thread_stop_timer(timers.back()), 0);
    EXPECT_EQ(ui_thread_start_timer(1000, tick, word(99), &extra), 0);
    (void)events();

    // The port goes: its timers stop with it.
    ui_thread_port_uninstall();
    EXPECT_EQ(null_host_advance(host, 5000), 0);
    EXPECT_EQ(events(), "");
}

TEST(UiThreadPortWithoutContext, NothingIsInstalled)
{
    EXPECT_EQ(ui_thread_port_install(), TK_NOT_DONE);
    EXPECT_FALSE(ui_thread_available());
    ui_thread_port_uninstall();  // harmless
}

}  // namespace
