/*
 * Checks the calls that write and read integers and byte areas through a cursor and a count of
 * remaining bytes. Each successful call moves the cursor forward and lowers the count by the same
 * width, so a message is handled by a plain sequence of calls sharing the two variables. A fixture
 * made outside the code fixes the byte order, lowest byte first, and is used once for writing and
 * once for reading. The other tests cover the limits: widths around the remaining count, zero
 * lengths, and going on after a failed call.
 */
#include "base/containers/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

// Bytes of struct.pack('<QIHBqih', 0x0102030405060708, 258, 0xBEEF, 0x7F, -2, -3, -4) + b'xyz'
// (Python), the layout a peer would send.
static const uint8_t packed[] = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // u64
    0x02, 0x01, 0x00, 0x00,                         // u32 258
    0xef, 0xbe,                                     // u16
    0x7f,                                           // u8
    0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, // i64 -2
    0xfd, 0xff, 0xff, 0xff,                         // i32 -3
    0xfc, 0xff,                                     // i16 -4
    'x',  'y',  'z',
};

TEST(ByteBuffer, WritesTheFixtureBytes)
{
    // The area is four bytes longer than the fixture and filled with 0xAA, while the count covers
    // just the fixture. A write past the end would therefore change a byte that is checked below,
    // not foreign memory.
    uint8_t area[sizeof packed + 4];
    memset(area, 0xAA, sizeof area);
    uint8_t* cur = area;
    int32_t left = sizeof packed;
    EXPECT_EQ(buffer_set_u64(&cur, &left, 0x0102030405060708ULL), 0);
    EXPECT_EQ(buffer_set_u32(&cur, &left, 258), 0);
    EXPECT_EQ(buffer_set_u16(&cur, &left, 0xBEEF), 0);
    EXPECT_EQ(buffer_set_u8(&cur, &left, 0x7F), 0);
    // There are no signed writers in use here: the cast turns -2 into its two's complement
    // pattern, 0xFE followed by seven 0xFF bytes in the fixture. The reading test casts back the
    // same way.
    EXPECT_EQ(buffer_set_u64(&cur, &left, static_cast<uint64_t>(-2)), 0);
    EXPECT_EQ(buffer_set_u32(&cur, &left, static_cast<uint32_t>(-3)), 0);
    EXPECT_EQ(buffer_set_u16(&cur, &left, static_cast<uint16_t>(-4)), 0);
    EXPECT_EQ(buffer_set_bytes(&cur, &left, "xyz", 3), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(cur, area + sizeof packed);
    EXPECT_EQ(memcmp(area, packed, sizeof packed), 0);
    EXPECT_EQ(area[sizeof packed], 0xAA);
    // The buffer is full: one more byte fails.
    EXPECT_EQ(buffer_set_u8(&cur, &left, 1), BUFFER_OVERFLOW);
}

TEST(ByteBuffer, ReadsTheFixtureBytes)
{
    const uint8_t* cur = packed;
    int32_t left = sizeof packed;
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    char text[3];
    EXPECT_EQ(buffer_get_u64(&cur, &left, &u64), 0);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    EXPECT_EQ(buffer_get_u32(&cur, &left, &u32), 0);
    EXPECT_EQ(u32, 258u);
    EXPECT_EQ(buffer_get_u16(&cur, &left, &u16), 0);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(buffer_get_u8(&cur, &left, &u8), 0);
    EXPECT_EQ(u8, 0x7F);
    EXPECT_EQ(buffer_get_u64(&cur, &left, &u64), 0);
    EXPECT_EQ(static_cast<int64_t>(u64), -2);
    EXPECT_EQ(buffer_get_u32(&cur, &left, &u32), 0);
    EXPECT_EQ(static_cast<int32_t>(u32), -3);
    EXPECT_EQ(buffer_get_u16(&cur, &left, &u16), 0);
    EXPECT_EQ(static_cast<int16_t>(u16), -4);
    EXPECT_EQ(buffer_get_bytes(&cur, &left, text, 3), 0);
    EXPECT_EQ(memcmp(text, "xyz", 3), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(cur, packed + sizeof packed);
}

// The other reading tests use a pointer to const bytes. C++ does not convert a uint8_t** to a
// const uint8_t** by itself, so a cursor into a writable area has to be accepted in its own right.
TEST(ByteBuffer, ReadersOverAWritableArea)
{
    uint8_t area[4] = {0x02, 0x01, 0x00, 0x00};
    uint8_t* cur = area;
    int32_t left = 4;
    uint32_t v = 0;
    EXPECT_EQ(buffer_get_u32(&cur, &left, &v), 0);
    EXPECT_EQ(v, 258u);
    EXPECT_EQ(cur, area + 4);
}

// For each width and each remaining count around it: a call succeeds exactly when the width
// fits, and a failing call moves nothing and writes nothing.
TEST(ByteBuffer, EveryBoundary)
{
    const size_t widths[] = {1, 2, 4, 8};
    for (size_t w : widths) {
        // The count is only a claim made to the call; the real area is 16 bytes in each case.
        // Negative counts must fail like too small ones, which would go wrong if the count were
        // compared as unsigned.
        const int32_t lefts[] = {INT32_MIN, -1, 0, static_cast<int32_t>(w) - 1,
                                 static_cast<int32_t>(w), static_cast<int32_t>(w) + 1};
        for (int32_t start : lefts) {
            SCOPED_TRACE(testing::Message() << "width " << w << " remaining " << start);
            bool fits = start >= static_cast<int32_t>(w);
            uint8_t area[16];
            memset(area, 0x5A, sizeof area);

            // Writers.
            uint8_t* wc = area;
            int32_t wl = start;
            int32_t rc = 0;
            switch (w) {
            case 1: rc = buffer_set_u8(&wc, &wl, 0x11); break;
            case 2: rc = buffer_set_u16(&wc, &wl, 0x1122); break;
            case 4: rc = buffer_set_u32(&wc, &wl, 0x11223344); break;
            default: rc = buffer_set_u64(&wc, &wl, 0x1122334455667788ULL); break;
            }
            EXPECT_EQ(rc, fits ? 0 : BUFFER_OVERFLOW);
            EXPECT_EQ(wc, fits ? area + w : area);
            EXPECT_EQ(wl, fits ? start - static_cast<int32_t>(w) : start);
            // With the lowest byte first, 0x1122 puts 0x22 at the start, and the eight-byte value
            // puts 0x88 there. After a failure the fill byte 0x5A must still be there.
            EXPECT_EQ(area[0], fits ? (w == 1 ? 0x11 : w == 2 ? 0x22 : w == 4 ? 0x44 : 0x88) : 0x5A);
            // The byte just after the value must keep its fill. For width 8 that is area[8], so
            // this has to be checked before the byte-area write below starts at that place.
            EXPECT_EQ(area[w], 0x5A);

            // Readers.
            const uint8_t* rcur = area;
            int32_t rl = start;
            uint64_t u64 = 99;
            uint32_t u32 = 99;
            uint16_t u16 = 99;
            uint8_t u8 = 99;
            uint64_t got = 0;
            switch (w) {
            case 1: rc = buffer_get_u8(&rcur, &rl, &u8); got = u8; break;
            case 2: rc = buffer_get_u16(&rcur, &rl, &u16); got = u16; break;
            case 4: rc = buffer_get_u32(&rcur, &rl, &u32); got = u32; break;
            default: rc = buffer_get_u64(&rcur, &rl, &u64); got = u64; break;
            }
            EXPECT_EQ(rc, fits ? 0 : BUFFER_OVERFLOW);
            EXPECT_EQ(rcur, fits ? area + w : area);
            EXPECT_EQ(rl, fits ? start - static_cast<int32_t>(w) : start);
            if (!fits) {
                EXPECT_EQ(got, 99u); // the value is untouched too
            }

            // Byte areas of the same length.
            uint8_t out[8];
            memset(out, 0x33, sizeof out);
            rcur = area;
            rl = start;
            EXPECT_EQ(buffer_get_bytes(&rcur, &rl, out, w), fits ? 0 : BUFFER_OVERFLOW);
            EXPECT_EQ(rl, fits ? start - static_cast<int32_t>(w) : start);
            EXPECT_EQ(out[0], fits ? area[0] : 0x33);
            // Writing starts in the second half of the area, which still holds the fill; at the
            // largest width, 8, it ends exactly at byte 16.
            wc = area + 8;
            wl = start;
            EXPECT_EQ(buffer_set_bytes(&wc, &wl, "ABCDEFGH", w), fits ? 0 : BUFFER_OVERFLOW);
            EXPECT_EQ(wc, fits ? area + 8 + w : area + 8);
            EXPECT_EQ(area[8], fits ? 'A' : 0x5A);
        }
    }
}

TEST(ByteBuffer, ZeroLengthAreas)
{
    // Writing 0 bytes never looks at the buffer, not even at a null cursor.
    uint8_t* cur = nullptr;
    // A negative count makes the integer calls fail, but a length of zero succeeds and leaves the
    // count at -5.
    int32_t left = -5;
    EXPECT_EQ(buffer_set_bytes(&cur, &left, nullptr, 0), 0);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(left, -5);
    const uint8_t* rcur = nullptr;
    left = 0;
    EXPECT_EQ(buffer_get_bytes(&rcur, &left, nullptr, 0), 0);
    EXPECT_EQ(left, 0);
}

TEST(ByteBuffer, StopsAtTheFirstErrorOfASequence)
{
    uint8_t area[6] = {};
    uint8_t* cur = area;
    int32_t left = sizeof area;
    buffer_init_byte_order();
    EXPECT_EQ(buffer_set_u32(&cur, &left, 0xA1B2C3D4), 0);
    // Four bytes are wanted and two are left. The failed call leaves cursor and count alone and no
    // error is remembered, so the two-byte write after it still fits and lands directly behind the
    // first value.
    EXPECT_EQ(buffer_set_u32(&cur, &left, 0x01020304), BUFFER_OVERFLOW);
    EXPECT_EQ(buffer_set_u16(&cur, &left, 0xBEEF), 0); // the two bytes are still there
    const uint8_t expected[] = {0xD4, 0xC3, 0xB2, 0xA1, 0xEF, 0xBE};
    EXPECT_EQ(memcmp(area, expected, 6), 0);
    EXPECT_EQ(left, 0);
}
