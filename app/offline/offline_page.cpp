// The offline page: its list and item paint, the client's callback, the offline option of the
// new-task dialogs, the refresh timer and its dialog, and the member's arrival and departure.
#include "app/offline/offline_page.h"
#include "app/offline/offline_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/window/dialog_form.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_text.h"
#include "app/tasks/task_row.h"
#include "app/member/member_ui.h"
#include "app/window/choice_dialog.h"
#include "app/shell/app_state.h"
#include "app/tasks/task_peers.h"
#include "app/window/page_menu.h"
#include "app/window/page_ops.h"
#include "app/shell/ui_thread.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/main_window.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/trace.h"
#include "manager/qvm_api.h"
#include "engine/engine_api.h"
#include "manager/services/member_session.h"
#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"

#include <algorithm>
#include <cstring>

namespace {

// The page's widgets and menu (app_offline_widgets).
OfflineWidgets g_widgets{};

// The list's column's name and how much narrower than the list the column is.
constexpr char kColumnName[] = "han";
constexpr int32_t kColumnInset = 7;
// The id of a row.
constexpr int32_t kRowId = 100;
// Progress of a finished task, in ten-thousandths.
constexpr uint32_t kProgressFull = 10000;

// The look of a row by its task's status: waiting, running, done, failed, paused.
const uint32_t kLooks[] = {APP_ROW_WAITING, APP_ROW_RUNNING, APP_ROW_DONE, APP_ROW_FAILED, APP_ROW_PAUSED};

// What this list's rows do differently.
const TaskRowKind kRows = {
    true,  // left_in_state_style: the time left in the look's state style
    true,  // left_below_full: no time left at 100 %
};

// The refresh periods by row of the refresh-time dialog.
const AppChoiceItem kPeriods[] = {
    {60000, kTextOneMinute},
    {180000, kTextThreeMinutes},
    {300000, kTextFiveMinutes},
    {-1, kTextNoRefresh},
};

ListWidget* the_list()
{
    return ui_list_of(g_widgets.list);
}

OfflineTask* task_of_row(Widget* row)
{
    Widget* bar = app_item_bar_of_row(row);
    return bar ? static_cast<OfflineTask*>(ui_widget_get_user_data(bar)) : nullptr;
}

Widget* row_of_task(const OfflineTask* task)
{
    ListWidget* list = the_list();
    int32_t rows = ui_list_item_count(list);
    for (int32_t i = 0; i < rows; ++i) {
        Widget* row = ui_list_row_at(list, i);
        if (task_of_row(row) == task)
            return row;
    }
    return nullptr;
}

// The page shows again when its list got its first row or lost its last one while it is current;
// otherwise the notice repaints (it counts the rows).
void rows_changed()
{
    if (app_page_shown(&app_offline_page))
        app_show_page_again(&app_offline_page);
    else if (g_widgets.notice)
        (void)ui_widget_set_focusable(g_widgets.notice, ui_list_item_count(the_list()) > 0 ? 0 : 1);
    if (g_widgets.notice)
        (void)ui_widget_invalidate(g_widgets.notice);
}

void add_row(OfflineTask* task)
{
    ListWidget* list = the_list();
    if (!list || !task || row_of_task(task))
        return;
    if (!app_add_item_row(list, kRowId, task, app_paint_offline_item))
        return;
    if (ui_list_item_count(list) == 1)
        rows_changed();
    else if (g_widgets.notice)
        (void)ui_widget_invalidate(g_widgets.notice);
    (void)ui_widget_invalidate(&list->widget);
}

void remove_row(Widget* row)
{
    ListWidget* list = the_list();
    if (!list || !row)
        return;
    (void)ui_list_remove_row(list, row);
    if (ui_list_item_count(list) == 0)
        rows_changed();
    else
        (void)ui_widget_invalidate(&list->widget);
    if (g_widgets.notice)
        (void)ui_widget_invalidate(g_widgets.notice);
}

void restart_timer(int32_t period)
{
    Widget* list = g_widgets.list;
    if (!list)
        return;
    (void)ui_stop_timer(list, APP_OFFLINE_TIMER);
    if (period > 0 && ui_start_timer(list, APP_OFFLINE_TIMER, uint32_t(period)) != TK_OK)
        KV_TRACE(TRACE_APP, "offline: the refresh timer of %d ms cannot start", period);
}

int32_t stored_period()
{
    int32_t period = -1;
    if (qvm_get_config_int(APP_KEY_OFFLINE_REFRESH, &period) != 0)
        period = -1;
    return period;
}

// The page's "自动登录" button (shown while no member is logged in): the login entry.
int32_t on_login_button(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    app_member_toggle_login();
    return 0;
}

int32_t on_refresh_timer(Widget*, int32_t, uintptr_t param, int32_t*)
{
    if (int32_t(param) == APP_OFFLINE_TIMER)
        app_offline_refresh();
    return 0;
}

// ---- The refresh-time dialog --------------------------------------------------------------------

int32_t apply_period(const AppChoiceKind*, int32_t period, const char*)
{
    if (period != stored_period()) {
        int32_t rc = qvm_set_config_int(APP_KEY_OFFLINE_REFRESH, period);
        if (rc != 0)
            return rc;
    }
    restart_timer(period);
    if (app_shell()->main_window)
        (void)ui_widget_invalidate(&app_shell()->main_window->widget);
    return 0;
}

const AppChoiceKind kRefreshChoice{kTextRefreshWarning,
                                   apply_period,
                                   nullptr,
                                   nullptr,
                                   &LayoutRecord::rc_warning_text,
                                   layout_rect_refresh_choice_list};

// A task name as shown: the service's UTF-8 names as GBK, the dialogs' GBK names as they are.
void shown_name(const OfflineTask& task, char* out, size_t size)
{
    size_t n = size;
    bool ascii = true;
    for (const char* c = task.name; *c; ++c)
        ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
    if (ascii || utf8_to_gbk(task.name, std::strlen(task.name), out, &n) != 0)
        (void)string_format(out, size, "%s", task.name);
}

}  // namespace

