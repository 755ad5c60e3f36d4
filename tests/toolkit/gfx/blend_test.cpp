// The blend blit: the branch table of modes 0, 6 and 7 over alpha flags and depth pairs, the
// channel operations, clipping, overlap order on one surface, div255, and mode 6 against
// ImageMagick's "over".
#include "toolkit/gfx/blend.h"
#include "toolkit/toolkit_status.h"

#include "tests/toolkit/support/golden.h"
#include "tests/toolkit/support/programs.h"
#include "tests/toolkit/support/surfaces.h"
#include "toolkit/image/image_file.h"
#include "toolkit/image/png_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// One pixel of one side of a case.
struct Side {
    int32_t bpp;
    // Layout decides which byte of raw is which channel, so the two must be read together. Layout
    // 1 stores red 0x12, green 0x34, blue 0x56, alpha 0xFF as 0x563412FF, while layout 4 puts the
    // same colour in the upper three bytes, 0x123456.., with alpha lowest.
    int32_t layout;
    uint32_t raw;        // the stored value
    // Rows set this to force the flag against the depth and layout. The keyed rows pair it with
    // key: 1 and 1 turns keying on, 0 and 1 shows that the key alone does nothing.
    int32_t alpha = -1;  // the alpha flag when not the creation rule's (-1)
    int32_t key = 0;     // the colour-key flag
};

// Builds a surface one pixel high with the same stored word in each column. The caller owns the
// result through the SurfacePtr.
SurfacePtr one_pixel(const Side& side, int32_t width = 1)
{
    SurfacePtr s(surface_new(width, 1, side.bpp, side.layout));
    for (int32_t x = 0; x < width; ++x)
        (void)surface_put_pixel(s.get(), x, 0, side.raw);
    // Any negative value leaves the flag that surface_new chose, so most rows test the blit with
    // the flags a real surface gets.
    if (side.alpha >= 0)
        s->alpha = side.alpha;
    s->color_key = side.key;
    return s;
}

// One row of the branch table: the inputs of a single one-pixel blit and both of its outcomes, the
// return code and the stored word.
struct Case {
    const char* what;
    int32_t mode;
    int32_t alpha;
    Side src;
    Side dst;
    int32_t rc;
    // Given in the destination's own depth and layout. Rows that are refused or draw nothing
    // repeat the destination's starting value here, which proves that nothing was written.
    uint32_t raw;  // the destination's stored value afterwards
};

