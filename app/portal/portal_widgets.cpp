#include "app/portal/portal_widgets.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/member/member_ui.h"
#include "app/portal/page_http.h"
#include "app/portal/portal_page.h"
#include "app/shell/request.h"
#include "app/tasks/new_task.h"
#include "app/window/choice_dialog.h"
#include "app/settings/settings_dialog.h"
#include "app/shell/app_state.h"
#include "app/shell/os_services.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/page_menu.h"
#include "app/window/page_ops.h"
#include "app/window/screen_class.h"
#include "app/window/skin.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/dialog/input_dialog.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/image/image.h"
#include "toolkit/page/page_cache.h"
#include "toolkit/page/page_fetch.h"
#include "toolkit/page/page_view.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/key_binding.h"

#include "manager/services/member_session.h"

#include "base/device/date_time.h"

#include "base/trace/trace.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The category rows: the digit each sends, and its text.
const AppChoiceItem kCategories[APP_CATEGORY_ROWS] = {
    {1, kTextSearchMusic}, {2, kTextSearchSoftware}, {3, kTextSearchBooks}, {4, kTextSearchVideo},
};

// Keys after the host's remapping.
constexpr int32_t kKeyFour = 52;
constexpr int32_t kKeySix = 54;
constexpr int32_t kKeyF = 70;
constexpr int32_t kKeyH = 72;
// The widgets' ids and the header panel's type.
constexpr int32_t kHeaderId = 0;
constexpr int32_t kPopupId = 0x7D20;
// The greeting bar's text starts here, or this far after the VIP mark.
constexpr int32_t kGreetingLeft = 8;
constexpr int32_t kGreetingGap = 10;
// The gap between the search box's logo and its field: this share of the logo's width.
constexpr int32_t kLogoGapShare = 6;
// The screen whose greeting takes the short forms.
constexpr Size kSmallScreen{176, 208};

// The page's own state: the search box's text buffer (its user data), and the category choice
// (a choice dialog) with its copy of the typed text.
struct PortalPage {
    char box_text[APP_SEARCH_BOX_SIZE];
    bool hint;
    Window* popup;
    char popup_text[APP_SEARCH_INPUT_MAX + 1];
    PortalWidgets widgets;  // the page's widgets and menu (app_portal_widgets)
};
PortalPage g_page{};

Size size_of(const Widget* widget)
{
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    return size;
}

Size image_size(const Image* image)
{
    Size size{};
    if (image)
        (void)gfx_image_get_size(image, &size);
    return size;
}

void repaint(Widget* widget)
{
    if (widget)
        (void)ui_widget_invalidate(widget);
}

