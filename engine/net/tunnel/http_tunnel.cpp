#include "engine/net/tunnel/http_tunnel.h"

#include "base/containers/map.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/socket_proxy.h"
#include "engine/net/socket_status.h"
#include "engine/net/speed_limit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr uint32_t kMaxLengthDigits = 7;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLengthField = "Content-Length:";

// Receive states.
enum : uint8_t {
    TUNNEL_RECV_HEADER = 0,  // reading a response header into the header buffer
    TUNNEL_RECV_BODY = 1,    // reading a response body straight into the caller's buffer
};

// Send states: the request going out.
enum : uint8_t {
    TUNNEL_SEND_IDLE = 0,
    TUNNEL_SEND_POST = 1,
    TUNNEL_SEND_GET = 2,
};

// A caller's operation held by the tunnel.
struct TunnelOp {
    bool active;
    uint8_t* buffer;
    uint32_t length;
    SocketCallback callback;
};

struct HttpTunnel {
    VzSocket socket;
    uint32_t peer_addr;       // network order
    uint16_t peer_port;       // host order
    bool request_sent;        // a request went out since the last response body was used up
    bool cancelled;           // the socket's operations are being cancelled
    bool closing;             // closed: freed once its own operations are back
    uint32_t own_ops;         // the tunnel's operations in flight (sends, receives, the delivery timer)

    // The receive side.
    uint8_t recv_state;       // TUNNEL_RECV_*
    uint8_t header[HTTP_TUNNEL_HEADER_ROOM];  // response bytes not yet used
    uint32_t held;            // bytes in header[]
    uint32_t body_held;       // bytes at the front of header[] that belong to the current body
    uint32_t body_left;       // bytes of the current body still to come from the socket
    TunnelOp recv;            // the caller's receive
    uint8_t receive_once;
    uint32_t delivered;       // bytes given to the caller's buffer so far
    uint32_t deliver_timer;   // held bytes are delivered from the loop, never inside the call
    bool recv_parked;         // the receive ended while a GET was going out: delivered after it
    int32_t parked_status;

    // The send side.
    uint8_t send_state;       // TUNNEL_SEND_*
    bool header_done;         // the request header is out; the body goes next
    char request[HTTP_TUNNEL_REQUEST_ROOM];
    uint32_t request_length;
    uint32_t header_sent;
    uint32_t body_sent;
    TunnelOp send;            // the caller's send (the POST's body)
    TunnelOp deferred;        // a send that came while a GET was going out
};

Map g_table;  // socket -> HttpTunnel*
bool g_up = false;

uintptr_t key_of(VzSocket socket)
{
    return static_cast<uintptr_t>(static_cast<uint32_t>(socket));
}

HttpTunnel* find(VzSocket socket)
{
    if (!g_up)
        return nullptr;
    void* found = nullptr;
    map_find(&g_table, key_of(socket), &found);
    return static_cast<HttpTunnel*>(found);
}

uint32_t pending_of(const HttpTunnel* t)
{
    uint32_t count = 0;
    (void)socket_proxy_pending_count(t->socket, ASYN_CLASS_STREAM, &count);
    return count;
}

// Hands a caller's operation its result; the operation is no longer held.
void deliver(HttpTunnel* t, TunnelOp* op, int32_t status, uint32_t bytes)
{
    TunnelOp done = *op;
    op->active = false;
    socket_callback_call(&done.callback, SocketResult{status, pending_of(t), done.buffer, bytes, VZ_INVALID_SOCKET, nullptr});
}

// One of the tunnel's operations is back: false when the record is closed (and freed with the last).
bool own_op_back(HttpTunnel* t)
{
    --t->own_ops;
    if (!t->closing)
        return true;
    if (t->own_ops == 0)
        pool_free(t);
    return false;
}

int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_received(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_deliver_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);

// ---- Sending ----------------------------------------------------------------------------------

int32_t post_send(HttpTunnel* t)
{
    int32_t rc = 0;
    if (!t->header_done)
        rc = speed_limit_send(t->socket, reinterpret_cast<uint8_t*>(t->request) + t->header_sent,
                              t->request_length - t->header_sent, on_sent, t);
    else
        rc = speed_limit_send(t->socket, t->send.buffer + t->body_sent, t->send.length - t->body_sent, on_sent, t);
    if (rc == 0)
        ++t->own_ops;
    return rc;
}

