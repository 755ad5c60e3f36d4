// The peer transport's sockets: the module's start and stop, the PtlSocket calls, the choice of
// the connect method, the TCP device and the listener with its accepted connections. The UDP
// socket is in ptl_udp.cpp, the super-node lookups and the attachment in ptl_super_node.cpp.
#include "engine/net/peer/ptl_private.h"

#include "base/containers/field_cursor.h"
#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/thread/thread.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_settings.h"
#include "engine/net/peer/p2p_status.h"
#include "engine/net/socket_proxy.h"

#include <cstring>

namespace {

constexpr int32_t kBacklog = 10;
// Accepted connections waiting for their first command at once, so that idle connections cannot
// take every socket the socket thread serves: a new one closes the one that has waited longest.
constexpr uint32_t kAcceptedLimit = 16;
// A failed accept (other than a cancel) is posted again after this pause, not in a loop.
constexpr uint32_t kAcceptRetryMs = 1000;
// The first command of an accepted connection: versions outside these end the connection.
constexpr uint32_t kFirstMinVersion = 42;
constexpr uint32_t kFirstMaxVersion = 255;
constexpr uint32_t kFirstHeader = 9;  // version, length, command byte
constexpr uint8_t kTcpBrokerBack = 132;
// The longest first-command wait a setting may ask for (an hour).
constexpr int32_t kFirstCommandSecondsMax = 3600;

PtlModule g{};
// The records let go whose operations have not all come back (PtlLinger), a circular list behind
// this head; it outlives the module's starts.
PtlLinger g_lingering{&g_lingering, &g_lingering, nullptr};

bool lingering(const PtlLinger* record)
{
    return record->next != nullptr;
}

void add_lingering(PtlLinger* record, void (*release)(PtlLinger*))
{
    if (lingering(record))
        return;
    record->release = release;
    record->prev = g_lingering.prev;
    record->next = &g_lingering;
    g_lingering.prev->next = record;
    g_lingering.prev = record;
}

void remove_lingering(PtlLinger* record)
{
    if (!lingering(record))
        return;
    record->prev->next = record->next;
    record->next->prev = record->prev;
    record->prev = nullptr;
    record->next = nullptr;
}

// What the engine thread left lingering: nothing will complete it any more. The socket thread
// closed the sockets when it stopped.
void release_lingering()
{
    while (g_lingering.next != &g_lingering) {
        PtlLinger* record = g_lingering.next;
        remove_lingering(record);
        record->release(record);
    }
}

// ---- TCP device -------------------------------------------------------------------------------

// Sends a device has in flight and keeps account of: a device released once the engine stopped
// never hears of their completions, and frees their buffers itself.
constexpr int kTcpSendsKept = 4;

struct TcpDevice {
    PtlLinger linger;  // first; listed while the close waits for the cancelled operations
    PtlSocket* owner;
    VzSocket handle;
    uint8_t* sending[kTcpSendsKept];  // buffers of sends not yet completed (null: a free slot)
};

// Notes a buffer whose send is under way (one over the slots is left to its completion alone).
void keep_sending(TcpDevice* d, uint8_t* buffer)
{
    for (uint8_t*& slot : d->sending) {
        if (slot == nullptr) {
            slot = buffer;
            return;
        }
    }
    KV_TRACE(TRACE_PEER, "tcp device: more than %d sends under way", kTcpSendsKept);
}

// A send completed: its buffer is no longer the device's to free.
void drop_sending(TcpDevice* d, const uint8_t* buffer)
{
    for (uint8_t*& slot : d->sending) {
        if (slot == buffer) {
            slot = nullptr;
            return;
        }
    }
}

TcpDevice* tcp_of(const PtlSocket* s)
{
    return s != nullptr && s->kind == PTL_KIND_TCP ? static_cast<TcpDevice*>(s->device) : nullptr;
}

uint32_t stream_pending(VzSocket handle)
{
    uint32_t pending = 0;
    if (socket_proxy_pending_count(handle, ASYN_CLASS_STREAM, &pending) != 0)
        return 0;
    return pending;
}

// Devices and socket records come from the page pool, so that one whose close waits for the
// socket thread may outlive the module's stop.
void free_device(TcpDevice* d)
{
    remove_lingering(&d->linger);
    pool_free(d);
}

// A device the engine thread left closing, with its socket record.
void release_device(PtlLinger* record)
{
    auto* d = reinterpret_cast<TcpDevice*>(record);
    for (uint8_t* buffer : d->sending) {
        if (buffer != nullptr)
            ptl_free_packet(buffer);
    }
    if (d->owner != nullptr)
        ptl_socket_free(d->owner);
    pool_free(d);
}

// The socket record once nothing of its device is left: its owner frees it on the closed event;
// a table without that slot leaves it to the transport.
void device_gone(PtlSocket* s)
{
    s->device = nullptr;
    s->kind = PTL_KIND_NONE;
    if (s->events != nullptr && s->events->closed != nullptr)
        s->events->closed(s);
    else
        ptl_socket_free(s);
}

// A completion of a closing device: the last one closes the socket and raises the closed event.
// True when the device was closing (the completion is not its owner's).
bool wind_down(TcpDevice* d, uint32_t pending)
{
    if (!lingering(&d->linger))
        return false;
    if (pending == 0) {
        socket_proxy_close(d->handle);
        PtlSocket* s = d->owner;
        free_device(d);
        if (s != nullptr)
            device_gone(s);
    }
    return true;
}

int32_t on_tcp_connect(int32_t status, uint32_t pending, void* user)
{
    auto* d = static_cast<TcpDevice*>(user);
    if (wind_down(d, pending))
        return 0;
    if (status != 0)
        KV_TRACE(TRACE_PEER, "tcp connect failed: %d %s", status, status_name(status));
    PtlSocket* s = d->owner;
    s->events->connected(status == 0 ? 0 : PTL_TCP_CONNECT_FAILED, s);
    return 0;
}

int32_t on_tcp_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user)
{
    auto* d = static_cast<TcpDevice*>(user);
    drop_sending(d, buffer);
    ptl_free_packet(buffer);
    if (wind_down(d, pending))
        return 0;
    PtlSocket* s = d->owner;
    s->events->sent(status, s, bytes);
    return 0;
}

