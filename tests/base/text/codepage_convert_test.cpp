// String converters between GBK, Big5, UTF-8 and UCS-2: results against glibc iconv, room and
// measuring rules, and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text/codepage.h"
#include "base/text/codepage_tables.h"
#include "tests/base/text/support/iconv_oracle.h"

namespace {

using ByteConverter = int32_t (*)(const char*, size_t, char*, size_t*);

// Big5 to GBK has only its counting form; this gives it the 0 or -1 of the others.
int32_t big5_to_gbk_count_front(const char* in, size_t in_len, char* out, size_t* out_len) {
    return big5_to_gbk_count(in, in_len, out, out_len) < 0 ? -1 : 0;
}

struct Result {
    int32_t status;
    std::string text;
    size_t out_len;
};

// Runs a converter into an output of `room` bytes, pre-filled with garbage to show the clearing.
Result run(ByteConverter convert, const std::string& in, size_t room) {
    std::vector<char> out(room + 1, '#');
    size_t out_len = room;
    int32_t status = convert(in.c_str(), in.size(), out.data(), &out_len);
    return {status, std::string(out.data(), strnlen(out.data(), room)), out_len};
}

size_t measure(ByteConverter convert, const std::string& in) {
    size_t out_len = 12345;
    EXPECT_EQ(convert(in.c_str(), in.size(), nullptr, &out_len), 0);
    return out_len;
}

// Converts with exactly the measured room plus the terminator, and checks that one byte less
// fails as a whole.
std::string convert_exact(ByteConverter convert, const std::string& in) {
    size_t needed = measure(convert, in);
    Result tight = run(convert, in, needed);
    EXPECT_EQ(tight.status, -1);
    EXPECT_EQ(tight.out_len, 0u);
    Result ok = run(convert, in, needed + 1);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out_len, needed);
    EXPECT_EQ(ok.text.size(), needed);
    return ok.text;
}

// Every assigned code of a table's range, each followed by an ASCII byte so that single bytes
// between double-byte characters are exercised too.
std::string every_gbk_char() {
    std::string text;
    for (int32_t i = 0; i < GBK_TABLE_SIZE; ++i) {
        if (gbk_unicode_table[i] == 0xFFFF) continue;
        uint16_t code = gbk_index_to_code(i);
        text += static_cast<char>(code >> 8);
        text += static_cast<char>(code & 0xFF);
        if (i % 7 == 0) text += static_cast<char>('a' + i % 26);
    }
    return text;
}

std::string big5_hanzi_rows() {
    std::string text;
    for (int32_t i = 0; i < BIG5_TABLE_SIZE; ++i) {
        uint16_t code = big5_index_to_code(i);
        if (!((code >= 0xA440 && code <= 0xC67E) || code >= 0xC940)) continue;
        text += static_cast<char>(code >> 8);
        text += static_cast<char>(code & 0xFF);
        if (i % 5 == 0) text += "/";
    }
    return text;
}

TEST(CodepageConvert, WholeGbkTableAgreesWithIconv) {
    std::string gbk = every_gbk_char();
    std::string utf8 = convert_exact(gbk_to_utf8, gbk);
    EXPECT_TRUE(utf8 == iconv_convert("UTF-8", "GBK", gbk));
    EXPECT_TRUE(convert_exact(utf8_to_gbk, utf8) == gbk);
    size_t len = 0;
    EXPECT_EQ(gbk_to_utf8_count(gbk.c_str(), gbk.size(), nullptr, &len), 21791);
    EXPECT_EQ(utf8_to_gbk_count(utf8.c_str(), utf8.size(), nullptr, &len), 21791);

    std::u16string expect = ucs2_units(*iconv_convert("UCS-2LE", "GBK", gbk));
    size_t units = 0;
    ASSERT_EQ(gbk_to_ucs2(gbk.c_str(), gbk.size(), nullptr, &units), 0);
    ASSERT_EQ(units, expect.size());
    std::u16string ucs2(units + 1, u'#');
    units = ucs2.size();
    EXPECT_EQ(gbk_to_ucs2(gbk.c_str(), gbk.size(), reinterpret_cast<uint16_t*>(ucs2.data()), &units), 0);
    EXPECT_TRUE(ucs2.substr(0, units) == expect);
    EXPECT_EQ(ucs2[units], u'\0');

    std::vector<char> back(gbk.size() + 1, '#');
    size_t back_len = back.size();
    EXPECT_EQ(ucs2_to_gbk(reinterpret_cast<const uint16_t*>(expect.data()), expect.size(), back.data(), &back_len), 0);
    EXPECT_TRUE(std::string(back.data(), back_len) == gbk);
}

