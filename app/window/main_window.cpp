#include "app/text/app_text.h"
#include "app/window/main_window.h"
#include "app/app_status.h"

#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/window/dialog_look.h"
#include "app/window/floating_window.h"
#include "app/tasks/task_list.h"
#include "app/tasks/task_text.h"
#include "app/window/layout.h"
#include "app/window/page_ops.h"
#include "app/shell/os_services.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"
#include "app/shell/ui_thread.h"

#include "toolkit/anim/animation.h"
#include "toolkit/controls/button.h"
#include "toolkit/controls/label.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/host/host_port.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"

#include "manager/qvm_api.h"

#include "base/device/date_time.h"
#include "base/text/format.h"
#include "base/trace/trace.h"

#include <cstdio>
#include <cstring>

namespace {

// Timers (caller ids) of the shell's widgets.
constexpr int32_t kStatusTimer = 0;
constexpr int32_t kClockTimer = 0;
constexpr int32_t kAnimTimer = 0x4B0001;
// Label style: no background fill.
constexpr uint32_t kLabelStyle = WIDGET_STYLE_NO_BACKGROUND;
// Text colours of the shell's labels.
constexpr uint32_t kWhite = 0xffffffff;
constexpr uint32_t kNoColour = 0xffffffff;
constexpr int32_t kStatusTextSize = 48;
constexpr size_t kApNameBytes = 32;

// The fonts and styles of the theme: font description slot, handle slot, size source.
struct FontRow {
    FontDesc* AppTheme::*desc;
    FontHandle* AppTheme::*handle;
    int32_t ScreenClassInfo::*size;  // null: the title font's fixed size
};
constexpr int32_t kTitleFontSize = 16;
const FontRow kFonts[] = {
    {&AppTheme::font_normal_desc, &AppTheme::font_normal, &ScreenClassInfo::font_size_normal},
    {&AppTheme::font_small_desc, &AppTheme::font_small, &ScreenClassInfo::font_size_small},
    {&AppTheme::font_tiny_desc, &AppTheme::font_tiny, &ScreenClassInfo::font_size_tiny},
    {&AppTheme::font_medium_desc, &AppTheme::font_medium, &ScreenClassInfo::font_size_medium},
    {&AppTheme::font_title_desc, &AppTheme::font_title, nullptr},
};

// The state colours of texts (a finished or running task's words and percentage, a failure, a
// missing track, the member's level): at least 4.5:1 on a white row and on the selected row's
// pale blue (green 6.2:1 and 5.0:1, red 6.5:1 and 5.3:1); the brighter green and red of the
// bars are fills, never text.
constexpr uint32_t kTextGreen = 0xff1d6f32;
constexpr uint32_t kTextRed = 0xffb3261e;

struct StyleRow {
    TextStyle* AppTheme::*style;
    FontHandle* AppTheme::*font;
    uint32_t colour;
    uint32_t background;
    int32_t format;
};
const StyleRow kStyles[] = {
    {&AppTheme::style_normal_black, &AppTheme::font_normal, 0xff000000, 0xffffffff,
     TEXT_ALIGN_LEFT},
    {&AppTheme::style_normal_grey, &AppTheme::font_normal, 0xff7e7e7e, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_normal_blue, &AppTheme::font_normal, 0xff00427f, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_normal_white, &AppTheme::font_normal, 0xffffffff, 0xff000000,
     TEXT_ALIGN_LEFT},
    {&AppTheme::style_normal_green, &AppTheme::font_normal, 0xff0d5c00, 0xff000000,
     TEXT_ALIGN_CENTER},
    {&AppTheme::style_normal_red, &AppTheme::font_normal, kTextRed, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_small_black, &AppTheme::font_small, 0xff000000, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_small_grey, &AppTheme::font_small, 0xff666666, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_tiny_blue, &AppTheme::font_tiny, 0xff1c5490, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_tiny_red, &AppTheme::font_tiny, kTextRed, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_tiny_green, &AppTheme::font_tiny, kTextGreen, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_medium_grey, &AppTheme::font_medium, 0xff666666, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_medium_green, &AppTheme::font_medium, kTextGreen, 0xff000000,
     TEXT_ALIGN_LEFT},
    {&AppTheme::style_medium_red, &AppTheme::font_medium, kTextRed, 0xff000000, TEXT_ALIGN_LEFT},
    {&AppTheme::style_title, &AppTheme::font_title, 0xff01427e, 0xff000000, TEXT_ALIGN_CENTER},
};

// A tab button's click (its page comes in front) and paint (plain, or selected for the current
// tab).
template <uint32_t Tab>
int32_t on_tab(Widget*, int32_t, uintptr_t, int32_t* handled);
template <uint32_t Tab>
void paint_tab(Widget* widget, Image* canvas, const Rect*);

// The five tabs: button slot, rectangle, the tab's number (the button's id), paint, click
// handler, plain and selected pictures.
struct TabRow {
    Widget* AppShell::*button;
    WidgetRectCallback place;
    uint32_t tab;
    WidgetPaint paint;
    UiHandler click;
    Image* AppTheme::*plain;
    Image* AppTheme::*selected;
};
const TabRow kTabs[] = {
    {&AppShell::tab_portal, layout_rect_tab_portal, APP_TAB_PORTAL, paint_tab<APP_TAB_PORTAL>,
     on_tab<APP_TAB_PORTAL>, &AppTheme::tab_icon_portal, &AppTheme::tab_icon_portal_selected},
    {&AppShell::tab_downloading, layout_rect_tab_downloading, APP_TAB_DOWNLOADING,
     paint_tab<APP_TAB_DOWNLOADING>, on_tab<APP_TAB_DOWNLOADING>, &AppTheme::tab_icon_downloading,
     &AppTheme::tab_icon_downloading_selected},
    {&AppShell::tab_completed, layout_rect_tab_completed, APP_TAB_COMPLETED,
     paint_tab<APP_TAB_COMPLETED>, on_tab<APP_TAB_COMPLETED>, &AppTheme::tab_icon_completed,
     &AppTheme::tab_icon_completed_selected},
    {&AppShell::tab_player, layout_rect_tab_player, APP_TAB_PLAYER, paint_tab<APP_TAB_PLAYER>,
     on_tab<APP_TAB_PLAYER>, &AppTheme::tab_icon_player, &AppTheme::tab_icon_player_selected},
    {&AppShell::tab_offline, layout_rect_tab_offline, APP_TAB_OFFLINE, paint_tab<APP_TAB_OFFLINE>,
     on_tab<APP_TAB_OFFLINE>, &AppTheme::tab_icon_offline, &AppTheme::tab_icon_offline_selected},
};
constexpr uint32_t kTabCount = sizeof kTabs / sizeof kTabs[0];

// The resting places of the tab strip in portrait: tabs 0-2 in the bar, tabs 1-3, tabs 2-4.
enum StripPlace { kStripStart, kStripMiddle, kStripEnd, kStripPlaces };

// The slides of the strip (portrait only): a tab key that leaves tab `from` for tab `to` slides
// the strip from one resting place to the next while the button `in_view` is in the bar, so
// that the new tab's button comes into it.
struct SlideRow {
    uint32_t from;                   // the tab the key leaves
    uint32_t to;                     // the tab it brings
    Widget* AppShell::*in_view;      // the slide runs only while this button is in the bar
    Animation* AppTheme::*slide;     // the animation
    StripPlace start;                // where the strip is
    StripPlace end;                  // where the slide leaves it
};
const SlideRow kSlides[] = {
    {1, 0, &AppShell::tab_player, &AppTheme::anim_slide_1_to_0, kStripMiddle, kStripStart},
    {2, 1, &AppShell::tab_offline, &AppTheme::anim_slide_2_to_1, kStripEnd, kStripMiddle},
    {2, 3, &AppShell::tab_portal, &AppTheme::anim_slide_2_to_3, kStripStart, kStripMiddle},
    {3, 4, &AppShell::tab_downloading, &AppTheme::anim_slide_3_to_4, kStripMiddle, kStripEnd},
};

// ---- Small helpers ------------------------------------------------------------------------------

void repaint(Widget* widget)
{
    if (widget)
        (void)ui_widget_invalidate(widget);
}

void blit_into(Image* canvas, const Image* bitmap, int32_t x, int32_t y)
{
    app_blit_at(canvas, bitmap, x, y);
}

void change_tab(uint32_t tab)
{
    uint32_t old = app_get_current_tab();
    if (old == tab)
        return;
    if (old < kTabCount)
        repaint(app_shell()->*kTabs[old].button);
    (void)app_set_current_tab(tab);
    if (tab < kTabCount)
        repaint(app_shell()->*kTabs[tab].button);
    KV_TRACE(TRACE_APP, "tab %u", tab);
}

template <uint32_t Tab>
int32_t on_tab(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    app_page_show_alone(app_page_ops(Tab), true);
    change_tab(Tab);
    if (handled)
        *handled = 1;
    return 0;
}

template <uint32_t Tab>
void paint_tab(Widget* widget, Image* canvas, const Rect*)
{
    const TabRow& row = kTabs[Tab];
    const AppTheme* t = app_theme();
    app_blit_centred(widget, canvas, app_get_current_tab() == Tab ? t->*row.selected : t->*row.plain);
}

void slide(Animation* animation)
{
    if (animation)
        ui_anim_start(animation);
}

// The slides of the strip between its resting places: the strip's own place in the bar, the
// portal button's width to the left at its top, and the downloading button's right edge to the
// left at the bar's top.
void strip_places(Point places[kStripPlaces])
{
    const LayoutRecord* l = layout_current();
    const Rect& s = l->rc_tab_strip;
    int32_t w = l->rc_tab_portal.right - l->rc_tab_portal.left;
    places[kStripStart] = Point{s.left, s.top};
    places[kStripMiddle] = Point{-w, l->rc_tab_portal.top};
    places[kStripEnd] = Point{s.left - l->rc_tab_downloading.right, 0};
}

void make_slides()
{
    AppTheme* t = app_theme();
    AppShell* shell = app_shell();
    const LayoutRecord* l = layout_current();
    const Rect& s = l->rc_tab_strip;
    int32_t w = l->rc_tab_portal.right - l->rc_tab_portal.left;
    int32_t h = s.bottom - s.top;
    Point places[kStripPlaces];
    strip_places(places);
    for (const SlideRow& row : kSlides) {
        const Point& a = places[row.start];
        const Point& b = places[row.end];
        t->*row.slide = ui_anim_create(shell->tab_strip, APP_SLIDE_MS, a.x, a.y, w, h, 255, b.x,
                                       b.y, w, h, 255);
    }
}

// Whether the tab bar shows the whole strip (every landscape record, the upright ones with room
// for all five buttons): the strip then never slides.
bool bar_shows_every_tab()
{
    const LayoutRecord* l = layout_current();
    return l->rc_tab_bar.right - l->rc_tab_bar.left >= l->rc_tab_strip.right - l->rc_tab_strip.left;
}

// A tab key: the neighbouring tab (no wrap), with the slide that brings its button into the bar;
// ignored while the strip slides.
int32_t step_tab(int32_t delta, int32_t* handled)
{
    if (handled)
        *handled = 1;
    if (app_tab_strip_sliding()) {
        KV_TRACE(TRACE_APP, "tab key ignored: the strip slides");
        return 0;
    }
    AppTheme* t = app_theme();
    uint32_t from = app_get_current_tab();
    uint32_t to = from + uint32_t(delta);  // from 0 to the left: past every tab
    if (from < kTabCount && to < kTabCount) {
        change_tab(to);
        for (const SlideRow& row : kSlides) {
            if (!bar_shows_every_tab() && row.from == from && row.to == to &&
                ui_widget_is_visible(app_shell()->*row.in_view))
                slide(t->*row.slide);
        }
    }
    app_show_tab(app_get_current_tab());
    return 0;
}

Widget* make_button(int32_t id, Widget* parent, WidgetRectCallback place, WidgetPaint paint, UiHandler click,
                    bool focusable)
{
    Rect none{0, 0, 0, 0};
    Widget* button = ui_button_create(id, parent, &none, 1, 0, nullptr);
    if (!button)
        return nullptr;
    (void)ui_widget_set_rect_callback(button, place);
    if (!focusable)
        (void)ui_widget_set_focusable(button, 0);
    (void)ui_widget_set_paint_callback(button, paint);
    if (click && app_register_handlers(button, {{UI_MSG_LEFT_CLICK, click}}, "a button") != 0) {
        (void)ui_widget_destroy(button);
        return nullptr;
    }
    return button;
}

Widget* make_label(Widget* parent, WidgetRectCallback place)
{
    Rect none{0, 0, 0, 0};
    Widget* label = ui_label_create(0, parent, &none, 1, kLabelStyle, "");
    if (!label)
        return nullptr;
    (void)ui_widget_set_rect_callback(label, place);
    (void)ui_widget_set_focusable(label, 0);
    (void)ui_widget_set_font(label, app_theme()->font_normal_desc);
    (void)ui_widget_set_text_color(label, kWhite);
    return label;
}

// The soft-key picture goes away when the menu closes.
int32_t on_popup_menu(Widget*, int32_t, uintptr_t param, int32_t*)
{
    if (param == 0)
        repaint(app_shell()->soft_key_left);
    return 0;
}

// The table forgets the main window's widgets with it (the window's tree owns them).
int32_t on_main_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    AppTheme* t = app_theme();
    AppShell* shell = app_shell();
    if (shell->main_window && &shell->main_window->widget == window) {
        shell->main_window = nullptr;
        for (const TabRow& row : kTabs)
            shell->*row.button = nullptr;
        app_pages_forget();
        shell->tab_bar = shell->tab_strip = shell->tab_arrow_left = shell->tab_arrow_right =
            nullptr;
        shell->soft_key_left = shell->soft_key_right = shell->status_label = shell->clock_label =
            nullptr;
        for (const SlideRow& row : kSlides)
            t->*row.slide = nullptr;
    }
    return 0;
}

