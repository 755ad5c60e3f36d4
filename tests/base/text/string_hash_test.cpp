/*
 * Compares the two string hashes with precomputed values, many of them for bytes from 0x80 up,
 * which count as negative numbers, and checks that bad arguments fail without writing a result.
 */
#include "base/text/string_hash.h"

#include <gtest/gtest.h>

#include <string>

// Expected values from an independent implementation (Python, bytes taken as signed 8-bit).
TEST(StringHash, ElfAndSumOnAsciiAndHighBytes)
{
    struct Case {
        std::string text;
        uint32_t elf;
        uint32_t sum;
    };
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) {
        high += static_cast<char>(b);
    }
    // Each byte is sign-extended before it is added: \xff\xfe sums to -1 + -2 = -3, which is
    // 0xfffffffd, and the 128 bytes of high sum to -8256, which is 0xffffdfc0.
    const Case cases[] = {
        {"a", 0x61, 0x61},
        {"abc", 0x6783, 0x126},
        {"hello world", 0x114ac14, 0x45c},
        {"http://example.com/file.zip", 0xffc5ed0, 0xa01},
        {"\x80", 0xfffff70, 0xffffff80},
        {"\xff\xfe", 0xffff01e, 0xfffffffd},
        {"\xcf\xc2\xd4\xd8\xb9\xdc\xc0\xed\xc6\xf7", 0xc9ad9b7, 0xfffffe3c}, // GBK text
        {high, 0x1310a5f, 0xffffdfc0},
    };
    for (const Case& c : cases) {
        uint32_t elf = 0;
        uint32_t sum = 0;
        ASSERT_EQ(string_hash_elf(c.text.c_str(), c.text.size(), &elf), 0);
        ASSERT_EQ(string_hash_sum(c.text.c_str(), c.text.size(), &sum), 0);
        EXPECT_EQ(elf, c.elf) << c.text;
        EXPECT_EQ(sum, c.sum) << c.text;
        EXPECT_EQ(elf & 0x80000000u, 0u);
    }
    // Only the first n bytes count.
    uint32_t part = 0;
    ASSERT_EQ(string_hash_elf("abcdef", 3, &part), 0);
    EXPECT_EQ(part, 0x6783u);
}

TEST(StringHash, BadArguments)
{
    // Shared by all the calls below; the last check shows that none of the failures wrote to it.
    uint32_t out = 5;
    EXPECT_EQ(string_hash_elf("", 0, &out), -1);
    EXPECT_EQ(string_hash_elf("abc", 0, &out), -1);
    EXPECT_EQ(string_hash_elf(nullptr, 3, &out), -1);
    EXPECT_EQ(string_hash_elf("ab", 3, &out), -1); // shorter than n
    EXPECT_EQ(string_hash_sum("ab", 3, &out), -1);
    EXPECT_EQ(string_hash_sum(nullptr, 1, &out), -1);
    EXPECT_EQ(out, 5u);
}
