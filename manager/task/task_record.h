// The manager task record: how a task's record is built from a creation request, its lookup and
// name keys, its user data and added server resources, the setters that mark what the next save
// writes, and how a task is created or re-created in the engine, started, stopped, renamed and
// deleted. Manager thread only (the loading thread only builds task objects while every other
// caller waits).
//
// What belongs to other parts of the manager comes through two tables that the task manager
// installs: TaskManagerHooks (settings, the connection, running slots, the order list, the name
// set, the file name from a URL) and TaskEngineOps (the engine's calls; kTaskEngineDirect makes
// them directly). Statuses are the manager's (manager/manager_status.h), the task record's own
// (manager/task/task_status.h), the engine's passed through, and BT_ERR_INVALID_FILE_INDEX
// (engine/bt/torrent_status.h) for a sub-file index that is not selected.
#pragma once

#include "base/containers/map.h"
#include "engine/engine_api.h"
#include "manager/qvm_records.h"
#include "manager/task/manager_task.h"
#include "manager/task/task_kind.h"

#include <cstdint>

// What the task manager gives the task record. Every slot is required unless marked optional.
struct TaskManagerHooks {
    // 0: the folder for tasks created without one (system.download_path, default "./").
    const char* (*download_path)();
    // 1: the file name derived from a URL (at most 247 bytes, in a static buffer), or null.
    const char* (*file_name_from_url)(const char* url, uint32_t length);
    // 2: the connection is up (when not, a connection attempt starts).
    bool (*network_ready)();
    // 3: takes a running slot for the task: 0, or TOO_MANY_RUNNING_TASKS when none is free.
    int32_t (*take_running_slot)(ManagerTask* task);
    // 4: gives the task's running slot back (nothing when it holds none).
    void (*release_running_slot)(ManagerTask* task);
    // 5: whether a running slot is free.
    bool (*running_slot_free)();
    // 6: takes the task out of the order list (nothing when it is not in it).
    void (*leave_order_list)(ManagerTask* task);
    // 7: the task that holds the name key, null when none; 8: adds the key for the task (an
    // error when taken); 9: removes it when the task holds it (another's entry stays).
    ManagerTask* (*name_key_holder)(uint32_t name_key);
    int32_t (*add_name_key)(uint32_t name_key, ManagerTask* task);
    void (*remove_name_key)(uint32_t name_key, ManagerTask* task);
    // 10: the task list changed (the next save runs); waiting: a task became waiting.
    void (*list_changed)(bool waiting);
    // 11: the task's cached name is stale (optional).
    void (*forget_name)(uint32_t task_id);
    // 12: the task leaves the id map (a deletion, just before the task is freed).
    void (*leave_id_map)(ManagerTask* task);
    // 13: system.encoding_mode, the mode a BT request's seed is read in (optional: 2 without it).
    int32_t (*encoding_mode)();
    // 14, 15: the folder and the file name of a task whose parts are not in memory, through the
    // task manager's caches (optional: the store is read without them). Null when the store
    // cannot give them.
    const char* (*stored_folder)(ManagerTask* task);
    const char* (*stored_name)(ManagerTask* task);
};

