/*
 * Checks string_format and string_vformat in two ways. Where the output fits and the conversion is
 * supported, text and return value must equal those of snprintf; where the formatter has rules of
 * its own, for cut output, odd formats and long arguments, the expected text is written out.
 * Buffers are filled with a marker first wherever a write past the given length has to show up.
 */
#include "base/text/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// The same format for snprintf, with %x turned into %X: our formatter prints hex digits in
// upper case for both letters.
std::string upper_hex(const char* format)
{
    // Works on a copy, which the caller must keep alive while snprintf reads it; as a temporary
    // inside the call it lasts long enough.
    std::string f = format;
    // Testing i + 1 against the size keeps the look at the next character inside the string and
    // also holds for an empty format, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == '%' && f[i + 1] == 'x') {
            f[i + 1] = 'X';
        }
    }
    return f;
}

} // namespace

// Inputs that fit: the output must be exactly what the C library prints.
#define EXPECT_LIKE_SNPRINTF(fmt, ...)                                                             \
    do {                                                                                           \
        char ours[256];                                                                            \
        char theirs[256];                                                                          \
        int32_t n = string_format(ours, sizeof ours, fmt, __VA_ARGS__);                            \
        int m = snprintf(theirs, sizeof theirs, upper_hex(fmt).c_str(), __VA_ARGS__);              \
        EXPECT_STREQ(ours, theirs) << "format " << fmt;                                            \
        EXPECT_EQ(n, m) << "format " << fmt;                                                       \
    } while (0)

TEST(StringFormat, MatchesSnprintfWhenNothingIsCut)
{
    // The macro needs at least one argument after the format, so an empty text is passed to a %s
    // that prints nothing.
    EXPECT_LIKE_SNPRINTF("plain text, no conversions%s", "");
    EXPECT_LIKE_SNPRINTF("%d|%d|%d|%d", 0, -1, INT_MIN, INT_MAX);
    EXPECT_LIKE_SNPRINTF("%u|%u", 0u, UINT_MAX);
    EXPECT_LIKE_SNPRINTF("%x|%X|%x", 0xDEADBEEFu, 0x1A2Bu, 0u);
    EXPECT_LIKE_SNPRINTF("[%s][%s]", "abc", "");
    // Long values stay within 32 bits here, because beyond that the formatter and snprintf differ.
    EXPECT_LIKE_SNPRINTF("%ld|%ld|%lu", -5L, static_cast<long>(INT_MIN), static_cast<unsigned long>(UINT_MAX));
    EXPECT_LIKE_SNPRINTF("%lld|%lld|%llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX);
    // 4294967296 is 2 to the power of 32, the first value that a 32-bit conversion would print as
    // 0.
    EXPECT_LIKE_SNPRINTF("GET %s HTTP/1.1\r\nRange: bytes=%llu-%llu\r\n", "/a/b.zip", 0ULL,
                         4294967296ULL);
    EXPECT_LIKE_SNPRINTF("%s%d%s", "\xcf\xc2\xd4\xd8", 42, "\xb9\xdc\xc0\xed"); // GBK bytes
}

TEST(StringFormat, MatchesSnprintfOnRandomValues)
{
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // The random shift of 0 to 63 bits spreads the values over all lengths; without it nearly
        // all would have 19 or 20 digits.
        uint64_t v = rng() >> (rng() % 64);
        int32_t i32 = static_cast<int32_t>(v);
        int64_t i64 = static_cast<int64_t>(v);
        EXPECT_LIKE_SNPRINTF("%d %u %x", i32, static_cast<uint32_t>(v), static_cast<uint32_t>(v));
        EXPECT_LIKE_SNPRINTF("%lld %llu", static_cast<long long>(i64),
                             static_cast<unsigned long long>(v));
    }
}

TEST(StringFormat, LongConversionsPrintTheLowThirtyTwoBits)
{
    char out[32];
    EXPECT_EQ(string_format(out, sizeof out, "%ld", 0x100000005L), 1);
    EXPECT_STREQ(out, "5");
    // The low 32 bits are read as signed, so bit 31 turns this positive long into INT_MIN.
    string_format(out, sizeof out, "%ld", 0x80000000L);
    EXPECT_STREQ(out, "-2147483648");
    string_format(out, sizeof out, "%lu", 0xFFFFFFFF00000001UL);
    EXPECT_STREQ(out, "1");
    // The upper half is dropped but still belongs to the same argument: if it were taken for the
    // next one, %d would print 305419896 instead of 7.
    string_format(out, sizeof out, "%lu|%d", 0x1234567800000000UL, 7); // one argument each
    EXPECT_STREQ(out, "0|7");
}

