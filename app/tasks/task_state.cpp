// The task-state callback's work on the UI thread.
#include "app/tasks/task_state.h"

#include "app/shell/app_state.h"
#include "app/tasks/bt_files.h"
#include "app/tasks/task_peers.h"
#include "app/tasks/file_kind.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_text.h"
#include "app/shell/os_services.h"
#include "app/text/app_text.h"
#include "app/window/main_window.h"
#include "app/window/ui_helpers.h"

#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/qvm_api.h"
#include "manager/seed/seed_reader.h"
#include "manager/services/member_session.h"

#include <cstring>

namespace {

// Carries one task's change of state out to the rows, boxes and services that show or use it.
// app_handle_task_state reads the task's record once and passes that copy down, so the later steps
// judge the same state; a failed read ends the work. The calls reached through app_task_peers are
// optional pointers, each tested before use. A success goes on to on_succeeded, where a task
// already filed loses its row but is not opened, reported or announced again.
constexpr char kTorrentSuffix[] = "torrent";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int32_t kSeedModeGbk = 1;
constexpr size_t kHashHex = 40;

// out needs 2 * count + 1 bytes. The high half of a byte comes first, so 0x3F becomes "3F"; a
// 20-byte hash fills the 41 bytes of content_id exactly.
void hex_upper(const uint8_t* bytes, size_t count, char* out)
{
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    out[2 * count] = '\0';
}

// A text too long for out is cut and still counts as success, with length telling the cut size. On
// null, out and length stay untouched. size must be at least 1, or size - 1 wraps.
bool copy_text(const char* text, char* out, size_t size, uint32_t* length)
{
    if (!text)
        return false;
    size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    *length = uint32_t(n);
    return true;
}

bool copy_cid(uint32_t task_id, DownloadReport* out)
{
    const char* cid = qvm_get_task_cid(task_id);
    // The exact length is also what bounds the copy below: 40 digits and the terminator are all
    // that content_id holds.
    if (!cid || std::strlen(cid) != kHashHex)
        return false;
    std::memcpy(out->content_id, cid, kHashHex + 1);
    return true;
}

// The downloading row's share of the work: the row of the task, repainted; false when the
// downloading page knows no row of it.
bool repaint_row(uint32_t task_id, Widget** row)
{
    const TaskPeers* peers = app_task_peers();
    *row = nullptr;
    // Without a lookup there is no page to ask, so the work goes on with a null row, which
    // on_succeeded accepts.
    if (!peers->downloading_row)
        return true;
    *row = peers->downloading_row(task_id);
    if (!*row)
        return false;
    if (peers->repaint_downloading_row)
        peers->repaint_downloading_row(*row);
    return true;
}


void report_to_member(const QvmTaskInfo* info)
{
    if (!member_is_logged_in())
        return;
    DownloadReport report{};
    // Kinds without a report and unreadable ids end here silently; only a refused report is
    // traced.
    if (!app_download_report(info, &report))
        return;
    int32_t rc = member_report_download(info->file_size, report.content_id, report.text, report.text_length);
    if (rc != 0)
        KV_TRACE(TRACE_APP, "task %u: download not reported: %d", info->task_id, rc);
}

void completion_notice()
{
    int32_t mode = qvm_get_prompt_tone_mode();
    if (mode == APP_TONE_SOUND || mode == APP_TONE_BOTH) {
        if (app_completion_sound() != 0)
            KV_TRACE(TRACE_APP, "the completion sound cannot play");
    }
    if (mode == APP_TONE_VIBRATE || mode == APP_TONE_BOTH)
        (void)app_vibrate();
}

void on_succeeded(const QvmTaskInfo* info, Widget* row)
{
    const TaskPeers* peers = app_task_peers();
    // The row goes before the filed question, so a repeated success still clears a row left in the
    // list.
    if (row && peers->remove_downloading_row)
        peers->remove_downloading_row(row);
    // Must come before file_finished: asked afterwards, it could answer yes for the task just
    // filed and skip everything below.
    if (peers->filed && peers->filed(info->task_id)) {
        KV_TRACE(TRACE_APP, "task %u: filed already", info->task_id);
        return;
    }
    // A failed filing is only traced; the report, play list and notice still follow.
    if (int32_t rc = peers->file_finished ? peers->file_finished(info) : 0; rc != 0)
        KV_TRACE(TRACE_APP, "task %u: not filed: %d", info->task_id, rc);
    char path[QVM_TEXT_FIELD * 2] = {};
    // A path that does not fit only rules out the torrent dialog and the single-file play list
    // entry.
    bool have_path = app_task_full_path(info, path, sizeof path) == 0;
    if (have_path && app_is_torrent_name(info->file_name))
        (void)app_open_bt_dialog(path);
    report_to_member(info);
    if (info->kind == QVM_KIND_BT)
        app_play_list_add_bt_files(info);
    else if (have_path && peers->play_list_add && app_file_category(info->file_name) == APP_CATEGORY_MUSIC)
        peers->play_list_add(path);
    completion_notice();
}

}  // namespace

