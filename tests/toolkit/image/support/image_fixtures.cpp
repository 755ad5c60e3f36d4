/*
 * Draws small synthetic pictures, has ImageMagick turn them into the BMP, PNG and JPEG files of
 * the fixture table, and keeps the pixels ImageMagick reads back as the reference for decoder
 * tests. All of that happens once, in the constructor behind get(): raster, raw file, fixture
 * file, PAM dump, then an entry in magick_ under the fixture's name. A failure at any of those
 * steps ends the constructor before ok_ is set. Tests share the one object, so a file put in by
 * add() stays visible to later tests. The JPEG and little-endian helpers need none of this state
 * and work on byte strings alone.
 */
#include "tests/toolkit/image/support/image_fixtures.h"

#include "tests/toolkit/support/programs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace {

// An odd width makes row padding matter: a 24-bit BMP row is 33 * 3 = 99 bytes stored as 100, and
// a 1-bit PNG row is 5 bytes with one pixel in the last. The raster formulas depend on both sizes
// too: red peaks at 32 * 7 + 16 = 240 and green at 16 * 15 = 240, so larger values could wrap.
constexpr int32_t kWidth = 33;
constexpr int32_t kHeight = 17;

using Raster = std::vector<uint8_t>;  // R, G, B, A per pixel

// Starts from a colour gradient and lets the branches for the given kind replace parts of it.
// "rgb" matches no branch and is the plain gradient, and so would be a misspelt kind.
Raster make_raster(const std::string& kind)
{
    Raster out;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            uint8_t r = uint8_t(x * 7 + y);
            uint8_t g = uint8_t(y * 15);
            // Wraps modulo 256 on purpose of the cast: at (10, 10) the product 300 is stored as
            // 44.
            uint8_t b = uint8_t(x * y * 3);
            uint8_t a = 255;
            // The first column is fully transparent and the last fully opaque. The last needs its
            // own case because 32 * 8 + y is 256 + y, which would wrap to y and leave it nearly
            // transparent.
            if (kind == "rgba")
                a = x == 0 ? 0 : x == kWidth - 1 ? 255 : uint8_t(x * 8 + y);
            if (kind == "grey" || kind == "grey_t") {
                // Stays within 1 to 250, so 0 is free for the transparent pixel of "grey_t". PNG
                // greyscale transparency names a single grey value, and every pixel with that
                // value becomes transparent.
                r = g = b = uint8_t(1 + (x * 7 + y * 3) % 250);
                if (kind == "grey_t" && x == 1 && y == 1)
                    r = g = b = 0, a = 0;  // the one grey value that is transparent
            }
            // No other pixel can have this colour, because green is otherwise a multiple of 15 and
            // never 1. That matters since a PNG colour key applies to every pixel that matches it.
            if (kind == "rgb_t" && x == 2 && y == 3)
                r = 0, g = 1, b = 2, a = 0;  // the one colour that is transparent
            if (kind == "pal" || kind == "pal4" || kind == "pal2") {
                static const uint8_t colours[4][3] = {
                    {0x10, 0x20, 0x30}, {0xF0, 0xE0, 0xD0}, {0x80, 0x40, 0x20}, {0x00, 0xFF, 0x7F}};
                // The number of colours decides the smallest palette depth: two fit in 1 bit, four
                // in 2 bits. Pixel (1, 2) takes entry 3 in "pal4" but entry 1 in "pal2".
                const uint8_t* c = colours[(x + y) % (kind == "pal2" ? 2 : 4)];
                r = c[0], g = c[1], b = c[2];
                // A fifth colour, used by this one pixel, gives the palette an entry of its own to
                // mark transparent.
                if (kind == "pal" && x == 0 && y == 0)
                    r = 0x99, g = 0x99, b = 0x99, a = 0;
            }
            out.insert(out.end(), {r, g, b, a});
        }
    return out;
}

// A file that cannot be opened reads as an empty string, so callers see a failure only through the
// size or the parsing of the result.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

