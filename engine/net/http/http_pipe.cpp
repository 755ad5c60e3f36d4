// The HTTP pipe's core: the module, the public calls, the state table and its setter, failing,
// the socket callbacks, the timers and closing. The stages live in http_pipe_request.cpp,
// http_pipe_header.cpp and http_pipe_body.cpp.
#include "engine/net/http/http_pipe.h"

#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/slab.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/http/http_pipe_private.h"
#include "engine/net/kind_slot.h"
#include "engine/net/socket_proxy.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

using std::string_view;

namespace {

constexpr uint32_t kPipeSlab = 16;
constexpr int32_t kDefaultReceiveRanges = 16;  // 256 KiB per buffer with units of 16 KiB
constexpr uint32_t kHtmlProbe = 254;           // bytes searched for an HTML page's start

Slab* g_pipe_slab = nullptr;
int32_t g_receive_ranges = kDefaultReceiveRanges;
uint32_t g_live_pipes = 0;  // created and not yet freed

HttpPipe* as_http(DataPipe* pipe)
{
    return pipe != nullptr && pipe->kind == PIPE_KIND_HTTP ? reinterpret_cast<HttpPipe*>(pipe) : nullptr;
}

// ---- State table --------------------------------------------------------------------------------

// A socket operation of the pipe ended with no step to take it: the state says nothing was
// outstanding.
void unexpected_completion(HttpPipe* p, int32_t status, uint32_t bytes)
{
    KV_TRACE(TRACE_HTTP, "%s: a socket operation ended (%s, %d, %u bytes) in state %s", http_pipe_host(p),
             status_name(status), status, bytes, http_pipe_state_name(p->http_state));
    http_pipe_fail(p, HTTP_ERR_WRONG_STATE);
}

using SocketStep = void (*)(HttpPipe* p, int32_t status, uint32_t bytes);

struct StateRow {
    const char* name;  // for the traces
    SocketStep done;   // the step that takes the socket operation ending in this state
};

// One row per state, indexed by HTTP_STATE_* (HTTP_STATE_FAILED has none: a failed pipe's
// callbacks end before any step).
const StateRow kStates[] = {
    {"idle", unexpected_completion},             // IDLE: no socket operation
    {"reconnect wait", unexpected_completion},   // RECONNECT_WAIT: only the timer runs
    {"connecting", http_pipe_connected_step},    // CONNECTING: the connect ended
    {"connected", unexpected_completion},        // CONNECTED: nothing out until ranges come
    {"request sent", http_pipe_sent_step},       // REQUEST_SENT: the request went out
    {"header", http_pipe_header_step},           // HEADER: header bytes arrived
    {"size wait, body", unexpected_completion},  // SIZE_WAIT_BODY: only the timer runs
    {"body", http_pipe_body_step},               // BODY: body bytes arrived
    {"start held back", unexpected_completion},  // START_HELD_BACK: passing to the wait
    {"size wait, end", unexpected_completion},   // SIZE_WAIT_END: only the timer runs
    {"request done", unexpected_completion},     // REQUEST_DONE: passing to the next request
    {"ranges done", unexpected_completion},      // RANGES_DONE: waiting for ranges
    {"abandoned", unexpected_completion},        // ABANDONED: passing to a new connection
    {"closing", unexpected_completion},          // CLOSING: callbacks end before any step
};
static_assert(std::size(kStates) == HTTP_STATE_CLOSING + 1, "one row per HTTP state");

// Common start of every socket callback: false when the pipe is closing or failed.
bool socket_callback_begins(HttpPipe* p)
{
    p->socket_busy = 0;
    return pipe_callback_begins(&p->steps);
}

void socket_done(HttpPipe* p, int32_t status, uint32_t bytes)
{
    if (!socket_callback_begins(p))
        return;
    pipe_run_step(&p->steps, [&] { kStates[p->http_state].done(p, status, bytes); });
}

// ---- Closing ------------------------------------------------------------------------------------

// Frees the pipe once nothing is outstanding any more.
void finish_close_if_done(HttpPipe* p)
{
    if (!pipe_steps_idle(&p->steps) || p->socket_busy || p->reconnect_timer != 0 || p->size_wait_timer != 0)
        return;
    http_pipe_close_socket(p);
    http_pipe_drop_response(p);
    http_request_buffer_free(&p->request, &p->request_size);
    data_pipe_uninit(&p->head);
    slab_free(g_pipe_slab, p);
    --g_live_pipes;
}

// ---- Timers -------------------------------------------------------------------------------------

void timer_step(HttpPipe* p, uintptr_t kind)
{
    switch (kind) {
    case HTTP_TIMER_RECONNECT: {
        int32_t rc = http_pipe_open_connection(p);
        if (rc != 0)
            http_pipe_fail(p, rc);
        break;
    }
    case HTTP_TIMER_SIZE_WAIT: {
        // The size is offered again; the state (SIZE_WAIT_BODY or SIZE_WAIT_END) says what follows.
        int32_t waiting = p->http_state;
        int32_t rc = http_pipe_report_size(p, p->size_wait_value, waiting);
        if (rc != 0)
            break;
        if (waiting == HTTP_STATE_SIZE_WAIT_BODY) {
            http_pipe_start_body(p);
        } else {
            http_pipe_origin_size_accepted(p);
            http_pipe_finish_unknown_length(p);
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
    if (kind == HTTP_TIMER_RECONNECT)
        p->reconnect_timer = 0;
    else if (kind == HTTP_TIMER_SIZE_WAIT)
        p->size_wait_timer = 0;
    if (p->steps.closing) {
        finish_close_if_done(p);
        return 0;
    }
    if (status != ASYN_STATUS_CANCELLED && p->http_state != HTTP_STATE_FAILED)
        pipe_run_step(&p->steps, [&] { timer_step(p, kind); });
    return 0;
}

// ---- Ranges -------------------------------------------------------------------------------------

// Without ranges a request can only start at the file start, or go on where the current response
// is: a range that reaches past the unit being received continues this response from there (one
// that starts before it too: restarting from byte 0 each time the dispatcher hands out the whole
// file would never get past what one pass lets it read).
Range without_range_support(HttpPipe* p, Range r)
{
    uint64_t end_unit = std::min<uint64_t>(static_cast<uint64_t>(r.first) + r.count, RANGE_UNIT_LIMIT);
    uint64_t unit = http_pipe_unit_size();
    int32_t s = p->http_state;
    bool answering =
        s == HTTP_STATE_HEADER || s == HTTP_STATE_SIZE_WAIT_BODY || s == HTTP_STATE_BODY;
    bool receiving = answering && p->fill.current.count != 0;
    uint32_t current_unit = receiving ? p->fill.current.first : 0;
    bool goes_on = receiving && end_unit > current_unit &&
                   (p->request_end == HTTP_OPEN_END || static_cast<uint64_t>(r.first) * unit < p->request_end);
    uint32_t from = goes_on ? current_unit : 0;
    return Range{from, static_cast<uint32_t>(end_unit - from)};
}

// The assigned list becomes the range; the request goes out now when the pipe can send it.
void change_ranges_step(HttpPipe* p, Range range)
{
    Range r = range;
    if (!p->resource->range_support) {
        p->head.range_support = 0;
        r = without_range_support(p, r);
    }
    data_pipe_clear_assigned(&p->head);
    int32_t listed = data_pipe_add_assigned(&p->head, &r);
    if (listed == 0 && p->resource->range_support && p->fill.buffer != nullptr &&
        p->fill.held > 0) {
        // The buffer being filled (or kept from a response that ended early) stays wanted.
        Range filling = p->fill.current;
        listed = data_pipe_add_assigned(&p->head, &filling);
    }
    if (listed != 0) {
        http_pipe_fail(p, listed);
        return;
    }
    // A pipe in the midst of a request, or in one of its waits, takes the new list as it goes on.
    int32_t rc = 0;
    switch (p->http_state) {
    case HTTP_STATE_CONNECTED:
        http_response_reset(&p->response);
        rc = http_pipe_send_request(p);
        break;
    case HTTP_STATE_IDLE:
    case HTTP_STATE_RANGES_DONE:
        if (p->head.state == PIPE_STATE_NEW || p->head.state == PIPE_STATE_WORKING)
            rc = http_pipe_open_connection(p);
        break;
    default:
        break;
    }
    if (rc != 0)
        http_pipe_fail(p, rc);
}

// ---- Kind tables --------------------------------------------------------------------------------

void free_resource(HttpResource* r)
{
    http_resource_destroy(&r);
}

bool serves_ranges(const HttpResource* r)
{
    return http_resource_range_support(r) != 0;
}

// Only names with a known extension: a name without one is left to the owner's own rules.
bool guess_known_name(const HttpResource* r, char* buffer, size_t size)
{
    return http_resource_guess_file_name(r, buffer, size, false);
}

bool failed(const HttpPipe* p)
{
    return p->http_state == HTTP_STATE_FAILED;
}

const PipeStepOps kHttpStepOps = {
    kind_slot<failed>,                // failed: the pipe's HTTP state says so
    kind_slot<finish_close_if_done>,  // finish_close: freed once no operation or timer is outstanding
    kind_slot<http_pipe_start_body>,  // buffer_ready: the body goes on into a new buffer
};

// The body bytes in the data buffer being filled: not the owner's until the buffer is delivered.
uint32_t buffered(const HttpPipe* p, uint32_t* first)
{
    *first = p->fill.current.first;
    return p->fill.buffer != nullptr ? p->fill.held : 0;
}

}  // namespace

const PipeKindOps kHttpPipeOps = {
    http_pipe_change_ranges,  // change_ranges
    http_pipe_update_speed,   // update_speed
    http_pipe_close,          // close
    http_pipe_create,         // create: INVALID_ARGUMENT before the module started
    http_pipe_open,           // open
    nullptr,                  // cancel: a new assignment replaces the request anyway
    kind_slot<buffered>,      // buffered: the body bytes in the current data buffer, from its unit
};

const ResourceKindOps kHttpResourceOps = {
    kind_slot<free_resource>,     // destroy
    kind_slot<serves_ranges>,     // serves_ranges
    kind_slot<guess_known_name>,  // guess_file_name
    nullptr,                      // level: servers have none
};

// ---- Shared with the stages ---------------------------------------------------------------------

const char* http_pipe_state_name(int32_t state)
{
    return state >= 0 && state < static_cast<int32_t>(std::size(kStates)) ? kStates[state].name : "failed";
}

void http_pipe_set_state(HttpPipe* p, int32_t state)
{
    if (p->http_state != state)
        KV_TRACE(TRACE_HTTP, "%s: state %s -> %s", http_pipe_host(p), http_pipe_state_name(p->http_state),
                 http_pipe_state_name(state));
    p->http_state = state;
}

void http_pipe_fail(HttpPipe* p, int32_t error)
{
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    const UrlInfo* target = http_pipe_target(p);
    KV_TRACE(TRACE_HTTP, "%s:%u%s: pipe failed in state %s with %d %s (bytes %llu-, %llu of %llu received)",
             target != nullptr ? target->host : "?", target != nullptr ? target->port : 0u,
             target != nullptr ? target->path : "", http_pipe_state_name(p->http_state), error, status_name(error),
             static_cast<unsigned long long>(p->request_start), static_cast<unsigned long long>(p->received),
             static_cast<unsigned long long>(p->expected));
    // The whole units of a buffer being filled (or kept from an answer that ended early) are not
    // thrown away with the pipe; a page that is not the file never was the file's.
    if (p->fill.buffer != nullptr && p->fill.held > 0 && error != HTTP_ERR_INVALID_CONTENT)
        http_pipe_deliver(p);
    if (p->http_state == HTTP_STATE_FAILED)
        return;
    p->last_error = error;
    p->resource->head.last_error = static_cast<uint32_t>(error);
    if (error == HTTP_ERR_INVALID_CONTENT || error == HTTP_ERR_REDIRECT_TO_FTP)
        p->resource->head.state = RESOURCE_STATE_DISCARDED;
    p->head.state = PIPE_STATE_FAILED;
    http_pipe_set_state(p, HTTP_STATE_FAILED);
    data_pipe_set_asked(&p->head, nullptr);
    if (p->socket_busy && p->socket != VZ_INVALID_SOCKET)
        socket_proxy_cancel(p->socket, ASYN_CLASS_STREAM);
    data_pipe_origin_failing(&p->head, p->resource->origin != 0);
}

int32_t http_pipe_arm_timer(HttpPipe* p, uintptr_t kind, uint32_t interval, uint32_t* id)
{
    if (p->steps.closing)
        return HTTP_ERR_PIPE_CLOSING;
    return asyn_start_timer(on_timer, 1, interval, reinterpret_cast<uintptr_t>(p), kind, id);
}

int32_t http_pipe_on_connect(int32_t status, uint32_t pending, void* user_data)
{
    socket_done(static_cast<HttpPipe*>(user_data), status, 0);
    return 0;
}

int32_t http_pipe_on_transfer(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    socket_done(static_cast<HttpPipe*>(user_data), status, bytes);
    return 0;
}

uint32_t http_pipe_now()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

bool http_pipe_via_gateway()
{
    return (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
}

uint64_t http_pipe_unit_size()
{
    return range_get_unit_size();
}

const UrlInfo* http_pipe_target(const HttpPipe* p)
{
    if (p->redirected && p->resource->redirect != nullptr)
        return p->resource->redirect;
    return http_resource_url(p->resource);
}

const char* http_pipe_host(const HttpPipe* p)
{
    const UrlInfo* target = http_pipe_target(p);
    return target != nullptr ? target->host : "?";
}

uint64_t http_pipe_known_size(HttpPipe* p)
{
    return p->resource->size_seen != 0 ? p->resource->size_seen : data_pipe_get_file_size(&p->head);
}

uint64_t http_pipe_position(const HttpPipe* p)
{
    return p->request_start + p->received;
}

bool http_pipe_wait_for_hub(HttpPipe* p, P2spTask* task)
{
    if (p->hub_waits < kHttpHubWaits) {
        ++p->hub_waits;
        return true;
    }
    if (task != nullptr)
        p2sp_task_take_origin_size(task);
    return false;
}

P2spTask* http_pipe_p2sp_task(HttpPipe* p)
{
    return data_pipe_owner_p2sp_task(&p->head);
}

bool http_pipe_has_html_marker(const uint8_t* bytes, uint32_t length)
{
    string_view probe(reinterpret_cast<const char*>(bytes), length < kHtmlProbe ? length : kHtmlProbe);
    return probe.find("<!DOCTYPE HTML") != string_view::npos || probe.find("<!DOCTYPE html") != string_view::npos ||
           probe.find("<html>\r\n<head>\r\n") != string_view::npos;
}

bool http_pipe_html_for_file(const HttpPipe* p)
{
    return p->response.not_html == 0 && p->expect_not_html;
}

Range http_pipe_first_assigned(HttpPipe* p)
{
    Range r{0, 0};
    data_pipe_first_assigned(&p->head, &r);
    return r;
}

Range http_pipe_cut_to_buffer(Range r)
{
    uint32_t limit = g_receive_ranges > 0 ? static_cast<uint32_t>(g_receive_ranges) : 1;
    if (r.count > limit)
        r.count = limit;
    return r;
}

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
    http_pipe_gateway_403_reset();
    return 0;
}

int32_t http_pipe_module_uninit()
{
    http_buffer_pool_destroy();
    if (g_pipe_slab != nullptr)
        slab_destroy(g_pipe_slab);
    g_pipe_slab = nullptr;
    http_resource_module_uninit();
    return 0;
}

int32_t http_pipe_create(void* owner, Resource* resource, DataPipe** out)
{
    // The kind is in the engine's table from the start; its pipes come from the module's slab.
    if (out == nullptr || g_pipe_slab == nullptr)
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
    memset(p, 0, sizeof *p);  // the state is HTTP_STATE_IDLE
    data_pipe_init(&p->head, PIPE_KIND_HTTP, resource, owner);
    http_response_reset(&p->response);
    speed_counter_init(&p->speed_counter);
    p->resource = r;
    p->socket = VZ_INVALID_SOCKET;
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
    if (p->http_state != HTTP_STATE_IDLE && p->http_state != HTTP_STATE_RANGES_DONE)
        return HTTP_ERR_INVALID_STATE;
    return http_pipe_open_connection(p);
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
    p->redirected = 0;
    data_pipe_set_interface(&p->head, nullptr);
    if (p->reconnect_timer != 0)
        asyn_cancel_timer(p->reconnect_timer);
    if (p->size_wait_timer != 0)
        asyn_cancel_timer(p->size_wait_timer);
    if (p->socket_busy) {
        http_pipe_set_state(p, HTTP_STATE_CLOSING);
        socket_proxy_cancel(p->socket, ASYN_CLASS_STREAM);
    }
    finish_close_if_done(p);
    return 0;
}

uint32_t http_pipe_live_count()
{
    return g_live_pipes;
}
