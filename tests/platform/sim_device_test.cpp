#include "platform/sim_device.h"

#include <gtest/gtest.h>

TEST(SimClock, ManualModeStepsAndWraps)
{
    sim_clock_set_manual(0xFFFFFFF0u);
    EXPECT_EQ(sim_clock_tick_ms(), 0xFFFFFFF0u);
    sim_clock_advance(0x20);
    EXPECT_EQ(sim_clock_tick_ms(), 0x10u);
    sim_clock_reset();
}

TEST(SimClock, OffsetShiftsTheRealClockAcrossTheWrap)
{
    sim_clock_reset();
    uint32_t real = sim_clock_tick_ms();
    sim_clock_set_offset(static_cast<int64_t>(0x100000000LL) - real - 5);
    uint32_t shifted = sim_clock_tick_ms();
    // Within a second of 5 ms before the wrap: the unsigned distance to 0 is small.
    EXPECT_LT(static_cast<uint32_t>(0u - shifted), 1000u);
    sim_clock_reset();
}

TEST(SimHeap, RefusesAfterTheAllowedCount)
{
    sim_heap_fail_after(2);
    EXPECT_FALSE(sim_heap_should_fail());
    EXPECT_FALSE(sim_heap_should_fail());
    EXPECT_TRUE(sim_heap_should_fail());
    EXPECT_TRUE(sim_heap_should_fail());
    sim_heap_fail_after(-1);
    EXPECT_FALSE(sim_heap_should_fail());
}
