#include "toolkit/host/ui_thread_port.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/window/window.h"

#include "base/status.h"
#include "base/thread/ui_thread.h"
#include "base/trace/trace.h"

#include <atomic>

namespace {

// A posted task on its way (UI pool; freed by its message's completion).
struct PortTask {
    UiThreadFn task;  // null once it ran
    UiThreadFn drop;
    void* arg;
};

// A timer slot: the window's widget timer with caller id slot + 1.
struct PortTimer {
    UiThreadFn tick;  // null while the slot is free
    void* arg;
};

Window* g_window = nullptr;                 // UI thread's; posts read the two words below
std::atomic<Widget*> g_target{nullptr};     // the window's widget while the port is installed
std::atomic<uint32_t> g_target_serial{0};
PortTimer g_timers[UI_PORT_TIMERS] = {};

// Completion of a task message: a task that never ran is dropped.
void finish_task(uintptr_t param, int32_t)
{
    auto* posted = reinterpret_cast<PortTask*>(param);
    if (posted->task != nullptr) {
        KV_TRACE(TRACE_UI, "a task posted to the UI thread never ran: dropped");
        if (posted->drop != nullptr)
            posted->drop(posted->arg);
    }
    (void)ui_pool_free(posted);
}

int32_t on_task(Widget*, int32_t, uintptr_t param, int32_t* handled)
{
    *handled = 1;
    auto* posted = reinterpret_cast<PortTask*>(param);
    if (posted == nullptr || posted->task == nullptr)
        return 0;
    UiThreadFn task = posted->task;
    posted->task = nullptr;  // ran: the completion only frees the record
    task(posted->arg);
    return 0;
}

int32_t on_timer(Widget*, int32_t, uintptr_t param, int32_t* handled)
{
    uintptr_t slot = param - 1;
    if (slot >= UI_PORT_TIMERS || g_timers[slot].tick == nullptr)
        return 0;
    *handled = 1;
    g_timers[slot].tick(g_timers[slot].arg);
    return 0;
}

int32_t post(UiThreadFn task, UiThreadFn drop, void* arg)
{
    // Read once: the window is the UI thread's and is never read here. One gone meanwhile fails
    // the host's serial test, and the completion drops the task.
    Widget* target = g_target.load(std::memory_order_acquire);
    uint32_t serial = g_target_serial.load(std::memory_order_acquire);
    PortTask* posted = target != nullptr ? tk_pool_new<PortTask>() : nullptr;
    if (posted != nullptr)
        *posted = PortTask{task, drop, arg};
    UiMessage* msg =
        posted != nullptr ? ui_msg_create(nullptr, UI_MSG_PORT_TASK, reinterpret_cast<uintptr_t>(posted), finish_task)
                          : nullptr;
    if (msg == nullptr) {
        KV_TRACE(TRACE_UI, "a task for the UI thread cannot be posted: %s",
                 target == nullptr ? "the port is going" : "no memory");
        (void)ui_pool_free(posted);
        if (drop != nullptr)
            drop(arg);
        return target == nullptr ? int32_t{UI_THREAD_NONE} : int32_t{OUT_OF_MEMORY};
    }
    msg->target = target;
    msg->target_serial = serial;
    // A refused post finishes the message at once: the completion drops the task.
    return ui_post_msg(msg);
}

int32_t start_timer(uint32_t period_ms, UiThreadFn tick, void* arg, uint32_t* out)
{
    for (uint32_t slot = 0; slot < UI_PORT_TIMERS; ++slot) {
        if (g_timers[slot].tick != nullptr)
            continue;
        int32_t rc = ui_start_timer(&g_window->widget, static_cast<int32_t>(slot + 1), period_ms);
        if (rc != TK_OK) {
            KV_TRACE(TRACE_UI, "the UI-thread port's timer cannot start: %d", rc);
            return rc;
        }
        g_timers[slot] = PortTimer{tick, arg};
        *out = slot + 1;
        return 0;
    }
    KV_TRACE(TRACE_UI, "the UI-thread port has no free timer (%u run)", UI_PORT_TIMERS);
    return TK_NOT_DONE;
}

int32_t stop_timer(uint32_t timer)
{
    uint32_t slot = timer - 1;
    if (slot >= UI_PORT_TIMERS || g_timers[slot].tick == nullptr)
        return TK_NOT_DONE;
    g_timers[slot] = PortTimer{};
    return ui_stop_timer(&g_window->widget, static_cast<int32_t>(timer));
}

const UiThreadOps kPortOps = {
    post,         // post: a task message to the port's window
    start_timer,  // start_timer: a widget timer of the window in a free slot
    stop_timer,   // stop_timer: the slot freed, the widget timer stopped
};

}  // namespace

int32_t ui_thread_port_install()
{
    if (g_window != nullptr)
        return TK_OK;
    Rect dot{0, 0, 1, 1};
    Window* window = ui_context() != nullptr ? ui_window_create(0, &dot, 0, WIDGET_STYLE_BACKGROUND) : nullptr;
    if (window == nullptr) {
        KV_TRACE(TRACE_UI, "the UI-thread port's window cannot be made");
        return TK_NOT_DONE;
    }
    if (ui_register_handler(&window->widget, UI_MSG_PORT_TASK, nullptr, on_task, 0) != TK_OK ||
        ui_register_handler(&window->widget, UI_MSG_TIMER, nullptr, on_timer, 0) != TK_OK) {
        KV_TRACE(TRACE_UI, "the UI-thread port's handlers cannot be registered");
        (void)ui_window_destroy(window);
        return TK_NOT_DONE;
    }
    g_window = window;
    g_target_serial.store(window->widget.serial, std::memory_order_release);
    g_target.store(&window->widget, std::memory_order_release);
    ui_thread_install(&kPortOps);
    return TK_OK;
}

void ui_thread_port_uninstall()
{
    if (g_window == nullptr)
        return;
    ui_thread_install(nullptr);
    g_target.store(nullptr, std::memory_order_release);
    g_target_serial.store(0, std::memory_order_release);
    for (PortTimer& timer : g_timers)
        timer = PortTimer{};
    // Its timers stop with it; task messages still queued fail the serial test and are dropped.
    (void)ui_window_destroy(g_window);
    g_window = nullptr;
}
