/*
 * Computes with unsigned numbers held as 32-bit words, building up to modular exponentiation.
 * Hexadecimal text is read in, the base is reduced below the modulus, each exponent bit then costs
 * one or two modular products, and the result can be written out as text. Those products rest on
 * the one-word multiply, the addition and the reduction. No state is shared between calls, but the
 * routines rely on each other's normal form: comparison trusts the word count, and addition and
 * subtraction read words above the shorter operand's count, expecting zeros.
 */
#include "manager/services/bignum.h"

#include "base/text/number.h"

#include <cstring>

static void bignum_zero(BigNum* x)
{
    memset(x, 0, sizeof *x);
    x->count = 1;
}

// Drops zero words from the top, keeping at least one.
static void bignum_trim(BigNum* x)
{
    // Stopping at one word gives zero a single form, count 1 with word 0, which is the form
    // bignum_is_zero tests for.
    while (x->count > 1 && x->words[x->count - 1] == 0)
        --x->count;
}

static bool bignum_is_zero(const BigNum* x)
{
    return x->count == 1 && x->words[0] == 0;
}

// Puts a carry above the top word when there is room (beyond the capacity it is dropped).
static void bignum_push_carry(BigNum* x, uint32_t carry)
{
    if (carry != 0 && x->count < BIGNUM_WORDS)
        x->words[x->count++] = carry;
}

void bignum_set(BigNum* x, uint32_t low, uint32_t high)
{
    bignum_zero(x);
    x->words[0] = low;
    x->words[1] = high;
    x->count = high != 0 ? 2 : 1;
}

int32_t bignum_cmp(const BigNum* a, const BigNum* b)
{
    // More words means a larger value only because the top word in use is non-zero; an untrimmed
    // input would compare wrongly.
    if (a->count != b->count)
        return a->count > b->count ? 1 : -1;
    for (uint32_t i = a->count; i-- > 0;) {
        if (a->words[i] != b->words[i])
            return a->words[i] > b->words[i] ? 1 : -1;
    }
    return 0;
}

