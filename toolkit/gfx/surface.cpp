/*
 * Creates, edits, copies, resizes and frees bitmap records over pixel buffers. Creators go through
 * shape_acceptable and then record_new, and the not_owned flag they leave decides later whether
 * surface_free may release the buffer and surface_resize may replace it. Pixel routines reach
 * memory through surface_pixel_address, which checks nothing, so they validate the surface and
 * coordinates first. For copies, block_walk_plan clips the area and picks a row order, and
 * surface_copy_rect then moves the rows. The scaling tables depend on a record's size and buffer,
 * so resizing drops them. Two function arrays at the end turn a run-time layout number into a call
 * of the matching pixel template.
 */
#include "toolkit/gfx/surface.h"

#include "toolkit/gfx/block_walk.h"
#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

// The checks every creator shares; the stride comes in 64 bits so that a packed stride
// (width x bytes) is checked before it is narrowed.
bool shape_acceptable(int32_t width, int32_t height, int32_t bpp, int32_t layout, int64_t stride)
{
    if (width <= 0 || height <= 0 || !pixel_depth_supported(bpp) || layout < 0 ||
        layout >= PIXEL_FORMAT_COUNT)
        return false;
    // A stride may exceed the row to allow padding: 10 pixels at 24 bits need 30 bytes, so 32 is
    // accepted and 28 refused.
    int64_t row = int64_t{width} * (bpp / 8);
    return stride >= row && stride * height <= int64_t{SURFACE_MAX_BUFFER};
}

int64_t packed_stride(int32_t width, int32_t bpp)
{
    return int64_t{width} * (bpp / 8);
}

// Expects values that shape_acceptable has passed, since it computes the buffer size without
// checking. The record starts with no pixels, no tables and not_owned at 0, meaning owned; the
// caller attaches the buffer.
Surface* record_new(int32_t width, int32_t height, int32_t bpp, int32_t layout, int32_t stride)
{
    void* block = nullptr;
    if (ui_pool_alloc(sizeof(Surface), &block) != VZ_OK)
        return nullptr;
    Surface* s = static_cast<Surface*>(block);
    *s = Surface{};
    s->width = width;
    s->height = height;
    s->bpp = bpp;
    s->stride = stride;
    s->layout = layout;
    s->alpha = bpp == 32 && pixel_format_has_alpha(layout) ? 1 : 0;
    s->buffer_size = size_t(stride) * size_t(height);
    return s;
}

uint8_t* buffer_new(size_t n)
{
    void* block = nullptr;
    if (ui_pool_alloc(n, &block) != VZ_OK)
        return nullptr;
    // The whole allocation is cleared, so row padding starts at zero too.
    std::memset(block, 0, n);
    return static_cast<uint8_t*>(block);
}

}  // namespace

// ---- Creation and release -----------------------------------------------------------------------

Surface* surface_create_over(int32_t width, int32_t height, int32_t bpp, int32_t layout,
                             int32_t stride, void* buffer)
{
    if (!shape_acceptable(width, height, bpp, layout, stride))
        return nullptr;
    Surface* s = record_new(width, height, bpp, layout, stride);
    if (!s)
        return nullptr;
    // This is what keeps surface_free from releasing the caller's memory and makes surface_resize
    // refuse the surface.
    s->not_owned = 1;
    s->pixels = static_cast<uint8_t*>(buffer);
    return s;
}

Surface* surface_alloc(int32_t width, int32_t height, int32_t bpp, int32_t layout, int32_t stride)
{
    // The packed value is still 64 bits wide here and is narrowed further down, after the shape
    // check has accepted it.
    int64_t row = stride != 0 ? int64_t{stride} : packed_stride(width, bpp);
    if (!shape_acceptable(width, height, bpp, layout, row))
        return nullptr;
    Surface* s = record_new(width, height, bpp, layout, int32_t(row));
    if (!s)
        return nullptr;
    s->pixels = buffer_new(s->buffer_size);
    // At this point the record has neither buffer nor tables, so releasing the record alone undoes
    // the creation.
    if (!s->pixels) {
        (void)ui_pool_free(s);
        return nullptr;
    }
    return s;
}

