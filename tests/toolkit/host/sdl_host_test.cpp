// The SDL host, headless (SDL's dummy video driver): the window shows with its first frame and
// then exactly the back buffer, keys and mouse buttons pushed as SDL events become the system's
// key and pen messages, window timers run on the host's steered clock, rotation resizes the
// window, the screenshot is the back buffer as a PNG file; under the "ui" trace a turn that did
// something ends with "idle frame N" once the screen is at rest.
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"
#include "tests/toolkit/support/surfaces.h"
#include "tests/base/support/trace_capture.h"

#include "toolkit/anim/animation.h"
#include "toolkit/dialog/input_dialog.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/host/sdl_host.h"
#include "toolkit/toolkit_status.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

uint64_t g_now = 0;
uint64_t steered(void*)
{
    return g_now;
}

int32_t log_key(Widget* target, int32_t id, uintptr_t param, int32_t*)
{
    const auto* key = reinterpret_cast<const KeyEvent*>(param);
    ui_log().push_back(name_of(target) + "." + std::to_string(id) + ":" + std::to_string(key->key) +
                       "/" + std::to_string(key->modifier));
    return 0;
}

int32_t log_plain(Widget* target, int32_t id, uintptr_t param, int32_t*)
{
    ui_log().push_back(name_of(target) + "." + std::to_string(id) + "=" + std::to_string(param));
    return 0;
}

class SdlHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ui_log().clear();
        g_now = 0;
        host = sdl_host_create(Size{24, 32}, 2, "test");
        ASSERT_NE(host, nullptr);
        sdl_host_set_clock(host, steered, nullptr);
        context = ui_context_create(sdl_host_port(host));
        ASSERT_NE(context, nullptr);
        Rect rect{0, 0, 24, 32};
        w = ui_window_create('w', &rect, 1, 0);
        ASSERT_NE(w, nullptr);
        (void)ui_widget_set_paint_callback(&w->widget, paint_own_colour);
        Rect inner{4, 4, 12, 12};
        p = ui_widget_create('p', &w->widget, &inner, 1, 0, WIDGET_PANEL);
        (void)ui_widget_set_paint_callback(p, paint_own_colour);
    }
    void TearDown() override
    {
        sdl_host_close(host);
        ui_context_destroy();
        sdl_host_free(host);
        ui_log().clear();
    }
    // Turns the loop until nothing is left to do.
    void settle()
    {
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(sdl_host_turn(host, 0));
    }
    std::string log()
    {
        std::string joined;
        for (const std::string& entry : ui_log())
            joined += (joined.empty() ? "" : " ") + entry;
        ui_log().clear();
        return joined;
    }
    SdlHost* host = nullptr;
    UiContext* context = nullptr;
    Window* w = nullptr;
    Widget* p = nullptr;
};

void push_key(Uint32 type, SDL_Keycode key, Uint16 mod, SDL_Scancode scan = SDL_SCANCODE_UNKNOWN)
{
    SDL_Event e{};
    e.type = type;
    e.key.type = type;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    e.key.keysym.scancode = scan;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
}

void push_button(Uint32 type, Uint8 button, int x, int y)
{
    SDL_Event e{};
    e.type = type;
    e.button.type = type;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
}

// Pixels of the host window (zoomed twice) that differ from the back buffer; -1 without a
// window surface of the zoomed size.
int differing_from_back_buffer(SdlHost* host)
{
    SDL_Surface* shown = SDL_GetWindowSurface(sdl_host_window(host));
    if (!shown || shown->w != 48 || shown->h != 64)
        return -1;
    const Surface* back = ui_get_screen_image()->surface;
    int differing = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 48; ++x) {
            Uint32 raw = 0;
            memcpy(&raw, static_cast<Uint8*>(shown->pixels) + y * shown->pitch + x * 4, 4);
            Uint8 r, g, b;
            SDL_GetRGB(raw, shown->format, &r, &g, &b);
            uint32_t want = 0;
            memcpy(&want, back->pixels + (y / 2) * back->stride + (x / 2) * 4, 4);
            if ((uint32_t(r) << 16 | uint32_t(g) << 8 | b) != (want & 0xFFFFFF))
                ++differing;
        }
    return differing;
}

