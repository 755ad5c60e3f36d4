/*
 * Turns font descriptions and UTF-16 units into pixel metrics and coverage bitmaps, keeping the
 * results for reuse. A caller creates a cache for one face, gets a font instance from it by
 * description, then asks for glyphs in that instance; a miss at either step makes the font or
 * renders the glyph on the spot. All instances share one FreeType face, so each activates its own
 * size object before loading. Eviction reuses places in the cache, so an instance pointer may
 * stand for another description after a later font lookup.
 */
#include "toolkit/text/glyph_cache.h"

#include "toolkit/toolkit_pool.h"
#include "base/trace/trace.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SIZES_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstring>

// The header spells the flag as a plain number so that its users need no FreeType headers; this
// keeps the two equal.
static_assert(GLYPH_LOAD_FLAGS == FT_LOAD_NO_BITMAP);

// Open addressing over the UTF-16 unit; twice as many slots as glyphs kept.
constexpr int32_t kGlyphSlots = 2 * GLYPHS_PER_FONT;

struct FontInstance {
    bool used;
    FontDesc desc;        // the description it was made for (the key pointer shared)
    FontMetrics metrics;
    FT_Size size;         // FreeType's size object of this font
    Glyph* slots;         // kGlyphSlots entries, or null until the first glyph
    int32_t glyphs;       // slots in use
    size_t bytes;         // coverage bytes held
    uint64_t last_use;    // the cache's clock at the last lookup
};

struct GlyphCache {
    FT_Library library;
    FT_Face face;
    int32_t cell_ascent;   // font units above the baseline of the face's cell
    int32_t cell_descent;  // font units below it
    FontInstance fonts[FONT_INSTANCES];
    // Only font lookups advance it: fetching glyphs from an instance does not make that instance
    // look more recently used.
    uint64_t clock;        // advanced by every font lookup
    int32_t fonts_made;
};

