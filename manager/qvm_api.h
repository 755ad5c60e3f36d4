// The download manager's public calls: the only way in which the user interface, the member and
// offline-service clients and the page view reach the manager and, through it, the engine.
//
// Calling pattern of a posted call (most of them), on the calling thread:
//   1. the manager is not started: QVM_NOT_STARTED; a getter answers its failure value;
//   2. the manager's fatal error is set: that error (a getter: its failure value);
//   3. the arguments are checked (INVALID_ARGUMENT unless a call says otherwise) and the
//      records and buffers the call fills are cleared (their full size);
//   4. the work runs on the manager thread (mgr_call.h) and its result is the call's result.
// Only one call may be outstanding at a time: a second one answers QVM_BUSY at once
// (a getter its failure value). A direct call reads shared state on the calling thread instead.
//
// The work of a call belongs to a service (mgr_services.h); while it is not started the call
// answers QVM_NOT_STARTED (a getter its failure value). Text getters return a static buffer that
// the next call of the same getter overwrites. Codes: manager/manager_status.h.
//
// The calls are meant for one calling thread at a time (the user interface's); none may be made
// from the manager thread itself (its handlers, timers and the callbacks it makes).
#pragma once

#include "manager/qvm_records.h"

#include <cstdint>

// ---- Start and stop --------------------------------------------------------------------------------
// Starts the manager on the system folder (a phone path: qvm.cfg and the stores live there; the
// first length bytes are used). ALREADY_QV_INIT when started; ENGINE_VERSION_TOO_OLD when the
// engine's version is below 1.3.3; INVALID_ARGUMENT for a null or empty folder or a length of 0 or
// 256 and more; INVALID_FILE_PATH when the folder does not exist; SYSTEM_FOLDER_IN_USE when another
// manager runs on the folder; STORE_UNREADABLE when the task list or the tree's store cannot be
// read (nothing is written to it then); otherwise the manager's start result.
[[nodiscard]] int32_t qvm_init(const char* system_folder, uint32_t length);
// After a qvm_init that answered STORE_UNREADABLE: the path of the store that stopped the start
// (terminated, into path of size bytes, cut to fit) and the file layer's code of what failed in
// *cause. An empty path and 0 when the last start did not stop on a store. INVALID_ARGUMENT for a
// null cell or a size of 0. Any thread, started or not.
[[nodiscard]] int32_t qvm_get_start_failure(char* path, uint32_t size, int32_t* cause);
// Shuts the services down on the manager thread, then stops and joins it. QVM_NOT_STARTED when not
// started.
[[nodiscard]] int32_t qvm_uninit();

// ---- Connection ------------------------------------------------------------------------------------
// The data connection's callback (run on the manager thread). INVALID_ARGUMENT for null.
[[nodiscard]] int32_t qvm_set_network_callback(QvmNetworkCallback callback);
// Opens the data connection with the access point (-1: the one that reaches the public Internet).
[[nodiscard]] int32_t qvm_connect_network(int32_t iap_id);
[[nodiscard]] int32_t qvm_disconnect_network();
// 0 idle (also on any failure), 1 connecting, 2 connected.
int32_t qvm_get_network_state();
// system.ui_iap_id (default -1; a stored 0 reads as -1). INVALID_ARGUMENT for a null cell.
[[nodiscard]] int32_t qvm_get_iap_id(int32_t* iap_id);
// Direct: the engine's byte counters since it started (either cell may be null). -1 when not
// started.
[[nodiscard]] int32_t qvm_get_traffic(uint32_t* received, uint32_t* sent);

