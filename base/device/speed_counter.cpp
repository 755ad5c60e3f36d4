#include "base/device/speed_counter.h"

#include <algorithm>
#include <cstring>

#include "platform/sim_device.h"

static uint32_t current_slot()
{
    return sim_clock_tick_ms() / SPEED_SLOT_MS % SPEED_SLOT_MODULUS;
}

static void open_window(SpeedCounter* c, uint32_t slot)
{
    memset(c->bytes, 0, sizeof c->bytes);
    c->first = slot;
    c->end = (slot + 1) % SPEED_SLOT_MODULUS;
}

// Moves the window so that its newest slot is `slot`: the slots that come into it are cleared
// and the oldest ones beyond six drop out. The ring index is the slot number modulo 6, which
// stays consistent only while the window does not straddle the wrap of the slot numbers; so
// when the slot number is below the window's newest one (the numbers wrapped, or the tick
// count did) the window starts afresh at the current slot.
static void advance(SpeedCounter* c, uint32_t slot)
{
    uint32_t newest = (c->end + SPEED_SLOT_MODULUS - 1) % SPEED_SLOT_MODULUS;
    if (slot < newest) {
        open_window(c, slot);
        return;
    }
    for (uint32_t s = newest + 1; s <= slot && s <= newest + SPEED_SLOT_COUNT; ++s) {
        c->bytes[s % SPEED_SLOT_COUNT] = 0;
    }
    c->end = (slot + 1) % SPEED_SLOT_MODULUS;
    if (slot - c->first >= SPEED_SLOT_COUNT) {
        c->first = slot - (SPEED_SLOT_COUNT - 1);
    }
}

void speed_counter_init(SpeedCounter* counter)
{
    open_window(counter, current_slot());
}

void speed_counter_add(SpeedCounter* counter, uint32_t bytes)
{
    uint32_t slot = current_slot();
    advance(counter, slot);
    uint32_t& entry = counter->bytes[slot % SPEED_SLOT_COUNT];
    entry = bytes > UINT32_MAX - entry ? UINT32_MAX : entry + bytes;
}

void speed_counter_get(SpeedCounter* counter, uint32_t* bytes_per_second)
{
    advance(counter, current_slot());
    uint32_t newest = (counter->end + SPEED_SLOT_MODULUS - 1) % SPEED_SLOT_MODULUS;
    uint32_t n = newest - counter->first + 1; // 1 to 6
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sum += counter->bytes[(counter->first + i) % SPEED_SLOT_COUNT];
    }
    uint64_t speed = sum * 1000 / (static_cast<uint64_t>(n) * SPEED_SLOT_MS);
    *bytes_per_second = static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX));
}
