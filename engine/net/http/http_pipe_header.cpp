// The HTTP pipe's header stage: the step of HTTP_STATE_HEADER, the answer's status (redirects,
// path variants after a 404, the gateway's pages), and the checks of a 200 or 206 against what
// the owner knows of the file before its body is received.
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/download_task.h"
#include "engine/net/http/http_pipe_private.h"
#include "engine/oneshot_http.h"
#include "platform/vz_errno.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kOwnerBusy = 6160;         // the owner cannot take the size now: offer it again
constexpr uint32_t kHtmlProbeMinimum = 14;   // fewer bytes are not searched at size reports
constexpr uint64_t kSmallSize = 1024;        // a size below this ...
constexpr uint64_t kKnownLargeSize = 10240;  // ... for a file known to be above this is wrong

uint32_t g_gateway_403 = 0;  // consecutive 403 pages of the gateway, engine-wide

void handle_redirect(HttpPipe* p);
void handle_not_found(HttpPipe* p);

// This source cannot be trusted with ranges: no more ranged requests go to it.
void drop_range_support(HttpPipe* p)
{
    p->resource->range_support = 0;
    p->head.range_support = 0;
}

// ---- File size ----------------------------------------------------------------------------------

// The body's first bytes (those that came with the header, else the buffer's) are an HTML page.
bool starts_as_html(HttpPipe* p)
{
    uint32_t pending = p->pending_length - p->pending_offset;
    if (pending > kHtmlProbeMinimum)
        return http_pipe_has_html_marker(reinterpret_cast<const uint8_t*>(p->pending + p->pending_offset), pending);
    if (p->fill.held > kHtmlProbeMinimum)
        return http_pipe_has_html_marker(p->fill.buffer, p->fill.held);
    return false;
}

// The origin's size differs from the owner's: the owner takes it unless it is plainly a page or
// too small for the file. 0 taken, 1 waiting for a busy owner, -1 failed.
int32_t offer_origin_size(HttpPipe* p, uint64_t size, uint64_t owner, int32_t waiting)
{
    if (http_pipe_html_for_file(p) && starts_as_html(p)) {
        http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
        return -1;
    }
    if (size < kSmallSize && owner > kKnownLargeSize) {
        http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
        return -1;
    }
    int32_t rc = data_pipe_set_file_size(&p->head, size);
    if (rc == kOwnerBusy && p->resource->origin && size < range_get_unit_size() &&
        !http_pipe_wait_for_hub(p, http_pipe_p2sp_task(p)))
        rc = data_pipe_set_file_size(&p->head, size);  // the origin's size, taken without the hub
    if (rc == kOwnerBusy) {
        p->resource->size_seen = 0;  // offered again when the owner is ready
        p->size_wait_value = size;
        http_pipe_set_state(p, waiting);
        if (http_pipe_arm_timer(p, HTTP_TIMER_SIZE_WAIT, kHttpSizeWaitMs, &p->size_wait_timer) != 0) {
            http_pipe_fail(p, HTTP_ERR_SIZE_WAIT_ABORTED);
            return -1;
        }
        return 1;
    }
    if (rc != 0) {
        http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
        return -1;
    }
    return 0;
}

// A server that says the file is empty: the download is complete with zero bytes.
void complete_empty_file(HttpPipe* p)
{
    p->resource->size_seen = 0;
    int32_t rc = data_pipe_set_file_size(&p->head, 0);
    if (rc != 0) {
        http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
        return;
    }
    data_pipe_clear_assigned(&p->head);
    data_pipe_clear_available(&p->head);
    p->expected = 0;
    p->fill.current = Range{0, 0};
    http_pipe_wait_for_ranges(p);  // on the connection the answer came on
}

// ---- A changed file -----------------------------------------------------------------------------

// The answer's validator: its entity tag, else its Last-Modified date; length 0 when it has none.
void validator_of(const HttpResponse* resp, const char** text, uint32_t* length)
{
    *text = resp->etag != nullptr ? resp->etag : resp->last_modified;
    *length = resp->etag != nullptr ? resp->etag_length : resp->last_modified != nullptr ? resp->last_modified_length : 0;
}

// The answer is not taken: the pipe lets its ranges go and asks for new ones (given once the
// dispatcher has looked at the file anew), on a new connection.
void start_again(HttpPipe* p)
{
    http_pipe_drop_response(p);
    http_pipe_close_socket(p);
    data_pipe_clear_assigned(&p->head);
    p->fill.current = Range{0, 0};
    p->head.current = Range{0, 0};
    http_pipe_set_state(p, HTTP_STATE_RANGES_DONE);
    http_pipe_ask_for_ranges(p);
}