Surface* surface_new(int32_t width, int32_t height, int32_t bpp, int32_t layout)
{
    Surface* s = surface_alloc(width, height, bpp, layout);
    // The zeroed buffer would otherwise read as fully transparent in 32-bit layouts with alpha;
    // for other depths the call changes nothing.
    if (s)
        (void)surface_fill_alpha(s, 255);
    return s;
}

void surface_drop_tables(Surface* surface)
{
    (void)ui_pool_free_nonnull(surface->column_table);
    (void)ui_pool_free_nonnull(surface->row_table);
    // Null pointers and zero lengths make the table builders in the scaler start afresh on the
    // next request. The surface itself must not be null.
    surface->column_table = nullptr;
    surface->row_table = nullptr;
    surface->column_table_length = 0;
    surface->row_table_length = 0;
}

int32_t surface_free(Surface* surface)
{
    if (!surface)
        return TK_FAILED;
    // Buffer and tables are released before the record because their pointers are stored in it.
    // The tables go even when the buffer is borrowed, since they belong to the record.
    if (!surface->not_owned)
        (void)ui_pool_free_nonnull(surface->pixels);
    surface_drop_tables(surface);
    (void)ui_pool_free(surface);
    return TK_OK;
}

// ---- Queries ------------------------------------------------------------------------------------

int32_t surface_width(const Surface* surface)
{
    return surface ? surface->width : -1;
}

int32_t surface_height(const Surface* surface)
{
    return surface ? surface->height : -1;
}

int32_t surface_bpp(const Surface* surface)
{
    return surface ? surface->bpp : -1;
}

int32_t surface_get_rect(const Surface* surface, Rect* rect)
{
    // A null rect is accepted and skipped. The answer for a null surface counts as empty under
    // rect_is_empty, because its right and bottom lie before its left and top.
    if (rect)
        *rect = surface ? Rect{0, 0, surface->width, surface->height} : Rect{0, 0, -1, -1};
    return TK_OK;
}

uint8_t* surface_pixel_address(const Surface* surface, int32_t x, int32_t y)
{
    // Offsets are widened to pointer size before multiplying. With 24 bits and a stride of 32,
    // pixel (2, 3) lies 3 x 32 + 2 x 3 = 102 bytes in. The surface must not be null.
    return surface->pixels + ptrdiff_t(y) * surface->stride + ptrdiff_t(x) * surface_bytes(surface);
}

// ---- Pixels -------------------------------------------------------------------------------------

uint32_t gfx_color_convert(const Surface* surface, uint32_t colour)
{
    return surface ? pixel_encode_layout(surface->layout, colour) : 0;
}

int32_t surface_put_pixel(Surface* surface, int32_t x, int32_t y, uint32_t value)
{
    if (!surface_usable(surface))
        return TK_FAILED;
    // The address calculation does no bounds check, so this test is what keeps a stray coordinate
    // from writing outside the buffer.
    if (x < 0 || x >= surface->width || y < 0 || y >= surface->height)
        return TK_NOT_DONE;
    pixel_store_depth(surface_pixel_address(surface, x, y), surface_bytes(surface), value);
    return TK_OK;
}

int32_t surface_set_pixel_rgb(Surface* surface, int32_t x, int32_t y, uint32_t colour)
{
    if (!surface_usable(surface))
        return TK_FAILED;
    return surface_put_pixel(surface, x, y, gfx_color_convert(surface, colour));
}

