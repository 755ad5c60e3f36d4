// The new-task dialogs: where a user adds a download. The URL dialog (menu entry "普通下载", and
// every link that arrives as a DownloadRequest from the portal page or another program), the ed2k
// dialog ("电驴下载") and the BT dialog ("BT下载") with its second step, the torrent's
// file-selection dialog. Each creates its task through the manager (qvm_create_task) and gives it
// a row on the downloading page (app_add_task_row).
//
// What other screens lend: the offline service (whether the member may use it, the submission of
// a link) and the torrent file chooser come in as hooks; without a hook the option rows are left
// out and a torrent path is typed. The save folder is chosen with the settings dialog's folder
// choice.
//
// A batch of requests hangs on the portal page view (AppShell::page_view) as its user
// data (app/shell/request.h). The URL dialog takes the first request of the top batch; a batch handed
// over by another program starts with "其他任务使用相同的设置" cleared, so that every one of its
// links is shown before it becomes a task. UI thread.
#pragma once

#include "app/shell/request.h"
#include "manager/seed/seed_reader.h"
#include "toolkit/widget/widget.h"

#include <cstddef>
#include <cstdint>

struct DialogForm;

// Ids of the dialogs' rows.
inline constexpr int32_t APP_ROW_FOLDER = 0;
inline constexpr int32_t APP_ROW_LINK = 1;
inline constexpr int32_t APP_ROW_NAME = 2;
inline constexpr int32_t APP_ROW_NORMAL = 3;
inline constexpr int32_t APP_ROW_OFFLINE = 4;
inline constexpr int32_t APP_ROW_OFFLINE_SPACE = 5;  // the offline option's space label
inline constexpr int32_t APP_ROW_BATCH = 101;
inline constexpr int32_t APP_ROW_SEED_FILE = 100;
// A file of a torrent larger than this cannot be chosen (the data file's 32-bit size).
inline constexpr uint64_t APP_BT_FILE_MAX = 0x80000000ull;
// Files of this size or less start unchecked.
inline constexpr uint64_t APP_BT_FILE_SMALL = 5120;

// What the dialogs borrow from other screens; a null slot leaves the feature out.
struct AppNewTaskHooks {
    // Whether the logged-in member may use the offline service (the option rows are shown).
    bool (*offline_available)();
    // Submits a link with its file name to the offline service; 0 on success.
    int32_t (*offline_submit)(const char* link, const char* name);
    // The offline box is about to change (ticking: it comes on), link the dialog's link: the
    // offline page's space row. false keeps the box as it is.
    bool (*offline_option)(DialogForm* form, const char* link, bool ticking);
    // The dialog is confirmed for the offline service: whether the space check's figures allow
    // it (false keeps the dialog; the hook said why).
    bool (*offline_ready)(DialogForm* form);
    // Lets the user choose a torrent file (GBK path) into path (size bytes); 0 when chosen.
    int32_t (*choose_torrent)(char* path, size_t size);
};
// Takes the non-null hooks (each screen lends its own); null clears them all.
void app_set_new_task_hooks(const AppNewTaskHooks* hooks);

// The URL dialog: with a URL (UTF-8 or GBK) its link row is fixed; an empty or null URL (from the
// menu) takes the clipboard's link when it begins with http://, ftp://, ed2k:// or korvane://,
// else "http://". more_requests: more requests of the batch wait after this one. 0; OUT_OF_MEMORY
// when the dialog cannot be made, APP_HANDLER_NOT_REGISTERED when its window refuses a handler
// (the same for the dialogs below).
[[nodiscard]] int32_t app_open_url_dialog(const char* url, const char* file_name, bool more_requests);
// The ed2k dialog with a handed-over link (UTF-8 or GBK), or, without one, the clipboard's link
// when it offers one, else "ed2k://".
[[nodiscard]] int32_t app_open_ed2k_dialog(const char* ed2k_link);
// The URL and ed2k dialogs of the offline page (its menu): the clipboard's link goes to the
// offline service; no folder, batch or option rows. A link that names a file gets the space row
// and its check at once (and again when the link is edited); "确定" shows once the check answered.
[[nodiscard]] int32_t app_open_offline_url_dialog();
[[nodiscard]] int32_t app_open_offline_ed2k_dialog();
// The BT dialog; the torrent path (GBK) may be null.
[[nodiscard]] int32_t app_open_bt_dialog(const char* torrent_path);
// The torrent's file-selection step; it owns info from here on (freed when it cannot be built).
[[nodiscard]] int32_t app_open_bt_file_dialog(const char* seed_path, size_t seed_path_length, const char* folder,
                                size_t folder_length, TorrentSeedInfo* info);

// Creates one URL, ed2k or content-id task in folder (created with its parents): a content id,
// or a link of exactly 40 hexadecimal digits of a non-zero id, makes a content-id task keeping the
// URL as its user data; an "ed2k://" link an ed2k task; anything else a URL task with its referer
// and the cookie as user data. The name is passed only when it differs (ignoring case) from the
// one the link suggests. Shows the error text on failure, adds the row on success. The manager's
// result.
int32_t app_create_url_task(const char* url, size_t url_length, const char* referer, size_t referer_length,
                            const char* cookie, size_t cookie_length, const char* name, size_t name_length,
                            const char* folder, size_t folder_length, const char* content_id);
// The kind of task a link makes: QVM_KIND_CID for exactly 40 hexadecimal digits of a non-zero id,
// QVM_KIND_ED2K for an "ed2k://" link, QVM_KIND_URL for a link of a scheme the engine downloads
// (http, https, ftp and korvane://, in small or in capital letters); APP_LINK_NO_KIND for
// anything else. Every screen that turns a link into a task asks this.
inline constexpr uint32_t APP_LINK_NO_KIND = 0xFFFFFFFF;
uint32_t app_link_task_kind(const char* link, size_t length);
// The message of a failed qvm_create_task.
void app_show_create_error(int32_t code);
// Message APP_MSG_BATCH_WAITING on the page view: the URL dialog for the first waiting request.
int32_t app_on_download_request(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
