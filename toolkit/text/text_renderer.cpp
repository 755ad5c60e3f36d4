#include "toolkit/text/text_renderer.h"

#include "toolkit/text/font_face.h"
#include "toolkit/text/text_layout.h"
#include "toolkit/text/text_record.h"
#include "toolkit/toolkit_status.h"

#include "toolkit/toolkit_pool.h"
#include "base/text/codepage.h"

#include <algorithm>
#include <cstring>

struct TextRenderer {
    GlyphCache* glyphs;
};

namespace {

TextRenderer* g_current = nullptr;

// Texts longer than this many characters are not drawn (no screen holds a fraction of them).
constexpr size_t kMaxUnits = size_t{1} << 20;
// Characters converted without going to the pool.
constexpr int32_t kLocalUnits = 256;

int32_t saturate(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A text converted to UTF-16 with the advance of each unit in one font.
struct TextRun {
    uint16_t local_units[kLocalUnits + 1];
    int32_t local_advances[kLocalUnits];
    uint16_t* units = nullptr;
    int32_t* advances = nullptr;
    int32_t count = 0;
    void* block = nullptr;  // the pool block when the text is long

    TextRun() = default;
    TextRun(const TextRun&) = delete;
    TextRun& operator=(const TextRun&) = delete;
    ~TextRun() { (void)ui_pool_free_nonnull(block); }
};

// Room for n units and their advances (and a terminator); false when memory is short.
bool run_reserve(TextRun* run, size_t n)
{
    if (n <= size_t(kLocalUnits)) {
        run->units = run->local_units;
        run->advances = run->local_advances;
    } else {
        size_t unit_bytes = (n + 1) * sizeof(uint16_t);
        unit_bytes = (unit_bytes + 7) & ~size_t{7};
        run->block = tk_pool_take(unit_bytes + n * sizeof(int32_t));
        if (!run->block)
            return false;
        run->units = static_cast<uint16_t*>(run->block);
        run->advances = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(run->block) + unit_bytes);
    }
    return true;
}

// Converts the GBK text; false when it is empty, not valid GBK or too long.
bool run_convert(TextRun* run, const char* text)
{
    size_t length = std::strlen(text);
    size_t n = 0;
    if (gbk_to_ucs2(text, length, nullptr, &n) != 0 || n == 0 || n > kMaxUnits ||
        !run_reserve(run, n))
        return false;
    size_t written = n + 1;
    if (gbk_to_ucs2(text, length, run->units, &written) != 0)
        return false;
    run->count = int32_t(written);
    return run->count > 0;
}

// The advances in the font (a glyph FreeType cannot give advances nothing).
void run_measure(TextRun* run, GlyphCache* glyphs, FontInstance* font)
{
    for (int32_t i = 0; i < run->count; ++i) {
        const Glyph* g = glyph_cache_glyph(glyphs, font, run->units[i]);
        run->advances[i] = g ? g->advance : 0;
    }
}

// The font and the converted, measured text of a call; false when either cannot be had.
bool prepare(TextRenderer* renderer, const char* text, const FontDesc* desc, TextRun* run,
             FontInstance** font)
{
    if (!renderer || !text || !desc)
        return false;
    *font = glyph_cache_font(renderer->glyphs, desc);
    if (!*font || !run_convert(run, text))
        return false;
    run_measure(run, renderer->glyphs, *font);
    return true;
}

int64_t run_width(const TextRun& run, int32_t from, int32_t to)
{
    int64_t width = 0;
    for (int32_t i = from; i < to; ++i)
        width += run.advances[i];
    return width;
}

// ---- Fitting ----------------------------------------------------------------------------------

constexpr uint16_t kEllipsis = 0x2026;

// Into `fitted`: the units of run before `start` as they are, then as many of those from start
// on as fit `room` pixels together with an ellipsis ("…", or "..." in a face without it), up
// to a line break and without the spaces before the ellipsis, then the ellipsis. False when
// memory is short.
bool fit_with_ellipsis(TextRenderer* renderer, FontInstance* font, const TextRun& run,
                       int32_t start, int64_t room, TextRun* fitted)
{
    const Glyph* mark = glyph_cache_glyph(renderer->glyphs, font, kEllipsis);
    uint16_t mark_unit = kEllipsis;
    int32_t marks = 1;
    if (!mark || mark->missing) {
        mark_unit = '.';
        marks = 3;
        mark = glyph_cache_glyph(renderer->glyphs, font, mark_unit);
    }
    int32_t mark_advance = mark ? mark->advance : 0;
    int64_t used = int64_t{marks} * mark_advance;
    int32_t keep = start;
    while (keep < run.count && run.units[keep] != '\r' && run.units[keep] != '\n' &&
           used + run.advances[keep] <= room)
        used += run.advances[keep++];
    while (keep > start && run.units[keep - 1] == ' ')
        --keep;
    if (!run_reserve(fitted, size_t(keep) + size_t(marks)))
        return false;
    std::memcpy(fitted->units, run.units, size_t(keep) * sizeof(uint16_t));
    std::memcpy(fitted->advances, run.advances, size_t(keep) * sizeof(int32_t));
    for (int32_t i = 0; i < marks; ++i) {
        fitted->units[keep + i] = mark_unit;
        fitted->advances[keep + i] = mark_advance;
    }
    fitted->count = keep + marks;
    fitted->units[fitted->count] = 0;
    return true;
}

// ---- Compositing ------------------------------------------------------------------------------

// (coverage x c + (255 - coverage) x d) / 255, rounded to the nearest.
inline uint32_t mix(uint32_t c, uint32_t d, uint32_t coverage)
{
    uint32_t v = coverage * c + (255 - coverage) * d + 128;
    return (v + (v >> 8)) >> 8;
}

// The colour mixed into one pixel, its alpha byte kept.
void mix_pixel(Surface* s, int32_t x, int32_t y, uint32_t colour, uint32_t coverage)
{
    uint8_t* p = surface_pixel_address(s, x, y);
    if (s->bpp == 32 && s->layout == PIXEL_ARGB8888) {
        // Bytes B, G, R, A: the back buffer and canvases.
        p[0] = uint8_t(mix(colour & 0xFF, p[0], coverage));
        p[1] = uint8_t(mix(colour >> 8 & 0xFF, p[1], coverage));
        p[2] = uint8_t(mix(colour >> 16 & 0xFF, p[2], coverage));
        return;
    }
    int32_t bytes = surface_bytes(s);
    uint32_t d = pixel_decode_layout(s->layout, pixel_load_depth(p, bytes));
    uint32_t out = d & 0xFF000000u;
    for (int shift : {16, 8, 0})
        out |= mix(colour >> shift & 0xFF, d >> shift & 0xFF, coverage) << shift;
    pixel_store_depth(p, bytes, pixel_encode_layout(s->layout, out));
}

// Where a drawing may touch: columns [left, right), rows [top, bottom) of the surface.
struct Clip {
    int64_t left, top, right, bottom;
};

void draw_coverage(Surface* s, const Clip& clip, int64_t x, int64_t y, const Glyph& g,
                   uint32_t colour)
{
    int64_t x0 = std::max(x, clip.left);
    int64_t y0 = std::max(y, clip.top);
    int64_t x1 = std::min(x + g.width, clip.right);
    int64_t y1 = std::min(y + g.rows, clip.bottom);
    for (int64_t row = y0; row < y1; ++row) {
        const uint8_t* cov = g.coverage + (row - y) * g.width - x;
        for (int64_t col = x0; col < x1; ++col)
            if (cov[col] != 0)
                mix_pixel(s, int32_t(col), int32_t(row), colour, cov[col]);
    }
}

void draw_span(Surface* s, const Clip& clip, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
               uint32_t colour)
{
    x0 = std::max(x0, clip.left);
    y0 = std::max(y0, clip.top);
    x1 = std::min(x1, clip.right);
    y1 = std::min(y1, clip.bottom);
    for (int64_t row = y0; row < y1; ++row)
        for (int64_t col = x0; col < x1; ++col)
            mix_pixel(s, int32_t(col), int32_t(row), colour, 255);
}

// Left edge of a line of width `width` in [left, right) by the format's alignment.
int64_t line_left(int32_t format, int64_t left, int64_t right, int64_t width)
{
    if (format & TEXT_ALIGN_CENTER)
        return left + (right - left - width) / 2;
    if (format & TEXT_ALIGN_RIGHT)
        return right - width;
    return left;
}

// The observer's begin call for a text (when one is installed).
void record_begin(const TextRecordOps* rec, const Surface* s, const TextRun& run, uint32_t colour,
                  const Clip& clip)
{
    if (!rec || !rec->begin)
        return;
    TextRecordText text{s, run.units, run.count, colour,
                        Rect{saturate(clip.left), saturate(clip.top), saturate(clip.right),
                             saturate(clip.bottom)}};
    rec->begin(text_record_context(), &text);
}

void record_glyph(const TextRecordOps* rec, const Glyph& g, int64_t x, int64_t y)
{
    if (!rec || !rec->glyph)
        return;
    TextRecordGlyph glyph{g.code, g.missing,
                          Rect{saturate(x), saturate(y), saturate(x + g.width), saturate(y + g.rows)},
                          g.coverage};
    rec->glyph(text_record_context(), &glyph);
}

void record_line(const TextRecordOps* rec, const FontMetrics& m, const TextLine& line,
                 int64_t left, int64_t top, int32_t skipped)
{
    if (!rec || !rec->line)
        return;
    TextRecordLine out{Rect{saturate(left), saturate(top), saturate(left + line.width),
                            saturate(top + m.line_height)},
                       line.start, line.end, skipped};
    rec->line(text_record_context(), &out);
}

void record_end(const TextRecordOps* rec)
{
    if (rec && rec->end)
        rec->end(text_record_context());
}

// Draws units [line.start, line.end) with the top of the line at `top`; rec (when not null)
// hears of each glyph reached and of the line.
void draw_line(TextRenderer* renderer, Surface* s, const Clip& clip, FontInstance* font,
               const FontDesc& desc, const TextRun& run, const TextLine& line, int64_t left,
               int64_t top, uint32_t colour, const TextRecordOps* rec)
{
    const FontMetrics& m = *font_instance_metrics(font);
    if (top >= clip.bottom || top + m.line_height + m.em <= clip.top) {
        record_line(rec, m, line, left, top, line.end - line.start);
        return;
    }
    int64_t baseline = top + m.ascent;
    int64_t pen = left;
    int32_t reached = 0;
    for (int32_t i = line.start; i < line.end && pen - m.em < clip.right; ++i) {
        int32_t advance = run.advances[i];
        if (pen + advance + m.em > clip.left) {
            const Glyph* g = glyph_cache_glyph(renderer->glyphs, font, run.units[i]);
            if (g) {
                ++reached;
                record_glyph(rec, *g, pen + g->left, baseline - g->top);
            }
            if (g && g->coverage)
                draw_coverage(s, clip, pen + g->left, baseline - g->top, *g, colour);
        }
        pen += advance;
    }
    if (desc.underline)
        draw_span(s, clip, left, top + m.underline_top, left + line.width,
                  top + m.underline_top + m.underline_thickness, colour);
    if (desc.strike_out)
        draw_span(s, clip, left, top + m.strike_top, left + line.width,
                  top + m.strike_top + m.strike_thickness, colour);
    record_line(rec, m, line, left, top, line.end - line.start - reached);
}

// The area a drawing into rect may touch: rect within the surface (D), within the rect the text
// is laid out in (the block's own for wrapped text), and down to `depth` rows below the layout
// rect's top as it would lie in a scratch picture of D (that is, counted from D's top, or from
// the rect's top when the rect begins above the surface).
bool clip_for(const Surface* s, const Rect& rect, int64_t layout_top, int64_t layout_bottom,
              int64_t depth, Clip* clip)
{
    Clip d{std::max<int64_t>(rect.left, 0), std::max<int64_t>(rect.top, 0),
           std::min<int64_t>(rect.right, s->width), std::min<int64_t>(rect.bottom, s->height)};
    if (d.right <= d.left || d.bottom <= d.top)
        return false;
    *clip = d;
    clip->top = std::max(clip->top, layout_top);
    clip->bottom = std::min({clip->bottom, layout_bottom, d.top + depth});
    return true;
}

}  // namespace

