// Widget timers: a widget starts a periodic timer under an id of its own choosing (the caller's
// timer id); each expiry reaches it as message 275 with that id as param. The host runs the
// timers under window timer ids (1 and up): a slot (widget, caller's id) keeps its window timer
// id while it runs, a new slot takes the smallest id no slot uses, and a stopped slot frees its id
// for reuse. An expiry whose id has no slot (stopped meanwhile) is dropped.
//
// The table has a lock of its own; the system starts and stops timers on the UI thread only.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

struct TimerTable;

TimerTable* timer_table_create();
void timer_table_free(TimerTable* table);

// Starts (or restarts with the new period) the widget's timer through the host. TK_NOT_DONE for
// a null widget, without a UiContext, or when memory is short.
[[nodiscard]] int32_t ui_start_timer(Widget* widget, int32_t caller_id, uint32_t period_ms);
// Stops it and frees its window timer id; TK_NOT_DONE when it does not run.
[[nodiscard]] int32_t ui_stop_timer(Widget* widget, int32_t caller_id);
// Stops every timer of the widget (its destruction).
void ui_stop_widget_timers(Widget* widget);
// The window timer id the widget's timer runs under; 0 when none.
[[nodiscard]] uint32_t ui_timer_id(Widget* widget, int32_t caller_id);

// UI thread, from the host's loop: an expiry of window timer id, delivered as message 275 to the
// slot's widget. TK_NOT_DONE when no slot has the id.
[[nodiscard]] int32_t host_timer_expired(uint32_t window_timer_id);
