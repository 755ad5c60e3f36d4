// The files a BT task made, removed with the task when its files go too. The layout is the
// engine's (engine/bt/bt_data_manager.cpp and engine/bt/bt_store.h): each selected sub-file at
// the task's folder + its folder in the torrent + its name, finished under that name, unfinished
// as the name + ".kx" with the state file name + ".kx.cfg"; the piece store's temporary file (the
// info hash in 40 upper-case hex digits + ".tmp") and its state file (+ ".cfg") in the torrent's
// title folder (the task's folder for a single-file torrent). The folders the sub-files made go
// last, deepest first, each only once it is empty.
//
// Only those files: a sub-file that was not selected, and anything else in the folders, stays.
// The names come from the seed through the manager's parser, which refuses "..", separators and
// drive colons; each path is normalised and must still start with the task's folder. The file
// layer follows no link below a mount (VZ_FILE_IS_LINK): a link in a sub-file's place is removed
// itself, never what it points to, and a link in place of a folder is not entered.
#include "manager/task/task_record.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/text/codec.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/seed/seed_reader.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"
#include "platform/vz_errno.h"

#include <cstring>

using namespace task_record_detail;

namespace {

// The task's folder normalised with its closing backslash; every path must start with it.
struct Below {
    char folder[VZ_PATH_SIZE];
    size_t length;
};

// folder + relative (a torrent path with '/' separators) + suffix, normalised into out
// (VZ_PATH_SIZE bytes); false when it does not fit or would leave the folder.
bool path_below(const Below& below, const char* relative, const char* suffix, char* out)
{
    char joined[2 * VZ_PATH_SIZE];
    if (!join_path(below.folder, relative, suffix, joined, sizeof joined))
        return false;
    size_t n = 0;
    return vz_normalize_path(joined, out, VZ_PATH_SIZE, &n) == VZ_OK && n > below.length &&
           std::strncmp(out, below.folder, below.length) == 0;
}

// Deletes one file the task made; a missing one is no failure (a sub-file has only some of its
// three names at a time). The first real failure is kept in *first.
void remove_file(const Below& below, const char* relative, const char* suffix, int32_t* first)
{
    char path[VZ_PATH_SIZE];
    if (!path_below(below, relative, suffix, path)) {
        KV_TRACE(TRACE_TASK, "BT files: %s%s is not below %s: left", relative, suffix, below.folder);
        return;
    }
    int32_t rc = vz_delete_file(path);
    if (rc == VZ_OK || rc == VZ_WIN_FILE_NOT_FOUND || rc == VZ_WIN_PATH_NOT_FOUND)
        return;
    KV_TRACE(TRACE_TASK, "BT files: %s not removed: %s (%d)", path, status_name(rc), rc);
    if (*first == VZ_OK)
        *first = rc;
}

// Removes the folder relative (ending in '/') and each folder above it up to the task's folder,
// while they are empty; the first one that is not (or is not there) ends the walk.
void remove_empty_folders(const Below& below, const char* relative)
{
    char rest[2 * VZ_PATH_SIZE];
    size_t n = std::strlen(relative);
    if (n >= sizeof rest)
        return;
    std::memcpy(rest, relative, n + 1);
    while (n > 0) {
        rest[n - 1] = '\0';  // the closing '/'
        char path[VZ_PATH_SIZE];
        if (!path_below(below, rest, "", path) || vz_rmdir(path) != VZ_OK)
            return;
        char* slash = std::strrchr(rest, '/');
        n = slash ? static_cast<size_t>(slash - rest) + 1 : 0;
        if (slash)
            slash[1] = '\0';
    }
}

bool selected(const uint16_t* indices, uint32_t count, uint32_t index)
{
    for (uint32_t i = 0; i < count; ++i)
        if (indices[i] == index)
            return true;
    return false;
}

}  // namespace

int32_t task_record_remove_bt_files(ManagerTask* task, const char* folder, const char* seed_path)
{
    Below below{};
    if (vz_normalize_dir_path(folder, below.folder, sizeof below.folder, &below.length) != VZ_OK)
        return INVALID_FILE_PATH;
    int32_t mode = g_rec.hooks->encoding_mode ? g_rec.hooks->encoding_mode() : kDefaultSeedMode;
    TorrentSeedInfo* seed = nullptr;
    int32_t rc = seed_reader_parse_file(seed_path, mode, &seed);
    if (rc != VZ_OK) {
        KV_TRACE(TRACE_TASK, "task %u: seed %s unreadable, its files stay: %s", task->info->task_id, seed_path,
                 status_name(rc));
        return rc;
    }
    uint32_t count = task->info->url_length;
    TaskFullRecord* full = task_full_record(task);
    uint16_t* stored = full ? nullptr : task_store_read_file_indices(task);
    const uint16_t* indices = full ? full->file_indices : stored;
    if (!indices) {
        (void)seed_reader_free_info(seed);
        return INVALID_FILE_INDEX_ARRAY;
    }
    int32_t first = VZ_OK;
    char relative[2 * VZ_PATH_SIZE];
    for (uint32_t i = 0; i < seed->file_count; ++i) {
        const TorrentSeedFileInfo& f = seed->files[i];
        if (!selected(indices, count, f.file_index) || f.folder_length + f.name_length >= sizeof relative)
            continue;
        std::memcpy(relative, f.folder, f.folder_length);
        std::memcpy(relative + f.folder_length, f.name, f.name_length + 1);
        for (const char* suffix : {"", ".kx", ".kx.cfg"})
            remove_file(below, relative, suffix, &first);
    }
    // The piece store beside the title's folder's files.
    char store[2 * TORRENT_HASH_SIZE + 1] = {};
    bool multi = seed->file_count > 0 && seed->files[0].folder_length > 0;
    relative[0] = '\0';
    if (multi && seed->title_length + 1 < sizeof relative) {
        std::memcpy(relative, seed->title, seed->title_length);
        std::memcpy(relative + seed->title_length, "/", 2);
    }
    if (hex_encode(seed->info_hash, TORRENT_HASH_SIZE, store, sizeof store) == VZ_OK) {  // upper-case digits
        size_t at = std::strlen(relative);
        if (at + sizeof store < sizeof relative) {
            std::memcpy(relative + at, store, sizeof store);
            for (const char* suffix : {".tmp", ".tmp.cfg"})
                remove_file(below, relative, suffix, &first);
        }
    }
    // The folders, each sub-file's from the deepest up while they are empty: the last walk
    // that finds its folders empty takes the title's folder too.
    for (uint32_t i = 0; i < seed->file_count; ++i) {
        const TorrentSeedFileInfo& f = seed->files[i];
        if (f.folder_length == 0 || f.folder_length >= sizeof relative || !selected(indices, count, f.file_index))
            continue;
        std::memcpy(relative, f.folder, f.folder_length + 1);
        remove_empty_folders(below, relative);
    }
    if (stored)
        free_block(stored);
    (void)seed_reader_free_info(seed);
    return first;
}
