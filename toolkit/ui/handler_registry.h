// The handler registry: for each widget, for each message id, the handlers registered for that
// pair, newest first. Dispatching a message runs them in that order: a handler that sets
// *handled hides the message from the older ones, except those registered as always-call (the
// toolkit's own: pen capture, repaint on focus change, window activation and keys).
//
// Dispatch survives handlers that register, send, post and destroy while it runs: it notes the
// target's serial and stops as soon as the target is no longer live; a handler whose own target
// is gone is skipped; a widget's records that are unregistered while a dispatch walks them are
// freed when the walk ends. Registrations live until the widget is destroyed; there is no removal
// of a single handler.
//
// The registry lock is held while handlers run; it is re-entrant on the UI thread, which is the
// only thread that registers and dispatches. Records come from the UI pool.
#pragma once

#include "toolkit/ui/ui_message.h"

#include "base/containers/map.h"
#include "base/thread/lock.h"

#include <cstdint>

struct Widget;

// Called as handler(target, message id, param, &handled); what it returns becomes the message's
// result. Setting *handled to non-zero stops the older handlers that are not always-call.
using UiHandler = int32_t (*)(Widget* target, int32_t id, uintptr_t param, int32_t* handled);

struct HandlerRecord {
    Widget* target;          // the widget the handler is called with; null: the message's target
    uint32_t target_serial;  // its serial at registration (0 with a null target)
    UiHandler handler;
    int32_t always_call;     // 1: runs even after an earlier handler set *handled
};

struct HandlerRegistry {
    VzLock* lock;  // re-entrant; held while handlers run
    Map widgets;   // Widget* -> its records (WidgetHandlers, handler_registry.cpp)
};

// A registry with its lock; null when memory is short.
HandlerRegistry* registry_create();
// Frees every record, map and the lock (null ignored). No dispatch may be running.
void registry_destroy(HandlerRegistry* registry);

// Puts a new record at the front of (widget, id)'s list. TK_OK, or TK_NOT_DONE when memory is
// short: then only what this call made is undone and the widget's other records stay.
[[nodiscard]] int32_t registry_add(HandlerRegistry* registry, Widget* widget, int32_t id, Widget* target,
                     UiHandler handler, int32_t always_call);
// Removes (or, while a dispatch walks them, retires) every record of the widget.
void registry_remove_widget(HandlerRegistry* registry, Widget* widget);
// The records of (widget, id), newest first; 0 when there are none.
[[nodiscard]] int32_t registry_count(HandlerRegistry* registry, Widget* widget, int32_t id);
// The widget's records of every id together; 0 when there are none.
[[nodiscard]] int32_t registry_widget_count(HandlerRegistry* registry, Widget* widget);

// Through the UiContext's registry. TK_NOT_DONE for a null widget or handler, or without a
// UiContext.
[[nodiscard]] int32_t ui_register_handler(Widget* widget, int32_t id, Widget* target, UiHandler handler,
                            int32_t always_call);
int32_t ui_unregister_widget(Widget* widget);

// Runs the handlers of the message's (target, id), newest first (see above). A pen or key message
// without a live, enabled target in an enabled window runs none. Signals the sender's event, if any, at the end. Called
// by the host's delivery (toolkit/host/event_bridge.h). TK_OK, TK_NOT_DONE for null arguments.
[[nodiscard]] int32_t ui_dispatch_msg(HandlerRegistry* registry, UiMessage* msg);
