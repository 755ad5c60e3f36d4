// The URL and ed2k dialogs (see new_task.h).
#include "app/tasks/new_task.h"
#include "app/tasks/new_task_internal.h"
#include "app/tasks/task_text.h"

#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/dialog_form.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"

#include "manager/qvm_api.h"

#include "base/trace/trace.h"

#include <cstring>

using namespace new_task_detail;

namespace {

// The URL dialog's record (the window's user data).
struct UrlDialog {
    DialogForm form;
    bool fixed_link;  // opened with a link: the link row only selects
};

// ---- The URL dialog ------------------------------------------------------------------------------

int32_t on_url_ok(Widget* target, int32_t, uintptr_t, int32_t* handled);
int32_t on_url_cancel(Widget* target, int32_t, uintptr_t, int32_t* handled);

int32_t on_url_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    auto* record = static_cast<UrlDialog*>(ui_widget_get_user_data(window));
    if (!record)
        return 0;
    Widget* batch_box = dialog_form_control(&record->form, APP_ROW_BATCH);
    // A dialog that handled the whole batch (or had none) lets it go; one that hands the next
    // request its own dialog keeps it.
    if (!batch_box || ui_checkbox_is_checked(batch_box))
        drop_top_batch(true);
    (void)ui_widget_set_user_data(window, nullptr);
    (void)ui_pool_free(record);
    return 0;
}

int32_t on_url_cancel(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    RequestBatch* batch = top_batch();
    if (batch) {
        app_request_free_chain(batch->first);
        batch->first = nullptr;
    }
    return app_close_window(target, id, param, handled);
}

// Creates the task of one request (or of the typed link without one) in folder. The manager's
// result, 0 when only the offline submission was asked for.
int32_t create_one(const DownloadRequest* request, const char* link, const char* name, const char* folder,
                   bool normal, bool offline)
{
    int32_t rc = 0;
    const char* url = request ? (request->url ? request->url : "") : link;
    if (normal) {
        auto length = [](const char* s) { return s ? std::strlen(s) : 0; };
        rc = app_create_url_task(url, length(url), request ? request->referer : nullptr,
                                 request ? length(request->referer) : 0, request ? request->cookie : nullptr,
                                 request ? length(request->cookie) : 0, name, std::strlen(name), folder,
                                 std::strlen(folder), request ? request->content_id : nullptr);
    }
    if (rc == 0 && offline && hooks().offline_submit)
        (void)hooks().offline_submit(url, name);
    return rc;
}

// The start both dialogs' "确定" share: the tap is theirs; the form when its confirm control
// shows and its link and name rows are filled (link kLinkMax + 1 bytes, name
// APP_FILE_NAME_MAX + 1), else null (an empty row was named and focused).
DialogForm* confirmed_form(Widget* target, int32_t* handled, char* link, char* name)
{
    if (handled)
        *handled = 1;
    DialogForm* form = dialog_form_of(target);
    if (!confirm_shown(form) || !read_link_and_name(form, link, name))
        return nullptr;
    return form;
}

int32_t on_url_ok(Widget* target, int32_t, uintptr_t, int32_t* handled)
{
    char link[kLinkMax + 1];
    char name[APP_FILE_NAME_MAX + 1];
    DialogForm* form = confirmed_form(target, handled, link, name);
    if (!form)
        return 0;
    char folder[kFolderMax + 1];
    bool on_offline_page = form->offline_page;
    folder[0] = '\0';
    if (!on_offline_page && !read_folder(form, folder))
        return 0;
    bool normal = true, offline = false;
    read_options(form, &normal, &offline);
    if (on_offline_page) {
        normal = false;
        offline = true;
    }
    if (!offline_ready(form, offline))
        return 0;
    RequestBatch* batch = top_batch();
    bool forwarded = batch && batch->forwarded;
    DownloadRequest* request = waiting_request();
    if (create_one(request, link, name, folder, normal, offline) != 0)
        return 0;
    if (request)
        advance_batch();

    Widget* batch_box = dialog_form_control(form, APP_ROW_BATCH);
    if (batch_box && ui_checkbox_is_checked(batch_box)) {
        // The rest of the batch with the same folder and options (no second offline submission).
        while (DownloadRequest* next = waiting_request()) {
            if (!normal) {
                advance_batch();
                continue;
            }
            char derived[APP_FILE_NAME_MAX + 1] = {};
            if (next->file_name) {
                to_gbk(next->file_name, derived, sizeof derived);
            } else {
                const char* url = next->url ? next->url : "";
                char raw[APP_FILE_NAME_MAX + 1] = {};
                (void)app_default_file_name(url, std::strlen(url), raw, sizeof raw, APP_DEFAULT_EXTENSION);
                to_gbk(raw, derived, sizeof derived);
            }
            app_sanitize_file_name(derived, sizeof derived, nullptr);
            if (create_one(next, nullptr, derived, folder, true, false) != 0) {
                // This request stays; its link and name wait in the dialog.
                char gbk_link[kLinkMax + 1] = {};
                to_gbk(next->url ? next->url : "", gbk_link, sizeof gbk_link);
                (void)ui_edit_set_text(dialog_form_control(form, APP_ROW_LINK), gbk_link);
                (void)ui_edit_set_text(dialog_form_control(form, APP_ROW_NAME), derived);
                (void)ui_widget_invalidate(&form->window->widget);
                return 0;
            }
            advance_batch();
        }
    } else if (batch_box && waiting_request()) {
        (void)ui_post_msg(ui_msg_create(app_shell()->page_view, APP_MSG_BATCH_WAITING, 0, nullptr));
    }
    bool more = waiting_request() != nullptr;
    (void)app_close_window(&form->window->widget, 0, 0, nullptr);
    if (!more && normal && !on_offline_page)
        show_added(forwarded);
    return 0;
}