// Expected values follow the rules by hand: a channel at full source alpha is the source's;
// div255(128 x 255) = 127 and div255(127 x 255) = 126 (the rule's underestimate).
// clang-format off
const Case kCases[] = {
    // what                                                      mode alpha source                     destination           result  stored
    // Mode 6 at global alpha 255.
    {"6: half-transparent red over blue",                          6, 255, {32, 5, 0x80FF0000},       {32, 5, 0xFF0000FF}, TK_OK, 0xFF7F007E},
    {"6: opaque source taken as is",                               6, 255, {32, 5, 0xFF123456},       {32, 5, 0x40FFFFFF}, TK_OK, 0x40123456},
    {"6: transparent source leaves the destination",               6, 255, {32, 5, 0x00123456},       {32, 5, 0x40ABCDEF}, TK_OK, 0x40ABCDEF},
    {"6: no source alpha: as mode 0 (16 onto 32 keeps alpha)",     6, 255, {16, 7, 0xFFFF},           {32, 5, 0x40000000}, TK_OK, 0x40F8FCF8},
    {"6: keyed source stores a non-zero word unchanged",           6, 255, {32, 5, 0x00123456, 1, 1}, {32, 5, 0xFF000000}, TK_OK, 0x00123456},
    {"6: keyed source skips a zero word",                          6, 255, {32, 5, 0x00000000, 1, 1}, {32, 5, 0xFF0000FF}, TK_OK, 0xFF0000FF},
    {"6: key needs a 32-bit destination",                          6, 255, {32, 5, 0x00123456, 1, 1}, {16, 7, 0x1234},     TK_OK, 0x1234},
    {"6: key needs the alpha flag",                                6, 255, {32, 5, 0x00123456, 0, 1}, {32, 5, 0xFF000000}, TK_OK, 0xFF123456},
    {"6: converts on the way (layout 1 onto layout 4)",            6, 255, {32, 1, 0x563412FF},       {32, 4, 0x000000AA}, TK_OK, 0x123456AA},
    // Sums whose low byte and high byte add past 256: div255 is one above a plain shift by 8
    // (200 x 255 + 55 x 254 = 64970 gives 254, 200 x 128 + 55 x 255 = 39625 gives 155).
    {"6: near white over near white, each channel its own lane",   6, 255, {32, 5, 0xC8FF80F0},       {32, 5, 0xFFFEFFFF}, TK_OK, 0xFFFE9BF3},
    // Mode 6 below 255.
    {"6/128: opaque red over blue",                                6, 128, {32, 5, 0xFFFF0000},       {32, 5, 0xFF0000FF}, TK_OK, 0xFF7E007F},
    {"6/128: transparent white stays invisible",                   6, 128, {32, 5, 0x00FFFFFF},       {32, 5, 0xFF000000}, TK_OK, 0xFF000000},
    {"6/100: no source alpha: mixed by the global alpha",          6, 100, {24, 3, 0xC86400},         {32, 5, 0x22000000}, TK_OK, 0x224E2700},
    {"6/0: none of the source; div255 takes a step off",           6, 0,   {32, 5, 0xFFFFFFFF},       {32, 5, 0xFF102030}, TK_OK, 0xFF0F1F2F},
    {"6/200: scaled alpha 199, then the same carries",             6, 200, {32, 5, 0xFFFF80F0},       {32, 5, 0xFFFEFFFF}, TK_OK, 0xFFFE9BF3},
    // Mode 7 at global alpha 255.
    {"7: both with alpha is a byte copy",                          7, 255, {32, 5, 0x80112233},       {32, 2, 0x00000000}, TK_OK, 0x80112233},
    {"7: into 16 bits blends by the source alpha",                 7, 255, {32, 5, 0x80FF0000},       {16, 7, 0xFFFF},     TK_OK, 0xFBEF},
    {"7: no source alpha: as mode 0",                              7, 255, {24, 3, 0xAABBCC},         {32, 0, 0x00000000}, TK_OK, 0xFFAABBCC},
    // Mode 7 below 255.
    {"7/200: source with alpha",                                   7, 200, {32, 5, 0x80FF0000},       {32, 5, 0x400000FF}, TK_OK, 0x8A63009A},
    {"7/200: source without alpha",                                7, 200, {24, 3, 0xFF0000},         {32, 5, 0x400000FF}, TK_OK, 0xD5C70036},
    // Mode 0.
    {"0: equal depths, no alpha: bytes, no conversion",            0, 255, {24, 3, 0xAABBCC},         {24, 0, 0x000000},   TK_OK, 0xAABBCC},
    {"0: equal depths with alpha keep the fourth byte",            0, 255, {32, 5, 0x80112233},       {32, 2, 0x7F000000}, TK_OK, 0x7F112233},
    {"0: into an alpha layout: converted, alpha kept",             0, 255, {24, 3, 0xAABBCC},         {32, 1, 0x00000033}, TK_OK, 0xCCBBAA33},
    {"0: 32 to 16 bits by depth",                                  0, 255, {32, 5, 0x80F8FCF8},       {16, 7, 0x0000},     TK_OK, 0xFFFF},
    {"0: 16 to 24 bits by depth",                                  0, 255, {16, 7, 0xF800},           {24, 3, 0x000000},   TK_OK, 0xF80000},
    {"0: 16 to 32 bits by depth",                                  0, 255, {16, 6, 0x07E0},           {32, 0, 0x00000000}, TK_OK, 0xFF00FC00},
    {"0: 24 to 32 bits by depth, whatever the layout",             0, 255, {24, 3, 0xAABBCC},         {32, 0, 0x00000000}, TK_OK, 0xFFAABBCC},
    {"0: 32 to 24 bits, the low three bytes",                      0, 255, {32, 0, 0xFF010203},       {24, 3, 0x000000},   TK_OK, 0x010203},
    // The channel operations keep the destination's alpha.
    {"1: and",                                                     1, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_OK, 0x3430C000},
    {"2: and not",                                                 2, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_OK, 0x34C030F0},
    {"3: xor",                                                     3, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_OK, 0x34C33CFF},
    {"4: or",                                                      4, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_OK, 0x34F3FCFF},
    {"5: draws nothing",                                           5, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_OK, 0x3433CC0F},
    {"8: no such mode",                                            8, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_FAILED, 0x3433CC0F},
    {"-1: no such mode",                                          -1, 255, {32, 5, 0x12F0F0F0},       {32, 5, 0x3433CC0F}, TK_FAILED, 0x3433CC0F},
};
// clang-format on

