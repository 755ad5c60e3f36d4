// NAT traversal: broker and hole-punching requests, their answers, and the answering side of
// requests that super nodes relay from other peers. Each record kind is a plain list; a record's
// state field says which step it waits for, and every step finds its record again by key.
#include "engine/net/nat/nat.h"

#include "base/containers/field_cursor.h"
#include "base/device/device_info.h"
#include "base/device/random.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/net/local_address.h"
#include "base/status.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/peer/p2p_status.h"

#include <cstring>

namespace {

constexpr uint32_t kIdSize = 16;
constexpr uint32_t kPeerIdMatch = 12;  // a 252 without addresses names its peer by this many characters
constexpr uint32_t kStreamVersion = 59;
constexpr uint32_t kPunchNewVersion = 58;  // answers above it carry a third port
constexpr uint32_t kCheckedBytes = 13;

// ---- Records -----------------------------------------------------------------------------------

enum : uint32_t {
    REQ_UDP_BROKER = 0,
    REQ_TCP_BROKER = 1,
    REQ_PUNCH = 2,
};

// Where a request is.
enum : uint32_t {
    REQ_LOOKING_UP = 0,  // the peer's super node is being looked up
    REQ_ASKING = 1,      // the request went to the super node (resent on the timer)
    REQ_PUNCHING = 2,    // punching: SYNs go to the peer's ports (resent on the timer)
};

struct Request {
    Request* next;
    uint32_t kind;          // REQ_UDP_BROKER, REQ_TCP_BROKER, REQ_PUNCH
    uint32_t state;         // REQ_*
    PtlSocket* owner;       // null once the socket closed
    UdtConn* conn;          // punching: the connection (null once it closed)
    uint32_t number;        // brokers: the request number
    uint16_t local_id;      // punching: the connection's key
    uint32_t peer_key;
    uint8_t peer_id[kIdSize];
    uint32_t timer;
    uint32_t sends;
    uint32_t node_address;  // the peer's super node
    uint16_t node_port;
    uint32_t peer_address;  // punching: where the peer is
    uint16_t ports[3];
    bool lookup_pending;    // the lookup's callback will come (the record must live until then)
};

// Answering a relayed punch: type 5 towards the requester.
struct PunchAnswer {
    PunchAnswer* next;
    uint16_t requester_id;  // the requester's connection id
    uint32_t requester_key;
    uint8_t requester_peer[kIdSize];
    uint32_t address;
    uint16_t ports[3];
    uint32_t sends;
    uint32_t timer;
};

// Answering a relayed UDP broker: the connection opened towards the requester (repeated relays
// of the same request are recognised while the record lives).
struct UdpConnectBack {
    UdpConnectBack* next;
    uint32_t number;
    uint8_t requester_peer[kIdSize];
    uint32_t timer;  // the record's end
};

// Answering a relayed TCP broker.
enum : uint32_t {
    TCB_CONNECTING = 0,  // the TCP connect towards the requester
    TCB_SENDING = 1,     // command 132 on its way
    TCB_RECEIVING = 2,   // waiting for the 13 bytes of command 133
};

struct TcpConnectBack {
    TcpConnectBack* next;
    uint32_t state;
    PtlSocket* socket;
    uint32_t number;
    uint32_t address;
    uint16_t port;
    uint8_t answer[NAT_CONNECT_BACK_OK_SIZE];
};

struct NatModule {
    bool running = false;
    Request* requests = nullptr;
    Request* orphans = nullptr;  // dropped while their lookup was pending
    PunchAnswer* answers = nullptr;
    UdpConnectBack* udp_backs = nullptr;
    TcpConnectBack* tcp_backs = nullptr;
    uint32_t udp_counter = 0;
    uint32_t tcp_counter = 0;
    uint8_t own_id[kIdSize] = {};
    // The answering side's budget: NAT_ANSWER_BURST answers per window.
    uint32_t window_start = 0;
    uint32_t window_used = 0;
};

NatModule g;

uint32_t now()
{
    uint32_t t = 0;
    (void)vz_get_tick_count(&t);
    return t;
}

bool device_private()
{
    return vz_is_private_ip(vz_get_local_ip()) != 0;
}

template <typename T>
void unlink(T** head, T* r)
{
    for (T** at = head; *at != nullptr; at = &(*at)->next) {
        if (*at == r) {
            *at = r->next;
            return;
        }
    }
}

void cancel_timer(uint32_t* id)
{
    if (*id != 0)
        (void)asyn_cancel_timer(*id);
    *id = 0;
}

// Request numbers travel as the 16-bit connection id of a SYN: they count within 1..65535.
uint32_t next_number(uint32_t* counter)
{
    uint32_t n = *counter & 0xFFFFu;
    if (n == 0)
        n = 1;
    *counter = n + 1;
    return n;
}

// Whether the answering side may act on one more relay now.
bool answer_budget()
{
    uint32_t t = now();
    if (t - g.window_start >= NAT_ANSWER_WINDOW_MS) {
        g.window_start = t;
        g.window_used = 0;
    }
    if (g.window_used >= NAT_ANSWER_BURST) {
        KV_TRACE(TRACE_PEER, "nat: relayed request refused: %u answered within %u ms", g.window_used,
                 NAT_ANSWER_WINDOW_MS);
        return false;
    }
    ++g.window_used;
    return true;
}

// ---- Wire ----------------------------------------------------------------------------------------

void write_header(FieldWriter& w, uint8_t type)
{
    w.u32(PTL_UDP_VERSION);
    w.u8(type);
}

void write_id(FieldWriter& w, const uint8_t* id)
{
    w.u32(kIdSize);
    w.bytes(id, kIdSize);
}

// A peer id as it travels: u32 16, then the 16 bytes.
bool read_id(FieldReader& r, uint8_t* out)
{
    if (r.u32() != kIdSize && r.ok())
        r.fail(INVALID_ARGUMENT);
    r.bytes(out, kIdSize);
    return r.ok();
}

uint32_t read_address(FieldReader& r)
{
    uint32_t a = 0;
    r.bytes(&a, 4);
    return a;
}

void send_to(const FieldWriter& w, uint32_t address, uint16_t port)
{
    if (!w.ok())
        return;
    int32_t rc = ptl_udp_send_copy(w.start, w.written(), address, port);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "nat: send to port %u failed: %d %s", port, rc, status_name(rc));
}

