// The reliable UDP transport as the peer transport's extension: the host table over the
// transport's UDP socket and the engine's timers, the kind-2 device operations, active opens
// for method 5 and incoming SYNs.
#include "engine/net/rudp/udt_ptl.h"

#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/net/local_address.h"
#include "base/status.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/nat/nat.h"
#include "engine/net/peer/p2p_status.h"
#include "engine/net/peer/ptl.h"
#include "engine/net/rudp/udt.h"

#include <cstring>

namespace {

// ---- Host --------------------------------------------------------------------------------------

// Each datagram goes as its own copy: a segment sent again must not change bytes that an
// earlier send of it may still be reading.
int32_t host_send(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port)
{
    return ptl_udp_send_copy(bytes, length, address, port);
}

uint32_t host_now()
{
    uint32_t t = 0;
    (void)vz_get_tick_count(&t);
    return t;
}

// A timer's two user words are the function to call and its argument.
int32_t on_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto fire = reinterpret_cast<void (*)(void*)>(request->handle);
    fire(reinterpret_cast<void*>(request->user_data));
    return 0;
}

int32_t host_timer_start(uint32_t interval_ms, bool repeat, void (*fire)(void*), void* user, uint32_t* id)
{
    return asyn_start_timer(on_timer, repeat ? ASYN_REPEAT_FOREVER : 1, interval_ms, reinterpret_cast<uintptr_t>(fire),
                            reinterpret_cast<uintptr_t>(user), id);
}

void host_timer_cancel(uint32_t id)
{
    (void)asyn_cancel_timer(id);
}

bool device_private()
{
    return vz_is_private_ip(vz_get_local_ip()) != 0;
}

// A SYN that names no connection: a UDP broker's connect-back, or an accepted connection.
void host_unmatched_syn(const UdtSyn& syn, uint32_t address, uint16_t port)
{
    if (nat_on_unmatched_syn(syn, address, port))
        return;
    PtlSocket* s = nullptr;
    uint32_t method = device_private() ? PTL_METHOD_ACCEPTED_RUDP_NAT : PTL_METHOD_ACCEPTED_RUDP;
    if (ptl_accept_socket(&s, method) != 0)
        return;
    UdtConn* c = nullptr;
    int32_t rc = udt_socket_open(s, syn.receiver_id, syn.sender_id, syn.sender_key, &c);
    if (rc == 0)
        rc = udt_accept(c, syn, address, port);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "udt: incoming SYN from id %u not answered: %d %s", syn.sender_id, rc, status_name(rc));
        // The accepted record goes and closes the socket with its connection.
        s->events->connected(rc, s);
    }
}

const UdtHost kHost = {
    host_send,            // send: a copy through the transport's UDP socket and the limiter
    host_now,             // now: the device's tick clock
    host_timer_start,     // timer_start: the engine loop's timers
    host_timer_cancel,    // timer_cancel
    ptl_udp_buffer_give,  // buffer_give: receive buffers go back to the transport
    ptl_udp_low_buffers,  // low_buffers: the transport's low-buffer mode
    host_unmatched_syn,   // unmatched_syn: broker connect-backs and accepted connections
    nat_on_syn_for_created,  // syn_for_created: a punched connection's handshake starts
};

// ---- Device operations of kind-2 sockets ---------------------------------------------------------

UdtConn* conn_of(PtlSocket* s)
{
    return s != nullptr && s->kind == PTL_KIND_RUDP ? static_cast<UdtConn*>(s->device) : nullptr;
}

int32_t op_send(PtlSocket* s, uint8_t* buffer, uint32_t length)
{
    // The transport's length counts the command; the connection's counts the header room too.
    return udt_send(conn_of(s), buffer, length + PTL_RUDP_HEADER_ROOM);
}

int32_t op_recv(PtlSocket* s, uint32_t what, uint8_t* buffer, uint32_t length)
{
    return udt_recv(conn_of(s), what, buffer, length);
}

