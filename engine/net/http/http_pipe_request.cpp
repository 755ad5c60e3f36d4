// The HTTP pipe's request stage: the connection (connect, reconnect, close), the byte span and
// text of each request, and the steps of HTTP_STATE_CONNECTING and HTTP_STATE_REQUEST_SENT.
#include "base/loop/device_status.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/thread/thread_status.h"
#include "base/trace/trace.h"
#include "engine/dispatcher.h"
#include "engine/net/http/http_pipe_private.h"
#include "engine/net/socket_proxy.h"
#include "engine/p2sp/p2sp_task.h"
#include "platform/vz_errno.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kDefaultCmwapRange = 18;
// A request asks for what the pipe receives in about a quarter of a second (at least 256 KiB, at
// most 16 MiB) of its range, so that the dispatcher can soon hand the rest of the range to another
// pipe at a request's end without anything being fetched twice; the next request goes out on the
// same connection.
constexpr uint64_t kRequestSpanMin = 256 << 10;
constexpr uint64_t kRequestSpanMax = 16 << 20;
constexpr uint64_t kRequestSpanSpeedDivisor = 4;  // a quarter of a second's bytes

// The validator sent as If-Range with the origin's ranged requests of a resume until an answer
// was compared with it; a weak entity tag is never sent (a server must not take it there).
const char* if_range_of(HttpPipe* p)
{
    P2spTask* t = p->resource->origin ? http_pipe_p2sp_task(p) : nullptr;
    const char* v = t != nullptr ? p2sp_task_if_range(t) : nullptr;
    return v != nullptr && strncmp(v, "W/", 2) != 0 ? v : nullptr;
}

// The path of the next request in the form the server should get. 0 or the error.
int32_t request_path(HttpPipe* p, const UrlInfo* target, char* path)
{
    memset(path, 0, URL_TEXT_SIZE);
    memcpy(path, target->path, strnlen(target->path, URL_TEXT_SIZE - 1));
    size_t length = strlen(path);
    char variant[URL_TEXT_SIZE];
    if (p->next_variant) {
        p->next_variant = 0;
        int32_t kind = p->path_variant;
        if (url_next_code_variant(path, length, variant, sizeof variant, &kind) == 0) {
            p->path_variant = kind;
            memcpy(path, variant, URL_TEXT_SIZE);
        } else {
            p->path_variant = URL_VARIANT_NONE_LEFT;
            if (p->request_start != 0)
                return HTTP_ERR_NOT_FOUND;
        }
    } else if (!p->redirected && target->path_variant != URL_VARIANT_NONE &&
               target->path_variant != URL_VARIANT_NONE_LEFT) {
        if (url_to_code_type(path, length, variant, sizeof variant, target->path_variant) == 0)
            memcpy(path, variant, URL_TEXT_SIZE);
    }
    // What the request line cannot carry raw (a blank, a brace ...) goes out escaped.
    if (url_escape_request_path(path, variant, sizeof variant) < 0)
        return HTTP_ERR_URL_TOO_LONG;
    memcpy(path, variant, URL_TEXT_SIZE);
    if (strlen(path) > HTTP_PATH_LIMIT)
        return HTTP_ERR_URL_TOO_LONG;
    return 0;
}

// The most a request asks for: the pipe's share of what its download has left (the bytes not yet
// received over the pipes the download can have), so that each pipe asks for its part once and a
// pipe that no other pipe can join reads its range as one stream; each further request costs a
// round trip with the connection idle. At least a quarter of a second at the pipe's speed, in
// whole units; without a share (a pipe of no task, or a file of unknown size that other pipes may
// share) only that.
uint64_t request_span(HttpPipe* p)
{
    P2spTask* t = http_pipe_p2sp_task(p);
    uint64_t share = t != nullptr ? dispatcher_request_share(&t->head.dispatcher) : 0;
    if (share == UINT64_MAX)
        return UINT64_MAX;
    uint32_t speed = 0;
    speed_counter_get(&p->speed_counter, &speed);
    uint64_t span = speed / kRequestSpanSpeedDivisor;
    span = span < kRequestSpanMin ? kRequestSpanMin : span > kRequestSpanMax ? kRequestSpanMax : span;
    span = std::max(span, share);
    uint64_t unit = http_pipe_unit_size();
    return span / unit * unit;
}

