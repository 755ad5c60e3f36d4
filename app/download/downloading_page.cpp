// The downloading page (see downloading_page.h).
#include "app/download/downloading_page.h"
#include "app/download/downloading_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/tasks/bt_files.h"
#include "app/tasks/task_peers.h"
#include "app/window/dialog_form.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_list.h"
#include "app/tasks/task_row.h"
#include "app/tasks/task_text.h"
#include "app/settings/settings_dialog.h"
#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/main_window.h"
#include "app/window/page_menu.h"
#include "app/window/page_ops.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/trace.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/controls/label.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/scroll_bar.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string_view>

using namespace downloading_detail;

namespace {

// The progress timer of the list (caller id), its period, and how many running tasks it asks
// for.
constexpr int32_t kProgressTimer = 0;
constexpr uint32_t kProgressPeriodMs = 2000;
constexpr uint32_t kProgressTasks = 5;
// The page's column is this much narrower than the page.
constexpr int32_t kColumnInset = 7;
DownloadingWidgets g_page{};

// What this list's rows do differently.
const TaskRowKind kRows = {
    false,  // left_in_state_style: the time left in style_tiny_blue
    false,  // left_below_full: the time left at 100 % too
};
static_assert(APP_ROW_WAITING == QVM_TASK_WAITING && APP_ROW_RUNNING == QVM_TASK_RUNNING &&
                  APP_ROW_PAUSED == QVM_TASK_PAUSED && APP_ROW_DONE == QVM_TASK_SUCCEEDED &&
                  APP_ROW_FAILED == QVM_TASK_FAILED,
              "a task's state is its row's look");


// The record a row shows; asked of the manager only for a row that has none yet.
bool shown_info(uint32_t task_id, QvmTaskInfo* info)
{
    auto found = g_page.shown.find(task_id);
    if (found != g_page.shown.end()) {
        *info = found->second;
        return true;
    }
    if (qvm_get_task_info(task_id, info) != 0)
        return false;
    g_page.shown[task_id] = *info;
    return true;
}


// A task's type icon by the name its row shows (a name not final yet is the one its link
// suggests: the stored one is empty, which had every such row take the other-icon); a BT task's
// is the torrent's, an ed2k task's the ed2k link's, whatever their names.
Image* icon_of(const QvmTaskInfo& task, const char* shown)
{
    return app_icon_of_kind(app_task_icon_kind(task.kind, shown));
}


// The list became empty or got its first row: the notice or the list shows (the page shown again
// when its record is the current tab's).
void show_list_or_notice()
{
    if (app_page_shown(&app_downloading_page))
        app_show_page_again(&app_downloading_page);
    else if (g_page.notice)
        (void)ui_widget_set_focusable(g_page.notice, ui_list_item_count(the_list()) > 0 ? 0 : 1);
}

Widget* add_row(ListWidget* list, uint32_t task_id)
{
    Widget* row = app_add_item_row(list, int32_t(task_id), reinterpret_cast<void*>(uintptr_t(task_id)),
                                   app_paint_task_item);
    Widget* bar = app_item_bar_of_row(row);
    if (!bar)
        return row;
    // A row that would not open its task is not left in the list.
    if (app_register_handlers(bar, {{UI_MSG_LEFT_CLICK, app_on_task_item_click}}, "a task row") !=
        0) {
        (void)ui_list_remove_row(list, row);
        return nullptr;
    }
    (void)ui_widget_bind_key(row, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, bar, UI_MSG_LEFT_CLICK);
    return row;
}



// The rows repaint with the progress timer: a task that changed state (paused, started by the
// manager, failed) shows it within one period.
void repaint_row(Widget* row)
{
    if (Widget* bar = app_item_bar_of_row(row))
        (void)ui_widget_invalidate(bar);
}

void open_settings()
{
    (void)app_open_settings_dialog();
}

int32_t on_list_tick(Widget* list, int32_t, uintptr_t, int32_t*)
{
    (void)ui_widget_invalidate(list);
    return 0;
}

// The progress timer: the bars of the running tasks (at most kProgressTasks of them) take their
// percentages; a tick that finds no task running stops the timer (this one still repaints the
// list) until a task or the network changes (wake).
int32_t on_progress_timer(Widget* list_widget, int32_t, uintptr_t, int32_t*)
{
    uint32_t ids[kProgressTasks] = {};
    uint32_t count = kProgressTasks;
    if (qvm_get_task_ids(QVM_TASK_RUNNING, ids, &count) != 0)
        return 0;
    if (count == 0)
        (void)ui_stop_timer(list_widget, kProgressTimer);  // not running is as good as stopped
    auto* list = reinterpret_cast<ListWidget*>(list_widget);
    int32_t rows = ui_list_item_count(list);
    for (uint32_t i = 0; i < count && i < kProgressTasks; ++i) {
        Widget* cell = nullptr;
        for (int32_t r = 0; r < rows && !cell; ++r) {
            Widget* c = ui_list_cell_at(list, r, 0);
            if (c && ui_widget_get_user_data(c) == reinterpret_cast<void*>(uintptr_t(ids[i])))
                cell = c;
        }
        QvmRunningInfo info{};
        if (!cell || qvm_get_running_info(ids[i], &info) != 0)
            continue;
        uint64_t percent = info.file_size ? info.downloaded * 100 / info.file_size : 0;
        (void)ui_progress_set_value(cell, int32_t(percent));
    }
    return 0;
}

}  // namespace

