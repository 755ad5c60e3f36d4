// HttpPipe: one connection that downloads ranges of a file from an HttpResource. It connects
// through the socket layer (TLS for https), sends one request per assigned range, checks each
// response against what the owner knows of the file, follows redirects (at most ten in a row),
// retries the path in other encodings after a 404, and hands the body to its owner through the
// pipe interface in buffers of whole range units.
//
// The connect manager creates, opens and closes pipes; the dispatcher assigns ranges through
// the owner's slot 0 (http_pipe_change_ranges). Everything runs on the engine thread as
// event-loop callbacks. A pipe that fails sets its error, its pipe state PIPE_STATE_FAILED and
// HTTP state HTTP_STATE_FAILED and waits to be closed.
//
// The code is split by stage: http_pipe.cpp holds the module, the public calls, the state table
// and setter, failing, timers and closing; http_pipe_request.cpp the connection and the request;
// http_pipe_header.cpp the answer's header and status; http_pipe_body.cpp the body and what
// follows a delivery. http_pipe_private.h is what they share.
#pragma once

#include "base/device/speed_counter.h"
#include "base/net/socket.h"
#include "engine/data_buffer.h"
#include "engine/net/data_pipe.h"
#include "engine/net/http/http_chunk.h"
#include "engine/net/http/http_message.h"
#include "engine/net/http/http_resource.h"
#include "engine/range.h"

#include <cstdint>

// HTTP states, in the order a request runs through them. Each state has one row in the pipe's
// step table (http_pipe.cpp): its name for the traces and the step that handles the socket
// operation ending in it. The state changes only through the pipe's state setter. The state
// alone says whether the pipe has a connection (from CONNECTED to BODY; RANGES_DONE and IDLE have
// none), whether the assigned ranges go out at once (CONNECTED: a request on the connection;
// IDLE, RANGES_DONE: a connect) and which timer it waits for.
enum : int32_t {
    HTTP_STATE_FAILED = -1,
    HTTP_STATE_IDLE = 0,             // no connection, nothing outstanding: a new pipe
    HTTP_STATE_RECONNECT_WAIT = 1,   // no connection; the reconnect timer runs
    HTTP_STATE_CONNECTING = 2,       // the connect is outstanding
    HTTP_STATE_CONNECTED = 3,        // connected, no request out: waiting for ranges
    HTTP_STATE_REQUEST_SENT = 4,     // the request's send is outstanding
    HTTP_STATE_HEADER = 5,           // receiving the answer's header
    HTTP_STATE_SIZE_WAIT_BODY = 6,   // the header's size waits for a busy owner (the size-wait
                                     // timer runs); its body follows
    HTTP_STATE_BODY = 7,             // receiving the answer's body (or waiting for a data buffer)
    HTTP_STATE_START_HELD_BACK = 8,  // a short first piece of the origin's file was held back:
                                     // the answer is abandoned for the reconnect wait
    HTTP_STATE_SIZE_WAIT_END = 9,    // the size where a body without length ended waits for a
                                     // busy owner (the size-wait timer runs)
    HTTP_STATE_REQUEST_DONE = 10,    // passing to the next request (this connection or a new one)
    HTTP_STATE_RANGES_DONE = 11,     // the assigned ranges are done and the connection closed:
                                     // waiting for new ones
    HTTP_STATE_ABANDONED = 12,       // this response is abandoned; reconnect for the next request
    HTTP_STATE_CLOSING = 13,         // the socket's operations are being cancelled
};

// How the answer's bytes have ended (the pipe's stream_end), reset with each request.
enum : int32_t {
    HTTP_STREAM_OPEN = 0,    // more may come
    HTTP_STREAM_CLOSED = 1,  // the server closed the connection: the bytes end where it did
    HTTP_STREAM_BROKEN = 2,  // the connection failed (reset, time-out): where they end is not known
};

// Redirects followed in a row before the pipe gives up.
inline constexpr uint32_t HTTP_REDIRECT_LIMIT = 10;
// Consecutive gateway 403 pages that raise the engine's critical error.
inline constexpr uint32_t HTTP_GATEWAY_403_LIMIT = 32;
// The engine's critical error for them.
inline constexpr int32_t HTTP_CRITICAL_GATEWAY_403 = 1728;

