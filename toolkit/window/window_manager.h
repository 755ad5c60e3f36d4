// The window manager: the UiContext's one record that knows the system's widgets as a whole. It
// hands out widget serials and keeps the set of the live ones (the dispatcher and the host test
// every message's target against it), and holds the one pen-capture widget. UI thread only; the
// live set is read only there too.
#pragma once

#include "toolkit/widget/widget.h"

#include "base/containers/set.h"

#include <cstdint>

struct WindowManager {
    Widget* capture;          // the pen-capture widget, or null
    uint32_t serial_counter;  // the last serial handed out (the first widget gets 1)
    Set live;                 // serials of every existing widget (as pointer-sized words)
};

// A new manager with an empty live set; null when memory is short.
WindowManager* wm_init();
// Frees the live set and the record (null ignored). Widgets still alive are not destroyed.
void wm_destroy(WindowManager* wm);

// The next serial: never 0, never one still live (the counter wraps after 2^32 widgets).
uint32_t wm_next_serial(WindowManager* wm);
// TK_OK, or TK_NOT_DONE when the set cannot take it.
int32_t wm_add_live(WindowManager* wm, uint32_t serial);
void wm_remove_live(WindowManager* wm, uint32_t serial);
bool wm_is_live_serial(WindowManager* wm, uint32_t serial);
// By the widget's serial: the widget must not have been freed.
bool wm_is_live_widget(WindowManager* wm, const Widget* widget);