void draw_line_text(Image* canvas, const TextStyle* style, const char* text, const Rect& rect)
{
    if (style && text && *text && rect.right > rect.left)
        (void)gfx_draw_text(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

// Copies text into out (size bytes) without splitting a double-byte GBK character.
void copy_whole_characters(char* out, size_t size, const char* text)
{
    size_t at = 0;
    while (text[at]) {
        size_t step = static_cast<unsigned char>(text[at]) >= 0x81 && text[at + 1] ? 2 : 1;
        if (at + step >= size)
            break;
        at += step;
    }
    std::memcpy(out, text, at);
    out[at] = '\0';
}

void set_hint()
{
    std::snprintf(g_page.box_text, sizeof g_page.box_text, "%s", kTextSearchHint);
    g_page.hint = true;
    repaint(g_page.widgets.search_box);
}

Widget* member_button()
{
    Widget* bar = g_page.widgets.greeting_bar;
    return bar ? static_cast<Widget*>(ui_widget_get_user_data(bar)) : nullptr;
}

PageView* page_view()
{
    return page_view_of(app_shell()->page_view);
}

// ---- Paints --------------------------------------------------------------------------------------

void paint_header(Widget*, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    if (rect_is_empty(&l->rc_portal_box_middle))
        return;  // a header without the card around the search row
    app_blit_at(canvas, t->search_bar_left, l->rc_portal_box_left.left, l->rc_portal_box_left.top);
    if (t->search_bar_middle)
        (void)gfx_blit_tiled(canvas, t->search_bar_middle, &l->rc_portal_box_middle, nullptr, 255,
                             6);
    app_blit_at(canvas, t->search_bar_right, l->rc_portal_box_right.left,
                l->rc_portal_box_right.top);
}

void paint_greeting_bar(Widget* bar, Image* canvas, const Rect*)
{
    AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    Size size = size_of(bar);
    int32_t left = kGreetingLeft;
    MemberUserInfo info{};
    if (member_is_logged_in() && member_get_user_info(&info) == 0) {
        if (info.vip_flag)
            skin_load_vip_level(info.vip_type);
        const Image* mark =
            info.vip_flag && t->member_vip_badge ? t->member_vip_badge : t->member_not_vip_badge;
        Size mark_size = image_size(mark);
        app_blit_at(canvas, mark, kGreetingLeft, (size.height - mark_size.height) / 2);
        left = mark_size.width + kGreetingGap;
    }
    char text[160] = {};
    app_portal_greeting_text(text, sizeof text);
    draw_line_text(canvas, t->style_normal_blue, text, Rect{left, 0, l->rc_login_entry.left, size.height});
}

void paint_member_button(Widget* button, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    bool in = member_is_logged_in();
    const Image* picture = in ? (button->focused ? t->logout_button_selected : t->logout_button)
                              : (button->focused ? t->login_button_selected : t->login_button);
    if (!picture)
        return;
    Size size = size_of(button);
    Rect to{0, 0, size.width, size.height};
    (void)gfx_blit(canvas, picture, &to, nullptr, 255, BLEND_ALPHA);
}

// The logo at the box's left end, whole and vertically centred, then the field after it: its
// left and right pieces at their pictures' widths, the middle tiled between them, and the text
// on it.
void paint_search_box(Widget* box, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    Size size = size_of(box);
    bool focus = box->focused != 0;
    const Image* left = focus ? t->search_field_left_focused : t->search_field_left;
    const Image* middle = focus ? t->search_field_middle_focused : t->search_field_middle;
    const Image* right = focus ? t->search_field_right_focused : t->search_field_right;
    auto centred = [&](const Image* piece, int32_t from, int32_t to) {
        if (!piece || to <= from)
            return;
        int32_t h = image_size(piece).height;
        Rect at{from, (size.height - h) / 2, to, (size.height - h) / 2 + h};
        (void)gfx_blit_tiled(canvas, piece, &at, nullptr, 255, BLEND_ALPHA);
    };
    Size logo = image_size(t->portal_logo);
    app_blit_at(canvas, t->portal_logo, l->rc_portal_logo.left, (size.height - logo.height) / 2);
    int32_t field = logo.width > 0 ? l->rc_portal_logo.left + logo.width + logo.width / kLogoGapShare : 0;
    int32_t a = field + image_size(left).width;
    int32_t b = size.width - image_size(right).width;
    centred(left, field, a);
    centred(middle, a, b);
    centred(right, b, size.width);
    // The ends are round: the text reaches halfway into each.
    int32_t from = field + (a - field) / 2;
    int32_t to = b + (size.width - b) / 2;
    draw_line_text(canvas, t->style_normal_black, g_page.box_text, Rect{from, 0, to, size.height});
}

void paint_search_button(Widget* button, Image* canvas, const Rect*)
{
    const Image* picture = app_theme()->search_button;
    if (!picture)
        return;
    Size size = size_of(button);
    Rect to{0, 0, size.width, size.height};
    (void)gfx_blit(canvas, picture, &to, nullptr, 255, BLEND_ALPHA);
}

// ---- Handlers ------------------------------------------------------------------------------------

int32_t focus_widget(Widget* widget, int32_t* handled)
{
    if (widget)
        (void)ui_widget_set_focus(widget);
    if (handled)
        *handled = 1;
    return 0;
}

int32_t on_member_click(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    app_member_toggle_login();
    repaint(g_page.widgets.greeting_bar);
    if (handled)
        *handled = 1;
    return 0;
}

int32_t on_member_down(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    return focus_widget(g_page.widgets.search_box, handled);
}

int32_t on_search_click(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    (void)app_portal_search();
    return 0;
}

int32_t on_search_down(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    return focus_widget(app_shell()->page_view, handled);
}

int32_t on_search_up(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    return focus_widget(member_button(), handled);
}

int32_t on_search_focus_lost(Widget*, int32_t, uintptr_t, int32_t*)
{
    set_hint();
    return 0;
}

int32_t on_nothing(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    return 0;
}

int32_t on_page_back(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)page_history_back(page_view());
    if (handled)
        *handled = 1;
    return 0;
}

int32_t on_page_forward(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)page_history_forward(page_view());
    if (handled)
        *handled = 1;
    return 0;
}

