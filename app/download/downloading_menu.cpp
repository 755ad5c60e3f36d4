// The downloading page's menu (see downloading_page.h): task operations, sort, details, the
// new-task dialogs, the settings and the exit confirmation.
#include "app/download/downloading_page.h"
#include "app/tasks/new_task.h"
#include "app/tasks/bt_files.h"

#include "app/shell/app_state.h"
#include "app/settings/settings_dialog.h"
#include "app/text/app_text.h"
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

// Id 0 means no row is selected, and the command then does nothing. Otherwise app_start_download
// asks the manager and shows a box when it refuses.
int32_t on_continue(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (uint32_t id = app_selected_download_id())
        app_start_download(id);
    return 0;
}

int32_t on_pause(Widget*, int32_t, uintptr_t, int32_t*)
{
    // The state is read again from the manager here, since the task may have finished or failed
    // after the menu was prepared; only a waiting or running task is paused.
    QvmTaskInfo task{};
    if (app_selected_download(&task) && (task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING))
        app_pause_download(task.task_id);
    return 0;
}

// Runs start or pause on every task of the given states, in order.
void each_task(const uint32_t* states, size_t count, int32_t (*action)(uint32_t))
{
    // Each state's ids are fetched only when its turn comes, so the second list already reflects
    // what the first pass changed. A refused task is only traced and the loop goes on to the next
    // one. The id array belongs to the caller and goes back to the UI pool once per state.
    for (size_t s = 0; s < count; ++s) {
        uint32_t n = 0;
        uint32_t* ids = app_task_ids(states[s], &n);
        for (uint32_t i = 0; i < n; ++i)
            if (int32_t rc = action(ids[i]); rc != 0)
                KV_TRACE(TRACE_APP, "task %u in state %u: %d", ids[i], states[s], rc);
        (void)ui_pool_free(ids);
    }
    // One repaint after all the actions, not one per task; the list is null until the page has
    // started.
    if (Widget* list = app_downloading_widgets()->list)
        (void)ui_widget_invalidate(list);
}

// Calls the manager directly and not app_start_download, which would put up a box for every
// refused task; the code goes back to each_task for its trace.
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
    // Waiting tasks are asked to pause first, so none of those listed is still queued when the
    // running ones stop.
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
    // Also false when a row is selected but the manager has no record for it.
    if (!app_selected_download(&task))
        return 0;
    // A BT task's details are its file list, as on the completed page.
    if (task.kind == QVM_KIND_BT) {
        // A nonzero code means the file list did not open; the same code is passed on so the
        // refusal can be told to the user.
        if (int32_t rc = app_open_bt_file_list(&task); rc != 0)
            app_bt_file_list_refused(&task, rc);
        else
            KV_TRACE(TRACE_APP, "detail of task %u shown: its BT file list", task.task_id);
        return 0;
    }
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
    (void)app_confirm_box(kTextExitQuestion, uint32_t(std::strlen(kTextExitQuestion)),
                          app_on_exit_confirmed, app_close_window);
    return 0;
}

// A numbered menu (or submenu) with its entries; null entries (no memory) are left out.
Menu* numbered(const char* caption, std::initializer_list<Menu*> items)
{
    // A null result may itself be passed as an item: the outer call skips a submenu that could not
    // be made and keeps the other entries.
    Menu* menu = app_menu_item_create(caption, nullptr, nullptr);
    if (!menu)
        return nullptr;
    // Added with OR so that flags set at creation stay.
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
    DownloadingWidgets* page = app_downloading_widgets();
    // Every entry made below sends its action to the main window's widget, so the window should
    // exist before the menu is built.
    Widget* target = t->main_window ? &t->main_window->widget : nullptr;
    auto item = [target](const char* caption, UiHandler action) { return app_menu_item_create(caption, target, action); };
    // These three are kept because app_prepare_downloading_menu shows or hides them one by one.
    page->item_continue = item(kTextMenuContinue, on_continue);
    page->item_pause = item(kTextMenuPause, on_pause);
    page->item_redownload = item(kTextMenuRedownload, on_redownload);
    Menu* ops =
        numbered(kTextMenuTaskOps,
                 {page->item_continue, page->item_pause, page->item_redownload,
                  item(kTextMenuStartAll, on_start_all), item(kTextMenuPauseAll, on_pause_all),
                  item(kTextMenuDelete, on_delete), item(kTextMenuDeleteAll, on_delete_all)});
    Menu* sort = item(kTextMenuSort, on_sort);
    Menu* detail = item(kTextMenuDetails, on_detail);
    Menu* create = numbered(kTextMenuNew, {item(kTextNormalDownload, on_new_url),
                                           item(kTextBtDownload, on_new_bt),
                                           item(kTextEd2kDownload, on_new_ed2k)});
    Menu* menu = numbered("", {ops, sort, detail, create, item(kTextMenuSettings, on_settings),
                               item(kTextExit, on_exit)});
    if (menu)
        (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    // Entries that need a selected task. New, settings and exit are not recorded here, so they
    // stay visible with an empty list. A slot may be null, which the preparation checks.
    page->task_entries[0] = ops;
    page->task_entries[1] = sort;
    page->task_entries[2] = detail;
    page->menu = menu;
}

void app_prepare_downloading_menu()
{
    DownloadingWidgets* page = app_downloading_widgets();
    QvmTaskInfo task{};
    // task is filled only when this is true.
    bool selected = app_selected_download(&task);
    for (Menu* entry : page->task_entries)
        if (entry)
            (void)ui_menu_set_visible(entry, selected ? 1 : 0);
    // The whole operations submenu is hidden by now, so its inner entries can keep their earlier
    // visibility.
    if (!selected)
        return;
    // Exactly one of pause and continue shows. A running BT task gets pause without continue or
    // redownload; a failed task of another kind gets continue and redownload.
    bool active = task.state == QVM_TASK_WAITING || task.state == QVM_TASK_RUNNING;
    if (page->item_pause)
        (void)ui_menu_set_visible(page->item_pause, active ? 1 : 0);
    if (page->item_continue)
        (void)ui_menu_set_visible(page->item_continue, active ? 0 : 1);
    if (page->item_redownload)
        (void)ui_menu_set_visible(page->item_redownload, task.kind == QVM_KIND_BT ? 0 : 1);
}