TextRenderer* text_renderer_create()
{
    const FontFace* face = font_face_probe();
    if (!face->found)
        return nullptr;
    TextRenderer* renderer = tk_pool_new<TextRenderer>();
    if (!renderer)
        return nullptr;
    renderer->glyphs = glyph_cache_create(face->file, face->index);
    if (!renderer->glyphs) {
        (void)ui_pool_free(renderer);
        return nullptr;
    }
    return renderer;
}

void text_renderer_free(TextRenderer* renderer)
{
    if (!renderer)
        return;
    if (g_current == renderer)
        g_current = nullptr;
    glyph_cache_free(renderer->glyphs);
    (void)ui_pool_free(renderer);
}

void text_renderer_set_current(TextRenderer* renderer)
{
    g_current = renderer;
}

TextRenderer* text_renderer_current()
{
    return g_current;
}

int32_t text_renderer_measure(TextRenderer* renderer, const char* text, const FontDesc* desc,
                              Size* out)
{
    TextRun run;
    FontInstance* font = nullptr;
    if (!out || !prepare(renderer, text, desc, &run, &font))
        return TK_NOT_DONE;
    int64_t width = 0;
    for (int32_t i = 0; i < run.count; ++i)
        width += run.advances[i];
    *out = Size{saturate(width), font_instance_metrics(font)->line_height};
    return TK_OK;
}

