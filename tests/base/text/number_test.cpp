/*
 * Checks the helpers that turn numbers into text and back, along with hex, 20-byte ids and IPv4
 * addresses. The writers run against std::to_chars on random values, string_to_int and
 * hex_digit_value against the C library, and the rest against literal values. Outputs are often
 * filled with a marker first, which shows what a refused or cut call leaves alone. Success is
 * mostly 0, but the decimal shortcuts return a text length.
 */
#include "base/text/number.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// The C++ library's text of a value in a base, with the letters in upper case.
std::string reference_text(uint64_t v, int base)
{
    char buf[80];
    // std::to_chars writes no terminator, so the string is built from the range that ends at
    // r.ptr. Base 2 needs at most 64 of the 80 bytes.
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    std::string s(buf, r.ptr);
    for (char& c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

} // namespace

TEST(NumberWriters, MatchTheLibraryInEveryBase)
{
    std::mt19937_64 rng(11);
    for (int i = 0; i < 500; ++i) {
        // The random shift of 0 to 63 bits varies the size of the number; unshifted draws would
        // nearly all be close to the full 64 bits long.
        uint64_t v = rng() >> (rng() % 64);
        for (uint32_t base = 2; base <= 16; ++base) {
            char out[80];
            ASSERT_EQ(u64_to_str_base(v, out, sizeof out, base), 0);
            ASSERT_EQ(out, reference_text(v, static_cast<int>(base))) << v << " base " << base;
            int64_t s = static_cast<int64_t>(v);
            ASSERT_EQ(i64_to_str_base(s, out, sizeof out, base), 0);
            // Subtracting from zero as unsigned gives the magnitude without signed overflow: for
            // INT64_MIN it is 2^63, which int64_t cannot hold.
            std::string expected = s < 0 ? "-" + reference_text(0 - static_cast<uint64_t>(s), static_cast<int>(base))
                                         : reference_text(v, static_cast<int>(base));
            ASSERT_EQ(out, expected) << s << " base " << base;
        }
    }
    char out[40];
    EXPECT_EQ(i64_to_str_base(INT64_MIN, out, sizeof out, 10), 0);
    EXPECT_STREQ(out, "-9223372036854775808");
    EXPECT_EQ(i32_to_str_base(INT32_MIN, out, sizeof out, 16), 0);
    EXPECT_STREQ(out, "-80000000");
    EXPECT_EQ(u32_to_str_base(UINT32_MAX, out, sizeof out, 2), 0);
    EXPECT_STREQ(out, "11111111111111111111111111111111");
}

TEST(NumberWriters, CuttingAndBadBases)
{
    // out_len is the length told to the writer, not the size of the buffer. A null expected text
    // means that only the return code and the bytes past out_len are checked.
    struct Case {
        int64_t value;
        bool is_signed;
        size_t out_len;
        uint32_t base;
        int32_t rc;
        const char* expected;
    };
    // A cut result still returns 0 and keeps the lowest digits, after one byte for the terminator
    // and one for a minus sign. So 12345 in 3 bytes leaves 45, and -12345 in 4 bytes leaves -45.
    // With room for a sign but no digit, as for -5 in 2 bytes, the text is empty.
    const Case cases[] = {
        {0, false, 1, 10, 0, ""},
        {0, false, 2, 10, 0, "0"},
        {12345, false, 3, 10, 0, "45"},
        {0xABCDEF, false, 4, 16, 0, "DEF"},
        {-5, true, 2, 10, 0, ""},
        {-5, true, 3, 10, 0, "-5"},
        {-12345, true, 4, 10, 0, "-45"},
        {-255, true, 8, 16, 0, "-FF"},
        {7, false, 8, 0, INVALID_ARGUMENT, nullptr},
        {7, false, 8, 1, INVALID_ARGUMENT, nullptr},
        {7, true, 8, 17, INVALID_ARGUMENT, nullptr},
    };
    for (const Case& c : cases) {
        char area[16];
        memset(area, '#', sizeof area);
        int32_t rc = c.is_signed ? i32_to_str_base(static_cast<int32_t>(c.value), area, c.out_len, c.base)
                                 : u32_to_str_base(static_cast<uint32_t>(c.value), area, c.out_len, c.base);
        EXPECT_EQ(rc, c.rc) << c.value << " into " << c.out_len;
        if (c.expected != nullptr) {
            EXPECT_STREQ(area, c.expected) << c.value << " into " << c.out_len;
        }
        for (size_t i = c.out_len; i < sizeof area; ++i) {
            ASSERT_EQ(area[i], '#') << "byte " << i << " written past the length";
        }
    }
    // A negative value into two bytes clears both.
    char two[2] = {'#', '#'};
    EXPECT_EQ(i64_to_str_base(-1, two, 2, 10), 0);
    EXPECT_EQ(two[0], '\0');
    EXPECT_EQ(two[1], '\0');
}

TEST(NumberWriters, DecimalShortcutsReturnTheLength)
{
    char out[24];
    EXPECT_EQ(u64_to_str(18446744073709551615ULL, out, sizeof out), 20);
    EXPECT_STREQ(out, "18446744073709551615");
    // The returned length is that of the cut text: five bytes hold four digits and the terminator,
    // so the result is 4 and not 10.
    EXPECT_EQ(u32_to_str(4294967295u, out, 5), 4);
    EXPECT_STREQ(out, "7295");
}

TEST(NumberReaders, StringToIntFollowsAtoi)
{
    // These values all fit an int, because atoi has no defined result beyond that range.
    // Out-of-range text is checked against fixed limits below instead.
    const char* in_range[] = {"42", "  42", "\t\n\v\f\r 7", "-17", "+8", "12abc", "abc", "",
                              "-", "2147483647", "-2147483648", "0042", " - 3"};
    for (const char* t : in_range) {
        EXPECT_EQ(string_to_int(t), atoi(t)) << '"' << t << '"';
    }
    EXPECT_EQ(string_to_int("2147483648"), INT32_MAX);
    EXPECT_EQ(string_to_int("99999999999999999999999"), INT32_MAX);
    EXPECT_EQ(string_to_int("-99999999999"), INT32_MIN);
    EXPECT_EQ(string_to_int(nullptr), 0);
}

TEST(NumberReaders, StringToU64TakesExactlyNDigits)
{
    // n is an exact count of digits, not an upper limit: 2 of 123 gives 12, while 5 of a one-digit
    // text fails.
    struct Case {
        const char* text;
        size_t n;
        int32_t rc;
        uint64_t value;
    };
    const Case cases[] = {
        {"123", 3, 0, 123},
        {"123", 2, 0, 12},
        {"0000000001", 10, 0, 1},
        {"18446744073709551615", 20, 0, UINT64_MAX},
        {"18446744073709551616", 20, 0, 0}, // wraps modulo 2^64
        {"12a", 3, INVALID_ARGUMENT, 0},
        {"-12", 3, INVALID_ARGUMENT, 0},
        {"1", 5, INVALID_ARGUMENT, 0}, // shorter than n: stops at the terminator
        {"123", 0, INVALID_ARGUMENT, 0},
        {nullptr, 3, INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        uint64_t out = 0xA5A5;
        EXPECT_EQ(string_to_u64(c.text, c.n, &out), c.rc) << (c.text ? c.text : "(null)");
        EXPECT_EQ(out, c.rc == 0 ? c.value : 0xA5A5u) << (c.text ? c.text : "(null)");
    }
}

TEST(NumberHelpers, IntAbs)
{
    EXPECT_EQ(int_abs(-5), 5);
    EXPECT_EQ(int_abs(5), 5);
    EXPECT_EQ(int_abs(0), 0);
    // The positive counterpart of INT32_MIN does not fit 32 bits, so the value comes back
    // unchanged and callers can still get a negative result.
    EXPECT_EQ(int_abs(INT32_MIN), INT32_MIN);
}

TEST(Hex, EncodeByteAndDigitValues)
{
    char out[4];
    EXPECT_EQ(hex_encode_byte(0xAB, out, 3), 0);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(hex_encode_byte(0x0F, out, 4), 0);
    EXPECT_STREQ(out, "0F");
    memset(out, '#', sizeof out);
    EXPECT_EQ(hex_encode_byte(0x12, out, 2), -1);
    EXPECT_EQ(out[0], '#');

    for (int c = 0; c < 256; ++c) {
        char text[2] = {static_cast<char>(c), '\0'};
        // A character that is not a hex digit has the value 0, the same as '0', so the result
        // alone cannot tell a bad digit from a zero.
        int expected = isxdigit(c) ? static_cast<int>(strtol(text, nullptr, 16)) : 0;
        ASSERT_EQ(hex_digit_value(c), expected) << c;
    }
}

TEST(Hex, HexToInt)
{
    struct Case {
        const char* text;
        size_t length;
        int32_t value;
    };
    // At most eight digits are converted, which makes the limit 8 characters without a prefix and
    // 10 with one; longer input gives 0. The digits fill the 32 bits directly, so FFFFFFFF reads
    // as -1. In 1G the G adds 0 to 1 * 16, giving 16.
    const Case cases[] = {
        {"0x1A", 4, 26},
        {"0X1a", 4, 26},
        {"1A", 2, 26},
        {"123456789", 9, 0},          // nine digits without a prefix
        {"0x12345678", 10, 0x12345678},
        {"0x123456789", 11, 0},       // above 10
        {"FFFFFFFF", 8, -1},          // eight digits fill 32 bits, no overflow
        {"0xFFFFFFFF", 10, -1},
        {"0x80000000", 10, INT32_MIN},
        {"1G", 2, 16},                // a non-hex character counts as 0
        {"abcdef", 2, 0xAB},          // only length bytes are read
        {"0x", 2, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex_to_int(c.text, c.length), c.value) << c.text << " / " << c.length;
    }
    EXPECT_EQ(hex_to_int(nullptr, 4), 0);
}

TEST(Id20, FromHexBothForms)
{
    const char* hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
    const uint8_t expected[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD,
                                  0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
    uint8_t out[20];
    EXPECT_EQ(id20_from_hex(hex40, out), 0);
    EXPECT_EQ(memcmp(out, expected, 20), 0);
    EXPECT_EQ(ui_id20_from_hex(hex40, out), 0);
    EXPECT_EQ(memcmp(out, expected, 20), 0);

    std::string zeros(40, '0');
    // An id of all zero bytes returns 1, distinct from 0 for the id above and -1 for refused text.
    EXPECT_EQ(id20_from_hex(zeros.c_str(), out), 1);
    EXPECT_EQ(ui_id20_from_hex(zeros.c_str(), out), 1);

    // 41 characters: the engine form converts the first 40, the user-interface form refuses.
    std::string longer = std::string(hex40) + "F";
    memset(out, 0, sizeof out);
    EXPECT_EQ(id20_from_hex(longer.c_str(), out), 0);
    EXPECT_EQ(memcmp(out, expected, 20), 0);
    EXPECT_EQ(ui_id20_from_hex(longer.c_str(), out), -1);

    std::string shorter(hex40, 39);
    EXPECT_EQ(id20_from_hex(shorter.c_str(), out), -1);
    EXPECT_EQ(ui_id20_from_hex(shorter.c_str(), out), -1);
    EXPECT_EQ(id20_from_hex(nullptr, out), -1);
    EXPECT_EQ(id20_from_hex(hex40, nullptr), -1);

    // A non-hex character stops the conversion; the bytes before it stay written.
    std::string bad = hex40;
    // Characters 10 and 11 make byte 5, so five bytes are complete before the bad digit and byte 5
    // keeps its 0xEE.
    bad[11] = 'g';
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(id20_from_hex(bad.c_str(), out), -1);
    EXPECT_EQ(memcmp(out, expected, 5), 0);
    EXPECT_EQ(out[5], 0xEE);
}

TEST(Id20, EqualAndValid)
{
    uint8_t a[20] = {};
    uint8_t b[20] = {};
    EXPECT_EQ(id20_is_valid(a), 0);
    EXPECT_EQ(id20_is_valid(nullptr), 0);
    EXPECT_EQ(id20_equal(a, b), 1);
    // One nonzero byte makes an id valid. Using the last of the 20 shows that both functions look
    // as far as the end.
    b[19] = 1;
    EXPECT_EQ(id20_is_valid(b), 1);
    EXPECT_EQ(id20_equal(a, b), 0);
    EXPECT_EQ(id20_equal(a, nullptr), 0);
    EXPECT_EQ(id20_equal(nullptr, nullptr), 0);
}

TEST(Ipv4, ParseAndText)
{
    uint32_t addr = 0;
    EXPECT_EQ(ip_parse("127.0.0.1", &addr), 0);
    EXPECT_EQ(addr, htonl(0x7F000001));
    EXPECT_EQ(ip_parse("192.168.1.254", &addr), 0);
    EXPECT_EQ(addr, htonl(0xC0A801FE));
    const char* bad[] = {"255.255.255.255", "256.1.1.1", "abc", "1.2.3.4.5", ""};
    for (const char* t : bad) {
        uint32_t out = 77;
        EXPECT_EQ(ip_parse(t, &out), ERROR_INVALID_INADDR) << t;
        EXPECT_EQ(out, 77u) << t;
    }
    EXPECT_EQ(ip_from_text("abc"), 0xFFFFFFFFu);
    EXPECT_EQ(ip_from_text(nullptr), 0xFFFFFFFFu);

    char out[16];
    ip_to_text(htonl(0x7F000001), out, sizeof out);
    EXPECT_STREQ(out, "127.0.0.1");
    ip_to_text(0xFFFFFFFFu, out, sizeof out);
    EXPECT_STREQ(out, "255.255.255.255");
    char small[8];
    memset(small, '#', sizeof small);
    ip_to_text(htonl(0x7F000001), small, 5);
    EXPECT_STREQ(small, "127."); // cut and still terminated
    EXPECT_EQ(small[5], '#');
}

TEST(Ipv4, ByteOrderHelpers)
{
    // In network order the high byte comes first in memory whatever the host's byte order, so the
    // bytes are checked one by one.
    uint16_t net = vz_htons(0x1234);
    uint8_t bytes[2];
    memcpy(bytes, &net, 2);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(vz_ntohs(net), 0x1234);
}
