// The new-task dialogs' shared rows, the requests waiting on the page view and the creation of a
// task (see new_task.h); the dialogs are in url_dialog.cpp and bt_dialog.cpp.
#include "app/tasks/new_task.h"
#include "app/tasks/new_task_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/shell/handover.h"
#include "app/text/app_text.h"
#include "app/window/dialog_look.h"
#include "app/window/dialog_form.h"
#include "app/tasks/task_peers.h"
#include "app/tasks/task_text.h"
#include "app/window/layout.h"
#include "app/shell/os_services.h"
#include "app/settings/settings_dialog.h"
#include "app/window/ui_helpers.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/status.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/trace.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"
#include "manager/qvm_api.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/ui_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>


namespace {

// The schemes of the links the engine downloads as URL tasks, written in small or in capital
// letters as the manager takes them ("ed2k://" makes an ed2k task and is checked first).
constexpr const char* kUrlSchemes[] = {"http://",    "https://",   "ftp://",
                                       "korvane://", "HTTP://",    "HTTPS://",
                                       "FTP://",     "KORVANE://", "ED2K://"};

AppNewTaskHooks g_hooks{};

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool is_cid_text(std::string_view text)
{
    if (text.size() != QVM_CID_HEX)
        return false;
    bool non_zero = false;
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
        non_zero |= c != '0';
    }
    return non_zero;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The largest torrent taken in from outside the phone's folders.
constexpr size_t kOutsideSeedMax = 16 << 20;

// The bytes of a file outside the phone's folders (a browser's temporary folder) into data, at
// most kOutsideSeedMax. 0, the Win32 number of a failed open or read, or INVALID_ARGUMENT for a
// larger file.
int32_t read_outside_file(const char* linux_path, std::string* data)
{
    std::FILE* file = std::fopen(linux_path, "rb");
    if (!file)
        return vz_errno_to_win32(errno);
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && data->size() <= kOutsideSeedMax)
        data->append(chunk, n);
    int32_t rc = std::ferror(file) ? vz_errno_to_win32(errno) : 0;
    std::fclose(file);
    if (rc == 0 && data->size() > kOutsideSeedMax)
        rc = INVALID_ARGUMENT;
    return rc;
}

}  // namespace

namespace new_task_detail {

const AppNewTaskHooks& hooks()
{
    return g_hooks;
}

int32_t on_plain_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    void* record = ui_widget_get_user_data(window);
    (void)ui_widget_set_user_data(window, nullptr);
    (void)ui_pool_free(record);
    return 0;
}

bool offers_link(const char* text)
{
    uint32_t kind = app_link_task_kind(text, std::strlen(text));
    return kind == QVM_KIND_URL || kind == QVM_KIND_ED2K;
}

