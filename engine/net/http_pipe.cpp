#include "engine/net/http_pipe.h"

#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/download_task.h"
#include "engine/oneshot_http.h"
#include "engine/p2sp/p2sp_task.h"
#include "engine/net/socket_proxy.h"
#include "engine/net/speed_limit.h"
#include "platform/vz_errno.h"

#include <cstring>
#include <string_view>

using std::string_view;

namespace {

constexpr uint32_t kPipeSlab = 16;
constexpr uint32_t kReconnectWaitMs = 1000;
constexpr uint32_t kSizeWaitMs = 1000;
constexpr int32_t kDefaultReceiveRanges = 16;  // 256 KiB per buffer with units of 16 KiB
constexpr int32_t kDefaultCmwapRange = 18;
constexpr int32_t kOwnerBusy = 6160;            // the owner cannot take the size now: offer it again
constexpr uint32_t kHtmlProbe = 254;            // bytes searched for an HTML page's start
constexpr uint32_t kHtmlProbeMinimum = 14;      // fewer bytes are not searched at size reports
constexpr uint64_t kSmallSize = 1024;           // a size below this ...
constexpr uint64_t kKnownLargeSize = 10240;     // ... for a file known to be above this is wrong
constexpr uint32_t kClosesWithoutData = 2;      // mid-body closes in a row without new data
// A request asks for what the pipe receives in about a quarter of a second (at least 256 KiB, at
// most 16 MiB) of its range, so that the dispatcher can soon hand the rest of the range to another
// pipe at a request's end without anything being fetched twice; the next request goes out on the
// same connection.
constexpr uint64_t kRequestSpanMin = 256 << 10;
constexpr uint64_t kRequestSpanMax = 16 << 20;
constexpr uint64_t kRequestSpanSpeedDivisor = 4;  // a quarter of a second's bytes

enum : uintptr_t {
    TIMER_RECONNECT = 1,
    TIMER_SIZE_WAIT = 3,
};

// What goes on once a size the owner was busy for has been accepted.
enum : uint32_t {
    RESUME_BODY = 1,  // the header was handled: receive the body
    RESUME_END = 2,   // a body of unknown length ended: wait for ranges
};

Slab* g_pipe_slab = nullptr;
int32_t g_receive_ranges = kDefaultReceiveRanges;
uint32_t g_gateway_403 = 0;  // consecutive 403 pages of the gateway, engine-wide
uint32_t g_live_pipes = 0;   // created and not yet freed

HttpPipe* as_http(DataPipe* pipe)
{
    return pipe != nullptr && pipe->kind == PIPE_KIND_HTTP ? reinterpret_cast<HttpPipe*>(pipe) : nullptr;
}

uint32_t now_ms()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

bool via_gateway()
{
    return (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
}

uint64_t unit_size()
{
    return range_get_unit_size();
}

uint64_t min_u64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

const UrlInfo* target_of(const HttpPipe* p)
{
    if (p->redirected && p->resource->redirect != nullptr)
        return p->resource->redirect;
    return http_resource_url(p->resource);
}

// The file size as far as anyone knows it: what the last response said, else the owner's.
uint64_t known_size(HttpPipe* p)
{
    return p->resource->size_seen != 0 ? p->resource->size_seen : data_pipe_get_file_size(&p->head);
}

uint64_t position_of(const HttpPipe* p)
{
    return p->request_start + p->received;
}

bool has_html_marker(const uint8_t* bytes, uint32_t length)
{
    string_view probe(reinterpret_cast<const char*>(bytes), length < kHtmlProbe ? length : kHtmlProbe);
    return probe.find("<!DOCTYPE HTML") != string_view::npos || probe.find("<!DOCTYPE html") != string_view::npos ||
           probe.find("<html>\r\n<head>\r\n") != string_view::npos;
}

// The body is an HTML page where the owner expects a file that is not one.
bool html_for_file(const HttpPipe* p)
{
    return p->response.not_html == 0 && p->expect_not_html;
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);

// The P2SP task whose file the pipe delivers, or null (another kind of owner, or none).
P2spTask* p2sp_task_of(HttpPipe* p)
{
    return data_pipe_owner_p2sp_task(&p->head);
}

// The answer's validator: its entity tag, else its Last-Modified date; length 0 when it has none.
void validator_of(const HttpResponse* resp, const char** text, uint32_t* length)
{
    *text = resp->etag != nullptr ? resp->etag : resp->last_modified;
    *length = resp->etag != nullptr ? resp->etag_length : resp->last_modified != nullptr ? resp->last_modified_length : 0;
}

// The validator sent as If-Range with the origin's ranged requests of a resume until an answer
// was compared with it; a weak entity tag is never sent (a server must not take it there).
const char* if_range_of(HttpPipe* p)
{
    P2spTask* t = p->resource->origin ? p2sp_task_of(p) : nullptr;
    const char* v = t != nullptr ? p2sp_task_if_range(t) : nullptr;
    return v != nullptr && strncmp(v, "W/", 2) != 0 ? v : nullptr;
}

// The origin's answer gave the file's size at the end of a body without length.
void origin_size_accepted(HttpPipe* p)
{
    P2spTask* t = p->resource->origin ? p2sp_task_of(p) : nullptr;
    if (t != nullptr)
        p2sp_task_set_origin_checked(t);
}

int32_t arm_timer(HttpPipe* p, uintptr_t kind, uint32_t interval, uint32_t* id)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    return asyn_start_timer(on_timer, 1, interval, reinterpret_cast<uintptr_t>(p), kind, id);
}

void fail(HttpPipe* p, int32_t error);
void ask_for_ranges(HttpPipe* p);
int32_t send_request(HttpPipe* p);
void start_body(HttpPipe* p);
void receive_body(HttpPipe* p);
void after_delivery(HttpPipe* p);
void connection_broken(HttpPipe* p, int32_t status);
void handle_not_found(HttpPipe* p);
void handle_redirect(HttpPipe* p);

// ---- Closing ------------------------------------------------------------------------------------

void release_data_buffer(HttpPipe* p)
{
    if (p->data_buffer != nullptr) {
        void* buffer = p->data_buffer;
        data_pipe_free_buffer(&p->head, p->buffer_size, &buffer);
        p->data_buffer = nullptr;
    }
    p->held = 0;
}

// The buffers of one response: the body bytes that came with its header and the chunk state.
void release_response_buffers(HttpPipe* p)
{
    http_buffer_free(&p->pending);
    p->pending_length = 0;
    p->pending_offset = 0;
    if (p->chunk != nullptr) {
        pool_free(p->chunk);
        p->chunk = nullptr;
    }
}

void release_buffers(HttpPipe* p)
{
    release_data_buffer(p);
    release_response_buffers(p);
}

// The error a socket operation ended with; a time-out of the operation (the socket layer's
// connect and receive time-outs) is reported as the socket error it stands for.
int32_t socket_error(int32_t status)
{
    return status == ASYN_STATUS_TIMEOUT ? VZ_WSAETIMEDOUT : status;
}

void close_socket(HttpPipe* p)
{
    if (p->socket != VZ_INVALID_SOCKET)
        socket_proxy_close(p->socket);
    p->socket = VZ_INVALID_SOCKET;
    p->connected = 0;
    p->answered = 0;
    data_pipe_set_asked(&p->head, nullptr);  // nothing more of the request arrives
}

// Frees the pipe once nothing is outstanding any more.
void finish_close_if_done(HttpPipe* p)
{
    if (!pipe_steps_idle(&p->steps) || p->socket_busy || p->reconnect_timer != 0 || p->size_wait_timer != 0)
        return;
    close_socket(p);
    release_buffers(p);
    http_response_reset(&p->response);
    http_request_buffer_free(&p->request, &p->request_size);
    data_pipe_uninit(&p->head);
    slab_free(g_pipe_slab, p);
    --g_live_pipes;
}

// ---- Socket operations --------------------------------------------------------------------------

int32_t on_connect(int32_t status, uint32_t pending, void* user_data);
int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_header(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_body(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);

int32_t post_receive(HttpPipe* p, uint8_t* buffer, uint32_t length, bool fill, SocketTransferCallback callback)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    int32_t rc;
    if (p->one_shot != nullptr)
        rc = fill ? socket_proxy_recv_direct(p->socket, buffer, length, callback, p)
                  : socket_proxy_recv_some_direct(p->socket, buffer, length, callback, p);
    else
        rc = fill ? socket_proxy_recv(p->socket, buffer, length, callback, p)
                  : socket_proxy_recv_some(p->socket, buffer, length, callback, p);
    if (rc == 0)
        p->socket_busy = 1;
    return rc;
}

// Connects to the target: the redirect target when redirected, else the URL.
int32_t open_connection(HttpPipe* p)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    const UrlInfo* target = target_of(p);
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
    rc = socket_proxy_connect_host(s, target->host, static_cast<uint16_t>(target->port), on_connect, p);
    if (rc != 0) {
        close_socket(p);
        p->http_state = HTTP_STATE_IDLE;
        return rc;
    }
    p->socket_busy = 1;
    p->head.state = PIPE_STATE_CONNECTING;
    p->head.state_since = now_ms();
    p->http_state = HTTP_STATE_CONNECTING;
    return 0;
}

