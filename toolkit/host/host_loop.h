// What every host's loop keeps the same way: the window timers it runs (each with its period and
// next due time on the host's clock) and the dirty area it repaints (one rectangle, the union of
// everything invalidated). UI thread only.
#pragma once

#include "toolkit/gfx/rect.h"

#include "base/containers/list.h"

#include <cstdint>

struct HostTimerList {
    List timers;  // HostTimer records (UI pool)
};

void host_timers_init(HostTimerList* list);
void host_timers_clear(HostTimerList* list);
// (Re)starts timer id with its first expiry a period after now (a zero period counts as 1 ms).
void host_timers_set(HostTimerList* list, uint32_t id, uint32_t period_ms, uint64_t now_ms);
void host_timers_kill(HostTimerList* list, uint32_t id);
bool host_timers_running(HostTimerList* list, uint32_t id);
// Milliseconds from now to the earliest due timer (0 when one is due); -1 without timers.
[[nodiscard]] int64_t host_timers_wait(HostTimerList* list, uint64_t now_ms);
// Delivers the expiry of every timer due at now, earliest first, once each however late (no
// backlog); each is due again a period after now. How many expired.
int32_t host_timers_fire(HostTimerList* list, uint64_t now_ms);

struct HostDirty {
    Rect area;
    int32_t any;
};

// Adds an area (nothing for an empty one).
void host_dirty_add(HostDirty* dirty, const Rect* area);
// The union since the last take (empty when none); clears it.
Rect host_dirty_take(HostDirty* dirty);