// The clear key: the delete question of the page in front (a page without one lets the key go).
int32_t on_delete_key(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    const PageOps* page = app_front_page();
    if (!page || !page->delete_key)
        return 0;
    page->delete_key();
    if (handled)
        *handled = 1;
    return 0;
}

int32_t on_rotate(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_rotate_screen();
    return 0;
}

void bind(Widget* head, int32_t key, Widget* target, int32_t message)
{
    (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, key, target, message);
}

}  // namespace

// ---- Fonts --------------------------------------------------------------------------------------

void app_build_fonts()
{
    AppTheme* t = app_theme();
    const ScreenClassInfo* info = app_get_screen_info();
    for (const FontRow& row : kFonts) {
        if (t->*row.desc)
            continue;
        int32_t size = row.size ? info->*row.size : kTitleFontSize;
        t->*row.desc = font_desc_create(size, 0, "xfont");
        t->*row.handle = t->*row.desc ? font_handle_create(t->*row.desc) : nullptr;
    }
    for (const StyleRow& row : kStyles) {
        if (!(t->*row.style) && t->*row.font)
            t->*row.style = font_style_create(t->*row.font, row.colour, row.background, 0, row.format, 1);
    }
    // The toolkit's own dialogs (the text entry, the file chooser) take the class's normal font
    // and the height of the soft keys' band.
    const LayoutRecord* record = layout_record_of(info->screen_class, false);
    if (t->font_normal_desc && record) {
        int32_t keys = std::min(record->rc_soft_key_left.top, record->rc_soft_key_right.top);
        DialogLook look{*t->font_normal_desc, record->rc_dialog_window.bottom - keys};
        dialog_set_look(&look);
    }
}