// The request as it goes to the peer's super node (types 134, 130, 3).
void send_request(const Request* r)
{
    uint8_t b[64];
    FieldWriter w(b, sizeof b);
    switch (r->kind) {
    case REQ_UDP_BROKER:
        write_header(w, NAT_TYPE_UDP_BROKER);
        w.u32(r->number);
        w.address(vz_get_local_ip());
        w.u16(ptl_udp_port());
        write_id(w, r->peer_id);
        write_id(w, g.own_id);
        break;
    case REQ_TCP_BROKER:
        write_header(w, NAT_TYPE_TCP_BROKER);
        w.u32(r->number);
        w.address(vz_get_local_ip());
        w.u16(ptl_tcp_port());
        write_id(w, r->peer_id);
        break;
    default:
        write_header(w, NAT_TYPE_PUNCH_REQUEST);
        write_id(w, g.own_id);
        write_id(w, r->peer_id);
        w.u16(r->local_id);
        w.u32(0);
        w.u16(0);
        w.u32(0);
        w.u32(0);
        break;
    }
    send_to(w, r->node_address, r->node_port);
}

// Each distinct non-zero port once: port 1, port 2 unless it is port 1, port 3 unless it is
// either.
template <typename Send>
void each_port(const uint16_t* ports, Send send)
{
    for (uint32_t i = 0; i < 3; ++i) {
        bool seen = ports[i] == 0;
        for (uint32_t j = 0; j < i; ++j)
            seen = seen || ports[j] == ports[i];
        if (!seen)
            send(ports[i]);
    }
}

// ---- Requests ----------------------------------------------------------------------------------

void request_free(Request* r)
{
    cancel_timer(&r->timer);
    pool_free(r);
}

// The request leaves the list; its memory waits for a pending lookup's callback.
void request_drop(Request* r)
{
    unlink(&g.requests, r);
    cancel_timer(&r->timer);
    if (r->lookup_pending) {
        r->next = g.orphans;
        g.orphans = r;
        return;
    }
    request_free(r);
}

// The request ends with the status on its socket (if the socket is still there).
void request_fail(Request* r, int32_t status)
{
    PtlSocket* s = r->owner;
    KV_TRACE(TRACE_PEER, "nat: request %u (kind %u) failed: %d %s", r->number, r->kind, status, status_name(status));
    request_drop(r);
    if (s != nullptr && s->events != nullptr && s->events->connected != nullptr)
        s->events->connected(status, s);
}

bool request_alive(const Request* r)
{
    return r->owner != nullptr && (r->kind != REQ_PUNCH || r->conn != nullptr);
}

int32_t on_request_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t);

int32_t start_timer(Request* r, uint32_t interval_ms)
{
    cancel_timer(&r->timer);
    return asyn_start_timer(on_request_timer, ASYN_REPEAT_FOREVER, interval_ms, reinterpret_cast<uintptr_t>(r), 0,
                            &r->timer);
}