int32_t text_renderer_measure_wrapped(TextRenderer* renderer, const char* text,
                                      const FontDesc* desc, Size* size)
{
    TextRun run;
    FontInstance* font = nullptr;
    if (!size || !prepare(renderer, text, desc, &run, &font))
        return TK_NOT_DONE;
    int64_t widest = 0;
    int64_t lines = 0;
    TextLine line{};
    for (int32_t at = 0; text_next_line(run.units, run.advances, run.count, size->width, at, &line);
         at = line.next) {
        widest = std::max(widest, line.width);
        ++lines;
    }
    *size = Size{saturate(widest), saturate(lines * font_instance_metrics(font)->line_height)};
    return TK_OK;
}

int32_t text_renderer_wrapped_end(TextRenderer* renderer, const char* text, const FontDesc* desc,
                                  int32_t width, Point* end)
{
    TextRun run;
    FontInstance* font = nullptr;
    if (!end || !prepare(renderer, text, desc, &run, &font))
        return TK_NOT_DONE;
    int64_t lines = 0;
    int64_t last = 0;
    TextLine line{};
    for (int32_t at = 0; text_next_line(run.units, run.advances, run.count, width, at, &line);
         at = line.next) {
        last = line.width;
        ++lines;
    }
    int64_t top = lines > 0 ? (lines - 1) * font_instance_metrics(font)->line_height : 0;
    *end = Point{saturate(last), saturate(top)};
    return TK_OK;
}

