#include "engine/net/tls_filter.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/socket_status.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint32_t kInSize = 18432;       // one TLS record with its header and expansion
constexpr uint32_t kOutSize = 32768;      // ciphertext handed to one wire send
constexpr uint32_t kHandshakeTimeout = 30000;
constexpr uint32_t kOpPool = 16;
constexpr size_t kMaxName = 255;

enum : uint8_t {
    kIdle,         // marked, not connected yet
    kConnecting,   // TCP connect in flight
    kHandshaking,
    kOpen,
    kFailed,       // every operation completes with the record's error
};

enum : uint8_t { kOpConnect, kOpRecv, kOpSend };

struct TlsOp {
    uint8_t kind;
    uint8_t receive_once;
    uint8_t cancelled;
    uint8_t written;       // send: its plaintext is in the TLS session
    int32_t status;        // once complete
    uint8_t* buffer;
    uint32_t length;
    uint32_t done;         // plaintext bytes moved
    uint32_t timeout_ms;   // receive: time-out of the wire receives that serve it
    uint64_t mark;         // send: ciphertext total that holds its last record
    SocketCallback callback;
};

}  // namespace

struct TlsSocket {
    VzSocket socket;
    SSL* ssl;
    BIO* rbio;                 // ciphertext received, for OpenSSL to read
    BIO* wbio;                 // ciphertext OpenSSL wrote, to be sent
    uint8_t state;
    int32_t error;             // kFailed: what held operations complete with
    bool detached;             // left the table (its socket is closed)
    bool peer_closed;          // the wire receive saw the end of the stream
    bool connect_cancelled;    // cancelled while the TCP connect was in flight
    bool in_pump;
    bool pump_again;
    bool wire_recv_busy;
    bool wire_send_busy;
    bool connect_busy;
    bool deferred_busy;
    uint32_t wire_recv_id;
    uint32_t wire_send_id;
    uint32_t out_length;       // bytes of the wire send in flight
    uint64_t sent_total;       // ciphertext bytes the wire took
    List recv_ops;             // TlsOp*, arrival order
    List send_ops;
    List ready;                // completed, waiting for delivery
    TlsOp* connect_op;         // the caller's connect while the handshake runs
    uint32_t held;             // caller operations not yet delivered
    char name[kMaxName + 1];   // the server's name or address, for the trace
    TlsSocket* prev;           // every record, for the module stop
    TlsSocket* next;
    uint8_t in_buf[kInSize];
    uint8_t out_buf[kOutSize];
};

