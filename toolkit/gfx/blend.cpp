#include "toolkit/gfx/blend.h"

#include "toolkit/gfx/block_walk.h"
#include "toolkit/toolkit_status.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

// Rows are converted in chunks of this many pixels through two colour arrays on the stack, so
// that each pass (decode, combine, encode) is one tight loop.
constexpr int32_t kChunk = 256;

using DecodeRow = void (*)(const uint8_t* p, uint32_t* out, int32_t n);
using EncodeRow = void (*)(uint8_t* p, const uint32_t* in, int32_t n);
// Combines n source colours into n destination colours (in place) at global alpha g.
using Combine = void (*)(uint32_t g, const uint32_t* s, uint32_t* d, int32_t n);

// What a row of one call needs.
struct Blend {
    uint32_t g;            // global alpha 0-255
    int32_t src_bytes;     // bytes per source pixel
    int32_t dst_bytes;     // bytes per destination pixel
    DecodeRow decode_src;  // source row -> colours
    DecodeRow decode_dst;  // destination row -> colours
    EncodeRow encode_dst;  // colours -> destination row
    Combine combine;       // the mode's arithmetic
};

// One row of the block: n pixels from s to d, right to left when backward.
using RowFn = void (*)(const Blend& b, uint8_t* d, const uint8_t* s, int32_t n, bool backward);

// ---- Row conversion tables ----------------------------------------------------------------------

template <int Bytes, int Layout>
void decode_row(const uint8_t* p, uint32_t* out, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        out[i] = pixel_decode<Layout>(pixel_load<Bytes>(p + i * Bytes));
}

template <int Bytes, int Layout>
void encode_row(uint8_t* p, const uint32_t* in, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        pixel_store<Bytes>(p + i * Bytes, pixel_encode<Layout>(in[i]));
}

template <int Bytes, int... L>
constexpr std::array<DecodeRow, PIXEL_FORMAT_COUNT> decoders(std::integer_sequence<int, L...>)
{
    return {decode_row<Bytes, L>...};
}
template <int Bytes, int... L>
constexpr std::array<EncodeRow, PIXEL_FORMAT_COUNT> encoders(std::integer_sequence<int, L...>)
{
    return {encode_row<Bytes, L>...};
}

constexpr auto kLayouts = std::make_integer_sequence<int, PIXEL_FORMAT_COUNT>{};
// Indexed by bytes per pixel - 2, then by layout.
constexpr std::array<std::array<DecodeRow, PIXEL_FORMAT_COUNT>, 3> kDecodeRow = {
    decoders<2>(kLayouts), decoders<3>(kLayouts), decoders<4>(kLayouts)};
constexpr std::array<std::array<EncodeRow, PIXEL_FORMAT_COUNT>, 3> kEncodeRow = {
    encoders<2>(kLayouts), encoders<3>(kLayouts), encoders<4>(kLayouts)};

// ---- Combinations -------------------------------------------------------------------------------

constexpr uint32_t kRgb = 0x00FFFFFF;
constexpr uint32_t kAlpha = 0xFF000000;

// div255(a x Cs + (255 - a) x Cd) for each colour channel; the alpha byte is 0. The three
// channels travel in 16-bit lanes of one 64-bit word: each lane's sum stays below 65536, so no
// lane carries into the next, and div255's (x >> 16) term is 0 below 65536, leaving
// (x + (x >> 8)) >> 8 per lane.
inline uint64_t spread(uint32_t c)
{
    return (c & 0xFFu) | uint64_t(c & 0xFF00u) << 8 | uint64_t(c & 0xFF0000u) << 16;
}

inline uint32_t mix(uint32_t a, uint32_t sp, uint32_t dp)
{
    constexpr uint64_t kLanes = 0x000000FF00FF00FFull;
    uint64_t x = a * spread(sp) + (255 - a) * spread(dp);
    x = ((x + (x >> 8 & kLanes)) >> 8) & kLanes;
    return uint32_t(x & 0xFF) | uint32_t(x >> 8 & 0xFF00) | uint32_t(x >> 16 & 0xFF0000);
}

void copy_keep_alpha(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = (s[i] & kRgb) | (d[i] & kAlpha);
}

void op_and(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = (s[i] & d[i] & kRgb) | (d[i] & kAlpha);
}

void op_and_not(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = (s[i] & ~d[i] & kRgb) | (d[i] & kAlpha);
}