// Null counts as an empty name. No full stop is asked for: "mytorrent" passes, while "a.TORRENT"
// does not.
bool app_is_torrent_name(const char* name)
{
    size_t n = name ? std::strlen(name) : 0;
    size_t s = sizeof kTorrentSuffix - 1;
    return n >= s && std::memcmp(name + n - s, kTorrentSuffix, s) == 0;
}

// out is meaningful only on true: a URL task with a good cid but no URL returns false with
// content_id already filled.
bool app_download_report(const QvmTaskInfo* info, DownloadReport* out)
{
    *out = DownloadReport{};
    switch (info->kind) {
    case QVM_KIND_URL:
        return copy_cid(info->task_id, out) &&
               copy_text(qvm_get_task_url(info->task_id), out->text, sizeof out->text, &out->text_length);
    case QVM_KIND_BT: {
        const char* seed_path = qvm_get_task_seed_path(info->task_id);
        TorrentSeedInfo* seed = nullptr;
        if (!seed_path || qvm_get_torrent_info(seed_path, kSeedModeGbk, &seed) != 0 || !seed)
            return false;
        // The hash has to be copied out before the seed is freed. The text stays empty from the
        // reset above.
        hex_upper(seed->info_hash, TORRENT_HASH_SIZE, out->content_id);
        (void)qvm_free_torrent_info(seed);
        return true;
    }
    case QVM_KIND_CID: {
        if (!copy_cid(info->task_id, out))
            return false;
        // Goes in as the room, one byte short of the buffer, and comes back as the length of the
        // data.
        uint32_t length = sizeof out->text - 1;
        if (qvm_get_task_user_data(info->task_id, out->text, &length) != 0)
            return false;
        // A returned length beyond the buffer is held to its last byte. The count is then taken
        // anew, since a zero byte inside the data ends the text earlier.
        out->text[length < sizeof out->text ? length : sizeof out->text - 1] = '\0';
        out->text_length = uint32_t(strnlen(out->text, sizeof out->text));
        return true;
    }
    case QVM_KIND_ED2K: {
        const char* url = qvm_get_task_url(info->task_id);
        Ed2kLinkInfo link{};
        if (!url || qvm_parse_ed2k_link(url, &link) != 0)
            return false;
        hex_upper(link.aich, sizeof link.aich, out->content_id);
        return copy_text(url, out->text, sizeof out->text, &out->text_length);
    }
    default:
        return false;
    }
}

void app_handle_task_state(uint32_t task_id)
{
    // Runs before the read, so the timers wake even when the task cannot be read.
    app_wake_task_timers();
    QvmTaskInfo info{};
    if (int32_t rc = qvm_get_task_info(task_id, &info); rc != 0) {
        KV_TRACE(TRACE_APP, "task %u: changed but not readable: %d", task_id, rc);
        return;
    }
    KV_TRACE(TRACE_APP, "task %u: state %u", task_id, static_cast<unsigned>(info.state));
    // Placed before the row lookup, so this peer learns of the change even when the task has no
    // row.
    if (const TaskPeers* peers = app_task_peers(); peers->note_task_info)
        peers->note_task_info(task_id, info);
    Widget* row = nullptr;
    // A task without a row on a known page stops here: neither the disk-full box nor the success
    // work runs for it.
    if (!repaint_row(task_id, &row))
        return;
    // Other failures show only through the repainted row.
    if (info.state == QVM_TASK_FAILED && info.failure_code == APP_DISK_FULL_CODE) {
        (void)app_confirm_box(kTextDiskFull, uint32_t(sizeof kTextDiskFull - 1), app_close_window,
                              nullptr);
        return;
    }
    if (info.state == QVM_TASK_SUCCEEDED)
        on_succeeded(&info, row);
}
