// Posting from other threads: messages made and posted on a worker reach their handlers on the
// pumping thread in order, and every parameter block is freed exactly once, also for messages
// whose target the UI thread destroys while they wait and for posts the host refuses.
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t kResult = 1282;
constexpr int kPosts = 2000;

std::atomic<int> g_freed{0};
std::vector<int32_t> g_seen;  // UI thread only

void count_and_free(uintptr_t param, int32_t result)
{
    g_freed.fetch_add(1);
    ui_payload_free(param, result);
}

int32_t note(Widget*, int32_t, uintptr_t param, int32_t*)
{
    g_seen.push_back(*reinterpret_cast<int32_t*>(param));
    return 0;
}

using PostFromThreads = UiTest;

TEST_F(PostFromThreads, EveryBlockIsFreedOnce)
{
    g_freed = 0;
    g_seen.clear();
    Window* w = make_window('W', {0, 0, 10, 10});
    Widget* target = panel('t', &w->widget, {0, 0, 5, 5});
    ASSERT_EQ(ui_register_handler(target, kResult, nullptr, note, 0), TK_OK);
    null_host_set_limit(host, 64);  // some posts are refused while the UI thread is slow

    // The worker addresses its messages by the pointer and serial it noted before it started: the
    // creators read the serial from the widget, which the worker must not touch once the UI
    // thread may have destroyed it.
    uint32_t serial = target->serial;
    std::atomic<int> refused{0};
    std::thread worker([&] {
        for (int32_t i = 0; i < kPosts; ++i) {
            auto* block = static_cast<int32_t*>(tk_pool_take(sizeof(int32_t)));
            ASSERT_NE(block, nullptr);
            *block = i;
            UiMessage* msg = ui_msg_create(nullptr, kResult, reinterpret_cast<uintptr_t>(block),
                                           count_and_free);
            ASSERT_NE(msg, nullptr);
            msg->target = target;
            msg->target_serial = serial;
            if (ui_post_msg(msg) != TK_OK)
                refused.fetch_add(1);
        }
    });
    // The UI thread pumps while the worker posts and destroys the target half way.
    bool destroyed = false;
    while (g_freed.load() < kPosts) {
        (void)null_host_pump(host);
        if (!destroyed && g_freed.load() >= kPosts / 2) {
            ASSERT_EQ(ui_widget_destroy(target), TK_OK);
            destroyed = true;
        }
        std::this_thread::yield();
    }
    worker.join();
    (void)null_host_pump(host);
    EXPECT_EQ(g_freed.load(), kPosts);
    EXPECT_TRUE(destroyed);
    // Delivered in the order posted, none after the destruction.
    for (size_t i = 1; i < g_seen.size(); ++i)
        ASSERT_LT(g_seen[i - 1], g_seen[i]);
    EXPECT_LE(int(g_seen.size()), kPosts - refused.load());
    EXPECT_LT(int(g_seen.size()), kPosts);
}

int32_t count(Widget*, int32_t, uintptr_t, int32_t*)
{
    g_seen.push_back(0);
    return 0;
}

TEST_F(PostFromThreads, DeliverySendsOnTheWindowsThreadAndPostsFromOthers)
{
    g_seen.clear();
    Window* w = make_window('W', {0, 0, 10, 10});
    Widget* target = panel('t', &w->widget, {0, 0, 5, 5});
    ASSERT_EQ(ui_register_handler(target, kResult, nullptr, count, 0), TK_OK);
    (void)null_host_pump(host);
    // On the thread that made the window: handled before the call returns.
    ASSERT_EQ(ui_deliver_msg(ui_msg_create(target, kResult, 0, nullptr)), TK_OK);
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(null_host_queued(host), 0u);
    // From another thread: queued for the UI thread.
    std::thread worker([&] {
        EXPECT_EQ(ui_deliver_msg(ui_msg_create(target, kResult, 0, nullptr)), TK_OK);
    });
    worker.join();
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(null_host_queued(host), 1u);
    EXPECT_EQ(null_host_pump(host), 1);
    EXPECT_EQ(g_seen.size(), 2u);
}

}  // namespace
