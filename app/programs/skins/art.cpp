/*
 * Draws a skin's pictures from shapes, glyphs and text, and also makes a chime and the markup of a
 * home page. slot_art, class_files and member_files hand out draw functions rather than finished
 * pictures, so a picture is painted when its function is called. Such a function takes its pixel
 * size from a layout rectangle, the scale k or fixed numbers, gets a canvas from blank, paints its
 * layers in order and returns the Picture. Bars that stretch go through bar, three_part and slice,
 * which paint the whole bar and cut one of its three pieces out. No state is kept between calls:
 * the tables are constant, so the order of calls does not matter.
 */
#include "app/programs/skins/art.h"

#include "app/programs/skins/glyphs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using namespace palette;

const Colour kWhite = rgb(0xFFFFFF);

// The right edge is exclusive, so a rectangle from 10 to 50 is 40 wide. An unset or reversed
// rectangle gives zero or a negative number, which blank and empty both cope with.
int32_t width_of(const Rect& r)
{
    return r.right - r.left;
}

int32_t height_of(const Rect& r)
{
    return r.bottom - r.top;
}

// True for a rectangle without area, which is how the code below recognises a landscape layout
// that a class does not have.
bool empty(const Rect& r)
{
    return width_of(r) <= 0 || height_of(r) <= 0;
}

// A length of the 240x320 design at the class's scale, at least 1.
int32_t scaled(const ArtContext& x, float v)
{
    // lround takes halves away from zero: 3 at k = 1.5 is 4.5 and becomes 5. The lower bound keeps
    // thin margins and corners from vanishing on small screens: 1 at k = 0.4 rounds to 0 and
    // becomes 1.
    return std::max(1, int32_t(std::lround(v * x.k)));
}

// Sizes below 1 are raised to 1, so an empty layout rectangle gives a one-pixel picture instead of
// a canvas without pixels. The drawing code should therefore read the size back from the canvas,
// not from the rectangle. bpp travels along in the Picture; 32 is used where transparency matters
// and 24 for opaque pictures.
Picture blank(int32_t w, int32_t h, int32_t bpp = 32)
{
    return Picture{Canvas(std::max(w, 1), std::max(h, 1)), bpp};
}

// Columns from..to of a picture drawn whole: the pieces of a three-part bar.
Picture slice(const Canvas& whole, int32_t from, int32_t to, int32_t bpp = 32)
{
    // The column "to" is exclusive. Nothing checks the range against the canvas, so callers must
    // keep 0 <= from <= to <= whole.width.
    Picture piece = blank(to - from, whole.height, bpp);
    for (int32_t y = 0; y < whole.height; ++y)
        for (int32_t x = from; x < to; ++x) {
            // Pixels lie row by row with four floats each: column 3 of row 2 in a canvas 10 wide
            // starts at (2 * 10 + 3) * 4 = 92. The target uses its own width and counts its
            // columns from 0.
            const float* s = &whole.px[(size_t(y) * size_t(whole.width) + size_t(x)) * 4];
            float* d = &piece.canvas.px[(size_t(y) * size_t(piece.canvas.width) + size_t(x - from)) * 4];
            std::copy(s, s + 4, d);
        }
    return piece;
}

// A three-part bar: the whole drawn at left + 1 + right columns, then cut into its pieces
// (which: 0 left, 1 middle, 2 right).
Picture three_part(int32_t left, int32_t right, int32_t height, int32_t which,
                   void (*draw)(Canvas& c, const void* user), const void* user, int32_t bpp = 32)
{
    // With left = 5 and right = 5 the whole has 11 columns: 0-4 are the left piece, 5 the middle
    // and 6-10 the right. Cutting all three from the same drawing makes the borders and curves
    // meet at the joins. The middle is a single column meant to be repeated, so nothing drawn
    // there may vary along the bar.
    Canvas whole(left + 1 + right, height);
    draw(whole, user);
    if (which == 0)
        return slice(whole, 0, left, bpp);
    if (which == 1)
        return slice(whole, left, left + 1, bpp);
    // Any value of which other than 0 and 1 ends here as the right piece.
    return slice(whole, left + 1, left + 1 + right, bpp);
}

// ---- Shell: soft keys, tabs, arrows --------------------------------------------------------------

Picture soft_key(const ArtContext& x, const Rect& place, const char* label, bool pressed)
{
    // The unpressed key is just its label; a pressed one gets a pill behind it, and bold text in
    // the primary colour.
    Picture p = blank(width_of(place), height_of(place));
    Canvas& c = p.canvas;
    float inset = float(scaled(x, 2));
    if (pressed)
        fill(c, rounded_box(inset, inset * 1.5f, float(c.width) - inset, float(c.height) - inset,
                            float(c.height) / 2),
             rgb(kSelected));
    // The pill's top inset is 1.5 times its bottom one, which moves its middle down, and the label
    // follows. At k = 1 the pill runs from 3 to h - 2, so its middle is h / 2 + 0.5, the same
    // height as the text here.
    text(c, label, x.info.font_size_normal, pressed, pressed ? rgb(kPrimary) : rgb(kText),
         float(c.width) / 2, float(c.height) / 2 + float(scaled(x, 1)) / 2);
    return p;
}

// Indexed by the tab number together with kTabLabels: both arrays must keep the same order, and
// tab does not check its index, which has to be 0-4.
void (*const kTabGlyphs[5])(Canvas&, float, float, float, Colour) = {
    glyph_magnifier, glyph_download, glyph_check, glyph_play_circle, glyph_cloud,
};
const char* const kTabLabels[5] = {"搜索", "下载", "完成", "播放", "离线"};

// The portal tab's rectangle gives the size for all five tabs, so their pictures are
// interchangeable in size.
Picture tab(const ArtContext& x, int32_t index, bool selected)
{
    const Rect& r = x.portrait->rc_tab_portal;
    Picture p = blank(width_of(r), height_of(r));
    Canvas& c = p.canvas;
    // The tab bar may be lower than the button: draw inside what shows.
    float shown = float(std::min(height_of(r), height_of(x.portrait->rc_tab_bar)));
    float m = float(scaled(x, 1));
    if (selected)
        fill(c, rounded_box(m, m, float(c.width) - m, shown - m, float(scaled(x, 5))), kWhite);
    Colour ink = selected ? rgb(kPrimary) : rgb(kText2);
    // The shares leave room for the label below the glyph. With 40 visible rows the glyph is 18.4
    // high around row 13.6, thus about 4 to 23, and the label of size 12 is centred at 30.8.
    kTabGlyphs[index](c, float(c.width) / 2, shown * 0.34f, shown * 0.46f, ink);
    // Chinese characters need some pixels to stay legible, hence the floor of 11: 30 visible rows
    // would give 9 and get 11.
    int32_t size = std::max(11, int32_t(std::lround(shown * 0.3f)));
    text(c, kTabLabels[index], size, false, ink, float(c.width) / 2, shown * 0.77f);
    return p;
}