// Drops the connection and connects again for the assigned ranges.
void reconnect(HttpPipe* p)
{
    p->short_start_dropped = 0;
    close_socket(p);
    p->http_state = HTTP_STATE_IDLE;
    int32_t rc = open_connection(p);
    if (rc != 0)
        fail(p, rc);
}

// The first assigned range in pipe terms ({0, 0} when none).
Range first_assigned(HttpPipe* p)
{
    Range r{0, 0};
    data_pipe_first_assigned(&p->head, &r);
    return r;
}

// The first assigned range cut to the units one buffer receives.
Range cut_to_buffer(Range r)
{
    uint32_t limit = g_receive_ranges > 0 ? static_cast<uint32_t>(g_receive_ranges) : 1;
    if (r.count > limit)
        r.count = limit;
    return r;
}

// ---- Requests -----------------------------------------------------------------------------------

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
    if (strlen(path) >= HTTP_PATH_LIMIT)
        return HTTP_ERR_URL_TOO_LONG;
    return 0;
}

// The most a request asks for: a quarter of a second at the pipe's speed, in whole units.
uint64_t request_span(HttpPipe* p)
{
    uint32_t speed = 0;
    speed_counter_get(&p->speed_counter, &speed);
    uint64_t span = speed / kRequestSpanSpeedDivisor;
    span = span < kRequestSpanMin ? kRequestSpanMin : span > kRequestSpanMax ? kRequestSpanMax : span;
    return span / unit_size() * unit_size();
}

// Works out the byte span of the request for the first assigned range and builds its text.
int32_t prepare_request(HttpPipe* p)
{
    const UrlInfo* target = target_of(p);
    if (target == nullptr)
        return HTTP_ERR_INVALID_URL;
    Range first = first_assigned(p);
    if (first.count == 0)
        return HTTP_ERR_INVALID_RANGE;
    uint64_t unit = unit_size();
    uint64_t size = known_size(p);
    uint64_t start = first.first * unit;
    if (size != 0 && start >= size)
        return HTTP_ERR_INVALID_RANGE;
    // Bytes kept from a response that ended early are not asked again when they begin the range.
    Range cut = cut_to_buffer(first);
    uint32_t kept = 0;
    if (p->data_buffer != nullptr && p->current.first == cut.first && p->current.count == cut.count &&
        p->resource->range_support && p->held < range_get_length(&first, size))
        kept = p->held;
    else
        release_data_buffer(p);  // an empty range is never asked for
    uint64_t end = (static_cast<uint64_t>(first.first) + first.count) * unit;
    bool whole_unknown = first.first == 0 && first.count == RANGE_OPEN_COUNT;
    uint64_t most = request_span(p);
    // A download's first request of a file of unknown size asks a part from the start like any
    // other: the 206 tells the size and the connection goes on with the next part, where a request
    // for the whole file could only be stopped by closing it with megabytes on the way. (Through
    // the WAP gateway every request is bounded to its own span below.)
    p->first_part = whole_unknown && p->resource->range_support && p->one_shot == nullptr &&
                    p->resource->post == 0 && p->path_variant != URL_VARIANT_NONE_LEFT && !via_gateway();
    if ((!whole_unknown || p->first_part) && p->resource->range_support && end - start > most)
        end = start + most;  // at least a buffer: beyond what was kept
    bool open = (whole_unknown && !p->first_part) || (size != 0 && end >= size) || !p->resource->range_support;
    p->request_start = start + kept;
    p->request_end = open ? HTTP_OPEN_END : end;
    p->expected = range_get_length(&first, size);
    if (!open)
        p->expected = min_u64(p->expected, end - start);
    p->expected -= kept;
    if (via_gateway()) {
        int32_t units = kDefaultCmwapRange;
        (void)settings_get_int("system.max_cmwap_range",
                               &units);  // absent or refused: the default stays
        uint64_t span = static_cast<uint64_t>(units > 0 ? units : 1) * unit;
        if (p->request_end == HTTP_OPEN_END || p->request_end - start > span) {
            p->request_end = start + span;
            if (size != 0 && p->request_end > size)
                p->request_end = size;
        }
        p->expected = min_u64(p->expected, p->request_end - start);
    }
    p->received = 0;
    p->delivered = 0;
    p->current = cut;
    data_pipe_set_current_range(&p->head, &p->current);
    // What the request brings whether still wanted or not: up to its end, or up to a known file
    // end; the first request of a file of unknown size is stopped by closing the connection.
    uint64_t asked_end = p->request_end != HTTP_OPEN_END ? p->request_end : whole_unknown ? 0 : size;
    if (asked_end > start) {
        uint64_t units = min_u64(range_bytes_to_units(asked_end), RANGE_UNIT_LIMIT) - first.first;
        Range asked{first.first, static_cast<uint32_t>(units)};
        data_pipe_set_asked(&p->head, &asked);
    } else {
        data_pipe_set_asked(&p->head, nullptr);
    }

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

int32_t post_request(HttpPipe* p)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    int32_t rc = p->one_shot != nullptr
                     ? socket_proxy_send_direct(p->socket, reinterpret_cast<uint8_t*>(p->request), p->request_length, on_sent, p)
                     : socket_proxy_send(p->socket, reinterpret_cast<uint8_t*>(p->request), p->request_length, on_sent, p);
    if (rc != 0)
        return rc;
    p->socket_busy = 1;
    p->http_state = HTTP_STATE_REQUEST_SENT;
    p->head.last_data_time = now_ms();
    return 0;
}

// Sends the request for the first assigned range on the open connection.
int32_t send_request(HttpPipe* p)
{
    int32_t rc = prepare_request(p);
    if (rc != 0)
        return rc;
    p->new_request = 0;
    return post_request(p);
}

// ---- File size ----------------------------------------------------------------------------------