TEST_F(SdlHostTest, TheWindowShowsTheBackBufferZoomed)
{
    settle();
    EXPECT_EQ(differing_from_back_buffer(host), 0);
    const Surface* back = ui_get_screen_image()->surface;
    uint32_t centre = 0;
    memcpy(&centre, back->pixels + 8 * back->stride + 8 * 4, 4);
    EXPECT_EQ(centre, own_colour('p'));
}

// The window is never seen before its first frame: hidden while the start goes on (the context
// and the first windows made), shown by the first turn with the painted screen.
TEST_F(SdlHostTest, TheWindowShowsWithItsFirstFrame)
{
    TraceCapture trace("ui");
    SDL_Window* window = sdl_host_window(host);
    EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN, 0u);
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN, 0u);
    ASSERT_TRUE(sdl_host_turn(host, 0));
    EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN, 0u);
    EXPECT_EQ(differing_from_back_buffer(host), 0);
    (void)ui_widget_invalidate(p);
    settle();
    std::string text = trace.text();
    size_t first = text.find("first frame presented");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("first frame presented", first + 1), std::string::npos) << text;
}

TEST_F(SdlHostTest, KeysAndButtonsBecomeTheSystemsMessages)
{
    for (int32_t id : {UI_MSG_HOST_KEY_DOWN, UI_MSG_KEY_UP})
        ASSERT_EQ(ui_register_handler(p, id, nullptr, log_key, 0), TK_OK);
    for (int32_t id : {UI_MSG_LEFT_DOWN, UI_MSG_LEFT_CLICK, UI_MSG_RIGHT_DOWN})
        ASSERT_EQ(ui_register_handler(p, id, nullptr, log_plain, 0), TK_OK);
    (void)ui_widget_set_focus(p);
    settle();
    (void)log();
    push_key(SDL_KEYDOWN, SDLK_F1, 0);  // left soft key: 266 with 13 when pressed, only then
    push_key(SDL_KEYUP, SDLK_F1, 0);
    push_key(SDL_KEYDOWN, SDLK_RETURN, 0);  // Enter: 14
    push_key(SDL_KEYUP, SDLK_RETURN, 0);
    push_key(SDL_KEYDOWN, SDLK_a, KMOD_LCTRL);
    push_key(SDL_KEYDOWN, SDLK_ESCAPE, KMOD_RSHIFT);  // right soft key
    push_key(SDL_KEYDOWN, SDLK_PAGEUP, 0);  // unknown to the system: dropped
    settle();
    EXPECT_EQ(log(), "p.266:13/0 p.266:14/0 p.257:14/0 p.266:65/32 p.266:3/1");

    // Window pixels are halved: (10, 10) is p's (1, 1).
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 10, 10);
    push_button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 12, 12);
    push_button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 2, 2);  // on the window, not p
    settle();
    std::string got = log();
    EXPECT_EQ(got.substr(0, 6), "p.513=");
    EXPECT_NE(got.find("p.527="), std::string::npos);
    EXPECT_EQ(got.find("p.516"), std::string::npos);

    // Alt+F4 (left Alt) closes the window: the system key path.
    push_key(SDL_KEYDOWN, SDLK_F4, KMOD_LALT);
    settle();
    EXPECT_FALSE(w->widget.shown);
}

// A desktop keyboard has no '#' and '*' keys of their own: Shift+3 and Shift+8 are they, their
// releases too when Shift goes up first; 3 and 8 without Shift stay digits.
TEST_F(SdlHostTest, ShiftedThreeAndEightAreThePhonesHashAndStar)
{
    for (int32_t id : {UI_MSG_HOST_KEY_DOWN, UI_MSG_KEY_UP})
        ASSERT_EQ(ui_register_handler(p, id, nullptr, log_key, 0), TK_OK);
    (void)ui_widget_set_focus(p);
    settle();
    (void)log();
    push_key(SDL_KEYDOWN, SDLK_3, KMOD_LSHIFT, SDL_SCANCODE_3);
    push_key(SDL_KEYUP, SDLK_3, 0, SDL_SCANCODE_3);  // Shift was let go first
    push_key(SDL_KEYDOWN, SDLK_8, KMOD_RSHIFT, SDL_SCANCODE_8);
    push_key(SDL_KEYUP, SDLK_8, KMOD_RSHIFT, SDL_SCANCODE_8);
    push_key(SDL_KEYDOWN, SDLK_3, 0, SDL_SCANCODE_3);
    push_key(SDL_KEYUP, SDLK_3, KMOD_LSHIFT, SDL_SCANCODE_3);  // Shift came after the press
    settle();
    EXPECT_EQ(log(), "p.266:35/0 p.257:35/0 p.266:42/0 p.257:42/0 p.266:51/0 p.257:51/2");
}

