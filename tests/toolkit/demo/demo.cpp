// The toolkit demo: a 240x320 phone screen on the SDL host with a title bar, three buttons that
// take the focus (Tab, Shift+Tab) and light up when touched, a progress bar driven by a window
// timer, a bar filled by messages a second thread posts, rotation on F11, a PNG of the back buffer
// on 'S' and an exit on the right soft key (F2 or Escape).
//
//   toolkit_demo [--screen WxH] [--zoom N] [--shot FILE] [--script] [--rotate] [--wait-for FILE]
//
// --script plays a fixed session (keys, a touch, eight timer ticks on a steered clock, ten posts)
// and then writes --shot and ends; with --rotate the session ends rotated; with --wait-for it
// stays up after the shot until FILE exists (at most 20 s), so that a test can grab the screen.
#include "tests/toolkit/demo/demo_support.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/host/sdl_host.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int32_t kPosted = 0x6000;  // a message from the worker thread
constexpr int32_t kTickTimer = 1;    // the progress timer's id
constexpr int32_t kPosts = 10;       // messages the worker posts

struct Demo {
    SdlHost* host;
    Window* window;
    Widget* title;
    Widget* buttons[3];
    int32_t lit[3];
    Widget* progress;
    Widget* posted_bar;
    int32_t ticks;
    int32_t posts;
    std::string shot;
    uint64_t clock_ms;
};

Demo g_demo;

// ---- Layout: every widget follows the screen through its rectangle callback -----------------------

int32_t width_of(const Rect* parent)
{
    return parent->right - parent->left;
}

int32_t layout_title(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{0, 0, width_of(parent), 24};
    return 0;
}

int32_t layout_button(Widget* button, const Rect* parent, Rect* rect)
{
    int32_t index = int32_t(reinterpret_cast<uintptr_t>(button->user_data));
    int32_t third = width_of(parent) / 3;
    *rect = Rect{index * third + 8, 40, (index + 1) * third - 8, 80};
    return 0;
}

int32_t layout_bar(int32_t top, const Rect* parent, Rect* rect)
{
    *rect = Rect{8, top, width_of(parent) - 8, top + 16};
    return 0;
}

// The buttons and bars tell their rectangle callbacks apart by the widget, which the callback
// does not get: each has its own.
int32_t layout_button0(void*, const Rect* p, Rect* r)
{
    return layout_button(g_demo.buttons[0], p, r);
}
int32_t layout_button1(void*, const Rect* p, Rect* r)
{
    return layout_button(g_demo.buttons[1], p, r);
}
int32_t layout_button2(void*, const Rect* p, Rect* r)
{
    return layout_button(g_demo.buttons[2], p, r);
}
int32_t layout_progress(void*, const Rect* p, Rect* r)
{
    return layout_bar(96, p, r);
}
int32_t layout_posted(void*, const Rect* p, Rect* r)
{
    return layout_bar(124, p, r);
}

// ---- Painting -----------------------------------------------------------------------------------

void frame(Image* image, const Rect* r, int32_t width, uint32_t colour)
{
    Rect edges[4] = {{r->left, r->top, r->right, r->top + width},
                     {r->left, r->bottom - width, r->right, r->bottom},
                     {r->left, r->top, r->left + width, r->bottom},
                     {r->right - width, r->top, r->right, r->bottom}};
    for (const Rect& e : edges)
        (void)gfx_fill_rect(image, colour, &e);
}

void paint_button(Widget* widget, Image* image, const Rect*)
{
    int32_t index = int32_t(reinterpret_cast<uintptr_t>(widget->user_data));
    Rect all{0, 0, widget->width, widget->height};
    (void)gfx_fill_rect(image, g_demo.lit[index] ? 0xff40b040 : 0xffc8c8c8, &all);
    frame(image, &all, widget->focused ? 3 : 1, widget->focused ? 0xffe08020 : 0xff606060);
}

void paint_bar(Widget* widget, Image* image, const Rect*)
{
    int32_t done = widget == g_demo.progress ? g_demo.ticks % 21 : g_demo.posts;
    int32_t whole = widget == g_demo.progress ? 20 : kPosts;
    Rect all{0, 0, widget->width, widget->height};
    Rect filled{1, 1, 1 + (widget->width - 2) * done / whole, widget->height - 1};
    (void)gfx_fill_rect(image, 0xffffffff, &all);
    frame(image, &all, 1, 0xff303030);
    (void)gfx_fill_rect(image, widget == g_demo.progress ? 0xff2060d0 : 0xffd04060, &filled);
}

// ---- Handlers -----------------------------------------------------------------------------------

int32_t on_click(Widget* button, int32_t, uintptr_t, int32_t*)
{
    int32_t index = int32_t(reinterpret_cast<uintptr_t>(button->user_data));
    g_demo.lit[index] = !g_demo.lit[index];
    (void)ui_widget_invalidate(button);
    return 0;
}

int32_t on_tick(Widget*, int32_t, uintptr_t, int32_t*)
{
    ++g_demo.ticks;
    (void)ui_widget_invalidate(g_demo.progress);
    return 0;
}

int32_t on_posted(Widget*, int32_t, uintptr_t, int32_t*)
{
    ++g_demo.posts;
    (void)ui_widget_invalidate(g_demo.posted_bar);
    return 0;
}

