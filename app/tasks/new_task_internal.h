// What the new-task dialogs' files share (new_task.cpp: the rows, the requests and the creation;
// url_dialog.cpp: the URL and ed2k dialogs; bt_dialog.cpp: the BT dialog and the file
// selection); not for other modules. UI thread.
#pragma once

#include "app/app_status.h"
#include "app/shell/request.h"
#include "app/tasks/new_task.h"
#include "app/window/dialog_form.h"
#include "app/window/ui_helpers.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/widget.h"

#include "base/trace/trace.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace new_task_detail {

// The longest link a dialog takes (bytes).
constexpr int32_t kLinkMax = 511;
// The longest folder.
constexpr int32_t kFolderMax = 255;

// The hooks the other screens lent (app_set_new_task_hooks).
const AppNewTaskHooks& hooks();

// The ed2k and BT dialogs' record (the window's user data), freed by on_plain_destroy.
struct PlainDialog {
    DialogForm form;
};
int32_t on_plain_destroy(Widget* window, int32_t id, uintptr_t param, int32_t* handled);

// Texts.
// Whether a text is a link of a URL or an ed2k task.
bool offers_link(const char* text);
// A UI-pool copy of the first length bytes, terminated; null when memory is short.
char* pool_copy(const char* text, size_t length);
// UTF-8 text as GBK into out (size bytes); the raw text when it does not convert or fit.
void to_gbk(const char* text, char* out, size_t size);
// The text of an edit, label or button into out (size bytes, terminated).
void text_of(Widget* control, char* out, size_t size);
// Cuts the spaces, tabs and line ends around a text, in place.
void trim_spaces(char* text);

// The requests waiting on the page view: the top batch, its first request, the first request
// done with (freed, the next one first), and the top batch dropped (with its requests, or only
// when none is left).
RequestBatch* top_batch();
DownloadRequest* waiting_request();
void advance_batch();
void drop_top_batch(bool requests_too);

// The rows.
// A click on an edit box: the text input with the edit's prompt (its user data).
int32_t on_edit_click(Widget* edit, int32_t id, uintptr_t param, int32_t* handled);
// Registers a handler of a control whose row is in the form already; a row whose control would
// not answer is taken out of the form again (false).
bool handle_or_drop_row(DialogForm* form, Widget* control, int32_t id, UiHandler handler, const char* what);
// Whether the dialog's confirm control shows (hidden while the offline check runs or when the
// member's space is short: the dialog cannot be confirmed then).
bool confirm_shown(const DialogForm* form);
// Normal and offline as the option rows say (normal on, offline off without them).
void read_options(const DialogForm* form, bool* normal, bool* offline);
// The space row and its check for a link of a dialog on the offline page (named: the link names
// a file).
void check_offline_space(DialogForm* form, const char* link, bool named);
// Whether a confirmed dialog may go to the offline service (the check's figures allow it).
bool offline_ready(DialogForm* form, bool offline);
// The link and name rows of the URL and ed2k dialogs (link kLinkMax + 1 bytes, name
// APP_FILE_NAME_MAX + 1), the name sanitised. An empty one is named and its row focused: false.
bool read_link_and_name(const DialogForm* form, char* link, char* name);
// Says in a box that the folder cannot be made, with the cause's words.
void show_folder_not_made(const char* folder, int32_t rc);
// The folder of the folder row (kFolderMax + 1 bytes), made with its parents; false (said in a
// box, the row focused) when it is empty or cannot be made.
bool read_folder(const DialogForm* form, char* folder);

// What the rows of a new-task dialog differ in: one const record per dialog, in the dialog's
// file. Every dialog shows, in this order, the link row, the name row, the folder row, the batch
// row and the option rows, each when its record (and the batch argument of add_task_rows) asks
// for it.
struct TaskDialogRows {
    const char* link_title;  // the first row's title: the link, or the torrent's path
    int32_t link_max;        // the longest text of the first row (bytes)
    UiHandler link_click;    // a click on the first row (null: a handed-over link only selects)
    bool name_row;           // a file-name row follows
    bool name_follows_link;  // the name row takes the name a link suggests when the link edit closes
    bool local_only;         // folder, batch and option rows only off the offline page
    bool options;            // "普通下载" and "离线下载", for a member who may use the offline service
    int32_t link_cut;        // how the first row shows a text too long for it (TEXT_CUT_*): a URL
                             // its start and file name, an ed2k link its start (where its name is),
                             // a torrent's path its end
};
// The rows of a new-task dialog with the link and name it starts with; batch_same, when not
// null, adds the batch row ("其他任务使用相同的设置") ticked or not.
void add_task_rows(DialogForm* form, const TaskDialogRows& rows, const char* link, const char* name,
                   const bool* batch_same);
// The name a dialog's link suggests; a text that offers no link becomes the scheme the dialog
// expects.
void suggest_name_or_scheme(char* link, size_t link_size, char* name, size_t name_size, const char* scheme);
// A dialog's link from the clipboard, without the line end and spaces a copy carries around it.
void link_from_clipboard(char* link, size_t link_size);

// Creation.
// The phone path of a file handed over by its Linux path; false for a path outside the phone's
// folders.
bool phone_path_of(const char* linux_path, char* out, size_t size);
// A torrent from a folder the phone does not see, copied into the download folder; its phone path
// into out. 0, or the failing step's code.
int32_t take_in_outside_torrent(const char* linux_path, char* out, size_t size);
// The box saying why the torrent at linux_path could not be taken in.
void say_seed_not_taken(const char* linux_path, int32_t rc);
// Whether a text is the Linux path of a torrent file.
bool is_torrent_file(std::string_view text);
// The notice of a local task added.
void show_added(bool forwarded);
// A task the user made: its row on the downloading page, brought to the front.
void show_new_task(uint32_t task_id);

// A new record of a dialog whose form opens with these handlers into *out: the record is its
// window's user data and on_destroy frees it. 0; OUT_OF_MEMORY when the record or the form cannot
// be had, APP_HANDLER_NOT_REGISTERED when the window refuses on_destroy (nothing is left then).
template <typename Record>
int32_t open_dialog_record(int32_t list_id, UiHandler ok, UiHandler cancel, UiHandler on_destroy, Record** out)
{
    *out = nullptr;
    auto* record = tk_pool_new<Record>();
    if (!record) {
        KV_TRACE(TRACE_APP, "new-task dialog: no memory for its record");
        return OUT_OF_MEMORY;
    }
    if (!dialog_form_open(&record->form, list_id, ok, cancel)) {
        (void)ui_pool_free(record);
        return OUT_OF_MEMORY;
    }
    Widget* head = &record->form.window->widget;
    (void)ui_widget_set_user_data(head, record);
    if (int32_t rc = app_register_handlers(head, {{UI_MSG_DESTROY, on_destroy}}, "a new-task dialog"); rc != 0) {
        (void)ui_window_destroy(record->form.window);
        (void)ui_pool_free(record);
        return rc;
    }
    *out = record;
    return 0;
}

}  // namespace new_task_detail