// REQ_ASKING: each tick sends the request again; the third one gives up.
void tick_asking(Request* r)
{
    if (++r->sends >= NAT_REQUEST_SENDS) {
        request_fail(r, -1);
        return;
    }
    send_request(r);
}

void send_syns(Request* r)
{
    each_port(r->ports, [r](uint16_t port) { (void)udt_send_syn(r->conn, r->peer_address, port); });
}

// REQ_PUNCHING: each tick sends the SYNs again while fewer than ten went.
void tick_punching(Request* r)
{
    if (++r->sends >= NAT_SYN_SENDS) {
        request_fail(r, -1);
        return;
    }
    send_syns(r);
}

int32_t on_request_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto* r = reinterpret_cast<Request*>(request->handle);
    if (!request_alive(r)) {
        request_drop(r);
        return 0;
    }
    if (r->state == REQ_ASKING)
        tick_asking(r);
    else if (r->state == REQ_PUNCHING)
        tick_punching(r);
    return 0;
}

// REQ_LOOKING_UP ends: the request goes to the super node found.
void on_lookup(int32_t status, uint32_t address, uint16_t port, void* user)
{
    auto* r = static_cast<Request*>(user);
    r->lookup_pending = false;
    for (Request** at = &g.orphans; *at != nullptr; at = &(*at)->next) {
        if (*at == r) {
            *at = r->next;
            request_free(r);
            return;
        }
    }
    if (!request_alive(r)) {
        request_drop(r);
        return;
    }
    if (status != 0) {
        request_fail(r, status);
        return;
    }
    r->node_address = address;
    r->node_port = port;
    r->state = REQ_ASKING;
    r->sends = 0;
    int32_t rc = start_timer(r, r->kind == REQ_PUNCH ? NAT_PUNCH_RETRY_MS : NAT_BROKER_RETRY_MS);
    if (rc != 0) {
        request_fail(r, rc);
        return;
    }
    send_request(r);
}

int32_t request_start(Request* r)
{
    r->next = g.requests;
    g.requests = r;
    r->lookup_pending = true;
    int32_t rc = ptl_sn_lookup(r->peer_id, on_lookup, r);
    if (rc != 0) {
        r->lookup_pending = false;
        request_drop(r);
    }
    return rc;
}

int32_t broker_start(uint32_t kind, PtlSocket* socket, const uint8_t* peer_id)
{
    if (!g.running || socket == nullptr || peer_id == nullptr)
        return P2P_CONNECT_FAILED;
    Request* r = nullptr;
    int32_t rc = pool_new(&r);
    if (rc != 0)
        return rc;
    r->kind = kind;
    r->state = REQ_LOOKING_UP;
    r->owner = socket;
    r->number = next_number(kind == REQ_UDP_BROKER ? &g.udp_counter : &g.tcp_counter);
    std::memcpy(r->peer_id, peer_id, kIdSize);
    return request_start(r);
}

void broker_detach(uint32_t kind, PtlSocket* socket)
{
    for (Request* r = g.requests; r != nullptr; r = r->next) {
        if (r->kind == kind && r->owner == socket)
            r->owner = nullptr;
    }
}

Request* find_request(uint32_t kind, bool (*match)(const Request*, const void*), const void* key)
{
    for (Request* r = g.requests; r != nullptr; r = r->next) {
        if (r->kind == kind && match(r, key))
            return r;
    }
    return nullptr;
}

struct PunchKey {
    uint16_t local_id;
    uint32_t peer_key;
};

bool punch_key_matches(const Request* r, const void* key)
{
    auto* k = static_cast<const PunchKey*>(key);
    return r->local_id == k->local_id && r->peer_key == k->peer_key;
}

bool number_matches(const Request* r, const void* key)
{
    return r->number == *static_cast<const uint32_t*>(key);
}

bool conn_matches(const Request* r, const void* key)
{
    return r->conn == key;
}

// ---- Punching, requesting side -------------------------------------------------------------------

bool from_node(const Request* r, const SockAddr* from)
{
    return from != nullptr && from->addr == r->node_address && vz_ntohs(from->port) == r->node_port;
}

