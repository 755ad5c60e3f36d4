/*
 * Builds the icons out of the canvas's distance shapes, with positions and sizes given as
 * fractions of the box side s, so that one description serves every size. Line thickness comes
 * from glyph_half_width, which has a lower limit and therefore stops shrinking with the box. Most
 * glyphs unite their parts into one shape and fill it once; filling overlapping parts separately
 * would darken the overlap when the colour is translucent. Nothing is kept between calls: each
 * glyph blends straight onto the canvas it is given.
 */
#include "app/programs/skins/glyphs.h"

#include <algorithm>
#include <cmath>

float glyph_half_width(float s)
{
    return std::max(0.75f, s / 20.f);
}

// The shaft ends just above the point of the arrowhead so that the two merge, and the tray is an
// open stroke with no top edge.
void glyph_download(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance arrow = unite(capsule(cx, cy - 0.36f * s, cx, cy + 0.1f * s, hw),
                           stroke({cx - 0.2f * s, cy - 0.08f * s, cx, cy + 0.12f * s,
                                   cx + 0.2f * s, cy - 0.08f * s},
                                  hw));
    Distance tray = stroke({cx - 0.34f * s, cy + 0.16f * s, cx - 0.34f * s, cy + 0.34f * s,
                            cx + 0.34f * s, cy + 0.34f * s, cx + 0.34f * s, cy + 0.16f * s},
                           hw);
    fill(c, unite(arrow, tray), colour);
}

// Three points make the tick: the short arm down to the low point left of the centre, then the
// long arm up to the right. It is drawn 15% heavier than the other line icons.
void glyph_check(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s) * 1.15f;
    fill(c,
         stroke({cx - 0.32f * s, cy + 0.02f * s, cx - 0.1f * s, cy + 0.24f * s, cx + 0.34f * s,
                 cy - 0.24f * s},
                hw),
         colour);
}

// The ring sits up and left of the centre to leave room for the handle. Its line crosses the
// diagonal at about 0.093 * s from the centre (-0.07 + 0.23 * 0.707), and the handle starts at
// 0.11 * s, near enough for its round cap to join the ring.
void glyph_magnifier(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance ring = outline(circle(cx - 0.07f * s, cy - 0.07f * s, 0.23f * s), hw);
    Distance handle = capsule(cx + 0.11f * s, cy + 0.11f * s, cx + 0.33f * s, cy + 0.33f * s,
                              hw * 1.25f);
    fill(c, unite(ring, handle), colour);
}

void glyph_gear(Canvas& c, float cx, float cy, float s, Colour colour)
{
    // The teeth are capsules every 45 degrees. They start at 0.2 * s, inside the disc of 0.25 * s,
    // so no gap can open, and with their caps reach 0.4 * s from the centre.
    Distance body = circle(cx, cy, 0.25f * s);
    for (int i = 0; i < 8; ++i) {
        float a = float(i) * 3.14159265f / 4.f;
        float ca = std::cos(a), sa = std::sin(a);
        body = unite(body, capsule(cx + 0.2f * s * ca, cy + 0.2f * s * sa, cx + 0.33f * s * ca,
                                   cy + 0.33f * s * sa, 0.07f * s));
    }
    // The hole is cut last, after the teeth are joined, so that nothing added to the body can
    // cover it.
    fill(c, subtract(body, circle(cx, cy, 0.1f * s)), colour);
}

void glyph_person(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance head = outline(circle(cx, cy - 0.15f * s, 0.15f * s), hw);
    // With a width and height of 0.6 * s and a radius of 0.3 * s this box is in fact a circle,
    // centred 0.4 * s below cy.
    Distance body = outline(rounded_box(cx - 0.3f * s, cy + 0.1f * s, cx + 0.3f * s,
                                        cy + 0.7f * s, 0.3f * s),
                            hw);
    // Keeps only what lies above cy + 0.36 * s, which leaves the upper arc as shoulders. Since the
    // body is outlined before it is cut, no line closes it at the bottom.
    Distance cut = rounded_box(cx - s, cy - s, cx + s, cy + 0.36f * s, 0);
    fill(c, unite(head, intersect(body, cut)), colour);
}

