// The offline (cloud) service's protocol: the five XML requests (list, check, commit, query,
// delete), their transport as HTTP POSTs through the manager's HTTP service, and the reading of
// the service's XML replies onto records. The client (offline_client.h) keeps the state, turns
// replies into task updates and calls the user interface back.
//
// A request is one line of XML: the root OstremProtocol (Version "1.0"), one Command element whose
// id names the request, in it a user element (the member's id and VIP level; the other
// attributes are empty or 0) and the command's own elements. Values that come from outside
// (URLs, names) are percent-encoded with url_encode_component; the other texts (content ids, the
// key) must be plain printable ASCII without XML's special characters, or the request is not
// built. A request that does not fit its body is refused, never cut.
//
// A reply names its command in its first "command id" (any case) attribute; the command selects
// the record and the fields read (attribute and element names compared ignoring case, numbers
// as unsigned decimal, texts copied as they come, still percent-encoded). Every count and length
// of a reply is bounded: a text longer than its field, more than OFFLINE_MAX_ENTRIES task entries
// or more than OFFLINE_MAX_SERVICE_URLS service URLs in one place, or a document that does not
// end, refuses the whole reply (OFFLINE_REPLY_MALFORMED) rather than keep a cut value.
//
// Data flow of a request: the client fills an OfflineRequest (UI thread) -> offline_send builds
// the body, reads the service address from qvm.cfg and posts it (qvm_http_post) with a 64 KB
// receive buffer -> the HTTP service calls the client's completion on the manager thread -> the
// client re-posts it to the UI thread -> offline_read_reply -> the client's dispatch -> the
// record, the body, the request and the buffer are freed.
//
// Records come from the UI pool; everything here runs on the UI thread except reading a reply,
// which any thread may do with records of its own.
#pragma once

#include "base/containers/list.h"
#include "manager/http/http_service.h"

#include <cstddef>
#include <cstdint>

// Request kinds; a reply's kind is its request's kind + 1.
enum : uint32_t {
    OFFLINE_REQ_LIST = 0,
    OFFLINE_REPLY_LIST = 1,
    OFFLINE_REQ_CHECK = 2,
    OFFLINE_REPLY_CHECK = 3,
    OFFLINE_REQ_COMMIT = 4,
    OFFLINE_REPLY_COMMIT = 5,
    OFFLINE_REQ_QUERY = 6,
    OFFLINE_REPLY_QUERY = 7,
    OFFLINE_REQ_DELETE = 8,
    OFFLINE_REPLY_DELETE = 9,
};

// The body of a request. The longest request (a commit with a URL and a name at their limits)
// takes about 1400 bytes.
inline constexpr size_t OFFLINE_BODY_SIZE = 2048;
// The receive buffer of a reply; the HTTP service keeps one byte for the terminator, so a reply
// of more than OFFLINE_RECEIVE_SIZE - 1 bytes is refused as too large.
inline constexpr uint32_t OFFLINE_RECEIVE_SIZE = 65536;
inline constexpr uint32_t OFFLINE_TIMEOUT_S = 20;
// Tasks asked for by one list request.
inline constexpr uint32_t OFFLINE_LIST_PAGE = 10;
// The delete request's flag.
inline constexpr uint32_t OFFLINE_DELETE_FLAG = 2;

// Text fields, terminator included.
inline constexpr size_t OFFLINE_URL_SIZE = 512;       // URLs and cookies
inline constexpr size_t OFFLINE_NAME_SIZE = 256;      // a task name, percent-encoded for a commit
inline constexpr size_t OFFLINE_CID_SIZE = 41;        // content ids: 40 hex digits
inline constexpr size_t OFFLINE_CHECK_CID_SIZE = 21;  // the content id a check may carry
inline constexpr size_t OFFLINE_KEY_SIZE = 32;
inline constexpr size_t OFFLINE_TASKNAME_SIZE = 258;  // a task name in a list or query reply
inline constexpr size_t OFFLINE_DATE_SIZE = 16;       // the list reply's expire_date

// Bounds of one reply.
inline constexpr uint32_t OFFLINE_MAX_ENTRIES = 64;       // task entries of a list reply
inline constexpr uint32_t OFFLINE_MAX_SERVICE_URLS = 16;  // ostrem_url values of one task
// The longest command name a reply may give.
inline constexpr size_t OFFLINE_COMMAND_MAX = 31;