int32_t on_page_to_search(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    set_hint();
    return focus_widget(g_page.widgets.search_box, handled);
}

void bind(Widget* widget, int32_t key, Widget* target, int32_t message)
{
    if (widget && target)
        (void)ui_widget_bind_key(widget, UI_MSG_HOST_KEY_DOWN, 0, key, target, message);
}

Widget* make_child(Widget* parent, WidgetRectCallback place, WidgetPaint paint, bool button)
{
    Rect none{0, 0, 0, 0};
    Widget* widget = button ? ui_button_create(0, parent, &none, 1, 0, nullptr)
                            : ui_widget_create(kHeaderId, parent, &none, 1, 0, WIDGET_PANEL);
    if (!widget)
        return nullptr;
    (void)ui_widget_set_rect_callback(widget, place);
    (void)ui_widget_set_paint_callback(widget, paint);
    return widget;
}

// The search of the typed text in a category (its digit). 0 when the page view took it;
// app_portal_search_url's code or APP_NO_UI (both traced).
int32_t search_category(int32_t digit)
{
    char host[64] = {};
    (void)app_portal_host(host, sizeof host);
    Size screen{};
    (void)ui_get_screen_size(&screen);
    char url[APP_SEARCH_URL_SIZE] = {};
    int32_t rc = app_portal_search_url(host, g_page.popup_text, digit, screen, url, sizeof url);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "portal: no search address for the category %d", digit);
        return rc;
    }
    KV_TRACE(TRACE_APP, "portal: search %s", url);
    // Awaited before the page view is asked: a start it refuses still leaves the search to run
    // when the connection comes up.
    app_portal_await_search(url);
    if (int32_t followed = page_follow_link(page_view(), url); followed < 0) {
        KV_TRACE(TRACE_APP, "portal: the page view did not take the search: %d", followed);
        return APP_NO_UI;
    }
    return 0;
}

// The choice's OK: the search in the chosen category; the choice closes whatever became of it
// (a failure is traced).
int32_t apply_category(const AppChoiceKind*, int32_t digit, const char*)
{
    (void)search_category(digit);
    return 0;
}

// The choice goes: the typed text's copy with it.
void release_categories()
{
    std::memset(g_page.popup_text, 0, sizeof g_page.popup_text);
    g_page.popup = nullptr;
}

const AppChoiceKind kCategoryChoice{kTextSearch, apply_category, nullptr, release_categories, nullptr, nullptr};

}  // namespace

PortalWidgets* app_portal_widgets()
{
    return &g_page.widgets;
}

