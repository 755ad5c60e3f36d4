// The offline page: its list and item paint, the client's callback, the offline option of the
// new-task dialogs, the refresh timer and its dialog, and the member's arrival and departure.
#include "app/offline/offline_page.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/download/dialog_form.h"
#include "app/download/new_task.h"
#include "app/download/task_text.h"
#include "app/download/task_row.h"
#include "app/member/member_ui.h"
#include "app/menu/menus.h"
#include "app/settings/settings_dialog.h"
#include "app/shell/app_state.h"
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

// The list's style bits, its column's name and how much narrower than the list the column is.
constexpr uint32_t kListStyle = 0x3000;
constexpr char kColumnName[] = "han";
constexpr int32_t kColumnInset = 7;
// The id of a row.
constexpr int32_t kRowId = 100;
// The longest link a check carries.
constexpr size_t kCheckUrlMax = 511;
// A link shorter than this is no link ("ftp://" is not one).
constexpr size_t kLinkMin = 8;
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
        app_show_tab(APP_TAB_OFFLINE);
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

// ---- The space row of a new-task dialog ---------------------------------------------------------

OfflineSpaceRecord* space_record()
{
    Widget* label = g_widgets.space_label;
    return label ? static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(label)) : nullptr;
}

// The label goes with its row or its dialog: its check is cancelled and its record freed.
int32_t on_space_label_destroy(Widget* label, int32_t, uintptr_t, int32_t*)
{
    auto* record = static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(label));
    (void)ui_widget_set_user_data(label, nullptr);
    if (record) {
        if (record->pending)
            (void)offline_cancel_request(record->pending);
        (void)ui_pool_free(record);
    }
    if (g_widgets.space_label == label)
        g_widgets.space_label = nullptr;
    return 0;
}

void show_confirm(DialogForm* form, bool shown)
{
    if (!form || !form->ok_key)
        return;
    (void)ui_widget_show(form->ok_key, shown ? 1 : 0);
    (void)ui_widget_invalidate(form->ok_key);
}

void remove_space_row(DialogForm* form)
{
    Widget* row = form ? dialog_form_row(form, APP_ROW_OFFLINE_SPACE) : nullptr;
    if (row)
        (void)ui_list_remove_row(form->list, row);
    if (form)
        (void)ui_widget_invalidate(&form->window->widget);
}

// The space label: a frame of the white pictures, over it the share of the remaining space the
// link needs in green (all of it at 100 %), all red when it needs more or the space is unknown;
// nothing over the frame while the check runs; the figures inside its round ends. A screen class
// whose skin has no space pictures shows the figures alone.
void paint_space_label(Widget* label, Image* canvas, const Rect*)
{
    const WidgetTable* t = app_get_widget_table();
    auto* record = static_cast<const OfflineSpaceRecord*>(ui_widget_get_user_data(label));
    Size size{};
    (void)ui_widget_get_size(label, &size);
    // The bar's pictures have one height per class: centred in the label (taller in some turned
    // records).
    Size piece{0, size.height};
    if (t->bmp_space_white_left)
        (void)gfx_image_get_size(t->bmp_space_white_left, &piece);
    int32_t top = (size.height - piece.height) / 2;
    Rect all{0, top, size.width, top + piece.height};
    if (t->bmp_space_white_left && t->bmp_space_white_right)
        app_blit_bar(canvas, t->bmp_space_white_left, t->bmp_space_white_middle, t->bmp_space_white_right, &all);
    bool known = record && !record->pending && record->needed != 0;
    if (known && record->available != 0 && record->needed < record->available &&
        t->bmp_space_green_left) {
        Size left{};
        (void)gfx_image_get_size(t->bmp_space_green_left, &left);
        int32_t width = int32_t(uint64_t(size.width) * record->needed / record->available);
        app_blit_at(canvas, t->bmp_space_green_left, 0, top);
        Rect middle{left.width, top, width, all.bottom};
        if (t->bmp_space_green_middle && middle.right > middle.left)
            (void)gfx_blit_tiled(canvas, t->bmp_space_green_middle, &middle, nullptr, 255, BLEND_ALPHA);
    } else if (known && record->needed == record->available && t->bmp_space_green_left) {
        app_blit_bar(canvas, t->bmp_space_green_left, t->bmp_space_green_middle, t->bmp_space_green_right, &all);
    } else if (known && t->bmp_space_red_left) {
        app_blit_bar(canvas, t->bmp_space_red_left, t->bmp_space_red_middle, t->bmp_space_red_right, &all);
    }
    char text[128] = {};
    if (ui_button_text_length(label) > 0 && size_t(ui_button_text_length(label)) < sizeof text)
        (void)ui_button_get_text(label, text);
    if (!t->style_normal_black || !text[0])
        return;
    // Inside the round ends.
    int32_t inset = std::max(2, piece.height / 2);
    Rect place{inset, 0, size.width - inset, size.height};
    (void)gfx_draw_text(canvas, t->style_normal_black, text, int32_t(std::strlen(text)), &place);
}

