#include "toolkit/gfx/draw.h"

#include "toolkit/toolkit_status.h"

#include "toolkit/toolkit_pool.h"

#include <algorithm>

namespace {

// One colour already in the surface's layout, and where it goes. Coordinates inside this file
// are 64-bit: shapes add widths and radii to caller values that may lie anywhere in int32.
struct Paint {
    Surface* surface;
    uint32_t value;
};

Paint paint_of(Surface* surface, uint32_t colour)
{
    return Paint{surface, gfx_color_convert(surface, colour)};
}

void store(const Paint& p, int64_t x, int64_t y)
{
    pixel_store_depth(surface_pixel_address(p.surface, int32_t(x), int32_t(y)),
                      surface_bytes(p.surface), p.value);
}

// Narrows [lo, hi) to the indices i for which base + i x step (step -1, 0 or 1) lies in
// [0, limit).
void clip_steps(int64_t base, int step, int64_t limit, int64_t* lo, int64_t* hi)
{
    if (step == 0) {
        if (base < 0 || base >= limit)
            *hi = *lo;
    } else if (step > 0) {
        *lo = std::max(*lo, -base);
        *hi = std::min(*hi, limit - base);
    } else {
        *lo = std::max(*lo, base - limit + 1);
        *hi = std::min(*hi, base + 1);
    }
}

// The pixels (x + i x dx, y + i x dy) for 0 <= i < n; with dotted only the even i.
void put_steps(const Paint& p, int64_t x, int64_t y, int dx, int dy, int64_t n, bool dotted)
{
    int64_t lo = 0;
    int64_t hi = n;
    clip_steps(x, dx, p.surface->width, &lo, &hi);
    clip_steps(y, dy, p.surface->height, &lo, &hi);
    if (dotted && (lo & 1))
        ++lo;
    for (int64_t i = lo; i < hi; i += dotted ? 2 : 1)
        store(p, x + i * dx, y + i * dy);
}

// Columns [x0, x1) of rows [y0, y1).
void put_block(const Paint& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, p.surface->width);
    y1 = std::min<int64_t>(y1, p.surface->height);
    int32_t bytes = surface_bytes(p.surface);
    for (int64_t y = y0; y < y1; ++y) {
        uint8_t* q = surface_pixel_address(p.surface, int32_t(x0), int32_t(y));
        for (int64_t x = x0; x < x1; ++x, q += bytes)
            pixel_store_depth(q, bytes, p.value);
    }
}

// The walk of a sloped line along its longer axis: `steps` pixels from (a0, b0), the long
// coordinate a moving by sa each step, the short one b by sb when the error term reaches 0.
// `put` takes (a, b). Only the steps whose long coordinate lies in [0, limit) can touch the
// surface, so the walk starts at the first of them: before step k the short axis has moved
// floor((2 x short x k + steps) / (2 x steps)) times, which is the count the step-by-step walk
// reaches (the error term starts at 2 x short - steps and changes by 2 x short per step and
// by -2 x steps per short move).
template <typename Put>
void walk_line(int64_t a0, int64_t b0, int sa, int sb, int64_t steps, int64_t shorter,
               int64_t limit, Put put)
{
    int64_t lo = 0;
    int64_t hi = steps;
    clip_steps(a0, sa, limit, &lo, &hi);
    if (lo >= hi)
        return;
    __int128 moved = (__int128(2 * shorter) * lo + steps) / (2 * steps);
    int64_t e = int64_t(__int128(2 * shorter - steps) + __int128(2 * shorter) * lo -
                        __int128(2 * steps) * moved);
    int64_t a = a0 + sa * lo;
    int64_t b = b0 + sb * int64_t(moved);
    for (int64_t k = lo; k < hi; ++k) {
        put(a, b);
        if (e >= 0) {
            b += sb;
            e -= 2 * steps;
        }
        e += 2 * shorter;
        a += sa;
    }
}

// A straight pen line along one axis from (x0, y0): steps 0 <= i < n (only the even ones when
// dotted), each a run of `width` pixels across the line (rightward for a vertical line,
// downward for a horizontal one).
void straight_line(const Paint& p, bool vertical, int64_t x0, int64_t y0, int64_t n,
                   int32_t width, bool dotted)
{
    int64_t start = vertical ? y0 : x0;
    int64_t limit = vertical ? p.surface->height : p.surface->width;
    int64_t lo = std::max<int64_t>(0, -start);
    int64_t hi = std::min<int64_t>(n, limit - start);
    if (dotted && (lo & 1))
        ++lo;
    for (int64_t i = lo; i < hi; i += dotted ? 2 : 1) {
        if (vertical)
            put_block(p, x0, y0 + i, x0 + width, y0 + i + 1);
        else
            put_block(p, x0 + i, y0, x0 + i + 1, y0 + width);
    }
}

