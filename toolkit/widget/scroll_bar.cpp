// The scroll bar of lists and tree lists: range, pen input, painting.
#include "toolkit/widget/scroll_bar.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/widget/widget_walk.h"

#include <algorithm>
#include <iterator>

namespace {

ScrollBar* as_bar(Widget* widget)
{
    return ui_scrollbar_of(widget);
}

// The pen's place along the bar in percent of its height.
int32_t pen_percent(const ScrollBar* bar, uintptr_t param)
{
    const auto* pen = reinterpret_cast<const PenEvent*>(param);
    int32_t height = bar->widget.height;
    if (!pen || height <= 0)
        return 0;
    return int32_t(int64_t(pen->y) * 100 / height);
}

void end_drag(ScrollBar* bar)
{
    bar->shown_start = bar->range_start;
    bar->shown_end = bar->range_end;
    bar->drag_anchor = 0;
    bar->dragging = 0;
    (void)ui_widget_invalidate(&bar->widget);
}

void call_owner(ScrollBar* bar, int32_t value)
{
    if (bar->callback)
        bar->callback(bar->owner, value);
}

// 513: above the thumb pages up, below it pages down, on it starts a drag.
int32_t on_left_down(Widget* target, int32_t, uintptr_t param, int32_t*)
{
    ScrollBar* bar = as_bar(target);
    int32_t p = pen_percent(bar, param);
    if (p < bar->range_start) {
        call_owner(bar, -101);
    } else if (p > bar->range_end) {
        call_owner(bar, 101);
    } else {
        bar->drag_anchor = p;
        bar->dragging = 1;
    }
    return 0;
}

// 529: while dragging, the owner hears the distance from the anchor and the thumb follows the
// pen, kept inside the bar with its length.
int32_t on_captured_move(Widget* target, int32_t, uintptr_t param, int32_t*)
{
    ScrollBar* bar = as_bar(target);
    if (!bar->dragging)
        return TK_NOT_DONE;
    uint32_t serial = target->serial;
    int32_t p = pen_percent(bar, param);
    call_owner(bar, p - bar->drag_anchor);
    // The owner may have destroyed the bar (and itself) while scrolling.
    if (!widget_alive(serial))
        return 0;
    int32_t d = p - bar->drag_anchor;
    int32_t start = bar->range_start + d;
    int32_t end = bar->range_end + d;
    if (start < 0) {
        end -= start;
        start = 0;
    } else if (end > 100) {
        start -= end - 100;
        end = 100;
    }
    bar->shown_start = start;
    bar->shown_end = end;
    (void)ui_widget_invalidate(target);
    return 0;
}

// 514 and 533: the drag ends and the thumb goes back to the range.
int32_t on_release(Widget* target, int32_t, uintptr_t, int32_t*)
{
    end_drag(as_bar(target));
    return 0;
}

// Three lines of 1, 3 and 5 pixels centred in box, the point up (or down).
void arrow(Image* image, const Rect& box, bool up, uint32_t colour)
{
    int32_t cx = (box.left + box.right) / 2;
    int32_t cy = (box.top + box.bottom) / 2;
    for (int32_t i = 0; i < 3; ++i) {
        int32_t y = up ? cy - 1 + i : cy + 1 - i;
        (void)paint_line(image, colour, PaintLine{cx - i, y, cx + i + 1, y});
    }
}

// Style value 2: a white-edged track and a rounded thumb at (s, e) percent of height - 2.
void paint_rounded(const ScrollBar* bar, Image* image, int32_t s, int32_t e)
{
    int32_t w = bar->widget.width;
    int32_t h = bar->widget.height;
    Rect track{0, 1, w, h - 1};
    (void)paint_box(image, &track, SCROLL_BAR_TRACK_COLOUR, PAINT_LIGHT_EDGE);
    int32_t top = (h - 2) * s / 100;
    Rect thumb{1, top, w - 1, top + (e - s) * (h - 2) / 100};
    (void)paint_round_box(image, &thumb, 2, 2, SCROLL_BAR_THUMB_COLOUR);
}

// Style value 1: a raised box with an arrow at each end (squares of the bar's width), and a
// raised box for the thumb on the white track between them.
void paint_framed(const ScrollBar* bar, Image* image, int32_t s, int32_t e)
{
    int32_t w = bar->widget.width;
    int32_t h = bar->widget.height;
    int32_t box = std::min(w, h / 2);
    Rect upper{0, 0, w, box};
    Rect lower{0, h - box, w, h};
    uint32_t colour = bar->widget.text_color;
    (void)paint_raised_box(image, &upper, PAINT_GREY_EDGE);
    arrow(image, upper, true, colour);
    (void)paint_raised_box(image, &lower, PAINT_GREY_EDGE);
    arrow(image, lower, false, colour);
    int32_t track = h - 2 * box;
    Rect between{0, box, w, h - box};
    (void)gfx_fill_rect(image, PAINT_LIGHT_EDGE, &between);
    Rect thumb{0, box + track * s / 100, w, box + track * e / 100};
    if (!rect_is_empty(&thumb))
        (void)paint_raised_box(image, &thumb, PAINT_GREY_EDGE);
}

void paint(Widget* widget, Image* image, const Rect*)
{
    const ScrollBar* bar = as_bar(widget);
    if (!widget->enabled)
        return;
    int32_t s = bar->dragging ? bar->shown_start : bar->range_start;
    int32_t e = bar->dragging ? bar->shown_end : bar->range_end;
    // The whole view shows: nothing scrolls, and no bar is drawn.
    if (s <= 0 && e >= 100)
        return;
    switch (widget->style & 0xff) {
        case SCROLL_BAR_ROUNDED:
            paint_rounded(bar, image, s, e);
            break;
        case SCROLL_BAR_FRAMED:
            paint_framed(bar, image, s, e);
            break;
        default:
            break;
    }
}

const KindHandler kBarHandlers[] = {
    {UI_MSG_LEFT_DOWN, on_left_down, 0},
    {UI_MSG_CAPTURED_MOVE, on_captured_move, 0},
    {UI_MSG_LEFT_UP, on_release, 0},
    {UI_MSG_CAPTURE_LOST, on_release, 0},
};

const WidgetClass kScrollBarClass = {
    "scroll bar",       // name
    WIDGET_SCROLL_BAR,  // type
    paint,              // paint: the style's painting of track and thumb
    nullptr,            // callbacks
    kBarHandlers,       // handlers: the pen turned into commands for the owner
    {},                 // bindings: the owner takes the keys
    {},                 // key_messages
};

// Range 0-0, no owner, no callback: the zeroed record says it all.
int32_t setup(ScrollBar*)
{
    return TK_OK;
}

}  // namespace

