// The BT data manager: the data side of a torrent download.
//
// It keeps one BtDataSubFile per selected sub-file and gives each, while it downloads, a data
// manager core of its own (engine/data_manager.h) that writes the sub-file under its name with
// ".kx" and the ".kx.cfg" state file beside it, as a plain download does. It decides which
// sub-files download at a time (the largest first, at most bt.sub_file_max_num, while their
// sizes add up to less than bt.max_cur_downloading_size; a larger sub-file is handed out in
// windows of that size), maps the torrent ranges that the dispatcher and torrent-level pipes use
// onto sub-files (the sub-file table, bt_table.h), tells the dispatcher what to fetch, accepts
// received data, keeps the units of boundary pieces in the piece store (bt_store.h) and copies
// them into their sub-files, has every piece checked (bt_checker.h), and finishes or fails
// sub-files. A sub-file without hub block hashes completes only once every piece touching it
// passed its SHA-1 check.
//
// Files are never taken from outside: every path comes from the torrent parser (which refuses
// unsafe names), is joined through the file layer and refused when it would leave the save
// folder; two selected sub-files naming one file are refused; a file already in a sub-file's
// place is never deleted: of the sub-file's size it counts as done only when every piece
// touching it passes against it (and its neighbours' finished files), otherwise, and for any
// other size, the task is refused with DT_ERR_FILE_EXIST.
//
// It reaches its task only through a BtTaskLink. Everything runs on the engine thread.
#pragma once

#include "base/containers/bitmap.h"
#include "base/containers/map.h"
#include "base/device/speed_counter.h"
#include "engine/bt/bt_checker.h"
#include "engine/bt/bt_table.h"
#include "engine/correct_manager.h"
#include "engine/data_manager.h"
#include "engine/dispatcher.h"
#include "engine/resource_range_map.h"

#include <cstdint>

struct Torrent;
struct DataPipe;

// Statuses of the BtDataManager (besides the BT codes of a failed torrent).
enum : uint32_t {
    BT_DM_RELEASED = 99,
    BT_DM_SUCCEEDED = 100,
    BT_DM_RUNNING = 101,
};

// Record statuses.
enum : uint32_t {
    BT_SUB_NOT_STARTED = 0,
    BT_SUB_DOWNLOADING = 1,
    BT_SUB_DONE = 2,
    BT_SUB_FAILED = 3,
};

// Loading states of a record.
enum : uint32_t {
    BT_LOAD_OPENING = 0,   // data manager made, its file opening
    BT_LOAD_OPEN = 1,
    BT_LOAD_CLOSING = 2,
    BT_LOAD_NONE = 3,      // no data manager
};

// What the data manager needs of its task; every call receives the task first. A null slot is
// skipped.
struct BtTaskLink {
    void* task;
    Dispatcher* dispatcher;  // asked for ranges by pipes; null while none
    // A sub-file without hub block hashes started: the task asks the BT hub for them.
    void (*sub_file_loaded)(void* task, uint32_t index);
    // A sub-file ended: code 0 done, else its failure code.
    void (*sub_file_ended)(void* task, uint32_t index, int32_t code);
    // Every selected sub-file is done.
    void (*all_ended)(void* task);
    // The released data manager has let everything go: the task may free it.
    void (*released)(void* task);
    // A sub-file closes after it ended (not at the release): its usage end report, while its data
    // manager is still there.
    void (*sub_file_closing)(void* task, uint32_t index);
};

struct BtDataManager;

struct BtDataSubFile {
    uint32_t index;
    uint32_t status;            // BT_SUB_*
    DataManager* dm;            // null while none is loaded
    uint32_t started;           // 1 once started since creation
    BtDataManager* owner;
    uint64_t size;
    uint64_t received_bytes;
    uint64_t stored_bytes;
    int32_t result;             // the failure code when failed, else a pending code or 0
    uint32_t hub_hashes;        // 1 once the hub supplied its block hashes
    uint32_t accel_ended;       // 1 once its acceleration was stopped
    uint32_t finishing;         // 1 while its complete file closes and moves to its final name
    uint32_t loading;           // BT_LOAD_*
    SpeedCounter speed;
    uint32_t idle_passes;
    uint32_t start_time;        // seconds of the tick clock
    uint32_t used_time;
    uint64_t server_bytes;
    uint64_t peer_bytes;
    uint64_t cdn_bytes;
    uint64_t partner_bytes;
};

struct BtCopy;

struct BtDataManager {
    Map records;  // sub-file index -> BtDataSubFile*
    uint32_t running_count;
    Torrent* torrent;
    char save_path[256];        // normalised, ending in a separator
    uint32_t save_path_length;
    uint64_t received_total;
    uint64_t stored_total;
    uint64_t torrent_size;
    uint64_t selected_size;
    uint64_t downloading_size;
    uint32_t stopping;
    uint32_t stopped;
    uint32_t window_index;      // the next window of the sub-file being windowed
    uint32_t window_file;       // that sub-file, or UINT32_MAX
    Range window;               // its current window (torrent units)
    uint32_t ended;             // 1 once the task-ended reports were sent
    uint32_t ended_reported;
    uint64_t server_bytes;
    uint64_t peer_bytes;
    uint64_t cdn_bytes;
    CorrectManager correct;
    ResourceRangeMap resource_ranges;
    RangeList received;         // torrent units that arrived
    RangeList wanted;           // torrent units the started sub-files need
    BtSubFileTable table;
    BtChecker checker;
    uint32_t status;            // BT_DM_* or a BT code
    Bitmap pieces;              // one bit per piece that passed its check
    RangeList copies;           // stored units still to copy into their sub-files
    BtCopy* copy;               // the copy in flight, or null
    uint32_t release_message;   // id of the posted last step of a release, 0 none
    uint32_t ready;             // 1 once init completed (what release undoes)
    uint32_t store_gone;        // 1 once the released piece store has let its files go
    BtTaskLink link;
};

