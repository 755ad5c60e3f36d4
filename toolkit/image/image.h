// Image: a Surface placed at an origin in the caller's coordinate system, with flags saying
// whether it may be drawn on and whether it may be copied from. Widgets never draw on a Surface
// directly: a widget's canvas is an Image over a rectangle of its window's surface (a sub-image
// sharing the pixels), skins and portal pictures are Images loaded from files.
//
// Every call takes coordinates in the Image's own system and subtracts the origin before it
// touches the Surface (saturating at the int32 range). The Image's rectangle is {x, y, x +
// surface width, y + surface height}.
//
// Ownership: an Image owns its Surface record; a sub-image's Surface is a view of its parent's
// pixels and must not outlive the parent. Records come from the UI pool. UI thread.
#pragma once

#include "toolkit/gfx/draw.h"
#include "toolkit/gfx/rect.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/text/font.h"

#include <cstdint>

// Flags.
inline constexpr int32_t IMAGE_BLIT_SOURCE = 1;  // may be the source of a blit
inline constexpr int32_t IMAGE_DRAWABLE = 2;     // may be drawn on (and blitted into)
// Kinds, copied by sub-images and scaled copies.
inline constexpr int32_t IMAGE_KIND_BLANK = 0;
inline constexpr int32_t IMAGE_KIND_FILE = 3;

struct Image {
    int32_t x;         // where the surface's pixel (0, 0) lies
    int32_t y;
    Surface* surface;  // owned record; null for an empty sub-image
    int32_t kind;      // IMAGE_KIND_*
    int32_t flags;     // IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE
};

// ---- Making and releasing ---------------------------------------------------------------------
// Null when memory is short or the surface cannot be made.

// A blank Image at (0, 0): surface_new at that size, in PIXEL_RGB565 for 16 bits and
// PIXEL_ARGB8888 at any other depth.
Image* gfx_image_create(Size size, int32_t bpp, int32_t flags);
// An Image of an image file (a phone path; toolkit/image/image_file.h), kind IMAGE_KIND_FILE;
// null when the file cannot be decoded. path_length is not read.
Image* gfx_image_load(const char* path, int32_t path_length, int32_t flags);
// gfx_image_load within a pixel budget (gfx_load_image_within).
Image* gfx_image_load_within(const char* path, int32_t flags, int64_t max_pixels);
Image* gfx_image_load_bmp(const char* path, int32_t path_length, int32_t flags);
Image* gfx_image_load_jpeg(const char* path, int32_t path_length, int32_t flags);
// Frees the surface and the record (null ignored). TK_OK.
int32_t gfx_image_free(Image* image);
// A new Image at (0, 0) with the image's kind and flags holding its pixels scaled to w x h
// (nearest neighbour). Null for a null image or one without surface.
Image* gfx_image_scale(Image* image, int32_t w, int32_t h);
// A new Image sharing the pixels of the part of rect inside the image's rectangle, with the
// image's kind and flags; without surface when that part is empty. Its origin: with keep_origin
// that part's top-left corner; otherwise such that its coordinates start at rect's top-left
// corner (image x - rect left when rect begins left of the image, else 0; likewise y). Null for
// a null image or rect.
Image* gfx_image_sub_image(const Image* image, const Rect* rect, bool keep_origin);

// ---- Queries and size -------------------------------------------------------------------------

// surface_resize of the image's surface (TK_NOT_DONE for a null image or one without surface).
[[nodiscard]] int32_t gfx_image_resize(Image* image, const Size* size);
// The surface's depth; -1 for a null image or one without surface.
[[nodiscard]] int32_t gfx_image_bpp(const Image* image);
// The surface's size ({0, 0} without surface). TK_NOT_DONE for a null argument.
[[nodiscard]] int32_t gfx_image_get_size(const Image* image, Size* size);
// The Image's rectangle (empty at the origin without surface). TK_NOT_DONE for a null argument.
[[nodiscard]] int32_t gfx_image_get_rect(const Image* image, Rect* rect);
// True when the image has no surface (or is null).
bool gfx_image_is_empty(const Image* image);

// ---- Drawing ----------------------------------------------------------------------------------
// TK_NOT_DONE when the image has no surface or lacks IMAGE_DRAWABLE; otherwise the primitive's
// result (toolkit/gfx/draw.h) in the image's coordinates.

[[nodiscard]] int32_t gfx_draw_line(Image* image, const Pen* pen, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
[[nodiscard]] int32_t gfx_draw_rect(Image* image, const Brush* brush, const Pen* pen, int32_t x, int32_t y,
                      int32_t w, int32_t h);
[[nodiscard]] int32_t gfx_draw_round_rect(Image* image, const Brush* brush, Pen* pen, int32_t x, int32_t y,
                            int32_t w, int32_t h, int32_t a, int32_t b);
[[nodiscard]] int32_t gfx_fill_gradient(Image* image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c0,
                          uint32_t c1);
// rect null: the whole surface.
[[nodiscard]] int32_t gfx_fill_rect(Image* image, uint32_t colour, const Rect* rect);
// Text (toolkit/text/font.h): also TK_NOT_DONE when length <= 0; the text is read up to its NUL.
// One line vertically centred in rect, or word-wrapped.
[[nodiscard]] int32_t gfx_draw_text(Image* image, const TextStyle* style, const char* text, int32_t length,
                      const Rect* rect);
[[nodiscard]] int32_t gfx_draw_text_wrapped(Image* image, const TextStyle* style, const char* text,
                              int32_t length, const Rect* rect);

// ---- Blits ------------------------------------------------------------------------------------
// A blit copies, through gfx_surface_blend (toolkit/gfx/blend.h) with the alpha and mode given,
// the part of the source request (the source rect, or the whole source) that lies inside both
// images and inside the destination request (the destination rect, or the whole destination),
// the two requests aligned at their top-left corners; nothing is scaled. TK_NOT_DONE when either
// side has no surface, the source lacks IMAGE_BLIT_SOURCE or the destination lacks
// IMAGE_DRAWABLE; TK_OK when nothing lies inside both; else the blend's result.

[[nodiscard]] int32_t gfx_blit(Image* destination, const Image* source, const Rect* destination_rect,
                 const Rect* source_rect, int32_t alpha, int32_t mode);
// The same with a bare Surface whose rectangle is {0, 0, width, height}.
[[nodiscard]] int32_t gfx_blit_surface(Image* destination, const Surface* source, const Rect* destination_rect,
                         const Rect* source_rect, int32_t alpha, int32_t mode);
// Fills the destination request with copies of the source tile (the source rect, or the whole
// source): tiles left to right from the request's left edge, rows top to bottom from its top,
// each as large as the tile; the last tile of a row and the last row are cut to what remains
// (the tile's source rect shortened). Each tile is one gfx_blit. The tile width, or TK_NOT_DONE
// when an argument is null, the tile is empty or a tile's blit fails. Tiles wholly outside the
// destination image are skipped (they would draw nothing).
[[nodiscard]] int32_t gfx_blit_tiled(Image* destination, const Image* source, const Rect* destination_rect,
                       const Rect* source_rect, int32_t alpha, int32_t mode);
[[nodiscard]] int32_t gfx_blit_surface_tiled(Image* destination, const Surface* source,
                               const Rect* destination_rect, const Rect* source_rect,
                               int32_t alpha, int32_t mode);