// The service's address: qvm.cfg keys, and the host used while the first is empty. The built-in
// host names no real machine (the reserved top-level domain "invalid" never resolves): a request
// without a configured service fails at its name lookup, at once and with that cause.
inline constexpr char OFFLINE_HOST_KEY[] = "ui.offline_server_host";
inline constexpr char OFFLINE_PORT_KEY[] = "ui.offline_server_host_port";
inline constexpr char OFFLINE_BUILTIN_HOST[] = "offline.korvane.invalid";

// One request in flight, from its send to the end of its reply's handling (zeroed at the start).
struct OfflineRequest {
    uint32_t kind;                  // OFFLINE_REQ_*
    char* body;                     // OFFLINE_BODY_SIZE bytes (UI pool) while the request is out
    void* context;                  // the OfflineTask of a commit, query or delete; the caller's
                                    // user data of a check; null for a list
    uint32_t cancelled;             // 1: the reply is dropped without any callback
    uint64_t user_id;               // the member identity when the request was made
    uint32_t vip_level;
    uint32_t net;                   // 0
    uint32_t ip;                    // 0
    char key[OFFLINE_KEY_SIZE];     // empty
    uint32_t from;                  // 0
    // List.
    uint32_t list_offset;           // index of the first task wanted
    uint32_t list_num;              // OFFLINE_LIST_PAGE
    uint32_t list_type;             // 0 from the list refresh
    uint32_t list_page;             // pages asked for since the UI's own list call (which is 0)
    // Check.
    char check_url[OFFLINE_URL_SIZE];        // percent-encoded
    char check_cid[OFFLINE_CHECK_CID_SIZE];  // empty when none is given
    // Commit.
    uint32_t gold_beans;
    uint32_t silver_beans;
    char commit_url[OFFLINE_URL_SIZE];       // percent-encoded
    char commit_name[OFFLINE_NAME_SIZE];     // percent-encoded
    char cid[OFFLINE_CID_SIZE];
    char gcid[OFFLINE_CID_SIZE];
    uint64_t file_size;
    uint32_t file_type;
    // Query and delete.
    uint32_t task_id;
    uint32_t delete_flag;           // OFFLINE_DELETE_FLAG
    // Reply.
    uint32_t http_status;           // the reply's HTTP status, when it came with one
    int32_t http_result;            // the HTTP service's result (0, or its error)
};

// ---- Reply records (UI pool, zeroed; freed with offline_free_reply) ------------------------------

// The head every reply record starts with.
struct OfflineReplyHead {
    uint32_t kind;    // OFFLINE_REPLY_*
    uint32_t result;  // the command element's result: its first character minus '0'
};

// One task of a list reply.
struct OfflineListEntry {
    uint32_t id;
    uint32_t restype;
    uint64_t filesize;
    char cid[OFFLINE_CID_SIZE];
    char gcid[OFFLINE_CID_SIZE];
    char taskname[OFFLINE_TASKNAME_SIZE];   // percent-encoded
    uint32_t download_status;
    uint32_t speed;
    uint32_t progress;                      // ten-thousandths
    uint32_t used_time;
    uint32_t left_live_time;
    List service_urls;                      // char* texts (UI pool): every non-empty ostrem_url of
                                            // the task and its children, in order
    char url[OFFLINE_URL_SIZE];             // percent-encoded
    char cookie[OFFLINE_URL_SIZE];          // percent-encoded
};

struct OfflineListReply {
    OfflineReplyHead head;
    uint32_t max_task_num;
    uint64_t max_store;
    char expire_date[OFFLINE_DATE_SIZE];
    uint64_t available_space;
    uint32_t total_num;
    uint32_t suspending_num;
    uint32_t downloading_num;
    uint32_t waiting_num;
    uint32_t complete_num;
    uint32_t goldbean_num;
    uint32_t silverbean_num;
    List entries;                           // OfflineListEntry*, in reply order
};

struct OfflineCheckReply {
    OfflineReplyHead head;
    uint64_t max_store;                     // element texts
    uint64_t available_space;
    uint32_t max_num;                       // tasknum
    uint32_t current_num;
    uint32_t full;                          // first character minus '0'
    uint32_t convert_flag;                  // goldbean: first character minus '0'
    uint32_t gold_total_num;
    uint32_t gold_need_num;
    uint32_t total_silver_num;              // silverbean
    uint32_t need_silver_num;
    char url[OFFLINE_URL_SIZE];             // taskinfo
    char taskname[OFFLINE_NAME_SIZE];
    char cid[OFFLINE_CID_SIZE];
    char gcid[OFFLINE_CID_SIZE];
    uint64_t filesize;
    uint32_t file_type;
};

