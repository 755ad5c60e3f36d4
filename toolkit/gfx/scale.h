// The scaler: nearest-neighbour copies of a Surface at another size, driven by two lookup tables
// kept on the source Surface (toolkit/gfx/surface.h: column and row tables with their lengths).
//
// Destination column j takes source column (j x source width) / n and row i takes source row
// (i x source height) / n, integer division. A table is kept until a request for another length
// (or a resize, which drops both); a request for the same length reuses it, so repainting a
// picture at one size costs no division per pixel. When a table cannot be allocated the same
// mapping is computed per pixel instead.
#pragma once

#include "toolkit/gfx/surface.h"

#include <cstdint>

// Ensures the column table for n destination columns: entry j is the byte offset of source
// column (j x width) / n. TK_OK, TK_NOT_DONE when memory is short (or n is not positive, or the
// source is null or has no buffer).
[[nodiscard]] int32_t surface_build_column_table(Surface* source, int32_t n);
// Ensures the row table for n destination rows: entry i points at source row (i x height) / n.
[[nodiscard]] int32_t surface_build_row_table(Surface* source, int32_t n);
// Draws the whole source scaled to w x h into the top-left corner of an existing destination of
// the same depth and layout (pixels copied byte for byte; at the source's own size a plain
// surface_copy_rect). INVALID_ARGUMENT when the destination has no buffer, the source is null or
// has no buffer, w or h is not positive, or the destination has another depth or layout;
// TK_DEST_TOO_SMALL when the destination is narrower than w or lower than h (nothing written);
// TK_OK otherwise.
[[nodiscard]] int32_t surface_stretch(Surface* destination, Surface* source, int32_t w, int32_t h);
// A new owned Surface of w x h with the source's depth, layout and alpha flag holding the source
// scaled. Null for a null source, a source without buffer, w or h not positive, or lack of memory.
Surface* surface_scaled_copy(Surface* source, int32_t w, int32_t h);