void app_free_fonts()
{
    AppTheme* t = app_theme();
    dialog_set_look(nullptr);
    for (const StyleRow& row : kStyles) {
        (void)ui_pool_free(t->*row.style);
        t->*row.style = nullptr;
    }
    for (const FontRow& row : kFonts) {
        font_handle_free(t->*row.handle);
        font_desc_free(t->*row.desc);
        t->*row.handle = nullptr;
        t->*row.desc = nullptr;
    }
}

// ---- Building -----------------------------------------------------------------------------------

int32_t app_build_main_window()
{
    AppShell* shell = app_shell();
    Size screen{};
    if (ui_get_screen_size(&screen) != TK_OK)
        return TK_NOT_DONE;
    Rect all{0, 0, screen.width, screen.height};
    Window* window = ui_window_create(1, &all, 1, 0);
    if (!window)
        return TK_NOT_DONE;
    shell->main_window = window;
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_parent);
    (void)ui_widget_set_paint_callback(head, app_paint_main_background);
    (void)ui_widget_set_focusable(head, 0);
    if (int32_t rc = app_register_handlers(head,
                                           {{UI_MSG_CLOSE, app_on_main_close},
                                            {UI_MSG_DESTROY, on_main_destroy},
                                            {APP_MSG_ROTATE, on_rotate},
                                            {UI_MSG_POPUP_MENU, on_popup_menu},
                                            {APP_MSG_TAB_LEFT, app_tab_left},
                                            {APP_MSG_TAB_RIGHT, app_tab_right},
                                            {APP_MSG_DELETE_KEY, on_delete_key}},
                                           "the main window");
        rc != 0)
        return rc;
    bind(head, TK_KEY_ROTATE, head, APP_MSG_ROTATE);

    app_build_fonts();

    shell->status_label = make_label(head, layout_rect_status_text);
    if (shell->status_label) {
        if (int32_t rc = app_register_handlers(
                shell->status_label, {{UI_MSG_TIMER, app_on_status_timer}}, "the status line"))
            return rc;
        (void)ui_start_timer(shell->status_label, kStatusTimer, APP_STATUS_PERIOD_MS);
    }

    shell->soft_key_left = make_button(5, head, layout_rect_soft_key_left, app_paint_soft_key_left,
                                       app_on_menu_key, false);
    shell->soft_key_right = make_button(6, head, layout_rect_soft_key_right,
                                        app_paint_soft_key_right, app_on_main_back_key, false);
    bind(head, TK_KEY_LEFT_SOFT, shell->soft_key_left, UI_MSG_LEFT_CLICK);
    bind(head, TK_KEY_RIGHT_SOFT, shell->soft_key_right, UI_MSG_LEFT_CLICK);

    shell->tab_arrow_left = make_button(1, head, layout_rect_tab_arrow_left,
                                        app_paint_tab_arrow_left, app_tab_left, false);
    shell->tab_arrow_right = make_button(1, head, layout_rect_tab_arrow_right,
                                         app_paint_tab_arrow_right, app_tab_right, false);

    Rect none{0, 0, 0, 0};
    shell->tab_bar = ui_widget_create(1, head, &none, 1, 0, WIDGET_PANEL);
    if (shell->tab_bar) {
        (void)ui_widget_set_rect_callback(shell->tab_bar, layout_rect_tab_bar);
        (void)ui_widget_set_paint_callback(shell->tab_bar, nullptr);
        shell->tab_strip = ui_widget_create(1, shell->tab_bar, &none, 1, 0, WIDGET_PANEL);
    }
    if (shell->tab_strip) {
        (void)ui_widget_set_rect_callback(shell->tab_strip, layout_rect_tab_strip);
        (void)ui_widget_set_paint_callback(shell->tab_strip, nullptr);
        for (const TabRow& row : kTabs)
            shell->*row.button = make_button(int32_t(row.tab), shell->tab_strip, row.place,
                                             row.paint, row.click, true);
    }

    (void)ui_anim_start_timer(head, kAnimTimer);
    if (shell->tab_strip)
        make_slides();

    bind(head, TK_KEY_LEFT, head, APP_MSG_TAB_LEFT);
    bind(head, TK_KEY_RIGHT, head, APP_MSG_TAB_RIGHT);
    // The clear key goes to the page in front (on_delete_key).
    bind(head, TK_KEY_CLEAR, head, APP_MSG_DELETE_KEY);

    shell->clock_label = make_label(head, layout_rect_clock);
    if (shell->clock_label) {
        if (int32_t rc = app_register_handlers(shell->clock_label,
                                               {{UI_MSG_TIMER, app_on_clock_timer}}, "the clock"))
            return rc;
        (void)ui_start_timer(shell->clock_label, kClockTimer, APP_CLOCK_PERIOD_MS);
    }
    app_update_clock();

    (void)floating_window_create();

    // The pages, each on its own record: built in table order, then, once the window is laid out,
    // started (the lists get their rows; the completed page files its tasks into the play list,
    // which is built by then).
    if (int32_t rc = app_pages_build(head); rc != 0)
        return rc;
    (void)ui_window_relayout(window, ui_get_relayout_arg(), &all);
    return app_pages_start();
}

