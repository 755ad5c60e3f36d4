// The controls demo: a 240x320 phone screen on the SDL host with one of each simple control and
// real text (a title, two buttons, a check box, a progress bar, a label whose long text scrolls
// while it has the focus, a plain and a masked edit box, a picture drawn here with its caption)
// and a soft-key bar. The left soft key (F1) opens a numbered menu with a sub-menu above the bar;
// a touch on an edit box opens the input dialog (typed text through SDL's text input and the
// input method). F11 turns the screen, 'S' writes a PNG of the back buffer, the right soft key
// (F2 or Escape) ends when no menu or dialog takes it.
//
//   toolkit_controls_demo [--screen WxH] [--zoom N] [--shot FILE] [--steps DIR] [--script]
//                         [--rotate] [--wait-for FILE]
//
// --script plays a fixed session and checks what it did: a touch on the check box and on the
// label (the marquee rests, then runs six steps on the steered clock), the menu and its sub-menu opened
// (picture "menu" in --steps), an item chosen, the digit 3 in the menu again (the bar to 100 %),
// the plain edit box edited in the dialog with text typed through SDL's text input (picture
// "dialog", taken inside the dialog's own loop), OK. Then it writes --shot and ends (1 when a
// check failed); with --rotate the session ends turned; with --wait-for it stays up after the
// shot until FILE exists (at most 20 s).
#include "tests/toolkit/demo/demo_support.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/menu/menu.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Texts (GBK).
constexpr char kTitle[] = "\xBF\xD8\xBC\xFE Controls";                          // 控件
constexpr char kOk[] = "\xC8\xB7\xB6\xA8";                                     // 确定
constexpr char kCancel[] = "\xC8\xA1\xCF\xFB";                                 // 取消
constexpr char kAutoStart[] = "\xD7\xD4\xB6\xAF\xBF\xAA\xCA\xBC\xCF\xC2\xD4\xD8";  // 自动开始下载
constexpr char kMarquee[] =
    "\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xA3\xBA korvane-setup-2.0.0-linux-x86_64.tar.gz (12.5 MB)";  // 正在下载：
constexpr char kFolder[] = "/sdcard/Korvane";
constexpr char kSecret[] = "secret";
constexpr char kPrompt[] = "\xC7\xEB\xCA\xE4\xC8\xEB\xB1\xA3\xB4\xE6\xC4\xBF\xC2\xBC";  // 请输入保存目录
constexpr char kPicture[] = "\xCD\xBC\xC6\xAC Image";                            // 图片
constexpr char kMenu[] = "\xB2\xCB\xB5\xA5";                                     // 菜单
constexpr char kQuit[] = "\xCD\xCB\xB3\xF6";                                     // 退出
constexpr char kNewTask[] = "\xD0\xC2\xBD\xA8\xC8\xCE\xCE\xF1";                  // 新建任务
constexpr char kStartAll[] = "\xC8\xAB\xB2\xBF\xBF\xAA\xCA\xBC";                 // 全部开始
constexpr char kNow[] = "\xC1\xA2\xBC\xB4";                                      // 立即
constexpr char kLater[] = "\xC9\xD4\xBA\xF3";                                    // 稍后
constexpr char kFull[] = "\xBD\xF8\xB6\xC8 100%";                                // 进度
constexpr char kAbout[] = "\xB9\xD8\xD3\xDA";                                    // 关于

constexpr int32_t kKeySoftLeft = 13;   // the left soft key after the host's remapping
constexpr int32_t kOpenMenu = 0x6101;  // the page's commands
constexpr int32_t kShotDialog = 0x6102;
constexpr int32_t kBarHeight = 24;     // the soft-key bar

struct Controls {
    SdlHost* host;
    Window* window;
    std::string steps;
    uint64_t clock_ms;
    Widget* title;
    Widget* ok;
    Widget* cancel;
    Widget* check;
    Widget* progress;
    Widget* marquee;
    Widget* folder;
    Widget* secret;
    Widget* picture;
    Widget* caption;
    Widget* bar;
    Image* image;
    Menu* menu;
    int32_t chosen;  // menu actions run
    int32_t dialogs; // dialogs answered with OK
    bool shot_in_dialog;
};

Controls g_controls;

// ---- The scripted session's helpers -------------------------------------------------------------

uint64_t steered(void*)
{
    return g_controls.clock_ms;
}

void turns(int n)
{
    for (int i = 0; i < n; ++i)
        (void)sdl_host_turn(g_controls.host, 0);
}

// The steered clock advances by ms and the loop turns.
void tick(uint32_t ms)
{
    g_controls.clock_ms += ms;
    (void)sdl_host_turn(g_controls.host, 0);
}