namespace {

SSL_CTX* g_ctx = nullptr;      // made at the first secured socket
bool g_ctx_tried = false;      // the context was asked for (made, or refused)
std::string g_ca_file;         // the extra CA file of the setting
Map g_table;                   // socket -> TlsSocket*
bool g_table_up = false;
Slab* g_ops = nullptr;
TlsSocket* g_all = nullptr;

void pump(TlsSocket* t, bool may_deliver);

// ---- Records ----------------------------------------------------------------------------------

void link(TlsSocket* t)
{
    t->prev = nullptr;
    t->next = g_all;
    if (g_all != nullptr)
        g_all->prev = t;
    g_all = t;
}

void unlink(TlsSocket* t)
{
    if (t->prev != nullptr)
        t->prev->next = t->next;
    else
        g_all = t->next;
    if (t->next != nullptr)
        t->next->prev = t->prev;
}

void free_op(TlsOp* op)
{
    op->~TlsOp();
    slab_free(g_ops, op);
}

void free_ops(List* list)
{
    void* data = nullptr;
    while (list_size(list) > 0) {
        list_pop_front(list, &data);
        free_op(static_cast<TlsOp*>(data));
    }
}

void destroy(TlsSocket* t)
{
    unlink(t);
    free_ops(&t->recv_ops);
    free_ops(&t->send_ops);
    free_ops(&t->ready);
    if (t->connect_op != nullptr)
        free_op(t->connect_op);
    SSL_free(t->ssl);  // frees both buffers with it
    t->~TlsSocket();
    pool_free(t);
}

bool internal_busy(const TlsSocket* t)
{
    return t->wire_recv_busy || t->wire_send_busy || t->connect_busy;
}

void free_if_done(TlsSocket* t)
{
    if (t->detached && !t->in_pump && !internal_busy(t) && !t->deferred_busy)
        destroy(t);
}

bool is_dotted(const char* name)
{
    uint32_t addr = 0;
    return ip_parse(name, &addr) == 0;
}

// OpenSSL's reason for the failure at hand (the first entry of its error queue, left in the
// queue), "none" when it gave none.
void openssl_reason(char* out, size_t size)
{
    unsigned long e = ERR_peek_error();
    if (e == 0) {
        string_ncpy(out, "none", size - 1);
        out[size - 1] = '\0';
        return;
    }
    ERR_error_string_n(e, out, size);
}

// Traces a failure of the session with OpenSSL's reason and the certificate check's result.
void trace_failure(const TlsSocket* t, const char* stage, int ssl_error, int32_t status)
{
    if (!trace_enabled(TRACE_SOCKET))
        return;
    char reason[256];
    openssl_reason(reason, sizeof reason);
    long verify = t->ssl != nullptr ? SSL_get_verify_result(t->ssl) : X509_V_OK;
    KV_TRACE(TRACE_SOCKET,
             "tls %s: %s failed with %d %s: OpenSSL error %d, reason %s; certificate check %ld (%s)", t->name,
             stage, status, status_name(status), ssl_error, reason, verify,
             X509_verify_cert_error_string(verify));
}

int32_t new_session(TlsSocket* t, const char* server_name)
{
    string_ncpy(t->name, server_name, kMaxName);
    t->name[kMaxName] = '\0';
    t->ssl = SSL_new(g_ctx);
    t->rbio = BIO_new(BIO_s_mem());
    t->wbio = BIO_new(BIO_s_mem());
    if (t->ssl == nullptr || t->rbio == nullptr || t->wbio == nullptr) {
        BIO_free(t->rbio);
        BIO_free(t->wbio);
        SSL_free(t->ssl);
        t->ssl = nullptr;
        trace_failure(t, "a new session", 0, SOCKET_PROXY_TLS_UNAVAILABLE);
        ERR_clear_error();
        return SOCKET_PROXY_TLS_UNAVAILABLE;
    }
    // An empty receive buffer asks for more rather than ending the stream.
    BIO_set_mem_eof_return(t->rbio, -1);
    SSL_set_bio(t->ssl, t->rbio, t->wbio);
    SSL_set_connect_state(t->ssl);
    int ok = 1;
    if (is_dotted(server_name)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), server_name);
    } else {
        ok = SSL_set_tlsext_host_name(t->ssl, server_name);
        if (ok == 1)
            ok = SSL_set1_host(t->ssl, server_name);
    }
    if (ok != 1) {
        trace_failure(t, "naming the server", 0, SOCKET_PROXY_MISSING_ARGUMENT);
        SSL_free(t->ssl);
        t->ssl = nullptr;
        ERR_clear_error();
        return SOCKET_PROXY_MISSING_ARGUMENT;
    }
    return 0;
}

// ---- Completion and delivery ----------------------------------------------------------------

void make_ready(TlsSocket* t, TlsOp* op, int32_t status)
{
    op->status = status;
    if (list_push_back(&t->ready, op) != 0) {
        // No node for the ready list: the operation is dropped rather than the count lost.
        --t->held;
        free_op(op);
    }
}

void complete(TlsSocket* t, List* from, ListNode* node, int32_t status)
{
    auto* op = static_cast<TlsOp*>(node->data);
    list_erase(from, node);
    make_ready(t, op, status);
}

void complete_connect(TlsSocket* t, int32_t status)
{
    TlsOp* op = t->connect_op;
    t->connect_op = nullptr;
    if (op != nullptr)
        make_ready(t, op, status);
}

uint32_t pending_of(const TlsSocket* t)
{
    uint32_t count = 0;
    (void)socket_proxy_pending_count(t->socket, ASYN_CLASS_STREAM, &count);  // a known class
    return count;
}

int32_t on_deferred(DeviceRequest* r, int32_t, int16_t, uint32_t, uint32_t)
{
    auto* t = reinterpret_cast<TlsSocket*>(r->user_data);
    t->deferred_busy = false;
    pump(t, true);
    return 0;
}