int32_t text_renderer_draw(TextRenderer* renderer, Surface* surface, const char* text,
                           const FontDesc* desc, int32_t format, uint32_t colour, const Rect* rect)
{
    TextRun run;
    FontInstance* font = nullptr;
    if (!surface_usable(surface) || !rect || !prepare(renderer, text, desc, &run, &font))
        return TK_NOT_DONE;
    const FontMetrics& m = *font_instance_metrics(font);
    int64_t height = int64_t{rect->bottom} - rect->top;
    int64_t offset = (height - m.line_height) / 2;
    // Rows from the rect's top (or D's) down to the bottom of the line.
    int64_t depth = offset + m.line_height;
    Clip clip{};
    if (!clip_for(surface, *rect, rect->top, rect->bottom, depth, &clip))
        return TK_NOT_DONE;
    TextLine line{0, run.count, run.count, run_width(run, 0, run.count)};
    // A line wider than its rect starts at the rect's left whatever its alignment and ends in
    // an ellipsis at its right. (The rect, not the surface: a partial repaint draws into a view
    // of the dirty area alone, and must draw what a whole one would.)
    int64_t room = int64_t{rect->right} - rect->left;
    int64_t left = line_left(format, rect->left, rect->right, line.width);
    TextRun fitted;
    const TextRun* shown = &run;
    if (line.width > room) {
        left = rect->left;
        if (fit_with_ellipsis(renderer, font, run, 0, room, &fitted)) {
            shown = &fitted;
            line = TextLine{0, fitted.count, fitted.count, run_width(fitted, 0, fitted.count)};
        }
    }
    const TextRecordOps* rec = text_record_ops();
    record_begin(rec, surface, *shown, colour, clip);
    draw_line(renderer, surface, clip, font, *desc, *shown, line, left, rect->top + offset, colour,
              rec);
    record_end(rec);
    return TK_OK;
}

