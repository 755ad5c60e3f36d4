#include "manager/services/member_requests.h"

#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/thread/thread.h"
#include "base/thread/ui_thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/http/http_service.h"
#include "manager/qvm_api.h"
#include "manager/services/member_session.h"

#include <atomic>
#include <cstring>

namespace {

constexpr size_t kUrlSize = 128;    // "http://host:port": at most 127 characters
constexpr size_t kWhereSize = 96;   // "host:port" or a URL's start, for traces

// One request under way.
struct MemberPending {
    MemberAnswerHandler handler;
    uint32_t binding;        // the binding it was made under; read on the UI thread only
    uint32_t ui_thread;
    uint32_t epoch;
    uint8_t* buffer;         // receive buffer of a POST (UI pool); null for a download into a file
    char where[kWhereSize];
};

// A completion on its way to the UI thread (UI pool; freed by its task or its drop).
struct MemberDone {
    MemberPending* pending;
    int32_t result;
    uint32_t length;
    uint32_t http_status;    // 0 without a response header
};

// UI thread's: the thread bound (0: none) and the number of the binding, which every bind
// renews so that answers made under an earlier one are known.
uint32_t g_ui_thread = 0;
uint32_t g_binding = 0;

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

// A new pending record under the binding; null when memory is short or nothing is bound.
MemberPending* new_pending(MemberAnswerHandler handler, uint32_t epoch, const char* where, bool with_buffer)
{
    MemberPending* pending = nullptr;
    if (g_ui_thread == 0 || ui_pool_new(&pending) != 0)
        return nullptr;
    pending->handler = handler;
    pending->binding = g_binding;
    pending->ui_thread = g_ui_thread;
    pending->epoch = epoch;
    (void)string_format(pending->where, sizeof pending->where, "%s", where);
    void* buffer = nullptr;
    if (with_buffer && ui_pool_alloc(MEMBER_RECEIVE_SIZE, &buffer) != 0) {
        (void)ui_pool_free(pending);
        return nullptr;
    }
    pending->buffer = static_cast<uint8_t*>(buffer);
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

// UI thread: whether the request was made under the binding that lasts now (its session is
// still there to take the answer).
bool still_bound(const MemberPending* pending)
{
    return g_ui_thread != 0 && pending->binding == g_binding;
}

// UI thread: the handler sees the outcome while the request's session lasts; the records go
// either way.
void answer_if_bound(const MemberDone& done)
{
    if (still_bound(done.pending)) {
        deliver(done.pending, done.result, done.length, done.http_status);
        return;
    }
    KV_TRACE(TRACE_MEMBER, "request to %s: completion dropped (the session is gone)", done.pending->where);
    free_pending(done.pending);
}

// UI thread: the posted completion.
void run_done(void* arg)
{
    auto* done = static_cast<MemberDone*>(arg);
    answer_if_bound(*done);
    (void)ui_pool_free(done);
}

// A posted completion that cannot run (any thread): the records go.
void drop_done(void* arg)
{
    auto* done = static_cast<MemberDone*>(arg);
    KV_TRACE(TRACE_MEMBER, "request to %s: completion dropped (it cannot reach the UI thread)", done->pending->where);
    free_pending(done->pending);
    (void)ui_pool_free(done);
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

void member_requests_bind(uint32_t ui_thread)
{
    g_ui_thread = ui_thread;
    ++g_binding;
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
            KV_TRACE(TRACE_MEMBER, "request to %s: no memory, or the session is not set up", where);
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
        // Already on the UI thread (a transport that completes there): as a posted one.
        answer_if_bound(MemberDone{pending, result, length, http_status});
        return;
    }
    MemberDone* done = nullptr;
    if (ui_pool_new(&done) != 0) {
        KV_TRACE(TRACE_MEMBER, "request to %s: completion lost, no memory to post it", pending->where);
        free_pending(pending);
        return;
    }
    *done = MemberDone{pending, result, length, http_status};
    // A post that cannot run drops the records (drop_done), so its refusal needs nothing more.
    (void)ui_thread_post(run_done, drop_done, done);
}