int32_t surface_fill_alpha(Surface* surface, uint8_t alpha)
{
    if (!surface_usable(surface))
        return TK_FAILED;
    // Success for other depths lets surface_new and surface_resize call this without testing the
    // depth themselves.
    if (surface->bpp != 32)
        return TK_OK;
    // Going row by row through the stride leaves bytes between rows alone, which in a sub-view
    // belong to the parent's neighbouring pixels.
    for (int32_t y = 0; y < surface->height; ++y) {
        uint8_t* p = surface_pixel_address(surface, 0, y);
        for (int32_t x = 0; x < surface->width; ++x)
            p[4 * x + 3] = alpha;  // the top byte of a little-endian word
    }
    return TK_OK;
}

int32_t surface_key_mask(const Surface* surface, uint32_t key, int32_t zoom, uint8_t* mask, int32_t width,
                         int32_t height)
{
    // The size limits keep x / zoom and y / zoom inside the surface: 10 pixels at zoom 3 allow a
    // mask width of 30, and x = 29 reads pixel 9. The products are 64-bit so a large zoom cannot
    // wrap them.
    if (!surface_usable(surface) || !mask || zoom < 1 || width < 0 || height < 0 ||
        int64_t(width) > int64_t(surface->width) * zoom || int64_t(height) > int64_t(surface->height) * zoom)
        return TK_FAILED;
    // The bits that carry alpha in this layout: those where the key with and without alpha
    // differ (none in the layouts without alpha).
    uint32_t value = gfx_color_convert(surface, key | 0xFF000000u);
    // XOR leaves set just the bits that changed between the opaque and the transparent encoding of
    // the same colour.
    uint32_t alpha_bits = value ^ gfx_color_convert(surface, key & 0x00FFFFFFu);
    int32_t bytes = surface_bytes(surface);
    // Four bytes get their own case because shifting a 32-bit value by 32 is undefined. Two bytes
    // give 0xFFFF and three give 0xFFFFFF.
    uint32_t depth_bits = bytes == 4 ? 0xFFFFFFFFu : (uint32_t(1) << (8 * bytes)) - 1;
    uint32_t compared = depth_bits & ~alpha_bits;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = surface_pixel_address(surface, 0, y / zoom);
        for (int32_t x = 0; x < width; ++x) {
            uint32_t v = pixel_load_depth(row + (x / zoom) * bytes, bytes);
            // XOR marks differing bits and the mask discards those that carry alpha, so zero means
            // the same colour. The mask is packed at width bytes per row, independent of the
            // surface's stride.
            mask[size_t(y) * size_t(width) + size_t(x)] = ((v ^ value) & compared) == 0 ? 0 : 255;
        }
    }
    return TK_OK;
}

int32_t surface_key_translucent(Surface* surface, uint32_t key)
{
    if (!surface_usable(surface) || surface->bpp != 32 || !surface->alpha)
        return TK_FAILED;
    // The key is encoded once, outside the loops, with full alpha.
    uint32_t keyed = gfx_color_convert(surface, key | 0xFF000000u);
    for (int32_t y = 0; y < surface->height; ++y) {
        uint8_t* row = surface_pixel_address(surface, 0, y);
        for (int32_t x = 0; x < surface->width; ++x) {
            uint32_t v = pixel_load_depth(row + x * 4, 4);
            uint32_t colour = pixel_decode_layout(surface->layout, v);
            // The shift binds tighter than the comparison, so this tests the alpha byte: 127
            // becomes the key, 128 keeps its colour and turns opaque.
            uint32_t out = colour >> 24 < 128 ? keyed : pixel_encode_layout(surface->layout, colour | 0xFF000000u);
            pixel_store_depth(row + x * 4, 4, out);
        }
    }
    return TK_OK;
}

// ---- Views and copies ---------------------------------------------------------------------------

Surface* surface_sub_view(const Surface* surface, const Rect* rect)
{
    if (!surface_usable(surface) || !rect || rect_is_empty(rect))
        return nullptr;
    // Edges are right- and bottom-exclusive here, so a rect ending exactly at the surface's width
    // or height is accepted.
    if (rect->left < 0 || rect->top < 0 || rect->right > surface->width ||
        rect->bottom > surface->height)
        return nullptr;
    // Keeping the parent's stride makes the view's rows line up with the parent's. The view holds
    // a raw address into the parent's buffer, so a parent resize that replaces the buffer leaves
    // the view's address invalid.
    return surface_create_over(rect->right - rect->left, rect->bottom - rect->top, surface->bpp,
                               surface->layout, surface->stride,
                               surface_pixel_address(surface, rect->left, rect->top));
}