TEST(Blend, BranchTable)
{
    // Right and bottom are exclusive, so this covers exactly one pixel.
    const Rect one{0, 0, 1, 1};
    for (const Case& c : kCases) {
        // Both surfaces are rebuilt for each row, so no row sees pixels or flags left by an
        // earlier one.
        SurfacePtr src = one_pixel(c.src);
        SurfacePtr dst = one_pixel(c.dst);
        // The destination comes first in the arguments. Row "7/200: source with alpha" traces as
        // follows: the source alpha 128 scaled by 200 is div255(25600) = 100, red is div255(100 x
        // 255) = 99 = 0x63, blue is div255(155 x 255) = 154 = 0x9A, and alpha is 100 + div255(64 x
        // 155) = 100 + 38 = 138 = 0x8A.
        EXPECT_EQ(gfx_surface_blend(dst.get(), src.get(), &one, &one, c.alpha, c.mode), c.rc)
            << c.what;
        // Checked even when the call is expected to fail, so a refused mode that still touched the
        // destination would be caught.
        EXPECT_EQ(colour_text(pixel_value(dst.get(), 0, 0)), colour_text(c.raw)) << c.what;
    }
}

// The calls share one pair of surfaces and run in order: those up to the first pixel check must
// leave the destination untouched, and only the last one draws.
TEST(Blend, RefusalsAndEmptyRects)
{
    // Two pixels wide, so the final call can show both a drawn pixel and a neighbour that must
    // stay as it was.
    SurfacePtr a = one_pixel({32, 5, 0x11223344}, 2);
    SurfacePtr b = one_pixel({32, 5, 0x55667788}, 2);
    const Rect one{0, 0, 1, 1};
    const Rect two{0, 0, 2, 1};
    // Left equals right, so the width is zero although the height is one.
    const Rect empty{1, 0, 1, 1};
    EXPECT_EQ(gfx_surface_blend(nullptr, b.get(), &one, &one, 255, 0), TK_FAILED);
    EXPECT_EQ(gfx_surface_blend(a.get(), nullptr, &one, &one, 255, 0), TK_FAILED);
    // Mode 8 is refused in the branch table. Here the empty destination rect ends the call with
    // success before the mode is looked at.
    EXPECT_EQ(gfx_surface_blend(a.get(), b.get(), &empty, &one, 255, 8),
              TK_OK);  // rects are checked first
    EXPECT_EQ(gfx_surface_blend(a.get(), b.get(), &one, &empty, 255, 0), TK_OK);
    EXPECT_EQ(pixel_value(a.get(), 0, 0), 0x11223344u);
    // Where mode 7 hands the work to the rectangle copy, rects of different sizes are refused.
    EXPECT_EQ(gfx_surface_blend(a.get(), b.get(), &one, &two, 255, 7), TK_FAILED);
    EXPECT_EQ(gfx_surface_blend(a.get(), b.get(), &one, &two, 255, 0),
              TK_OK);  // elsewhere the smaller block
    // Mode 0 takes the colour 0x667788 from the source and keeps the destination's own alpha byte
    // 0x11.
    EXPECT_EQ(pixel_value(a.get(), 0, 0), 0x11667788u);
    // The source rect is two pixels wide but the destination rect only one, so the second pixel is
    // outside the block.
    EXPECT_EQ(pixel_value(a.get(), 1, 0), 0x11223344u);
}

