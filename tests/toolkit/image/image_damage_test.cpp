// Damaged and hostile image files: every truncation, every allocation failure, sizes that must
// be refused before anything is allocated, bad depths and corrupt data. Each gives null, leaves
// nothing allocated (the sanitizer build checks for leaks) and never ends the process.
#include "toolkit/image/image_file.h"
#include "toolkit/image/image_source.h"

#include "tests/toolkit/image/support/image_fixtures.h"
#include "tests/toolkit/support/surfaces.h"
#include "tests/base/support/trace_capture.h"

#include "platform/sim_device.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// Fixture shared by the damage tests: every input goes through one in-memory decode, and the
// heap's failure limit is lifted after each test, so one that stops early cannot starve the next.
class ImageDamage : public ::testing::Test {
protected:
    void TearDown() override
    {
        sim_heap_fail_after(-1);
    }
    // The result belongs to the caller, null when the bytes are refused; the tests put it in a
    // SurfacePtr at once so that an unexpected success is released too.
    static Surface* decode(const std::string& bytes)
    {
        return gfx_decode_image(bytes.data(), bytes.size());
    }
};

// Bytes a reader needs: for a BMP the end of its pixel rows (what follows may go), else all.
size_t needed(const std::string& name, const std::string& bytes)
{
    if (name.rfind("bmp", 0) != 0)
        return bytes.size();
    uint32_t w = le32(bytes, 18);
    // Read as signed, since a BMP stores rows top down under a negative height; only the magnitude
    // counts for the size.
    int32_t h = int32_t(le32(bytes, 22));
    uint32_t bpp = uint8_t(bytes[28]);
    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes a row. The pixel data's own offset, at byte 10, is added in front.
    return le32(bytes, 10) + (bpp * w + 31) / 32 * 4 * size_t(h < 0 ? -h : h);
}

TEST_F(ImageDamage, EveryTruncationIsRefused)
{
    ImageFixtures& fx = ImageFixtures::get();
    ASSERT_TRUE(fx.ok());
    for (const char* name : {"bmp16.bmp", "bmp32a.bmp", "png_pt.png", "png_rgba16.png", "png_i.png",
                             "jpg_c.jpg", "jpg_p.jpg", "jpg_g.jpg"}) {
        std::string bytes = fx.bytes(name);
        size_t need = needed(name, bytes);
        // substr clamps a count past the end, so a larger need would decode the whole file and
        // report it as a truncation.
        ASSERT_LE(need, bytes.size()) << name;
        // Starts with the empty input and stops one byte short of need; exactly need bytes must
        // decode, which shows that the bound is tight.
        for (size_t n = 0; n < need; ++n) {
            SurfacePtr s(decode(bytes.substr(0, n)));
            ASSERT_FALSE(s) << name << " cut to " << n << " of " << bytes.size() << " bytes";
        }
        SurfacePtr whole(decode(bytes.substr(0, need)));
        EXPECT_TRUE(whole) << name;
    }
}

// The allocations a reader makes may each fail: the result is null or the whole picture.
TEST_F(ImageDamage, EveryAllocationFailure)
{
    ImageFixtures& fx = ImageFixtures::get();
    ASSERT_TRUE(fx.ok());
    for (const char* name : {"bmp24.bmp", "png_rgba8.png", "png_g1.png", "jpg_c.jpg"}) {
        std::string bytes = fx.bytes(name);
        SurfacePtr good(decode(bytes));
        ASSERT_TRUE(good) << name;
        // The allowance grows by one each round, moving the failure one allocation further on,
        // until a decode gets through. A reader that needs 20 or more allocations fails the test
        // instead of looping on.
        for (int32_t allowed = 0;; ++allowed) {
            ASSERT_LT(allowed, 20) << name;
            sim_heap_fail_after(allowed);
            SurfacePtr s(decode(bytes));
            // Lifted before the result is looked at, so that only the decode runs under the limit.
            sim_heap_fail_after(-1);
            if (s) {
                // A picture returned in spite of a failed allocation must not be partial, so its
                // colours are compared with those of the unlimited decode.
                EXPECT_EQ(surface_colours(s.get()), surface_colours(good.get())) << name;
                break;
            }
        }
    }
}

// PNG stores its numbers high byte first: 100000 is 0x000186A0 and gives 00 01 86 A0.
std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_chunk(const std::string& type, const std::string& data)
{
    std::string body = type + data;
    // The CRC covers the type and the data but not the length, so the length is put in front only
    // afterwards.
    uint32_t crc =
        uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return be32(uint32_t(data.size())) + body + be32(crc);
}

// A PNG signature and IHDR with the given fields and a valid CRC, then a tiny IDAT and IEND.
std::string png_with_header(uint32_t w, uint32_t h, int depth, int type)
{
    // The three zero bytes are the compression, filter and interlace methods, which complete
    // IHDR's 13 bytes.
    std::string ihdr = be32(w) + be32(h) + char(depth) + char(type) + std::string(3, '\0');
    // The lengths are given because the IDAT bytes contain zeros, at which a plain C string would
    // end.
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
           png_chunk("IEND", "");
}

