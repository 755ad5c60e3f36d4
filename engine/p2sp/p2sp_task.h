// The P2SP task: the plain download of one file from its origin (an HTTP or HTTPS URL) and from
// further servers given to it. It is a DownloadTask head (with its dispatcher and connect
// manager) followed by the P2SP data manager; the task manager reaches it through the P2SP
// kind's table, which the module registers at its start. Engine thread only.
//
// Creation types: 0 new by URL, 1 resumed by URL, 2 by content id, 3 resumed by content id,
// 4 by content id and gcid (recorded as 2). A resumed task reads the state file beside its data
// file (the save path and name followed by ".kx.cfg").
//
// Resource queries (p2sp_task_query.cpp): the task asks the server hub for mirrors and the
// file's ids, size and block hashes (by URL, re-encoding a URL the hub does not know, or by
// content id), then the peer hub, the tracker, the partner CDN and the CDN manager for peers and
// CDN nodes; servers and peers arrive through the ResourceSink the module installs. Peers go to
// the peer-source adder of download_task.h, which the peer sources fill.
#pragma once

#include "engine/download_task.h"
#include "engine/net/hub/res_query.h"
#include "engine/p2sp/p2sp_data_manager.h"

#include <cstdint>

// Failure-detail bits of a task whose sources ran out (beside the origin's last error in the low
// 16 bits and the network class in bits 16 to 19).
enum : uint32_t {
    P2SP_DETAIL_SEVERAL_SERVERS = 0x4000000,
    P2SP_DETAIL_CDN = 0x6000000,
    P2SP_DETAIL_PEERS = 0x800000,
};

// The hubs a task asks, as indexes of its query states.
enum : uint32_t {
    P2SP_HUB_SERVER = 0,
    P2SP_HUB_PEER = 1,
    P2SP_HUB_TRACKER = 2,
    P2SP_HUB_CDN_MANAGER = 3,
    P2SP_HUB_PARTNER_CDN = 4,
    P2SP_HUB_COUNT = 5,
};

// A query's state.
enum : uint32_t {
    P2SP_QUERY_NONE = 0,
    P2SP_QUERY_ASKING = 1,
    P2SP_QUERY_ANSWERED = 2,
    P2SP_QUERY_FAILED = 3,
    P2SP_QUERY_STOPPED = 4,   // the task stopped, or the data manager no longer downloads
};

// Failure-detail bits the queries add.
enum : uint32_t {
    P2SP_DETAIL_SHUB_RESULT = 0x8000000,  // the server hub answered with a result
    P2SP_DETAIL_SHUB_KNOWS = 0x2000000,   // the server hub knew the file
    P2SP_DETAIL_PEER_HUB = 0x1000000,     // the peer hub answered
    P2SP_DETAIL_TRACKER = 0x400000,       // the tracker answered
};

// Words of the query statistics block (DownloadTask::query_stats).
enum : uint32_t {
    P2SP_STAT_SEND_TIME = 0,   // + P2SP_HUB_SERVER / _PEER / _TRACKER: tick of the last send
    P2SP_STAT_HUBS = 3,        // then per hub (server, peer, tracker) five words:
    P2SP_STAT_LONGEST = 0,     //   longest answer time (ms)
    P2SP_STAT_SHORTEST = 1,    //   shortest
    P2SP_STAT_MEAN = 2,        //   mean
    P2SP_STAT_ANSWERS = 3,
    P2SP_STAT_FAILURES = 4,
    P2SP_STAT_PER_HUB = 5,
};

// Interval of both retry timers of the queries.
inline constexpr uint32_t P2SP_QUERY_RETRY_MS = 120000;
// A server hub's size above this ends a new URL task's origin-only mode.
inline constexpr uint64_t P2SP_ORIGIN_ONLY_SIZE = 10485760;