// clang-format off
const std::vector<ImageFixture> kImageFixtures = {
    // name          raster    ImageMagick operators                                              coder    what the file is           what the reader makes
    {"bmp16.bmp",    "rgb",    {"-type", "TrueColor", "-define", "bmp:subtype=RGB565"},           "",      16, 0, false, false,       16, 7, 0, Compare::rgb565},
    {"bmp24.bmp",    "rgb",    {"-type", "TrueColor"},                                            "BMP3:", 24, 0, false, false,       24, 3, 0, Compare::rgb},
    {"bmp32a.bmp",   "rgba",   {"-type", "TrueColorAlpha"},                                       "",      32, 0, false, false,       32, 5, 1, Compare::argb},
    {"bmp32o.bmp",   "rgb",    {"-alpha", "on", "-type", "TrueColorAlpha"},                       "",      32, 0, false, false,       32, 5, 1, Compare::argb},
    {"bmp8.bmp",     "rgb",    {"-alpha", "off", "-colors", "200", "-type", "Palette"},           "BMP3:", 8, 0, false, false,        0, 0, 0, Compare::refused},
    {"png_g1.png",   "grey",   {"-alpha", "off", "-define", "png:color-type=0", "-define", "png:bit-depth=1"}, "", 1, 0, false, false, 24, 3, 0, Compare::rgb},
    {"png_g2.png",   "grey",   {"-alpha", "off", "-define", "png:color-type=0", "-define", "png:bit-depth=2"}, "", 2, 0, false, false, 24, 3, 0, Compare::rgb},
    {"png_g4.png",   "grey",   {"-alpha", "off", "-define", "png:color-type=0", "-define", "png:bit-depth=4"}, "", 4, 0, false, false, 24, 3, 0, Compare::rgb},
    {"png_g8.png",   "grey",   {"-alpha", "off", "-define", "png:color-type=0", "-define", "png:bit-depth=8"}, "", 8, 0, false, false, 24, 3, 0, Compare::rgb},
    {"png_g16.png",  "grey",   {"-alpha", "off", "-define", "png:color-type=0", "-define", "png:bit-depth=16"}, "", 16, 0, false, false, 24, 3, 0, Compare::rgb},
    {"png_gt.png",   "grey_t", {"-define", "png:color-type=0", "-define", "png:bit-depth=8"},     "",      8, 0, true, false,         32, 5, 1, Compare::argb},
    {"png_rgb8.png", "rgb",    {"-alpha", "off", "-define", "png:color-type=2"},                  "",      8, 2, false, false,        24, 3, 0, Compare::rgb},
    {"png_rgb16.png", "rgb",   {"-alpha", "off", "-define", "png:color-type=2", "-define", "png:bit-depth=16"}, "", 16, 2, false, false, 24, 3, 0, Compare::rgb},
    {"png_rgbt.png", "rgb_t",  {"-define", "png:color-type=2"},                                   "",      8, 2, true, false,         32, 5, 1, Compare::argb},
    {"png_rgbt16.png", "rgb_t", {"-define", "png:color-type=2", "-define", "png:bit-depth=16"},   "",      16, 2, true, false,        32, 5, 1, Compare::argb},
    {"png_p1.png",   "pal2",   {"-alpha", "off", "-define", "png:bit-depth=1"},                   "PNG8:", 1, 3, false, false,        24, 3, 0, Compare::rgb},
    {"png_p2.png",   "pal4",   {"-alpha", "off", "-define", "png:bit-depth=2"},                   "PNG8:", 2, 3, false, false,        24, 3, 0, Compare::rgb},
    {"png_pt.png",   "pal",    {},                                                                "PNG8:", 8, 3, true, false,         32, 5, 1, Compare::argb},
    {"png_ga8.png",  "rgba",   {"-colorspace", "Gray", "-define", "png:color-type=4"},            "",      8, 4, false, false,        32, 5, 1, Compare::argb},
    {"png_ga16.png", "rgba",   {"-colorspace", "Gray", "-define", "png:color-type=4", "-define", "png:bit-depth=16"}, "", 16, 4, false, false, 32, 5, 1, Compare::argb},
    {"png_rgba8.png", "rgba",  {"-define", "png:color-type=6"},                                   "",      8, 6, false, false,        32, 5, 1, Compare::argb},
    {"png_rgba16.png", "rgba", {"-define", "png:color-type=6", "-define", "png:bit-depth=16"},    "",      16, 6, false, false,       32, 5, 1, Compare::argb},
    {"png_i.png",    "rgb",    {"-alpha", "off", "-define", "png:color-type=2", "-interlace", "PNG"}, "",  8, 2, false, true,         24, 3, 0, Compare::rgb},
    {"jpg_c.jpg",    "rgb",    {"-alpha", "off", "-quality", "85"},                               "",      8, 3, false, false,        24, 3, 0, Compare::rgb},
    {"jpg_444.jpg",  "rgb",    {"-alpha", "off", "-quality", "90", "-sampling-factor", "1x1"},    "",      8, 3, false, false,        24, 3, 0, Compare::rgb},
    {"jpg_g.jpg",    "grey",   {"-alpha", "off", "-colorspace", "Gray", "-type", "Grayscale"},    "",      8, 1, false, false,        24, 3, 0, Compare::rgb},
    {"jpg_p.jpg",    "rgb",    {"-alpha", "off", "-interlace", "JPEG"},                           "",      8, 3, false, true,         24, 3, 0, Compare::rgb},
};
// clang-format on

