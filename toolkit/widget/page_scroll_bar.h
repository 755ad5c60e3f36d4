// The page scroll bar of the page view: unlike the lists' bar it keeps the content's measures
// itself, in content units (a total, the page in view and the first unit in view), and moves its
// own thumb: a pen down beside the thumb moves it by its length, a pen that goes down on the
// thumb drags it. After every move it reports the new first unit to its parent.
//
// Thumb arithmetic (integer division): length = page x track / total, offset = position x track
// / total, both kept inside the track; the reported position = total x offset / track, kept
// within 0 and total - page. The track is the bar's height (vertical) or width (horizontal).
// While the page holds the whole total nothing scrolls, and the bar draws nothing.
//
// UI thread only; destroyed with its parent.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

// Called as callback(parent, position) after the pen moved the thumb.
using PageScrollCallback = void (*)(Widget* parent, int32_t position);

inline constexpr int32_t PAGE_BAR_VERTICAL = 0;
inline constexpr int32_t PAGE_BAR_HORIZONTAL = 1;

struct PageScrollBar {
    Widget widget;                // the head; widget.type is WIDGET_PAGE_SCROLL_BAR
    int32_t thumb_offset;         // pixels from the start of the track
    int32_t thumb_length;         // pixels
    int32_t track_length;         // the bar's height (vertical) or width (horizontal)
    int32_t position;             // first content unit in view
    int32_t total;                // content units
    int32_t page;                 // content units in view
    int32_t orientation;          // PAGE_BAR_VERTICAL or PAGE_BAR_HORIZONTAL
    int32_t dragging;             // 1 while the pen drags the thumb
    int32_t last_coordinate;      // the pen's coordinate at the last move of a drag
    int32_t grab_offset;          // pen coordinate minus thumb offset when the drag began
    PageScrollCallback callback;  // null: the position is kept but reported to nobody
};

// The bar whose head this is; null for null or a widget of another kind.
PageScrollBar* ui_pagebar_of(Widget* widget);

// A bar from the UI pool: the pen handler (left down, left up, captured move), the painting, the
// resize slot; the track from the bar's size, the thumb at 0, position 0, no callback. Null when
// memory is short (widget_kind_create).
PageScrollBar* ui_pagebar_create(int32_t id, Widget* parent, const Rect* rect, uint32_t style,
                                 int32_t total, int32_t page, int32_t shown, int32_t orientation);

// A total below the page or equal to the present one is ignored; else the thumb is measured
// again and the bar repainted.
[[nodiscard]] int32_t ui_pagebar_set_total(PageScrollBar* bar, int32_t total);
// A page above the total or equal to the present one is ignored; else as set_total.
[[nodiscard]] int32_t ui_pagebar_set_page(PageScrollBar* bar, int32_t page);
// The position (at most total - page, at least 0) and the thumb at it; repainted.
[[nodiscard]] int32_t ui_pagebar_set_position(PageScrollBar* bar, int32_t position);
// TK_FAILED for a null bar; a null callback stops the reports.
[[nodiscard]] int32_t ui_pagebar_set_callback(PageScrollBar* bar, PageScrollCallback callback);
