// The host over SDL2: one window of the simulated phone screen's size (optionally zoomed by an
// integer factor for a desktop), showing the toolkit's 32-bit back buffer. It runs the UI thread's
// message loop: posted messages arrive as SDL user events (SDL_PushEvent is safe from any thread),
// mouse and keys are turned into pen and key messages, window timers run inside the loop on a
// clock that tests may steer, and whatever was invalidated is painted and presented once the
// event queue is drained. Headless runs use SDL_VIDEODRIVER=dummy (window surfaces still work).
// The window is made hidden and shows with its first frame, the whole screen painted at the
// first turn once the context is up: it is never seen empty (black) while the start goes on.
//
// Keys: letters 65-90, digits 48-57 (also from the keypad), Return 13, Backspace 8, Tab 9, Space
// 32, arrows 37-40, F1 112 (left soft key), F2 and Escape 113 (right soft key), F4 115, F11 122,
// '#' 35 (also Shift+3), '*' 42 (also Shift+8, as a desktop keyboard prints them); the system's
// remapping follows (toolkit/host/event_bridge.h). Alt held makes them system keys. The modifier
// is the first held of left Ctrl 32, right Ctrl 16, left Shift 2, right Shift 1, left Alt 8, right
// Alt 4. Pen: left, right and middle buttons; moves only while a
// button is held (a touch screen knows no hover); no double clicks.
//
// Scripted runs push SDL events (SDL_PushEvent): the loop handles them as the window's own.
// Scripts that drive the window from outside read the "ui" trace: a key the system does not use
// is traced ("key up N not used"), and a turn that handled events or presented a frame ends with
// "idle frame N" when the screen is at rest (nothing queued, ui_at_rest). After a key of their own
// that the system drops, that line says everything sent before was handled and is on the screen.
//
// Shut-down: sdl_host_close stops taking posts, then finishes every message still queued (each
// parameter block freed once).
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/host/host_port.h"

#include <cstdint>

struct SdlHost;
struct SDL_Window;

// Opens the window (title: UTF-8). Null when SDL's video or the window cannot be had (traced).
SdlHost* sdl_host_create(Size screen, int32_t zoom, const char* title);
// Closes (if not yet) and frees the window and the record; the UiContext must be gone first.
void sdl_host_free(SdlHost* host);
HostPort* sdl_host_port(SdlHost* host);
SDL_Window* sdl_host_window(SdlHost* host);

// UI thread: one turn of the loop: waits up to max_wait_ms (negative: until something happens)
// or until the next timer falls due (without an X connection, at most 100 ms; not at all while
// something waits to be painted, the first frame among it), handles every
// waiting event, delivers due timer expiries, then paints and presents the dirty area. False
// once a quit was seen. Without a timer running and nothing to handle, the thread sleeps.
bool sdl_host_turn(SdlHost* host, int32_t max_wait_ms);
// Turns until a quit is seen (message 18, the window closed).
void sdl_host_run(SdlHost* host);
// From now on every post is refused; the messages still queued are finished without delivery.
void sdl_host_close(SdlHost* host);

// The clock of the window timers, in milliseconds (SDL's ticks unless replaced; null restores).
using SdlHostClock = uint64_t (*)(void* user);
void sdl_host_set_clock(SdlHost* host, SdlHostClock clock, void* user);

// The screen turns: width and height swap, the window follows and the toolkit relays out.
[[nodiscard]] int32_t sdl_host_rotate(SdlHost* host);
// Any thread: queues a hand-over from another program (a copy of size bytes and the word) for
// the port's handler on the UI thread. TK_OK; TK_NOT_DONE once the host closed (or for null
// data); OUT_OF_MEMORY.
[[nodiscard]] int32_t sdl_host_post_copy_data(SdlHost* host, uintptr_t word, const void* data, uint32_t size);
// Paints and presents what is waiting, then writes the back buffer as a PNG file. TK_OK or
// TK_FAILED.
[[nodiscard]] int32_t sdl_host_screenshot(SdlHost* host, const char* path);
