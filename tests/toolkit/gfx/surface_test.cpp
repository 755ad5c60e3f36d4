// Surfaces: creation rules, the eight layouts (cross-checked with SDL's own pixel conversion),
// pixel writes, key masks, views, rectangle copies (clipping and overlap order) and resizing.
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/scale.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/toolkit_status.h"

#include "tests/toolkit/support/surfaces.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Checks pixel storage from the raw bytes upward: how a surface is laid out and first filled, how
// colours are packed, and how views, copies, masks and resizing treat the shared or owned buffer.
// Small surfaces are made from known colours or numbered pixels, one operation is run, and the
// whole buffer is compared, so that a write outside the intended area shows as well. Expected
// copies are computed from a snapshot taken beforehand, which keeps them independent of the order
// in which the code moves overlapping pixels. Ownership runs through the tests: a view or a
// surface over a caller's buffer never frees those pixels, so the buffer must outlive it.
TEST(Surface, CreationRules)
{
    SurfacePtr s16(surface_new(3, 2, 16, PIXEL_RGB565));
    ASSERT_TRUE(s16);
    // Rows are packed without padding: 3 pixels of 2 bytes make 6, and two rows make the 12 bytes
    // below.
    EXPECT_EQ(s16->stride, 6);
    EXPECT_EQ(s16->buffer_size, 12u);
    EXPECT_EQ(s16->alpha, 0);
    EXPECT_EQ(s16->not_owned, 0);
    EXPECT_EQ(std::vector<uint8_t>(s16->pixels, s16->pixels + 12), std::vector<uint8_t>(12, 0));

    SurfacePtr s32(surface_new(3, 2, 32, PIXEL_ARGB8888));
    ASSERT_TRUE(s32);
    EXPECT_EQ(s32->alpha, 1);
    // At 32 bits a new surface starts as opaque black, while the 16-bit one above starts with all
    // bytes zero.
    EXPECT_EQ(surface_colours(s32.get()), std::vector<uint32_t>(6, 0xFF000000));

    // The alpha flag follows the layout at 32 bits only.
    for (int32_t layout = 0; layout < PIXEL_FORMAT_COUNT; ++layout) {
        SurfacePtr a(surface_new(1, 1, 32, layout));
        SurfacePtr b(surface_new(1, 1, 24, layout));
        // These four layouts have an alpha channel; the other 32-bit ones only have an unused byte
        // or are 16-bit layouts.
        EXPECT_EQ(a->alpha, (layout == 1 || layout == 2 || layout == 4 || layout == 5) ? 1 : 0)
            << layout;
        EXPECT_EQ(b->alpha, 0) << layout;
    }

    struct Refused {
        int32_t width, height, bpp, layout;
    };
    const Refused refused[] = {
        {0, 1, 32, 5},
        {1, 0, 32, 5},
        {-3, 2, 32, 5},  // no pixels
        {1, 1, 8, 5},
        {1, 1, 15, 5},
        {1, 1, 12, 5},  // below 16 bits
        {1, 1, 48, 5},
        {1, 1, 64, 5},  // depths the pixel code cannot address
        {1, 1, 32, 8},
        {1, 1, 32, -1},           // no such layout
        {100000, 100000, 32, 5},  // a buffer past what a surface may hold
    };
    for (const Refused& r : refused)
        EXPECT_EQ(surface_new(r.width, r.height, r.bpp, r.layout), nullptr)
            << r.width << "x" << r.height << " " << r.bpp << " bits, layout " << r.layout;

    uint8_t buffer[64] = {};
    EXPECT_EQ(surface_create_over(4, 2, 32, 5, 15, buffer), nullptr);  // a row of 16 bytes needs 16
    // The stride may exceed the 16 bytes a row needs, and the size is counted from it: 20 * 2 =
    // 40, padding included.
    SurfacePtr over(surface_create_over(4, 2, 32, 5, 20, buffer));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->not_owned, 1);
    EXPECT_EQ(over->buffer_size, 40u);
    EXPECT_EQ(over->pixels, buffer);
    // Byte 3 is the alpha of the first pixel; surface_new would have set it to 0xFF, but a
    // caller's buffer keeps its contents.
    EXPECT_EQ(buffer[3], 0);  // not filled

    Rect r{};
    EXPECT_EQ(surface_get_rect(over.get(), &r), TK_OK);
    EXPECT_EQ(r.right, 4);
    // Without a surface the call still succeeds and the right edge is -1, the width reported for
    // null, so the return code does not reveal the missing surface.
    EXPECT_EQ(surface_get_rect(nullptr, &r), TK_OK);
    EXPECT_EQ(r.right, -1);
    EXPECT_EQ(surface_width(nullptr), -1);
    EXPECT_EQ(surface_free(nullptr), TK_FAILED);
}

