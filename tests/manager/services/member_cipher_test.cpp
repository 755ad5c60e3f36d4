// Password digests against RFC 1321's suite and coreutils md5sum; the encrypted digest against
// an independent Python computation with fixed padding seeds (support/member_vectors.h), and
// through a genuine key pair back to the digest; the key settings' checks.
#include "manager/services/member_cipher.h"
#include "base/device/date_time.h"
#include "base/device/random.h"
#include "manager/services/bignum.h"
#include "tests/manager/services/support/member_vectors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Passes the password by pointer and length, so a NUL byte inside it is hashed like the rest.
std::string hash_password(const std::string& password)
{
    char out[MEMBER_DIGEST_HEX + 1];
    member_hash_password(password.data(), password.size(), out);
    return out;
}

std::string second_digest(const std::string& stored)
{
    char out[MEMBER_DIGEST_HEX + 1];
    member_digest_hex(out, stored.data(), stored.size());
    return out;
}

// D = md5hex(md5hex(password)) by coreutils.
std::string md5sum_twice(const std::string& password)
{
    // mkstemp replaces the six X characters in place, so the path must be a writable array.
    char path[] = "/tmp/member_cipher_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "<mkstemp>";
    // A short write would make md5sum hash other bytes than the password. The marker returned here
    // is not 32 characters long, so the caller's size check stops on it.
    if (write(fd, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
        close(fd);
        return "<write>";
    }
    close(fd);
    // md5sum prints its digest followed by a file name; cut keeps the 32 digits and tr drops the
    // newline, as the second md5sum would otherwise hash 33 bytes. Reading from the file keeps NUL
    // bytes and tabs out of the shell's hands.
    std::string command = std::string("md5sum < ") + path + " | cut -c1-32 | tr -d '\\n' | md5sum | cut -c1-32";
    std::string digest;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[64] = {};
        if (fgets(line, sizeof line, p) != nullptr)
            digest.assign(line, strcspn(line, "\n"));
        pclose(p);
    }
    unlink(path);
    return digest;
}

// snprintf cuts a text that is too long and still terminates it, so a key made here never has an
// unterminated field.
MemberCipherKey key_of(const char* modulus, const char* exponent)
{
    MemberCipherKey key{};
    snprintf(key.modulus, sizeof key.modulus, "%s", modulus);
    snprintf(key.exponent, sizeof key.exponent, "%s", exponent);
    return key;
}

// Fixes the seed for one encryption and goes back to the clock before returning, on failure too,
// so no later test inherits the fixed seed. A failure becomes a text such as "<status -1>", which
// cannot equal an expected string of hex digits.
std::string encrypt(const char* digest, const MemberCipherKey& key, uint32_t seed)
{
    member_cipher_fix_seed(seed);
    char out[MEMBER_ENCRYPTED_HEX + 1];
    int32_t status = member_encrypt_digest(out, digest, &key);
    member_cipher_clock_seed();
    return status == 0 ? std::string(out) : "<status " + std::to_string(status) + ">";
}

TEST(MemberCipher, StoredDigestIsRfc1321Md5InLowerCase)
{
    struct Case {
        const char* message;
        const char* digest;
    };
    // The last two messages need a second 64-byte block: 62 bytes plus MD5's marker byte and 8
    // length bytes make 71, and the last message alone has 80.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hash_password(c.message), c.digest) << c.message;
    // A null password is the empty one; letter case matters.
    char out[MEMBER_DIGEST_HEX + 1];
    member_hash_password(nullptr, 5, out);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_NE(hash_password("Password"), hash_password("password"));
}

