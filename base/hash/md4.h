// MD4 (RFC 1320) over a caller-owned context; no allocation. Data may be fed in pieces of any
// size. md4_final leaves the context finished: call md4_init before hashing another message.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MD4_DIGEST_BYTES = 16;

struct Md4Context {
    uint64_t count;      // message length in bytes
    uint32_t state[4];   // A, B, C, D
    uint8_t buffer[64];  // bytes of the block not yet compressed
};

void md4_init(Md4Context* ctx);
// Null data or a count of 0 adds nothing.
void md4_update(Md4Context* ctx, const void* data, size_t len);
void md4_final(Md4Context* ctx, uint8_t digest[MD4_DIGEST_BYTES]);

// The compression function over one 64-byte block.
void md4_transform(uint32_t state[4], const uint8_t block[64]);
