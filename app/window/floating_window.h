// The floating speed window: while the application is in the background, a small window of its
// own floats over the other programs and shows the running downloads' progress in percent, one
// task after the other at each repaint (the status line repaints it every second). The user drags
// it anywhere (a touch of 300 ms or more; the place is kept in qvm.cfg); a shorter tap brings the
// application back, which hides it again. "ui.floating_window": 0 on (default), 1 off, 2 also
// while the host reports state 0. UI thread.
#pragma once

#include "toolkit/image/image.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// Window id, and how long a touch must last to be a drag.
inline constexpr int32_t FLOATING_WINDOW_ID = 111;
inline constexpr uint32_t FLOATING_DRAG_MS = 300;
// Show command that brings the main window back.
inline constexpr int32_t FLOATING_SHOW_RESTORE = 13;

// Builds the window (hidden) at its saved place; AppShell::floating_window. 0,
// TK_NOT_DONE when it cannot be made, or APP_HANDLER_NOT_REGISTERED (traced) when the registry
// refused one of its pen or destroy handlers.
int32_t floating_window_create();
// The host's window-state hook: shows or hides the window.
void floating_window_update(int32_t state);
void floating_paint(Widget* widget, Image* canvas, const Rect* dirty);
int32_t floating_on_pen_down(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
int32_t floating_on_pen_move(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
int32_t floating_on_pen_up(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