// Bytes kept from a response that ended early are not asked again when they begin the range:
// their count, or 0 (the buffer is released then; an empty range is never asked for).
uint32_t kept_bytes(HttpPipe* p, Range first, uint64_t size)
{
    Range cut = http_pipe_cut_to_buffer(first);
    if (p->fill.buffer != nullptr && p->fill.current.first == cut.first &&
        p->fill.current.count == cut.count && p->resource->range_support &&
        p->fill.held < range_get_length(&first, size))
        return p->fill.held;
    pipe_fill_release(&p->head, &p->fill);
    return 0;
}

// Through the WAP gateway every request is bounded to the setting system.max_cmwap_range's units.
void bound_for_gateway(HttpPipe* p, uint64_t start, uint64_t size)
{
    int32_t units = kDefaultCmwapRange;
    (void)settings_get_int("system.max_cmwap_range", &units);  // absent or refused: the default stays
    uint64_t span = static_cast<uint64_t>(units > 0 ? units : 1) * http_pipe_unit_size();
    if (p->request_end == HTTP_OPEN_END || p->request_end - start > span) {
        p->request_end = start + span;
        if (size != 0 && p->request_end > size)
            p->request_end = size;
    }
    p->expected = std::min(p->expected, p->request_end - start);
}

// Sets the byte span of the request for the first assigned range (request_start, request_end,
// expected), the current range and what the request brings.
void plan_span(HttpPipe* p, Range first, uint64_t size)
{
    uint64_t unit = http_pipe_unit_size();
    uint64_t start = first.first * unit;
    uint32_t kept = kept_bytes(p, first, size);
    uint64_t end = (static_cast<uint64_t>(first.first) + first.count) * unit;
    bool whole_unknown = first.first == 0 && first.count == RANGE_OPEN_COUNT;
    uint64_t most = request_span(p);
    // A download's first request of a file of unknown size asks a part from the start like any
    // other: the 206 tells the size and the connection goes on with the next part, where a request
    // for the whole file could only be stopped by closing it with megabytes on the way. (Through
    // the WAP gateway every request is bounded to its own span below.)
    p->first_part = whole_unknown && p->resource->range_support && p->one_shot == nullptr &&
                    p->resource->post == 0 && p->path_variant != URL_VARIANT_NONE_LEFT && !http_pipe_via_gateway();
    // A rest smaller than half a span goes with this request rather than cost one of its own.
    if ((!whole_unknown || p->first_part) && p->resource->range_support && end - start > most &&
        end - start - most > most / 2)
        end = start + most;  // at least a buffer: beyond what was kept
    bool open = (whole_unknown && !p->first_part) || (size != 0 && end >= size) || !p->resource->range_support;
    p->request_start = start + kept;
    p->request_end = open ? HTTP_OPEN_END : end;
    p->expected = range_get_length(&first, size);
    if (!open)
        p->expected = std::min(p->expected, end - start);
    p->expected -= kept;
    if (http_pipe_via_gateway())
        bound_for_gateway(p, start, size);
    p->received = 0;
    p->fill.current = http_pipe_cut_to_buffer(first);
    data_pipe_set_current_range(&p->head, &p->fill.current);
    // What the request brings whether still wanted or not: up to its end, or up to a known file
    // end; the first request of a file of unknown size is stopped by closing the connection.
    uint64_t asked_end = p->request_end != HTTP_OPEN_END ? p->request_end : whole_unknown ? 0 : size;
    if (asked_end > start) {
        uint64_t units = std::min<uint64_t>(range_bytes_to_units(asked_end), RANGE_UNIT_LIMIT) - first.first;
        Range asked{first.first, static_cast<uint32_t>(units)};
        data_pipe_set_asked(&p->head, &asked);
    } else {
        data_pipe_set_asked(&p->head, nullptr);
    }
}

