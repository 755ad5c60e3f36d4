/*
 * Writes finished canvases, sound samples and text to disk. Each image writer reads the canvas
 * through pixel, which turns the premultiplied floats into straight 8-bit RGBA, and then arranges
 * the channels as its format wants them. BMP, WAV and text are assembled in memory and handed to
 * save, while JPEG goes through libjpeg and PNG through the toolkit. All of them report success as
 * a bool and overwrite an existing file.
 */
#include "app/programs/skins/output.h"

#include "toolkit/gfx/pixel.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/image/png_writer.h"

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Rounds to the nearest step, so 0.5 becomes 128, and clamps before the cast, which would
// otherwise wrap a value just above 1 round to a dark one.
uint8_t byte_of(float v)
{
    long b = std::lround(v * 255.f);
    return uint8_t(b < 0 ? 0 : (b > 255 ? 255 : b));
}

// Writes the low byte first whatever the host's byte order, as BMP and WAV require, and drops bits
// above the lower 16.
void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

bool save(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // A short write counts as failure, and so does a failing close, since buffered bytes may reach
    // the disk only then. An empty vector gives an empty file and success.
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && std::fclose(f) != 0)
        ok = false;
    if (!ok)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

// The canvas's pixel as straight 8-bit channels.
void pixel(const Canvas& c, int32_t x, int32_t y, uint8_t out[4])
{
    Colour p = c.at(x, y);
    out[0] = byte_of(p.r);
    out[1] = byte_of(p.g);
    out[2] = byte_of(p.b);
    out[3] = byte_of(p.a);
}

}  // namespace

// bpp must be 24 or 32. The header takes 54 bytes, 14 for the file part and 40 for the information
// part, which is why the pixel data starts there.
bool write_bmp(const std::string& path, const Canvas& c, int32_t bpp)
{
    uint32_t bytes_per_pixel = uint32_t(bpp / 8);
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and are
    // stored as 16.
    uint32_t row = (uint32_t(c.width) * bytes_per_pixel + 3) & ~3u;
    uint32_t data = row * uint32_t(c.height);
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    put32(out, 54 + data);  // file size
    put16(out, 0);          // reserved
    put16(out, 0);
    put32(out, 54);                // pixel data offset
    put32(out, 40);                // information header size
    put32(out, uint32_t(c.width));
    put32(out, uint32_t(c.height));  // positive: bottom-up
    put16(out, 1);                   // planes
    put16(out, uint32_t(bpp));
    put32(out, 0);     // no compression
    put32(out, data);  // image size
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, 0);  // colours used
    put32(out, 0);  // colours important
    // The positive height in the header promises the bottom row first, so the canvas is walked
    // upwards.
    for (int32_t y = c.height - 1; y >= 0; --y) {
        size_t start = out.size();
        for (int32_t x = 0; x < c.width; ++x) {
            uint8_t p[4];
            pixel(c, x, y, p);
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
            if (bpp == 32)
                out.push_back(p[3]);
        }
        // Adds the padding counted in row. At 32 bits the rows are already multiples of 4 and this
        // adds nothing.
        while (out.size() - start < row)
            out.push_back(0);
    }
    return save(path, out);
}

// Alpha is dropped without blending against a background: a fully transparent pixel becomes black,
// and a half transparent one keeps its full colour.
bool write_jpeg(const std::string& path, const Canvas& c)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // libjpeg reports through this handler even while creating the object, so it has to be in
    // place first.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = JDIMENSION(c.width);
    info.image_height = JDIMENSION(c.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Picks its settings from the input colour space, which must therefore be set already, and
    // resets the quality, so the quality call has to follow.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 92, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> line(size_t(c.width) * 3);
    for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; ++x) {
            uint8_t p[4];
            pixel(c, x, y, p);
            std::memcpy(&line[size_t(x) * 3], p, 3);
        }
        JSAMPROW rows[1] = {line.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Writes out what is still buffered, so it must come before the object is destroyed and the
    // file closed.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(f) == 0;
}

bool write_png(const std::string& path, const Canvas& c)
{
    // The surface below is laid over these pixels, so the buffer has to outlive it.
    std::vector<uint8_t> buffer(size_t(c.width) * size_t(c.height) * 4);
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            uint8_t p[4];
            pixel(c, x, y, p);
            uint8_t* d = &buffer[(size_t(y) * size_t(c.width) + size_t(x)) * 4];
            d[0] = p[2];  // 0xAARRGGBB in memory: B, G, R, A
            d[1] = p[1];
            d[2] = p[0];
            d[3] = p[3];
        }
    Surface* s = surface_create_over(c.width, c.height, 32, PIXEL_ARGB8888, c.width * 4,
                                     buffer.data());
    if (!s)
        return false;
    s->alpha = 1;
    bool ok = gfx_save_png(s, path.c_str()) == 0;
    (void)surface_free(s);
    if (!ok)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& samples, int32_t rate)
{
    uint32_t data = uint32_t(samples.size() * 2);
    std::vector<uint8_t> out;
    for (char ch : std::string("RIFF"))
        out.push_back(uint8_t(ch));
    // The RIFF size leaves out its own first 8 bytes: 44 of header less 8 is 36. For 22050 samples
    // data is 44100 and this field 44136.
    put32(out, 36 + data);
    for (char ch : std::string("WAVEfmt "))
        out.push_back(uint8_t(ch));
    put32(out, 16);                  // format chunk size
    put16(out, 1);                   // PCM
    put16(out, 1);                   // mono
    put32(out, uint32_t(rate));      // samples a second
    put32(out, uint32_t(rate) * 2);  // bytes a second
    put16(out, 2);                   // block align
    put16(out, 16);                  // bits a sample
    for (char ch : std::string("data"))
        out.push_back(uint8_t(ch));
    put32(out, data);
    for (int16_t s : samples)
        put16(out, uint16_t(s));
    return save(path, out);
}

// Bytes go out as they are, with no newline conversion and no terminating zero.
bool write_text(const std::string& path, const std::string& text)
{
    return save(path, std::vector<uint8_t>(text.begin(), text.end()));
}
