// The engine's public calls: the one flat set of qv_ calls through which the download manager
// drives the engine, and the records they exchange.
//
// The manager calls them on its own thread. Each call checks its arguments there, then runs a
// handler on the engine thread and waits for its answer (engine_call.h). A few calls never cross:
// qv_get_task_info reads the task manager's snapshot table, qv_get_download_speed and
// qv_get_traffic_totals read counters, qv_remove_task_files deletes files, qv_get_version,
// qv_check_vod_support and qv_get_critical_error answer at once.
//
// Guards, unless a call says otherwise, in this order: the engine is not running: -1; the
// critical error is set: that error. On the engine thread every handler answers -1 when there is
// no task manager. Lengths are byte counts of texts that need not be terminated; "strlen" is the
// length up to the first NUL. Codes: engine/engine_status.h and the modules' own headers.
//
// Only one thread is expected to make engine calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Proxy settings given to qv_init (kept in the settings store; no module reads them).
struct ProxyInfo {
    char host[128];     // terminated text
    char user[64];
    char password[64];
    uint32_t port;
    uint32_t type;
};
static_assert(sizeof(ProxyInfo) == 264, "proxy record: three texts and two words");

// A server source added to a task by qv_add_server_resource.
struct ServerResourceInfo {
    uint32_t kind;              // 0 server URL; nothing else is supported
    uint32_t file_index;        // 0xFFFFFFFF: the task's own file
    uint32_t reserved;          // not read
    const char* url;
    uint32_t url_length;
    const char* referer;
    uint32_t referer_length;
    const char* cookie;         // cookie line
    uint32_t cookie_length;
};

// One selected sub-file of a BT task as qv_get_bt_sub_file_info reports it: status 0 not started,
// 1 downloading, 2 done, 3 failed; hub state 0 not asked, 1 asking, 2 answered, 3 failed (retried
// later), 4 given up; acceleration 0 possible, 1 running, 4 never.
struct BtSubFileInfo {
    uint32_t index;
    uint32_t spare;
    uint64_t size;
    uint64_t received;
    uint64_t stored;
    uint32_t progress;
    uint32_t status;
    uint32_t hub_state;
    uint32_t hub_failure;
    uint32_t found;
    uint32_t accel_state;
};
static_assert(sizeof(BtSubFileInfo) == 56, "the snapshot row is 56 bytes");

// An ed2k link as qv_parse_ed2k_link describes it (812 bytes of fields, padded to 816 by the
// 64-bit size). Texts are terminated; the hashes are zero when absent.
struct Ed2kLinkInfo {
    char name[256];          // GBK file name
    uint64_t file_size;
    uint8_t hash[16];        // ed2k hash
    uint8_t aich[20];        // AICH root hash
    char web_source[512];    // "s=" URL, empty when none
};
static_assert(sizeof(Ed2kLinkInfo) == 816 && offsetof(Ed2kLinkInfo, file_size) == 256 &&
                  offsetof(Ed2kLinkInfo, hash) == 264 && offsetof(Ed2kLinkInfo, aich) == 280 &&
                  offsetof(Ed2kLinkInfo, web_source) == 300,
              "ed2k link summary fields at their places");

// Task states as the snapshot shows them.
enum : uint32_t {
    TASK_STATE_IDLE = 0,       // created; a start is allowed only here
    TASK_STATE_RUNNING = 1,
    TASK_STATE_HELD = 2,       // complete, held back for playing while downloading
    TASK_STATE_SUCCEEDED = 3,
    TASK_STATE_FAILED = 4,     // the failure code says why
    TASK_STATE_STOPPED = 5,
};

// The snapshot of one task, published every 1000 ms (22 words in host order). Received and
// written bytes are clipped to the file size.
struct EngineTaskInfo {
    uint32_t task_id;                  // 0: an empty slot
    uint32_t total_speed;              // bytes/s of server, peer and CDN pipes
    uint32_t server_speed;
    uint32_t peer_speed;
    uint32_t reserved4;                // always 0
    uint32_t progress;                 // percent; 99 until the file is complete
    uint32_t working_server_pipes;     // CDN pipes included
    uint32_t connecting_server_pipes;
    uint32_t working_peer_pipes;
    uint32_t connecting_peer_pipes;
    uint64_t file_size;                // 0 while unknown
    uint32_t state;                    // TASK_STATE_*
    uint32_t failure_code;
    uint32_t start_time;               // seconds since 1970, set at each start
    uint32_t refresh_time;             // last refresh while running
    uint32_t file_status;              // 0 not opened, 1 data file opened, 2 opening failed
    uint32_t reserved17;               // 0
    uint64_t received_bytes;           // buffered or written
    uint64_t written_bytes;
};
static_assert(sizeof(EngineTaskInfo) == 88, "a snapshot slot is 22 words");
static_assert(offsetof(EngineTaskInfo, file_size) == 40 && offsetof(EngineTaskInfo, state) == 48 &&
                  offsetof(EngineTaskInfo, received_bytes) == 72 &&
                  offsetof(EngineTaskInfo, written_bytes) == 80,
              "snapshot words at their places");