// ImageMagick's colour JPEG with its frame's height and width replaced.
std::string jpeg_with_size(const std::string& jpeg, uint16_t w, uint16_t h)
{
    std::string out = jpeg;
    size_t sof = out.find("\xFF\xC0");
    // After the two marker bytes come a two-byte length and the sample precision, so height starts
    // at 5 and width at 7. The input must have a baseline frame (FF C0).
    out[sof + 5] = char(h >> 8);
    out[sof + 6] = char(h);
    out[sof + 7] = char(w >> 8);
    out[sof + 8] = char(w);
    return out;
}

size_t scan_start(const std::string& jpeg)
{
    size_t sos = jpeg.find("\xFF\xDA");
    // The segment's length counts its own two bytes but not the marker, hence the 2: a length of
    // 12 puts the compressed data at sos + 14.
    return sos + 2 + (size_t(uint8_t(jpeg[sos + 2])) << 8 | uint8_t(jpeg[sos + 3]));
}

TEST_F(ImageDamage, HostileFiles)
{
    ImageFixtures& fx = ImageFixtures::get();
    ASSERT_TRUE(fx.ok());
    const std::string jpeg = fx.bytes("jpg_c.jpg");
    const size_t scan = scan_start(jpeg);
    std::string idat_damaged = fx.bytes("png_rgb8.png");
    size_t idat = idat_damaged.find("IDAT");
    // Byte 8 from the chunk's name is the fifth of its data; the stored CRC is left as it was and
    // no longer matches.
    idat_damaged[idat + 8] = char(idat_damaged[idat + 8] ^ 0x55);

    struct Case {
        const char* what;
        std::string bytes;
        const char* trace;  // part of the trace the refusal must leave
    };
    // Some sizes sit at the edge of the arithmetic: INT32_MIN has no positive int32 counterpart,
    // and the 2 x 2 BMP at 24 bits needs 16 bytes of rows, so an offset of 0xFFFFFFF0 plus 16
    // wraps to 0 in 32 bits. The 4096 x 4096 BMP must pass the size limits to be refused for its
    // missing data.
    const Case cases[] = {
        {"BMP wider than any picture", bmp_header(100000, 1, 24), "size 100000 x 1 refused"},
        {"BMP too many pixels", bmp_header(8192, 8192, 24), "refused"},
        {"BMP height of the most negative int32", bmp_header(4, INT32_MIN, 24), "refused"},
        {"BMP negative width", bmp_header(-5, 4, 24), "refused"},
        {"BMP zero height", bmp_header(4, 0, 24), "refused"},
        {"BMP claiming far more pixels than it holds",
         bmp_header(4096, 4096, 32) + std::string(16, 'x'),
         "pixel data passes the end of the file"},
        {"BMP pixel data offset past the end",
         bmp_header(2, 2, 24, 0xFFFFFFF0) + std::string(16, 'x'),
         "pixel data passes the end of the file"},
        {"BMP 1 bit", bmp_header(2, 2, 1) + std::string(16, 'x'), "1 bits per pixel not supported"},
        {"BMP 8 bits", bmp_header(2, 2, 8) + std::string(16, 'x'),
         "8 bits per pixel not supported"},
        {"BMP 0 bits", bmp_header(2, 2, 0) + std::string(16, 'x'),
         "0 bits per pixel not supported"},
        {"BMP 48 bits", bmp_header(2, 2, 48) + std::string(48, 'x'),
         "48 bits per pixel not supported"},
        {"BMP 64 bits", bmp_header(2, 2, 64) + std::string(64, 'x'),
         "64 bits per pixel not supported"},
        {"PNG wider than libpng's limit", png_with_header(100000, 100000, 8, 2),
         "Invalid IHDR data"},
        {"PNG too many pixels", png_with_header(5000, 5000, 8, 2), "picture too large"},
        {"PNG bit depth 3", png_with_header(4, 4, 3, 0), "Invalid IHDR data"},
        {"PNG colour type 5", png_with_header(4, 4, 8, 5), "Invalid IHDR data"},
        {"PNG zero width", png_with_header(0, 4, 8, 2), "Invalid IHDR data"},
        {"PNG image data damaged", idat_damaged, "IDAT"},
        {"JPEG far too large", jpeg_with_size(jpeg, 60000, 60000), "size 60000 x 60000 refused"},
        {"JPEG too many pixels", jpeg_with_size(jpeg, 8000, 8000), "size 8000 x 8000 refused"},
        {"JPEG zero height", jpeg_with_size(jpeg, 33, 0), ""},
        {"JPEG marker inside the scan",
         jpeg.substr(0, scan + 10) + "\xFF\xD3" + jpeg.substr(scan + 12), "Corrupt JPEG data"},
        {"JPEG scan cut short before its end marker", jpeg.substr(0, scan + 20) + "\xFF\xD9",
         "Corrupt JPEG data"},
        {"JPEG without frame", std::string("\xFF\xD8\xFF\xD9", 4), ""},
    };
    TraceCapture trace("image");
    for (const Case& c : cases) {
        // Cleared for each case, or the words of an earlier refusal could satisfy a later one.
        trace.clear();
        SurfacePtr s(decode(c.bytes));
        EXPECT_FALSE(s) << c.what;
        EXPECT_NE(trace.text().find(c.trace), std::string::npos) << c.what << ": " << trace.text();
    }
}

}  // namespace
