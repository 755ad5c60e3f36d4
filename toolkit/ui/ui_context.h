// The user-interface context: the one record through which the toolkit's parts find each other
// (the handler registry, the window manager, the host port, the screen's back buffer). It is null
// until ui_context_create succeeds; every toolkit call that needs it fails (mostly with
// TK_NOT_DONE) while it is null.
//
// Start-up makes the host port, then the context on it, on the UI thread. Other threads only
// read the pointer (ui_post_msg).
#pragma once

#include "toolkit/host/host_port.h"
#include "toolkit/image/image.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/window/window_manager.h"

#include <cstdint>

struct AnimationList;
struct TextRenderer;
struct TimerTable;

// Called after the screen rotated, with its new size.
using UiScreenHook = void (*)(const Size* size);
// Called with HOST_STATE_ACTIVE or HOST_STATE_BACKGROUND when the main host window changes state.
using UiWindowStateHook = void (*)(int32_t state);

struct UiContext {
    HostPort* host;               // the platform's window system (not owned)
    HandlerRegistry* registry;    // handlers by widget and message id
    WindowManager* window_manager;
    Image* screen;                // the back buffer: blank, 32 bits, the screen's size; every
                                  // ordinary window's canvas is a view of it
    TimerTable* timers;           // widget timers by window timer id (toolkit/host/host_timers.h)
    TextRenderer* text_renderer;  // the one text renderer, installed as the current one
    AnimationList* animations;    // made by the first ui_anim_start_timer (toolkit/anim/)
    UiScreenHook screen_hook;     // the application's, or null
    UiWindowStateHook state_hook; // the application's, or null
    void* relayout_argument;      // handed to every rectangle callback (null)
    int32_t passing_notices;      // notices on screen that close by themselves (a box on a
                                  // timer): while one shows, the screen is not yet at rest
};

// When the context's text renderer is made.
enum UiTextStart : int32_t {
    UI_TEXT_NOW = 0,    // with the context
    UI_TEXT_LATER = 1,  // by ui_context_load_text, once a first frame without text is shown:
                        // the face probe and the face's loading take longer than the rest of
                        // the start
};

// Builds the context on host: registry, window manager, timer table, back buffer, the text
// renderer (installed as the current one, so that every font_* call draws with it; with
// UI_TEXT_LATER not yet, and until ui_context_load_text every text call answers TK_NOT_DONE),
// each step undone in reverse when a later one fails; then the main host window goes full
// screen. Null when a step fails (no face for Chinese text included), or when a context exists
// already.
UiContext* ui_context_create(HostPort* host, UiTextStart text = UI_TEXT_NOW);
// Makes the text renderer of a context built with UI_TEXT_LATER and installs it. TK_OK (also
// when it is there already); TK_NOT_DONE without a context; TK_FAILED when no face for Chinese
// text can be had (the context stays as it is).
[[nodiscard]] int32_t ui_context_load_text();
// Tears the context down in reverse (the widgets must be destroyed first).
void ui_context_destroy();
// The context, or null.
UiContext* ui_context();

// The back buffer, or null without a context.
Image* ui_get_screen_image();
// The screen's size; TK_NOT_DONE without a context.
[[nodiscard]] int32_t ui_get_screen_size(Size* out);

// Stores the hook called after a rotation; TK_NOT_DONE without a context.
[[nodiscard]] int32_t ui_set_orientation_hook(UiScreenHook hook);
// Stores the window-state hook; TK_NOT_DONE without a context.
[[nodiscard]] int32_t ui_set_window_state_hook(UiWindowStateHook hook);
// The host reports a state of the main host window: the hook gets it (nothing without one).
void ui_window_state_changed(int32_t state);
// A notice that closes by itself shows, and it went (each show is matched by one gone; nothing
// without a context).
void ui_passing_notice_shown();
void ui_passing_notice_gone();
// Whether the screen is at rest: no animation runs and no notice that closes by itself shows, so
// what is painted now stays until something comes (input, a post, a timer of the application).
bool ui_at_rest();
// One line of NUL-terminated text in rect (the image's coordinates), vertically centred and
// aligned by alignment (TEXT_ALIGN_*), in colour, in the font desc describes or, when desc is
// null, the toolkit's default font (key "song", size 12). The check box, progress bar, button
// and label draw their texts with it. TK_NOT_DONE for a null text or nothing drawn (no context,
// an empty text, a rect outside the image).
[[nodiscard]] int32_t ui_draw_text_default(const FontDesc* desc, Image* image, const Rect* rect, const char* text,
                             uint32_t colour, int32_t alignment);
// Width and height of the text on one line in the font desc describes (the default font when
// null). TK_NOT_DONE for a null or empty text or without a context.
[[nodiscard]] int32_t ui_measure_text_default(const FontDesc* desc, const char* text, Size* out);
// The toolkit's default font: key "song", size 12.
FontDesc ui_default_font();
// The argument handed to every rectangle callback in relayout (null).
void* ui_get_relayout_arg();
// The host saw the screen take a new size. A rotation (width and height swapped) resizes the back
// buffer, gives every window a new canvas over it, calls the screen hook with the new size,
// relays every window out within the new screen and invalidates it all (TK_OK); any other size
// changes nothing (TK_NOT_DONE).
[[nodiscard]] int32_t ui_screen_resized(Size size);