namespace {

// The header and the widgets on it, and the page view (hidden) with the home page.
int32_t build_widgets()
{
    AppTheme* t = app_theme();
    AppShell* shell = app_shell();
    if (!shell->main_window)
        return APP_NO_UI;
    Widget* head = &shell->main_window->widget;
    set_hint();
    app_portal_await_search(nullptr);

    // The header with the greeting bar, the member button (the bar's user data), the search box
    // and the search button.
    g_page.widgets.header = make_child(head, layout_rect_portal_header, paint_header, false);
    if (g_page.widgets.header) {
        (void)ui_widget_set_focusable(g_page.widgets.header, 0);
        g_page.widgets.greeting_bar =
            make_child(g_page.widgets.header, layout_rect_greeting_bar, paint_greeting_bar, false);
        g_page.widgets.search_box =
            make_child(g_page.widgets.header, layout_rect_search_box, paint_search_box, true);
        g_page.widgets.search_button =
            make_child(g_page.widgets.header, layout_rect_search_button, paint_search_button, true);
    }
    if (g_page.widgets.greeting_bar) {
        (void)ui_widget_set_focusable(g_page.widgets.greeting_bar, 0);
        Widget* member = make_child(g_page.widgets.greeting_bar, layout_rect_login_entry,
                                    paint_member_button, true);
        (void)ui_widget_set_user_data(g_page.widgets.greeting_bar, member);
        if (member) {
            if (int32_t rc = app_register_handlers(
                    member,
                    {{UI_MSG_LEFT_CLICK, on_member_click}, {UI_MSG_MOVE_DOWN, on_member_down}},
                    "the member button"))
                return rc;
            bind(member, TK_KEY_ENTER, member, UI_MSG_LEFT_CLICK);
            bind(member, TK_KEY_DOWN, member, UI_MSG_MOVE_DOWN);
            bind(member, TK_KEY_HASH, member, UI_MSG_MOVE_DOWN);
        }
    }
    if (Widget* box = g_page.widgets.search_box) {
        (void)ui_widget_set_user_data(box, g_page.box_text);
        if (int32_t rc = app_register_handlers(box,
                                               {{UI_MSG_LEFT_CLICK, on_search_click},
                                                {UI_MSG_MOVE_DOWN, on_search_down},
                                                {UI_MSG_MOVE_UP, on_search_up},
                                                {UI_MSG_FOCUS_LOST, on_search_focus_lost}},
                                               "the search box"))
            return rc;
        bind(box, TK_KEY_ENTER, box, UI_MSG_LEFT_CLICK);
        bind(box, TK_KEY_DOWN, box, UI_MSG_MOVE_DOWN);
        bind(box, TK_KEY_UP, box, UI_MSG_MOVE_UP);
        bind(box, TK_KEY_STAR, box, UI_MSG_MOVE_UP);
    }
    if (Widget* button = g_page.widgets.search_button) {
        // It only draws: the box takes the searches.
        (void)ui_widget_set_focusable(button, 0);
        if (int32_t rc = app_register_handlers(button, {{UI_MSG_LEFT_CLICK, on_nothing}},
                                               "the search button"))
            return rc;
    }

    // The page view, hidden until the portal tab shows, on the home page of the screen class.
    const ScreenClassInfo* info = app_get_screen_info();
    Rect none{0, 0, 0, 0};
    int32_t bar = info->scrollbar_width > 2 ? info->scrollbar_width - 2 : 0;
    PageView* view = page_view_create(0, head, &none, 0, 0, bar);
    if (!view) {
        KV_TRACE(TRACE_APP, "portal: the page view cannot be made");
        return 0;
    }
    shell->page_view = &view->widget;
    (void)ui_widget_set_rect_callback(&view->widget, layout_rect_page_view);
    page_set_transport(view, app_page_transport());
    PortalHome home = app_portal_home(info->screen_class);
    char host[64] = {};
    (void)app_portal_host(host, sizeof host);
    char url[PAGE_URL_MAX + 1] = {};
    std::snprintf(url, sizeof url, "http://%s/wap_index?%s", host, home.query);
    if (page_open_file(view, home.file, url) != 0)
        KV_TRACE(TRACE_APP, "portal: the home page %s is missing", home.file);
    page_set_font_size(view, info->font_size_normal);
    page_set_drag_threshold(view, home.drag_threshold);
    page_set_checked_image(view, t->page_check_on);
    page_set_unchecked_image(view, t->page_check_off);
    page_set_link_callback(view, app_portal_on_links);
    Widget* v = &view->widget;
    if (int32_t rc = app_register_handlers(v,
                                           {{APP_MSG_PAGE_BACK, on_page_back},
                                            {APP_MSG_PAGE_FORWARD, on_page_forward},
                                            {APP_MSG_PAGE_TO_SEARCH, on_page_to_search},
                                            {PAGE_MSG_ERROR, app_portal_on_page_error},
                                            {PAGE_MSG_DOWNLOADED, app_portal_on_page_arrived},
                                            {PAGE_MSG_TIMEOUT, app_portal_on_page_arrived}},
                                           "the page view"))
        return rc;
    bind(v, TK_KEY_HASH, v, APP_MSG_PAGE_TO_SEARCH);
    bind(v, TK_KEY_STAR, g_page.widgets.search_box, UI_MSG_MOVE_UP);
    bind(v, kKeyFour, v, APP_MSG_PAGE_BACK);
    bind(v, kKeyF, v, APP_MSG_PAGE_BACK);
    bind(v, kKeySix, v, APP_MSG_PAGE_FORWARD);
    bind(v, kKeyH, v, APP_MSG_PAGE_FORWARD);
    return 0;
}

// The page view's batches go with it.
int32_t on_page_view_destroy(Widget* view, int32_t, uintptr_t, int32_t*)
{
    app_request_free_batches(static_cast<RequestBatch*>(ui_widget_get_user_data(view)));
    (void)ui_widget_set_user_data(view, nullptr);
    if (app_shell()->page_view == view)
        app_shell()->page_view = nullptr;
    return 0;
}

// Handed-over links waiting on the page view: each request of the top batch is traced in order
// ("app"); the new-task dialog takes them from here once it exists.
int32_t on_forwarded(Widget* view, int32_t id, uintptr_t param, int32_t* handled)
{
    auto* batch = static_cast<RequestBatch*>(ui_widget_get_user_data(view));
    if (!batch)
        return 0;
    for (const DownloadRequest* r = batch->first; r; r = r->next)
        KV_TRACE(TRACE_APP, "handed over: %s%s%s", r->url ? r->url : "",
                 r->referer ? " (with referer)" : "", r->cookie ? " (with cookie)" : "");
    return app_on_download_request(view, id, param, handled);
}

}  // namespace

