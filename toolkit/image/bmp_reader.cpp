// The BMP reader: the 14-byte file header and the 40-byte information header, read field by
// field (little-endian), then the pixel rows, each padded to a multiple of 4 bytes in the file
// and kept so in the Surface. A positive height stores the rows bottom-up, a negative one
// top-down. Only the fields below are used; compression, masks and palettes are not (16-bit
// files are always read as 5-6-5).
#include "toolkit/image/image_source.h"

#include "toolkit/image/image_file.h"

#include "base/containers/byte_buffer.h"

namespace {

constexpr size_t kHeaderSize = 54;

struct BmpHeader {
    uint8_t signature[2];  // 'B', 'M'
    uint32_t file_size;    // not used
    uint16_t reserved1;    // not used
    uint16_t reserved2;    // not used
    uint32_t data_offset;  // where the pixel rows start
    uint32_t header_size;  // not used (later header versions only add fields we skip)
    int32_t width;
    int32_t height;   // negative: rows stored top-down
    uint16_t planes;  // not used
    uint16_t bpp;
    uint32_t compression;        // not used
    uint32_t image_size;         // not used
    int32_t x_resolution;        // not used
    int32_t y_resolution;        // not used
    uint32_t colours_used;       // not used
    uint32_t colours_important;  // not used
};

bool parse_header(const uint8_t* bytes, BmpHeader* h)
{
    const uint8_t* cursor = bytes;
    int32_t left = int32_t(kHeaderSize);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t x_res = 0;
    uint32_t y_res = 0;
    int32_t rc = buffer_get_bytes(&cursor, &left, h->signature, 2);
    rc |= buffer_get_u32(&cursor, &left, &h->file_size);
    rc |= buffer_get_u16(&cursor, &left, &h->reserved1);
    rc |= buffer_get_u16(&cursor, &left, &h->reserved2);
    rc |= buffer_get_u32(&cursor, &left, &h->data_offset);
    rc |= buffer_get_u32(&cursor, &left, &h->header_size);
    rc |= buffer_get_u32(&cursor, &left, &width);
    rc |= buffer_get_u32(&cursor, &left, &height);
    rc |= buffer_get_u16(&cursor, &left, &h->planes);
    rc |= buffer_get_u16(&cursor, &left, &h->bpp);
    rc |= buffer_get_u32(&cursor, &left, &h->compression);
    rc |= buffer_get_u32(&cursor, &left, &h->image_size);
    rc |= buffer_get_u32(&cursor, &left, &x_res);
    rc |= buffer_get_u32(&cursor, &left, &y_res);
    rc |= buffer_get_u32(&cursor, &left, &h->colours_used);
    rc |= buffer_get_u32(&cursor, &left, &h->colours_important);
    h->width = int32_t(width);
    h->height = int32_t(height);
    h->x_resolution = int32_t(x_res);
    h->y_resolution = int32_t(y_res);
    return rc == 0 && left == 0;
}

// A 32-bit file whose fourth bytes are all 0 carries no alpha (the byte is unused in plain
// 32-bit BMPs): it is made opaque rather than drawn fully transparent.
void opaque_when_alpha_unused(Surface* s)
{
    for (int32_t y = 0; y < s->height; ++y) {
        const uint8_t* p = surface_pixel_address(s, 0, y);
        for (int32_t x = 0; x < s->width; ++x)
            if (p[4 * x + 3] != 0)
                return;
    }
    (void)surface_fill_alpha(s, 255);
}

}  // namespace

Surface* gfx_read_bmp(ImageSource* source)
{
    uint8_t bytes[kHeaderSize];
    BmpHeader h{};
    if (!image_source_read_all(source, bytes, kHeaderSize) || !parse_header(bytes, &h))
        return nullptr;
    if (h.signature[0] != 'B' || h.signature[1] != 'M') {
        image_trace(source, "not a BMP file");
        return nullptr;
    }
    if (h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
        image_trace(source, "%u bits per pixel not supported", unsigned(h.bpp));
        return nullptr;
    }
    bool top_down = h.height < 0;
    int64_t height = top_down ? -int64_t{h.height} : int64_t{h.height};
    if (!image_size_acceptable(source, h.width, height)) {
        image_trace(source, "size %d x %d refused", h.width, h.height);
        return nullptr;
    }
    int64_t stride = (int64_t{h.bpp} * h.width + 31) / 32 * 4;
    uint64_t data_end = uint64_t{h.data_offset} + uint64_t(stride * height);
    if (data_end > source->ops->size(source)) {
        image_trace(source, "pixel data passes the end of the file");
        return nullptr;
    }
    int32_t layout = h.bpp == 16 ? PIXEL_RGB565 : h.bpp == 24 ? PIXEL_XRGB8888 : PIXEL_ARGB8888;
    Surface* s = surface_alloc(h.width, int32_t(height), h.bpp, layout, int32_t(stride));
    if (!s) {
        image_trace(source, "not enough memory");
        return nullptr;
    }
    bool ok = source->ops->seek(source, h.data_offset);
    if (ok && top_down) {
        ok = image_source_read_all(source, s->pixels, s->buffer_size);
    } else {
        for (int32_t row = s->height - 1; ok && row >= 0; --row)
            ok = image_source_read_all(source, surface_pixel_address(s, 0, row), size_t(stride));
    }
    if (!ok) {
        image_trace(source, "short read");
        (void)surface_free(s);
        return nullptr;
    }
    if (h.bpp == 32)
        opaque_when_alpha_unused(s);
    return s;
}