// ---- Settings --------------------------------------------------------------------------------------
// Each setter stores its key in qvm.cfg and hands it to what uses it; each getter answers its
// failure value (0, or 300 for the piece size) when it cannot read.
[[nodiscard]] int32_t qvm_set_encoding_mode(int32_t mode);
// INVALID_ARGUMENT for null, empty, or longer than 63 bytes (what the settings file keeps);
// INVALID_FILE_PATH when the folder does not exist.
[[nodiscard]] int32_t qvm_set_download_path(const char* folder, uint32_t length);
// system.download_path (default empty) in a static buffer of 256 bytes; null on failure.
const char* qvm_get_download_path();
// The task-state callback (run on the manager thread). INVALID_ARGUMENT for null.
[[nodiscard]] int32_t qvm_set_task_callback(QvmTaskCallback callback);
// INVALID_ARGUMENT unless 1..15.
[[nodiscard]] int32_t qvm_set_max_running_tasks(int32_t count);
// Default 3 (also for a stored 0).
int32_t qvm_get_max_running_tasks();
// KB/s, -1 for none; INVALID_ARGUMENT for 0.
[[nodiscard]] int32_t qvm_set_download_limit_speed(int32_t kb_per_s);
// Default -1 (also for a stored 0); 0 on failure.
int32_t qvm_get_download_limit_speed();
[[nodiscard]] int32_t qvm_set_task_auto_start(int32_t flag);
// Default: the value read when the manager started.
int32_t qvm_get_task_auto_start();
// Bytes per second: on an operator network the growth of the engine's received bytes since the
// previous call (the user interface calls it once a second); otherwise the running tasks' summed
// speed. 0 on failure.
uint32_t qvm_get_total_speed();
// KB, INVALID_ARGUMENT unless 100..1000.
[[nodiscard]] int32_t qvm_set_download_piece_size(int32_t kb);
// Default 300 (also for a stored 0 and on failure).
int32_t qvm_get_download_piece_size();
[[nodiscard]] int32_t qvm_set_prompt_tone_mode(int32_t mode);
// Default 1; 0 on failure.
int32_t qvm_get_prompt_tone_mode();
// Any key of qvm.cfg. INVALID_ARGUMENT for a null key or value.
[[nodiscard]] int32_t qvm_set_config_str(const char* key, const char* value);
// buffer: at least 64 bytes holding the default; receives at most 63 bytes and a terminator.
[[nodiscard]] int32_t qvm_get_config_str(const char* key, char* buffer);
[[nodiscard]] int32_t qvm_set_config_int(const char* key, int32_t value);
// The cell holds the default and receives the value.
[[nodiscard]] int32_t qvm_get_config_int(const char* key, int32_t* value);
[[nodiscard]] int32_t qvm_set_config_bool(const char* key, int32_t value);
[[nodiscard]] int32_t qvm_get_config_bool(const char* key, int32_t* value);

// ---- Tasks -----------------------------------------------------------------------------------------
[[nodiscard]] int32_t qvm_create_task(const QvmCreateTaskParam* param, uint32_t* task_id);
// INVALID_ARGUMENT for id 0.
[[nodiscard]] int32_t qvm_start_task(uint32_t task_id);
[[nodiscard]] int32_t qvm_pause_task(uint32_t task_id);
[[nodiscard]] int32_t qvm_delete_task(uint32_t task_id, int32_t delete_file);
// INVALID_ARGUMENT for id 0, a null or empty name or a length of 0.
[[nodiscard]] int32_t qvm_rename_task_file(uint32_t task_id, const char* name, uint32_t length);
// Ids above QVM_PLAY_TASK_ID_BASE ask the play-while-downloading list.
[[nodiscard]] int32_t qvm_get_task_info(uint32_t task_id, QvmTaskInfo* info);
// Direct: the running table's figures.
[[nodiscard]] int32_t qvm_get_running_info(uint32_t task_id, QvmRunningInfo* info);
// Static buffers (512, 41 and 512 bytes); null for id 0 or on failure.
const char* qvm_get_task_url(uint32_t task_id);
const char* qvm_get_task_cid(uint32_t task_id);
const char* qvm_get_task_seed_path(uint32_t task_id);
// INVALID_ARGUMENT for id 0, a null record or an index above 0xFFFE.
[[nodiscard]] int32_t qvm_get_bt_file_info(uint32_t task_id, uint32_t index, QvmBtFileInfo* info);
// INVALID_ARGUMENT for id 0 or a null length; the buffer (may be null) is cleared for *length
// bytes.
[[nodiscard]] int32_t qvm_get_task_user_data(uint32_t task_id, void* buffer, uint32_t* length);
// INVALID_ARGUMENT for a null count; the buffer (may be null) is cleared for *count words.
[[nodiscard]] int32_t qvm_get_task_ids(uint32_t state, uint32_t* ids, uint32_t* count);
[[nodiscard]] int32_t qvm_add_task_resource(uint32_t task_id, const QvmTaskResource* resource);
[[nodiscard]] int32_t qvm_find_task(const QvmTaskLookup* lookup, uint32_t* task_id);
// What the last loads of the task list and of the task tree could not read from their stores
// (records whose CRC failed, damaged spans cut out and a tail cut off, each counted as one
// record, records whose texts do not fit, a store's head that failed its check; for the list
// also notes set aside and an order count made again; for the tree also nodes left out and nodes
// moved under the root for a parent that was lost); both cells required (INVALID_ARGUMENT).
// QVM_BUSY while the list loads; the error that stopped the list's last load when it failed.
[[nodiscard]] int32_t qvm_get_unreadable_records(uint32_t* task_records, uint32_t* tree_records);
// Lines of qvm.cfg its load found damaged and left out or cut off, and store paths found
// garbled since (the file as it was is then kept as qvm.cfg.old and the lost settings taken from
// its last written copy); 0 when the file was whole. INVALID_ARGUMENT for a null cell.
[[nodiscard]] int32_t qvm_get_damaged_settings(uint32_t* lines);

