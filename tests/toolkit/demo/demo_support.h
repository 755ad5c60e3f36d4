// What the toolkit demos share: their command line, the start and end of the SDL host with the
// memory pools and the user-interface context, and for their scripted sessions a person's keys,
// touches and drags as SDL events pushed into the host's queue (handled by the next turns of its
// loop, exactly like the window's own) and a wait for the file a test leaves when it has grabbed
// the screen.
//
//   DEMO [--screen WxH] [--zoom N] [--shot FILE] [--script] [--rotate] [--wait-for FILE]
//        [--steps DIR]   (the demos that write a picture per step)
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/host/sdl_host.h"
#include "toolkit/window/window.h"

#include <SDL.h>

#include <cstdint>
#include <string>

struct DemoOptions {
    Size screen{240, 320};
    int32_t zoom = 1;
    std::string shot;      // --shot: the back buffer's PNG at the end of --script
    std::string steps;     // --steps: a folder for a PNG per step
    bool script = false;   // --script: the demo's fixed session
    bool rotate = false;   // --rotate: the session ends turned
    std::string wait_for;  // --wait-for: stay up after the shot until this file exists
};

// Reads the command line into options (--steps only when with_steps); false, after a usage line
// on stderr naming program, for anything else or a bad screen or zoom.
bool demo_read_options(int argc, char** argv, const char* program, bool with_steps,
                       DemoOptions* options);
// The pools, the host window (title) and the context on it; a scripted run takes its timers from
// clock. Null, told on stderr, when something cannot be had (everything made is undone).
SdlHost* demo_start(const DemoOptions& options, const char* program, const char* title,
                    SdlHostClock clock);
// Fills dirty with the widget's background colour (a paint callback).
void demo_paint_fill(Widget* widget, Image* image, const Rect* dirty);
// The demo's window over the whole screen, following it when it turns, filled with colour, with
// the keys every demo has: F11 turns the screen, 'S' writes the shot of options (when there is
// one), the right soft key (F2 or Escape) ends the loop. Null when it cannot be made.
Window* demo_make_window(SdlHost* host, const DemoOptions& options, uint32_t colour);
// Closes the host, destroys window (may be null), the context, the host and the pools.
void demo_stop(SdlHost* host, Widget* window);
// After the shot: turns of the loop until the test's file exists (at most 20 s).
void demo_wait_for_grab(SdlHost* host, const DemoOptions& options);
// The end of a scripted session: the shot of options written (when there is one), then the loop
// turns until the test has grabbed the screen. False, told on stderr, when the shot cannot be
// written.
bool demo_shoot_and_wait(SdlHost* host, const DemoOptions& options, const char* program);

// A key pressed and released, with the modifier held.
void demo_push_key(SDL_Keycode key, Uint16 mod = 0);
// Text typed through SDL's text input (UTF-8, at most 31 bytes; longer is cut).
void demo_push_text(const char* utf8);
// The left button down and up at (x, y), window pixels.
void demo_push_touch(int32_t x, int32_t y);
// The left button down at (x0, y0), moves in steps to (x1, y1), and up there.
void demo_push_drag(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t steps);

// A scripted session's state: the steered clock its host reads, the step it is at, the checks
// that failed, and the folder that takes a picture per step (empty: none).
struct DemoScript {
    SdlHost* host = nullptr;
    const char* program = "";
    std::string steps;
    uint64_t clock_ms = 0;
    int32_t step = 0;
    int32_t failures = 0;
};

// n turns of the host's loop, the steered clock 50 ms on before each.
void demo_turns(DemoScript* script, int32_t n);
// A check of what the screen shows; a failure is told on stderr with the step and counted.
void demo_expect(DemoScript* script, bool ok, const char* what);
// Two turns, then the next step's picture into the steps folder ("NN-name.png").
void demo_step_done(DemoScript* script, const char* name);