int32_t op_close(PtlSocket* s)
{
    nat_punch_detach(conn_of(s));
    udt_conn_close(conn_of(s));
    s->device = nullptr;
    s->kind = PTL_KIND_NONE;
    return 0;
}

const PtlDeviceOps kOps = {
    op_send,   // send: segments queued on the connection; the sent event follows
    op_recv,   // recv: the connection's pending receive of that kind
    op_close,  // close: at once (the peer gets a reset)
};

// ---- Extension slots -----------------------------------------------------------------------------

int32_t ext_start()
{
    uint8_t peer_id[16] = {};
    (void)peer_id_get(peer_id, sizeof peer_id);
    int32_t rc = udt_start(&kHost, peer_id);
    if (rc == 0 && (rc = nat_start()) != 0)
        udt_stop();
    return rc;
}

void ext_stop()
{
    nat_stop();
    udt_stop();
}

int32_t ext_connect(PtlSocket* s, uint32_t method, const uint8_t* peer_id, uint32_t address, uint16_t udp_port)
{
    if (method != PTL_METHOD_PUNCH && (method != PTL_METHOD_RUDP || udp_port == 0))
        return P2P_CONNECT_FAILED;
    UdtConn* c = nullptr;
    int32_t rc = udt_socket_open(s, udt_next_local_id(), 0, udt_peer_key(peer_id), &c);
    if (rc != 0)
        return rc;
    // Method 7 leaves the connection in UDT_CREATED: punching opens it once the peer is through.
    rc = method == PTL_METHOD_PUNCH ? nat_punch_start(c, s, peer_id) : udt_connect(c, address, udp_port);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "udt: method %u to port %u not started: %d %s", method, udp_port, rc, status_name(rc));
        (void)op_close(s);
    }
    return rc;
}

int32_t ext_broker_start(PtlSocket* s, uint32_t method, const uint8_t* peer_id)
{
    if (method == PTL_METHOD_UDP_BROKER)
        return nat_udp_broker_start(s, peer_id);
    if (method == PTL_METHOD_TCP_BROKER)
        return nat_tcp_broker_start(s, peer_id);
    return P2P_CONNECT_FAILED;
}

void ext_broker_detach(PtlSocket* s, uint32_t method)
{
    if (method == PTL_METHOD_UDP_BROKER)
        nat_udp_broker_detach(s);
    else if (method == PTL_METHOD_TCP_BROKER)
        nat_tcp_broker_detach(s);
}

bool ext_datagram(uint8_t type, uint8_t* buffer, uint32_t length, const SockAddr* from)
{
    switch (type) {
    case UDT_TYPE_SYN:
    case UDT_TYPE_RESET:
    case UDT_TYPE_KEEPALIVE:
    case UDT_TYPE_ACK:
    case UDT_TYPE_DATA:
        return udt_on_datagram(buffer, length, from->addr, vz_ntohs(from->port));
    default:
        nat_on_datagram(type, buffer, length, from);
        return false;
    }
}

const PtlExtensions kExtensions = {
    ext_start,            // start: reliable UDP (seeds, this device's peer key), then the traversal
    ext_stop,             // stop: the traversal's records, then every connection (each peer gets a reset)
    &kOps,                // rudp: kind-2 sockets
    ext_connect,          // connect_rudp: method 5 and the fall-back; method 7 with hole punching
    ext_broker_start,     // broker_start: methods 9 and 11
    ext_broker_detach,    // broker_detach: the socket leaves its broker request
    ext_datagram,         // datagram: reliable-UDP types 6, 7, 8, 17, 18; the traversal's others
    nat_tcp_broker_back,  // tcp_broker_back: command 132 on the listener
};

}  // namespace

int32_t udt_ptl_install()
{
    ptl_set_extensions(&kExtensions);
    return 0;
}

int32_t udt_ptl_uninstall()
{
    ptl_set_extensions(nullptr);
    return 0;
}
