/*
 * Carries what the demo programs share: option parsing, start and stop of the host, the main
 * window with its command keys, and helpers for scripted sessions. A program reads its options,
 * calls demo_start, then demo_make_window, runs its session and ends with demo_stop. Scripted
 * input goes into SDL's event queue, so it takes the same path as a real key or touch and has no
 * effect until the host takes its next turns. The key commands reach the host and the shot path
 * through one static record that demo_make_window fills.
 */
#include "tests/toolkit/demo/demo_support.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/key_binding.h"

#include "base/text/string.h"

#include <cstdio>
#include <cstdlib>

#include <initializer_list>

#include <sys/stat.h>

namespace {

// Key codes as the host's key-down messages carry them, not SDL's: a script pushes SDLK_F11, the
// binding matches 122.
constexpr int32_t kKeyRotate = 122;   // F11
constexpr int32_t kKeyShot = 83;      // 'S'
constexpr int32_t kKeySoftRight = 3;  // the right soft key after the host's remapping
constexpr int32_t kRotate = 0x6001;   // the commands
constexpr int32_t kShot = 0x6002;
constexpr int32_t kQuit = 0x6003;

// What the commands act on (one demo window per process).
struct Commands {
    SdlHost* host;
    std::string shot;
};

// Handlers registered here get no pointer of their own, so on_command finds its host and path in
// this record.
Commands g_commands;

// Taking the parent's rectangle whole lets the window follow the screen when its sides are
// swapped.
int32_t layout_window(void*, const Rect* parent, Rect* rect)
{
    *rect = *parent;
    return 0;
}

// The commands, bound to keys on the window: they fire whichever widget has the focus.
int32_t on_command(Widget*, int32_t id, uintptr_t, int32_t*)
{
    // One handler serves the three commands and tells them apart by id. Without a --shot path the
    // picture command does nothing.
    if (id == kRotate)
        (void)sdl_host_rotate(g_commands.host);
    else if (id == kShot && !g_commands.shot.empty())
        (void)sdl_host_screenshot(g_commands.host, g_commands.shot.c_str());
    else if (id == kQuit)
        (void)ui_post_quit();
    return 0;
}

// The coordinates enter the event unchanged; no zoom is applied here.
void push_button(Uint32 type, int32_t x, int32_t y)
{
    SDL_Event e{};
    e.type = type;
    e.button.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    (void)SDL_PushEvent(&e);
}

}  // namespace

void demo_push_key(SDL_Keycode key, Uint16 mod)
{
    for (Uint32 type : {Uint32(SDL_KEYDOWN), Uint32(SDL_KEYUP)}) {
        SDL_Event e{};
        e.type = type;
        e.key.type = type;
        e.key.keysym.sym = key;
        e.key.keysym.mod = mod;
        (void)SDL_PushEvent(&e);
    }
}

// Sends the text event alone, without key events around it. Text that does not fit the event's
// fixed buffer is cut.
void demo_push_text(const char* utf8)
{
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // The event is zeroed: a cut text stays terminated.
    string_ncpy(e.text.text, utf8, sizeof e.text.text - 1);
    (void)SDL_PushEvent(&e);
}

void demo_push_touch(int32_t x, int32_t y)
{
    push_button(SDL_MOUSEBUTTONDOWN, x, y);
    push_button(SDL_MOUSEBUTTONUP, x, y);
}

void demo_push_drag(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t steps)
{
    push_button(SDL_MOUSEBUTTONDOWN, x0, y0);
    for (int32_t i = 1; i <= steps; ++i) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.type = SDL_MOUSEMOTION;
        e.motion.state = SDL_BUTTON_LMASK;
        // Multiplying before dividing keeps the integer steps even and ends exactly on the target:
        // from 10 to 50 in 4 steps gives 20, 30, 40, 50. With steps at 0 the loop is skipped, so
        // nothing divides by zero and the drag is a plain touch.
        e.motion.x = x0 + (x1 - x0) * i / steps;
        e.motion.y = y0 + (y1 - y0) * i / steps;
        (void)SDL_PushEvent(&e);
    }
    push_button(SDL_MOUSEBUTTONUP, x1, y1);
}

// Options not given keep the values the caller's struct came with. An option that lacks its value,
// or --steps where with_steps is false, falls through to the usage text and returns false.
bool demo_read_options(int argc, char** argv, const char* program, bool with_steps,
                       DemoOptions* options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool more = i + 1 < argc;
        if (arg == "--screen" && more &&
            std::sscanf(argv[i + 1], "%dx%d", &options->screen.width, &options->screen.height) ==
                2) {
            ++i;
        } else if (arg == "--zoom" && more) {
            // Text that is no number becomes 0 here and is refused by the range check after the
            // loop.
            options->zoom = std::atoi(argv[++i]);
        } else if (arg == "--shot" && more) {
            options->shot = argv[++i];
        } else if (arg == "--steps" && more && with_steps) {
            options->steps = argv[++i];
        } else if (arg == "--wait-for" && more) {
            options->wait_for = argv[++i];
        } else if (arg == "--script") {
            options->script = true;
        } else if (arg == "--rotate") {
            options->rotate = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--screen WxH] [--zoom N] [--shot FILE] [--script] [--rotate] "
                         "[--wait-for FILE]%s\n",
                         program, with_steps ? " [--steps DIR]" : "");
            return false;
        }
    }
    const Size& screen = options->screen;
    if (screen.width <= 0 || screen.height <= 0 || options->zoom < 1 || options->zoom > 8) {
        std::fprintf(stderr, "%s: bad screen or zoom\n", program);
        return false;
    }
    return true;
}

