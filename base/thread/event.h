// Events and conditions over eventfd.
//
// A VzEvent handle is the eventfd's descriptor, with VZ_EVENT_MANUAL_BIT set for a manual-reset
// event. Auto-reset: a wait consumes the signal and releases one waiter; a set with nobody
// waiting is kept for the next waiter; several sets before a wait count as one. Manual-reset:
// stays set until reset; waits never consume it. Both kinds start unsignalled.
#pragma once

#include "base/thread/lock.h"
#include "base/thread/thread_status.h"

#include <cstdint>

using VzEvent = int32_t;
constexpr VzEvent VZ_NO_EVENT = -1;
constexpr VzEvent VZ_EVENT_MANUAL_BIT = 0x40000000;

// The descriptor to poll for the event (readable while set).
inline int vz_event_fd(VzEvent event) { return event < 0 ? -1 : (event & ~VZ_EVENT_MANUAL_BIT); }
inline bool vz_event_is_manual(VzEvent event) { return event >= 0 && (event & VZ_EVENT_MANUAL_BIT) != 0; }

// Auto-reset event; the system's error when it cannot be made.
[[nodiscard]] int32_t vz_create_event(VzEvent* out);
// Manual-reset event stored in *word and copied to *copy; INVALID_ARGUMENT when either pointer is
// null.
[[nodiscard]] int32_t vz_create_manual_event(VzEvent* word, VzEvent* copy);
// Waits without time limit for the event in *word (consuming an auto-reset signal).
[[nodiscard]] int32_t vz_wait_event(const VzEvent* word);
// The same, giving up after timeout_ms: VZ_WAIT_TIMEOUT when the event was not set by then.
[[nodiscard]] int32_t vz_wait_event_for(const VzEvent* word, int32_t timeout_ms);
// Sets the event held in the first field of a record (a completion or room event).
int32_t vz_set_event(const VzEvent* record);
int32_t vz_set_event_handle(VzEvent event);
void vz_reset_event_handle(VzEvent event);
int32_t vz_close_event_handle(VzEvent event);
// Closes the event held in *word and stores VZ_NO_EVENT there.
int32_t vz_close_event(VzEvent* word);
// Takes the signal of an auto-reset event or sees a manual one set, without waiting: true when it
// was set.
bool vz_try_event(VzEvent event);

// User-interface side: the completion event of a sent UI message, kept in a holder word taken
// from the UI-side pool. signal: 0 (also for a null holder), 1 when setting failed. free: closes
// the event and frees the holder; null ignored.
[[nodiscard]] int32_t vz_signal_event_holder(VzEvent* holder);
[[nodiscard]] int32_t vz_free_event_holder(VzEvent* holder);

// A condition: one auto-reset event. The waiter holds its lock (entered once) when it calls
// vz_cond_wait, which releases the lock while it waits and takes it again.
struct VzCondition {
    VzEvent event;
};

[[nodiscard]] int32_t vz_cond_init(VzCondition* cond);
int32_t vz_cond_destroy(VzCondition* cond);
int32_t vz_cond_signal(VzCondition* cond);
[[nodiscard]] int32_t vz_cond_wait(VzCondition* cond, VzLock* lock);
