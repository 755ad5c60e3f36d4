// The PNG reader over libpng. libpng reports errors by a long jump back to png_decode's return
// point; nothing between that point and the library (png_decode itself, the read callback, the
// error callback) holds anything with a destructor, and everything the error path must release
// sits in the caller's PngRead record.
#include "toolkit/image/image_source.h"

#include "toolkit/image/image_file.h"

#include "base/memory/pool.h"

#include <png.h>

namespace {

struct PngRead {
    ImageSource* source;
    png_structp png;
    png_infop info;
    Surface* surface;  // taken inside png_decode; the caller frees it on failure
    png_bytep* rows;   // row pointers into the surface
};

// libpng's read function: exactly `length` bytes from the source, or the error "png_reader failed".
void png_read_callback(png_structp png, png_bytep buffer, size_t length)
{
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (!image_source_read_all(r->source, buffer, length))
        png_error(png, "png_reader failed");
}

[[noreturn]] void png_fail(png_structp png, png_const_charp message)
{
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    image_trace(r->source, "%s", message);
    png_longjmp(png, 1);
}

// Warnings (an odd ancillary chunk, a colour profile) do not change the pixels.
void png_warn(png_structp, png_const_charp) {}

bool png_decode(PngRead* r)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_structp png = r->png;
    png_infop info = r->info;
    png_set_user_limits(png, IMAGE_MAX_SIDE, IMAGE_MAX_SIDE);
    png_set_read_fn(png, r, png_read_callback);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, nullptr, nullptr, nullptr);
    if (!image_size_acceptable(r->source, width, height))
        png_error(png, "picture too large");

    if (bit_depth == 16)
        png_set_strip_16(png);
    if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0) {
        if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) {
            png_set_gray_to_rgb(png);
            png_set_expand(png);
        }
        if (colour_type == PNG_COLOR_TYPE_PALETTE || bit_depth < 8)
            png_set_expand(png);
    }
    if (colour_type == PNG_COLOR_TYPE_RGB_ALPHA || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        if (colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
            png_set_gray_to_rgb(png);
            png_set_expand(png);
        }
        png_set_filler(png, 255, PNG_FILLER_AFTER);
    }
    if (colour_type & PNG_COLOR_MASK_COLOR)
        png_set_bgr(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_expand(png);
    (void)png_set_interlace_handling(png);
    png_read_update_info(png, info);

    int depth = png_get_bit_depth(png, info) * png_get_channels(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    if ((depth != 24 && depth != 32) || row_bytes != size_t(width) * size_t(depth / 8))
        png_error(png, "unexpected pixel depth");
    r->surface = depth == 32 ? surface_alloc(int32_t(width), int32_t(height), 32, PIXEL_ARGB8888)
                             : surface_alloc(int32_t(width), int32_t(height), 24, PIXEL_XRGB8888);
    if (!r->surface)
        png_error(png, "PNG: out of memory");
    void* block = nullptr;
    if (ui_pool_alloc(sizeof(png_bytep) * height, &block) != VZ_OK)
        png_error(png, "PNG: out of memory");
    r->rows = static_cast<png_bytep*>(block);
    for (png_uint_32 y = 0; y < height; ++y)
        r->rows[y] = surface_pixel_address(r->surface, 0, int32_t(y));
    png_read_image(png, r->rows);
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

Surface* gfx_read_png(ImageSource* source)
{
    uint8_t signature[8];
    if (!image_source_read_all(source, signature, sizeof signature) ||
        png_sig_cmp(signature, 0, 8) != 0)
        return nullptr;
    PngRead r{source, nullptr, nullptr, nullptr, nullptr};
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_warn);
    if (!r.png)
        return nullptr;
    r.info = png_create_info_struct(r.png);
    bool ok = r.info && png_decode(&r);
    png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr);
    (void)ui_pool_free_nonnull(r.rows);
    if (!ok) {
        if (r.surface)
            (void)surface_free(r.surface);
        return nullptr;
    }
    return r.surface;
}
