// The window manager: the UiContext's one record that knows the system's windows and widgets as
// a whole. It keeps the top-level windows in one list from back to front, knows the active window
// and the one pen-capture widget, hands out widget serials and keeps the set of the live ones
// (the dispatcher and the host test every message's target against it), finds the window under a
// screen point and the window that takes keys, repaints the windows over a dirty screen area and
// relays them all out after a rotation.
//
// List order: by non-decreasing z-level from back (first) to front (last); a window goes after
// the last window whose z-level is less or equal, so background windows (z -999999) stay behind
// all others. Windows shown modally are not listed while shown: they hang off their owner's
// modal_child. Popup panels are never listed.
//
// UI thread only: every caller is there, so the list takes no lock.
#pragma once

#include "toolkit/widget/widget.h"

#include "base/containers/list.h"
#include "base/containers/set.h"

#include <cstdint>

struct Window;

struct WindowManager {
    Widget* capture;          // the pen-capture widget, or null
    uint32_t serial_counter;  // the last serial handed out (the first widget gets 1)
    Set live;                 // serials of every existing widget (as pointer-sized words)
    Window* active;           // the active window, or null
    List windows;             // Window*, back to front
};

// A new manager with an empty live set and window list; null when memory is short.
WindowManager* wm_init();
// Destroys every window still listed (UI thread, with the context still up).
void wm_destroy_windows(WindowManager* wm);
// Frees the list, the live set and the record (null ignored). Widgets still alive are not
// destroyed.
void wm_destroy(WindowManager* wm);

// The next serial: never 0, never one still live (the counter wraps after 2^32 widgets).
[[nodiscard]] uint32_t wm_next_serial(WindowManager* wm);
// TK_OK, or TK_NOT_DONE when the set cannot take it.
[[nodiscard]] int32_t wm_add_live(WindowManager* wm, uint32_t serial);
void wm_remove_live(WindowManager* wm, uint32_t serial);
bool wm_is_live_serial(WindowManager* wm, uint32_t serial);
// By the widget's serial: the widget must not have been freed.
bool wm_is_live_widget(WindowManager* wm, const Widget* widget);

// ---- The window list ----------------------------------------------------------------------------

// Puts the window in its place by z-level (nothing when it is listed already). TK_NOT_DONE when
// the list cannot take it.
[[nodiscard]] int32_t wm_insert_window(WindowManager* wm, Window* window);
// Takes the window out of the list; when it was the active window it is deactivated and the
// nearest shown window behind it that takes activation (or failing that the nearest in front) is
// activated.
[[nodiscard]] int32_t wm_remove_window(WindowManager* wm, Window* window);
// Takes the window out of the list and out of the manager's pointers without any call-out (a
// window whose tree is being destroyed).
void wm_forget_window(WindowManager* wm, Window* window);
bool wm_is_listed(WindowManager* wm, const Window* window);
// Back to front; null past the end.
Window* wm_window_at_index(WindowManager* wm, int32_t index);
[[nodiscard]] int32_t wm_window_count(WindowManager* wm);

// ---- Activation ---------------------------------------------------------------------------------

// Makes a listed window the active one and moves it forward: a window of negative z-level to the
// very front (taking the front-most window's z-level), any other in front of the windows after it
// of non-negative z-level. The previous active window is deactivated first (message 6 with 0);
// the new one gets message 6 with 1. Nothing when it is active already; a window that is not
// listed only costs the previous one its activation.
[[nodiscard]] int32_t wm_activate(WindowManager* wm, Window* window);
// When window (being hidden) is the active one: the nearest shown window behind it that takes
// activation, else the nearest in front, becomes active; none when there is no such window.
void wm_pass_activation(WindowManager* wm, Window* window);

// ---- Painting, targets, relayout ----------------------------------------------------------------

// What a window being hidden covered is invalidated on the windows it uncovers: its owners first,
// then the windows behind it (each from its top-most modal window down its owner chain), each
// window's area taken off what is left.
void wm_expose_covered(WindowManager* wm, Window* window);
// Paints every shown, non-native listed window over the screen area, back to front, each with
// its modal windows.
void wm_paint_area(WindowManager* wm, const Rect* area);
// The pen target at a screen point: the capture widget (when it and its window are enabled), the
// active window's top-most modal window when it accepts the point (with a menu open on it: the
// deepest of the menu's open popups holding the point, edges included), else the front-most window
// whose top-most modal window is shown, enabled, takes activation and accepts the point (that
// modal window). Null when none.
Widget* wm_window_at(WindowManager* wm, int32_t x, int32_t y);
// The key target: the active window's top-most modal window, or the deepest open popup of the
// menu open on it; null without an active window.
Window* wm_key_target(WindowManager* wm);
// The listed native window whose host window is handle; null when none.
Window* wm_find_native(WindowManager* wm, const void* handle);
// Relays out every listed window (and its modal windows) within (0, 0, screen).
void wm_relayout_all(WindowManager* wm, void* argument, Size screen);