Widget* make_panel(int32_t id, Widget* parent, uint32_t colour, WidgetPaint paint,
                   WidgetRectCallback layout)
{
    Rect none{0, 0, 1, 1};
    Widget* w = ui_widget_create(id, parent, &none, 1, 0, WIDGET_PANEL);
    if (!w)
        return nullptr;
    (void)ui_widget_set_bg_color(w, colour);
    (void)ui_widget_set_paint_callback(w, paint);
    (void)ui_widget_set_rect_callback(w, layout);
    return w;
}

bool build(const DemoOptions& options)
{
    Rect all{0, 0, options.screen.width, options.screen.height};
    Window* window = demo_make_window(g_demo.host, options, 0xffe7e7e7);
    if (!window)
        return false;
    g_demo.window = window;
    Widget* head = &window->widget;
    g_demo.title = make_panel(2, head, 0xff2050a0, demo_paint_fill, layout_title);
    (void)ui_widget_set_focusable(g_demo.title, 0);
    WidgetRectCallback layouts[3] = {layout_button0, layout_button1, layout_button2};
    for (int32_t i = 0; i < 3; ++i) {
        Widget* b = make_panel(10 + i, head, 0, paint_button, nullptr);
        if (!b)
            return false;
        (void)ui_widget_set_user_data(b, reinterpret_cast<void*>(uintptr_t(i)));
        g_demo.buttons[i] = b;
        (void)ui_widget_set_rect_callback(b, layouts[i]);
        (void)ui_register_handler(b, UI_MSG_LEFT_CLICK, nullptr, on_click, 0);
    }
    g_demo.progress = make_panel(20, head, 0, paint_bar, layout_progress);
    g_demo.posted_bar = make_panel(21, head, 0, paint_bar, layout_posted);
    for (Widget* bar : {g_demo.progress, g_demo.posted_bar})
        (void)ui_widget_set_focusable(bar, 0);
    (void)ui_register_handler(head, UI_MSG_TIMER, nullptr, on_tick, 0);
    (void)ui_register_handler(head, kPosted, nullptr, on_posted, 0);
    // Every widget has its first rectangle from its callback.
    (void)ui_window_relayout(window, nullptr, &all);
    return ui_start_timer(head, kTickTimer, 100) == TK_OK;
}

void post_from_worker()
{
    for (int32_t i = 0; i < kPosts; ++i) {
        uintptr_t block = ui_payload_triple(uintptr_t(i), 0, 0);
        UiMessage* msg =
            block ? ui_msg_create(&g_demo.window->widget, kPosted, block, ui_payload_free)
                  : nullptr;
        if (msg)
            (void)ui_post_msg(msg);
        else if (block)
            ui_payload_free(block, 0);
    }
}

uint64_t steered(void*)
{
    return g_demo.clock_ms;
}

// The fixed session of --script.
int script(const DemoOptions& options)
{
    int32_t zoom = options.zoom;
    SdlHost* host = g_demo.host;
    std::thread worker(post_from_worker);
    for (int i = 0; i < 4; ++i)
        (void)sdl_host_turn(host, 0);
    demo_push_key(SDLK_TAB, 0);            // the first button
    demo_push_key(SDLK_TAB, 0);            // the second
    demo_push_key(SDLK_TAB, KMOD_LSHIFT);  // back to the first
    Widget* third = g_demo.buttons[2];     // touch the third: lit and focused
    demo_push_touch((third->x + 5) * zoom, (third->y + 5) * zoom);
    for (int i = 0; i < 8; ++i) {
        g_demo.clock_ms += 100;
        (void)sdl_host_turn(host, 0);
    }
    worker.join();
    // The posts are in the queue by now; turns deliver them.
    for (int i = 0; i < 200 && g_demo.posts < kPosts; ++i)
        (void)sdl_host_turn(host, 10);
    if (options.rotate) {
        demo_push_key(SDLK_F11, 0);
        for (int i = 0; i < 4; ++i)
            (void)sdl_host_turn(host, 0);
    }
    for (int i = 0; i < 4; ++i)
        (void)sdl_host_turn(host, 0);
    if (!g_demo.shot.empty() && sdl_host_screenshot(host, g_demo.shot.c_str()) != TK_OK) {
        std::fprintf(stderr, "toolkit_demo: cannot write %s\n", g_demo.shot.c_str());
        return 1;
    }
    if (g_demo.posts != kPosts || g_demo.ticks != 8) {
        std::fprintf(stderr, "toolkit_demo: %d posts, %d ticks\n", g_demo.posts, g_demo.ticks);
        return 1;
    }
    // Stay on screen until the test has grabbed it.
    demo_wait_for_grab(host, options);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    DemoOptions options;
    if (!demo_read_options(argc, argv, "toolkit_demo", false, &options))
        return 2;
    g_demo.shot = options.shot;
    g_demo.host = demo_start(options, "toolkit_demo", "Korvane toolkit demo", steered);
    if (!g_demo.host)
        return 1;
    int rc = 1;
    if (build(options)) {
        if (options.script) {
            rc = script(options);
        } else {
            std::thread worker(post_from_worker);
            sdl_host_run(g_demo.host);
            worker.join();
            rc = 0;
        }
    }
    demo_stop(g_demo.host, g_demo.window ? &g_demo.window->widget : nullptr);
    return rc;
}