// The head ends at cy + 0.03 * s and the body begins at cy + 0.1 * s, so a gap separates them.
// Here the body is solid, and the second box gives it a flat base at cy + 0.4 * s.
void glyph_person_filled(Canvas& c, float cx, float cy, float s, Colour colour)
{
    Distance head = circle(cx, cy - 0.14f * s, 0.17f * s);
    Distance body = intersect(rounded_box(cx - 0.33f * s, cy + 0.1f * s, cx + 0.33f * s,
                                          cy + 0.8f * s, 0.33f * s),
                              rounded_box(cx - s, cy - s, cx + s, cy + 0.4f * s, 0));
    fill(c, unite(head, body), colour);
}

// The two puffs and the base are united before the outline is taken. Outlining each first would
// leave their arcs visible inside the cloud.
void glyph_cloud(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance shape = unite(unite(circle(cx - 0.15f * s, cy + 0.04f * s, 0.17f * s),
                                 circle(cx + 0.07f * s, cy - 0.06f * s, 0.23f * s)),
                           rounded_box(cx - 0.36f * s, cy + 0.0f * s, cx + 0.38f * s,
                                       cy + 0.24f * s, 0.12f * s));
    fill(c, outline(shape, hw), colour);
}

// The stem stands 0.01 * s inside the right edge of the head, so both overlap, and the flag starts
// exactly at the top of the stem.
void glyph_note(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance head = circle(cx - 0.12f * s, cy + 0.22f * s, 0.12f * s);
    Distance stem = capsule(cx - 0.01f * s, cy + 0.2f * s, cx - 0.01f * s, cy - 0.32f * s, hw);
    Distance flag = stroke({cx - 0.01f * s, cy - 0.32f * s, cx + 0.22f * s, cy - 0.22f * s,
                            cx + 0.22f * s, cy - 0.06f * s},
                           hw);
    fill(c, unite(unite(head, stem), flag), colour);
}

namespace {

// A triangle pointing right with rounded corners.
Distance triangle(float cx, float cy, float s)
{
    // Taking r off the distance below moves the edge outwards by that much and rounds the corners.
    // For s = 50 the shape grows 2 pixels past its points on every side, which callers must allow
    // for when fitting it in a frame.
    float r = s * 0.04f;
    Distance t = polygon({cx - 0.18f * s, cy - 0.26f * s, cx + 0.28f * s, cy, cx - 0.18f * s,
                          cy + 0.26f * s});
    return [t, r](float x, float y) { return t(x, y) - r; };
}

}  // namespace

// The triangle's centroid lies about 0.027 * s left of its nominal centre; the shift of 0.03 * s
// brings it back so the icon looks centred.
void glyph_play(Canvas& c, float cx, float cy, float s, Colour colour)
{
    fill(c, triangle(cx + 0.03f * s, cy, s), colour);
}

// Scaled to 0.62, the triangle reaches about 0.24 * s to the right of the centre including its
// rounding, well within the ring of radius 0.38 * s.
void glyph_play_circle(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    fill(c, unite(outline(circle(cx, cy, 0.38f * s), hw), triangle(cx + 0.04f * s, cy, 0.62f * s)),
         colour);
}

void glyph_pause(Canvas& c, float cx, float cy, float s, Colour colour)
{
    // gap is half the space between the bars: they stand 0.14 * s apart and the whole icon is 0.44
    // * s wide.
    float w = 0.15f * s, gap = 0.07f * s;
    fill(c,
         unite(rounded_box(cx - gap - w, cy - 0.26f * s, cx - gap, cy + 0.26f * s, w * 0.3f),
               rounded_box(cx + gap, cy - 0.26f * s, cx + gap + w, cy + 0.26f * s, w * 0.3f)),
         colour);
}

