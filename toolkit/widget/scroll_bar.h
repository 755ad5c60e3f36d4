// The scroll bar of lists and tree lists: it shows which part of its owner's content is in view,
// as a range in percent of the content (0-100, measured along the bar's height), and turns pen
// input into commands for the owner. It decides nothing itself: the owner gets
//   -101  the pen went down above the thumb (page up),
//    101  the pen went down below the thumb (page down),
//   d     the thumb dragged by d percent (negative: up), always the distance from where the pen
//         went down on it, once per pen move,
// and answers by laying its content out again and setting the bar's new range. While the pen
// drags the thumb, the thumb is drawn where the pen puts it (the shown range) rather than at the
// range; the range moves the drag's anchor with it, so that a thumb held away from its place
// keeps scrolling one step per pen move.
//
// Life cycle: made by its owner (ui_list_add_scrollbar, the tree list's layout) as a child of
// the owner, destroyed with it. UI thread only.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

// Called as callback(owner, value) with the values above.
using ScrollCallback = void (*)(Widget* owner, int32_t value);

// Paintings the style word selects (its low byte); neither draws anything while the range is
// 0-100 (the whole content in view: nothing to scroll).
inline constexpr uint32_t SCROLL_BAR_FRAMED = 1;   // raised boxes: arrows at the ends, the thumb
inline constexpr uint32_t SCROLL_BAR_ROUNDED = 2;  // a track and a rounded thumb
// The style lists and tree lists make their bars with (painting SCROLL_BAR_ROUNDED).
inline constexpr uint32_t SCROLL_BAR_LIST_STYLE = 0x10700002;

// Colours of the rounded painting.
inline constexpr uint32_t SCROLL_BAR_TRACK_COLOUR = 0xffbed9f7;
inline constexpr uint32_t SCROLL_BAR_THUMB_COLOUR = 0xff6aa5e6;

struct ScrollBar {
    Widget widget;        // the head; widget.type is WIDGET_SCROLL_BAR
    int32_t range_start;  // percent of the content above the view, 0-100
    int32_t range_end;    // percent of the content down to the bottom of the view, 0-100
    int32_t drag_anchor;  // percent where the pen went down on the thumb; 0 without a drag
    int32_t shown_start;  // the thumb drawn during a drag
    int32_t shown_end;
    int32_t dragging;  // 1 while the pen drags the thumb
    Widget* owner;     // passed to the callback (the list or the tree list)
    ScrollCallback callback;
};

// The bar whose head this is; null for null or a widget of another kind.
ScrollBar* ui_scrollbar_of(Widget* widget);

// A bar from the UI pool: the pen handlers (left down, captured move, left up, capture lost), the
// painting; range 0-0, no owner, no callback. Null when memory is short (widget_kind_create).
ScrollBar* ui_scrollbar_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                               uint32_t style);

// Stores the range, start raised to 0 and end lowered to 100; the shown range follows it and the
// drag anchor moves by the change of start (kept within 0-100). Not repainted: the owner repaints
// the bar. TK_NOT_DONE for null.
[[nodiscard]] int32_t ui_scrollbar_set_range(ScrollBar* bar, int32_t start, int32_t end);
[[nodiscard]] int32_t ui_scrollbar_get_range(const ScrollBar* bar, int32_t* start, int32_t* end);
// TK_NOT_DONE for a null bar or callback.
[[nodiscard]] int32_t ui_scrollbar_set_callback(ScrollBar* bar, ScrollCallback callback);
[[nodiscard]] int32_t ui_scrollbar_set_owner(ScrollBar* bar, Widget* owner);