// 252: the super node's answer. Without addresses the peer is not there; with them, SYNs go out.
void on_punch_answer(const NatMessage& m, const SockAddr* from)
{
    if (!m.found) {
        for (Request* r = g.requests; r != nullptr;) {
            Request* next = r->next;
            if (r->kind == REQ_PUNCH && r->state == REQ_ASKING && from_node(r, from) &&
                std::memcmp(r->peer_id, m.peer_id, kPeerIdMatch) == 0)
                request_fail(r, PTL_PUNCH_NO_ADDRESS);
            r = next;
        }
        return;
    }
    PunchKey key{m.conn_id, udt_peer_key(m.peer_id)};
    Request* r = find_request(REQ_PUNCH, punch_key_matches, &key);
    if (r == nullptr || r->state != REQ_ASKING || !from_node(r, from))
        return;
    if (!request_alive(r)) {
        request_drop(r);
        return;
    }
    r->peer_address = m.address;
    std::memcpy(r->ports, m.ports, sizeof m.ports);
    r->state = REQ_PUNCHING;
    r->sends = 0;
    int32_t rc = start_timer(r, NAT_SYN_RETRY_MS);
    if (rc != 0) {
        request_fail(r, rc);
        return;
    }
    send_syns(r);
}

// The peer got through: the handshake starts towards where its packet came from.
void punch_through(Request* r, uint32_t address, uint16_t port)
{
    UdtConn* c = r->conn;
    request_drop(r);
    if (c == nullptr || c->state != UDT_CREATED)
        return;
    KV_TRACE(TRACE_PEER, "nat: punched through to port %u", port);
    int32_t rc = udt_connect(c, address, port);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "nat: punched connection not opened: %d %s", rc, status_name(rc));
}

// 5: the peer's punch.
void on_punch(const NatMessage& m, const SockAddr* from)
{
    PunchKey key{m.conn_id, udt_peer_key(m.peer_id)};
    Request* r = find_request(REQ_PUNCH, punch_key_matches, &key);
    if (r != nullptr)
        punch_through(r, from->addr, vz_ntohs(from->port));
}

// ---- Answering side ----------------------------------------------------------------------------

void answer_free(PunchAnswer* a)
{
    unlink(&g.answers, a);
    cancel_timer(&a->timer);
    pool_free(a);
}

void send_punches(const PunchAnswer* a)
{
    uint8_t b[32];
    FieldWriter w(b, sizeof b);
    write_header(w, NAT_TYPE_PUNCH);
    write_id(w, g.own_id);
    w.u16(0);
    w.u16(a->requester_id);
    each_port(a->ports, [&](uint16_t port) { send_to(w, a->address, port); });
}

int32_t on_answer_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto* a = reinterpret_cast<PunchAnswer*>(request->handle);
    if (++a->sends >= NAT_PUNCH_ANSWER_SENDS) {
        answer_free(a);
        return 0;
    }
    send_punches(a);
    return 0;
}

// 4: another peer wants to punch through to us.
void on_punch_relay(const NatMessage& m, const SockAddr*)
{
    uint32_t key = udt_peer_key(m.peer_id);
    for (PunchAnswer* a = g.answers; a != nullptr; a = a->next) {
        if (a->requester_id == m.conn_id && a->requester_key == key)
            return;
    }
    if (!answer_budget())
        return;
    PunchAnswer* a = nullptr;
    if (pool_new(&a) != 0)
        return;
    a->requester_id = m.conn_id;
    a->requester_key = key;
    std::memcpy(a->requester_peer, m.peer_id, kIdSize);
    a->address = m.address;
    std::memcpy(a->ports, m.ports, sizeof m.ports);
    a->next = g.answers;
    g.answers = a;
    if (asyn_start_timer(on_answer_timer, ASYN_REPEAT_FOREVER, NAT_PUNCH_ANSWER_MS, reinterpret_cast<uintptr_t>(a), 0,
                         &a->timer) != 0) {
        answer_free(a);
        return;
    }
    send_punches(a);
}

void udp_back_free(UdpConnectBack* b)
{
    unlink(&g.udp_backs, b);
    cancel_timer(&b->timer);
    pool_free(b);
}

int32_t on_udp_back_end(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status == ASYN_STATUS_TIMEOUT) {
        auto* b = reinterpret_cast<UdpConnectBack*>(request->handle);
        b->timer = 0;
        udp_back_free(b);
    }
    return 0;
}

