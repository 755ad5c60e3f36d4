// The skin generator's drawing surface: premultiplied RGBA in floating point, shapes given as
// signed distance functions (negative inside, in pixels) and filled with one pixel of
// anti-aliasing, text from the toolkit's own renderer (the face the program draws with), and a
// few compositing helpers. Coordinates are pixel edges: the pixel (x, y) covers x..x+1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Colour {
    float r, g, b, a;  // straight (not premultiplied), 0..1
};

// 0xRRGGBB, opaque.
Colour rgb(uint32_t hex);
Colour with_alpha(Colour c, float a);
// c mixed towards d by t (0: c, 1: d).
Colour mix(Colour c, Colour d, float t);

using Distance = std::function<float(float x, float y)>;

struct Canvas {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> px;  // 4 floats a pixel, premultiplied

    Canvas(int32_t w, int32_t h);
    // Source-over of one premultiplied pixel with coverage.
    void blend(int32_t x, int32_t y, Colour c, float coverage);
    Colour at(int32_t x, int32_t y) const;  // straight
};

// ---- Shapes ------------------------------------------------------------------------------------
Distance circle(float cx, float cy, float r);
// A rectangle from (x0, y0) to (x1, y1) with rounded corners of radius r.
Distance rounded_box(float x0, float y0, float x1, float y1, float r);
// A segment with round caps of half-width hw.
Distance capsule(float ax, float ay, float bx, float by, float hw);
// A closed polygon (points as x, y pairs).
Distance polygon(std::vector<float> points);
// A polyline stroked with round joins and caps.
Distance stroke(std::vector<float> points, float hw);
// The outline of a shape: |d| - hw.
Distance outline(Distance d, float hw);
Distance unite(Distance a, Distance b);
Distance intersect(Distance a, Distance b);
Distance subtract(Distance a, Distance b);
Distance translate(Distance d, float dx, float dy);

// ---- Painting ----------------------------------------------------------------------------------
void fill(Canvas& c, const Distance& d, Colour colour);
// Fills with a colour chosen per pixel row (vertical gradients).
void fill_rows(Canvas& c, const Distance& d, const std::function<Colour(float y)>& colour);
void fill_all(Canvas& c, Colour colour);
void fill_rect(Canvas& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour colour);
// Text (UTF-8) in the program's face at a pixel size, bold or not, horizontally centred on cx
// (or left-aligned at x when centred is false) and vertically centred on cy.
void text(Canvas& c, const std::string& utf8, int32_t size, bool bold, Colour colour, float x,
          float cy, bool centred = true);
// The width of a text as text() would draw it.
int32_t text_width(const std::string& utf8, int32_t size, bool bold);
// Copies src onto dst at (x, y) (source-over).
void paste(Canvas& dst, const Canvas& src, int32_t x, int32_t y);

// Brings the text renderer up (the UI-side pools first); false when no face can be had.
bool text_start();
void text_stop();