char* pool_copy(const char* text, size_t length)
{
    auto* copy = static_cast<char*>(tk_pool_take(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// UTF-8 text as GBK into out (size bytes); the raw text when it does not convert or fit.
void to_gbk(const char* text, char* out, size_t size)
{
    size_t n = size;
    if (utf8_to_gbk(text, std::strlen(text), out, &n) != 0)
        (void)string_format(out, size, "%s", text);
}

// The text of an edit, label or button into out (size bytes, terminated).
void text_of(Widget* control, char* out, size_t size)
{
    std::memset(out, 0, size);
    if (!control)
        return;
    switch (ui_widget_get_type(control)) {
    case WIDGET_EDIT_BOX: (void)ui_edit_get_text(control, out, int32_t(size - 1)); break;
    case WIDGET_LABEL: (void)ui_label_get_text(control, out, int32_t(size - 1)); break;
    case WIDGET_BUTTON:
        if (ui_button_text_length(control) >= 0 && size_t(ui_button_text_length(control)) < size)
            (void)ui_button_get_text(control, out);
        break;
    default: break;
    }
}

// Cuts the spaces, tabs and line ends around a text, in place.
void trim_spaces(char* text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t length = std::strlen(text);
    while (length > 0 && space(text[length - 1]))
        text[--length] = '\0';
    size_t first = 0;
    while (space(text[first]))
        ++first;
    std::memmove(text, text + first, length - first + 1);
}


// ---- Batches of requests ------------------------------------------------------------------------

RequestBatch* top_batch()
{
    Widget* view = app_shell()->page_view;
    return view ? static_cast<RequestBatch*>(ui_widget_get_user_data(view)) : nullptr;
}

DownloadRequest* waiting_request()
{
    RequestBatch* batch = top_batch();
    return batch ? batch->first : nullptr;
}

// The first request is done with: freed, the next one becomes the first.
void advance_batch()
{
    RequestBatch* batch = top_batch();
    if (!batch || !batch->first)
        return;
    DownloadRequest* done = batch->first;
    batch->first = done->next;
    app_request_free(done);
}

// Frees the requests of the top batch; an empty top batch leaves and the one below waits.
void drop_top_batch(bool requests_too)
{
    RequestBatch* batch = top_batch();
    if (!batch)
        return;
    if (requests_too) {
        app_request_free_chain(batch->first);
        batch->first = nullptr;
    }
    if (!batch->first) {
        (void)ui_widget_set_user_data(app_shell()->page_view, batch->previous);
        (void)ui_pool_free(batch);
    }
}

// ---- Shared rows --------------------------------------------------------------------------------

// A click on an edit box: the text input with the edit's prompt (its user data).
int32_t on_edit_click(Widget* edit, int32_t, uintptr_t, int32_t* handled)
{
    auto* prompt = static_cast<const char*>(ui_widget_get_user_data(edit));
    (void)ui_edit_open_input(edit, prompt);
    if (handled)
        *handled = 1;
    return 0;
}

// The folder button: the settings dialog's folder choice writes into it.
int32_t on_folder_click(Widget* button, int32_t, uintptr_t, int32_t*)
{
    (void)app_open_folder_dialog(button);
    return 0;
}

Widget* add_edit(DialogForm* form, int32_t row, const char* title, const char* text, int32_t max, UiHandler click)
{
    Widget* cell = dialog_form_cell(form, row, title);
    if (!cell)
        return nullptr;
    Rect place = layout_current()->rc_dialog_edit;
    Widget* edit = ui_edit_create(0, cell, &place, 1, 0, text, EDIT_INPUT_PLAIN);
    if (edit) {
        (void)ui_edit_set_max_length(edit, max);
        (void)ui_widget_set_user_data(edit, const_cast<char*>(title));
        // An edit that would not answer a tap is left out with its row.
        if (click &&
            app_register_handlers(edit, {{UI_MSG_LEFT_CLICK, click}}, "a dialog edit") != 0) {
            (void)ui_widget_destroy(edit);
            edit = nullptr;
        }
    }
    return dialog_form_add(form, cell, edit) ? edit : nullptr;
}

Widget* add_folder_row(DialogForm* form)
{
    Widget* cell = dialog_form_cell(form, APP_ROW_FOLDER, kTextFieldFolder);
    if (!cell)
        return nullptr;
    Rect place = layout_current()->rc_dialog_edit;
    const char* folder = qvm_get_download_path();
    Widget* button = ui_button_create(0, cell, &place, 1, 0, folder ? folder : "");
    if (button)
        (void)ui_button_set_cut(button, TEXT_CUT_START);  // a path keeps the folder it names
    if (button && app_register_handlers(button, {{UI_MSG_LEFT_CLICK, on_folder_click}},
                                        "the folder button") != 0) {
        (void)ui_widget_destroy(button);
        button = nullptr;  // the row is left out
    }
    return dialog_form_add(form, cell, button) ? button : nullptr;
}

// Registers a handler of a control whose row is in the form already; a row whose control would
// not answer is taken out of the form again (false).
bool handle_or_drop_row(DialogForm* form, Widget* control, int32_t id, UiHandler handler,
                        const char* what)
{
    if (app_register_handlers(control, {{id, handler}}, what) == 0)
        return true;
    (void)ui_list_remove_row(form->list, ui_widget_get_parent(ui_widget_get_parent(control)));
    return false;
}

Widget* add_check(DialogForm* form, int32_t row, const char* title, const char* text, bool checked)
{
    Widget* cell = dialog_form_cell(form, row, title);
    if (!cell)
        return nullptr;
    Rect place = layout_current()->rc_dialog_edit;
    Widget* box = ui_checkbox_create(0, cell, &place, 1, 0, text);
    if (box)
        (void)ui_checkbox_set_checked(box, checked ? 1 : 0);
    return dialog_form_add(form, cell, box) ? box : nullptr;
}

// "普通下载" and "离线下载": one of them always stays on.
int32_t on_option_click(Widget* box, int32_t, uintptr_t, int32_t*)
{
    DialogForm* form = dialog_form_of(box);
    if (!form)
        return 0;
    Widget* normal = dialog_form_control(form, APP_ROW_NORMAL);
    Widget* offline = dialog_form_control(form, APP_ROW_OFFLINE);
    Widget* other = box == normal ? offline : normal;
    if (box == offline && g_hooks.offline_option) {
        char link[kLinkMax + 1];
        text_of(dialog_form_control(form, APP_ROW_LINK), link, sizeof link);
        bool ticking = !ui_checkbox_is_checked(box);
        if (!g_hooks.offline_option(form, link, ticking)) {
            // The box's own toggle runs after this handler: set it the other way so that it
            // ends where it was.
            (void)ui_checkbox_set_checked(box, ticking ? 1 : 0);
            return 0;
        }
    }
    // This runs before the box toggles: a checked box is being cleared, and the other one then
    // comes on when it is off.
    if (other && ui_checkbox_is_checked(box) && !ui_checkbox_is_checked(other)) {
        (void)ui_checkbox_set_checked(other, 1);
        (void)ui_widget_invalidate(other);
    }
    return 0;
}

void add_option_rows(DialogForm* form)
{
    if (form->offline_page || !g_hooks.offline_available || !g_hooks.offline_available())
        return;
    Widget* normal = add_check(form, APP_ROW_NORMAL, "", kTextNormalDownload, true);
    Widget* offline = add_check(form, APP_ROW_OFFLINE, "", kTextOfflineDownload, false);
    for (Widget* box : {normal, offline})
        if (box)
            (void)handle_or_drop_row(form, box, UI_MSG_LEFT_CLICK, on_option_click,
                                     "a download option");
}

// The dialog's confirm control is hidden while the offline check runs or when the member's space
// is short: the dialog cannot be confirmed then.
bool confirm_shown(const DialogForm* form)
{
    return form && (!form->ok_key || ui_widget_is_visible(form->ok_key));
}

// Normal and offline as the option rows say (normal on, offline off without them).
void read_options(const DialogForm* form, bool* normal, bool* offline)
{
    Widget* n = dialog_form_control(form, APP_ROW_NORMAL);
    Widget* o = dialog_form_control(form, APP_ROW_OFFLINE);
    *normal = !(n && o) || ui_checkbox_is_checked(n);
    *offline = n && o && ui_checkbox_is_checked(o);
}

// The name a link suggests, as GBK and sanitised, into out (size bytes). false when none.
bool suggested_name(const char* link, char* out, size_t size)
{
    char derived[APP_FILE_NAME_MAX + 1] = {};
    uint32_t length = sizeof derived;
    std::memset(out, 0, size);
    if (qvm_get_file_name_from_url(link, uint32_t(std::strlen(link)), derived, &length, nullptr) != 0)
        return false;
    to_gbk(derived, out, size);
    app_sanitize_file_name(out, size, nullptr);
    return true;
}

// The space row and its check for a link of a dialog on the offline page (named: the link names
// a file); "确定" shows again with the check's answer. Without a name there is nothing to check:
// the row goes and "确定" hides.
void check_offline_space(DialogForm* form, const char* link, bool named)
{
    if (!form->offline_page)
        return;
    bool checking = named && g_hooks.offline_option && g_hooks.offline_option(form, link, true);
    if (!checking && g_hooks.offline_option)
        (void)g_hooks.offline_option(form, link, false);  // takes a space row away
    if (!checking && form->ok_key) {
        (void)ui_widget_show(form->ok_key, 0);
        (void)ui_widget_invalidate(form->ok_key);
    }
}

// Whether a confirmed dialog may go to the offline service (the check's figures allow it).
bool offline_ready(DialogForm* form, bool offline)
{
    return !offline || !g_hooks.offline_ready || g_hooks.offline_ready(form);
}

// A link typed into the link edit: the name row follows it.
int32_t on_link_edited(Widget* edit, int32_t, uintptr_t param, int32_t*)
{
    if (param != uintptr_t(EDIT_INPUT_TAKEN))
        return 0;
    DialogForm* form = dialog_form_of(edit);
    Widget* name_edit = form ? dialog_form_control(form, APP_ROW_NAME) : nullptr;
    if (!name_edit)
        return 0;
    char link[kLinkMax + 1] = {};
    text_of(edit, link, sizeof link);
    trim_spaces(link);
    char name[APP_FILE_NAME_MAX + 1] = {};
    bool named = suggested_name(link, name, sizeof name);
    (void)ui_edit_set_text(name_edit, name);
    (void)ui_widget_invalidate(name_edit);
    check_offline_space(form, link, named && name[0]);
    return 0;
}

// The link and name rows of the URL and ed2k dialogs (link kLinkMax + 1 bytes, name
// APP_FILE_NAME_MAX + 1), the name sanitised. An empty one is named and its row focused: false.
bool read_link_and_name(const DialogForm* form, char* link, char* name)
{
    text_of(dialog_form_control(form, APP_ROW_LINK), link, kLinkMax + 1);
    text_of(dialog_form_control(form, APP_ROW_NAME), name, APP_FILE_NAME_MAX + 1);
    trim_spaces(link);
    if (!link[0] || !name[0]) {
        app_message(link[0] ? kTextNeedName : kTextNeedLink);
        dialog_form_focus(form, link[0] ? APP_ROW_NAME : APP_ROW_LINK);
        return false;
    }
    app_sanitize_file_name(name, APP_FILE_NAME_MAX + 1, nullptr);
    return true;
}

// Says in a box that the folder cannot be made, with the cause's words (the folder itself shows
// in the dialog's row, or in the file selection's header).
void show_folder_not_made(const char* folder, int32_t rc)
{
    char cause[96] = {};
    (void)cause_words_gbk(rc, cause, sizeof cause);
    char text[160] = {};
    (void)string_format(text, sizeof text, "%s%s", kTextFolderNotMade, cause);
    KV_TRACE(TRACE_APP, "new task: the folder %s cannot be made: %d", folder, rc);
    app_message(text);
}

// The folder of the folder row (kFolderMax + 1 bytes), made with its parents. An empty row or a
// folder that cannot be made is said in a box and its row focused: false, the dialog stays.
bool read_folder(const DialogForm* form, char* folder)
{
    text_of(dialog_form_control(form, APP_ROW_FOLDER), folder, kFolderMax + 1);
    if (!folder[0]) {
        app_message(kTextNeedFolder);
        dialog_form_focus(form, APP_ROW_FOLDER);
        return false;
    }
    if (int32_t rc = vz_ensure_dir(folder); rc != 0) {
        show_folder_not_made(folder, rc);
        dialog_form_focus(form, APP_ROW_FOLDER);
        return false;
    }
    return true;
}

// ---- Creation ------------------------------------------------------------------------------------



// The phone path of a file handed over by its Linux path: below a storage card "\<card>\...",
// below the device root "\...", with backslashes. false for a path outside both.
bool phone_path_of(const char* linux_path, char* out, size_t size)
{
    std::string_view path(linux_path);
    auto below = [&path](const std::string& dir) {
        return !dir.empty() && path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir &&
               path[dir.size()] == '/';
    };
    std::string prefix;
    std::string_view rest;
    for (int32_t i = 0; i < sim_storage_card_count() && rest.empty(); ++i) {
        std::string card = "\\" + sim_storage_card_name(i);
        std::string dir;
        size_t covered = 0;
        if (sim_mount_lookup(card.c_str(), &dir, &covered) && below(dir)) {
            prefix = card;
            rest = path.substr(dir.size());
        }
    }
    if (rest.empty() && below(sim_device_root()))
        rest = path.substr(sim_device_root().size());
    if (rest.empty() || prefix.size() + rest.size() + 1 > size)
        return false;
    std::string phone = prefix + std::string(rest);
    for (char& c : phone)
        c = c == '/' ? '\\' : c;
    std::memcpy(out, phone.c_str(), phone.size() + 1);
    return true;
}



// A torrent handed over from a folder the phone does not see: copied into the download folder
// under its own name (numbered when that is taken), where its task reads it from then on; its
// phone path (GBK) into out (size bytes). Only the copy is written, and only there. 0, or the
// failing step's code.
int32_t take_in_outside_torrent(const char* linux_path, char* out, size_t size)
{
    std::string data;
    if (int32_t rc = read_outside_file(linux_path, &data); rc != 0)
        return rc;
    const char* base = std::strrchr(linux_path, '/');
    char name[APP_FILE_NAME_MAX + 1] = {};
    to_gbk(base ? base + 1 : linux_path, name, sizeof name);
    app_sanitize_file_name(name, sizeof name, nullptr);
    const char* folder = qvm_get_download_path();
    if (!folder || !folder[0])
        return APP_PATH_UNSAFE;
    if (int32_t rc = vz_ensure_dir(folder); rc != 0)
        return rc;
    size_t folder_length = std::strlen(folder);
    const char* separator = folder[folder_length - 1] == '\\' ? "" : "\\";
    size_t stem = std::strlen(name) - (std::strlen(name) >= 8 ? 8 : 0);  // before ".torrent"
    for (int32_t copy = 0; copy < 100; ++copy) {
        char numbered[APP_FILE_NAME_MAX + 16] = {};
        if (copy == 0)
            (void)string_format(numbered, sizeof numbered, "%s", name);
        else
            (void)string_format(numbered, sizeof numbered, "%s(%d)%s", std::string(name, stem).c_str(), copy,
                                name + stem);
        if (folder_length + std::strlen(separator) + std::strlen(numbered) + 1 > size)
            return APP_PATH_TOO_LONG;
        (void)string_format(out, size, "%s%s%s", folder, separator, numbered);
        if (!vz_path_is_absolute(out) || !vz_is_valid_file_name(numbered))
            return APP_PATH_UNSAFE;
        if (vz_check_file_exist(out))
            continue;
        int32_t rc = vz_replace_file(out, data.data(), data.size());
        KV_TRACE(TRACE_APP, "torrent %s taken in as %s: %d", linux_path, out, rc);
        return rc;
    }
    return VZ_WIN_FILE_EXISTS;
}

// The box saying why the torrent at linux_path could not be taken in (rc: the failing step's code).
void say_seed_not_taken(const char* linux_path, int32_t rc)
{
    KV_TRACE(TRACE_APP, "the torrent %s cannot be taken in: %d", linux_path, rc);
    char cause[96] = {};
    (void)cause_words_gbk(rc, cause, sizeof cause);
    char text[160] = {};
    (void)string_format(text, sizeof text, "%s%s", kTextSeedNotTaken, cause);
    app_message(text);
}

bool is_torrent_file(std::string_view text)
{
    constexpr std::string_view kEnd = ".torrent";
    return !text.empty() && text[0] == '/' && text.size() > kEnd.size() &&
           equal_ignoring_case(text.substr(text.size() - kEnd.size()), kEnd);
}

void show_added(bool forwarded)
{
    // A notice either way: a dialog handed over next closes it.
    (void)forwarded;
    (void)app_message_box(kTextLocalTaskAdded, uint32_t(std::strlen(kTextLocalTaskAdded)), APP_BOX_INFO);
}

// A task the user made: its row on the downloading page, brought to the front.
void show_new_task(uint32_t task_id)
{
    if (const TaskPeers* peers = app_task_peers(); peers->show_new_task)
        peers->show_new_task(task_id);
}

// The name a dialog's link suggests; a text that offers no link becomes the scheme the dialog
// expects.
void suggest_name_or_scheme(char* link, size_t link_size, char* name, size_t name_size, const char* scheme)
{
    if (offers_link(link))
        (void)suggested_name(link, name, name_size);
    else
        (void)string_format(link, link_size, "%s", scheme);
}

// A dialog's link from the clipboard, without the line end and spaces a copy carries around it
// (a browser's or a terminal's copy ends in a newline): the edit would show them as boxes and the
// name would end in them.
void link_from_clipboard(char* link, size_t link_size)
{
    size_t length = link_size;
    app_clipboard_text(link, &length);
    trim_spaces(link);
}


// The rows of a new-task dialog with the link and name it starts with; batch_same, when not
// null, adds the batch row ("其他任务使用相同的设置") ticked or not.
void add_task_rows(DialogForm* form, const TaskDialogRows& rows, const char* link, const char* name,
                   const bool* batch_same)
{
    Widget* link_edit = add_edit(form, APP_ROW_LINK, rows.link_title, link, rows.link_max, rows.link_click);
    if (link_edit)
        (void)ui_label_set_cut(link_edit, rows.link_cut);
    if (link_edit && rows.name_follows_link)
        (void)handle_or_drop_row(form, link_edit, UI_MSG_EDIT_CLOSED, on_link_edited, "the link edit");
    if (rows.name_row)
        (void)add_edit(form, APP_ROW_NAME, kTextFieldName, name, int32_t(APP_FILE_NAME_MAX), on_edit_click);
    if (rows.local_only && form->offline_page)
        return;
    (void)add_folder_row(form);
    if (batch_same)
        (void)add_check(form, APP_ROW_BATCH, kTextFieldBatch, kTextBatchSame, *batch_same);
    if (rows.options)
        add_option_rows(form);
}

}  // namespace new_task_detail

using namespace new_task_detail;

void app_set_new_task_hooks(const AppNewTaskHooks* hooks)
{
    if (!hooks) {
        g_hooks = AppNewTaskHooks{};
        return;
    }
    auto take = [](auto& into, auto from) {
        if (from)
            into = from;
    };
    take(g_hooks.offline_available, hooks->offline_available);
    take(g_hooks.offline_submit, hooks->offline_submit);
    take(g_hooks.offline_option, hooks->offline_option);
    take(g_hooks.offline_ready, hooks->offline_ready);
    take(g_hooks.choose_torrent, hooks->choose_torrent);
}

uint32_t app_link_task_kind(const char* link, size_t length)
{
    std::string_view text(link ? link : "", link ? length : 0);
    if (is_cid_text(text))
        return QVM_KIND_CID;
    if (starts_with(text, "ed2k://"))
        return QVM_KIND_ED2K;
    for (const char* scheme : kUrlSchemes)
        if (starts_with(text, scheme))
            return QVM_KIND_URL;
    return APP_LINK_NO_KIND;
}

int32_t app_create_url_task(const char* url, size_t url_length, const char* referer, size_t referer_length,
                            const char* cookie, size_t cookie_length, const char* name, size_t name_length,
                            const char* folder, size_t folder_length, const char* content_id)
{
    QvmCreateTaskParam param{};
    if (content_id && content_id[0]) {
        param.kind = QVM_KIND_CID;
        param.cid = content_id;
        param.user_data = url;
        param.user_data_length = uint32_t(url_length);
    } else if (app_link_task_kind(url, url_length) == QVM_KIND_CID) {
        param.kind = QVM_KIND_CID;
        param.cid = url;
        param.user_data = url;
        param.user_data_length = uint32_t(url_length);
    } else {
        // A link of no known scheme goes as a URL: the manager refuses it with its own error.
        param.kind =
            app_link_task_kind(url, url_length) == QVM_KIND_ED2K ? QVM_KIND_ED2K : QVM_KIND_URL;
        param.url = url;
        param.url_length = uint32_t(url_length);
        param.referer = referer_length ? referer : nullptr;
        param.referer_length = uint32_t(referer_length);
        param.user_data = cookie_length ? cookie : nullptr;
        param.user_data_length = uint32_t(cookie_length);
    }
    char derived[APP_FILE_NAME_MAX + 1] = {};
    uint32_t derived_length = sizeof derived;
    bool same = url && qvm_get_file_name_from_url(url, uint32_t(url_length), derived, &derived_length, nullptr) == 0 &&
                equal_ignoring_case(std::string_view(derived, derived_length), std::string_view(name, name_length));
    if (param.kind == QVM_KIND_CID || !same) {
        param.file_name = name;
        param.file_name_length = uint32_t(name_length);
    }
    char folder_text[kFolderMax + 1] = {};
    if (folder && folder_length > 0 && folder_length < sizeof folder_text) {
        std::memcpy(folder_text, folder, folder_length);
        (void)vz_ensure_dir(folder_text);
        param.save_folder = folder;
        param.save_folder_length = uint32_t(folder_length);
    }
    uint32_t task_id = 0;
    int32_t rc = qvm_create_task(&param, &task_id);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "task of %s not created: %d", url ? std::string(url, url_length).c_str() : "", rc);
        app_show_create_error(rc);
        return rc;
    }
    KV_TRACE(TRACE_APP, "task %u of %s named %s", task_id, url ? std::string(url, url_length).c_str() : "",
             std::string(name ? name : "", name ? name_length : 0).c_str());
    show_new_task(task_id);
    return 0;
}

