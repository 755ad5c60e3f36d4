// The downloading page's menu (see downloading_page.h): task operations, sort, details, the
// new-task dialogs, the settings and the exit confirmation.
#include "app/download/downloading_page.h"
#include "app/download/new_task.h"

#include "app/shell/app_state.h"
#include "app/settings/settings_dialog.h"
#include "app/window/ui_helpers.h"

#include "base/trace/trace.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"
#include "manager/qvm_api.h"
#include "toolkit/menu/menu.h"
#include "toolkit/toolkit_pool.h"

#include <cstring>

namespace {

// "任务操作"
constexpr char kMenuOps[] = "\xC8\xCE\xCE\xF1\xB2\xD9\xD7\xF7";
// "继续下载"
constexpr char kMenuContinue[] = "\xBC\xCC\xD0\xF8\xCF\xC2\xD4\xD8";
// "暂停下载"
constexpr char kMenuPause[] = "\xD4\xDD\xCD\xA3\xCF\xC2\xD4\xD8";
// "重新下载"
constexpr char kMenuRedownload[] = "\xD6\xD8\xD0\xC2\xCF\xC2\xD4\xD8";
// "全部开始"
constexpr char kMenuStartAll[] = "\xC8\xAB\xB2\xBF\xBF\xAA\xCA\xBC";
// "全部暂停"
constexpr char kMenuPauseAll[] = "\xC8\xAB\xB2\xBF\xD4\xDD\xCD\xA3";
// "删除任务(C键)"
constexpr char kMenuDelete[] = "\xC9\xBE\xB3\xFD\xC8\xCE\xCE\xF1(C\xBC\xFC)";
// "删除所有任务"
constexpr char kMenuDeleteAll[] = "\xC9\xBE\xB3\xFD\xCB\xF9\xD3\xD0\xC8\xCE\xCE\xF1";
// "任务排序"
constexpr char kMenuSort[] = "\xC8\xCE\xCE\xF1\xC5\xC5\xD0\xF2";
// "任务详细信息"
constexpr char kMenuDetail[] = "\xC8\xCE\xCE\xF1\xCF\xEA\xCF\xB8\xD0\xC5\xCF\xA2";
// "新建任务"
constexpr char kMenuNew[] = "\xD0\xC2\xBD\xA8\xC8\xCE\xCE\xF1";
// "普通下载"
constexpr char kMenuUrl[] = "\xC6\xD5\xCD\xA8\xCF\xC2\xD4\xD8";
// "BT下载"
constexpr char kMenuBt[] = "BT\xCF\xC2\xD4\xD8";
// "电驴下载"
constexpr char kMenuEd2k[] = "\xB5\xE7\xC2\xBF\xCF\xC2\xD4\xD8";
// "下载设置"
constexpr char kMenuSettings[] = "\xCF\xC2\xD4\xD8\xC9\xE8\xD6\xC3";
// "退出"
constexpr char kMenuExit[] = "\xCD\xCB\xB3\xF6";
// "您确定退出手机Korvane?"
constexpr char kAskExit[] = "\xC4\xFA\xC8\xB7\xB6\xA8\xCD\xCB\xB3\xF6\xCA\xD6\xBB\xFAKorvane?";

// The first three entries, shown only with a selected task.
Menu* g_task_entries[3] = {};

int32_t on_continue(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (uint32_t id = app_selected_download_id())
        (void)qvm_start_task(id);
    return 0;
}

int32_t on_pause(Widget*, int32_t, uintptr_t, int32_t*)
{
    QvmTaskInfo task{};
    if (app_selected_download(&task) && (task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING))
        (void)qvm_pause_task(task.task_id);
    return 0;
}

// Runs start or pause on every task of the given states, in order.
void each_task(const uint32_t* states, size_t count, int32_t (*action)(uint32_t))
{
    for (size_t s = 0; s < count; ++s) {
        uint32_t n = 0;
        uint32_t* ids = app_task_ids(states[s], &n);
        for (uint32_t i = 0; i < n; ++i)
            if (int32_t rc = action(ids[i]); rc != 0)
                KV_TRACE(TRACE_APP, "task %u in state %u: %d", ids[i], states[s], rc);
        (void)ui_pool_free(ids);
    }
    if (Widget* list = app_get_widget_table()->downloading_list)
        (void)ui_widget_invalidate(list);
}

int32_t start_one(uint32_t id)
{
    return qvm_start_task(id);
}

int32_t pause_one(uint32_t id)
{
    return qvm_pause_task(id);
}

int32_t on_start_all(Widget*, int32_t, uintptr_t, int32_t*)
{
    // Failed tasks before paused ones.
    const uint32_t states[] = {QVM_TASK_FAILED, QVM_TASK_PAUSED};
    each_task(states, 2, start_one);
    return 0;
}

int32_t on_pause_all(Widget*, int32_t, uintptr_t, int32_t*)
{
    const uint32_t states[] = {QVM_TASK_WAITING, QVM_TASK_RUNNING};
    each_task(states, 2, pause_one);
    return 0;
}

int32_t on_redownload(Widget*, int32_t, uintptr_t, int32_t*)
{
    app_open_redownload_dialog();
    return 0;
}

int32_t on_delete(Widget*, int32_t, uintptr_t, int32_t*)
{
    app_open_delete_dialog();
    return 0;
}

int32_t on_delete_all(Widget*, int32_t, uintptr_t, int32_t*)
{
    app_open_delete_all_dialog();
    return 0;
}

int32_t on_sort(Widget*, int32_t, uintptr_t, int32_t*)
{
    app_sort_downloads();
    return 0;
}

int32_t on_detail(Widget*, int32_t, uintptr_t, int32_t*)
{
    QvmTaskInfo task{};
    if (app_selected_download(&task))
        app_open_task_detail(&task);
    return 0;
}

int32_t on_new_url(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_open_url_dialog(nullptr, nullptr, false);
    return 0;
}

int32_t on_new_bt(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_open_bt_dialog(nullptr);
    return 0;
}

int32_t on_new_ed2k(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_open_ed2k_dialog(nullptr);
    return 0;
}

int32_t on_settings(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_open_settings_dialog();
    return 0;
}

int32_t on_exit(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_confirm_box(kAskExit, uint32_t(std::strlen(kAskExit)), app_on_exit_confirmed, app_close_window);
    return 0;
}

// A numbered menu (or submenu) with its entries; null entries (no memory) are left out.
Menu* numbered(const char* caption, std::initializer_list<Menu*> items)
{
    Menu* menu = app_menu_item_create(caption, nullptr, nullptr);
    if (!menu)
        return nullptr;
    menu->flags |= MENU_NUMBERED;
    for (Menu* item : items)
        if (item)
            (void)ui_menu_add_item(menu, item);
    return menu;
}

}  // namespace

