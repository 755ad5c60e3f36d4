// AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys over a caller-owned context; one
// 16-byte block per call. Modes and padding are the callers' business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

inline constexpr size_t AES_BLOCK_BYTES = 16;

struct AesContext {
    uint32_t block_words;    // Nb: always 4
    uint32_t key_words;      // Nk: 4, 6 or 8
    uint32_t rounds;         // Nr: 10, 12 or 14
    uint8_t state[16];       // the working block, column by column
    uint8_t key[32];         // the key as given
    uint8_t schedule[240];   // the expanded key: 4 * (Nr + 1) words
};

// Sets up the context for a key of 16, 24 or 32 bytes and expands it. Returns 0, or
// INVALID_ARGUMENT (context untouched) for another length or a null pointer.
[[nodiscard]] int32_t aes_set_key(AesContext* ctx, size_t key_len, const uint8_t* key);
// One block through the cipher; `in` and `out` may be the same buffer.
void aes_encrypt_block(AesContext* ctx, const uint8_t in[16], uint8_t out[16]);
// One block through the inverse cipher; `in` and `out` may be the same buffer.
void aes_decrypt_block(AesContext* ctx, const uint8_t in[16], uint8_t out[16]);
