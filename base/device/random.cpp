/*
 * Steps one shared atomic state; rand_range reseeds it from the tick count, which restarts the
 * sequence for every other caller too.
 */
#include "base/device/random.h"

#include <atomic>

#include "platform/sim_device.h"

static std::atomic<uint32_t> rand_state{1};

void rand_seed(uint32_t seed)
{
    rand_state.store(seed, std::memory_order_relaxed);
}

int32_t rand_next()
{
    uint32_t s = rand_state.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        // A failed exchange reloads s, so concurrent callers each take their own step.
        next = s * 214013u + 2531011u;
    } while (!rand_state.compare_exchange_weak(s, next, std::memory_order_relaxed));
    return static_cast<int32_t>((next >> 16) & 0x7FFF);
}

int32_t rand_range(int32_t low, int32_t high)
{
    if (high <= low) {
        return 0;
    }
    rand_seed(sim_clock_tick_ms());
    int64_t span = static_cast<int64_t>(high) - low;
    return static_cast<int32_t>(low + rand_next() % span);
}
