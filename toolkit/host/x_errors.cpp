/*
 * Sends Xlib's errors to a handler that counts and traces them, and reaches below SDL for what has
 * to be asked of X directly. The window functions share one test: SDL must supply the window's
 * system information and name X11, as only then is the x11 member of info valid. When it fails,
 * each gives its own neutral answer: false, -1 or true.
 */
#include "toolkit/host/x_errors.h"

#include "base/trace/trace.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<uint32_t> g_errors{0};
std::atomic<bool> g_installed{false};

int on_x_error(Display* display, XErrorEvent* error)
{
    g_errors.fetch_add(1);
    char text[128] = "?";
    XGetErrorText(display, error->error_code, text, sizeof text);
    KV_TRACE(TRACE_UI, "X error %s (code %u): request %u.%u on resource %lu, serial %lu",
             text, unsigned(error->error_code), unsigned(error->request_code),
             unsigned(error->minor_code), static_cast<unsigned long>(error->resourceid),
             static_cast<unsigned long>(error->serial));
    return 0;
}

}  // namespace

void host_catch_x_errors()
{
    // The exchange lets one caller through even when two race; a second install would displace a
    // handler set on top since.
    if (!g_installed.exchange(true))
        XSetErrorHandler(on_x_error);
}

uint32_t host_x_error_count()
{
    return g_errors.load();
}

bool host_x_set_urgency(SDL_Window* window, bool on)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return false;
    Display* display = info.info.x11.display;
    // XSetWMHints replaces the whole property, so the present hints are read and one bit changed.
    // Without any, the zeroed record's flags mark the other fields as unset.
    XWMHints* hints = XGetWMHints(display, info.info.x11.window);
    XWMHints fresh{};
    XWMHints* target = hints ? hints : &fresh;
    if (on)
        target->flags |= XUrgencyHint;
    else
        target->flags &= ~XUrgencyHint;
    XSetWMHints(display, info.info.x11.window, target);
    XFlush(display);
    // Only Xlib's record is freed; fresh lives on the stack.
    if (hints)
        XFree(hints);
    return true;
}

int host_x_connection_fd(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return -1;
    return ConnectionNumber(info.info.x11.display);
}

bool host_x_window_manager_runs(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return true;
    Display* display = info.info.x11.display;
    char name[32];
    std::snprintf(name, sizeof name, "WM_S%d", DefaultScreen(display));
    Atom selection = XInternAtom(display, name, False);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}