// Ready operations are called back in order. Outside a loop callback the delivery is deferred
// to one. The last held operation waits until the filter's own operations are back, so that
// its callback can report 0 pending and nothing of the socket comes afterwards.
void deliver_ready(TlsSocket* t, bool may_deliver)
{
    while (list_size(&t->ready) > 0) {
        if (!may_deliver) {
            if (!t->deferred_busy) {
                DeviceRequest request{};
                request.user_data = reinterpret_cast<uintptr_t>(t);
                t->deferred_busy = asyn_post_msg(&request, on_deferred, 1, 0, nullptr) == 0;
            }
            return;
        }
        if (t->held <= 1 && internal_busy(t))
            return;
        void* data = nullptr;
        list_pop_front(&t->ready, &data);
        auto* op = static_cast<TlsOp*>(data);
        --t->held;
        SocketResult result{op->cancelled != 0 ? -2 : op->status, 0, op->buffer, op->done,
                            VZ_INVALID_SOCKET, nullptr};
        SocketCallback callback = op->callback;
        free_op(op);
        result.pending = pending_of(t);
        socket_callback_call(&callback, result);
        t->pump_again = true;  // the callback may have asked for more
    }
}

// ---- Wire operations -----------------------------------------------------------------------

void fail(TlsSocket* t, int32_t error)
{
    if (t->state == kFailed)
        return;
    t->state = kFailed;
    t->error = error;
    // Bring the filter's own operations back at once.
    if (t->wire_recv_busy)
        asyn_cancel_msg(t->wire_recv_id);
    if (t->wire_send_busy)
        asyn_cancel_msg(t->wire_send_id);
}

int32_t on_wire_recv(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);
int32_t on_wire_send(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t);

int32_t post_wire(TlsSocket* t, uint16_t code, uint8_t* buffer, uint32_t length, uint32_t partial,
                  uint32_t timeout_ms, AsynCallback callback, uint32_t* id)
{
    StreamParams params{buffer, length, 0, partial};
    DeviceRequest request{};
    request.handle = t->socket;
    request.request_kind = 2;
    request.device_class = ASYN_CLASS_STREAM;
    request.op_code = code;
    request.params = &params;
    request.user_data = reinterpret_cast<uintptr_t>(t);
    return asyn_post_msg(&request, callback, 1, timeout_ms, id);
}

void ensure_wire_recv(TlsSocket* t, uint32_t timeout_ms)
{
    if (t->wire_recv_busy || t->state == kFailed)
        return;
    int32_t rc = post_wire(t, DEVICE_CODE_RECV, t->in_buf, kInSize, 1, timeout_ms, on_wire_recv,
                           &t->wire_recv_id);
    if (rc != 0)
        fail(t, rc);
    else
        t->wire_recv_busy = true;
}

void flush(TlsSocket* t)
{
    if (t->wire_send_busy || t->state == kFailed)
        return;
    size_t pending = BIO_ctrl_pending(t->wbio);
    if (pending == 0)
        return;
    int n = BIO_read(t->wbio, t->out_buf, static_cast<int>(std::min<size_t>(pending, kOutSize)));
    if (n <= 0) {
        fail(t, SOCKET_PROXY_TLS_STREAM_FAILED);
        return;
    }
    t->out_length = static_cast<uint32_t>(n);
    int32_t rc = post_wire(t, DEVICE_CODE_SEND, t->out_buf, t->out_length, 0, ASYN_NO_TIMEOUT,
                           on_wire_send, &t->wire_send_id);
    if (rc != 0)
        fail(t, rc);
    else
        t->wire_send_busy = true;
}

int32_t on_wire_recv(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* t = reinterpret_cast<TlsSocket*>(r->user_data);
    auto* p = static_cast<StreamParams*>(r->params);
    t->wire_recv_busy = false;
    if (status == 0) {
        if (p->done > 0 && BIO_write(t->rbio, t->in_buf, static_cast<int>(p->done)) != static_cast<int>(p->done))
            fail(t, SOCKET_PROXY_TLS_STREAM_FAILED);
    } else if (status == SOCKET_CLOSED) {
        t->peer_closed = true;
        BIO_set_mem_eof_return(t->rbio, 0);
    } else if (status == ASYN_STATUS_TIMEOUT && t->state == kOpen) {
        // The head receive timed out; the session stays usable for the next one.
        if (list_size(&t->recv_ops) > 0)
            complete(t, &t->recv_ops, list_first(&t->recv_ops), ASYN_STATUS_TIMEOUT);
    } else if (status == ASYN_STATUS_CANCELLED) {
        // Cancelled operations are marked; the rest ask for a new wire receive. A handshake
        // cannot go on without its data.
        if (t->state != kOpen)
            fail(t, SOCKET_PROXY_TLS_HANDSHAKE_FAILED);
    } else {
        fail(t, status);
    }
    pump(t, true);
    return 0;
}

