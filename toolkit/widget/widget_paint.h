// Painting helpers the widget kinds share: lines and frames with a 1-pixel solid pen, filled and
// outlined boxes, raised and sunken frames, the backgrounds of rows and cells, and a widget's
// text in its own font. Each works in the image's coordinates (a widget's canvas: widget
// coordinates) with the primitives' pixel rules (toolkit/gfx/draw.h): a line's end point is
// never drawn, box outlines are one pixel wide. The pens and brushes live on the stack: painting
// takes nothing from the pool.
//
// Results: TK_OK, or the primitive's refusal (TK_NOT_DONE for an image that cannot be drawn on,
// TK_FAILED for a shape the primitive refuses). UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"

#include <cstdint>

struct Widget;

// The colour value that means "no background": the cell or row keeps what lies under it.
inline constexpr uint32_t PAINT_NO_COLOUR = 0xFFFFFFFFu;
// The selected row of a list or tree: its cells' background and text colours.
inline constexpr uint32_t PAINT_SELECTED_BACKGROUND = 0xFFC0C0C0u;
inline constexpr uint32_t PAINT_SELECTED_TEXT = 0xFF3F3F3Fu;
// Colours of the raised and sunken frames.
inline constexpr uint32_t PAINT_LIGHT_EDGE = 0xFFFFFFFFu;
inline constexpr uint32_t PAINT_DARK_EDGE = 0xFF000000u;
inline constexpr uint32_t PAINT_GREY_EDGE = 0xFFD0D0D0u;

// A line from (x0, y0) to (x1, y1) (end point excluded).
struct PaintLine {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

// One line with a pen of the given colour, width and style (PEN_SOLID or PEN_DOTTED).
[[nodiscard]] int32_t paint_line(Image* image, uint32_t colour, PaintLine line, int32_t width = 1,
                                 int32_t style = PEN_SOLID);
// Several lines with one pen, in order; the first refusal stops them.
[[nodiscard]] int32_t paint_lines(Image* image, uint32_t colour, const PaintLine* lines,
                                  int32_t count, int32_t width = 1, int32_t style = PEN_SOLID);
// The outline of r as four lines: (left, top)-(right, top), (left, bottom - 1)-(right, bottom - 1),
// (left, top)-(left, bottom), (right - 1, top)-(right - 1, bottom): exactly the border pixels of r.
[[nodiscard]] int32_t paint_frame(Image* image, const Rect* r, uint32_t colour);
// A box of r's size with a 1-pixel outline in outline and its inside filled with fill
// (surface_draw_rect with a brush).
[[nodiscard]] int32_t paint_box(Image* image, const Rect* r, uint32_t fill, uint32_t outline);
// A box with elliptic corners (radii a across, b down), filled with fill.
[[nodiscard]] int32_t paint_round_box(Image* image, const Rect* r, int32_t a, int32_t b,
                                      uint32_t fill);
// Its outline only, in outline.
[[nodiscard]] int32_t paint_round_outline(Image* image, const Rect* r, int32_t a, int32_t b,
                                          uint32_t outline);
// r filled with colour; nothing (TK_OK) for PAINT_NO_COLOUR.
[[nodiscard]] int32_t paint_background(Image* image, const Rect* r, uint32_t colour);
// A raised box: r filled with fill, its top and left edges light, its bottom and right edges
// dark (the thumbs and arrow boxes of framed scroll bars).
[[nodiscard]] int32_t paint_raised_box(Image* image, const Rect* r, uint32_t fill);
// A sunken frame over r: dark lines (0, 0)-(0, h) and (0, 0)-(w, 0), light lines (w, 0)-(w, h)
// and (w, h)-(0, h), and a grey inner frame through (1, h - 1), (1, 1), (w - 1, 1), (w - 1, h - 1)
// (w, h: r's size, coordinates from r's top-left; the label's sunken style).
[[nodiscard]] int32_t paint_sunken_frame(Image* image, const Rect* r);
// The widget's background over dirty: its background colour unless that is PAINT_NO_COLOUR (the
// cells of list rows; the selected row's cells carry PAINT_SELECTED_BACKGROUND).
[[nodiscard]] int32_t paint_widget_background(const Widget* widget, Image* image,
                                              const Rect* dirty);
// One line of the widget's text in r in its own font (the default font without one), vertically
// centred, aligned by alignment (TEXT_ALIGN_*), in colour. TK_NOT_DONE for a null or empty text.
[[nodiscard]] int32_t paint_text(const Widget* widget, Image* image, const Rect* r,
                                 const char* text, uint32_t colour, int32_t alignment);
// The same for a text too wide for r, shortened first by cut (TEXT_CUT_*, toolkit/text/
// text_fit.h: a path keeps its end, a link its start and file name) with an ellipsis where it
// was cut; TEXT_CUT_END, and a text of more than 1277 bytes, leave the cut to the renderer, at
// the end, as paint_text does.
[[nodiscard]] int32_t paint_text_cut(const Widget* widget, Image* image, const Rect* r, const char* text,
                                     uint32_t colour, int32_t alignment, int32_t cut);
