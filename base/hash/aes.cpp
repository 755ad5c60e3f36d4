#include "base/hash/aes.h"

#include <array>
#include <cstring>

#include "base/status.h"

namespace {

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t xtime(uint8_t v)
{
    return static_cast<uint8_t>(v << 1 ^ ((v & 0x80) ? 0x1b : 0));
}

constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b != 0; b >>= 1, a = xtime(a))
        if (b & 1) product ^= a;
    return product;
}

constexpr uint8_t rotl8(uint8_t v, int n)
{
    return static_cast<uint8_t>(v << n | v >> (8 - n));
}

// The S-box: the multiplicative inverse (a^254) followed by the standard's affine map.
constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> box{};
    for (int v = 0; v < 256; ++v) {
        uint8_t inv = 0;
        if (v != 0) {
            uint8_t x = static_cast<uint8_t>(v), acc = 1;
            for (int i = 0; i < 254; ++i) acc = gf_mul(acc, x);
            inv = acc;
        }
        box[v] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return box;
}
constexpr std::array<uint8_t, 256> kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inverse_sbox()
{
    std::array<uint8_t, 256> box{};
    for (int v = 0; v < 256; ++v) box[kSbox[v]] = static_cast<uint8_t>(v);
    return box;
}
constexpr std::array<uint8_t, 256> kInvSbox = make_inverse_sbox();

static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0x00] == 0x52);

// Round constants x^(i-1) for the key expansion; 10 are enough for every key size.
constexpr uint8_t kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

void add_round_key(uint8_t* s, const uint8_t* round_key)
{
    for (int i = 0; i < 16; ++i) s[i] ^= round_key[i];
}

// SubBytes and ShiftRows together: row r of the state (bytes r, r + 4, r + 8, r + 12) moves r
// columns to the left.
void sub_shift_rows(uint8_t* s)
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[r + 4 * c] = kSbox[s[r + 4 * ((c + r) & 3)]];
    memcpy(s, t, 16);
}

// InvShiftRows and InvSubBytes together: row r moves r columns to the right.
void inv_shift_sub_rows(uint8_t* s)
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) & 3)] = kInvSbox[s[r + 4 * c]];
    memcpy(s, t, 16);
}

void mix_columns(uint8_t* s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // 2a0 ^ 3a1 ^ a2 ^ a3 == a0 ^ all ^ 2(a0 ^ a1), and so on round the column.
        col[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(a0 ^ a1));
        col[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(a1 ^ a2));
        col[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(a2 ^ a3));
        col[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(a3 ^ a0));
    }
}

// Products by the coefficients of the inverse MixColumns matrix.
constexpr std::array<uint8_t, 256> make_product_table(uint8_t factor)
{
    std::array<uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) table[v] = gf_mul(static_cast<uint8_t>(v), factor);
    return table;
}
constexpr std::array<uint8_t, 256> kMul9 = make_product_table(9);
constexpr std::array<uint8_t, 256> kMul11 = make_product_table(11);
constexpr std::array<uint8_t, 256> kMul13 = make_product_table(13);
constexpr std::array<uint8_t, 256> kMul14 = make_product_table(14);

void inv_mix_columns(uint8_t* s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(kMul14[a0] ^ kMul11[a1] ^ kMul13[a2] ^ kMul9[a3]);
        col[1] = static_cast<uint8_t>(kMul9[a0] ^ kMul14[a1] ^ kMul11[a2] ^ kMul13[a3]);
        col[2] = static_cast<uint8_t>(kMul13[a0] ^ kMul9[a1] ^ kMul14[a2] ^ kMul11[a3]);
        col[3] = static_cast<uint8_t>(kMul11[a0] ^ kMul13[a1] ^ kMul9[a2] ^ kMul14[a3]);
    }
}

}  // namespace

int32_t aes_set_key(AesContext* ctx, size_t key_len, const uint8_t* key)
{
    if (ctx == nullptr || key == nullptr) return INVALID_ARGUMENT;
    if (key_len != 16 && key_len != 24 && key_len != 32) return INVALID_ARGUMENT;
    ctx->block_words = 4;
    ctx->key_words = static_cast<uint32_t>(key_len / 4);
    ctx->rounds = ctx->key_words + 6;
    memset(ctx->state, 0, sizeof ctx->state);
    memset(ctx->key, 0, sizeof ctx->key);
    memcpy(ctx->key, key, key_len);

    // Key expansion on 4-byte words: every Nk-th word is rotated, substituted and given a round
    // constant; 256-bit keys substitute the word four after that as well.
    const uint32_t nk = ctx->key_words;
    const uint32_t total = ctx->block_words * (ctx->rounds + 1);
    uint8_t* w = ctx->schedule;
    memcpy(w, key, key_len);
    for (uint32_t i = nk; i < total; ++i) {
        uint8_t t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / nk]);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[first];
        } else if (nk > 6 && i % nk == 4) {
            for (auto& b : t) b = kSbox[b];
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - nk) + j] ^ t[j]);
    }
    return VZ_OK;
}

void aes_encrypt_block(AesContext* ctx, const uint8_t in[16], uint8_t out[16])
{
    uint8_t* s = ctx->state;
    memcpy(s, in, 16);
    add_round_key(s, ctx->schedule);
    for (uint32_t round = 1; round < ctx->rounds; ++round) {
        sub_shift_rows(s);
        mix_columns(s);
        add_round_key(s, ctx->schedule + 16 * round);
    }
    sub_shift_rows(s);
    add_round_key(s, ctx->schedule + 16 * ctx->rounds);
    memcpy(out, s, 16);
}

void aes_decrypt_block(AesContext* ctx, const uint8_t in[16], uint8_t out[16])
{
    uint8_t* s = ctx->state;
    memcpy(s, in, 16);
    add_round_key(s, ctx->schedule + 16 * ctx->rounds);
    for (uint32_t round = ctx->rounds - 1; round > 0; --round) {
        inv_shift_sub_rows(s);
        add_round_key(s, ctx->schedule + 16 * round);
        inv_mix_columns(s);
    }
    inv_shift_sub_rows(s);
    add_round_key(s, ctx->schedule);
    memcpy(out, s, 16);
}