// The pixel value of 0x80112233 in each layout, as the layouts are defined.
TEST(Surface, ColourConversionVector)
{
    // The last two entries are the 16-bit layouts. Blue 0x33 >> 3 = 6, green 0x22 >> 2 = 8 and red
    // 0x11 >> 3 = 2 pack to 0x3102 with blue on top and to 0x1106 with red on top.
    const uint32_t expected[PIXEL_FORMAT_COUNT] = {0xFF332211, 0x33221180, 0x80332211, 0xFF112233,
                                                   0x11223380, 0x80112233, 0x3102,     0x1106};
    for (int32_t layout = 0; layout < PIXEL_FORMAT_COUNT; ++layout) {
        SurfacePtr s(surface_new(1, 1, layout >= 6 ? 16 : 32, layout));
        EXPECT_EQ(gfx_color_convert(s.get(), 0x80112233), expected[layout]) << "layout " << layout;
    }
}

// SDL's name for each layout at the depth the system uses it with.
const Uint32 kSdlFormat[PIXEL_FORMAT_COUNT] = {
    SDL_PIXELFORMAT_XBGR8888, SDL_PIXELFORMAT_BGRA8888, SDL_PIXELFORMAT_ABGR8888,
    SDL_PIXELFORMAT_XRGB8888, SDL_PIXELFORMAT_RGBA8888, SDL_PIXELFORMAT_ARGB8888,
    SDL_PIXELFORMAT_BGR565,   SDL_PIXELFORMAT_RGB565,
};

std::vector<uint32_t> sample_colours()
{
    // Picked by hand for the edges: all bits clear or set, single channels, and values around the
    // 16-bit cut. In 0x01070301 the channels 7, 3 and 1 all shift down to 0, while 0xFEF8FCF8
    // loses nothing in its colour channels.
    std::vector<uint32_t> colours = {0x00000000, 0xFFFFFFFF, 0x80112233, 0xFF0000FF, 0x00FF0000,
                                     0x0000FF00, 0x7F808080, 0x01070301, 0xFEF8FCF8};
    // The generator's raw output is fixed by the C++ standard, so the same colours are tried on
    // each platform.
    std::mt19937 random(40);
    for (int i = 0; i < 500; ++i)
        colours.push_back(uint32_t(random()));
    return colours;
}

