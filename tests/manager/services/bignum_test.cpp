// Big numbers against vectors computed with Python's integers (support/member_vectors.h, made by
// support/gen_member_vectors.py): every operation, with its result both in a fresh value and
// written over an input, and the hex conversions.
#include "manager/services/bignum.h"
#include "tests/manager/services/support/member_vectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

BigNum from(const char* hex)
{
    BigNum x;
    bignum_from_hex(&x, hex, strlen(hex));
    return x;
}

std::string text(const BigNum& x)
{
    char buffer[BIGNUM_WORDS * 8 + 1];
    if (bignum_to_hex(&x, buffer, sizeof buffer) != 0)
        return "<refused>";
    return buffer;
}

// count >= 1, no zero top word unless the value is zero, nothing set above count.
::testing::AssertionResult normalised(const BigNum& x)
{
    if (x.count < 1 || x.count > BIGNUM_WORDS)
        return ::testing::AssertionFailure() << "count " << x.count;
    if (x.count > 1 && x.words[x.count - 1] == 0)
        return ::testing::AssertionFailure() << "zero top word at count " << x.count;
    for (uint32_t i = x.count; i < BIGNUM_WORDS; ++i) {
        if (x.words[i] != 0)
            return ::testing::AssertionFailure() << "word " << i << " set above count " << x.count;
    }
    return ::testing::AssertionSuccess();
}

uint32_t word_of(const char* hex)
{
    return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

// Runs one vector's operation, into a fresh value or (into_input) over its first input.
std::string apply(const BignumVector& v, bool into_input)
{
    BigNum a = from(v.a);
    BigNum b = from(v.b);
    BigNum c = from(v.c);
    BigNum fresh;
    BigNum* r = into_input ? &a : &fresh;
    std::string op = v.op;
    if (op == "cmp")
        return std::to_string(bignum_cmp(&a, &b));
    if (op == "mod_word") {
        bignum_set(&fresh, bignum_mod_word(&a, word_of(v.b)), 0);
        return text(fresh);
    }
    if (op == "add")
        bignum_add(r, &a, &b);
    else if (op == "sub")
        bignum_sub(r, &a, &b);
    else if (op == "mul")
        bignum_mul(r, &a, &b);
    else if (op == "mod")
        bignum_mod(r, &a, &b);
    else if (op == "add_word")
        bignum_add_word(r, &a, word_of(v.b));
    else if (op == "mul_word")
        bignum_mul_word(r, &a, word_of(v.b));
    else if (op == "div_word")
        bignum_div_word(r, &a, word_of(v.b));
    else if (op == "mod_exp")
        bignum_mod_exp(r, &a, &b, &c);
    else
        return "<unknown op " + op + ">";
    if (!normalised(*r))
        return "<not normalised>";
    return text(*r);
}

TEST(Bignum, OperationsMatchPython)
{
    for (const BignumVector& v : kBignumVectors) {
        SCOPED_TRACE(std::string(v.op) + "(" + v.a + ", " + v.b + (v.c[0] ? std::string(", ") + v.c : "") + ")");
        EXPECT_EQ(apply(v, false), v.expected);
        EXPECT_EQ(apply(v, true), v.expected);
    }
}

TEST(Bignum, FromHexReadsEveryCharacterAsADigit)
{
    for (const HexVector& v : kHexVectors) {
        SCOPED_TRACE(v.text);
        BigNum x = from(v.text);
        ASSERT_TRUE(normalised(x));
        ASSERT_EQ(x.count, v.count);
        for (uint32_t i = 0; i < v.count; ++i)
            EXPECT_EQ(x.words[i], v.words[i]) << "word " << i;
    }
    // Only the first length characters count.
    BigNum x;
    bignum_from_hex(&x, "12345", 2);
    EXPECT_EQ(text(x), "12");
}

TEST(Bignum, ToHexDigitsAndRoom)
{
    BigNum x;
    bignum_set(&x, 0, 0);
    EXPECT_EQ(text(x), "0");
    bignum_set(&x, 0, 1);  // 2^32
    EXPECT_EQ(x.count, 2u);
    EXPECT_EQ(text(x), "100000000");
    bignum_set(&x, 0xABCDEF01u, 0x1234u);
    EXPECT_EQ(text(x), "1234ABCDEF01");

    // Room is judged by the words in use: two words need more than 16 bytes, even for 2^32.
    bignum_set(&x, 0, 1);
    char small[17];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(bignum_to_hex(&x, small, 9), -1);
    EXPECT_EQ(bignum_to_hex(&x, small, 16), -1);
    EXPECT_EQ(small[0], 'x');  // nothing written on refusal
    EXPECT_EQ(bignum_to_hex(&x, small, 17), 0);
    EXPECT_STREQ(small, "100000000");
    bignum_set(&x, 7, 0);
    EXPECT_EQ(bignum_to_hex(&x, small, 8), -1);
    EXPECT_EQ(bignum_to_hex(&x, small, 9), 0);
    EXPECT_STREQ(small, "7");
}

TEST(Bignum, SetAndSubEdges)
{
    BigNum x;
    bignum_set(&x, 5, 0);
    EXPECT_EQ(x.count, 1u);
    bignum_set(&x, 0, 9);
    EXPECT_EQ(x.count, 2u);
    EXPECT_TRUE(normalised(x));

    BigNum two32;
    BigNum one;
    BigNum r;
    bignum_set(&two32, 0, 1);
    bignum_set(&one, 1, 0);
    bignum_sub(&r, &two32, &one);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.words[0], 0xFFFFFFFFu);
    bignum_sub(&r, &one, &two32);
    EXPECT_EQ(text(r), "0");
}