// Relies on (d ^ s) ^ s = d. Since xor works bit by bit with no carries, this also holds when the
// source must be converted to a shallower destination, as long as both passes convert it the same
// way.
TEST(Blend, XorTwiceRestores)
{
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Only the first element names std::tuple. It fixes the element type of the list, and the bare
    // braces after it convert to that type.
    for (auto [src_bpp, src_layout, dst_bpp, dst_layout] :
         {std::tuple{32, 5, 32, 5}, {32, 1, 16, 7}, {16, 6, 24, 3}, {24, 3, 32, 4}}) {
        SurfacePtr src(surface_new(5, 3, src_bpp, src_layout));
        SurfacePtr dst(surface_new(5, 3, dst_bpp, dst_layout));
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                (void)surface_set_pixel_rgb(src.get(), x, y, uint32_t(random()));
                (void)surface_set_pixel_rgb(dst.get(), x, y, uint32_t(random()));
            }
        // Read back from the surface after filling, so it holds the colours as stored, with any
        // precision lost in 16 bits already gone.
        std::vector<uint32_t> before = surface_colours(dst.get());
        Rect all{0, 0, 5, 3};
        EXPECT_EQ(gfx_surface_blend(dst.get(), src.get(), &all, &all, 255, 3), TK_OK);
        // Without this check a blit that drew nothing would pass the restore check below.
        EXPECT_NE(surface_colours(dst.get()), before);
        EXPECT_EQ(gfx_surface_blend(dst.get(), src.get(), &all, &all, 255, 3), TK_OK);
        EXPECT_EQ(surface_colours(dst.get()), before)
            << src_bpp << "/" << src_layout << " onto " << dst_bpp;
    }
}

// Counts the destination pixels a blit changed from 0xFF000000.
int changed(const Surface* s)
{
    // Compares the whole word, alpha included. The count is right only because a new 32-bit
    // surface reads as 0xFF000000; the "nothing inside" case, which expects 0, depends on that
    // too.
    int n = 0;
    for (uint32_t c : surface_colours(s))
        n += c != 0xFF000000;
    return n;
}

TEST(Blend, BlockIsTheSmallerRectClippedToBothSurfaces)
{
    // Opaque white source, larger than the 10 x 10 destination, so each drawn pixel differs from
    // the starting black and the two surfaces clip at different edges.
    SurfacePtr big(surface_new(12, 12, 32, PIXEL_ARGB8888));
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 12; ++x)
            (void)surface_put_pixel(big.get(), x, y, 0xFFFFFFFF);

    // Local to this test, and hides the branch table's Case of the same name.
    struct Case {
        const char* what;
        Rect dst;
        Rect src;
        int pixels;
        // A negative x marks a case in which no pixel is drawn.
        Point first;  // a pixel that must have been drawn
    };
    // Clipping one rect must shift the other by the same amount. In "source partly outside its
    // surface" the 5 x 5 block loses two columns and two rows on the top left, leaving 3 x 3 = 9
    // pixels, and source pixel (0, 0) lands on destination (2, 2). In "destination left of the
    // surface" columns -3 to 1 are asked for and only 0 and 1 remain.
    const Case cases[] = {
        {"10 x 10 source rect into a 4 x 6 destination rect",
         {2, 3, 6, 9},
         {0, 0, 10, 10},
         24,
         {2, 3}},
        {"destination past the right edge", {8, 0, 14, 2}, {0, 0, 6, 2}, 2 * 2, {9, 1}},
        {"destination left of the surface", {-3, 0, 2, 1}, {0, 0, 5, 1}, 2, {0, 0}},
        {"source partly outside its surface", {0, 0, 5, 5}, {-2, -2, 3, 3}, 9, {2, 2}},
        {"nothing inside", {12, 0, 14, 2}, {0, 0, 2, 2}, 0, {-1, -1}},
    };
    for (const Case& c : cases) {
        SurfacePtr dst(surface_new(10, 10, 32, PIXEL_ARGB8888));
        // A block clipped to nothing is still a success, so TK_OK is expected in each case.
        EXPECT_EQ(gfx_surface_blend(dst.get(), big.get(), &c.dst, &c.src, 255, 6), TK_OK) << c.what;
        EXPECT_EQ(changed(dst.get()), c.pixels) << c.what;
        if (c.first.x >= 0) {
            EXPECT_EQ(pixel_value(dst.get(), c.first.x, c.first.y), 0xFFFFFFFFu) << c.what;
        }
    }
}

