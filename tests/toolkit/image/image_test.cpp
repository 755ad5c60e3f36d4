// Images: origins and flags, sub-images sharing pixels, blits clipped between two images and two
// requests, tiled blits, drawing through an origin, loading; and the sheet of every primitive and
// blit kept as a golden picture.
#include "toolkit/image/image.h"
#include "toolkit/toolkit_status.h"

#include "tests/base/file/support/device_tree.h"
#include "tests/toolkit/support/golden.h"
#include "tests/toolkit/support/surfaces.h"
#include "toolkit/image/png_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct ImageFree {
    void operator()(Image* image) const { (void)gfx_image_free(image); }
};
using ImagePtr = std::unique_ptr<Image, ImageFree>;

constexpr int32_t kBoth = IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE;
constexpr uint32_t kNumbered = 0xFF010000;

ImagePtr blank(int32_t w, int32_t h, int32_t flags = kBoth)
{
    return ImagePtr(gfx_image_create(Size{w, h}, 32, flags));
}

// A source whose pixel (x, y) is the colour 0xFF0100xy (x and y below 16), placed at origin.
ImagePtr numbered(int32_t w, int32_t h, int32_t x0 = 0, int32_t y0 = 0, int32_t flags = kBoth)
{
    ImagePtr image = blank(w, h, flags);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            (void)surface_set_pixel_rgb(image->surface, x, y, kNumbered | uint32_t(x << 4 | y));
    image->x = x0;
    image->y = y0;
    return image;
}

// Which numbered pixel each destination pixel holds: "xy" hex pairs, ".." for any other colour.
std::string copied(const Image* image)
{
    const char* hex = "0123456789abcdef";
    std::string out;
    for (int32_t y = 0; y < image->surface->height; ++y) {
        for (int32_t x = 0; x < image->surface->width; ++x) {
            uint32_t c = pixel_colour(image->surface, x, y);
            out += (c & 0xFFFFFF00u) == kNumbered ? std::string{hex[c >> 4 & 15], hex[c & 15]}
                                                  : std::string("..");
            out += ' ';
        }
        out += '\n';
    }
    return out;
}

TEST(Image, CreateLayoutsAndQueries)
{
    ImagePtr deep(gfx_image_create(Size{5, 4}, 24, IMAGE_DRAWABLE));
    ImagePtr shallow(gfx_image_create(Size{5, 4}, 16, 0));
    ASSERT_TRUE(deep && shallow);
    EXPECT_EQ(deep->surface->layout, PIXEL_ARGB8888);
    EXPECT_EQ(shallow->surface->layout, PIXEL_RGB565);
    EXPECT_EQ(deep->kind, IMAGE_KIND_BLANK);
    EXPECT_EQ(gfx_image_bpp(shallow.get()), 16);
    deep->x = -3;
    deep->y = 7;
    Rect r{};
    ASSERT_EQ(gfx_image_get_rect(deep.get(), &r), TK_OK);
    Rect want{-3, 7, 2, 11};
    EXPECT_TRUE(rect_equal(&r, &want)) << r.left << " " << r.top;
    Size size{};
    ASSERT_EQ(gfx_image_get_size(deep.get(), &size), TK_OK);
    EXPECT_EQ(size.width, 5);
    EXPECT_FALSE(gfx_image_is_empty(deep.get()));
    Size bigger{9, 2};
    ASSERT_EQ(gfx_image_resize(deep.get(), &bigger), TK_OK);
    EXPECT_EQ(deep->surface->width, 9);
    EXPECT_EQ(gfx_image_create(Size{0, 4}, 32, 0), nullptr);
    EXPECT_EQ(gfx_image_bpp(nullptr), -1);
    EXPECT_EQ(gfx_image_free(nullptr), TK_OK);

    ImagePtr scaled(gfx_image_scale(shallow.get(), 10, 2));
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->surface->width, 10);
    EXPECT_EQ(scaled->surface->bpp, 16);
    EXPECT_EQ(scaled->flags, 0);
}