// Builds the request's text for the span planned, to the target.
int32_t build_request(HttpPipe* p, const UrlInfo* target)
{
    char path[URL_TEXT_SIZE];
    int32_t rc = request_path(p, target, path);
    if (rc != 0)
        return rc;
    HttpResource* r = p->resource;
    HttpRequestFields f{};
    f.path = path;
    f.referer = r->referer;
    f.host = target->host;
    f.port = target->port;
    f.secure = target->type == URL_TYPE_HTTPS;
    f.user = target->user;
    f.password = target->password;
    f.cookie_line = http_resource_cookie_for(r, target->host);
    bool whole_file = p->request_start == 0 && p->request_end == HTTP_OPEN_END;
    f.range_start = whole_file && p->path_variant != URL_VARIANT_NONE_LEFT ? HTTP_OPEN_END : p->request_start;
    f.range_end = p->request_end;
    f.one_shot = p->one_shot != nullptr;
    f.extra_lines = r->extra_lines;
    f.post = static_cast<int32_t>(r->post);
    f.body = r->body;
    f.body_length = r->body_length;
    f.accept_gzip = static_cast<int32_t>(r->accept_gzip);
    f.if_range = if_range_of(p);
    return http_build_request(&p->request, &p->request_size, &f, &p->request_length);
}

// Works out the byte span of the request for the first assigned range and builds its text.
int32_t prepare_request(HttpPipe* p)
{
    const UrlInfo* target = http_pipe_target(p);
    if (target == nullptr)
        return HTTP_ERR_INVALID_URL;
    Range first = http_pipe_first_assigned(p);
    if (first.count == 0)
        return HTTP_ERR_INVALID_RANGE;
    uint64_t size = http_pipe_known_size(p);
    if (size != 0 && first.first * http_pipe_unit_size() >= size)
        return HTTP_ERR_INVALID_RANGE;
    plan_span(p, first, size);
    return build_request(p, target);
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------------

int32_t http_pipe_socket_error(int32_t status)
{
    // The socket layer's connect and receive time-outs end the operation with ASYN_STATUS_TIMEOUT.
    return status == ASYN_STATUS_TIMEOUT ? VZ_WSAETIMEDOUT : status;
}

void http_pipe_close_socket(HttpPipe* p)
{
    if (p->socket != VZ_INVALID_SOCKET)
        socket_proxy_close(p->socket);
    p->socket = VZ_INVALID_SOCKET;
    p->answered = 0;
    data_pipe_set_asked(&p->head, nullptr);  // nothing more of the request arrives
}

bool http_pipe_connection_open(const HttpPipe* p)
{
    return p->socket != VZ_INVALID_SOCKET;
}

int32_t http_pipe_post_receive(HttpPipe* p, uint8_t* buffer, uint32_t length, bool fill)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    SocketTransferCallback done = http_pipe_on_transfer;
    int32_t rc;
    if (p->one_shot != nullptr)
        rc = fill ? socket_proxy_recv_direct(p->socket, buffer, length, done, p)
                  : socket_proxy_recv_some_direct(p->socket, buffer, length, done, p);
    else
        rc = fill ? socket_proxy_recv(p->socket, buffer, length, done, p)
                  : socket_proxy_recv_some(p->socket, buffer, length, done, p);
    if (rc == 0)
        p->socket_busy = 1;
    return rc;
}

int32_t http_pipe_open_connection(HttpPipe* p)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    const UrlInfo* target = http_pipe_target(p);
    if (target == nullptr)
        return HTTP_ERR_INVALID_URL;
    VzSocket s = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
    if (rc != 0)
        return rc;
    if (target->type == URL_TYPE_HTTPS && (rc = socket_proxy_set_tls(s, target->host)) != 0) {
        socket_proxy_close(s);
        return rc;
    }
    p->socket = s;
    rc = socket_proxy_connect_host(s, target->host, static_cast<uint16_t>(target->port), http_pipe_on_connect, p);
    if (rc != 0) {
        http_pipe_close_socket(p);
        http_pipe_set_state(p, HTTP_STATE_IDLE);
        return rc;
    }
    p->socket_busy = 1;
    p->head.state = PIPE_STATE_CONNECTING;
    p->head.state_since = http_pipe_now();
    http_pipe_set_state(p, HTTP_STATE_CONNECTING);
    return 0;
}

void http_pipe_reconnect(HttpPipe* p)
{
    http_pipe_close_socket(p);
    http_pipe_set_state(p, HTTP_STATE_IDLE);
    int32_t rc = http_pipe_open_connection(p);
    if (rc != 0)
        http_pipe_fail(p, rc);
}