int32_t on_wire_send(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* t = reinterpret_cast<TlsSocket*>(r->user_data);
    t->wire_send_busy = false;
    if (status == 0)
        t->sent_total += t->out_length;
    else if (status == ASYN_STATUS_CANCELLED)
        fail(t, t->state == kOpen ? SOCKET_PROXY_TLS_STREAM_FAILED  // a record may have been cut
                                  : SOCKET_PROXY_TLS_HANDSHAKE_FAILED);
    else
        fail(t, status);
    pump(t, true);
    return 0;
}

// ---- The state machine ---------------------------------------------------------------------

int32_t handshake_error(TlsSocket* t)
{
    long verify = SSL_get_verify_result(t->ssl);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return SOCKET_PROXY_TLS_HOST_MISMATCH;
    if (verify != X509_V_OK)
        return SOCKET_PROXY_TLS_CERT_UNTRUSTED;
    return SOCKET_PROXY_TLS_HANDSHAKE_FAILED;
}

void step_handshake(TlsSocket* t)
{
    if (t->connect_op != nullptr && t->connect_op->cancelled != 0) {
        fail(t, SOCKET_PROXY_TLS_HANDSHAKE_FAILED);
        return;
    }
    ERR_clear_error();
    int r = SSL_do_handshake(t->ssl);
    int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(t->ssl, r);
    int32_t failure = 0;
    if (r != 1 && error != SSL_ERROR_WANT_READ)
        failure = handshake_error(t);
    else if (r != 1 && t->peer_closed)
        failure = SOCKET_PROXY_TLS_HANDSHAKE_FAILED;
    if (failure != 0)
        trace_failure(t, t->peer_closed ? "the handshake (the server closed)" : "the handshake", error, failure);
    ERR_clear_error();
    if (failure != 0) {
        fail(t, failure);
        return;
    }
    flush(t);
    if (r != 1) {
        ensure_wire_recv(t, kHandshakeTimeout);
        return;
    }
    // Done once our last flight is on the wire.
    if (!t->wire_send_busy && BIO_ctrl_pending(t->wbio) == 0) {
        t->state = kOpen;
        complete_connect(t, 0);
    }
}

// What reading into a receive came to.
enum ReadResult { kReadComplete, kReadNeedData, kReadFailed };

ReadResult read_into(TlsSocket* t, TlsOp* op, int32_t* status)
{
    *status = 0;
    while (op->done < op->length) {
        ERR_clear_error();
        int want = static_cast<int>(std::min<uint32_t>(op->length - op->done, INT_MAX));
        int n = SSL_read(t->ssl, op->buffer + op->done, want);
        if (n > 0) {
            op->done += static_cast<uint32_t>(n);
            if (op->receive_once != 0)
                return kReadComplete;
            continue;
        }
        int error = SSL_get_error(t->ssl, n);
        bool ends = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_WANT_READ && !t->peer_closed);
        if (!ends)
            trace_failure(t, "a read", error, SOCKET_PROXY_TLS_STREAM_FAILED);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ && !t->peer_closed)
            return kReadNeedData;
        if (error == SSL_ERROR_ZERO_RETURN) {
            *status = SOCKET_CLOSED;  // the peer closed the session properly
            return kReadComplete;
        }
        fail(t, SOCKET_PROXY_TLS_STREAM_FAILED);
        return kReadFailed;
    }
    return kReadComplete;
}

void step_receives(TlsSocket* t)
{
    while (t->state == kOpen && list_size(&t->recv_ops) > 0) {
        ListNode* node = list_first(&t->recv_ops);
        auto* op = static_cast<TlsOp*>(node->data);
        if (op->cancelled != 0) {
            complete(t, &t->recv_ops, node, ASYN_STATUS_CANCELLED);
            continue;
        }
        int32_t status = 0;
        ReadResult result = read_into(t, op, &status);
        if (result == kReadComplete) {
            complete(t, &t->recv_ops, node, status);
            continue;
        }
        if (result == kReadNeedData)
            ensure_wire_recv(t, op->timeout_ms);
        return;
    }
}

