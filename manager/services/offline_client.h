// The offline (cloud) service client: the member's offline tasks as the phone knows them, and the
// five operations on the service (check a URL, commit a task, list the tasks page by page, query
// one task, delete one task) with their replies turned into task updates and calls of the user
// interface's callback.
//
// Threads: everything runs on the UI thread (the one that called offline_init). The HTTP
// service completes a request on the manager thread; the completion is posted to the UI thread
// through the UI-thread port (base/thread/ui_thread.h), where the reply is read and dispatched.
//
// Tasks are named by their record (what offline_add_task returned) and looked up by identity in
// the list, so a stale pointer is refused (OFFLINE_UNKNOWN_TASK) and never followed. Requests in
// flight are kept in the client too: cancelling a request that has already been answered does
// nothing. Removing a task cancels its request, so its reply never touches freed memory.
//
// The callback tells what happened (OFFLINE_CB_*); offline_last_failure tells why the last
// failure did.
//
// Data flow of a commit: offline_add_task (a local task, callback kind 9 comes with the commit) ->
// offline_commit_task -> offline_send (the commit request, percent-encoded URL and name) -> HTTP
// POST -> manager thread: offline_on_response -> posted through the UI-thread port -> UI thread:
// offline_on_response -> offline_read_reply -> dispatch: the task gets the service's id and
// status -> callback kinds 3 and 9.
#pragma once

#include "manager/services/offline_protocol.h"

#include <cstddef>
#include <cstdint>

// Callback kinds, with the record and the user data they carry.
enum : uint32_t {
    OFFLINE_CB_CHECK_FAILED = 0,    // null record, the check's user data: no reply, a bad reply, or
                                    // a result other than 0
    OFFLINE_CB_CHECK_DONE = 1,      // the OfflineCheckReply (valid during the call), the user data
    OFFLINE_CB_COMMIT_FAILED = 2,   // the task
    OFFLINE_CB_COMMIT_DONE = 3,     // the task, which now has its service id and status
    OFFLINE_CB_TASKS_UPDATED = 4,   // null: a list page or a query reply was applied to the tasks
    OFFLINE_CB_DELETE_DONE = 5,     // the task (it stays in the list; the UI removes it)
    OFFLINE_CB_DELETE_FAILED = 6,   // the task
    OFFLINE_CB_TASK_ADDED = 9,      // the task: added to the list by a list page, or committed
};

// The UI's callback: fn(kind, record, user data).
using OfflineCallback = void (*)(uint32_t kind, void* record, void* user_data);

// Task status (mapped from the service's download_status: 0-3 as they are, 5 as 4, others kept).
enum : uint32_t {
    OFFLINE_TASK_WAITING = 0,
    OFFLINE_TASK_RUNNING = 1,
    OFFLINE_TASK_DONE = 2,
    OFFLINE_TASK_FAILED = 3,
    OFFLINE_TASK_PAUSED = 4,
};

inline constexpr size_t OFFLINE_TASK_NAME_SIZE = 64;   // 63 bytes and the terminator

// One offline task (UI pool, owned by the client; the UI reads copies with offline_get_task).
struct OfflineTask {
    uint32_t id;                                // the service's task id; 0 until committed or listed
    uint32_t status;                            // OFFLINE_TASK_*
    uint64_t file_size;                         // bytes
    char name[OFFLINE_TASK_NAME_SIZE];          // GBK or UTF-8 text as passed in, cut to 63 bytes
    char url[OFFLINE_URL_SIZE];                 // the download URL given for the task
    char service_url[OFFLINE_URL_SIZE];         // where the finished file is fetched (decoded)
    char cookie[OFFLINE_URL_SIZE];              // to send with the service URL (decoded)
    uint32_t speed;                             // service-side speed
    uint32_t progress;                          // service-side progress, ten-thousandths
    uint32_t file_type;                         // from the commit; 0 for listed tasks
    OfflineRequest* pending;                    // the request in flight for this task, or null
    char cid[OFFLINE_CID_SIZE];                 // content id (hex text)
    char gcid[OFFLINE_CID_SIZE];                // second content id (hex text)
};

// Why the last failure reported to the callback (or the last refused reply) happened.
struct OfflineFailure {
    int32_t code;         // OFFLINE_* of offline_status.h, 0 before any failure
    uint32_t kind;        // the request kind it concerned
    uint32_t result;      // with OFFLINE_SERVICE_REFUSED: the result the service gave
    uint32_t http_status; // with OFFLINE_HTTP_STATUS: the HTTP status
    int32_t http_result;  // with OFFLINE_HTTP_FAILED: the HTTP service's error (such as -1 for a
                          // time-out, or the engine's code for a status it names itself)
};

