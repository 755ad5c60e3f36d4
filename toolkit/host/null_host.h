// The null host: a host without any window system, for tests and headless runs. Posted messages
// wait in a queue (any thread may post) until the UI thread pumps them; pen and key input is
// scripted by the caller; invalidated areas are gathered into one dirty rectangle that the
// caller takes. Nothing is painted or shown: the caller paints windows when it wants pixels.
//
// Input: the window manager's choice of a target is reduced to what a single window needs: a pen
// event goes to the capture widget when there is one (its point converted from the window's
// coordinates), else to the window; a key event goes to the window. Delivery then routes them as
// every host does (toolkit/host/event_bridge.h).
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/host/host_port.h"
#include "toolkit/window/window.h"

#include <cstdint>

struct NullHost;

// A host for a screen of the given size; null when memory is short.
NullHost* null_host_create(Size screen);
// Closes the queue (null_host_close) and frees the host. The context made on its port must be
// gone first.
void null_host_free(NullHost* host);
HostPort* null_host_port(NullHost* host);

// UI thread: delivers queued messages in order, also those queued meanwhile, until the queue is
// empty or a quit message was delivered. How many were delivered.
int32_t null_host_pump(NullHost* host);
// Messages waiting in the queue.
[[nodiscard]] uint32_t null_host_queued(NullHost* host);
// Posts beyond this many waiting messages are refused (no limit at first).
void null_host_set_limit(NullHost* host, uint32_t limit);
// From now on every post is refused; the messages still queued are finished without delivery.
void null_host_close(NullHost* host);
// Whether a quit message was delivered.
bool null_host_quit_seen(NullHost* host);

// The union of the screen areas invalidated since the last call (empty when none); clears it.
Rect null_host_take_dirty(NullHost* host);

// Scripted input on the UI thread, delivered at once. A pen message (512-529) at (x, y) in the
// window's coordinates; a disabled window takes none. Without a window, (x, y) is a screen point
// and the window manager chooses the target as for real input.
[[nodiscard]] int32_t null_host_pen(NullHost* host, Window* window, int32_t id, int32_t x, int32_t y,
                      int32_t modifier);
// A key message (256, 257, 266) to the window; without one, to the window manager's key target.
[[nodiscard]] int32_t null_host_key(NullHost* host, Window* window, int32_t id, int32_t key, int32_t modifier);

// Timers run on a steerable clock that starts at 0: advancing it delivers the expiry (message
// 275) of every timer that fell due, earliest first, once each. How many expired.
int32_t null_host_advance(NullHost* host, uint32_t ms);
// Whether window timer id runs.
bool null_host_timer_running(NullHost* host, uint32_t id);
// The screen turns: width and height swap and the toolkit follows (ui_screen_resized).
[[nodiscard]] int32_t null_host_rotate(NullHost* host);

// A native window's host window as the null host keeps it: its screen rectangle, whether it is
// shown, and the area invalidated on it since the last call (cleared).
struct NullHostWindow {
    Rect rect;
    int32_t shown;
    Rect dirty;
};
NullHostWindow null_host_window_state(void* handle);
// The last show command the main host window got (0: none).
[[nodiscard]] int32_t null_host_show_command(NullHost* host);
// The main host window's last full-screen state: 1 on, 0 off, -1 never set.
[[nodiscard]] int32_t null_host_full_screen(NullHost* host);
// Whether the main host window asks for attention (the last request: 1 on, 0 off or none).
[[nodiscard]] int32_t null_host_attention(NullHost* host);

// A hand-over from another program, delivered at once to the port's handler (UI thread). Its
// answer (0 without handler).
[[nodiscard]] intptr_t null_host_copy_data(NullHost* host, uintptr_t word, const void* data, uint32_t size);

// The scripted user of modal dialogs (toolkit/dialog/input_dialog.h). Each dialog that opens
// takes the oldest answer: while it is open the queued posts are delivered and the clock
// advances by open_ms (timers fire); then, unless text is null, the field is emptied with
// Backspace and text typed into it (as the host's text input would, through the field's
// filter); then the left soft key (ok) or the right soft key is pressed. A dialog that opens
// without an answer waiting cannot run (it answers as cancelled).
struct NullHostAnswer {
    int32_t ok;        // 1: OK, 0: Cancel
    const char* text;  // UTF-8 typed into the emptied field; null: the field is left as it is
    uint32_t open_ms;  // how long the dialog stays open on the steerable clock
};
// Queues a copy of the answer. TK_OK, OUT_OF_MEMORY.
[[nodiscard]] int32_t null_host_push_answer(NullHost* host, const NullHostAnswer* answer);
// Answers not taken yet.
[[nodiscard]] int32_t null_host_answers_left(NullHost* host);
// Whether text input is on, and where the text goes (screen coordinates).
bool null_host_text_input(NullHost* host, Rect* area);
