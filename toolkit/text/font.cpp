/*
 * Builds and frees the font records, and passes measuring and drawing calls on to the current text
 * renderer. A FontDesc is filled in first, a FontHandle then takes its own copy, and a TextStyle
 * points at the handle and adds colour and format. The text calls walk that chain back from style
 * to handle to description, and fetch the renderer anew on each call, so no renderer or measured
 * result is kept here. A handle must outlive the styles that point at it, since they borrow it.
 */
#include "toolkit/text/font.h"

#include "toolkit/text/text_renderer.h"
#include "toolkit/toolkit_status.h"

#include "toolkit/toolkit_pool.h"

#include <cstring>

namespace {

bool same_key(const char* a, const char* b)
{
    // With at least one side null, the pointers are equal only when both are; this also keeps null
    // away from strcmp.
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// A field of a description, -1 for a null one.
template <int32_t FontDesc::*Field>
int32_t field(const FontDesc* desc)
{
    return desc ? desc->*Field : -1;
}

// The description of a style's font, or null.
const FontDesc* style_desc(const TextStyle* style)
{
    // Null for a null style and for a style without a font alike, so the text calls pass both
    // cases to the renderer as a null description.
    return style && style->font ? style->font->desc : nullptr;
}

}  // namespace

// ---- FontDesc -------------------------------------------------------------------------------------

FontDesc* font_desc_create(int32_t size, int32_t bold, const char* key)
{
    FontDesc* desc = tk_pool_new<FontDesc>();
    // Clearing the whole record first gives the fields without an argument, the reserved ones
    // included, the same 0 in each new record; font_desc_differs compares them too. With size 20,
    // height is also 20, a positive value and so a cell height of 20 pixels.
    if (desc) {
        *desc = FontDesc{};
        desc->bold = bold;
        desc->size = size;
        desc->height = size;
        desc->key = key;
    }
    return desc;
}

FontDesc* font_desc_copy(const FontDesc* desc)
{
    FontDesc* copy = desc ? tk_pool_new<FontDesc>() : nullptr;
    if (copy)
        *copy = *desc;
    return copy;
}

void font_desc_free(FontDesc* desc)
{
    (void)ui_pool_free_nonnull(desc);
}

// Changes this record only: a handle made from it earlier holds its own copy and keeps the old
// underline, so set it before font_handle_create.
void font_desc_set_underline(FontDesc* desc, int32_t underline)
{
    if (desc)
        desc->underline = underline;
}

int32_t font_desc_bold(const FontDesc* desc)
{
    return field<&FontDesc::bold>(desc);
}

int32_t font_desc_size(const FontDesc* desc)
{
    return field<&FontDesc::size>(desc);
}

int32_t font_desc_height(const FontDesc* desc)
{
    return field<&FontDesc::height>(desc);
}

int32_t font_desc_italic(const FontDesc* desc)
{
    return field<&FontDesc::italic>(desc);
}

int32_t font_desc_quality(const FontDesc* desc)
{
    return field<&FontDesc::quality>(desc);
}

int32_t font_desc_strike_out(const FontDesc* desc)
{
    return field<&FontDesc::strike_out>(desc);
}

int32_t font_desc_underline(const FontDesc* desc)
{
    return field<&FontDesc::underline>(desc);
}

int32_t font_desc_escapement(const FontDesc* desc)
{
    return field<&FontDesc::escapement>(desc);
}

int32_t font_desc_orientation(const FontDesc* desc)
{
    return field<&FontDesc::orientation>(desc);
}

int32_t font_desc_clip_precision(const FontDesc* desc)
{
    return field<&FontDesc::clip_precision>(desc);
}

int32_t font_desc_output_precision(const FontDesc* desc)
{
    return field<&FontDesc::output_precision>(desc);
}

const char* font_desc_key(const FontDesc* desc)
{
    return desc ? desc->key : nullptr;
}

bool font_desc_differs(const FontDesc* a, const FontDesc* b)
{
    // Two nulls count as different here, whereas two null keys inside real records count as equal.
    if (!a || !b)
        return true;
    // Field by field: the record has padding before the key.
    return a->bold != b->bold || a->size != b->size || a->height != b->height ||
           a->reserved1 != b->reserved1 || a->reserved2 != b->reserved2 ||
           a->italic != b->italic || a->quality != b->quality || a->strike_out != b->strike_out ||
           a->underline != b->underline || a->escapement != b->escapement ||
           a->orientation != b->orientation || a->clip_precision != b->clip_precision ||
           a->output_precision != b->output_precision || !same_key(a->key, b->key);
}

// ---- FontHandle -----------------------------------------------------------------------------------

FontHandle* font_handle_create(const FontDesc* desc)
{
    if (!desc)
        return nullptr;
    FontHandle* handle = tk_pool_new<FontHandle>();
    if (!handle)
        return nullptr;
    // The handle owns this copy, so the caller may change or free its own description afterwards;
    // only the key text stays shared.
    handle->desc = font_desc_copy(desc);
    // A handle is never returned without a description; the half-made one goes back to the pool.
    if (!handle->desc) {
        (void)ui_pool_free(handle);
        return nullptr;
    }
    return handle;
}

void font_handle_free(FontHandle* handle)
{
    if (!handle)
        return;
    // The description goes first because its pointer is read from the handle. Styles still holding
    // the handle are not told.
    font_desc_free(handle->desc);
    (void)ui_pool_free(handle);
}

const FontDesc* font_handle_desc(const FontHandle* handle)
{
    return handle ? handle->desc : nullptr;
}

// ---- TextStyle ------------------------------------------------------------------------------------

TextStyle* font_style_create(FontHandle* font, uint32_t colour, uint32_t background,
                             int32_t background_flag, int32_t format, int32_t extra)
{
    TextStyle* style = tk_pool_new<TextStyle>();
    // The values follow the declaration order of TextStyle, so the 3 lands in spacing; a new field
    // in the middle would shift them. A null font is accepted here and can be set later.
    if (style)
        *style = TextStyle{font, colour, background, background_flag, format, 3, extra};
    return style;
}

void font_style_set_font(TextStyle* style, FontHandle* font)
{
    // A null font leaves the previous one in place, so a style cannot be detached from its font
    // this way. The replaced handle is not freed, as the style never owned it.
    if (style && font)
        style->font = font;
}

void font_style_set_flags(TextStyle* style, int32_t format)
{
    if (style)
        style->format = format;
}

void font_style_set_spacing(TextStyle* style, int32_t spacing)
{
    if (style)
        style->spacing = spacing;
}

uint32_t font_style_color(const TextStyle* style)
{
    return style ? style->colour : 0;
}

int32_t font_style_flags(const TextStyle* style)
{
    return style ? style->format : 0;
}

// ---- Measuring and drawing --------------------------------------------------------------------

int32_t font_measure_text(const TextStyle* style, const char* text, int32_t /*length*/, Size* out)
{
    return text_renderer_measure(text_renderer_current(), text, style_desc(style), out);
}

int32_t font_measure_text_wrapped(const TextStyle* style, const char* text, int32_t /*length*/,
                                  Size* size)
{
    // The width in size is overwritten by the result, so set it again before reusing the record:
    // if 200 goes in and 150 comes back, a second call would wrap at 150.
    return text_renderer_measure_wrapped(text_renderer_current(), text, style_desc(style), size);
}

int32_t font_text_end_wrapped(const TextStyle* style, const char* text, int32_t width, Point* end)
{
    return text_renderer_wrapped_end(text_renderer_current(), text, style_desc(style), width, end);
}

int32_t font_draw_text(Surface* surface, const TextStyle* style, const char* text,
                       int32_t /*length*/, const Rect* rect)
{
    // Needed here, unlike in the measuring calls, because format and colour are read straight from
    // the style, not through style_desc.
    if (!style)
        return TK_NOT_DONE;
    return text_renderer_draw(text_renderer_current(), surface, text, style_desc(style),
                              style->format, style->colour, rect);
}

int32_t font_draw_text_wrapped(Surface* surface, const TextStyle* style, const char* text,
                               int32_t /*length*/, const Rect* rect)
{
    if (!style)
        return TK_NOT_DONE;
    return text_renderer_draw_wrapped(text_renderer_current(), surface, text, style_desc(style),
                                      style->format, style->colour, rect);
}