// 135: another peer asks us to open reliable UDP towards it.
void on_udp_broker_relay(const NatMessage& m, const SockAddr*)
{
    uint32_t number = m.number;
    uint32_t address = m.address;
    uint16_t port = m.ports[0];
    const uint8_t* peer = m.peer_id;
    for (UdpConnectBack* b = g.udp_backs; b != nullptr; b = b->next) {
        if (b->number == number && std::memcmp(b->requester_peer, peer, kIdSize) == 0)
            return;
    }
    if (!answer_budget())
        return;
    UdpConnectBack* b = nullptr;
    if (pool_new(&b) != 0)
        return;
    b->number = number;
    std::memcpy(b->requester_peer, peer, kIdSize);
    b->next = g.udp_backs;
    g.udp_backs = b;
    if (asyn_start_timer(on_udp_back_end, 1, NAT_CONNECT_BACK_LIFE_MS, reinterpret_cast<uintptr_t>(b), 0, &b->timer) !=
        0)
        b->timer = 0;
    PtlSocket* s = nullptr;
    if (ptl_accept_socket(&s, PTL_METHOD_UDP_BROKER_BACK) != 0)
        return;
    UdtConn* c = nullptr;
    int32_t rc = udt_socket_open(s, udt_next_local_id(), static_cast<uint16_t>(number), udt_peer_key(peer), &c);
    if (rc == 0)
        rc = udt_connect(c, address, port);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "nat: connect-back %u not opened: %d %s", number, rc, status_name(rc));
        s->events->connected(rc, s);  // the accepted record goes with its socket
    }
}

// ---- TCP connect-back (answering a 131) ------------------------------------------------------------

void tcp_back_closed(PtlSocket* s)
{
    ptl_socket_free(s);
}

// The record goes; its socket is closed unless adopted.
void tcp_back_drop(TcpConnectBack* b, bool adopted)
{
    unlink(&g.tcp_backs, b);
    PtlSocket* s = b->socket;
    pool_free(b);
    if (s == nullptr || adopted)
        return;
    s->user = nullptr;
    if (ptl_socket_close(s) == 0)
        ptl_socket_free(s);
}

TcpConnectBack* tcp_back_of(PtlSocket* s)
{
    for (TcpConnectBack* b = g.tcp_backs; b != nullptr; b = b->next) {
        if (b->socket == s && s->user == b)
            return b;
    }
    return nullptr;
}

// TCB_CONNECTING: connected, command 132 goes.
void tcp_back_connected(int32_t status, PtlSocket* s)
{
    TcpConnectBack* b = tcp_back_of(s);
    if (b == nullptr || b->state != TCB_CONNECTING)
        return;
    uint8_t* packet = nullptr;
    uint32_t size = NAT_CONNECT_BACK_SIZE;
    uint32_t offset = 0;
    if (status != 0 || ptl_alloc_packet(&packet, &size, &offset, s) != 0) {
        KV_TRACE(TRACE_PEER, "nat: connect-back %u failed: %d %s", b->number, status, status_name(status));
        tcp_back_drop(b, false);
        return;
    }
    FieldWriter w(packet + offset, NAT_CONNECT_BACK_SIZE);
    w.u32(kStreamVersion);
    w.u32(NAT_CONNECT_BACK_SIZE - 8);
    w.u8(NAT_CMD_CONNECT_BACK);
    w.u32(b->number);
    w.u64(nat_check_value(packet + offset, kCheckedBytes));
    b->state = TCB_SENDING;
    if (ptl_send(s, packet, NAT_CONNECT_BACK_SIZE) != 0)
        tcp_back_drop(b, false);
}

// TCB_SENDING: the 13 bytes of the answer are read.
void tcp_back_sent(int32_t status, PtlSocket* s, uint32_t)
{
    TcpConnectBack* b = tcp_back_of(s);
    if (b == nullptr || b->state != TCB_SENDING)
        return;
    b->state = TCB_RECEIVING;
    if (status != 0 || ptl_recv_header(s, b->answer, NAT_CONNECT_BACK_OK_SIZE) != 0)
        tcp_back_drop(b, false);
}

// TCB_RECEIVING: a 133 with value 1 makes the connection an accepted one (method 10).
void tcp_back_received(int32_t status, PtlSocket* s, uint32_t bytes)
{
    TcpConnectBack* b = tcp_back_of(s);
    if (b == nullptr || b->state != TCB_RECEIVING)
        return;
    if (status != 0 || !nat_read_connect_back_ok(b->answer, bytes)) {
        KV_TRACE(TRACE_PEER, "nat: connect-back %u not confirmed", b->number);
        tcp_back_drop(b, false);
        return;
    }
    b->socket = nullptr;
    tcp_back_drop(b, true);
    if (ptl_adopt_socket(s, PTL_METHOD_TCP_BROKER_BACK) != 0 && ptl_socket_close(s) == 0)
        ptl_socket_free(s);
}

const PtlSocketEvents kTcpBackEvents = {
    tcp_back_connected,  // connected: send 132
    tcp_back_sent,       // sent: read the 133
    tcp_back_received,   // header received: the 133
    nullptr,             // data received: never asked
    nullptr,             // trailer received: never asked
    tcp_back_closed,     // closed: the socket record goes
};

