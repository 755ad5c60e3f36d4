// Sliding-window speed counter with which tasks, pipes and sockets measure their transfer rates.
//
// The window holds the byte counts of at most the six newest half-second slots, kept in a ring
// (slot number modulo 6). Slot numbers are the tick count divided by 500, modulo
// SPEED_SLOT_MODULUS; when they wrap (or the tick count does) the window starts afresh.
// A counter is used on its owner's thread only.
#pragma once

#include <cstdint>

constexpr uint32_t SPEED_SLOT_MS = 500;
constexpr uint32_t SPEED_SLOT_COUNT = 6;
constexpr uint32_t SPEED_SLOT_MODULUS = 8589920;

struct SpeedCounter {
    uint32_t first;                    // oldest slot number in the window
    uint32_t end;                      // one past the newest slot number
    uint32_t bytes[SPEED_SLOT_COUNT];  // byte counts by slot number modulo 6
};

// Clears the counter and opens the window at the current slot.
void speed_counter_init(SpeedCounter* counter);
// Adds bytes to the current slot.
void speed_counter_add(SpeedCounter* counter, uint32_t bytes);
// Bytes per second over the window; the current, partly elapsed slot counts as a whole half
// second. 0.
void speed_counter_get(SpeedCounter* counter, uint32_t* bytes_per_second);
