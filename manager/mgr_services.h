// The call table: how the qvm_ calls (qvm_api.h) reach the services behind them.
//
// The public calls do the common part themselves: the guards (not started, fatal error), the
// argument checks, clearing the caller's records and result buffers, and the trip to the manager
// thread. What a call then does belongs to a service: connection and engine control, the task
// manager, the play-while-downloading list, the task tree, the seed reader, the HTTP service and
// the file names of links. Each service fills one const table of its own with a commented slot
// per call, in its own file, and plugs it in with mgr_plug_* when it starts on the manager thread
// (and plugs in null, the "not started" table, when it closes). A call whose service is not
// plugged in answers what a call to a manager that is not started answers: -1
// (QVM_NOT_STARTED), or its getter's failure value; the slots that only hand a stored setting on
// to a service answer 0 (there is nothing to apply it to).
//
// Slots run on the manager thread inside the call's handler, unless marked "caller's thread":
// those are the direct calls, which read shared state without a trip to the manager thread.
// Texts and records are the caller's; a slot keeps no pointer to them after it returns.
//
// Besides the calls, a table holds what the connection and engine control (mgr_control.h) asks
// of its service on its own occasions: before the engine stops or the connection drops, after the
// engine started again, on the 1000 ms pass, from the start-up timer and in qvm_uninit's
// shut-down. A service that is not started has nothing to do there: those slots answer 0.
#pragma once

#include "manager/qvm_records.h"

#include <cstdint>

// Stored settings that a running engine or a service takes over (apply_setting).
enum : uint32_t {
    MGR_SETTING_ENCODING_MODE = 0,      // system.encoding_mode
    MGR_SETTING_MAX_RUNNING_TASKS = 1,  // system.max_running_tasks
    MGR_SETTING_DOWNLOAD_LIMIT = 2,     // system.download_limit_speed, KB/s (-1 none)
    MGR_SETTING_PIECE_SIZE = 3,         // system.download_piece_size, KB
};

// Connection and engine control.
struct MgrControlOps {
    int32_t (*connect)(int32_t iap_id);                         // qvm_connect_network
    int32_t (*disconnect)();                                    // qvm_disconnect_network
    int32_t (*network_state)();                                 // qvm_get_network_state: 0 idle, 1 connecting, 2 connected
    int32_t (*apply_setting)(uint32_t setting, int32_t value);  // a setting just stored (MGR_SETTING_*), for a running engine
    // Caller's thread: the live connection's net type; 0 when it is known, else an error.
    int32_t (*live_net_type)(uint32_t* net_type);
    int32_t (*shutdown)();                                      // qvm_uninit's shut-down steps, before the thread stops
};

// The task manager and its scheduler.
struct MgrTaskOps {
    int32_t (*create)(const QvmCreateTaskParam* param, uint32_t* task_id);       // qvm_create_task
    int32_t (*start)(uint32_t task_id);                                          // qvm_start_task
    int32_t (*pause)(uint32_t task_id);                                          // qvm_pause_task
    int32_t (*remove)(uint32_t task_id, int32_t delete_file);                    // qvm_delete_task
    int32_t (*rename_file)(uint32_t task_id, const char* name, uint32_t length);  // qvm_rename_task_file
    int32_t (*get_info)(uint32_t task_id, QvmTaskInfo* info);                    // qvm_get_task_info
    // Caller's thread: qvm_get_running_info from the running table.
    int32_t (*get_running_info)(uint32_t task_id, QvmRunningInfo* info);
    int32_t (*get_url)(uint32_t task_id, char* buffer);        // qvm_get_task_url: buffer of QVM_URL_RESULT_SIZE
    int32_t (*get_cid)(uint32_t task_id, char* buffer);        // qvm_get_task_cid: buffer of QVM_CID_RESULT_SIZE
    int32_t (*get_seed_path)(uint32_t task_id, char* buffer);  // qvm_get_task_seed_path: QVM_SEED_RESULT_SIZE
    int32_t (*get_bt_file_info)(uint32_t task_id, uint32_t index, QvmBtFileInfo* info);  // qvm_get_bt_file_info
    int32_t (*get_user_data)(uint32_t task_id, void* buffer, uint32_t* length);         // qvm_get_task_user_data
    int32_t (*get_ids)(uint32_t state, uint32_t* ids, uint32_t* count);                 // qvm_get_task_ids
    int32_t (*add_resource)(uint32_t task_id, const QvmTaskResource* resource);         // qvm_add_task_resource
    int32_t (*find)(const QvmTaskLookup* lookup, uint32_t* task_id);                    // qvm_find_task
    int32_t (*unreadable)(uint32_t* count);  // qvm_get_unreadable_records: the last load's
    int32_t (*total_speed)(uint32_t* speed);   // qvm_get_total_speed: the running table's sum (bytes/s)
    int32_t (*set_max_running)(int32_t count);  // system.max_running_tasks was just stored
    // Asked by the engine control:
    // The engine is about to stop or the connection to drop: every running task is stopped (the
    // resume list written first); the first failure. A task the engine can no longer stop (its
    // thread has ended) counts as stopped, or the engine would never be recovered.
    int32_t (*stop_all)();
    void (*pause_waiting)();     // the connection was cancelled: waiting tasks become paused
    int32_t (*resume)();         // the engine started again: the tasks that ran start again (QVM_BUSY while loading)
    void (*schedule)();          // the 1000 ms pass: the scheduling pass
    int32_t (*start_loading)();  // the start-up timer: the task-loading thread starts
    int32_t (*shutdown)();       // qvm_uninit's shut-down: loading stopped, everything saved
};