void app_portal_greeting_text(char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    MemberUserInfo info{};
    if (member_is_logged_in() && member_get_user_info(&info) == 0) {
        std::snprintf(out, size, "%s(%s)", info.nickname, info.title);
        return;
    }
    if (member_is_logging_in()) {
        std::snprintf(out, size, "%s", kTextLoggingIn);
        return;
    }
    DateTime now{};
    int32_t hour = vz_get_local_date(&now) == 0 ? now.hour : 0;
    Size screen{};
    (void)ui_get_screen_size(&screen);
    bool small = screen.width == kSmallScreen.width && screen.height == kSmallScreen.height;
    std::snprintf(out, size, "%s", app_portal_greeting(hour, small));
}

const char* app_portal_search_text()
{
    return g_page.box_text;
}

bool app_portal_search_shows_hint()
{
    return g_page.hint;
}

int32_t app_portal_search()
{
    char text[APP_SEARCH_INPUT_MAX + 1] = {};
    if (!g_page.hint)
        std::snprintf(text, sizeof text, "%s", g_page.box_text);
    int32_t length = int32_t(std::strlen(text));
    if (ui_input_dialog(text, &length, kTextSearch, INPUT_TYPE_PLAIN, APP_SEARCH_INPUT_MAX) ==
        INPUT_DIALOG_CANCELLED)
        return 1;
    text[APP_SEARCH_INPUT_MAX] = '\0';
    if (text[0] == '\0')
        return 1;
    copy_whole_characters(g_page.box_text, sizeof g_page.box_text, text);
    g_page.hint = false;
    repaint(g_page.widgets.search_box);
    return app_portal_open_categories(text);
}

int32_t app_portal_open_categories(const char* gbk_text)
{
    if (!gbk_text)
        return INVALID_ARGUMENT;
    if (g_page.popup)
        return APP_DIALOG_OPEN;
    if (!app_shell()->main_window)
        return APP_NO_UI;
    std::snprintf(g_page.popup_text, sizeof g_page.popup_text, "%s", gbk_text);
    // The categories as the settings' choices: a radio row each, OK and Cancel on the soft keys.
    if (int32_t rc = app_open_choice_dialog(&kCategoryChoice, kCategories, APP_CATEGORY_ROWS, 0); rc != 0) {
        KV_TRACE(TRACE_APP, "portal: the category choice cannot open: %d", rc);
        std::memset(g_page.popup_text, 0, sizeof g_page.popup_text);
        return rc;
    }
    g_page.popup = app_choice_window();
    return 0;
}

Window* app_portal_category_window()
{
    return g_page.popup;
}

int32_t app_portal_take_category(int32_t row)
{
    if (!g_page.popup)
        return APP_NOT_OPEN;
    if (row < 0 || row >= APP_CATEGORY_ROWS)
        return INVALID_ARGUMENT;
    int32_t rc = search_category(kCategories[row].value);
    Window* window = g_page.popup;
    (void)ui_window_hide(window);
    (void)ui_window_destroy(window);
    return rc;
}

// ---- The menu -----------------------------------------------------------------------------------