void app_build_downloading_menu()
{
    WidgetTable* t = app_get_widget_table();
    Widget* target = t->main_window ? &t->main_window->widget : nullptr;
    auto item = [target](const char* caption, UiHandler action) { return app_menu_item_create(caption, target, action); };
    t->menu_item_continue = item(kMenuContinue, on_continue);
    t->menu_item_pause = item(kMenuPause, on_pause);
    t->menu_item_redownload = item(kMenuRedownload, on_redownload);
    Menu* ops = numbered(kMenuOps, {t->menu_item_continue, t->menu_item_pause, t->menu_item_redownload,
                                    item(kMenuStartAll, on_start_all), item(kMenuPauseAll, on_pause_all),
                                    item(kMenuDelete, on_delete), item(kMenuDeleteAll, on_delete_all)});
    Menu* sort = item(kMenuSort, on_sort);
    Menu* detail = item(kMenuDetail, on_detail);
    Menu* create = numbered(kMenuNew, {item(kMenuUrl, on_new_url), item(kMenuBt, on_new_bt), item(kMenuEd2k, on_new_ed2k)});
    Menu* menu = numbered("", {ops, sort, detail, create, item(kMenuSettings, on_settings), item(kMenuExit, on_exit)});
    if (menu)
        (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    g_task_entries[0] = ops;
    g_task_entries[1] = sort;
    g_task_entries[2] = detail;
    t->menu_downloading = menu;
}

void app_prepare_downloading_menu()
{
    WidgetTable* t = app_get_widget_table();
    QvmTaskInfo task{};
    bool selected = app_selected_download(&task);
    for (Menu* entry : g_task_entries)
        if (entry)
            (void)ui_menu_set_visible(entry, selected ? 1 : 0);
    if (!selected)
        return;
    bool active = task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING;
    if (t->menu_item_pause)
        (void)ui_menu_set_visible(t->menu_item_pause, active ? 1 : 0);
    if (t->menu_item_continue)
        (void)ui_menu_set_visible(t->menu_item_continue, active ? 0 : 1);
    if (t->menu_item_redownload)
        (void)ui_menu_set_visible(t->menu_item_redownload, task.kind == QVM_KIND_BT ? 0 : 1);
}
