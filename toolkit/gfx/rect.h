// Rect: the rectangle of the whole toolkit and of the application's layout records (widget
// geometry, dirty areas, clipping, hit tests, popup placement).
//
// The edge rules are the point of this module and callers rely on each of them:
//   - emptiness is half-open: a Rect of zero width or height is empty;
//   - an intersection keeps Rects that only touch (rect_intersect answers TK_OK with a zero-width
//     or zero-height result);
//   - point containment and overlap include all four edges.
// All calls are pure value functions on caller storage; an output may be one of the inputs.
// Arithmetic on coordinates saturates at the int32 range instead of wrapping.
#pragma once

#include <cstdint>

struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct Point {
    int32_t x;
    int32_t y;
};

struct Size {
    int32_t width;
    int32_t height;
};

// dst = src; returns dst.
Rect* rect_copy(Rect* dst, const Rect* src);
// (0, 0, 0, 0); returns r.
Rect* rect_clear(Rect* r);
// out = (max left, max top, min right, min bottom). TK_OK when min right >= max left and
// min bottom >= max top (touching Rects meet); otherwise out is cleared and TK_NOT_DONE
// returned (also for a null argument, out then untouched).
[[nodiscard]] int32_t rect_intersect(Rect* out, const Rect* a, const Rect* b);
// bottom <= top or right <= left (true for null).
bool rect_is_empty(const Rect* r);
// All four values equal.
bool rect_equal(const Rect* a, const Rect* b);
// Moves r by (dx, dy); returns r.
Rect* rect_offset(Rect* r, int32_t dx, int32_t dy);
// left <= x <= right and top <= y <= bottom: every edge is inside.
bool rect_contains_point(const Rect* r, Point p);
// (min left, min top, max right, max bottom) whether or not either is empty; returns out.
Rect* rect_union(Rect* out, const Rect* a, const Rect* b);
// a minus b when what remains of a is one Rect (b took a full-width band off its top or bottom,
// or a full-height band off its left or right), else a unchanged; returns out. When b covers a
// the result is an empty Rect (its top equals its bottom).
Rect* rect_subtract(Rect* out, const Rect* a, const Rect* b);
// False when one lies wholly beyond an edge of the other; touching edges overlap.
bool rect_overlaps(const Rect* a, const Rect* b);