TEST_F(SdlHostTest, NativeWindowIsItsOwnSdlWindowAndTakesItsOwnPen)
{
    Rect rect{2, 2, 12, 8};
    Window* n = ui_window_create_native('n', &rect, 1, 0);
    ASSERT_NE(n, nullptr);
    (void)ui_widget_set_paint_callback(&n->widget, paint_own_colour);
    Rect inner_rect{5, 0, 10, 6};
    Widget* inner = ui_widget_create('i', &n->widget, &inner_rect, 1, 0, WIDGET_PANEL);
    (void)ui_widget_set_paint_callback(inner, paint_own_colour);
    ASSERT_EQ(ui_register_handler(inner, UI_MSG_LEFT_DOWN, nullptr, log_plain, 0), TK_OK);
    (void)ui_window_invalidate(n, nullptr);
    settle();
    Uint32 id = 0;
    for (Uint32 candidate = 1; candidate < 16 && id == 0; ++candidate) {
        SDL_Window* sw = SDL_GetWindowFromID(candidate);
        if (sw && sw != sdl_host_window(host))
            id = candidate;
    }
    ASSERT_NE(id, 0u);
    SDL_Surface* shown = SDL_GetWindowSurface(SDL_GetWindowFromID(id));
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->w, 20);  // zoomed like the main window
    auto colour_at = [&](int x, int y) {
        Uint32 raw = 0;
        memcpy(&raw, static_cast<Uint8*>(shown->pixels) + y * shown->pitch + x * 4, 4);
        Uint8 r, g, b;
        SDL_GetRGB(raw, shown->format, &r, &g, &b);
        return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    };
    EXPECT_EQ(colour_at(1, 1), own_colour('n'));
    EXPECT_EQ(colour_at(12, 2), own_colour('i'));
    // The main window's picture is not the native window's.
    uint32_t back = 0;
    memcpy(&back, ui_get_screen_image()->surface->pixels + 3 * ui_get_screen_image()->surface->stride + 3 * 4, 4);
    EXPECT_EQ(back, own_colour('w'));

    (void)log();
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = id;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = 14;  // native (7, 2): the inner panel
    e.button.y = 4;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    settle();
    EXPECT_EQ(log().substr(0, 6), "i.513=");
    ASSERT_EQ(ui_window_destroy(n), TK_OK);
    settle();
}

std::vector<int32_t> g_states;
void record_state(int32_t state)
{
    g_states.push_back(state);
}

TEST_F(SdlHostTest, WindowEventsOfTheMainWindowReachTheStateHook)
{
    g_states.clear();
    ASSERT_EQ(ui_set_window_state_hook(record_state), TK_OK);
    settle();
    g_states.clear();
    for (Uint8 kind : {Uint8(SDL_WINDOWEVENT_MINIMIZED), Uint8(SDL_WINDOWEVENT_RESTORED),
                       Uint8(SDL_WINDOWEVENT_FOCUS_GAINED)}) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.type = SDL_WINDOWEVENT;
        e.window.event = kind;
        e.window.windowID = SDL_GetWindowID(sdl_host_window(host));
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    settle();
    EXPECT_EQ(g_states, (std::vector<int32_t>{HOST_STATE_BACKGROUND, HOST_STATE_ACTIVE,
                                              HOST_STATE_ACTIVE}));
}

TEST_F(SdlHostTest, TimersRunOnTheSteeredClockAndQuitEndsTheLoop)
{
    ASSERT_EQ(ui_register_handler(p, UI_MSG_TIMER, nullptr, log_plain, 0), TK_OK);
    ASSERT_EQ(ui_start_timer(p, 77, 100), TK_OK);
    settle();
    EXPECT_EQ(log(), "");
    g_now = 100;
    settle();
    EXPECT_EQ(log(), "p.275=77");
    g_now = 1000;  // late: one expiry, not nine
    settle();
    EXPECT_EQ(log(), "p.275=77");
    ASSERT_EQ(ui_stop_timer(p, 77), TK_OK);
    g_now = 5000;
    settle();
    EXPECT_EQ(log(), "");
    ASSERT_EQ(ui_post_quit(), TK_OK);
    EXPECT_FALSE(sdl_host_turn(host, 0));
}