void glyph_skip(Canvas& c, float cx, float cy, float s, bool forward, Colour colour)
{
    // Mirrors the icon by flipping the sign of every horizontal offset.
    float d = forward ? 1.f : -1.f;
    Distance t = polygon({cx - d * 0.22f * s, cy - 0.24f * s, cx + d * 0.16f * s, cy,
                          cx - d * 0.22f * s, cy + 0.24f * s});
    // rounded_box needs its left edge first, and mirroring swaps the two. With cx = 0 and s = 100,
    // going back gives -17 and -27, which min and max put in order as -27 to -17.
    Distance bar = rounded_box(std::min(cx + d * 0.17f * s, cx + d * 0.27f * s), cy - 0.24f * s,
                               std::max(cx + d * 0.17f * s, cx + d * 0.27f * s), cy + 0.24f * s,
                               0.03f * s);
    fill(c, unite([t](float x, float y) { return t(x, y) - 0.02f; }, bar), colour);
}

void glyph_speaker(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance box = polygon({cx - 0.34f * s, cy - 0.1f * s, cx - 0.16f * s, cy - 0.1f * s,
                            cx + 0.02f * s, cy - 0.28f * s, cx + 0.02f * s, cy + 0.28f * s,
                            cx - 0.16f * s, cy + 0.1f * s, cx - 0.34f * s, cy + 0.1f * s});
    // Cuts both wave circles to the part right of cx + 0.1 * s, leaving arcs that open away from
    // the speaker, whose front edge is at cx + 0.02 * s.
    Distance right = rounded_box(cx + 0.1f * s, cy - s, cx + s, cy + s, 0);
    Distance waves = intersect(unite(outline(circle(cx + 0.02f * s, cy, 0.18f * s), hw),
                                     outline(circle(cx + 0.02f * s, cy, 0.34f * s), hw)),
                               right);
    fill(c, unite(box, waves), colour);
}

void glyph_grid(Canvas& c, float cx, float cy, float s, Colour colour)
{
    // g is half the gap and q half a cell: cells are 0.3 * s wide with 0.12 * s between them, so
    // the grid spans 0.72 * s.
    float g = 0.06f * s, q = 0.15f * s, r = 0.05f * s;
    Distance cells = rounded_box(cx - g - 2 * q, cy - g - 2 * q, cx - g, cy - g, r);
    cells = unite(cells, rounded_box(cx + g, cy - g - 2 * q, cx + g + 2 * q, cy - g, r));
    cells = unite(cells, rounded_box(cx - g - 2 * q, cy + g, cx - g, cy + g + 2 * q, r));
    cells = unite(cells, rounded_box(cx + g, cy + g, cx + g + 2 * q, cy + g + 2 * q, r));
    fill(c, cells, colour);
}

void glyph_film(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    Distance frame = outline(rounded_box(cx - 0.34f * s, cy - 0.26f * s, cx + 0.34f * s,
                                         cy + 0.26f * s, 0.07f * s),
                             hw);
    fill(c, unite(frame, triangle(cx + 0.03f * s, cy, 0.56f * s)), colour);
}

// Draws the plain page first and adds two text lines in a second fill. Both lines lie below the
// fold and stop 0.1 * s short of the page's side edges, so a change to the page's width in
// glyph_page must be matched here.
void glyph_document(Canvas& c, float cx, float cy, float s, Colour colour)
{
    glyph_page(c, cx, cy, s, colour);
    float hw = glyph_half_width(s);
    float l = cx - 0.25f * s, r = cx + 0.25f * s;
    fill(c,
         unite(capsule(l + 0.1f * s, cy, r - 0.1f * s, cy, hw * 0.8f),
               capsule(l + 0.1f * s, cy + 0.16f * s, r - 0.1f * s, cy + 0.16f * s, hw * 0.8f)),
         colour);
}

void glyph_page(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    float l = cx - 0.25f * s, r = cx + 0.25f * s, t = cy - 0.34f * s, b = cy + 0.34f * s;
    float f = 0.16f * s;
    // Goes round the sheet but slants across the top right corner. The first point is repeated at
    // the end because stroke leaves its line open.
    Distance page = stroke({l, t, r - f, t, r, t + f, r, b, l, b, l, t}, hw);
    // Adds the two inner sides of the turned corner; the slanted side is already part of the
    // page's line.
    Distance fold = stroke({r - f, t, r - f, t + f, r, t + f}, hw * 0.8f);
    fill(c, unite(page, fold), colour);
}

