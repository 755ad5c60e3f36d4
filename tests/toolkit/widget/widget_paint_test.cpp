// The shared painting helpers: frames are exactly the border pixels of their rectangle wherever
// it lies (also partly outside the picture), boxes fill inside their outline, raised and sunken
// frames put their light and dark edges where they belong, "no colour" leaves the background.
// Pictures as text: '.' white, '#' the frame colour, and one letter per other colour.
#include "toolkit/widget/widget_paint.h"

#include "tests/toolkit/support/surfaces.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/widget/widget.h"

#include <gtest/gtest.h>

#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kInk = 0xFF102030;
constexpr uint32_t kFill = 0xFF8090A0;

struct ImageFree {
    void operator()(Image* image) const { (void)gfx_image_free(image); }
};
using ImagePtr = std::unique_ptr<Image, ImageFree>;

ImagePtr blank(int32_t w, int32_t h)
{
    ImagePtr image(gfx_image_create(Size{w, h}, 32, IMAGE_DRAWABLE | IMAGE_BLIT_SOURCE));
    EXPECT_NE(image, nullptr);
    (void)gfx_fill_rect(image.get(), kWhite, nullptr);
    return image;
}

std::string art(const Image* image)
{
    return surface_art(image->surface, {{kWhite, '.'},
                                        {kInk, '#'},
                                        {kFill, 'f'},
                                        {PAINT_DARK_EDGE, 'd'},
                                        {PAINT_GREY_EDGE, 'g'}});
}

// What a frame of r must look like on a w x h picture: r's border pixels, nothing else.
std::string expected_frame(int32_t w, int32_t h, Rect r)
{
    std::string out;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            bool border = x == r.left || x == r.right - 1 || y == r.top || y == r.bottom - 1;
            out += inside && border ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

TEST(WidgetPaint, FramesAreTheBorderOfTheirRect)
{
    const Rect cases[] = {
        {1, 1, 7, 5},    // inside
        {0, 0, 8, 6},    // the whole picture
        {-2, -1, 4, 3},  // over the top-left corner
        {5, 3, 11, 9},   // over the bottom-right corner
        {2, 2, 3, 4},    // one column wide
        {2, 2, 6, 3},    // one row high
    };
    for (const Rect& r : cases) {
        ImagePtr image = blank(8, 6);
        ASSERT_EQ(paint_frame(image.get(), &r, kInk), TK_OK);
        EXPECT_EQ(art(image.get()), expected_frame(8, 6, r))
            << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
    // An image moved to an origin: the frame follows the image's coordinates.
    ImagePtr image = blank(8, 6);
    image->x = 10;
    image->y = 20;
    Rect r{11, 21, 17, 25};
    ASSERT_EQ(paint_frame(image.get(), &r, kInk), TK_OK);
    EXPECT_EQ(art(image.get()), expected_frame(8, 6, Rect{1, 1, 7, 5}));
}

TEST(WidgetPaint, BoxesBackgroundsAndEdges)
{
    ImagePtr image = blank(8, 5);
    Rect r{1, 0, 7, 5};
    ASSERT_EQ(paint_box(image.get(), &r, kFill, kInk), TK_OK);
    EXPECT_EQ(art(image.get()), ".######.\n"
                                ".#ffff#.\n"
                                ".#ffff#.\n"
                                ".#ffff#.\n"
                                ".######.\n");
    // Rounded: the corners' pixels stay outside, filled or outlined.
    image = blank(7, 5);
    Rect round{0, 0, 7, 5};
    ASSERT_EQ(paint_round_box(image.get(), &round, 2, 2, kFill), TK_OK);
    EXPECT_EQ(art(image.get())[0], '.');
    EXPECT_EQ(art(image.get())[3], 'f');
    image = blank(7, 5);
    ASSERT_EQ(paint_round_outline(image.get(), &round, 2, 2, kInk), TK_OK);
    EXPECT_EQ(art(image.get())[0], '.');
    EXPECT_EQ(art(image.get())[3], '#');
    EXPECT_EQ(art(image.get())[8 * 2 + 3], '.');

    image = blank(4, 3);
    Rect all{0, 0, 4, 3};
    ASSERT_EQ(paint_background(image.get(), &all, PAINT_NO_COLOUR), TK_OK);
    EXPECT_EQ(art(image.get()), "....\n....\n....\n");
    ASSERT_EQ(paint_background(image.get(), &all, kFill), TK_OK);
    EXPECT_EQ(art(image.get()), "ffff\nffff\nffff\n");

    // Raised: light top and left (white, '.'), dark bottom and right.
    image = blank(6, 4);
    Rect box{0, 0, 5, 4};
    ASSERT_EQ(paint_raised_box(image.get(), &box, kFill), TK_OK);
    EXPECT_EQ(art(image.get()), "....d.\n"
                                ".fffd.\n"
                                ".fffd.\n"
                                "ddddd.\n");

    // Sunken, with the primitive's rules: lines drawn towards the top or the left draw nothing,
    // so of the light edges only the right one shows (one column right of the frame, white over
    // the fill) and of the grey inner frame the top and right lines.
    image = blank(7, 5);
    (void)gfx_fill_rect(image.get(), kFill, nullptr);
    Rect sunk{0, 0, 6, 5};
    ASSERT_EQ(paint_sunken_frame(image.get(), &sunk), TK_OK);
    EXPECT_EQ(art(image.get()), "dddddd.\n"
                                "dggggg.\n"
                                "dffffg.\n"
                                "dffffg.\n"
                                "dfffff.\n");
}

TEST(WidgetPaint, LinesKeepThePrimitiveRules)
{
    ImagePtr image = blank(6, 3);
    const PaintLine lines[] = {{0, 0, 6, 0}, {5, 2, 0, 2}, {0, 1, 6, 1}};
    ASSERT_EQ(paint_lines(image.get(), kInk, lines, 3, 1, PEN_DOTTED), TK_OK);
    EXPECT_EQ(art(image.get()), "#.#.#.\n#.#.#.\n......\n");
    EXPECT_EQ(paint_lines(image.get(), kInk, nullptr, 1), TK_NOT_DONE);
    ImagePtr none(gfx_image_create(Size{2, 2}, 32, IMAGE_BLIT_SOURCE));
    EXPECT_EQ(paint_line(none.get(), kInk, {0, 0, 2, 0}), TK_NOT_DONE);
}

}  // namespace
