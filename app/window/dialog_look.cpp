// The dialogs' shared look (see dialog_look.h).
#include "app/window/dialog_look.h"

#include "app/shell/app_state.h"
#include "app/window/layout.h"

#include "toolkit/dialog/dialog_support.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"

#include <algorithm>

namespace {

// The page frame.
constexpr uint32_t kFrameColour = 0xffffffff;
constexpr int32_t kFrameRadius = 4;

}  // namespace

void app_paint_dialog_background(Widget* widget, Image* canvas, const Rect*)
{
    AppTheme* t = app_theme();
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    // Without a background image only the frame is drawn.
    if (t->page_background) {
        // Source and target have the same size, so nothing is scaled; the source is only shifted
        // down by the window's top. With a top of 20 and a 240 by 300 window, rows 20 to 320 of
        // the image land on rows 0 to 300.
        int32_t top = layout_current()->rc_dialog_window.top;
        Rect to{0, 0, size.width, size.height};
        Rect from{0, top, size.width, top + size.height};
        (void)gfx_blit(canvas, t->page_background, &to, &from, 255, BLEND_ALPHA);
    }
    app_draw_page_frame(canvas, 0);
}

void app_draw_page_frame(Image* canvas, int32_t offset)
{
    const Rect& f = layout_current()->rc_page_frame;
    // Pen and brush share one colour, so the outline merges with the fill.
    Pen pen{kFrameColour, PEN_SOLID, 1};
    Brush brush{kFrameColour, BRUSH_SOLID, nullptr};
    (void)gfx_draw_round_rect(canvas, &brush, &pen, f.left, f.top + offset, f.right - f.left, f.bottom - f.top,
                              kFrameRadius, kFrameRadius);
}

void app_draw_list_row(Image* canvas, Size size, bool selected)
{
    Rect all{0, 0, size.width, size.height};
    // Painting has no one to report to: what the primitives refuse is simply not drawn.
    (void)gfx_fill_rect(canvas, selected ? DIALOG_SELECTED_ROW : DIALOG_ROW, &all);
    // Drawn after the fill, which covers the full width and would hide the edge.
    if (selected) {
        Rect edge{0, 0, DIALOG_SELECTED_EDGE, size.height};
        (void)gfx_fill_rect(canvas, DIALOG_FOCUS, &edge);
    }
}

void app_paint_dialog_list_row(Widget* row, Image* canvas, const Rect*)
{
    const LayoutRecord* l = layout_current();
    Size size{};
    (void)ui_widget_get_size(row, &size);
    // Only ever narrows the row: with a width of 230, a left of 2 and a highlight right of 220, it
    // paints 222 pixels.
    size.width = std::min(size.width, l->rc_dialog_row.left + l->rc_item_select_right.right);
    app_draw_list_row(canvas, size, row->selected != 0);
}