ImageFixtures& ImageFixtures::get()
{
    // Built on the first call and kept until the process ends, so the ImageMagick runs are paid
    // for once. The check below runs on each call, so every test that asks for the fixtures
    // reports a failed setup, but it does not stop the test: callers still have to assert ok().
    static ImageFixtures fixtures;
    EXPECT_TRUE(fixtures.ok_) << "ImageMagick could not make or read the image fixtures";
    return fixtures;
}

// The name the toolkit's loaders are given, relative and with a backslash; linux_path() gives the
// host's name for the same file.
std::string ImageFixtures::phone_path(const std::string& name)
{
    return "img\\" + name;
}

std::string ImageFixtures::linux_path(const std::string& name) const
{
    return tree.program + "/img/" + name;
}

std::string ImageFixtures::bytes(const std::string& name) const
{
    return read_file(linux_path(name));
}

const MagickView& ImageFixtures::magick(const std::string& name) const
{
    // An unknown name gets this shared empty view instead of a new map entry, and the returned
    // reference stays valid after the call.
    static const MagickView none;
    auto it = magick_.find(name);
    return it == magick_.end() ? none : it->second;
}

// Writes or replaces a file beside the fixtures. With dump false, for files ImageMagick need not
// be able to read, magick_ is left alone, so an earlier entry of that name survives. A failed
// ASSERT here returns from add() only; the calling test goes on.
void ImageFixtures::add(const std::string& name, const std::string& bytes, bool dump)
{
    std::string path = linux_path(name);
    ASSERT_TRUE(write_file(path, bytes));
    if (dump) {
        MagickView view;
        ASSERT_TRUE(magick_pixels(path, &view.width, &view.height, &view.colours)) << name;
        magick_[name] = view;
    }
}