void op_xor(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = ((s[i] ^ d[i]) & kRgb) | (d[i] & kAlpha);
}

void op_or(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = ((s[i] | d[i]) & kRgb) | (d[i] & kAlpha);
}

// Mode 6 at full global alpha, source with alpha. Written without branches so that the loop
// vectorises: the mix is computed for every pixel and the two ends then select.
void alpha_full(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t a = argb_a(s[i]);
        uint32_t rgb = a == 255 ? s[i] & kRgb : a == 0 ? d[i] & kRgb : mix(a, s[i], d[i]);
        d[i] = rgb | (d[i] & kAlpha);
    }
}

// Mode 6 below full global alpha, source with alpha: the source alpha scaled by g.
void alpha_scaled(uint32_t g, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = mix(div255(g * argb_a(s[i])), s[i], d[i]) | (d[i] & kAlpha);
}

// Mode 6 below full global alpha, source without alpha: g is the source's alpha.
void alpha_global(uint32_t g, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        d[i] = mix(g, s[i], d[i]) | (d[i] & kAlpha);
}

// Mode 7 at full global alpha, source with alpha, destination without.
void compose_full(uint32_t, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t a = argb_a(s[i]);
        uint32_t alpha = div255(argb_a(d[i]) * (255 - a) + a * a);
        d[i] = mix(a, s[i], d[i]) | alpha << 24;
    }
}

// Mode 7 below full global alpha, source with alpha.
void compose_scaled(uint32_t g, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t a = div255(g * argb_a(s[i]));
        uint32_t alpha = (a + div255(argb_a(d[i]) * (255 - a))) & 0xFF;
        d[i] = mix(a, s[i], d[i]) | alpha << 24;
    }
}

// Mode 7 below full global alpha, source without alpha.
void compose_global(uint32_t g, const uint32_t* s, uint32_t* d, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t alpha = div255(argb_a(d[i]) * (255 - g) + g * argb_a(s[i])) & 0xFF;
        d[i] = mix(g, s[i], d[i]) | alpha << 24;
    }
}

// ---- Rows ---------------------------------------------------------------------------------------

// Decode, combine, encode, a chunk at a time. Each chunk's source is read whole before its
// destination is written; backward takes the chunks from the right.
void general_row(const Blend& b, uint8_t* d, const uint8_t* s, int32_t n, bool backward)
{
    uint32_t src[kChunk];
    uint32_t dst[kChunk];
    int32_t chunks = (n + kChunk - 1) / kChunk;
    for (int32_t k = 0; k < chunks; ++k) {
        int32_t first = (backward ? chunks - 1 - k : k) * kChunk;
        int32_t m = std::min(kChunk, n - first);
        uint8_t* dp = d + first * b.dst_bytes;
        b.decode_src(s + first * b.src_bytes, src, m);
        b.decode_dst(dp, dst, m);
        b.combine(b.g, src, dst, m);
        b.encode_dst(dp, dst, m);
    }
}

// Mode 0 between equal depths with alpha on either side: the first three bytes of each pixel
// (the whole pixel below 32 bits).
void three_bytes_row(const Blend& b, uint8_t* d, const uint8_t* s, int32_t n, bool backward)
{
    if (b.dst_bytes < 4) {
        std::memmove(d, s, size_t(n) * size_t(b.dst_bytes));
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        int32_t i = backward ? n - 1 - k : k;
        uint32_t v = (pixel_load<4>(s + 4 * i) & kRgb) | (pixel_load<4>(d + 4 * i) & kAlpha);
        pixel_store<4>(d + 4 * i, v);
    }
}

// Mode 6 with a colour-keyed source: every non-zero 32-bit word is stored unchanged.
void key_row(const Blend&, uint8_t* d, const uint8_t* s, int32_t n, bool backward)
{
    for (int32_t k = 0; k < n; ++k) {
        int32_t i = backward ? n - 1 - k : k;
        uint32_t v = pixel_load<4>(s + 4 * i);
        if (v != 0)
            pixel_store<4>(d + 4 * i, v);
    }
}