// An origin's answer told the file's whole size, other than the one known (a file that changed on
// the server): the owner takes it (the download starts over at that size) and the pipe starts
// again with new ranges.
void take_size_and_start_again(HttpPipe* p, uint64_t size)
{
    p->resource->size_seen = size;
    int32_t rc = data_pipe_set_file_size(&p->head, size);
    if (rc != 0)
        KV_TRACE(TRACE_HTTP, "%s: the size %llu was not taken: %s (%d)", http_pipe_host(p),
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
    P2spTask* t = p->resource->origin ? http_pipe_p2sp_task(p) : nullptr;
    const char* text = nullptr;
    uint32_t length = 0;
    validator_of(&p->response, &text, &length);
    if (t == nullptr || length == 0 || !p2sp_task_origin_validator(t, text, length))
        return false;
    if (p->response.status != 200 || p->request_start == 0)
        return false;
    KV_TRACE(TRACE_HTTP, "%s: the file changed on the server; its parts are asked again", http_pipe_host(p));
    if (p->response.has_length)
        take_size_and_start_again(p, p->response.content_length);
    else
        start_again(p);
    return true;
}

// ---- 200 and 206 --------------------------------------------------------------------------------

// The body bytes that came with the header are kept (decoded when chunked) for the first buffer.
void keep_pending_body(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    uint64_t length = resp->body_held;
    if (resp->has_length)
        length = std::min(length, resp->content_length);
    if (length == 0)
        return;
    if (http_buffer_alloc(&p->pending) != 0)
        return;  // the bytes are lost: the request is cut short and re-asked later
    memcpy(p->pending, resp->body_start, length);
    size_t data = length;
    if (p->chunk != nullptr && http_chunk_decode(p->chunk, reinterpret_cast<uint8_t*>(p->pending), length, &data) != 0) {
        http_pipe_fail(p, HTTP_ERR_BAD_CHUNK);
        return;
    }
    p->pending_length = static_cast<uint32_t>(data);
    p->pending_offset = 0;
    speed_counter_add(&p->speed_counter, static_cast<uint32_t>(data));
}

// The gateway's own page answered: the same request once more, and only once. True when the
// answer was such a page.
bool gateway_page_resent(HttpPipe* p)
{
    if (!http_pipe_via_gateway() || !p->response.wap_content)
        return false;
    if (p->gateway_page_resent) {
        http_pipe_fail(p, HTTP_ERR_GATEWAY_PAGE);
        return true;
    }
    p->gateway_page_resent = 1;
    http_response_reset(&p->response);
    int32_t rc = http_pipe_post_request(p);
    if (rc != 0)
        http_pipe_fail(p, rc);
    return true;
}

// An HTML page where the owner expects a file: after a redirect the path is tried in other
// encodings, a page that redirects is followed. True when the answer was handled so.
bool page_for_file_handled(HttpPipe* p)
{
    const UrlInfo* target = http_pipe_target(p);
    FileNameKind kind = data_pipe_file_kind(&p->head);
    // A one-shot caller takes whatever page the server answers.
    p->expect_not_html = p->one_shot == nullptr &&
                         (kind == FILE_NAME_KNOWN_EXTENSION ||
                          (kind == FILE_NAME_NONE && (target->known_extension || p->resource->url.known_extension)));
    if (!http_pipe_html_for_file(p))
        return false;
    if (p->redirected) {
        handle_not_found(p);
        return true;
    }
    if (p->response.location != nullptr) {
        handle_redirect(p);
        return true;
    }
    return false;
}

// What the answer tells of the source: the path variant that worked, the file name, range
// support and keep-alive.
void learn_from_answer(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    HttpResource* r = p->resource;
    UrlInfo* in_use = p->redirected ? r->redirect : &r->url;
    if (p->path_variant >= URL_VARIANT_DECODED && p->path_variant <= URL_VARIANT_BIG5_UTF8 &&
        in_use->path_variant == URL_VARIANT_NONE)
        in_use->path_variant = p->path_variant;
    if (resp->file_name != nullptr) {
        // Without memory for it the file keeps the name it has (from the URL or the caller).
        int32_t rc = http_resource_set_file_name(r, resp->file_name, resp->file_name_length);
        if (rc != 0)
            KV_TRACE(TRACE_HTTP, "%s: the server's file name was not kept: %s (%d)", http_pipe_host(p),
                     status_name(rc), rc);
    }
    if (!resp->range_support)
        drop_range_support(p);
    if (!resp->keep_alive)
        r->keep_alive = 0;
}

// The answer's status against the range asked for. False when the pipe has failed.
bool range_answer_fits(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    if (resp->status == 206 && (!resp->has_range_first || resp->range_first != p->request_start)) {
        // Pipes that read this source from the start go on (they are not this answer's fault).
        drop_range_support(p);
        http_pipe_fail(p, HTTP_ERR_RANGE_MISMATCH);
        return false;
    }
    if (resp->status == 200 && p->request_start != 0) {
        // The whole file where a part was asked for: this server ignores ranges.
        drop_range_support(p);
        http_pipe_fail(p, HTTP_ERR_RANGE_IGNORED);
        return false;
    }
    if (resp->status == 200 && p->request_end != HTTP_OPEN_END && p->request_start == 0) {
        // Asked for a part from the start and got the whole file: read on sequentially.
        drop_range_support(p);
        p->request_end = HTTP_OPEN_END;
        p->expected = HTTP_OPEN_END;
    }
    return true;
}

// A chunked body gets its decoder state. False when the pipe has failed.
bool chunking_ready(HttpPipe* p)
{
    if (!p->response.chunked)
        return true;
    p->resource->chunked_seen = 1;
    if (p->chunk == nullptr) {
        void* c = nullptr;
        if (pool_alloc(sizeof(HttpChunkState), &c) != 0) {
            http_pipe_fail(p, OUT_OF_MEMORY);
            return false;
        }
        p->chunk = static_cast<HttpChunkState*>(c);
    }
    http_chunk_reset(p->chunk);
    return true;
}

// The Content-Length against the request and the file. 0 go on, else the answer was handled
// (the pipe failed, waits for the owner or the file is empty and complete).
int32_t check_length(HttpPipe* p, uint64_t owner)
{
    HttpResponse* resp = &p->response;
    HttpResource* r = p->resource;
    if (resp->content_length == 0) {
        if (p->request_start == 0 && !resp->has_total && owner == 0 && r->size_seen == 0 && resp->status == 200 &&
            r->origin) {
            complete_empty_file(p);
            return 1;
        }
        http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
        return -1;
    }
    if (p->request_start != 0) {
        uint64_t size = resp->has_total ? resp->total_size : owner != 0 ? owner : r->size_seen;
        if (size != 0 && size > p->request_start) {
            uint64_t left = size - p->request_start;
            if (resp->content_length > left) {
                drop_range_support(p);
                http_pipe_fail(p, HTTP_ERR_RANGE_IGNORED);
                return -1;
            }
            if (left >= p->expected && resp->content_length < p->expected) {
                http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
                return -1;
            }
        }
    } else if (!resp->has_total && (p->request_end == HTTP_OPEN_END || owner == 0)) {
        p->expected = std::min(p->expected, resp->content_length);
        int32_t rc = http_pipe_report_size(p, resp->content_length, HTTP_STATE_SIZE_WAIT_BODY);
        if (rc != 0)
            return rc;
    }
    p->expected = std::min(p->expected, resp->content_length);
    return 0;
}

// The answer's length and total size against the file; then its body is received.
void check_sizes_and_receive(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    uint64_t owner = data_pipe_get_file_size(&p->head);
    if (resp->has_length && check_length(p, owner) != 0)
        return;
    if (resp->has_total) {
        if (resp->total_size == 0) {
            http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
            return;
        }
        if (resp->total_size != owner &&
            http_pipe_report_size(p, resp->total_size, HTTP_STATE_SIZE_WAIT_BODY) != 0)
            return;
    }
    http_pipe_start_body(p);
}

void handle_ok(HttpPipe* p)
{
    if (gateway_page_resent(p))
        return;
    if (p->one_shot != nullptr)
        (void)oneshot_http_attach_response(p->one_shot, &p->response);
    if (page_for_file_handled(p) || changed_file_abandoned(p))
        return;
    learn_from_answer(p);
    if (!range_answer_fits(p) || !chunking_ready(p))
        return;
    keep_pending_body(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    check_sizes_and_receive(p);
}

// ---- Other answers ------------------------------------------------------------------------------

// A redirect to an ftp URL: the source is the task's to add (as its origin when this was the
// origin); the HTTP one is done with.
void hand_ftp_redirect_to_task(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    HttpResource* r = p->resource;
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
    http_pipe_fail(p, HTTP_ERR_REDIRECT_TO_FTP);
}

void handle_redirect(HttpPipe* p)
{
    HttpResponse* resp = &p->response;
    HttpResource* r = p->resource;
    if (resp->location == nullptr) {
        http_pipe_fail(p, HTTP_ERR_BAD_REDIRECT);
        return;
    }
    if (++p->redirects_in_row > HTTP_REDIRECT_LIMIT) {
        http_pipe_fail(p, HTTP_ERR_TOO_MANY_REDIRECTS);
        return;
    }
    char host[URL_HOST_SIZE];
    memcpy(host, http_pipe_target(p)->host, sizeof host);
    int32_t rc = http_resource_resolve_redirect(r, resp->location, resp->location_length);
    if (rc != 0) {
        http_pipe_fail(p, rc);
        return;
    }
    KV_TRACE(TRACE_HTTP, "%s: status %u, redirect %u of at most %u to %s:%u%s", host, resp->status,
             p->redirects_in_row, HTTP_REDIRECT_LIMIT, r->redirect->host, r->redirect->port,
             r->redirect->path);
    if (r->redirect->type == URL_TYPE_FTP) {
        hand_ftp_redirect_to_task(p);
        return;
    }
    if (resp->cookie != nullptr) {
        // Without memory for it the redirect's target is asked without the cookie.
        rc = http_resource_take_set_cookie(r, resp->cookie, resp->cookie_length, host);
        if (rc != 0)
            KV_TRACE(TRACE_HTTP, "%s: the redirect's cookie was not kept: %s (%d)", host, status_name(rc), rc);
    }
    http_pipe_drop_response(p);
    p->redirected = 1;
    // Nothing of the request came: its range is still owed, now by the target (the dispatcher may
    // have emptied the assigned list meanwhile, leaving the pipe only its current range).
    p->resume_current = 1;
    http_pipe_reconnect(p);
}

void handle_not_found(HttpPipe* p)
{
    http_pipe_drop_response(p);
    p->redirected = 0;
    const UrlInfo* url = &p->resource->url;
    bool plain = url->folder_code_type == URL_CODE_ASCII && url->file_name_code_type == URL_CODE_ASCII;
    if (plain || url->path_variant != URL_VARIANT_NONE || p->path_variant == URL_VARIANT_NONE_LEFT) {
        http_pipe_fail(p, HTTP_ERR_NOT_FOUND);
        return;
    }
    p->next_variant = 1;
    http_pipe_reconnect(p);
}

void handle_unsatisfiable(HttpPipe* p)
{
    if (p->first_part) {
        // Not even the first part of a file of unknown size: an empty file (or a server that
        // cannot take this range); the whole file is asked without a range.
        drop_range_support(p);
        http_pipe_reconnect(p);
        return;
    }
    // The origin's file is shorter than the part asked: its size, when the answer gives one
    // that differs, starts the download over (a file that shrank on the server).
    if (p->resource->origin && p->response.has_total && p->response.total_size != 0 &&
        p->response.total_size != http_pipe_known_size(p) && p->one_shot == nullptr) {
        take_size_and_start_again(p, p->response.total_size);
        return;
    }
    http_pipe_fail(p, HTTP_ERR_RANGE_NOT_SATISFIABLE);
}

void handle_forbidden(HttpPipe* p)
{
    if (http_pipe_via_gateway() && p->response.wap_content && ++g_gateway_403 >= HTTP_GATEWAY_403_LIMIT) {
        g_gateway_403 = 0;
        asyn_set_critical_error(HTTP_CRITICAL_GATEWAY_403);
    }
    http_pipe_fail(p, 403);
}

// The counts an answer's status resets: gateway 403 pages in a row, the resend after a gateway
// page, redirects in a row.
void count_status(HttpPipe* p, uint32_t status)
{
    if (status != 403)
        g_gateway_403 = 0;
    bool gateway_page = (status == 200 || status == 206) && p->response.wap_content && http_pipe_via_gateway();
    if (!gateway_page)
        p->gateway_page_resent = 0;  // the resend was answered by the server itself
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307;
    if (!redirect)
        p->redirects_in_row = 0;
}

void handle_status(HttpPipe* p)
{
    uint32_t status = p->response.status;
    count_status(p, status);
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
        http_pipe_fail(p, HTTP_ERR_NOT_MODIFIED);
        return;
    case 407:
        http_pipe_fail(p, HTTP_ERR_PROXY_AUTH);
        return;
    case 416:
        handle_unsatisfiable(p);
        return;
    case 502:
    case 503:
        http_pipe_fail(p, HTTP_ERR_SERVER_BUSY);
        return;
    case 400:
    case 404:
        handle_not_found(p);
        return;
    case 403:
        handle_forbidden(p);
        return;
    default:
        http_pipe_fail(p, static_cast<int32_t>(status));
        return;
    }
}

// A receive of the header failed or found the connection closed. On a connection that may have
// been closed by the server between answers, or that stays silent after one answer, the request
// goes out again on a new connection; else the pipe fails.
void header_not_received(HttpPipe* p, int32_t status, uint32_t bytes)
{
    bool no_answer = p->response.held == 0 && bytes == 0 && p->one_shot == nullptr;
    // A connection that carried an earlier answer may have been closed by the server in
    // between: ask again on a new one, once.
    bool closed = (status == SOCKET_CLOSED || status == VZ_WSAECONNRESET) &&
                  p->closes_without_data + 1 < kHttpClosesWithoutData;
    // A server that answers one request per connection and keeps it open in silence: the
    // later requests go out on new connections.
    bool silent = status == ASYN_STATUS_TIMEOUT && p->answered;
    if (!no_answer || (!closed && !silent)) {
        http_pipe_fail(p, http_pipe_socket_error(status));
        return;
    }
    if (closed) {
        ++p->closes_without_data;
    } else {
        const UrlInfo* target = http_pipe_target(p);
        KV_TRACE(TRACE_HTTP, "%s:%u%s: no answer on a reused connection; new connections from now on",
                 target != nullptr ? target->host : "?", target != nullptr ? target->port : 0u,
                 target != nullptr ? target->path : "");
        p->resource->keep_alive = 0;
    }
    p->resume_current = 1;  // nothing of the request came: its range is still owed
    (void)http_pipe_has_ranges_left(p);
    http_pipe_set_state(p, HTTP_STATE_ABANDONED);
    http_pipe_reconnect(p);
}

}  // namespace