// One receive completion shape per kind of receive, raising its event.
template <uint32_t What>
int32_t on_tcp_received(int32_t status, uint32_t pending, uint8_t*, uint32_t bytes, void* user)
{
    auto* d = static_cast<TcpDevice*>(user);
    if (wind_down(d, pending))
        return 0;
    PtlSocket* s = d->owner;
    const PtlSocketEvents* e = s->events;
    auto event = What == PTL_RECV_HEADER ? e->header_received : What == PTL_RECV_DATA ? e->data_received : e->trailer_received;
    if (event != nullptr)
        event(status, s, bytes);
    return 0;
}

int32_t tcp_send(PtlSocket* s, uint8_t* buffer, uint32_t length)
{
    TcpDevice* d = tcp_of(s);
    keep_sending(d, buffer);
    int32_t rc = socket_proxy_send(d->handle, buffer, length, on_tcp_sent, d);
    if (rc != 0) {
        drop_sending(d, buffer);
        ptl_free_packet(buffer);
    }
    return rc;
}

int32_t tcp_recv(PtlSocket* s, uint32_t what, uint8_t* buffer, uint32_t length)
{
    TcpDevice* d = tcp_of(s);
    SocketTransferCallback cb = what == PTL_RECV_HEADER ? on_tcp_received<PTL_RECV_HEADER>
                              : what == PTL_RECV_DATA   ? on_tcp_received<PTL_RECV_DATA>
                                                        : on_tcp_received<PTL_RECV_TRAILER>;
    return socket_proxy_recv(d->handle, buffer, length, cb, d);
}

int32_t tcp_close(PtlSocket* s)
{
    TcpDevice* d = tcp_of(s);
    if (stream_pending(d->handle) == 0) {
        socket_proxy_close(d->handle);
        free_device(d);
        s->device = nullptr;
        s->kind = PTL_KIND_NONE;
        return 0;
    }
    add_lingering(&d->linger, release_device);
    socket_proxy_cancel(d->handle, ASYN_CLASS_STREAM);
    return PTL_CLOSE_PENDING;
}

const PtlDeviceOps kTcpOps = {
    tcp_send,   // send: a limited stream send; the buffer is freed when it ends
    tcp_recv,   // recv: a limited receive until the length is filled
    tcp_close,  // close: at once, or cancel and wait for the last completion
};

// A TCP device for the socket over handle (which it owns from now on).
int32_t attach_tcp(PtlSocket* s, VzSocket handle)
{
    void* mem = nullptr;
    int32_t rc = pool_alloc(sizeof(TcpDevice), &mem);
    if (rc != 0) {
        socket_proxy_close(handle);
        return rc;
    }
    auto* d = static_cast<TcpDevice*>(mem);
    *d = TcpDevice{{}, s, handle};
    s->kind = PTL_KIND_TCP;
    s->device = d;
    return 0;
}