struct HttpPipe {
    DataPipe head;                    // kind PIPE_KIND_HTTP
    void* one_shot;                   // the one-shot service's request record, null for downloads
    HttpResponse response;
    HttpChunkState* chunk;            // allocated when a response is chunked
    uint64_t request_start;           // first byte of the current request
    uint64_t request_end;             // first byte not asked for; HTTP_OPEN_END for open
    uint64_t expected;                // body bytes the current request should deliver
    uint64_t received;                // body bytes received for the current request
    PipeFill fill;                    // the owner's data buffer being filled for the current range
    char* pending;                    // body bytes that came with the header
    uint32_t pending_length;
    uint32_t pending_offset;          // of them, already moved to a data buffer
    int32_t stream_end;               // HTTP_STREAM_*: how the answer's bytes have ended
    uint32_t html_checked;            // the first data was checked for an HTML page
    SpeedCounter speed_counter;
    HttpResource* resource;
    int32_t http_state;               // HTTP_STATE_*
    int32_t path_variant;             // URL_VARIANT_* in use
    char* request;                    // from http_build_request
    uint32_t request_size;
    uint32_t request_length;
    VzSocket socket;                  // VZ_INVALID_SOCKET when none
    uint32_t connect_attempts;
    uint32_t attempt_limit;           // 0 for download pipes, 10 for one-shot pipes
    uint32_t reconnect_timer;         // event-loop timer ids, 0 when not armed
    uint32_t size_wait_timer;
    PipeSteps steps;                  // nesting with a close, the buffer wait
    int32_t last_error;
    uint32_t redirects_in_row;        // redirects since the last answer that was none
    uint32_t closes_without_data;     // reconnects after the server closed mid-body with nothing new
    uint32_t resume_current;          // 1 while an answer that ended early owes the current range
    uint32_t socket_busy;             // a socket operation's callback is still to come
    uint64_t size_wait_value;         // the size offered again in a size-wait state
    // What the request and its answer are (the exchange's phase is the state).
    uint32_t redirected;              // requests go to the resource's redirect target
    uint32_t answered;                // the connection has carried an answer's header
    uint32_t next_variant;            // the next request tries the path in its next encoding
    uint32_t gateway_page_resent;     // this request was sent again after a gateway page
    uint32_t expect_not_html;         // the file is expected not to be an HTML page
    uint32_t hub_waits;               // waits for the server hub's word on a short origin file
    uint32_t first_part;              // this request asks a bounded first part of a file of unknown size
};

// Module start and stop: the resource, pipe and header buffer slabs, and the setting
// http_data_pipe.receive_ranges_number (default 16, the most units one data buffer receives).
[[nodiscard]] int32_t http_pipe_module_init();
int32_t http_pipe_module_uninit();

// The HTTP kind's operations on its pipes and its resources (the engine's table of kinds,
// engine/net/engine_kinds.h, lists them).
extern const PipeKindOps kHttpPipeOps;
extern const ResourceKindOps kHttpResourceOps;

// A new pipe on the resource for the owner: 0, HTTP_ERR_PIPE_EXISTS (*out not null),
// HTTP_ERR_NO_RESOURCE, HTTP_ERR_NOT_HTTP_RESOURCE or HTTP_ERR_INVALID_URL; INVALID_ARGUMENT
// without an out pointer or before the module started.
[[nodiscard]] int32_t http_pipe_create(void* owner, Resource* resource, DataPipe** out);
// Connects (in HTTP_STATE_IDLE or HTTP_STATE_RANGES_DONE): to the redirect target when
// redirected, else to the URL. 0,
// HTTP_ERR_INVALID_STATE, HTTP_ERR_PIPE_CLOSING, HTTP_ERR_NOT_HTTP_PIPE, HTTP_ERR_INVALID_URL or
// the socket layer's error.
[[nodiscard]] int32_t http_pipe_open(DataPipe* pipe);
// Slot 0's target: the assigned list becomes the range (pipe terms) and the pipe requests it.
// HTTP_ERR_INVALID_RANGE for an empty range, HTTP_ERR_WRONG_STATE for a failed pipe,
// HTTP_ERR_PIPE_CLOSING once its close has begun, HTTP_ERR_NOT_HTTP_PIPE for another kind.
[[nodiscard]] int32_t http_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
// Writes the speed (bytes per second over the pipe's speed counter) into the head.
void http_pipe_update_speed(DataPipe* pipe);
// Unbinds the pipe, cancels its timers and socket operations and frees it once they have
// ended (at once when none is outstanding). 0, HTTP_ERR_NOT_HTTP_PIPE, or HTTP_ERR_INVALID_STATE
// for a second close.
int32_t http_pipe_close(DataPipe* pipe);

// The program-wide count of consecutive gateway 403 pages.
uint32_t http_pipe_gateway_403_count();
// Pipes created and not yet freed (a close completes once the pipe's operations have ended).
uint32_t http_pipe_live_count();