void touch(const Widget* widget)
{
    Rect r{};
    if (ui_widget_screen_rect(widget, &r) == TK_OK)
        demo_push_touch((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// The picture of a step (what waits to be painted painted first) as DIR/name.png.
bool step_shot(const char* name)
{
    if (g_controls.steps.empty())
        return true;
    std::string path = g_controls.steps + "/" + name + ".png";
    if (sdl_host_screenshot(g_controls.host, path.c_str()) != TK_OK) {
        std::fprintf(stderr, "toolkit_controls_demo: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// ---- Layout -------------------------------------------------------------------------------------

int32_t width_of(const Rect* parent)
{
    return parent->right - parent->left;
}

bool landscape(const Rect* parent)
{
    return width_of(parent) > parent->bottom - parent->top;
}

// Rows from the top, each the width of the screen less a margin of 10 (turned: less the column
// of the picture on the right).
Rect row(const Rect* parent, int32_t top, int32_t height)
{
    return Rect{10, top, width_of(parent) - (landscape(parent) ? 70 : 10), top + height};
}

int32_t layout_title(void*, const Rect* p, Rect* r)
{
    *r = Rect{0, 0, width_of(p), 24};
    return 0;
}
int32_t layout_ok(void*, const Rect*, Rect* r)
{
    *r = Rect{10, 32, 80, 56};
    return 0;
}
int32_t layout_cancel(void*, const Rect*, Rect* r)
{
    *r = Rect{90, 32, 160, 56};
    return 0;
}
int32_t layout_check(void*, const Rect* p, Rect* r) { *r = row(p, 64, 16); return 0; }
int32_t layout_progress(void*, const Rect* p, Rect* r) { *r = row(p, 88, 16); return 0; }
int32_t layout_marquee(void*, const Rect* p, Rect* r) { *r = row(p, 112, 20); return 0; }
int32_t layout_folder(void*, const Rect* p, Rect* r) { *r = row(p, 140, 22); return 0; }
int32_t layout_secret(void*, const Rect* p, Rect* r) { *r = row(p, 170, 22); return 0; }
// The picture below the rows with its caption to its right, or, turned, in a column on the right
// with the caption under it.
int32_t layout_picture(void*, const Rect* p, Rect* r)
{
    int32_t w = width_of(p);
    *r = landscape(p) ? Rect{w - 58, 64, w - 10, 112} : Rect{10, 200, 58, 248};
    return 0;
}
int32_t layout_caption(void*, const Rect* p, Rect* r)
{
    int32_t w = width_of(p);
    *r = landscape(p) ? Rect{w - 62, 116, w - 4, 136} : Rect{66, 214, w - 10, 234};
    return 0;
}
int32_t layout_bar(void*, const Rect* p, Rect* r)
{
    *r = Rect{0, p->bottom - p->top - kBarHeight, width_of(p), p->bottom - p->top};
    return 0;
}

// The menu opens above the bar's left half.
int32_t menu_anchor(void*, const Rect* window, Rect* out)
{
    *out = Rect{0, window->bottom - kBarHeight, (window->right - window->left) / 2, window->bottom};
    return 0;
}

// ---- Painting -----------------------------------------------------------------------------------

void paint_title(Widget* widget, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, widget->bg_color, dirty);
    Rect all{0, 0, widget->width, widget->height};
    (void)paint_text(widget, image, &all, kTitle, 0xFFFFFFFF, TEXT_ALIGN_CENTER);
}

void paint_bar(Widget* widget, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, widget->bg_color, dirty);
    Rect left{8, 0, widget->width / 2, widget->height};
    Rect right{widget->width / 2, 0, widget->width - 8, widget->height};
    (void)paint_text(widget, image, &left, kMenu, 0xFFFFFFFF, TEXT_ALIGN_LEFT);
    (void)paint_text(widget, image, &right, kQuit, 0xFFFFFFFF, TEXT_ALIGN_RIGHT);
}

void paint_picture(Widget* widget, Image* image, const Rect*)
{
    Rect all{0, 0, widget->width, widget->height};
    (void)gfx_blit(image, g_controls.image, &all, nullptr, 255, 6);
}

// The picture: a blue square shading downwards with a white download arrow, drawn here.
Image* draw_picture()
{
    Image* image = gfx_image_create(Size{48, 48}, 32, IMAGE_DRAWABLE | IMAGE_BLIT_SOURCE);
    if (!image)
        return nullptr;
    (void)gfx_fill_gradient(image, 0, 0, 48, 48, 0xFF2F80ED, 0xFF17487F);
    Rect stem{20, 8, 28, 26};
    (void)gfx_fill_rect(image, 0xFFFFFFFF, &stem);
    for (int32_t i = 0; i < 10; ++i) {
        Rect line{14 + i, 26 + i, 34 - i, 27 + i};
        (void)gfx_fill_rect(image, 0xFFFFFFFF, &line);
    }
    Rect tray{10, 38, 38, 41};
    (void)gfx_fill_rect(image, 0xFFFFFFFF, &tray);
    return image;
}

// ---- Handlers -----------------------------------------------------------------------------------

int32_t on_open_menu(Widget*, int32_t, uintptr_t, int32_t*)
{
    Rect anchor{};
    Rect window{};
    (void)ui_widget_screen_rect(&g_controls.window->widget, &window);
    (void)menu_anchor(nullptr, &window, &anchor);
    (void)ui_window_open_menu(g_controls.window, g_controls.menu, &anchor);
    return 0;
}

int32_t on_now(Widget*, int32_t, uintptr_t, int32_t*)
{
    ++g_controls.chosen;
    (void)ui_checkbox_set_checked(g_controls.check, !ui_checkbox_is_checked(g_controls.check));
    (void)ui_widget_invalidate(g_controls.check);
    return 0;
}

int32_t on_full(Widget*, int32_t, uintptr_t, int32_t*)
{
    ++g_controls.chosen;
    (void)ui_progress_set_value(g_controls.progress, 100);
    return 0;
}

int32_t on_other(Widget*, int32_t, uintptr_t, int32_t*)
{
    ++g_controls.chosen;
    return 0;
}

int32_t on_edit(Widget* edit, int32_t, uintptr_t, int32_t*)
{
    if (ui_edit_open_input(edit, kPrompt) == EDIT_INPUT_TAKEN)
        ++g_controls.dialogs;
    return 0;
}

int32_t on_shot_dialog(Widget*, int32_t, uintptr_t, int32_t*)
{
    g_controls.shot_in_dialog = step_shot("dialog");
    return 0;
}

Menu* build_menu()
{
    Menu* menu = ui_menu_create(kMenu, nullptr, nullptr);
    if (!menu)
        return nullptr;
    menu->flags = MENU_NUMBERED;
    (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    (void)ui_menu_set_rect_callback(menu, menu_anchor);
    Menu* start_all = ui_menu_create(kStartAll, nullptr, on_other);
    const struct {
        Menu* item;
    } items[] = {{ui_menu_create(kNewTask, nullptr, on_other)},
                 {start_all},
                 {ui_menu_create(kFull, nullptr, on_full)},
                 {ui_menu_create(kAbout, nullptr, on_other)}};
    for (const auto& i : items)
        if (!i.item || ui_menu_add_item(menu, i.item) != TK_OK)
            return menu;
    if (start_all) {
        (void)ui_menu_add_item(start_all, ui_menu_create(kNow, nullptr, on_now));
        (void)ui_menu_add_item(start_all, ui_menu_create(kLater, nullptr, on_other));
    }
    return menu;
}

Widget* panel(int32_t id, Widget* parent, uint32_t colour, WidgetPaint paint,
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

bool build(Window* window)
{
    Widget* head = &window->widget;
    Controls& c = g_controls;
    Rect none{0, 0, 1, 1};
    c.image = draw_picture();
    c.title = panel(2, head, 0xFF1E5AA8, paint_title, layout_title);
    c.ok = ui_button_create(3, head, &none, 1, 0, kOk);
    c.cancel = ui_button_create(4, head, &none, 1, 0, kCancel);
    c.check = ui_checkbox_create(5, head, &none, 1, 0, kAutoStart);
    c.progress = ui_progress_create(6, head, &none, 1, 0, 62);
    c.marquee = ui_label_create(7, head, &none, 1, WIDGET_STYLE_SUNKEN, kMarquee);
    c.folder = ui_edit_create(8, head, &none, 1, 0, kFolder, EDIT_INPUT_PLAIN);
    c.secret = ui_edit_create(9, head, &none, 1, 0, kSecret, EDIT_INPUT_MASKED);
    c.picture = panel(10, head, 0, paint_picture, layout_picture);
    c.caption = ui_label_create(11, head, &none, 1, WIDGET_STYLE_NO_BACKGROUND, kPicture);
    c.bar = panel(12, head, 0xFF2B3A4A, paint_bar, layout_bar);
    c.menu = build_menu();
    Widget* all[] = {c.title, c.ok, c.cancel, c.check, c.progress, c.marquee, c.folder,
                     c.secret, c.picture, c.caption, c.bar};
    for (Widget* w : all)
        if (!w)
            return false;
    if (!c.image || !c.menu)
        return false;
    const struct {
        Widget* widget;
        WidgetRectCallback layout;
    } layouts[] = {{c.ok, layout_ok},         {c.cancel, layout_cancel},
                   {c.check, layout_check},   {c.progress, layout_progress},
                   {c.marquee, layout_marquee}, {c.folder, layout_folder},
                   {c.secret, layout_secret}, {c.caption, layout_caption}};
    for (const auto& l : layouts)
        (void)ui_widget_set_rect_callback(l.widget, l.layout);
    for (Widget* w : {c.title, c.picture, c.caption, c.bar})
        (void)ui_widget_set_focusable(w, 0);
    (void)ui_widget_set_bg_color(c.check, 0xFFE7E7E7);
    for (Widget* edit : {c.folder, c.secret})
        (void)ui_register_handler(edit, UI_MSG_LEFT_CLICK, nullptr, on_edit, 0);
    (void)ui_edit_set_max_length(c.folder, 40);
    (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, kKeySoftLeft, head, kOpenMenu);
    (void)ui_register_handler(head, kOpenMenu, nullptr, on_open_menu, 0);
    (void)ui_register_handler(head, kShotDialog, nullptr, on_shot_dialog, 0);
    return true;
}

int script()
{
    Controls& c = g_controls;
    turns(4);
    touch(c.check);    // checked
    touch(c.marquee);  // focused: its marquee runs (it rests at the start first)
    turns(2);
    for (int i = 0; i < LABEL_MARQUEE_REST + 6; ++i)
        tick(250);
    int32_t offset = ui_label_marquee_offset(c.marquee);

    demo_push_key(SDLK_F1);     // the menu
    demo_push_key(SDLK_DOWN);   // its second item
    demo_push_key(SDLK_RIGHT);  // the sub-menu
    turns(4);
    bool sub_open = c.menu->popup && ui_menu_item_at(c.menu, 1)->popup;
    if (!step_shot("menu"))
        return 1;
    demo_push_key(SDLK_RETURN);  // "now": the check box turns off
    turns(2);
    demo_push_key(SDLK_F1);
    demo_push_key(SDLK_3);       // the bar to 100 %
    turns(4);
    bool closed = !ui_window_get_menu(g_controls.window);

    // The dialog's own loop takes what follows the touch: seven Backspaces, the typed text, the
    // picture, OK.
    touch(c.folder);
    for (int i = 0; i < 7; ++i)
        demo_push_key(SDLK_BACKSPACE);
    demo_push_text("\xE4\xB8\x8B\xE8\xBD\xBD");  // 下载 (UTF-8)
    UiMessage* shot = ui_msg_create(&g_controls.window->widget, kShotDialog, 0, nullptr);
    if (!shot || ui_post_msg(shot) != TK_OK)
        return 1;
    demo_push_key(SDLK_F1);
    turns(4);
    char text[64] = {};
    int32_t length = ui_edit_text_length(c.folder);
    if (length > 0 && length < int32_t(sizeof text))
        (void)ui_edit_get_text(c.folder, text, length);
    const char* expected = "/sdcard/\xCF\xC2\xD4\xD8";  // GBK
    bool ok = offset > 0 && sub_open && closed && c.chosen == 2 && !ui_checkbox_is_checked(c.check) &&
              ui_progress_get_value(c.progress) == 100 && c.dialogs == 1 && c.shot_in_dialog &&
              std::strcmp(text, expected) == 0;
    if (!ok) {
        std::fprintf(stderr,
                     "toolkit_demo: marquee %d, sub-menu %d, closed %d, chosen %d, checked %d, "
                     "progress %d, dialogs %d, shot %d, text \"%s\"\n",
                     offset, sub_open, closed, c.chosen, ui_checkbox_is_checked(c.check),
                     ui_progress_get_value(c.progress), c.dialogs, c.shot_in_dialog, text);
        return 1;
    }
    return 0;
}

void finish()
{
    ui_menu_destroy(g_controls.menu);
    g_controls.menu = nullptr;
    (void)gfx_image_free(g_controls.image);
    g_controls.image = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = "toolkit_controls_demo";
    DemoOptions options;
    if (!demo_read_options(argc, argv, program, true, &options))
        return 2;
    SdlHost* host = demo_start(options, program, "Korvane controls demo", steered);
    if (!host)
        return 1;
    g_controls.host = host;
    g_controls.steps = options.steps;
    Window* window = demo_make_window(host, options, 0xFFE7E7E7);
    g_controls.window = window;
    Rect all{0, 0, options.screen.width, options.screen.height};
    int rc = 1;
    if (window && build(window) && ui_window_relayout(window, nullptr, &all) == TK_OK) {
        if (options.script) {
            rc = script();
            if (rc == 0 && options.rotate) {
                demo_push_key(SDLK_F11);
                turns(4);
            }
            if (rc == 0 && !demo_shoot_and_wait(host, options, program))
                rc = 1;
        } else {
            sdl_host_run(host);
            rc = 0;
        }
    } else {
        std::fprintf(stderr, "%s: the page cannot be built\n", program);
    }
    finish();
    demo_stop(host, window ? &window->widget : nullptr);
    return rc;
}
