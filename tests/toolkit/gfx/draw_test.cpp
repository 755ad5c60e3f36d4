// The pixel primitives: small drawings compared as pictures ('#' pen, 'o' brush, '.' untouched),
// the lines' walk against a plain step-by-step walk, rounded corners against the ellipse they
// trace, clipping of shapes far outside the surface, gradients and the refusals.
#include "toolkit/gfx/draw.h"
#include "toolkit/toolkit_status.h"

#include "tests/toolkit/support/surfaces.h"

#include "base/memory/pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <tuple>
#include <utility>

namespace {

// Draws lines, boxes, rounded boxes and gradients into small in-memory surfaces and checks which
// pixels changed. A case builds its canvas and pen, calls the drawing function, then reads the
// pixels back either as text, where the shape is small enough to write out, or as a set of
// coordinates, where a property such as distance, closure or convexity is checked. A second,
// plainly written line walk supplies the expected set where thousands of lines are tried. A shape
// whose ink is compared needs a clean canvas, since ink left by an earlier one would be counted
// with it.
constexpr uint32_t kInk = 0xFFFFFFFF;
constexpr uint32_t kFill = 0xFF00C000;
constexpr uint32_t kPaper = 0xFF000000;  // what surface_new starts with

// Each row ends in a newline, so row r of a surface w wide starts at character r * (w + 1);
// HugeShapesAreClippedNotWalked cuts its rows out by that rule.
std::string art(const Surface* s)
{
    return surface_art(s, {{kInk, '#'}, {kFill, 'o'}, {kPaper, '.'}});
}

// The canvas starts as opaque black, a colour that neither the pen nor the brush of these tests
// uses, so a pixel in kInk or kFill must come from the call under test.
SurfacePtr paper(int32_t w, int32_t h)
{
    return SurfacePtr(surface_new(w, h, 32, PIXEL_ARGB8888));
}

// Returned by value because the drawing calls take a pointer: a caller keeps its own copy in a
// local, which matters since a rounded box with a brush changes the pen's colour.
Pen pen(int32_t width, int32_t style = PEN_SOLID)
{
    return Pen{kInk, style, width};
}

// Coordinates are (x, y) pairs and the set is ordered, so two drawings compare equal exactly when
// the same pixels have the colour, whatever order they were drawn in.
std::set<std::pair<int32_t, int32_t>> inked(const Surface* s, uint32_t colour = kInk)
{
    std::set<std::pair<int32_t, int32_t>> out;
    for (int32_t y = 0; y < s->height; ++y)
        for (int32_t x = 0; x < s->width; ++x)
            if (pixel_colour(s, x, y) == colour)
                out.insert({x, y});
    return out;
}

// The draw member is a plain function pointer, so a lambda in the table can capture nothing and
// builds its own pen and brush. The expected text must have h rows of w characters, each with its
// newline, or the comparison fails even for a right drawing.
struct Picture {
    const char* what;
    int32_t w, h;
    void (*draw)(Surface*);
    const char* expected;
};

// clang-format off
const Picture kPictures[] = {
    {"dotted pen of width 2 from (0, 5) to (6, 5): columns 0, 2, 4 on rows 5 and 6", 8, 8,
     [](Surface* s) { Pen p = pen(2, PEN_DOTTED); (void)surface_draw_line(s, &p, 0, 5, 6, 5); },
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "........\n"
     "#.#.#...\n"
     "#.#.#...\n"
     "........\n"},
    {"(0, 0) to (2, 10): ten steps, the last in column 2, the end point not drawn", 4, 11,
     [](Surface* s) { Pen p = pen(1); (void)surface_draw_line(s, &p, 0, 0, 2, 10); },
     "#...\n"
     "#...\n"
     "#...\n"
     ".#..\n"
     ".#..\n"
     ".#..\n"
     ".#..\n"
     ".#..\n"
     "..#.\n"
     "..#.\n"
     "....\n"},
    {"(5, 5) to (5, 2) runs upward: nothing", 8, 8,
     [](Surface* s) { Pen p = pen(1); (void)surface_draw_line(s, &p, 5, 5, 5, 2); },
     "........\n........\n........\n........\n........\n........\n........\n........\n"},
    {"a vertical line of width 3 grows to the right", 6, 4,
     [](Surface* s) { Pen p = pen(3); (void)surface_draw_line(s, &p, 1, 1, 1, 3); },
     "......\n"
     ".###..\n"
     ".###..\n"
     "......\n"},
    {"right to left along x, the end point (0, 2) not drawn", 7, 3,
     [](Surface* s) { Pen p = pen(1); (void)surface_draw_line(s, &p, 6, 0, 0, 2); },
     ".....##\n"
     "..###..\n"
     ".#.....\n"},
    {"4 x 3 box with a brush: the ten border pixels and the two inside", 6, 5,
     [](Surface* s) {
         // The box covers x 1 to 4 and y 1 to 3: two rows of 4 and two single side pixels make the
         // border of 10, which leaves (2, 2) and (3, 2) for the brush.
         Pen p = pen(1);
         Brush b{kFill, BRUSH_SOLID, nullptr};
         (void)surface_draw_rect(s, &b, &p, 1, 1, 4, 3);
     },
     "......\n"
     ".####.\n"
     ".#oo#.\n"
     ".####.\n"
     "......\n"},
    {"10 x 2 box is the line from (x, y) to (x + 10, y + 2), unfilled", 12, 4,
     [](Surface* s) {
         // With a height of 2 the top and bottom rows would leave no inside. The sloped line drawn
         // instead puts 3, 5 and 2 pixels on rows 0, 1 and 2, ten steps in all.
         Pen p = pen(1);
         // A brush is passed on purpose: the picture has no 'o', which shows that the brush is
         // ignored for a box this thin.
         Brush b{kFill, BRUSH_SOLID, nullptr};
         (void)surface_draw_rect(s, &b, &p, 0, 0, 10, 2);
     },
     "###.........\n"
     "...#####....\n"
     "........##..\n"
     "............\n"},
    {"dotted box outline: each edge's dots start at its own corner", 5, 4,
     [](Surface* s) { Pen p = pen(1, PEN_DOTTED); (void)surface_draw_rect(s, nullptr, &p, 0, 0, 5, 4); },
     "#.#.#\n"
     "#....\n"
     "....#\n"
     "#.#.#\n"},
    {"box outline stays one pixel wide with a wide pen", 9, 8,
     [](Surface* s) { Pen p = pen(3); (void)surface_draw_rect(s, nullptr, &p, 1, 0, 7, 8); },
     ".#######.\n"
     ".#.....#.\n"
     ".#.....#.\n"
     ".#.....#.\n"
     ".#.....#.\n"
     ".#.....#.\n"
     ".#.....#.\n"
     ".#######.\n"},
    {"fill clipped to the surface", 4, 3,
     [](Surface* s) { Rect r{-5, 1, 2, 99}; (void)surface_fill_rect(s, kFill, &r); },
     "....\n"
     "oo..\n"
     "oo..\n"},
};
// clang-format on

TEST(Draw, Pictures)
{
    for (const Picture& c : kPictures) {
        // The canvas takes its size from the case, so a picture in the table also fixes how much
        // room around the shape must stay untouched.
        SurfacePtr s = paper(c.w, c.h);
        c.draw(s.get());
        EXPECT_EQ(art(s.get()), c.expected) << c.what;
    }
}

// The step-by-step walk as written: dx (or dy) steps from (x0, y0), one pixel each.
std::set<std::pair<int32_t, int32_t>> reference_walk(int64_t x0, int64_t y0, int64_t x1,
                                                     int64_t y1, int32_t w, int32_t h)
{
    std::set<std::pair<int32_t, int32_t>> out;
    // The distances are taken in 64 bits because two int32 coordinates can lie up to 2^32 - 1
    // apart, and the error term doubles that.
    int64_t dx = std::llabs(x1 - x0);
    int64_t dy = std::llabs(y1 - y0);
    int64_t sx = x1 > x0 ? 1 : -1;
    int64_t sy = y1 > y0 ? 1 : -1;
    int64_t x = x0;
    int64_t y = y0;
    // Clipping is done pixel by pixel while the walk itself still takes each step from the real
    // start. That is slow but leaves no shortcut that could hide an error shared with the code
    // under test.
    auto put = [&] {
        if (x >= 0 && x < w && y >= 0 && y < h)
            out.insert({int32_t(x), int32_t(y)});
    };
    if (dx > dy) {
        // The pixel is put before the step and k stops at dx - 1, so the end point is left out.
        // From (6, 0) to (0, 2) e runs -2, 2: two pixels on row 0, then 2 - 12 + 4 = -6, -2, 2:
        // three on row 1, and the sixth step puts (1, 2).
        for (int64_t e = 2 * dy - dx, k = 0; k < dx; ++k, e += 2 * dy, x += sx) {
            put();
            // A tie, e equal to 0, already moves to the next row; with > here, lines passing
            // exactly halfway between two pixels would differ from the drawn ones.
            if (e >= 0) {
                y += sy;
                e -= 2 * dx;
            }
        }
    } else {
        // Steep lines and exact diagonals come here, as dx > dy is false for equal distances. From
        // (0, 0) to (2, 10) e starts at 4 - 10 = -6 and reaches 2 at the third pixel, so column 0
        // gets 3 pixels, column 1 gets 5 and column 2 the last 2.
        for (int64_t e = 2 * dx - dy, k = 0; k < dy; ++k, e += 2 * dx, y += sy) {
            put();
            if (e >= 0) {
                x += sx;
                e -= 2 * dy;
            }
        }
    }
    return out;
}

// The walk starts at the first step that can reach the surface; the pixels must be those of the
// walk from the real start.
TEST(Draw, SlopedLinesMatchTheStepByStepWalk)
{
    // The fixed seed makes a failing line come up again on the next run with the same standard
    // library.
    std::mt19937 rng(41);
    std::uniform_int_distribution<int32_t> near(-3000, 3000);
    const int32_t w = 40;
    const int32_t h = 30;
    for (int i = 0; i < 3000; ++i) {
        // The start lies up to 3000 pixels out, while % keeps the sign and puts the end within -59
        // to 59 across and -49 to 49 down, close to the 40 x 30 surface. Many lines therefore
        // enter the surface in the middle of their walk, where a wrongly computed error term would
        // shift them.
        int32_t x0 = near(rng), y0 = near(rng) / 4, x1 = near(rng) % 60, y1 = near(rng) % 50;
        // Swapping the axes on odd rounds turns the mostly flat lines into mostly steep ones, so
        // that both branches of the walk are exercised.
        if (i % 2)
            std::swap(x0, y0), std::swap(x1, y1);
        // Level and upright lines follow other rules, such as drawing nothing when they run
        // upward, which the reference walk does not copy.
        if (x0 == x1 || y0 == y1)
            continue;
        SurfacePtr s = paper(w, h);
        Pen p = pen(1);
        ASSERT_EQ(surface_draw_line(s.get(), &p, x0, y0, x1, y1), TK_OK);
        ASSERT_EQ(inked(s.get()), reference_walk(x0, y0, x1, y1, w, h))
            << "(" << x0 << ", " << y0 << ") to (" << x1 << ", " << y1 << ")";
    }
}

// Shapes spanning the whole int32 range take no longer than ones that fit.
TEST(Draw, HugeShapesAreClippedNotWalked)
{
    // From INT32_MIN to INT32_MAX is 2^32 - 1 steps, more than an int32 holds, so these calls also
    // catch distances computed in 32 bits.
    const int32_t lo = INT32_MIN;
    const int32_t hi = INT32_MAX;
    SurfacePtr s = paper(16, 12);
    Pen p = pen(1);
    Pen dotted = pen(2, PEN_DOTTED);
    ASSERT_EQ(surface_draw_line(s.get(), &p, lo, lo, hi, hi), TK_OK);  // the diagonal x = y
    for (int32_t i = 0; i < 12; ++i)
        EXPECT_EQ(pixel_colour(s.get(), i, i), kInk) << i;
    // The loop found the 12 diagonal pixels; the count shows that there are no others.
    EXPECT_EQ(inked(s.get()).size(), 12u);

    s = paper(16, 12);
    ASSERT_EQ(surface_draw_line(s.get(), &dotted, lo, 3, hi, 3), TK_OK);
    // Step i = x - INT32_MIN, even exactly where x is even.
    EXPECT_EQ(art(s.get()).substr(3 * 17, 2 * 17), "#.#.#.#.#.#.#.#.\n#.#.#.#.#.#.#.#.\n");

    s = paper(16, 12);
    // The edges lie near -2^30 and 2^30, so the surface is deep inside the box and, with no brush,
    // must stay untouched.
    ASSERT_EQ(surface_draw_rect(s.get(), nullptr, &p, lo / 2, lo / 2, hi, hi), TK_OK);
    EXPECT_TRUE(inked(s.get()).empty());
    // INT32_MIN + INT32_MAX is -1, so this box and the next end before pixel (0, 0). Only the
    // return code is checked: a shape wholly off the surface is a success.
    ASSERT_EQ(surface_fill_gradient(s.get(), lo, lo, hi, hi, 0xFF000000, 0xFFFFFFFF), TK_OK);
    ASSERT_EQ(surface_draw_round_rect(s.get(), nullptr, &p, lo, lo, hi, hi, 300, 300), TK_OK);
}

// Every pixel of a corner of the outline lies on the quarter ellipse of its radii (within a
// pixel), and the corner is one 8-connected path from the top (or bottom) side to the left (or
// right) side.
TEST(Draw, RoundedCornersFollowTheirEllipse)
{
    const int32_t x = 3, y = 2, w = 52, h = 40;
    // The list holds a circle, flat and tall ellipses, the smallest radius, and corners with one
    // radius of 0. The first element names the pair type that the braced ones take.
    for (auto [a, b] : {std::pair{6, 6}, {10, 4}, {3, 12}, {1, 1}, {20, 15}, {7, 0}, {0, 5}}) {
        SurfacePtr s = paper(60, 46);
        Pen p = pen(1);
        ASSERT_EQ(surface_draw_round_rect(s.get(), nullptr, &p, x, y, w, h, a, b), TK_OK);
        std::set<std::pair<int32_t, int32_t>> all = inked(s.get());
        // The top-left and bottom-right corners (the walk's own two quadrants, the others mirror
        // them one pixel narrower on the right).
        struct Corner {
            double cx, cy;  // centre
            int32_t x0, x1, y0, y1;  // box of the corner's pixels, inclusive
        };
        // The boxes reach x + w and y + h inclusive, one past the nominal size. With radii 6 and 6
        // the centres are (9, 8) and (49, 36), and the second box runs to (55, 42).
        const Corner corners[] = {
            {double(x + a), double(y + b), x, x + a, y, y + b},
            {double(x + w - a), double(y + h - b), x + w - a, x + w, y + h - b, y + h},
        };
        for (const Corner& c : corners) {
            std::set<std::pair<int32_t, int32_t>> arc;
            for (auto [px, py] : all)
                if (px >= c.x0 && px <= c.x1 && py >= c.y0 && py <= c.y1)
                    arc.insert({px, py});
            ASSERT_FALSE(arc.empty()) << a << " " << b;
            for (auto [px, py] : arc) {
                // A radius of 0 gives no ellipse to measure against and would divide by zero
                // below; such a corner is still tested for being connected.
                if (a == 0 || b == 0)
                    continue;
                // Distance from the ellipse along the normal, in pixels: |F| / |grad F|.
                double u = (px - c.cx) / a, v = (py - c.cy) / b;
                // f is 0 on the ellipse, and dividing by the gradient turns it into roughly
                // pixels. With radii 6 and 6, a pixel 7 from the centre gives f = 49/36 - 1 = 0.36
                // and grad = 0.39, so 0.93, just inside the limit.
                double f = u * u + v * v - 1;
                double grad = 2 * std::sqrt(u * u / (a * a) + v * v / (b * b));
                // At the centre grad is 0 and f is -1; the floor of 1e-9 turns that into a huge
                // distance, so the pixel fails the check instead of dividing by zero.
                EXPECT_LE(std::fabs(f) / std::max(grad, 1e-9), 1.0)
                    << "radii " << a << ", " << b << ": (" << px << ", " << py << ")";
            }
            // Connected: a walk through 8-neighbours reaches every pixel of the arc.
            std::set<std::pair<int32_t, int32_t>> seen{*arc.begin()};
            // A pixel is pushed only when its insertion into seen is new, so the search ends after
            // visiting each one once.
            std::vector<std::pair<int32_t, int32_t>> todo{*arc.begin()};
            while (!todo.empty()) {
                auto [px, py] = todo.back();
                todo.pop_back();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (arc.count({px + dx, py + dy}) && seen.insert({px + dx, py + dy}).second)
                            todo.push_back({px + dx, py + dy});
            }
            // seen holds nothing but arc pixels, so equal sizes mean the search reached the whole
            // arc.
            EXPECT_EQ(seen.size(), arc.size()) << "radii " << a << ", " << b;
        }
    }
}

// An outlined rounded box is closed: nothing inside it leaks out through its outline, whatever
// the radii and the pen.
TEST(Draw, RoundedOutlinesAreClosed)
{
    const int32_t w = 30, h = 22;
    for (int32_t f : {1, 2, 3})
        for (auto [a, b] : {std::pair{6, 6}, {10, 4}, {3, 9}, {1, 1}, {0, 5}, {7, 0}, {15, 11}}) {
            SurfacePtr s = paper(w + 6, h + 6);
            Pen p = pen(f);
            ASSERT_EQ(surface_draw_round_rect(s.get(), nullptr, &p, 3, 3, w, h, a, b), TK_OK);
            std::set<std::pair<int32_t, int32_t>> wall = inked(s.get());
            // The search starts at the middle of the box, (18, 14), which the outline must leave
            // clear even with the largest radii, 15 and 11.
            std::set<std::pair<int32_t, int32_t>> seen{{3 + w / 2, 3 + h / 2}};
            std::vector<std::pair<int32_t, int32_t>> todo{{3 + w / 2, 3 + h / 2}};
            bool leaked = false;
            while (!todo.empty() && !leaked) {
                auto [x, y] = todo.back();
                todo.pop_back();
                // Only the four direct neighbours are followed. An outline whose pixels touch just
                // at their corners is closed to such a search, while one with diagonal moves would
                // slip through it.
                for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    std::pair<int32_t, int32_t> n{x + dx, y + dy};
                    if (wall.count(n) || !seen.insert(n).second)
                        continue;
                    leaked = n.first <= 0 || n.second <= 0 || n.first >= s->width - 1 ||
                             n.second >= s->height - 1;
                    todo.push_back(n);
                }
            }
            EXPECT_FALSE(leaked) << "pen " << f << ", radii " << a << ", " << b << "\n"
                                 << art(s.get());
        }
}