// SDL converts the other way round too: from each layout to 0xAARRGGBB. Its 16-bit expansion
// repeats the top bits into the low ones where ours shifts only, so there only the top bits of
// each channel are compared.
TEST(Surface, LayoutsAgreeWithSdl)
{
    const std::vector<uint32_t> colours = sample_colours();
    const int n = int(colours.size());
    for (int32_t layout = 0; layout < PIXEL_FORMAT_COUNT; ++layout) {
        SCOPED_TRACE(::testing::Message()
                     << "layout " << layout << " = " << SDL_GetPixelFormatName(kSdlFormat[layout]));
        SDL_PixelFormat* format = SDL_AllocFormat(kSdlFormat[layout]);
        ASSERT_NE(format, nullptr);
        const int bytes = format->BytesPerPixel;
        // The bits that carry a channel. In the layouts with an unused byte SDL's alpha mask is 0,
        // so that byte drops out of the comparison.
        const uint32_t meaningful = format->Rmask | format->Gmask | format->Bmask | format->Amask;

        std::vector<uint8_t> encoded(size_t(n) * size_t(bytes));
        ASSERT_EQ(SDL_ConvertPixels(n, 1, SDL_PIXELFORMAT_ARGB8888, colours.data(), n * 4,
                                    kSdlFormat[layout], encoded.data(), n * bytes),
                  0);
        // A single pixel is enough, as the surface only tells the conversion its layout and depth.
        SurfacePtr s(surface_new(1, 1, bytes * 8, layout));
        for (int i = 0; i < n; ++i) {
            uint32_t ours = gfx_color_convert(s.get(), colours[size_t(i)]);
            // The depth is passed in bytes here, not in bits as surface_new takes it.
            uint32_t sdl = pixel_load_depth(&encoded[size_t(i) * size_t(bytes)], bytes);
            ASSERT_EQ(ours & meaningful, sdl & meaningful) << colour_text(colours[size_t(i)]);
            // The masked comparison above cannot see the unused byte, so it is checked separately.
            if (layout == PIXEL_XBGR8888 || layout == PIXEL_XRGB8888) {
                ASSERT_EQ(ours >> 24, 0xFFu);  // the unused byte is forced
            }
        }

        std::vector<uint32_t> decoded(colours.size());
        ASSERT_EQ(SDL_ConvertPixels(n, 1, kSdlFormat[layout], encoded.data(), n * bytes,
                                    SDL_PIXELFORMAT_ARGB8888, decoded.data(), n * 4),
                  0);
        // Keeps the top 5, 6 and 5 bits of red, green and blue. Full red, 31, becomes 0xF8 by
        // shifting and 0xFF by repeating bits; both are 0xF8 under the mask.
        const uint32_t compared = bytes == 2 ? 0xFFF8FCF8 : 0xFFFFFFFF;
        for (int i = 0; i < n; ++i) {
            uint32_t ours = pixel_decode_layout(
                layout, pixel_load_depth(&encoded[size_t(i) * size_t(bytes)], bytes));
            ASSERT_EQ(ours & compared, decoded[size_t(i)] & compared)
                << colour_text(colours[size_t(i)]);
        }
        SDL_FreeFormat(format);
    }

    // The 24-bit form of layout 3 is SDL's BGR24: bytes B, G, R in memory.
    std::vector<uint8_t> bgr(size_t(n) * 3);
    ASSERT_EQ(SDL_ConvertPixels(n, 1, SDL_PIXELFORMAT_ARGB8888, colours.data(), n * 4,
                                SDL_PIXELFORMAT_BGR24, bgr.data(), n * 3),
              0);
    SurfacePtr s24(surface_new(n, 1, 24, PIXEL_XRGB8888));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(surface_set_pixel_rgb(s24.get(), i, 0, colours[size_t(i)]), TK_OK);
    // With a single row there is no stride to account for, so the buffer compares directly with
    // SDL's packed output.
    EXPECT_EQ(std::vector<uint8_t>(s24->pixels, s24->pixels + n * 3), bgr);
}