// The direction is passed on to glyph_chevron: 'l' and 'r' here. The disc of the pressed state
// stays half a pixel inside the canvas so that its soft edge is not cut off.
Picture arrow(const ArtContext& x, char direction, bool pressed)
{
    const Rect& r = x.portrait->rc_tab_arrow_left;
    Picture p = blank(width_of(r), height_of(r));
    Canvas& c = p.canvas;
    float s = float(std::min(c.width, c.height));
    if (pressed)
        fill(c, circle(float(c.width) / 2, float(c.height) / 2, s / 2 - 0.5f), rgb(kSelected));
    // The chevron of a 20-pixel arrow scaled to the class (about 0.35 of its size wide), within
    // the arrow's height: the arrows are narrower than that where they share the bar's row with
    // the soft keys.
    float size = std::min({float(c.height), 20 * x.k, float(c.width) / 0.4f}) * 0.8f;
    // For an arrow 6 wide and 20 high at k = 1 the width decides: min(20, 20, 15) * 0.8 = 12, and
    // a chevron of that size is about 4.2 wide, inside the 6 columns.
    glyph_chevron(c, float(c.width) / 2, float(c.height) / 2, size, direction,
                  pressed ? rgb(kPrimary) : rgb(kText2));
    return p;
}

// The line fades out towards both ends: the sine is 0 at the top and bottom and 1 at half the
// height. A box with radius 0 serves as a plain rectangle over the whole canvas.
Picture separator(const ArtContext& x)
{
    const Rect& r = x.portrait->rc_soft_key_separator;
    Picture p = blank(width_of(r), height_of(r));
    float h = float(p.canvas.height);
    fill_rows(p.canvas, rounded_box(0, 0, float(p.canvas.width), h, 0), [h](float y) {
        return with_alpha(rgb(kBorder), std::sin(3.14159265f * y / h));
    });
    return p;
}

// ---- Choices, check marks and buttons --------------------------------------------------------------

Picture radio(const ArtContext& x, bool on)
{
    // The size comes from the scale alone, not from a layout rectangle, and does not fall below 11
    // pixels.
    int32_t s = std::max(11, int32_t(std::lround(14 * x.k)));
    Picture p = blank(s, s);
    // hw is half the ring's stroke. The ring is centred on r - hw so that its outer edge falls on
    // the white disc's edge: at k = 1 the picture is 14 wide, r is 6.5, and the stroke covers the
    // radii 4.5 to 6.5.
    float c0 = float(s) / 2, r = c0 - 0.5f, hw = std::max(0.75f, x.k);
    fill(p.canvas, circle(c0, c0, r), kWhite);
    fill(p.canvas, outline(circle(c0, c0, r - hw), hw), on ? rgb(kPrimary) : rgb(kDisabled));
    if (on)
        fill(p.canvas, circle(c0, c0, r * 0.45f), rgb(kPrimary));
    return p;
}

Picture check_box(const ArtContext& x, bool on)
{
    int32_t s = std::max(11, int32_t(std::lround(13 * x.k)));
    Picture p = blank(s, s);
    float f = float(s), rad = float(scaled(x, 3)), hw = std::max(0.6f, 0.75f * x.k);
    if (on) {
        fill(p.canvas, rounded_box(0, 0, f, f, rad), rgb(kPrimary));
        glyph_check(p.canvas, f / 2, f / 2, f * 0.8f, kWhite);
    } else {
        fill(p.canvas, rounded_box(0, 0, f, f, rad), kWhite);
        // The outline runs hw inside the box, and its corner radius shrinks by the same hw, so its
        // outer edge follows the white box exactly. At k = 1 the radius goes from 3 to 2.25.
        fill(p.canvas, outline(rounded_box(hw, hw, f - hw, f - hw, rad - hw), hw), rgb(kDisabled));
    }
    return p;
}

// Used for the confirm dialog's two buttons: the same shape with a coloured face or with a white
// face and a border.
Picture button(const Rect& place, const ArtContext& x, const char* label, Colour face,
               Colour ink, bool bordered)
{
    Picture p = blank(width_of(place), height_of(place));
    Canvas& c = p.canvas;
    // The radius is held to half the height; a larger one would not fit a very low button.
    float w = float(c.width), h = float(c.height), r = std::min(h / 2, float(scaled(x, 4)));
    fill(c, rounded_box(0, 0, w, h, r), face);
    if (bordered)
        fill(c, outline(rounded_box(0.5f, 0.5f, w - 0.5f, h - 0.5f, r), 0.5f), rgb(kBorder));
    // The text leaves three pixels above and below where it can, but is not shrunk under 11 for
    // that. A button 20 high allows 14, one 15 high would allow 9 and gets 11; the class's small
    // font remains the upper limit.
    text(c, label, std::min(x.info.font_size_small, std::max(11, int32_t(h) - 6)), false, ink,
         w / 2, h / 2);
    return p;
}

// The filled and the outlined form share one shape and one text place, so swapping the normal
// picture for the selected one changes colours without moving anything.
Picture pill_button(const Rect& place, const ArtContext& x, const char* label, Colour colour,
                    bool filled)
{
    Picture p = blank(width_of(place), height_of(place));
    Canvas& c = p.canvas;
    float m = float(scaled(x, 2)), w = float(c.width), h = float(c.height);
    Distance shape = rounded_box(m, m, w - m, h - m, (h - 2 * m) / 2);
    // Half the stroke of the outline, which is drawn moved in by the same amount so that it stays
    // within the white pill.
    float hw = std::max(0.6f, 0.6f * x.k);
    fill(c, shape, filled ? colour : kWhite);
    if (!filled)
        fill(c, outline(rounded_box(m + hw, m + hw, w - m - hw, h - m - hw, (h - 2 * m) / 2 - hw), hw),
             colour);
    // The text size follows the pill's own height without its margins: h = 28 and m = 2 leave 24,
    // less 8 gives 16, capped by the normal font and not pushed below 11.
    int32_t size = std::min(x.info.font_size_normal, std::max(11, int32_t(h - 2 * m) - 8));
    text(c, label, size, false, filled ? kWhite : colour, w / 2, h / 2);
    return p;
}

// ---- Three-part bars ----------------------------------------------------------------------------

struct BarLook {
    // Fills the whole shape first; the stripe, the line and the border are painted over it.
    Colour face;
    Colour border;    // alpha 0: none
    // Corner radius of the uncut bar. It should not exceed the width of the end pieces, else the
    // curve reaches into the middle column that is repeated.
    float radius;
    // Half the border's stroke width, in pixels. draw_bar also moves the border inwards by it.
    float border_hw;
    Colour edge;      // a stripe at the left end (alpha 0: none)
    float edge_width;
    Colour bottom;    // a line at the bottom (alpha 0: none)
};

// The callback that bar hands to three_part; user must point to a BarLook. The border comes last
// so that it lies over the ends of the stripe and of the bottom line.
void draw_bar(Canvas& c, const void* user)
{
    const BarLook& look = *static_cast<const BarLook*>(user);
    float w = float(c.width), h = float(c.height);
    Distance shape = rounded_box(0, 0, w, h, look.radius);
    fill(c, shape, look.face);
    // Intersecting with the bar's shape keeps the square stripe inside the rounded corners;
    // without it the stripe would stick out at the left corners. The bottom line is clipped in the
    // same way.
    if (look.edge.a > 0)
        fill(c, intersect(shape, rounded_box(0, 0, look.edge_width, h, 0)), look.edge);
    if (look.bottom.a > 0)
        fill(c, intersect(shape, rounded_box(0, h - 1, w, h, 0)), look.bottom);
    if (look.border.a > 0)
        fill(c, outline(rounded_box(look.border_hw, look.border_hw, w - look.border_hw,
                                    h - look.border_hw, look.radius - look.border_hw),
                        look.border_hw),
             look.border);
}

// three_part has finished with the pointer to look before it returns, so callers may pass a
// temporary, as the ones that use plain do.
Picture bar(int32_t left, int32_t right, int32_t height, int32_t which, const BarLook& look)
{
    return three_part(left, right, height, which, draw_bar, &look);
}