// The engine's calls as the task record uses them, in the order of engine_api.h.
struct TaskEngineOps {
    int32_t (*create_url)(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                          const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                          const char* name, uint32_t name_length, uint32_t* task_id);           // 0
    int32_t (*resume_url)(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                          const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                          const char* name, uint32_t name_length, uint32_t* task_id);           // 1
    int32_t (*create_cid)(const uint8_t* cid, uint32_t size_low, uint32_t size_high, const char* name,
                          uint32_t name_length, const char* path, uint32_t path_length, uint32_t* task_id);  // 2
    int32_t (*resume_cid)(const uint8_t* cid, const char* name, uint32_t name_length, const char* path,
                          uint32_t path_length, uint32_t* task_id);                             // 3
    int32_t (*create_cid_gcid)(const uint8_t* cid, uint32_t size_low, uint32_t size_high, const uint8_t* gcid,
                               const char* name, uint32_t name_length, const char* path, uint32_t path_length,
                               uint32_t* task_id);                                              // 4
    int32_t (*create_bt)(const char* seed, uint32_t seed_length, const char* path, uint32_t path_length,
                         const uint32_t* indices, uint32_t count, uint32_t encoding, uint32_t* task_id);  // 5
    int32_t (*create_emule)(const char* link, uint32_t link_length, const char* path, uint32_t path_length,
                            const char* name, uint32_t name_length, uint32_t* task_id);         // 6
    int32_t (*start)(uint32_t task_id);                                                          // 7
    int32_t (*stop)(uint32_t task_id);                                                           // 8
    int32_t (*remove)(uint32_t task_id);                                                         // 9: qv_delete_task
    int32_t (*file_name)(uint32_t task_id, char* buffer, uint32_t* length);                     // 10
    int32_t (*cid)(uint32_t task_id, uint8_t* cid);                                              // 11
    int32_t (*add_server_resource)(uint32_t task_id, const ServerResourceInfo* info);           // 12
    // 13: the row of one selected sub-file of a BT task.
    int32_t (*bt_sub_file)(uint32_t task_id, uint32_t file_index, BtSubFileInfo* out);
    int32_t (*vod_support)();                                                                    // 14
    int32_t (*remove_files)(const char* path, const char* name);                                // 15
};

// One BT sub-file as the engine's 56-byte record gives it.
struct EngineSubFile {
    uint32_t index;
    uint64_t size;
    uint64_t downloaded;
    uint32_t status;  // 0 waiting, 1 downloading, 2 finished, 3 failed
    uint32_t error;   // the failure code when the status is 3 (the row's word at byte 44)
};
// Asks the engine (through the table) for a sub-file of its BT task; the engine's error.
[[nodiscard]] int32_t task_record_engine_sub_file(const TaskEngineOps* engine, uint32_t engine_task, uint32_t index,
                                                  EngineSubFile* out);

// The engine's calls made directly.
extern const TaskEngineOps kTaskEngineDirect;

// The lookup-key maps, by TaskKeyFamily (the kind's key_family): URL and ed2k tasks share one,
// BT, content-id and content-id-with-size tasks have one each; keys point into the tasks' info
// blocks, ordered by task_record_cid_compare.
struct TaskKeyMaps {
    Map families[TASK_KEY_FAMILY_COUNT];
};

// Installs the tables (kept by pointer) and makes the key maps; the maps' error.
[[nodiscard]] int32_t task_record_init(const TaskManagerHooks* hooks, const TaskEngineOps* engine);
// Empties the key maps (the tasks stay with their owner).
void task_record_uninit();

// ---- Keys --------------------------------------------------------------------------------------
// Byte-wise comparison of two 20-byte keys: -1, 0, 1; a null key sorts first.
int32_t task_record_cid_compare(const uint8_t* a, const uint8_t* b);
// URL key: {u32 length, u32 ELF hash, u32 byte sum, 8 zero bytes} of the URL as given.
[[nodiscard]] int32_t task_record_url_key(const char* url, uint32_t length, TaskKey* key);
// Content-id key: 20 bytes from 40 hex digits, not all zero (INVALID_EIGENVALUE otherwise).
[[nodiscard]] int32_t task_record_cid_key(const char* hex, TaskKey* key);
// The key of a request, by its kind's request_key (URL and content-id kinds; INVALID_TASK_TYPE
// for others).
[[nodiscard]] int32_t task_record_param_key(const QvmCreateTaskParam* param, TaskKey* key);
// Name key: low half the CRC-16/X.25 of folder then name, high half the low half of the name's
// ELF hash. INVALID_FILE_NAME when the name cannot be hashed.
[[nodiscard]] int32_t task_record_name_key(const char* folder, uint32_t folder_length, const char* name,
                                           uint32_t name_length, uint32_t* key);