DownloadingWidgets* app_downloading_widgets()
{
    return &g_page;
}

namespace downloading_detail {

ListWidget* the_list()
{
    return g_page.list ? reinterpret_cast<ListWidget*>(g_page.list) : nullptr;
}

uint32_t task_of(const Widget* bar)
{
    return uint32_t(reinterpret_cast<uintptr_t>(ui_widget_get_user_data(bar)));
}

// A task's name as shown: a BT task's from UTF-8 (raw when that fails).
void shown_name(const QvmTaskInfo& task, char* out, size_t size)
{
    if (!task.file_name[0]) {
        // The name is not final yet: the one its link suggests.
        const char* url = qvm_get_task_url(task.task_id);
        std::memset(out, 0, size);
        if (url)
            (void)app_default_file_name(url, std::strlen(url), out, size, APP_DEFAULT_EXTENSION);
        return;
    }
    size_t n = size;
    if (task.kind != QVM_KIND_BT || utf8_to_gbk(task.file_name, std::strlen(task.file_name), out, &n) != 0)
        (void)string_format(out, size, "%s", task.file_name);
}

Widget* row_of_task(uint32_t task_id)
{
    ListWidget* list = the_list();
    int32_t rows = ui_list_item_count(list);
    for (int32_t i = 0; i < rows; ++i) {
        Widget* row = ui_list_row_at(list, i);
        if (task_of(app_item_bar_of_row(row)) == task_id)
            return row;
    }
    return nullptr;
}

void remove_row(Widget* row)
{
    ListWidget* list = the_list();
    if (!list || !row)
        return;
    g_page.shown.erase(task_of(app_item_bar_of_row(row)));
    (void)ui_list_remove_row(list, row);
    if (ui_list_item_count(list) == 0) {
        show_list_or_notice();
        return;
    }
    (void)ui_widget_invalidate(&list->widget);
    // The notice above the list counts the rows ("您有N个任务正在下载").
    if (g_page.notice)
        (void)ui_widget_invalidate(g_page.notice);
}

}  // namespace downloading_detail