// A bar of one colour: the border, the stripe and the bottom line are left as empty colours, which
// draw_bar skips.
BarLook plain(Colour face, float radius)
{
    return BarLook{face, Colour{}, radius, 0, Colour{}, 0, Colour{}};
}

// The end pieces take their widths from the layout's left and right bar rectangles. The radius is
// limited to the left piece's width so that the curve does not run into the repeated middle: with
// a left piece of 3 and a height of 10 it is 3, not 5.
Picture progress(const ArtContext& x, uint32_t colour, int32_t which)
{
    const LayoutRecord& r = *x.portrait;
    int32_t h = height_of(r.rc_item_bar_left);
    int32_t lw = width_of(r.rc_item_bar_left), rw = width_of(r.rc_item_bar_right);
    return bar(lw, rw, h, which, plain(rgb(colour), float(std::min(lw, h / 2))));
}

// The offline space row's bar: as tall as the row's label (the dialog's edit place), whose figures
// it carries, with round ends (a bar of 10 pixels under a label of 24 was tiled down it, its
// left cap standing out at the top).
Picture space_bar(const ArtContext& x, uint32_t colour, int32_t which)
{
    // Integer halving still gives true half circles at odd heights: h = 25 makes the caps 12 wide,
    // the whole 12 + 1 + 12 = 25 columns, and the radius of 12.5 meets in the middle column.
    int32_t h = height_of(x.portrait->rc_dialog_edit), cap = h / 2;
    return bar(cap, cap, h, which, plain(rgb(colour), float(h) / 2));
}

// Height and caps follow the scale rather than a layout rectangle. The radius equals the cap, so
// the curve ends exactly where the repeated column begins.
Picture button_background(const ArtContext& x, int32_t which)
{
    // Pale with a primary edge: the value on it is drawn in the main text colour.
    int32_t h = scaled(x, 24), cap = scaled(x, 6);
    BarLook look{rgb(kSelected), rgb(kPrimary), float(cap), std::max(0.75f, 0.75f * x.k), Colour{},
                 0, Colour{}};
    return bar(cap, cap, h, which, look);
}

Picture edit_box(int32_t left, int32_t right, int32_t height, const ArtContext& x, bool focused,
                 float radius, int32_t which)
{
    // Focus thickens the border and changes its colour but leaves the sizes alone, so the focused
    // pieces can replace the others in place. At k = 1 the stroke is 1.5 pixels wide with focus
    // and 1 without.
    float hw = focused ? std::max(0.75f, 0.75f * x.k) : std::max(0.5f, 0.5f * x.k);
    BarLook look{kWhite, focused ? rgb(kPrimary) : rgb(kBorder), radius, hw, Colour{}, 0,
                 Colour{}};
    return bar(left, right, height, which, look);
}

Picture search_edit(const ArtContext& x, bool focused, int32_t which)
{
    const LayoutRecord& r = *x.portrait;
    // The span's two edges are turned into piece widths: the left piece is b - a wide and the
    // right one b. With a = 4 and b = 14 that makes pieces of 10 and 14 columns around the middle
    // one.
    int32_t a = r.rc_search_edit_span.left, b = r.rc_search_edit_span.right;
    // The edit is slightly lower than the search box, by two pixels at k = 1, and its ends are
    // rounded to half of that height.
    int32_t h = height_of(r.rc_search_box) - scaled(x, 2);
    return edit_box(b - a, b, h, x, focused, float(h) / 2, which);
}

// The radius of 4 is kept under the cap of 5 in design pixels, so the curve stays within the end
// pieces.
Picture login_rect(const ArtContext& x, bool focused, int32_t which)
{
    int32_t h = height_of(x.portrait->rc_login_name_edit), cap = scaled(x, 5);
    return edit_box(cap, cap, h, x, focused, float(scaled(x, 4)), which);
}

// The record is a separate argument because class_files also draws this table from the landscape
// record; the scale still comes from the context.
Picture search_table(const LayoutRecord& r, const ArtContext& x, int32_t which)
{
    int32_t h = height_of(r.rc_portal_box_left);
    BarLook look{kWhite, rgb(kSeparator), float(std::min(width_of(r.rc_portal_box_left), scaled(x, 8))),
                 0.5f, Colour{}, 0, Colour{}};
    return bar(width_of(r.rc_portal_box_left), width_of(r.rc_portal_box_right), h, which, look);
}

Picture title_band(const ArtContext& x, int32_t which)
{
    int32_t h = height_of(x.portrait->rc_notice_title), cap = scaled(x, 6);
    return bar(cap, cap, h, which, plain(rgb(kBand), float(h) / 2));
}

// The selected row's mark: a pale bar with a primary stripe at its left end. The stripe shows in
// the left piece alone as long as that piece is at least scaled(x, 2) wide.
Picture select_background(const ArtContext& x, int32_t which)
{
    const LayoutRecord& r = *x.portrait;
    BarLook look{rgb(kSelected), Colour{}, float(scaled(x, 4)), 0, rgb(kPrimary),
                 float(scaled(x, 2)), Colour{}};
    return bar(width_of(r.rc_item_select_left), width_of(r.rc_item_select_right),
               height_of(r.rc_item_select_left), which, look);
}

// A row background tiled across a whole row: a few columns of the row's height.
Picture row_fill(int32_t height, Colour face, Colour bottom)
{
    // Eight equal columns are enough, since the picture is repeated sideways. It has 24 bits
    // because the face covers all of it, and the last row carries the dividing line.
    Picture p = blank(8, height, 24);
    fill_all(p.canvas, face);
    fill_rect(p.canvas, 0, height - 1, 8, height, bottom);
    return p;
}

// ---- Icons ---------------------------------------------------------------------------------------

Picture icon_tile(const Rect& place, const ArtContext& x, uint32_t face,
                  void (*glyph)(Canvas&, float, float, float, Colour))
{
    // The tile is a square centred in the rectangle, whatever the rectangle's shape. For 30 x 40
    // at k = 1: s = 30 and m = 3, so the tile covers columns 3 to 27 and rows 8 to 32, and the
    // glyph is 24 * 0.62 = 14.9 in size.
    Picture p = blank(width_of(place), height_of(place));
    Canvas& c = p.canvas;
    float s = float(std::min(c.width, c.height)), m = float(scaled(x, 3));
    float x0 = (float(c.width) - s) / 2 + m, y0 = (float(c.height) - s) / 2 + m;
    fill(c, rounded_box(x0, y0, x0 + s - 2 * m, y0 + s - 2 * m, float(scaled(x, 6))), rgb(face));
    glyph(c, float(c.width) / 2, float(c.height) / 2, (s - 2 * m) * 0.62f, kWhite);
    return p;
}

// A sign in letters, bold, as wide as the tile's glyph at most: a link kind has no picture.
void letters(Canvas& c, const char* sign, float cx, float cy, float s, Colour colour)
{
    // Starts at 0.8 of the glyph size and goes down one step at a time until the sign is at most
    // 1.15 * s wide. The floor of 6 ends the loop even when the sign is still too wide there.
    int32_t size = std::max(6, int32_t(s * 0.8f));
    while (size > 6 && float(text_width(sign, size, true)) > s * 1.15f)
        --size;
    text(c, sign, size, true, colour, cx, cy);
}

// Gives letters the signature of a glyph function, so that icon_tile can take a sign wherever it
// takes a glyph. sign_ed2k does the same.
void sign_bt(Canvas& c, float cx, float cy, float s, Colour colour)
{
    letters(c, "BT", cx, cy, s, colour);
}