// Blits within one surface, rows wider than the blit's chunk of pixels, in every direction:
// each destination pixel must combine the source pixel as it was before the call.
TEST(Blend, OverlapWithinOneSurface)
{
    const int32_t w = 600;
    const int32_t h = 4;
    struct Move {
        int32_t dx, dy;
    };
    // Moves right and down are the ones where a plain forward copy would overwrite source pixels
    // before reading them; moves left and up do the same to a backward copy. The last two combine
    // a long sideways shift with a change of row.
    const Move moves[] = {{3, 0}, {-3, 0}, {0, 1}, {0, -1}, {257, 1}, {-300, -1}};
    std::mt19937 random(3);
    for (int32_t mode : {3, 6, 0}) {
        for (const Move& m : moves) {
            SCOPED_TRACE(::testing::Message()
                         << "mode " << mode << ", move " << m.dx << "," << m.dy);
            // For mode 6 the alpha byte is forced to 255, so the blend takes the source colour as
            // is and the expected value below can be the same as for mode 0. The other modes get
            // random alpha bytes.
            SurfacePtr s(surface_new(w, h, 32, PIXEL_ARGB8888));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    (void)surface_put_pixel(s.get(), x, y,
                                            uint32_t(random()) | (mode == 6 ? 0xFF000000 : 0));
            std::vector<uint32_t> before = surface_colours(s.get());
            // Shrinks the source so that it and its moved copy both fit the surface and clipping
            // plays no part. For dx = 3 the source is columns 0 to 596 and the destination 3 to
            // 599; for dx = -3 the two swap.
            Rect src{std::max(0, -m.dx), std::max(0, -m.dy), w - std::max(0, m.dx),
                     h - std::max(0, m.dy)};
            Rect dst = src;
            rect_offset(&dst, m.dx, m.dy);
            // Pixels outside the moved rect must keep their old values, so the expected picture
            // starts as a full copy.
            std::vector<uint32_t> want = before;
            for (int32_t y = src.top; y < src.bottom; ++y)
                for (int32_t x = src.left; x < src.right; ++x) {
                    // Read from the snapshot and never from want, which already holds moved
                    // pixels. This is what makes the expected result independent of the order of
                    // the loop.
                    uint32_t sp = before[size_t(y * w + x)];
                    uint32_t& dp = want[size_t((y + m.dy) * w + x + m.dx)];
                    // Both branches keep the destination's alpha byte. Only mode 3 also needs the
                    // old destination colour.
                    dp = mode == 3 ? ((sp ^ dp) & 0xFFFFFF) | (dp & 0xFF000000)
                                   : (sp & 0xFFFFFF) | (dp & 0xFF000000);
                }
            ASSERT_EQ(gfx_surface_blend(s.get(), s.get(), &dst, &src, 255, mode), TK_OK);
            EXPECT_TRUE(surface_colours(s.get()) == want);
        }
    }
}

TEST(Blend, Div255OverAllInputs)
{
    // The upper end is 130050, twice the largest sum that two channels can give when their weights
    // add up to 255.
    for (uint32_t x = 0; x <= 2 * 255 * 255; ++x) {
        uint32_t exact = x / 255;
        uint32_t got = div255(x);
        // Asserts rather than expects, so a broken div255 stops at its first bad input instead of
        // reporting thousands.
        ASSERT_TRUE(got == exact || got + 1 == exact) << x;
        if (x % 255 != 0) {
            ASSERT_EQ(got, exact) << x;  // only exact multiples of 255 come out one low
        }
    }
    // An exact multiple comes out one low, which is why a full weight of 255 can still cost a
    // channel one step: in the "6/0" row 0x10 x 255 gives 0x0F.
    EXPECT_EQ(div255(255 * 255), 254u);
    EXPECT_EQ(div255(128 * 255), 127u);
    // Zero is a multiple of 255 too, but it must stay zero: one lower would wrap round in unsigned
    // arithmetic.
    EXPECT_EQ(div255(0), 0u);
}