// Clears the state (freeing what an earlier init left), starts an empty task list and keeps the
// callback and the calling thread as the UI thread. 0. Replies reach it only while a UI-thread
// port is installed; without one they are dropped when they come.
[[nodiscard]] int32_t offline_init(OfflineCallback callback);
// Frees every task and every request in flight and forgets the identity. Replies still on their
// way are dropped when they arrive. UI thread; for the end of the process and for tests.
void offline_uninit();

// The member identity sent with every request; (0, 0) forgets it.
void offline_set_user(uint64_t user_id, uint32_t vip_level);

// Sends a check of url (at most OFFLINE_URL_SIZE - 1 bytes once percent-encoded; url_length is
// not used) with an optional content id (a text of at most 20 characters, or null); user_data comes
// back with the callback. The request goes to *out_request so that the caller can cancel it (null
// on failure). OFFLINE_NO_USER, OFFLINE_BAD_ARGUMENT (no URL or out pointer), OFFLINE_NO_MEMORY,
// OFFLINE_BUILD_FAILED (the URL does not fit once encoded) or the send's failure.
[[nodiscard]] int32_t offline_check_url(const char* url, uint32_t url_length, const char* content_id,
                                        void* user_data, OfflineRequest** out_request);
// A new local task (no request is sent): name cut to 63 bytes, cid and gcid to 40. 0 with *out;
// OFFLINE_NO_USER, OFFLINE_BAD_ARGUMENT (no out pointer or URL, or a URL longer than
// OFFLINE_URL_SIZE - 1 bytes), OFFLINE_NO_MEMORY.
[[nodiscard]] int32_t offline_add_task(OfflineTask** out, const char* url, const char* name, const char* cid,
                                       const char* gcid, uint64_t file_size, uint32_t file_type);
// Sends a commit of a local task. OFFLINE_NO_USER, OFFLINE_UNKNOWN_TASK, OFFLINE_NO_MEMORY,
// OFFLINE_BUILD_FAILED (URL or name too long once encoded, ids not plain text), or the send's.
[[nodiscard]] int32_t offline_commit_task(OfflineTask* task, uint32_t gold_beans, uint32_t silver_beans);
// Sends a list request for up to OFFLINE_LIST_PAGE tasks from offset.
[[nodiscard]] int32_t offline_list_tasks(uint32_t type, uint32_t offset);
// Send a query or a delete for one local task.
[[nodiscard]] int32_t offline_query_task(OfflineTask* task);
[[nodiscard]] int32_t offline_delete_task(OfflineTask* task);
// Cancels the task's pending request, removes the task and frees it. 0, or OFFLINE_UNKNOWN_TASK.
int32_t offline_remove_task(OfflineTask* task);
// Zeroes *out, then copies the task. 0, or -1 when the task is not in the list.
[[nodiscard]] int32_t offline_get_task(const OfflineTask* task, OfflineTask* out);
// The local task with that service id (never one that has none), or null.
OfflineTask* offline_find_task(uint32_t id);
// Sets id, status (mapped), speed and progress, and the texts that are given (cut to their
// fields). 0, or OFFLINE_UNKNOWN_TASK.
int32_t offline_update_task(OfflineTask* task, uint32_t id, uint32_t status, uint32_t speed, uint32_t progress,
                            const char* service_url, const char* cookie);
// Marks a request in flight cancelled. 0, or OFFLINE_BAD_ARGUMENT for one not in flight.
int32_t offline_cancel_request(OfflineRequest* request);

// The number of local tasks, and the one at index (list order), or null.
uint32_t offline_task_count();
OfflineTask* offline_task_at(uint32_t index);
// Requests in flight (tests).
uint32_t offline_requests_in_flight();
OfflineFailure offline_last_failure();

// The completion of every request (also the HTTP service's callback, through a wrapper): off the
// UI thread it posts its arguments to the UI thread (through the port); on it, the reply is read
// and dispatched, then the reply record, the body, the request and the receive buffer are freed.
void offline_on_response(OfflineRequest* request, int32_t result, uint8_t* buffer, uint32_t length);
// The HTTP service's completion (manager thread): offline_on_response with the request as user
// data; an HTTP status outside 2xx is passed on as a failure.
void offline_http_done(void* user_data, int32_t result, uint8_t* buffer, uint32_t length,
                       const QvmHttpHeaderInfo* info);