void sign_ed2k(Canvas& c, float cx, float cy, float s, Colour colour)
{
    letters(c, "ed2k", cx, cy, s, colour);
}

Picture app_mark(const Rect& place)
{
    Picture p = blank(width_of(place), height_of(place));
    float s = float(std::min(p.canvas.width, p.canvas.height)) - 2;
    // This glyph is placed by its top left corner, unlike the others here, which take a centre. In
    // a 20 x 30 rectangle s is 18 and the mark starts at (1, 6), leaving a pixel free at the
    // sides.
    glyph_app_mark(p.canvas, (float(p.canvas.width) - s) / 2, (float(p.canvas.height) - s) / 2, s);
    return p;
}

// A single glyph on an otherwise blank canvas; share is its size as a part of the shorter side.
Picture glyph_only(const Rect& place, float share, uint32_t colour,
                   void (*glyph)(Canvas&, float, float, float, Colour))
{
    Picture p = blank(width_of(place), height_of(place));
    float s = float(std::min(p.canvas.width, p.canvas.height));
    glyph(p.canvas, float(p.canvas.width) / 2, float(p.canvas.height) / 2, s * share, rgb(colour));
    return p;
}

// Fixes the direction that glyph_chevron needs in addition, so that the result fits the glyph
// parameter of glyph_only. chevron_down, skip_forward and skip_back are adapters of the same kind.
void chevron_right(Canvas& c, float cx, float cy, float s, Colour colour)
{
    glyph_chevron(c, cx, cy, s, 'r', colour);
}

void chevron_down(Canvas& c, float cx, float cy, float s, Colour colour)
{
    glyph_chevron(c, cx, cy, s, 'd', colour);
}

Picture search_button(const ArtContext& x)
{
    const Rect& r = x.portrait->rc_search_button;
    Picture p = blank(width_of(r), height_of(r));
    float s = float(std::min(p.canvas.width, p.canvas.height));
    // The disc starts at the top left corner instead of being centred: in a rectangle of 30 x 20
    // it takes the first 20 columns and the rest stays blank.
    fill(p.canvas, rounded_box(0, 0, s, s, s / 2), rgb(kPrimary));
    glyph_magnifier(p.canvas, s / 2, s / 2, s * 0.66f, kWhite);
    return p;
}

Picture floating_background(const ArtContext& x)
{
    const Rect& r = x.portrait->rc_floating_window;
    Picture p = blank(width_of(r), height_of(r));
    float w = float(p.canvas.width), h = float(p.canvas.height);
    fill(p.canvas, rounded_box(0, 0, w, h, std::min(w, h) * 0.24f), with_alpha(rgb(kStatus), 0.92f));
    return p;
}

// ---- The table of slot bitmaps ---------------------------------------------------------------------

struct SlotEntry {
    // The exact, case-sensitive name that slot_art compares, without a file extension.
    const char* stem;
    SlotArt draw;
};

// Wraps an expression into a function of the context, so nothing is drawn while the tables are
// built. The lambda captures nothing: the body may use x and names of namespace scope, but no
// local variable. Commas in the body must stand inside parentheses, or the preprocessor takes them
// for argument separators.
#define ART(body) [](const ArtContext& x) -> Picture { return body; }

// Searched from the top by slot_art, so a repeated stem would hide the later entry. The three
// pieces of a bar must be given the same arguments apart from the last, because each call draws
// the whole bar anew and the pieces meet only when those drawings are equal.
const SlotEntry kSlotArt[] = {
    {"menu_btn", ART(soft_key(x, x.portrait->rc_soft_key_left, "菜单", false))},
    {"menu_btn_down", ART(soft_key(x, x.portrait->rc_soft_key_left, "菜单", true))},
    {"return_btn", ART(soft_key(x, x.portrait->rc_soft_key_right, "返回", false))},
    {"return_btn_down", ART(soft_key(x, x.portrait->rc_soft_key_right, "返回", true))},
    {"pelbim_btn", ART(tab(x, 0, false))},
    {"download_btn", ART(tab(x, 1, false))},
    {"done_btn", ART(tab(x, 2, false))},
    {"pelbim_btn_select", ART(tab(x, 0, true))},
    {"download_btn_select", ART(tab(x, 1, true))},
    {"done_btn_select", ART(tab(x, 2, true))},
    {"player_btn", ART(tab(x, 3, false))},
    {"player_btn_select", ART(tab(x, 3, true))},
    {"offline_btn", ART(tab(x, 4, false))},
    {"offline_btn_select", ART(tab(x, 4, true))},
    {"left_btn", ART(arrow(x, 'l', false))},
    {"left_btn_select", ART(arrow(x, 'l', true))},
    {"right_btn", ART(arrow(x, 'r', false))},
    {"right_btn_select", ART(arrow(x, 'r', true))},
    {"navigator_seacant", ART(separator(x))},
    {"select_no", ART(radio(x, false))},
    {"select_yes", ART(radio(x, true))},
    {"_btn_background_head", ART(button_background(x, 0))},
    {"_btn_background_body", ART(button_background(x, 1))},
    {"_btn_background_tail", ART(button_background(x, 2))},
    {"space_white_left", ART(space_bar(x, kTrack, 0))},
    {"space_white_middle", ART(space_bar(x, kTrack, 1))},
    {"space_white_right", ART(space_bar(x, kTrack, 2))},
    {"space_green_left", ART(space_bar(x, kDone, 0))},
    {"space_green_middle", ART(space_bar(x, kDone, 1))},
    {"space_green_right", ART(space_bar(x, kDone, 2))},
    {"space_red_left", ART(space_bar(x, kFailed, 0))},
    {"space_red_middle", ART(space_bar(x, kFailed, 1))},
    {"space_red_right", ART(space_bar(x, kFailed, 2))},
    {"tree_class_select",
     ART(row_fill(height_of(x.portrait->rc_tree_row), rgb(kSelected), rgb(kSelectedEdge)))},
    {"tree_node_select", ART(row_fill(height_of(x.portrait->rc_tree_row),
                                      mix(rgb(kSelected), kWhite, 0.45f), rgb(kSelected)))},
    {"tree_class_point", ART(glyph_only(x.portrait->rc_tree_count, 0.62f, kText2, chevron_right))},
    {"tree_class_point_select",
     ART(glyph_only(x.portrait->rc_tree_count, 0.62f, kPrimary, chevron_down))},
    {"ok_btn", ART(button(x.portrait->rc_confirm_button_left, x, "确定", rgb(kPrimary), kWhite, false))},
    {"cancel_btn", ART(button(x.portrait->rc_confirm_button_right, x, "取消", kWhite, rgb(kText), true))},
    {"download_task_select",
     ART(row_fill(height_of(x.portrait->rc_list_item_expanded), rgb(kSelected), rgb(kSelectedEdge)))},
    {"download_title_bg_left", ART(title_band(x, 0))},
    {"download_title_bg_middle", ART(title_band(x, 1))},
    {"download_title_bg_right", ART(title_band(x, 2))},
    {"blue_progressbar_left", ART(progress(x, kRunning, 0))},
    {"blue_progressbar_middle", ART(progress(x, kRunning, 1))},
    {"blue_progressbar_right", ART(progress(x, kRunning, 2))},
    {"red_progressbar_left", ART(progress(x, kFailed, 0))},
    {"red_progressbar_middle", ART(progress(x, kFailed, 1))},
    {"red_progressbar_right", ART(progress(x, kFailed, 2))},
    {"green_progressbar_left", ART(progress(x, kDone, 0))},
    {"green_progressbar_middle", ART(progress(x, kDone, 1))},
    {"green_progressbar_right", ART(progress(x, kDone, 2))},
    {"progressbar_left", ART(progress(x, kTrack, 0))},
    {"progressbar_middle", ART(progress(x, kTrack, 1))},
    {"progressbar_right", ART(progress(x, kTrack, 2))},
    {"pelbim_logo", ART(app_mark(x.portrait->rc_portal_logo))},
    {"search_btn", ART(search_button(x))},
    {"search_table_background_left", ART(search_table(*x.portrait, x, 0))},
    {"search_table_background_middle", ART(search_table(*x.portrait, x, 1))},
    {"search_table_background_right", ART(search_table(*x.portrait, x, 2))},
    {"search_edit_left", ART(search_edit(x, false, 0))},
    {"search_edit_middle", ART(search_edit(x, false, 1))},
    {"search_edit_right", ART(search_edit(x, false, 2))},
    {"search_edit_left_select", ART(search_edit(x, true, 0))},
    {"search_edit_middle_select", ART(search_edit(x, true, 1))},
    {"search_edit_right_select", ART(search_edit(x, true, 2))},
    {"notice_play", ART(glyph_only(x.portrait->rc_tree_count, 0.7f, kMusic, glyph_note))},
    {"floating_window", ART(app_mark(x.portrait->rc_floating_window))},
    {"floating_window_bg", ART(floating_background(x))},
    {"login_button", ART(pill_button(x.portrait->rc_login_entry, x, "登录", rgb(kPrimary), false))},
    {"login_button_select",
     ART(pill_button(x.portrait->rc_login_entry, x, "登录", rgb(kPrimary), true))},
    {"logout", ART(pill_button(x.portrait->rc_login_entry, x, "退出", rgb(kText2), false))},
    {"logout_select", ART(pill_button(x.portrait->rc_login_entry, x, "退出", rgb(kText2), true))},
    {"login_rect_left", ART(login_rect(x, false, 0))},
    {"login_rect_middle", ART(login_rect(x, false, 1))},
    {"login_rect_right", ART(login_rect(x, false, 2))},
    {"login_rect_select_left", ART(login_rect(x, true, 0))},
    {"login_rect_select_middle", ART(login_rect(x, true, 1))},
    {"login_rect_select_right", ART(login_rect(x, true, 2))},
    {"login_enter_btn", ART(pill_button(x.portrait->rc_login_auto, x, "登录", rgb(kPrimary), true))},
    {"login_enter_btn_select",
     ART(pill_button(x.portrait->rc_login_auto, x, "登录", rgb(kPrimaryPressed), true))},
    // The rows' file kinds: a colour and a sign of their own each.
    {"task_type_software", ART(icon_tile(x.portrait->rc_item_icon, x, kPrimary, glyph_grid))},
    {"task_type_music", ART(icon_tile(x.portrait->rc_item_icon, x, kMusic, glyph_note))},
    {"task_type_video", ART(icon_tile(x.portrait->rc_item_icon, x, kPaused, glyph_film))},
    {"task_type_other", ART(icon_tile(x.portrait->rc_item_icon, x, kText2, glyph_page))},
    {"task_type_picture", ART(icon_tile(x.portrait->rc_item_icon, x, kDone, glyph_picture))},
    {"task_type_document", ART(icon_tile(x.portrait->rc_item_icon, x, kRunning, glyph_document))},
    {"task_type_archive", ART(icon_tile(x.portrait->rc_item_icon, x, kGold, glyph_archive))},
    {"task_type_torrent", ART(icon_tile(x.portrait->rc_item_icon, x, kTorrent, sign_bt))},
    {"task_type_ed2k", ART(icon_tile(x.portrait->rc_item_icon, x, kEd2k, sign_ed2k))},
    {"minibrowser_check", ART(check_box(x, true))},
    {"minibrowser_uncheck", ART(check_box(x, false))},
    {"select_background_left", ART(select_background(x, 0))},
    {"select_background_middle", ART(select_background(x, 1))},
    {"select_background_right", ART(select_background(x, 2))},
};

