// Pens, brushes and the pixel primitives every widget paints with: lines, boxes, rounded boxes,
// filled rectangles and vertical gradients on a Surface, in surface coordinates. Widgets reach
// them through an Image (toolkit/image/image.h), which translates its own coordinates first.
//
// Each primitive converts its colour into the surface's layout once (gfx_color_convert) and
// writes whole pixel values: no blending, the colour's alpha byte goes into alpha layouts as it
// is. Pixels outside the surface are skipped; the loops are clipped to the surface beforehand,
// so a shape far larger than the surface costs no more than one that covers it.
//
// The shapes follow fixed integer rules that the widgets' looks depend on, one pixel at a time:
// an end point is never part of a line, a wide pen grows to the right of and below the line,
// box outlines are one pixel wide whatever the pen, a dotted pen draws every second step.
#pragma once

#include "toolkit/gfx/surface.h"

#include <cstdint>

// Pen styles; any value other than PEN_DOTTED draws solid.
inline constexpr int32_t PEN_SOLID = 257;
inline constexpr int32_t PEN_DOTTED = 258;
// The only brush style in use.
inline constexpr int32_t BRUSH_SOLID = 257;

// Largest corner radius surface_draw_round_rect accepts (its arc walk takes about a + b steps).
inline constexpr int32_t ROUND_RECT_MAX_RADIUS = 32767;

struct Pen {
    uint32_t colour;  // 0xAARRGGBB
    int32_t style;    // PEN_SOLID or PEN_DOTTED
    int32_t width;    // pixels; lines grow right of and below their path
};

struct Brush {
    uint32_t colour;  // 0xAARRGGBB; first, as in Pen, so that one setter serves both
    int32_t style;    // BRUSH_SOLID
    void* pattern;    // kept for the caller; no primitive reads it
};

// ---- Pens and brushes (memory from the UI pool; a Pen is freed with ui_pool_free) -------------

// Null when memory is short.
Pen* gfx_pen_create(uint32_t colour, int32_t width, int32_t style);
Brush* gfx_brush_create(uint32_t colour, int32_t style, void* pattern);
// Frees a brush; null is ignored.
void gfx_brush_free(Brush* brush);
// Replaces the colour (null ignored).
void gfx_pen_set_color(Pen* pen, uint32_t colour);
void gfx_pen_set_color(Brush* brush, uint32_t colour);

// ---- Primitives -----------------------------------------------------------------------------------
// TK_FAILED for a null surface or pen (or a surface without pixels) as each says; TK_OK otherwise,
// also when nothing falls inside the surface.

// A line from (x0, y0) towards (x1, y1); the end point itself is not drawn. Step i (from 0) is
// drawn with a solid pen always, with a dotted pen only for even i.
//   x0 = x1: for i < y1 - y0 (nothing when y1 <= y0), on row y0 + i the pen-width pixels from x0
//            to the right.
//   y0 = y1: for i < x1 - x0 (nothing when x1 <= x0), in column x0 + i the pen-width pixels from
//            y0 downward.
//   otherwise one pixel wide whatever the pen: the integer walk along the longer axis, one pixel
//            per step, |x1 - x0| or |y1 - y0| steps from (x0, y0); the shorter axis steps when
//            the error term reaches 0.
[[nodiscard]] int32_t surface_draw_line(Surface* surface, const Pen* pen, int32_t x0, int32_t y0, int32_t x1,
                          int32_t y1);
// A w x h box at (x, y). TK_FAILED also when w or h is negative. When w or h is at most twice the
// pen width the box is the line from (x, y) to (x + w, y + h) and is not filled. Otherwise the
// outline is one pixel wide in the pen's colour, its four edges each dotted from their own
// corner (top edge from the top-left, right from the top-right, bottom from the bottom-right,
// left from the bottom-left); with a brush the inside (x + 1 to x + w - 2, y + 1 to y + h - 2)
// is filled with the brush's colour.
[[nodiscard]] int32_t surface_draw_rect(Surface* surface, const Brush* brush, const Pen* pen, int32_t x,
                          int32_t y, int32_t w, int32_t h);
// A box with elliptic corners of radii a (across) and b (down), traced by an integer walk of a
// quarter ellipse from (0, b) to (a, 0). TK_FAILED also for a radius below 0 or above
// ROUND_RECT_MAX_RADIUS. With a brush the whole shape is filled in the brush's colour, which
// the pen takes and keeps after the call; without one the outline is drawn in the pen's colour.
// The exact pixels are given in draw.cpp.
[[nodiscard]] int32_t surface_draw_round_rect(Surface* surface, const Brush* brush, Pen* pen, int32_t x,
                                int32_t y, int32_t w, int32_t h, int32_t a, int32_t b);
// Every pixel of rect (the whole surface when null) clipped to the surface gets the colour.
// TK_OK for a null surface (nothing to do); TK_FAILED when the clipped rect is inverted (a rect
// wholly left of or above the surface, or one given inverted).
[[nodiscard]] int32_t surface_fill_rect(Surface* surface, uint32_t colour, const Rect* rect);
// Row i (0 to h - 1) of the w x h area at (x, y) in the colour whose red, green and blue are
// c0's + (i x (c1's - c0's)) / h (division truncating towards zero) with alpha 0xFF: the last
// row stops one step short of c1.
[[nodiscard]] int32_t surface_fill_gradient(Surface* surface, int32_t x, int32_t y, int32_t w, int32_t h,
                              uint32_t c0, uint32_t c1);