// A 30 x 30 image at (20, 20) and the rect (10, 10) - (40, 40).
TEST(Image, SubImagesShareThePartInside)
{
    ImagePtr image = numbered(30, 30, 20, 20, IMAGE_BLIT_SOURCE);
    image->kind = IMAGE_KIND_FILE;
    Rect r{10, 10, 40, 40};
    ImagePtr sub(gfx_image_sub_image(image.get(), &r, false));
    ASSERT_TRUE(sub && sub->surface);
    EXPECT_EQ(sub->x, 10);
    EXPECT_EQ(sub->y, 10);
    EXPECT_EQ(sub->surface->width, 20);
    EXPECT_EQ(sub->surface->height, 20);
    EXPECT_EQ(sub->surface->pixels, image->surface->pixels);
    EXPECT_EQ(sub->kind, IMAGE_KIND_FILE);
    EXPECT_EQ(sub->flags, IMAGE_BLIT_SOURCE);

    ImagePtr kept(gfx_image_sub_image(image.get(), &r, true));
    EXPECT_EQ(kept->x, 20);
    EXPECT_EQ(kept->y, 20);

    // Inside the image: the new coordinates start at the rect's corner.
    Rect inner{25, 30, 35, 33};
    ImagePtr cell(gfx_image_sub_image(image.get(), &inner, false));
    EXPECT_EQ(cell->x, 0);
    EXPECT_EQ(cell->y, 0);
    EXPECT_EQ(pixel_colour(cell->surface, 0, 0), kNumbered | 5 << 4 | 10);

    Rect outside{60, 0, 70, 10};
    ImagePtr none(gfx_image_sub_image(image.get(), &outside, false));
    ASSERT_TRUE(none);
    EXPECT_TRUE(gfx_image_is_empty(none.get()));
    Rect touching{50, 20, 60, 30};  // meets the right edge only
    EXPECT_TRUE(gfx_image_is_empty(ImagePtr(gfx_image_sub_image(image.get(), &touching, true)).get()));
}

TEST(Image, BlitAlignsTheTwoRequestsAtTheirCorners)
{
    // The source's top-left corner lands at (10, 10) of the destination's coordinates.
    ImagePtr dst = blank(6, 4);
    dst->x = 8;
    dst->y = 9;
    ImagePtr src = numbered(3, 2, 40, 40);
    Rect at{10, 10, 20, 20};
    ASSERT_EQ(gfx_blit(dst.get(), src.get(), &at, nullptr, 255, 0), TK_OK);
    EXPECT_EQ(copied(dst.get()), ".. .. .. .. .. .. \n"
                                 ".. .. 00 10 20 .. \n"
                                 ".. .. 01 11 21 .. \n"
                                 ".. .. .. .. .. .. \n");

    // Both requests partly outside their images: only what lies inside both and both rects.
    dst = blank(6, 4);
    src = numbered(5, 5);
    Rect to{-2, 1, 4, 3};    // destination request, its left two columns off the image
    Rect from{1, -1, 9, 9};  // source request, its top row off the image
    ASSERT_EQ(gfx_blit(dst.get(), src.get(), &to, &from, 255, 0), TK_OK);
    EXPECT_EQ(copied(dst.get()), ".. .. .. .. .. .. \n"
                                 ".. .. .. .. .. .. \n"
                                 "30 40 .. .. .. .. \n"
                                 ".. .. .. .. .. .. \n");

    Rect far{100, 100, 110, 110};
    EXPECT_EQ(gfx_blit(dst.get(), src.get(), &far, nullptr, 255, 0), TK_OK);
}

TEST(Image, BlitFlagsAndMissingSurfaces)
{
    ImagePtr src = numbered(2, 2);
    ImagePtr read_only = blank(4, 4, IMAGE_BLIT_SOURCE);
    EXPECT_EQ(gfx_blit(read_only.get(), src.get(), nullptr, nullptr, 255, 0), TK_NOT_DONE);
    EXPECT_EQ(copied(read_only.get()).find("00"), std::string::npos);
    ImagePtr no_source = numbered(2, 2, 0, 0, IMAGE_DRAWABLE);
    ImagePtr dst = blank(4, 4);
    EXPECT_EQ(gfx_blit(dst.get(), no_source.get(), nullptr, nullptr, 255, 0), TK_NOT_DONE);
    Rect off{9, 9, 10, 10};
    ImagePtr empty(gfx_image_sub_image(dst.get(), &off, false));
    EXPECT_EQ(gfx_blit(empty.get(), src.get(), nullptr, nullptr, 255, 0), TK_NOT_DONE);
    EXPECT_EQ(gfx_blit_surface(dst.get(), nullptr, nullptr, nullptr, 255, 0), TK_NOT_DONE);
    EXPECT_EQ(gfx_blit(dst.get(), src.get(), nullptr, nullptr, 255, 9), TK_FAILED);  // the blend's
    // A bare surface is its own rectangle at (0, 0).
    ASSERT_EQ(gfx_blit_surface(dst.get(), src->surface, nullptr, nullptr, 255, 0), TK_OK);
    EXPECT_EQ(copied(dst.get()).substr(0, 6), "00 10 ");
}