void http_pipe_header_step(HttpPipe* p, int32_t status, uint32_t bytes)
{
    HttpResponse* resp = &p->response;
    if (status != 0 && (status != SOCKET_CLOSED || bytes == 0)) {
        header_not_received(p, status, bytes);
        return;
    }
    if (status == SOCKET_CLOSED)
        p->stream_end = HTTP_STREAM_CLOSED;
    resp->held += bytes;
    p->head.last_data_time = http_pipe_now();
    int32_t rc = http_parse_response_header(resp);
    if (rc == HTTP_ERR_HEADER_INCOMPLETE) {
        if (p->stream_end != HTTP_STREAM_OPEN) {
            http_pipe_fail(p, SOCKET_CLOSED);
            return;
        }
        http_collect_header(resp);
        if (resp->held >= resp->capacity - 1) {
            http_pipe_fail(p, HTTP_ERR_PROTOCOL);
            return;
        }
        rc = http_pipe_post_receive(p, reinterpret_cast<uint8_t*>(resp->header_buffer + resp->held),
                                    resp->capacity - resp->held - 1, false);
        if (rc != 0)
            http_pipe_fail(p, rc);
        return;
    }
    if (rc != 0) {
        http_pipe_fail(p, rc);
        return;
    }
    p->answered = 1;
    handle_status(p);
}

