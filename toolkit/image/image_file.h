// Image files: BMP (the toolkit's own reader), PNG (libpng) and JPEG (libjpeg-turbo) turned into
// Surfaces. Skins are BMP files of the program's resource folder; portal pages bring PNG, JPEG
// and BMP pictures downloaded from the network, so every reader treats its input as hostile.
//
// What each reader produces (every Surface owns its buffer, rows top-down):
//   BMP 16 bits        16, PIXEL_RGB565 (5-6-5 whatever the header's masks say), no alpha
//   BMP 24 bits        24, PIXEL_XRGB8888 (bytes B, G, R), no alpha
//   BMP 32 bits        32, PIXEL_ARGB8888, alpha (opaque when every fourth byte is 0)
//   PNG without alpha  24, PIXEL_XRGB8888, no alpha (grey expanded to three equal bytes)
//   PNG with alpha     32, PIXEL_ARGB8888, alpha (an alpha channel or a transparency chunk)
//   JPEG               24, PIXEL_XRGB8888, no alpha (grey expanded to three equal bytes)
// BMP rows keep the file's padded row size as stride; PNG and JPEG rows are packed.
//
// Safety: sides are at most IMAGE_MAX_SIDE and pictures at most IMAGE_MAX_PIXELS, checked before
// anything is allocated; a BMP whose pixel data would pass the end of the file is refused before
// its buffer is taken. A truncated or corrupt file (a short read, a library error, a JPEG warning
// about corrupt data) gives null with everything released; library errors come back through
// their long jumps and never end the process. Each refusal is traced with the path under the
// trace module "image" (KV_TRACE=image).
#pragma once

#include "toolkit/gfx/surface.h"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t IMAGE_MAX_SIDE = 8192;
inline constexpr int64_t IMAGE_MAX_PIXELS = 4096 * 4096;

// Reads the first two bytes of the file and hands it to its reader: 'B', 'M' to the BMP reader,
// 0x89, 'P' to the PNG reader, 0xFF, 0xD8 to the JPEG reader. Null when the file is missing
// (it is never created), cannot be opened, holds fewer than two bytes or starts otherwise, or
// when the reader refuses it. path: a phone path through the platform file layer.
Surface* gfx_load_image(const char* path);
// gfx_load_image for a picture of at most max_pixels pixels (a budget below IMAGE_MAX_PIXELS),
// checked from the file's header before anything is decoded; null for a bigger one.
Surface* gfx_load_image_within(const char* path, int64_t max_pixels);
// One format each; null for a null path and as above.
Surface* gfx_load_bmp(const char* path);
Surface* gfx_load_png(const char* path);
Surface* gfx_load_jpeg(const char* path);
// gfx_load_image over bytes in memory (downloaded data, test and fuzzing input).
Surface* gfx_decode_image(const void* data, size_t n);
