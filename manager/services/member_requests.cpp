#include "manager/services/member_requests.h"

#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/http/http_service.h"
#include "manager/qvm_api.h"
#include "manager/services/member_session.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget.h"

#include <atomic>
#include <cstring>

namespace {

constexpr size_t kUrlSize = 128;    // "http://host:port": at most 127 characters
constexpr size_t kWhereSize = 96;   // "host:port" or a URL's start, for traces

// One request under way.
struct MemberPending {
    MemberAnswerHandler handler;
    Widget* window;          // takes MEMBER_MSG_HTTP_DONE; read on the UI thread only
    uint32_t window_serial;  // the window's serial when the request was made
    uint32_t ui_thread;
    uint32_t epoch;
    uint8_t* buffer;         // receive buffer of a POST (UI pool); null for a download into a file
    char where[kWhereSize];
};

// A completion on its way to the UI thread (the message's parameter block).
struct MemberDone {
    MemberPending* pending;  // null once delivered
    int32_t result;
    uint32_t length;
    uint32_t http_status;    // 0 without a response header
};

Widget* g_window = nullptr;
uint32_t g_window_serial = 0;
uint32_t g_ui_thread = 0;

const MemberTransport kManagerTransport = {
    qvm_http_post,  // post: the manager's HTTP service, into the request's buffer
    qvm_http_get,   // get: the manager's HTTP service, into a file
};
std::atomic<const MemberTransport*> g_transport{&kManagerTransport};

// The secrets a packet may hold do not stay in memory after it has been handed on.
void wipe(void* data, size_t length)
{
    if (data != nullptr && length > 0)
        explicit_bzero(data, length);
}

void free_pending(MemberPending* pending)
{
    if (pending == nullptr)
        return;
    if (pending->buffer != nullptr)
        (void)ui_pool_free(pending->buffer);
    (void)ui_pool_free(pending);
}

// A new pending record for the bound window; null when memory is short or nothing is bound.
MemberPending* new_pending(MemberAnswerHandler handler, uint32_t epoch, const char* where, bool with_buffer)
{
    if (g_window == nullptr)
        return nullptr;
    MemberPending* pending = tk_pool_new<MemberPending>();
    if (pending == nullptr)
        return nullptr;
    pending->handler = handler;
    pending->window = g_window;
    pending->window_serial = g_window_serial;
    pending->ui_thread = g_ui_thread;
    pending->epoch = epoch;
    (void)string_format(pending->where, sizeof pending->where, "%s", where);
    if (with_buffer) {
        pending->buffer = static_cast<uint8_t*>(tk_pool_take(MEMBER_RECEIVE_SIZE));
        if (pending->buffer == nullptr) {
            (void)ui_pool_free(pending);
            return nullptr;
        }
    }
    return pending;
}

// UI thread: the handler sees the outcome; then the records go.
void deliver(MemberPending* pending, int32_t result, uint32_t length, uint32_t http_status)
{
    MemberAnswer answer{result, pending->buffer, length, pending->epoch};
    if (result != 0) {
        KV_TRACE(TRACE_MEMBER, "request to %s: no answer: %s (%d)", pending->where, status_name(result), result);
        answer.data = nullptr;
        answer.length = 0;
    } else if (http_status != 0 && (http_status < 200 || http_status > 299)) {
        KV_TRACE(TRACE_MEMBER, "request to %s: HTTP status %u counts as no answer", pending->where, http_status);
        answer.result = -1;
        answer.data = nullptr;
        answer.length = 0;
    }
    if (answer.data != nullptr && answer.length > MEMBER_RECEIVE_SIZE)
        answer.length = MEMBER_RECEIVE_SIZE;
    pending->handler(&answer);
    free_pending(pending);
}

// Completion of a MEMBER_MSG_HTTP_DONE message: frees what delivery did not take.
void finish_done(uintptr_t param, int32_t)
{
    auto* done = reinterpret_cast<MemberDone*>(param);
    if (done->pending != nullptr)
        KV_TRACE(TRACE_MEMBER, "request to %s: completion dropped (the session is gone)", done->pending->where);
    free_pending(done->pending);
    (void)ui_pool_free(done);
}

// The window's handler of MEMBER_MSG_HTTP_DONE (UI thread).
int32_t on_done_message(Widget*, int32_t, uintptr_t param, int32_t* handled)
{
    *handled = 1;
    auto* done = reinterpret_cast<MemberDone*>(param);
    if (done == nullptr || done->pending == nullptr)
        return 0;
    MemberPending* pending = done->pending;
    done->pending = nullptr;
    deliver(pending, done->result, done->length, done->http_status);
    return 0;
}

int32_t hand_on(const char* verb, int32_t (*call)(QvmHttpRequest*), QvmHttpRequest* request, MemberPending* pending)
{
    int32_t rc = call(request);
    if (rc != 0) {
        KV_TRACE(TRACE_MEMBER, "%s to %s not sent: %s (%d)", verb, pending->where, status_name(rc), rc);
        free_pending(pending);
    }
    return rc;
}

}  // namespace

void member_set_transport(const MemberTransport* transport)
{
    g_transport.store(transport != nullptr ? transport : &kManagerTransport, std::memory_order_release);
}