OfflineWidgets* app_offline_widgets()
{
    return &g_widgets;
}

namespace {

int32_t build_list(Widget* head);

// The client with this page's callback (its results come through the UI-thread port), then the
// list (made once the main window is laid out, as every list that gets rows).
int32_t start_page()
{
    AppShell* t = app_shell();
    if (!t->main_window)
        return APP_NO_UI;
    Widget* head = &t->main_window->widget;
    int32_t rc = offline_init(app_on_offline_result);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "offline: the client cannot start: %d", rc);
        return rc;
    }
    return build_list(head);
}

// The list of the member's offline tasks, hidden, with its refresh timer's handler.
int32_t build_list(Widget* head)
{
    Rect rect = layout_current()->rc_task_list;
    ListWidget* list = ui_list_create(1, head, &rect, 0, LIST_STYLE_LINES);
    if (!list) {
        KV_TRACE(TRACE_APP, "offline: the list cannot be made");
        return OUT_OF_MEMORY;
    }
    g_widgets.list = &list->widget;
    (void)ui_widget_set_rect_callback(&list->widget, layout_rect_task_list);
    (void)ui_widget_set_bg_color(&list->widget, PAINT_NO_COLOUR);
    (void)ui_list_add_column(list, rect.right - rect.left - kColumnInset, 0, kColumnName);
    if (ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE) == TK_OK)
        (void)ui_list_set_scrollbar_width(list, app_get_screen_info()->scrollbar_width);
    return app_register_handlers(&list->widget, {{UI_MSG_TIMER, on_refresh_timer}}, "the offline list");
}

// The page's "自动登录" button on the login notice (Enter is its click); a button that cannot be
// made leaves the notice alone.
int32_t build_login_button(Widget* head)
{
    Rect none{0, 0, 0, 0};
    Widget* button = ui_button_create(0, head, &none, 0, 0, kTextAutoLogin);
    g_widgets.login_button = button;
    if (!button)
        return 0;
    (void)ui_widget_set_rect_callback(button, layout_rect_offline_login_button);
    (void)ui_widget_set_font(button, app_theme()->font_normal_desc);
    (void)ui_widget_bind_key(button, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, button, UI_MSG_LEFT_CLICK);
    return app_register_handlers(button, {{UI_MSG_LEFT_CLICK, on_login_button}}, "the login entry");
}

}  // namespace

