/*
 * Converts a surface to 8-bit RGB or RGBA one row at a time and streams it through libpng into a
 * stdio file. gfx_save_png owns the row buffer, the file and the libpng structs, and shares them
 * with png_encode through one PngWrite record. A libpng error jumps back into png_encode, which
 * returns false, so the same cleanup runs on success and failure.
 */
#include "toolkit/image/png_writer.h"

#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <cerrno>
#include <cstdio>

#include <png.h>

namespace {

struct PngWrite {
    const char* path;
    const Surface* surface;
    FILE* file;
    png_structp png;
    png_infop info;
    uint8_t* row;  // one converted row
};

// libpng requires that its error function never return, hence the jump.
[[noreturn]] void write_fail(png_structp png, png_const_charp message)
{
    auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
    KV_TRACE(TRACE_IMAGE, "%s: not written: %s", w->path, message);
    png_longjmp(png, 1);
}

void write_warn(png_structp, png_const_charp) {}

bool png_encode(PngWrite* w)
{
    // Nonzero when write_fail jumps here. The jump runs no destructors, so nothing below may own a
    // resource.
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    const Surface* s = w->surface;
    bool alpha = s->alpha != 0;
    png_init_io(w->png, w->file);
    png_set_IHDR(w->png, w->info, png_uint_32(s->width), png_uint_32(s->height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w->png, w->info);
    int32_t bytes = surface_bytes(s);
    for (int32_t y = 0; y < s->height; ++y) {
        const uint8_t* p = surface_pixel_address(s, 0, y);
        uint8_t* out = w->row;
        for (int32_t x = 0; x < s->width; ++x) {
            uint32_t c = pixel_decode_layout(s->layout, pixel_load_depth(p + x * bytes, bytes));
            *out++ = uint8_t(argb_r(c));
            *out++ = uint8_t(argb_g(c));
            *out++ = uint8_t(argb_b(c));
            if (alpha)
                *out++ = uint8_t(argb_a(c));
        }
        png_write_row(w->png, w->row);
    }
    png_write_end(w->png, nullptr);
    return true;
}

}  // namespace

int32_t gfx_save_png(const Surface* surface, const char* linux_path)
{
    if (!surface_usable(surface) || !linux_path)
        return TK_FAILED;
    PngWrite w{linux_path, surface, nullptr, nullptr, nullptr, nullptr};
    void* block = nullptr;
    // Four bytes per pixel fit both formats: width 100 takes 400 bytes, of which RGB fills 300.
    // Allocating before fopen, whose "wb" truncates, leaves an existing file untouched on failure.
    if (ui_pool_alloc(size_t(surface->width) * 4, &block) != VZ_OK)
        return TK_FAILED;
    w.row = static_cast<uint8_t*>(block);
    w.file = std::fopen(linux_path, "wb");
    if (!w.file)
        KV_TRACE(TRACE_IMAGE, "%s: cannot be created (%d)", linux_path, errno);
    bool ok = false;
    if (w.file) {
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, write_fail, write_warn);
        if (w.png)
            w.info = png_create_info_struct(w.png);
        ok = w.info && png_encode(&w);
        png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
        // fclose stands first so that it runs even after a failed encode. It also flushes buffered
        // data, so a full disk may show only here.
        ok = std::fclose(w.file) == 0 && ok;
        if (!ok)
            std::remove(linux_path);
    }
    (void)ui_pool_free(w.row);
    return ok ? TK_OK : TK_FAILED;
}