// Starts a POST carrying the caller's send, or a GET.
int32_t start_request(HttpTunnel* t, uint8_t state)
{
    char peer[16];
    ip_to_text(t->peer_addr, peer, sizeof peer);
    unsigned port = t->peer_port;
    int32_t n = 0;
    if (state == TUNNEL_SEND_POST)
        n = string_format(t->request, sizeof t->request,
                          "POST http://%s:%u/p2p/index.html HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: %u\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n",
                          peer, port, peer, port, t->send.length);
    else
        n = string_format(t->request, sizeof t->request,
                          "GET http://%s:%u/p2p/index.html HTTP/1.1\r\nX-Online-Host: %s:%u\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n",
                          peer, port, peer, port);
    t->send_state = state;
    t->header_done = false;
    t->request_length = static_cast<uint32_t>(n);
    t->header_sent = 0;
    t->body_sent = 0;
    int32_t rc = post_send(t);
    if (rc != 0)
        t->send_state = TUNNEL_SEND_IDLE;
    return rc;
}

// The receive side needs a response and none is on its way: a GET, unless a request is going
// out already (a POST's response will do).
int32_t ask_for_response(HttpTunnel* t)
{
    if (t->request_sent || t->send_state != TUNNEL_SEND_IDLE)
        return 0;
    return start_request(t, TUNNEL_SEND_GET);
}

void finish_recv(HttpTunnel* t, int32_t status);

// A GET is out (or failed): the send that waited for it goes, and a receive that ended meanwhile
// is delivered.
void get_done(HttpTunnel* t, int32_t status)
{
    if (t->deferred.active) {
        TunnelOp next = t->deferred;
        t->deferred.active = false;
        if (status == 0 && t->cancelled)
            status = ASYN_STATUS_CANCELLED;
        if (status == 0) {
            t->send = next;
            if ((status = start_request(t, TUNNEL_SEND_POST)) != 0)
                t->send.active = false;
        }
        if (status != 0) {
            t->deferred = next;
            deliver(t, &t->deferred, status, 0);
        }
    }
    if (t->recv_parked) {
        t->recv_parked = false;
        finish_recv(t, t->parked_status);
    }
}

int32_t on_sent(int32_t status, uint32_t, uint8_t*, uint32_t bytes, void* user_data)
{
    auto* t = static_cast<HttpTunnel*>(user_data);
    if (!own_op_back(t))
        return 0;
    uint8_t state = t->send_state;
    if (status == 0) {
        if (!t->header_done) {
            t->header_sent += bytes;
            t->header_done = t->header_sent >= t->request_length;
        } else {
            t->body_sent += bytes;
        }
        bool more = !t->header_done || (state == TUNNEL_SEND_POST && t->body_sent < t->send.length);
        if (more && (status = post_send(t)) == 0)
            return 0;
    }
    t->send_state = TUNNEL_SEND_IDLE;
    if (status == 0)
        t->request_sent = true;
    else
        KV_TRACE(TRACE_SOCKET, "tunnel %ld: %s not sent: %d %s", static_cast<long>(t->socket),
                 state == TUNNEL_SEND_POST ? "POST" : "GET", status, status_name(status));
    if (state == TUNNEL_SEND_POST)
        deliver(t, &t->send, status, status == 0 ? t->send.length : 0);
    else
        get_done(t, status);
    return 0;
}

// ---- Receiving --------------------------------------------------------------------------------

}  // namespace

int32_t http_tunnel_parse_header(const uint8_t* bytes, uint32_t count, uint32_t* header_length, uint32_t* content_length)
{
    std::string_view seen(reinterpret_cast<const char*>(bytes), count);
    size_t end = seen.find(kHeaderEnd);
    if (end == std::string_view::npos)
        return count >= HTTP_TUNNEL_HEADER_ROOM ? SOCKET_PROXY_TUNNEL_BAD_RESPONSE : 0;
    std::string_view head = seen.substr(0, end + 2);
    size_t field = head.find(kLengthField);
    if (field == std::string_view::npos)
        return SOCKET_PROXY_TUNNEL_BAD_RESPONSE;
    size_t at = field + kLengthField.size();
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t'))
        ++at;
    uint32_t value = 0;
    uint32_t digits = 0;
    for (; at < head.size() && head[at] >= '0' && head[at] <= '9'; ++at, ++digits) {
        if (digits == kMaxLengthDigits)
            return SOCKET_PROXY_TUNNEL_BAD_RESPONSE;
        value = value * 10 + static_cast<uint32_t>(head[at] - '0');
    }
    if (digits == 0)
        return SOCKET_PROXY_TUNNEL_BAD_RESPONSE;
    *header_length = static_cast<uint32_t>(end + kHeaderEnd.size());
    *content_length = value;
    return 1;
}