// 131: another peer asks us to connect to its listener.
void on_tcp_broker_relay(const NatMessage& m, const SockAddr*)
{
    uint32_t number = m.number;
    uint32_t address = m.address;
    uint16_t port = m.ports[0];
    for (TcpConnectBack* b = g.tcp_backs; b != nullptr; b = b->next) {
        if (b->number == number && b->address == address && b->port == port)
            return;
    }
    if (!answer_budget())
        return;
    TcpConnectBack* b = nullptr;
    if (pool_new(&b) != 0)
        return;
    b->state = TCB_CONNECTING;
    b->number = number;
    b->address = address;
    b->port = port;
    if (ptl_socket_create(&b->socket, b, &kTcpBackEvents) != 0) {
        pool_free(b);
        return;
    }
    b->next = g.tcp_backs;
    g.tcp_backs = b;
    int32_t rc = ptl_socket_connect(b->socket, PTL_CAP_PLAIN_TCP, nullptr, 0, nullptr, address, port, 0);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "nat: connect-back %u not started: %d %s", number, rc, status_name(rc));
        tcp_back_drop(b, false);
    }
}

// ---- TCP broker, requesting side: the connect-back arrived ---------------------------------------

// The 133 went out on the connect-back: its TCP device becomes the request's socket's.
void broker_back_sent(int32_t status, PtlSocket* s, uint32_t)
{
    uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->user));
    Request* r = find_request(REQ_TCP_BROKER, number_matches, &number);
    if (status != 0 || r == nullptr || r->owner == nullptr || ptl_socket_move_device(s, r->owner) != 0) {
        if (r != nullptr && r->owner == nullptr)
            request_drop(r);
        s->user = nullptr;
        if (ptl_socket_close(s) == 0)
            ptl_socket_free(s);
        return;
    }
    ptl_socket_free(s);
    PtlSocket* owner = r->owner;
    KV_TRACE(TRACE_PEER, "nat: request %u: the peer connected back over TCP", number);
    request_drop(r);
    owner->events->connected(0, owner);
}

void broker_back_ignored(int32_t, PtlSocket*, uint32_t) {}

const PtlSocketEvents kBrokerBackEvents = {
    nullptr,              // connected: the connection is up already
    broker_back_sent,     // sent: the 133 is out
    broker_back_ignored,  // header received: nothing is asked
    nullptr,              // data received: never asked
    nullptr,              // trailer received: never asked
    tcp_back_closed,      // closed: the socket record goes
};

// ---- Readers of the datagrams (after the 5-byte header) -------------------------------------------

// 252: the id asked with, the peer's id, a flag; with the flag set the peer's address and ports.
void read_punch_answer(FieldReader& rd, NatMessage* m)
{
    uint8_t first[kIdSize];
    read_id(rd, first);
    read_id(rd, m->peer_id);
    m->found = rd.u8() != 0;
    if (!m->found)
        return;
    m->address = read_address(rd);
    m->ports[0] = rd.u16();
    m->conn_id = rd.u16();
    (void)rd.u32();
    m->ports[1] = rd.u16();
    if (m->version > kPunchNewVersion)
        m->ports[2] = rd.u16();
}

// 5: the requester's id and connection id.
void read_punch(FieldReader& rd, NatMessage* m)
{
    read_id(rd, m->peer_id);
    (void)rd.u16();
    m->conn_id = rd.u16();
}

// 4: the requester's id, address, first port, connection id, then two more ports.
void read_punch_relay(FieldReader& rd, NatMessage* m)
{
    read_id(rd, m->peer_id);
    m->address = read_address(rd);
    m->ports[0] = rd.u16();
    m->conn_id = rd.u16();
    (void)rd.u32();
    m->ports[1] = rd.u16();
    m->ports[2] = rd.u16();
}

// 135: the request number, the requester's address, port and id.
void read_udp_broker_relay(FieldReader& rd, NatMessage* m)
{
    m->number = rd.u32();
    m->address = read_address(rd);
    m->ports[0] = rd.u16();
    read_id(rd, m->peer_id);
    if (rd.ok() && (m->number == 0 || m->ports[0] == 0))
        rd.fail(INVALID_ARGUMENT);
}

// 131: the request number, the requester's address and listening port.
void read_tcp_broker_relay(FieldReader& rd, NatMessage* m)
{
    m->number = rd.u32();
    m->address = read_address(rd);
    m->ports[0] = rd.u16();
    if (rd.ok() && m->ports[0] == 0)
        rd.fail(INVALID_ARGUMENT);
}

