// The main window: the full-screen window every page lives in, with the page background painted
// behind them, and the portal's page view on which handed-over links wait. Built once by the
// splash's first tick; UI thread.
#pragma once

#include "toolkit/image/image.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// Builds the main window (widget table slot main_window) and the page view (slot page_view,
// hidden): their rectangle callbacks, the paint, the close handler, the rotation key. 0, or
// TK_NOT_DONE when a window or widget cannot be made.
int32_t app_build_main_window();
// The main window's paint: the page background at its own size at (0, 0).
void app_paint_main_background(Widget* widget, Image* canvas, const Rect* dirty);
// Closing the main window (message 16): the result messages are unbound, the window destroyed,
// the message marked handled and the quit message posted.
int32_t app_on_main_close(Widget* window, int32_t id, uintptr_t param, int32_t* handled);