void bignum_add(BigNum* r, const BigNum* a, const BigNum* b)
{
    BigNum t;
    bignum_zero(&t);
    uint32_t n = a->count > b->count ? a->count : b->count;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Summed in 64 bits to keep the carry: 0xFFFFFFFF + 1 leaves word 0 and carry 1, which
        // becomes a second word after the loop.
        uint64_t sum = static_cast<uint64_t>(a->words[i]) + b->words[i] + carry;
        t.words[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    t.count = n;
    bignum_push_carry(&t, static_cast<uint32_t>(carry));
    bignum_trim(&t);
    *r = t;
}

void bignum_add_word(BigNum* r, const BigNum* a, uint32_t w)
{
    BigNum t = *a;
    // The added word enters as the first carry, so the loop can stop once nothing is carried; the
    // higher words are already in place from the copy.
    uint64_t carry = w;
    for (uint32_t i = 0; i < t.count && carry != 0; ++i) {
        uint64_t sum = static_cast<uint64_t>(t.words[i]) + carry;
        t.words[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    bignum_push_carry(&t, static_cast<uint32_t>(carry));
    bignum_trim(&t);
    *r = t;
}

void bignum_sub(BigNum* r, const BigNum* a, const BigNum* b)
{
    BigNum t;
    bignum_zero(&t);
    // Past this point a is strictly larger, so no borrow is left over after the top word.
    if (bignum_cmp(a, b) <= 0) {
        *r = t;
        return;
    }
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        // Needs 64 bits, as 0xFFFFFFFF plus a borrow does not fit in 32. For 2^32 - 1 the low word
        // becomes 0xFFFFFFFF with borrow 1, the high word 0, and the trim leaves one word.
        uint64_t take = static_cast<uint64_t>(b->words[i]) + borrow;
        t.words[i] = static_cast<uint32_t>(a->words[i] - take);
        borrow = a->words[i] < take ? 1 : 0;
    }
    t.count = a->count;
    bignum_trim(&t);
    *r = t;
}

void bignum_mul_word(BigNum* r, const BigNum* a, uint32_t w)
{
    BigNum t = *a;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < t.count; ++i) {
        uint64_t product = static_cast<uint64_t>(t.words[i]) * w + carry;
        t.words[i] = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
    bignum_push_carry(&t, static_cast<uint32_t>(carry));
    bignum_trim(&t);
    *r = t;
}

void bignum_div_word(BigNum* r, const BigNum* a, uint32_t w)
{
    BigNum t;
    bignum_zero(&t);
    if (w != 0) {
        uint64_t rest = 0;
        for (uint32_t i = a->count; i-- > 0;) {
            // rest is below w, so each quotient digit fits in 32 bits. For 2^32 + 5 divided by 10,
            // the top word gives 0 rest 1, the next 429496730 rest 1.
            uint64_t part = (rest << 32) | a->words[i];
            t.words[i] = static_cast<uint32_t>(part / w);
            rest = part % w;
        }
        t.count = a->count;
        bignum_trim(&t);
    }
    *r = t;
}

uint32_t bignum_mod_word(const BigNum* a, uint32_t w)
{
    if (w == 0)
        return 0;
    uint64_t rest = 0;
    for (uint32_t i = a->count; i-- > 0;)
        rest = ((rest << 32) | a->words[i]) % w;
    return static_cast<uint32_t>(rest);
}

void bignum_mul(BigNum* r, const BigNum* a, const BigNum* b)
{
    BigNum t;
    bignum_zero(&t);
    for (uint32_t i = 0; i < a->count; ++i) {
        uint64_t carry = 0;
        uint32_t j = 0;
        for (; j < b->count && i + j < BIGNUM_WORDS; ++j) {
            // Cannot overflow: the largest product plus two full words is exactly 2^64 - 1.
            uint64_t part = static_cast<uint64_t>(a->words[i]) * b->words[j] + t.words[i + j] + carry;
            t.words[i + j] = static_cast<uint32_t>(part);
            carry = part >> 32;
        }
        // Earlier rows have not reached this word yet, so the carry is assigned, not added.
        if (i + j < BIGNUM_WORDS)
            t.words[i + j] = static_cast<uint32_t>(carry);
    }
    uint32_t n = a->count + b->count;
    t.count = n < BIGNUM_WORDS ? n : BIGNUM_WORDS;
    bignum_trim(&t);
    *r = t;
}

// r -= p * 2^(32 * shift), where that is at most r.
static void bignum_sub_shifted(BigNum* r, const BigNum* p, uint32_t shift)
{
    uint32_t borrow = 0;
    for (uint32_t i = shift; i < r->count; ++i) {
        uint32_t k = i - shift;
        uint64_t take = static_cast<uint64_t>(k < p->count ? p->words[k] : 0) + borrow;
        borrow = r->words[i] < take ? 1 : 0;
        r->words[i] = static_cast<uint32_t>(r->words[i] - take);
        // Once p is used up and nothing is borrowed, the higher words stay as they are.
        if (borrow == 0 && k >= p->count)
            break;
    }
    bignum_trim(r);
}

// Long division by quotient digits estimated from the top words only. Dividing by m's top word
// plus one never over-estimates, so every step subtracts a multiple of m that is below r and r
// stays non-negative; a low estimate only costs another round.
void bignum_mod(BigNum* r, const BigNum* a, const BigNum* m)
{
    BigNum t = *a;
    // Without this exit a non-zero t would never fall below m and the loop would not end.
    if (bignum_is_zero(m)) {
        bignum_zero(r);
        return;
    }
    while (bignum_cmp(&t, m) >= 0) {
        uint32_t top = t.words[t.count - 1];
        uint32_t m_top = m->words[m->count - 1];
        if (t.count == m->count && top == m_top) {
            // Same length and top word: one subtraction leaves less than m.
            bignum_sub(&t, &t, m);
            break;
        }
        uint64_t value = top;
        uint32_t shift = t.count - m->count;
        // One top word would give a digit of 0 here, so two are taken and the shift drops by one.
        // For t = 3 * 2^32 + 5 and m = 7 the digit is 12884901893 / 8 = 1610612736 at shift 0.
        if (m_top >= top && t.count > m->count) {
            value = (value << 32) | t.words[t.count - 2];
            --shift;
        }
        // The sum is formed in 64 bits because a top word of 0xFFFFFFFF plus one would wrap to a
        // zero divisor.
        uint32_t digit = static_cast<uint32_t>(value / (static_cast<uint64_t>(m_top) + 1));
        BigNum product;
        bignum_mul_word(&product, m, digit);
        bignum_sub_shifted(&t, &product, shift);
    }
    *r = t;
}

// x * y mod m for x below m, from y's top word down: acc = acc * 2^32 + x * word, reduced after
// every word, so acc never needs more than two words above m.
static void bignum_mul_mod(BigNum* r, const BigNum* x, const BigNum* y, const BigNum* m)
{
    BigNum acc;
    bignum_mul_word(&acc, x, y->words[y->count - 1]);
    bignum_mod(&acc, &acc, m);
    for (uint32_t i = y->count - 1; i-- > 0;) {
        // Multiplies acc by 2^32 by moving it up one word. Zero is skipped, since moving it would
        // leave a zero top word in use.
        if (!bignum_is_zero(&acc) && acc.count < BIGNUM_WORDS) {
            memmove(&acc.words[1], &acc.words[0], acc.count * sizeof acc.words[0]);
            acc.words[0] = 0;
            ++acc.count;
        }
        BigNum part;
        bignum_mul_word(&part, x, y->words[i]);
        bignum_add(&acc, &acc, &part);
        bignum_mod(&acc, &acc, m);
    }
    *r = acc;
}

void bignum_mod_exp(BigNum* r, const BigNum* base, const BigNum* exp, const BigNum* m)
{
    BigNum b;
    bignum_mod(&b, base, m);
    BigNum t;
    bignum_set(&t, 1, 0);
    // Gives 0 instead of 1 when m is 1, so exponent 0 is reduced too.
    bignum_mod(&t, &t, m);
    if (bignum_is_zero(exp)) {
        *r = t;
        return;
    }
    uint32_t top = exp->words[exp->count - 1];
    uint32_t bits = (exp->count - 1) * 32;
    while (top != 0) {
        ++bits;
        top >>= 1;
    }
    // The top bit is taken by starting from the base itself.
    t = b;
    // For exponent 13 (binary 1101) bits is 4 and t starts as b; the three rounds give b^3, b^6
    // and b^13. A non-zero exponent makes bits at least 1, so bits - 1 does not wrap.
    for (uint32_t bit = bits - 1; bit-- > 0;) {
        bignum_mul_mod(&t, &t, &t, m);
        if ((exp->words[bit / 32] >> (bit % 32)) & 1u)
            bignum_mul_mod(&t, &t, &b, m);
    }
    *r = t;
}

void bignum_from_hex(BigNum* x, const char* text, size_t length)
{
    BigNum t;
    bignum_zero(&t);
    for (size_t i = 0; i < length; ++i) {
        // Each character moves the value up four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
        bignum_mul_word(&t, &t, 16);
        bignum_add_word(&t, &t, static_cast<uint32_t>(hex_digit_value(static_cast<unsigned char>(text[i]))));
    }
    *x = t;
}

int32_t bignum_to_hex(const BigNum* x, char* buffer, size_t size)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // Room is judged by whole words, so even the value 5 needs a buffer of 9 bytes.
    if (static_cast<size_t>(x->count) * 8 >= size)
        return -1;
    memset(buffer, 0, size);
    uint32_t digits = x->count * 8;
    // Digit d sits in word d / 8 at bit d % 8 * 4. For 0x1A the count falls from 8 to 2; stopping
    // at 1 lets zero print as "0".
    while (digits > 1 && ((x->words[(digits - 1) / 8] >> ((digits - 1) % 8 * 4)) & 0xFu) == 0)
        --digits;
    for (uint32_t i = 0; i < digits; ++i) {
        uint32_t d = digits - 1 - i;
        buffer[i] = kDigits[(x->words[d / 8] >> (d % 8 * 4)) & 0xFu];
    }
    return 0;
}