namespace {

// The list with a row for every waiting, running, paused and failed task, its progress timer, and
// the peer slots this page fills. Made once the main window is laid out: rows placed before its
// layout kept a scroll bar of the first layout's length.
int32_t start_page()
{
    AppShell* t = app_shell();
    if (!t->main_window)
        return APP_NO_UI;
    Rect rect = layout_current()->rc_task_list;
    ListWidget* list = ui_list_create(1, &t->main_window->widget, &rect, 0, LIST_STYLE_LINES);
    if (!list)
        return OUT_OF_MEMORY;
    g_page.shown.clear();
    g_page.list = &list->widget;
    (void)ui_widget_set_rect_callback(&list->widget, layout_rect_task_list);
    (void)ui_widget_set_bg_color(&list->widget, PAINT_NO_COLOUR);
    (void)ui_list_add_column(list, rect.right - rect.left - kColumnInset, 0, nullptr);
    if (ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE) == TK_OK)
        (void)ui_list_set_scrollbar_width(list, app_get_screen_info()->scrollbar_width);
    for (uint32_t state : {QVM_TASK_WAITING, QVM_TASK_RUNNING, QVM_TASK_PAUSED, QVM_TASK_FAILED}) {
        uint32_t count = 0;
        uint32_t* ids = app_task_ids(state, &count);
        for (uint32_t i = 0; i < count; ++i)
            (void)add_row(list, ids[i]);
        (void)ui_pool_free(ids);
    }
    if (int32_t rc = app_register_handlers(
            &list->widget, {{UI_MSG_TIMER, on_progress_timer}, {UI_MSG_TIMER, on_list_tick}},
            "the downloading list");
        rc != 0)
        return rc;
    (void)ui_start_timer(&list->widget, kProgressTimer, kProgressPeriodMs);
    if (ui_list_item_count(list) > 0 && g_page.notice)
        (void)ui_widget_set_focusable(g_page.notice, 0);
    // What the completed page and the task-state callback ask of this page.
    TaskPeers peers{};
    peers.add_task_row = app_add_task_row;
    peers.show_new_task = app_show_new_task;
    peers.note_task_info = app_note_task_info;
    peers.downloading_row = row_of_task;
    peers.repaint_downloading_row = repaint_row;
    peers.remove_downloading_row = remove_row;
    peers.show_task_detail = app_open_task_detail;
    peers.confirm_redownload = app_confirm_redownload;
    peers.confirm_delete = app_confirm_delete;
    peers.confirm_delete_all = app_confirm_delete_finished;
    app_set_task_peers(&peers);
    return 0;
}

}  // namespace

void app_add_task_row(uint32_t task_id)
{
    ListWidget* list = the_list();
    QvmTaskInfo task{};
    if (!list || qvm_get_task_info(task_id, &task) != 0 || row_of_task(task_id))
        return;
    if (!add_row(list, task_id))
        return;
    if (ui_list_item_count(list) == 1)
        show_list_or_notice();
    Size screen{};
    (void)ui_get_screen_size(&screen);
    Rect all{0, 0, screen.width, screen.height};
    (void)ui_window_relayout(app_shell()->main_window, ui_get_relayout_arg(), &all);
    (void)ui_widget_invalidate(&list->widget);
}

void app_show_new_task(uint32_t task_id)
{
    app_add_task_row(task_id);
    Widget* row = row_of_task(task_id);
    if (!row)
        return;
    app_show_page(&app_downloading_page);
    ListWidget* list = the_list();
    (void)ui_list_select_row(list, row);
    (void)ui_list_scroll_to_selected(list);
    (void)ui_widget_invalidate(&list->widget);
    KV_TRACE(TRACE_APP, "task %u: its row shown, row %d of %d", task_id, ui_list_selected_index(list),
             ui_list_item_count(list));
}

void app_remove_task_row(uint32_t task_id)
{
    remove_row(row_of_task(task_id));
}

void app_note_task_info(uint32_t task_id, const QvmTaskInfo& info)
{
    auto found = g_page.shown.find(task_id);
    if (found == g_page.shown.end())
        return;
    if (info.state == QVM_TASK_FAILED && found->second.state != QVM_TASK_FAILED) {
        char cause[96] = {};
        if (cause_words(int32_t(info.failure_code), cause, sizeof cause) == 0)
            KV_TRACE(TRACE_APP, "task %u failed: %s", task_id, cause);
    }
    // The title counts the tasks that download: a task that started, paused or failed changes it.
    bool counted = found->second.state == QVM_TASK_WAITING || found->second.state == QVM_TASK_RUNNING;
    found->second = info;
    if (counted != (info.state == QVM_TASK_WAITING || info.state == QVM_TASK_RUNNING) && g_page.notice)
        (void)ui_widget_invalidate(g_page.notice);
}