// A filled rounded box is convex: each row one run, the runs widening to the middle band and
// narrowing after it, all in the brush's colour, which the pen keeps.
TEST(Draw, FilledRoundedBoxIsConvexInTheBrushColour)
{
    for (auto [a, b, f] : {std::tuple{6, 6, 1}, {10, 4, 1}, {3, 9, 2}, {12, 12, 1}}) {
        SurfacePtr s = paper(40, 36);
        Pen p = pen(f);
        Brush brush{kFill, BRUSH_SOLID, nullptr};
        ASSERT_EQ(surface_draw_round_rect(s.get(), &brush, &p, 4, 3, 30, 28, a, b), TK_OK);
        // The call wrote the brush's colour into the caller's pen, so a pen used again after a
        // filled rounded box has to be given its own colour back first.
        EXPECT_EQ(p.colour, kFill);
        EXPECT_TRUE(inked(s.get(), kInk).empty());
        int32_t widest = 0;
        int32_t previous = 0;
        bool narrowing = false;
        for (int32_t row = 0; row < s->height; ++row) {
            // Columns are collected from left to right, so last - first + 1 equals their count
            // only when the row is a single run.
            std::vector<int32_t> xs;
            for (int32_t col = 0; col < s->width; ++col)
                if (pixel_colour(s.get(), col, row) == kFill)
                    xs.push_back(col);
            if (xs.empty())
                continue;
            int32_t width = int32_t(xs.size());
            EXPECT_EQ(xs.back() - xs.front() + 1, width) << "row " << row << " has a gap";
            // Equal widths change nothing, which allows the straight middle band. Once a row is
            // narrower the flag stays set: widths 10, 14, 14, 12 pass, but another 14 after them
            // fails.
            if (width < previous)
                narrowing = true;
            else
                EXPECT_FALSE(narrowing && width > previous) << "row " << row << " widens again";
            previous = width;
            widest = std::max(widest, width);
        }
        // This is a lower bound: the middle band must be at least the box's width of 30.
        EXPECT_GE(widest, 30);
    }
}

