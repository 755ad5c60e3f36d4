// The peer transport's UDP socket: one socket for every UDP command, its receive buffers, the
// dispatcher by command type with the check of who may send what, the sends, and the NAT
// server's address as the sender check needs it.
#include "engine/net/peer/ptl_private.h"

#include "base/containers/field_cursor.h"
#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/socket_proxy.h"
#include "platform/sim_device.h"

#include <cstddef>
#include <cstring>

namespace {

// UDP command types the transport reads itself.
enum : uint8_t {
    UDP_DETACHED = 11,       // the super node ends the attachment
    UDP_HEARTBEAT = 253,     // the attached node is alive
    UDP_ATTACH = 254,        // the NAT server assigns a super node
    UDP_LOOKUP_ANSWER = 255,
    UDP_IGNORED_A = 9,
    UDP_IGNORED_B = 111,
};

// Types that belong to the NAT traversal and the reliable UDP transport, and whether only the
// attached super node may send them (the relays of other peers' requests).
struct ExtensionType {
    uint8_t type;
    bool from_super_node;
};
constexpr ExtensionType kExtensionTypes[] = {
    {3, false},   {4, true},    {5, false},   {130, false}, {131, true},  {134, false},
    {135, true},  {252, false}, {6, false},   {7, false},   {8, false},   {17, false},
    {18, false},
};

constexpr uint32_t kHeaderBytes = 5;  // u32 version, u8 type
constexpr uint32_t kLookupTimeoutMs = 300000;

// Where the name-lookup thread writes the NAT server's address (it outlives every lookup).
uint32_t g_nat_lookup_result = 0;

// Every send buffer carries a link in front of its bytes, so that the buffers of sends whose
// completion never came (the engine stopped first) can be freed once the engine thread has ended.
// Only the engine thread touches the list while it runs; the list outlives the starts.
struct SendLink {
    SendLink* prev;
    SendLink* next;
};
static_assert(sizeof(SendLink) % alignof(std::max_align_t) == 0, "the bytes keep the pool's alignment");
SendLink g_sends{&g_sends, &g_sends};

PtlModule& m()
{
    return ptl_module();
}

// ---- Buffers -----------------------------------------------------------------------------------

uint8_t* take_buffer()
{
    if (m().free_udp_buffers <= 0)
        return nullptr;
    void* mem = nullptr;
    if (pool_alloc(PTL_UDP_BUFFER_SIZE, &mem) != 0)
        return nullptr;
    --m().free_udp_buffers;
    return static_cast<uint8_t*>(mem);
}

// ---- Receiving ---------------------------------------------------------------------------------

int32_t on_received(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, const SockAddr* from,
                    void* user);

void post_receive()
{
    PtlEndpoint* e = m().udp;
    if (e == nullptr || e->buffer != nullptr)
        return;
    uint8_t* buffer = take_buffer();
    if (buffer == nullptr) {
        m().receive_waiting = true;
        KV_TRACE(TRACE_PEER, "udp receive paused: no free buffer");
        return;
    }
    m().receive_waiting = false;
    e->buffer = buffer;
    int32_t rc = socket_proxy_recvfrom(e->handle, buffer, PTL_UDP_BUFFER_SIZE, on_received, e);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "udp receive not posted: %d %s", rc, status_name(rc));
        e->buffer = nullptr;
        ptl_udp_buffer_give(buffer);
    }
}