void pen_line(const Paint& p, int32_t style, int32_t width, int64_t x0, int64_t y0, int64_t x1,
              int64_t y1)
{
    bool dotted = style == PEN_DOTTED;
    if (x0 == x1) {
        straight_line(p, true, x0, y0, y1 - y0, width, dotted);
        return;
    }
    if (y0 == y1) {
        straight_line(p, false, x0, y0, x1 - x0, width, dotted);
        return;
    }
    int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    int64_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
    int sx = x1 > x0 ? 1 : -1;
    int sy = y1 > y0 ? 1 : -1;
    int32_t w = p.surface->width;
    int32_t h = p.surface->height;
    if (dx > dy)
        walk_line(x0, y0, sx, sy, dx, dy, w, [&](int64_t x, int64_t y) {
            if (y >= 0 && y < h)
                store(p, x, y);
        });
    else
        walk_line(y0, x0, sy, sx, dy, dx, h, [&](int64_t y, int64_t x) {
            if (x >= 0 && x < w)
                store(p, x, y);
        });
}

void pen_line(const Paint& p, const Pen& pen, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    pen_line(p, pen.style, pen.width, x0, y0, x1, y1);
}

}  // namespace

// ---- Pens and brushes ---------------------------------------------------------------------------

Pen* gfx_pen_create(uint32_t colour, int32_t width, int32_t style)
{
    Pen* pen = tk_pool_new<Pen>();
    if (pen)
        *pen = Pen{colour, style, width};
    return pen;
}

Brush* gfx_brush_create(uint32_t colour, int32_t style, void* pattern)
{
    Brush* brush = tk_pool_new<Brush>();
    if (brush)
        *brush = Brush{colour, style, pattern};
    return brush;
}

void gfx_brush_free(Brush* brush)
{
    (void)ui_pool_free_nonnull(brush);
}

void gfx_pen_set_color(Pen* pen, uint32_t colour)
{
    if (pen)
        pen->colour = colour;
}

void gfx_pen_set_color(Brush* brush, uint32_t colour)
{
    if (brush)
        brush->colour = colour;
}

// ---- Primitives ---------------------------------------------------------------------------------

int32_t surface_draw_line(Surface* surface, const Pen* pen, int32_t x0, int32_t y0, int32_t x1,
                          int32_t y1)
{
    if (!surface_usable(surface) || !pen)
        return TK_FAILED;
    pen_line(paint_of(surface, pen->colour), *pen, x0, y0, x1, y1);
    return TK_OK;
}

int32_t surface_draw_rect(Surface* surface, const Brush* brush, const Pen* pen, int32_t x,
                          int32_t y, int32_t w, int32_t h)
{
    if (!surface_usable(surface) || !pen || w < 0 || h < 0)
        return TK_FAILED;
    Paint p = paint_of(surface, pen->colour);
    int64_t X = x;
    int64_t Y = y;
    int64_t twice = 2 * int64_t{pen->width};
    if (w <= twice || h <= twice) {
        pen_line(p, *pen, X, Y, X + w, Y + h);
        return TK_OK;
    }
    bool dotted = pen->style == PEN_DOTTED;
    put_steps(p, X, Y, 1, 0, w, dotted);                  // top, from the top-left corner
    put_steps(p, X + w - 1, Y + h - 1, -1, 0, w, dotted);  // bottom, from the bottom-right
    put_steps(p, X, Y + h - 1, 0, -1, h, dotted);          // left, from the bottom-left
    put_steps(p, X + w - 1, Y, 0, 1, h, dotted);           // right, from the top-right
    if (brush)
        put_block(paint_of(surface, brush->colour), X + 1, Y + 1, X + w - 1, Y + h - 1);
    return TK_OK;
}