void app_on_offline_result(uint32_t kind, void* record, void* user_data)
{
    auto* task = static_cast<OfflineTask*>(record);
    switch (kind) {
    case OFFLINE_CB_CHECK_FAILED:
        offline_detail::space_check_failed(static_cast<Widget*>(user_data));
        break;
    case OFFLINE_CB_CHECK_DONE:
        offline_detail::space_check_done(static_cast<const OfflineCheckReply*>(record), static_cast<Widget*>(user_data));
        break;
    case OFFLINE_CB_COMMIT_FAILED: {
        char name[OFFLINE_TASK_NAME_SIZE * 2] = {};
        OfflineTask copy{};
        if (offline_get_task(task, &copy) == 0)
            shown_name(copy, name, sizeof name);
        remove_row(row_of_task(task));
        (void)offline_remove_task(task);
        char text[256] = {};
        (void)string_format(text, sizeof text, kTextOfflineCommitFailedNamed, name);
        app_message(text);
        break;
    }
    case OFFLINE_CB_COMMIT_DONE:
        app_message(kTextOfflineCommitDone, APP_BOX_INFO);
        break;
    case OFFLINE_CB_TASKS_UPDATED:
        if (g_widgets.list)
            (void)ui_widget_invalidate(g_widgets.list);
        break;
    case OFFLINE_CB_DELETE_DONE:
        remove_row(row_of_task(task));
        (void)offline_remove_task(task);
        break;
    case OFFLINE_CB_TASK_ADDED:
        add_row(task);
        break;
    default:
        // OFFLINE_CB_DELETE_FAILED and kinds this page does not know: nothing.
        break;
    }
}

namespace {

// A login: the client learns the member; a VIP's list is asked for and the refresh timer starts
// with the stored period.
void member_in()
{
    MemberUserInfo info{};
    if (member_get_user_info(&info) != 0)
        return;
    offline_set_user(info.user_id, info.vip_type);
    if (!info.vip_flag)
        return;
    if (int32_t rc = offline_list_tasks(0, 0); rc != 0)
        KV_TRACE(TRACE_APP, "offline: the list cannot be asked for: %d", rc);
    int32_t period = stored_period();
    if (period != -1)
        restart_timer(period);
}

// A failed login, a lost session or a logout: the timer stops, every row and task goes, the
// client forgets the member and the page in front shows again.
void member_out()
{
    if (g_widgets.list)
        (void)ui_stop_timer(g_widgets.list, APP_OFFLINE_TIMER);
    ListWidget* list = the_list();
    while (ui_list_item_count(list) > 0)
        (void)ui_list_remove_row(list, ui_list_row_at(list, ui_list_item_count(list) - 1));
    // Tasks without a row (a commit under way) go too: the next member must not see them.
    while (offline_task_count() > 0)
        (void)offline_remove_task(offline_task_at(0));
    if (list)
        (void)ui_widget_invalidate(&list->widget);
    offline_set_user(0, 0);
    app_show_page_again(app_front_page());
}

}  // namespace

void app_offline_refresh()
{
    ListWidget* list = the_list();
    if (ui_list_item_count(list) == 0) {
        if (int32_t rc = offline_list_tasks(0, 0); rc != 0)
            KV_TRACE(TRACE_APP, "offline: the list cannot be asked for: %d", rc);
        return;
    }
    int32_t first = 0, count = 0;
    if (ui_list_get_view(list, &first, &count) != TK_OK)
        return;
    for (int32_t i = first; i < first + count; ++i) {
        OfflineTask* task = task_of_row(ui_list_row_at(list, i));
        OfflineTask copy{};
        if (!task || offline_get_task(task, &copy) != 0)
            continue;
        if (copy.status != OFFLINE_TASK_WAITING && copy.status != OFFLINE_TASK_RUNNING)
            continue;
        if (int32_t rc = offline_query_task(task); rc != 0)
            KV_TRACE(TRACE_APP, "offline: task %u cannot be queried: %d", copy.id, rc);
    }
}

int32_t app_open_offline_refresh_dialog()
{
    int32_t selected = -1;
    int32_t period = stored_period();
    for (int32_t i = 0; i < int32_t(std::size(kPeriods)); ++i)
        if (kPeriods[i].value == period)
            selected = i;
    return app_open_choice_dialog(&kRefreshChoice, kPeriods, int32_t(std::size(kPeriods)), selected);
}

OfflineTask* app_offline_selected()
{
    return task_of_row(ui_list_selected_row(the_list()));
}

int32_t app_offline_selected_task(OfflineTask* out)
{
    OfflineTask* task = app_offline_selected();
    return task && out && offline_get_task(task, out) == 0 ? 1 : 0;
}

