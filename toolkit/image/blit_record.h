// What the blits tell an observer about the pictures they draw: the layout check of the tests
// (tests/toolkit/support/layout_check.h) installs one to learn which pictures the clip of their
// canvas cuts. Without an observer (the program) a blit only tests one pointer.
//
// One call per picture asked for: a gfx_blit or gfx_blit_surface, or a whole tiled blit (not its
// tiles), before it is drawn, whether or not any of it lies inside the clip. Coordinates are the
// surfaces'. UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/gfx/surface.h"

#include <cstdint>

struct BlitRecordPicture {
    const Surface* surface;  // drawn into
    Rect picture;            // where the picture's pixels go, not clipped: the request cut to the
                             // source part's size, or the whole area of a tiled blit
    Rect clip;               // the canvas: where the drawing may touch
    const Surface* source;   // the picture
    Rect source_part;        // the part of it drawn (one tile of a tiled blit), within source
    bool tiled;              // source_part repeats across and down from picture's corner
    int32_t mode;            // the blend mode (BLEND_ALPHA: the source's alpha says what shows)
};

// The observer's calls; each slot may be null.
struct BlitRecordOps {
    void (*picture)(void* context, const BlitRecordPicture* picture);  // before it is drawn
};

// Installs the observer (null ops: none). Returns the one it replaces.
const BlitRecordOps* blit_record_set(const BlitRecordOps* ops, void* context);
// The observer installed and its context (null when none).
const BlitRecordOps* blit_record_ops();
void* blit_record_context();