// The play-while-downloading list: task ids above QVM_PLAY_TASK_ID_BASE.
struct MgrPlayOps {
    int32_t (*get_info)(uint32_t task_id, QvmTaskInfo* info);  // qvm_get_task_info
    // Caller's thread: qvm_get_running_info.
    int32_t (*get_running_info)(uint32_t task_id, QvmRunningInfo* info);
    int32_t (*get_bt_file_info)(uint32_t task_id, uint32_t index, QvmBtFileInfo* info);  // qvm_get_bt_file_info
    int32_t (*stop_all)();  // engine control: the engine is about to stop; the first failure
};

// The task tree.
struct MgrTreeOps {
    int32_t (*create_node)(uint32_t parent, const void* data, uint32_t length, uint32_t* node_id);  // qvm_create_tree_node
    int32_t (*delete_node)(uint32_t node_id);                                           // qvm_delete_tree_node
    int32_t (*move_node)(uint32_t node_id, int32_t places);                             // qvm_move_tree_node
    int32_t (*get_children)(uint32_t node_id, uint32_t* ids, uint32_t* count);          // qvm_get_tree_children
    int32_t (*set_data)(uint32_t node_id, const void* data, uint32_t length);           // qvm_set_tree_node_data
    int32_t (*get_data)(uint32_t node_id, void* buffer, uint32_t* length);              // qvm_get_tree_node_data
    int32_t (*set_name)(uint32_t node_id, const char* name, uint32_t length);           // qvm_set_tree_node_name
    int32_t (*get_name)(uint32_t node_id, char* buffer);  // qvm_get_tree_node_name: buffer of QVM_NAME_RESULT_SIZE
    int32_t (*find_node)(uint32_t start, const void* data, uint32_t length, uint32_t* node_id);  // qvm_find_tree_node
    int32_t (*unreadable)(uint32_t* count);  // qvm_get_unreadable_records: the last load's (the tree loaded first)
};

// The seed reader: torrent summaries and ed2k links.
struct MgrSeedOps {
    int32_t (*get_torrent_info)(const char* seed_path, int32_t mode, TorrentSeedInfo** info);  // qvm_get_torrent_info
    int32_t (*free_torrent_info)(TorrentSeedInfo* info);                                       // qvm_free_torrent_info
    // qvm_parse_ed2k_link; the slot clears the record first (its size is the seed reader's).
    int32_t (*parse_ed2k_link)(const char* link, Ed2kLinkInfo* info);
    int32_t (*set_default_mode)(int32_t mode);  // system.encoding_mode was just stored
};

// The HTTP service of the member, offline-service and page-view clients.
struct MgrHttpOps {
    int32_t (*get)(QvmHttpRequest* request);   // qvm_http_get
    int32_t (*post)(QvmHttpRequest* request);  // qvm_http_post
    // Caller's thread: qvm_get_http_header_field.
    const char* (*header_field)(const QvmHttpHeaderInfo* info, int32_t field);
    void (*end_all)();  // engine control: every pending request ends (connection change, shut-down)
};

// File names of links (caller's thread; they need no started manager).
struct MgrNameOps {
    // qvm_get_file_name_from_url
    int32_t (*file_name_from_url)(const char* url, uint32_t url_length, char* buffer, uint32_t* length,
                                  uint64_t* size);
};

// Sizes of the calls' static result buffers.
constexpr uint32_t QVM_URL_RESULT_SIZE = 512;
constexpr uint32_t QVM_CID_RESULT_SIZE = 41;
constexpr uint32_t QVM_SEED_RESULT_SIZE = 512;
constexpr uint32_t QVM_NAME_RESULT_SIZE = 256;
constexpr uint32_t QVM_PATH_RESULT_SIZE = 256;
constexpr uint32_t QVM_FIELD_RESULT_SIZE = 32;

// Plug a service's table in (null: the "not started" table). Manager thread, except the name
// service, which may be plugged at any time; its default (and null) is the link-name service
// (manager/names/url_name.h), which needs no start.
void mgr_plug_control(const MgrControlOps* ops);
void mgr_plug_tasks(const MgrTaskOps* ops);
void mgr_plug_play(const MgrPlayOps* ops);
void mgr_plug_tree(const MgrTreeOps* ops);
void mgr_plug_seed(const MgrSeedOps* ops);
void mgr_plug_http(const MgrHttpOps* ops);
void mgr_plug_names(const MgrNameOps* ops);

// The tables in use; never null. Any thread.
const MgrControlOps* mgr_control();
const MgrTaskOps* mgr_tasks();
const MgrPlayOps* mgr_play();
const MgrTreeOps* mgr_tree();
const MgrSeedOps* mgr_seed();
const MgrHttpOps* mgr_http();
const MgrNameOps* mgr_names();
