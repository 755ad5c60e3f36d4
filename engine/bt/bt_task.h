// The BT task: the download of the selected sub-files of a torrent seed (TASK_KIND_BT).
//
// It owns the parsed Torrent (the engine's parser instance, started by this module), a
// BtDataManager that keeps one data manager core per sub-file and checks the pieces, the
// torrent-level connect manager and dispatcher, one BtSubFileState per selected sub-file, and a
// snapshot table (one BtSubFileInfo per selected sub-file, sorted by index) that API callers read
// through the task manager's BT table without blocking: the engine rewrites a row only when it
// gets the row's board, and leaves it changed for the next refresh otherwise.
//
// BT hub: every sub-file that starts without block hashes is looked up by info hash and index;
// an answer that knows it gives its cid, gcid and block hashes to its data manager (the sub-file
// is then checked by block and may be accelerated). A query that fails is asked again by a
// one-shot 120 s timer while the task runs and the sub-file downloads; a stop cancels them all.
//
// Settings: bt.enable_bt_download (1; read at the module's start; 0 refuses every creation with
// BT_ERR_BT_DISABLED) and bt.min_bt_accelerate_file_size (1 KiB; sub-files at most that size are
// never accelerated).
//
// Everything runs on the engine thread except bt_task_get_sub_file_info (the caller's thread).
#pragma once

#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/loop/shareboard.h"
#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_task_status.h"
#include "engine/bt/torrent.h"
#include "engine/download_task.h"

#include <cstdint>


inline constexpr uint32_t BT_HUB_RETRY_MS = 120000;
inline constexpr uint32_t BT_HUB_QUERY_FAILED = 131;  // a sub-file's BT-hub failure code

// BT-hub query state of a sub-file.
enum : uint32_t {
    BT_HUB_NONE = 0,
    BT_HUB_QUERYING = 1,
    BT_HUB_ANSWERED = 2,
    BT_HUB_FAILED = 3,    // waiting for the retry
    BT_HUB_STOPPED = 4,   // given up or stopped
};

// Acceleration state of a sub-file.
enum : uint32_t {
    BT_ACCEL_MAY = 0,
    BT_ACCEL_RUNNING = 1,
    BT_ACCEL_NEVER = 4,
};

// One selected sub-file as the task tracks it.
struct BtSubFileState {
    uint32_t index;
    const char* name;          // the torrent's record's name
    uint32_t name_length;
    uint64_t size;
    uint64_t received;
    uint64_t stored;
    uint32_t progress;         // 0..100
    uint32_t status;           // BT_SUB_*
    uint32_t hub_state;        // BT_HUB_*
    uint32_t hub_failure;      // BT_HUB_QUERY_FAILED after a failed query
    uint32_t hub_value;
    uint32_t found;            // 1 when the BT hub knew the sub-file
    uint32_t accel_state;      // BT_ACCEL_*
    uint32_t changed;          // 1 while the snapshot row must be rewritten
    TaskOwner hub_owner;       // {task, index}: the owner of its BT-hub queries
};

struct BtTask {
    DownloadTask head;
    uint64_t selected_size;
    BtDataManager dm;          // stays until its release ends
    Torrent* torrent;
    Set selected_set;          // the selection handed to the parser
    Map states;                // sub-file index -> BtSubFileState*
    Map accels;                // sub-file index -> BtAccelRecord* (engine/bt/bt_accel.h)
    ShareBoard* board;         // over rows
    BtSubFileInfo* rows;       // selected_count rows, by index
    uint32_t selected_count;
    uint32_t hub_retry_timer;  // the one-shot BT-hub retry timer, 0 when not armed
    uint32_t hub_sequence;     // incremented before every BT-hub query
    uint32_t dm_ready;         // 1 once the data manager was set up (its release must end first)
    uint32_t delete_pending;   // the deletion waits for the data manager's release
    uint32_t create_failed;    // the creation failed after the data manager was set up
};

[[nodiscard]] int32_t bt_module_init();
int32_t bt_module_uninit();

// The engine's torrent parser instance.
TorrentParser* bt_engine_parser();

// The row of sub-file index of a BT table row (the task manager's reader; caller's thread):
// LOCK_SHAREBRD_FAILED when the engine holds the board, BT_ERR_INVALID_FILE_INDEX when the index
// is not selected.
[[nodiscard]] int32_t bt_task_get_sub_file_info(const TmBtRow* row, uint32_t index, void* out);

// Whether the task's torrent has that 20-byte info hash.
bool bt_task_has_info_hash(DownloadTask* task, const uint8_t* hash);
// Whether a selected sub-file has that gcid (known, or computable from a complete block-hash list).
bool bt_task_has_gcid(DownloadTask* task, const uint8_t* gcid);
// The torrent-level connect manager with the index of the selected sub-file that has the gcid;
// null when none has.
ConnectManager* bt_task_find_by_gcid(DownloadTask* task, const uint8_t* gcid, int32_t* index);