// ---- Start, stop and information -----------------------------------------------------------------
// Engine-side memory: page pool, queue nodes, list nodes, set nodes, map pairs (with the map
// lock); the first failing step's error (nothing undone). Must precede qv_init.
[[nodiscard]] int32_t qv_init_platform();
// Releases the same in reverse order; 0.
int32_t qv_uninit_platform();
// Starts the engine thread and every engine module (the task manager last), with the proxy settings
// or null. ALREADY_QV_INIT while running; otherwise the start's result (a failed start leaves
// nothing started).
[[nodiscard]] int32_t qv_init(const ProxyInfo* proxy);
// Stops and deletes every task, stops the engine thread (the modules go down in reverse order)
// and clears the running flag and the critical error: 0, or -1 when not running.
int32_t qv_uninit();
// Stops and deletes up to 16 tasks (no guards); the result of qv_cancel_all_http_requests.
[[nodiscard]] int32_t qv_stop_all_tasks();
// An empty engine call: returns once the engine thread has run it (no guards).
[[nodiscard]] int32_t qv_sync();
// The critical error while running, else 0.
[[nodiscard]] int32_t qv_get_critical_error();
// "1.4.0.0", in a static buffer.
const char* qv_get_version();
// NOT_IMPLEMENT always: this engine has no play-while-downloading mode.
[[nodiscard]] int32_t qv_check_vod_support();
// Bytes received and sent on stream and datagram sockets; either output may be null. 0.
[[nodiscard]] int32_t qv_get_traffic_totals(uint32_t* received, uint32_t* sent);
// The engine-wide receive speed in bytes/s; (as unsigned) -1 when not running, the critical
// error when set.
uint32_t qv_get_download_speed();

// ---- Task creation (the new id through the last argument) ------------------------------------
[[nodiscard]] int32_t qv_create_url_task(const char* url, uint32_t url_length, const char* referer,
                                         uint32_t referer_length, const char* cookie,
                                         uint32_t cookie_length, const char* path,
                                         uint32_t path_length, const char* name,
                                         uint32_t name_length, uint32_t* task_id);
// As qv_create_url_task, from the state file of the download named name in path.
[[nodiscard]] int32_t qv_resume_url_task(const char* url, uint32_t url_length, const char* referer,
                                         uint32_t referer_length, const char* cookie,
                                         uint32_t cookie_length, const char* path,
                                         uint32_t path_length, const char* name,
                                         uint32_t name_length, uint32_t* task_id);
// cid: 20 bytes; the size as two words, low first.
[[nodiscard]] int32_t qv_create_cid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                         const char* name, uint32_t name_length, const char* path,
                                         uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t qv_resume_cid_task(const uint8_t* cid, const char* name, uint32_t name_length,
                                         const char* path, uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t qv_create_cid_gcid_task(const uint8_t* cid, uint32_t size_low,
                                              uint32_t size_high, const uint8_t* gcid,
                                              const char* name, uint32_t name_length,
                                              const char* path, uint32_t path_length,
                                              uint32_t* task_id);

// An ed2k link task: the link (at most 2048 bytes), the save path (at most 256 bytes; a separator
// is added when it does not end in one, and a path that has no room for it answers
// DT_ERR_INVALID_FILE_PATH), an optional file name (may be null or empty; it replaces the link's
// name).
[[nodiscard]] int32_t qv_create_emule_task(const char* link, uint32_t link_length, const char* path,
                                           uint32_t path_length, const char* name,
                                           uint32_t name_length, uint32_t* task_id);

// ---- Task control and queries --------------------------------------------------------------------
[[nodiscard]] int32_t qv_start_task(uint32_t task_id);
// Only the running guard: tasks can be stopped and deleted after a critical error.
[[nodiscard]] int32_t qv_stop_task(uint32_t task_id);
// Answered once the task's files are closed.
[[nodiscard]] int32_t qv_delete_task(uint32_t task_id);
// *count: capacity in, number of tasks out; ids in task-list order.
[[nodiscard]] int32_t qv_get_all_task_ids(uint32_t* count, uint32_t* ids);
// The task's snapshot as of the last refresh (caller's thread).
[[nodiscard]] int32_t qv_get_task_info(uint32_t task_id, EngineTaskInfo* info);
// *length: the buffer's size in; the needed size (with the terminator) out when it is too small.
[[nodiscard]] int32_t qv_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length);
[[nodiscard]] int32_t qv_get_task_cid(uint32_t task_id, uint8_t* cid);
[[nodiscard]] int32_t qv_add_server_resource(uint32_t task_id, const ServerResourceInfo* info);
// Deletes the finished file path + name, or else the unfinished download's data file (name +
// ".kx") and state file (name + ".kx.cfg"); caller's thread, no guards.
[[nodiscard]] int32_t qv_remove_task_files(const char* path, const char* name);
// Parses a terminated ed2k link into the zeroed record (caller's thread, no guards): the parser's
// error (-1 malformed, DT_ERR_INVALID_FILE_NAME bad name, an allocation error), else 0.
[[nodiscard]] int32_t qv_parse_ed2k_link(const char* link, Ed2kLinkInfo* info);
// A BT task for the selected sub-files (indices, count at least 1) of the seed file, saved below
// path; encoding_mode 0..5 chooses how names are read (5: the engine's setting).
[[nodiscard]] int32_t qv_create_bt_task(const char* seed_path, uint32_t seed_path_length,
                                        const char* path, uint32_t path_length,
                                        const uint32_t* selected, uint32_t selected_count,
                                        uint32_t encoding_mode, uint32_t* task_id);
