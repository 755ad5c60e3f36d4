// Soft keys: the captions in the band at the bottom of the screen that name what the phone's two
// soft keys do ("菜单" and "返回" on the main window, "确定" and "取消" on every dialog). A soft key
// is a button (widget type 258, its caption and click as any button's) painted as the main
// window's keys are: no frame, the caption centred in the widget's font in SOFT_KEY_TEXT, and a
// pale pill (SOFT_KEY_PRESSED) under a SOFT_KEY_PRESSED_TEXT caption while the pen holds it or
// the focus rests on it. A key of the right side (SOFT_KEY_STYLE_RIGHT) has a short separator
// line at its left edge.
//
// The band itself belongs to the window: ui_softkey_paint_band fills it.
//
// UI thread. Results as the button's (toolkit/controls/button.h).
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// The band's colours, the captions' and the pressed pill's (the project's palette).
inline constexpr uint32_t SOFT_KEY_BAND = 0xFFE9EEF4u;
inline constexpr uint32_t SOFT_KEY_BAND_LINE = 0xFFDDE3EAu;    // the band's top line
inline constexpr uint32_t SOFT_KEY_SEPARATOR = 0xFFC9D2DCu;    // before a right key
inline constexpr uint32_t SOFT_KEY_TEXT = 0xFF1F2933u;
inline constexpr uint32_t SOFT_KEY_PRESSED = 0xFFDCE8F7u;
inline constexpr uint32_t SOFT_KEY_PRESSED_TEXT = 0xFF1E5AA8u;

// A style bit of soft keys (a bit buttons leave free): the key of the right side.
inline constexpr uint32_t SOFT_KEY_STYLE_RIGHT = 0x100;

// A new soft key with a copy of caption; null when memory is short.
Widget* ui_softkey_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                          uint32_t style, const char* caption);
// The soft key's paint (the button's caption): what a caller that paints a picture under the
// caption calls after it.
void ui_softkey_paint(Widget* widget, Image* image, const Rect* dirty);
// The band over r: SOFT_KEY_BAND with a SOFT_KEY_BAND_LINE top line.
void ui_softkey_paint_band(Image* image, const Rect* r);