// Brings up the pools, the host and the context in that order; a failure undoes what was already
// up, in reverse, and returns null, so the caller must not call demo_stop then.
SdlHost* demo_start(const DemoOptions& options, const char* program, const char* title,
                    SdlHostClock clock)
{
    if (test_pools_up() != 0) {
        std::fprintf(stderr, "%s: no memory pools\n", program);
        return nullptr;
    }
    SdlHost* host = sdl_host_create(options.screen, options.zoom, title);
    if (!host) {
        std::fprintf(stderr, "%s: no window: %s\n", program, SDL_GetError());
        test_pools_down();
        return nullptr;
    }
    // A scripted session runs its timers on its own clock, from the start.
    if (options.script)
        sdl_host_set_clock(host, clock, nullptr);
    if (!ui_context_create(sdl_host_port(host))) {
        std::fprintf(stderr, "%s: no user-interface context\n", program);
        sdl_host_free(host);
        test_pools_down();
        return nullptr;
    }
    return host;
}

void demo_paint_fill(Widget* widget, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, widget->bg_color, dirty);
}

Window* demo_make_window(SdlHost* host, const DemoOptions& options, uint32_t colour)
{
    // Set before the keys are bound. A second call would point the commands of both windows at the
    // newer host and path.
    g_commands = Commands{host, options.shot};
    Rect all{0, 0, options.screen.width, options.screen.height};
    Window* window = ui_window_create(1, &all, 1, 0);
    if (!window)
        return nullptr;
    Widget* head = &window->widget;
    (void)ui_widget_set_bg_color(head, colour);
    (void)ui_widget_set_paint_callback(head, demo_paint_fill);
    (void)ui_widget_set_rect_callback(head, layout_window);
    struct {
        int32_t key;
        int32_t command;
    } const keys[] = {{kKeyRotate, kRotate}, {kKeyShot, kShot}, {kKeySoftRight, kQuit}};
    for (const auto& k : keys) {
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, k.key, head, k.command);
        (void)ui_register_handler(head, k.command, nullptr, on_command, 0);
    }
    return window;
}

// The context was created on the host's port, so the host is closed first but freed after the
// context; the pools go last. The window may be null when building it failed.
void demo_stop(SdlHost* host, Widget* window)
{
    sdl_host_close(host);
    if (window)
        (void)ui_widget_destroy(window);
    ui_context_destroy();
    sdl_host_free(host);
    test_pools_down();
}

void demo_wait_for_grab(SdlHost* host, const DemoOptions& options)
{
    struct stat st;
    const char* path = options.wait_for.c_str();
    // 400 turns of up to 50 ms make the limit of 20 s. Turning the host instead of sleeping keeps
    // the window served meanwhile.
    for (int i = 0; !options.wait_for.empty() && i < 400 && stat(path, &st) != 0; ++i)
        (void)sdl_host_turn(host, 50);
}

bool demo_shoot_and_wait(SdlHost* host, const DemoOptions& options, const char* program)
{
    if (!options.shot.empty() && sdl_host_screenshot(host, options.shot.c_str()) != TK_OK) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, options.shot.c_str());
        return false;
    }
    demo_wait_for_grab(host, options);
    return true;
}

void demo_turns(DemoScript* script, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // Two turns move the script's clock by 100 ms, however long they really take.
        script->clock_ms += 50;
        (void)sdl_host_turn(script->host, 0);
    }
}

// Counts a failure and lets the session go on. The step number rises in demo_step_done, so a check
// made before that call prints the number of the step last finished.
void demo_expect(DemoScript* script, bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: step %d: %s\n", script->program, script->step, what);
        ++script->failures;
    }
}

void demo_step_done(DemoScript* script, const char* name)
{
    demo_turns(script, 2);
    // Counted even when no pictures are wanted, so step numbers in messages are the same with and
    // without a directory.
    ++script->step;
    if (script->steps.empty())
        return;
    char file[64];
    // Step 3 named "menu" gives "/03-menu.png". With a two-digit step, names up to 55 characters
    // fit; a longer one would lose its extension.
    std::snprintf(file, sizeof file, "/%02d-%s.png", script->step, name);
    std::string path = script->steps + file;
    if (sdl_host_screenshot(script->host, path.c_str()) != TK_OK)
        demo_expect(script, false, "cannot write the step's picture");
}
