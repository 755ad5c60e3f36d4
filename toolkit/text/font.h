// Fonts and text calls: the records a widget keeps to say how its text looks (FontDesc,
// FontHandle, TextStyle), and the calls that measure and draw GBK text with them through the
// text renderer the user-interface context installed (toolkit/text/text_renderer.h).
//
// Every font is drawn in the one face the face probe chose (toolkit/text/font_face.h); a
// FontDesc says at which size and with which effects. A positive height is the font's cell
// height in pixels (ascent + descent), so a line of text is exactly that tall.
//
// Records come from the UI pool (null when it is short); a TextStyle is freed with
// ui_pool_free. Texts are GBK byte strings read up to their terminating NUL; the length
// arguments are kept for the callers' convenience and not read.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/gfx/surface.h"

#include <cstdint>

// Horizontal alignment bits of TextStyle::format (the centre bit wins when both are set).
inline constexpr int32_t TEXT_ALIGN_LEFT = 0;
inline constexpr int32_t TEXT_ALIGN_CENTER = 1;
inline constexpr int32_t TEXT_ALIGN_RIGHT = 2;
// FontDesc::quality that draws without anti-aliasing; every other value draws grey-scale.
inline constexpr int32_t FONT_QUALITY_MONOCHROME = 3;

// A font's identity is the whole record: two descriptions are one font only when every field
// is equal and the keys are equal texts (font_desc_differs).
struct FontDesc {
    int32_t bold;              // non-zero: bold (the face's glyphs thickened by one pixel)
    int32_t size;              // the size given at creation
    int32_t height;            // > 0 the cell height in pixels; < 0 the em size; 0 a default
    int32_t reserved1;         // 0; compared only
    int32_t reserved2;         // 0; compared only
    int32_t italic;            // non-zero: slanted
    int32_t quality;           // FONT_QUALITY_MONOCHROME or grey-scale
    int32_t strike_out;        // non-zero: a line through the text
    int32_t underline;         // non-zero: a line under the text
    int32_t escapement;        // tenths of a degree; compared only (text is drawn level)
    int32_t orientation;       // tenths of a degree; compared only
    int32_t clip_precision;    // compared only
    int32_t output_precision;  // compared only
    const char* key;           // the family the caller named ("song", "xfont"); a constant text
};

struct FontHandle {
    FontDesc* desc;  // owned copy
};

struct TextStyle {
    FontHandle* font;     // not owned
    uint32_t colour;      // 0xAARRGGBB; the alpha byte is ignored (text is opaque)
    uint32_t background;  // 0xAARRGGBB, 0xFFFFFFFF for none; text is drawn transparently anyway
    int32_t background_flag;  // kept for the caller
    int32_t format;           // TEXT_ALIGN_*
    int32_t spacing;          // 3 at creation; the page view's, not read by the drawing
    int32_t extra;            // the creator's last argument; not read by the drawing
};

// ---- FontDesc -------------------------------------------------------------------------------------

// Size and height set to size, the key stored (it must outlive every copy), the rest 0.
FontDesc* font_desc_create(int32_t size, int32_t bold, const char* key);
// A field-for-field copy sharing the key; null for null.
FontDesc* font_desc_copy(const FontDesc* desc);
void font_desc_free(FontDesc* desc);
// Null ignored.
void font_desc_set_underline(FontDesc* desc, int32_t underline);
// The fields; -1 for a null record (the key: null).
[[nodiscard]] int32_t font_desc_bold(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_size(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_height(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_italic(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_quality(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_strike_out(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_underline(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_escapement(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_orientation(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_clip_precision(const FontDesc* desc);
[[nodiscard]] int32_t font_desc_output_precision(const FontDesc* desc);
const char* font_desc_key(const FontDesc* desc);
// True when either is null or they describe different fonts (any field, or the keys as texts).
bool font_desc_differs(const FontDesc* a, const FontDesc* b);

// ---- FontHandle -----------------------------------------------------------------------------------

// A handle owning a copy of desc; null for a null desc or when memory is short.
FontHandle* font_handle_create(const FontDesc* desc);
// Frees the copy and the handle; null ignored.
void font_handle_free(FontHandle* handle);
// The handle's description; null for null.
const FontDesc* font_handle_desc(const FontHandle* handle);

// ---- TextStyle ------------------------------------------------------------------------------------

TextStyle* font_style_create(FontHandle* font, uint32_t colour, uint32_t background,
                             int32_t background_flag, int32_t format, int32_t extra);
// A null font is ignored; so is a null style in every setter.
void font_style_set_font(TextStyle* style, FontHandle* font);
void font_style_set_flags(TextStyle* style, int32_t format);
void font_style_set_spacing(TextStyle* style, int32_t spacing);
// 0 for a null style.
[[nodiscard]] uint32_t font_style_color(const TextStyle* style);
[[nodiscard]] int32_t font_style_flags(const TextStyle* style);

// ---- Measuring and drawing --------------------------------------------------------------------
// Each gives TK_OK, or TK_NOT_DONE with nothing measured or drawn: no text renderer installed, a
// null argument, a style without font, a font that cannot be made, a text that is empty or not
// valid GBK.

// Width and height of the text on one line: the sum of its characters' advances (whole pixels;
// a bold font adds one per character) and the font's line height.
[[nodiscard]] int32_t font_measure_text(const TextStyle* style, const char* text, int32_t length, Size* out);
// size holds the width available; it receives the width of the widest line and the height of
// all lines of the word-wrapped text (toolkit/text/text_layout.h gives the breaking rules).
[[nodiscard]] int32_t font_measure_text_wrapped(const TextStyle* style, const char* text, int32_t length,
                                  Size* size);
// Where the word-wrapped text ends for the width available: end->x the width of its last line,
// end->y the top of that line below the first line's top.
[[nodiscard]] int32_t font_text_end_wrapped(const TextStyle* style, const char* text, int32_t width, Point* end);
// One line, vertically centred in rect (its top at rect top + (rect height - line height) / 2),
// aligned by the style's format, in the style's colour, clipped to rect and to the surface.
// rect is in surface coordinates. Pixels keep their alpha byte.
[[nodiscard]] int32_t font_draw_text(Surface* surface, const TextStyle* style, const char* text,
                       int32_t length, const Rect* rect);
// The word-wrapped text as a block moved down by (rect height - block height) / 2 (up when the
// block is taller), each line aligned by the style's format, clipped to rect and the surface.
[[nodiscard]] int32_t font_draw_text_wrapped(Surface* surface, const TextStyle* style, const char* text,
                               int32_t length, const Rect* rect);
