// The downloading page's confirmations (delete, delete all, re-download, also of a finished task
// of the completed page) and the task detail dialog (see downloading_page.h).
#include "app/download/downloading_page.h"
#include "app/download/downloading_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_list.h"
#include "app/tasks/task_row.h"
#include "app/tasks/task_text.h"
#include "app/text/app_text.h"
#include "app/window/dialog_form.h"
#include "app/window/layout.h"
#include "app/window/page_ops.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget_paint.h"

#include "manager/manager_status.h"
#include "manager/qvm_api.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/trace.h"

#include <cstring>
#include <string_view>

using namespace downloading_detail;

namespace {

// The delete confirmations' check box: whether the files go too (none: they do).
bool delete_files_of(Widget* confirm)
{
    Window* window = ui_window_of(confirm);
    Widget* box = window ? ui_widget_find_child(&window->widget, APP_CONFIRM_CHECK_ID) : nullptr;
    return !box || ui_checkbox_is_checked(box);
}

// A confirm box with the check box, checked and focused, between the question and the buttons:
// the box grows up by the check row, so that the question keeps its room (at 176x208 the check
// row was drawn over it).
void add_delete_check(const char* text)
{
    Window* window = ui_window_top_modal(app_shell()->main_window);
    if (!window || window == app_shell()->main_window)
        return;
    Rect place{};
    Widget* box = ui_checkbox_create(APP_CONFIRM_CHECK_ID, &window->widget, &place, 1, 0, text);
    if (!box)
        return;
    (void)ui_widget_set_rect_callback(box, layout_rect_confirm_check_row);
    (void)ui_widget_set_rect_callback(&window->widget, layout_rect_confirm_box_checked);
    Size screen{};
    (void)ui_get_screen_size(&screen);
    Rect all{0, 0, screen.width, screen.height};
    (void)ui_window_relayout(window, ui_get_relayout_arg(), &all);
    (void)ui_widget_set_font(box, app_theme()->font_normal_desc);
    (void)ui_widget_set_bg_color(box, PAINT_NO_COLOUR);
    (void)ui_checkbox_set_checked(box, 1);
    (void)ui_widget_set_focus(box);
}

int32_t on_delete_ok(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    bool files = delete_files_of(target);
    (void)app_close_window(target, id, param, handled);
    uint32_t task_id = app_downloading_widgets()->confirm_task;
    if (!task_id)
        return 0;
    QvmTaskInfo task{};
    (void)qvm_get_task_info(task_id, &task);
    // The row leaves once the manager has let the task go; a failure keeps both.
    int32_t rc = qvm_delete_task(task_id, files ? 1 : 0);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "task %u not deleted: %d", task_id, rc);
        message_cause(kTextDeleteFailed, rc);
        return 0;
    }
    remove_row(row_of_task(task_id));
    app_pages_task_deleted(&task);
    app_message(kTextTaskDeleted, APP_BOX_INFO);
    return 0;
}

int32_t on_delete_all_ok(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    bool files = delete_files_of(target);
    (void)app_close_window(target, id, param, handled);
    ListWidget* list = the_list();
    int32_t last = 0;
    if (app_downloading_widgets()->delete_finished) {
        // The completed page's: every finished task, each tried once.
        uint32_t count = 0;
        uint32_t* ids = app_task_ids(QVM_TASK_SUCCEEDED, &count);
        for (uint32_t i = 0; i < count; ++i) {
            QvmTaskInfo task{};
            (void)qvm_get_task_info(ids[i], &task);
            int32_t rc = qvm_delete_task(ids[i], files ? 1 : 0);
            if (rc != 0) {
                KV_TRACE(TRACE_APP, "task %u not deleted: %d", ids[i], rc);
                last = rc;
                continue;
            }
            app_pages_task_deleted(&task);
        }
        (void)ui_pool_free(ids);
    }
    for (int32_t i = app_downloading_widgets()->delete_finished ? -1 : ui_list_item_count(list) - 1; i >= 0; --i) {
        Widget* row = ui_list_row_at(list, i);
        uint32_t task_id = task_of(app_item_bar_of_row(row));
        QvmTaskInfo task{};
        last = qvm_get_task_info(task_id, &task);
        if (last == 0)
            last = qvm_delete_task(task_id, files ? 1 : 0);
        if (last != 0) {
            KV_TRACE(TRACE_APP, "task %u not deleted: %d", task_id, last);
            break;
        }
        remove_row(row);
    }
    if (last != 0)
        message_cause(kTextDeleteFailed, last);
    else
        app_message(kTextTaskDeleted, APP_BOX_INFO);
    return 0;
}

