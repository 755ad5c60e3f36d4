/*
 * Compares a surface with a stored PNG pixel by pixel and leaves pictures behind when they differ.
 * matches_golden either rewrites the golden or decodes it, and checks that the sizes agree before
 * the loops, which index both pictures by the surface's dimensions. The difference picture is
 * filled during the comparison but saved only if a pixel fails.
 */
#include "tests/toolkit/support/golden.h"

#include "tests/toolkit/support/surfaces.h"
#include "toolkit/image/image_file.h"
#include "toolkit/image/png_writer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string env_or(const char* name, const char* fallback)
{
    // A variable set to an empty string counts as unset and gives the fallback.
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string, with no error of its own.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips the folders and the last extension: "golden/blend_sheet.png" gives "blend_sheet". Goldens
// sharing a file name in different folders thus share output names.
std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Gives the largest difference of any one channel, not a sum: 0x102030 against 0x112530 differs by
// 1, 5 and 0, so the result is 5. Without alpha the loop stops before the top byte.
int channel_distance(uint32_t a, uint32_t b, bool with_alpha)
{
    int worst = 0;
    for (int shift = 0; shift < (with_alpha ? 32 : 24); shift += 8) {
        int d = std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF));
        worst = std::max(worst, d);
    }
    return worst;
}

}  // namespace

std::string test_output_dir()
{
    std::string dir = env_or("KV_BINARY_DIR", "/tmp") + "/test-output";
    // The result is ignored because the folder often exists already. Only the last level is made,
    // so its parent must exist.
    mkdir(dir.c_str(), 0755);
    return dir;
}

::testing::AssertionResult matches_golden(const Surface* surface, const std::string& golden_path,
                                          int tolerance)
{
    if (!surface_usable(surface))
        return ::testing::AssertionFailure() << "no surface to compare";
    std::string path = env_or("KV_SOURCE_DIR", ".") + "/" + golden_path;
    // The variable's presence alone switches to writing; even a value of 0 does.
    if (std::getenv("KV_UPDATE_GOLDEN")) {
        if (gfx_save_png(surface, path.c_str()) != 0)
            return ::testing::AssertionFailure() << "cannot write golden " << path;
        return ::testing::AssertionSuccess() << "golden written: " << path;
    }
    std::string bytes = read_file(path);
    SurfacePtr golden(gfx_decode_image(bytes.data(), bytes.size()));
    if (!golden)
        return ::testing::AssertionFailure()
               << "cannot read golden " << path << " (make it with KV_UPDATE_GOLDEN=1)";
    if (golden->width != surface->width || golden->height != surface->height)
        return ::testing::AssertionFailure()
               << "golden " << path << " is " << golden->width << "x" << golden->height
               << ", the surface " << surface->width << "x" << surface->height;
    bool with_alpha = surface->alpha != 0;
    SurfacePtr diff(surface_new(surface->width, surface->height, 24, PIXEL_XRGB8888));
    int64_t differing = 0;
    std::ostringstream first;
    for (int32_t y = 0; y < surface->height; ++y) {
        for (int32_t x = 0; x < surface->width; ++x) {
            uint32_t want = pixel_colour(golden.get(), x, y);
            uint32_t got = pixel_colour(surface, x, y);
            // A matching pixel is darkened to a quarter per channel, the mask dropping bits
            // shifted in from the neighbouring channel: 0xFF8040 becomes 0x3F2010.
            bool same = channel_distance(want, got, with_alpha) <= tolerance;
            (void)surface_set_pixel_rgb(diff.get(), x, y, same ? (want >> 2 & 0x3F3F3F) : 0xFF0000);
            if (same)
                continue;
            // The count before the increment is tested, so only the first mismatch in row order is
            // described.
            if (differing++ == 0)
                first << "first at (" << x << ", " << y << "): golden " << colour_text(want)
                      << ", surface " << colour_text(got);
        }
    }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    std::string stem = test_output_dir() + "/" + base_name(golden_path);
    (void)gfx_save_png(surface, (stem + ".actual.png").c_str());
    (void)gfx_save_png(diff.get(), (stem + ".diff.png").c_str());
    return ::testing::AssertionFailure()
           << differing << " pixels differ from " << path << "; " << first.str() << "; see " << stem
           << ".actual.png and " << stem << ".diff.png";
}
