#include "engine/oneshot_http.h"

#include "base/containers/map.h"
#include "base/loop/event_loop.h"
#include "base/memory/slab.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/net/data_pipe.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/http/http_resource.h"
#include "engine/net/pipe_interface.h"
#include "engine/range.h"

#include <cstring>

namespace {

constexpr uint32_t kHousekeepingMs = 100;
constexpr uint32_t kAttemptLimit = 10;     // connection attempts of a one-shot pipe
constexpr uint32_t kLastId = 0xFFFFFFFEu;  // the counter wraps back to 1 here

struct OneshotRequest {
    uint32_t id;
    uint32_t body_complete;
    EngineHttpRequest request;  // the caller's record (its texts live in the resource)
    DataPipe* pipe;
    HttpResource* resource;
    uint64_t received;
    uint64_t content_length;    // as the pipe reported it
    uint32_t length_known;      // content_length is the body's length (it may be 0)
    uint32_t reported;          // RESPONSE and END were sent
    const HttpResponse* response;
};

bool g_started = false;
Slab* g_slab = nullptr;
Map g_requests;             // id -> OneshotRequest*, ordered by id
uint32_t g_counter = 0;
uint32_t g_timer = 0;       // the housekeeping timer, 0 when not armed
PipeInterface g_interface;  // slots below
PipeBinding g_binding;

OneshotRequest* request_of(DataPipe* pipe)
{
    return pipe != nullptr && pipe->binding == &g_binding ? static_cast<OneshotRequest*>(pipe->owner) : nullptr;
}

// RESPONSE and END, once.
void report(OneshotRequest* r, int32_t status)
{
    if (r->reported)
        return;
    r->reported = 1;
    EngineHttpCallback cb = r->request.callback;
    cb(r->id, ENGINE_HTTP_EVENT_RESPONSE, r->response, 0);
    cb(r->id, ENGINE_HTTP_EVENT_END, nullptr, status);
}

// The error a request ended with: the resource's, else the pipe's, else -1.
int32_t error_of(const OneshotRequest* r)
{
    if (r->resource != nullptr && r->resource->head.last_error != 0)
        return static_cast<int32_t>(r->resource->head.last_error);
    if (r->pipe != nullptr) {
        int32_t e = reinterpret_cast<const HttpPipe*>(r->pipe)->last_error;
        if (e != 0)
            return e;
    }
    return -1;
}

bool whole(const OneshotRequest* r)
{
    return r->length_known && r->received >= r->content_length;
}

void complete_if_whole(OneshotRequest* r)
{
    if (!whole(r))
        return;
    r->body_complete = 1;
    report(r, 0);
}

// ---- The service's pipe interface ----------------------------------------------------------------

uint64_t slot_file_size(DataPipe* pipe)
{
    OneshotRequest* r = request_of(pipe);
    return r != nullptr ? r->content_length : 0;
}

// The pipe learned the body's length: recorded, and the pipe's assignment cut to it, so that the
// pipe asks for nothing beyond the body.
int32_t slot_report_file_size(DataPipe* pipe, uint64_t size)
{
    OneshotRequest* r = request_of(pipe);
    if (r == nullptr)
        return -1;
    r->content_length = size;
    r->length_known = 1;
    Range rest{0, static_cast<uint32_t>(range_bytes_to_units(size) < RANGE_UNIT_LIMIT ? range_bytes_to_units(size)
                                                                                      : RANGE_UNIT_LIMIT)};
    (void)data_pipe_clear_assigned(pipe);
    if (rest.count != 0)
        (void)data_pipe_add_assigned(pipe, &rest);
    complete_if_whole(r);  // an empty body is whole at once
    return 0;
}

int32_t slot_take_buffer(DataPipe*, uint32_t* size, void** buffer)
{
    return data_buffer_alloc(size, buffer);
}

int32_t slot_free_buffer(DataPipe*, uint32_t size, void** buffer)
{
    return data_buffer_free(size, buffer);
}

int32_t slot_put_data(DataPipe* pipe, const Range*, void** buffer, uint32_t length, uint32_t buffer_size, Resource*)
{
    OneshotRequest* r = request_of(pipe);
    if (r != nullptr && !r->reported && length > 0) {
        EngineHttpData piece{static_cast<const uint8_t*>(*buffer), length};
        r->received += length;
        r->request.callback(r->id, ENGINE_HTTP_EVENT_DATA, &piece, 0);
        complete_if_whole(r);
    }
    return data_buffer_free(buffer_size, buffer);
}

int32_t slot_read_for_upload(DataPipe*, const Range*, PipeReadCallback, void*)
{
    return 0;
}

// The pipe has delivered all it was asked for: a body of known length may be whole now.
int32_t slot_ask_for_ranges(DataPipe* pipe)
{
    if (OneshotRequest* r = request_of(pipe))
        complete_if_whole(r);
    return 0;
}

FileNameKind slot_file_name_kind(DataPipe*)
{
    return FILE_NAME_NONE;
}

void build_interface()
{
    memset(&g_interface, 0, sizeof g_interface);
    g_interface.assign_ranges = http_pipe_change_ranges;        // 0: the pipe's own change of ranges
    g_interface.owner_to_pipe_range = pipe_range_copy;          // 1: ranges pass unchanged
    g_interface.pipe_to_owner_range = pipe_range_copy;          // 2: ranges pass unchanged
    g_interface.file_size = slot_file_size;                     // 3: the body's length, 0 while unknown
    g_interface.report_file_size = slot_report_file_size;       // 4: the body's length learned
    g_interface.take_buffer = slot_take_buffer;                 // 5: from the engine's data buffer pool
    g_interface.free_buffer = slot_free_buffer;                 // 6: back to the pool
    g_interface.put_data = slot_put_data;                       // 7: a body piece to the callback
    g_interface.read_for_upload = slot_read_for_upload;         // 8: nothing is uploaded
    g_interface.ask_for_ranges = slot_ask_for_ranges;           // 9: the body may be whole
    g_interface.file_name_kind = slot_file_name_kind;           // 10: no file name
    g_interface.checked_ranges = nullptr;                       // 11: none
}

// ---- Requests ------------------------------------------------------------------------------------

// Closes the pipe and destroys the resource (either may be missing).
void release(OneshotRequest* r)
{
    if (r->pipe != nullptr) {
        (void)data_pipe_close(r->pipe);
        r->pipe = nullptr;
    }
    if (r->resource != nullptr)
        http_resource_destroy(&r->resource);
    r->response = nullptr;
}

// Ends a request that may not have ended: RESPONSE and END, then the pipe and resource go.
void finish(OneshotRequest* r)
{
    report(r, r->body_complete ? 0 : error_of(r));
    release(r);
}

int32_t on_housekeeping(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t);

void stop_housekeeping()
{
    if (g_timer != 0)
        (void)asyn_cancel_timer(g_timer);
    g_timer = 0;
}

// Every 100 ms: a request whose pipe has failed ends with its error; an empty table stops the
// timer.
int32_t on_housekeeping(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status == ASYN_STATUS_CANCELLED || !g_started)
        return 0;
    if (set_size(&g_requests) == 0) {
        stop_housekeeping();
        return 0;
    }
    for (SetNode* n = set_first(&g_requests); n != set_end(&g_requests); n = set_next(&g_requests, n)) {
        auto* r = static_cast<OneshotRequest*>(map_pair_of(n)->value);
        if (!r->reported && r->pipe != nullptr && r->pipe->state == PIPE_STATE_FAILED) {
            KV_TRACE(TRACE_HTTP, "one-shot %u: failed after %llu bytes: %s", r->id,
                     static_cast<unsigned long long>(r->received), status_name(error_of(r)));
            report(r, error_of(r));
        }
    }
    return 0;
}

