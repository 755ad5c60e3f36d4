// Image files decode to the pixels ImageMagick reads from them: every BMP depth, PNG colour
// types, bit depths, transparency and interlacing, JPEG colour, grey and progressive. Plus the
// reader rules that no outside decoder can check: layouts, strides, row order, dispatch.
#include "toolkit/image/image_file.h"
#include "toolkit/image/image_source.h"

#include "tests/base/file/support/device_tree.h"
#include "tests/toolkit/image/support/image_fixtures.h"
#include "tests/toolkit/support/surfaces.h"
#include "tests/base/support/trace_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Asserts what the fixture file is, so that the table row means what it says.
void check_file(const ImageFixture& f, const std::string& bytes)
{
    std::string name = f.name;
    if (name.rfind("bmp", 0) == 0) {
        ASSERT_GE(bytes.size(), 54u);
        EXPECT_EQ(uint8_t(bytes[28]), f.depth) << "bits per pixel";
    } else if (name.rfind("png", 0) == 0) {
        ASSERT_GE(bytes.size(), 33u);
        EXPECT_EQ(uint8_t(bytes[24]), f.depth) << "bit depth";
        EXPECT_EQ(uint8_t(bytes[25]), f.type) << "colour type";
        EXPECT_EQ(uint8_t(bytes[28]), f.interlaced ? 1 : 0) << "interlace";
        EXPECT_EQ(bytes.find("tRNS") != std::string::npos, f.transparency) << "transparency chunk";
    } else {
        int components = 0;
        bool progressive = false;
        ASSERT_TRUE(jpeg_frame(bytes, &components, &progressive));
        EXPECT_EQ(components, f.type) << "components";
        EXPECT_EQ(progressive, f.interlaced) << "progressive";
    }
}

void expect_pixels(const Surface* s, const MagickView& magick, Compare compare)
{
    ASSERT_EQ(s->width, magick.width);
    ASSERT_EQ(s->height, magick.height);
    const uint32_t mask = compare == Compare::argb  ? 0xFFFFFFFF
                          : compare == Compare::rgb ? 0x00FFFFFF
                                                    : 0x00F8FCF8;
    int wrong = 0;
    for (int32_t y = 0; y < s->height; ++y)
        for (int32_t x = 0; x < s->width; ++x) {
            uint32_t ours = pixel_colour(s, x, y);
            uint32_t theirs = magick.colours[size_t(y) * size_t(s->width) + size_t(x)];
            if ((ours & mask) != (theirs & mask) ||
                (compare == Compare::rgb && ours >> 24 != 255)) {
                if (wrong++ < 3)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): ours " << colour_text(ours)
                                  << ", ImageMagick " << colour_text(theirs);
            }
        }
    EXPECT_EQ(wrong, 0);
}

TEST(ImageFile, DecodesLikeImageMagick)
{
    ImageFixtures& fx = ImageFixtures::get();
    ASSERT_TRUE(fx.ok());
    for (const ImageFixture& f : kImageFixtures) {
        SCOPED_TRACE(f.name);
        std::string bytes = fx.bytes(f.name);
        check_file(f, bytes);
        SurfacePtr s(gfx_load_image(ImageFixtures::phone_path(f.name).c_str()));
        if (f.compare == Compare::refused) {
            EXPECT_FALSE(s);
            continue;
        }
        ASSERT_TRUE(s);
        EXPECT_EQ(s->bpp, f.bpp);
        EXPECT_EQ(s->layout, f.layout);
        EXPECT_EQ(s->alpha, f.alpha);
        EXPECT_EQ(s->not_owned, 0);
        expect_pixels(s.get(), fx.magick(f.name), f.compare);
        // The same bytes from memory, and through the format's own loader, give the same picture.
        SurfacePtr m(gfx_decode_image(bytes.data(), bytes.size()));
        ASSERT_TRUE(m);
        EXPECT_EQ(surface_colours(m.get()), surface_colours(s.get()));
        std::string n = f.name;
        Surface* (*own)(const char*) = n[0] == 'b'   ? gfx_load_bmp
                                       : n[0] == 'p' ? gfx_load_png
                                                     : gfx_load_jpeg;
        SurfacePtr o(own(ImageFixtures::phone_path(f.name).c_str()));
        ASSERT_TRUE(o);
        EXPECT_EQ(surface_colours(o.get()), surface_colours(s.get()));
        // A pixel budget of exactly its size takes it; one pixel less refuses it from the header.
        int64_t pixels = int64_t(s->width) * s->height;
        SurfacePtr within(gfx_load_image_within(ImageFixtures::phone_path(f.name).c_str(), pixels));
        EXPECT_TRUE(within);
        EXPECT_FALSE(gfx_load_image_within(ImageFixtures::phone_path(f.name).c_str(), pixels - 1));
    }
}