// Offers a size learned from a response. 0 accepted, 1 waiting for a busy owner (the resume step
// runs later), else the pipe has failed.
int32_t report_size(HttpPipe* p, uint64_t size, uint32_t resume)
{
    if (size == 0) {
        fail(p, HTTP_ERR_INVALID_CONTENT);
        return -1;
    }
    HttpResource* r = p->resource;
    uint64_t owner = data_pipe_get_file_size(&p->head);
    if (size != r->size_seen) {
        r->size_seen = size;
        if (r->origin) {
            if (size != owner) {
                if (html_for_file(p)) {
                    uint32_t pending = p->pending_length - p->pending_offset;
                    const uint8_t* bytes = nullptr;
                    uint32_t length = 0;
                    if (pending > kHtmlProbeMinimum) {
                        bytes = reinterpret_cast<const uint8_t*>(p->pending + p->pending_offset);
                        length = pending;
                    } else if (p->held > kHtmlProbeMinimum) {
                        bytes = p->data_buffer;
                        length = p->held;
                    }
                    if (bytes != nullptr && has_html_marker(bytes, length)) {
                        fail(p, HTTP_ERR_INVALID_CONTENT);
                        return -1;
                    }
                }
                if (size < kSmallSize && owner > kKnownLargeSize) {
                    fail(p, HTTP_ERR_INVALID_CONTENT);
                    return -1;
                }
                int32_t rc = data_pipe_set_file_size(&p->head, size);
                if (rc == kOwnerBusy) {
                    r->size_seen = 0;  // offered again when the owner is ready
                    p->size_wait = 1;
                    p->size_wait_value = size;
                    p->size_wait_resume = resume;
                    if (arm_timer(p, TIMER_SIZE_WAIT, kSizeWaitMs, &p->size_wait_timer) != 0) {
                        fail(p, HTTP_ERR_SIZE_WAIT_ABORTED);
                        return -1;
                    }
                    return 1;
                }
                if (rc != 0) {
                    fail(p, HTTP_ERR_INVALID_CONTENT);
                    return -1;
                }
            }
        } else if (size != owner) {
            fail(p, HTTP_ERR_INVALID_CONTENT);
            return -1;
        }
    }
    Range whole{0, static_cast<uint32_t>(min_u64(range_bytes_to_units(size), RANGE_UNIT_LIMIT))};
    data_pipe_clear_available(&p->head);
    int32_t listed = data_pipe_add_available(&p->head, &whole);
    if (listed != 0) {
        fail(p, listed);
        return -1;
    }
    if (size > p->request_start)
        p->expected = min_u64(p->expected, size - p->request_start);
    else
        p->expected = 0;
    return 0;
}

// A server that says the file is empty: the download is complete with zero bytes.
void complete_empty_file(HttpPipe* p)
{
    p->resource->size_seen = 0;
    int32_t rc = data_pipe_set_file_size(&p->head, 0);
    if (rc != 0) {
        fail(p, HTTP_ERR_INVALID_CONTENT);
        return;
    }
    data_pipe_clear_assigned(&p->head);
    data_pipe_clear_available(&p->head);
    p->expected = 0;
    p->current = Range{0, 0};
    p->http_state = HTTP_STATE_RANGES_DONE;
}

// ---- Status handling ----------------------------------------------------------------------------

void keep_pending_body(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    uint64_t length = resp->body_held;
    if (resp->has_length)
        length = min_u64(length, resp->content_length);
    if (length == 0)
        return;
    if (http_buffer_alloc(&p->pending) != 0)
        return;  // the bytes are lost: the request is cut short and re-asked later
    memcpy(p->pending, resp->body_start, length);
    size_t data = length;
    if (p->chunk != nullptr && http_chunk_decode(p->chunk, reinterpret_cast<uint8_t*>(p->pending), length, &data) != 0) {
        fail(p, HTTP_ERR_BAD_CHUNK);
        return;
    }
    p->pending_length = static_cast<uint32_t>(data);
    p->pending_offset = 0;
    speed_counter_add(&p->speed_counter, static_cast<uint32_t>(data));
}

// The answer is not taken: the pipe lets its ranges go and asks for new ones (given once the
// dispatcher has looked at the file anew), on a new connection.
void start_again(HttpPipe* p)
{
    http_response_reset(&p->response);
    release_buffers(p);
    close_socket(p);
    data_pipe_clear_assigned(&p->head);
    p->current = Range{0, 0};
    p->head.current = Range{0, 0};
    p->http_state = HTTP_STATE_RANGES_DONE;
    ask_for_ranges(p);
}

// An origin's answer told the file's whole size, other than the one known (a file that changed on
// the server): the owner takes it (the download starts over at that size) and the pipe starts
// again with new ranges.
void take_size_and_start_again(HttpPipe* p, uint64_t size)
{
    p->resource->size_seen = size;
    int32_t rc = data_pipe_set_file_size(&p->head, size);
    if (rc != 0)
        KV_TRACE(TRACE_HTTP, "%s: the size %llu was not taken: %s (%d)", target_of(p)->host,
                 static_cast<unsigned long long>(size), status_name(rc), rc);
    start_again(p);
}

// The origin's answer and its validator, which the task compares with the one its state file
// kept (the first answer of a run only): when the file changed on the server the download starts
// over. An answer that is then the whole new file where a part was asked for (If-Range did its
// work) is abandoned and the part asked again; a part of the new file goes on. True when the
// answer was abandoned.
bool changed_file_abandoned(HttpPipe* p)
{
    P2spTask* t = p->resource->origin ? p2sp_task_of(p) : nullptr;
    const char* text = nullptr;
    uint32_t length = 0;
    validator_of(&p->response, &text, &length);
    if (t == nullptr || length == 0 || !p2sp_task_origin_validator(t, text, length))
        return false;
    if (p->response.status != 200 || p->request_start == 0)
        return false;
    KV_TRACE(TRACE_HTTP, "%s: the file changed on the server; its parts are asked again", target_of(p)->host);
    if (p->response.has_length)
        take_size_and_start_again(p, p->response.content_length);
    else
        start_again(p);
    return true;
}

