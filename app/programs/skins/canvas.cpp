/*
 * Paints shapes and text into a float pixel buffer. A shape is a closure returning the distance to
 * its edge, so combinators such as unite and outline just wrap other closures, and fill_rows
 * evaluates the result at the centre of each pixel to get a coverage. Painting ends in
 * Canvas::blend, which clips to the canvas and composites, so callers may draw partly outside it.
 * Text is rendered into a mask first and then blended through the same path. It relies on the
 * shared renderer, so text_start must succeed before text or text_width is called, and text_stop
 * ends their use.
 */
#include "app/programs/skins/canvas.h"

#include "toolkit/text/font.h"
#include "toolkit/text/text_renderer.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/text/codepage.h"

#include <algorithm>
#include <cmath>

namespace {

// Set by text_start and null again after text_stop; text and text_width both pass it on without
// checking it.
TextRenderer* g_renderer = nullptr;

float clamp01(float v)
{
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

float length(float x, float y)
{
    return std::sqrt(x * x + y * y);
}

// Projects the point onto the line, clamps the position t to the segment and measures to that
// spot. For a segment from (0, 0) to (10, 0), the point (13, 4) projects to 1.3, is clamped to 1,
// and lies 5 from the end. Clamping is what gives capsules and strokes their round caps.
float segment_distance(float px, float py, float ax, float ay, float bx, float by)
{
    float dx = bx - ax, dy = by - ay;
    float len2 = dx * dx + dy * dy;
    // A segment of zero length would divide by zero; t = 0 makes it a single point.
    float t = len2 > 0 ? clamp01(((px - ax) * dx + (py - ay) * dy) / len2) : 0;
    return length(px - (ax + t * dx), py - (ay + t * dy));
}

// The text as GBK (what the renderer takes).
std::string gbk(const std::string& utf8)
{
    std::string out(utf8.size() * 2 + 2, '\0');
    // Goes in as the buffer's capacity and then gives the length to cut the string to. A failed
    // conversion yields an empty string.
    size_t n = out.size();
    if (utf8_to_gbk(utf8.data(), utf8.size(), out.data(), &n) != 0)
        return {};
    out.resize(n);
    return out;
}

}  // namespace

// For example 0x1E5AA8 splits into 30, 90 and 168, each divided by 255.
Colour rgb(uint32_t hex)
{
    return Colour{float((hex >> 16) & 0xff) / 255.f, float((hex >> 8) & 0xff) / 255.f,
                  float(hex & 0xff) / 255.f, 1.f};
}

Colour with_alpha(Colour c, float a)
{
    c.a = a;
    return c;
}

Colour mix(Colour c, Colour d, float t)
{
    return Colour{c.r + (d.r - c.r) * t, c.g + (d.g - c.g) * t, c.b + (d.b - c.b) * t,
                  c.a + (d.a - c.a) * t};
}

// Starts fully transparent. A negative size allocates no pixels, and blend then rejects every
// coordinate.
Canvas::Canvas(int32_t w, int32_t h)
    : width(w), height(h), px(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 4, 0.f)
{
}

// Takes c as a straight colour and multiplies it by its effective alpha here, before adding what
// shows through from below. White at alpha 0.5 over opaque black stores 0.5, 0.5, 0.5 and alpha 1.
void Canvas::blend(int32_t x, int32_t y, Colour c, float coverage)
{
    if (x < 0 || y < 0 || x >= width || y >= height || coverage <= 0)
        return;
    float a = c.a * clamp01(coverage);
    float* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 4];
    p[0] = c.r * a + p[0] * (1 - a);
    p[1] = c.g * a + p[1] * (1 - a);
    p[2] = c.b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
}

// Unlike blend this does no bounds check, so x and y must lie inside the canvas. Fully transparent
// pixels return early because dividing by their alpha would be a division by zero.
Colour Canvas::at(int32_t x, int32_t y) const
{
    const float* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 4];
    if (p[3] <= 0)
        return Colour{0, 0, 0, 0};
    return Colour{p[0] / p[3], p[1] / p[3], p[2] / p[3], p[3]};
}