TEST(CodepageConvert, Big5HanziAgreeWithIconv) {
    std::string big5 = big5_hanzi_rows();
    std::string utf8 = convert_exact(big5_to_utf8, big5);
    EXPECT_TRUE(utf8 == iconv_convert("UTF-8", "BIG5", big5));
    EXPECT_TRUE(convert_exact(utf8_to_big5, utf8) == big5);
    // Every hanzi of Big5 has a GBK code.
    EXPECT_TRUE(convert_exact(big5_to_gbk_count_front, big5) == iconv_convert("GBK", "UTF-8", utf8));
}

TEST(CodepageConvert, Ucs2ToUtf8AgreesWithIconvOnThePlane) {
    std::u16string units;
    for (uint32_t u = 1; u <= 0xFFE5; ++u)
        if (u < 0xD800 || u > 0xDFFF) units.push_back(static_cast<char16_t>(u));
    auto expect = iconv_convert("UTF-8", "UCS-2LE", ucs2_bytes(units));
    ASSERT_TRUE(expect);
    const uint16_t* in = reinterpret_cast<const uint16_t*>(units.data());
    size_t needed = 0;
    ASSERT_EQ(ucs2_to_utf8(in, units.size(), nullptr, &needed), 0);
    ASSERT_EQ(needed, expect->size());
    std::vector<char> out(needed + 1, '#');
    size_t len = needed;
    EXPECT_EQ(ucs2_to_utf8(in, units.size(), out.data(), &len), -1);  // no room for the terminator
    EXPECT_EQ(len, 0u);
    len = out.size();
    ASSERT_EQ(ucs2_to_utf8(in, units.size(), out.data(), &len), 0);
    EXPECT_TRUE(std::string(out.data(), len) == *expect);
    EXPECT_EQ(out[len], '\0');
}