// The row of one selected sub-file of a BT task; never waits: LOCK_SHAREBRD_FAILED while the engine
// rewrites it.
[[nodiscard]] int32_t qv_get_bt_sub_file_info(uint32_t task_id, uint32_t index,
                                              BtSubFileInfo* info);
// The engine's mode for reading torrent names (0..5; BT_ERR_INVALID_ENCODING_MODE above).
[[nodiscard]] int32_t qv_set_encoding_switch_mode(uint32_t mode);

// ---- Settings ------------------------------------------------------------------------------------
[[nodiscard]] int32_t qv_set_max_tasks(int32_t n);
// KB/s, -1 none; 0 is refused.
[[nodiscard]] int32_t qv_set_limit_speed(int32_t download_kb, int32_t upload_kb);
[[nodiscard]] int32_t qv_get_limit_speed(int32_t* download_kb, int32_t* upload_kb);
[[nodiscard]] int32_t qv_set_max_task_connection(int32_t n);

// ---- One-shot HTTP service -----------------------------------------------------------------------
struct HttpResponse;  // engine/net/http/http_message.h

// Events of a one-shot request, in this order: DATA any number of times, then RESPONSE and END
// exactly once each.
enum : int32_t {
    ENGINE_HTTP_EVENT_RESPONSE = 1,  // argument: the response header (const HttpResponse*), or null
    ENGINE_HTTP_EVENT_DATA = 2,      // argument: a const EngineHttpData*, valid during the call
    ENGINE_HTTP_EVENT_END = 3,       // argument null; status: 0 for a whole body, else the error
};

// A piece of the body.
struct EngineHttpData {
    const uint8_t* data;
    uint32_t length;
};

// Called on the engine thread; it must not block or call back into the engine. Its result is
// not read.
using EngineHttpCallback = int32_t (*)(uint32_t request_id, int32_t event, const void* argument, int32_t status);

// A one-shot request, copied by the call (the texts too).
struct EngineHttpRequest {
    const char* url;
    uint32_t url_length;          // non-zero
    const uint8_t* body;          // POST only
    uint32_t body_length;
    const char* extra_header;     // whole header lines, each ending in CRLF
    uint32_t extra_header_length;
    uint32_t accept_gzip;         // 1: offer gzip and deflate (the body comes as the server codes it)
    EngineHttpCallback callback;  // required
};

// A GET or POST on a connection of its own: 0 and the request's id (never 0 or 0xFFFFFFFF) in
// *request_id. URL, URL length, callback or out pointer missing: TM_ERR_INVALID_PARAMETER. The
// start's errors are returned and no event follows. While requests are outstanding on a mobile
// network the downloads pause; they go on once the last one is cancelled.
[[nodiscard]] int32_t qv_http_get(const EngineHttpRequest* request, uint32_t* request_id);
[[nodiscard]] int32_t qv_http_post(const EngineHttpRequest* request, uint32_t* request_id);
// Ends and forgets a request, finished or not (RESPONSE and END come first when it had not
// ended). Id 0: TM_ERR_INVALID_PARAMETER; an unknown id: -1.
[[nodiscard]] int32_t qv_cancel_http_request(uint32_t request_id);
// Cancels every one-shot request (no guards).
[[nodiscard]] int32_t qv_cancel_all_http_requests();
