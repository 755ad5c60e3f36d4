// The page scroll bar: thumb arithmetic, pen input, painting.
#include "toolkit/widget/page_scroll_bar.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/widget_kind.h"

#include <algorithm>
#include <iterator>

namespace {

int32_t scaled(int32_t value, int32_t times, int32_t over)
{
    return over > 0 ? int32_t(int64_t(value) * times / over) : 0;
}

// The thumb's length for the page, at most the track (all of it without a total).
int32_t thumb_length_of(const PageScrollBar* bar)
{
    if (bar->total <= 0)
        return std::max(bar->track_length, 0);
    return std::clamp(scaled(bar->page, bar->track_length, bar->total), 0,
                      std::max(bar->track_length, 0));
}

// The thumb placed for the position, inside the track.
void measure(PageScrollBar* bar)
{
    bar->thumb_length = thumb_length_of(bar);
    int32_t room = std::max(bar->track_length - bar->thumb_length, 0);
    bar->thumb_offset = std::clamp(scaled(bar->position, bar->track_length, bar->total), 0, room);
}

int32_t extent_of(const PageScrollBar* bar)
{
    return bar->orientation == PAGE_BAR_HORIZONTAL ? bar->widget.width : bar->widget.height;
}

// The position under the thumb, told to the parent when a callback is set.
void report(PageScrollBar* bar, int32_t extent)
{
    int32_t last = std::max(bar->total - bar->page, 0);
    bar->position = std::clamp(scaled(bar->total, bar->thumb_offset, extent), 0, last);
    if (bar->callback)
        bar->callback(bar->widget.parent, bar->position);
}

// 513, 514 and 529: paging beside the thumb, dragging it, the end of a drag.
int32_t on_pen(Widget* target, int32_t id, uintptr_t param, int32_t*)
{
    PageScrollBar* bar = ui_pagebar_of(target);
    const auto* pen = reinterpret_cast<const PenEvent*>(param);
    if (!pen)
        return TK_NOT_DONE;
    int32_t c = bar->orientation == PAGE_BAR_HORIZONTAL ? pen->x : pen->y;
    int32_t extent = extent_of(bar);
    int32_t room = std::max(extent - bar->thumb_length, 0);
    if (id == UI_MSG_CAPTURED_MOVE) {
        if (!bar->dragging) {
            // The first move on the thumb picks it up; nothing moves yet.
            if (c >= bar->thumb_offset && c <= bar->thumb_offset + bar->thumb_length) {
                bar->dragging = 1;
                bar->last_coordinate = c;
                bar->grab_offset = c - bar->thumb_offset;
            }
            return 0;
        }
        bar->thumb_offset += c - bar->last_coordinate;
        bar->last_coordinate = c;
        if (bar->thumb_offset < 0) {
            bar->thumb_offset = 0;
            bar->last_coordinate = bar->grab_offset;
        } else if (bar->thumb_offset > room) {
            bar->thumb_offset = room;
            bar->last_coordinate = bar->thumb_offset + bar->grab_offset;
        }
    } else if (id == UI_MSG_LEFT_DOWN) {
        if (c >= 0 && c < bar->thumb_offset)
            bar->thumb_offset = std::max(bar->thumb_offset - bar->thumb_length, 0);
        if (c > bar->thumb_offset + bar->thumb_length && c <= extent)
            bar->thumb_offset = std::min(bar->thumb_offset + bar->thumb_length, room);
    } else {
        bar->dragging = 0;
        bar->last_coordinate = 0;
        bar->grab_offset = 0;
        return 0;
    }
    (void)ui_widget_invalidate(target);
    report(bar, extent);
    return 0;
}

void on_resized(Widget* widget, const Size* size)
{
    PageScrollBar* bar = ui_pagebar_of(widget);
    bar->track_length = bar->orientation == PAGE_BAR_HORIZONTAL ? size->width : size->height;
    measure(bar);
    (void)ui_widget_invalidate(widget);
}

// The track colour, the thumb as a band across the bar.
void paint(Widget* widget, Image* image, const Rect*)
{
    const PageScrollBar* bar = ui_pagebar_of(widget);
    // The whole page shows: nothing scrolls, and no bar is drawn.
    if (bar->total <= bar->page)
        return;
    Rect all{0, 0, widget->width, widget->height};
    (void)gfx_fill_rect(image, SCROLL_BAR_TRACK_COLOUR, &all);
    int32_t from = bar->thumb_offset;
    int32_t to = bar->thumb_offset + bar->thumb_length;
    Rect band = bar->orientation == PAGE_BAR_HORIZONTAL ? Rect{from, 0, to, widget->height}
                                                        : Rect{0, from, widget->width, to};
    (void)gfx_fill_rect(image, SCROLL_BAR_THUMB_COLOUR, &band);
}

const KindHandler kPageBarHandlers[] = {
    {UI_MSG_LEFT_DOWN, on_pen, 0},
    {UI_MSG_LEFT_UP, on_pen, 0},
    {UI_MSG_CAPTURED_MOVE, on_pen, 0},
};

const WidgetCallbacks kPageBarCallbacks = {
    on_resized,  // resized: the track follows the new size
    nullptr,     // moved
    nullptr,     // enabled_changed
    nullptr,     // shown_changed
    nullptr,     // focus_changed
    nullptr,     // style_added
    nullptr,     // value_changed
    nullptr,     // area_invalidated
    nullptr,     // z_changed
    nullptr,     // canvas_rebuilt
    nullptr,     // child_added
    nullptr,     // child_removed
};

const WidgetClass kPageBarClass = {
    "page scroll bar",       // name
    WIDGET_PAGE_SCROLL_BAR,  // type
    paint,                   // paint: track and thumb, nothing while the whole page shows
    &kPageBarCallbacks,      // callbacks
    kPageBarHandlers,        // handlers: a page beside the thumb, or the thumb dragged
    {},                      // bindings: the parent takes the keys
    {},                      // key_messages
};

// The track from the bar's size, the thumb at 0, position 0, no callback.
int32_t setup(PageScrollBar* bar, int32_t total, int32_t page, int32_t orientation)
{
    bar->orientation = orientation == PAGE_BAR_HORIZONTAL ? PAGE_BAR_HORIZONTAL : PAGE_BAR_VERTICAL;
    bar->track_length = extent_of(bar);
    bar->total = total;
    bar->page = page;
    bar->position = 0;
    bar->dragging = 0;
    bar->callback = nullptr;
    measure(bar);
    return TK_OK;
}

}  // namespace