namespace {

int32_t scaled(double font_units, int32_t em, int32_t units_per_em)
{
    return int32_t(std::lround(font_units * em / units_per_em));
}

void drop_glyphs(FontInstance* font)
{
    if (!font->slots)
        return;
    for (int32_t i = 0; i < kGlyphSlots; ++i)
        if (font->slots[i].used)
            (void)ui_pool_free_nonnull(font->slots[i].coverage);
    // The table is only ever emptied whole. Clearing a single slot could cut a probe chain in
    // find_slot and hide the glyphs stored beyond it.
    std::memset(font->slots, 0, sizeof(Glyph) * kGlyphSlots);
    font->glyphs = 0;
    font->bytes = 0;
}

void drop_font(FontInstance* font)
{
    if (!font->used)
        return;
    drop_glyphs(font);
    (void)ui_pool_free_nonnull(font->slots);
    FT_Done_Size(font->size);
    *font = FontInstance{};
}

// The metrics of a font of this description; false when its height is out of range.
bool metrics_for(const GlyphCache* cache, const FontDesc& desc, FontMetrics* m)
{
    int32_t height = desc.height == 0 ? FONT_DEFAULT_HEIGHT : desc.height;
    if (height > FONT_MAX_HEIGHT || height < -FONT_MAX_HEIGHT)
        return false;
    int32_t upem = cache->face->units_per_EM;
    int32_t cell = cache->cell_ascent + cache->cell_descent;
    if (height > 0) {
        m->line_height = height;
        m->em = std::max(1, int32_t(std::lround(double(height) * upem / cell)));
    } else {
        m->em = -height;
        m->line_height = std::max(1, scaled(cell, m->em, upem));
    }
    m->ascent = int32_t(std::lround(double(m->line_height) * cache->cell_ascent / cell));
    const FT_Face face = cache->face;
    m->underline_thickness = std::max(1, scaled(face->underline_thickness, m->em, upem));
    // FreeType gives the underline's centre, negative below the baseline, so half the thickness is
    // taken off to reach its top row. In the font above, position -100 and thickness 50 give one
    // row and 2 - 0.5 = 1.5, rounded to 2, hence row 18 + 2 = 20. The clamp keeps the line inside
    // the text line, whose last row is 21.
    int32_t below = int32_t(std::lround(-double(face->underline_position) * m->em / upem -
                                        m->underline_thickness / 2.0));
    m->underline_top = std::clamp(m->ascent + std::max(0, below), 0,
                                  std::max(0, m->line_height - m->underline_thickness));
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // Without a usable strike-out size in the OS/2 table, the line sits a quarter em up and is a
    // twentieth of an em thick.
    double strike_pos = os2 && os2->yStrikeoutSize > 0 ? os2->yStrikeoutPosition : upem / 4.0;
    double strike_size = os2 && os2->yStrikeoutSize > 0 ? os2->yStrikeoutSize : upem / 20.0;
    m->strike_thickness = std::max(1, scaled(strike_size, m->em, upem));
    int32_t above = int32_t(std::lround((strike_pos + strike_size / 2) * m->em / upem));
    m->strike_top = std::clamp(m->ascent - std::max(1, above), 0,
                               std::max(0, m->line_height - m->strike_thickness));
    return true;
}

FontInstance* make_font(GlyphCache* cache, const FontDesc& desc)
{
    FontMetrics metrics{};
    // Checked before a place is chosen, so a refused height costs no kept font.
    if (!metrics_for(cache, desc, &metrics)) {
        KV_TRACE(TRACE_FONT, "font of height %d refused: beyond %d pixels", desc.height,
                 FONT_MAX_HEIGHT);
        return nullptr;
    }
    // A free place, or the least recently used font's.
    FontInstance* font = &cache->fonts[0];
    for (FontInstance& f : cache->fonts) {
        if (!f.used) {
            font = &f;
            break;
        }
        if (f.last_use < font->last_use)
            font = &f;
    }
    // Does nothing for a free place. An evicted font is gone even if FreeType refuses the new size
    // below; its place then simply stays free.
    drop_font(font);
    FT_Size size = nullptr;
    FT_Error err = FT_New_Size(cache->face, &size);
    if (!err) {
        // FT_New_Size does not make the new size current, and FT_Set_Pixel_Sizes changes the
        // current one; without this step another font's size would be altered.
        err = FT_Activate_Size(size);
        if (!err)
            err = FT_Set_Pixel_Sizes(cache->face, 0, FT_UInt(metrics.em));
        if (err)
            FT_Done_Size(size);
    }
    if (err) {
        KV_TRACE(TRACE_FONT, "font of %d pixels per em refused by FreeType: error %d", metrics.em,
                 err);
        return nullptr;
    }
    font->used = true;
    font->desc = desc;
    font->metrics = metrics;
    font->size = size;
    ++cache->fonts_made;
    return font;
}

Glyph* find_slot(FontInstance* font, uint16_t code)
{
    // Multiplicative hash, then linear probing to the unit's slot or the first free one. The loop
    // ends because at most GLYPHS_PER_FONT of twice as many slots are filled. font->slots must
    // already be allocated.
    uint32_t i = (uint32_t(code) * 2654435761u) % kGlyphSlots;
    while (font->slots[i].used && font->slots[i].code != code)
        i = (i + 1) % kGlyphSlots;
    return &font->slots[i];
}

// Loads, styles and renders one glyph into the slot; false when FreeType fails.
bool render_glyph(GlyphCache* cache, FontInstance* font, uint16_t code, Glyph* out)
{
    FT_Face face = cache->face;
    // The face may still be set to the size of whichever font was rendered or made last.
    FT_Error err = FT_Activate_Size(font->size);
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (!err)
        err = FT_Load_Glyph(face, index, GLYPH_LOAD_FLAGS);
    FT_GlyphSlot slot = face->glyph;
    if (!err && slot->format != FT_GLYPH_FORMAT_OUTLINE)
        err = FT_Err_Invalid_Glyph_Format;
    // Advances are in 1/64 pixel; adding 32 rounds to the nearest whole: 800 (12.5 pixels) becomes
    // 832 >> 6 = 13.
    int32_t advance = int32_t((slot->advance.x + 32) >> 6);
    if (!err && font->desc.bold) {
        // 64 is one pixel in the outline's 1/64 units. Styling has to come before FT_Render_Glyph,
        // which replaces the outline with a bitmap.
        err = FT_Outline_EmboldenXY(&slot->outline, 64, 0);
        advance += 1;
    }
    if (!err && font->desc.italic) {
        // 0x366A / 0x10000 is about 0.21, so a point 10 pixels above the baseline moves about 2
        // pixels right; the advance is unchanged.
        FT_Matrix slant{0x10000, 0x0366A, 0, 0x10000};  // about 12 degrees
        FT_Outline_Transform(&slot->outline, &slant);
    }
    bool mono = font->desc.quality == FONT_QUALITY_MONOCHROME;
    if (!err)
        err = FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL);
    if (err) {
        KV_TRACE(TRACE_FONT, "glyph of U+%X at %d pixels not drawn: FreeType error %d",
                 unsigned(code), font->metrics.em, err);
        return false;
    }
    const FT_Bitmap& bm = slot->bitmap;
    *out = Glyph{code, true, index == 0, advance, slot->bitmap_left, slot->bitmap_top,
                 int32_t(bm.width), int32_t(bm.rows), nullptr};
    // A blank such as a space is a success with null coverage; it still takes a slot, so it is not
    // loaded again.
    size_t n = size_t(bm.width) * bm.rows;
    if (n == 0)
        return true;
    out->coverage = static_cast<uint8_t*>(tk_pool_take(n));
    if (!out->coverage)
        return false;
    for (uint32_t y = 0; y < bm.rows; ++y) {
        // FreeType's rows are pitch bytes apart, which can exceed the width; the copy is packed to
        // exactly width bytes per row.
        const uint8_t* row = bm.buffer + ptrdiff_t(y) * bm.pitch;
        uint8_t* to = out->coverage + size_t(y) * bm.width;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
            for (uint32_t x = 0; x < bm.width; ++x)
                to[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        else
            std::memcpy(to, row, bm.width);
    }
    font->bytes += n;
    return true;
}

}  // namespace