// ---- Screens: splash, page backgrounds -------------------------------------------------------------

Picture splash(int32_t w, int32_t h, float k)
{
    Picture p = blank(w, h, 24);
    Canvas& c = p.canvas;
    Colour top = mix(rgb(kPrimary), rgb(kRunning), 0.25f), bottom = rgb(kPrimaryPressed);
    fill_rows(c, rounded_box(0, 0, float(w), float(h), 0),
              [=](float y) { return mix(top, bottom, y / float(h)); });
    // Most sizes hang on the shorter side, so they are the same upright and turned: 240 x 320 and
    // 320 x 240 both give m = 240, a tile of 72 and a title of 28.
    float m = float(std::min(w, h));
    fill(c, circle(float(w) * 0.92f, float(h) * 0.08f, m * 0.45f), with_alpha(kWhite, 0.05f));
    fill(c, circle(float(w) * 0.05f, float(h) * 0.95f, m * 0.38f), with_alpha(kWhite, 0.04f));
    float side = m * 0.3f, cy = float(h) * 0.4f;
    // The tile's shadow: two pixels wider on each side and a little lower than the white tile. It
    // has to be painted first, so that the tile leaves just its rim visible.
    fill(c, rounded_box(float(w) / 2 - side / 2 - 2, cy - side / 2 + 3, float(w) / 2 + side / 2 + 2,
                        cy + side / 2 + 5, side * 0.26f),
         with_alpha(rgb(0x0B2548), 0.25f));
    fill(c, rounded_box(float(w) / 2 - side / 2, cy - side / 2, float(w) / 2 + side / 2, cy + side / 2,
                        side * 0.24f),
         kWhite);
    glyph_download(c, float(w) / 2, cy, side * 0.62f, rgb(kPrimary));
    int32_t title = std::max(16, int32_t(std::lround(m * 0.115f)));
    // Positions follow from the tile downwards. At 240 x 320 the tile is centred at 128, its lower
    // edge is at 164, the title is at 164 + 30.8 = 194.8 and the line below it at 194.8 + 16.8 +
    // 14 = 225.6.
    float ty = cy + side / 2 + float(title) * 1.1f;
    text(c, "Korvane", title, true, kWhite, float(w) / 2, ty);
    int32_t sub = std::max(11, int32_t(std::lround(float(title) * 0.5f)));
    text(c, "下载管理", sub, false, with_alpha(kWhite, 0.85f), float(w) / 2,
         ty + float(title) * 0.6f + float(sub));
    // This line is sized by the class's scale and placed from the bottom edge, independent of the
    // tile and title above: with size 11 and h = 320 it is centred at 302.4.
    int32_t small = std::max(11, int32_t(std::lround(11 * k)));
    text(c, "1.2.2.3", small, false, with_alpha(kWhite, 0.6f), float(w) / 2,
         float(h) - float(small) * 1.6f);
    return p;
}