void glyph_picture(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    float l = cx - 0.36f * s, r = cx + 0.36f * s, t = cy - 0.28f * s, b = cy + 0.28f * s;
    Distance frame = outline(rounded_box(l, t, r, b, 0.06f * s), hw);
    // The ridge runs down to both bottom corners, so it is clipped to the frame's own rounded box;
    // otherwise its square corners would stick out past the rounding.
    Distance hill = intersect(polygon({l, b, cx - 0.08f * s, cy - 0.06f * s, cx + 0.14f * s, cy + 0.12f * s,
                                       cx + 0.24f * s, cy + 0.02f * s, r, b}),
                              rounded_box(l, t, r, b, 0.06f * s));
    Distance sun = circle(cx + 0.17f * s, cy - 0.12f * s, 0.07f * s);
    fill(c, unite(unite(frame, hill), sun), colour);
}

void glyph_archive(Canvas& c, float cx, float cy, float s, Colour colour)
{
    float hw = glyph_half_width(s);
    float l = cx - 0.3f * s, r = cx + 0.3f * s, t = cy - 0.34f * s, b = cy + 0.34f * s;
    Distance box = outline(rounded_box(l, t, r, b, 0.06f * s), hw);
    // The zip's teeth: short bars left and right of the middle, in turn, down to the pull.
    Distance teeth = capsule(cx - 0.07f * s, t + 0.1f * s, cx, t + 0.1f * s, hw * 0.8f);
    // The first tooth, on the left, is made above; these three follow at steps of 0.1 * s, odd
    // ones to the right and even ones to the left. The last lies at cy + 0.06 * s, just above the
    // pull, so a further tooth would run into it.
    for (int i = 1; i < 4; ++i) {
        float y = t + 0.1f * s + float(i) * 0.1f * s;
        float from = i % 2 ? cx : cx - 0.07f * s;
        teeth = unite(teeth, capsule(from, y, from + 0.07f * s, y, hw * 0.8f));
    }
    Distance pull = outline(rounded_box(cx - 0.08f * s, cy + 0.1f * s, cx + 0.08f * s, cy + 0.26f * s, 0.03f * s),
                            hw * 0.8f);
    fill(c, unite(unite(box, teeth), pull), colour);
}

void glyph_chevron(Canvas& c, float cx, float cy, float s, char direction, Colour colour)
{
    float hw = glyph_half_width(s) * 1.1f;
    float a = 0.14f * s, b = 0.28f * s;
    std::vector<float> points;
    switch (direction) {
    case 'l':
        points = {cx + a * 0.7f, cy - b, cx - a, cy, cx + a * 0.7f, cy + b};
        break;
    case 'r':
        points = {cx - a * 0.7f, cy - b, cx + a, cy, cx - a * 0.7f, cy + b};
        break;
    // Every direction other than 'l' and 'r' points down.
    default:
        points = {cx - b, cy - a * 0.7f, cx, cy + a, cx + b, cy - a * 0.7f};
        break;
    }
    fill(c, stroke(points, hw), colour);
}

// Here x and y are the top left corner, not the centre as for the other glyphs.
void glyph_app_mark(Canvas& c, float x, float y, float side)
{
    Colour top = mix(rgb(palette::kRunning), rgb(palette::kPrimary), 0.35f);
    Colour bottom = rgb(palette::kPrimary);
    // fill_rows passes canvas rows, so y is taken off to run the gradient from 0 at the square's
    // top to 1 at its bottom. mix does not clamp, but rows well outside the square have no
    // coverage.
    fill_rows(c, rounded_box(x, y, x + side, y + side, side * 0.24f),
              [=](float row) { return mix(top, bottom, (row - y) / side); });
    glyph_download(c, x + side / 2, y + side / 2, side * 0.62f, rgb(0xFFFFFF));
}
