// Calls carried over to the UI thread: a callback made on another thread re-posts itself and runs
// again on the UI thread exactly once, in posting order; on the UI thread it acts at once; outside
// the binding, and when the host refuses the post, nothing arrives and nothing leaks (ASan).
#include "app/shell/app_state.h"
#include "app/shell/ui_thread.h"

#include "tests/base/support/pools.h"

#include "toolkit/host/null_host.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Call {
    std::string what;
    bool on_ui_thread;
};
std::vector<Call> g_calls;  // appended on the UI thread only
std::atomic<int32_t> g_repost_result{0};

// Callbacks in the re-post pattern: on another thread they only re-post themselves.
void task_state(uint32_t task_id, const QvmTaskInfo* info)
{
    if (!app_is_ui_thread()) {
        g_repost_result = app_repost_task_state(task_state, task_id, info);
        return;
    }
    g_calls.push_back({"task " + std::to_string(task_id) + (info ? " with info" : ""), true});
}

void network_state(int32_t iap_id, int32_t status, uint32_t net_type)
{
    if (!app_is_ui_thread()) {
        g_repost_result = app_repost_network_state(network_state, iap_id, status, net_type);
        return;
    }
    g_calls.push_back({"network " + std::to_string(iap_id) + " " + std::to_string(status) + " " +
                           std::to_string(net_type),
                       true});
}

std::string calls()
{
    std::string out;
    for (const Call& c : g_calls)
        out += (out.empty() ? "" : ", ") + c.what;
    g_calls.clear();
    return out;
}

class UiThread : public PoolsTest {
protected:
    void SetUp() override
    {
        PoolsTest::SetUp();
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_NE(ui_context_create(null_host_port(host_)), nullptr);
        Rect all{0, 0, 240, 320};
        window_ = ui_window_create(1, &all, 1, 0);
        ASSERT_NE(window_, nullptr);
        app_shell()->main_window = window_;
        (void)null_host_pump(host_);  // the window's own creation message
        g_calls.clear();
    }
    void TearDown() override
    {
        app_unbind_result_messages();
        app_shell()->main_window = nullptr;
        ui_context_destroy();
        null_host_free(host_);
        PoolsTest::TearDown();
    }
    NullHost* host_ = nullptr;
    Window* window_ = nullptr;
};

}  // namespace

TEST_F(UiThread, AManagerThreadCallArrivesOnceOnTheUiThreadInOrder)
{
    // Before the binding no thread is the UI thread, and a re-post is refused.
    EXPECT_FALSE(app_is_ui_thread());
    std::thread early([] { task_state(1, nullptr); });
    early.join();
    EXPECT_NE(g_repost_result.load(), 0);
    ASSERT_EQ(app_bind_result_messages(), 0);
    EXPECT_TRUE(app_is_ui_thread());
    QvmTaskInfo info{};
    std::thread manager([&info] {
        EXPECT_FALSE(app_is_ui_thread());
        task_state(7, nullptr);
        network_state(-1, 0, 0x80000);
        task_state(8, &info);
    });
    manager.join();
    EXPECT_EQ(g_repost_result.load(), 0);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(null_host_pump(host_), 3);
    EXPECT_EQ(calls(), "task 7, network -1 0 524288, task 8 with info");
    // Made on the UI thread the call acts at once and posts nothing.
    network_state(2, -1, 1);
    EXPECT_EQ(calls(), "network 2 -1 1");
    EXPECT_EQ(null_host_queued(host_), 0u);
}

TEST_F(UiThread, NothingArrivesAfterTheUnbindingOrWhenTheHostRefuses)
{
    ASSERT_EQ(app_bind_result_messages(), 0);
    null_host_close(host_);
    std::thread refused([] { task_state(3, nullptr); });
    refused.join();
    EXPECT_NE(g_repost_result.load(), 0);
    app_unbind_result_messages();
    EXPECT_FALSE(app_is_ui_thread());
    std::thread late([] { network_state(1, 0, 0); });
    late.join();
    EXPECT_NE(g_repost_result.load(), 0);
    (void)null_host_pump(host_);
    EXPECT_EQ(calls(), "");
}

// Many posts from two threads while the UI thread pumps: each arrives once, each thread's in its
// order (TSan watches the binding and the pool).
TEST_F(UiThread, TwoThreadsPostingWhileTheUiThreadPumps)
{
    ASSERT_EQ(app_bind_result_messages(), 0);
    constexpr uint32_t kEach = 200;
    auto poster = [](uint32_t base) {
        for (uint32_t i = 0; i < kEach; ++i)
            task_state(base + i, nullptr);
    };
    std::thread a(poster, 1000u);
    std::thread b(poster, 5000u);
    uint32_t got = 0;
    while (got < 2 * kEach)
        got += uint32_t(null_host_pump(host_));
    a.join();
    b.join();
    uint32_t next_a = 1000, next_b = 5000;
    for (const Call& c : g_calls) {
        uint32_t id = uint32_t(std::stoul(c.what.substr(5)));
        if (id < 5000)
            EXPECT_EQ(id, next_a++);
        else
            EXPECT_EQ(id, next_b++);
    }
    EXPECT_EQ(next_a, 1000 + kEach);
    EXPECT_EQ(next_b, 5000 + kEach);
    g_calls.clear();
}
