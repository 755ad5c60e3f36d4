/*
 * Turns the painting requests of widgets into calls of the gfx primitives and of the ui text
 * functions, whose result codes go back to the caller. Frames are built as small tables of
 * PaintLine and handed to paint_lines; since that stops at the first refusal, a failed call can
 * leave part of a frame on the image. Solid boxes build a pen and a brush and pass r on as a
 * corner and a size. Text goes out through paint_text, which paint_text_cut calls too once it has
 * tried to shorten the string.
 */
#include "toolkit/widget/widget_paint.h"

#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"

int32_t paint_line(Image* image, uint32_t colour, PaintLine line, int32_t width, int32_t style)
{
    Pen pen{colour, style, width};
    return gfx_draw_line(image, &pen, line.x0, line.y0, line.x1, line.y1);
}

int32_t paint_lines(Image* image, uint32_t colour, const PaintLine* lines, int32_t count,
                    int32_t width, int32_t style)
{
    if (!lines)
        return TK_NOT_DONE;
    Pen pen{colour, style, width};
    // A count of zero or less draws nothing and still gives TK_OK, whereas a null table is refused
    // whatever the count.
    for (int32_t i = 0; i < count; ++i) {
        const PaintLine& l = lines[i];
        if (int32_t rc = gfx_draw_line(image, &pen, l.x0, l.y0, l.x1, l.y1); rc != TK_OK)
            return rc;
    }
    return TK_OK;
}

int32_t paint_frame(Image* image, const Rect* r, uint32_t colour)
{
    if (!r)
        return TK_NOT_DONE;
    // The lines run to right and bottom because the end point is not drawn, while the far edges
    // sit one pixel inside because r excludes its right and bottom. For r = {0, 0, 10, 5} the top
    // covers x 0 to 9 at y 0, the bottom lies at y 4 and the right edge at x 9.
    const PaintLine edges[] = {
        {r->left, r->top, r->right, r->top},
        {r->left, r->bottom - 1, r->right, r->bottom - 1},
        {r->left, r->top, r->left, r->bottom},
        {r->right - 1, r->top, r->right - 1, r->bottom},
    };
    return paint_lines(image, colour, edges, 4);
}

int32_t paint_box(Image* image, const Rect* r, uint32_t fill, uint32_t outline)
{
    if (!r)
        return TK_NOT_DONE;
    Pen pen{outline, PEN_SOLID, 1};
    Brush brush{fill, BRUSH_SOLID, nullptr};
    return gfx_draw_rect(image, &brush, &pen, r->left, r->top, r->right - r->left,
                         r->bottom - r->top);
}

namespace {

// Shared by the filled and the outlined form: a null brush leaves the inside as it is, and the pen
// draws the outline in both cases.
int32_t round_box(Image* image, const Rect* r, int32_t a, int32_t b, const Brush* brush,
                  uint32_t outline)
{
    if (!r)
        return TK_NOT_DONE;
    Pen pen{outline, PEN_SOLID, 1};
    return gfx_draw_round_rect(image, brush, &pen, r->left, r->top, r->right - r->left,
                               r->bottom - r->top, a, b);
}

}  // namespace

int32_t paint_round_box(Image* image, const Rect* r, int32_t a, int32_t b, uint32_t fill)
{
    Brush brush{fill, BRUSH_SOLID, nullptr};
    // The outline takes the fill colour too, so the pen's one-pixel border does not stand out from
    // the inside.
    return round_box(image, r, a, b, &brush, fill);
}

int32_t paint_round_outline(Image* image, const Rect* r, int32_t a, int32_t b, uint32_t outline)
{
    return round_box(image, r, a, b, nullptr, outline);
}

int32_t paint_background(Image* image, const Rect* r, uint32_t colour)
{
    // The marker is an ordinary 32-bit value, 0xFFFFFFFF, the same as PAINT_LIGHT_EDGE, so a
    // background of exactly that colour cannot be asked for here.
    if (colour == PAINT_NO_COLOUR)
        return TK_OK;
    return gfx_fill_rect(image, colour, r);
}