TEST(CodepageConvert, Ucs2ToUtf8RefusesWhatItCannotConvertWhole) {
    struct Case {
        std::u16string units;
        size_t room;
        int32_t status;
        size_t out_len;
    } cases[] = {
        {u"ab\u554A", 6, 0, 5},
        {u"ab\u554A", 5, -1, 0},           // no place for the terminator
        {u"ab\uFFE5", 6, 0, 5},            // the highest value still converts
        {u"ab\uFFE6c", 16, -1, 0},         // above it: refused, not shortened
        {u"a\xD83D\xDE00", 16, -1, 0},     // a surrogate pair is not UCS-2
        {u"abc", 0, -1, 0},
        {u"", 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<char> out(c.room + 1, '#');
        size_t len = c.room;
        EXPECT_EQ(ucs2_to_utf8(reinterpret_cast<const uint16_t*>(c.units.data()), c.units.size(), out.data(), &len), c.status);
        EXPECT_EQ(len, c.out_len);
    }
    std::u16string bad = u"a\uFFFE";
    size_t len = 99;
    EXPECT_EQ(ucs2_to_utf8(reinterpret_cast<const uint16_t*>(bad.data()), bad.size(), nullptr, &len), -1);
    EXPECT_EQ(len, 0u);
}

// The examples every caller relies on, and the failures.
TEST(CodepageConvert, Cases) {
    struct Case {
        const char* name;
        ByteConverter convert;
        std::string in;
        int32_t status;
        std::string out;  // what the output holds afterwards, also after a failure
    } cases[] = {
        {"common hanzi", gbk_to_utf8, "\xB0\xA1", 0, "\xE5\x95\x8A"},
        {"hanzi back", utf8_to_gbk, "\xE5\x95\x8A", 0, "\xB0\xA1"},
        {"0x80 copied", gbk_to_utf8, "a\x80z", 0, "a\x80z"},
        {"0xFF copied at the end", gbk_to_utf8, "ab\xFF", 0, "ab\xFF"},
        {"unassigned D7FA", gbk_to_utf8, "x\xB0\xA1\xD7\xFAy", -1, "x\xE5\x95\x8A"},
        {"user-defined area", gbk_to_utf8, "\xAA\xA1", -1, ""},
        {"Big5 A4A1", big5_to_utf8, "\xA4\xA1", 0, "\xE4\xB8\x91"},
        {"Big5 A440", big5_to_utf8, "\xA4\x40", 0, "\xE4\xB8\x80"},
        {"Big5 A3C0", big5_to_utf8, "\xA4\x40\xA3\xC0", -1, "\xE4\xB8\x80"},
        {"Big5 row C8", big5_to_utf8, "\xC8\xA1", -1, ""},
        {"Big5 bytes below A1 copied", big5_to_utf8, "\x81\xA0", 0, "\x81\xA0"},
        {"UTF-8 without GBK code", utf8_to_gbk, "ok\xE2\x80\xA2", -1, "ok"},
        {"UTF-8 cut short", utf8_to_gbk, "a\xE5\x95", -1, "a"},
        {"UTF-8 four bytes", utf8_to_gbk, "\xF0\x9F\x98\x80", -1, ""},
        {"UTF-8 broken third byte", utf8_to_gbk, "\xE5\x95\x41", -1, ""},
        {"lead before ASCII copied", utf8_to_gbk, "\xC3" "A", 0, "\xC3" "A"},
        {"stray continuation copied", utf8_to_gbk, "\x95z", 0, "\x95z"},
        {"UTF-8 to Big5", utf8_to_big5, "\xE4\xB8\x80", 0, "\xA4\x40"},
        {"UTF-8 not in Big5", utf8_to_big5, "\xE8\xBF\x99", -1, ""},
        {"empty", gbk_to_utf8, "", 0, ""},
    };
    for (const Case& c : cases) {
        Result r = run(c.convert, c.in, 32);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.text, c.out) << c.name;
        EXPECT_EQ(r.out_len, c.status == 0 ? c.out.size() : 0) << c.name;
    }
}

TEST(CodepageConvert, RoomRules) {
    // Three bytes of room for a double-byte character going to UTF-8, one left for the terminator.
    EXPECT_EQ(run(gbk_to_utf8, "\xB0\xA1", 3).status, -1);
    EXPECT_EQ(run(gbk_to_utf8, "\xB0\xA1", 4).status, 0);
    EXPECT_EQ(run(gbk_to_utf8, "\xA1\xA4", 3).status, 0);  // U+00B7: two bytes
    EXPECT_EQ(run(gbk_to_utf8, "\xA1\xA4", 2).status, -1);
    EXPECT_EQ(run(gbk_to_utf8, "a", 1).status, -1);
    EXPECT_EQ(run(gbk_to_utf8, "a", 0).status, -1);
    EXPECT_EQ(run(gbk_to_utf8, "", 0).status, -1);  // an output must at least hold the terminator
    EXPECT_EQ(run(gbk_to_utf8, "", 1).status, 0);
    EXPECT_EQ(run(utf8_to_gbk, "\xE5\x95\x8A", 2).status, -1);
    EXPECT_EQ(run(utf8_to_gbk, "\xE5\x95\x8A", 3).status, 0);

    // Measuring gives the length without the terminator for every converter.
    struct Case {
        ByteConverter convert;
        std::string in;
        size_t needed;
    } cases[] = {
        {gbk_to_utf8, "a\xB0\xA1\xA1\xA4z", 7},
        {utf8_to_gbk, "a\xE5\x95\x8A\xC2\xB7z", 6},
        {big5_to_utf8, "\xA4\x40x", 4},
        {utf8_to_big5, "x\xE4\xB8\x80", 3},
        {big5_to_gbk_count_front, "\xA4\x40\xA4\x40", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measure(c.convert, c.in), c.needed);
        convert_exact(c.convert, c.in);
    }
}