const PtlDeviceOps* ops_of(const PtlSocket* s)
{
    if (s == nullptr || s->device == nullptr)
        return nullptr;
    if (s->kind == PTL_KIND_TCP)
        return &kTcpOps;
    if (s->kind == PTL_KIND_RUDP && g.extensions != nullptr)
        return g.extensions->rudp;
    return nullptr;
}

bool via_gateway()
{
    return (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
}

// Opens a TCP device towards the peer; the connected event follows.
int32_t connect_tcp(PtlSocket* s, uint32_t address, uint16_t port)
{
    // Through the WAP gateway the stream travels inside HTTP requests (the HTTP tunnel).
    VzSocket handle = VZ_INVALID_SOCKET;
    int32_t rc = via_gateway() ? socket_proxy_create_tunnelled(&handle, VZ_SOCK_STREAM)
                               : socket_proxy_create(&handle, VZ_SOCK_STREAM);
    if (rc != 0)
        return rc;
    if ((rc = attach_tcp(s, handle)) != 0)
        return rc;
    SockAddr to{VZ_AF_INET, vz_htons(port), address, {}};
    rc = socket_proxy_connect(handle, &to, on_tcp_connect, s->device);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "tcp connect to port %u not started: %d %s", port, rc, status_name(rc));
        (void)tcp_close(s);  // nothing is pending on the device yet: it closes at once
    }
    return rc;
}

// ---- Accepted connections ---------------------------------------------------------------------

struct Accepted {
    PtlSocket* socket;
    uint8_t buffer[PTL_FIRST_COMMAND_ROOM];
    uint32_t held;
    uint64_t order;  // when it came among the waiting ones (larger: later)
    uint32_t timer;  // the first-command wait (0 none)
};

void accepted_connected(int32_t status, PtlSocket* s);
void accepted_sent(int32_t, PtlSocket*, uint32_t) {}
void accepted_header(int32_t status, PtlSocket* s, uint32_t bytes);

const PtlSocketEvents kAcceptedEvents = {
    accepted_connected,  // connected: an accepted reliable-UDP connection is up
    accepted_sent,       // sent: nothing is sent before the first command is handed on
    accepted_header,     // header received: the first command, in pieces
    nullptr,             // data received: never asked
    nullptr,             // trailer received: never asked
    nullptr,             // closed: the transport frees the socket record itself
};

// The record goes; its socket is closed unless someone took it.
void drop_accepted(Accepted* a, bool taken)
{
    map_erase_key(&g.accepted, reinterpret_cast<uintptr_t>(a));
    if (a->timer != 0)
        (void)asyn_cancel_timer(a->timer);  // comes back cancelled: the record is not read then
    PtlSocket* s = a->socket;
    pool_free(a);
    if (taken || s == nullptr)
        return;
    s->user = nullptr;
    if (ptl_socket_close(s) == 0)
        ptl_socket_free(s);
}

// Hands the whole first command on.
void hand_on(Accepted* a)
{
    PtlSocket* s = a->socket;
    uint8_t command = a->buffer[8];
    bool taken = false;
    if (command == kTcpBrokerBack) {
        taken = g.extensions != nullptr && g.extensions->tcp_broker_back != nullptr &&
                g.extensions->tcp_broker_back(s, a->buffer, a->held);
    } else if (g.incoming != nullptr) {
        taken = g.incoming(s, a->buffer, a->held) == 0;
    }
    if (!taken)
        KV_TRACE(TRACE_PEER, "accepted connection: first command %u not taken", command);
    drop_accepted(a, taken);
}

void accepted_header(int32_t status, PtlSocket* s, uint32_t bytes)
{
    auto* a = static_cast<Accepted*>(s->user);
    if (status != 0) {
        KV_TRACE(TRACE_PEER, "accepted connection: receive failed: %d %s", status, status_name(status));
        drop_accepted(a, false);
        return;
    }
    a->held += bytes;
    PtlFirstStep step = ptl_first_command_step(a->buffer, a->held);
    if (step.state == PTL_FIRST_REFUSED) {
        FieldReader r(a->buffer, a->held);
        uint32_t version = r.u32();
        uint32_t length = r.u32();
        KV_TRACE(TRACE_PEER, "accepted connection: first command refused (version %u, length %u)", version, length);
        drop_accepted(a, false);
        return;
    }
    if (step.state == PTL_FIRST_MORE) {
        if (ptl_recv_header(s, a->buffer + a->held, step.want) != 0)
            drop_accepted(a, false);
        return;
    }
    hand_on(a);
}