int32_t paint_raised_box(Image* image, const Rect* r, uint32_t fill)
{
    if (!r)
        return TK_NOT_DONE;
    // The fill has to come first: the edges lie inside r and would be covered by it.
    if (int32_t rc = gfx_fill_rect(image, fill, r); rc != TK_OK)
        return rc;
    const PaintLine light[] = {{r->left, r->top, r->right, r->top},
                               {r->left, r->top, r->left, r->bottom}};
    const PaintLine dark[] = {{r->left, r->bottom - 1, r->right, r->bottom - 1},
                              {r->right - 1, r->top, r->right - 1, r->bottom}};
    // Light goes before dark because the two pairs share corners. With r = {0, 0, 10, 5} the
    // pixels (9, 0) and (0, 4) belong to both, and end up dark.
    if (int32_t rc = paint_lines(image, PAINT_LIGHT_EDGE, light, 2); rc != TK_OK)
        return rc;
    return paint_lines(image, PAINT_DARK_EDGE, dark, 2);
}

int32_t paint_sunken_frame(Image* image, const Rect* r)
{
    if (!r)
        return TK_NOT_DONE;
    int32_t x = r->left;
    int32_t y = r->top;
    int32_t w = r->right - r->left;
    int32_t h = r->bottom - r->top;
    // The light lines lie on x + w and y + h, the column and row just past r, unlike the edges of
    // paint_raised_box. For r = {0, 0, 10, 5} they are column 10 and row 5, and the grey lines
    // take column 1, row 1 and column 9. Each grey line starts at the point where the one before
    // it ended, the point that one left undrawn, so the path has no gap.
    const PaintLine dark[] = {{x, y, x, y + h}, {x, y, x + w, y}};
    const PaintLine light[] = {{x + w, y, x + w, y + h}, {x + w, y + h, x, y + h}};
    const PaintLine grey[] = {{x + 1, y + h - 1, x + 1, y + 1},
                              {x + 1, y + 1, x + w - 1, y + 1},
                              {x + w - 1, y + 1, x + w - 1, y + h - 1}};
    int32_t rc = paint_lines(image, PAINT_DARK_EDGE, dark, 2);
    if (rc == TK_OK)
        rc = paint_lines(image, PAINT_LIGHT_EDGE, light, 2);
    if (rc == TK_OK)
        rc = paint_lines(image, PAINT_GREY_EDGE, grey, 3);
    return rc;
}

int32_t paint_widget_background(const Widget* widget, Image* image, const Rect* dirty)
{
    if (!widget)
        return TK_NOT_DONE;
    return paint_background(image, dirty, widget->bg_color);
}

int32_t paint_text(const Widget* widget, Image* image, const Rect* r, const char* text,
                   uint32_t colour, int32_t alignment)
{
    if (!widget)
        return TK_NOT_DONE;
    return ui_draw_text_default(widget->font, image, r, text, colour, alignment);
}

namespace {

// The longest text paint_text_cut shortens: a link or a path of the phone (1024 bytes) and more.
constexpr size_t kFittedRoom = 1280;

// The measuring callback given to text_fit; font is the widget's FontDesc passed as an untyped
// pointer. An empty text is 0 wide without asking the renderer, and -1 reports a failed
// measurement, which a real width cannot be confused with.
int32_t width_in_font(void* font, const char* text)
{
    Size size{};
    if (!text[0])
        return 0;
    return ui_measure_text_default(static_cast<const FontDesc*>(font), text, &size) == TK_OK ? size.width : -1;
}

}  // namespace

int32_t paint_text_cut(const Widget* widget, Image* image, const Rect* r, const char* text, uint32_t colour,
                       int32_t alignment, int32_t cut)
{
    if (!widget || !r || !text)
        return TK_NOT_DONE;
    if (cut == TEXT_CUT_END)
        return paint_text(widget, image, r, text, colour, alignment);
    // A text longer than the room here (painting takes nothing from the pool) is cut at its end.
    char fitted[kFittedRoom];
    // The room is r's width in pixels: left 20 and right 120 give 100. The const_cast only
    // satisfies the untyped parameter, as width_in_font turns the pointer back into a const
    // FontDesc.
    bool fits = text_fit(text, r->right - r->left, cut, width_in_font, const_cast<FontDesc*>(widget->font), fitted,
                         sizeof fitted) == TK_OK;
    // The buffer starts uninitialised and is read only after text_fit succeeded; otherwise the
    // whole original text goes to the renderer.
    return paint_text(widget, image, r, fits ? fitted : text, colour, alignment);
}