TEST(Image, TiledBlitsCutTheLastTiles)
{
    // A 3 x 2 tile over a 7 x 5 area: tiles 3, 3 and 1 wide, rows 2, 2 and 1 high.
    ImagePtr dst = blank(8, 6);
    ImagePtr tile = numbered(3, 2);
    Rect area{0, 0, 7, 5};
    EXPECT_EQ(gfx_blit_tiled(dst.get(), tile.get(), &area, nullptr, 255, 0), 3);
    EXPECT_EQ(copied(dst.get()), "00 10 20 00 10 20 00 .. \n"
                                 "01 11 21 01 11 21 01 .. \n"
                                 "00 10 20 00 10 20 00 .. \n"
                                 "01 11 21 01 11 21 01 .. \n"
                                 "00 10 20 00 10 20 00 .. \n"
                                 ".. .. .. .. .. .. .. .. \n");

    // An area beginning left of and above the image keeps its grid; a source rect picks the tile.
    dst = blank(5, 3);
    ImagePtr src = numbered(6, 6);
    Rect grid{-4, -3, 5, 3};
    Rect pick{2, 2, 5, 4};
    EXPECT_EQ(gfx_blit_surface_tiled(dst.get(), src->surface, &grid, &pick, 255, 0), 3);
    EXPECT_EQ(copied(dst.get()), "33 43 23 33 43 \n"
                                 "32 42 22 32 42 \n"
                                 "33 43 23 33 43 \n");

    Rect nothing{2, 2, 2, 4};
    EXPECT_EQ(gfx_blit_tiled(dst.get(), src.get(), nullptr, &nothing, 255, 0), TK_NOT_DONE);
    EXPECT_EQ(gfx_blit_tiled(dst.get(), nullptr, nullptr, nullptr, 255, 0), TK_NOT_DONE);
    ImagePtr read_only = blank(4, 4, IMAGE_BLIT_SOURCE);
    EXPECT_EQ(gfx_blit_tiled(read_only.get(), src.get(), nullptr, nullptr, 255, 0), TK_NOT_DONE);
}

TEST(Image, DrawingGoesThroughTheOrigin)
{
    ImagePtr canvas = blank(6, 5);
    canvas->x = 100;
    canvas->y = 200;
    Pen pen{0xFFFFFFFF, PEN_SOLID, 1};
    ASSERT_EQ(gfx_draw_line(canvas.get(), &pen, 101, 202, 104, 202), TK_OK);
    Rect r{103, 203, 200, 300};
    ASSERT_EQ(gfx_fill_rect(canvas.get(), 0xFF00FF00, &r), TK_OK);
    ASSERT_EQ(gfx_draw_rect(canvas.get(), nullptr, &pen, 100, 200, 1, 1), TK_OK);  // a dot: the line (100, 200) to (101, 201)
    EXPECT_EQ(surface_art(canvas->surface, {{0xFFFFFFFF, '#'}, {0xFF00FF00, 'o'}, {0xFF000000, '.'}}),
              "#.....\n"
              "......\n"
              ".###..\n"
              "...ooo\n"
              "...ooo\n");

    ImagePtr locked = blank(4, 4, IMAGE_BLIT_SOURCE);
    EXPECT_EQ(gfx_draw_line(locked.get(), &pen, 0, 0, 3, 0), TK_NOT_DONE);
    EXPECT_EQ(gfx_fill_rect(locked.get(), 0xFF00FF00, nullptr), TK_NOT_DONE);
    EXPECT_EQ(gfx_fill_gradient(locked.get(), 0, 0, 1, 1, 0, 0), TK_NOT_DONE);
    EXPECT_EQ(gfx_draw_round_rect(locked.get(), nullptr, &pen, 0, 0, 3, 3, 1, 1), TK_NOT_DONE);
    EXPECT_EQ(gfx_draw_text(canvas.get(), nullptr, "text", 0, &r), TK_NOT_DONE);
    EXPECT_EQ(gfx_draw_line(canvas.get(), nullptr, 0, 0, 3, 0), TK_FAILED);  // the primitive's
}