namespace {

void drop_held(HttpTunnel* t, uint32_t n)
{
    std::memmove(t->header, t->header + n, t->held - n);
    t->held -= n;
}

uint32_t room_of(const HttpTunnel* t)
{
    return t->recv.length - t->delivered;
}

// The caller's receive is over with status: delivered now, or after the GET going out.
void finish_recv(HttpTunnel* t, int32_t status)
{
    if (t->send_state == TUNNEL_SEND_GET && !t->send.active && !t->deferred.active) {
        t->recv_parked = true;
        t->parked_status = status;
        return;
    }
    deliver(t, &t->recv, status, t->delivered);
}

int32_t post_recv(HttpTunnel* t)
{
    int32_t rc = 0;
    if (t->recv_state == TUNNEL_RECV_HEADER)
        rc = speed_limit_recv(t->socket, t->header + t->held, HTTP_TUNNEL_HEADER_ROOM - t->held, on_received, t, 1);
    else
        rc = speed_limit_recv(t->socket, t->recv.buffer + t->delivered, std::min(room_of(t), t->body_left),
                              on_received, t, t->receive_once);
    if (rc == 0)
        ++t->own_ops;
    return rc;
}

// The caller's receive goes on: asks for a response when the last one is used up, then posts
// the next socket receive; or it is over.
void continue_recv(HttpTunnel* t)
{
    if (t->cancelled) {
        finish_recv(t, ASYN_STATUS_CANCELLED);
        return;
    }
    bool body_done = t->body_held == 0 && t->body_left == 0;
    if (room_of(t) == 0 || (t->receive_once != 0 && t->delivered > 0)) {
        if (body_done && t->held == 0)
            t->request_sent = false;
        finish_recv(t, 0);
        return;
    }
    if (t->held > 0 || body_done) {
        t->recv_state = TUNNEL_RECV_HEADER;
        if (t->held == 0)
            t->request_sent = false;
    } else {
        t->recv_state = TUNNEL_RECV_BODY;
    }
    int32_t rc = ask_for_response(t);
    if (rc == 0)
        rc = post_recv(t);
    if (rc != 0)
        finish_recv(t, rc);
}

// The held bytes (and those just received into the header buffer) are used: body bytes go to the
// caller, headers are read, until the caller's buffer is full or nothing more can be done.
void use_held(HttpTunnel* t)
{
    bool progress = true;
    while (progress && room_of(t) > 0 && t->held > 0) {
        progress = false;
        if (t->body_held > 0) {
            uint32_t n = std::min(t->body_held, room_of(t));
            std::memcpy(t->recv.buffer + t->delivered, t->header, n);
            drop_held(t, n);
            t->body_held -= n;
            t->delivered += n;
            progress = true;
            continue;
        }
        if (t->body_left > 0)
            break;  // cannot happen: a body still coming leaves nothing after it held
        uint32_t header_length = 0;
        uint32_t content_length = 0;
        int32_t rc = http_tunnel_parse_header(t->header, t->held, &header_length, &content_length);
        if (rc < 0 || rc > 1) {
            KV_TRACE(TRACE_SOCKET, "tunnel %ld: bad response header", static_cast<long>(t->socket));
            finish_recv(t, rc);
            return;
        }
        if (rc == 0)
            break;
        drop_held(t, header_length);
        t->body_held = std::min(t->held, content_length);
        t->body_left = content_length - t->body_held;
        progress = true;
    }
    continue_recv(t);
}

int32_t on_received(int32_t status, uint32_t, uint8_t*, uint32_t bytes, void* user_data)
{
    auto* t = static_cast<HttpTunnel*>(user_data);
    if (!own_op_back(t) || !t->recv.active)
        return 0;
    if (status == 0 && bytes == 0)
        status = SOCKET_CLOSED;
    if (status != 0) {
        finish_recv(t, status);
        return 0;
    }
    if (t->recv_state == TUNNEL_RECV_HEADER) {
        t->held += bytes;
        use_held(t);
        return 0;
    }
    t->delivered += bytes;
    t->body_left -= std::min(bytes, t->body_left);
    continue_recv(t);
    return 0;
}

int32_t on_deliver_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* t = reinterpret_cast<HttpTunnel*>(request->handle);
    t->deliver_timer = 0;
    if (!own_op_back(t) || !t->recv.active)
        return 0;
    if (status != ASYN_STATUS_TIMEOUT || t->cancelled) {
        finish_recv(t, ASYN_STATUS_CANCELLED);
        return 0;
    }
    use_held(t);
    return 0;
}