void app_show_create_error(int32_t code)
{
    char text[128];
    app_create_error_text(code, text, sizeof text);
    app_message(text);
}

int32_t app_on_download_request(Widget*, int32_t, uintptr_t, int32_t*)
{
    DownloadRequest* request = waiting_request();
    if (!request) {
        app_message(kTextNoRequest);
        return 0;
    }
    const char* url = request->url ? request->url : "";
    if (app_link_task_kind(url, std::strlen(url)) == QVM_KIND_ED2K) {
        // An ed2k link gets the ed2k dialog; it leaves the batch at once.
        char link[kLinkMax + 1] = {};
        (void)string_format(link, sizeof link, "%s", url);
        advance_batch();
        drop_top_batch(false);
        return app_open_ed2k_dialog(link);
    }
    if (is_torrent_file(url)) {
        // A torrent file gets the BT dialog with its phone path; one outside the storage cards
        // and the device root is taken into the download folder first.
        char path[QVM_SEED_PATH_MAX + 1] = {};
        int32_t rc = phone_path_of(url, path, sizeof path) ? 0 : take_in_outside_torrent(url, path, sizeof path);
        if (rc != 0) {
            advance_batch();
            drop_top_batch(false);
            say_seed_not_taken(url, rc);
            return rc;
        }
        advance_batch();
        drop_top_batch(false);
        return app_open_bt_dialog(path);
    }
    bool more = request->next != nullptr;
    if (request->file_name)
        return app_open_url_dialog(url, request->file_name, more);
    char name[APP_FILE_NAME_MAX + 1] = {};
    (void)app_default_file_name(url, std::strlen(url), name, sizeof name, APP_DEFAULT_EXTENSION);
    return app_open_url_dialog(url, name, more);
}