TEST(Draw, GradientRowsStopOneStepShort)
{
    SurfacePtr s = paper(3, 4);
    ASSERT_EQ(surface_fill_gradient(s.get(), 0, 0, 3, 4, 0xFF000000, 0xFF0000FF), TK_OK);
    // Blue is 0, 63, 127 and 191 on the four rows. The fraction is row / height, so the end colour
    // 255 would belong to row 4, which is not drawn.
    for (int32_t row = 0; row < 4; ++row)
        for (int32_t col = 0; col < 3; ++col)
            EXPECT_EQ(pixel_colour(s.get(), col, row), 0xFF000000u | uint32_t(255 * row / 4));
    // Falling channels truncate towards zero too; alpha is always 0xFF.
    ASSERT_EQ(surface_fill_gradient(s.get(), 0, 0, 3, 3, 0x00C86432, 0x00000000), TK_OK);
    // The channels 134, 67 and 34 are 0x86, 0x43 and 0x22. Rounding the falling steps down instead
    // of towards zero would give 200 - 67 = 133 for red.
    EXPECT_EQ(pixel_colour(s.get(), 0, 1), 0xFF864322u);  // 200 - 66, 100 - 33, 50 - 16
}

TEST(Draw, ColoursAreConvertedToTheSurfaceLayout)
{
    SurfacePtr s(surface_new(2, 1, 16, PIXEL_RGB565));
    Pen p{0xFFFF8040, PEN_SOLID, 1};
    ASSERT_EQ(surface_draw_line(s.get(), &p, 0, 0, 2, 0), TK_OK);
    // Red 31, green 32 and blue 8 pack to 0xFC08. Pixel 1 is the last one drawn, as the line stops
    // before its end point 2.
    EXPECT_EQ(pixel_value(s.get(), 1, 0), (0xFFu >> 3) << 11 | (0x80u >> 2) << 5 | 0x40u >> 3);
}