Distance circle(float cx, float cy, float r)
{
    return [=](float x, float y) { return length(x - cx, y - cy) - r; };
}

// Folds the point into one quadrant around the centre, then measures from the corner's arc centre.
// For a box from 0 to 10 with r = 2, the corner (0, 0) gives q = (2, 2) and 2.83 - 2 = 0.83,
// outside the arc; the centre gives -3 - 2 = -5.
Distance rounded_box(float x0, float y0, float x1, float y1, float r)
{
    float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    float hx = (x1 - x0) / 2, hy = (y1 - y0) / 2;
    // A radius larger than half the shorter side would turn the box inside out; capped, it gives
    // fully round ends.
    r = std::min(r, std::min(hx, hy));
    return [=](float x, float y) {
        float qx = std::fabs(x - cx) - hx + r;
        float qy = std::fabs(y - cy) - hy + r;
        return length(std::max(qx, 0.f), std::max(qy, 0.f)) + std::min(std::max(qx, qy), 0.f) - r;
    };
}

Distance capsule(float ax, float ay, float bx, float by, float hw)
{
    return [=](float x, float y) { return segment_distance(x, y, ax, ay, bx, by) - hw; };
}

// The distance is that of the nearest edge, and the sign comes from counting the edges crossed by
// a ray to the right, so the winding direction does not matter. Starting j at the last point
// closes the shape. An empty list leaves the distance at 1e9, so nothing is painted.
Distance polygon(std::vector<float> points)
{
    return [points](float x, float y) {
        size_t n = points.size() / 2;
        float best = 1e9f;
        bool inside = false;
        for (size_t i = 0, j = n - 1; i < n; j = i++) {
            float xi = points[2 * i], yi = points[2 * i + 1];
            float xj = points[2 * j], yj = points[2 * j + 1];
            best = std::min(best, segment_distance(x, y, xi, yi, xj, yj));
            // The first test also keeps horizontal edges away from the division, since their yj -
            // yi is zero.
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
                inside = !inside;
        }
        return inside ? -best : best;
    };
}

// The minimum over all segments merges their round ends into joins. The line stays open unless the
// first point is repeated at the end, and fewer than two points paint nothing.
Distance stroke(std::vector<float> points, float hw)
{
    return [points, hw](float x, float y) {
        float best = 1e9f;
        for (size_t i = 0; i + 3 < points.size(); i += 2)
            best = std::min(best, segment_distance(x, y, points[i], points[i + 1], points[i + 2],
                                                   points[i + 3]));
        return best - hw;
    };
}

// Leaves a band of total width 2 * hw centred on the original edge, so the result reaches hw
// beyond the shape.
Distance outline(Distance d, float hw)
{
    return [d, hw](float x, float y) { return std::fabs(d(x, y)) - hw; };
}

Distance unite(Distance a, Distance b)
{
    return [a, b](float x, float y) { return std::min(a(x, y), b(x, y)); };
}

Distance intersect(Distance a, Distance b)
{
    return [a, b](float x, float y) { return std::max(a(x, y), b(x, y)); };
}

Distance subtract(Distance a, Distance b)
{
    return [a, b](float x, float y) { return std::max(a(x, y), -b(x, y)); };
}

// Moves the shape by sampling it at the point shifted back the other way.
Distance translate(Distance d, float dx, float dy)
{
    return [d, dx, dy](float x, float y) { return d(x - dx, y - dy); };
}

// Asks for the colour once a row, at the row's centre. Coverage is 0.5 - d, so a pixel centred on
// the edge gets one half, one half a pixel inside gets all and one half a pixel outside gets none.
void fill_rows(Canvas& c, const Distance& d, const std::function<Colour(float y)>& colour)
{
    for (int32_t y = 0; y < c.height; ++y) {
        Colour row = colour(float(y) + 0.5f);
        for (int32_t x = 0; x < c.width; ++x)
            c.blend(x, y, row, clamp01(0.5f - d(float(x) + 0.5f, float(y) + 0.5f)));
    }
}

