/*
 * Computes MD5 digests over a context that holds the running state, a 64-bit count of bits in two
 * words, and the unfinished block. md5_update and md5_final pass md5_blocks to the shared block
 * helpers, which call it back with whole blocks; md5_transform runs the same code on one block.
 * md5_init must come before the first update, and md5_final calls it again at its end, so a
 * context can go straight on to the next message. The word conversions are public because the MD4
 * code uses them too.
 */
#include "base/hash/md5.h"

#include <bit>

#include "base/hash/block.h"

namespace {

// Round functions. F takes the form with fewer operations; G adds its two halves, which never
// share a set bit, so both can be computed at once.
inline uint32_t md5_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// z picks x where its bit is 1 and y where it is 0: x=1, y=0, z=1 gives 1 + 0 = 1.
inline uint32_t md5_g(uint32_t x, uint32_t y, uint32_t z) { return (x & z) + (y & ~z); }
inline uint32_t md5_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The new a is the rotated sum plus b. The calls below shift the four variables by one place each
// time, so each step after the first reads the value the step before it wrote, and the steps
// cannot be reordered.
#define MD5_STEP(f, a, b, c, d, x, s, t) a = std::rotl(a + f(b, c, d) + (x) + (t), s) + (b)

// Compresses n consecutive blocks, keeping the state in registers between them.
void md5_blocks(uint32_t* state, const uint8_t* p, size_t n)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; n != 0; --n, p += 64) {
        uint32_t x[16];
        md5_decode(x, p, 64);
        uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(md5_f, a, b, c, d, x[0], 7, 0xd76aa478);
        MD5_STEP(md5_f, d, a, b, c, x[1], 12, 0xe8c7b756);
        MD5_STEP(md5_f, c, d, a, b, x[2], 17, 0x242070db);
        MD5_STEP(md5_f, b, c, d, a, x[3], 22, 0xc1bdceee);
        MD5_STEP(md5_f, a, b, c, d, x[4], 7, 0xf57c0faf);
        MD5_STEP(md5_f, d, a, b, c, x[5], 12, 0x4787c62a);
        MD5_STEP(md5_f, c, d, a, b, x[6], 17, 0xa8304613);
        MD5_STEP(md5_f, b, c, d, a, x[7], 22, 0xfd469501);
        MD5_STEP(md5_f, a, b, c, d, x[8], 7, 0x698098d8);
        MD5_STEP(md5_f, d, a, b, c, x[9], 12, 0x8b44f7af);
        MD5_STEP(md5_f, c, d, a, b, x[10], 17, 0xffff5bb1);
        MD5_STEP(md5_f, b, c, d, a, x[11], 22, 0x895cd7be);
        MD5_STEP(md5_f, a, b, c, d, x[12], 7, 0x6b901122);
        MD5_STEP(md5_f, d, a, b, c, x[13], 12, 0xfd987193);
        MD5_STEP(md5_f, c, d, a, b, x[14], 17, 0xa679438e);
        MD5_STEP(md5_f, b, c, d, a, x[15], 22, 0x49b40821);

        // Round 2 takes the words five apart, modulo 16, starting at 1: 1, 6, 11, then 16 which is
        // word 0.
        MD5_STEP(md5_g, a, b, c, d, x[1], 5, 0xf61e2562);
        MD5_STEP(md5_g, d, a, b, c, x[6], 9, 0xc040b340);
        MD5_STEP(md5_g, c, d, a, b, x[11], 14, 0x265e5a51);
        MD5_STEP(md5_g, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MD5_STEP(md5_g, a, b, c, d, x[5], 5, 0xd62f105d);
        MD5_STEP(md5_g, d, a, b, c, x[10], 9, 0x02441453);
        MD5_STEP(md5_g, c, d, a, b, x[15], 14, 0xd8a1e681);
        MD5_STEP(md5_g, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MD5_STEP(md5_g, a, b, c, d, x[9], 5, 0x21e1cde6);
        MD5_STEP(md5_g, d, a, b, c, x[14], 9, 0xc33707d6);
        MD5_STEP(md5_g, c, d, a, b, x[3], 14, 0xf4d50d87);
        MD5_STEP(md5_g, b, c, d, a, x[8], 20, 0x455a14ed);
        MD5_STEP(md5_g, a, b, c, d, x[13], 5, 0xa9e3e905);
        MD5_STEP(md5_g, d, a, b, c, x[2], 9, 0xfcefa3f8);
        MD5_STEP(md5_g, c, d, a, b, x[7], 14, 0x676f02d9);
        MD5_STEP(md5_g, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Round 3 takes them three apart starting at 5: 5, 8, 11, 14, then 17 which is word 1.
        MD5_STEP(md5_h, a, b, c, d, x[5], 4, 0xfffa3942);
        MD5_STEP(md5_h, d, a, b, c, x[8], 11, 0x8771f681);
        MD5_STEP(md5_h, c, d, a, b, x[11], 16, 0x6d9d6122);
        MD5_STEP(md5_h, b, c, d, a, x[14], 23, 0xfde5380c);
        MD5_STEP(md5_h, a, b, c, d, x[1], 4, 0xa4beea44);
        MD5_STEP(md5_h, d, a, b, c, x[4], 11, 0x4bdecfa9);
        MD5_STEP(md5_h, c, d, a, b, x[7], 16, 0xf6bb4b60);
        MD5_STEP(md5_h, b, c, d, a, x[10], 23, 0xbebfbc70);
        MD5_STEP(md5_h, a, b, c, d, x[13], 4, 0x289b7ec6);
        MD5_STEP(md5_h, d, a, b, c, x[0], 11, 0xeaa127fa);
        MD5_STEP(md5_h, c, d, a, b, x[3], 16, 0xd4ef3085);
        MD5_STEP(md5_h, b, c, d, a, x[6], 23, 0x04881d05);
        MD5_STEP(md5_h, a, b, c, d, x[9], 4, 0xd9d4d039);
        MD5_STEP(md5_h, d, a, b, c, x[12], 11, 0xe6db99e5);
        MD5_STEP(md5_h, c, d, a, b, x[15], 16, 0x1fa27cf8);
        MD5_STEP(md5_h, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Round 4 takes them seven apart starting at 0: 0, 7, 14, then 21 which is word 5.
        MD5_STEP(md5_i, a, b, c, d, x[0], 6, 0xf4292244);
        MD5_STEP(md5_i, d, a, b, c, x[7], 10, 0x432aff97);
        MD5_STEP(md5_i, c, d, a, b, x[14], 15, 0xab9423a7);
        MD5_STEP(md5_i, b, c, d, a, x[5], 21, 0xfc93a039);
        MD5_STEP(md5_i, a, b, c, d, x[12], 6, 0x655b59c3);
        MD5_STEP(md5_i, d, a, b, c, x[3], 10, 0x8f0ccc92);
        MD5_STEP(md5_i, c, d, a, b, x[10], 15, 0xffeff47d);
        MD5_STEP(md5_i, b, c, d, a, x[1], 21, 0x85845dd1);
        MD5_STEP(md5_i, a, b, c, d, x[8], 6, 0x6fa87e4f);
        MD5_STEP(md5_i, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MD5_STEP(md5_i, c, d, a, b, x[6], 15, 0xa3014314);
        MD5_STEP(md5_i, b, c, d, a, x[13], 21, 0x4e0811a1);
        MD5_STEP(md5_i, a, b, c, d, x[4], 6, 0xf7537e82);
        MD5_STEP(md5_i, d, a, b, c, x[11], 10, 0xbd3af235);
        MD5_STEP(md5_i, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MD5_STEP(md5_i, b, c, d, a, x[9], 21, 0xeb86d391);

        // The state from before the block is added back in, and the sums wrap modulo 2^32; the
        // next block starts from these sums.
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

#undef MD5_STEP

}  // namespace

void md5_encode(uint8_t* out, const uint32_t* in, size_t len)
{
    for (size_t i = 0; i < len / 4; ++i) hash_store_le32(out + 4 * i, in[i]);
}

// The division drops a remainder, so a len of 6 would convert one word only. out must have room
// for len / 4 words.
void md5_decode(uint32_t* out, const uint8_t* in, size_t len)
{
    for (size_t i = 0; i < len / 4; ++i) out[i] = hash_load_le32(in + 4 * i);
}

void md5_transform(uint32_t state[4], const uint8_t block[64])
{
    md5_blocks(state, block, 1);
}

void md5_init(Md5Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_update(Md5Context* ctx, const void* data, size_t len)
{
    if (data == nullptr || len == 0) return;
    // The count is in bits, so it is shifted back to bytes for the buffer fill: after 70 bytes it
    // is 560, and 560 >> 3 = 70 leaves 6 bytes waiting in the buffer.
    uint64_t bits = hash_count_get(ctx->count);
    size_t used = static_cast<size_t>(bits >> 3) % HASH_BLOCK_BYTES;
    hash_count_set(ctx->count, bits + (static_cast<uint64_t>(len) << 3));  // modulo 2^64 bits, as the standard says
    hash_feed(ctx->buffer, used, static_cast<const uint8_t*>(data), len,
              [ctx](const uint8_t* p, size_t n) { md5_blocks(ctx->state, p, n); });
}

void md5_final(Md5Context* ctx, uint8_t digest[MD5_DIGEST_BYTES])
{
    uint8_t length[8];
    // count is kept low word first, so encoding its two words in turn gives the 64-bit
    // little-endian length that ends the padding.
    md5_encode(length, ctx->count, 8);
    // The low word is enough here: a block is 512 bits, which divides 2^32, so the high word
    // cannot change the remainder.
    size_t used = (ctx->count[0] >> 3) % HASH_BLOCK_BYTES;
    hash_pad(ctx->buffer, used, length, [ctx](const uint8_t* p, size_t n) { md5_blocks(ctx->state, p, n); });
    md5_encode(digest, ctx->state, MD5_DIGEST_BYTES);
    // Has to come after the digest is written, since it overwrites the state.
    md5_init(ctx);
}
