// Pixel layouts and the arithmetic every pixel engine of the toolkit shares: reading and writing
// a pixel by its depth, decoding a layout's value into the colour 0xAARRGGBB and encoding it
// back, and the division by 255 of the blend blit.
//
// Colours passed into the toolkit are always 0xAARRGGBB. A pixel is stored by depth: 16 bits as
// one little-endian 16-bit word, 24 bits as three bytes (the low, middle and high byte of the
// value), 32 bits as one little-endian 32-bit word. Rows need not be aligned, so every access
// goes through a byte copy (which the compiler turns into one load or store).
#pragma once

#include <cstdint>
#include <cstring>

// What a colour 0xAARRGGBB (A alpha, R red, G green, B blue) becomes in each layout. The names
// read from the most significant bits down, as the pixel value's hex digits do.
enum PixelFormat : int32_t {
    PIXEL_XBGR8888 = 0,  // 0xFFBBGGRR, alpha forced to 0xFF (BMP files of unusual depths)
    PIXEL_BGRA8888 = 1,  // 0xBBGGRRAA
    PIXEL_ABGR8888 = 2,  // 0xAABBGGRR
    PIXEL_XRGB8888 = 3,  // 0xFFRRGGBB; at 24 bits the bytes B, G, R (the system's 24-bit layout)
    PIXEL_RGBA8888 = 4,  // 0xRRGGBBAA
    PIXEL_ARGB8888 = 5,  // 0xAARRGGBB, the colour unchanged (the system's 32-bit layout)
    PIXEL_BGR565 = 6,    // blue in bits 11-15, green 5-10, red 0-4
    PIXEL_RGB565 = 7,    // red in bits 11-15, green 5-10, blue 0-4 (the system's 16-bit layout)
};
inline constexpr int32_t PIXEL_FORMAT_COUNT = 8;

// Layouts whose 32-bit surfaces carry a meaningful alpha byte from creation on.
constexpr bool pixel_format_has_alpha(int32_t layout)
{
    return layout == PIXEL_BGRA8888 || layout == PIXEL_ABGR8888 || layout == PIXEL_RGBA8888 ||
           layout == PIXEL_ARGB8888;
}

// The depths the pixel code handles.
constexpr bool pixel_depth_supported(int32_t bpp)
{
    return bpp == 16 || bpp == 24 || bpp == 32;
}

// ---- Reading and writing by depth ---------------------------------------------------------------

template <int Bytes>
inline uint32_t pixel_load(const uint8_t* p)
{
    if constexpr (Bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else if constexpr (Bytes == 3) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

template <int Bytes>
inline void pixel_store(uint8_t* p, uint32_t v)
{
    if constexpr (Bytes == 2) {
        uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(p, &w, 2);
    } else if constexpr (Bytes == 3) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
    } else {
        std::memcpy(p, &v, 4);
    }
}

inline uint32_t pixel_load_depth(const uint8_t* p, int32_t bytes)
{
    return bytes == 2 ? pixel_load<2>(p) : bytes == 3 ? pixel_load<3>(p) : pixel_load<4>(p);
}

inline void pixel_store_depth(uint8_t* p, int32_t bytes, uint32_t v)
{
    if (bytes == 2)
        pixel_store<2>(p, v);
    else if (bytes == 3)
        pixel_store<3>(p, v);
    else
        pixel_store<4>(p, v);
}

// ---- Layouts ------------------------------------------------------------------------------------

// The colour 0xAARRGGBB of a pixel value. Layouts without alpha give A = 255; the 16-bit
// layouts shift their fields into the top of each byte without repeating bits (0x1F gives 0xF8).
template <int Layout>
constexpr uint32_t pixel_decode(uint32_t v)
{
    if constexpr (Layout == PIXEL_XBGR8888)
        return 0xFF000000u | (v & 0xFF) << 16 | (v & 0xFF00) | (v >> 16 & 0xFF);
    else if constexpr (Layout == PIXEL_BGRA8888)
        return (v & 0xFF) << 24 | (v >> 8 & 0xFF) << 16 | (v >> 16 & 0xFF) << 8 | v >> 24;
    else if constexpr (Layout == PIXEL_ABGR8888)
        return (v & 0xFF000000u) | (v & 0xFF) << 16 | (v & 0xFF00) | (v >> 16 & 0xFF);
    else if constexpr (Layout == PIXEL_XRGB8888)
        return 0xFF000000u | (v & 0xFFFFFF);
    else if constexpr (Layout == PIXEL_RGBA8888)
        return (v & 0xFF) << 24 | v >> 8;
    else if constexpr (Layout == PIXEL_ARGB8888)
        return v;
    else if constexpr (Layout == PIXEL_BGR565)
        return 0xFF000000u | (v & 0x1F) << 19 | (v >> 5 & 0x3F) << 10 | (v >> 11 & 0x1F) << 3;
    else
        return 0xFF000000u | (v >> 11 & 0x1F) << 19 | (v >> 5 & 0x3F) << 10 | (v & 0x1F) << 3;
}

// The pixel value of a colour 0xAARRGGBB. Layouts 0 and 3 write 0xFF as their top byte, the
// alpha layouts write A, the 16-bit layouts keep the top 5, 6 and 5 bits of R, G and B.
template <int Layout>
constexpr uint32_t pixel_encode(uint32_t c)
{
    if constexpr (Layout == PIXEL_XBGR8888)
        return 0xFF000000u | (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    else if constexpr (Layout == PIXEL_BGRA8888)
        return (c & 0xFF) << 24 | (c >> 8 & 0xFF) << 16 | (c >> 16 & 0xFF) << 8 | c >> 24;
    else if constexpr (Layout == PIXEL_ABGR8888)
        return (c & 0xFF000000u) | (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
    else if constexpr (Layout == PIXEL_XRGB8888)
        return 0xFF000000u | (c & 0xFFFFFF);
    else if constexpr (Layout == PIXEL_RGBA8888)
        return c << 8 | c >> 24;
    else if constexpr (Layout == PIXEL_ARGB8888)
        return c;
    else if constexpr (Layout == PIXEL_BGR565)
        return (c & 0xF8) << 8 | (c >> 10 & 0x3F) << 5 | (c >> 19 & 0x1F);
    else
        return (c >> 19 & 0x1F) << 11 | (c >> 10 & 0x3F) << 5 | (c & 0xFF) >> 3;
}

// The same for a layout known only at run time (layouts outside 0-7 are taken as 5).
[[nodiscard]] uint32_t pixel_decode_layout(int32_t layout, uint32_t v);
[[nodiscard]] uint32_t pixel_encode_layout(int32_t layout, uint32_t c);

// x / 255 as the blend blit computes it, for 0 <= x <= 255 x 255 x 2: never above the true
// quotient and at most one below it (255 x 255 gives 254).
constexpr uint32_t div255(uint32_t x)
{
    return (x + (x >> 8) + (x >> 16)) >> 8;
}

// Channels of a colour 0xAARRGGBB.
constexpr uint32_t argb_a(uint32_t c)
{
    return c >> 24;
}
constexpr uint32_t argb_r(uint32_t c)
{
    return c >> 16 & 0xFF;
}
constexpr uint32_t argb_g(uint32_t c)
{
    return c >> 8 & 0xFF;
}
constexpr uint32_t argb_b(uint32_t c)
{
    return c & 0xFF;
}
constexpr uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b)
{
    return (a & 0xFF) << 24 | (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}