void app_paint_main_background(Widget*, Image* canvas, const Rect*)
{
    AppTheme* t = app_theme();
    // At its own size at (0, 0): a partial repaint's canvas is clipped to the dirty area, and a
    // blit without a destination would put the picture's corner at the area's corner.
    app_blit_at(canvas, t->page_background, 0, 0);
    const PageOps* page = app_front_page();
    if (page && page->framed && page->framed())
        app_draw_page_frame(canvas, layout_current()->rc_status_bar.bottom);
}

int32_t app_on_main_close(Widget* window, int32_t, uintptr_t, int32_t* handled)
{
    app_unbind_result_messages();
    (void)ui_window_destroy(ui_window_of(window));
    *handled = 1;
    (void)ui_post_quit();
    return 0;
}

// ---- Tabs ---------------------------------------------------------------------------------------

bool app_tab_strip_sliding()
{
    const AppTheme* t = app_theme();
    bool sliding = false;
    for (const SlideRow& row : kSlides)
        sliding = sliding || ui_anim_is_active(t->*row.slide);
    return sliding;
}

void app_show_tab(uint32_t tab)
{
    app_page_show_alone(app_page_ops(tab), false);
}

int32_t app_tab_left(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    return step_tab(-1, handled);
}

int32_t app_tab_right(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    return step_tab(1, handled);
}