TEST_F(SdlHostTest, RotationResizesTheWindowAndTheScreenshotIsTheBackBuffer)
{
    settle();
    ASSERT_EQ(sdl_host_rotate(host), TK_OK);
    settle();
    int width = 0, height = 0;
    SDL_GetWindowSize(sdl_host_window(host), &width, &height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    Size screen{};
    ASSERT_EQ(ui_get_screen_size(&screen), TK_OK);
    EXPECT_EQ(screen.width, 32);

    std::string path = ::testing::TempDir() + "sdl_host_shot_" + std::to_string(getpid()) + ".png";
    ASSERT_EQ(sdl_host_screenshot(host, path.c_str()), TK_OK);
    // ImageMagick decodes the file: its pixels are the back buffer's.
    const Surface* back = ui_get_screen_image()->surface;
    std::string command = "convert " + path + " -depth 8 rgb:-";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string rgb;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        rgb.append(chunk, n);
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(rgb.size(), size_t(back->width * back->height * 3));
    int differing = 0;
    for (int y = 0; y < back->height; ++y)
        for (int x = 0; x < back->width; ++x) {
            const auto* px = reinterpret_cast<const uint8_t*>(rgb.data()) + (y * back->width + x) * 3;
            uint32_t got = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            if (got != (pixel_colour(back, x, y) & 0xFFFFFF))
                ++differing;
        }
    EXPECT_EQ(differing, 0);
    unlink(path.c_str());
}

}  // namespace

