// The UI-thread port (base/thread/ui_thread.h) over a hidden window of the toolkit: the way the
// layers below the toolkit (the manager's online services) post work to the UI thread and keep
// timers there without knowing a widget.
//
// A post becomes a UI message to the port's window carrying the task; its completion runs the
// drop when the task never ran (the post refused, the window gone), so the argument is released
// exactly once. A timer is a widget timer of the window, one of a few slots, each slot's tick
// and argument kept here; the window's timer handler runs the slot's tick.
//
// Life cycle: ui_thread_port_install on the UI thread once the UiContext exists (it makes the
// window and installs the port), ui_thread_port_uninstall before the context goes (it withdraws
// the port, then destroys the window with its timers, which drops every task still on its way).
#pragma once

#include <cstdint>

// The id of the port's task messages, handled on its own window only (outside the application's
// range of ids).
inline constexpr int32_t UI_MSG_PORT_TASK = 276;
// Timers that may run at once.
inline constexpr uint32_t UI_PORT_TIMERS = 8;

// UI thread, with a UiContext: makes the window and installs the port. TK_OK (also when it is
// installed already); TK_NOT_DONE without a context, or when the window or its handlers cannot
// be made (nothing is installed then).
[[nodiscard]] int32_t ui_thread_port_install();
// UI thread: withdraws the port and destroys its window. Nothing when it is not installed.
void ui_thread_port_uninstall();