// The page background: the dark status band on top, the page, and the light band of the soft
// keys and the tab bar at the bottom.
Picture page_background(int32_t w, int32_t h, int32_t status, int32_t bottom_band)
{
    Picture p = blank(w, h, 24);
    Canvas& c = p.canvas;
    fill_all(c, rgb(kPage));
    Colour band_top = rgb(kStatus), band_bottom = mix(rgb(kStatus), rgb(0x000000), 0.06f);
    // The divisor is held at 1 or more so that a layout whose status band has no height does not
    // divide by zero.
    fill_rows(c, rounded_box(0, 0, float(w), float(status), 0), [=](float y) {
        return mix(band_top, band_bottom, y / float(std::max(status, 1)));
    });
    int32_t top = h - bottom_band;
    fill_rect(c, 0, top, w, h, rgb(kBand));
    // Painted after the band, over its first row. With h = 320 and a bottom band of 30, row 290 is
    // the line and rows 291 to 319 keep the band's colour.
    fill_rect(c, 0, top, w, top + 1, rgb(kSeparator));
    return p;
}

// The height of the bottom band of a record: from the highest of the soft keys and the tab bar
// to the bottom of the record's screen.
int32_t bottom_band(const LayoutRecord& r)
{
    // Rows count downwards, so the smallest top is the highest edge. Tops of 296, 296 and 290 on a
    // screen that ends at 320 give a band of 30. The dialog window's bottom stands for the end of
    // the screen.
    int32_t top = std::min({r.rc_soft_key_left.top, r.rc_soft_key_right.top, r.rc_tab_bar.top});
    return r.rc_dialog_window.bottom - top;
}

const LayoutRecord& landscape_or_portrait(const ArtContext& x)
{
    // An empty status bar marks a landscape record that is not filled in; the portrait bands are
    // then used on the turned screen. x.landscape is dereferenced either way, so it must point to
    // a record even when the class has no landscape layout.
    return empty(x.landscape->rc_status_bar) ? *x.portrait : *x.landscape;
}

// ---- The music player --------------------------------------------------------------------------

const Rect& player_rect(const ArtContext& x, int32_t index)
{
    // A reference into the portrait table, without a check of the index; the numbers used below
    // have to exist in the table.
    return x.player_portrait->rects[index];
}

// The player's background (table rectangle 0) with a disc and a note in the band between the
// track names (rectangles 4-6) and the border over the controls (18), so that no name is drawn
// over the note; a band too low for a disc of a few pixels has none.
Picture player_background(const PlayerLayout& t, float k)
{
    const Rect& r = t.rects[0];
    Picture p = blank(width_of(r), height_of(r), 24);
    Canvas& c = p.canvas;
    float w = float(c.width), h = float(c.height);
    Colour top = mix(rgb(kPrimary), rgb(kStatus), 0.35f), bottom = rgb(kStatus);
    fill_rows(c, rounded_box(0, 0, w, h, 0), [=](float y) { return mix(top, bottom, y / h); });
    // The table holds screen coordinates, while the canvas starts at 0, hence the subtraction of
    // r.top.
    float band_top = float(t.rects[6].bottom - r.top), band_bottom = float(t.rects[18].top - r.top);
    // A radius, so 0.45 of the band makes the disc 90 % as high as the band. With w = 240 and k =
    // 1 a band of 100 gives min(72, 45) = 45, while a band of 30 gives 13.5, which is under 16 and
    // leaves the plain gradient. A band of negative height leaves the same way.
    float disc = std::min(w * 0.3f, (band_bottom - band_top) * 0.45f);
    if (disc < 16 * k)
        return p;
    float cx = w / 2, cy = (band_top + band_bottom) / 2;
    fill(c, circle(cx, cy, disc), with_alpha(kWhite, 0.07f));
    fill(c, outline(circle(cx, cy, disc * 0.72f), std::max(0.5f, 0.5f * k)), with_alpha(kWhite, 0.12f));
    glyph_note(c, cx, cy, disc * 0.9f, with_alpha(kWhite, 0.5f));
    return p;
}

Picture player_button(const ArtContext& x, int32_t index,
                      void (*glyph)(Canvas&, float, float, float, Colour), bool pressed, bool round)
{
    const Rect& r = player_rect(x, index);
    Picture p = blank(width_of(r), height_of(r));
    Canvas& c = p.canvas;
    float s = float(std::min(c.width, c.height)), cx = float(c.width) / 2, cy = float(c.height) / 2;
    // The round kind has its white disc in both states and tints it when pressed. The other kind
    // shows a bare white glyph and gets a faint disc only while pressed.
    if (round) {
        fill(c, circle(cx, cy, s / 2 - 0.5f), pressed ? rgb(0xD6E4F5) : kWhite);
        glyph(c, cx, cy, s * 0.5f, rgb(kPrimary));
    } else {
        if (pressed)
            fill(c, circle(cx, cy, s / 2 - 0.5f), with_alpha(kWhite, 0.18f));
        glyph(c, cx, cy, s * 0.5f, kWhite);
    }
    return p;
}

void skip_forward(Canvas& c, float cx, float cy, float s, Colour colour)
{
    glyph_skip(c, cx, cy, s, true, colour);
}

void skip_back(Canvas& c, float cx, float cy, float s, Colour colour)
{
    glyph_skip(c, cx, cy, s, false, colour);
}

// The radius is limited by both ends and by half the height, so the curves stay out of the middle
// column. With ends of 4 and 6 and a height of 6 it is 3.
Picture player_pieces(int32_t left, int32_t right, int32_t height, int32_t which, Colour face)
{
    return bar(left, right, height, which, plain(face, float(std::min({left, right, height / 2}))));
}

Picture knob(int32_t side, Colour ring)
{
    // The white disc keeps half a pixel to the edge and the coloured dot has 40 % of the half
    // side: a side of 16 gives radii of 7.5 and 3.2.
    Picture p = blank(side, side);
    float c0 = float(side) / 2;
    fill(p.canvas, circle(c0, c0, c0 - 0.5f), kWhite);
    fill(p.canvas, circle(c0, c0, c0 * 0.4f), ring);
    return p;
}

Picture highlight(const Rect& r)
{
    Picture p = blank(width_of(r), height_of(r));
    float w = float(p.canvas.width);
    for (int32_t y = 0; y < p.canvas.height; ++y)
        for (int32_t xx = 0; xx < p.canvas.width; ++xx) {
            // Measured at the pixel's centre, which keeps the shine symmetrical: in a picture 4
            // wide t is 0.125, 0.375, 0.625 and 0.875, and the strengths are about 0.17, 0.42,
            // 0.42 and 0.17. The rows are all alike.
            float t = (float(xx) + 0.5f) / w;
            p.canvas.blend(xx, y, kWhite, 0.45f * std::sin(3.14159265f * t));
        }
    return p;
}

// The three pieces of a bar ("<stem>_left.bmp", "_middle.bmp", "_right.bmp").
void add_pieces(std::vector<ArtFile>& files, const char* stem, int32_t left, int32_t right,
                int32_t height, Colour face)
{
    // In the order of three_part's piece numbers, since the loop index serves both as the index
    // here and as which.
    const char* const tails[] = {"_left.bmp", "_middle.bmp", "_right.bmp"};
    for (int32_t which = 0; which < 3; ++which)
        files.push_back({std::string(stem) + tails[which], [=](const ArtContext&) {
                             // The values are copied into the function, because it runs after this
                             // call has returned. The piece's size is thus fixed when the list is
                             // built, and the context given at drawing time is ignored.
                             return player_pieces(left, right, height, which, face);
                         }});
}