void free_all()
{
    for (SetNode* n = set_first(&g_table); n != set_end(&g_table); n = set_next(&g_table, n))
        pool_free(map_pair_of(n)->value);
    map_clear(&g_table);
}

}  // namespace

void http_tunnel_init()
{
    if (g_up)
        return;
    map_init(&g_table, map_compare_words);
    g_up = true;
}

void http_tunnel_uninit()
{
    if (!g_up)
        return;
    free_all();
    g_up = false;
}

int32_t http_tunnel_register(VzSocket socket)
{
    if (!g_up)
        return SOCKET_PROXY_NO_CONTEXT;
    HttpTunnel* t = nullptr;
    if (pool_new(&t) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    t->socket = socket;
    MapPair pair{key_of(socket), t};
    if (map_insert(&g_table, &pair) != 0) {
        pool_free(t);
        return SOCKET_PROXY_NO_CONTEXT;
    }
    return 0;
}

bool http_tunnel_find(VzSocket socket)
{
    return find(socket) != nullptr;
}

void http_tunnel_close(VzSocket socket)
{
    HttpTunnel* t = find(socket);
    if (t == nullptr)
        return;
    map_erase_key(&g_table, key_of(socket));
    if (t->own_ops == 0)
        pool_free(t);
    else
        t->closing = true;
}

void http_tunnel_set_peer(VzSocket socket, uint32_t addr, uint16_t port)
{
    if (HttpTunnel* t = find(socket)) {
        t->peer_addr = addr;
        t->peer_port = port;
    }
}

int32_t http_tunnel_send(VzSocket socket, uint8_t* buffer, uint32_t length, const SocketCallback* callback)
{
    HttpTunnel* t = find(socket);
    if (t == nullptr || buffer == nullptr || length == 0)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    if (t->send.active || t->deferred.active || t->send_state == TUNNEL_SEND_POST)
        return SOCKET_PROXY_TUNNEL_BUSY;
    TunnelOp op{true, buffer, length, *callback};
    if (t->send_state == TUNNEL_SEND_GET) {
        t->deferred = op;
        return 0;
    }
    t->send = op;
    int32_t rc = start_request(t, TUNNEL_SEND_POST);
    if (rc != 0)
        t->send.active = false;
    return rc;
}

int32_t http_tunnel_recv(VzSocket socket, uint8_t* buffer, uint32_t length, uint8_t receive_once,
                         const SocketCallback* callback)
{
    HttpTunnel* t = find(socket);
    if (t == nullptr || buffer == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    if (t->recv.active)
        return SOCKET_PROXY_TUNNEL_BUSY;
    t->recv = TunnelOp{true, buffer, length, *callback};
    t->receive_once = receive_once;
    t->delivered = 0;
    int32_t rc = 0;
    if (t->held > 0) {
        // Held bytes (a body's start, or a whole further response) are used from the loop.
        rc = asyn_start_timer(on_deliver_timer, 1, 0, reinterpret_cast<uintptr_t>(t), 0, &t->deliver_timer);
        if (rc == 0)
            ++t->own_ops;
    } else {
        // A body still coming is read on; otherwise the next response's header, asked for when
        // no request is outstanding.
        t->recv_state = t->body_left > 0 ? TUNNEL_RECV_BODY : TUNNEL_RECV_HEADER;
        if (t->recv_state == TUNNEL_RECV_HEADER)
            rc = ask_for_response(t);
        if (rc == 0)
            rc = post_recv(t);
    }
    if (rc != 0)
        t->recv.active = false;
    return rc;
}

void http_tunnel_cancel(VzSocket socket)
{
    if (HttpTunnel* t = find(socket))
        t->cancelled = true;
}

uint32_t http_tunnel_held(VzSocket socket)
{
    const HttpTunnel* t = find(socket);
    if (t == nullptr)
        return 0;
    return (t->recv.active ? 1u : 0u) + (t->send.active ? 1u : 0u) + (t->deferred.active ? 1u : 0u);
}