TEST(Surface, PixelWrites)
{
    SurfacePtr s24(surface_new(2, 2, 24, PIXEL_XRGB8888));
    // The value is stored as given, lowest byte first, with no conversion from a colour. Pixel 1
    // starts at byte 3.
    EXPECT_EQ(surface_put_pixel(s24.get(), 1, 0, 0x00ABCDEF), TK_OK);
    EXPECT_EQ(s24->pixels[3], 0xEF);
    EXPECT_EQ(s24->pixels[4], 0xCD);
    EXPECT_EQ(s24->pixels[5], 0xAB);

    // Outside: nothing written, not even the next row's first pixel.
    std::vector<uint8_t> before(s24->pixels, s24->pixels + s24->buffer_size);
    const Point outside[] = {{2, 0}, {-1, 0}, {0, 2}, {0, -1}};
    for (Point p : outside)
        EXPECT_EQ(surface_put_pixel(s24.get(), p.x, p.y, 0xFFFFFF), TK_NOT_DONE);
    EXPECT_EQ(std::vector<uint8_t>(s24->pixels, s24->pixels + s24->buffer_size), before);

    SurfacePtr s16(surface_new(2, 1, 16, PIXEL_RGB565));
    EXPECT_EQ(surface_put_pixel(s16.get(), 0, 0, 0x12345678), TK_OK);
    // Only the low 16 bits of the value fit. The pixel beside it must stay 0, which a write of
    // four bytes would break.
    EXPECT_EQ(pixel_value(s16.get(), 0, 0), 0x5678u);
    EXPECT_EQ(pixel_value(s16.get(), 1, 0), 0u);

    EXPECT_EQ(surface_put_pixel(nullptr, 0, 0, 0), TK_FAILED);
    EXPECT_EQ(surface_set_pixel_rgb(nullptr, 0, 0, 0), TK_FAILED);
    // A surface may be created without a buffer; it is the writes that have to refuse it.
    SurfacePtr bare(surface_create_over(2, 2, 32, 5, 8, nullptr));
    EXPECT_EQ(surface_put_pixel(bare.get(), 0, 0, 0), TK_FAILED);
    EXPECT_EQ(surface_fill_alpha(bare.get(), 1), TK_FAILED);
}

TEST(Surface, FillAlphaKeepsColoursAndStaysInsideTheView)
{
    SurfacePtr parent(surface_from_colours(4, 2, 32, PIXEL_ARGB8888,
                                           {0x11000001, 0x22000002, 0x33000003, 0x44000004,  //
                                            0x55000005, 0x66000006, 0x77000007, 0x88000008}));
    // Columns 1 and 2. The view's rows are 8 bytes wide but lie 16 bytes apart, so a fill that ran
    // straight through memory would hit columns 3 and 0 of the parent.
    Rect middle{1, 0, 3, 2};
    SurfacePtr view(surface_sub_view(parent.get(), &middle));
    ASSERT_TRUE(view);
    EXPECT_EQ(surface_fill_alpha(view.get(), 0x80), TK_OK);
    EXPECT_EQ(surface_colours(parent.get()),
              (std::vector<uint32_t>{0x11000001, 0x80000002, 0x80000003, 0x44000004,  //
                                     0x55000005, 0x80000006, 0x80000007, 0x88000008}));
    SurfacePtr s24(surface_from_colours(1, 1, 24, PIXEL_XRGB8888, {0x00123456}));
    // With no alpha byte to set, the call succeeds and leaves the pixel as it was.
    EXPECT_EQ(surface_fill_alpha(s24.get(), 0), TK_OK);
    EXPECT_EQ(pixel_value(s24.get(), 0, 0), 0x123456u);
}

