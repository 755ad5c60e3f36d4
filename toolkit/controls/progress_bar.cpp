#include "toolkit/controls/progress_bar.h"

#include "toolkit/controls/control_support.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"

#include "base/text/format.h"

namespace {

ProgressBar* as_bar(Widget* widget)
{
    return widget && widget->type == WIDGET_PROGRESS_BAR ? reinterpret_cast<ProgressBar*>(widget)
                                                         : nullptr;
}

const ProgressBar* as_bar(const Widget* widget)
{
    return as_bar(const_cast<Widget*>(widget));
}

void paint(Widget* widget, Image* image, const Rect*)
{
    const ProgressBar* bar = as_bar(widget);
    if (!bar || !widget->shown)
        return;
    int32_t w = widget->width;
    int32_t h = widget->height;
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    const PaintLine dark[] = {{0, h, 0, 0}, {0, 0, w, 0}};
    const PaintLine light[] = {{w, 0, w, h}, {w, h, 0, h}};
    (void)paint_lines(image, widget->text_color, dark, 2);
    (void)paint_lines(image, widget->bg_color, light, 2);
    Rect track{1, 1, w - 1, h - 1};
    (void)gfx_fill_rect(image, PROGRESS_TRACK, &track);
    int32_t v = bar->value % 101;
    Rect filled = w - 2 < h - 2 ? Rect{1, 1, w - 1, 1 + (h - 2) * v / 100}
                                : Rect{1, 1, 1 + (w - 2) * v / 100, h - 1};
    (void)gfx_fill_rect(image, PROGRESS_BAR, &filled);
    // The number and a percent sign, in a 10-byte buffer.
    char number[10];
    int32_t n = string_format(number, sizeof number - 1, "%d", v);
    if (n >= 0) {
        number[n] = '%';
        number[n + 1] = '\0';
        Rect all{0, 0, w, h};
        (void)paint_text(widget, image, &all, number, widget->text_color, TEXT_ALIGN_CENTER);
    }
}

const WidgetClass kProgressClass = {
    "progress bar",       // name
    WIDGET_PROGRESS_BAR,  // type
    paint,                // paint: track, filled part and the number
    nullptr,              // callbacks
    {},                   // handlers: the bar keeps nothing of its own to free
    {},                   // bindings
    {},                   // key_messages
};

// The value stored and the bar's area invalidated, as any later value is.
int32_t setup(ProgressBar* bar, int32_t value)
{
    return ui_progress_set_value(&bar->head, value);
}

}  // namespace

Widget* ui_progress_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style, int32_t value)
{
    ProgressBar* bar =
        widget_kind_create(&kProgressClass, setup, id, parent, rect, shown, style, value);
    return bar ? &bar->head : nullptr;
}

int32_t ui_progress_set_value(Widget* widget, int32_t value)
{
    ProgressBar* bar = as_bar(widget);
    if (!bar)
        return TK_NOT_DONE;
    bar->value = value;
    (void)ui_widget_invalidate(widget);  // a hidden bar shows the value when shown again
    return TK_OK;
}

int32_t ui_progress_get_value(const Widget* widget)
{
    const ProgressBar* bar = as_bar(widget);
    return bar ? bar->value : 1;
}