// The files of a task being re-downloaded, moved aside while its new task is made: the file,
// its partial ".kx" and the engine's ".kx.cfg", each under "<file>.aside".
struct AsideFiles {
    char from[3][VZ_PATH_SIZE];  // "" for a file the task did not have
    char to[3][VZ_PATH_SIZE];
};

// The task's file with ending ("", ".kx", ".kx.cfg") into out (VZ_PATH_SIZE bytes); false when
// the task has not named its file or the path does not fit.
bool task_file(const QvmTaskInfo& task, const char* ending, char* out)
{
    size_t folder = std::strlen(task.save_folder);
    const char* separator = folder > 0 && task.save_folder[folder - 1] == '\\' ? "" : "\\";
    int32_t n = string_format(out, VZ_PATH_SIZE, "%s%s%s%s", task.save_folder, separator, task.file_name, ending);
    return task.file_name[0] != '\0' && n > 0 && size_t(n) + 1 < VZ_PATH_SIZE;
}

// Whether a file that is not the task's own takes its name (the manager refuses a new task
// then): the whole name beside an unfinished task, the partial one beside a finished task.
bool name_taken_by_another(const QvmTaskInfo& task)
{
    char path[VZ_PATH_SIZE];
    return task_file(task, task.state == QVM_TASK_SUCCEEDED ? ".kx" : "", path) && vz_check_file_exist(path);
}

void set_aside(const QvmTaskInfo& task, AsideFiles* aside)
{
    *aside = AsideFiles{};
    const char* endings[3] = {"", ".kx", ".kx.cfg"};
    for (int i = 0; i < 3; ++i) {
        char* from = aside->from[i];
        int32_t m = task_file(task, endings[i], from) ? string_format(aside->to[i], VZ_PATH_SIZE, "%s.aside", from) : -1;
        bool fits = m > 0 && size_t(m) + 1 < VZ_PATH_SIZE;
        if (!fits || !vz_check_file_exist(from)) {
            from[0] = '\0';
            continue;
        }
        (void)vz_delete_file(aside->to[i]);  // one left by an earlier re-download that ended badly
        if (int32_t rc = vz_rename_file(from, aside->to[i]); rc != 0) {
            KV_TRACE(TRACE_APP, "re-download: %s not set aside: %d", from, rc);
            from[0] = '\0';
        }
    }
}

void put_back(AsideFiles* aside)
{
    for (int i = 0; i < 3; ++i)
        if (aside->from[i][0] != '\0') {
            if (int32_t rc = vz_rename_file(aside->to[i], aside->from[i]); rc != 0)
                KV_TRACE(TRACE_APP, "re-download: %s not put back from %s: %d", aside->from[i], aside->to[i], rc);
        }
}

void drop_aside(AsideFiles* aside)
{
    for (int i = 0; i < 3; ++i)
        if (aside->from[i][0] != '\0')
            (void)vz_delete_file(aside->to[i]);
}

