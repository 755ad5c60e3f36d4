/*
 * Scales pixels by nearest neighbour, without blending or layout conversion. Both public drawing
 * calls end in scale_into, which first asks the two table builders for lookup tables and then runs
 * a row loop specialised by pixel size. The tables live on the source record, so drawing modifies
 * the source even though its pixels are left alone. They hold offsets and addresses tied to the
 * source's current buffer, width and stride, and so must be dropped whenever those change.
 */
#include "toolkit/gfx/scale.h"

#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"

#include <cstring>

namespace {

// Source index of destination index j when n destination pixels cover `extent` source pixels.
inline int32_t source_index(int32_t j, int32_t extent, int32_t n)
{
    // The product is taken in 64 bits before dividing. For j below n the result stays below
    // extent: 5 source pixels over 3 destination pixels give indices 0, 1 and 3.
    return int32_t(int64_t{j} * extent / n);
}

// Replaces a scaling table by an uninitialised one of n entries and records n; false (no table,
// length 0) when the pool refuses.
bool renew_table(void** table, int32_t* length, size_t entry, int32_t n)
{
    (void)ui_pool_free_nonnull(*table);
    *table = nullptr;
    *length = 0;
    // Pointer and length were reset before this request, so a refusal leaves the record with no
    // table instead of a freed one.
    if (ui_pool_alloc(entry * size_t(n), table) != VZ_OK)
        return false;
    *length = n;
    return true;
}

// Fills w x h destination pixels at the top-left of destination from the whole source, Bytes
// per pixel (a constant, so that each pixel is one load and one store).
template <int Bytes>
void scale_rows(Surface* destination, Surface* source, int32_t w, int32_t h, bool tables)
{
    for (int32_t i = 0; i < h; ++i) {
        uint8_t* out = destination->pixels + ptrdiff_t(i) * destination->stride;
        if (tables) {
            const uint8_t* row = source->row_table[i];
            const int32_t* columns = source->column_table;
            for (int32_t j = 0; j < w; ++j)
                std::memcpy(out + ptrdiff_t(j) * Bytes, row + columns[j], Bytes);
        } else {
            // Without tables the row is still found once per line, but the column division is
            // repeated for each pixel.
            const uint8_t* row =
                source->pixels + ptrdiff_t(source_index(i, source->height, h)) * source->stride;
            for (int32_t j = 0; j < w; ++j)
                std::memcpy(out + ptrdiff_t(j) * Bytes,
                            row + ptrdiff_t(source_index(j, source->width, w)) * Bytes, Bytes);
        }
    }
}

void scale_into(Surface* destination, Surface* source, int32_t w, int32_t h)
{
    // The tables are used as a pair: if either build fails, both lookups fall back to division. A
    // column table that was already built stays on the source for a later call.
    bool tables = surface_build_column_table(source, w) == TK_OK &&
                  surface_build_row_table(source, h) == TK_OK;
    switch (surface_bytes(source)) {
        case 2:
            scale_rows<2>(destination, source, w, h, tables);
            break;
        case 3:
            scale_rows<3>(destination, source, w, h, tables);
            break;
        default:
            scale_rows<4>(destination, source, w, h, tables);
            break;
    }
}

}  // namespace

int32_t surface_build_column_table(Surface* source, int32_t n)
{
    if (!surface_usable(source) || n <= 0)
        return TK_NOT_DONE;
    // Length is the sole key for reuse. Code that changes the source's width, stride or buffer
    // must call surface_drop_tables, as surface_resize does, or stale entries would be accepted
    // here.
    if (source->column_table && source->column_table_length == n)
        return TK_OK;
    if (!renew_table(reinterpret_cast<void**>(&source->column_table), &source->column_table_length,
                     sizeof(int32_t), n))
        return TK_NOT_DONE;
    int32_t bytes = surface_bytes(source);
    // Entries are already multiplied by the pixel size: width 5 at 3 bytes, scaled to 3 columns,
    // gives 0, 3 and 9.
    for (int32_t j = 0; j < n; ++j)
        source->column_table[j] =
            bytes * (n == source->width ? j : source_index(j, source->width, n));
    return TK_OK;
}

int32_t surface_build_row_table(Surface* source, int32_t n)
{
    if (!surface_usable(source) || n <= 0)
        return TK_NOT_DONE;
    if (source->row_table && source->row_table_length == n)
        return TK_OK;
    if (!renew_table(reinterpret_cast<void**>(&source->row_table), &source->row_table_length,
                     sizeof(uint8_t*), n))
        return TK_NOT_DONE;
    // Entries are absolute addresses into the pixel buffer, so they are invalid once that buffer
    // is replaced.
    for (int32_t i = 0; i < n; ++i)
        source->row_table[i] =
            source->pixels +
            ptrdiff_t(n == source->height ? i : source_index(i, source->height, n)) *
                source->stride;
    return TK_OK;
}

int32_t surface_stretch(Surface* destination, Surface* source, int32_t w, int32_t h)
{
    if (!surface_usable(destination) || !surface_usable(source) || w <= 0 || h <= 0)
        return INVALID_ARGUMENT;
    // Bytes go across unconverted: another depth would run past the destination's rows.
    if (destination->bpp != source->bpp || destination->layout != source->layout)
        return INVALID_ARGUMENT;
    if (destination->width < w || destination->height < h)
        return TK_DEST_TOO_SMALL;
    // An unscaled draw needs no tables, so any the source already holds for another size survive
    // it.
    if (w == source->width && h == source->height) {
        Rect all{0, 0, w, h};
        return surface_copy_rect(destination, source, &all, &all);
    }
    scale_into(destination, source, w, h);
    return TK_OK;
}

Surface* surface_scaled_copy(Surface* source, int32_t w, int32_t h)
{
    if (!surface_usable(source) || w <= 0 || h <= 0)
        return nullptr;
    // surface_alloc skips the opaque alpha fill, which would be wasted because scale_into writes
    // the full w x h area.
    Surface* copy = surface_alloc(w, h, source->bpp, source->layout);
    if (!copy)
        return nullptr;
    // The allocator derived this flag from depth and layout; the source's current value replaces
    // it.
    copy->alpha = source->alpha;
    scale_into(copy, source, w, h);
    return copy;
}