// Whether the name (length bytes) is taken in folder for the task (null: a task being made), by
// the rules of kNameTakenRules (task_record.cpp), the manager's side of engine/name_claim.h: the
// name key of another task's record is one of the name's, its ".kx" or ".kx.cfg" form or the name
// without such an ending (one of NAME, NAME.kx, NAME.kx.cfg of the one is one of the other's); a
// file of that name, or a state file of it, is in the folder. A data file NAME.kx alone is a
// leftover of a download of the name and does not take it. Traced with the rule that took it.
bool task_record_name_taken_for(const ManagerTask* task, const char* folder, const char* name, uint32_t length);
// The first of name, stem_1.ext, stem_2.ext, ... that no rule takes (into out, size bytes with
// its terminator; *out_length). FILE_ALREADY_EXIST when none fits QVM_FILE_NAME_MAX or out.
[[nodiscard]] int32_t task_record_free_name_for(const ManagerTask* task, const char* folder, const char* name,
                                                uint32_t length, char* out, size_t size, uint32_t* out_length);
// 1 with *task_id when a task of the kind's key family holds the key, else 0.
int32_t task_record_find_by_key(uint32_t kind, const TaskKey* key, uint32_t* task_id);
[[nodiscard]] int32_t task_record_add_key(uint32_t kind, const TaskKey* key, ManagerTask* task);
// Removes the task's key (from its info block) from its family's map.
void task_record_remove_key(uint32_t kind, ManagerTask* task);

// ---- Building and freeing ----------------------------------------------------------------------
// A full record from a creation request through its kind's build_record (task_kind.h): URL,
// content-id and ed2k kinds through task_record_build_url_record, BT through
// task_record_build_bt_record; then the kind, QVM_FLAG_PLAY from the creator flags,
// QVM_FLAG_PARTS_IN_MEMORY and the key. Nothing is left behind on failure.
[[nodiscard]] int32_t task_record_build(const QvmCreateTaskParam* param, TaskFullRecord** out);
[[nodiscard]] int32_t task_record_build_url_record(const QvmCreateTaskParam* param, TaskFullRecord** out);
// A BT record: the seed (path 1..QVM_SEED_PATH_MAX bytes, else INVALID_SEED_FILE) summarised by
// the seed reader in the encoding mode of the hooks (its errors passed on); the info hash is the
// key (TASK_ALREADY_EXIST when a BT task holds it); the folder as for URL tasks; the name is the
// torrent's title (QVM_FLAG_NAME_FINAL and QVM_FLAG_NAME_CONFIRMED); user data; the seed path;
// the selection (the request's through task_record_check_file_indices, else
// task_record_list_bt_files) with one sub-file record each, their sizes added up as the file size.
[[nodiscard]] int32_t task_record_build_bt_record(const QvmCreateTaskParam* param, TaskFullRecord** out);
// The files a BT task downloads when the request selects none: every file larger than 5120 bytes
// whose name does not begin with "_____padding_file", in torrent order, at most 65535 and only
// indices below 0xFFFF, into out (room for the torrent's file count) and *selected.
// INVALID_FILE_NUM when there is none.
[[nodiscard]] int32_t task_record_list_bt_files(const TorrentSeedInfo* seed, uint16_t* out, uint32_t* selected);
// The selection of a BT request as stored: the distinct indices of list below file_count and
// below 0xFFFF, ascending, into out (room for count entries) and *selected.
// BT_ERR_INVALID_FILE_INDEX for an empty list; INVALID_FILE_NUM when the torrent has no files,
// the list is longer than the torrent's file count or nothing is left.
[[nodiscard]] int32_t task_record_check_file_indices(const uint32_t* list, uint32_t count, uint32_t file_count,
                                                     uint16_t* out, uint32_t* selected);
// A zeroed task object for the info block.
[[nodiscard]] int32_t task_record_new_task(TaskInfoBlock* info, ManagerTask** out);
void task_record_free_task(ManagerTask* task);
// Frees a bare block, or a full record with all its parts.
void task_record_free_info(TaskInfoBlock* info);