// ---- Module -------------------------------------------------------------------------------------
// Fills the BT sub-file and BT torrent owner tables (after the connect manager built them) and
// reads bt.sub_file_max_num (3), bt.sub_file_idle_ticks (300) and bt.max_cur_downloading_size
// (314572800).
void bt_data_manager_module_init();
int32_t bt_data_manager_module_uninit();

// ---- Life ---------------------------------------------------------------------------------------
// Builds everything for the selected sub-files below save_path (a folder; at most 255 bytes):
// the table, the piece store and checker, one record per selected index, with what is found on
// the disk (finished files, state files, empty sub-files made). BT_ERR_INVALID_FILE_INDEX for a
// bad index, BT_ERR_DUPLICATE_PATH for two selected sub-files naming one file, DT_ERR_FILE_EXIST
// for a file in a sub-file's place that is not its finished content, DATA_MANAGER_NAME_TOO_LONG
// for a path too long or leaving the save folder. Any failure undoes everything.
[[nodiscard]] int32_t bt_data_manager_init(BtDataManager* dm, const BtTaskLink* link, Torrent* torrent,
                                           const uint32_t* selected, uint32_t count, const char* save_path);
// Stops: status BT_DM_RELEASED, every loaded sub-file closed (its state kept); the released callback follows
// once all are closed.
void bt_data_manager_release(BtDataManager* dm);
// The task's periodic pass (every second): pending results, one boundary copy, idle sub-files,
// the end of the torrent, and scheduling.
void bt_data_manager_periodic(BtDataManager* dm);
// The dispatcher's view.
void bt_data_manager_source(BtDataManager* dm, DispatcherSource* out);

// ---- Data ---------------------------------------------------------------------------------------
// Received data: a sub-file range of sub-file index (from a sub-file pipe), or a torrent range
// when index is -1 (from a torrent-level pipe). The buffer is taken over or freed (*buffer null).
[[nodiscard]] int32_t bt_data_manager_put_data(BtDataManager* dm, int32_t index, const Range* range, void** buffer,
                                 uint32_t length, uint32_t buffer_size, Resource* resource);

// ---- Queries ------------------------------------------------------------------------------------
uint32_t bt_data_manager_get_status(const BtDataManager* dm);
uint32_t bt_data_manager_get_sub_file_status(BtDataManager* dm, uint32_t index);
int32_t bt_data_manager_get_sub_file_error(BtDataManager* dm, uint32_t index);
uint32_t bt_data_manager_get_sub_file_percent(BtDataManager* dm, uint32_t index);
uint64_t bt_data_manager_get_sub_file_received(BtDataManager* dm, uint32_t index);
uint64_t bt_data_manager_get_sub_file_stored(BtDataManager* dm, uint32_t index);
uint32_t bt_data_manager_get_sub_file_used_time(BtDataManager* dm, uint32_t index);
bool bt_data_manager_is_sub_file_finishing(BtDataManager* dm, uint32_t index);
// Its data manager's block hashes from a hub, with the hub's table word
// (BT_ERR_SUB_FILE_NOT_LOADED when not loaded; skipped while it closes); the sub-file is then no longer checked by piece.
[[nodiscard]] int32_t bt_data_manager_set_block_hashes(BtDataManager* dm, uint32_t index, uint32_t word,
                                                       uint32_t block_size, uint32_t block_count,
                                                       const uint8_t* hashes);
// Content ids into its data manager (BT_ERR_INVALID_FILE_INDEX when not selected,
// BT_ERR_SUB_FILE_NOT_LOADED when not loaded).
[[nodiscard]] int32_t bt_data_manager_set_sub_file_cid(BtDataManager* dm, uint32_t index, const uint8_t* cid);
[[nodiscard]] int32_t bt_data_manager_set_sub_file_gcid(BtDataManager* dm, uint32_t index, const uint8_t* gcid);
// True with its cid (20 bytes): its data manager's, else computed from its file and kept; false
// when not available.
bool bt_data_manager_get_sub_file_cid(BtDataManager* dm, uint32_t index, uint8_t* out);
// True with its gcid: the known one, else computed from a complete block-hash list and kept;
// false when not available.
bool bt_data_manager_get_sub_file_gcid(BtDataManager* dm, uint32_t index, uint8_t* out);
// True with the block size, count and list (in its data manager) when a hub supplied them or
// every block passed; false otherwise.
bool bt_data_manager_get_sub_file_bcid(BtDataManager* dm, uint32_t index, uint32_t* block_size,
                                          uint32_t* block_count, const uint8_t** hashes);
// Whether its data manager checks by block hashes from a hub.
bool bt_data_manager_has_hub_hashes(BtDataManager* dm, uint32_t index);
// 0 when downloading and its data manager opening or open, else BT_ERR_INVALID_SUB_FILE.
[[nodiscard]] int32_t bt_data_manager_may_accelerate(BtDataManager* dm, uint32_t index);
void bt_data_manager_mark_accel_ended(BtDataManager* dm, uint32_t index);
uint64_t bt_data_manager_get_total_size(const BtDataManager* dm);
void bt_data_manager_get_byte_counts(const BtDataManager* dm, uint64_t* servers, uint64_t* peers, uint64_t* cdn);
// Stored total x 100 / selected size (100 when nothing is selected).
uint32_t bt_data_manager_get_progress(const BtDataManager* dm);
const BtSubFileTable* bt_data_manager_get_sub_file_table(const BtDataManager* dm);
// The record of a selected index, or null.
BtDataSubFile* bt_data_manager_record(BtDataManager* dm, uint32_t index);