struct P2spQueries {
    TaskOwner owner;              // {task, -1}: the owner of every query
    uint32_t shub_retry_timer;    // event-loop timer ids, 0 when not armed
    uint32_t peer_retry_timer;
    uint32_t tracker_tag;         // what the tracker's last answer handed back
    uint32_t shub_serial;         // server-hub queries sent
    uint32_t shub_retries;        // of them, sent by the retry timer
    uint32_t state[P2SP_HUB_COUNT];  // P2SP_QUERY_*
    uint32_t url_attempt;         // the URL form the server hub was last asked with (0..5)
    // Kept for the end reports: the server hub's value B twice (the server-hub insert report
    // sends the first, 90 when the hub never answered; the statistics hub's reports the
    // second, 1 once a task that ended got bytes from peers), the second trailing word of its
    // answer, and three report-only words (cleared when the task ends; the first becomes 1
    // when the file is offered to the server hub, sent with the second in that report).
    uint32_t report_b[2];
    uint32_t report_word;
    uint32_t report_words[3];
    uint32_t cid_from_hub;        // the content id was taken from the server hub
    uint32_t gcid_known;
    uint32_t size_taken;          // the server hub's size was taken
    uint32_t shub_knows;          // the server hub knew the file
    uint32_t phub_answered;
    uint32_t tracker_answered;
    uint32_t detail;              // P2SP_DETAIL_* bits seen
};

struct P2spTask {
    DownloadTask head;
    uint32_t creation_type;     // 0..3 (see above)
    uint32_t cid_with_gcid;     // created with a gcid or from a cid link
    uint32_t origin_accepted;   // the origin's HTTP response was accepted
    uint32_t origin_checked;    // set once; the end report skips the server-hub insert
    uint32_t failure_detail;    // why the sources ran out (TASK_FAILURE_NO_SOURCES)
    uint64_t progress_bytes;    // the most bytes ever counted arrived (taken by the data
                                // manager, or held by the pipes) by the no-data rule
    uint32_t progress_time;     // tick count (ms) of then, or of the start
    uint32_t progress_failures; // the connect manager's failures counted by then
    uint32_t failures_seen;     // the failures counted when the no-data rule last looked
    uint32_t failure_time;      // tick count (ms) at which it first saw the last of them
    P2spQueries queries;
    P2spDataManager dm;
};

// The module: the P2SP owner table's slots of the data manager, the task pool (5 objects, more
// from the page pool) and the kind's table.
[[nodiscard]] int32_t p2sp_task_module_init();
int32_t p2sp_task_module_uninit();

// Checks a creation's arguments (engine thread): DT_ERR_INVALID_FILE_PATH path,
// DT_ERR_INVALID_FILE_NAME name, DT_ERR_FILE_EXIST the finished file exists,
// DT_ERR_CFG_FILE_NOT_EXIST a resume without state file, DT_ERR_INVALID_URL URL,
// DT_ERR_INVALID_TCID content id, DT_ERR_INVALID_DOWNLOAD_TASK type. *type may change: a
// cid-and-gcid creation whose state file exists resumes by content id (3).
[[nodiscard]] int32_t p2sp_task_check_create_args(int32_t* type, const char* path,
                                                  uint32_t path_length, const char* name,
                                                  uint32_t name_length, const char* url,
                                                  uint32_t url_length, uint32_t referer_length,
                                                  uint32_t cookie_length, const uint8_t* cid);
// Makes a task. On failure *out is null, or the half-made task whose data manager is closing:
// its release answers the task manager's parked call with the error.
[[nodiscard]] int32_t p2sp_task_create(P2spTask** out, int32_t type, const char* path,
                                       uint32_t path_length, const char* name, uint32_t name_length,
                                       const char* url, uint32_t url_length, const char* referer,
                                       uint32_t referer_length, const char* cookie,
                                       uint32_t cookie_length, const uint8_t* cid,
                                       uint64_t file_size, const uint8_t* gcid);