// Turns two rects into a clipped size, two start addresses and two row steps. It dereferences its
// arguments unchecked, so callers must pass valid pointers and surfaces with pixels, as
// surface_copy_rect ensures.
int32_t block_walk_plan(BlockWalk* walk, Surface* destination, const Surface* source,
                        const Rect* destination_rect, const Rect* source_rect)
{
    *walk = BlockWalk{};
    const Rect& dr = *destination_rect;
    const Rect& sr = *source_rect;
    // Offsets into the block, in 64 bits: rect edges are arbitrary caller values.
    int64_t w = std::min(int64_t{dr.right} - dr.left, int64_t{sr.right} - sr.left);
    int64_t h = std::min(int64_t{dr.bottom} - dr.top, int64_t{sr.bottom} - sr.top);
    // x0 and y0 are how far into the block the first pixel visible on both sides lies. With
    // destination left -2, source left 0, block width 10 and a destination 5 wide, x0 is 2 and x1
    // is min(10, 5 + 2) = 7, so source columns 2-6 land in columns 0-4, provided the source is
    // that wide.
    int64_t x0 = std::max({int64_t{0}, -int64_t{dr.left}, -int64_t{sr.left}});
    int64_t y0 = std::max({int64_t{0}, -int64_t{dr.top}, -int64_t{sr.top}});
    int64_t x1 =
        std::min({w, int64_t{destination->width} - dr.left, int64_t{source->width} - sr.left});
    int64_t y1 =
        std::min({h, int64_t{destination->height} - dr.top, int64_t{source->height} - sr.top});
    // A fully clipped block is a success; the zeroed walk has height 0, so a loop over its rows
    // does nothing.
    if (x1 <= x0 || y1 <= y0)
        return TK_OK;
    int32_t width = int32_t(x1 - x0);
    int32_t height = int32_t(y1 - y0);
    uint8_t* d = surface_pixel_address(destination, int32_t(dr.left + x0), int32_t(dr.top + y0));
    const uint8_t* s = surface_pixel_address(source, int32_t(sr.left + x0), int32_t(sr.top + y0));
    int32_t db = surface_bytes(destination);
    int32_t sb = surface_bytes(source);
    // Byte spans of the two areas, first pixel to one past the last.
    const uint8_t* d_end = d + ptrdiff_t(height - 1) * destination->stride + ptrdiff_t(width) * db;
    const uint8_t* s_end = s + ptrdiff_t(height - 1) * source->stride + ptrdiff_t(width) * sb;
    // The spans include the gaps between rows, so two side-by-side views of one surface can count
    // as shared although no pixel coincides.
    bool shared = d < s_end && s < d_end;
    if (shared && (destination->stride != source->stride || db != sb))
        return TK_FAILED;
    walk->width = width;
    walk->height = height;
    // When content moves down one row, copying row 0 onto row 1 first would destroy row 1 before
    // it is read for row 2, so the walk starts from the bottom.
    walk->backward = shared && s < d;
    walk->dst_step = destination->stride;
    walk->src_step = source->stride;
    // Starting at the last row with negated steps lets callers use the same base + i x step
    // formula in both directions.
    if (walk->backward) {
        d += ptrdiff_t(height - 1) * destination->stride;
        s += ptrdiff_t(height - 1) * source->stride;
        walk->dst_step = -walk->dst_step;
        walk->src_step = -walk->src_step;
    }
    walk->dst = d;
    walk->src = s;
    return TK_OK;
}