void handle_ok(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    HttpResource* r = p->resource;
    bool gateway = via_gateway();
    if (gateway && resp->wap_content) {
        // The gateway's own page: the same request once more, and only once.
        if (p->gateway_page_resent) {
            fail(p, HTTP_ERR_GATEWAY_PAGE);
            return;
        }
        p->gateway_page_resent = 1;
        http_response_reset(&p->response);
        int32_t rc = post_request(p);
        if (rc != 0)
            fail(p, rc);
        return;
    }
    if (p->one_shot != nullptr)
        (void)oneshot_http_attach_response(p->one_shot, resp);
    const UrlInfo* target = target_of(p);
    FileNameKind kind = data_pipe_file_kind(&p->head);
    // A one-shot caller takes whatever page the server answers.
    p->expect_not_html = p->one_shot == nullptr &&
                         (kind == FILE_NAME_KNOWN_EXTENSION ||
                          (kind == FILE_NAME_NONE && (target->known_extension || r->url.known_extension)));
    if (html_for_file(p)) {
        if (p->redirected) {
            handle_not_found(p);
            return;
        }
        if (resp->location != nullptr) {
            handle_redirect(p);
            return;
        }
    }

    if (changed_file_abandoned(p))
        return;

    UrlInfo* in_use = p->redirected ? r->redirect : &r->url;
    if (p->path_variant >= URL_VARIANT_DECODED && p->path_variant <= URL_VARIANT_BIG5_UTF8 &&
        in_use->path_variant == URL_VARIANT_NONE)
        in_use->path_variant = p->path_variant;
    if (resp->file_name != nullptr) {
        // Without memory for it the file keeps the name it has (from the URL or the caller).
        int32_t rc = http_resource_set_file_name(r, resp->file_name, resp->file_name_length);
        if (rc != 0)
            KV_TRACE(TRACE_HTTP, "%s: the server's file name was not kept: %s (%d)",
                     target_of(p)->host, status_name(rc), rc);
    }
    if (!resp->range_support) {
        r->range_support = 0;
        p->head.range_support = 0;
    }
    if (!resp->keep_alive)
        r->keep_alive = 0;

    if (resp->status == 206 && (!resp->has_range_first || resp->range_first != p->request_start)) {
        // This source cannot be trusted with ranges: no more ranged requests go to it, and pipes
        // that read it from the start go on (they are not this answer's fault).
        r->range_support = 0;
        p->head.range_support = 0;
        fail(p, HTTP_ERR_RANGE_MISMATCH);
        return;
    }
    if (resp->status == 200 && p->request_start != 0) {
        // The whole file where a part was asked for: this server ignores ranges.
        r->range_support = 0;
        p->head.range_support = 0;
        fail(p, HTTP_ERR_RANGE_IGNORED);
        return;
    }
    if (resp->status == 200 && p->request_end != HTTP_OPEN_END && p->request_start == 0) {
        // Asked for a part from the start and got the whole file: read on sequentially.
        r->range_support = 0;
        p->head.range_support = 0;
        p->request_end = HTTP_OPEN_END;
        p->expected = HTTP_OPEN_END;
    }
    if (resp->chunked) {
        r->chunked_seen = 1;
        if (p->chunk == nullptr) {
            void* c = nullptr;
            if (pool_alloc(sizeof(HttpChunkState), &c) != 0) {
                fail(p, OUT_OF_MEMORY);
                return;
            }
            p->chunk = static_cast<HttpChunkState*>(c);
        }
        http_chunk_reset(p->chunk);
    }
    keep_pending_body(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;

    uint64_t owner = data_pipe_get_file_size(&p->head);
    if (resp->has_length) {
        if (resp->content_length == 0) {
            if (p->request_start == 0 && !resp->has_total && owner == 0 && r->size_seen == 0 && resp->status == 200 &&
                r->origin) {
                complete_empty_file(p);
                return;
            }
            fail(p, HTTP_ERR_INVALID_CONTENT);
            return;
        }
        if (p->request_start != 0) {
            uint64_t size = resp->has_total ? resp->total_size : owner != 0 ? owner : r->size_seen;
            if (size != 0 && size > p->request_start) {
                uint64_t left = size - p->request_start;
                if (resp->content_length > left) {
                    r->range_support = 0;
                    p->head.range_support = 0;
                    fail(p, HTTP_ERR_RANGE_IGNORED);
                    return;
                }
                if (left >= p->expected && resp->content_length < p->expected) {
                    fail(p, HTTP_ERR_INVALID_CONTENT);
                    return;
                }
            }
        } else if (!resp->has_total && (p->request_end == HTTP_OPEN_END || owner == 0)) {
            p->expected = min_u64(p->expected, resp->content_length);
            int32_t rc = report_size(p, resp->content_length, RESUME_BODY);
            if (rc != 0)
                return;
        }
        p->expected = min_u64(p->expected, resp->content_length);
    }
    if (resp->has_total) {
        if (resp->total_size == 0) {
            fail(p, HTTP_ERR_INVALID_CONTENT);
            return;
        }
        if (resp->total_size != owner) {
            int32_t rc = report_size(p, resp->total_size, RESUME_BODY);
            if (rc != 0)
                return;
        }
    }
    start_body(p);
}

void handle_redirect(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    HttpResource* r = p->resource;
    if (resp->location == nullptr) {
        fail(p, HTTP_ERR_BAD_REDIRECT);
        return;
    }
    if (++p->redirects_in_row > HTTP_REDIRECT_LIMIT) {
        fail(p, HTTP_ERR_TOO_MANY_REDIRECTS);
        return;
    }
    const char* answering_host = target_of(p)->host;
    char host[URL_HOST_SIZE];
    memcpy(host, answering_host, sizeof host);
    int32_t rc = http_resource_resolve_redirect(r, resp->location, resp->location_length);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    KV_TRACE(TRACE_HTTP, "%s: status %u, redirect %u of at most %u to %s:%u%s", host, resp->status,
             p->redirects_in_row, HTTP_REDIRECT_LIMIT, r->redirect->host, r->redirect->port,
             r->redirect->path);
    if (r->redirect->type == URL_TYPE_FTP) {
        // An ftp source is the task's to add (as its origin when this was the origin); the HTTP
        // one is done with.
        DownloadTask* task = data_pipe_owner_task(&p->head);
        char target[URL_TEXT_SIZE] = {};
        if (task != nullptr && resp->location_length < sizeof target) {
            memcpy(target, resp->location, resp->location_length);
            TaskOwner owner{task, data_pipe_file_index(&p->head)};
            const char* referer = http_resource_referer(r);
            int32_t rc = dt_add_redirected_resource(&owner, target, resp->location_length, referer,
                                                    referer != nullptr ? static_cast<uint32_t>(strlen(referer)) : 0,
                                                    r->origin, 0);
            if (rc != 0)
                KV_TRACE(TRACE_HTTP, "pipe: the ftp source of a redirect was not taken: %s (%d)", status_name(rc), rc);
        }
        fail(p, HTTP_ERR_REDIRECT_TO_FTP);
        return;
    }
    if (resp->cookie != nullptr) {
        // Without memory for it the redirect's target is asked without the cookie.
        int32_t rc = http_resource_take_set_cookie(r, resp->cookie, resp->cookie_length, host);
        if (rc != 0)
            KV_TRACE(TRACE_HTTP, "%s: the redirect's cookie was not kept: %s (%d)", host,
                     status_name(rc), rc);
    }
    http_response_reset(&p->response);
    release_buffers(p);
    p->redirected = 1;
    reconnect(p);
}

void handle_not_found(HttpPipe* p)
{
    http_response_reset(&p->response);
    release_buffers(p);
    p->redirected = 0;
    const UrlInfo* url = &p->resource->url;
    bool plain = url->folder_code_type == URL_CODE_ASCII && url->file_name_code_type == URL_CODE_ASCII;
    if (plain || url->path_variant != URL_VARIANT_NONE || p->path_variant == URL_VARIANT_NONE_LEFT) {
        fail(p, HTTP_ERR_NOT_FOUND);
        return;
    }
    p->next_variant = 1;
    reconnect(p);
}

void handle_status(HttpPipe* p)
{
    uint32_t status = p->response.status;
    if (status != 403)
        g_gateway_403 = 0;
    bool gateway_page = (status == 200 || status == 206) && p->response.wap_content && via_gateway();
    if (!gateway_page && p->gateway_page_resent) {
        // The request resent after a gateway page was answered by the server itself.
        p->gateway_page_resent = 0;
        p->gateway_resend_done = 1;
    }
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307;
    if (!redirect)
        p->redirects_in_row = 0;
    switch (status) {
    case 200:
    case 206:
        handle_ok(p);
        return;
    case 301:
    case 302:
    case 303:
    case 307:
        handle_redirect(p);
        return;
    case 304:
        fail(p, HTTP_ERR_NOT_MODIFIED);
        return;
    case 407:
        fail(p, HTTP_ERR_PROXY_AUTH);
        return;
    case 416:
        if (p->first_part) {
            // Not even the first part of a file of unknown size: an empty file (or a server that
            // cannot take this range); the whole file is asked without a range.
            p->resource->range_support = 0;
            p->head.range_support = 0;
            reconnect(p);
            return;
        }
        // The origin's file is shorter than the part asked: its size, when the answer gives one
        // that differs, starts the download over (a file that shrank on the server).
        if (p->resource->origin && p->response.has_total && p->response.total_size != 0 &&
            p->response.total_size != known_size(p) && p->one_shot == nullptr) {
            take_size_and_start_again(p, p->response.total_size);
            return;
        }
        fail(p, HTTP_ERR_RANGE_NOT_SATISFIABLE);
        return;
    case 502:
    case 503:
        fail(p, HTTP_ERR_SERVER_BUSY);
        return;
    case 400:
    case 404:
        handle_not_found(p);
        return;
    case 403:
        if (via_gateway() && p->response.wap_content && ++g_gateway_403 >= HTTP_GATEWAY_403_LIMIT) {
            g_gateway_403 = 0;
            asyn_set_critical_error(HTTP_CRITICAL_GATEWAY_403);
        }
        fail(p, 403);
        return;
    default:
        fail(p, static_cast<int32_t>(status));
        return;
    }
}

// ---- Body ---------------------------------------------------------------------------------------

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
    return p->end_of_stream && !p->broken && p->chunk == nullptr && !body_length_known(p);
}

// While the server hub has not been heard, a first piece of the origin's file shorter than a
// unit is not taken (the hub may yet give the size): the buffer is dropped, the range stays
// assigned and the response is abandoned (after_delivery).
bool short_start_held_back(HttpPipe* p, uint32_t bytes, uint64_t unit)
{
    if (!p->resource->origin || p->current.first != 0 || bytes >= unit)
        return false;
    P2spTask* t = p2sp_task_of(p);
    if (t == nullptr || p2sp_task_is_shub_query_done(t))
        return false;
    void* unused = p->data_buffer;
    data_pipe_free_buffer(&p->head, p->buffer_size, &unused);
    p->data_buffer = nullptr;
    p->held = 0;
    p->short_start_dropped = 1;
    return true;
}

