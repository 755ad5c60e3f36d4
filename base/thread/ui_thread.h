// The user-interface thread as the layers below the toolkit reach it. The manager's online
// services hand their results to the UI thread and keep a timer there, yet the manager stands
// below the toolkit that owns that thread; so the toolkit puts a port here
// (toolkit/host/ui_thread_port.h), a const table of the three things they need, and the
// services call through it without knowing a widget.
//
// Life cycle: the application installs the port on the UI thread once its user-interface
// context exists and uninstalls it before the context goes. Without a port every call answers
// UI_THREAD_NONE (a post runs its drop first), so a service started without a user interface is
// refused at once rather than waiting for an answer that never comes.
//
// Threads: a post may come from any thread; timers start and stop on the UI thread, and tasks
// and ticks run there. The port is read atomically, so a post racing the uninstall either
// reaches the port (which drops what it can no longer run) or finds none.
#pragma once

#include "base/thread/thread_status.h"

#include <cstdint>

// A task, a drop or a tick, with the argument given with it.
using UiThreadFn = void (*)(void* arg);

struct UiThreadOps {
    // Any thread: task(arg) runs on the UI thread later, posts in their order. A task that
    // cannot run (the post is refused, or the port goes before it is reached) gets drop(arg)
    // instead, at once or on the UI thread, so that what arg holds is released exactly once.
    // 0, or the refusal (drop has run then).
    int32_t (*post)(UiThreadFn task, UiThreadFn drop, void* arg);
    // UI thread: tick(arg) runs on the UI thread every period_ms until the timer is stopped;
    // *out names the timer (never 0). 0, or the refusal (*out 0).
    int32_t (*start_timer)(uint32_t period_ms, UiThreadFn tick, void* arg, uint32_t* out);
    // UI thread: no tick of the timer runs after this. 0, or the refusal of a timer that does
    // not run.
    int32_t (*stop_timer)(uint32_t timer);
};

// Installs the port (null uninstalls it). UI thread.
void ui_thread_install(const UiThreadOps* ops);
// Whether a port is installed.
[[nodiscard]] bool ui_thread_available();

// The port's calls. Without a port: UI_THREAD_NONE, and a post runs drop(arg) (when not null)
// before it returns; a start leaves *out 0.
[[nodiscard]] int32_t ui_thread_post(UiThreadFn task, UiThreadFn drop, void* arg);
[[nodiscard]] int32_t ui_thread_start_timer(uint32_t period_ms, UiThreadFn tick, void* arg, uint32_t* out);
// A release call: its refusal only tells that the timer did not run.
int32_t ui_thread_stop_timer(uint32_t timer);