void accepted_connected(int32_t status, PtlSocket* s)
{
    auto* a = static_cast<Accepted*>(s->user);
    if (status != 0 || ptl_recv_header(s, a->buffer, ptl_first_command_step(a->buffer, 0).want) != 0)
        drop_accepted(a, false);
}

// A connection that has not sent its whole first command within the wait is closed.
int32_t on_first_command_wait(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;  // cancelled: the record is gone
    auto* a = reinterpret_cast<Accepted*>(request->handle);
    a->timer = 0;
    KV_TRACE(TRACE_PEER, "accepted connection closed: no first command within %d s (%u bytes came)",
             g.settings.first_command_seconds, a->held);
    drop_accepted(a, false);
    return 0;
}

// With every waiting slot taken, the connection that has waited longest makes room.
void make_room()
{
    Accepted* oldest = nullptr;
    for (SetNode* n = set_first(&g.accepted); n != set_end(&g.accepted); n = set_next(&g.accepted, n)) {
        auto* a = static_cast<Accepted*>(map_pair_of(n)->value);
        if (oldest == nullptr || a->order < oldest->order)
            oldest = a;
    }
    KV_TRACE(TRACE_PEER, "accepted connection closed to make room: %u wait for their first command (%u bytes came)",
             kAcceptedLimit, oldest->held);
    drop_accepted(oldest, false);
}

// A record for a new connection whose socket (kind and device set) waits for its first command,
// with its wait started. Null when it cannot be had.
Accepted* new_accepted(PtlSocket* s)
{
    if (set_size(&g.accepted) >= kAcceptedLimit)
        make_room();
    void* mem = nullptr;
    if (pool_alloc(sizeof(Accepted), &mem) != 0)
        return nullptr;
    auto* a = static_cast<Accepted*>(mem);
    a->socket = s;
    a->held = 0;
    a->order = ++g.accepted_count;
    a->timer = 0;
    MapPair pair{reinterpret_cast<uintptr_t>(a), a};
    if (map_insert(&g.accepted, &pair) != 0) {
        pool_free(a);
        return nullptr;
    }
    auto wait_ms = static_cast<uint32_t>(g.settings.first_command_seconds) * 1000u;
    int32_t rc = asyn_start_timer(on_first_command_wait, 1, wait_ms, reinterpret_cast<uintptr_t>(a), 0, &a->timer);
    if (rc != 0) {
        a->timer = 0;
        KV_TRACE(TRACE_PEER, "accepted connection: no first-command wait: %d %s", rc, status_name(rc));
        map_erase_key(&g.accepted, reinterpret_cast<uintptr_t>(a));
        pool_free(a);
        return nullptr;
    }
    s->user = a;
    s->events = &kAcceptedEvents;
    return a;
}

void take_connection(VzSocket handle)
{
    PtlSocket* s = nullptr;
    if (ptl_socket_create(&s, nullptr, &kAcceptedEvents) != 0) {
        socket_proxy_close(handle);
        return;
    }
    s->method = PTL_METHOD_ACCEPTED_TCP;
    if (attach_tcp(s, handle) != 0) {
        ptl_socket_free(s);
        return;
    }
    Accepted* a = new_accepted(s);
    if (a == nullptr) {
        KV_TRACE(TRACE_PEER, "accepted connection closed: no record for it");
        if (ptl_socket_close(s) == 0)
            ptl_socket_free(s);
        return;
    }
    if (ptl_recv_header(s, a->buffer, ptl_first_command_step(a->buffer, 0).want) != 0)
        drop_accepted(a, false);
}

// ---- Listener ----------------------------------------------------------------------------------

int32_t post_accept();
int32_t on_accept_retry(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t);

// The listener tries again after a pause (once at a time). Without the timer it accepts nothing
// more until the transport starts again.
void accept_later()
{
    if (g.accept_retry_timer != 0)
        return;
    int32_t rc = asyn_start_timer(on_accept_retry, 1, kAcceptRetryMs, 0, 0, &g.accept_retry_timer);
    if (rc != 0) {
        g.accept_retry_timer = 0;
        KV_TRACE(TRACE_PEER, "listener on port %u stops accepting: no retry timer: %d %s", g.tcp_port, rc,
                 status_name(rc));
    }
}

// The next accept of the listener; one that cannot be posted (traced) is tried again later.
void accept_next()
{
    if (post_accept() != 0)
        accept_later();
}

