// The text renderer: measures GBK text and draws it straight into a Surface with FreeType glyphs
// (toolkit/text/glyph_cache.h) in the face the face probe chose. The user-interface context
// makes one at start-up, installs it as the current renderer (which the font_* calls of
// toolkit/text/font.h use) and frees it at shut-down. Used on the UI thread only.
//
// Drawing is transparent: each pixel under a glyph becomes the text colour mixed with what was
// there by the glyph's coverage (exactly rounded, so full coverage gives the text colour), and
// keeps its alpha byte. A drawing touches only pixels inside the target rect and the surface,
// and below the line (or block) only down to its bottom.
//
// Results: TK_OK, or TK_NOT_DONE with nothing measured or drawn: a null argument, a surface
// without pixels, a font that cannot be made, a text that is empty or not valid GBK, a target
// rect with nothing inside the surface.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/text/font.h"
#include "toolkit/text/glyph_cache.h"

#include <cstdint>

struct TextRenderer;

// Runs the face probe (once per process) and opens its face. Null when no face was found or it
// cannot be opened, or memory is short (traced under the module "font").
TextRenderer* text_renderer_create();
void text_renderer_free(TextRenderer* renderer);
// The renderer the font_* calls use; null (the start) makes them answer TK_NOT_DONE.
void text_renderer_set_current(TextRenderer* renderer);
TextRenderer* text_renderer_current();

// Width (the sum of the advances) and height (the line height) of the text on one line.
[[nodiscard]] int32_t text_renderer_measure(TextRenderer* renderer, const char* text, const FontDesc* desc,
                              Size* out);
// size->width is the width available; receives the widest line's width and the height of all
// lines (toolkit/text/text_layout.h).
[[nodiscard]] int32_t text_renderer_measure_wrapped(TextRenderer* renderer, const char* text,
                                      const FontDesc* desc, Size* size);
// Where the word-wrapped text ends for the width available: end->x the last line's width,
// end->y the top of the last line (line height times the lines before it).
[[nodiscard]] int32_t text_renderer_wrapped_end(TextRenderer* renderer, const char* text, const FontDesc* desc,
                                  int32_t width, Point* end);
// One line, its top at rect top + (rect height - line height) / 2 (division truncating towards
// zero), left-aligned, centred (left + (width - line width) / 2) or right-aligned by format
// (TEXT_ALIGN_*), in colour (its alpha byte ignored). Drawn only inside rect and the surface,
// and only down to the bottom of the line. A line wider than rect starts at its left and is
// cut with an ellipsis "…" ("..." in a face without it) after the characters that fit whole.
[[nodiscard]] int32_t text_renderer_draw(TextRenderer* renderer, Surface* surface, const char* text,
                           const FontDesc* desc, int32_t format, uint32_t colour, const Rect* rect);
// The wrapped lines as one block whose top lies at rect top + (rect height - block height) / 2,
// each line aligned by format. Drawn only inside rect and the surface, and only down to the
// block's bottom. When rect holds fewer lines than the text has, the last line it holds (at
// least the first) ends in an ellipsis, filled with the characters that fit before it, and
// the rest is left out. (Only rect decides: a partial repaint draws into a view of the dirty
// area and must draw what a whole one would.)
[[nodiscard]] int32_t text_renderer_draw_wrapped(TextRenderer* renderer, Surface* surface, const char* text,
                                   const FontDesc* desc, int32_t format, uint32_t colour,
                                   const Rect* rect);

// The metrics of the font for desc (made when needed); false when it cannot be made.
bool text_renderer_font_metrics(TextRenderer* renderer, const FontDesc* desc, FontMetrics* out);
// Fonts made so far (a font found again among those kept is not made again).
[[nodiscard]] int32_t text_renderer_fonts_made(const TextRenderer* renderer);