ScrollBar* ui_scrollbar_of(Widget* widget)
{
    return widget_kind_of<ScrollBar>(widget, WIDGET_SCROLL_BAR);
}

ScrollBar* ui_scrollbar_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                               uint32_t style)
{
    return widget_kind_create(&kScrollBarClass, setup, id, parent, rect, shown, style);
}

int32_t ui_scrollbar_set_range(ScrollBar* bar, int32_t start, int32_t end)
{
    if (!bar)
        return TK_NOT_DONE;
    start = std::max(start, 0);
    end = std::min(end, 100);
    if (bar->dragging)
        bar->drag_anchor = std::clamp(bar->drag_anchor + (start - bar->range_start), 0, 100);
    bar->range_start = bar->shown_start = start;
    bar->range_end = bar->shown_end = end;
    return TK_OK;
}

int32_t ui_scrollbar_get_range(const ScrollBar* bar, int32_t* start, int32_t* end)
{
    if (!bar || !start || !end)
        return TK_NOT_DONE;
    *start = bar->range_start;
    *end = bar->range_end;
    return TK_OK;
}

int32_t ui_scrollbar_set_callback(ScrollBar* bar, ScrollCallback callback)
{
    if (!bar || !callback)
        return TK_NOT_DONE;
    bar->callback = callback;
    return TK_OK;
}

int32_t ui_scrollbar_set_owner(ScrollBar* bar, Widget* owner)
{
    if (!bar)
        return TK_NOT_DONE;
    bar->owner = owner;
    return TK_OK;
}