// Rebuilds ImageMagick's 24-bit BMP with another header: 32 bits with the fourth byte 0
// (plain 32-bit files leave it unused), or rows stored top-down (negative height).
std::string rebuilt_bmp(const std::string& bmp24, bool to32, bool top_down)
{
    int32_t w = int32_t(le32(bmp24, 18));
    int32_t h = int32_t(le32(bmp24, 22));
    uint32_t offset = le32(bmp24, 10);
    size_t in_stride = (size_t(w) * 3 + 3) / 4 * 4;
    size_t out_stride = to32 ? size_t(w) * 4 : in_stride;
    std::string out = bmp24.substr(0, 54);
    put_le32(&out, 10, 54);
    put_le32(&out, 14, 40);
    if (top_down)
        put_le32(&out, 22, uint32_t(-h));
    out[28] = char(to32 ? 32 : 24);
    put_le32(&out, 30, 0);  // plain rows, no masks
    for (int32_t row = 0; row < h; ++row) {
        int32_t stored = top_down ? h - 1 - row : row;  // the input is bottom-up
        std::string line(out_stride, '\0');
        for (int32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                line[size_t(x) * (to32 ? 4 : 3) + size_t(k)] =
                    bmp24[offset + size_t(stored) * in_stride + size_t(x) * 3 + size_t(k)];
        out += line;
    }
    put_le32(&out, 2, uint32_t(out.size()));
    return out;
}

TEST(ImageFile, HandBuiltBmpVariants)
{
    ImageFixtures& fx = ImageFixtures::get();
    ASSERT_TRUE(fx.ok());
    const std::string bmp24 = fx.bytes("bmp24.bmp");
    struct Case {
        const char* name;
        bool to32;
        bool top_down;
        int32_t bpp;
        int32_t alpha;
    };
    const Case cases[] = {
        {"bmp32_plain.bmp", true, false, 32, 1},  // made opaque, not invisible
        {"bmp24_top_down.bmp", false, true, 24, 0},
        {"bmp32_top_down.bmp", true, true, 32, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.add(c.name, rebuilt_bmp(bmp24, c.to32, c.top_down), true);
        SurfacePtr s(gfx_load_image(ImageFixtures::phone_path(c.name).c_str()));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->bpp, c.bpp);
        EXPECT_EQ(s->alpha, c.alpha);
        expect_pixels(s.get(), fx.magick(c.name), Compare::argb);
    }
}

// A 3 x 2 picture, bytes chosen by hand: the first stored row of a bottom-up file is the
// picture's last row; the stride is the file's padded row size.
TEST(ImageFile, BmpRowsAndStrides)
{
    std::string bmp = bmp_header(3, 2, 24, 54, 24);
    bmp += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0",
                       12);  // stored first: the bottom row
    bmp += std::string("\x11\x12\x13\x14\x15\x16\x17\x18\x19\0\0\0", 12);
    SurfacePtr s(gfx_decode_image(bmp.data(), bmp.size()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stride, 12);
    EXPECT_EQ(pixel_value(s.get(), 0, 0), 0x131211u);
    EXPECT_EQ(pixel_value(s.get(), 2, 1), 0x090807u);

    std::string bmp16 =
        bmp_header(3, 1, 16, 54, 8) + std::string("\x00\xF8\xE0\x07\x1F\x00\0\0", 8);
    SurfacePtr s16(gfx_decode_image(bmp16.data(), bmp16.size()));
    ASSERT_TRUE(s16);
    EXPECT_EQ(s16->stride, 8);  // 3 x 2 bytes rounded up to 4
    EXPECT_EQ(s16->layout, PIXEL_RGB565);
    EXPECT_EQ(surface_colours(s16.get()),
              (std::vector<uint32_t>{0xFFF80000, 0xFF00FC00, 0xFF0000F8}));
}

TEST(ImageFile, DispatchByMagicAndMissingFiles)
{
    ImageFixtures& fx = ImageFixtures::get();
    ASSERT_TRUE(fx.ok());
    const std::string bmp24 = fx.bytes("bmp24.bmp");
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string bx = bmp24;
    bx[1] = 'X';
    std::string xm = bmp24;
    xm[0] = 'X';
    std::string png_bad = fx.bytes("png_rgb8.png");
    png_bad[3] = 'X';  // 0x89 'P' then not the PNG signature
    const Case cases[] = {
        {"bx.bmp", bx},    {"xm.bmp", xm},           {"one.bin", "B"},
        {"empty.bin", ""}, {"png_bad.png", png_bad}, {"short.bmp", bmp24.substr(0, 53)},
    };
    for (const Case& c : cases) {
        fx.add(c.name, c.bytes, false);
        std::string path = ImageFixtures::phone_path(c.name);
        EXPECT_EQ(gfx_load_image(path.c_str()), nullptr) << c.name;
        EXPECT_EQ(gfx_load_bmp(path.c_str()), nullptr) << c.name;
    }

    // A file shorter than the two BMP headers is refused quietly; an 8-bit one with a trace.
    {
        TraceCapture trace("image");
        EXPECT_EQ(gfx_load_bmp(ImageFixtures::phone_path("short.bmp").c_str()), nullptr);
        EXPECT_EQ(trace.text(), "");
        EXPECT_EQ(gfx_load_bmp(ImageFixtures::phone_path("bmp8.bmp").c_str()), nullptr);
        EXPECT_NE(trace.text().find(" image: img\\bmp8.bmp: 8 bits per pixel not supported\n"),
                  std::string::npos)
            << trace.text();
    }

    // A missing picture is not created by looking for it.
    EXPECT_EQ(gfx_load_image("img\\missing.png"), nullptr);
    EXPECT_EQ(gfx_load_png("img\\missing.png"), nullptr);
    EXPECT_FALSE(linux_exists(fx.linux_path("missing.png")));
    EXPECT_EQ(gfx_load_image(nullptr), nullptr);
    EXPECT_EQ(gfx_load_jpeg(nullptr), nullptr);
    EXPECT_EQ(gfx_decode_image(nullptr, 4), nullptr);
}

}  // namespace
