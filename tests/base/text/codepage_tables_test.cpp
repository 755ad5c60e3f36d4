// The code-page tables and single-character conversions, checked code by code against glibc
// iconv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/codepage.h"
#include "base/text/codepage_tables.h"
#include "tests/base/text/support/iconv_oracle.h"

namespace {

// Proves the code-page index functions, tables and single-character converters by walking whole
// code ranges and comparing each result with iconv, then pins down range edges and failure values
// with short case lists. A two-byte code travels through the tests as a 16-bit number with its
// lead byte on top, is split into bytes for the converters and joined again to check the way back.
// A failed conversion becomes nullopt on both sides, so one comparison covers success and refusal.
// The tests only read the tables and can run in any order.
std::string two_bytes(uint16_t code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// The casts to uint8_t matter where char is signed: 0xA1 would widen to a negative number and its
// sign bits would overwrite the lead byte. The bytes B0 A1 give 0xB0A1. Exactly two bytes are
// read, so no terminator is needed.
uint16_t code_of(const char* two) {
    return static_cast<uint16_t>((static_cast<uint8_t>(two[0]) << 8) | static_cast<uint8_t>(two[1]));
}

// Our UTF-8 form of a two-byte character, nullopt when it does not convert.
template <typename F>
std::optional<std::string> utf8_of(F convert, uint16_t code) {
    // Three bytes for the longest character the converters produce, and one spare for a
    // terminator.
    char out[4] = {};
    int32_t n = convert(two_bytes(code).c_str(), out);
    if (n < 0) return std::nullopt;
    return std::string(out, static_cast<size_t>(n));
}

// The trail byte runs through all 256 values too, so codes outside the table are checked to fail
// just where iconv fails.
TEST(CodepageTables, EveryGbkCodeMatchesIconvAndRoundTrips) {
    int32_t indexed = 0, assigned = 0;
    for (uint32_t c = 0x8100; c <= 0xFEFF; ++c) {  // every lead byte 81-FE
        uint16_t code = static_cast<uint16_t>(c);
        int32_t index = gbk_code_to_index(code);
        if (index >= 0) {
            ++indexed;
            ASSERT_EQ(gbk_index_to_code(index), code) << std::hex << code;
        }
        auto expect = iconv_convert("UTF-8", "GBK", two_bytes(code));
        auto got = utf8_of(gbk_char_to_utf8, code);
        ASSERT_EQ(got, expect) << std::hex << code;
        // Both sides have already agreed that this code has no character, so there is nothing to
        // convert back.
        if (!got) continue;
        ++assigned;
        char back[2];
        ASSERT_EQ(utf8_char_to_gbk(got->c_str(), back), 0) << std::hex << code;
        ASSERT_EQ(code_of(back), code);
        uint16_t unit = 0;
        ASSERT_EQ(gbk_char_to_ucs2(two_bytes(code).c_str(), &unit), 0);
        ASSERT_EQ(ucs2_bytes(std::u16string(1, unit)), iconv_convert("UCS-2LE", "GBK", two_bytes(code)));
        ASSERT_EQ(ucs2_char_to_gbk(unit, back), 0);
        ASSERT_EQ(code_of(back), code);
    }
    EXPECT_EQ(indexed, GBK_TABLE_SIZE);
    // Fewer than the indexed codes, because D7FA to D7FE have a place in the table but no
    // character.
    EXPECT_EQ(assigned, 21791);
}

// Indices run on without a gap from one area to the next, and trail byte 7F takes no place: 817E
// is 62 and 8180 is 63. The 32 lead bytes 81 to A0 have 190 codes each, so A0FE is 32 * 190 - 1 =
// 6079. Rows AA to AF stop at trail byte A0 and have 96 codes each, which takes AA40 at 6948 to
// AFA0 at 7523.
TEST(CodepageTables, GbkIndexAreas) {
    struct Case {
        uint16_t code;
        int32_t index;
    } cases[] = {
        {0x8140, 0},     {0x817E, 62},    {0x8180, 63},    {0xA0FE, 6079},  {0xA1A1, 6080},
        {0xA9EF, 6947},  {0xAA40, 6948},  {0xAFA0, 7523},  {0xB040, 7524},  {0xF7FE, 21203},
        {0xF840, 21204}, {0xFE4F, 21795}, {0xFE50, -1},    {0xA140, -1},    {0xAAA1, -1},
        {0xF8A1, -1},    {0x817F, -1},    {0x81FF, -1},    {0x8130, -1},    {0xFF40, -1},
        {0x8040, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(gbk_code_to_index(c.code), c.index) << std::hex << c.code;
    EXPECT_EQ(gbk_index_to_code(-1), 0xFFFF);
    EXPECT_EQ(gbk_index_to_code(GBK_TABLE_SIZE), 0xFFFF);
}

// The two converters report a missing character differently: the UTF-8 one fails, while the UCS-2
// one returns 0 and hands out the table's 0xFFFF, so its caller has to test the unit.
TEST(CodepageTables, UnassignedGbkCodes) {
    for (uint16_t code = 0xD7FA; code <= 0xD7FE; ++code) {
        std::string bytes = two_bytes(code);
        char out[4];
        EXPECT_EQ(gbk_char_to_utf8(bytes.c_str(), out), -1);
        uint16_t unit = 0;
        EXPECT_EQ(gbk_char_to_ucs2(bytes.c_str(), &unit), 0);
        EXPECT_EQ(unit, 0xFFFF);
    }
}

TEST(CodepageTables, UnicodeToGbkIndexFindsTheOnlyEntry) {
    // One slot for each 16-bit value and one for 0x10000, which no table entry can fill, so the
    // loop below also covers a code point beyond 16 bits.
    std::vector<int32_t> holder(0x10001, -1);
    for (int32_t i = 0; i < GBK_TABLE_SIZE; ++i) {
        uint16_t v = gbk_unicode_table[i];
        if (v == 0xFFFF) continue;
        ASSERT_EQ(holder[v], -1) << "value twice: " << std::hex << v;
        holder[v] = i;
    }
    for (uint32_t cp = 0; cp <= 0x10000; ++cp) {
        // ASCII must give -1 whatever the table holds, since it has no two-byte code.
        int32_t expect = cp >= 0x80 ? holder[cp] : -1;
        ASSERT_EQ(unicode_to_gbk_index(cp), expect) << std::hex << cp;
    }
}

// The reverse look-up agrees with iconv over the whole 16-bit plane.
TEST(CodepageTables, EveryCodePointToGbkMatchesIconv) {
    for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char out[2];
        std::optional<std::string> got;
        // The converter's two bytes come without a terminator, hence the explicit length.
        if (ucs2_char_to_gbk(static_cast<uint16_t>(cp), out) == 0) got = std::string(out, 2);
        auto expect = iconv_convert("GBK", "UCS-2LE", ucs2_bytes(std::u16string(1, static_cast<char16_t>(cp))));
        // glibc also gives U+20AC the single byte 0x80, which is no two-byte code.
        if (expect && expect->size() == 1) expect.reset();
        ASSERT_EQ(got, expect) << std::hex << cp;
    }
}

// Looks only at the range and not at the trail byte: A47F passes although it is no Big5 code. Call
// it only for codes that have an index.
bool big5_hanzi_row(uint16_t code) { return (code >= 0xA440 && code <= 0xC67E) || (code >= 0xC940 && code <= 0xF9D5); }

TEST(CodepageTables, Big5IndicesAndHanziRowsMatchIconv) {
    int32_t indexed = 0, hanzi = 0;
    for (uint32_t c = 0x8100; c <= 0xFEFF; ++c) {  // every lead byte 81-FE
        uint16_t code = static_cast<uint16_t>(c);
        int32_t index = big5_code_to_index(code);
        if (index < 0) {
            ASSERT_EQ(utf8_of(big5_char_to_utf8, code), std::nullopt) << std::hex << code;
            continue;
        }
        ++indexed;
        ASSERT_LT(index, BIG5_TABLE_SIZE);
        ASSERT_EQ(big5_index_to_code(index), code) << std::hex << code;
        // Codes outside the hanzi rows are checked for their index alone; their characters are not
        // compared with iconv here.
        if (!big5_hanzi_row(code)) continue;
        ++hanzi;
        auto got = utf8_of(big5_char_to_utf8, code);
        ASSERT_TRUE(got) << std::hex << code;
        ASSERT_EQ(got, iconv_convert("UTF-8", "BIG5", two_bytes(code))) << std::hex << code;
        char back[2];
        ASSERT_EQ(utf8_char_to_big5(got->c_str(), back), 0);
        ASSERT_EQ(code_of(back), code);
    }
    EXPECT_EQ(indexed, BIG5_TABLE_SIZE);
    // A440 to C67E is 34 full rows of 157 codes plus 63, or 5401; C940 to F9D5 is 48 full rows
    // plus 116, or 7652.
    EXPECT_EQ(hanzi, 13053);
}

// A row has 63 codes from 40 to 7E and 94 from A1 to FE, so A3BF is 2 * 157 + 63 + 30 = 407. The
// codes from A3C0 up to A43F and the whole row C8 take no index: A440 follows at 408, and C940
// comes three places after C7FC, behind C7FD and C7FE.
TEST(CodepageTables, Big5Landmarks) {
    struct Case {
        uint16_t code;
        int32_t index;
        const char* utf8;  // nullptr: no conversion
    } cases[] = {
        {0xA140, 0, "\xE3\x80\x80"},         // ideographic space
        {0xA3BF, 407, "\xCB\x8B"},
        {0xA440, 408, "\xE4\xB8\x80"},       // U+4E00
        {0xA4A1, 408 + 63, "\xE4\xB8\x91"},  // U+4E11
        {0xC7FC, 6057, "\xE2\x91\xBD"},
        {0xC940, 6060, "\xE4\xB9\x82"},
        {0xF9D5, 13711, "\xE9\xBE\x98"},
        {0xA3C0, -1, nullptr},               {0xA3FE, -1, nullptr},
        {0xC8A1, -1, nullptr},               {0xC840, -1, nullptr},
        {0xF9D6, -1, nullptr},               {0xA17F, -1, nullptr},
        {0xA1A0, -1, nullptr},               {0xA13F, -1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(big5_code_to_index(c.code), c.index) << std::hex << c.code;
        auto got = utf8_of(big5_char_to_utf8, c.code);
        if (c.utf8) {
            EXPECT_EQ(got, std::string(c.utf8)) << std::hex << c.code;
        } else {
            EXPECT_EQ(got, std::nullopt) << std::hex << c.code;
        }
    }
    EXPECT_EQ(big5_index_to_code(-1), 0xFFFF);
    EXPECT_EQ(big5_index_to_code(BIG5_TABLE_SIZE), 0xFFFF);
}

TEST(CodepageTables, NineBig5CodesDoNotConvert) {
    const uint16_t codes[] = {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE, 0xC7FD, 0xC7FE};
    int32_t without = 0;
    // Counting over the whole table shows that the nine codes listed above are all there are.
    for (int32_t i = 0; i < BIG5_TABLE_SIZE; ++i) without += big5_unicode_table[i] == 0xFFFF;
    EXPECT_EQ(without, 9);
    for (uint16_t code : codes) {
        int32_t index = big5_code_to_index(code);
        ASSERT_GE(index, 0);
        EXPECT_EQ(big5_unicode_table[index], 0xFFFF) << std::hex << code;
        EXPECT_EQ(utf8_of(big5_char_to_utf8, code), std::nullopt);
        char gbk[2];
        EXPECT_EQ(big5_char_to_gbk(two_bytes(code).c_str(), gbk), -1);
    }
    // The duplicates' other codes keep their characters, so the reverse look-up is unique.
    char big5[2];
    ASSERT_EQ(utf8_char_to_big5("\xEF\xBC\x8F", big5), 0);  // U+FF0F
    EXPECT_EQ(code_of(big5), 0xA241);
    ASSERT_EQ(utf8_char_to_big5("\xE5\x8D\x81", big5), 0);  // U+5341
    EXPECT_EQ(code_of(big5), 0xA451);
}

TEST(CodepageTables, Big5ToGbkGoesThroughUnicode) {
    char gbk[2];
    // Success is 2 here, the number of bytes written, where utf8_char_to_gbk gives 0.
    EXPECT_EQ(big5_char_to_gbk("\xA4\x40", gbk), 2);  // U+4E00
    EXPECT_EQ(code_of(gbk), 0xD2BB);
    EXPECT_EQ(big5_char_to_gbk("\xA1\x45", gbk), -1);  // U+2022 has no GBK code
    EXPECT_EQ(big5_char_to_gbk("\xA3\xC0", gbk), -1);
}

// UTF-8 single characters agree with iconv over the 16-bit plane.
TEST(CodepageTables, Utf8CharactersMatchIconv) {
    for (uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        auto expect = iconv_convert("UTF-8", "UCS-2LE", ucs2_bytes(std::u16string(1, static_cast<char16_t>(cp))));
        ASSERT_TRUE(expect);
        // Filled with a visible letter so that the terminator checked below must have been written
        // by the encoder.
        char out[4] = {'x', 'x', 'x', 'x'};
        int32_t n = utf8_encode_char(cp, out);
        // The encoder stops at U+FFE5, but the decoder is still expected to read the characters
        // above it.
        if (cp > 0xFFE5) {
            ASSERT_EQ(n, -1);
        } else {
            ASSERT_EQ(std::string(out, static_cast<size_t>(n)), *expect) << std::hex << cp;
            if (n < 3) {
                ASSERT_EQ(out[n], '\0');
            }
        }
        ASSERT_EQ(utf8_decode_char(expect->c_str()), cp) << std::hex << cp;
    }
}

TEST(CodepageTables, Utf8DecodeRefusesBrokenSequences) {
    // Stray continuation bytes, leads of longer forms, sequences cut short and wrong second or
    // third bytes. In a cut sequence the string's own terminator stands where a continuation byte
    // should be.
    const char* broken[] = {"", "\x80", "\xBF\x80", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE5\x95", "\xE5\x41\x8A", "\xE5\x95\x41"};
    for (const char* text : broken) EXPECT_EQ(utf8_decode_char(text), 0xFFFFu) << text;
    EXPECT_EQ(utf8_decode_char(nullptr), 0xFFFFu);
    char out[4];
    EXPECT_EQ(utf8_encode_char(0xD800, out), -1);
    EXPECT_EQ(utf8_encode_char(0x10000, out), -1);
}

TEST(CodepageTables, RegionClasses) {
    struct Case {
        uint16_t code;
        int32_t cls;
    } cases[] = {
        {0xB0A1, 0}, {0xF7FE, 0}, {0xB0A0, 0}, {0x8140, 1}, {0xA0FE, 1}, {0xAA40, 2},
        {0xFEA0, 2}, {0xB040, 2}, {0xA1A1, 3}, {0xA9EF, 3}, {0xA840, 4}, {0xA995, 4},
        {0xA1F0, 255}, {0xA940 - 1, 255}, {0xA896, 255}, {0xFEA1, 255}, {0x8040, 255},
    };
    // The trail byte counts as well as the lead: B0A0 is in class 0 but B040 in class 2, and FEA0
    // is in class 2 while FEA1 already gives 255.
    for (const Case& c : cases) EXPECT_EQ(dbcs_code_class(c.code), c.cls) << std::hex << c.code;
}

}  // namespace
