// The manager's HTTP service: qvm_http_get / qvm_http_post for the member, offline-service and
// page-view clients, over the engine's one-shot HTTP requests (engine_api.h).
//
// A request's body is collected into the caller's buffer or written to a file; its completion
// callback runs exactly once, on the manager thread, from the 50 ms time-out timer that also ends
// requests that ran past their time-out. While requests are outstanding and downloads run faster
// than 8 KB/s, the engine's download limit is capped to four fifths of the current speed; the
// stored limits return when the last request ends.
//
// Data flow: qvm_http_get (manager thread) -> qv_http_get -> engine thread events (body pieces,
// response header, end) into the pending record under the service's lock -> the 50 ms timer sees
// the record done (or timed out) -> the engine request is cancelled (synchronous, so no event can
// follow) -> file closed, counts and header read -> the caller's callback.
#pragma once

#include "manager/qvm_records.h"

#include <cstdint>

// The caller's completion: result 0 for a whole reply, HTTP_REPLY_TRUNCATED (manager_status.h) when the reply did not
// fit the buffer (the length is what fitted), else an error (-1 for a time-out or cancellation).
// info is null when no response header came; it is valid during the call only.
using QvmHttpCallback = void (*)(void* user_data, int32_t result, uint8_t* buffer, uint32_t length,
                                 const QvmHttpHeaderInfo* info);

constexpr uint32_t QVM_HTTP_PATH_FIELD = 256;

struct QvmHttpRequest {
    const char* url;               // absolute http URL
    uint32_t url_length;
    uint32_t save_to_file;         // 1: the body goes to folder/file_name; 0: into buffer (a POST must use 0)
    char folder[QVM_HTTP_PATH_FIELD];
    uint32_t folder_length;
    char file_name[QVM_HTTP_PATH_FIELD];
    uint32_t file_name_length;
    const uint8_t* body;           // POST body
    uint32_t body_length;
    uint8_t* buffer;               // receive buffer; valid until the completion
    uint32_t buffer_capacity;      // bytes; the reply is terminated, so capacity - 1 bytes of body fit
    const char* extra_header;      // whole header lines, each ending in CRLF
    uint32_t extra_header_length;
    QvmHttpCallback callback;
    void* user_data;
    uint32_t timeout_s;            // 0: 180
    uint32_t request_id;           // written by the service: the engine's id of the request
    uint32_t accept_compressed;    // 1: gzip and deflate are offered
    uint32_t max_file_bytes;       // save_to_file: 0 none; else a longer body ends the request
                                   // with HTTP_REPLY_TOO_LARGE, the file holding what came before
};

struct QvmHttpHeaderInfo {
    uint32_t status_code;
    char last_modified[64];        // at most 63 characters
    char cookie[256];              // the Set-Cookie value, at most 63 characters
    char content_encoding[36];     // at most 35 characters
    uint64_t content_length;       // Content-Length, else the Content-Range total, else 0
};

// ---- Start step (mgr_start.cpp) -----------------------------------------------------------------
// The pending table; the call table plugged in.
[[nodiscard]] int32_t http_service_start();
// The timer cancelled, every pending request finished (-1 when not done), the table unplugged.
void http_service_stop();

// Manager thread: finishes every pending request (-1 for those not done), restores the limits.
void http_service_cancel_all();
// The number of pending requests (manager thread; tests).
uint32_t http_service_pending_count();
// The body bytes a pending request has kept so far; 0 for an id not pending (any thread; tests).
uint32_t http_service_received(uint32_t request_id);
// What the speed cap reads when a request starts. The manager's own source counts the task
// manager's running tasks and the play-while-downloading tasks and reads the engine's measured
// speed; tests put their own figures in.
struct HttpSpeedSource {
    uint32_t (*downloads_running)();  // downloads that run now
    uint32_t (*download_speed)();     // engine-wide bytes per second
};
// Manager thread; null goes back to the manager's own source (as each start of the service does).
void http_service_set_speed_source(const HttpSpeedSource* source);

// ---- Readers of a reply (pure; what a request's events are kept by) ---------------------------------
struct HttpResponse;
// The header record a completion hands over, from the engine's parsed response header: the
// texts cut to their fields' room and terminated, the cookie without the "Cookie:" the engine
// puts before it and the blanks after that.
void http_service_header_info(const HttpResponse* response, QvmHttpHeaderInfo* out);
// A piece of a reply kept in memory: the bytes that fit after *received bytes in a buffer of
// capacity bytes, one byte staying for the terminator written after them; *overflow set to 1
// when some did not fit.
void http_service_keep_body(uint8_t* buffer, uint32_t capacity, uint32_t* received, uint32_t* overflow,
                            const uint8_t* data, uint32_t length);

// Whether every pending request has ended in the engine and only waits for the timer to finish it
// (any thread; tests).
bool http_service_all_ended();