TEST(MemberCipher, SecondDigestMatchesMd5sumTwice)
{
    // The explicit length of 8 keeps the bytes after the NUL, where a plain literal would end at
    // "nul". The 300 bytes run over several MD5 blocks.
    const std::string passwords[] = {
        "", "secret", "Secret", "\xE5\xAF\x86\xE7\xA0\x81 with blanks\t", std::string("nul\0byte", 8),
        std::string(300, 'p'),
    };
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        std::string expected = md5sum_twice(password);
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(second_digest(hash_password(password)), expected);
    }
    // A stored text shorter than a digest gives as many digits as it has.
    EXPECT_EQ(second_digest("abc"), "900");
    // An empty stored text gives no digits at all, not the digest of an empty message. In the
    // check before, 900 is the start of 900150983cd2..., the digest of "abc".
    EXPECT_EQ(second_digest(""), "");
}

TEST(MemberCipher, EncryptedDigestMatchesPython)
{
    for (const CipherVector& v : kCipherVectors) {
        SCOPED_TRACE(std::string(v.password, v.password_length) + " seed " + std::to_string(v.seed) + " n " +
                     v.modulus);
        std::string stored = hash_password(std::string(v.password, v.password_length));
        ASSERT_EQ(second_digest(stored), v.second_digest);
        std::string out = encrypt(v.second_digest, key_of(v.modulus, v.exponent), v.seed);
        EXPECT_EQ(out, v.encrypted);
        // Each half fills 32 digits, leading zeros included, so the size does not depend on how
        // small a result is.
        EXPECT_EQ(out.size(), MEMBER_ENCRYPTED_HEX);
    }
}

