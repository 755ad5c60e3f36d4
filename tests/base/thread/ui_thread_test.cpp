// The UI-thread port's base side: without a port every call is refused with UI_THREAD_NONE and a
// post's drop runs at once; with one, the calls reach it unchanged and arguments that no port
// could use are refused before it (the drop runs once either way).
#include "base/thread/ui_thread.h"

#include "base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string g_log;

void note(void* arg)
{
    g_log += static_cast<const char*>(arg);
}

void dropped(void*)
{
    g_log += "dropped ";
}

// A port that logs what reaches it and answers 0.
const UiThreadOps kLoggingPort = {
    // post: runs the task at once (a test stands in for the UI thread)
    [](UiThreadFn task, UiThreadFn, void* arg) {
        g_log += "post:";
        task(arg);
        return int32_t{0};
    },
    // start_timer: names the timer by its period
    [](uint32_t period_ms, UiThreadFn, void*, uint32_t* out) {
        g_log += "start:" + std::to_string(period_ms) + " ";
        *out = period_ms;
        return int32_t{0};
    },
    // stop_timer
    [](uint32_t timer) {
        g_log += "stop:" + std::to_string(timer) + " ";
        return int32_t{0};
    },
};

class UiThreadPort : public ::testing::Test {
protected:
    void SetUp() override { g_log.clear(); }
    void TearDown() override { ui_thread_install(nullptr); }
};

TEST_F(UiThreadPort, WithoutAPortEveryCallIsRefusedAndAPostDropsAtOnce)
{
    char task[] = "task ";
    ASSERT_FALSE(ui_thread_available());
    EXPECT_EQ(ui_thread_post(note, dropped, task), UI_THREAD_NONE);
    EXPECT_EQ(g_log, "dropped ");
    EXPECT_EQ(ui_thread_post(note, nullptr, task), UI_THREAD_NONE);  // no drop: nothing runs
    EXPECT_EQ(g_log, "dropped ");
    uint32_t timer = 99;
    EXPECT_EQ(ui_thread_start_timer(100, note, task, &timer), UI_THREAD_NONE);
    EXPECT_EQ(timer, 0u);
    EXPECT_EQ(ui_thread_stop_timer(1), UI_THREAD_NONE);

    // Installed, the same calls reach the port; uninstalled, they are refused again.
    ui_thread_install(&kLoggingPort);
    ASSERT_TRUE(ui_thread_available());
    g_log.clear();
    EXPECT_EQ(ui_thread_post(note, dropped, task), 0);
    EXPECT_EQ(ui_thread_start_timer(250, note, task, &timer), 0);
    EXPECT_EQ(timer, 250u);
    EXPECT_EQ(ui_thread_stop_timer(250), 0);
    EXPECT_EQ(g_log, "post:task start:250 stop:250 ");
    ui_thread_install(nullptr);
    EXPECT_FALSE(ui_thread_available());
    EXPECT_EQ(ui_thread_stop_timer(250), UI_THREAD_NONE);
}

TEST_F(UiThreadPort, ArgumentsNoPortCouldUseAreRefusedBeforeIt)
{
    ui_thread_install(&kLoggingPort);
    // A post without a task still releases its argument.
    EXPECT_EQ(ui_thread_post(nullptr, dropped, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(g_log, "dropped ");
    uint32_t timer = 99;
    EXPECT_EQ(ui_thread_start_timer(0, note, nullptr, &timer), INVALID_ARGUMENT);  // a period of 0 never ends
    EXPECT_EQ(timer, 0u);
    EXPECT_EQ(ui_thread_start_timer(100, nullptr, nullptr, &timer), INVALID_ARGUMENT);
    EXPECT_EQ(ui_thread_start_timer(100, note, nullptr, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(g_log, "dropped ");  // none of them reached the port
}

}  // namespace