int32_t on_redownload_ok(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    (void)app_close_window(target, id, param, handled);
    Widget* row = row_of_task(app_downloading_widgets()->confirm_task);
    Widget* bar = app_item_bar_of_row(row);
    QvmTaskInfo task{};
    if (!app_downloading_widgets()->confirm_task || qvm_get_task_info(app_downloading_widgets()->confirm_task, &task) != 0)
        return 0;
    // What the new task needs, copied before the old one goes.
    char url[QVM_URL_MAX + 1] = {};
    char cid[QVM_CID_HEX + 1] = {};
    char user_data[513] = {};
    uint32_t user_length = sizeof user_data - 1;
    QvmCreateTaskParam create{};
    create.kind = task.kind;
    create.file_name = task.file_name;
    create.file_name_length = uint32_t(std::strlen(task.file_name));
    create.save_folder = task.save_folder;
    create.save_folder_length = uint32_t(std::strlen(task.save_folder));
    if (task.kind == QVM_KIND_CID) {
        const char* known = qvm_get_task_cid(task.task_id);
        (void)string_format(cid, sizeof cid, "%s", known ? known : "");
        create.cid = cid;
        if (qvm_get_task_user_data(task.task_id, user_data, &user_length) == 0) {
            create.user_data = user_data;
            create.user_data_length = user_length;
        }
    } else {
        const char* known = qvm_get_task_url(task.task_id);
        (void)string_format(url, sizeof url, "%s", known ? known : "");
        create.url = url;
        create.url_length = uint32_t(std::strlen(url));
    }
    // The manager knows a link once, so the new task is made only when the old one is gone.
    // What would refuse it and can be seen before is seen before, and the old task stays then:
    // a folder that cannot be had, a file of another that takes the name.
    if (int32_t rc = vz_ensure_dir(task.save_folder); rc != 0) {
        KV_TRACE(TRACE_APP, "re-download of %s: no folder %s: %d", task.file_name, task.save_folder, rc);
        message_cause(kTextOperationFailed, rc);
        return 0;
    }
    if (name_taken_by_another(task)) {
        KV_TRACE(TRACE_APP, "re-download of %s: another file takes the name in %s", task.file_name, task.save_folder);
        message_cause(kTextRedownloadFailed, FILE_ALREADY_EXIST);
        return 0;
    }
    // The old task goes with its files set aside, so that a new task that cannot be made leaves
    // the old one as it was: made again from the same record, its files put back.
    int32_t rc = qvm_delete_task(task.task_id, 0);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "re-download of %s: the old task stays: %d", task.file_name, rc);
        message_cause(kTextOperationFailed, rc);
        return 0;
    }
    AsideFiles aside{};
    set_aside(task, &aside);
    uint32_t new_id = 0;
    rc = qvm_create_task(&create, &new_id);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "re-download of %s: the new task failed: %d", task.file_name, rc);
        // An unfinished task is made again, paused, before its files come back (its partial file
        // would take the name); it goes on from them when started. The manager makes no task
        // finished: a finished one's file comes back and its link waits in its dialog.
        uint32_t kept = 0;
        int32_t again = INVALID_TASK_STATE;
        if (task.state != QVM_TASK_SUCCEEDED) {
            create.start_paused = 1;
            again = qvm_create_task(&create, &kept);
        }
        put_back(&aside);
        if (again == 0) {
            KV_TRACE(TRACE_APP, "re-download of %s: the old task stays as task %u", task.file_name, kept);
            if (bar) {
                (void)ui_widget_set_user_data(bar, reinterpret_cast<void*>(uintptr_t(kept)));
                (void)ui_widget_invalidate(bar);
            } else {
                app_add_task_row(kept);
            }
            message_cause(kTextRedownloadFailed, rc);
            return 0;
        }
        KV_TRACE(TRACE_APP, "re-download of %s: the old task is not made again: %d", task.file_name, again);
        app_pages_task_deleted(&task);
        remove_row(row);
        // The link is not lost: it waits in its dialog, under the box that says why.
        int32_t opened = task.kind == QVM_KIND_ED2K  ? app_open_ed2k_dialog(url)
                         : task.kind == QVM_KIND_URL ? app_open_url_dialog(url, task.file_name, false)
                                                     : 0;
        if (opened != 0)
            KV_TRACE(TRACE_APP, "re-download of %s: the link's dialog did not open: %d", task.file_name, opened);
        app_show_create_error(rc);
        return 0;
    }
    drop_aside(&aside);
    app_pages_task_deleted(&task);
    if (!bar) {
        // A finished task of the completed page: its new task gets a row here.
        app_add_task_row(new_id);
        return 0;
    }
    (void)ui_widget_set_user_data(bar, reinterpret_cast<void*>(uintptr_t(new_id)));
    (void)ui_progress_set_value(bar, 0);
    (void)ui_widget_invalidate(bar);
    return 0;
}

// ---- The detail dialog ------------------------------------------------------------------------

// A row of the details; a value too long for it is shortened by cut (TEXT_CUT_*).
void add_detail_row(DialogForm* form, int32_t id, const char* title, const char* value,
                    int32_t cut = TEXT_CUT_END)
{
    Widget* cell = dialog_form_cell(form, id, title);
    if (!cell)
        return;
    Rect place = layout_current()->rc_dialog_edit;
    Widget* label = ui_label_create(0, cell, &place, 1, WIDGET_STYLE_NO_BACKGROUND, value);
    if (label)
        (void)ui_label_set_cut(label, cut);
    (void)dialog_form_add(form, cell, label);
}

int32_t on_detail_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    void* record = ui_widget_get_user_data(window);
    (void)ui_widget_set_user_data(window, nullptr);
    (void)ui_pool_free(record);
    return 0;
}

}  // namespace

namespace downloading_detail {

// A failure's box: the format's %s is the words of the cause with its code; it stays until it
// is answered.
void message_cause(const char* format, int32_t code)
{
    char cause[96] = {};
    app_cause_text(code, true, cause, sizeof cause);
    char text[160];
    (void)string_format(text, sizeof text, format, cause);
    app_message(text, APP_BOX_WARNING);
}

}  // namespace downloading_detail

void app_open_delete_dialog()
{
    QvmTaskInfo task{};
    if (app_selected_download(&task))
        app_confirm_delete(&task);
}