namespace {

void page_back()
{
    if (PageView* view = page_view())
        (void)page_history_back(view);
}

void page_forward()
{
    if (PageView* view = page_view())
        (void)page_history_forward(view);
}

void page_reload()
{
    if (PageView* view = page_view())
        (void)page_follow_link(view, "refresh()");
}

void clear_cache()
{
    if (page_cache_clear() != 0)
        KV_TRACE(TRACE_APP, "the page cache was not cleared");
}

void open_settings()
{
    if (app_open_settings_dialog() != 0)
        KV_TRACE(TRACE_APP, "the settings dialog did not open");
}

void check_update()
{
    if (app_open_maker_site() != 0)  // traced where it failed
        KV_TRACE(TRACE_APP, "the maker's site did not open");
}

const PageMenuEntry kNavigate[] = {
    {kTextPageBack, page_back, {}, false, nullptr},
    {kTextPageForward, page_forward, {}, false, nullptr},
    {kTextRefresh, page_reload, {}, false, nullptr},
    {kTextClearCache, clear_cache, {}, false, nullptr},
};
// "登录(*)" and "注销(*)" are the member button's toggle; "用户中心" the member's information.
const PageMenuEntry kMember[] = {
    {kTextLogin, app_member_toggle_login, {}, false, &g_page.widgets.item_login},
    {kTextLogout, app_member_toggle_login, {}, false, &g_page.widgets.item_logout},
    {kTextUserCenter, app_member_show_info, {}, false, nullptr},
};
const PageMenuEntry kHelp[] = {
    {kTextCheckUpdate, check_update, {}, false, nullptr},
};
const PageMenuEntry kPortalMenu[] = {
    {kTextNavigate, nullptr, kNavigate, false, nullptr},
    {kTextMember, nullptr, kMember, false, nullptr},
    {kTextMenuSettings, open_settings, {}, false, nullptr},
    {kTextHelp, nullptr, kHelp, true, nullptr},
    {kTextExit, app_ask_exit, {}, false, nullptr},
};

// "登录(*)" while logged out and no login is under way, "注销(*)" while logged in.
void prepare_menu()
{
    bool in = member_is_logged_in();
    app_page_menu_show(g_page.widgets.item_login, !in && !member_is_logging_in());
    app_page_menu_show(g_page.widgets.item_logout, in);
}

void build_menu()
{
    if (!g_page.widgets.menu && app_shell()->main_window)
        g_page.widgets.menu = app_page_menu_build(kPortalMenu, MENU_NUMBERED, MENU_PLACE_ABOVE);
}

}  // namespace

// ---- The page ----------------------------------------------------------------------------------

namespace {

void show_page(bool shown)
{
    app_page_show(app_shell()->page_view, shown);
    app_page_show(g_page.widgets.header, shown);
}

void focus_page(bool)
{
    (void)ui_widget_set_focus(app_shell()->page_view);
}

Menu* page_menu()
{
    return g_page.widgets.menu;
}

// The header and the widgets on it go with the main window, and the page view with them.
void forget_widgets()
{
    g_page.widgets.header = g_page.widgets.greeting_bar = g_page.widgets.search_box =
        g_page.widgets.search_button = nullptr;
    app_shell()->page_view = nullptr;
}

void free_menu()
{
    app_page_menu_free(&g_page.widgets.menu);
    g_page.widgets.item_login = g_page.widgets.item_logout = nullptr;
}

// The widgets, the page view that keeps the batches of links for the new-task dialogs, the menu.
int32_t build_page(Widget*)
{
    int32_t rc = build_widgets();
    if (rc == APP_HANDLER_NOT_REGISTERED)
        return rc;
    if (Widget* view = app_shell()->page_view) {
        if (int32_t refused = app_register_handlers(
                view, {{UI_MSG_DESTROY, on_page_view_destroy}, {APP_MSG_BATCH_WAITING, on_forwarded}},
                "the portal's page view");
            refused != 0)
            return refused;
    }
    build_menu();
    return rc;
}

// The member area: the header and its greeting bar show the member's state.
void member_changed(uint32_t)
{
    if (g_page.widgets.header)
        (void)ui_widget_invalidate(g_page.widgets.header);
    if (g_page.widgets.greeting_bar)
        (void)ui_widget_invalidate(g_page.widgets.greeting_bar);
}

}  // namespace

const PageOps app_portal_page = {
    "the portal page",  // name
    build_page,         // build: the header, the page view, the menu
    nullptr,            // start: the home page loads with the page view
    nullptr,            // stop: the page view goes with the main window
    show_page,          // show: the header and the page view
    focus_page,         // focus: the page view
    page_menu,          // menu
    prepare_menu,       // prepare_menu: login or logout by the member's state
    nullptr,            // delete_key: no task on this page
    nullptr,            // paint_notice: no notice
    nullptr,            // framed: the page view has no frame
    nullptr,            // tick: no speeds shown
    nullptr,            // wake: no timers
    member_changed,     // member_changed: the greeting bar and the member button
    nullptr,            // task_deleted: no task on this page
    forget_widgets,     // forget: the header, its widgets and the page view
    free_menu,          // release: the menu
};
