/*
 * Pins down how the string and memory helpers behave where they differ from the C library
 * functions they resemble: copies that do not pad, searches that start at an offset, a memory
 * comparison over signed bytes and two separate rules for letter case. Searches return a pointer
 * into the text they were given, or null, and the offset may lie beyond the terminator. The
 * editing functions work in place, so their tests use local arrays.
 */
#include "base/text/string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

TEST(StringCopy, NcpyNeitherPadsNorTerminatesACutCopy)
{
    char dst[8];
    memset(dst, 'Z', sizeof dst);
    // Only the two letters and the terminator are written, and the five Z bytes after them stay;
    // strncpy would have zeroed the rest of the six.
    string_ncpy(dst, "ab", 6);
    EXPECT_EQ(memcmp(dst, "ab\0ZZZZZ", 8), 0);
    memset(dst, 'Z', sizeof dst);
    string_ncpy(dst, "abcd", 2);
    EXPECT_EQ(memcmp(dst, "abZZ", 4), 0);
}

TEST(StringCopy, NcatAppendsAtMostNAndTerminates)
{
    char dst[16] = "ab";
    // The limit counts appended characters without the terminator, so dst needs room for its text,
    // n more and one byte.
    string_ncat(dst, "cdef", 2);
    EXPECT_STREQ(dst, "abcd");
    string_ncat(dst, "xy", 10);
    EXPECT_STREQ(dst, "abcdxy");
    string_ncat(dst, "q", 0);
    EXPECT_STREQ(dst, "abcdxy");
}

TEST(StringCompare, IgnoringAsciiCaseOnly)
{
    // The pair _ and A depends on the direction of folding: _ is 0x5F, below a (0x61) but above A
    // (0x41), so it sorts first only when letters fold to lower case.
    const char* pairs[][2] = {{"ABC", "abc"}, {"abc", "abd"}, {"a", "ab"}, {"Zeta", "alpha"},
                              {"", ""},       {"[", "a"},     {"_", "A"}};
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (auto& p : pairs) {
        EXPECT_EQ(sign(string_icmp(p[0], p[1])), sign(strcasecmp(p[0], p[1]))) << p[0] << " " << p[1];
    }
    EXPECT_NE(string_icmp("\xC9", "\xE9"), 0); // only ASCII letters fold here
    EXPECT_LT(string_icmp("a", "\xE9"), 0);    // bytes compare unsigned
    EXPECT_EQ(string_cmp("abc", "abc"), 0);
    EXPECT_LT(string_ncmp("abc", "abd", 3), 0);
    EXPECT_EQ(string_ncmp("abc", "abd", 2), 0);
}

TEST(StringSearch, OffsetsAndMisses)
{
    const char* t = "a\\b\\c.txt";
    EXPECT_EQ(string_chr(t, '\\', 0), t + 1);
    EXPECT_EQ(string_chr(t, '\\', 2), t + 3);
    EXPECT_EQ(string_chr(t, 'q', 0), nullptr);
    EXPECT_EQ(string_chr(t, 'a', 9), nullptr);  // at the terminator
    EXPECT_EQ(string_chr(t, 'a', 50), nullptr); // past it: nothing is read beyond
    EXPECT_EQ(string_rchr(t, '\\'), t + 3);
    EXPECT_EQ(string_rchr(t, '.'), t + 5);
    EXPECT_EQ(string_rchr(t, '/'), nullptr);
    EXPECT_EQ(string_str("abcabc", "bc", 0), static_cast<const char*>("abcabc") + 1);
    const char* s = "abcabc";
    EXPECT_EQ(string_str(s, "bc", 2), s + 4);
    EXPECT_EQ(string_str(s, "cb", 0), nullptr);
    EXPECT_EQ(string_str(s, "a", 40), nullptr);
}