// Delivers the buffer: whole units, and a partial last unit only where the data really ends
// (a full buffer, the end of the file or of a body without length). The rest is asked again.
void deliver(HttpPipe* p)
{
    if (p->data_buffer == nullptr)
        return;
    if (!p->html_checked && html_for_file(p) && p->held > 0) {
        p->html_checked = 1;
        if (has_html_marker(p->data_buffer, p->held)) {
            fail(p, HTTP_ERR_INVALID_CONTENT);
            return;
        }
    }
    p->html_checked = 1;
    uint64_t unit = unit_size();
    uint64_t start = static_cast<uint64_t>(p->current.first) * unit;
    uint64_t size = known_size(p);
    bool data_ends_here = p->held == p->fill_target || body_complete(p) || (size != 0 && start + p->held >= size);
    uint64_t units = data_ends_here ? (p->held + unit - 1) / unit : p->held / unit;
    uint32_t bytes = data_ends_here ? p->held : static_cast<uint32_t>(units * unit);
    if (units == 0) {
        void* unused = p->data_buffer;
        data_pipe_free_buffer(&p->head, p->buffer_size, &unused);
        p->data_buffer = nullptr;
        p->held = 0;
        return;
    }
    if (short_start_held_back(p, bytes, unit))
        return;
    Range range{p->current.first, static_cast<uint32_t>(units)};
    void* buffer = p->data_buffer;
    int32_t rc = data_pipe_put_data(&p->head, &range, &buffer, bytes, p->buffer_size, &p->resource->head);
    if (buffer != nullptr)
        data_pipe_free_buffer(&p->head, p->buffer_size, &buffer);
    p->data_buffer = nullptr;
    p->held = 0;
    // Short of a node the delivered units stay assigned: asked for again at worst, and the owner
    // keeps what it has.
    (void)data_pipe_remove_assigned(&p->head, &range);
    // The dispatcher reads the head's current range as what the pipe is still receiving.
    p->current = Range{0, 0};
    p->head.current = Range{0, 0};
    p->delivered += bytes;
    p->closes_without_data = 0;
    if (body_complete(p))
        data_pipe_set_asked(&p->head, nullptr);
    if (rc != 0)
        fail(p, rc);
}

// Once the file is known to be shorter than what was assigned (a file that shrank on the server),
// ranges that begin at or past its end are no longer the pipe's (one that reaches past it is asked
// up to the end anyway). False when the pipe has failed (short of a node).
bool clip_to_size(HttpPipe* p)
{
    uint64_t size = known_size(p);
    uint64_t units = size != 0 ? range_bytes_to_units(size) : RANGE_UNIT_LIMIT;
    if (units >= RANGE_UNIT_LIMIT || first_assigned(p).first < units)
        return true;
    int32_t rc = data_pipe_remove_past(&p->head, size);
    if (rc != 0)
        fail(p, rc);
    return rc == 0;
}

// The range being received stays the pipe's until it has come. A dispatch pass leaves a working
// pipe its current range and may empty the rest of its assigned list, so when an answer ends
// before the current range has come, the range goes back to the list the next request is built
// from (with a kept buffer, that request starts where the kept bytes end). Only such a range: a
// current range whose answer was complete, or one the dispatcher took away (cancel flag), is
// never asked again here, or a block that failed its check would go back to the source that
// sent it. True when the pipe has ranges to ask for.
bool has_ranges_left(HttpPipe* p)
{
    if (p->resume_current && p->head.cancel_flag == 0 && p->current.count != 0 &&
        data_pipe_assigned_count(&p->head) == 0) {
        KV_TRACE(TRACE_HTTP, "%s: units %u+%u still being received go on after the answer ended", target_of(p)->host,
                 p->current.first, p->current.count);
        Range current = p->current;
        if (data_pipe_add_assigned(&p->head, &current) != 0)
            return false;
    }
    return clip_to_size(p) && data_pipe_assigned_count(&p->head) > 0;
}

// A response that ended early: where the source serves ranges, the unfinished buffer is kept
// whole and the next request asks from the byte where its bytes end, so no byte that came is
// fetched twice and a server that cuts every answer short still delivers the file; elsewhere the
// whole units are delivered and the rest is asked again.
void keep_or_deliver(HttpPipe* p)
{
    uint64_t size = known_size(p);
    uint64_t start = static_cast<uint64_t>(p->current.first) * unit_size();
    // Bytes that reach the file's end are the end of the data: delivered, never asked for again.
    bool keep = p->resource->range_support && p->chunk == nullptr && p->data_buffer != nullptr && p->held > 0 &&
                p->held < p->fill_target && !body_complete(p) && (size == 0 || start + p->held < size);
    if (!keep) {
        deliver(p);
        return;
    }
    KV_TRACE(TRACE_HTTP, "%s: answer ended at byte %llu with %u bytes of unit %u kept; asking again from there",
             target_of(p)->host, static_cast<unsigned long long>(position_of(p)), p->held, p->current.first);
}

// Takes a data buffer for the current range (or waits for one), moves pending body bytes into
// it, then delivers or receives more.
void start_body(HttpPipe* p)
{
    if (p->size_wait || p->http_state == HTTP_STATE_FAILED)
        return;
    p->http_state = HTTP_STATE_RECEIVING;
    if (p->expected == 0 && !chunked_done(p)) {
        after_delivery(p);
        return;
    }
    if (p->data_buffer == nullptr) {
        uint64_t size = known_size(p);
        uint64_t target = range_get_length(&p->current, size);
        target = min_u64(target, p->expected - p->received);
        if (target == 0) {
            after_delivery(p);
            return;
        }
        uint32_t want = static_cast<uint32_t>(min_u64(target, UINT32_MAX));
        void* buffer = nullptr;
        uint32_t got = want;
        if (data_pipe_alloc_buffer(&p->head, &got, &buffer) != 0 || buffer == nullptr) {
            if (pipe_wait_for_buffer(&p->steps) != 0)
                fail(p, HTTP_ERR_NO_BUFFER);
            return;
        }
        p->data_buffer = static_cast<uint8_t*>(buffer);
        p->buffer_size = got;
        p->fill_target = want < got ? want : got;
        p->held = 0;
    }
    uint32_t pending = p->pending_length - p->pending_offset;
    if (pending > 0) {
        uint32_t n = pending < p->fill_target - p->held ? pending : p->fill_target - p->held;
        memcpy(p->data_buffer + p->held, p->pending + p->pending_offset, n);
        p->held += n;
        p->received += n;
        p->pending_offset += n;
        if (p->pending_offset == p->pending_length)
            http_buffer_free(&p->pending);
    }
    if (p->held == p->fill_target || body_complete(p) || p->end_of_stream) {
        receive_body(p);  // no receive: deliver at once
        return;
    }
    uint32_t room = p->fill_target - p->held;
    uint32_t chunk = speed_limit_get_recv_chunk();
    uint32_t want = room < chunk ? room : chunk;
    if (p->chunk == nullptr)
        want = static_cast<uint32_t>(min_u64(want, p->expected - p->received));
    // Every receive takes what arrives: the socket layer ends one that sees no byte for its
    // receive time-out, so a server that goes silent with the connection open is noticed (a
    // receive that waits for the whole amount would wait ten minutes however the data trickles).
    int32_t rc = post_receive(p, p->data_buffer + p->held, want, false, on_body);
    if (rc != 0)
        fail(p, rc);
}

