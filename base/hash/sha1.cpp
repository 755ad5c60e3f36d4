#include "base/hash/sha1.h"

#include <bit>

#include "base/hash/block.h"

namespace {

// The message schedule lives in a ring of 16 words: word i (i >= 16) replaces word i - 16.
#define SHA1_LOAD(i) (w[i] = hash_load_be32(p + 4 * (i)))
#define SHA1_MIX(i) \
    (w[(i) & 15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))

// Choice, parity and majority; majority written with + so its two halves can run in parallel.
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

#define SHA1_ROUND(f, k, wi, a, b, c, d, e)           \
    do {                                              \
        e += std::rotl(a, 5) + f(b, c, d) + (k) + wi; \
        b = std::rotl(b, 30);                         \
    } while (0)

// Five rounds rotate the roles of a..e back to where they started.
#define SHA1_FIVE(f, k, W, i)                          \
    SHA1_ROUND(f, k, W((i) + 0), a, b, c, d, e);       \
    SHA1_ROUND(f, k, W((i) + 1), e, a, b, c, d);       \
    SHA1_ROUND(f, k, W((i) + 2), d, e, a, b, c);       \
    SHA1_ROUND(f, k, W((i) + 3), c, d, e, a, b);       \
    SHA1_ROUND(f, k, W((i) + 4), b, c, d, e, a)

// Compresses n consecutive blocks, keeping the state in registers between them.
void sha1_blocks(uint32_t* state, const uint8_t* p, size_t n)
{
    uint32_t h0 = state[0], h1 = state[1], h2 = state[2], h3 = state[3], h4 = state[4];
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;

        SHA1_FIVE(SHA1_CH, 0x5a827999, SHA1_LOAD, 0);
        SHA1_FIVE(SHA1_CH, 0x5a827999, SHA1_LOAD, 5);
        SHA1_FIVE(SHA1_CH, 0x5a827999, SHA1_LOAD, 10);
        SHA1_ROUND(SHA1_CH, 0x5a827999, SHA1_LOAD(15), a, b, c, d, e);
        SHA1_ROUND(SHA1_CH, 0x5a827999, SHA1_MIX(16), e, a, b, c, d);
        SHA1_ROUND(SHA1_CH, 0x5a827999, SHA1_MIX(17), d, e, a, b, c);
        SHA1_ROUND(SHA1_CH, 0x5a827999, SHA1_MIX(18), c, d, e, a, b);
        SHA1_ROUND(SHA1_CH, 0x5a827999, SHA1_MIX(19), b, c, d, e, a);

        SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, SHA1_MIX, 20);
        SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, SHA1_MIX, 25);
        SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, SHA1_MIX, 30);
        SHA1_FIVE(SHA1_PARITY, 0x6ed9eba1, SHA1_MIX, 35);

        SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, SHA1_MIX, 40);
        SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, SHA1_MIX, 45);
        SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, SHA1_MIX, 50);
        SHA1_FIVE(SHA1_MAJ, 0x8f1bbcdc, SHA1_MIX, 55);

        SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, SHA1_MIX, 60);
        SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, SHA1_MIX, 65);
        SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, SHA1_MIX, 70);
        SHA1_FIVE(SHA1_PARITY, 0xca62c1d6, SHA1_MIX, 75);

        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    state[0] = h0;
    state[1] = h1;
    state[2] = h2;
    state[3] = h3;
    state[4] = h4;
}

#undef SHA1_LOAD
#undef SHA1_MIX
#undef SHA1_CH
#undef SHA1_PARITY
#undef SHA1_MAJ
#undef SHA1_ROUND
#undef SHA1_FIVE

}  // namespace

void sha1_transform(uint32_t state[5], const uint8_t block[64])
{
    sha1_blocks(state, block, 1);
}

void sha1_init(Sha1Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void sha1_update(Sha1Context* ctx, const void* data, size_t len)
{
    if (data == nullptr || len == 0) return;
    uint64_t bytes = hash_count_get(ctx->count);
    size_t used = static_cast<size_t>(bytes % HASH_BLOCK_BYTES);
    hash_count_set(ctx->count, bytes + len);
    hash_feed(ctx->buffer, used, static_cast<const uint8_t*>(data), len,
              [ctx](const uint8_t* p, size_t n) { sha1_blocks(ctx->state, p, n); });
}

void sha1_final(Sha1Context* ctx, uint8_t digest[SHA1_DIGEST_BYTES])
{
    // The length goes in as a big-endian count of bits.
    uint64_t bytes = hash_count_get(ctx->count);
    uint8_t length[8];
    hash_store_be32(length, static_cast<uint32_t>(bytes >> 29));
    hash_store_be32(length + 4, static_cast<uint32_t>(bytes << 3));
    hash_pad(ctx->buffer, static_cast<size_t>(bytes % HASH_BLOCK_BYTES), length,
             [ctx](const uint8_t* p, size_t n) { sha1_blocks(ctx->state, p, n); });
    for (int i = 0; i < 5; ++i) hash_store_be32(digest + 4 * i, ctx->state[i]);
    sha1_init(ctx);
}