const ExtensionType* extension_type(uint8_t type)
{
    for (const ExtensionType& t : kExtensionTypes) {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

// One datagram of more than 4 bytes; true when a handler kept the buffer.
bool dispatch(uint8_t* buffer, uint32_t length, const SockAddr* from)
{
    FieldReader r(buffer, length);
    uint32_t version = r.u32();
    uint8_t type = r.u8();
    if (!r.ok())
        return false;
    if (version < PTL_UDP_MIN_VERSION) {
        KV_TRACE(TRACE_PEER, "udp command %u refused: %d %s", type, PTL_UDP_OLD_VERSION, status_name(PTL_UDP_OLD_VERSION));
        return false;
    }
    const uint8_t* body = buffer + kHeaderBytes;
    uint32_t body_length = length - kHeaderBytes;
    bool allowed = true;
    switch (type) {
    case UDP_IGNORED_A:
    case UDP_IGNORED_B:
        return false;
    case UDP_DETACHED:
        if ((allowed = ptl_from_super_node(from)))
            ptl_sn_on_detach();
        break;
    case UDP_HEARTBEAT:
        if ((allowed = ptl_from_super_node(from)))
            ptl_sn_on_heartbeat(body, body_length);
        break;
    case UDP_ATTACH:
        if ((allowed = ptl_from_nat_server(from)))
            ptl_sn_on_attach(body, body_length);
        break;
    case UDP_LOOKUP_ANSWER:
        if ((allowed = ptl_from_nat_server(from)))
            ptl_sn_on_lookup_answer(version, body, body_length);
        break;
    default: {
        const ExtensionType* t = extension_type(type);
        if (t == nullptr) {
            KV_TRACE(TRACE_PEER, "udp command %u refused: %d %s", type, PTL_UDP_UNKNOWN_TYPE,
                     status_name(PTL_UDP_UNKNOWN_TYPE));
            return false;
        }
        if (t->from_super_node && !(allowed = ptl_from_super_node(from)))
            break;
        const PtlExtensions* x = m().extensions;
        return x != nullptr && x->datagram != nullptr && x->datagram(type, buffer, length, from);
    }
    }
    if (!allowed)
        KV_TRACE(TRACE_PEER, "udp command %u from an unexpected sender ignored", type);
    return false;
}

int32_t on_received(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, const SockAddr* from,
                    void* user)
{
    auto* e = static_cast<PtlEndpoint*>(user);
    if (ptl_endpoint_wind_down(e, pending, buffer))
        return 0;
    e->buffer = nullptr;
    if (status == ASYN_STATUS_CANCELLED) {
        // A cancelled receive closes the UDP socket.
        ptl_udp_buffer_give(buffer);
        m().udp = nullptr;
        m().udp_port = 0;
        ptl_endpoint_retire(e, ASYN_CLASS_DATAGRAM);
        return 0;
    }
    bool kept = false;
    if (status == 0 && bytes > 4 && from != nullptr)
        kept = dispatch(buffer, bytes, from);
    else if (status != 0)
        KV_TRACE(TRACE_PEER, "udp receive failed: %d %s", status, status_name(status));
    if (!kept)
        ptl_udp_buffer_give(buffer);
    post_receive();
    return 0;
}

// ---- Sending -----------------------------------------------------------------------------------

int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t, void* user)
{
    ptl_udp_packet_free(buffer);
    if (status != 0)
        KV_TRACE(TRACE_PEER, "udp send failed: %d %s", status, status_name(status));
    // A send of a retired endpoint lets it wind down; for the live one there is nothing to do.
    (void)ptl_endpoint_wind_down(static_cast<PtlEndpoint*>(user), pending, nullptr);
    return 0;
}

// ---- The NAT server's address -------------------------------------------------------------------

int32_t on_nat_resolved(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t id)
{
    if (id != m().nat_lookup_id)
        return 0;
    m().nat_lookup_id = 0;
    auto* p = static_cast<const HostParams*>(request->params);
    if (status == 0 && p != nullptr && p->addr_count > 0)
        m().nat_address = g_nat_lookup_result;
    else
        KV_TRACE(TRACE_PEER, "nat server %s not resolved: %d %s", m().settings.nat_host, status, status_name(status));
    return 0;
}

// The NAT server's address for the sender check: at once from dotted text, else by a lookup.
void resolve_nat_server()
{
    const char* host = m().settings.nat_host;
    uint32_t address = 0;
    if (ip_parse(host, &address) == 0) {
        m().nat_address = address;
        return;
    }
    uint32_t probe = 0;
    if (socket_proxy_loopback_only() && sim_resolver_lookup(host, &probe) == SIM_RESOLVE_SYSTEM)
        return;
    HostParams params{const_cast<char*>(host), static_cast<uint32_t>(std::strlen(host)), &g_nat_lookup_result, 1};
    DeviceRequest request{};
    request.request_kind = 2;
    request.op_code = DEVICE_CODE_NAME_LOOKUP;
    request.params = &params;
    if (asyn_post_msg(&request, on_nat_resolved, 1, kLookupTimeoutMs, &m().nat_lookup_id) != 0)
        m().nat_lookup_id = 0;
}

bool same_sender(const SockAddr* from, uint32_t address, uint16_t port)
{
    return from != nullptr && address != 0 && from->addr == address && vz_ntohs(from->port) == port;
}

}  // namespace