// Mode 6 at full global alpha is the "over" operator on an opaque destination: ImageMagick's
// composite agrees within one step per channel (our division rounds down).
TEST(Blend, AlphaBlendAgreesWithImageMagickOver)
{
    const int32_t w = 32;
    const int32_t h = 24;
    std::mt19937 random(11);
    SurfacePtr src(surface_new(w, h, 32, PIXEL_ARGB8888));
    // A 24-bit destination has no alpha, so it is opaque for both programs and only the colour
    // channels need to agree.
    SurfacePtr dst(surface_new(w, h, 24, PIXEL_XRGB8888));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Alpha rises with x from 0 in the first column to 255 in the last, for example 16 x
            // 255 / 31 = 131 in column 16, so each row covers both extremes and the steps between.
            uint32_t a = (x * 255 / (w - 1)) & 0xFF;
            (void)surface_set_pixel_rgb(src.get(), x, y, (uint32_t(random()) & 0xFFFFFF) | a << 24);
            (void)surface_set_pixel_rgb(dst.get(), x, y, uint32_t(random()));
        }
    std::string dir = test_output_dir();
    std::string src_png = dir + "/blend_over_src.png";
    std::string dst_png = dir + "/blend_over_dst.png";
    std::string out_png = dir + "/blend_over_magick.png";
    // Both inputs must be saved before our own blend, which overwrites dst.
    ASSERT_EQ(gfx_save_png(src.get(), src_png.c_str()), TK_OK);
    ASSERT_EQ(gfx_save_png(dst.get(), dst_png.c_str()), TK_OK);
    // ImageMagick takes the first image as the background and the second as the overlay, so the
    // destination is named first.
    ASSERT_TRUE(run_program(
        {magick_convert(), dst_png, src_png, "-compose", "over", "-composite", out_png}));
    int32_t mw = 0;
    int32_t mh = 0;
    std::vector<uint32_t> magick;
    ASSERT_TRUE(magick_pixels(out_png, &mw, &mh, &magick));
    ASSERT_EQ(mw, w);

    Rect all{0, 0, w, h};
    ASSERT_EQ(gfx_surface_blend(dst.get(), src.get(), &all, &all, 255, 6), TK_OK);
    std::vector<uint32_t> ours = surface_colours(dst.get());
    int worst = 0;
    // Shifts 0, 8 and 16 leave the alpha byte out. The channels are cast to int before
    // subtracting, since an unsigned difference would wrap when ours is the smaller.
    for (size_t i = 0; i < ours.size(); ++i)
        for (int shift : {0, 8, 16})
            worst = std::max(
                worst, std::abs(int(ours[i] >> shift & 0xFF) - int(magick[i] >> shift & 0xFF)));
    EXPECT_LE(worst, 1);
}

// A picture of every mode and a few global alphas between two gradients, for people to look at
// and as a guard against unintended change.
TEST(Blend, ModeSheetGolden)
{
    const int32_t cell = 8;
    // One column for each mode from 0 to 7 and one row for each global alpha.
    SurfacePtr sheet(surface_new(8 * cell, 4 * cell, 32, PIXEL_ARGB8888));
    SurfacePtr src(surface_new(cell, cell, 32, PIXEL_ARGB8888));
    // The factors keep the gradient inside a byte: at the last pixel of the cell x * 36 is 252 and
    // y * 32 is 224.
    for (int32_t y = 0; y < cell; ++y)
        for (int32_t x = 0; x < cell; ++x)
            (void)surface_set_pixel_rgb(src.get(), x, y,
                                        argb(uint32_t(x * 36), 255, uint32_t(y * 32), 40));
    const int32_t alphas[] = {255, 192, 96, 0};
    for (int32_t row = 0; row < 4; ++row)
        for (int32_t mode = 0; mode < 8; ++mode) {
            // Mode 3 in row 1, for example, gets the rect {24, 8, 32, 16}.
            Rect cell_rect{mode * cell, row * cell, (mode + 1) * cell, (row + 1) * cell};
            // The backdrop is painted just before its cell is blended. Its colour depends on the
            // position in the whole sheet, up to 63 x 4 = 252 and 31 x 8 = 248, so it runs on from
            // cell to cell. Mode 5 draws nothing, so its column shows the bare backdrop.
            for (int32_t y = cell_rect.top; y < cell_rect.bottom; ++y)
                for (int32_t x = cell_rect.left; x < cell_rect.right; ++x)
                    (void)surface_set_pixel_rgb(sheet.get(), x, y,
                                                argb(200, 30, uint32_t(x * 4), uint32_t(y * 8)));
            Rect from{0, 0, cell, cell};
            ASSERT_EQ(
                gfx_surface_blend(sheet.get(), src.get(), &cell_rect, &from, alphas[row], mode),
                TK_OK);
        }
    // Any intended change to a mode's arithmetic, even of rounding, alters this sheet and needs
    // the stored picture to be renewed.
    EXPECT_TRUE(matches_golden(sheet.get(), "tests/toolkit/gfx/golden/blend_modes.png"));
}

}  // namespace
