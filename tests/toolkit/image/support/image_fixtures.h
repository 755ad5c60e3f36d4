// Image files made at test time with ImageMagick, and what ImageMagick reads back from them.
//
// ImageFixtures::get() makes every fixture of kImageFixtures once per process (in parallel) in
// the program folder of a temporary device tree, so readers can load them through the file layer
// as "img\<name>", and dumps each file's pixels as ImageMagick sees them: that dump is the oracle
// the readers are compared with. Each row also says what the file must be (so that an
// ImageMagick that wrote something else fails loudly) and what the reader must make of it.
#pragma once

#include "tests/base/file/support/device_tree.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How decoded pixels are compared with ImageMagick's.
enum class Compare {
    argb,     // all four channels exactly
    rgb,      // colour exactly; the surface's alpha must be 255
    rgb565,   // the top 5, 6, 5 bits (ImageMagick expands 16-bit colour by repeating bits)
    refused,  // the reader must give null
};

struct ImageFixture {
    const char* name;  // file name; the prefix says the format (bmp, png, jpg)
    // The source raster: "rgba", "rgb", "grey", "grey_t" and "rgb_t" (one transparent pixel),
    // "pal" (four colours and one transparent), "pal4", "pal2".
    const char* raster;
    std::vector<std::string> ops;  // ImageMagick operators between the source and the output
    const char* coder;             // output coder prefix ("BMP3:", "PNG8:") or ""
    // What the file must be. BMP: bits per pixel in `depth`. PNG: bit depth, colour type, a
    // transparency chunk, interlacing. JPEG: components in `type`, progressive in `interlaced`.
    int depth;
    int type;
    bool transparency;
    bool interlaced;
    // What the reader must make of it.
    int32_t bpp;
    int32_t layout;
    int32_t alpha;
    Compare compare;
};

extern const std::vector<ImageFixture> kImageFixtures;

struct MagickView {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> colours;  // 0xAARRGGBB, row by row
};

class ImageFixtures {
public:
    // Makes the fixtures on first use; a failure of ImageMagick fails the calling test.
    static ImageFixtures& get();

    // "img\<name>", for the file layer.
    static std::string phone_path(const std::string& name);
    std::string linux_path(const std::string& name) const;
    // The file's bytes.
    std::string bytes(const std::string& name) const;
    // ImageMagick's reading of it.
    const MagickView& magick(const std::string& name) const;
    // Writes bytes as img/<name> (hand-built fixtures) and dumps it with ImageMagick when asked.
    void add(const std::string& name, const std::string& bytes, bool dump);
    bool ok() const
    {
        return ok_;
    }

    DeviceTree tree;

private:
    ImageFixtures();
    bool ok_ = false;
    std::map<std::string, MagickView> magick_;
};

// Little-endian words inside file bytes.
uint32_t le32(const std::string& bytes, size_t at);
void put_le32(std::string* bytes, size_t at, uint32_t value);
// The 54 bytes of a BMP's two headers: w x h at bpp, pixel rows at offset, file size field for
// data_size bytes of rows.
std::string bmp_header(int32_t w, int32_t h, int bpp, uint32_t offset = 54, size_t data_size = 0);

// Reads the frame header of a JPEG: components and whether it is progressive. False when none.
bool jpeg_frame(const std::string& bytes, int* components, bool* progressive);
