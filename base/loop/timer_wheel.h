// Timing wheel: every time-out and timer of a loop, in 100 slots of 10 ms (one revolution per
// second). The messages of a slot sit in buckets by the number of revolutions still to pass;
// each bucket's count is relative to the bucket before it in the slot's chain, so the chain is
// ordered by due time and a burst of equal due times costs one bucket. Messages armed without a
// time-out sit in a list of their own, where they can be found and removed.
//
// One wheel belongs to one thread and takes no lock. The engine's loop and the manager's loop
// each own an instance.
//
// Clock: the tick count is u32 milliseconds and wraps. The elapsed time since the last reading
// is the unsigned difference; a difference above 2^31 means the clock went backwards, which adds
// nothing (timers then fire late, never early).
#pragma once

#include "base/containers/list.h"
#include "base/loop/loop_status.h"
#include "base/memory/slab.h"

#include <cstdint>

struct AsynMsg;

constexpr uint32_t TIMER_WHEEL_SLOTS = 100;
constexpr uint32_t TIMER_WHEEL_TICK_MS = 10;
constexpr int16_t TIMER_SLOT_NO_TIMEOUT = -1;  // the no-time-out list
constexpr int16_t TIMER_SLOT_ANY = -2;         // removal: every slot, then the no-time-out list

struct TimerBucket {
    uint32_t revolutions;  // relative to the previous bucket of the chain
    List msgs;             // AsynMsg*, in arming order
    TimerBucket* next;
};

struct TimerWheel {
    MemSide* side;                          // buckets and list nodes come from this side
    Slab* bucket_slab;
    TimerBucket* slots[TIMER_WHEEL_SLOTS];  // bucket chains
    uint32_t current_slot;                  // 0..99
    uint32_t elapsed_ticks;                 // 10 ms boundaries crossed since the last expiry
    uint32_t clock;                         // last tick count read, ms
    uint32_t phase;                         // ms of the clock past its last 10 ms boundary
    List no_timeout;                        // AsynMsg* armed with time-out -1
    bool up;                                // between init and uninit
};

// Match of a removal: 0 when armed is the message sought.
using TimerMatch = int32_t (*)(const AsynMsg* given, const AsynMsg* armed);

// An empty wheel on side with a bucket slab of bucket_count, its clock read now. A count of 0
// makes no slab: buckets then come from the side's pool one by one (for a wheel on a side whose
// slabs cannot be given back, when its owner starts and stops more than once). 0 or the slab's
// error.
[[nodiscard]] int32_t asyn_timer_init(TimerWheel* wheel, MemSide* side, uint32_t bucket_count);
// Frees every bucket still armed (not the messages) and destroys the bucket slab.
[[nodiscard]] int32_t asyn_timer_uninit(TimerWheel* wheel);
// Adds the 10 ms boundaries crossed since the last reading to the elapsed ticks.
void asyn_timer_update_clock(TimerWheel* wheel);
// Arms msg for timeout_ms from now (the clock is read first; ASYN_NO_TIMEOUT: the no-time-out
// list). *slot (when given) receives
// the slot to hand to asyn_timer_remove. OUT_OF_MEMORY when no bucket or list node can be had (the
// message is then not armed).
[[nodiscard]] int32_t asyn_timer_add(TimerWheel* wheel, uint32_t timeout_ms, AsynMsg* msg, int16_t* slot);
// Moves every message due by the elapsed ticks to the end of out (in slot order from the current
// slot) and moves the wheel on.
[[nodiscard]] int32_t asyn_timer_expire(TimerWheel* wheel, List* out);
// One slot's share of an expiry: the slot was passed `passes` times, and `arrived` when the
// wheel now stands on it. A bucket is due when the passes exceed its count (or reach it, on the
// slot arrived at); due messages go to out.
[[nodiscard]] int32_t asyn_timer_expire_slot(TimerWheel* wheel, uint32_t slot, uint32_t passes, bool arrived,
                               List* out);
// Unlinks the first armed message in slot (0..99, TIMER_SLOT_NO_TIMEOUT or TIMER_SLOT_ANY) for
// which match(given, armed) is 0, and hands it to *found (cleared first; may be null). Finding
// nothing is not an error; INVALID_TIMER_INDEX for another slot.
int32_t asyn_timer_remove(TimerWheel* wheel, const AsynMsg* given, TimerMatch match, int32_t slot,
                          AsynMsg** found);
// Milliseconds from the tick clock's current reading until the earliest armed message is due (0
// when one is due already); ASYN_NO_TIMEOUT when nothing is armed with a time-out. For drivers
// that move a steered clock on to the next thing the loop waits for.
uint32_t asyn_timer_next_due(const TimerWheel* wheel);
// The wheel clock in ms.
uint32_t asyn_timer_now(const TimerWheel* wheel);
// Milliseconds from `since` to the wheel clock; 0 when the clock is behind it.
uint32_t asyn_timer_elapsed_since(const TimerWheel* wheel, uint32_t since);

// The user-interface side's wheel storage: a wheel on the UI side (a bucket slab of 256 and the
// slot table), made at the UI's start-up and dropped at its shut-down. Nothing arms on it; the
// manager's loop has a wheel of its own. 0 or the slab's error; a second init is refused with
// ALREADY_QV_INIT; uninit without init does nothing.
[[nodiscard]] int32_t ui_record24_table_init();
[[nodiscard]] int32_t ui_record24_table_uninit();