int32_t on_accept_retry(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    g.accept_retry_timer = 0;
    if (status == ASYN_STATUS_TIMEOUT && g.listener != nullptr)
        accept_next();
    return 0;
}

int32_t on_accept(int32_t status, uint32_t pending, VzSocket accepted, void* user)
{
    auto* e = static_cast<PtlEndpoint*>(user);
    if (ptl_endpoint_wind_down(e, pending, nullptr)) {
        if (accepted != VZ_INVALID_SOCKET)
            socket_proxy_close(accepted);
        return 0;
    }
    if (status == ASYN_STATUS_CANCELLED) {
        // A cancelled accept closes the listener.
        g.listener = nullptr;
        g.tcp_port = 0;
        ptl_endpoint_retire(e, ASYN_CLASS_STREAM);
        return 0;
    }
    if (status == 0 && accepted != VZ_INVALID_SOCKET) {
        take_connection(accepted);
        accept_next();
        return 0;
    }
    KV_TRACE(TRACE_PEER, "accept failed: %d %s", status, status_name(status));
    accept_later();
    return 0;
}

int32_t post_accept()
{
    int32_t rc = socket_proxy_accept(g.listener->handle, on_accept, g.listener);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "accept not posted: %d %s", rc, status_name(rc));
    return rc;
}

int32_t start_listener()
{
    int32_t rc = ptl_endpoint_open(VZ_SOCK_STREAM, g.settings.tcp_port, &g.listener, &g.tcp_port);
    if (rc == 0 && (rc = socket_proxy_listen(g.listener->handle, kBacklog)) == 0)
        rc = post_accept();
    if (rc != 0 && g.listener != nullptr) {
        ptl_endpoint_retire(g.listener, ASYN_CLASS_STREAM);
        g.listener = nullptr;
        g.tcp_port = 0;
    }
    return rc;
}

void stop_listener()
{
    if (g.accept_retry_timer != 0)
        asyn_cancel_timer(g.accept_retry_timer);
    g.accept_retry_timer = 0;
    while (set_size(&g.accepted) != 0)
        drop_accepted(static_cast<Accepted*>(map_pair_of(set_first(&g.accepted))->value), false);
    if (g.listener != nullptr)
        ptl_endpoint_retire(g.listener, ASYN_CLASS_STREAM);
    g.listener = nullptr;
    g.tcp_port = 0;
}

// ---- Settings ----------------------------------------------------------------------------------

int32_t read_settings()
{
    PtlSettings& s = g.settings;
    s = PtlSettings{1080, 3027, 192, 10, "127.0.0.1", 8000, "127.0.0.1", 8000, 10000, 120000, 10};
    const EngineSettingKey keys[] = {
        {"ptl_setting.tcp_port", &s.tcp_port},
        {"ptl_setting.udp_port", &s.udp_port},
        {"ptl_setting.max_udp_buffer_num", &s.max_udp_buffers},
        {"ptl_setting.min_udp_buffer_num", &s.min_udp_buffers},
        {"p2p_setting.net_server_port", &s.nat_port},
        {"ptl_setting.ping_server_port", &s.ping_port},
        {"p2p_setting.peersn_req_timeout", &s.lookup_retry_ms},
        {"p2p_setting.cache_peersn_timeout", &s.cache_ms},
        {"ptl_setting.first_command_timeout", &s.first_command_seconds},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc == 0)
        rc = settings_get_string("p2p_setting.net_server_addr", s.nat_host);
    if (rc == 0)
        rc = settings_get_string("ptl_setting.ping_server_addr", s.ping_host);
    if (rc != 0)
        return rc;
    if (s.nat_port <= 0 || s.nat_port > 65535 || s.max_udp_buffers < 0 || s.min_udp_buffers < 0 ||
        s.lookup_retry_ms <= 0 || s.cache_ms <= 0 || s.first_command_seconds <= 0 ||
        s.first_command_seconds > kFirstCommandSecondsMax)
        return INVALID_ARGUMENT;
    return 0;
}

// An endpoint the engine thread left retired, with the buffer its operation still held.
void release_endpoint(PtlLinger* record)
{
    auto* e = reinterpret_cast<PtlEndpoint*>(record);
    pool_free(e->buffer);
    pool_free(e);
}

}  // namespace

// ---- Shared ------------------------------------------------------------------------------------

PtlModule& ptl_module()
{
    return g;
}

uint32_t ptl_now()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

bool ptl_udp_running()
{
    return g.running && !g.gateway;
}

