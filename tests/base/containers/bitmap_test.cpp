#include "base/containers/bitmap.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

TEST(Bitmap, BitOrders)
{
    Bitmap b;
    bitmap_init(&b);
    EXPECT_EQ(bitmap_set(&b, 0, 1), -1);  // no data
    ASSERT_EQ(bitmap_resize(&b, 12), 0);
    EXPECT_EQ(b.capacity, 2u);
    EXPECT_EQ(bitmap_set(&b, 0, 1), 0);
    EXPECT_EQ(bitmap_set(&b, 9, 1), 0);
    EXPECT_EQ(b.data[0], 0x80);
    EXPECT_EQ(b.data[1], 0x40);
    EXPECT_EQ(bitmap_set_lsb(&b, 3, 1), 0);
    EXPECT_EQ(b.data[0], 0x88);
    EXPECT_EQ(bitmap_get(&b, 4), 1);      // the same bit seen most-significant first
    EXPECT_EQ(bitmap_get_lsb(&b, 3), 1);
    EXPECT_EQ(bitmap_set(&b, 0, 0), 0);
    EXPECT_EQ(bitmap_get(&b, 0), 0);
    EXPECT_EQ(bitmap_set(&b, 12, 1), -1);  // not below the bit count
    EXPECT_EQ(bitmap_get(&b, 12), 0);
    // A resize within the capacity keeps the data block and clears it.
    uint8_t* data = b.data;
    ASSERT_EQ(bitmap_resize(&b, 16), 0);
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.data[0], 0);
    bitmap_uninit(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.bits, 0u);
}

TEST(Bitmap, Assign)
{
    Bitmap b;
    bitmap_init(&b);
    const uint8_t bytes[] = {0xFF, 0x0F, 0x80};
    EXPECT_EQ(bitmap_assign(&b, bytes, 3, 25), -1);
    ASSERT_EQ(bitmap_assign(&b, bytes, 3, 17), 0);
    EXPECT_EQ(b.bits, 17u);
    EXPECT_EQ(bitmap_get(&b, 16), 1);
    EXPECT_EQ(bitmap_get(&b, 8), 0);
    EXPECT_EQ(bitmap_get(&b, 12), 1);
    bitmap_uninit(&b);
}

TEST(Bitmap, RangeIsSet)
{
    Bitmap b;
    bitmap_init(&b);
    // Bits 3..12 of a 16-bit map: the low five bits of byte 0 and the high five of byte 1.
    const uint8_t exact[] = {0x1F, 0xF8};
    ASSERT_EQ(bitmap_assign(&b, exact, 2, 16), 0);
    EXPECT_EQ(bitmap_range_is_set(&b, 3, 12), 1);
    EXPECT_EQ(bitmap_range_is_set(&b, 2, 12), 0);
    EXPECT_EQ(bitmap_range_is_set(&b, 3, 13), 0);
    EXPECT_EQ(bitmap_range_is_set(&b, 4, 6), 1);   // within one byte
    EXPECT_EQ(bitmap_range_is_set(&b, 3, 16), 0);  // past the bit count
    const uint8_t wide[] = {0x01, 0xFF, 0xFF, 0x80};
    ASSERT_EQ(bitmap_assign(&b, wide, 4, 32), 0);
    EXPECT_EQ(bitmap_range_is_set(&b, 7, 24), 1);
    EXPECT_EQ(bitmap_range_is_set(&b, 7, 23), 1);
    EXPECT_EQ(bitmap_range_is_set(&b, 6, 24), 0);
    b.data[2] = 0xEE;
    EXPECT_EQ(bitmap_range_is_set(&b, 7, 24), 0);  // a hole in a middle byte
    bitmap_uninit(&b);
}

}  // namespace
