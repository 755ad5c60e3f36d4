#include "base/device/speed_counter.h"

#include <gtest/gtest.h>

#include "platform/sim_device.h"

namespace {

uint32_t speed(SpeedCounter* c)
{
    uint32_t v = 12345;
    speed_counter_get(c, &v);
    return v;
}

class SpeedCounterTest : public testing::Test {
protected:
    void SetUp() override { sim_clock_set_manual(100000); } // the start of a slot
    void TearDown() override { sim_clock_reset(); }
};

} // namespace

TEST_F(SpeedCounterTest, OneSlotIsHalfASecond)
{
    SpeedCounter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 1000);
    EXPECT_EQ(speed(&c), 2000u);
    sim_clock_advance(499); // still the same slot
    EXPECT_EQ(speed(&c), 2000u);
}

TEST_F(SpeedCounterTest, WindowGrowsToSixSlots)
{
    SpeedCounter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 3000);
    sim_clock_advance(1000); // two slots on: three slots in the window
    EXPECT_EQ(speed(&c), 2000u);
    for (int i = 0; i < 10; ++i) {
        sim_clock_advance(500);
        speed_counter_add(&c, 1000);
    }
    EXPECT_EQ(speed(&c), 2000u); // 6 x 1000 bytes over 3 s
    sim_clock_advance(500);
    EXPECT_EQ(speed(&c), 1666u); // the new, empty slot pushes one out
}

TEST_F(SpeedCounterTest, OldSlotsDropOutAndIdleGivesZero)
{
    SpeedCounter c;
    speed_counter_init(&c);
    for (int i = 0; i < 6; ++i) {
        speed_counter_add(&c, 100);
        sim_clock_advance(500);
    }
    // Four slots on from the last addition: slots 4 and 5 remain, the four new ones are empty.
    sim_clock_advance(3 * 500);
    EXPECT_EQ(speed(&c), 200u * 1000 / 3000);
    sim_clock_advance(3001);
    EXPECT_EQ(speed(&c), 0u);
    speed_counter_add(&c, 50);
    EXPECT_EQ(speed(&c), 50u * 1000 / 3000);
}

TEST_F(SpeedCounterTest, SkippedSlotsAreClearedBeforeReuse)
{
    SpeedCounter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 600);
    sim_clock_advance(6 * 500); // the ring entry of the first slot comes round again
    speed_counter_add(&c, 60);
    EXPECT_EQ(speed(&c), 60u * 1000 / 3000);
}

TEST_F(SpeedCounterTest, AcrossTheClockWraps)
{
    // The slot numbers wrap 7.3 s before the tick count does; both wraps restart the window.
    sim_clock_set_manual(4294960000u - 2000);
    SpeedCounter c;
    speed_counter_init(&c);
    uint32_t last = 0;
    for (int i = 0; i < 40; ++i) {
        speed_counter_add(&c, 1000);
        last = speed(&c);
        ASSERT_GE(last, 1000u * 1000 / 3000);
        ASSERT_LE(last, 2000u);
        sim_clock_advance(500);
    }
    EXPECT_LT(sim_clock_tick_ms(), 20000u); // went past the wrap
    EXPECT_EQ(last, 2000u);
}

TEST_F(SpeedCounterTest, LargeCountsDoNotOverflow)
{
    SpeedCounter c;
    speed_counter_init(&c);
    speed_counter_add(&c, 0xFFFFFFF0u);
    speed_counter_add(&c, 0x100u); // saturates the slot
    EXPECT_EQ(speed(&c), UINT32_MAX);
}
