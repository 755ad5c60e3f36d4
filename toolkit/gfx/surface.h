// Surface: the toolkit's bitmap. A width, a height, a depth and a PixelFormat over a row-major
// pixel buffer whose rows run top-down. Every drawing of the system ends in a Surface: the host
// window's back buffer, widget canvases, decoded image files, scaled copies, text.
//
// Ownership: a Surface made by surface_new, by an image reader (toolkit/image) or by a scaled
// copy (toolkit/gfx/scale.h) owns its buffer; one made by surface_create_over or surface_sub_view
// does not, and never frees or reallocates it. The record and both scaling tables are always
// owned. All memory comes from the user-interface pool (ui_pool_alloc), so surfaces may be made
// and freed on any thread; a Surface itself is used by one thread at a time.
//
// Depths are 16, 24 or 32 bits and layouts 0-7 (toolkit/gfx/pixel.h); creators refuse anything
// else, so the pixel code never meets a depth it cannot address. Every call checks its pointers
// first: a null surface, or one without buffer, gives TK_FAILED (creators: null).
#pragma once

#include "toolkit/gfx/pixel.h"
#include "toolkit/gfx/rect.h"

#include <cstddef>
#include <cstdint>

struct Surface {
    int32_t width;                // pixels per row, > 0
    int32_t height;               // rows, > 0
    int32_t column_table_length;  // destination width the column table was built for; 0: none
    int32_t row_table_length;     // destination height the row table was built for; 0: none
    int32_t bpp;                  // bits per pixel: 16, 24 or 32
    int32_t stride;               // bytes from one row to the next (at least width x bytes)
    int32_t layout;               // PixelFormat 0-7
    int32_t alpha;                // 1 when the pixels carry a meaningful alpha byte
    int32_t color_key;            // 0 from every creator; see gfx_surface_blend's mode 6
    int32_t not_owned;            // 1 when the buffer belongs to someone else
    size_t buffer_size;           // bytes of the pixel buffer (stride x height)
    uint8_t* pixels;              // first byte of the top row; null for a surface without buffer
    int32_t* column_table;        // byte offset of the source pixel of each destination column
    uint8_t** row_table;          // start of the source row of each destination row
};

// Largest buffer a creator accepts (stride x height), so that every byte offset within a
// surface fits an int32 as the scaling tables keep them.
inline constexpr size_t SURFACE_MAX_BUFFER = 0x7FFFFFFF;

// ---- Creation and release -----------------------------------------------------------------------

// A Surface over a caller's buffer (not owned; neither cleared nor checked; may be null for a
// surface without buffer). Null when width or height is not positive, the depth is not 16, 24 or
// 32, the layout is outside 0-7, the stride is shorter than a row, stride x height passes
// SURFACE_MAX_BUFFER, or memory is short. The alpha flag is set for 32 bits in layouts 1, 2, 4, 5.
Surface* surface_create_over(int32_t width, int32_t height, int32_t bpp, int32_t layout,
                             int32_t stride, void* buffer);
// A Surface with its own zero-filled buffer, stride width x bytes (no row padding). Refused as
// surface_create_over, and when the buffer cannot be had (the record is released). A 32-bit
// surface starts with alpha 255 everywhere (opaque black in layout 5).
Surface* surface_new(int32_t width, int32_t height, int32_t bpp, int32_t layout);
// Frees an owned buffer, both tables and the record. TK_FAILED for null, else TK_OK.
int32_t surface_free(Surface* surface);

// ---- Queries ------------------------------------------------------------------------------------

// The field, -1 for a null surface.
[[nodiscard]] int32_t surface_width(const Surface* surface);
[[nodiscard]] int32_t surface_height(const Surface* surface);
[[nodiscard]] int32_t surface_bpp(const Surface* surface);
// {0, 0, width, height}; {0, 0, -1, -1} for a null surface. TK_OK.
[[nodiscard]] int32_t surface_get_rect(const Surface* surface, Rect* rect);
// Address of pixel (x, y); no bounds check (the host window copies whole rows from it).
uint8_t* surface_pixel_address(const Surface* surface, int32_t x, int32_t y);

// ---- Pixels -------------------------------------------------------------------------------------

