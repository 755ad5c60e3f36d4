// The host port: what the toolkit's portable code asks of the platform's window system. A host
// backend fills one HostPort with its constant operations table and its own record; start-up
// makes the port first and hands it to ui_context_create (toolkit/ui/ui_context.h).
//
// Backends: the null host (toolkit/host/null_host.h: no window at all, a message queue the test
// pumps, scripted input) and a host over a real window system. Both hand every queued or input
// message to the portable delivery (toolkit/host/event_bridge.h) on the UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/ui/ui_message.h"

#include <cstdint>

struct HostPort;

struct HostOps {
    // The screen's size in pixels: the size of the back buffer.
    void (*screen_size)(HostPort* port, Size* size);
    // Any thread: queues msg for delivery on the UI thread. TK_OK when taken: the host then owns
    // the message and delivers or finishes it. Anything else: refused (queue full, or the host no
    // longer takes posts); the caller still owns it.
    int32_t (*post)(HostPort* port, UiMessage* msg);
    // UI thread: asks for a repaint of area, in screen coordinates for the main host window
    // (handle null), or in its own coordinates for a native window's host window (handle).
    void (*invalidate)(HostPort* port, void* handle, const Rect* area);
    // UI thread: the message loop ends at its next turn.
    void (*quit)(HostPort* port);
    // UI thread: (re)starts the periodic window timer id (1 and up); each expiry is handed to
    // host_timer_expired (toolkit/host/host_timers.h) from the loop. At most one expiry per
    // period is pending; a restarted timer counts its period from now.
    void (*set_timer)(HostPort* port, uint32_t id, uint32_t period_ms);
    // UI thread: stops it; no expiry of it arrives afterwards.
    void (*kill_timer)(HostPort* port, uint32_t id);
    // UI thread: a host window of its own for a native toolkit window (always on top, never
    // activated), at a screen rectangle; null when it cannot be made.
    void* (*create_window)(HostPort* port, const Rect* rect, int32_t shown);
    void (*destroy_window)(HostPort* port, void* handle);
    void (*show_window)(HostPort* port, void* handle, int32_t shown);
    // Moves and sizes it to a screen rectangle.
    void (*place_window)(HostPort* port, void* handle, const Rect* rect);
    // UI thread: the main host window minimised (HOST_SHOW_MINIMIZE) or shown and brought to the
    // front (any other command).
    void (*show_main)(HostPort* port, int32_t command);
    // UI thread: the host window (null: the main one) covers the whole screen, hiding the
    // system's bars (on 1), or gives them their place back (0).
    void (*full_screen)(HostPort* port, void* handle, int32_t on);
    // UI thread, inside a message: runs the message loop until *done becomes non-zero (a modal
    // dialog); posts, input, timers and painting go on as in the main loop. TK_OK when done was
    // set; TK_NOT_DONE when the loop ended otherwise (a quit, which the main loop then sees too;
    // the null host without a scripted answer).
    int32_t (*run_modal)(HostPort* port, const int32_t* done);
    // UI thread: text input through the platform's input methods on (area: where the text goes,
    // in screen coordinates, for the input method's windows) or off. Typed text reaches the
    // running input dialog (toolkit/dialog/input_dialog.h).
    void (*text_input)(HostPort* port, int32_t on, const Rect* area);
    // UI thread: the main host window asks for the user's attention as the desktop lets a
    // program do (on: the window's urgency hint, which the window manager shows on its task bar
    // entry or title) or no longer (0). The host clears it itself once the user acts on the
    // window (a key, a tap, the focus).
    void (*attention)(HostPort* port, int32_t on);
};

// The show command that minimises the main host window.
inline constexpr int32_t HOST_SHOW_MINIMIZE = 6;
// States the window-state hook gets.
inline constexpr int32_t HOST_STATE_ACTIVE = 1;      // active or restored
inline constexpr int32_t HOST_STATE_BACKGROUND = 3;  // minimised, or another program in front

// What another program hands over (a second instance forwarding its request): a word of its
// own and a block of bytes, which live for the call only.
struct HostCopyData {
    uintptr_t word;
    uint32_t size;
    const void* data;
};

// Called on the UI thread as callback(window, sender, data) for each hand-over; its result is
// the answer the sender gets. window is the host window it arrived at (null: the main one).
using HostCopyDataCallback = intptr_t (*)(void* window, uintptr_t sender, const HostCopyData* data);

struct HostPort {
    const HostOps* ops;                 // the backend's constant table
    void* backend;                      // the backend's own record
    HostCopyDataCallback copy_data;     // start-up's handler of hand-overs, or null
};

// Stores the hand-over handler (null: none). Null port ignored.
void host_port_set_copy_data(HostPort* port, HostCopyDataCallback callback);
// UI thread, by the backends: hands a hand-over to the handler. Its answer; 0 without handler
// or port.
[[nodiscard]] intptr_t host_copy_data(HostPort* port, void* window, uintptr_t sender, const HostCopyData* data);