namespace {

std::vector<std::string> g_handed;

intptr_t take_hand_over(void* window, uintptr_t sender, const HostCopyData* data)
{
    g_handed.push_back(std::to_string(data->word) + ":" +
                       std::string(static_cast<const char*>(data->data), data->size) +
                       (window || sender ? "?" : ""));
    return 1;
}

// Hand-overs from another thread reach the port's handler on the UI thread, in order; once the
// host closed they are refused, and those still queued are freed (the sanitizer build checks).
TEST_F(SdlHostTest, HandOversFromAnotherThread)
{
    g_handed.clear();
    host_port_set_copy_data(sdl_host_port(host), take_hand_over);
    std::thread sender([this] {
        for (int i = 0; i < 3; ++i) {
            std::string text = "req" + std::to_string(i);
            EXPECT_EQ(sdl_host_post_copy_data(host, uintptr_t(i), text.data(), uint32_t(text.size())),
                      TK_OK);
        }
    });
    sender.join();
    settle();
    EXPECT_EQ(g_handed, (std::vector<std::string>{"0:req0", "1:req1", "2:req2"}));
    EXPECT_EQ(sdl_host_post_copy_data(host, 9, "left", 4), TK_OK);
    sdl_host_close(host);
    EXPECT_EQ(sdl_host_post_copy_data(host, 9, "late", 4), TK_NOT_DONE);
    EXPECT_EQ(g_handed.size(), 3u);
    EXPECT_EQ(sdl_host_post_copy_data(host, 9, nullptr, 4), TK_NOT_DONE);
}

// The input dialog on the SDL host: the nested loop takes SDL's text input (an input method's
// composition shown, its committed text taken) and keys, keeps timers and posts running, and
// text input is on exactly while the dialog is open.
TEST_F(SdlHostTest, InputDialogTakesTextInputInItsNestedLoop)
{
    static std::string result;
    static int32_t answer = -1;
    static bool input_on = false;
    static std::string composing;
    result.clear();
    answer = -1;
    EXPECT_FALSE(SDL_IsTextInputActive());
    ASSERT_EQ(ui_register_handler(p, UI_MSG_TIMER, nullptr, log_plain, 0), TK_OK);
    ASSERT_EQ(ui_register_handler(p, 0x6300, nullptr,
                                  [](Widget*, int32_t, uintptr_t, int32_t*) {
                                      char buffer[16] = "x";
                                      int32_t length = 1;
                                      answer = input_dialog_show(buffer, &length, "Name",
                                                                 INPUT_TYPE_PLAIN, 15);
                                      result.assign(buffer, size_t(length));
                                      return 0;
                                  },
                                  0),
              TK_OK);
    ASSERT_EQ(ui_register_handler(p, 0x6301, nullptr,
                                  [](Widget*, int32_t, uintptr_t, int32_t*) {
                                      input_on = SDL_IsTextInputActive();
                                      char out[32];
                                      composing = input_dialog_field_utf8(out, sizeof out) ? out : "?";
                                      return 0;
                                  },
                                  0),
              TK_OK);
    ASSERT_EQ(ui_start_timer(p, 5, 100), TK_OK);
    g_now = 150;  // due as soon as the dialog's loop turns
    ASSERT_EQ(ui_post_msg(ui_msg_create(p, 0x6300, 0, nullptr)), TK_OK);
    push_key(SDL_KEYDOWN, SDLK_BACKSPACE, 0);  // the "x" goes
    SDL_Event edit{};
    edit.type = SDL_TEXTEDITING;
    std::strcpy(edit.edit.text, "xia");
    ASSERT_EQ(SDL_PushEvent(&edit), 1);
    SDL_Event typed{};
    typed.type = SDL_TEXTINPUT;
    std::strcpy(typed.text.text, "ab\xE4\xB8\x8B");  // "ab下"
    ASSERT_EQ(SDL_PushEvent(&typed), 1);
    ASSERT_EQ(ui_post_msg(ui_msg_create(p, 0x6301, 0, nullptr)), TK_OK);
    push_key(SDL_KEYDOWN, SDLK_F1, 0);  // OK
    push_key(SDL_KEYUP, SDLK_F1, 0);    // reported no more: nothing under the dialog acts
    settle();
    EXPECT_EQ(answer, INPUT_DIALOG_OK);
    EXPECT_EQ(result, "ab\xCF\xC2");  // GBK
    EXPECT_TRUE(input_on);
    EXPECT_EQ(composing, "ab\xE4\xB8\x8B");
    EXPECT_FALSE(SDL_IsTextInputActive());
    EXPECT_EQ(log(), "p.275=5");
    EXPECT_FALSE(input_dialog_running());
}

// What a script driving the program waits on: a key the system does not use is traced, and after
// it the line of the screen at rest; none while an animation runs or a box that goes by itself
// shows, nor for turns that did nothing.
TEST_F(SdlHostTest, TheScreenAtRestIsTracedAfterTheInputWasHandled)
{
    TraceCapture trace("ui");
    settle();
    // Lines of the text that mention what.
    auto count = [&](const char* what) {
        std::string text = trace.text();
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    int rest = count("idle frame");
    EXPECT_GE(rest, 1);  // the first frame
    settle();
    EXPECT_EQ(count("idle frame"), rest);

    push_key(SDL_KEYDOWN, SDLK_PAUSE, 0);
    push_key(SDL_KEYUP, SDLK_PAUSE, 0);
    settle();
    std::string text = trace.text();
    size_t mark = text.find("key up " + std::to_string(SDLK_PAUSE) + " not used");
    ASSERT_NE(mark, std::string::npos) << text;
    EXPECT_NE(text.find("idle frame", mark), std::string::npos) << text;
    rest = count("idle frame");

    // A box that goes by itself: its frames are not the rest; the frame after it went is.
    ui_passing_notice_shown();
    (void)ui_widget_invalidate(p);
    settle();
    EXPECT_EQ(count("idle frame"), rest);
    ui_passing_notice_gone();
    (void)ui_widget_invalidate(p);
    settle();
    EXPECT_EQ(count("idle frame"), ++rest);

    // A slide of 200 ms: three steps on the steered clock, the line after the last.
    ASSERT_EQ(ui_anim_start_timer(&w->widget, 9), TK_OK);
    Animation* slide = ui_anim_create(p, 200, 4, 4, 8, 8, 255, 10, 4, 8, 8, 255);
    ASSERT_NE(slide, nullptr);
    ui_anim_start(slide);
    for (int step = 1; step <= 3; ++step) {
        EXPECT_EQ(count("idle frame"), rest) << "step " << step;
        g_now += ANIM_STEP_MS;
        settle();
    }
    EXPECT_FALSE(ui_anim_is_active(slide));
    EXPECT_EQ(p->x, 10);
    EXPECT_EQ(count("idle frame"), rest + 1);
}

}  // namespace