PageScrollBar* ui_pagebar_of(Widget* widget)
{
    return widget_kind_of<PageScrollBar>(widget, WIDGET_PAGE_SCROLL_BAR);
}

PageScrollBar* ui_pagebar_create(int32_t id, Widget* parent, const Rect* rect, uint32_t style,
                                 int32_t total, int32_t page, int32_t shown, int32_t orientation)
{
    return widget_kind_create(&kPageBarClass, setup, id, parent, rect, shown, style, total, page,
                              orientation);
}

int32_t ui_pagebar_set_total(PageScrollBar* bar, int32_t total)
{
    if (!bar)
        return TK_NOT_DONE;
    if (total < bar->page || total == bar->total)
        return TK_OK;
    bar->total = total;
    measure(bar);
    (void)ui_widget_invalidate(&bar->widget);
    return TK_OK;
}

int32_t ui_pagebar_set_page(PageScrollBar* bar, int32_t page)
{
    if (!bar)
        return TK_NOT_DONE;
    if (page > bar->total || page == bar->page)
        return TK_OK;
    bar->page = page;
    measure(bar);
    (void)ui_widget_invalidate(&bar->widget);
    return TK_OK;
}

int32_t ui_pagebar_set_position(PageScrollBar* bar, int32_t position)
{
    if (!bar)
        return TK_NOT_DONE;
    bar->position = std::clamp(position, 0, std::max(bar->total - bar->page, 0));
    measure(bar);
    (void)ui_widget_invalidate(&bar->widget);
    return TK_OK;
}

int32_t ui_pagebar_set_callback(PageScrollBar* bar, PageScrollCallback callback)
{
    if (!bar)
        return TK_FAILED;
    bar->callback = callback;
    return TK_OK;
}