// What each datagram type a peer takes is read and acted on with.
struct Handler {
    uint8_t type;
    void (*read)(FieldReader& rd, NatMessage* m);
    void (*act)(const NatMessage& m, const SockAddr* from);
};
const Handler kHandlers[] = {
    {NAT_TYPE_PUNCH_ANSWER, read_punch_answer, on_punch_answer},              // our punch request answered
    {NAT_TYPE_PUNCH, read_punch, on_punch},                                   // the peer's punch got through
    {NAT_TYPE_PUNCH_RELAY, read_punch_relay, on_punch_relay},                 // a peer wants to punch to us
    {NAT_TYPE_UDP_BROKER_RELAY, read_udp_broker_relay, on_udp_broker_relay},  // open reliable UDP to a peer
    {NAT_TYPE_TCP_BROKER_RELAY, read_tcp_broker_relay, on_tcp_broker_relay},  // connect to a peer's listener
};

}  // namespace

// ---- Readers -------------------------------------------------------------------------------------

bool nat_read_datagram(const uint8_t* buffer, uint32_t length, NatMessage* out)
{
    *out = NatMessage{};
    FieldReader rd(buffer, length);
    out->version = rd.u32();
    out->type = rd.u8();
    if (!rd.ok())
        return false;
    for (const Handler& h : kHandlers) {
        if (h.type != out->type)
            continue;
        h.read(rd, out);
        if (!rd.ok())
            return false;
        out->size = length - rd.left();
        return true;
    }
    return false;
}

bool nat_read_connect_back(const uint8_t* command, uint32_t length, uint32_t* number)
{
    if (length != NAT_CONNECT_BACK_SIZE)
        return false;
    FieldReader rd(command, length);
    (void)rd.u32();
    uint32_t rest = rd.u32();
    uint8_t cmd = rd.u8();
    *number = rd.u32();
    uint64_t check = rd.u64();
    return rd.ok() && rest == NAT_CONNECT_BACK_SIZE - 8 && cmd == NAT_CMD_CONNECT_BACK &&
           check == nat_check_value(command, kCheckedBytes);
}

bool nat_read_connect_back_ok(const uint8_t* answer, uint32_t length)
{
    FieldReader rd(answer, length);
    (void)rd.u32();
    uint32_t rest = rd.u32();
    uint8_t command = rd.u8();
    uint32_t value = rd.u32();
    return rd.ok() && rest == NAT_CONNECT_BACK_OK_SIZE - 8 && command == NAT_CMD_CONNECT_BACK_OK && value == 1;
}

// ---- Module ------------------------------------------------------------------------------------

int32_t nat_start()
{
    if (g.running)
        return INVALID_ARGUMENT;
    g = NatModule{};
    (void)peer_id_get(g.own_id, sizeof g.own_id);
    g.udp_counter = static_cast<uint32_t>(rand_next()) & 0xFFFFu;
    g.tcp_counter = static_cast<uint32_t>(rand_next()) & 0xFFFFu;
    g.window_start = now();
    g.running = true;
    return 0;
}

void nat_stop()
{
    if (!g.running)
        return;
    while (g.requests != nullptr)
        request_drop(g.requests);  // those with a pending lookup wait for its cancellation
    while (g.answers != nullptr)
        answer_free(g.answers);
    while (g.udp_backs != nullptr)
        udp_back_free(g.udp_backs);
    while (g.tcp_backs != nullptr)
        tcp_back_drop(g.tcp_backs, false);
    g.running = false;
}

// ---- Requesting side ---------------------------------------------------------------------------

int32_t nat_udp_broker_start(PtlSocket* socket, const uint8_t* peer_id)
{
    return broker_start(REQ_UDP_BROKER, socket, peer_id);
}

int32_t nat_tcp_broker_start(PtlSocket* socket, const uint8_t* peer_id)
{
    return broker_start(REQ_TCP_BROKER, socket, peer_id);
}

void nat_udp_broker_detach(PtlSocket* socket)
{
    broker_detach(REQ_UDP_BROKER, socket);
}

void nat_tcp_broker_detach(PtlSocket* socket)
{
    broker_detach(REQ_TCP_BROKER, socket);
}

