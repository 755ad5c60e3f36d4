// What the peer transport's files share (not for other modules): the module's settings and
// state, the endpoints (listener, UDP socket) whose operations may outlive a stop, and the calls
// between the socket, UDP and super-node parts.
#pragma once

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/device/device_info.h"
#include "base/net/socket.h"
#include "engine/net/peer/ptl.h"

#include <cstdint>

inline constexpr uint32_t PTL_HOST_SIZE = 64;

struct PtlSettings {
    int32_t tcp_port;             // requested listener port (the system chooses; recorded bound)
    int32_t udp_port;             // requested UDP port (likewise)
    int32_t max_udp_buffers;      // receive buffers in use at most
    int32_t min_udp_buffers;      // below this many free: low-buffer mode
    char nat_host[PTL_HOST_SIZE]; // where super-node lookups and detaches go
    int32_t nat_port;
    char ping_host[PTL_HOST_SIZE];  // read and recorded only
    int32_t ping_port;
    int32_t lookup_retry_ms;      // super-node lookup resend period
    int32_t cache_ms;             // super-node cache lifetime and purge period
    int32_t first_command_seconds;  // an accepted connection's wait for its first command
};

// A record the module let go while operations of its socket were still pending (a retired
// endpoint, a closing TCP device): it is listed until the last of those completions frees it.
// What is still listed once the engine thread has ended (its completions never come) is
// released by ptl_forget_sockets, each record by its own function.
struct PtlLinger {
    PtlLinger* prev;                     // list links; null while the record is not listed
    PtlLinger* next;
    void (*release)(PtlLinger* record);  // frees the record and what it still holds
};

// A listening or datagram socket of the module. Its operations carry the record as user data,
// so a completion that comes after the module let the socket go (lingering) still finds it: the
// last such completion closes the socket and frees the record.
struct PtlEndpoint {
    PtlLinger linger;      // first; listed once the module let it go: completions only wind it down
    VzSocket handle;
    uint8_t* buffer;       // the receive buffer its pending operation holds, or null
};

struct PtlModule {
    PtlSettings settings;
    bool running;
    bool gateway;                 // started on a WAP-gateway network: outgoing TCP only
    PtlEndpoint* listener;
    PtlEndpoint* udp;
    uint16_t tcp_port;            // bound ports, host order (0 none)
    uint16_t udp_port;
    // The NAT server as the transport talks to it.
    uint32_t nat_address;         // resolved, network order; 0 until known
    uint32_t nat_lookup_id;       // the name lookup in progress, 0 none
    // UDP receive buffers.
    int32_t free_udp_buffers;     // counts down from max_udp_buffers
    bool receive_waiting;         // no buffer could be had: the next one given back posts it
    // Accepted connections waiting for their first command (key: the record's address).
    Map accepted;
    uint64_t accepted_count;      // connections taken in so far (their order among the waiting)
    uint32_t accept_retry_timer;  // a failed accept is retried after a pause
    const PtlExtensions* extensions;
    PtlIncomingHandler incoming;
};

PtlModule& ptl_module();
uint32_t ptl_now();
// True while the transport runs its UDP side (started, not on a WAP-gateway network).
bool ptl_udp_running();

// ---- UDP (ptl_udp.cpp) -----------------------------------------------------------------------
[[nodiscard]] int32_t ptl_udp_start();
void ptl_udp_stop();
// A buffer of PTL_UDP_BUFFER_SIZE bytes for a command to send, from the page pool; null when none.
// A send takes it over; one never sent goes back through ptl_udp_packet_free.
uint8_t* ptl_udp_packet();
void ptl_udp_packet_free(uint8_t* buffer);
// Frees the send buffers the socket thread still held when the engine thread ended (their
// completions never came); only once that thread has ended.
void ptl_udp_forget_sends();
// Sends a UDP command to the NAT server (resolved address when known, else its host name).
[[nodiscard]] int32_t ptl_udp_send_to_nat(uint8_t* buffer, uint32_t length);

// ---- Super nodes (ptl_super_node.cpp) ---------------------------------------------------------
[[nodiscard]] int32_t ptl_sn_start();
void ptl_sn_stop();
// UDP commands of the super-node side, from accepted senders (types of ptl_udp.cpp): the lookup
// answer (UDP_LOOKUP_ANSWER), the attachment (UDP_ATTACH), the node's heartbeat (UDP_HEARTBEAT)
// and its detach (UDP_DETACHED). version is the command's.
void ptl_sn_on_lookup_answer(uint32_t version, const uint8_t* body, uint32_t length);
void ptl_sn_on_attach(const uint8_t* body, uint32_t length);
void ptl_sn_on_heartbeat(const uint8_t* body, uint32_t length);
void ptl_sn_on_detach();
// What those commands carry, as read by the pure readers below (the handlers act on it).
struct PtlSnMessage {
    uint32_t size;                   // bytes of the body the fields took
    bool found;                      // lookup answer: the NAT server knows the peer's super node
    uint8_t peer_id[PEER_ID_SIZE];   // lookup answer: the peer looked up; attach, heartbeat: the node
    uint32_t address;                // lookup answer (when found), attach: the node (network order)
    uint16_t port;
};
// A lookup answer: false when it is short, an id is of another length, or its version is below
// the one that names the peer looked up (it cannot be matched to a lookup).
[[nodiscard]] bool ptl_sn_read_lookup_answer(uint32_t version, const uint8_t* body, uint32_t length,
                                             PtlSnMessage* out);
// An attachment: false unless its result and flag attach us to a node with an address.
[[nodiscard]] bool ptl_sn_read_attach(const uint8_t* body, uint32_t length, PtlSnMessage* out);
// A heartbeat: the node's id.
[[nodiscard]] bool ptl_sn_read_heartbeat(const uint8_t* body, uint32_t length, PtlSnMessage* out);

// ---- Endpoints (ptl_socket.cpp) ---------------------------------------------------------------
// A socket of the type bound to the requested port (the system chooses; *bound_port is the one
// it took) on every interface, or on loopback alone in test runs.
[[nodiscard]] int32_t ptl_endpoint_open(int32_t type, int32_t requested_port, PtlEndpoint** out,
                                        uint16_t* bound_port);
// The module lets the endpoint go: at once when nothing is pending, else its operations are
// cancelled and it lingers (PtlLinger) until they have come back.
void ptl_endpoint_retire(PtlEndpoint* e, uint16_t device_class);
// A completion of a retired endpoint: the receive buffer it brings back (completed, or null) is
// freed, and once nothing is pending the socket closes and the record goes. True when the
// endpoint was retired (the completion is not the module's).
bool ptl_endpoint_wind_down(PtlEndpoint* e, uint32_t pending, uint8_t* completed);