// ---- Parts -------------------------------------------------------------------------------------
// The folder or file name (memory, else the store); null when it cannot be read.
const char* task_record_get_folder(ManagerTask* task);
const char* task_record_get_name(ManagerTask* task);
// Copies the whole user-data blob: INVALID_USER_DATA without one, NOT_ENOUGH_BUFFER when the
// buffer is shorter.
[[nodiscard]] int32_t task_record_get_user_data(ManagerTask* task, uint8_t* buffer, uint32_t length);
// The first element's bytes of a blob (see task_layout_user_data_text).
[[nodiscard]] int32_t task_record_user_data_text(const uint8_t* blob, uint32_t length, const uint8_t** text,
                                                 uint32_t* text_length);
// The position of a torrent file index in the task's selection.
[[nodiscard]] int32_t task_record_find_bt_file(ManagerTask* task, uint32_t file_index, uint32_t* position);

// ---- Setters (each marks the task list changed) --------------------------------------------------
void task_record_set_state(ManagerTask* task, uint32_t state);
void task_record_set_file_size(ManagerTask* task, uint64_t size);
// Stores the count; marks it for the save only when mark is set.
void task_record_set_downloaded(ManagerTask* task, uint64_t downloaded, uint32_t mark);
void task_record_set_start_time(ManagerTask* task, uint32_t seconds);
void task_record_set_stop_time(ManagerTask* task, uint32_t seconds);
void task_record_set_error(ManagerTask* task, uint32_t code);
void task_record_mark_dirty(ManagerTask* task, uint32_t bits);
// The state (QVM_TASK_DELETED when the deleted flag is set) and the kind.
uint32_t task_record_get_state(const ManagerTask* task);
uint32_t task_record_get_kind(const ManagerTask* task);

// ---- Engine side -------------------------------------------------------------------------------
// Creates (or re-creates from its state file) and starts the task's engine task. START_DEFERRED
// when the connection or a running slot is missing (the task waits); otherwise 0 once the engine
// was called: its outcome is the task's state (1 running, 3 the file was complete, 4 failed with
// the code in the info block). A finished file in the task's place whose name another task's
// record holds is that task's, not this one's end: the task takes the next free name and its
// engine task is made anew.
[[nodiscard]] int32_t task_record_start_task(ManagerTask* task);
[[nodiscard]] int32_t task_record_stop_task(ManagerTask* task);
// The caller has stopped the task. With delete_file its files go too (a BT task's through
// task_record_remove_bt_files, once its record is marked). The task
// leaves the order list, the key maps, the name set and the id map, its record is marked
// deleted, and the task with its info block is freed; a failure to mark the record is answered
// (the record would load again at the next start).
[[nodiscard]] int32_t task_record_delete_task(ManagerTask* task, uint32_t delete_file);
// The files a BT task made below folder (its sub-files' finished, ".kx" and ".kx.cfg" files, the
// piece store's ".tmp" and ".tmp.cfg", the folders they emptied), named by the seed at seed_path:
// 0, the first failure to delete one (the others are still tried), the seed reader's error (nothing
// removed), INVALID_FILE_PATH for a folder that does not normalise.
[[nodiscard]] int32_t task_record_remove_bt_files(ManagerTask* task, const char* folder, const char* seed_path);
// The record takes the name (FILE_ALREADY_EXIST when another task's record holds its key).
[[nodiscard]] int32_t task_record_set_name(ManagerTask* task, const char* name, uint32_t length);
// Moves the task's file to the new name and records it (the move noted first: see
// task_store_note_rename).
[[nodiscard]] int32_t task_record_rename_file(ManagerTask* task, const char* name, uint32_t length);
// A noted rename after a load: when the task (null: not loaded) does not hold the new name and
// the file lies under it, the file goes back to the old name.
[[nodiscard]] int32_t task_record_undo_rename(ManagerTask* task, const char* folder, const char* from, const char* to);
// The record follows the name its running engine task gave its file: each record names its own
// file. The engine's claims keep live downloads apart, so a record of another task that holds the
// name is one whose next run gets a numbered name; it gives the name key up to this task.
[[nodiscard]] int32_t task_record_take_engine_name(ManagerTask* task);
[[nodiscard]] int32_t task_record_fetch_cid(ManagerTask* task);
[[nodiscard]] int32_t task_record_update_bt_files(ManagerTask* task);
[[nodiscard]] int32_t task_record_add_resource(ManagerTask* task, const QvmTaskResource* resource);