// A window's key mask: a picture with transparent corners blended over the key colour shows none
// of the key's pixels, whatever their alpha byte.
TEST(Surface, KeyMaskLeavesOutEveryPixelOfTheKeyColour)
{
    constexpr uint32_t kKey = 0xFF800080;
    SurfacePtr canvas(surface_from_colours(3, 2, 32, PIXEL_ARGB8888, std::vector<uint32_t>(6, kKey)));
    SurfacePtr picture(surface_from_colours(3, 2, 32, PIXEL_ARGB8888,
                                            {0x00000000, 0xFF1E5AA8, 0x00FFFFFF,  //
                                             0xFF1E5AA8, 0x801E5AA8, 0x00800080}));
    Rect all{0, 0, 3, 2};
    // Pixels with alpha 0 leave the key colour on the canvas, whatever colour they carry. The
    // half-opaque one mixes with the key, gives another colour, and so shows in the mask.
    ASSERT_EQ(gfx_surface_blend(canvas.get(), picture.get(), &all, &all, 255, BLEND_ALPHA), TK_OK);
    // The 7 is neither of the two mask values, so a byte left unwritten would be noticed.
    std::vector<uint8_t> mask(6, 7);
    ASSERT_EQ(surface_key_mask(canvas.get(), kKey, 1, mask.data(), 3, 2), TK_OK);
    EXPECT_EQ(mask, (std::vector<uint8_t>{0, 255, 0, 255, 255, 0}));

    // The alpha byte is not compared; another layout and depth; a zoomed window.
    SurfacePtr keyed(surface_from_colours(2, 1, 32, PIXEL_ARGB8888, {0x00800080, 0xFF800081}));
    ASSERT_EQ(surface_key_mask(keyed.get(), kKey, 1, mask.data(), 2, 1), TK_OK);
    // Only two bytes were written this time; the rest of the vector still holds the previous mask.
    EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.begin() + 2), (std::vector<uint8_t>{0, 255}));
    SurfacePtr s16(surface_from_colours(2, 1, 16, PIXEL_RGB565, {kKey, 0xFF000000}));
    std::vector<uint8_t> zoomed(8, 7);
    // At zoom 2 each pixel becomes a 2 x 2 block, so the 2 x 1 surface fills a mask of 4 x 2.
    ASSERT_EQ(surface_key_mask(s16.get(), kKey, 2, zoomed.data(), 4, 2), TK_OK);
    EXPECT_EQ(zoomed, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255}));

    EXPECT_EQ(surface_key_mask(nullptr, kKey, 1, mask.data(), 1, 1), TK_FAILED);
    EXPECT_EQ(surface_key_mask(s16.get(), kKey, 1, nullptr, 1, 1), TK_FAILED);
    EXPECT_EQ(surface_key_mask(s16.get(), kKey, 0, mask.data(), 1, 1), TK_FAILED);
    // The zoomed surface is 4 columns wide, so a mask of 5 asks for a column that has no pixel
    // behind it.
    EXPECT_EQ(surface_key_mask(s16.get(), kKey, 2, zoomed.data(), 5, 2), TK_FAILED);
}

// A keyed picture's edge, as the floating window paints itself: the picture copied with its alpha
// onto a clear canvas, then every pixel less than half opaque keyed and the others opaque in
// their own colour, so that the key's colour mixes into none of the pixels that show.
TEST(Surface, KeyTranslucentKeysWhatIsLessThanHalfOpaque)
{
    constexpr uint32_t kKey = 0xFF800080;
    SurfacePtr canvas(surface_from_colours(3, 2, 32, PIXEL_ARGB8888, std::vector<uint32_t>(6, 0)));
    SurfacePtr picture(surface_from_colours(3, 2, 32, PIXEL_ARGB8888,
                                            {0x00000000, 0xFF1E5AA8, 0x7F2B3A4A,  //
                                             0x802B3A4A, 0xEB2B3A4A, 0x01FFFFFF}));
    Rect all{0, 0, 3, 2};
    ASSERT_EQ(gfx_surface_blend(canvas.get(), picture.get(), &all, &all, 255, BLEND_COMPOSE), TK_OK);
    // The cut is between 0x7F, which is keyed, and 0x80, which stays. 0xEB also stays and is
    // raised to 0xFF with its colour unchanged, while the nearly clear white, alpha 0x01, becomes
    // the key.
    ASSERT_EQ(surface_key_translucent(canvas.get(), kKey), TK_OK);
    EXPECT_EQ(surface_colours(canvas.get()),
              (std::vector<uint32_t>{kKey, 0xFF1E5AA8, kKey,  //
                                     0xFF2B3A4A, 0xFF2B3A4A, kKey}));
    // The keyed canvas is then run through the mask, which must cut out exactly the pixels that
    // were just keyed.
    std::vector<uint8_t> mask(6, 7);
    ASSERT_EQ(surface_key_mask(canvas.get(), kKey, 1, mask.data(), 3, 2), TK_OK);
    EXPECT_EQ(mask, (std::vector<uint8_t>{0, 255, 0, 255, 255, 0}));

    // Only a 32-bit surface with alpha has an edge to key.
    SurfacePtr opaque(surface_from_colours(1, 1, 32, PIXEL_XRGB8888, {0x00123456}));
    SurfacePtr s16(surface_from_colours(1, 1, 16, PIXEL_RGB565, {0xFF000000}));
    EXPECT_EQ(surface_key_translucent(opaque.get(), kKey), TK_FAILED);
    EXPECT_EQ(surface_key_translucent(s16.get(), kKey), TK_FAILED);
    EXPECT_EQ(surface_key_translucent(nullptr, kKey), TK_FAILED);
}

