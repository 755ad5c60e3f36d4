/*
 * Checks the random generator against a known sequence, and the range helper against the simulated
 * tick count it seeds from.
 */
#include "base/device/random.h"

#include <gtest/gtest.h>

#include "platform/sim_device.h"

TEST(Random, ClassicFifteenBitSequence)
{
    // The published first values of the classic runtime's rand() after srand(1).
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    rand_seed(1);
    for (int32_t v : expected) {
        EXPECT_EQ(rand_next(), v);
    }
    rand_seed(1);
    EXPECT_EQ(rand_next(), 41); // seeding again repeats the sequence
    for (int i = 0; i < 100000; ++i) {
        int32_t v = rand_next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, RAND_VALUE_MAX);
    }
}

TEST(Random, RangeReseedsFromTheTickCount)
{
    sim_clock_set_manual(123456);
    // An empty or reversed range gives 0, not its lower bound.
    EXPECT_EQ(rand_range(5, 5), 0);
    EXPECT_EQ(rand_range(7, 3), 0);
    int32_t a = rand_range(0, 1000);
    int32_t b = rand_range(0, 1000);
    EXPECT_EQ(a, b); // same millisecond, same value
    rand_seed(123456);
    // Rebuilds the result by hand: seed with the tick count, draw once, take the remainder by the
    // width.
    EXPECT_EQ(a, rand_next() % 1000);
    for (uint32_t t = 0; t < 2000; ++t) {
        sim_clock_advance(1);
        int32_t v = rand_range(-10, -5);
        ASSERT_GE(v, -10);
        ASSERT_LT(v, -5);
        // The width exceeds int32_t, yet one draw of 15 bits reaches only the lowest 32768 values.
        int32_t w = rand_range(INT32_MIN, INT32_MAX);
        ASSERT_GE(w, INT32_MIN);
        ASSERT_LT(w, INT32_MIN + 32768);
    }
    sim_clock_reset();
}