void app_confirm_delete(const QvmTaskInfo* task)
{
    if (!task)
        return;
    char name[QVM_TEXT_FIELD * 2] = {};
    shown_name(*task, name, sizeof name);
    char text[QVM_TEXT_FIELD * 2 + 32] = {};
    (void)string_format(text, sizeof text, "%s%s%s", kTextAskDelete, name, kTextAskEnd);
    if (app_confirm_box(text, uint32_t(std::strlen(text)), on_delete_ok, app_close_window) != 0)
        return;
    app_downloading_widgets()->confirm_task = task->task_id;
    // A BT task's files go as any task's when asked: the manager removes what its torrent made.
    add_delete_check(kTextDeleteFile);
}

void app_open_delete_all_dialog()
{
    if (app_confirm_box(kTextAskDeleteAll, uint32_t(std::strlen(kTextAskDeleteAll)),
                        on_delete_all_ok, app_close_window) != 0)
        return;
    app_downloading_widgets()->delete_finished = false;
    add_delete_check(kTextDeleteAllFiles);
}

void app_confirm_delete_finished()
{
    if (app_confirm_box(kTextAskDeleteAll, uint32_t(std::strlen(kTextAskDeleteAll)),
                        on_delete_all_ok, app_close_window) != 0)
        return;
    app_downloading_widgets()->delete_finished = true;
    add_delete_check(kTextDeleteAllFiles);
}

void app_open_redownload_dialog()
{
    QvmTaskInfo task{};
    if (app_selected_download(&task))
        app_confirm_redownload(&task);
}

void app_confirm_redownload(const QvmTaskInfo* task)
{
    if (task && app_confirm_box(kTextAskRedownload, uint32_t(std::strlen(kTextAskRedownload)),
                                on_redownload_ok, app_close_window) == 0)
        app_downloading_widgets()->confirm_task = task->task_id;
}

void app_open_task_detail(const QvmTaskInfo* task)
{
    if (!task)
        return;
    auto* form = tk_pool_new<DialogForm>();
    if (!form)
        return;
    if (!dialog_form_open(form, 1, app_close_window, nullptr)) {
        (void)ui_pool_free(form);
        return;
    }
    Widget* head = &form->window->widget;
    (void)ui_widget_set_user_data(head, form);
    if (app_register_handlers(head, {{UI_MSG_DESTROY, on_detail_destroy}}, "the task detail") !=
        0) {
        (void)ui_window_destroy(form->window);
        (void)ui_pool_free(form);
        return;
    }
    char url[QVM_URL_MAX * 2 + 1] = {};
    char raw[QVM_URL_MAX + 2] = {};
    if (task->kind == QVM_KIND_CID) {
        uint32_t length = sizeof raw - 1;
        (void)qvm_get_task_user_data(task->task_id, raw, &length);
    } else if (const char* known = qvm_get_task_url(task->task_id)) {
        (void)string_format(raw, sizeof raw, "%s", known);
    }
    size_t n = sizeof url;
    if (utf8_to_gbk(raw, std::strlen(raw), url, &n) != 0)
        (void)string_format(url, sizeof url, "%s", raw);
    char value[64];
    // The name a task shows before its own is final (as its row shows it).
    char name[QVM_TEXT_FIELD * 2] = {};
    shown_name(*task, name, sizeof name);
    add_detail_row(form, 0, kTextFieldUrl, url, task->kind == QVM_KIND_ED2K ? TEXT_CUT_END : TEXT_CUT_LINK);
    add_detail_row(form, 1, kTextFieldName, name);
    add_detail_row(form, 2, kTextFieldFolder, task->save_folder, TEXT_CUT_START);
    const char* word = app_task_state_word(task->state);
    add_detail_row(form, 3, kTextDetailState, word ? word : "");
    if (task->state == QVM_TASK_FAILED) {
        app_cause_text(int32_t(task->failure_code), true, value, sizeof value);
        add_detail_row(form, 4, kTextDetailFailure, value);
    }
    (void)app_format_size(task->file_size, APP_UNIT_B, value, sizeof value, 1);
    add_detail_row(form, 5, kTextFieldSize, value);
    app_format_progress(task->file_size, task->downloaded, value, sizeof value);
    add_detail_row(form, 6, kTextDetailDone, value);
    if (task->state == QVM_TASK_SUCCEEDED) {
        if (app_format_date_time(task->end_time, value, sizeof value) != 0)
            (void)string_format(value, sizeof value, "%s", kTextUnknown);
        add_detail_row(form, 7, kTextDetailFinished, value);
    } else {
        uint32_t now = 0;
        (void)vz_get_time(&now);
        app_format_time_left(task->start_time, now, task->file_size, task->downloaded, value, sizeof value);
        add_detail_row(form, 8, kTextDetailLeft, value);
    }
    dialog_form_show(form);
    KV_TRACE(TRACE_APP, "detail of task %u shown: state %u", task->task_id, task->state);
}