int32_t app_offline_available()
{
    if (!member_is_logged_in())
        return 0;
    MemberUserInfo info{};
    return member_get_user_info(&info) == 0 && info.vip_flag != 0 ? 1 : 0;
}

void app_offline_time_left(uint64_t file_size, uint32_t speed, uint32_t progress, char* out, size_t size)
{
    if (!speed || !file_size) {
        (void)string_format(out, size, "%s", kTextUnknown);
        return;
    }
    uint32_t left = progress < kProgressFull ? kProgressFull - progress : 0;
    app_format_clock(file_size / speed * left / kProgressFull, out, size);
}

void app_paint_offline_item(Widget* bar, Image* canvas, const Rect*)
{
    OfflineTask task{};
    if (offline_get_task(static_cast<OfflineTask*>(ui_widget_get_user_data(bar)), &task) != 0 ||
        task.status >= std::size(kLooks))
        return;
    char name[OFFLINE_TASK_NAME_SIZE * 2] = {};
    shown_name(task, name, sizeof name);
    uint32_t progress = task.progress > kProgressFull ? kProgressFull : task.progress;
    char left[32] = {};
    app_offline_time_left(task.file_size, task.speed, progress, left, sizeof left);
    TaskRowFigures row{kLooks[task.status],
                       app_type_icon(task.name),
                       name,
                       task.file_size,
                       task.file_size * progress / kProgressFull,
                       task.speed,
                       int32_t(progress / 100),
                       left};
    app_paint_task_row(kRows, row, bar, canvas);
}

// ---- The menu -----------------------------------------------------------------------------------

namespace {

// The length of a content id.
constexpr size_t kCidLength = 40;
// The address that ends the members-only notice.
constexpr char kVipSite[] = "http://vip.korvane.invalid";

void new_offline_url()
{
    (void)app_open_offline_url_dialog();
}

void new_offline_ed2k()
{
    (void)app_open_offline_ed2k_dialog();
}

void download_to_local()
{
    (void)app_offline_download_to_local();
}

void delete_selected()
{
    OfflineTask* task = app_offline_selected();
    if (task && offline_delete_task(task) != 0)
        KV_TRACE(TRACE_APP, "the offline task %u is not deleted", task->id);
}

void refresh_time()
{
    (void)app_open_offline_refresh_dialog();
}

const PageMenuEntry kCreate[] = {
    {kTextNormalDownload, new_offline_url, {}, false, nullptr},
    {kTextEd2kDownload, new_offline_ed2k, {}, false, nullptr},
};
const PageMenuEntry kTaskOps[] = {
    {kTextDownloadLocal, download_to_local, {}, false, &g_widgets.item_download_local},
    {kTextDeleteOffline, delete_selected, {}, false, nullptr},
};
const PageMenuEntry kOfflineMenu[] = {
    {kTextRefreshProgress, app_offline_refresh, {}, false, &g_widgets.item_refresh_progress},
    {kTextNewOffline, nullptr, kCreate, true, nullptr},
    {kTextMenuTaskOps, nullptr, kTaskOps, true, &g_widgets.task_ops},
    {kTextRefreshTime, refresh_time, {}, false, nullptr},
    {kTextExit, app_ask_exit, {}, false, nullptr},
};

// Only "退出" unless a VIP member is logged in; then everything, with "任务操作" only for a
// selected task and "下载到本地" only when it is done.
void prepare_menu()
{
    if (!g_widgets.menu)
        return;
    bool vip = app_offline_available() != 0;
    int32_t n = ui_menu_item_count(g_widgets.menu);
    for (int32_t i = 0; i + 1 < n; ++i)
        app_page_menu_show(ui_menu_item_at(g_widgets.menu, i), vip);
    if (!vip)
        return;
    if (OfflineTask* task = app_offline_selected())
        app_page_menu_show(g_widgets.item_download_local, task->status == OFFLINE_TASK_DONE);
    else
        app_page_menu_show(g_widgets.task_ops, false);
}

void build_menu()
{
    if (!g_widgets.menu)
        g_widgets.menu = app_page_menu_build(kOfflineMenu, MENU_NUMBERED, MENU_PLACE_ABOVE);
}

}  // namespace

