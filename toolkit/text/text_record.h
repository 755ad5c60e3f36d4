// What the text renderer tells an observer about the texts it draws: the layout check of the
// tests (tests/toolkit/support/layout_check.h) installs one to learn where each text lies, what
// clips it, which glyphs are cut or missing and what lies under them. Without an observer (the
// program) the renderer only tests one pointer per drawing.
//
// For each text drawn: begin; then for each of its lines, in order, glyph for each glyph of the
// line that the drawing reaches (before its pixels are mixed in, so that the observer may read
// what lies under it) and then line; then end (after the text is drawn). Glyphs outside the clip
// that the drawing skips are counted in the line's `skipped`; a line outside the clip is
// reported with every glyph skipped. Coordinates are the surface's. UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/gfx/surface.h"

#include <cstdint>

struct TextRecordText {
    const Surface* surface;  // drawn into
    const uint16_t* units;   // the text as UTF-16, count units
    int32_t count;
    uint32_t colour;         // 0xAARRGGBB (alpha ignored)
    Rect clip;               // where the drawing may touch (within the surface)
};

struct TextRecordLine {
    Rect box;         // the line's cell: from its pen start over the sum of its advances, line
                      // height tall; not clipped
    int32_t start;    // its first unit
    int32_t end;      // one past its last drawn unit
    int32_t skipped;  // glyphs of the line the drawing did not reach (beyond the clip)
};

struct TextRecordGlyph {
    uint16_t code;            // the UTF-16 unit
    bool missing;             // the face has no glyph for it (its missing-glyph box is drawn)
    Rect ink;                 // the bitmap's box, not clipped (empty for a blank glyph)
    const uint8_t* coverage;  // ink width x height levels 0-255; null for a blank glyph
};

// The observer's calls; each slot may be null.
struct TextRecordOps {
    void (*begin)(void* context, const TextRecordText* text);         // a text starts
    void (*glyph)(void* context, const TextRecordGlyph* glyph);       // a glyph, before drawing
    void (*line)(void* context, const TextRecordLine* line);          // a line, after its glyphs
    void (*end)(void* context);                                       // the text is drawn
};

// Installs the observer (null ops: none). Returns the one it replaces.
const TextRecordOps* text_record_set(const TextRecordOps* ops, void* context);
// The observer installed and its context (null when none).
const TextRecordOps* text_record_ops();
void* text_record_context();