// The corners are quarter ellipses traced from (0, b) to (a, 0) by the integer walk with the
// error term t of the point between the current pixel and the next; each pass emits the point
// (px, py) and steps in x, in y or in both (x first) by comparing t with three thresholds.
// Centres: L = x + a, R = x + w - a on the left and right; T = y + b - py is an upper row,
// D = y + h - b + py the matching lower one.
//
// Filled: every step that moves in y first draws the rows T and (py != 0) D as pen lines from
// L - px to R + px; then the middle band, rows y + b to y + h - b, as pen lines from x to x + w
// (with b = 0 the walk never moves in y and the band is the whole shape).
// Outline, pen width 1: each point sets (R + px, D), (L - px, T), (R + px, T) and (L - px, D);
// then the sides as pen lines from (x, y + b) to (x, y + h - b) and in column x + w. A wider pen
// (width f) draws runs of f pixels instead: R + px - f to R + px - 1 on the right, L - px to
// L - px + f - 1 on the left, the lower ones on row D - f + 1; its right side lies in column
// x + w - f.
// Both then draw the top and bottom as pen lines from x + a to x + w - a on rows y and y + h
// (y + h - f for the outline with a wider pen).
int32_t surface_draw_round_rect(Surface* surface, const Brush* brush, Pen* pen, int32_t x,
                                int32_t y, int32_t w, int32_t h, int32_t a, int32_t b)
{
    if (!surface_usable(surface) || !pen)
        return TK_FAILED;
    if (a < 0 || b < 0 || a > ROUND_RECT_MAX_RADIUS || b > ROUND_RECT_MAX_RADIUS)
        return TK_FAILED;
    bool filled = brush != nullptr;
    if (filled)
        pen->colour = brush->colour;
    Paint p = paint_of(surface, pen->colour);
    int64_t f = pen->width;
    int64_t X = x;
    int64_t Y = y;
    int64_t W = w;
    int64_t H = h;
    int64_t L = X + a;
    int64_t R = X + W - a;

    // The walk. Its terms are exact in 64 bits for radii up to ROUND_RECT_MAX_RADIUS.
    int64_t a2 = int64_t{a} * a;
    int64_t b2 = int64_t{b} * b;
    int64_t px = 0;
    int64_t py = b;
    int64_t t = -a2 * b;
    int64_t dxt = 0;
    int64_t dyt = -2 * a2 * b;
    int64_t d2xt = 2 * b2;
    int64_t d2yt = 2 * a2;
    int64_t crit1 = -(a2 / 4 + a % 2 + b2);
    int64_t crit2 = -(b2 / 4 + b % 2 + a2);
    int64_t crit3 = -(b2 / 4 + b % 2);
    auto step_x = [&] {
        ++px;
        dxt += d2xt;
        t += dxt;
    };
    auto step_y = [&] {
        --py;
        dyt += d2yt;
        t += dyt;
    };
    // A filled shape draws its two rows of the current point before each step that moves in y.
    auto fill_rows = [&] {
        if (!filled)
            return;
        pen_line(p, *pen, L - px, Y + b - py, R + px, Y + b - py);
        if (py != 0)
            pen_line(p, *pen, L - px, Y + H - b + py, R + px, Y + H - b + py);
    };
    auto run_right = [&](int64_t row) { put_block(p, R + px - f, row, R + px, row + 1); };
    auto run_left = [&](int64_t row) { put_block(p, L - px, row, L - px + f, row + 1); };
    while (py >= 0 && px <= a) {
        if (!filled) {
            // All four mirror points of every arc point: a single ellipse's walk may skip the
            // ones that coincide on its axes, but the two centres of a box keep them apart.
            int64_t T = Y + b - py;
            int64_t D = Y + H - b + py;
            if (f <= 1) {
                put_block(p, R + px, D, R + px + 1, D + 1);
                put_block(p, L - px, T, L - px + 1, T + 1);
                put_block(p, R + px, T, R + px + 1, T + 1);
                put_block(p, L - px, D, L - px + 1, D + 1);
            } else {
                run_right(D - f + 1);
                run_left(T);
                run_right(T);
                run_left(D - f + 1);
            }
        }
        if (t + b2 * px <= crit1 || t + a2 * py <= crit3) {
            step_x();
        } else if (t - a2 * py > crit2) {
            fill_rows();
            step_y();
        } else {
            fill_rows();
            step_x();
            step_y();
        }
    }

    if (filled) {
        // The middle band; a row's pen line reaches f - 1 rows below it.
        int64_t first = std::max(Y + b, 1 - std::max<int64_t>(f, 1));
        int64_t last = std::min(Y + H - b, int64_t{surface->height} - 1);
        for (int64_t row = first; row <= last; ++row)
            pen_line(p, *pen, X, row, X + W, row);
    } else {
        pen_line(p, *pen, X, Y + b, X, Y + H - b);
        int64_t right = f > 1 ? X + W - f : X + W;
        pen_line(p, *pen, right, Y + b, right, Y + H - b);
    }
    pen_line(p, *pen, L, Y, R, Y);
    int64_t bottom = !filled && f > 1 ? Y + H - f : Y + H;
    pen_line(p, *pen, L, bottom, R, bottom);
    return TK_OK;
}

int32_t surface_fill_rect(Surface* surface, uint32_t colour, const Rect* rect)
{
    if (!surface)
        return TK_OK;
    if (!surface->pixels)
        return TK_FAILED;
    Rect r = rect ? *rect : Rect{0, 0, surface->width, surface->height};
    int32_t left = std::max(r.left, 0);
    int32_t top = std::max(r.top, 0);
    int32_t right = std::min(r.right, surface->width);
    int32_t bottom = std::min(r.bottom, surface->height);
    if (right < left || bottom < top)
        return TK_FAILED;
    put_block(paint_of(surface, colour), left, top, right, bottom);
    return TK_OK;
}

int32_t surface_fill_gradient(Surface* surface, int32_t x, int32_t y, int32_t w, int32_t h,
                              uint32_t c0, uint32_t c1)
{
    if (!surface_usable(surface))
        return TK_FAILED;
    int64_t first = std::max<int64_t>(0, -int64_t{y});
    int64_t end = std::min<int64_t>(h, int64_t{surface->height} - y);
    for (int64_t i = first; i < end; ++i) {
        uint32_t colour = 0xFF000000u;
        for (int shift : {16, 8, 0}) {
            int64_t from = c0 >> shift & 0xFF;
            int64_t to = c1 >> shift & 0xFF;
            colour |= uint32_t(from + i * (to - from) / h) << shift;
        }
        put_block(paint_of(surface, colour), x, y + i, int64_t{x} + w, y + i + 1);
    }
    return TK_OK;
}
