// Top-level windows: the roots of widget trees. A Window is a Widget head (type 257, or 267 for
// the popup panels that carry menus) followed by the window's own fields. An ordinary window's
// canvas is a view of the screen's back buffer over the window's rectangle; a native window has
// a host window and a canvas of its own.
//
// This file holds the record and what the widget tree needs of a window: its invalidation, its
// focused widget and the geometry of ordinary windows. The window manager (window list,
// activation, modal chains, menus, key bindings) builds on it. UI thread only.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

struct Menu;

struct Window {
    Widget widget;            // the head; widget.type is WIDGET_WINDOW or WIDGET_POPUP_PANEL
    int32_t active;           // 1 while it is the active window (or a shown modal window)
    int32_t takes_activation; // 1 for ordinary windows and popup panels; 0 for background and
                              // native windows
    int32_t hiding;           // 1 while it is being hidden
    uint32_t owner_thread;    // thread that made it: ui_deliver_msg sends from it, posts otherwise
    int32_t native;           // 1 with a host window of its own (widget.handle)
    Widget* focused_widget;   // the window's focused widget, or null
    Window* modal_child;      // the window shown modally over this one, or null
    Menu* menu;               // the popup menu open on this window, or null
    Window* owner;            // while shown modally: the window it is shown over
};

// The window whose head this is; null for null or a widget that is not a window.
Window* ui_window_of(Widget* widget);

// Clips rect (window coordinates; null: the whole window) to the window and asks the host to
// repaint that area: of the window's own host window for a native window, else of the main host
// window (shifted to screen coordinates). Nothing for an empty area.
int32_t ui_window_invalidate(Window* window, const Rect* rect);

// The focus moves within the window: the old focused widget loses it (focused 0, message 8,
// slot 4 with 0), the new one gains it (focused 1, message 7, slot 4 with 1); the same widget
// again repeats both steps. widget may be null (no focused widget). A widget destroyed by a
// handler of the first step does not gain the focus.
int32_t ui_window_set_focused(Window* window, Widget* widget);
Widget* ui_window_focused_widget(const Window* window);

// A new view of the back buffer over the window's rectangle for an ordinary window (its old
// canvas freed). TK_NOT_DONE when there is no back buffer or the view cannot be made.
int32_t ui_window_make_canvas(Window* window);
// Geometry of an ordinary window: the move invalidates, stores x, y, takes a new canvas at the
// new place and invalidates again; the resize stores the size, takes a new canvas, rebuilds the
// children's canvases and invalidates the whole window (no message 5); set_rect is a move to
// (left, top) then a resize.
int32_t ui_window_move(Window* window, Point position);
int32_t ui_window_resize(Window* window, Size size);
int32_t ui_window_set_rect(Window* window, const Rect* rect);