TEST(StringSearch, FoldingTable)
{
    // string_fold_table folds A to Z and also 0xC1 to 0xDA, each by adding 0x20. Bytes just
    // outside these ranges, such as 0xC0 and 0xDB, must map to themselves.
    EXPECT_EQ(string_fold_table['A'], 'a');
    EXPECT_EQ(string_fold_table['Z'], 'z');
    EXPECT_EQ(string_fold_table['a'], 'a');
    EXPECT_EQ(string_fold_table['['], '[');
    EXPECT_EQ(string_fold_table[0xC1], 0xE1);
    EXPECT_EQ(string_fold_table[0xDA], 0xFA);
    EXPECT_EQ(string_fold_table[0xC0], 0xC0);
    EXPECT_EQ(string_fold_table[0xDB], 0xDB);
    EXPECT_EQ(string_fold_table[0xDF], 0xDF);
    EXPECT_EQ(string_fold_table[0xE9], 0xE9);
    // Counting the entries that differ from their index catches any stray change elsewhere in the
    // table.
    int folded = 0;
    for (int i = 0; i < 256; ++i) {
        folded += string_fold_table[i] != i;
    }
    EXPECT_EQ(folded, 26 + 26);
}

TEST(StringSearch, CaseInsensitiveChr)
{
    const char* t = "x\xE9y\xC9";
    EXPECT_EQ(string_ichr(t, 0xC9, 0), t + 1); // 0xC9 finds 0xE9
    EXPECT_EQ(string_ichr(t, 0xE9, 2), t + 3); // and the reverse
    EXPECT_EQ(string_ichr("a[b", 0x7B, 0), nullptr); // 0x5B is not folded to 0x7B
    EXPECT_EQ(string_ichr("\xE0", 0xC0, 0), nullptr);
    EXPECT_EQ(string_ichr("abC", 'c', 0), static_cast<const char*>("abC") + 2);
    EXPECT_EQ(string_ichr("abc", 'a', 7), nullptr);
}

TEST(StringSearch, CaseInsensitiveStr)
{
    const char* t = "Content-Length: 12";
    EXPECT_EQ(string_istr(t, "content-LENGTH", 0), t);
    EXPECT_EQ(string_istr(t, "length", 0), t + 8);
    EXPECT_EQ(string_istr(t, "content", 1), nullptr);
    const char* r = "aaab";
    EXPECT_EQ(string_istr(r, "AAB", 0), r + 1); // a failed partial match moves on by one
    EXPECT_EQ(string_istr(r, "aaabb", 0), nullptr);
    EXPECT_EQ(string_istr(r, "", 0), r);       // empty pattern: first position
    EXPECT_EQ(string_istr(r, "", 2), r + 2);
    EXPECT_EQ(string_istr("", "", 0), nullptr); // empty text: nothing
    // Offset 4 is the terminator, where even an empty pattern finds nothing, as with an empty
    // text.
    EXPECT_EQ(string_istr(r, "", 4), nullptr);
    const char* g = "\xC1\xC2Z";
    EXPECT_EQ(string_istr(g, "\xE2z", 0), g + 1);
}

TEST(Memory, CompareIsSignedAndMoveHandlesOverlap)
{
    // mem_compare returns the difference of the first two bytes that differ, read as signed, so
    // 0x80 sorts below 0x01; memcmp would order them the other way.
    const uint8_t a[] = {1, 2, 0x80};
    const uint8_t b[] = {1, 2, 0x01};
    EXPECT_EQ(mem_compare(a, b, 3), -128 - 1); // 0x80 is -128 as a signed byte
    EXPECT_EQ(mem_compare(b, a, 3), 129);
    EXPECT_EQ(mem_compare(a, b, 2), 0);

    EXPECT_EQ(mem_equal(a, b, 2), 1);
    EXPECT_EQ(mem_equal(a, b, 3), 0);
    EXPECT_EQ(mem_equal(a, b, 0), 1);
    EXPECT_EQ(mem_equal_sized(a, 2, b, 2), 1);
    EXPECT_EQ(mem_equal_sized(a, 2, b, 3), 0);
    EXPECT_EQ(mem_equal_sized(nullptr, 0, b, 0), 0);

    char up[] = "abcdef";
    // Here a plain front-to-back copy would reread bytes it had already overwritten and give
    // ababab. For the move down below, it is a back-to-front copy that would fail, with efefef.
    mem_move(up + 2, up, 4);
    EXPECT_STREQ(up, "ababcd");
    char down[] = "abcdef";
    mem_move(down, down + 2, 4);
    EXPECT_STREQ(down, "cdefef");

    char area[6];
    mem_set(area, 'x', 5);
    area[5] = '\0';
    EXPECT_STREQ(area, "xxxxx");
    mem_copy(area, "12", 2);
    EXPECT_STREQ(area, "12xxx");
    mem_copy(nullptr, nullptr, 0);
}