// ---- Task tree -------------------------------------------------------------------------------------
// INVALID_ARGUMENT for parent 0 or a null out cell.
[[nodiscard]] int32_t qvm_create_tree_node(uint32_t parent, const void* data, uint32_t length, uint32_t* node_id);
// Node ids below 2 (the root) give INVALID_ARGUMENT where a node is changed or read.
[[nodiscard]] int32_t qvm_delete_tree_node(uint32_t node_id);
// INVALID_ARGUMENT also for 0 places.
[[nodiscard]] int32_t qvm_move_tree_node(uint32_t node_id, int32_t places);
// INVALID_ARGUMENT for a null count; the buffer (may be null) is cleared for *count words.
[[nodiscard]] int32_t qvm_get_tree_children(uint32_t node_id, uint32_t* ids, uint32_t* count);
[[nodiscard]] int32_t qvm_set_tree_node_data(uint32_t node_id, const void* data, uint32_t length);
// INVALID_ARGUMENT also for a null length; the buffer (may be null) is cleared for *length bytes.
[[nodiscard]] int32_t qvm_get_tree_node_data(uint32_t node_id, void* buffer, uint32_t* length);
// INVALID_ARGUMENT also for a length of 256 and more.
[[nodiscard]] int32_t qvm_set_tree_node_name(uint32_t node_id, const char* name, uint32_t length);
// Static buffer of 256 bytes; null for ids below 2, on failure or for an empty name.
const char* qvm_get_tree_node_name(uint32_t node_id);
// The node id, 0 when not found or on failure.
uint32_t qvm_find_tree_node(uint32_t start, const void* data, uint32_t length);

// ---- Seeds, links and HTTP -------------------------------------------------------------------------
// INVALID_ARGUMENT for a null or empty path, a path of 504 bytes or more, a null out cell or a
// missing file.
[[nodiscard]] int32_t qvm_get_torrent_info(const char* seed_path, int32_t mode, TorrentSeedInfo** info);
[[nodiscard]] int32_t qvm_free_torrent_info(TorrentSeedInfo* info);
[[nodiscard]] int32_t qvm_parse_ed2k_link(const char* link, Ed2kLinkInfo* info);
// Direct, also before qvm_init: the file name a link suggests.
[[nodiscard]] int32_t qvm_get_file_name_from_url(const char* url, uint32_t url_length, char* buffer,
                                                 uint32_t* length, uint64_t* size);
// -1 also when the data connection is not up (an attempt is started).
[[nodiscard]] int32_t qvm_http_get(QvmHttpRequest* request);
[[nodiscard]] int32_t qvm_http_post(QvmHttpRequest* request);
// Direct: field 0 the status code, 1 Last-Modified, 2 Set-Cookie, 3 Content-Encoding, 4 the
// content length; null for other fields and empty texts.
const char* qvm_get_http_header_field(const QvmHttpHeaderInfo* info, int32_t field);
