// MD5 (RFC 1321) over a caller-owned context; no allocation. Data may be fed in pieces of any
// size. After md5_final the context is ready for a new message.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MD5_DIGEST_BYTES = 16;

struct Md5Context {
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // message length in bits, low word then high word
    uint8_t buffer[64];  // bytes of the block not yet compressed
};

void md5_init(Md5Context* ctx);
// Null data or a count of 0 adds nothing.
void md5_update(Md5Context* ctx, const void* data, size_t len);
// Writes the digest and initialises the context again.
void md5_final(Md5Context* ctx, uint8_t digest[MD5_DIGEST_BYTES]);

// The compression function over one 64-byte block.
void md5_transform(uint32_t state[4], const uint8_t block[64]);
// Words to little-endian bytes and back; len is the byte count, a multiple of 4.
void md5_encode(uint8_t* out, const uint32_t* in, size_t len);
void md5_decode(uint32_t* out, const uint8_t* in, size_t len);
