// Progress bars (widget type 268): a grey track filled in blue by a percentage, the number
// centred over it. Values are drawn modulo 101 (150 shows 49 %).
//
// Paint (only while shown): edges in the text and background colours, the track (1, 1, width -
// 2, height - 2) in PROGRESS_TRACK, the bar in PROGRESS_BAR growing to the right, or downwards
// when the track is taller than wide, then "v%" centred in the text colour.
//
// UI thread. Results: TK_OK, TK_NOT_DONE for a null widget or one of another kind.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

inline constexpr uint32_t PROGRESS_TRACK = 0xFFD0D0D0u;
inline constexpr uint32_t PROGRESS_BAR = 0xFF0000FFu;

struct ProgressBar {
    Widget head;
    int32_t value;  // percent
};

// A new bar (type 268) showing value; null when memory is short (widget_kind_create).
Widget* ui_progress_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style, int32_t value);
// Stores the value and repaints.
[[nodiscard]] int32_t ui_progress_set_value(Widget* bar, int32_t value);
// The stored value; 1 for a null widget or one of another kind.
[[nodiscard]] int32_t ui_progress_get_value(const Widget* bar);
