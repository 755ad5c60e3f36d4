// EventQueue: a Queue with a manual-reset event that is set after a push and reset by the
// consumer when it finds the queue empty. The consumer puts the event (event_copy) into its
// EventSelector.
#pragma once

#include "base/queue/queue.h"
#include "base/thread/event.h"

#include <atomic>
#include <cstdint>

struct EventQueue {
    Queue queue;
    VzEvent event;       // manual-reset, set while items may be waiting
    VzEvent event_copy;  // the word handed to selectors
    // 1 from the push that sets the event until the empty pop that resets it: the pushes in
    // between and the empty pops while it is 0 make no system call.
    std::atomic<uint8_t> signalled;
};

// queue_init plus the event; the system's error when the event cannot be made.
[[nodiscard]] int32_t event_queue_init(EventQueue* queue, uint16_t n);     // engine-side nodes
[[nodiscard]] int32_t ui_event_queue_init(EventQueue* queue, uint16_t n);  // UI-side nodes
[[nodiscard]] int32_t event_queue_init_on(EventQueue* queue, uint16_t n, MemSide* side);
// queue_push_grow, then sets the event (unless a push set it since the last reset).
[[nodiscard]] int32_t event_queue_push(EventQueue* queue, void* item);
// queue_push (QUEUE_NO_ROOM when full, event untouched), then sets the event.
[[nodiscard]] int32_t event_queue_push_bounded(EventQueue* queue, void* item);
// queue_pop / queue_pop_keep; when nothing was taken the event is reset (where a push set it)
// and the queue looked at once more, so that an item pushed in between is not left behind with
// the event cleared. A consumer pops until a pop finds nothing before it waits for the event.
void event_queue_pop(EventQueue* queue, void** out);
void event_queue_pop_keep(EventQueue* queue, void** out);
// For a consumer whose wait found the event set, before it drains the queue: resets the event
// when the flag is down. A push raises the flag before it sets the event; an empty pop that comes
// in between takes the flag down and resets first, and the push's set then lands after it: an
// event left set with no push to account for, which would end every later wait at once. One
// system call only in that case; an item pushed meanwhile is taken by the drain that follows.
void event_queue_reset_stale(EventQueue* queue);
// Closes the event, then queue_uninit.
void event_queue_uninit(EventQueue* queue);