int32_t ptl_endpoint_open(int32_t type, int32_t requested_port, PtlEndpoint** out, uint16_t* bound_port)
{
    *out = nullptr;
    VzSocket handle = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&handle, type);
    if (rc != 0)
        return rc;
    // Every interface; loopback alone in test runs.
    SockAddr at{VZ_AF_INET, vz_htons(static_cast<uint16_t>(requested_port)), 0, {}};
    if (socket_proxy_loopback_only())
        at.addr = ip_from_text("127.0.0.1");
    void* mem = nullptr;
    if ((rc = socket_proxy_bind(handle, &at)) == 0 && (rc = pool_alloc(sizeof(PtlEndpoint), &mem)) == 0) {
        *out = static_cast<PtlEndpoint*>(mem);
        **out = PtlEndpoint{{}, handle, nullptr};
        *bound_port = vz_ntohs(at.port);
        return 0;
    }
    socket_proxy_close(handle);
    return rc;
}

void ptl_endpoint_retire(PtlEndpoint* e, uint16_t device_class)
{
    if (asyn_get_run_state() != VZ_THREAD_RUNNING) {
        // The engine thread is starting or stopping: no completion will come any more. The socket
        // thread closes, when it stops, every socket that still has an operation with it; one
        // without is closed here. The record (and the buffer the socket thread may still write
        // into) waits for ptl_forget_sockets.
        uint32_t in_loop = 0;
        if (asyn_count_device_ops(e->handle, device_class, &in_loop) != 0 || in_loop == 0)
            socket_proxy_close(e->handle);
        e->handle = VZ_INVALID_SOCKET;
        add_lingering(&e->linger, release_endpoint);
        return;
    }
    uint32_t pending = 0;
    if (socket_proxy_pending_count(e->handle, device_class, &pending) != 0 || pending == 0) {
        socket_proxy_close(e->handle);
        pool_free(e->buffer);
        pool_free(e);
        return;
    }
    add_lingering(&e->linger, release_endpoint);
    socket_proxy_cancel(e->handle, device_class);
}

bool ptl_endpoint_wind_down(PtlEndpoint* e, uint32_t pending, uint8_t* completed)
{
    if (!lingering(&e->linger))
        return false;
    if (completed != nullptr && completed == e->buffer) {
        pool_free(e->buffer);
        e->buffer = nullptr;
    }
    if (pending == 0) {
        socket_proxy_close(e->handle);
        remove_lingering(&e->linger);
        pool_free(e);
    }
    return true;
}

// ---- Module ------------------------------------------------------------------------------------

int32_t ptl_init()
{
    if (g.running)
        return INVALID_ARGUMENT;
    const PtlExtensions* extensions = g.extensions;
    PtlIncomingHandler incoming = g.incoming;
    release_lingering();  // what a stop without ptl_forget_sockets left
    ptl_udp_forget_sends();
    g = PtlModule{};
    g.extensions = extensions;
    g.incoming = incoming;
    int32_t rc = read_settings();
    if (rc != 0)
        return rc;
    map_init(&g.accepted, map_compare_words);
    g.gateway = via_gateway();
    g.running = true;
    if (g.gateway) {
        KV_TRACE(TRACE_PEER, "transport started on a gateway network: outgoing TCP only");
        return 0;
    }
    rc = ptl_udp_start();
    if (rc == 0)
        rc = ptl_sn_start();
    if (rc == 0 && g.extensions != nullptr && g.extensions->start != nullptr)
        rc = g.extensions->start();
    if (rc == 0)
        rc = start_listener();
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "transport start failed: %d %s", rc, status_name(rc));
        (void)ptl_uninit();  // undoes the part started; it always answers 0
        return rc;
    }
    KV_TRACE(TRACE_PEER, "transport started: tcp port %u, udp port %u", g.tcp_port, g.udp_port);
    return 0;
}

int32_t ptl_uninit()
{
    if (!g.running)
        return 0;
    if (!g.gateway) {
        stop_listener();
        if (g.extensions != nullptr && g.extensions->stop != nullptr)
            g.extensions->stop();
        ptl_sn_stop();
        ptl_udp_stop();
    }
    map_clear(&g.accepted);
    g.running = false;
    return 0;
}

void ptl_forget_sockets()
{
    release_lingering();
    ptl_udp_forget_sends();
}

void ptl_set_incoming_handler(PtlIncomingHandler handler)
{
    g.incoming = handler;
}

void ptl_set_extensions(const PtlExtensions* extensions)
{
    g.extensions = extensions;
}

uint16_t ptl_tcp_port()
{
    return g.tcp_port;
}