TEST(StringEdit, TrimBothEnds)
{
    struct Case {
        const char* in;
        const char* left;
        const char* right;
    };
    const Case cases[] = {
        {" \t\r\nabc \n", "abc \n", " \t\r\nabc"},
        {"   ", "", ""},
        {"", "", ""},
        {"\vabc\f", "\vabc\f", "\vabc\f"}, // only tab, LF, CR and space are blanks
        {"a b", "a b", "a b"},
    };
    for (const Case& c : cases) {
        char l[32];
        char r[32];
        snprintf(l, sizeof l, "%s", c.in);
        snprintf(r, sizeof r, "%s", c.in);
        string_trim_left(l);
        string_trim_right(r);
        EXPECT_STREQ(l, c.left) << '"' << c.in << '"';
        EXPECT_STREQ(r, c.right) << '"' << c.in << '"';
    }
}

TEST(StringEdit, LowerAndUpper)
{
    char t[] = "MiXeD\xC1-Z";
    // The result is the length in bytes, not the four letters changed. 0xC1 stays as it is, unlike
    // in string_fold_table.
    EXPECT_EQ(string_to_lower(t), 8u);
    EXPECT_STREQ(t, "mixed\xC1-z");
    char u[] = "ABC";
    ui_string_to_lower(u);
    EXPECT_STREQ(u, "abc");
    EXPECT_EQ(char_to_upper('a'), 'A');
    EXPECT_EQ(char_to_upper('z'), 'Z');
    EXPECT_EQ(char_to_upper('{'), '{');
    EXPECT_EQ(char_to_upper(0xE1), 0xE1);
    EXPECT_EQ(string_len(nullptr), 0u);
    EXPECT_EQ(string_len("abc"), 3u);
}

TEST(StringEdit, Replace)
{
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        int32_t rc;
        const char* result;
    };
    // The edit happens inside buf, whose size is not passed, and a replacement longer than a
    // pattern it finds is refused with the text unchanged. For XXXX, the first XX becomes X and
    // the search goes on behind it, so the second pair gives XX; searching from the start again
    // would end with a single X.
    const Case cases[] = {
        {"aXXb", "XX", "Y", 0, "aYb"},
        {"aXXb", "XX", "XXX", -1, "aXXb"},
        {"aXXbXXc", "XX", "", 0, "abc"},
        {"XXXX", "XX", "X", 0, "XX"},   // the inserted replacement is not searched again
        {"hello", "l", "L", 0, "heLLo"},
        {"abab", "ab", "a", 0, "aa"},
        {"none", "zz", "z", 0, "none"},
        {"abc", "", "", 0, "abc"},      // an empty pattern changes nothing
        {"\\\\a\\\\b", "\\\\", "\\", 0, "\\a\\b"},
    };
    for (const Case& c : cases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.text);
        EXPECT_EQ(string_replace(buf, c.pattern, c.replacement), c.rc) << c.text;
        EXPECT_STREQ(buf, c.result) << c.text;
    }
    EXPECT_EQ(string_replace(nullptr, "a", "b"), -1);
}