void app_paint_task_item(Widget* bar, Image* canvas, const Rect*)
{
    QvmTaskInfo task{};
    if (!shown_info(task_of(bar), &task) || task.state > QVM_TASK_FAILED)
        return;
    char name[QVM_TEXT_FIELD * 2] = {};
    shown_name(task, name, sizeof name);
    QvmRunningInfo running{};
    bool live = task.state == QVM_TASK_RUNNING && qvm_get_running_info(task.task_id, &running) == 0;
    uint64_t size = live && running.file_size ? running.file_size : task.file_size;
    // Just after a start the engine has not counted what the task kept yet.
    uint64_t done = live && running.downloaded > task.downloaded ? running.downloaded : task.downloaded;
    uint32_t speed = live ? running.speed : 0;
    char left[32] = {};
    app_format_row_time_left(speed, size, done, left, sizeof left);
    // The percentage is the bytes the row shows over its size, never a value the bar kept from an
    // earlier tick: a resumed row showed 5 % beside the 6 % it had when paused until the timer's
    // next tick.
    int32_t p = size ? int32_t(done * 100 / size) : 0;
    // A failed row says why in a few words.
    char cause[48] = {};
    if (task.state == QVM_TASK_FAILED)
        app_cause_text(int32_t(task.failure_code), false, cause, sizeof cause);
    // The manager's states are the rows' looks.
    TaskRowFigures row{task.state, icon_of(task, name), name, size, done, speed, p, left, cause};
    app_paint_task_row(kRows, row, bar, canvas);
}

int32_t app_on_task_item_click(Widget* bar, int32_t, uintptr_t, int32_t* handled)
{
    Widget* row = ui_widget_get_parent(bar);
    if (!row || !ui_widget_is_selected(row))
        return 0;
    QvmTaskInfo task{};
    if (qvm_get_task_info(task_of(bar), &task) != 0)
        return 0;
    if (task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING)
        app_pause_download(task.task_id);
    else if (task.state == QVM_TASK_PAUSED || task.state == QVM_TASK_FAILED)
        app_start_download(task.task_id);
    (void)ui_widget_invalidate(bar);
    if (handled)
        *handled = 1;
    return 0;
}

void app_start_download(uint32_t task_id)
{
    if (int32_t rc = qvm_start_task(task_id); rc != 0) {
        KV_TRACE(TRACE_APP, "task %u not started: %d", task_id, rc);
        message_cause(kTextOperationFailed, rc);
    }
}

void app_pause_download(uint32_t task_id)
{
    if (int32_t rc = qvm_pause_task(task_id); rc != 0) {
        KV_TRACE(TRACE_APP, "task %u not paused: %d", task_id, rc);
        message_cause(kTextOperationFailed, rc);
    }
}

int32_t app_downloading_count()
{
    ListWidget* list = the_list();
    int32_t rows = ui_list_item_count(list);
    int32_t count = 0;
    for (int32_t i = 0; i < rows; ++i) {
        QvmTaskInfo task{};
        if (shown_info(task_of(app_item_bar_of_row(ui_list_row_at(list, i))), &task) &&
            (task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING))
            ++count;
    }
    return count;
}

bool app_selected_download(QvmTaskInfo* task)
{
    Widget* row = ui_list_selected_row(the_list());
    Widget* bar = app_item_bar_of_row(row);
    return bar && task && qvm_get_task_info(task_of(bar), task) == 0;
}

uint32_t app_selected_download_id()
{
    return task_of(app_item_bar_of_row(ui_list_selected_row(the_list())));
}