int32_t http_pipe_report_size(HttpPipe* p, uint64_t size, int32_t waiting)
{
    if (size == 0) {
        http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
        return -1;
    }
    HttpResource* r = p->resource;
    uint64_t owner = data_pipe_get_file_size(&p->head);
    if (size != r->size_seen) {
        r->size_seen = size;
        if (r->origin && size != owner) {
            int32_t rc = offer_origin_size(p, size, owner, waiting);
            if (rc != 0)
                return rc;
        } else if (!r->origin && size != owner) {
            http_pipe_fail(p, HTTP_ERR_INVALID_CONTENT);
            return -1;
        }
    }
    Range whole{0, static_cast<uint32_t>(std::min<uint64_t>(range_bytes_to_units(size), RANGE_UNIT_LIMIT))};
    data_pipe_clear_available(&p->head);
    int32_t listed = data_pipe_add_available(&p->head, &whole);
    if (listed != 0) {
        http_pipe_fail(p, listed);
        return -1;
    }
    if (size > p->request_start)
        p->expected = std::min(p->expected, size - p->request_start);
    else
        p->expected = 0;
    return 0;
}

void http_pipe_gateway_403_reset()
{
    g_gateway_403 = 0;
}

uint32_t http_pipe_gateway_403_count()
{
    return g_gateway_403;
}