// DT_ERR_TASK_IS_NOT_READY unless idle; start time, dispatcher started (one pass at once);
// TASK_STATE_RUNNING.
[[nodiscard]] int32_t p2sp_task_start(P2spTask* task);
// DT_ERR_TASK_NOT_RUNNING when stopped already; dispatcher timers cancelled; TASK_STATE_STOPPED.
[[nodiscard]] int32_t p2sp_task_stop(P2spTask* task);
// Idle or stopped tasks: connect manager released, dispatcher cleared, data manager stopped;
// TM_ERR_WAIT_FOR_SIGNAL (the answer follows once the data manager has closed).
[[nodiscard]] int32_t p2sp_task_delete(P2spTask* task);
// The task manager's 1000 ms refresh of a running task: state from the data manager's status,
// figures, the no-sources failure (TASK_FAILURE_NO_SOURCES) with its detail word.
[[nodiscard]] int32_t p2sp_task_refresh(P2spTask* task);
// qv_get_task_file_name: TM_ERR_TASK_NOT_RUNNING idle, DT_ERR_INVALID_FILE_NAME no name yet,
// DT_ERR_BUFFER_NOT_ENOUGH with the needed length written back.
[[nodiscard]] int32_t p2sp_task_get_file_name(P2spTask* task, char* buffer, uint32_t* length);
// qv_get_task_cid: TM_ERR_TASK_NOT_RUNNING idle, DT_ERR_INVALID_TCID not known.
[[nodiscard]] int32_t p2sp_task_get_cid(P2spTask* task, uint8_t* cid);
// Origin-only mode for a new URL task (creation type 0); when the mode was on, the resource
// queries start (nothing when the server hub is being asked already).
[[nodiscard]] int32_t p2sp_task_set_origin_only(P2spTask* task, uint32_t on);
void p2sp_task_set_origin_checked(P2spTask* task);
// The origin's validator seen in an answer (p2sp_data_manager_origin_validator): true when the
// download started over because the file changed on the server since the state file's run.
[[nodiscard]] bool p2sp_task_origin_validator(P2spTask* task, const char* text, size_t length);
// The validator to send as If-Range with the origin's ranged requests, or null.
const char* p2sp_task_if_range(const P2spTask* task);
// False while the server hub has not said it knows the file and its query is not sent or still
// running; else true (also for a null task).
bool p2sp_task_is_shub_query_done(P2spTask* task);
// The origin's short size is taken without the server hub's word: a hub that has not answered
// while the origin gave its first piece again and again is not waited for any longer.
void p2sp_task_take_origin_size(P2spTask* task);
// A file name from the task's servers (connect_manager_guess_file_name): true with one.
[[nodiscard]] bool p2sp_task_guess_file_name(P2spTask* task, char* buffer, uint32_t length);
[[nodiscard]] int32_t p2sp_task_keep_only_resource(P2spTask* task, Resource* resource);
// The origin itself was redirected: the data manager takes the new URLs and a new origin
// resource is made and recorded.
[[nodiscard]] int32_t p2sp_task_move_origin(DownloadTask* task, const char* url,
                                            uint32_t url_length, const char* referer,
                                            uint32_t referer_length);

// ---- Resource queries (p2sp_task_query.cpp) ------------------------------------------------------------
// Installs the resource sink (servers through dt_add_redirected_resource, peers through
// dt_add_peer_resource); the P2SP module's start.
void p2sp_task_install_sink();
// The server-hub query: by URL for a new URL task (and a resumed one without content id), else by
// content id (then the peer hubs at once unless the task was created by content id).
// DT_ERR_GETTING_ORIGIN_URL / DT_ERR_GETTING_CID without a URL or content id to ask with; a query's
// error (the state goes back to 0).
[[nodiscard]] int32_t p2sp_task_start_queries(P2spTask* task);
// The peer hub, the tracker, the CDN manager (tasks created with a gcid) and the partner CDN, each
// unless it is being asked (or, for the last two, has answered).
[[nodiscard]] int32_t p2sp_task_query_peers(P2spTask* task, const uint8_t* cid, const uint8_t* gcid,
                                            uint64_t size, uint8_t bonus);
// Cancels every query under way (their states become P2SP_QUERY_STOPPED) and both retry timers.
void p2sp_task_stop_queries(P2spTask* task);
// Answer handlers (the queries' callbacks). An answer whose owner has no task is dropped.
void p2sp_task_on_shub_answer(void* owner, int32_t status, const ShubAnswer* answer);
void p2sp_task_on_phub_answer(void* owner, int32_t status, uint8_t result, uint32_t interval);
void p2sp_task_on_partner_cdn_answer(void* owner, int32_t status, uint8_t result,
                                     uint32_t interval);
void p2sp_task_on_tracker_answer(void* owner, int32_t status, uint8_t result, uint32_t interval,
                                 uint32_t tag);
void p2sp_task_on_cdn_manager_answer(int32_t status, void* owner, uint8_t code, uint32_t end,
                                     const char* address, uint16_t port);
// The URL forms a server hub that does not know a URL is asked with, in turn: the canonical form,
// then its text converted GBK to UTF-8, Big5 to UTF-8 or UTF-8 to GBK (as its encoding is
// detected). *attempt moves forward (0..5) and is never reused. 0 with the form in out (512
// bytes), -1 when none is left, DT_ERR_URL_NOAUTH_DECODE for a URL that does not parse.
[[nodiscard]] int32_t p2sp_task_next_url_form(uint32_t* attempt, const char* url, char* out);