// With a real key pair each half decrypts to its 16 digest digits followed by 8 padding digits.
TEST(MemberCipher, RealKeyPairDecryptsToTheDigest)
{
    MemberCipherKey key = key_of(kRealModulus, "10001");
    BigNum n;
    BigNum d;
    bignum_from_hex(&n, kRealModulus, strlen(kRealModulus));
    bignum_from_hex(&d, kRealPrivateExponent, strlen(kRealPrivateExponent));
    const char* digest = "0123456789abcdeffedcba9876543210";
    for (uint32_t seed : {1u, 99u, 123456u}) {
        std::string out = encrypt(digest, key, seed);
        ASSERT_EQ(out.size(), MEMBER_ENCRYPTED_HEX);
        std::string padding;
        for (int half = 0; half < 2; ++half) {
            BigNum c;
            BigNum h;
            bignum_from_hex(&c, out.c_str() + 32 * half, 32);
            bignum_mod_exp(&h, &c, &d, &n);
            // The decrypted value is below a modulus of under 2^128, so it has four words at most:
            // 32 digits and the terminator.
            char text[33];
            ASSERT_EQ(bignum_to_hex(&h, text, sizeof text), 0);
            // bignum_to_hex drops leading zeros. The first half starts with 0, so its 24 digits
            // come back as 23 and one zero is put back before the digits are split at 16.
            std::string plain = std::string(24 - strlen(text), '0') + text;
            std::string expected(digest + 16 * half, 16);
            for (char& ch : expected)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(plain.substr(0, 16), expected);
            padding += plain.substr(16);
        }
        // Padding comes from the seed: another seed gives other digits.
        EXPECT_NE(encrypt(digest, key, seed + 1), out);
        EXPECT_EQ(padding.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
}

// The modulus must lie from 2^96 up to but not including 2^128. A half with its padding is 24 hex
// digits, at most 2^96 - 1, and must stay below the modulus to be recoverable; a result must fit
// 32 digits. The exponent must be a non-zero hex number.
TEST(MemberCipher, KeySettingsAreChecked)
{
    struct Case {
        const char* modulus;
        const char* exponent;
        int32_t status;
    };
    const std::string padded = std::string(31, '0') + MEMBER_CIPHER_MODULUS_DEFAULT;  // 63 characters
    const Case cases[] = {
        {MEMBER_CIPHER_MODULUS_DEFAULT, MEMBER_CIPHER_EXPONENT_DEFAULT, 0},
        {"6d03c8e1f59b2a70c4e8d16b3f902a5c", "10001", 0},
        {padded.c_str(), "10001", 0},
        {"1000000000000000000000000", "3", 0},                        // 2^96
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "10001", 0},             // 2^128 - 1
        {"FFFFFFFFFFFFFFFFFFFFFFFF", "10001", MEMBER_BAD_CIPHER_KEY},  // below 2^96: a half may not fit
        {"100000000000000000000000000000000", "10001", MEMBER_BAD_CIPHER_KEY},  // 2^128: 33 digits out
        {"", "10001", MEMBER_BAD_CIPHER_KEY},
        {"6D03C8E1F59B2A70C4E8D16B3F902A5G", "10001", MEMBER_BAD_CIPHER_KEY},
        {" 6D03C8E1F59B2A70C4E8D16B3F902A5C", "10001", MEMBER_BAD_CIPHER_KEY},
        {MEMBER_CIPHER_MODULUS_DEFAULT, "0", MEMBER_BAD_CIPHER_KEY},
        {MEMBER_CIPHER_MODULUS_DEFAULT, "000", MEMBER_BAD_CIPHER_KEY},
        {MEMBER_CIPHER_MODULUS_DEFAULT, "", MEMBER_BAD_CIPHER_KEY},
        {MEMBER_CIPHER_MODULUS_DEFAULT, "0x10001", MEMBER_BAD_CIPHER_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modulus) + " / " + c.exponent);
        MemberCipherKey key = key_of(c.modulus, c.exponent);
        EXPECT_EQ(member_cipher_key_check(&key), c.status);
        char out[MEMBER_ENCRYPTED_HEX + 1];
        // The pattern proves that a refusal writes an empty text itself.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(member_encrypt_digest(out, "0123456789abcdef0123456789abcdef", &key), c.status);
        if (c.status != 0) {
            EXPECT_STREQ(out, "");
        }
    }
    // A field filled to the brim has no terminator and is refused rather than read past.
    MemberCipherKey full{};
    memset(full.modulus, '7', sizeof full.modulus);
    memcpy(full.exponent, "3", 2);
    EXPECT_EQ(member_cipher_key_check(&full), MEMBER_BAD_CIPHER_KEY);
    EXPECT_EQ(member_cipher_key_check(nullptr), MEMBER_BAD_CIPHER_KEY);

    MemberCipherKey defaults;
    member_cipher_key_default(&defaults);
    EXPECT_STREQ(defaults.modulus, "6D03C8E1F59B2A70C4E8D16B3F902A5C");
    EXPECT_STREQ(defaults.exponent, "10001");
}

// Without the hook the padding is seeded with the wall clock's seconds, and the engine's shared
// generator is left alone.
TEST(MemberCipher, ClockSeedsThePaddingAndSharedGeneratorIsUntouched)
{
    MemberCipherKey key;
    member_cipher_key_default(&key);
    const char* digest = "00112233445566778899aabbccddeeff";
    rand_seed(4242);
    int32_t first = rand_next();
    // Seeding again rewinds the shared generator: the draw at the end equals the first one only if
    // nothing drew from it or reseeded it in between.
    rand_seed(4242);
    bool compared = false;
    // The seed is known only if both clock readings fall in the same second. A tick in between
    // makes the attempt useless, hence up to five tries.
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        uint32_t before = 0;
        uint32_t after = 0;
        char out[MEMBER_ENCRYPTED_HEX + 1];
        ASSERT_EQ(vz_get_time(&before), 0);
        ASSERT_EQ(member_encrypt_digest(out, digest, &key), 0);
        ASSERT_EQ(vz_get_time(&after), 0);
        if (before == after) {
            EXPECT_EQ(std::string(out), encrypt(digest, key, before));
            compared = true;
        }
    }
    // Without this the test would pass when no attempt was ever compared.
    EXPECT_TRUE(compared);
    EXPECT_EQ(rand_next(), first);
}

}  // namespace