void app_sort_downloads()
{
    ListWidget* list = the_list();
    int32_t rows = ui_list_item_count(list);
    // The selection goes with its task to the row that takes it.
    uint32_t selected = app_selected_download_id();
    int32_t selected_row = -1;
    int32_t next = 0;
    for (uint32_t state : {QVM_TASK_RUNNING, QVM_TASK_WAITING, QVM_TASK_PAUSED, QVM_TASK_FAILED}) {
        uint32_t count = 0;
        uint32_t* ids = app_task_ids(state, &count);
        for (uint32_t i = 0; i < count && next < rows; ++i, ++next) {
            Widget* bar = app_item_bar_of_row(ui_list_row_at(list, next));
            (void)ui_widget_set_user_data(bar, reinterpret_cast<void*>(uintptr_t(ids[i])));
            (void)ui_progress_set_value(bar, 0);
            (void)ui_widget_invalidate(bar);
            if (ids[i] == selected)
                selected_row = next;
        }
        (void)ui_pool_free(ids);
    }
    KV_TRACE(TRACE_APP, "sorted: %d rows, the selected task %u in row %d", next, selected, selected_row);
    if (selected_row >= 0 && selected_row != ui_list_selected_index(list))
        (void)ui_list_select_index(list, selected_row);
    if (list)
        (void)ui_widget_invalidate(&list->widget);
}

// ---- The menu -----------------------------------------------------------------------------------

namespace {

void continue_selected()
{
    if (uint32_t id = app_selected_download_id())
        app_start_download(id);
}

void pause_selected()
{
    QvmTaskInfo task{};
    if (app_selected_download(&task) && (task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING))
        app_pause_download(task.task_id);
}

// Runs start or pause on every task of the given states, in order.
void each_task(std::initializer_list<uint32_t> states, int32_t (*action)(uint32_t))
{
    for (uint32_t state : states) {
        uint32_t n = 0;
        uint32_t* ids = app_task_ids(state, &n);
        for (uint32_t i = 0; i < n; ++i)
            if (int32_t rc = action(ids[i]); rc != 0)
                KV_TRACE(TRACE_APP, "task %u in state %u: %d", ids[i], state, rc);
        (void)ui_pool_free(ids);
    }
    if (Widget* list = g_page.list)
        (void)ui_widget_invalidate(list);
}

// Failed tasks before paused ones.
void start_all()
{
    each_task({QVM_TASK_FAILED, QVM_TASK_PAUSED}, qvm_start_task);
}

void pause_all()
{
    each_task({QVM_TASK_WAITING, QVM_TASK_RUNNING}, qvm_pause_task);
}

void show_details()
{
    QvmTaskInfo task{};
    if (app_selected_download(&task) && !app_bt_show_details(&task))
        app_open_task_detail(&task);
}

void new_url()
{
    (void)app_open_url_dialog(nullptr, nullptr, false);
}

void new_bt()
{
    (void)app_open_bt_dialog(nullptr);
}

void new_ed2k()
{
    (void)app_open_ed2k_dialog(nullptr);
}

const PageMenuEntry kTaskOps[] = {
    {kTextMenuContinue, continue_selected, {}, false, &g_page.item_continue},
    {kTextMenuPause, pause_selected, {}, false, &g_page.item_pause},
    {kTextMenuRedownload, app_open_redownload_dialog, {}, false, &g_page.item_redownload},
    {kTextMenuStartAll, start_all, {}, false, nullptr},
    {kTextMenuPauseAll, pause_all, {}, false, nullptr},
    {kTextMenuDelete, app_open_delete_dialog, {}, false, nullptr},
    {kTextMenuDeleteAll, app_open_delete_all_dialog, {}, false, nullptr},
};
const PageMenuEntry kCreate[] = {
    {kTextNormalDownload, new_url, {}, false, nullptr},
    {kTextBtDownload, new_bt, {}, false, nullptr},
    {kTextEd2kDownload, new_ed2k, {}, false, nullptr},
};
// The first three entries show only with a selected task.
const PageMenuEntry kDownloadingMenu[] = {
    {kTextMenuTaskOps, nullptr, kTaskOps, true, &g_page.task_entries[0]},
    {kTextMenuSort, app_sort_downloads, {}, false, &g_page.task_entries[1]},
    {kTextMenuDetails, show_details, {}, false, &g_page.task_entries[2]},
    {kTextMenuNew, nullptr, kCreate, true, nullptr},
    {kTextMenuSettings, open_settings, {}, false, nullptr},
    {kTextExit, app_ask_exit, {}, false, nullptr},
};

void build_menu()
{
    if (!g_page.menu)
        g_page.menu = app_page_menu_build(kDownloadingMenu, MENU_NUMBERED, MENU_PLACE_ABOVE);
}

}  // namespace