int32_t app_offline_download_to_local()
{
    OfflineTask* task = app_offline_selected();
    if (!task)
        return APP_NOTHING_SELECTED;
    const char* url = task->url;
    uint32_t url_length = uint32_t(std::strlen(url));
    uint32_t task_id = 0;
    uint32_t kind = app_link_task_kind(url, url_length);
    QvmTaskLookup by_url{kind == QVM_KIND_ED2K ? uint32_t(QVM_KIND_ED2K) : uint32_t(QVM_KIND_URL),
                         url, url_length, nullptr};
    bool found = qvm_find_task(&by_url, &task_id) == 0;
    if (!found && std::strlen(task->cid) == kCidLength) {
        QvmTaskLookup by_cid{QVM_KIND_CID, nullptr, 0, task->cid};
        found = qvm_find_task(&by_cid, &task_id) == 0;
    }
    if (!found) {
        QvmCreateTaskParam param{};
        Ed2kLinkInfo ed2k{};
        if (kind == QVM_KIND_ED2K) {
            if (int32_t rc = qvm_parse_ed2k_link(url, &ed2k); rc != 0) {
                KV_TRACE(TRACE_APP, "the offline task %u has an ed2k link that does not parse: %d", task->id, rc);
                app_message(kTextUnknownKind);
                return APP_LINK_UNKNOWN;
            }
            param.kind = QVM_KIND_ED2K;
            param.url = url;
            param.url_length = url_length;
            param.file_name = ed2k.name;
            param.file_name_length = uint32_t(std::strlen(ed2k.name));
        } else if (kind == QVM_KIND_URL) {
            param.kind = QVM_KIND_URL;
            param.url = url;
            param.url_length = url_length;
        } else if (std::strlen(task->cid) == kCidLength) {
            param.kind = QVM_KIND_CID;
            param.cid = task->cid;
        } else {
            KV_TRACE(TRACE_APP, "the offline task %u has a link of no kind and no content id", task->id);
            app_message(kTextUnknownKind);
            return APP_LINK_UNKNOWN;
        }
        int32_t rc = qvm_create_task(&param, &task_id);
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "the offline task %u cannot become a local task: %d", task->id, rc);
            app_show_create_error(rc);
            return rc;
        }
        if (const TaskPeers* peers = app_task_peers(); peers->add_task_row)
            peers->add_task_row(task_id);
    }
    QvmTaskInfo info{};
    bool finished = qvm_get_task_info(task_id, &info) == 0 && info.state == QVM_TASK_SUCCEEDED;
    if (!finished && task->service_url[0]) {
        QvmTaskResource source{};
        source.url = task->service_url;
        source.url_length = uint32_t(std::strlen(task->service_url));
        source.cookie = task->cookie[0] ? task->cookie : nullptr;
        source.cookie_length = uint32_t(std::strlen(task->cookie));
        if (qvm_add_task_resource(task_id, &source) != 0)
            KV_TRACE(TRACE_APP, "the offline copy is not a source of task %u", task_id);
    }
    app_message(kTextTaskAdded, APP_BOX_INFO);
    return 0;
}

// ---- The page ----------------------------------------------------------------------------------