void http_pipe_connected_step(HttpPipe* p, int32_t status, uint32_t)
{
    if (status != 0) {
        http_pipe_close_socket(p);
        // A name the lookup found no host for (REACTOR_LOGIC_ERROR) gets the same answer again:
        // the request fails with the answer instead of after every attempt's wait.
        if (status != REACTOR_LOGIC_ERROR && p->connect_attempts < p->attempt_limit) {
            ++p->connect_attempts;
            http_pipe_set_state(p, HTTP_STATE_RECONNECT_WAIT);
            if (http_pipe_arm_timer(p, HTTP_TIMER_RECONNECT, kHttpReconnectWaitMs, &p->reconnect_timer) != 0)
                http_pipe_fail(p, http_pipe_socket_error(status));
            return;
        }
        http_pipe_fail(p, http_pipe_socket_error(status));
        return;
    }
    p->head.state = PIPE_STATE_WORKING;
    p->head.state_since = http_pipe_now();
    http_pipe_set_state(p, HTTP_STATE_CONNECTED);
    if (p->redirected)
        ++p->resource->redirected_connections;
    if (!data_pipe_has_available(&p->head)) {
        Range whole{0, RANGE_OPEN_COUNT};
        int32_t listed = data_pipe_add_available(&p->head, &whole);
        if (listed != 0) {
            http_pipe_fail(p, listed);
            return;
        }
    }
    if (http_pipe_has_ranges_left(p)) {
        int32_t rc = http_pipe_send_request(p);
        if (rc != 0)
            http_pipe_fail(p, rc);
    } else {
        // No request goes out, so nothing of a current range left from before this connection
        // (one a dispatch pass took away while the pipe followed a redirect) arrives: kept, it
        // would count as on its way while nobody fetches it, and the pipe, still holding it, would
        // be given no other work. Bytes a buffer kept of it are asked again with it.
        if (p->fill.current.count != 0)
            KV_TRACE(TRACE_HTTP, "%s: units %u+%u no longer the pipe's are let go", http_pipe_host(p),
                     p->fill.current.first, p->fill.current.count);
        pipe_fill_release(&p->head, &p->fill);
        p->fill.current = Range{0, 0};
        p->head.current = Range{0, 0};
        http_pipe_ask_for_ranges(p);
    }
}

// ---- Request ------------------------------------------------------------------------------------

int32_t http_pipe_post_request(HttpPipe* p)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    auto* text = reinterpret_cast<uint8_t*>(p->request);
    int32_t rc = p->one_shot != nullptr
                     ? socket_proxy_send_direct(p->socket, text, p->request_length, http_pipe_on_transfer, p)
                     : socket_proxy_send(p->socket, text, p->request_length, http_pipe_on_transfer, p);
    if (rc != 0)
        return rc;
    p->socket_busy = 1;
    http_pipe_set_state(p, HTTP_STATE_REQUEST_SENT);
    p->head.last_data_time = http_pipe_now();
    return 0;
}

int32_t http_pipe_send_request(HttpPipe* p)
{
    int32_t rc = prepare_request(p);
    if (rc != 0)
        return rc;
    return http_pipe_post_request(p);
}

void http_pipe_sent_step(HttpPipe* p, int32_t status, uint32_t)
{
    if (status != 0) {
        if (http_pipe_has_ranges_left(p) && ++p->closes_without_data < kHttpClosesWithoutData) {
            http_pipe_reconnect(p);
            return;
        }
        http_pipe_fail(p, http_pipe_socket_error(status));
        return;
    }
    p->head.last_data_time = http_pipe_now();
    http_pipe_set_state(p, HTTP_STATE_HEADER);
    p->resume_current = 0;  // the request went out
    http_response_reset(&p->response);
    http_pipe_release_response_buffers(p);  // a data buffer kept from an earlier response goes on filling
    p->received = 0;
    p->stream_end = HTTP_STREAM_OPEN;
    p->html_checked = 0;
    int32_t rc = http_response_take_buffer(&p->response);
    if (rc == 0)
        rc = http_pipe_post_receive(p, reinterpret_cast<uint8_t*>(p->response.header_buffer),
                                    p->response.capacity - 1, false);
    if (rc != 0)
        http_pipe_fail(p, rc);
}