void fill(Canvas& c, const Distance& d, Colour colour)
{
    fill_rows(c, d, [colour](float) { return colour; });
}

void fill_all(Canvas& c, Colour colour)
{
    fill_rect(c, 0, 0, c.width, c.height, colour);
}

// x1 and y1 are exclusive and edges are hard. The colour is blended, not stored, so a translucent
// one tints what is there.
void fill_rect(Canvas& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour colour)
{
    for (int32_t y = std::max(y0, 0); y < std::min(y1, c.height); ++y)
        for (int32_t x = std::max(x0, 0); x < std::min(x1, c.width); ++x)
            c.blend(x, y, colour, 1.f);
}

bool text_start()
{
    int32_t (*const steps[])() = {ui_pool_init, ui_list_pool_init, ui_set_pool_init,
                                  ui_map_pool_init};
    for (auto step : steps)
        if (step() != 0)
            return false;
    g_renderer = text_renderer_create();
    return g_renderer != nullptr;
}

// Tears down in the reverse order of text_start, with the renderer going before the pools it was
// created after.
void text_stop()
{
    text_renderer_free(g_renderer);
    g_renderer = nullptr;
    ui_map_pool_uninit();
    ui_set_pool_uninit();
    ui_list_pool_uninit();
    ui_pool_uninit();
}

// Gives 0 when the font cannot be made or measuring fails.
int32_t text_width(const std::string& utf8, int32_t size, bool bold)
{
    std::string g = gbk(utf8);
    FontDesc* desc = font_desc_create(size, bold ? 1 : 0, "xfont");
    Size out{};
    if (!desc || text_renderer_measure(g_renderer, g.c_str(), desc, &out) != 0)
        out.width = 0;
    font_desc_free(desc);
    return out.width;
}

void text(Canvas& c, const std::string& utf8, int32_t size, bool bold, Colour colour, float x,
          float cy, bool centred)
{
    std::string g = gbk(utf8);
    FontDesc* desc = font_desc_create(size, bold ? 1 : 0, "xfont");
    // The mask has the canvas's size, so a pixel has the same coordinates in both and no offset is
    // needed when copying.
    Surface* mask = surface_new(c.width, c.height, 32, PIXEL_ARGB8888);
    if (desc && mask) {
        // White text on black: the red byte is the glyph's coverage.
        std::fill(mask->pixels, mask->pixels + size_t(mask->stride) * size_t(mask->height), 0);
        Size measured{};
        (void)text_renderer_measure(g_renderer, g.c_str(), desc, &measured);
        // Centred text is rounded to a whole pixel: x = 120 with a width of 51 gives 94.5, which
        // becomes 95. Left-aligned text drops the fraction of x instead.
        int32_t left = centred ? int32_t(std::lround(x - float(measured.width) / 2)) : int32_t(x);
        int32_t top = int32_t(std::lround(cy - float(measured.height) / 2));
        Rect area{left, top, left + measured.width + 2, top + measured.height};
        (void)text_renderer_draw(g_renderer, mask, g.c_str(), desc, 0, 0xffffffff, &area);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t xx = 0; xx < c.width; ++xx) {
                const uint8_t* p = mask->pixels + size_t(y) * size_t(mask->stride) + size_t(xx) * 4;
                if (p[2])
                    c.blend(xx, y, colour, float(p[2]) / 255.f);
            }
    }
    (void)surface_free(mask);
    font_desc_free(desc);
}

// at() gives straight colours and blend multiplies them again, so alpha survives the round trip.
// Parts falling outside dst are clipped by blend, and x and y may be negative.
void paste(Canvas& dst, const Canvas& src, int32_t x, int32_t y)
{
    for (int32_t sy = 0; sy < src.height; ++sy)
        for (int32_t sx = 0; sx < src.width; ++sx) {
            Colour c = src.at(sx, sy);
            dst.blend(x + sx, y + sy, c, 1.f);
        }
}