// Every case formats into a 64-byte area but passes a smaller length; the bytes past that
// length must stay as they were.
struct CutCase {
    const char* name;
    // Each entry fixes its own format and arguments; a lambda without captures converts to this
    // plain function pointer.
    int32_t (*call)(char* out, size_t out_len);
    // At most 64, the size of the area the test provides.
    size_t out_len;
    const char* expected;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"
// One byte is always kept for the terminator. Text keeps its beginning, but a 32-bit number keeps
// its last digits: 987 into 3 bytes gives "87", and -987 gives "-7" because the sign takes a
// place. The 64-bit negative keeps its first digits instead, "-12". A negative number with only
// two bytes left prints nothing, and the walk goes on: "ab%dc" into 4 bytes becomes "abc". A
// conversion that is not recognised is copied as it stands and takes no argument.
const CutCase cut_cases[] = {
    {"least significant digits kept", [](char* o, size_t n) { return string_format(o, n, "%d", 987); }, 3, "87"},
    {"unsigned cut", [](char* o, size_t n) { return string_format(o, n, "%u", 123456u); }, 4, "456"},
    {"hex cut", [](char* o, size_t n) { return string_format(o, n, "%x", 0xABCDEFu); }, 3, "EF"},
    {"64-bit cut", [](char* o, size_t n) { return string_format(o, n, "%llu", 12345678901234567890ULL); }, 5, "7890"},
    {"text cut", [](char* o, size_t n) { return string_format(o, n, "%s", "abcdef"); }, 4, "abc"},
    {"literal cut", [](char* o, size_t n) { return string_format(o, n, "hello"); }, 3, "he"},
    {"number fills the rest", [](char* o, size_t n) { return string_format(o, n, "%d%s", 987, "xy"); }, 3, "87"},
    {"one byte: terminator only", [](char* o, size_t n) { return string_format(o, n, "hello %d", 5); }, 1, ""},
    {"negative into two bytes", [](char* o, size_t n) { return string_format(o, n, "%d", -5); }, 2, ""},
    {"negative into three bytes", [](char* o, size_t n) { return string_format(o, n, "%d", -5); }, 3, "-5"},
    {"negative into the last two; the walk goes on", [](char* o, size_t n) { return string_format(o, n, "ab%dc", -5); }, 4, "abc"},
    {"negative keeps its low digit", [](char* o, size_t n) { return string_format(o, n, "%d", -987); }, 3, "-7"},
    {"64-bit negative cut", [](char* o, size_t n) { return string_format(o, n, "%lld", -123456789012LL); }, 4, "-12"},
    {"unknown conversion", [](char* o, size_t n) { return string_format(o, n, "a%qb"); }, 64, "a%qb"},
    {"l then s", [](char* o, size_t n) { return string_format(o, n, "%ls"); }, 64, "%ls"},
    {"l then x consumes nothing", [](char* o, size_t n) { return string_format(o, n, "%lx%d", 5); }, 64, "%lx5"},
    {"percent at the end", [](char* o, size_t n) { return string_format(o, n, "100%"); }, 64, "100%"},
    {"doubled percent is no escape", [](char* o, size_t n) { return string_format(o, n, "%%d", 5); }, 64, "%5"},
    {"three percent signs", [](char* o, size_t n) { return string_format(o, n, "%%%d", 5); }, 64, "%%5"},
    {"width is not supported", [](char* o, size_t n) { return string_format(o, n, "%5d", 7); }, 64, "%5d"},
    {"null text prints nothing", [](char* o, size_t n) { return string_format(o, n, "x%sy", static_cast<const char*>(nullptr)); }, 64, "xy"},
    {"lld takes one 64-bit argument", [](char* o, size_t n) { return string_format(o, n, "%lld,%d", 1LL << 40, 7); }, 64, "1099511627776,7"},
    {"percent sign cut", [](char* o, size_t n) { return string_format(o, n, "ab%q"); }, 4, "ab%"},
};
#pragma GCC diagnostic pop

TEST(StringFormat, CuttingRulesAndOddFormats)
{
    for (const CutCase& c : cut_cases) {
        char area[64];
        memset(area, '#', sizeof area);
        int32_t n = c.call(area, c.out_len);
        EXPECT_STREQ(area, c.expected) << c.name;
        // The result is the number of characters written, not the length the full text would have
        // had, as snprintf would return.
        EXPECT_EQ(n, static_cast<int32_t>(strlen(c.expected))) << c.name;
        // Starts right behind the given length; for the cases that pass 64 there is nothing left
        // to look at.
        for (size_t i = c.out_len; i < sizeof area; ++i) {
            ASSERT_EQ(area[i], '#') << c.name << ": byte " << i << " written past the length";
        }
    }
}

TEST(StringFormat, ZeroLengthWritesNothing)
{
    char area[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(string_format(area, 0, "abc"), 0);
    // Compared as raw bytes, because with a length of 0 not even a terminator is written.
    EXPECT_EQ(memcmp(area, "####", 4), 0);
    EXPECT_EQ(string_format(nullptr, 10, "abc"), 0);
}

TEST(StringFormat, NegativeIntoTwoBytesClearsThem)
{
    char area[8];
    memset(area, '#', sizeof area);
    // "ab" leaves two of the four bytes, too few for sign, digit and terminator. Both are set to
    // zero, the result stays 2, and the byte behind the length keeps its marker.
    EXPECT_EQ(string_format(area, 4, "ab%d", -5), 2);
    EXPECT_EQ(area[2], '\0');
    EXPECT_EQ(area[3], '\0');
    EXPECT_EQ(area[4], '#');
}

namespace {
// Gives the tests a real va_list to pass on, which only a function with variable arguments can
// build.
int32_t call_vformat(char* out, size_t n, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is stored first because va_end has to run before the return, and args must not be
    // read again after the call.
    int32_t r = string_vformat(out, n, format, args);
    va_end(args);
    return r;
}
} // namespace

TEST(StringFormat, ArgumentListForm)
{
    char out[16];
    EXPECT_EQ(call_vformat(out, sizeof out, "%s=%d", "k", 12), 4);
    EXPECT_STREQ(out, "k=12");
}