void app_show_page(const PageOps* page)
{
    uint32_t tab = app_page_index(page);
    uint32_t from = app_get_current_tab();
    if (!app_page_ops(tab))
        return;
    if (tab == from) {
        app_show_tab(tab);
        return;
    }
    if (tab >= kTabCount || from >= kTabCount) {
        // A page of no tab, or from one: no button to bring into the bar.
        change_tab(tab);
        app_show_tab(tab);
        return;
    }
    if ((tab > from ? tab - from : from - tab) == 1 && !app_tab_strip_sliding()) {
        int32_t handled = 0;
        (void)step_tab(tab > from ? 1 : -1, &handled);
        return;
    }
    // Farther: the strip at the resting place that shows the tab's button (the first three tabs
    // from the start, tab 3 from the middle, tab 4 from the end). A slide under way ends where
    // its key wanted it; the tab is in front all the same.
    change_tab(tab);
    if (!bar_shows_every_tab() && !app_tab_strip_sliding()) {
        const AppShell* t = app_shell();
        Point places[kStripPlaces];
        strip_places(places);
        StripPlace place = tab <= 2 ? kStripStart : tab == 3 ? kStripMiddle : kStripEnd;
        (void)ui_widget_move(t->tab_strip, places[place]);
    }
    app_show_tab(tab);
}