TEST(Surface, SubViews)
{
    SurfacePtr s(surface_new(5, 4, 16, PIXEL_RGB565));
    Rect all{0, 0, 5, 4};
    SurfacePtr whole(surface_sub_view(s.get(), &all));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->pixels, s->pixels);
    EXPECT_EQ(whole->width, 5);
    EXPECT_EQ(whole->height, 4);
    EXPECT_EQ(whole->not_owned, 1);

    // The view is 3 x 2 and starts at byte 2 * 10 + 1 * 2 = 22 of the parent. It keeps the
    // parent's stride of 10 rather than its own row length of 6, or its second row would start in
    // the wrong place.
    Rect inner{1, 2, 4, 4};
    SurfacePtr part(surface_sub_view(s.get(), &inner));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->pixels, surface_pixel_address(s.get(), 1, 2));
    EXPECT_EQ(part->stride, s->stride);
    // Pixel (0, 0) of the view is (1, 2) of the parent, so the write has to be visible there.
    EXPECT_EQ(surface_set_pixel_rgb(part.get(), 0, 0, 0xFFFFFFFF), TK_OK);
    EXPECT_EQ(pixel_value(s.get(), 1, 2), 0xFFFFu);
    part.reset();  // freeing a view leaves the parent's pixels
    EXPECT_EQ(pixel_value(s.get(), 1, 2), 0xFFFFu);

    // Too wide, too tall, left of the surface, above it, without width, and with its sides
    // reversed. Views are refused in these cases where surface_copy_rect would clip to the edges.
    const Rect refused[] = {{0, 0, 6, 4},  {0, 0, 5, 5}, {-1, 0, 2, 2},
                            {0, -1, 2, 2}, {2, 2, 2, 3}, {3, 1, 2, 2}};
    for (const Rect& r : refused)
        EXPECT_EQ(surface_sub_view(s.get(), &r), nullptr)
            << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    SurfacePtr bare(surface_create_over(2, 2, 32, 5, 8, nullptr));
    Rect one{0, 0, 1, 1};
    EXPECT_EQ(surface_sub_view(bare.get(), &one), nullptr);
}

// A 6 x 6 surface whose every pixel differs.
SurfacePtr numbered(int32_t bpp, int32_t width = 6, int32_t height = 6)
{
    SurfacePtr s(surface_new(width, height, bpp,
                             bpp == 16   ? PIXEL_RGB565
                             : bpp == 24 ? PIXEL_XRGB8888
                                         : PIXEL_ARGB8888));
    // Counting starts at 1, so no pixel is 0. At 16 bits only the low half of the value remains;
    // it grows by 0x0304 = 772 per pixel and reaches 27792 after 36, so the pixels still differ.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            (void)surface_put_pixel(s.get(), x, y,
                                    uint32_t(0x01020304u * uint32_t(y * width + x + 1)));
    return s;
}

