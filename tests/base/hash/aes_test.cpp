// AES against the FIPS-197 examples: the Appendix B cipher example, the Appendix A key
// expansion, and the Appendix C example vectors for all three key sizes in both directions.
#include <gtest/gtest.h>

#include "base/hash/aes.h"
#include "base/status.h"
#include "tests/base/hash/support/hex_text.h"

namespace {

struct AesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

const AesVector kFips197[] = {
    // Appendix B
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    // Appendix C.1, C.2, C.3
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197ExamplesEncryptAndDecrypt)
{
    for (const AesVector& v : kFips197) {
        SCOPED_TRACE(v.key);
        auto key = bytes_of_hex(v.key);
        auto plain = bytes_of_hex(v.plain);
        AesContext ctx;
        ASSERT_EQ(aes_set_key(&ctx, key.size(), key.data()), 0);
        EXPECT_EQ(ctx.block_words, 4u);
        EXPECT_EQ(ctx.key_words, key.size() / 4);
        EXPECT_EQ(ctx.rounds, key.size() / 4 + 6);

        uint8_t out[16];
        aes_encrypt_block(&ctx, plain.data(), out);
        EXPECT_EQ(hex_of(out, 16), v.cipher);
        aes_decrypt_block(&ctx, out, out);  // in place
        EXPECT_EQ(hex_of(out, 16), v.plain);
    }
}

TEST(Aes, KeyExpansionMatchesAppendixA)
{
    // Last words of the schedules in Appendix A.1 (w43), A.2 (w51) and A.3 (w59).
    struct Case {
        const char* key;
        size_t last_word_at;
        const char* last_word;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 43, "b6630ca6"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 51, "01002202"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 59, "706c631e"},
    };
    for (const Case& c : cases) {
        auto key = bytes_of_hex(c.key);
        AesContext ctx;
        ASSERT_EQ(aes_set_key(&ctx, key.size(), key.data()), 0);
        EXPECT_EQ(hex_of(ctx.schedule + 4 * c.last_word_at, 4), c.last_word) << c.key;
        EXPECT_EQ(hex_of(ctx.key, key.size()), c.key);
    }
}

TEST(Aes, RefusesOtherKeyLengths)
{
    uint8_t key[33] = {};
    AesContext ctx;
    for (size_t len : {0, 8, 15, 17, 20, 31, 33}) EXPECT_EQ(aes_set_key(&ctx, len, key), INVALID_ARGUMENT) << len;
    EXPECT_EQ(aes_set_key(&ctx, 16, nullptr), INVALID_ARGUMENT);
}

}  // namespace