// Two kinds of entries are mixed here: those made with ART read the layout from the context they
// are drawn with, while add_pieces reads x now. The list must therefore be drawn with the context
// it was built from, or the bars and the other pictures will not match in size.
void add_player_files(const ArtContext& x, std::vector<ArtFile>& files)
{
    files.push_back({"player_background.jpg", ART(player_background(*x.player_portrait, x.k))});
    // A class without a landscape player gets no file at all for it, rather than a one-pixel
    // picture. The highlight at the end is handled likewise through rectangle 18.
    if (!empty(x.player_landscape->rects[0]))
        files.push_back({"player_background_cross.jpg", ART(player_background(*x.player_landscape, x.k))});
    files.push_back({"player_play.bmp", ART(player_button(x, 9, glyph_play, false, true))});
    files.push_back({"player_play_down.bmp", ART(player_button(x, 9, glyph_play, true, true))});
    // Drawn with the pause glyph in the same rectangle 9 as the play button, so the two pictures
    // can take each other's place.
    files.push_back({"player_stop.bmp", ART(player_button(x, 9, glyph_pause, false, true))});
    files.push_back({"player_stop_down.bmp", ART(player_button(x, 9, glyph_pause, true, true))});
    files.push_back({"player_play_next.bmp", ART(player_button(x, 10, skip_forward, false, false))});
    files.push_back({"player_play_next_down.bmp", ART(player_button(x, 10, skip_forward, true, false))});
    files.push_back({"player_play_pre.bmp", ART(player_button(x, 8, skip_back, false, false))});
    files.push_back({"player_play_pre_down.bmp", ART(player_button(x, 8, skip_back, true, false))});
    files.push_back({"player_laba.bmp", ART(glyph_only(player_rect(x, 7), 0.9f, 0xFFFFFF, glyph_speaker))});
    // Black and white at low alpha, so the gradient of the player's background shows through the
    // panes and tracks.
    Colour pane = with_alpha(rgb(0x000000), 0.22f), track = with_alpha(kWhite, 0.3f);
    add_pieces(files, "playerbar_little_pane", scaled(x, 6), scaled(x, 6),
               height_of(player_rect(x, 17)), pane);
    add_pieces(files, "volumnbar_bg", width_of(player_rect(x, 11)), width_of(player_rect(x, 13)),
               height_of(player_rect(x, 12)), track);
    add_pieces(files, "player_bar_bg", width_of(player_rect(x, 1)), width_of(player_rect(x, 3)),
               height_of(player_rect(x, 2)), track);
    // Takes its sizes from the same three rectangles as player_bar_bg, so the coloured part covers
    // the track exactly.
    add_pieces(files, "player_bar", width_of(player_rect(x, 1)), width_of(player_rect(x, 3)),
               height_of(player_rect(x, 2)), rgb(kRunning));
    // Piece 1 of a bar with ends of one pixel: a single column in which the rounded corners, at
    // most one pixel in radius, do not appear.
    files.push_back({"volumnbar_light.bmp",
                     ART(player_pieces(1, 1, height_of(player_rect(x, 12)), 1, kWhite))});
    files.push_back({"volumnbar_position.bmp",
                     ART(knob(height_of(player_rect(x, 14)), rgb(kPrimary)))});
    // The knob is higher than the bar it slides on: a bar of 6 at k = 1 gets a knob of 12.
    files.push_back({"player_position.bmp",
                     ART(knob(height_of(player_rect(x, 2)) + scaled(x, 6), rgb(kRunning)))});
    files.push_back({"player_current_music_bg.bmp",
                     ART(player_pieces(1, 1, height_of(player_rect(x, 5)), 1, with_alpha(kWhite, 0.14f)))});
    files.push_back({"player_border_high_light.bmp", ART(highlight(player_rect(x, 18)))});
    if (!empty(x.player_landscape->rects[18]))
        files.push_back({"player_border_high_light_cross.bmp",
                         ART(highlight(x.player_landscape->rects[18]))});
}

// ---- Member pictures ---------------------------------------------------------------------------

// The member pictures are the same for every class: drawn at the 240x320 sizes.
constexpr int32_t kPhotoWidth = 59;
constexpr int32_t kPhotoHeight = 56;

Picture avatar(uint32_t face, bool vip)
{
    Picture p = blank(kPhotoWidth, kPhotoHeight);
    Canvas& c = p.canvas;
    // The height, being the shorter side, sets the radius: 56 / 2 - 3 = 25 around (29.5, 28).
    // photo_frame computes the same centre and radius; change both together, or the ring no longer
    // covers the disc's edge.
    float cx = float(kPhotoWidth) / 2, cy = float(kPhotoHeight) / 2, r = float(kPhotoHeight) / 2 - 3;
    Distance disc = circle(cx, cy, r);
    Colour top = mix(rgb(face), kWhite, 0.25f);
    fill_rows(c, disc, [=](float y) { return mix(top, rgb(face), y / float(kPhotoHeight)); });
    // Drawn before the gold dot, which lies over it at the upper right: its centre is (47.5, 10)
    // and its radius 6.5, so it stays inside the 59 x 56 picture.
    glyph_person_filled(c, cx, cy + r * 0.12f, r * 1.35f, with_alpha(kWhite, 0.95f));
    // The person's shoulders stay inside the disc.
    if (vip)
        fill(c, circle(cx + r * 0.72f, cy - r * 0.72f, r * 0.26f), rgb(kGold));
    return p;
}

Picture photo_frame()
{
    Picture p = blank(kPhotoWidth, kPhotoHeight);
    float cx = float(kPhotoWidth) / 2, cy = float(kPhotoHeight) / 2, r = float(kPhotoHeight) / 2 - 3;
    // The faint dark ring lies one pixel lower than the white one and is painted first, so it
    // shows as a shadow. The white ring covers the radii 24 to 27 and so hides the avatar's edge
    // at 25.
    fill(p.canvas, outline(circle(cx, cy + 1, r + 1), 1.5f), with_alpha(rgb(0x000000), 0.12f));
    fill(p.canvas, outline(circle(cx, cy, r + 0.5f), 1.5f), kWhite);
    return p;
}

Picture badge(const char* label, Colour face, Colour ink)
{
    // Six pixels are left on each side of the text, and short labels still get 34: a text 30 wide
    // makes a badge of 42, one 20 wide would make 32 and gets 34.
    int32_t w = std::max(34, text_width(label, 11, true) + 12);
    Picture p = blank(w, 16);
    fill(p.canvas, rounded_box(0, 0, float(w), 16, 8), face);
    text(p.canvas, label, 11, true, ink, float(w) / 2, 8);
    return p;
}

#undef ART

}  // namespace

// Returns null for a stem that is not in the table, so callers have to test the result before
// calling it. The stem itself must not be null, as strcmp reads it.
SlotArt slot_art(const char* stem)
{
    for (const SlotEntry& entry : kSlotArt)
        if (std::strcmp(entry.stem, stem) == 0)
            return entry.draw;
    return nullptr;
}