void app_prepare_downloading_menu()
{
    QvmTaskInfo task{};
    bool selected = app_selected_download(&task);
    for (Menu* entry : g_page.task_entries)
        app_page_menu_show(entry, selected);
    if (!selected)
        return;
    bool active = task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING;
    app_page_menu_show(g_page.item_pause, active);
    app_page_menu_show(g_page.item_continue, !active);
    app_page_menu_show(g_page.item_redownload, task.kind != QVM_KIND_BT);
}

// ---- The page ----------------------------------------------------------------------------------

namespace {

// The notice: the count title while the list has rows, else no task and no speed, with the hint.
void paint_notice(Image* canvas)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    if (app_page_rows(g_page.list) > 0) {
        app_draw_count_title(canvas, app_downloading_count());
        return;
    }
    app_draw_line(canvas, t->style_normal_blue, kTextDownloadingZero, l->rc_notice_line_1);
    app_draw_line(canvas, t->style_normal_blue, kTextTotalSpeedZero, l->rc_notice_line_3);
    app_draw_notice_hint(canvas, kTextHintDownloading,
                         std::max(l->rc_notice_line_1.bottom, l->rc_notice_line_3.bottom));
}

// The notice (the list comes in front of it at the start) and the menu.
int32_t build_page(Widget* head)
{
    g_page.notice = app_page_notice(head, &app_downloading_page);
    build_menu();
    return 0;
}

// The rows show the running tasks' speeds.
void tick()
{
    if (g_page.list)
        (void)ui_widget_invalidate(g_page.list);
}

void wake()
{
    Widget* list = g_page.list;
    if (list && ui_timer_id(list, kProgressTimer) == 0)
        (void)ui_start_timer(list, kProgressTimer, kProgressPeriodMs);
}

void show_page(bool shown)
{
    app_page_show_list(g_page.notice, g_page.list, shown);
}

void focus_page(bool)
{
    app_page_focus_list(g_page.notice, g_page.list);
}

Menu* page_menu()
{
    return g_page.menu;
}

bool page_framed()
{
    return app_page_rows(g_page.list) > 0;
}

// The list and the notice go with the main window; the rows' records with the list.
void forget_widgets()
{
    g_page.list = g_page.notice = nullptr;
    g_page.shown.clear();
}

// The entries go with the menu that holds them.
void free_menu()
{
    app_page_menu_free(&g_page.menu);
    g_page.item_continue = g_page.item_pause = g_page.item_redownload = nullptr;
    for (Menu*& entry : g_page.task_entries)
        entry = nullptr;
}

}  // namespace

const PageOps app_downloading_page = {
    "the downloading page",        // name
    build_page,                    // build: the notice and the menu
    start_page,                    // start: the list of the unfinished tasks, its timer
    nullptr,                       // stop: the list's timer goes with it
    show_page,                     // show: the list with rows, else the notice
    focus_page,                    // focus: the list with rows, else the notice
    page_menu,                     // menu
    app_prepare_downloading_menu,  // prepare_menu: by the selected task
    app_open_delete_dialog,        // delete_key: the selected row's task
    paint_notice,                  // paint_notice: the count title, or no task and no speed
    page_framed,                   // framed: while the list has rows
    tick,                          // tick: the rows' speeds
    wake,                          // wake: the progress timer
    nullptr,                       // member_changed: no member's things here
    nullptr,                       // task_deleted: the page deletes tasks itself
    forget_widgets,                // forget
    free_menu,                     // release: the menu
};
