#include "base/hash/sha1.h"

#include <bit>

#include "base/hash/block.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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
void sha1_blocks_portable(uint32_t state[5], const uint8_t* p, size_t n)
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

#if defined(__x86_64__)

namespace {

// The SHA extensions keep A..D in one register, A in the highest lane, and E in the highest lane
// of another. sha1rnds4 runs four rounds with the round function f (0..3 for rounds 0-19,
// 20-39, 40-59, 60-79) on A..D and E + W of those rounds; sha1nexte gives the next four rounds'
// E + W from the A..D the last four started with (E is that A rotated by 30) and their W.
// sha1msg1 and sha1msg2, with an xor between them, expand the message schedule four words at a
// time: W[i] = rotl(W[i-3] ^ W[i-8] ^ W[i-14] ^ W[i-16], 1).
#define SHA1_SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds on A..D with E + W in ew; ew then holds the next four rounds' E + W for msg.
#define SHA1_NI_ROUNDS(f, msg)                         \
    do {                                               \
        __m128i before = abcd;                         \
        abcd = _mm_sha1rnds4_epu32(abcd, ew, f);       \
        ew = _mm_sha1nexte_epu32(before, msg);         \
    } while (0)
// The next four schedule words into a, from the sixteen before them in a, b, c and d.
#define SHA1_NI_SCHEDULE(a, b, c, d) a = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(a, b), c), d)

// Four big-endian words, the first in the highest lane.
SHA1_SHA_NI inline __m128i load_words(const uint8_t* at)
{
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), order);
}

SHA1_SHA_NI void sha1_blocks_sha_ni(uint32_t state[5], const uint8_t* p, size_t n)
{
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; n != 0; --n, p += 64) {
        const __m128i abcd_in = abcd;
        const __m128i e_in = e;
        __m128i m0 = load_words(p);
        __m128i m1 = load_words(p + 16);
        __m128i m2 = load_words(p + 32);
        __m128i m3 = load_words(p + 48);
        __m128i ew = _mm_add_epi32(e, m0);
        SHA1_NI_ROUNDS(0, m1);  // rounds 0-3
        SHA1_NI_ROUNDS(0, m2);
        SHA1_NI_ROUNDS(0, m3);
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(0, m0);  // rounds 12-15
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(0, m1);
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(1, m2);  // rounds 20-23
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(1, m3);
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(1, m0);
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(1, m1);
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(1, m2);
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(2, m3);  // rounds 40-43
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(2, m0);
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(2, m1);
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(2, m2);
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(2, m3);
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(3, m0);  // rounds 60-63
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(3, m1);
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(3, m2);
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(3, m3);
        // Rounds 76-79; the E they leave, plus the E the block started with, is the new E.
        SHA1_NI_ROUNDS(3, e_in);
        e = ew;
        abcd = _mm_add_epi32(abcd, abcd_in);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

#undef SHA1_NI_ROUNDS
#undef SHA1_NI_SCHEDULE
#undef SHA1_SHA_NI

// The SHA extensions (CPUID leaf 7, EBX bit 29) with SSSE3 and SSE4.1 (leaf 1, ECX bits 9, 19).
bool cpu_has_sha()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 9)) == 0 || (c & (1u << 19)) == 0)
        return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return (b & (1u << 29)) != 0;
}

}  // namespace

Sha1BlocksFn sha1_blocks_cpu()
{
    static const Sha1BlocksFn chosen = cpu_has_sha() ? sha1_blocks_sha_ni : nullptr;
    return chosen;
}

#else

Sha1BlocksFn sha1_blocks_cpu()
{
    return nullptr;
}

#endif

namespace {

// The CPU's form where there is one, else the portable form.
void sha1_blocks(uint32_t* state, const uint8_t* p, size_t n)
{
    static const Sha1BlocksFn chosen = sha1_blocks_cpu() != nullptr ? sha1_blocks_cpu() : sha1_blocks_portable;
    chosen(state, p, n);
}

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