ImageFixtures::ImageFixtures()
{
    std::string dir = tree.program + "/img";
    mkdir(dir.c_str(), 0755);
    std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // Each raster named in the fixture table must be listed here, or its group below has no input
    // file to read.
    for (const char* kind : {"rgba", "rgb", "grey", "grey_t", "rgb_t", "pal", "pal4", "pal2"}) {
        Raster r = make_raster(kind);
        if (!write_file(dir + "/" + kind + ".rgba", std::string(r.begin(), r.end())))
            return;
    }
    // One ImageMagick run writes every fixture (a process costs more than all the pictures):
    // each file is a parenthesised group that reads its raster, applies its operators and
    // writes. Settings outlive a group, so each group first drops what an earlier one set; a
    // define can only be dropped while it exists, hence the placeholders re-made after each.
    const std::vector<std::string> keys = {"png:color-type", "png:bit-depth", "bmp:subtype"};
    // Raw RGBA files have no header, so size and depth must come before the first read. Each
    // raster is 33 * 17 * 4 = 2244 bytes.
    std::vector<std::string> make = {magick_convert(), "-size", size, "-depth", "8"};
    for (const std::string& key : keys)
        make.insert(make.end(), {"-define", key + "=0"});
    for (const ImageFixture& f : kImageFixtures) {
        // Dropped before the read: an image takes some settings over when it is read.
        make.push_back("(");
        for (const std::string& key : keys)
            make.insert(make.end(), {"+define", key});
        // Undoes the settings that fixtures change through their operators. A new fixture using
        // another lasting setting needs its reset here, or the groups after it inherit that
        // setting.
        make.insert(make.end(), {"+type", "-interlace", "none", "+quality", "+sampling-factor"});
        make.push_back("rgba:" + dir + "/" + f.raster + ".rgba");
        make.insert(make.end(), f.ops.begin(), f.ops.end());
        // A coder such as "BMP3:" goes in front of the path to force the format; an empty one
        // leaves the choice to the file extension. Deleting the image afterwards keeps finished
        // pictures from piling up in the outer image list.
        make.insert(make.end(), {"-strip", "-write", std::string(f.coder) + dir + "/" + f.name, "+delete", ")"});
        for (const std::string& key : keys)
            make.insert(make.end(), {"-define", key + "=0"});
    }
    make.insert(make.end(), {"xc:none", "null:"});  // convert must end by writing some image
    if (!run_program(make))
        return;
    // One ImageMagick run reads every file back, each into its own numbered PAM file.
    std::vector<std::string> dump = {magick_convert()};
    // The table order becomes the dump number, so refused files are read as well: skipping one
    // would shift every later number. Each file must hold exactly one image for the same reason.
    for (const ImageFixture& f : kImageFixtures)
        dump.push_back(dir + "/" + f.name);
    // Depth 8 brings the 16-bit fixtures down to one byte per sample, and +adjoin asks for one
    // file per image.
    dump.insert(dump.end(), {"-depth", "8", "+adjoin", "pam:" + dir + "/dump-%d.pam"});
    if (!run_program(dump))
        return;
    for (size_t i = 0; i < kImageFixtures.size(); ++i) {
        MagickView view;
        if (!read_pam(read_file(dir + "/dump-" + std::to_string(i) + ".pam"), &view.width,
                      &view.height, &view.colours))
            return;
        magick_[kImageFixtures[i].name] = view;
    }
    ok_ = true;
}

// Walks the segments after the two-byte start marker until it meets a baseline, extended or
// progressive frame header. The outputs are written only when it returns true.
bool jpeg_frame(const std::string& bytes, int* components, bool* progressive)
{
    // The bound keeps i + 9 readable, the component count: it follows marker (2 bytes), length
    // (2), precision (1), height (2) and width (2).
    for (size_t i = 2; i + 9 < bytes.size();) {
        if (uint8_t(bytes[i]) != 0xFF)
            return false;
        uint8_t marker = uint8_t(bytes[i + 1]);
        size_t length = size_t(uint8_t(bytes[i + 2])) << 8 | uint8_t(bytes[i + 3]);
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            *progressive = marker == 0xC2;
            *components = uint8_t(bytes[i + 9]);
            return true;
        }
        // The length counts its own two bytes but not the marker. A segment at 2 with length 16
        // puts the next one at 20.
        i += 2 + length;
    }
    return false;
}

// Needs four bytes from at onwards. The uint8_t casts stop a char of 0x80 or more from being
// sign-extended over the higher bytes.
uint32_t le32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Overwrites four existing bytes and never grows the string. A negative height passes through as
// two's complement: -17 is stored as EF FF FF FF.
void put_le32(std::string* b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + size_t(i)] = char(v >> (8 * i));
}

// Returns only the 14-byte file header and 40-byte info header; the caller appends the rows.
// data_size affects just the file size field: 24 bytes of rows give 78. Fields not set here stay
// 0, which for compression means plain rows.
std::string bmp_header(int32_t w, int32_t h, int bpp, uint32_t offset, size_t data_size)
{
    std::string b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put_le32(&b, 2, uint32_t(54 + data_size));
    put_le32(&b, 10, offset);
    put_le32(&b, 14, 40);
    put_le32(&b, 18, uint32_t(w));
    put_le32(&b, 22, uint32_t(h));
    b[26] = 1;
    b[28] = char(bpp);
    return b;
}
