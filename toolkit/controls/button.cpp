/*
 * Draws a push button and keeps its caption. Creation hands widget_kind_create a class table whose
 * handlers tie the pen to the look: pen down sets the pressed style bit, a lost capture clears it,
 * and both ask for a repaint, so paint works from the widget's current state alone. The public
 * functions reach the button through as_button, which checks the widget's kind first. The caption
 * is a pool copy owned by the button, replaced by the text setter and freed on the destroy
 * message.
 */
#include "toolkit/controls/button.h"

#include "toolkit/controls/control_support.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"

#include <algorithm>
#include <cstring>

namespace {

Button* as_button(Widget* widget)
{
    // The cast relies on head being the first member of Button, so both share one address; null
    // and widgets of other kinds give null, which callers test.
    return widget && widget->type == WIDGET_BUTTON ? reinterpret_cast<Button*>(widget) : nullptr;
}

const Button* as_button(const Widget* widget)
{
    return as_button(const_cast<Widget*>(widget));
}

int32_t on_destroy(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (Button* button = as_button(widget))
        control_text_free(&button->caption);
    return 0;
}

int32_t on_pen_down(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    widget->style |= WIDGET_STYLE_PRESSED;
    (void)ui_widget_invalidate(widget);  // a hidden button has nothing to repaint
    return 0;
}

int32_t on_capture_lost(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    // Clears only the pressed bit, so WIDGET_STYLE_NO_FRAME and the other style bits survive.
    widget->style &= ~WIDGET_STYLE_PRESSED;
    (void)ui_widget_invalidate(widget);  // a hidden button has nothing to repaint
    return 0;
}

void paint(Widget* widget, Image* image, const Rect*)
{
    const Button* button = as_button(widget);
    if (!button || !widget->shown)
        return;
    int32_t w = widget->width;
    int32_t h = widget->height;
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    if (!(widget->style & WIDGET_STYLE_NO_FRAME)) {
        Rect frame{1, 1, w - 1, h - 1};
        uint32_t outline =
            (widget->style & WIDGET_STYLE_PRESSED) ? BUTTON_PRESSED_FRAME : BUTTON_FRAME;
        (void)paint_round_outline(image, &frame, 3, 3, outline);
        if (widget->focused) {
            // The smaller fifth sets the inset on all four sides: a focused 100 x 30 button gives
            // min(20, 6) = 6, so the dotted lines join the corners (6, 6) and (94, 24).
            int32_t c = std::min(w / 5, h / 5);
            const PaintLine mark[] = {
                {c, c, c, h - c},
                {c, c, w - c, c},
                {w - c, h - c, w - c, c},
                {w - c, h - c, c, h - c},
            };
            (void)paint_lines(image, widget->text_color, mark, 4, 1, PEN_DOTTED);
        }
    }
    if (button->caption) {
        Rect text{2, 2, w - 2, h - 2};
        (void)paint_text_cut(widget, image, &text, button->caption, BUTTON_TEXT, TEXT_ALIGN_CENTER, button->cut);
    }
}

const KindHandler kButtonHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},
    {UI_MSG_LEFT_DOWN, on_pen_down, 1},
    {UI_MSG_CAPTURE_LOST, on_capture_lost, 1},
};

const WidgetClass kButtonClass = {
    "button",         // name
    WIDGET_BUTTON,    // type
    paint,            // paint: frame, focus mark and caption
    nullptr,          // callbacks
    kButtonHandlers,  // handlers: the caption freed, the pressed look while the pen holds it
    {},               // bindings: a click comes through the head's pen handling
    {},               // key_messages
};

int32_t setup(Button* button, const char* caption)
{
    return control_text_set(&button->caption, caption);
}

}  // namespace

Widget* ui_button_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                         uint32_t style, const char* caption)
{
    Button* button =
        widget_kind_create(&kButtonClass, setup, id, parent, rect, shown, style, caption);
    return button ? &button->head : nullptr;
}

int32_t ui_button_set_cut(Widget* widget, int32_t cut)
{
    Button* button = as_button(widget);
    if (!button)
        return TK_NOT_DONE;
    // Only stored: no repaint is asked for here, so the new cut shows at the next paint.
    button->cut = cut;
    return TK_OK;
}

int32_t ui_button_set_text(Widget* widget, const char* text)
{
    Button* button = as_button(widget);
    if (!button)
        return TK_NOT_DONE;
    // A failed copy leaves the old caption in place, so this returns early without a repaint.
    if (int32_t rc = control_text_set(&button->caption, text); rc != TK_OK)
        return rc;
    (void)ui_widget_invalidate(widget);  // a hidden button shows the caption when shown again
    return TK_OK;
}

int32_t ui_button_get_text(const Widget* widget, char* out)
{
    const Button* button = as_button(widget);
    if (!button || !out)
        return TK_NOT_DONE;
    const char* caption = button->caption ? button->caption : "";
    std::memcpy(out, caption, std::strlen(caption) + 1);
    return TK_OK;
}

int32_t ui_button_text_length(const Widget* widget)
{
    const Button* button = as_button(widget);
    // An empty caption gives 0, while -1 stands for no caption as well as for null or a widget of
    // another kind.
    return button ? control_text_length(button->caption) : -1;
}