TEST(CodepageConvert, ArgumentsAreChecked) {
    char out[16];
    size_t len = sizeof out;
    EXPECT_EQ(gbk_to_utf8("abc", 2, out, &len), -1);  // length differs from the string's
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    EXPECT_EQ(gbk_to_utf8("abc", 4, out, &len), -1);
    len = sizeof out;
    EXPECT_EQ(utf8_to_gbk(nullptr, 0, out, &len), -1);
    EXPECT_EQ(utf8_to_gbk("abc", 3, out, nullptr), -1);
    len = sizeof out;
    EXPECT_EQ(ucs2_to_gbk(nullptr, 1, out, &len), -1);
    EXPECT_EQ(ucs2_to_utf8(nullptr, 1, out, &len), -1);
}

TEST(CodepageConvert, Ucs2ToGbk) {
    std::u16string units = u"a\u554Ab";
    const uint16_t* in = reinterpret_cast<const uint16_t*>(units.data());
    char out[8];
    size_t len = sizeof out;
    EXPECT_EQ(ucs2_to_gbk_count(in, units.size(), out, &len), 1);
    EXPECT_EQ(std::string(out, len), "a\xB0\xA1" "b");
    // A zero unit ends the text before the count.
    std::u16string with_zero(u"ab\0cd", 5);
    len = sizeof out;
    EXPECT_EQ(ucs2_to_gbk(reinterpret_cast<const uint16_t*>(with_zero.data()), 5, out, &len), 0);
    EXPECT_EQ(std::string(out, len), "ab");
    // Every unit needs two bytes of room, whatever its size.
    len = 2;
    EXPECT_EQ(ucs2_to_gbk(in, 1, out, &len), 0);
    len = 1;
    EXPECT_EQ(ucs2_to_gbk(in, 1, out, &len), -1);
    len = 0;
    EXPECT_EQ(ucs2_to_gbk(in, 0, out, &len), -1);
    len = 3;
    EXPECT_EQ(ucs2_to_gbk(in + 1, 1, out, &len), 0);
    len = 2;
    EXPECT_EQ(ucs2_to_gbk(in + 1, 1, out, &len), -1);
    std::u16string none = u"x\u2022";
    len = sizeof out;
    EXPECT_EQ(ucs2_to_gbk(reinterpret_cast<const uint16_t*>(none.data()), 2, out, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out[0], 'x');
}

TEST(CodepageConvert, GbkToUcs2) {
    uint16_t out[4];
    size_t len = 4;
    EXPECT_EQ(gbk_to_ucs2_count("a\xB0\xA1", 3, out, &len), 1);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(out[0], u'a');
    EXPECT_EQ(out[1], 0x554A);
    EXPECT_EQ(out[2], 0);
    len = 2;  // no unit left for the terminator
    EXPECT_EQ(gbk_to_ucs2("a\xB0\xA1", 3, out, &len), -1);
    // The unassigned codes have no character to give.
    len = 4;
    EXPECT_EQ(gbk_to_ucs2("\xD7\xFE", 2, out, &len), -1);
    EXPECT_EQ(len, 0u);
}

}  // namespace

// A GBK name cut to every length, from iconv's GBK of a text whose characters have ASCII trail
// bytes ('@' of 丂, '\' of 乗): the prefix is the longest that iconv converts back whole (it
// refuses half a character), so it ends where a character ends and one more would not fit.
TEST(GbkWholePrefix, CutsOnWholeCharactersAsIconvReadsThem) {
    std::optional<std::string> gbk = iconv_convert("GBK", "UTF-8", "a丂b乗c文件名.bin");
    ASSERT_TRUE(gbk.has_value());
    const std::string& text = *gbk;
    for (size_t max = 0; max <= text.size() + 1; ++max) {
        SCOPED_TRACE(max);
        size_t n = gbk_whole_prefix(text.c_str(), text.size(), max);
        ASSERT_LE(n, max);
        EXPECT_TRUE(iconv_convert("UTF-8", "GBK", text.substr(0, n)).has_value()) << "half a character kept";
        if (n < text.size() && max > n) {
            size_t next = n + 1;
            while (!iconv_convert("UTF-8", "GBK", text.substr(0, next)).has_value())
                ++next;
            EXPECT_GT(next, max) << "a whole character more fits";
        }
    }
    // A lead byte without its trail byte at the end is half a character.
    EXPECT_EQ(gbk_whole_prefix("ab\xCE", 3, 3), 2u);
    EXPECT_EQ(gbk_whole_prefix(nullptr, 0, 5), 0u);
}