uint32_t next_id()
{
    g_counter = g_counter >= kLastId ? 1 : g_counter + 1;
    return g_counter;
}

int32_t start(const EngineHttpRequest* request, bool post, uint32_t* id)
{
    if (!g_started)
        return -1;
    if (request == nullptr || id == nullptr || request->url == nullptr || request->url_length == 0 ||
        request->callback == nullptr)
        return INVALID_ARGUMENT;
    if (post && (request->body == nullptr || request->body_length == 0))
        return INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = slab_alloc(g_slab, &mem);
    if (rc != 0)
        return rc;
    auto* r = static_cast<OneshotRequest*>(mem);
    memset(r, 0, sizeof *r);
    r->request = *request;
    uint32_t old_counter = g_counter;
    // The resource is this request's only source: whatever size it answers is the body's.
    rc = http_resource_create(request->url, request->url_length, nullptr, 0, 1, &r->resource);
    if (rc == 0)
        rc = http_pipe_create(r, &r->resource->head, &r->pipe);
    if (rc == 0) {
        data_pipe_set_interface(r->pipe, &g_binding);
        reinterpret_cast<HttpPipe*>(r->pipe)->attempt_limit = kAttemptLimit;
        rc = http_resource_set_extra_header(r->resource, request->extra_header, request->extra_header_length);
    }
    if (rc == 0 && post)
        rc = http_resource_set_post_data(r->resource, request->body, request->body_length);
    if (rc == 0) {
        http_resource_set_accept_gzip(r->resource, request->accept_gzip != 0 ? 1 : 0);
        r->id = next_id();
        reinterpret_cast<HttpPipe*>(r->pipe)->one_shot = r;
        rc = http_pipe_open(r->pipe);
    }
    if (rc == 0) {
        Range whole_body{0, RANGE_OPEN_COUNT};
        rc = http_pipe_change_ranges(r->pipe, &whole_body, 0);
    }
    if (rc == 0) {
        MapPair pair{r->id, r};
        rc = map_insert(&g_requests, &pair);
    }
    if (rc == 0 && g_timer == 0)
        rc = asyn_start_timer(on_housekeeping, -1, kHousekeepingMs, 0, 0, &g_timer);
    if (rc != 0) {
        KV_TRACE(TRACE_HTTP, "one-shot: start failed: %s", status_name(rc));
        if (r->id != 0)
            (void)map_erase_key(&g_requests, r->id);
        g_counter = old_counter;
        release(r);
        (void)slab_free(g_slab, r);
        return rc;
    }
    *id = r->id;
    return 0;
}

}  // namespace

