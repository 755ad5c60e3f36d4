#include "platform/sim_device.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint32_t> g_manual_tick{0};
std::atomic<int64_t> g_tick_offset{0};
std::atomic<int64_t> g_wall_offset{0};
std::atomic<int32_t> g_heap_allowed{-1};

int64_t clock_ms(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

uint32_t sim_clock_tick_ms()
{
    if (g_manual.load(std::memory_order_acquire))
        return g_manual_tick.load(std::memory_order_acquire);
    return static_cast<uint32_t>(clock_ms(CLOCK_MONOTONIC) + g_tick_offset.load(std::memory_order_acquire));
}

int64_t sim_clock_wall_ms()
{
    return clock_ms(CLOCK_REALTIME) + g_wall_offset.load(std::memory_order_acquire);
}

void sim_clock_set_offset(int64_t offset_ms)
{
    g_tick_offset.store(offset_ms, std::memory_order_release);
    g_manual.store(false, std::memory_order_release);
}

void sim_clock_set_manual(uint32_t tick)
{
    g_manual_tick.store(tick, std::memory_order_release);
    g_manual.store(true, std::memory_order_release);
}

void sim_clock_advance(uint32_t ms)
{
    if (g_manual.load(std::memory_order_acquire))
        g_manual_tick.fetch_add(ms, std::memory_order_acq_rel);
    else
        g_tick_offset.fetch_add(ms, std::memory_order_acq_rel);
}

void sim_clock_set_wall_offset(int64_t offset_ms)
{
    g_wall_offset.store(offset_ms, std::memory_order_release);
}

void sim_clock_reset()
{
    g_manual.store(false, std::memory_order_release);
    g_tick_offset.store(0, std::memory_order_release);
    g_wall_offset.store(0, std::memory_order_release);
}

void sim_heap_fail_after(int32_t allowed)
{
    g_heap_allowed.store(allowed, std::memory_order_release);
}

bool sim_heap_should_fail()
{
    int32_t left = g_heap_allowed.load(std::memory_order_acquire);
    while (left >= 0) {
        if (left == 0)
            return true;
        if (g_heap_allowed.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel))
            return false;
    }
    return false;
}