int32_t surface_copy_rect(Surface* destination, const Surface* source, const Rect* destination_rect,
                          const Rect* source_rect)
{
    if (!surface_usable(destination) || !surface_usable(source) || !destination_rect ||
        !source_rect)
        return TK_FAILED;
    if (destination->bpp != source->bpp)
        return TK_FAILED;
    // Sizes are compared before clipping and in 64 bits, because a rect from -1 to 2147483647 is
    // wider than an int32 can hold.
    int64_t dw = int64_t{destination_rect->right} - destination_rect->left;
    int64_t dh = int64_t{destination_rect->bottom} - destination_rect->top;
    if (dw != int64_t{source_rect->right} - source_rect->left ||
        dh != int64_t{source_rect->bottom} - source_rect->top)
        return TK_FAILED;
    BlockWalk walk;
    if (block_walk_plan(&walk, destination, source, destination_rect, source_rect) != TK_OK)
        return TK_FAILED;
    // memmove makes a shift within one row right in either direction; the row order does the rest.
    size_t row = size_t(walk.width) * size_t(surface_bytes(source));
    for (int32_t i = 0; i < walk.height; ++i)
        std::memmove(walk.dst + i * walk.dst_step, walk.src + i * walk.src_step, row);
    return TK_OK;
}

int32_t surface_resize(Surface* surface, const Size* size)
{
    if (!surface || !size || surface->not_owned)
        return TK_NOT_DONE;
    if (!shape_acceptable(size->width, size->height, surface->bpp, surface->layout,
                          packed_stride(size->width, surface->bpp)))
        return TK_NOT_DONE;
    int32_t stride = int32_t(packed_stride(size->width, surface->bpp));
    size_t needed = size_t(stride) * size_t(size->height);
    // buffer_size keeps the real capacity after shrinking. A 100 x 100 surface at 32 bits holds
    // 40000 bytes, so going to 50 x 50 and back allocates nothing.
    if (surface->pixels && surface->buffer_size >= needed) {
        surface->width = size->width;
        surface->height = size->height;
        surface->stride = stride;
        surface_drop_tables(surface);
        return TK_OK;
    }
    // The new buffer is obtained before the old one is released, so a failure leaves the surface
    // as it was.
    uint8_t* fresh = buffer_new(needed);
    if (!fresh)
        return TK_NOT_DONE;
    (void)ui_pool_free_nonnull(surface->pixels);
    surface->pixels = fresh;
    surface->buffer_size = needed;
    surface->width = size->width;
    surface->height = size->height;
    surface->stride = stride;
    surface_drop_tables(surface);
    return surface_fill_alpha(surface, 255);
}

// ---- Layouts known at run time ------------------------------------------------------------------

namespace {

// Expands to one function pointer per layout, with the array position equal to the layout number
// used to instantiate the template.
template <int... L>
constexpr auto decode_table(std::integer_sequence<int, L...>)
{
    return std::array<uint32_t (*)(uint32_t), sizeof...(L)>{pixel_decode<L>...};
}
template <int... L>
constexpr auto encode_table(std::integer_sequence<int, L...>)
{
    return std::array<uint32_t (*)(uint32_t), sizeof...(L)>{pixel_encode<L>...};
}
constexpr auto kDecode = decode_table(std::make_integer_sequence<int, PIXEL_FORMAT_COUNT>{});
constexpr auto kEncode = encode_table(std::make_integer_sequence<int, PIXEL_FORMAT_COUNT>{});

}  // namespace

uint32_t pixel_decode_layout(int32_t layout, uint32_t v)
{
    // An unknown layout number falls back to PIXEL_ARGB8888, which keeps the index inside the
    // array.
    return kDecode[layout >= 0 && layout < PIXEL_FORMAT_COUNT ? layout : PIXEL_ARGB8888](v);
}

uint32_t pixel_encode_layout(int32_t layout, uint32_t c)
{
    // Uses the same fallback as decoding, so both directions agree on how an out-of-range layout
    // is treated.
    return kEncode[layout >= 0 && layout < PIXEL_FORMAT_COUNT ? layout : PIXEL_ARGB8888](c);
}
