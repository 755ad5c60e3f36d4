// The simulated device: what the phone told the system about itself and its surroundings, kept in
// one place with setters so that tests (and a user's settings) can steer it. Every value has a
// default that works for a real run. All calls are safe from any thread.
#pragma once

#include <cstdint>

// ---- Clocks ----------------------------------------------------------------------------------
// The tick clock is milliseconds as an unsigned 32-bit count that wraps (after about 49.7 days);
// all arithmetic on it must be wrap-safe. By default it follows CLOCK_MONOTONIC; an offset moves
// it (tests start it just below the wrap), and manual mode freezes it so that only
// sim_clock_advance moves it.

// Current tick count in milliseconds.
uint32_t sim_clock_tick_ms();
// Wall clock: milliseconds since 1970-01-01 UTC (CLOCK_REALTIME plus the wall offset).
int64_t sim_clock_wall_ms();
// Real tick clock shifted by offset_ms (the sum is cut to 32 bits).
void sim_clock_set_offset(int64_t offset_ms);
// Manual tick clock: stands at tick until advanced.
void sim_clock_set_manual(uint32_t tick);
// Manual mode: moves the tick clock forward by ms (wrapping). Real mode: adds ms to the offset.
void sim_clock_advance(uint32_t ms);
// Shifts the wall clock by offset_ms.
void sim_clock_set_wall_offset(int64_t offset_ms);
// Back to the real clocks with no offsets.
void sim_clock_reset();

// ---- Heap ------------------------------------------------------------------------------------
// Failure injection for the system heap calls: after `allowed` more successful allocations,
// every further allocation is refused until the next call. -1 (the default) never refuses.
void sim_heap_fail_after(int32_t allowed);
// Asked by the heap allocation call once per allocation: true when this one must be refused.
bool sim_heap_should_fail();
