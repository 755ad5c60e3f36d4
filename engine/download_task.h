// Download tasks: the common head of every engine task (P2SP, BT, eMule) and the table through
// which the task manager reaches each kind.
//
// A kind's task record starts with a DownloadTask; the task manager, the reporter and the pipes
// read the head the same way for every kind. Each kind fills one const DtKindOps table in its
// own file and registers it at its module's start. Engine thread only.
#pragma once

#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager.h"

#include <cstdint>

struct TmBtRow;

enum : uint32_t {
    TASK_KIND_P2SP = 0,
    TASK_KIND_BT = 1,
    TASK_KIND_EMULE = 2,
    TASK_KIND_COUNT = 3,
};

// File status of a task.
enum : uint32_t {
    TASK_FILE_NOT_OPENED = 0,
    TASK_FILE_OPENED = 1,   // the data file was created or opened
    TASK_FILE_FAILED = 2,   // creating or opening it failed
};

constexpr uint32_t TASK_REPORT_WORDS = 8;
constexpr uint32_t TASK_QUERY_STAT_WORDS = 18;

// The task's figures as its kind last refreshed them; the snapshot copies them.
struct TaskStats {
    uint32_t total_speed;            // bytes/s
    uint32_t server_speed;
    uint32_t peer_speed;
    uint32_t reserved_count;         // always 0
    uint32_t progress;               // percent
    uint64_t file_size;              // 0 while unknown
    uint64_t received;               // bytes buffered or written
    uint64_t in_pipes;               // bytes received into pipes' buffers and not yet handed on:
                                     // shown with the received bytes, never counted as stored
                                     // nor in the checks for a stalled download
    uint64_t written;                // bytes written to the file
    uint32_t reserved;
    uint32_t shub_answer_word;       // the second trailing word of the server hub's answer
    uint32_t working_server_pipes;   // CDN pipes included
    uint32_t connecting_server_pipes;
    uint32_t working_peer_pipes;
    uint32_t connecting_peer_pipes;
    uint32_t report[TASK_REPORT_WORDS];  // report words 1 to 8, read by the reporter
};

struct DownloadTask {
    uint32_t kind;          // TASK_KIND_*
    uint32_t state;         // TASK_STATE_* (engine_api.h)
    uint32_t file_status;   // TASK_FILE_*
    uint32_t id;            // given by the task manager, never 0
    int32_t failure_code;   // 0, or why the task failed
    Dispatcher dispatcher;
    ConnectManager connect_manager;
    uint32_t start_time;    // seconds since 1970, set at each start
    uint32_t refresh_time;  // last refresh while running
    TaskStats stats;
    uint32_t query_stats[TASK_QUERY_STAT_WORDS];  // the resource queries' figures for reports
};

// What a creation call hands to its kind. Texts are (pointer, length) and need not be
// terminated; absent ones are null with length 0.
struct TaskCreateArgs {
    int32_t type;             // P2SP: 0 by URL, 1 resumed by URL, 2 by cid, 3 resumed by cid, 4 cid+gcid
    const char* url;
    uint32_t url_length;
    const char* referer;
    uint32_t referer_length;
    const char* cookie;
    uint32_t cookie_length;
    const char* path;         // save folder
    uint32_t path_length;
    const char* name;         // file name
    uint32_t name_length;
    const uint8_t* cid;       // 20 bytes or null
    const uint8_t* gcid;      // 20 bytes or null
    uint64_t file_size;
    // BT: the seed file is url; the selected sub-file indices and the names' encoding mode.
    const uint32_t* selected;
    uint32_t selected_count;
    uint32_t encoding_mode;
};

struct DtKindOps {
    // Makes a task. On failure *out is null, or it is the half-made task whose teardown is under
    // way: the kind then answers the parked creation call later (tm_answer_pending_call), with the
    // error the creation returned.
    int32_t (*create)(const TaskCreateArgs* args, DownloadTask** out);
    // Starts an idle task (TASK_STATE_RUNNING on success; a failure leaves it idle).
    int32_t (*start)(DownloadTask* task);
    // Stops the task (TASK_STATE_STOPPED); always answered at once.
    int32_t (*stop)(DownloadTask* task);
    // Deletes an idle or stopped task: TM_ERR_WAIT_FOR_SIGNAL when the answer comes later
    // through tm_answer_pending_call, once the files are closed; any other result at once.
    int32_t (*remove)(DownloadTask* task);
    // Turns the kind's status into the task state and refreshes the figures (TASK_STATE_RUNNING and
    // TASK_STATE_HELD).
    int32_t (*refresh)(DownloadTask* task);
    // The task manager's 1000 ms pass for a running or held task (null: nothing).
    void (*periodic)(DownloadTask* task);
    // qv_get_task_file_name's engine side (null: TM_ERR_TASK_TYPE).
    int32_t (*get_file_name)(DownloadTask* task, char* buffer, uint32_t* length);
    // qv_get_task_cid's engine side (null: TM_ERR_TASK_TYPE).
    int32_t (*get_cid)(DownloadTask* task, uint8_t* cid);
    // qv_add_server_resource's engine side (null: TM_ERR_TASK_TYPE).
    int32_t (*add_server_resource)(DownloadTask* task, const ServerResourceInfo* info);
    // Duplicate tests: whether the task has that origin URL (ASCII case ignored), content id or
    // gcid; null slots answer false.
    bool (*has_url)(DownloadTask* task, const char* url);
    bool (*has_cid)(DownloadTask* task, const uint8_t* cid);
    bool (*has_gcid)(DownloadTask* task, const uint8_t* gcid);
    // BT: the task's row of the task manager's BT table (null for the other kinds).
    int32_t (*bt_row)(DownloadTask* task, TmBtRow* row);
    // Lets the task go after the engine thread has ended (device threads stopped, nothing more
    // will be delivered): releases what can be released at once and frees the record.
    void (*abandon)(DownloadTask* task);
};