// ---- The ed2k dialog ------------------------------------------------------------------------------


// The ed2k dialog also shows handed-over ed2k links: when it goes, the next waiting request
// gets its dialog.
int32_t on_handed_over_destroy(Widget* window, int32_t id, uintptr_t param, int32_t* handled)
{
    (void)on_plain_destroy(window, id, param, handled);
    if (waiting_request())
        (void)ui_post_msg(ui_msg_create(app_shell()->page_view, APP_MSG_BATCH_WAITING, 0, nullptr));
    return 0;
}

int32_t on_ed2k_ok(Widget* target, int32_t, uintptr_t, int32_t* handled)
{
    char link[kLinkMax + 1];
    char name[APP_FILE_NAME_MAX + 1];
    DialogForm* form = confirmed_form(target, handled, link, name);
    if (!form)
        return 0;
    char folder[kFolderMax + 1] = {};
    bool on_offline_page = form->offline_page;
    bool normal = true, offline = false;
    read_options(form, &normal, &offline);
    if (!offline_ready(form, offline || on_offline_page))
        return 0;
    int32_t rc = 0;
    uint32_t task_id = 0;
    if (!on_offline_page && normal) {
        if (!read_folder(form, folder))
            return 0;
        QvmCreateTaskParam param{};
        param.kind = app_link_task_kind(link, std::strlen(link)) == QVM_KIND_ED2K ? QVM_KIND_ED2K
                                                                                  : QVM_KIND_URL;
        param.url = link;
        param.url_length = uint32_t(std::strlen(link));
        param.file_name = name;
        param.file_name_length = uint32_t(std::strlen(name));
        param.save_folder = folder;
        param.save_folder_length = uint32_t(std::strlen(folder));
        rc = qvm_create_task(&param, &task_id);
    }
    if ((offline && rc == 0) || on_offline_page) {
        if (hooks().offline_submit)
            (void)hooks().offline_submit(link, name);
    }
    if (rc != 0) {
        // The dialog stays with what was typed, under the box that says why.
        KV_TRACE(TRACE_APP, "task of %s not created: %d", link, rc);
        app_show_create_error(rc);
        return 0;
    }
    (void)app_close_window(&form->window->widget, 0, 0, nullptr);
    if (on_offline_page || !normal)
        return 0;
    show_new_task(task_id);
    show_added(false);
    return 0;
}

// The URL dialog opened from the menu, and with a link handed over.
const TaskDialogRows kUrlRows = {kTextFieldUrl, kLinkMax, on_edit_click, true, true, true, true, TEXT_CUT_LINK};
const TaskDialogRows kHandedUrlRows = {kTextFieldUrl, kLinkMax, nullptr, true, false, true, true, TEXT_CUT_LINK};
const TaskDialogRows kEd2kRows = {kTextFieldEd2k, kLinkMax, on_edit_click, true, true, true, true, TEXT_CUT_END};


// The URL dialog (see app_open_url_dialog), on the offline page or off it.
int32_t open_url_dialog(const char* url, const char* file_name, bool more_requests, bool offline_page)
{
    UrlDialog* record = nullptr;
    if (int32_t rc = open_dialog_record(1, on_url_ok, on_url_cancel, on_url_destroy, &record); rc != 0)
        return rc;
    DialogForm* form = &record->form;
    form->offline_page = offline_page;

    char link[kLinkMax + 1] = {};
    char name[APP_FILE_NAME_MAX + 1] = {};
    record->fixed_link = url && url[0];
    if (record->fixed_link) {
        to_gbk(url, link, sizeof link);
        if (file_name) {
            to_gbk(file_name, name, sizeof name);
            app_sanitize_file_name(name, sizeof name, nullptr);
        }
    } else {
        link_from_clipboard(link, sizeof link);
        suggest_name_or_scheme(link, sizeof link, name, sizeof name, "http://");
    }
    // A batch another program handed over is shown link by link unless the user asks.
    RequestBatch* batch = top_batch();
    bool batch_same = !(batch && batch->forwarded);
    add_task_rows(form, record->fixed_link ? kHandedUrlRows : kUrlRows, link, name, more_requests ? &batch_same : nullptr);
    check_offline_space(form, link, name[0] != '\0');
    dialog_form_show(form);
    return 0;
}

int32_t open_ed2k_dialog(const char* ed2k_link, bool offline_page)
{
    PlainDialog* record = nullptr;
    if (int32_t rc = open_dialog_record(1, on_ed2k_ok, app_close_window, on_handed_over_destroy, &record); rc != 0)
        return rc;
    DialogForm* form = &record->form;
    form->offline_page = offline_page;
    char link[kLinkMax + 1] = {};
    char name[APP_FILE_NAME_MAX + 1] = {};
    if (ed2k_link && ed2k_link[0])
        to_gbk(ed2k_link, link, sizeof link);
    else
        link_from_clipboard(link, sizeof link);
    suggest_name_or_scheme(link, sizeof link, name, sizeof name, "ed2k://");
    add_task_rows(form, kEd2kRows, link, name, nullptr);
    check_offline_space(form, link, name[0] != '\0');
    dialog_form_show(form);
    return 0;
}

}  // namespace

int32_t app_open_url_dialog(const char* url, const char* file_name, bool more_requests)
{
    return open_url_dialog(url, file_name, more_requests, false);
}

int32_t app_open_offline_url_dialog()
{
    return open_url_dialog(nullptr, nullptr, false, true);
}

int32_t app_open_ed2k_dialog(const char* ed2k_link)
{
    return open_ed2k_dialog(ed2k_link, false);
}

int32_t app_open_offline_ed2k_dialog()
{
    return open_ed2k_dialog(nullptr, true);
}
