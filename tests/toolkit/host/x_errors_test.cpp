// An X error on SDL's own display (an event sent to a window that does not exist, as when another
// client's window vanishes between a look-up and a request) is traced and counted, and the
// program goes on: Xlib's default handler would have ended it. Needs an X server; the ctest runs
// it under Xvfb, elsewhere it skips.
#include "toolkit/host/x_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Xlib's macros (None, Bool, Status...) come last.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

TEST(XErrors, ABadWindowIsTracedAndTheProgramGoesOn)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server (run under Xvfb by its ctest)";
    host_catch_x_errors();
    ASSERT_EQ(SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11"), SDL_TRUE);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("x errors", 0, 0, 40, 30, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE) << SDL_GetError();
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
    Display* display = info.info.x11.display;

    uint32_t before = host_x_error_count();
    // Ids of the top of the server's range belong to no client yet.
    for (::Window missing : {::Window(0x3ffffff0), ::Window(0x3ffffff1)}) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = missing;
        event.xclient.format = 32;
        XSendEvent(display, missing, False, NoEventMask, &event);
        XMapWindow(display, missing);
    }
    XSync(display, False);
    EXPECT_EQ(host_x_error_count(), before + 4);
    // The connection still answers.
    SDL_ShowWindow(window);
    XSync(display, False);
    EXPECT_EQ(host_x_error_count(), before + 4);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