// The pixel value of a colour 0xAARRGGBB in the surface's layout (0 for a null surface).
[[nodiscard]] uint32_t gfx_color_convert(const Surface* surface, uint32_t colour);
// Stores an already converted value: 16 bits the low word, 24 bits the low three bytes, 32 bits
// the whole word. TK_NOT_DONE (nothing written) outside the surface.
[[nodiscard]] int32_t surface_put_pixel(Surface* surface, int32_t x, int32_t y, uint32_t value);
// gfx_color_convert, then surface_put_pixel.
[[nodiscard]] int32_t surface_set_pixel_rgb(Surface* surface, int32_t x, int32_t y, uint32_t colour);
// On a 32-bit surface sets the top byte of every pixel to alpha (the alpha byte of layouts 2
// and 5); other depths are left alone. TK_OK.
[[nodiscard]] int32_t surface_fill_alpha(Surface* surface, uint8_t alpha);

// The shape of a colour-keyed picture shown zoomed: one byte per pixel of a width x height mask
// (rows of width bytes), 0 where the surface's pixel at (x / zoom, y / zoom) has the key's colour
// (0xRRGGBB; alpha bytes are not compared), so that a keyed pixel is not shown, 255 elsewhere.
// TK_FAILED for a null or bufferless surface, a null mask, a zoom below 1, or a mask wider or
// higher than the surface zoomed; TK_OK otherwise.
[[nodiscard]] int32_t surface_key_mask(const Surface* surface, uint32_t key, int32_t zoom, uint8_t* mask,
                                       int32_t width, int32_t height);

// The edge of a keyed picture: on a 32-bit surface with alpha, every pixel less than half opaque
// (alpha below 128) becomes the key colour (opaque), every other one opaque in its own colour. A
// picture copied with its alpha onto a clear surface then shows through a keyed host window
// (surface_key_mask) up to where it is half covered, with none of the key's colour mixed into the
// pixels that show (blended over the key, a round picture's edge held purple). TK_FAILED for a
// null or bufferless surface, or one of another depth or without alpha; TK_OK otherwise.
[[nodiscard]] int32_t surface_key_translucent(Surface* surface, uint32_t key);

// ---- Views and copies ---------------------------------------------------------------------------

// A not-owned Surface over the part of the surface inside rect (same depth, layout and stride,
// alpha flag by the creation rule). Null when the surface has no buffer, rect is empty or passes
// an edge of the surface. The view must not outlive its parent.
Surface* surface_sub_view(const Surface* surface, const Rect* rect);
// Copies the pixels of the source rect to the destination rect byte for byte, without layout
// conversion. TK_FAILED when the depths differ or the rects differ in width or height. The
// copy is clipped to both surfaces (the two rects stay aligned at their top-left corners), and
// when the two areas share memory (one surface, or views of one) the rows and pixels are taken
// in the order that reads every source byte before it is overwritten; areas sharing memory with
// different strides cannot be ordered and give TK_FAILED. TK_OK otherwise.
[[nodiscard]] int32_t surface_copy_rect(Surface* destination, const Surface* source, const Rect* destination_rect,
                          const Rect* source_rect);
// Gives an owned surface a new size. TK_NOT_DONE for a null surface or size, a not-owned
// surface, a size that is not positive or too large, or when a bigger buffer cannot be had (the
// surface is then unchanged). When the buffer is large enough only width, height and stride
// (width x bytes) change and the old bytes stay; otherwise a new zero-filled buffer is taken and
// a 32-bit surface gets alpha 255 everywhere. Both scaling tables are dropped.
[[nodiscard]] int32_t surface_resize(Surface* surface, const Size* size);

// ---- Shared with the other pixel engines --------------------------------------------------------

// Bytes per pixel (bpp / 8).
inline int32_t surface_bytes(const Surface* surface)
{
    return surface->bpp / 8;
}
// True when the surface exists and has pixels.
inline bool surface_usable(const Surface* surface)
{
    return surface && surface->pixels;
}
// Allocates a record and an owned zero-filled buffer for width x height at bpp in layout with
// the creation rule's alpha flag, without the 32-bit alpha fill (for callers that write every
// pixel). stride 0 means width x bytes; image readers pass their padded row size. Null when
// refused as by surface_create_over or when memory is short.
Surface* surface_alloc(int32_t width, int32_t height, int32_t bpp, int32_t layout,
                       int32_t stride = 0);
// Frees both scaling tables (a resize or a new buffer makes them stale).
void surface_drop_tables(Surface* surface);