// ---- Module --------------------------------------------------------------------------------------

int32_t ptl_udp_start()
{
    PtlModule& g = m();
    g.free_udp_buffers = g.settings.max_udp_buffers;
    int32_t rc = ptl_endpoint_open(VZ_SOCK_DGRAM, g.settings.udp_port, &g.udp, &g.udp_port);
    if (rc != 0)
        return rc;
    post_receive();
    if (g.udp->buffer == nullptr) {
        ptl_udp_stop();
        return OUT_OF_MEMORY;
    }
    resolve_nat_server();
    return 0;
}

void ptl_udp_stop()
{
    PtlModule& g = m();
    if (g.nat_lookup_id != 0)
        asyn_cancel_msg(g.nat_lookup_id);
    g.nat_lookup_id = 0;
    if (g.udp != nullptr)
        ptl_endpoint_retire(g.udp, ASYN_CLASS_DATAGRAM);
    g.udp = nullptr;
    g.udp_port = 0;
    g.receive_waiting = false;
}

uint8_t* ptl_udp_packet()
{
    void* mem = nullptr;
    if (pool_alloc(sizeof(SendLink) + PTL_UDP_BUFFER_SIZE, &mem) != 0)
        return nullptr;
    auto* link = static_cast<SendLink*>(mem);
    link->prev = g_sends.prev;
    link->next = &g_sends;
    g_sends.prev->next = link;
    g_sends.prev = link;
    return reinterpret_cast<uint8_t*>(link + 1);
}

void ptl_udp_packet_free(uint8_t* buffer)
{
    if (buffer == nullptr)
        return;
    SendLink* link = reinterpret_cast<SendLink*>(buffer) - 1;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    pool_free(link);
}

void ptl_udp_forget_sends()
{
    while (g_sends.next != &g_sends)
        ptl_udp_packet_free(reinterpret_cast<uint8_t*>(g_sends.next + 1));
}

int32_t ptl_udp_send_to_nat(uint8_t* buffer, uint32_t length)
{
    PtlModule& g = m();
    auto port = static_cast<uint16_t>(g.settings.nat_port);
    if (g.nat_address != 0)
        return ptl_udp_sendto(buffer, length, g.nat_address, port);
    return ptl_udp_sendto_host(buffer, length, g.settings.nat_host, port);
}

// ---- Calls -----------------------------------------------------------------------------------------

int32_t ptl_udp_sendto(uint8_t* buffer, uint32_t length, uint32_t address, uint16_t port)
{
    char text[16];
    ip_to_text(address, text, sizeof text);
    return ptl_udp_sendto_host(buffer, length, text, port);
}

int32_t ptl_udp_send_copy(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port)
{
    if (length > PTL_UDP_BUFFER_SIZE)
        return INVALID_ARGUMENT;
    uint8_t* buffer = ptl_udp_packet();
    if (buffer == nullptr)
        return OUT_OF_MEMORY;
    std::memcpy(buffer, bytes, length);
    return ptl_udp_sendto(buffer, length, address, port);
}

int32_t ptl_udp_sendto_host(uint8_t* buffer, uint32_t length, const char* host, uint16_t port)
{
    PtlEndpoint* e = m().udp;
    int32_t rc = e == nullptr ? INVALID_ARGUMENT : socket_proxy_sendto(e->handle, buffer, length, host, port, on_sent, e);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "udp send to %s:%u not started: %d %s", host != nullptr ? host : "-", port, rc, status_name(rc));
        ptl_udp_packet_free(buffer);
    }
    return rc;
}

void ptl_udp_buffer_give(uint8_t* buffer)
{
    if (buffer == nullptr)
        return;
    pool_free(buffer);
    ++m().free_udp_buffers;
    if (m().receive_waiting)
        post_receive();
}

bool ptl_udp_low_buffers()
{
    return m().free_udp_buffers < m().settings.min_udp_buffers;
}

bool ptl_from_nat_server(const SockAddr* from)
{
    return same_sender(from, m().nat_address, static_cast<uint16_t>(m().settings.nat_port));
}

bool ptl_from_super_node(const SockAddr* from)
{
    uint32_t address = 0;
    uint16_t port = 0;
    return ptl_attached(&address, &port) && same_sender(from, address, port);
}