TEST(Draw, Refusals)
{
    SurfacePtr s = paper(4, 4);
    Pen p = pen(1);
    Brush b{kFill, BRUSH_SOLID, nullptr};
    EXPECT_EQ(surface_draw_line(nullptr, &p, 0, 0, 1, 1), TK_FAILED);
    EXPECT_EQ(surface_draw_line(s.get(), nullptr, 0, 0, 1, 1), TK_FAILED);
    EXPECT_EQ(surface_draw_rect(s.get(), &b, &p, 0, 0, -1, 3), TK_FAILED);
    // A brush does not replace the pen: without a pen a box is refused even though it could be
    // filled.
    EXPECT_EQ(surface_draw_rect(s.get(), &b, nullptr, 0, 0, 3, 3), TK_FAILED);
    EXPECT_EQ(surface_draw_round_rect(s.get(), &b, nullptr, 0, 0, 3, 3, 1, 1), TK_FAILED);
    EXPECT_EQ(surface_draw_round_rect(s.get(), nullptr, &p, 0, 0, 3, 3, -1, 1), TK_FAILED);
    EXPECT_EQ(surface_draw_round_rect(s.get(), nullptr, &p, 0, 0, 3, 3, 1, 40000), TK_FAILED);
    EXPECT_EQ(surface_fill_gradient(nullptr, 0, 0, 1, 1, 0, 0), TK_FAILED);
    // Unlike the other calls here, a fill without a surface reports success.
    EXPECT_EQ(surface_fill_rect(nullptr, kFill, nullptr), TK_OK);
    // The right edge, -2, is short of the surface's left edge, so there is a gap and the fill
    // fails; the next Rect shares an edge with the surface and succeeds with nothing drawn.
    Rect left_of{-9, 0, -2, 4};
    EXPECT_EQ(surface_fill_rect(s.get(), kFill, &left_of), TK_FAILED);
    Rect touching{4, 0, 9, 4};  // clips to zero width: fine, nothing drawn
    EXPECT_EQ(surface_fill_rect(s.get(), kFill, &touching), TK_OK);
    EXPECT_TRUE(inked(s.get(), kFill).empty());
    // A null Rect stands for the whole surface, hence 4 x 4 = 16 pixels.
    ASSERT_EQ(surface_fill_rect(s.get(), kFill, nullptr), TK_OK);
    EXPECT_EQ(inked(s.get(), kFill).size(), 16u);
}

TEST(Draw, PensAndBrushes)
{
    Pen* p = gfx_pen_create(0xFF112233, 2, PEN_DOTTED);
    Brush* b = gfx_brush_create(0xFF445566, BRUSH_SOLID, nullptr);
    ASSERT_TRUE(p && b);
    EXPECT_EQ(p->width, 2);
    EXPECT_EQ(p->style, PEN_DOTTED);
    gfx_pen_set_color(p, 0xFFABCDEF);
    // The pen's colour setter takes a brush as well.
    gfx_pen_set_color(b, 0xFF010203);
    EXPECT_EQ(p->colour, 0xFFABCDEFu);
    EXPECT_EQ(b->colour, 0xFF010203u);
    (void)ui_pool_free(p);
    gfx_brush_free(b);
    // Freeing a null brush must be harmless, so callers need no test of their own.
    gfx_brush_free(nullptr);
}

}  // namespace