int32_t nat_punch_start(UdtConn* conn, PtlSocket* socket, const uint8_t* peer_id)
{
    if (!g.running || conn == nullptr || socket == nullptr || peer_id == nullptr)
        return P2P_CONNECT_FAILED;
    Request* r = nullptr;
    int32_t rc = pool_new(&r);
    if (rc != 0)
        return rc;
    r->kind = REQ_PUNCH;
    r->state = REQ_LOOKING_UP;
    r->owner = socket;
    r->conn = conn;
    r->local_id = conn->local_id;
    r->peer_key = conn->peer_key;
    std::memcpy(r->peer_id, peer_id, kIdSize);
    return request_start(r);
}

void nat_punch_detach(UdtConn* conn)
{
    for (Request* r = g.requests; r != nullptr; r = r->next) {
        if (r->kind == REQ_PUNCH && r->conn == conn) {
            r->conn = nullptr;
            r->owner = nullptr;
        }
    }
}

// ---- Datagrams and connections -------------------------------------------------------------------

void nat_on_datagram(uint8_t type, const uint8_t* buffer, uint32_t length, const SockAddr* from)
{
    NatMessage m{};
    if (!g.running || from == nullptr || !nat_read_datagram(buffer, length, &m) || m.type != type)
        return;  // 3, 130, 134 go to super nodes: a peer does not answer them (they read as false)
    for (const Handler& h : kHandlers) {
        if (h.type == type)
            h.act(m, from);
    }
}

bool nat_on_unmatched_syn(const UdtSyn& syn, uint32_t address, uint16_t port)
{
    if (!g.running)
        return false;
    if (device_private()) {
        // The requester's SYN got through: our punches may stop.
        for (PunchAnswer* a = g.answers; a != nullptr; a = a->next) {
            if (syn.receiver_id == 0 && a->requester_id == syn.sender_id && a->requester_key == syn.sender_key) {
                answer_free(a);
                break;
            }
        }
        return false;
    }
    if (syn.receiver_id == 0)
        return false;
    // A UDP broker's connect-back names our request number.
    uint32_t number = syn.receiver_id;
    Request* r = find_request(REQ_UDP_BROKER, number_matches, &number);
    if (r == nullptr)
        return true;
    PtlSocket* s = r->owner;
    request_drop(r);
    if (s == nullptr)
        return true;
    KV_TRACE(TRACE_PEER, "nat: request %u: the peer connects back over reliable UDP", number);
    UdtConn* c = nullptr;
    int32_t rc = udt_socket_open(s, syn.receiver_id, syn.sender_id, syn.sender_key, &c);
    if (rc == 0)
        rc = udt_accept(c, syn, address, port);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "nat: connect-back of request %u not answered: %d %s", number, rc, status_name(rc));
        s->events->connected(rc, s);
    }
    return true;
}

void nat_on_syn_for_created(UdtConn* conn, const UdtSyn& syn, uint32_t address, uint16_t port)
{
    if (!g.running || syn.flag != UDT_SYN_ACK_FLAG || !device_private())
        return;
    Request* r = find_request(REQ_PUNCH, conn_matches, conn);
    if (r != nullptr)
        punch_through(r, address, port);
}

bool nat_tcp_broker_back(PtlSocket* socket, const uint8_t* command, uint32_t length)
{
    uint32_t number = 0;
    if (!g.running)
        return false;
    if (!nat_read_connect_back(command, length, &number)) {
        KV_TRACE(TRACE_PEER, "nat: connect-back refused: bad command or check value");
        return false;
    }
    Request* r = find_request(REQ_TCP_BROKER, number_matches, &number);
    if (r == nullptr || r->owner == nullptr) {
        if (r != nullptr)
            request_drop(r);
        return false;
    }
    uint8_t* packet = nullptr;
    uint32_t size = NAT_CONNECT_BACK_OK_SIZE;
    uint32_t offset = 0;
    if (ptl_alloc_packet(&packet, &size, &offset, socket) != 0)
        return false;
    FieldWriter w(packet + offset, NAT_CONNECT_BACK_OK_SIZE);
    w.u32(kStreamVersion);
    w.u32(NAT_CONNECT_BACK_OK_SIZE - 8);
    w.u8(NAT_CMD_CONNECT_BACK_OK);
    w.u32(1);
    socket->user = reinterpret_cast<void*>(static_cast<uintptr_t>(number));
    socket->events = &kBrokerBackEvents;
    if (ptl_send(socket, packet, NAT_CONNECT_BACK_OK_SIZE) != 0) {
        socket->user = nullptr;
        if (ptl_socket_close(socket) == 0)
            ptl_socket_free(socket);
    }
    return true;
}

bool nat_tcp_broker_find(uint32_t number)
{
    return find_request(REQ_TCP_BROKER, number_matches, &number) != nullptr;
}

uint64_t nat_check_value(const uint8_t* bytes, uint32_t length)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