void step_sends(TlsSocket* t)
{
    for (ListNode* node = list_first(&t->send_ops); t->state == kOpen && node != list_end(&t->send_ops);) {
        auto* op = static_cast<TlsOp*>(node->data);
        ListNode* next = node->next;
        if (op->written == 0) {
            if (op->cancelled != 0) {
                complete(t, &t->send_ops, node, ASYN_STATUS_CANCELLED);
                node = next;
                continue;
            }
            ERR_clear_error();
            int n = op->length == 0 ? 0 : SSL_write(t->ssl, op->buffer, static_cast<int>(std::min<uint32_t>(op->length, INT_MAX)));
            ERR_clear_error();
            if (op->length != 0 && n != static_cast<int>(op->length)) {
                fail(t, SOCKET_PROXY_TLS_STREAM_FAILED);
                return;
            }
            op->written = 1;
            op->done = op->length;
            op->mark = BIO_number_written(t->wbio);
        }
        node = next;
    }
    flush(t);
    // Sends whose last record the wire has taken are done, in order.
    while (t->state == kOpen && list_size(&t->send_ops) > 0) {
        ListNode* node = list_first(&t->send_ops);
        auto* op = static_cast<TlsOp*>(node->data);
        if (op->written == 0 || op->mark > t->sent_total)
            break;
        complete(t, &t->send_ops, node, 0);
    }
}

void step_failed(TlsSocket* t)
{
    complete_connect(t, t->error);
    while (list_size(&t->recv_ops) > 0)
        complete(t, &t->recv_ops, list_first(&t->recv_ops), t->error);
    while (list_size(&t->send_ops) > 0)
        complete(t, &t->send_ops, list_first(&t->send_ops), t->error);
}

void step(TlsSocket* t)
{
    if (t->state == kHandshaking)
        step_handshake(t);
    if (t->state == kOpen) {
        step_receives(t);
        step_sends(t);
    }
    if (t->state == kFailed)
        step_failed(t);
}

void pump(TlsSocket* t, bool may_deliver)
{
    if (t->in_pump) {
        t->pump_again = true;
        return;
    }
    t->in_pump = true;
    do {
        t->pump_again = false;
        step(t);
        deliver_ready(t, may_deliver);
    } while (t->pump_again);
    t->in_pump = false;
    free_if_done(t);
}

int32_t new_op(uint8_t kind, const SocketCallback* callback, uint8_t* buffer, uint32_t length, TlsOp** out)
{
    void* object = nullptr;
    if (slab_alloc(g_ops, &object) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    auto* op = new (object) TlsOp{};
    op->kind = kind;
    op->callback = *callback;
    op->buffer = buffer;
    op->length = length;
    *out = op;
    return 0;
}

// Adds a caller operation to its list and lets the filter look at it (no callback from here).
int32_t add_op(TlsSocket* t, List* list, TlsOp* op)
{
    if (list_push_back(list, op) != 0) {
        free_op(op);
        return SOCKET_PROXY_NO_CONTEXT;
    }
    ++t->held;
    if (t->state == kIdle)
        fail(t, SOCKET_PROXY_TLS_HANDSHAKE_FAILED);  // no secured connection was asked for
    pump(t, false);
    return 0;
}

// The context, made once at the first secured socket: loading the library's configuration and
// the system trust store takes a tenth of a second, which a download over plain HTTP should not
// pay. Null when OpenSSL refuses it (secured sockets are then refused, plain ones work).
SSL_CTX* context()
{
    if (g_ctx_tried)
        return g_ctx;
    g_ctx_tried = true;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!g_ca_file.empty())
        SSL_CTX_load_verify_locations(ctx, g_ca_file.c_str(), nullptr);
    ERR_clear_error();
    g_ctx = ctx;
    return g_ctx;
}

}  // namespace

int32_t tls_filter_init(const char* extra_ca_file)
{
    if (g_table_up)
        return 0;
    int32_t rc = slab_create(sizeof(TlsOp), kOpPool, &g_ops);
    if (rc != 0)
        return rc;
    map_init(&g_table, map_compare_words);
    g_table_up = true;
    g_ca_file = extra_ca_file != nullptr ? extra_ca_file : "";
    g_ctx_tried = false;
    return 0;
}

void tls_filter_uninit()
{
    while (g_all != nullptr)
        destroy(g_all);
    if (g_table_up)
        map_clear(&g_table);
    g_table_up = false;
    if (g_ops != nullptr)
        slab_destroy(g_ops);
    g_ops = nullptr;
    SSL_CTX_free(g_ctx);
    g_ctx = nullptr;
    g_ctx_tried = false;
    g_ca_file.clear();
}