namespace {

// With a member: the list page (notice and list); without: the login notice and its button.
void show_page(bool shown)
{
    bool member = shown && member_is_logged_in();
    app_page_show(g_widgets.login_notice, shown && !member);
    app_page_show(g_widgets.login_button, shown && !member);
    app_page_show_list(g_widgets.notice, g_widgets.list, member);
}

// The login button takes the focus unless the page came by a tap on its tab.
void focus_page(bool tapped)
{
    if (member_is_logged_in())
        app_page_focus_list(g_widgets.notice, g_widgets.list);
    else if (!tapped)
        (void)ui_widget_set_focus(g_widgets.login_button);
}

Menu* page_menu()
{
    return g_widgets.menu;
}

bool page_framed()
{
    return app_page_rows(g_widgets.list) > 0;
}

// The list, the notices and the login button go with the main window (the space label of a
// dialog forgets itself when its dialog goes).
void forget_widgets()
{
    g_widgets.list = g_widgets.notice = g_widgets.login_notice = g_widgets.login_button = nullptr;
}

void free_menu()
{
    app_page_menu_free(&g_widgets.menu);
    g_widgets.item_refresh_progress = g_widgets.task_ops = g_widgets.item_download_local = nullptr;
}

// The notices by the member's state: a VIP's count title or empty list with the refresh period,
// the members-only notice, "正在登录...", or the page's introduction without a member.
void paint_notice(Image* canvas)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    const TextStyle* blue = t->style_normal_blue;
    if (member_is_logged_in()) {
        if (!app_offline_available()) {
            app_draw_line(canvas, blue, kTextWelcomeOffline, l->rc_notice_box_2);
            app_draw_line(canvas, blue, kTextNotEntitled, l->rc_notice_box_6);
            char text[160] = {};
            std::snprintf(text, sizeof text, "%s%s", kTextVipOnly, kVipSite);
            app_draw_wrapped(canvas, blue, text, l->rc_notice_box_7);
            return;
        }
        int32_t rows = app_page_rows(g_widgets.list);
        if (rows > 0) {
            app_draw_count_title(canvas, rows);
            return;
        }
        app_draw_line(canvas, blue, kTextOfflineCountZero, l->rc_notice_line_1);
        app_draw_notice_hint(canvas, kTextHintOffline, std::max(l->rc_notice_line_1.bottom, l->rc_notice_line_2.bottom));
        int32_t timeout = -1;
        if (qvm_get_config_int(APP_KEY_OFFLINE_REFRESH, &timeout) != 0)
            return;
        if (timeout == -1) {
            Rect line = l->rc_notice_line_2;
            int32_t shift = 2 * (t->font_normal_desc ? font_desc_size(t->font_normal_desc) : 0);
            (void)rect_offset(&line, shift, 0);
            app_draw_line(canvas, blue, kTextNoticeNoRefresh, line);
        } else {
            char text[64] = {};
            std::snprintf(text, sizeof text, kTextNoticeRefreshEvery, timeout / 1000);
            app_draw_line(canvas, blue, text, l->rc_notice_line_2);
        }
        return;
    }
    if (member_is_logging_in()) {
        app_draw_line(canvas, blue, kTextLoggingIn, l->rc_notice_line_1);
        return;
    }
    app_draw_line(canvas, blue, kTextWelcomeOffline, l->rc_notice_box_2);
    app_draw_wrapped(canvas, blue, kTextOfflineIntro, l->rc_notice_box_3);
    app_draw_wrapped(canvas, blue, kTextOfflineFeatures, l->rc_notice_box_4);
    app_draw_line(canvas, blue, kTextLoginNow, l->rc_notice_box_5);
}

// The notices and the login button (the list comes in front of them at the start), the menu; the
// offline option the new-task dialogs borrow.
int32_t build_page(Widget* head)
{
    g_widgets.notice = app_page_notice(head, &app_offline_page);
    g_widgets.login_notice = app_page_notice(head, &app_offline_page);
    if (int32_t rc = build_login_button(head); rc != 0)
        return rc;
    build_menu();
    AppNewTaskHooks hooks{};
    hooks.offline_available = [] { return app_offline_available() != 0; };
    hooks.offline_submit = app_offline_submit;
    hooks.offline_option = app_offline_option;
    hooks.offline_ready = app_offline_ready;
    app_set_new_task_hooks(&hooks);
    return 0;
}

// The timer stops and the client lets every task and request go.
void stop()
{
    if (Widget* list = g_widgets.list)
        (void)ui_stop_timer(list, APP_OFFLINE_TIMER);
    offline_uninit();
}

void member_changed(uint32_t change)
{
    if (change == APP_MEMBER_IN)
        member_in();
    else if (change == APP_MEMBER_OUT)
        member_out();
}

}  // namespace

const PageOps app_offline_page = {
    "the offline page",  // name
    build_page,          // build: the notices, the login button, the menu
    start_page,          // start: the offline client and the list
    stop,                // stop: the refresh timer and the client
    show_page,           // show: the list page with a member, else the login notice
    focus_page,          // focus
    page_menu,           // menu
    prepare_menu,        // prepare_menu: by the VIP mark and the selected task
    nullptr,             // delete_key: offline tasks go by the menu only
    paint_notice,        // paint_notice: by the member's state
    page_framed,         // framed: while the list has rows
    nullptr,             // tick: the list refreshes on its own timer
    nullptr,             // wake: its timer runs by the member, not by the tasks
    member_changed,      // member_changed: the member's list in, or every row out
    nullptr,             // task_deleted: local tasks are not the service's
    forget_widgets,      // forget
    free_menu,           // release: the menu
};
