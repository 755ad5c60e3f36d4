// The handlers every widget registers at initialisation (always-call, the widget as target).
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

// 513 / 516: the widget takes the pen capture and notes the button.
[[nodiscard]] int32_t widget_on_pen_down(Widget* widget, int32_t id, uintptr_t param, int32_t* handled);
// 514 / 517: with the button that went down, a release inside the widget asks for a click
// (527 / 528) and focuses it; the capture is released.
[[nodiscard]] int32_t widget_on_pen_up(Widget* widget, int32_t id, uintptr_t param, int32_t* handled);
// 7 / 8: the widget is repainted.
[[nodiscard]] int32_t widget_on_focus(Widget* widget, int32_t id, uintptr_t param, int32_t* handled);
