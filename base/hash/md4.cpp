/*
 * Computes MD4 digests over a context that holds the running state, the byte count and the
 * unfinished block. Both md4_update and md4_final hand md4_blocks to the shared block helpers as
 * the callback that compresses whole blocks. Words are read and written by the MD5 routines, since
 * both hashes use little-endian words. md4_init has to run before the first update, and again
 * after md4_final, which does not reset the count or the state.
 */
#include "base/hash/md4.h"

#include <bit>

#include "base/hash/block.h"
#include "base/hash/md5.h"

namespace {

// Takes y's bit where x has a 1 and z's bit where x has a 0: x=1, y=0, z=1 gives 1 ^ (1 & 1) = 0.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))

#define MD4_R1(a, b, c, d, k, s) a = std::rotl(a + MD4_F(b, c, d) + x[k], s)
#define MD4_R2(a, b, c, d, k, s) a = std::rotl(a + MD4_G(b, c, d) + x[k] + 0x5a827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = std::rotl(a + MD4_H(b, c, d) + x[k] + 0x6ed9eba1u, s)

// Compresses n consecutive blocks, keeping the state in registers between them.
void md4_blocks(uint32_t* state, const uint8_t* p, size_t n)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; n != 0; --n, p += 64) {
        uint32_t x[16];
        md5_decode(x, p, 64);  // the same little-endian words as MD5
        uint32_t aa = a, bb = b, cc = c, dd = d;

        for (int k = 0; k < 16; k += 4) {
            MD4_R1(a, b, c, d, k, 3);
            MD4_R1(d, a, b, c, k + 1, 7);
            MD4_R1(c, d, a, b, k + 2, 11);
            MD4_R1(b, c, d, a, k + 3, 19);
        }
        for (int k = 0; k < 4; ++k) {
            MD4_R2(a, b, c, d, k, 3);
            MD4_R2(d, a, b, c, k + 4, 5);
            MD4_R2(c, d, a, b, k + 8, 9);
            MD4_R2(b, c, d, a, k + 12, 13);
        }
        // With the offsets 0, 8, 4 and 12 below, the words are used in the order 0, 8, 4, 12, 2,
        // 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15.
        static constexpr int kRound3Order[4] = {0, 2, 1, 3};
        for (int k : kRound3Order) {
            MD4_R3(a, b, c, d, k, 3);
            MD4_R3(d, a, b, c, k + 8, 9);
            MD4_R3(c, d, a, b, k + 4, 11);
            MD4_R3(b, c, d, a, k + 12, 15);
        }

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD4_F
#undef MD4_G
#undef MD4_H
#undef MD4_R1
#undef MD4_R2
#undef MD4_R3

}  // namespace

void md4_transform(uint32_t state[4], const uint8_t block[64])
{
    md4_blocks(state, block, 1);
}

void md4_init(Md4Context* ctx)
{
    ctx->count = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md4_update(Md4Context* ctx, const void* data, size_t len)
{
    if (data == nullptr || len == 0) return;
    // Taken before count grows, since it must be the buffer fill left by earlier calls.
    size_t used = static_cast<size_t>(ctx->count % HASH_BLOCK_BYTES);
    ctx->count += len;
    hash_feed(ctx->buffer, used, static_cast<const uint8_t*>(data), len,
              [ctx](const uint8_t* p, size_t n) { md4_blocks(ctx->state, p, n); });
}

void md4_final(Md4Context* ctx, uint8_t digest[MD4_DIGEST_BYTES])
{
    uint64_t bits = ctx->count << 3;
    uint8_t length[8];
    hash_store_le32(length, static_cast<uint32_t>(bits));
    hash_store_le32(length + 4, static_cast<uint32_t>(bits >> 32));
    hash_pad(ctx->buffer, static_cast<size_t>(ctx->count % HASH_BLOCK_BYTES), length,
             [ctx](const uint8_t* p, size_t n) { md4_blocks(ctx->state, p, n); });
    md5_encode(digest, ctx->state, MD4_DIGEST_BYTES);
}