// The login's own numbers: 3^65537 mod 7 = 3^(65537 mod 6) mod 7 = 3^5 mod 7 = 5, and an
// exponent of 1 gives the base back.
TEST(Bignum, ModExpSmallCases)
{
    BigNum r;
    BigNum base = from("3");
    BigNum exp = from("10001");
    BigNum m = from("7");
    bignum_mod_exp(&r, &base, &exp, &m);
    EXPECT_EQ(text(r), "5");

    base = from("1234567890ABCDEF1234");
    exp = from("1");
    m = from("6D03C8E1F59B2A70C4E8D16B3F902A5C");
    bignum_mod_exp(&r, &base, &exp, &m);
    EXPECT_EQ(text(r), "1234567890ABCDEF1234");
}

// Division by zero gives zero instead of a fault or an endless loop.
TEST(Bignum, ZeroDivisorGivesZero)
{
    BigNum a = from("123456789ABCDEF0123");
    BigNum zero = from("0");
    BigNum r = a;
    bignum_div_word(&r, &a, 0);
    EXPECT_EQ(text(r), "0");
    EXPECT_EQ(bignum_mod_word(&a, 0), 0u);
    r = a;
    bignum_mod(&r, &a, &zero);
    EXPECT_EQ(text(r), "0");
    r = a;
    bignum_mod_exp(&r, &a, &a, &zero);
    EXPECT_EQ(text(r), "0");
}

// At the capacity results are cut to the low 35 words: nothing is written past the record
// (ASan watches the stack) and the values are those modulo 2^1120.
TEST(Bignum, ResultsBeyondCapacityWrap)
{
    std::string all_ones(BIGNUM_WORDS * 8, 'F');
    BigNum max = from(all_ones.c_str());
    ASSERT_EQ(max.count, BIGNUM_WORDS);
    BigNum one = from("1");
    BigNum r;
    bignum_add(&r, &max, &one);
    EXPECT_EQ(text(r), "0");
    bignum_add_word(&r, &max, 1);
    EXPECT_EQ(text(r), "0");
    bignum_mul(&r, &max, &max);  // (-1)^2
    EXPECT_EQ(text(r), "1");
    bignum_mul_word(&r, &max, 2);  // -2
    EXPECT_EQ(text(r), all_ones.substr(0, all_ones.size() - 1) + "E");
    BigNum longer = from((all_ones + "F").c_str());  // one more digit shifts the top digit out
    EXPECT_EQ(text(longer), all_ones);
}

}  // namespace
