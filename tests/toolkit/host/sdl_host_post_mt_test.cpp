// Posts from several threads into the SDL host (dummy video driver) while the loop runs, the
// target window is destroyed and the host closes: every message is finished exactly once (its
// parameter block freed once: ASan sees a double free or a leak), a handler runs at most once per
// message, and none runs after its window is gone.
#include "tests/base/support/pools.h"

#include "toolkit/host/sdl_host.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t kMessage = 0x5000;
std::atomic<int32_t> g_finished{0};
int32_t g_handled = 0;  // UI thread
bool g_window_gone = false;
int32_t g_handled_after_gone = 0;

void finish_block(uintptr_t param, int32_t result)
{
    g_finished.fetch_add(1);
    ui_payload_free(param, result);
}

int32_t on_message(Widget*, int32_t, uintptr_t, int32_t*)
{
    ++g_handled;
    if (g_window_gone)
        ++g_handled_after_gone;
    return 0;
}

TEST(SdlHostPosts, SeveralThreadsPostWhileTheWindowGoesAndTheHostCloses)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SdlHost* host = sdl_host_create(Size{32, 32}, 1, "posts");
    ASSERT_NE(host, nullptr);
    ASSERT_NE(ui_context_create(sdl_host_port(host)), nullptr);
    Rect rect{0, 0, 32, 32};
    Window* window = ui_window_create(1, &rect, 1, 0);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(ui_register_handler(&window->widget, kMessage, nullptr, on_message, 0), TK_OK);

    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    std::atomic<int32_t> created{0};
    std::atomic<int32_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Messages name their target's serial when made: they are made while it lives.
            std::vector<UiMessage*> batch;
            for (int i = 0; i < kEach; ++i) {
                uintptr_t block = ui_payload_triple(uintptr_t(i), 0, 0);
                if (!block)
                    continue;
                UiMessage* msg = ui_msg_create(&window->widget, kMessage, block, finish_block);
                if (!msg) {
                    ui_payload_free(block, 0);
                    continue;
                }
                batch.push_back(msg);
            }
            created.fetch_add(int32_t(batch.size()));
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            for (UiMessage* msg : batch)
                (void)ui_post_msg(msg);  // refused posts are finished at once
        });
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go.store(true);
    // Serve a while, then the window goes while posts keep coming, then the host closes.
    for (int i = 0; i < 50; ++i)
        (void)sdl_host_turn(host, 1);
    ASSERT_EQ(ui_window_destroy(window), TK_OK);
    g_window_gone = true;
    for (int i = 0; i < 20; ++i)
        (void)sdl_host_turn(host, 1);
    sdl_host_close(host);
    for (std::thread& t : threads)
        t.join();
    ui_context_destroy();
    sdl_host_free(host);

    EXPECT_EQ(g_finished.load(), created.load());
    EXPECT_LE(g_handled, created.load());
    EXPECT_GT(g_handled, 0);
    EXPECT_EQ(g_handled_after_gone, 0);
}

}  // namespace
