// The glyphs of the text renderer: the face opened once with FreeType, one font instance per
// FontDesc in use (its pixel size, metrics and rendered glyphs), and the rules that turn a
// FontDesc into pixels.
//
// Sizes. A positive height H is the cell height: the em size is the whole number of pixels
// nearest to H x units per em / (ascent + descent of the face's cell), the line is H pixels
// tall and the baseline lies round(H x ascent / cell) pixels below its top. A negative height
// is the em size itself (the line as tall as the cell at that size); 0 is a height of
// FONT_DEFAULT_HEIGHT. Heights beyond FONT_MAX_HEIGHT either way make no font.
//
// Glyphs. Each character is loaded hinted from its outline (FreeType's default hinting, no
// embedded bitmaps, no kerning), so its advance is a whole number of pixels and measuring and
// drawing agree; GLYPH_LOAD_FLAGS are those load flags. Bold thickens the outline by one pixel
// to the right and adds one pixel to the advance; italic slants the outline; quality
// FONT_QUALITY_MONOCHROME renders one bit per pixel, anything else 256 levels of coverage.
//
// Up to FONT_INSTANCES fonts are kept (the least recently used one gives way); each keeps up to
// GLYPHS_PER_FONT rendered glyphs and starts afresh when that or GLYPH_BYTES_PER_FONT bytes of
// coverage is reached. Memory comes from the UI pool and FreeType. One thread uses a cache.
#pragma once

#include "toolkit/text/font.h"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t FONT_DEFAULT_HEIGHT = 12;
inline constexpr int32_t FONT_MAX_HEIGHT = 1024;
inline constexpr int32_t FONT_INSTANCES = 8;
inline constexpr int32_t GLYPHS_PER_FONT = 384;
inline constexpr size_t GLYPH_BYTES_PER_FONT = size_t{4} << 20;
// FreeType's FT_LOAD_NO_BITMAP (hinted outlines; what HarfBuzz's hb-shape --ft-load-flags takes
// to report the same advances).
inline constexpr int32_t GLYPH_LOAD_FLAGS = 8;

struct FontMetrics {
    int32_t em;                   // pixels per em
    int32_t line_height;          // pixels from the top of a line to the top of the next
    int32_t ascent;               // pixels from the top of a line to its baseline
    int32_t underline_top;        // first row of the underline, from the top of the line
    int32_t underline_thickness;  // rows
    int32_t strike_top;           // first row of the strike-out line, from the top of the line
    int32_t strike_thickness;     // rows
};

struct Glyph {
    uint16_t code;       // the UTF-16 unit
    bool used;           // a slot of the table in use
    bool missing;        // the face has no glyph for the unit: this is its missing-glyph box
    int32_t advance;     // pixels the pen moves on
    int32_t left;        // the bitmap's first column, from the pen position
    int32_t top;         // rows of the bitmap above the baseline
    int32_t width;       // bitmap columns
    int32_t rows;        // bitmap rows
    uint8_t* coverage;   // width x rows levels 0-255; null for an empty bitmap
};

struct GlyphCache;
struct FontInstance;

// Opens the face (a font file and the index of the face in it). Null when FreeType cannot start,
// the file does not hold an outline face there, or memory is short.
GlyphCache* glyph_cache_create(const char* file, int32_t index);
void glyph_cache_free(GlyphCache* cache);
// The font for desc, made when no kept font has an equal description (font_desc_differs). Null
// when it cannot be made (height out of range, FreeType refuses the size, memory short).
FontInstance* glyph_cache_font(GlyphCache* cache, const FontDesc* desc);
const FontMetrics* font_instance_metrics(const FontInstance* font);
// The glyph of one UTF-16 unit in that font (the face's missing-glyph box when it has none).
// Null when FreeType cannot load or render it. Valid until the next glyph_cache_* call.
const Glyph* glyph_cache_glyph(GlyphCache* cache, FontInstance* font, uint16_t code);
// How many fonts were made since the cache was created (fonts found again are not counted).
[[nodiscard]] int32_t glyph_cache_fonts_made(const GlyphCache* cache);
