// The files of a finished BT task.
#include "app/completed/bt_files.h"

#include "app/app_status.h"
#include "app/completed/completed_peers.h"

#include "base/trace/trace.h"
#include "manager/qvm_api.h"

#include <cstring>

namespace {

// What marks a padding file's name.
constexpr char kPaddingMark[] = "_____padding_file_";
// The torrent's names as GBK (the seed reader's encoding mode 1).
constexpr int32_t kSeedModeGbk = 1;

// Appends text within the room; false when it does not fit.
bool append(char* out, size_t size, size_t* used, const char* text, size_t length)
{
    // The 1 is the terminator's byte. With size 8 and 5 bytes used, 2 more fit (5 + 2 + 1 = 8) and
    // 3 do not. A refused piece leaves out and used as they were.
    if (*used + length + 1 > size)
        return false;
    std::memcpy(out + *used, text, length);
    *used += length;
    out[*used] = '\0';
    return true;
}

// Has the shape of BtFileVisit so that app_bt_each_file can call it; only the path matters here.
void add_to_play_list(void*, const TorrentSeedFileInfo*, const QvmBtFileInfo*, const char* path)
{
    if (const CompletedPeers* peers = app_completed_peers(); peers->play_list_add)
        peers->play_list_add(path);
}

void remove_from_play_list(void*, const TorrentSeedFileInfo*, const QvmBtFileInfo*, const char* path)
{
    if (const CompletedPeers* peers = app_completed_peers(); peers->play_list_remove)
        peers->play_list_remove(path);
}

}  // namespace

// Joins the pieces in order, and the first one that does not fit stops the rest. For example
// "C:\dl", "a/b" and "x.mp3" give "C:\dl\a\b\x.mp3".
int32_t app_bt_file_path(const QvmTaskInfo* info, const TorrentSeedFileInfo* file, char* out, size_t size)
{
    if (!out || size == 0)
        return APP_PATH_TOO_LONG;
    out[0] = '\0';
    size_t used = 0;
    // The length is bounded by the field, so a folder that fills it without a terminator is not
    // read past its end.
    size_t folder = strnlen(info->save_folder, sizeof info->save_folder);
    bool fits = append(out, size, &used, info->save_folder, folder);
    // Testing used == 0 first keeps out[used - 1] from reading before the buffer.
    if (fits && (used == 0 || (out[used - 1] != '\\' && out[used - 1] != '/')))
        fits = append(out, size, &used, "\\", 1);
    if (fits && file->folder && file->folder_length > 0) {
        size_t from = used;
        fits = append(out, size, &used, file->folder, file->folder_length);
        // Starts at the torrent's part, so the task's own folder keeps its slashes. Going byte by
        // byte is right for GBK, whose second bytes are never '/'.
        for (size_t i = from; fits && i < used; ++i) {
            if (out[i] == '/')
                out[i] = '\\';
        }
        if (fits && out[used - 1] != '\\')
            fits = append(out, size, &used, "\\", 1);
    }
    // A file without a name fails like one that does not fit, so a bare folder is never given as a
    // file's path.
    if (fits && file->name && file->name_length > 0)
        fits = append(out, size, &used, file->name, file->name_length);
    else
        fits = false;
    if (!fits) {
        // Drops the pieces already joined, so no half path is left for the caller.
        out[0] = '\0';
        KV_TRACE(TRACE_APP, "task %u: the path of file %u does not fit %zu bytes", info->task_id, file->file_index,
                 size);
        return APP_PATH_TOO_LONG;
    }
    return 0;
}

bool app_bt_is_padding(const char* name)
{
    return name && std::strstr(name, kPaddingMark) != nullptr;
}

// Compares the file_index field, not the place in the array. The result points into seed and is
// valid only until seed is freed.
const TorrentSeedFileInfo* app_bt_seed_file(const TorrentSeedInfo* seed, uint32_t index)
{
    for (uint32_t i = 0; seed && seed->files && i < seed->file_count; ++i) {
        if (seed->files[i].file_index == index)
            return &seed->files[i];
    }
    return nullptr;
}

uint32_t app_bt_each_file(const QvmTaskInfo* info, BtFileVisit fn, void* context)
{
    const char* seed_path = qvm_get_task_seed_path(info->task_id);
    TorrentSeedInfo* seed = nullptr;
    int32_t rc = seed_path ? qvm_get_torrent_info(seed_path, kSeedModeGbk, &seed) : -1;
    if (rc != 0 || !seed) {
        KV_TRACE(TRACE_APP, "task %u: torrent %s not read: %d", info->task_id, seed_path ? seed_path : "-", rc);
        return 0;
    }
    uint32_t visited = 0;
    // j counts the manager's sub-files; bt.file_index, read with each, leads to the torrent's
    // entry.
    for (uint32_t j = 0; j < info->sub_file_count; ++j) {
        QvmBtFileInfo bt{};
        if (qvm_get_bt_file_info(info->task_id, j, &bt) != 0 || bt.valid != 1)
            continue;
        const TorrentSeedFileInfo* file = app_bt_seed_file(seed, bt.file_index);
        if (!file || app_bt_is_padding(file->name))
            continue;
        char path[QVM_TEXT_FIELD * 3] = {};
        if (app_bt_file_path(info, file, path, sizeof path) != 0)
            continue;
        // The file, bt and path last only for this call, as path is overwritten and seed freed
        // later; fn must copy what it keeps.
        fn(context, file, &bt, path);
        ++visited;
    }
    (void)qvm_free_torrent_info(seed);
    return visited;
}

void app_play_list_add_bt_files(const QvmTaskInfo* info)
{
    // Testing the slot first spares reading the torrent when nothing would take the files.
    if (info->kind == QVM_KIND_BT && app_completed_peers()->play_list_add)
        (void)app_bt_each_file(info, add_to_play_list, nullptr);
}

// Builds the paths by the same walk as the adding, so the torrent must still be readable for the
// entries to be found.
void app_play_list_remove_bt_files(const QvmTaskInfo* info)
{
    if (info->kind == QVM_KIND_BT && app_completed_peers()->play_list_remove)
        (void)app_bt_each_file(info, remove_from_play_list, nullptr);
}
