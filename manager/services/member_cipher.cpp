#include "manager/services/member_cipher.h"

#include "base/device/date_time.h"
#include "base/hash/md5.h"
#include "base/text/codec.h"
#include "base/text/string.h"
#include "base/trace/trace.h"
#include "manager/services/bignum.h"

#include <atomic>
#include <cstring>

// Upper-case digits of the padding and of the encrypted field.
static const char kDigits[] = "0123456789ABCDEF";

constexpr size_t kHalfDigits = 16;     // digits of D in each half
constexpr size_t kPadDigits = 8;       // padding digits after them
constexpr size_t kHalfFieldSize = 33;  // one encrypted half: 32 digits and a terminator

// The test hook's seed; used while seed_fixed is set.
static std::atomic<bool> seed_fixed{false};
static std::atomic<uint32_t> fixed_seed{0};

void member_cipher_fix_seed(uint32_t seed)
{
    fixed_seed.store(seed, std::memory_order_relaxed);
    seed_fixed.store(true, std::memory_order_release);
}

void member_cipher_clock_seed()
{
    seed_fixed.store(false, std::memory_order_release);
}

// The padding generator: the classic 15-bit linear congruential form, with its own state so that
// the engine's shared generator (reseeded on another thread) is neither used nor disturbed.
struct PadGenerator {
    uint32_t state;
};

static uint32_t pad_next(PadGenerator* g)
{
    g->state = g->state * 214013u + 2531011u;
    return (g->state >> 16) & 0x7FFFu;
}

static uint32_t pad_seed()
{
    if (seed_fixed.load(std::memory_order_acquire))
        return fixed_seed.load(std::memory_order_relaxed);
    uint32_t now = 0;
    (void)vz_get_time(&now);  // a clock out of range seeds with 0: the padding is not a secret
    return now;
}

static void md5_lower_hex(const char* bytes, size_t length, char* out)
{
    Md5Context ctx;
    uint8_t digest[MD5_DIGEST_BYTES];
    md5_init(&ctx);
    md5_update(&ctx, bytes, length);
    md5_final(&ctx, digest);
    (void)hex_encode(digest, sizeof digest, out, MEMBER_DIGEST_HEX);
    out[MEMBER_DIGEST_HEX] = '\0';
    string_to_lower(out);
}

void member_hash_password(const char* password, size_t length, char* out)
{
    md5_lower_hex(password, password != nullptr ? length : 0, out);
}

void member_digest_hex(char* out, const char* digest, size_t length)
{
    md5_lower_hex(digest, digest != nullptr ? length : 0, out);
    if (length < MEMBER_DIGEST_HEX)
        out[length] = '\0';
}

void member_cipher_key_default(MemberCipherKey* key)
{
    memset(key, 0, sizeof *key);
    memcpy(key->modulus, MEMBER_CIPHER_MODULUS_DEFAULT, sizeof MEMBER_CIPHER_MODULUS_DEFAULT);
    memcpy(key->exponent, MEMBER_CIPHER_EXPONENT_DEFAULT, sizeof MEMBER_CIPHER_EXPONENT_DEFAULT);
}

// Reads a setting's text as a number; false unless it is 1 to 63 hex digits.
static bool key_number(const char* text, BigNum* out)
{
    size_t length = strnlen(text, MEMBER_KEY_TEXT_SIZE);
    if (length == 0 || length == MEMBER_KEY_TEXT_SIZE)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    bignum_from_hex(out, text, length);
    return true;
}

// x = 2^(32 * word).
static void word_power(BigNum* x, uint32_t word)
{
    bignum_set(x, 0, 0);
    x->words[word] = 1;
    x->count = word + 1;
}

// The key's numbers, or MEMBER_BAD_CIPHER_KEY.
static int32_t key_numbers_checked(const MemberCipherKey* key, BigNum* modulus, BigNum* exponent)
{
    if (key == nullptr || !key_number(key->modulus, modulus) || !key_number(key->exponent, exponent))
        return MEMBER_BAD_CIPHER_KEY;
    BigNum low;
    BigNum high;
    word_power(&low, 3);   // 2^96
    word_power(&high, 4);  // 2^128
    bool zero_exponent = exponent->count == 1 && exponent->words[0] == 0;
    if (zero_exponent || bignum_cmp(modulus, &low) < 0 || bignum_cmp(modulus, &high) >= 0)
        return MEMBER_BAD_CIPHER_KEY;
    return 0;
}

// The key's numbers, or MEMBER_BAD_CIPHER_KEY (traced: a key is public, the texts may be shown).
static int32_t key_numbers(const MemberCipherKey* key, BigNum* modulus, BigNum* exponent)
{
    int32_t status = key_numbers_checked(key, modulus, exponent);
    if (status != 0 && key != nullptr && trace_enabled(TRACE_MEMBER)) {
        // A field filled to the brim has no terminator: trace terminated copies.
        char m[MEMBER_KEY_TEXT_SIZE] = {};
        char e[MEMBER_KEY_TEXT_SIZE] = {};
        memcpy(m, key->modulus, strnlen(key->modulus, sizeof m - 1));
        memcpy(e, key->exponent, strnlen(key->exponent, sizeof e - 1));
        trace_write(TRACE_MEMBER, "login key refused: modulus \"%s\", exponent \"%s\"", m, e);
    }
    return status;
}

int32_t member_cipher_key_check(const MemberCipherKey* key)
{
    BigNum modulus;
    BigNum exponent;
    return key_numbers(key, &modulus, &exponent);
}

// Encrypts one 24-digit half into out as exactly 32 digits (no terminator).
static int32_t encrypt_half(const char* half, const BigNum* modulus, const BigNum* exponent, char* out)
{
    BigNum h;
    BigNum c;
    bignum_from_hex(&h, half, kHalfDigits + kPadDigits);
    bignum_mod_exp(&c, &h, exponent, modulus);
    char field[kHalfFieldSize];
    if (bignum_to_hex(&c, field, sizeof field) != 0)
        return MEMBER_BAD_CIPHER_KEY;
    size_t digits = strlen(field);
    if (digits > kHalfFieldSize - 1)
        return MEMBER_BAD_CIPHER_KEY;
    size_t zeros = kHalfFieldSize - 1 - digits;
    memset(out, '0', zeros);
    memcpy(out + zeros, field, digits);
    return 0;
}

int32_t member_encrypt_digest(char* out, const char* second_digest, const MemberCipherKey* key)
{
    out[0] = '\0';
    BigNum modulus;
    BigNum exponent;
    int32_t status = key_numbers(key, &modulus, &exponent);
    if (status != 0)
        return status;

    PadGenerator pad{pad_seed()};
    char padding[2 * kPadDigits];
    for (char& digit : padding)
        digit = kDigits[pad_next(&pad) % 16];

    char result[MEMBER_ENCRYPTED_HEX + 1] = {};
    for (size_t half = 0; half < 2; ++half) {
        char text[kHalfDigits + kPadDigits];
        memcpy(text, second_digest + half * kHalfDigits, kHalfDigits);
        memcpy(text + kHalfDigits, padding + half * kPadDigits, kPadDigits);
        status = encrypt_half(text, &modulus, &exponent, result + half * (kHalfFieldSize - 1));
        if (status != 0)
            return status;
    }
    memcpy(out, result, sizeof result);
    return 0;
}