GlyphCache* glyph_cache_create(const char* file, int32_t index)
{
    if (!file)
        return nullptr;
    GlyphCache* cache = tk_pool_new<GlyphCache>();
    if (!cache)
        return nullptr;
    FT_Error err = FT_Init_FreeType(&cache->library);
    if (err) {
        KV_TRACE(TRACE_FONT, "FreeType cannot start: error %d", err);
        (void)ui_pool_free(cache);
        return nullptr;
    }
    err = FT_New_Face(cache->library, file, index, &cache->face);
    if (!err && (!FT_IS_SCALABLE(cache->face) || cache->face->units_per_EM == 0))
        err = FT_Err_Invalid_File_Format;
    if (err) {
        KV_TRACE(TRACE_FONT, "face %d of %s cannot be used: FreeType error %d", index, file, err);
        // The face may have opened and then been rejected, so the full teardown is used rather
        // than just freeing the cache.
        glyph_cache_free(cache);
        return nullptr;
    }
    // The cell: the Windows metrics of the face where it has them, else its own.
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(cache->face, FT_SFNT_OS2));
    if (os2 && os2->usWinAscent + os2->usWinDescent > 0) {
        cache->cell_ascent = os2->usWinAscent;
        cache->cell_descent = os2->usWinDescent;
    } else {
        cache->cell_ascent = std::max<int32_t>(cache->face->ascender, 0);
        cache->cell_descent = std::max<int32_t>(-cache->face->descender, 0);
    }
    // metrics_for divides by the cell height, so it must end up positive; the em square stands in
    // for a face that reports none.
    if (cache->cell_ascent + cache->cell_descent <= 0) {
        cache->cell_ascent = cache->face->units_per_EM;
        cache->cell_descent = 0;
    }
    return cache;
}

void glyph_cache_free(GlyphCache* cache)
{
    if (!cache)
        return;
    // Sizes belong to the face and the face to the library, so they are released in that order;
    // FT_Done_Face would otherwise destroy the sizes first.
    for (FontInstance& f : cache->fonts)
        drop_font(&f);
    if (cache->face)
        FT_Done_Face(cache->face);
    if (cache->library)
        FT_Done_FreeType(cache->library);
    (void)ui_pool_free(cache);
}

FontInstance* glyph_cache_font(GlyphCache* cache, const FontDesc* desc)
{
    if (!cache || !desc)
        return nullptr;
    ++cache->clock;
    for (FontInstance& f : cache->fonts)
        if (f.used && !font_desc_differs(&f.desc, desc)) {
            f.last_use = cache->clock;
            return &f;
        }
    FontInstance* font = make_font(cache, *desc);
    if (font)
        font->last_use = cache->clock;
    return font;
}

const FontMetrics* font_instance_metrics(const FontInstance* font)
{
    return font ? &font->metrics : nullptr;
}

const Glyph* glyph_cache_glyph(GlyphCache* cache, FontInstance* font, uint16_t code)
{
    if (!cache || !font)
        return nullptr;
    if (!font->slots) {
        font->slots = static_cast<Glyph*>(tk_pool_take(sizeof(Glyph) * kGlyphSlots));
        if (!font->slots)
            return nullptr;
        std::memset(font->slots, 0, sizeof(Glyph) * kGlyphSlots);
    }
    Glyph* slot = find_slot(font, code);
    if (slot->used)
        return slot;
    // Both limits are tested before rendering, so the bytes held can pass the limit by the last
    // glyph added. Dropping frees the coverage of every glyph handed out from this font, and the
    // emptied table needs a fresh slot lookup.
    if (font->glyphs >= GLYPHS_PER_FONT || font->bytes >= GLYPH_BYTES_PER_FONT) {
        drop_glyphs(font);
        slot = find_slot(font, code);
    }
    // Rendered into a local first, so a failure leaves the slot unused and the next request tries
    // again. On success the slot takes over the coverage buffer.
    Glyph glyph{};
    if (!render_glyph(cache, font, code, &glyph))
        return nullptr;
    *slot = glyph;
    ++font->glyphs;
    return slot;
}

int32_t glyph_cache_fonts_made(const GlyphCache* cache)
{
    return cache ? cache->fonts_made : 0;
}