uint16_t ptl_udp_port()
{
    return g.udp_port;
}

// ---- Sockets -----------------------------------------------------------------------------------

int32_t ptl_socket_create(PtlSocket** out, void* user, const PtlSocketEvents* events)
{
    *out = nullptr;
    void* mem = nullptr;
    int32_t rc = pool_alloc(sizeof(PtlSocket), &mem);
    if (rc != 0)
        return rc;
    auto* s = static_cast<PtlSocket*>(mem);
    *s = PtlSocket{PTL_KIND_NONE, nullptr, user, events, PTL_METHOD_IMPOSSIBLE};
    *out = s;
    return 0;
}

void ptl_socket_free(PtlSocket* socket)
{
    pool_free(socket);
}

uint32_t ptl_get_connect_method(uint8_t capability)
{
    if ((capability & PTL_CAP_SAME_NAT) != 0)
        return PTL_METHOD_SAME_NAT;
    if ((capability & PTL_CAP_PLAIN_TCP) != 0)
        return PTL_METHOD_TCP;
    bool behind_nat = (capability & PTL_CAP_BEHIND_NAT) != 0;
    bool rudp = (capability & PTL_CAP_RUDP) != 0;
    uint32_t method;
    if (vz_is_private_ip(vz_get_local_ip()) != 0)
        method = !behind_nat ? PTL_METHOD_TCP : rudp ? PTL_METHOD_PUNCH : PTL_METHOD_IMPOSSIBLE;
    else if (behind_nat)
        method = rudp ? PTL_METHOD_UDP_BROKER : PTL_METHOD_TCP_BROKER;
    else
        method = rudp ? PTL_METHOD_RUDP : PTL_METHOD_TCP;
    // Through the WAP gateway nothing that needs UDP works.
    if (via_gateway() && method >= PTL_METHOD_ACCEPTED_RUDP && method <= PTL_METHOD_UDP_BROKER)
        return PTL_METHOD_IMPOSSIBLE;
    return method;
}

int32_t ptl_socket_connect(PtlSocket* socket, uint8_t capability, const uint8_t*, uint64_t, const uint8_t* peer_id,
                           uint32_t address, uint16_t tcp_port, uint16_t udp_port)
{
    if (socket == nullptr || socket->device != nullptr)
        return INVALID_ARGUMENT;
    uint32_t method = ptl_get_connect_method(capability);
    socket->method = method;
    const PtlExtensions* x = g.extensions;
    switch (method) {
    case PTL_METHOD_SAME_NAT:
    case PTL_METHOD_TCP:
        return connect_tcp(socket, address, tcp_port);
    case PTL_METHOD_RUDP:
    case PTL_METHOD_PUNCH:
        if (!ptl_udp_running() || x == nullptr || x->connect_rudp == nullptr)
            return P2P_CONNECT_FAILED;
        return x->connect_rudp(socket, method, peer_id, address, udp_port);
    case PTL_METHOD_UDP_BROKER:
    case PTL_METHOD_TCP_BROKER:
        // A broker needs the UDP socket and the listener, neither of which exists on a gateway.
        if (!ptl_udp_running() || x == nullptr || x->broker_start == nullptr)
            return P2P_CONNECT_FAILED;
        return x->broker_start(socket, method, peer_id);
    default:
        return P2P_VIOLATION;
    }
}

int32_t ptl_accept_socket(PtlSocket** out, uint32_t method)
{
    *out = nullptr;
    PtlSocket* s = nullptr;
    int32_t rc = ptl_socket_create(&s, nullptr, &kAcceptedEvents);
    if (rc != 0)
        return rc;
    s->method = method;
    if (new_accepted(s) == nullptr) {
        KV_TRACE(TRACE_PEER, "accepted connection refused: no record for it");
        ptl_socket_free(s);
        return OUT_OF_MEMORY;
    }
    *out = s;
    return 0;
}

int32_t ptl_adopt_socket(PtlSocket* socket, uint32_t method)
{
    if (socket == nullptr || socket->device == nullptr)
        return INVALID_ARGUMENT;
    socket->method = method;
    if (new_accepted(socket) == nullptr) {
        KV_TRACE(TRACE_PEER, "adopted connection refused: no record for it");
        return OUT_OF_MEMORY;
    }
    accepted_connected(0, socket);
    return 0;
}

int32_t ptl_socket_move_device(PtlSocket* from, PtlSocket* to)
{
    if (from == nullptr || to == nullptr || from->device == nullptr || to->device != nullptr)
        return INVALID_ARGUMENT;
    if (TcpDevice* d = tcp_of(from))
        d->owner = to;
    to->kind = from->kind;
    to->device = from->device;
    from->kind = PTL_KIND_NONE;
    from->device = nullptr;
    return 0;
}