void member_requests_bind(Widget* window, uint32_t ui_thread)
{
    if (window != nullptr && ui_register_handler(window, MEMBER_MSG_HTTP_DONE, nullptr, on_done_message, 0) != 0) {
        KV_TRACE(TRACE_MEMBER, "completion handler not registered");
        window = nullptr;
    }
    g_window = window;
    g_window_serial = window != nullptr ? window->serial : 0;
    g_ui_thread = window != nullptr ? ui_thread : 0;
}

int32_t member_post(const char* host, uint16_t port, uint32_t timeout_s, uint8_t* body, size_t length,
                    MemberAnswerHandler handler, uint32_t epoch)
{
    char url[kUrlSize];
    int32_t url_length = string_format(url, sizeof url, "http://%s:%u", host, static_cast<uint32_t>(port));
    char where[kWhereSize];
    (void)string_format(where, sizeof where, "%s:%u", host, static_cast<uint32_t>(port));
    MemberPending* pending = nullptr;
    int32_t rc = 0;
    if (url_length <= 0 || static_cast<size_t>(url_length) >= sizeof url - 1) {
        KV_TRACE(TRACE_MEMBER, "request to %s: the address is too long", where);
        rc = INVALID_ARGUMENT;
    } else if (length > UINT32_MAX) {
        rc = INVALID_ARGUMENT;
    } else {
        pending = new_pending(handler, epoch, where, true);
        if (pending == nullptr) {
            KV_TRACE(TRACE_MEMBER, "request to %s: no memory or no window for it", where);
            rc = OUT_OF_MEMORY;
        }
    }
    if (rc == 0) {
        QvmHttpRequest request{};
        request.url = url;
        request.url_length = static_cast<uint32_t>(url_length);
        request.body = body;
        request.body_length = static_cast<uint32_t>(length);
        request.buffer = pending->buffer;
        request.buffer_capacity = MEMBER_RECEIVE_SIZE;
        request.callback = member_on_http_done;
        request.user_data = pending;
        request.timeout_s = timeout_s;
        // The service copies the body (the engine keeps its own copy), so the buffer can be wiped.
        rc = hand_on("request", g_transport.load(std::memory_order_acquire)->post, &request, pending);
    }
    wipe(body, length);
    return rc;
}

int32_t member_post_to_listed(const MemberServerAddr* server, uint32_t timeout_s, uint8_t* body, size_t length,
                              MemberAnswerHandler handler, uint32_t epoch)
{
    char host[16];
    ip_to_text(server->address, host, sizeof host);
    return member_post(host, server->port, timeout_s, body, length, handler, epoch);
}

int32_t member_get_to_file(const char* url, uint32_t url_length, const char* folder, uint32_t folder_length,
                           const char* file_name, uint32_t name_length, MemberAnswerHandler handler, uint32_t epoch)
{
    if (folder_length >= QVM_HTTP_PATH_FIELD || name_length >= QVM_HTTP_PATH_FIELD)
        return INVALID_ARGUMENT;
    char where[kWhereSize];
    (void)string_format(where, sizeof where, "%s", url);
    MemberPending* pending = new_pending(handler, epoch, where, false);
    if (pending == nullptr)
        return OUT_OF_MEMORY;
    QvmHttpRequest request{};
    request.url = url;
    request.url_length = url_length;
    request.save_to_file = 1;
    std::memcpy(request.folder, folder, folder_length);
    request.folder_length = folder_length;
    std::memcpy(request.file_name, file_name, name_length);
    request.file_name_length = name_length;
    request.callback = member_on_http_done;
    request.user_data = pending;
    return hand_on("download", g_transport.load(std::memory_order_acquire)->get, &request, pending);
}

void member_on_http_done(void* user_data, int32_t result, uint8_t* buffer, uint32_t length,
                         const QvmHttpHeaderInfo* info)
{
    (void)buffer;  // always the pending record's own buffer
    auto* pending = static_cast<MemberPending*>(user_data);
    if (pending == nullptr)
        return;
    uint32_t http_status = info != nullptr ? info->status_code : 0;
    if (vz_get_current_thread_id() == pending->ui_thread) {
        // Already on the UI thread (a transport that completes there): the same liveness test
        // the dispatcher makes for a posted completion.
        if (ui_serial_is_live(pending->window_serial)) {
            deliver(pending, result, length, http_status);
        } else {
            KV_TRACE(TRACE_MEMBER, "request to %s: completion dropped (the session is gone)", pending->where);
            free_pending(pending);
        }
        return;
    }
    MemberDone* done = tk_pool_new<MemberDone>();
    UiMessage* msg = done != nullptr ? ui_msg_create(nullptr, MEMBER_MSG_HTTP_DONE, 0, nullptr) : nullptr;
    if (msg == nullptr) {
        KV_TRACE(TRACE_MEMBER, "request to %s: completion lost, no memory to post it", pending->where);
        free_pending(pending);
        (void)ui_pool_free(done);
        return;
    }
    *done = MemberDone{pending, result, length, http_status};
    (void)ui_msg_set_completion(msg, reinterpret_cast<uintptr_t>(done), finish_done);
    // Addressed by hand: ui_msg_set_target would read the window, which only the UI thread may.
    msg->target = pending->window;
    msg->target_serial = pending->window_serial;
    // A refused post finishes the message at once: finish_done frees the records (and traces).
    (void)ui_post_msg(msg);
}