Widget* add_space_row(DialogForm* form)
{
    Widget* cell = dialog_form_cell(form, APP_ROW_OFFLINE_SPACE, "");
    if (!cell)
        return nullptr;
    void* block = nullptr;
    if (ui_pool_alloc(sizeof(OfflineSpaceRecord), &block) != 0 || !block) {
        (void)ui_widget_destroy(cell);
        return nullptr;
    }
    auto* record = static_cast<OfflineSpaceRecord*>(block);
    std::memset(record, 0, sizeof *record);
    Rect place = layout_current()->rc_dialog_edit;
    Widget* label = ui_button_create(0, cell, &place, 1, 0, kTextCalculating);
    if (!label) {
        (void)ui_pool_free(record);
        (void)ui_widget_destroy(cell);
        return nullptr;
    }
    (void)ui_widget_set_user_data(label, record);
    (void)ui_widget_set_paint_callback(label, paint_space_label);
    (void)ui_widget_set_bg_color(label, PAINT_NO_COLOUR);  // the row's colours beside the bar
    if (app_register_handlers(label, {{UI_MSG_DESTROY, on_space_label_destroy}}, "the space row") !=
        0) {
        (void)ui_widget_destroy(label);
        (void)ui_pool_free(record);
        label = nullptr;  // the row is left out
    }
    if (!dialog_form_add(form, cell, label))
        return nullptr;
    g_widgets.space_label = label;
    return label;
}

void on_check_done(const OfflineCheckReply* reply, Widget* label)
{
    OfflineSpaceRecord* record = space_record();
    if (!reply || !label || label != g_widgets.space_label || !record)
        return;
    record->pending = nullptr;
    record->available = reply->available_space;
    record->needed = reply->filesize;
    record->gold_beans = reply->gold_need_num;
    record->silver_beans = reply->need_silver_num;
    record->file_type = reply->file_type;
    (void)string_format(record->cid, sizeof record->cid, "%s", reply->cid);
    (void)string_format(record->gcid, sizeof record->gcid, "%s", reply->gcid);
    char text[128] = {};
    app_offline_space_text(record->available, record->needed, text, sizeof text);
    (void)ui_button_set_text(label, text);
    (void)ui_widget_invalidate(label);
    KV_TRACE(TRACE_APP, "offline: the space check answered: %llu of %llu bytes needed",
             static_cast<unsigned long long>(record->needed), static_cast<unsigned long long>(record->available));
    // Shown also when the space is short: "确定" then says so (app_offline_ready).
    show_confirm(dialog_form_of(label), true);
}

void on_check_failed(Widget* label)
{
    if (label && label == g_widgets.space_label) {
        if (OfflineSpaceRecord* record = space_record())
            record->pending = nullptr;
        DialogForm* form = dialog_form_of(label);
        if (form && !form->offline_page) {
            if (Widget* box = form ? dialog_form_control(form, APP_ROW_OFFLINE) : nullptr) {
                (void)ui_checkbox_set_checked(box, 0);
                (void)ui_widget_invalidate(box);
                if (Widget* normal = dialog_form_control(form, APP_ROW_NORMAL); normal && !ui_checkbox_is_checked(normal)) {
                    (void)ui_checkbox_set_checked(normal, 1);
                    (void)ui_widget_invalidate(normal);
                }
            }
            show_confirm(form, true);
            remove_space_row(form);
        }
    }
    app_message(kTextOfflineCheckFailed);
}

// ---- The refresh-time dialog --------------------------------------------------------------------

int32_t apply_period(int32_t period, const char*)
{
    if (period != stored_period()) {
        int32_t rc = qvm_set_config_int(APP_KEY_OFFLINE_REFRESH, period);
        if (rc != 0)
            return rc;
    }
    restart_timer(period);
    if (app_get_widget_table()->main_window)
        (void)ui_widget_invalidate(&app_get_widget_table()->main_window->widget);
    return 0;
}

const AppChoiceKind kRefreshChoice{kTextRefreshWarning,
                                   apply_period,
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

int32_t app_offline_start()
{
    WidgetTable* t = app_get_widget_table();
    if (!t->main_window)
        return APP_NO_UI;
    Widget* head = &t->main_window->widget;
    int32_t rc = offline_init(app_on_offline_result);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "offline: the client cannot start: %d", rc);
        return rc;
    }
    if (!g_widgets.list) {
        Rect rect = layout_current()->rc_task_list;
        ListWidget* list = ui_list_create(1, head, &rect, 0, kListStyle);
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
        if (int32_t refused = app_register_handlers(
                &list->widget, {{UI_MSG_TIMER, on_refresh_timer}}, "the offline list"))
            return refused;
    }
    if (g_widgets.login_button) {
        if (int32_t refused = app_register_handlers(
                g_widgets.login_button, {{UI_MSG_LEFT_CLICK, on_login_button}}, "the login entry"))
            return refused;
    }
    MenuPeers peers{};
    peers.offline_refresh = app_offline_refresh;
    peers.offline_refresh_time = [] { (void)app_open_offline_refresh_dialog(); };
    peers.offline_selected = app_offline_selected;
    app_set_menu_peers(&peers);
    return 0;
}