void app_redraw_current_tab_button()
{
    uint32_t tab = app_get_current_tab();
    if (tab < kTabCount)
        repaint(app_shell()->*kTabs[tab].button);
}

void app_replace_tab_strip()
{
    if (bar_shows_every_tab())
        return;
    // The slide to the right that brings the current tab's button into the bar.
    for (const SlideRow& row : kSlides) {
        if (row.to == app_get_current_tab() && row.to > row.from)
            slide(app_theme()->*row.slide);
    }
}

// ---- Soft keys ----------------------------------------------------------------------------------

int32_t app_on_menu_key(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    AppShell* t = app_shell();
    const PageOps* page = app_front_page();
    Menu* menu = page && page->menu ? page->menu() : nullptr;
    if (handled)
        *handled = 1;
    if (!t->main_window)
        return 0;
    if (ui_window_has_menu(t->main_window)) {
        (void)ui_window_close_menu(t->main_window);
        repaint(t->soft_key_left);
        return 0;
    }
    if (!menu)
        return 0;
    if (page->prepare_menu)
        page->prepare_menu();
    Rect anchor = layout_current()->rc_menu_anchor;
    (void)ui_window_open_menu(t->main_window, menu, &anchor);
    repaint(t->soft_key_left);
    return 0;
}

int32_t app_on_main_back_key(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    Window* main = app_shell()->main_window;
    if (handled)
        *handled = 1;
    if (!main)
        return 0;
    if (ui_window_has_menu(main)) {
        (void)ui_window_close_menu(main);
        return 0;
    }
    (void)host_show_main_window(main, HOST_SHOW_MINIMIZE);
    return 0;
}

// ---- Timers -------------------------------------------------------------------------------------