struct OfflineCommitReply {
    OfflineReplyHead head;
    uint32_t task_id;
    char url[OFFLINE_URL_SIZE];
    uint32_t status;
};

struct OfflineQueryReply {
    OfflineReplyHead head;
    uint32_t max_task_num;
    uint32_t downloading_num;
    uint32_t waiting_num;
    uint32_t id;
    uint64_t filesize;
    char cid[OFFLINE_CID_SIZE];
    char gcid[OFFLINE_CID_SIZE];
    char taskname[OFFLINE_TASKNAME_SIZE];
    uint32_t download_status;
    uint32_t speed;
    uint32_t progress;
    uint32_t used_time;
    uint32_t left_live_time;
    List service_urls;                      // every non-empty ostrem_url of the reply, in order
    char url[OFFLINE_URL_SIZE];
    char cookie[OFFLINE_URL_SIZE];
};

struct OfflineDeleteReply {
    OfflineReplyHead head;
    uint32_t task_id;
    uint32_t task_result;                   // the task element's result: first character minus '0'
};

// ---- Requests ------------------------------------------------------------------------------------

// Each clears capacity bytes of body and writes the request's text, terminated, with its length
// in *length. OFFLINE_BUILD_FAILED without a request, body or length, for a content id or key that
// is not plain text, or when the text does not fit with its terminator and a byte to spare (the
// body is then cleared).
[[nodiscard]] int32_t offline_build_list_req(const OfflineRequest* request, char* body, size_t capacity,
                                             size_t* length);
[[nodiscard]] int32_t offline_build_check_req(const OfflineRequest* request, char* body, size_t capacity,
                                              size_t* length);
[[nodiscard]] int32_t offline_build_commit_req(const OfflineRequest* request, char* body, size_t capacity,
                                               size_t* length);
[[nodiscard]] int32_t offline_build_query_req(const OfflineRequest* request, char* body, size_t capacity,
                                              size_t* length);
[[nodiscard]] int32_t offline_build_delete_req(const OfflineRequest* request, char* body, size_t capacity,
                                               size_t* length);
// The builder of the request's kind.
[[nodiscard]] int32_t offline_build_request(const OfflineRequest* request, char* body, size_t capacity,
                                            size_t* length);

// UI thread: allocates the body, builds it, reads the service's address (OFFLINE_HOST_KEY, empty
// meaning OFFLINE_BUILTIN_HOST; OFFLINE_PORT_KEY, 0 meaning 80) and posts it with the client's
// completion. 0, or the failure with the body freed again: OFFLINE_NO_MEMORY, the builder's,
// OFFLINE_BAD_ARGUMENT for a port outside 0-65535, OFFLINE_HTTP_FAILED when the settings cannot be
// read or the post is refused.
[[nodiscard]] int32_t offline_send(OfflineRequest* request);
// The transport step: a zeroed OFFLINE_RECEIVE_SIZE-byte receive buffer and a POST of body to
// "http://host:port/" with the time-out; completion(request, ...) follows on the manager thread.
// 0, OFFLINE_NO_MEMORY, OFFLINE_BAD_ARGUMENT (no host or body, or a URL that does not fit), or
// OFFLINE_HTTP_FAILED when the HTTP service refuses the post (the buffer is freed again).
[[nodiscard]] int32_t offline_post_request(const char* body, size_t length, const char* host, uint32_t port,
                                           uint32_t timeout_s, QvmHttpCallback completion, void* request);

// ---- Replies -------------------------------------------------------------------------------------

// The reply kind a command names (OFFLINE_REPLY_*), or 0 for any other command.
uint32_t offline_reply_kind(const char* command);
// Reads length bytes of a reply (not necessarily terminated) onto a new record of the kind its
// command names: 0 with *out set, OFFLINE_BAD_COMMAND (no "command id", no quoted command, or an
// unknown one), OFFLINE_REPLY_MALFORMED (see the bounds above) or OFFLINE_NO_MEMORY, with *out
// null. Any thread.
[[nodiscard]] int32_t offline_read_reply(const uint8_t* buffer, size_t length, OfflineReplyHead** out);
// Frees a reply record with its entries and every text of its URL lists (null ignored).
void offline_free_reply(OfflineReplyHead* reply);