TEST(Image, LoadingKeepsTheKind)
{
    DeviceTree tree;
    ImagePtr picture = numbered(4, 3);
    ASSERT_EQ(gfx_save_png(picture->surface, (tree.program + "/p.png").c_str()), TK_OK);
    ImagePtr loaded(gfx_image_load("p.png", 5, IMAGE_BLIT_SOURCE));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->kind, IMAGE_KIND_FILE);
    EXPECT_EQ(loaded->flags, IMAGE_BLIT_SOURCE);
    EXPECT_EQ(pixel_colour(loaded->surface, 3, 2), kNumbered | 0x32);
    EXPECT_EQ(gfx_image_load_bmp("p.png", 5, 0), nullptr);   // not a BMP
    EXPECT_EQ(gfx_image_load_jpeg("p.png", 5, 0), nullptr);  // not a JPEG
    EXPECT_EQ(gfx_image_load("missing.png", 11, 0), nullptr);
}

// Every primitive and blit on one sheet, each in its own cell (a sub-image whose coordinates
// start at the cell's corner), kept as tests/toolkit/image/golden/primitives.png.
TEST(Image, PrimitivesSheetGolden)
{
    const int32_t cw = 64;
    const int32_t ch = 48;
    ImagePtr sheet = blank(7 * cw, 2 * ch);
    ASSERT_EQ(gfx_fill_rect(sheet.get(), 0xFFF4F1EA, nullptr), TK_OK);
    int32_t next = 0;
    auto cell = [&]() {
        Rect r{next % 7 * cw, next / 7 * ch, next % 7 * cw + cw, next / 7 * ch + ch};
        ++next;
        ImagePtr c(gfx_image_sub_image(sheet.get(), &r, false));
        Rect inner{1, 1, cw - 1, ch - 1};
        (void)gfx_fill_rect(c.get(), 0xFFFFFFFF, &inner);
        return c;
    };
    const uint32_t ink = 0xFF203060;
    const uint32_t red = 0xFFC03020;
    const uint32_t fill = 0xFF9CC8E8;
    Pen p1{ink, PEN_SOLID, 1};
    Pen p2{red, PEN_SOLID, 2};
    Pen p3{ink, PEN_SOLID, 3};
    Pen d1{ink, PEN_DOTTED, 1};
    Pen d2{red, PEN_DOTTED, 2};
    Brush brush{fill, BRUSH_SOLID, nullptr};

    {  // lines in every direction from the centre, end points not drawn
        ImagePtr c = cell();
        for (auto [x, y] : {std::pair{60, 24}, {60, 4}, {60, 44}, {32, 2}, {32, 46}, {4, 24},
                            {4, 4}, {4, 44}, {50, 2}, {14, 46}, {44, 46}, {20, 2}})
            ASSERT_EQ(gfx_draw_line(c.get(), &p1, 32, 24, x, y), TK_OK);
    }
    {  // straight lines of widths 1, 2 and 3
        ImagePtr c = cell();
        (void)gfx_draw_line(c.get(), &p1, 4, 4, 60, 4);
        (void)gfx_draw_line(c.get(), &p2, 4, 9, 60, 9);
        (void)gfx_draw_line(c.get(), &p3, 4, 15, 60, 15);
        (void)gfx_draw_line(c.get(), &p1, 8, 22, 8, 44);
        (void)gfx_draw_line(c.get(), &p2, 14, 22, 14, 44);
        (void)gfx_draw_line(c.get(), &p3, 20, 22, 20, 44);
        (void)gfx_draw_line(c.get(), &p2, 30, 22, 58, 44);  // sloped: one pixel whatever the pen
    }
    {  // dotted lines
        ImagePtr c = cell();
        (void)gfx_draw_line(c.get(), &d1, 4, 4, 60, 4);
        (void)gfx_draw_line(c.get(), &d1, 5, 8, 60, 8);
        (void)gfx_draw_line(c.get(), &d2, 4, 13, 60, 13);
        (void)gfx_draw_line(c.get(), &d1, 8, 20, 8, 44);
        (void)gfx_draw_line(c.get(), &d2, 14, 21, 14, 44);
        (void)gfx_draw_line(c.get(), &d1, 24, 20, 58, 44);  // sloped lines are never dotted
    }
    {  // boxes: outline, dotted, filled, and the thin ones that become lines
        ImagePtr c = cell();
        (void)gfx_draw_rect(c.get(), nullptr, &p1, 3, 3, 18, 14);
        (void)gfx_draw_rect(c.get(), nullptr, &d1, 24, 3, 17, 14);
        (void)gfx_draw_rect(c.get(), &brush, &p2, 44, 3, 16, 14);
        (void)gfx_draw_rect(c.get(), &brush, &d2, 3, 22, 18, 13);
        (void)gfx_draw_rect(c.get(), &brush, &p3, 24, 22, 6, 20);   // narrow: the diagonal
        (void)gfx_draw_rect(c.get(), &brush, &p2, 34, 24, 26, 0);   // flat: a line of width 2
        (void)gfx_draw_rect(c.get(), &brush, &p1, 34, 30, 26, 2);   // low: a sloped line
        (void)gfx_draw_rect(c.get(), &brush, &p1, 34, 36, 26, 9);
    }
    // Rounded boxes, outlined and filled, pens of width 1 and 2, several radii.
    struct Round {
        int32_t a, b;
    };
    for (const Pen& pen : {p1, p2}) {
        ImagePtr c = cell();
        Pen p = pen;
        (void)gfx_draw_round_rect(c.get(), nullptr, &p, 3, 3, 26, 18, 6, 6);
        (void)gfx_draw_round_rect(c.get(), nullptr, &p, 34, 3, 26, 18, 10, 4);
        (void)gfx_draw_round_rect(c.get(), nullptr, &p, 3, 25, 26, 19, 3, 8);
        (void)gfx_draw_round_rect(c.get(), nullptr, &p, 34, 25, 26, 19, 13, 9);
    }
    for (const Pen& pen : {p1, p2}) {
        ImagePtr c = cell();
        for (Round r : {Round{6, 6}, Round{10, 4}, Round{3, 8}, Round{13, 9}}) {
            Pen p = pen;
            int32_t i = r.a == 6 ? 0 : r.a == 10 ? 1 : r.a == 3 ? 2 : 3;
            (void)gfx_draw_round_rect(c.get(), &brush, &p, 3 + 31 * (i % 2), 3 + 22 * (i / 2), 26,
                                      18, r.a, r.b);
        }
    }
    {  // a rounded box clipped by its cell, outline and filled
        ImagePtr c = cell();
        Pen p = p2;
        (void)gfx_draw_round_rect(c.get(), nullptr, &p, -20, -10, 50, 30, 12, 12);
        (void)gfx_draw_round_rect(c.get(), &brush, &p, 30, 26, 50, 40, 12, 12);
    }
    {  // vertical gradients
        ImagePtr c = cell();
        (void)gfx_fill_gradient(c.get(), 2, 2, 18, 44, 0xFF000000, 0xFFFFFFFF);
        (void)gfx_fill_gradient(c.get(), 23, 2, 18, 44, 0xFF2060C0, 0xFFC0E0FF);
        (void)gfx_fill_gradient(c.get(), 44, 2, 18, 44, 0xFFFF8000, 0xFF400080);
    }
    ImagePtr picture = blank(20, 14);
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            uint32_t a = uint32_t(x * 13);
            (void)surface_set_pixel_rgb(picture->surface, x, y,
                                        a << 24 | uint32_t(40 + y * 14) << 16 |
                                            uint32_t(x * 12) << 8 | 0xB0);
        }
    {  // clipped blits: requests past every edge of the cell and of the picture, two modes
        ImagePtr c = cell();
        Rect tl{-8, -6, 40, 40};
        Rect br{50, 38, 90, 90};
        Rect from{4, 3, 40, 40};
        (void)gfx_blit(c.get(), picture.get(), &tl, nullptr, 255, 0);
        (void)gfx_blit(c.get(), picture.get(), &br, nullptr, 255, 6);
        Rect mid{22, 16, 60, 30};
        (void)gfx_blit(c.get(), picture.get(), &mid, &from, 160, 6);
    }
    Rect tile{2, 2, 9, 7};
    {  // tiled blits: cut tiles on the right and bottom, a grid starting outside the cell
        ImagePtr c = cell();
        Rect area{3, 3, 40, 24};
        (void)gfx_blit_tiled(c.get(), picture.get(), &area, &tile, 255, 6);
        Rect outside{-5, 27, 61, 46};
        (void)gfx_blit_tiled(c.get(), picture.get(), &outside, nullptr, 255, 6);
    }
    {  // tiled over the whole cell
        ImagePtr c = cell();
        (void)gfx_blit_surface_tiled(c.get(), picture->surface, nullptr, &tile, 200, 6);
    }
    EXPECT_TRUE(matches_golden(sheet->surface, "tests/toolkit/image/golden/primitives.png"));
}

}  // namespace