void app_status_text(char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    int32_t iap = 0;
    if (qvm_get_iap_id(&iap) != 0)
        return;
    const AccessPoint* point = app_find_access_point(iap);
    if (!point)
        return;
    char name[kApNameBytes + 1] = {};
    std::memcpy(name, point->name, point->name_length < kApNameBytes ? point->name_length : kApNameBytes);
    char speed[16] = {};
    char received[16] = {};
    app_format_speed(app_running_speed(), speed, sizeof speed);
    uint32_t bytes = 0;
    if (qvm_get_traffic(&bytes, nullptr) != 0)
        bytes = 0;
    (void)app_format_size(bytes, APP_UNIT_M, received, sizeof received, 1);
    // Room for every part; the line itself is cut to 48 bytes with its terminator. The parts stand
    // apart by " - " (a dash against the speed, "网络-19.8K/S", read as a negative speed).
    char line[sizeof name + sizeof speed + sizeof received + 8] = {};
    (void)string_format(line, sizeof line, "%s - %s - %s", name, speed, received);
    size_t limit = size < size_t(kStatusTextSize) ? size : size_t(kStatusTextSize);
    size_t length = std::strlen(line);
    if (length > limit - 1)
        length = limit - 1;
    std::memcpy(out, line, length);
    out[length] = '\0';
}

int32_t app_on_status_timer(Widget* label, int32_t, uintptr_t, int32_t*)
{
    int32_t iap = 0;
    if (qvm_get_iap_id(&iap) != 0)
        return 0;
    char text[kStatusTextSize] = {};
    app_status_text(text, sizeof text);
    (void)ui_label_set_text(label, text);
    repaint(label);
    // The rows' speeds are read of the same running table in the same frame as the line's (with
    // the progress timer alone a row's was up to a period older).
    app_pages_tick();
    Window* floating = app_shell()->floating_window;
    if (floating)
        repaint(&floating->widget);
    // Nothing running and no speed left to show: the line stands still until a task or the
    // network changes (asked without a buffer, the manager answers 0 only for no task).
    uint32_t running = 0;
    if (qvm_get_total_speed() == 0 && qvm_get_task_ids(QVM_TASK_RUNNING, nullptr, &running) == 0)
        (void)ui_stop_timer(label, kStatusTimer);  // not running is as good as stopped
    return 0;
}

void app_wake_task_timers()
{
    AppShell* t = app_shell();
    if (t->status_label && ui_timer_id(t->status_label, kStatusTimer) == 0 &&
        ui_start_timer(t->status_label, kStatusTimer, APP_STATUS_PERIOD_MS) == TK_OK)
        (void)app_on_status_timer(t->status_label, UI_MSG_TIMER, kStatusTimer, nullptr);
    app_pages_wake();
}

void app_update_clock()
{
    Widget* label = app_shell()->clock_label;
    DateTime now{};
    if (!label || vz_get_local_date(&now) != 0)
        return;
    char text[16] = {};
    std::snprintf(text, sizeof text, "%02d:%02d", now.hour, now.minute);
    (void)ui_label_set_text(label, text);
    repaint(label);
}

int32_t app_on_clock_timer(Widget*, int32_t, uintptr_t, int32_t*)
{
    app_update_clock();
    return 0;
}

// ---- Paints -------------------------------------------------------------------------------------

void app_paint_soft_key_left(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    Window* top = ui_window_of(widget);
    bool open = top && ui_window_has_menu(top);
    blit_into(canvas, open ? t->soft_key_menu_down : t->soft_key_menu, 0, 0);
}

void app_paint_soft_key_right(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    blit_into(canvas, t->soft_key_separator, 0,
              l->rc_soft_key_separator.top - l->rc_soft_key_right.top);
    app_blit_centred(widget, canvas, widget->focused ? t->soft_key_back_down : t->soft_key_back);
}

void app_paint_tab_arrow_left(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    bool pressed = ui_widget_has_style(widget, WIDGET_STYLE_PRESSED) != 0;
    app_blit_centred(widget, canvas,
                     pressed ? t->tab_arrow_left_icon_selected : t->tab_arrow_left_icon);
}

void app_paint_tab_arrow_right(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    bool pressed = ui_widget_has_style(widget, WIDGET_STYLE_PRESSED) != 0;
    app_blit_centred(widget, canvas,
                     pressed ? t->tab_arrow_right_icon_selected : t->tab_arrow_right_icon);
}