int32_t text_renderer_draw_wrapped(TextRenderer* renderer, Surface* surface, const char* text,
                                   const FontDesc* desc, int32_t format, uint32_t colour,
                                   const Rect* rect)
{
    TextRun run;
    FontInstance* font = nullptr;
    if (!surface_usable(surface) || !rect || !prepare(renderer, text, desc, &run, &font))
        return TK_NOT_DONE;
    const FontMetrics& m = *font_instance_metrics(font);
    int64_t width = int64_t{rect->right} - rect->left;
    int64_t height = int64_t{rect->bottom} - rect->top;
    int64_t lines = 0;
    TextLine line{};
    for (int32_t at = 0; text_next_line(run.units, run.advances, run.count, width, at, &line);
         at = line.next)
        ++lines;
    // More lines than the rect holds: the last line it holds (at least the first) ends in an
    // ellipsis, and the lines after it are left out.
    TextRun fitted;
    const TextRun* shown = &run;
    int64_t room = std::max<int64_t>(1, height / m.line_height);
    if (lines > room) {
        int32_t at = 0;
        for (int64_t i = 1; i < room; ++i) {
            (void)text_next_line(run.units, run.advances, run.count, width, at, &line);
            at = line.next;
        }
        if (fit_with_ellipsis(renderer, font, run, at, width, &fitted)) {
            shown = &fitted;
            lines = 0;
            for (at = 0; text_next_line(fitted.units, fitted.advances, fitted.count, width, at,
                                        &line);
                 at = line.next)
                ++lines;
        }
    }
    int64_t block = lines * m.line_height;
    int64_t shift = (height - block) / 2;
    // The block's bottom below the rect's top, but not past the rect's bottom as it lies in a
    // scratch picture of D.
    int64_t depth = std::min(shift + block, int64_t{rect->bottom} - std::max(rect->top, 0));
    Clip clip{};
    if (!clip_for(surface, *rect, rect->top + shift, rect->bottom + shift, depth, &clip))
        return TK_NOT_DONE;
    int64_t top = rect->top + shift;
    const TextRecordOps* rec = text_record_ops();
    record_begin(rec, surface, *shown, colour, clip);
    for (int32_t at = 0;
         text_next_line(shown->units, shown->advances, shown->count, width, at, &line);
         at = line.next, top += m.line_height) {
        // Lines below the clip are not drawn; an observer still hears of them.
        if (top >= clip.bottom && !rec)
            break;
        int64_t left = line_left(format, rect->left, rect->right, line.width);
        draw_line(renderer, surface, clip, font, *desc, *shown, line, left, top, colour, rec);
    }
    record_end(rec);
    return TK_OK;
}

bool text_renderer_font_metrics(TextRenderer* renderer, const FontDesc* desc, FontMetrics* out)
{
    if (!renderer || !desc || !out)
        return false;
    FontInstance* font = glyph_cache_font(renderer->glyphs, desc);
    if (!font)
        return false;
    *out = *font_instance_metrics(font);
    return true;
}

int32_t text_renderer_fonts_made(const TextRenderer* renderer)
{
    return renderer ? glyph_cache_fonts_made(renderer->glyphs) : 0;
}