// Registers (or with null removes) the table of a kind; INVALID_ARGUMENT for a kind out of range.
[[nodiscard]] int32_t dt_register_kind(uint32_t kind, const DtKindOps* ops);
// The table of the task's kind, or null.
const DtKindOps* dt_kind_ops(uint32_t kind);

// The creation's save folder with its separator (at most DT_FOLDER_MAX bytes, into a buffer of
// DT_FOLDER_MAX + 1) and its length; DT_ERR_INVALID_FILE_PATH when absent, too long or not
// an existing folder.
constexpr uint32_t DT_FOLDER_MAX = 255;
[[nodiscard]] int32_t dt_save_folder(const TaskCreateArgs* args, char* folder, size_t* length);

// TASK_STATE_FAILED with that failure code.
void dt_set_failed(DownloadTask* task, int32_t code);
// Kind and TASK_STATE_IDLE (the kinds' creation).
void dt_set_kind(DownloadTask* task, uint32_t kind);
// The snapshot of the task: its head's fields, received and written clipped to the file size.
void dt_fill_task_info(const DownloadTask* task, EngineTaskInfo* info);

// Start time now, the dispatcher set up over the kind's source and the connect manager and
// started (on failure the connect manager is released and the error returned), TASK_STATE_RUNNING.
[[nodiscard]] int32_t dt_start_common(DownloadTask* task, const DispatcherSource* source);
// The dispatcher's timers cancelled; TASK_STATE_STOPPED.
void dt_stop_common(DownloadTask* task);
// The dispatcher cleared (the kind releases its own connect manager).
void dt_uninit_common(DownloadTask* task);
// A pipe of the task asks for more ranges.
[[nodiscard]] int32_t dt_request_ranges(DownloadTask* task, DataPipe* pipe);
// The query statistics block handed to the reporter.
uint32_t* dt_get_report_info(DownloadTask* task);
// Refreshes the figures from the connect manager: speeds, pipe counts (CDN pipes with the working
// server pipes); while running the refresh time; the report words once the task has ended.
void dt_update_stats(DownloadTask* task);

// Who a source belongs to: the task and the file index (-1 for a P2SP task's file).
struct TaskOwner {
    DownloadTask* task;
    int32_t file_index;
};
// A server found by a hub or a redirect. origin 0: added to the connect manager (0). origin 1 (the
// origin itself moved): P2SP tasks only (else DT_ERR_INVALID_DOWNLOAD_TASK): the new origin URL and
// referer become the data manager's, and a new origin resource is made and recorded; each step's
// error.
[[nodiscard]] int32_t dt_add_redirected_resource(const TaskOwner* owner, const char* url,
                                                 uint32_t url_length, const char* referer,
                                                 uint32_t referer_length, uint32_t origin,
                                                 uint32_t source_kind);

// Where peers found by the hubs go: the peer sources install their adder (the connect manager's
// peer resources); until then a peer is dropped. The adder gets the owner's connect manager and
// file index, the peer's id (16 bytes; zeros for a CDN node), the content's gcid and size, the
// address (network order), TCP and UDP ports, capability byte, level and source kind
// (HUB_SOURCE_*, or CONNECT_SOURCE_CDN_NODE for a CDN manager's node).
using PeerSourceAdder = int32_t (*)(ConnectManager* cm, int32_t file_index, const uint8_t* peer_id,
                                    const uint8_t* gcid, uint64_t file_size, uint32_t ip, uint16_t tcp_port,
                                    uint16_t udp_port, uint8_t capability, uint8_t level, uint8_t source_kind);
// Installs the adder (null: peers are dropped).
void dt_set_peer_source_adder(PeerSourceAdder adder);
// A peer found by a hub (the resource sink's peer handler; owner: a TaskOwner). Without a gcid in
// the answer, the owner's file supplies gcid and size: a P2SP task's only when its gcid is known
// (else the peer is dropped). Then the adder takes it. 0.
[[nodiscard]] int32_t dt_add_peer_resource(void* owner, const uint8_t* peer_id, const uint8_t* gcid,
                                           uint64_t file_size, uint8_t capability, uint32_t ip,
                                           uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                                           uint8_t source_kind);
