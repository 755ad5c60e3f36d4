// The HTTP pipe's body stage: the step of HTTP_STATE_BODY, the data buffers the body fills and
// their delivery to the owner, answers that end early or break, and what follows a delivery (the
// same answer goes on, the next request, a new connection, or waiting for ranges).
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/trace/trace.h"
#include "engine/net/http/http_pipe_private.h"
#include "engine/net/speed_limit.h"

#include <algorithm>
#include <cstring>

namespace {

void after_delivery(HttpPipe* p);

bool body_length_known(const HttpPipe* p)
{
    return p->response.has_length || (p->response.has_total && p->response.status == 206);
}

bool chunked_done(const HttpPipe* p)
{
    return p->chunk != nullptr && p->chunk->phase == HTTP_CHUNK_DONE;
}

// The body has ended as the server meant it to: all bytes expected, the last chunk, or the close
// that ends a body without length.
bool body_complete(const HttpPipe* p)
{
    if (p->received >= p->expected || chunked_done(p))
        return true;
    return p->stream_end == HTTP_STREAM_CLOSED && p->chunk == nullptr && !body_length_known(p);
}

// While the server hub has not been heard, a first piece of the origin's file whose data ends
// short of a unit is not taken (the hub may yet give the size): the buffer is dropped, the range stays
// assigned and the response is abandoned (after_delivery), while the pipe may still wait for the
// hub (http_pipe_wait_for_hub).
bool short_start_held_back(HttpPipe* p)
{
    if (!p->resource->origin || p->fill.current.first != 0 || p->fill.held >= http_pipe_unit_size())
        return false;
    P2spTask* t = http_pipe_p2sp_task(p);
    if (t == nullptr || p2sp_task_is_shub_query_done(t))
        return false;
    if (!http_pipe_wait_for_hub(p, t))
        return false;
    pipe_fill_release(&p->head, &p->fill);
    http_pipe_set_state(p, HTTP_STATE_START_HELD_BACK);
    return true;
}

// Once the file is known to be shorter than what was assigned (a file that shrank on the server),
// ranges that begin at or past its end are no longer the pipe's (one that reaches past it is asked
// up to the end anyway). False when the pipe has failed (short of a node).
bool clip_to_size(HttpPipe* p)
{
    uint64_t size = http_pipe_known_size(p);
    uint64_t units = size != 0 ? range_bytes_to_units(size) : RANGE_UNIT_LIMIT;
    if (units >= RANGE_UNIT_LIMIT || http_pipe_first_assigned(p).first < units)
        return true;
    int32_t rc = data_pipe_remove_past(&p->head, size);
    if (rc != 0)
        http_pipe_fail(p, rc);
    return rc == 0;
}

// A response that ended early: where the source serves ranges, the unfinished buffer is kept
// whole and the next request asks from the byte where its bytes end, so no byte that came is
// fetched twice and a server that cuts every answer short still delivers the file; elsewhere the
// whole units are delivered and the rest is asked again.
void keep_or_deliver(HttpPipe* p)
{
    uint64_t size = http_pipe_known_size(p);
    uint64_t start = static_cast<uint64_t>(p->fill.current.first) * http_pipe_unit_size();
    // Bytes that reach the file's end are the end of the data: delivered, never asked for again.
    bool keep = p->resource->range_support && p->chunk == nullptr && p->fill.buffer != nullptr &&
                p->fill.held > 0 && p->fill.held < p->fill.target && !body_complete(p) &&
                (size == 0 || start + p->fill.held < size);
    if (!keep) {
        http_pipe_deliver(p);
        return;
    }
    KV_TRACE(TRACE_HTTP,
             "%s: answer ended at byte %llu with %u bytes of unit %u kept; asking again from there",
             http_pipe_host(p), static_cast<unsigned long long>(http_pipe_position(p)),
             p->fill.held, p->fill.current.first);
}

// Takes the owner's buffer for the current range. False when there is nothing to receive (the
// request is over) or no buffer now (the pipe waits for one, or has failed).
bool take_data_buffer(HttpPipe* p)
{
    uint64_t target = range_get_length(&p->fill.current, http_pipe_known_size(p));
    target = std::min(target, p->expected - p->received);
    if (target == 0) {
        after_delivery(p);
        return false;
    }
    if (!pipe_fill_take(&p->head, &p->fill,
                        static_cast<uint32_t>(std::min<uint64_t>(target, UINT32_MAX)))) {
        if (pipe_wait_for_buffer(&p->steps) != 0)
            http_pipe_fail(p, HTTP_ERR_NO_BUFFER);
        return false;
    }
    return true;
}

// Body bytes that came with the header go into the buffer first.
void move_pending(HttpPipe* p)
{
    uint32_t pending = p->pending_length - p->pending_offset;
    if (pending == 0)
        return;
    uint32_t n = pending < p->fill.target - p->fill.held ? pending : p->fill.target - p->fill.held;
    memcpy(p->fill.buffer + p->fill.held, p->pending + p->pending_offset, n);
    p->fill.held += n;
    p->received += n;
    p->pending_offset += n;
    if (p->pending_offset == p->pending_length)
        http_buffer_free(&p->pending);
}

// The server closed before the body was complete: what came is kept, the rest asked for on a new
// connection.
void ended_early(HttpPipe* p)
{
    keep_or_deliver(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    http_pipe_close_socket(p);
    if (p->chunk != nullptr) {
        http_pipe_fail(p, HTTP_ERR_BAD_CHUNK);
        return;
    }
    if (p->one_shot != nullptr) {
        // A one-shot request is never asked again (a POST must not be sent twice).
        http_pipe_fail(p, SOCKET_CLOSED);
        return;
    }
    p->resume_current = 1;
    if (!http_pipe_has_ranges_left(p)) {
        http_pipe_fail(p, HTTP_ERR_NO_RANGE);
        return;
    }
    if (p->received == 0 && ++p->closes_without_data >= kHttpClosesWithoutData) {
        // An answer whose length was announced ends where the last one ended: the server will
        // not send the rest.
        http_pipe_fail(p, body_length_known(p) ? int32_t{HTTP_ERR_ENDS_EARLY} : int32_t{SOCKET_CLOSED});
        return;
    }
    http_pipe_set_state(p, HTTP_STATE_REQUEST_DONE);
    http_pipe_reconnect(p);
}

// After bytes arrived (or without a receive): deliver when the buffer or body is done; end of
// stream handling; else receive more.
void receive_body(HttpPipe* p)
{
    if (p->fill.held == p->fill.target || body_complete(p)) {
        http_pipe_deliver(p);
        if (p->http_state != HTTP_STATE_FAILED)
            after_delivery(p);
        return;
    }
    if (p->stream_end == HTTP_STREAM_OPEN) {
        http_pipe_start_body(p);
        return;
    }
    ended_early(p);
}

// A receive failed (reset, time-out, a broken TLS stream): nothing says where the body ends, so
// what came is kept and the rest is asked again on a new connection where ranges allow.
void connection_broken(HttpPipe* p, int32_t status)
{
    p->stream_end = HTTP_STREAM_BROKEN;
    keep_or_deliver(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    http_pipe_close_socket(p);
    p->resume_current = 1;
    bool can_resume = p->resource->range_support && p->chunk == nullptr && http_pipe_has_ranges_left(p) &&
                      p->one_shot == nullptr;
    if (!can_resume || (p->received == 0 && ++p->closes_without_data >= kHttpClosesWithoutData)) {
        http_pipe_fail(p, http_pipe_socket_error(status));
        return;
    }
    http_pipe_set_state(p, HTTP_STATE_REQUEST_DONE);
    http_pipe_reconnect(p);
}

// ---- After a delivery ---------------------------------------------------------------------------

// A short first piece was held back: the range is asked again on a new connection, after the
// reconnect wait.
void retry_short_start(HttpPipe* p)
{
    http_pipe_drop_response(p);
    http_pipe_close_socket(p);
    http_pipe_set_state(p, HTTP_STATE_RECONNECT_WAIT);
    int32_t rc = http_pipe_arm_timer(p, HTTP_TIMER_RECONNECT, kHttpReconnectWaitMs, &p->reconnect_timer);
    if (rc != 0)
        http_pipe_fail(p, rc);
}

// A body without length from the file's start ended: its end is the file's size.
void unknown_length_ended(HttpPipe* p, uint64_t position)
{
    if (p->stream_end != HTTP_STREAM_OPEN)
        http_pipe_close_socket(p);
    int32_t rc = http_pipe_report_size(p, position, HTTP_STATE_SIZE_WAIT_END);
    if (rc < 0)
        return;
    if (rc == 0)
        http_pipe_origin_size_accepted(p);
    data_pipe_clear_assigned(&p->head);
    if (rc == 0)  // else the size-wait timer goes on (SIZE_WAIT_END)
        http_pipe_finish_unknown_length(p);
}

// No range is assigned any more: the connection stays for the next request only where the
// answer is complete and both sides keep connections alive.
void ranges_done(HttpPipe* p, bool complete, uint64_t position, uint64_t size)
{
    if (!complete || (size != 0 && size > position && p->request_end == HTTP_OPEN_END))
        http_pipe_close_socket(p);  // the rest of this response is not wanted
    else if (!p->resource->keep_alive || !p->response.keep_alive)
        http_pipe_close_socket(p);  // the next request goes out on a new connection
    http_pipe_wait_for_ranges(p);
    http_pipe_ask_for_ranges(p);
}

// The answer was complete and ended where the request did: the next request goes out on this
// connection when it stays alive, else on a new one.
void next_request(HttpPipe* p)
{
    if (!p->resource->range_support) {
        http_pipe_fail(p, HTTP_ERR_RANGE_IGNORED);
        return;
    }
    http_pipe_set_state(p, HTTP_STATE_REQUEST_DONE);
    if (p->resource->keep_alive && p->response.keep_alive) {
        http_response_reset(&p->response);
        int32_t rc = http_pipe_send_request(p);
        if (rc != 0)
            http_pipe_fail(p, rc);
    } else {
        http_pipe_reconnect(p);
    }
}

// The next range does not continue this response: it is abandoned for a new connection (without
// range support the range widens to the file's start).
void abandon_response(HttpPipe* p, Range next)
{
    http_pipe_set_state(p, HTTP_STATE_ABANDONED);
    if (!p->resource->range_support) {
        Range widened{0, static_cast<uint32_t>(
                             std::min<uint64_t>(static_cast<uint64_t>(next.first) + next.count, RANGE_UNIT_LIMIT))};
        data_pipe_clear_assigned(&p->head);
        int32_t listed = data_pipe_add_assigned(&p->head, &widened);
        if (listed != 0) {
            http_pipe_fail(p, listed);
            return;
        }
    }
    http_pipe_drop_response(p);
    http_pipe_reconnect(p);
}

// The next assigned range after a delivery: the same response goes on into it, a new request is
// sent, or the response is abandoned.
void go_on_with(HttpPipe* p, Range next, bool complete, uint64_t position, uint64_t size)
{
    uint64_t unit = http_pipe_unit_size();
    uint64_t next_start = static_cast<uint64_t>(next.first) * unit;
    Range cut = http_pipe_cut_to_buffer(next);
    bool ask_more = next.count <= cut.count;
    // A range that goes on where the response is takes the rest of this response first: the
    // buffer ends at the request's end at the latest, and the rest is asked for next.
    if (!complete && p->request_end != HTTP_OPEN_END && next_start == position && position < p->request_end) {
        uint64_t left = (p->request_end - position + unit - 1) / unit;
        if (cut.count > left)
            cut.count = static_cast<uint32_t>(left);
    }
    uint64_t next_end = (static_cast<uint64_t>(cut.first) + cut.count) * unit;
    bool within = p->request_end == HTTP_OPEN_END || next_end <= p->request_end;
    bool request_over = p->request_end == HTTP_OPEN_END ? size != 0 && position >= size : position == p->request_end;
    bool open = http_pipe_connection_open(p);
    if (!complete && open && next_start == position && within) {
        p->fill.current = cut;
        data_pipe_set_current_range(&p->head, &p->fill.current);
        http_pipe_start_body(p);
    } else if (complete && open && request_over) {
        next_request(p);
        if (p->http_state == HTTP_STATE_FAILED)
            return;
    } else {
        abandon_response(p, next);
    }
    if (ask_more && p->http_state != HTTP_STATE_FAILED)
        http_pipe_ask_for_ranges(p);
}

// What follows a delivery: the same response goes on, a new request is sent, the response is
// abandoned, or the pipe waits for ranges.
void after_delivery(HttpPipe* p)
{
    if (p->http_state == HTTP_STATE_START_HELD_BACK) {
        retry_short_start(p);
        return;
    }
    uint64_t position = http_pipe_position(p);
    bool complete = body_complete(p);
    if (complete && p->request_start == 0 &&
        (p->stream_end != HTTP_STREAM_OPEN || chunked_done(p)) && !p->response.has_length &&
        !p->response.has_total) {
        unknown_length_ended(p, position);
        return;
    }
    if (p->stream_end != HTTP_STREAM_OPEN)
        http_pipe_close_socket(p);
    if (!clip_to_size(p))
        return;
    Range next = http_pipe_first_assigned(p);
    uint64_t size = http_pipe_known_size(p);
    if (next.count == 0) {
        ranges_done(p, complete, position, size);
        return;
    }
    if (size != 0 && static_cast<uint64_t>(next.first) * http_pipe_unit_size() >= size) {
        http_pipe_fail(p, HTTP_ERR_INVALID_RANGE);
        return;
    }
    go_on_with(p, next, complete, position, size);
}

}  // namespace

void http_pipe_body_step(HttpPipe* p, int32_t status, uint32_t bytes)
{
    if (status != 0 && status != SOCKET_CLOSED) {
        connection_broken(p, status);
        return;
    }
    if (bytes > 0) {
        p->closes_without_data = 0;
        size_t data = bytes;
        if (p->chunk != nullptr &&
            http_chunk_decode(p->chunk, p->fill.buffer + p->fill.held, bytes, &data) != 0) {
            http_pipe_fail(p, HTTP_ERR_BAD_CHUNK);
            return;
        }
        p->fill.held += static_cast<uint32_t>(data);
        p->received += data;
        speed_counter_add(&p->speed_counter, static_cast<uint32_t>(data));
        p->head.last_data_time = http_pipe_now();
    }
    if (status == SOCKET_CLOSED)
        p->stream_end = HTTP_STREAM_CLOSED;
    receive_body(p);
}

void http_pipe_start_body(HttpPipe* p)
{
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    http_pipe_set_state(p, HTTP_STATE_BODY);
    if (p->expected == 0 && !chunked_done(p)) {
        after_delivery(p);
        return;
    }
    if (p->fill.buffer == nullptr && !take_data_buffer(p))
        return;
    move_pending(p);
    if (p->fill.held == p->fill.target || body_complete(p) || p->stream_end != HTTP_STREAM_OPEN) {
        receive_body(p);  // no receive: deliver at once
        return;
    }
    uint32_t room = p->fill.target - p->fill.held;
    uint32_t chunk = speed_limit_get_recv_chunk();
    uint32_t want = room < chunk ? room : chunk;
    if (p->chunk == nullptr)
        want = static_cast<uint32_t>(std::min<uint64_t>(want, p->expected - p->received));
    // Every receive takes what arrives: the socket layer ends one that sees no byte for its
    // receive time-out, so a server that goes silent with the connection open is noticed (a
    // receive that waits for the whole amount would wait ten minutes however the data trickles).
    int32_t rc = http_pipe_post_receive(p, p->fill.buffer + p->fill.held, want, false);
    if (rc != 0)
        http_pipe_fail(p, rc);
}

// Delivers the buffer: whole units, and a partial last unit only where the data really ends
// (a full buffer, the end of the file or of a body without length). The rest is asked again.
void http_pipe_deliver(HttpPipe* p)
{
    if (p->fill.buffer == nullptr)
        return;
    if (!p->html_checked && http_pipe_html_for_file(p) && p->fill.held > 0) {
        p->html_checked = 1;
        if (http_pipe_has_html_marker(p->fill.buffer, p->fill.held)) {
            http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
            return;
        }
    }
    p->html_checked = 1;
    bool ends = body_complete(p) || pipe_fill_ends(&p->fill, http_pipe_known_size(p));
    if (ends && p->fill.held > 0 && short_start_held_back(p))
        return;
    uint32_t delivered = 0;
    int32_t rc = pipe_fill_deliver(&p->head, &p->fill, ends, &delivered);
    if (delivered == 0)
        return;
    p->closes_without_data = 0;
    if (body_complete(p))
        data_pipe_set_asked(&p->head, nullptr);
    if (rc != 0)
        http_pipe_fail(p, rc);
}

// The range being received stays the pipe's until it has come. A dispatch pass leaves a working
// pipe its current range and may empty the rest of its assigned list, so when an answer ends
// before the current range has come, the range goes back to the list the next request is built
// from (with a kept buffer, that request starts where the kept bytes end). Only such a range: a
// current range whose answer was complete, or one the dispatcher took away (cancel flag), is
// never asked again here, or a block that failed its check would go back to the source that
// sent it.
bool http_pipe_has_ranges_left(HttpPipe* p)
{
    if (p->resume_current && p->head.cancel_flag == 0 && p->fill.current.count != 0 &&
        data_pipe_assigned_count(&p->head) == 0) {
        KV_TRACE(TRACE_HTTP, "%s: units %u+%u still being received go on after the answer ended",
                 http_pipe_host(p), p->fill.current.first, p->fill.current.count);
        Range current = p->fill.current;
        if (data_pipe_add_assigned(&p->head, &current) != 0)
            return false;
    }
    return clip_to_size(p) && data_pipe_assigned_count(&p->head) > 0;
}

void http_pipe_ask_for_ranges(HttpPipe* p)
{
    if (!p->resource->range_support)
        p->head.range_support = 0;
    // A request the owner refuses leaves the pipe to the dispatcher's next pass.
    (void)data_pipe_request_ranges(&p->head);
}

void http_pipe_wait_for_ranges(HttpPipe* p)
{
    http_pipe_set_state(p, http_pipe_connection_open(p) ? HTTP_STATE_CONNECTED
                                                        : HTTP_STATE_RANGES_DONE);
}

void http_pipe_finish_unknown_length(HttpPipe* p)
{
    http_pipe_wait_for_ranges(p);
    http_pipe_ask_for_ranges(p);
}

void http_pipe_origin_size_accepted(HttpPipe* p)
{
    P2spTask* t = p->resource->origin ? http_pipe_p2sp_task(p) : nullptr;
    if (t != nullptr)
        p2sp_task_set_origin_checked(t);
}

void http_pipe_release_response_buffers(HttpPipe* p)
{
    http_buffer_free(&p->pending);
    p->pending_length = 0;
    p->pending_offset = 0;
    if (p->chunk != nullptr) {
        pool_free(p->chunk);
        p->chunk = nullptr;
    }
}

void http_pipe_drop_response(HttpPipe* p)
{
    http_response_reset(&p->response);
    pipe_fill_release(&p->head, &p->fill);
    http_pipe_release_response_buffers(p);
}
