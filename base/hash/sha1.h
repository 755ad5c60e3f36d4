// SHA-1 (FIPS 180-1) over a caller-owned context; no allocation. Data may be fed in pieces of
// any size. After sha1_final the context is ready for a new message.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SHA1_DIGEST_BYTES = 20;

struct Sha1Context {
    uint32_t state[5];   // H0..H4
    uint32_t count[2];   // message length in bytes, low word then high word
    uint8_t buffer[64];  // bytes of the block not yet compressed
};

void sha1_init(Sha1Context* ctx);
// Null data or a count of 0 adds nothing.
void sha1_update(Sha1Context* ctx, const void* data, size_t len);
// Writes the digest and initialises the context again.
void sha1_final(Sha1Context* ctx, uint8_t digest[SHA1_DIGEST_BYTES]);

// The compression function over one 64-byte block.
void sha1_transform(uint32_t state[5], const uint8_t block[64]);

// The compression function over n consecutive 64-byte blocks, in two forms: the portable one,
// and one that uses the CPU's SHA instructions (x86 SHA extensions), which sha1_blocks_cpu gives
// where the CPU has them (null elsewhere). sha1_update, sha1_final and sha1_transform use the
// second when there is one; both give the same state.
using Sha1BlocksFn = void (*)(uint32_t state[5], const uint8_t* blocks, size_t n);
void sha1_blocks_portable(uint32_t state[5], const uint8_t* blocks, size_t n);
Sha1BlocksFn sha1_blocks_cpu();