// After bytes arrived (or without a receive): deliver when the buffer or body is done; end of
// stream handling; else receive more.
void receive_body(HttpPipe* p)
{
    bool complete = body_complete(p);
    if (p->held == p->fill_target || complete) {
        deliver(p);
        if (p->http_state != HTTP_STATE_FAILED)
            after_delivery(p);
        return;
    }
    if (!p->end_of_stream) {
        start_body(p);
        return;
    }
    // The server closed before the body was complete: keep what came, ask for the rest.
    keep_or_deliver(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    close_socket(p);
    if (p->chunk != nullptr) {
        fail(p, HTTP_ERR_BAD_CHUNK);
        return;
    }
    if (p->one_shot != nullptr) {
        // A one-shot request is never asked again (a POST must not be sent twice).
        fail(p, SOCKET_CLOSED);
        return;
    }
    p->resume_current = 1;
    if (!has_ranges_left(p)) {
        fail(p, HTTP_ERR_NO_RANGE);
        return;
    }
    if (p->received == 0 && ++p->closes_without_data >= kClosesWithoutData) {
        // An answer whose length was announced ends where the last one ended: the server will
        // not send the rest.
        fail(p, body_length_known(p) ? int32_t{HTTP_ERR_ENDS_EARLY} : int32_t{SOCKET_CLOSED});
        return;
    }
    p->http_state = HTTP_STATE_REQUEST_DONE;
    reconnect(p);
}

// A receive failed (reset, time-out, a broken TLS stream): nothing says where the body ends, so
// what came is kept and the rest is asked again on a new connection where ranges allow.
void connection_broken(HttpPipe* p, int32_t status)
{
    p->end_of_stream = 1;
    p->broken = 1;
    keep_or_deliver(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    close_socket(p);
    p->resume_current = 1;
    bool can_resume = p->resource->range_support && p->chunk == nullptr && has_ranges_left(p) &&
                      p->one_shot == nullptr;
    if (!can_resume || (p->received == 0 && ++p->closes_without_data >= kClosesWithoutData)) {
        fail(p, socket_error(status));
        return;
    }
    p->http_state = HTTP_STATE_REQUEST_DONE;
    reconnect(p);
}

// Asks the owner for ranges, telling it first whether the source still serves ranges.
void ask_for_ranges(HttpPipe* p)
{
    if (!p->resource->range_support)
        p->head.range_support = 0;
    // A request the owner refuses leaves the pipe to the dispatcher's next pass.
    (void)data_pipe_request_ranges(&p->head);
}

// Ends the request: the file size from a body without length, then waiting for ranges.
void finish_unknown_length(HttpPipe* p)
{
    p->http_state = HTTP_STATE_RANGES_DONE;
    if (!p->size_wait)
        ask_for_ranges(p);
}

// What follows a delivery: the same response goes on, a new request is sent, the response is
// abandoned, or the pipe waits for ranges.
void after_delivery(HttpPipe* p)
{
    if (p->short_start_dropped) {
        // The range is asked again on a new connection, after the reconnect wait.
        p->short_start_dropped = 0;
        http_response_reset(&p->response);
        release_buffers(p);
        close_socket(p);
        p->http_state = HTTP_STATE_RECONNECT_WAIT;
        int32_t rc = arm_timer(p, TIMER_RECONNECT, kReconnectWaitMs, &p->reconnect_timer);
        if (rc != 0)
            fail(p, rc);
        return;
    }
    uint64_t position = position_of(p);
    bool complete = body_complete(p);
    if (complete && p->request_start == 0 && (p->end_of_stream || chunked_done(p)) && !p->response.has_length &&
        !p->response.has_total) {
        if (p->end_of_stream)
            close_socket(p);
        int32_t rc = report_size(p, position, RESUME_END);
        if (rc < 0)
            return;
        if (rc == 0)
            origin_size_accepted(p);
        data_pipe_clear_assigned(&p->head);
        finish_unknown_length(p);
        return;
    }
    if (p->end_of_stream)
        close_socket(p);

    if (!clip_to_size(p))
        return;
    Range next = first_assigned(p);
    uint64_t unit = unit_size();
    uint64_t size = known_size(p);
    if (next.count == 0) {
        p->http_state = HTTP_STATE_RANGES_DONE;
        if (!complete || (size != 0 && size > position && p->request_end == HTTP_OPEN_END))
            close_socket(p);  // the rest of this response is not wanted
        else if (!p->resource->keep_alive || !p->response.keep_alive)
            close_socket(p);  // the next request goes out on a new connection
        if (!p->size_wait)
            ask_for_ranges(p);
        return;
    }
    uint64_t next_start = static_cast<uint64_t>(next.first) * unit;
    if (size != 0 && next_start >= size) {
        fail(p, HTTP_ERR_INVALID_RANGE);
        return;
    }
    Range cut = cut_to_buffer(next);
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
    if (!complete && p->connected && next_start == position && within) {
        p->current = cut;
        data_pipe_set_current_range(&p->head, &p->current);
        start_body(p);
    } else if (complete && p->connected && (p->request_end == HTTP_OPEN_END ? size != 0 && position >= size : position == p->request_end)) {
        if (!p->resource->range_support) {
            fail(p, HTTP_ERR_RANGE_IGNORED);
            return;
        }
        p->http_state = HTTP_STATE_REQUEST_DONE;
        if (p->resource->keep_alive && p->response.keep_alive) {
            http_response_reset(&p->response);
            int32_t rc = send_request(p);
            if (rc != 0)
                fail(p, rc);
        } else {
            reconnect(p);
        }
    } else {
        // The next range does not continue this response.
        p->http_state = HTTP_STATE_ABANDONED;
        if (!p->resource->range_support) {
            Range widened{0, static_cast<uint32_t>(min_u64(static_cast<uint64_t>(next.first) + next.count, RANGE_UNIT_LIMIT))};
            data_pipe_clear_assigned(&p->head);
            int32_t listed = data_pipe_add_assigned(&p->head, &widened);
            if (listed != 0) {
                fail(p, listed);
                return;
            }
        }
        http_response_reset(&p->response);
        release_buffers(p);
        reconnect(p);
    }
    if (ask_more && p->http_state != HTTP_STATE_FAILED)
        ask_for_ranges(p);
}

// ---- Failing ------------------------------------------------------------------------------------

void fail(HttpPipe* p, int32_t error)
{
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    const UrlInfo* target = target_of(p);
    KV_TRACE(TRACE_HTTP, "%s:%u%s: pipe failed in state %d with %d %s (bytes %llu-, %llu of %llu received)",
             target != nullptr ? target->host : "?", target != nullptr ? target->port : 0u,
             target != nullptr ? target->path : "", p->http_state, error, status_name(error),
             static_cast<unsigned long long>(p->request_start), static_cast<unsigned long long>(p->received),
             static_cast<unsigned long long>(p->expected));
    // The whole units of a buffer being filled (or kept from an answer that ended early) are not
    // thrown away with the pipe; a page that is not the file never was the file's.
    if (p->data_buffer != nullptr && p->held > 0 && error != HTTP_ERR_INVALID_CONTENT)
        deliver(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    p->last_error = error;
    p->resource->head.last_error = static_cast<uint32_t>(error);
    if (error == HTTP_ERR_INVALID_CONTENT || error == HTTP_ERR_REDIRECT_TO_FTP)
        p->resource->head.state = RESOURCE_STATE_DISCARDED;
    p->head.state = PIPE_STATE_FAILED;
    p->http_state = HTTP_STATE_FAILED;
    data_pipe_set_asked(&p->head, nullptr);
    if (p->socket_busy && p->socket != VZ_INVALID_SOCKET)
        socket_proxy_cancel(p->socket, ASYN_CLASS_STREAM);
    data_pipe_origin_failing(&p->head, p->resource->origin != 0);
}

// ---- Callbacks ----------------------------------------------------------------------------------

// Common start of every socket callback: false when the pipe is closing or failed.
bool socket_callback_begins(HttpPipe* p)
{
    p->socket_busy = 0;
    return pipe_callback_begins(&p->steps);
}

void connected_step(HttpPipe* p, int32_t status)
{
    if (status != 0) {
        close_socket(p);
        if (p->connect_attempts < p->attempt_limit) {
            ++p->connect_attempts;
            p->http_state = HTTP_STATE_RECONNECT_WAIT;
            if (arm_timer(p, TIMER_RECONNECT, kReconnectWaitMs, &p->reconnect_timer) != 0)
                fail(p, socket_error(status));
            return;
        }
        fail(p, socket_error(status));
        return;
    }
    p->connected = 1;
    p->head.state = PIPE_STATE_WORKING;
    p->head.state_since = now_ms();
    p->http_state = HTTP_STATE_CONNECTED;
    if (p->redirected)
        ++p->resource->redirected_connections;
    if (!data_pipe_has_available(&p->head)) {
        Range whole{0, RANGE_OPEN_COUNT};
        int32_t listed = data_pipe_add_available(&p->head, &whole);
        if (listed != 0) {
            fail(p, listed);
            return;
        }
    }
    if (has_ranges_left(p)) {
        int32_t rc = send_request(p);
        if (rc != 0)
            fail(p, rc);
    } else {
        ask_for_ranges(p);
    }
}

void sent_step(HttpPipe* p, int32_t status)
{
    if (status != 0) {
        if (p->connected && has_ranges_left(p) && ++p->closes_without_data < kClosesWithoutData) {
            reconnect(p);
            return;
        }
        fail(p, socket_error(status));
        return;
    }
    p->head.last_data_time = now_ms();
    p->http_state = HTTP_STATE_RECEIVING;
    p->resume_current = 0;  // the request went out
    http_response_reset(&p->response);
    release_response_buffers(p);  // a data buffer kept from an earlier response goes on filling
    p->received = 0;
    p->header_parsed = 0;
    p->end_of_stream = 0;
    p->broken = 0;
    p->html_checked = 0;
    int32_t rc = http_response_take_buffer(&p->response);
    if (rc == 0)
        rc = post_receive(p, reinterpret_cast<uint8_t*>(p->response.header_buffer), p->response.capacity - 1, false,
                          on_header);
    if (rc != 0)
        fail(p, rc);
}

void header_step(HttpPipe* p, int32_t status, uint32_t bytes)
{
    HttpResponse* resp = &p->response;
    if (status != 0 && (status != SOCKET_CLOSED || bytes == 0)) {
        bool no_answer = resp->held == 0 && bytes == 0 && p->one_shot == nullptr;
        // A connection that carried an earlier answer may have been closed by the server in
        // between: ask again on a new one, once.
        bool closed = (status == SOCKET_CLOSED || status == VZ_WSAECONNRESET) &&
                      p->closes_without_data + 1 < kClosesWithoutData;
        // A server that answers one request per connection and keeps it open in silence: the
        // later requests go out on new connections.
        bool silent = status == ASYN_STATUS_TIMEOUT && p->answered;
        if (no_answer && (closed || silent)) {
            if (closed) {
                ++p->closes_without_data;
            } else {
                const UrlInfo* target = target_of(p);
                KV_TRACE(TRACE_HTTP, "%s:%u%s: no answer on a reused connection; new connections from now on",
                         target != nullptr ? target->host : "?", target != nullptr ? target->port : 0u,
                         target != nullptr ? target->path : "");
                p->resource->keep_alive = 0;
            }
            p->resume_current = 1;  // nothing of the request came: its range is still owed
            (void)has_ranges_left(p);
            p->http_state = HTTP_STATE_ABANDONED;
            reconnect(p);
            return;
        }
        fail(p, socket_error(status));
        return;
    }
    if (status == SOCKET_CLOSED)
        p->end_of_stream = 1;
    resp->held += bytes;
    p->total_bytes += bytes;
    p->head.last_data_time = now_ms();
    int32_t rc = http_parse_response_header(resp);
    if (rc == HTTP_ERR_HEADER_INCOMPLETE) {
        if (p->end_of_stream) {
            fail(p, SOCKET_CLOSED);
            return;
        }
        http_collect_header(resp);
        if (resp->held >= resp->capacity - 1) {
            fail(p, HTTP_ERR_PROTOCOL);
            return;
        }
        rc = post_receive(p, reinterpret_cast<uint8_t*>(resp->header_buffer + resp->held),
                          resp->capacity - resp->held - 1, false, on_header);
        if (rc != 0)
            fail(p, rc);
        return;
    }
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    p->header_parsed = 1;
    p->answered = 1;
    handle_status(p);
}

void body_step(HttpPipe* p, int32_t status, uint32_t bytes)
{
    if (status != 0 && status != SOCKET_CLOSED) {
        connection_broken(p, status);
        return;
    }
    if (bytes > 0) {
        p->closes_without_data = 0;
        size_t data = bytes;
        if (p->chunk != nullptr && http_chunk_decode(p->chunk, p->data_buffer + p->held, bytes, &data) != 0) {
            fail(p, HTTP_ERR_BAD_CHUNK);
            return;
        }
        p->held += static_cast<uint32_t>(data);
        p->received += data;
        p->total_bytes += bytes;
        speed_counter_add(&p->speed_counter, static_cast<uint32_t>(data));
        p->head.last_data_time = now_ms();
    }
    if (status == SOCKET_CLOSED)
        p->end_of_stream = 1;
    receive_body(p);
}

int32_t on_connect(int32_t status, uint32_t pending, void* user_data)
{
    auto* p = static_cast<HttpPipe*>(user_data);
    if (socket_callback_begins(p))
        pipe_run_step(&p->steps, [&] { connected_step(p, status); });
    return 0;
}

int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    auto* p = static_cast<HttpPipe*>(user_data);
    if (socket_callback_begins(p))
        pipe_run_step(&p->steps, [&] { sent_step(p, status); });
    return 0;
}

int32_t on_header(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    auto* p = static_cast<HttpPipe*>(user_data);
    if (socket_callback_begins(p))
        pipe_run_step(&p->steps, [&] { header_step(p, status, bytes); });
    return 0;
}

int32_t on_body(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    auto* p = static_cast<HttpPipe*>(user_data);
    if (socket_callback_begins(p))
        pipe_run_step(&p->steps, [&] { body_step(p, status, bytes); });
    return 0;
}

void timer_step(HttpPipe* p, uintptr_t kind)
{
    switch (kind) {
    case TIMER_RECONNECT: {
        int32_t rc = open_connection(p);
        if (rc != 0)
            fail(p, rc);
        break;
    }
    case TIMER_SIZE_WAIT: {
        p->size_wait = 0;
        int32_t rc = report_size(p, p->size_wait_value, p->size_wait_resume);
        if (rc != 0)
            break;
        if (p->size_wait_resume == RESUME_BODY) {
            start_body(p);
        } else {
            origin_size_accepted(p);
            finish_unknown_length(p);
        }
        break;
    }
    default:
        break;
    }
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id)
{
    auto* p = reinterpret_cast<HttpPipe*>(request->handle);
    uintptr_t kind = request->user_data;
    if (kind == TIMER_RECONNECT)
        p->reconnect_timer = 0;
    else if (kind == TIMER_SIZE_WAIT)
        p->size_wait_timer = 0;
    if (p->steps.closing) {
        finish_close_if_done(p);
        return 0;
    }
    if (status != ASYN_STATUS_CANCELLED && p->http_state != HTTP_STATE_FAILED)
        pipe_run_step(&p->steps, [&] { timer_step(p, kind); });
    return 0;
}

// The assigned list becomes the range; the request goes out now when the pipe can send it.
void change_ranges_step(HttpPipe* p, Range range)
{
    Range r = range;
    uint64_t end_unit = min_u64(static_cast<uint64_t>(r.first) + r.count, RANGE_UNIT_LIMIT);
    if (!p->resource->range_support) {
        p->head.range_support = 0;
        // Without ranges a request can only start at the file start, or go on where the current
        // response is: a range that reaches past the unit being received continues this response
        // from there (one that starts before it too: restarting from byte 0 each time the
        // dispatcher hands out the whole file would never get past what one pass lets it read).
        uint64_t unit = unit_size();
        bool receiving = p->http_state == HTTP_STATE_RECEIVING && p->current.count != 0;
        uint32_t current_unit = receiving ? p->current.first : 0;
        bool goes_on = receiving && end_unit > current_unit &&
                       (p->request_end == HTTP_OPEN_END || static_cast<uint64_t>(r.first) * unit < p->request_end);
        uint32_t from = goes_on ? current_unit : 0;
        r = Range{from, static_cast<uint32_t>(end_unit - from)};
    }
    data_pipe_clear_assigned(&p->head);
    int32_t listed = data_pipe_add_assigned(&p->head, &r);
    if (listed == 0 && p->resource->range_support && p->data_buffer != nullptr && p->held > 0) {
        // The buffer being filled (or kept from a response that ended early) stays wanted.
        Range filling = p->current;
        listed = data_pipe_add_assigned(&p->head, &filling);
    }
    if (listed != 0) {
        fail(p, listed);
        return;
    }
    p->new_request = 1;
    if (p->head.buffer_wait || p->size_wait)
        return;
    int32_t rc = 0;
    if (p->connected && !p->socket_busy &&
        (p->http_state == HTTP_STATE_CONNECTED || p->http_state == HTTP_STATE_RANGES_DONE)) {
        http_response_reset(&p->response);
        rc = send_request(p);
    } else if (!p->connected && !p->socket_busy &&
               (p->http_state == HTTP_STATE_IDLE || p->http_state == HTTP_STATE_RANGES_DONE ||
                p->http_state == HTTP_STATE_REQUEST_DONE) &&
               (p->head.state == PIPE_STATE_NEW || p->head.state == PIPE_STATE_WORKING)) {
        rc = open_connection(p);
    }
    if (rc != 0)
        fail(p, rc);
}

void destroy_resource(Resource* resource)
{
    auto* r = reinterpret_cast<HttpResource*>(resource);
    http_resource_destroy(&r);
}

bool serves_ranges(const Resource* resource)
{
    return http_resource_range_support(reinterpret_cast<const HttpResource*>(resource)) != 0;
}

// Only names with a known extension: a name without one is left to the owner's own rules.
bool guess_file_name(const Resource* resource, char* buffer, size_t size)
{
    return http_resource_guess_file_name(reinterpret_cast<const HttpResource*>(resource), buffer,
                                         size, false);
}

bool step_failed(const DataPipe* pipe)
{
    return reinterpret_cast<const HttpPipe*>(pipe)->http_state == HTTP_STATE_FAILED;
}

void step_finish_close(DataPipe* pipe)
{
    finish_close_if_done(reinterpret_cast<HttpPipe*>(pipe));
}

void step_buffer_ready(DataPipe* pipe)
{
    start_body(reinterpret_cast<HttpPipe*>(pipe));
}

const PipeStepOps kHttpStepOps = {
    step_failed,        // failed: the pipe's HTTP state says so
    step_finish_close,  // finish_close: freed once no operation or timer is outstanding
    step_buffer_ready,  // buffer_ready: the body goes on into a new buffer
};

const PipeKindOps kHttpPipeOps = {
    http_pipe_change_ranges,  // change_ranges
    http_pipe_update_speed,   // update_speed
    http_pipe_close,          // close
    http_pipe_create,         // create
    http_pipe_open,           // open
    nullptr,                  // cancel: a new assignment replaces the request anyway
};

const ResourceKindOps kHttpResourceOps = {
    destroy_resource,  // destroy
    serves_ranges,     // serves_ranges
    guess_file_name,   // guess_file_name
    nullptr,           // level: servers have none
};

}  // namespace

// ---- Module -------------------------------------------------------------------------------------

int32_t http_pipe_module_init()
{
    g_receive_ranges = kDefaultReceiveRanges;
    int32_t rc = settings_get_int("http_data_pipe.receive_ranges_number", &g_receive_ranges);
    if (rc != 0)
        return rc;
    if (g_receive_ranges < 1)
        return INVALID_ARGUMENT;
    if ((rc = http_resource_module_init()) != 0)
        return rc;
    if (g_pipe_slab == nullptr && (rc = slab_create(sizeof(HttpPipe), kPipeSlab, &g_pipe_slab)) != 0) {
        http_resource_module_uninit();
        return rc;
    }
    if ((rc = http_buffer_pool_create()) != 0) {
        http_pipe_module_uninit();
        return rc;
    }
    if ((rc = pipe_kind_register(PIPE_KIND_HTTP, &kHttpPipeOps)) != 0 ||
        (rc = resource_kind_register(RESOURCE_KIND_HTTP, &kHttpResourceOps)) != 0) {
        http_pipe_module_uninit();
        return rc;
    }
    g_gateway_403 = 0;
    return 0;
}

int32_t http_pipe_module_uninit()
{
    // Kinds the tables have: always taken.
    (void)pipe_kind_register(PIPE_KIND_HTTP, nullptr);
    (void)resource_kind_register(RESOURCE_KIND_HTTP, nullptr);
    http_buffer_pool_destroy();
    if (g_pipe_slab != nullptr)
        slab_destroy(g_pipe_slab);
    g_pipe_slab = nullptr;
    http_resource_module_uninit();
    return 0;
}

int32_t http_pipe_create(void* owner, Resource* resource, DataPipe** out)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    if (*out != nullptr)
        return HTTP_ERR_PIPE_EXISTS;
    if (resource == nullptr)
        return HTTP_ERR_NO_RESOURCE;
    if (resource->kind != RESOURCE_KIND_HTTP)
        return HTTP_ERR_NOT_HTTP_RESOURCE;
    auto* r = reinterpret_cast<HttpResource*>(resource);
    if (http_resource_url(r) == nullptr)
        return HTTP_ERR_INVALID_URL;
    void* mem = nullptr;
    int32_t rc = slab_alloc(g_pipe_slab, &mem);
    if (rc != 0)
        return rc;
    auto* p = static_cast<HttpPipe*>(mem);
    memset(p, 0, sizeof *p);
    data_pipe_init(&p->head, PIPE_KIND_HTTP, resource, owner);
    http_response_reset(&p->response);
    speed_counter_init(&p->speed_counter);
    p->resource = r;
    p->socket = VZ_INVALID_SOCKET;
    p->http_state = HTTP_STATE_IDLE;
    p->attempt_limit = 0;
    pipe_steps_init(&p->steps, &p->head, &kHttpStepOps);
    ++g_live_pipes;
    *out = &p->head;
    return 0;
}