// What a copy must give: each destination pixel of the block the source pixel had before.
std::vector<uint32_t> expected_copy(const Surface* s, Rect dst, Rect src)
{
    // Sources are read from this snapshot, never from the changing copy, so overlap cannot affect
    // the expected result.
    std::vector<uint32_t> before = surface_values(s);
    std::vector<uint32_t> after = before;
    for (int32_t y = 0; y < dst.bottom - dst.top; ++y)
        for (int32_t x = 0; x < dst.right - dst.left; ++x) {
            int32_t dx = dst.left + x, dy = dst.top + y, sx = src.left + x, sy = src.top + y;
            // A pixel is dropped if either end lies outside, and the destination then keeps its
            // old value.
            if (dx < 0 || dy < 0 || dx >= s->width || dy >= s->height || sx < 0 || sy < 0 ||
                sx >= s->width || sy >= s->height)
                continue;
            after[size_t(dy * s->width + dx)] = before[size_t(sy * s->width + sx)];
        }
    return after;
}

TEST(Surface, CopyWithinOneSurfaceInEveryDirection)
{
    struct Move {
        const char* what;
        int32_t dx, dy;
    };
    const Move moves[] = {{"one row up", 0, -1},      {"one row down", 0, 1},
                          {"two pixels left", -2, 0}, {"two pixels right", 2, 0},
                          {"down and right", 1, 1},   {"up and left", -1, -1},
                          {"up and right", 2, -1},    {"down and left", -2, 1}};
    for (int32_t bpp : {16, 24, 32}) {
        for (const Move& m : moves) {
            SCOPED_TRACE(::testing::Message() << m.what << " at " << bpp << " bits");
            SurfacePtr s = numbered(bpp);
            // The 4 x 4 block sits one pixel inside the 6 x 6 surface, so the moves by two pixels
            // also run over an edge and are clipped.
            Rect src{1, 1, 5, 5};
            Rect dst = src;
            rect_offset(&dst, m.dx, m.dy);
            // Has to be computed before the copy, which overwrites its own source.
            std::vector<uint32_t> want = expected_copy(s.get(), dst, src);
            // Moving one row down, a copy from the top would overwrite row 2 before it is read for
            // row 3, so it must start at the bottom; moving up needs the opposite order. Moves to
            // the right raise the same question within a row.
            EXPECT_EQ(surface_copy_rect(s.get(), s.get(), &dst, &src), TK_OK);
            EXPECT_EQ(surface_values(s.get()), want);
        }
    }
}

// Two views of one parent share memory without being one surface.
TEST(Surface, CopyBetweenOverlappingViews)
{
    SurfacePtr parent = numbered(32, 8, 4);
    Rect left_area{0, 0, 6, 4};
    Rect right_area{2, 0, 8, 4};
    SurfacePtr left(surface_sub_view(parent.get(), &left_area));
    SurfacePtr right(surface_sub_view(parent.get(), &right_area));
    Rect block{0, 0, 6, 4};
    // Both views are translated into the parent's coordinates: the same 6 x 4 block moved two
    // pixels to the right.
    std::vector<uint32_t> want = expected_copy(parent.get(), right_area, left_area);
    // The two Surface pointers differ although the memory overlaps, so the direction has to be
    // decided from the pixel addresses.
    EXPECT_EQ(surface_copy_rect(right.get(), left.get(), &block, &block), TK_OK);
    EXPECT_EQ(surface_values(parent.get()), want);

    // Views of one buffer with different strides cannot be ordered safely.
    SurfacePtr narrow(surface_create_over(2, 4, 32, 5, 12, parent->pixels + 4));
    Rect two{0, 0, 2, 2};
    EXPECT_EQ(surface_copy_rect(narrow.get(), parent.get(), &two, &two), TK_FAILED);
}

