// Small fixed-capacity unsigned big numbers: just enough arithmetic for the member login's
// public-key operation (a modular exponentiation with a 128-bit modulus).
//
// A BigNum is a plain value kept on the caller's stack; nothing here allocates. Every operation
// writes its result through its first argument, which may be one of the inputs (results are
// formed in a local value first), and leaves it normalised: count is at least 1, the top word in
// use is non-zero unless the value is zero, and the words at and above count are zero. Inputs
// must be normalised too (every operation here keeps them so).
//
// Capacity: 35 words (1120 bits). The login stays far below it (products of two 128-bit values);
// a result that would need more words is cut to the low 35 words, so no operation ever writes
// outside the record. A division or modulus by zero gives zero; callers check their divisors.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t BIGNUM_WORDS = 35;

struct BigNum {
    uint32_t count;               // words in use, at least 1
    uint32_t words[BIGNUM_WORDS]; // least significant word first
};
static_assert(sizeof(BigNum) == 36 * 4, "a big number is a count and 35 words");

// x = high * 2^32 + low.
void bignum_set(BigNum* x, uint32_t low, uint32_t high);
// 1 when a > b, 0 when equal, -1 when a < b.
int32_t bignum_cmp(const BigNum* a, const BigNum* b);
// r = a + b.
void bignum_add(BigNum* r, const BigNum* a, const BigNum* b);
// r = a + w.
void bignum_add_word(BigNum* r, const BigNum* a, uint32_t w);
// r = a - b when a > b, else 0 (never negative).
void bignum_sub(BigNum* r, const BigNum* a, const BigNum* b);
// r = a * w.
void bignum_mul_word(BigNum* r, const BigNum* a, uint32_t w);
// r = a / w, rounded down.
void bignum_div_word(BigNum* r, const BigNum* a, uint32_t w);
// a mod w.
uint32_t bignum_mod_word(const BigNum* a, uint32_t w);
// r = a * b.
void bignum_mul(BigNum* r, const BigNum* a, const BigNum* b);
// r = a mod m.
void bignum_mod(BigNum* r, const BigNum* a, const BigNum* m);
// r = base^exp mod m, by left-to-right square and multiply with every product reduced word by
// word, so no intermediate value grows more than two words above m. exp 0 gives 1 mod m.
void bignum_mod_exp(BigNum* r, const BigNum* base, const BigNum* exp, const BigNum* m);
// x = the first length characters of text read as hexadecimal (either case); a character that is
// not a hex digit counts as 0.
void bignum_from_hex(BigNum* x, const char* text, size_t length);
// Upper-case hexadecimal text of x without leading zeros ("0" for zero), terminated. 0, or -1
// (nothing written) when count * 8 >= size: the buffer must have room for every digit the
// words in use could hold plus the terminator.
[[nodiscard]] int32_t bignum_to_hex(const BigNum* x, char* buffer, size_t size);