bool tls_filter_available()
{
    return g_table_up && context() != nullptr;
}

int32_t tls_filter_attach(VzSocket socket, const char* server_name)
{
    if (!g_table_up || context() == nullptr)
        return SOCKET_PROXY_TLS_UNAVAILABLE;
    if (server_name == nullptr || server_name[0] == '\0' || std::strlen(server_name) > kMaxName)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    void* block = nullptr;
    if (pool_alloc(sizeof(TlsSocket), &block) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    auto* t = new (block) TlsSocket{};
    t->socket = socket;
    t->state = kIdle;
    list_init(&t->recv_ops);
    list_init(&t->send_ops);
    list_init(&t->ready);
    link(t);
    int32_t rc = new_session(t, server_name);
    if (rc == 0) {
        tls_filter_detach(socket);
        MapPair pair{static_cast<uintptr_t>(static_cast<uint32_t>(socket)), t};
        rc = map_insert(&g_table, &pair) == 0 ? 0 : SOCKET_PROXY_NO_CONTEXT;
    }
    if (rc != 0) {
        t->detached = true;
        destroy(t);
    }
    return rc;
}

TlsSocket* tls_filter_find(VzSocket socket)
{
    if (!g_table_up)
        return nullptr;
    void* found = nullptr;
    map_find(&g_table, static_cast<uintptr_t>(static_cast<uint32_t>(socket)), &found);
    return static_cast<TlsSocket*>(found);
}

void tls_filter_detach(VzSocket socket)
{
    TlsSocket* t = tls_filter_find(socket);
    if (t == nullptr)
        return;
    map_erase_key(&g_table, static_cast<uintptr_t>(static_cast<uint32_t>(socket)));
    t->detached = true;
    free_if_done(t);
}

bool tls_filter_connect_started(TlsSocket* t)
{
    if (t->state != kIdle)
        return false;
    t->state = kConnecting;
    t->connect_busy = true;
    return true;
}

void tls_filter_connect_undone(TlsSocket* t)
{
    t->state = kIdle;
    t->connect_busy = false;
}

void tls_filter_connected(TlsSocket* t, int32_t status, const SocketCallback* callback)
{
    t->connect_busy = false;
    TlsOp* op = nullptr;
    if (new_op(kOpConnect, callback, nullptr, 0, &op) != 0) {
        // Without a record the connect cannot be held: answer it now.
        fail(t, SOCKET_PROXY_NO_CONTEXT);
        socket_callback_call(callback, socket_result_failed(SOCKET_PROXY_NO_CONTEXT, pending_of(t), nullptr));
        free_if_done(t);
        return;
    }
    ++t->held;
    t->connect_op = op;
    if (status != 0) {
        fail(t, status);
    } else if (t->connect_cancelled) {
        op->cancelled = 1;
        fail(t, SOCKET_PROXY_TLS_HANDSHAKE_FAILED);
    } else {
        t->state = kHandshaking;
    }
    pump(t, true);
}

int32_t tls_filter_recv(TlsSocket* t, uint8_t* buffer, uint32_t length, uint8_t receive_once,
                        uint32_t timeout_ms, const SocketCallback* callback)
{
    TlsOp* op = nullptr;
    int32_t rc = new_op(kOpRecv, callback, buffer, length, &op);
    if (rc != 0)
        return rc;
    op->receive_once = receive_once;
    op->timeout_ms = timeout_ms;
    return add_op(t, &t->recv_ops, op);
}

int32_t tls_filter_send(TlsSocket* t, uint8_t* buffer, uint32_t length, const SocketCallback* callback)
{
    TlsOp* op = nullptr;
    int32_t rc = new_op(kOpSend, callback, buffer, length, &op);
    return rc != 0 ? rc : add_op(t, &t->send_ops, op);
}

void tls_filter_cancel(TlsSocket* t)
{
    if (t->state == kConnecting)
        t->connect_cancelled = true;
    if (t->connect_op != nullptr)
        t->connect_op->cancelled = 1;
    for (List* list : {&t->recv_ops, &t->send_ops, &t->ready}) {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
            static_cast<TlsOp*>(n->data)->cancelled = 1;
    }
}

uint32_t tls_filter_held(const TlsSocket* t)
{
    return t->held;
}
