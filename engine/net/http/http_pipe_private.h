// What the HTTP pipe's files share (not for other modules): the waits and limits of the
// exchange, the state setter and failing, the socket operations, and the step of each stage that
// the state table or another stage calls.
#pragma once

#include "engine/net/http/http_pipe.h"
#include "engine/p2sp/p2sp_task.h"

#include <cstdint>

inline constexpr uint32_t kHttpReconnectWaitMs = 1000;
inline constexpr uint32_t kHttpSizeWaitMs = 1000;
inline constexpr uint32_t kHttpClosesWithoutData = 2;  // mid-body closes in a row without new data

// The pipe's timers (the event loop's user data of each).
enum : uintptr_t {
    HTTP_TIMER_RECONNECT = 1,
    HTTP_TIMER_SIZE_WAIT = 3,
};

// ---- Core (http_pipe.cpp) ----------------------------------------------------------------------

// The only writer of the pipe's state: traces the old and the new state by name.
void http_pipe_set_state(HttpPipe* p, int32_t state);
// The state's name for traces ("failed" for HTTP_STATE_FAILED).
const char* http_pipe_state_name(int32_t state);
// Fails the pipe with the error (once): traced with the state's name, the whole units of a
// buffer being filled delivered, the socket's operation cancelled.
void http_pipe_fail(HttpPipe* p, int32_t error);
// Arms one of the pipe's timers (HTTP_TIMER_*); HTTP_ERR_PIPE_CLOSING once the close has begun.
[[nodiscard]] int32_t http_pipe_arm_timer(HttpPipe* p, uintptr_t kind, uint32_t interval, uint32_t* id);
// The socket callbacks: each runs the step of the state the pipe is in.
int32_t http_pipe_on_connect(int32_t status, uint32_t pending, void* user_data);
int32_t http_pipe_on_transfer(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);

uint32_t http_pipe_now();
// The network goes through the WAP gateway.
bool http_pipe_via_gateway();
uint64_t http_pipe_unit_size();
// Where requests go: the redirect target when redirected, else the URL.
const UrlInfo* http_pipe_target(const HttpPipe* p);
// The target's host for traces ("?" when there is none).
const char* http_pipe_host(const HttpPipe* p);
// The file size as far as anyone knows it: what the last response said, else the owner's.
uint64_t http_pipe_known_size(HttpPipe* p);
// The file byte the answer delivers next.
uint64_t http_pipe_position(const HttpPipe* p);
// A short file from the origin waits for the server hub's word (its size refused while the hub
// is asked, its first piece held back) kHttpHubWaits times at most, one second each; then its
// size is taken from the origin: a hub that gives no answer (none listening, one that hangs) is
// not waited for through all its sends. True while the pipe may wait once more.
inline constexpr uint32_t kHttpHubWaits = 2;
bool http_pipe_wait_for_hub(HttpPipe* p, P2spTask* task);
// The P2SP task whose file the pipe delivers, or null (another kind of owner, or none).
P2spTask* http_pipe_p2sp_task(HttpPipe* p);
// The first bytes look like an HTML page.
bool http_pipe_has_html_marker(const uint8_t* bytes, uint32_t length);
// The body is an HTML page where the owner expects a file that is not one.
bool http_pipe_html_for_file(const HttpPipe* p);
// The first assigned range in pipe terms ({0, 0} when none).
Range http_pipe_first_assigned(HttpPipe* p);
// The range cut to the units one buffer receives.
Range http_pipe_cut_to_buffer(Range r);

// ---- Connection and request (http_pipe_request.cpp) --------------------------------------------

// The error a socket operation ended with (a time-out stands for the socket's time-out error).
int32_t http_pipe_socket_error(int32_t status);
// Closes the socket (the connection carries nothing more of the request).
void http_pipe_close_socket(HttpPipe* p);
// The connection is open (in the states past CONNECTING, where a socket is a connected one).
bool http_pipe_connection_open(const HttpPipe* p);
// Posts a receive into the buffer: fill waits for the whole length, else whatever arrives.
[[nodiscard]] int32_t http_pipe_post_receive(HttpPipe* p, uint8_t* buffer, uint32_t length, bool fill);
// Connects to the target; HTTP_STATE_CONNECTING on success.
[[nodiscard]] int32_t http_pipe_open_connection(HttpPipe* p);
// Drops the connection and connects again for the assigned ranges (the pipe fails when it cannot).
void http_pipe_reconnect(HttpPipe* p);
// Sends the built request again on the open connection; HTTP_STATE_REQUEST_SENT on success.
[[nodiscard]] int32_t http_pipe_post_request(HttpPipe* p);
// Builds and sends the request for the first assigned range on the open connection.
[[nodiscard]] int32_t http_pipe_send_request(HttpPipe* p);
// State steps: the connect ended (HTTP_STATE_CONNECTING), the request went out
// (HTTP_STATE_REQUEST_SENT).
void http_pipe_connected_step(HttpPipe* p, int32_t status, uint32_t bytes);
void http_pipe_sent_step(HttpPipe* p, int32_t status, uint32_t bytes);

// ---- Header (http_pipe_header.cpp) -------------------------------------------------------------

// State step: header bytes arrived (HTTP_STATE_HEADER).
void http_pipe_header_step(HttpPipe* p, int32_t status, uint32_t bytes);
// Offers a size learned from a response. 0 accepted, 1 waiting for a busy owner in the state
// waiting (HTTP_STATE_SIZE_WAIT_BODY: the header's size, its body follows; HTTP_STATE_SIZE_WAIT_END:
// where a body without length ended), else the pipe has failed.
int32_t http_pipe_report_size(HttpPipe* p, uint64_t size, int32_t waiting);
// Resets the count of consecutive gateway 403 pages (module start).
void http_pipe_gateway_403_reset();

// ---- Body (http_pipe_body.cpp) -----------------------------------------------------------------

// State step: body bytes arrived (HTTP_STATE_BODY).
void http_pipe_body_step(HttpPipe* p, int32_t status, uint32_t bytes);
// Takes a data buffer for the current range (or waits for one), moves pending body bytes into
// it, then delivers or receives more.
void http_pipe_start_body(HttpPipe* p);
// Delivers the buffer's data that really ends (whole units, or up to where the data ends).
void http_pipe_deliver(HttpPipe* p);
// The current range goes back to the assigned list when an answer ended before it came; true
// when the pipe has ranges to ask for.
bool http_pipe_has_ranges_left(HttpPipe* p);
// Asks the owner for ranges, telling it first whether the source still serves ranges.
void http_pipe_ask_for_ranges(HttpPipe* p);
// No request is out any more: the pipe waits for ranges, CONNECTED while its connection stays
// open, else RANGES_DONE.
void http_pipe_wait_for_ranges(HttpPipe* p);
// Ends a request whose body had no length: waiting for ranges.
void http_pipe_finish_unknown_length(HttpPipe* p);
// The origin's answer gave the file's size at the end of a body without length.
void http_pipe_origin_size_accepted(HttpPipe* p);
// The buffers of one response: the body bytes that came with its header and the chunk state.
void http_pipe_release_response_buffers(HttpPipe* p);
// The response is done with: its header and every buffer.
void http_pipe_drop_response(HttpPipe* p);
