// The SDL host's record and what its files share: sdl_host.cpp (the host operations, the loop and
// its waits), sdl_input.cpp (SDL's keys and mouse buttons as the toolkit's key and pen messages)
// and sdl_paint.cpp (the dirty areas painted and copied to the SDL windows). Not for the toolkit's
// users: they see toolkit/host/sdl_host.h.
#pragma once

#include "toolkit/host/host_loop.h"
#include "toolkit/host/sdl_host.h"

#include "base/containers/list.h"
#include "base/thread/event.h"
#include "base/thread/lock.h"

#include <SDL.h>

#include <cstdint>

// A native window's own SDL window and what of it needs repainting.
struct SdlNative {
    SDL_Window* window;
    HostDirty dirty;
    Point place;          // where the window should lie (zoomed screen pixels)
    uint64_t shape_hash;  // of the last shape given to a shaped window; 0: none yet
};

struct SdlHost {
    HostPort port;        // ops = kSdlHostOps, backend = this record
    Size screen;          // the simulated screen
    int32_t zoom;         // integer scale of the window, 1 and up
    SDL_Window* window;
    uint32_t post_event;  // the registered user event type of posted messages; the next type is
                          // that of hand-overs
    VzLock* lock;         // guards accepting: posts come from any thread
    int32_t accepting;    // 1 until the host closes
    HostDirty dirty;      // the invalidated screen areas (UI thread)
    int32_t quit;         // a quit was seen (UI thread)
    HostTimerList timers; // running window timers (UI thread)
    List natives;         // SdlNative* (UI thread)
    SdlHostClock clock;
    void* clock_user;
    int32_t full_screen;  // the main window's full-screen state as the toolkit asked for it
    VzEvent wake;         // set for every event another thread queues
    int x_fd;             // the X connection, -1 when the video is not X11
    SDL_threadID ui_thread;
    bool recheck;         // woken by another thread's event that was not in the queue yet
    bool first_painted;   // the first frame (the whole screen) was painted, shown or not
    bool presented;       // the main window's first frame was presented: it shows from then on
    uint32_t rest_frames; // frames traced as the screen at rest (the "ui" trace only)
    bool shifted[SDL_NUM_SCANCODES];  // the key went down with Shift as the phone's '#' or '*'
    bool urgent;          // the main window asks for attention (its urgency hint is set)
};

// ---- Input (sdl_input.cpp) ----------------------------------------------------------------------

// A key down or up: the system's key code and modifier, delivered to the key target; a key the
// system does not know is traced ("key up N not used") and dropped.
void sdl_host_on_key(SdlHost* host, const SDL_KeyboardEvent& key);
// The left, right and middle buttons as pen downs and ups (the left one captures the mouse while
// down).
void sdl_host_on_button(SdlHost* host, const SDL_MouseButtonEvent& button);
// A pen message at (x, y) of an SDL window (zoomed pixels): to the native window it happened on
// (its own coordinates), else to the screen point.
void sdl_host_deliver_pen(SdlHost* host, Uint32 window_id, int32_t id, int32_t x, int32_t y);

// ---- Painting (sdl_paint.cpp) -------------------------------------------------------------------

// Paints the dirty areas: the screen's into the back buffer (the whole screen for the first
// frame, which shows the main window), each native window's into its own canvas, shaping a shaped
// one; then copies them to their windows. Whether anything was presented.
bool sdl_host_paint(SdlHost* host);