int32_t ptl_socket_fall_back(PtlSocket* socket, const uint8_t* peer_id, uint32_t address, uint16_t udp_port)
{
    if (socket == nullptr)
        return INVALID_ARGUMENT;
    if (socket->kind == PTL_KIND_TCP) {
        TcpDevice* d = tcp_of(socket);
        // The failed connect was the device's only operation: it closes at once.
        socket_proxy_close(d->handle);
        free_device(d);
        socket->device = nullptr;
        socket->kind = PTL_KIND_NONE;
    }
    const PtlExtensions* x = g.extensions;
    if (via_gateway() || !ptl_udp_running() || x == nullptr || x->connect_rudp == nullptr)
        return P2P_CONNECT_FAILED;
    socket->method = PTL_METHOD_RUDP;
    return x->connect_rudp(socket, PTL_METHOD_RUDP, peer_id, address, udp_port);
}

int32_t ptl_socket_close(PtlSocket* socket)
{
    if (socket == nullptr)
        return INVALID_ARGUMENT;
    if (socket->device == nullptr) {
        if (g.extensions != nullptr && g.extensions->broker_detach != nullptr &&
            (socket->method == PTL_METHOD_UDP_BROKER || socket->method == PTL_METHOD_TCP_BROKER))
            g.extensions->broker_detach(socket, socket->method);
        return 0;
    }
    const PtlDeviceOps* ops = ops_of(socket);
    if (ops == nullptr || ops->close == nullptr)
        return INVALID_ARGUMENT;
    return ops->close(socket);
}

int32_t ptl_alloc_packet(uint8_t** out, uint32_t* size, uint32_t* offset, const PtlSocket* socket)
{
    *out = nullptr;
    *offset = socket != nullptr && socket->kind == PTL_KIND_TCP ? 0 : PTL_RUDP_HEADER_ROOM;
    uint32_t total = *size + *offset;
    void* mem = nullptr;
    int32_t rc = pool_alloc(total, &mem);
    if (rc != 0)
        return rc;
    *out = static_cast<uint8_t*>(mem);
    *size = total;
    return 0;
}

void ptl_free_packet(uint8_t* buffer)
{
    pool_free(buffer);
}

int32_t ptl_send(PtlSocket* socket, uint8_t* buffer, uint32_t length)
{
    const PtlDeviceOps* ops = ops_of(socket);
    if (ops == nullptr || ops->send == nullptr) {
        ptl_free_packet(buffer);
        return -1;
    }
    return ops->send(socket, buffer, length);
}

namespace {

int32_t recv_kind(PtlSocket* socket, uint32_t what, uint8_t* buffer, uint32_t length)
{
    const PtlDeviceOps* ops = ops_of(socket);
    if (ops == nullptr || ops->recv == nullptr)
        return -1;
    return ops->recv(socket, what, buffer, length);
}

}  // namespace

int32_t ptl_recv_header(PtlSocket* socket, uint8_t* buffer, uint32_t length)
{
    return recv_kind(socket, PTL_RECV_HEADER, buffer, length);
}

int32_t ptl_recv_data(PtlSocket* socket, uint8_t* buffer, uint32_t length)
{
    return recv_kind(socket, PTL_RECV_DATA, buffer, length);
}

int32_t ptl_recv_trailer(PtlSocket* socket, uint8_t* buffer, uint32_t length)
{
    return recv_kind(socket, PTL_RECV_TRAILER, buffer, length);
}

PtlFirstStep ptl_first_command_step(const uint8_t* buffer, uint32_t held)
{
    if (held < kFirstHeader)
        return PtlFirstStep{PTL_FIRST_MORE, kFirstHeader - held, 0};
    FieldReader r(buffer, held);
    uint32_t version = r.u32();
    uint32_t length = r.u32();
    uint64_t total = uint64_t{length} + 8;
    if (version < kFirstMinVersion || version > kFirstMaxVersion || total < kFirstHeader ||
        total > PTL_FIRST_COMMAND_ROOM)
        return PtlFirstStep{PTL_FIRST_REFUSED, 0, 0};
    if (held < total)
        return PtlFirstStep{PTL_FIRST_MORE, static_cast<uint32_t>(total) - held, 0};
    return PtlFirstStep{PTL_FIRST_WHOLE, 0, static_cast<uint32_t>(total)};
}
