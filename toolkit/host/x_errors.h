// X errors never end the program. Xlib's own handler prints an error and exits; a request that
// names a window another client (or the window manager) just destroyed is an everyday event on a
// desktop, not a reason to lose the downloads. The handler installed here traces the error (its
// text, the request and the resource) and carries on. Installed before SDL's video starts, so
// that SDL's own handler (it restores the display modes, then calls the one before it) ends in
// this one.
#pragma once

#include <cstdint>

// Installs the handler (once; later calls do nothing).
void host_catch_x_errors();
// X errors caught so far.
uint32_t host_x_error_count();

struct SDL_Window;
// The descriptor of the X connection behind an SDL window, -1 when SDL's video is not X11 (the
// dummy driver of headless runs).
int host_x_connection_fd(SDL_Window* window);
// Whether a window manager runs on the display of an X11 SDL window (it holds the screen's
// WM_Sn selection, as ICCCM has it); true for another video driver, whose minimise is its own.
// Without one nothing acts on a request to minimise: the window stays where it is.
bool host_x_window_manager_runs(SDL_Window* window);
// Sets (on) or clears the urgency hint of the SDL window's X window (its WM_HINTS): true when the
// window is an X window and the hint was written.
bool host_x_set_urgency(SDL_Window* window, bool on);