void app_offline_stop()
{
    if (Widget* list = g_widgets.list)
        (void)ui_stop_timer(list, APP_OFFLINE_TIMER);
    offline_uninit();
}

void app_on_offline_result(uint32_t kind, void* record, void* user_data)
{
    auto* task = static_cast<OfflineTask*>(record);
    switch (kind) {
    case OFFLINE_CB_CHECK_FAILED:
        on_check_failed(static_cast<Widget*>(user_data));
        break;
    case OFFLINE_CB_CHECK_DONE:
        on_check_done(static_cast<const OfflineCheckReply*>(record), static_cast<Widget*>(user_data));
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

void app_offline_member_in()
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

void app_offline_clear()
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
    app_show_tab(app_get_current_tab());
}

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

bool app_offline_option(DialogForm* form, const char* link, bool ticking)
{
    if (!form)
        return false;
    if (!ticking) {
        show_confirm(form, true);
        if (g_widgets.space_label)
            remove_space_row(form);
        return true;
    }
    if (!link || std::strlen(link) < kLinkMin) {
        (void)app_confirm_box(kTextNeedLink, uint32_t(std::strlen(kTextNeedLink)), app_close_window,
                              app_close_window);
        return false;
    }
    // A check carries at most kCheckUrlMax bytes of the link.
    char url[kCheckUrlMax + 1] = {};
    (void)string_format(url, sizeof url, "%s", link);
    if (g_widgets.space_label)
        remove_space_row(form);
    Widget* label = add_space_row(form);
    if (!label)
        return false;
    show_confirm(form, false);
    OfflineRequest* request = nullptr;
    int32_t rc = offline_check_url(url, uint32_t(std::strlen(url)), nullptr, label, &request);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "offline: the check of %s cannot be sent: %d", url, rc);
        // Nothing will answer: the failure is shown as a failed check.
        on_check_failed(label);
        return false;
    }
    if (OfflineSpaceRecord* record = space_record())
        record->pending = request;
    (void)ui_widget_invalidate(&form->window->widget);
    return true;
}

bool app_offline_ready(DialogForm*)
{
    const OfflineSpaceRecord* record = space_record();
    if (record && record->pending) {
        app_message(kTextCalculating);
        return false;
    }
    if (!record || !record->cid[0]) {
        // No figures to commit with: the check failed or never ran.
        app_message(kTextOfflineCheckFailed);
        return false;
    }
    if (record->needed > record->available) {
        KV_TRACE(TRACE_APP, "offline: the space is short: nothing committed");
        app_message(kTextOfflineSpaceShort);
        return false;
    }
    return true;
}

int32_t app_offline_submit(const char* link, const char* name)
{
    OfflineSpaceRecord empty{};
    const OfflineSpaceRecord* figures = space_record();
    if (!figures)
        figures = &empty;
    OfflineTask* task = nullptr;
    int32_t rc = offline_add_task(&task, link, name, figures->cid, figures->gcid, figures->needed, figures->file_type);
    if (rc == 0) {
        rc = offline_commit_task(task, 0, 0);
        if (rc != 0)
            (void)offline_remove_task(task);
    }
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "offline: the commit of %s cannot be sent: %d", link ? link : "", rc);
        app_message(kTextOfflineCommitNotSent);
    }
    return rc;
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

void app_offline_space_text(uint64_t available, uint64_t needed, char* out, size_t size)
{
    char have[20] = {}, need[20] = {};
    (void)app_format_size(available, APP_UNIT_B, have, sizeof have, 1);
    (void)app_format_size(needed, APP_UNIT_B, need, sizeof need, 1);
    int32_t cls = app_get_screen_info()->screen_class;
    (void)string_format(out, size, cls >= 1 && cls <= 3 ? kTextSpaceShort : kTextSpaceLong, have,
                        need);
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
    if (g_widgets.menu)
        ui_menu_destroy(g_widgets.menu);
    g_widgets.menu = g_widgets.item_refresh_progress = g_widgets.task_ops = g_widgets.item_download_local =
        nullptr;
}

}  // namespace

const PageOps app_offline_page = {
    show_page,                 // show: the list page with a member, else the login notice
    focus_page,                // focus
    page_menu,                 // menu
    app_prepare_offline_menu,  // prepare_menu: by the VIP mark and the selected task
    nullptr,                   // delete_key: offline tasks go by the menu only
    app_paint_offline_notice,  // paint_notice: by the member's state
    page_framed,               // framed: while the list has rows
    forget_widgets,            // forget
    free_menu,                 // free_menu
};