// The list depends on x: which landscape files exist, and the sizes of the player's bar pieces,
// are settled here, while the remaining sizes are read when a file is drawn. The x of each inner
// lambda is its own parameter and hides this one.
std::vector<ArtFile> class_files(const ArtContext& x)
{
    std::vector<ArtFile> files;
    files.push_back({"logo_portrait.jpg", [](const ArtContext& x) {
                         const ScreenClassSizes* s = app_screen_class_sizes(x.screen_class);
                         return splash(s->width, s->height, x.k);
                     }});
    files.push_back({"logo_portrait_cross.jpg", [](const ArtContext& x) {
                         const ScreenClassSizes* s = app_screen_class_sizes(x.screen_class);
                         // Width and height change places for the turned screen; the background
                         // below does the same.
                         return splash(s->height, s->width, x.k);
                     }});
    files.push_back({"background.jpg", [](const ArtContext& x) {
                         const ScreenClassSizes* s = app_screen_class_sizes(x.screen_class);
                         return page_background(s->width, s->height,
                                                x.portrait->rc_status_bar.bottom,
                                                bottom_band(*x.portrait));
                     }});
    files.push_back({"background_cross.jpg", [](const ArtContext& x) {
                         const ScreenClassSizes* s = app_screen_class_sizes(x.screen_class);
                         const LayoutRecord& r = landscape_or_portrait(x);
                         return page_background(s->height, s->width, r.rc_status_bar.bottom,
                                                bottom_band(r));
                     }});
    add_player_files(x, files);
    // Class 4 alone gets a search table of its own for the turned screen, cut from the landscape
    // record's box rectangles.
    if (x.screen_class == 4) {
        files.push_back({"search_table_background_left_cross.bmp",
                         [](const ArtContext& x) { return search_table(*x.landscape, x, 0); }});
        files.push_back({"search_table_background_middle_cross.bmp",
                         [](const ArtContext& x) { return search_table(*x.landscape, x, 1); }});
        files.push_back({"search_table_background_right_cross.bmp",
                         [](const ArtContext& x) { return search_table(*x.landscape, x, 2); }});
    }
    return files;
}

// These functions ignore the context they are given, so one set of member pictures serves all the
// screen classes.
std::vector<ArtFile> member_files()
{
    std::vector<ArtFile> files;
    files.push_back({"vip.jpg", [](const ArtContext&) {
                         Picture p = avatar(kGold, true);
                         // JPEG has no alpha channel, so the avatar is laid over white first.
                         // Without this the area around the disc would have no defined colour in
                         // the file.
                         Picture opaque = blank(kPhotoWidth, kPhotoHeight, 24);
                         fill_all(opaque.canvas, kWhite);
                         paste(opaque.canvas, p.canvas, 0, 0);
                         return opaque;
                     }});
    files.push_back({"member.png", [](const ArtContext&) { return avatar(kRunning, false); }});
    files.push_back({"photo_frame.png", [](const ArtContext&) { return photo_frame(); }});
    files.push_back({"is_not_vip.bmp", [](const ArtContext&) {
                         return badge("普通", rgb(kTrack), rgb(kText2));
                     }});
    static const char* const kLevels[] = {"vip_level0.bmp", "vip_level1.bmp", "vip_level2.bmp",
                                          "vip_level3.bmp", "vip_level4.bmp", "vip_level5.bmp",
                                          "vip_level6.bmp", "vip_level7.bmp", "vip_level8.bmp",
                                          "vip_level9.bmp"};
    // Entry i draws the file named by entry i of kLevels. A change in the number of levels touches
    // both arrays and the count of 10 in the loop.
    static Picture (*const kDraw[])(const ArtContext&) = {
        [](const ArtContext&) { return badge("VIP0", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP1", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP2", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP3", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP4", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP5", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP6", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP7", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP8", rgb(kGold), kWhite); },
        [](const ArtContext&) { return badge("VIP9", rgb(kGold), kWhite); },
    };
    for (size_t i = 0; i < 10; ++i)
        files.push_back({kLevels[i], kDraw[i]});
    return files;
}

// A margin of 6 % on each side: an icon of 48 pixels gets 2.88 and a mark of 42.24.
Picture program_icon(int32_t side)
{
    Picture p = blank(side, side);
    float m = float(side) * 0.06f;
    glyph_app_mark(p.canvas, m, m, float(side) - 2 * m);
    return p;
}

std::vector<int16_t> chime(int32_t rate)
{
    // Two bell-like notes a fifth apart (E6, then B6 a little later), each a few partials with an
    // exponential decay and a 5 ms attack, mixed to 70 % of full scale.
    struct Note {
        // Seconds from the beginning of the sound, and hertz.
        float start, frequency;
    } const notes[] = {{0.0f, 1318.5f}, {0.14f, 1975.5f}};
    // Pairs of a multiple of the note's frequency and its strength. The multiples 3.01 and 4.2 are
    // slightly or clearly off whole numbers, which is what gives a struck, bell-like sound.
    const float partials[][2] = {{1.f, 1.f}, {2.f, 0.28f}, {3.01f, 0.1f}, {4.2f, 0.05f}};
    float seconds = 0.9f;
    // rate is in samples per second: 44100 gives 39690 samples, a single channel.
    size_t n = size_t(seconds * float(rate));
    std::vector<float> mixed(n, 0.f);
    for (const Note& note : notes)
        for (size_t i = size_t(note.start * float(rate)); i < n; ++i) {
            float t = float(i) / float(rate) - note.start;
            // The first factor rises in a straight line to 1 within 5 ms, so a note does not begin
            // with a click. The second falls to about 0.007 after 0.9 s for the first note and to
            // 0.015 for the later one, so cutting both at the end of the buffer is hardly heard.
            float envelope = std::min(1.f, t / 0.005f) * std::exp(-t * 5.5f);
            for (const auto& partial : partials)
                mixed[i] += partial[1] * envelope *
                            std::sin(2.f * 3.14159265f * note.frequency * partial[0] * t);
        }
    // The sum of two notes with several partials can pass 1, so the loudest sample is looked up
    // first and everything is scaled by it. The peak then becomes 0.7 * 32767, rounded to 22937,
    // and no sample can overflow 16 bits.
    float peak = 0;
    for (float v : mixed)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int16_t(std::lround(mixed[i] / peak * 0.7f * 32767.f));
    return out;
}

// The result is UTF-8 markup for one screen size. The width picks the font sizes in three steps:
// from 360, from 240, and below that; the height matters only for the size named in the links.
std::string home_page(int32_t width, int32_t height)
{
    std::string sr = std::to_string(width) + "x" + std::to_string(height);
    int32_t big = width >= 360 ? 26 : (width >= 240 ? 16 : 14);
    int32_t normal = width >= 360 ? 22 : (width >= 240 ? 14 : 12);
    // Builds one category link. The ampersands are written as &amp; because the page is XML; once
    // parsed, the first link at 240 x 320 reads /wap_search?c=1&x=1&sr=240x320.
    auto search = [&](int c, const char* label) {
        return "    <link fontsize=\"" + std::to_string(normal) + "\" color=\"17487F\"><text>" +
               std::string(label) + "</text><url>/wap_search?c=" + std::to_string(c) +
               "&amp;x=1&amp;sr=" + sr + "</url></link>\n";
    };
    std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<minihtml>\n";
    page += "  <element>\n    <text fontsize=\"" + std::to_string(big) +
            "\" color=\"1F2933\" blod=\"1\">欢迎使用 Korvane</text>\n";
    page += "    <text fontsize=\"" + std::to_string(normal) +
            "\" color=\"616E7C\">在上方输入关键字搜索,或从下面的分类开始。</text>\n  </element>\n";
    // The smallest screen shows the four categories on one line without their label, so that
    // the page fits below the search card without scrolling.
    page += "  <element>\n";
    if (width >= 240)
        page += "    <text fontsize=\"" + std::to_string(normal) + "\" color=\"1F2933\" blod=\"1\">热门分类</text>\n";
    // The numbers go into the links as the category, so each has to stay with its label when the
    // order changes.
    page += search(1, "音乐") + search(2, "软件") + search(3, "书籍") + search(4, "影视");
    page += "  </element>\n  <element>\n    <text fontsize=\"" + std::to_string(normal) +
            "\" color=\"616E7C\">复制一个下载链接后,在“下载”页按菜单键新建任务。</text>\n"
            "  </element>\n</minihtml>\n";
    return page;
}