TEST(Surface, CopyIsClippedToBothSurfaces)
{
    SurfacePtr src = numbered(32, 4, 4);
    struct Case {
        const char* what;
        Rect dst, srcr;
    };
    const Case cases[] = {
        {"destination past the right and bottom edges", {4, 4, 8, 8}, {0, 0, 4, 4}},
        {"destination above and left of the surface", {-2, -3, 2, 1}, {0, 0, 4, 4}},
        {"source partly outside", {0, 0, 4, 4}, {-1, 2, 3, 6}},
        {"nothing inside", {6, 0, 10, 4}, {0, 0, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SurfacePtr dst(surface_new(6, 6, 32, PIXEL_ARGB8888));
        // Starts as the colour of a new surface, so pixels that the clipped copy must leave alone
        // are checked too.
        std::vector<uint32_t> want(36, 0xFF000000);
        for (int32_t y = 0; y < c.dst.bottom - c.dst.top; ++y)
            for (int32_t x = 0; x < c.dst.right - c.dst.left; ++x) {
                int32_t dx = c.dst.left + x, dy = c.dst.top + y, sx = c.srcr.left + x,
                        sy = c.srcr.top + y;
                // Clipping one side has to shift the other. For the destination {-2, -3, 2, 1}
                // only source pixels (2, 3) and (3, 3) survive, and they land at (0, 0) and (1,
                // 0).
                if (dx >= 0 && dy >= 0 && dx < 6 && dy < 6 && sx >= 0 && sy >= 0 && sx < 4 &&
                    sy < 4)
                    want[size_t(dy * 6 + dx)] = pixel_value(src.get(), sx, sy);
            }
        // The case with nothing inside is expected to succeed as well, having copied no pixels.
        EXPECT_EQ(surface_copy_rect(dst.get(), src.get(), &c.dst, &c.srcr), TK_OK);
        EXPECT_EQ(surface_values(dst.get()), want);
    }
    SurfacePtr s16(surface_new(4, 4, 16, PIXEL_RGB565));
    Rect two{0, 0, 2, 2};
    Rect three{0, 0, 3, 2};
    EXPECT_EQ(surface_copy_rect(s16.get(), src.get(), &two, &two), TK_FAILED);    // 16 and 32 bits
    EXPECT_EQ(surface_copy_rect(src.get(), src.get(), &two, &three), TK_FAILED);  // sizes differ
}

TEST(Surface, Resize)
{
    uint8_t buffer[16] = {};
    SurfacePtr over(surface_create_over(2, 2, 32, 5, 8, buffer));
    Size size{1, 1};
    // The buffer belongs to the caller, so the surface may not be given another size.
    EXPECT_EQ(surface_resize(over.get(), &size), TK_NOT_DONE);
    EXPECT_EQ(surface_resize(nullptr, &size), TK_NOT_DONE);

    SurfacePtr s = numbered(32, 4, 4);
    uint8_t* pixels = s->pixels;
    std::vector<uint8_t> bytes(pixels, pixels + 64);
    // The table maps 8 columns to places in the present width. After a resize it would point at
    // the wrong pixels or past the row, so it has to be gone.
    ASSERT_EQ(surface_build_column_table(s.get(), 8), TK_OK);
    Size smaller{3, 2};
    // 3 x 2 pixels need 24 of the 64 bytes, so the buffer is kept. Only the stride changes, and
    // the old bytes now fall into other places.
    EXPECT_EQ(surface_resize(s.get(), &smaller), TK_OK);
    EXPECT_EQ(s->pixels, pixels);  // the buffer stays, with its old bytes
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 64), bytes);
    EXPECT_EQ(s->stride, 12);
    EXPECT_EQ(s->column_table, nullptr);
    EXPECT_EQ(s->column_table_length, 0);

    Size bigger{5, 5};
    // 5 x 5 pixels need 100 bytes, more than the 64 there are. The surface comes back as opaque
    // black, and the address saved in pixels must no longer be used.
    EXPECT_EQ(surface_resize(s.get(), &bigger), TK_OK);
    EXPECT_EQ(s->buffer_size, 100u);
    EXPECT_EQ(surface_colours(s.get()), std::vector<uint32_t>(25, 0xFF000000));

    const Size bad[] = {{0, 3}, {3, -1}, {100000, 100000}};
    for (const Size& b : bad)
        EXPECT_EQ(surface_resize(s.get(), &b), TK_NOT_DONE);
    // A refused size leaves the surface as it was.
    EXPECT_EQ(s->width, 5);
}

}  // namespace
