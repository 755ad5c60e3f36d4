#include "toolkit/controls/soft_key.h"

#include "toolkit/controls/button.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/widget/widget_paint.h"

#include <algorithm>

void ui_softkey_paint(Widget* widget, Image* image, const Rect*)
{
    if (!widget || widget->type != WIDGET_BUTTON || !widget->shown)
        return;
    int32_t w = widget->width;
    int32_t h = widget->height;
    // The pill and the separator stay a few pixels off the band's edges, as the main window's
    // pictures do (a tenth of the key's height).
    int32_t inset = std::max(1, h / 10);
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    // A key the focus rests on (the dialogs' Tab walk) looks pressed, as the main window's
    // return key does.
    bool pressed = (widget->style & WIDGET_STYLE_PRESSED) != 0 || widget->focused;
    if (pressed) {
        Rect pill{inset, inset + inset / 2, w - inset, h - inset};
        int32_t radius = (pill.bottom - pill.top) / 2;
        (void)paint_round_box(image, &pill, radius, radius, SOFT_KEY_PRESSED);
    }
    if (widget->style & SOFT_KEY_STYLE_RIGHT)
        (void)paint_line(image, SOFT_KEY_SEPARATOR, PaintLine{0, inset * 2, 0, h - inset * 2});
    const char* caption = reinterpret_cast<const Button*>(widget)->caption;
    if (!caption)
        return;
    Rect text{0, 0, w, h};
    (void)paint_text(widget, image, &text, caption, pressed ? SOFT_KEY_PRESSED_TEXT : SOFT_KEY_TEXT,
                     TEXT_ALIGN_CENTER);
}

Widget* ui_softkey_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                          uint32_t style, const char* caption)
{
    Widget* key = ui_button_create(id, parent, rect, shown, style | WIDGET_STYLE_NO_FRAME, caption);
    if (key && ui_widget_set_paint_callback(key, ui_softkey_paint) != TK_OK) {
        (void)ui_widget_destroy(key);
        return nullptr;
    }
    return key;
}

void ui_softkey_paint_band(Image* image, const Rect* r)
{
    if (!r || rect_is_empty(r))
        return;
    // Painting has no one to report to: what the primitives refuse is simply not drawn.
    (void)gfx_fill_rect(image, SOFT_KEY_BAND, r);
    Rect line{r->left, r->top, r->right, r->top + 1};
    (void)gfx_fill_rect(image, SOFT_KEY_BAND_LINE, &line);
}
