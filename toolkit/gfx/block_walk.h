// The block a two-surface operation (rectangle copy, blend blit) works on, and the order in
// which it is walked.
//
// The two rects are aligned at their top-left corners; the block is as wide and as high as the
// smaller of the two, then clipped so that it lies inside both surfaces (a part that falls off
// either surface is dropped from both). When the two areas share memory (one surface, or views
// of one parent) the walk goes backward (rows bottom to top, pixels right to left) exactly when
// the source area starts before the destination area in memory: with one stride and one depth
// the distance between a source pixel and its destination is then the same for every pixel, so
// each source pixel is read before the destination walk reaches it.
#pragma once

#include "toolkit/gfx/surface.h"

#include <cstddef>
#include <cstdint>

struct BlockWalk {
    uint8_t* dst;        // first pixel (leftmost) of the first row to walk
    const uint8_t* src;  // the same in the source
    ptrdiff_t dst_step;  // bytes from one walked row to the next (negative when backward)
    ptrdiff_t src_step;
    int32_t width;   // pixels per row; 0 (with height 0) when there is nothing to do
    int32_t height;  // rows
    bool backward;   // rows bottom to top and, within a row, pixels right to left
};

// Plans the walk of two rects of two usable surfaces. TK_OK, with an empty block when nothing
// of it lies inside both surfaces; TK_FAILED when the areas share memory with different strides
// or depths (no order is safe).
[[nodiscard]] int32_t block_walk_plan(BlockWalk* walk, Surface* destination, const Surface* source,
                        const Rect* destination_rect, const Rect* source_rect);