int32_t http_pipe_open(DataPipe* pipe)
{
    HttpPipe* p = as_http(pipe);
    if (p == nullptr)
        return HTTP_ERR_NOT_HTTP_PIPE;
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    bool allowed = p->http_state == HTTP_STATE_IDLE || p->http_state == HTTP_STATE_REQUEST_DONE ||
                   p->http_state == HTTP_STATE_RANGES_DONE;
    if (!allowed || p->connected || p->socket_busy)
        return HTTP_ERR_INVALID_STATE;
    return open_connection(p);
}

int32_t http_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    HttpPipe* p = as_http(pipe);
    if (p == nullptr)
        return HTTP_ERR_NOT_HTTP_PIPE;
    if (range == nullptr || range->count == 0)
        return HTTP_ERR_INVALID_RANGE;
    if (p->head.state == PIPE_STATE_FAILED)
        return HTTP_ERR_WRONG_STATE;
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    pipe_run_step(&p->steps, [&] { change_ranges_step(p, *range); });
    return 0;
}

void http_pipe_update_speed(DataPipe* pipe)
{
    HttpPipe* p = as_http(pipe);
    if (p == nullptr)
        return;
    uint32_t speed = 0;
    speed_counter_get(&p->speed_counter, &speed);
    p->head.speed = speed;
    if (speed > p->head.best_speed)
        p->head.best_speed = speed;
}

int32_t http_pipe_close(DataPipe* pipe)
{
    HttpPipe* p = as_http(pipe);
    if (p == nullptr)
        return HTTP_ERR_NOT_HTTP_PIPE;
    if (p->steps.closing)
        return HTTP_ERR_INVALID_STATE;
    pipe_steps_close(&p->steps);
    p->new_request = 0;
    p->redirected = 0;
    data_pipe_set_interface(&p->head, nullptr);
    if (p->reconnect_timer != 0)
        asyn_cancel_timer(p->reconnect_timer);
    if (p->size_wait_timer != 0)
        asyn_cancel_timer(p->size_wait_timer);
    if (p->socket_busy) {
        p->http_state = HTTP_STATE_CLOSING;
        socket_proxy_cancel(p->socket, ASYN_CLASS_STREAM);
    }
    finish_close_if_done(p);
    return 0;
}

uint32_t http_pipe_gateway_403_count()
{
    return g_gateway_403;
}

uint32_t http_pipe_live_count()
{
    return g_live_pipes;
}