int32_t oneshot_http_init()
{
    if (g_started)
        return 0;
    int32_t rc = slab_create(sizeof(OneshotRequest), 1, &g_slab);
    if (rc != 0)
        return rc;
    map_init(&g_requests, map_compare_words);
    build_interface();
    pipe_binding_init(&g_binding, PIPE_OWNER_P2SP, 0, nullptr, &g_interface);
    g_counter = 0;
    g_timer = 0;
    g_started = true;
    return 0;
}

int32_t oneshot_http_uninit()
{
    if (!g_started)
        return 0;
    stop_housekeeping();
    oneshot_http_cancel_all();
    (void)map_clear(&g_requests);
    (void)slab_destroy(g_slab);
    g_slab = nullptr;
    g_started = false;
    return 0;
}

int32_t oneshot_http_get(const EngineHttpRequest* request, uint32_t* id)
{
    return start(request, false, id);
}

int32_t oneshot_http_post(const EngineHttpRequest* request, uint32_t* id)
{
    return start(request, true, id);
}

int32_t oneshot_http_cancel(uint32_t id)
{
    if (!g_started)
        return -1;
    SetNode* node = nullptr;
    map_find_node(&g_requests, id, &node);
    if (node == set_end(&g_requests))
        return -1;
    auto* r = static_cast<OneshotRequest*>(map_pair_of(node)->value);
    (void)map_erase(&g_requests, node);
    finish(r);
    (void)slab_free(g_slab, r);
    if (set_size(&g_requests) == 0)
        stop_housekeeping();
    return 0;
}

void oneshot_http_cancel_all()
{
    if (!g_started)
        return;
    while (set_size(&g_requests) != 0) {
        SetNode* node = set_first(&g_requests);
        auto* r = static_cast<OneshotRequest*>(map_pair_of(node)->value);
        (void)map_erase(&g_requests, node);
        finish(r);
        (void)slab_free(g_slab, r);
    }
    stop_housekeeping();
}

int32_t oneshot_http_attach_response(void* request, const HttpResponse* response)
{
    auto* r = static_cast<OneshotRequest*>(request);
    if (!g_started || r == nullptr)
        return -1;
    r->response = response;
    return 0;
}

uint32_t oneshot_http_count()
{
    return g_started ? static_cast<uint32_t>(set_size(&g_requests)) : 0;
}