// Mode 0 between different depths into a destination without alpha: by depth alone. The two
// areas never share memory here (block_walk_plan refuses that for different depths).
template <int SrcBytes, int DstBytes>
void depth_row(const Blend&, uint8_t* d, const uint8_t* s, int32_t n, bool)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t v = pixel_load<SrcBytes>(s + i * SrcBytes);
        uint32_t rgb = SrcBytes == 2
                           ? (v >> 11 & 0x1F) << 19 | (v >> 5 & 0x3F) << 10 | (v & 0x1F) << 3
                           : v & kRgb;
        uint32_t out = DstBytes == 4 ? kAlpha | rgb
                       : DstBytes == 3
                           ? rgb
                           : (rgb >> 19 & 0x1F) << 11 | (rgb >> 10 & 0x3F) << 5 | (rgb >> 3 & 0x1F);
        pixel_store<DstBytes>(d + i * DstBytes, out);
    }
}

// Indexed by source bytes - 2, then destination bytes - 2 (equal depths never get here).
constexpr RowFn kDepthRow[3][3] = {
    {nullptr, depth_row<2, 3>, depth_row<2, 4>},
    {depth_row<3, 2>, nullptr, depth_row<3, 4>},
    {depth_row<4, 2>, depth_row<4, 3>, nullptr},
};

// What one call does: a row function with its arguments, or the whole work to surface_copy_rect.
struct Plan {
    RowFn row;        // null: delegate to surface_copy_rect
    Combine combine;  // for general_row
};

Plan general(Combine c)
{
    return {general_row, c};
}

Plan plan_copy(const Surface* d, const Surface* s)
{
    if (d->bpp == s->bpp)
        return (s->alpha || d->alpha) ? Plan{three_bytes_row, nullptr} : Plan{nullptr, nullptr};
    if (d->alpha)
        return general(copy_keep_alpha);
    return {kDepthRow[surface_bytes(s) - 2][surface_bytes(d) - 2], nullptr};
}

Plan plan_for(const Surface* d, const Surface* s, uint32_t g, int32_t mode)
{
    switch (mode) {
        case BLEND_AND:
            return general(op_and);
        case BLEND_AND_NOT:
            return general(op_and_not);
        case BLEND_XOR:
            return general(op_xor);
        case BLEND_OR:
            return general(op_or);
        case BLEND_ALPHA:
            if (g == 255) {
                if (!s->alpha)
                    return plan_copy(d, s);
                if (s->color_key && s->bpp == 32 && s->layout == PIXEL_ARGB8888 && d->bpp == 32)
                    return {key_row, nullptr};
                return general(alpha_full);
            }
            return general(s->alpha ? alpha_scaled : alpha_global);
        case BLEND_COMPOSE:
            if (g == 255) {
                if (!s->alpha)
                    return plan_copy(d, s);
                if (d->alpha)
                    return {nullptr, nullptr};
                return general(compose_full);
            }
            return general(s->alpha ? compose_scaled : compose_global);
        default:  // BLEND_COPY
            return plan_copy(d, s);
    }
}

}  // namespace

int32_t gfx_surface_blend(Surface* destination, const Surface* source, const Rect* destination_rect,
                          const Rect* source_rect, int32_t alpha, int32_t mode)
{
    if (!surface_usable(destination) || !surface_usable(source) || !destination_rect ||
        !source_rect)
        return TK_FAILED;
    if (rect_is_empty(destination_rect) || rect_is_empty(source_rect))
        return TK_OK;
    if (mode < BLEND_COPY || mode > BLEND_COMPOSE)
        return TK_FAILED;
    if (mode == BLEND_NONE)
        return TK_OK;
    uint32_t g = uint32_t(std::clamp(alpha, 0, 255));
    Plan plan = plan_for(destination, source, g, mode);
    if (!plan.row)
        return surface_copy_rect(destination, source, destination_rect, source_rect);
    BlockWalk walk;
    if (block_walk_plan(&walk, destination, source, destination_rect, source_rect) != TK_OK)
        return TK_FAILED;
    Blend b{g,
            surface_bytes(source),
            surface_bytes(destination),
            kDecodeRow[surface_bytes(source) - 2][source->layout],
            kDecodeRow[surface_bytes(destination) - 2][destination->layout],
            kEncodeRow[surface_bytes(destination) - 2][destination->layout],
            plan.combine};
    for (int32_t i = 0; i < walk.height; ++i)
        plan.row(b, walk.dst + i * walk.dst_step, walk.src + i * walk.src_step, walk.width,
                 walk.backward);
    return TK_OK;
}
