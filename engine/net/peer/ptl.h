// The peer transport: a virtual socket (PtlSocket) that carries a P2P pipe's byte stream to a
// peer whatever lies between them, and the engine's peer-side endpoints.
//
// - Connect methods: from the peer's capability byte and this device's own address the transport
//   picks plain TCP, reliable UDP, UDP hole punching or a broker that makes the peer connect
//   back. TCP is built here (a TCP device over the socket layer); reliable UDP and NAT traversal
//   plug in through PtlExtensions and, until they are registered, count as unavailable.
// - A TCP listener: each accepted connection's first command goes to the P2P pipe module's
//   incoming handler (a P2P pipe may adopt the connection) or, for the NAT traversal's
//   connect-back command (NAT_CMD_CONNECT_BACK), to the TCP broker. At most 16 connections wait
//   for their first command, each for ptl_setting.first_command_timeout seconds (10); a new one
//   closes the one that has waited longest.
// - One UDP socket for every UDP command of the transport, with a dispatcher by command type;
//   commands are taken only from whom they may come (lookup answers and attachment from the NAT
//   server, relays and detaches from the attached super node).
// - Super-node lookups at the NAT server with a cache, and the attachment to the super node the
//   network assigns to this device, kept alive by keep-attached commands.
//
// On a network through the operator's WAP gateway (network type bit NETCONN_WAP_BIT) there is no
// listener, no UDP socket and no lookup; only outgoing TCP, through the HTTP tunnel
// (socket_proxy_create_tunnelled).
//
// Events of a PtlSocket arrive through its PtlSocketEvents table on the engine thread. A socket
// is closed with ptl_socket_close; when its device must first wait for pending operations, the
// close answers PTL_CLOSE_PENDING and the closed event follows once they have ended.
//
// Engine thread only.
#pragma once

#include "base/net/socket.h"
#include "engine/net/peer/ptl_status.h"

#include <cstddef>
#include <cstdint>

// Socket kinds.
enum : uint32_t {
    PTL_KIND_NONE = 0,  // no device yet (a broker request is pending)
    PTL_KIND_TCP = 1,
    PTL_KIND_RUDP = 2,
};

// Connect methods: how a socket's device was obtained.
enum : uint32_t {
    PTL_METHOD_IMPOSSIBLE = 0,
    PTL_METHOD_SAME_NAT = 1,           // TCP to a peer behind the same NAT
    PTL_METHOD_ACCEPTED_TCP = 2,       // accepted by the listener
    PTL_METHOD_TCP = 3,
    PTL_METHOD_ACCEPTED_RUDP = 4,      // accepted reliable UDP, this device public
    PTL_METHOD_RUDP = 5,
    PTL_METHOD_ACCEPTED_RUDP_NAT = 6,  // accepted reliable UDP, this device private
    PTL_METHOD_PUNCH = 7,              // UDP hole punching
    PTL_METHOD_UDP_BROKER_BACK = 8,    // reliable UDP opened on a peer's UDP-broker request
    PTL_METHOD_UDP_BROKER = 9,         // the peer connects back over reliable UDP
    PTL_METHOD_TCP_BROKER_BACK = 10,   // TCP opened on a peer's TCP-broker request
    PTL_METHOD_TCP_BROKER = 11,        // the peer connects back over TCP
};

// Capability bits of a peer.
enum : uint8_t {
    PTL_CAP_BEHIND_NAT = 1u << 0,
    PTL_CAP_SAME_NAT = 1u << 2,
    PTL_CAP_PLAIN_TCP = 1u << 4,       // set for CDN peers
    PTL_CAP_RUDP = 1u << 6,
};

// What a receive is for; the matching event reports it.
enum : uint32_t {
    PTL_RECV_HEADER = 0,
    PTL_RECV_DATA = 1,
    PTL_RECV_TRAILER = 2,
};

// Room in front of a command for the reliable-UDP data header (sockets that are not TCP).
inline constexpr uint32_t PTL_RUDP_HEADER_ROOM = 33;
// The first command of an accepted connection fits this buffer.
inline constexpr uint32_t PTL_FIRST_COMMAND_ROOM = 256;
// How far an accepted connection's first command has come (ptl_first_command_step).
enum : uint32_t {
    PTL_FIRST_MORE = 0,     // `want` more bytes are to come (the 9-byte header, then the rest)
    PTL_FIRST_WHOLE = 1,    // the whole command (`total` bytes) is held
    PTL_FIRST_REFUSED = 2,  // its version is outside 42..255, or its length leaves no command byte
                            //   or does not fit PTL_FIRST_COMMAND_ROOM: the connection ends
};
struct PtlFirstStep {
    uint32_t state;  // PTL_FIRST_*
    uint32_t want;   // PTL_FIRST_MORE: bytes to receive after those held
    uint32_t total;  // PTL_FIRST_WHOLE: the command's bytes (its length field + 8)
};
// The step after `held` bytes of a first command came (pure; the listener's framing).
PtlFirstStep ptl_first_command_step(const uint8_t* buffer, uint32_t held);
// UDP commands: version written, least version read, smallest datagram looked at.
inline constexpr uint32_t PTL_UDP_VERSION = 59;
inline constexpr uint32_t PTL_UDP_MIN_VERSION = 50;
inline constexpr uint32_t PTL_UDP_BUFFER_SIZE = 1600;

struct PtlSocket;

// Events of a socket, in slot order. The accepted-connection table fills the first three.
struct PtlSocketEvents {
    // The device is up (0), or the connect failed: PTL_TCP_CONNECT_FAILED for a TCP connect,
    // P2P_CONNECT_FAILED for any other failure.
    void (*connected)(int32_t status, PtlSocket* socket);
    // A send ended: its status and the bytes sent (the transport has freed the buffer).
    void (*sent)(int32_t status, PtlSocket* socket, uint32_t bytes);
    // A receive of the kind ended: its status and the bytes received.
    void (*header_received)(int32_t status, PtlSocket* socket, uint32_t bytes);
    void (*data_received)(int32_t status, PtlSocket* socket, uint32_t bytes);
    void (*trailer_received)(int32_t status, PtlSocket* socket, uint32_t bytes);
    // The device closed after waiting for its operations (the socket record is the user's to free).
    void (*closed)(PtlSocket* socket);
};

struct PtlSocket {
    uint32_t kind;                  // PTL_KIND_*
    void* device;                   // the TCP device or the reliable-UDP connection
    void* user;                     // whose events these are (a P2P pipe, an accepted connection)
    const PtlSocketEvents* events;
    uint32_t method;                // PTL_METHOD_*
};

// A device kind's operations (TCP here; reliable UDP registers its own).
struct PtlDeviceOps {
    // Sends length bytes of the buffer from ptl_alloc_packet; the buffer is the device's from now
    // on (freed when the send ends, or at once when it cannot start).
    int32_t (*send)(PtlSocket* socket, uint8_t* buffer, uint32_t length);
    // Receives exactly length bytes (PTL_RECV_*).
    int32_t (*recv)(PtlSocket* socket, uint32_t what, uint8_t* buffer, uint32_t length);
    // Closes the device: 0 when it is gone now, PTL_CLOSE_PENDING when the closed event follows.
    int32_t (*close)(PtlSocket* socket);
};

// What the reliable UDP transport and the NAT traversal plug into the transport. Every slot may
// be null: the method or command it serves is then unavailable (connects fail, datagrams are
// dropped).
struct PtlExtensions {
    // Part of ptl_init (after the UDP socket is up) and of ptl_uninit.
    int32_t (*start)();
    void (*stop)();
    // The device operations of PTL_KIND_RUDP sockets.
    const PtlDeviceOps* rudp;
    // PTL_METHOD_RUDP and PTL_METHOD_PUNCH: a reliable-UDP connection for the socket towards the
    // peer (punching first for PTL_METHOD_PUNCH); the connected event follows.
    int32_t (*connect_rudp)(PtlSocket* socket, uint32_t method, const uint8_t* peer_id, uint32_t address,
                            uint16_t udp_port);
    // PTL_METHOD_UDP_BROKER and PTL_METHOD_TCP_BROKER: a broker request for the socket
    // (PTL_KIND_NONE until the peer connects back).
    int32_t (*broker_start)(PtlSocket* socket, uint32_t method, const uint8_t* peer_id);
    // The socket closes while its broker request is pending.
    void (*broker_detach)(PtlSocket* socket, uint32_t method);
    // A datagram of a NAT-traversal or reliable-UDP type, from a sender the transport accepts for
    // it: true when the handler keeps the buffer (it gives it back with ptl_udp_buffer_give).
    bool (*datagram)(uint8_t type, uint8_t* buffer, uint32_t length, const SockAddr* from);
    // A first command NAT_CMD_CONNECT_BACK of an accepted TCP connection (the TCP broker's
    // connect-back). The handler takes the socket (true) or leaves it to be closed (false).
    bool (*tcp_broker_back)(PtlSocket* socket, const uint8_t* command, uint32_t length);
};

// The handler of an accepted connection's first command (the P2P pipe module's): 0 when it took
// the socket (it is the handler's from now on), anything else to have the connection closed.
using PtlIncomingHandler = int32_t (*)(PtlSocket* socket, const uint8_t* command, uint32_t length);

// ---- Module ------------------------------------------------------------------------------------
// Reads the "ptl_setting." and "p2p_setting." keys and brings up the UDP socket with its first
// receive, the super-node lookup timers, the extensions and the listener (none of them on a
// WAP-gateway network). 0 or the first error (nothing stays up).
[[nodiscard]] int32_t ptl_init();
// Accepted connections and the listener, the extensions, the lookups (each completes with
// ASYN_STATUS_CANCELLED), the cache, the timers and the UDP socket. Operations still pending are
// cancelled; what they hold is kept until they end or ptl_forget_sockets.
[[nodiscard]] int32_t ptl_uninit();
// After the engine thread has ended: forgets the listener and UDP socket (the socket thread
// closed them) and frees what their cancelled operations held.
void ptl_forget_sockets();
// The handler of accepted connections' first commands (null: such connections are closed).
void ptl_set_incoming_handler(PtlIncomingHandler handler);
// Installs the extensions (null: none); kept by pointer.
void ptl_set_extensions(const PtlExtensions* extensions);

// The listener's and the UDP socket's bound ports (host order), 0 while there is none.
uint16_t ptl_tcp_port();
uint16_t ptl_udp_port();

// ---- Sockets -----------------------------------------------------------------------------------
// A socket of PTL_KIND_NONE without a device, for user with the events table. OUT_OF_MEMORY.
[[nodiscard]] int32_t ptl_socket_create(PtlSocket** out, void* user, const PtlSocketEvents* events);
// Frees a socket record whose device is gone (after a close answered 0, or the closed event).
void ptl_socket_free(PtlSocket* socket);
// The connect method for a peer's capability byte (from this device's address and network).
uint32_t ptl_get_connect_method(uint8_t capability);
// Records the method and starts it (address network order, ports host order); the connected
// event follows. -1 for PTL_METHOD_IMPOSSIBLE; P2P_CONNECT_FAILED when the method cannot be
// started here.
[[nodiscard]] int32_t ptl_socket_connect(PtlSocket* socket, uint8_t capability, const uint8_t* content_id,
                                         uint64_t file_size, const uint8_t* peer_id, uint32_t address,
                                         uint16_t tcp_port, uint16_t udp_port);
// The P2P pipe's fall-back after a failed TCP connect: the TCP device goes and a reliable-UDP
// connection to the peer's UDP port takes its place (PTL_METHOD_RUDP). P2P_CONNECT_FAILED when
// reliable UDP is unavailable; the TCP device is closed either way.
[[nodiscard]] int32_t ptl_socket_fall_back(PtlSocket* socket, const uint8_t* peer_id, uint32_t address,
                                           uint16_t udp_port);
// A socket for a connection a peer opened that is not a listener's TCP connection (reliable
// UDP, a broker's connect-back), with the method it came by. It waits like an accepted TCP
// connection: once its device is set (kind and device) and the connected event reports 0, the
// first command is read and handed on; a connected event with an error drops it (closing the
// device). It counts among the connections waiting for their first command (see the listener).
// OUT_OF_MEMORY.
[[nodiscard]] int32_t ptl_accept_socket(PtlSocket** out, uint32_t method);
// Makes a socket whose device is up (a TCP connection this device opened on a peer's request)
// an accepted connection with the method: its first command is read and handed on as on the
// listener's. OUT_OF_MEMORY (the socket stays the caller's then).
[[nodiscard]] int32_t ptl_adopt_socket(PtlSocket* socket, uint32_t method);
// The device of one socket goes to another that has none (its events are the new owner's).
[[nodiscard]] int32_t ptl_socket_move_device(PtlSocket* from, PtlSocket* to);
// Closes the device (PTL_KIND_NONE with a broker method: the broker request forgets the socket).
// 0 when nothing is left, PTL_CLOSE_PENDING when the closed event follows.
[[nodiscard]] int32_t ptl_socket_close(PtlSocket* socket);
// A buffer for one command of *size bytes; for a socket that is not a TCP device, room for the
// reliable-UDP header is added in front (*size grows, *offset tells where the command starts).
[[nodiscard]] int32_t ptl_alloc_packet(uint8_t** out, uint32_t* size, uint32_t* offset, const PtlSocket* socket);
// Frees a buffer from ptl_alloc_packet that was never sent.
void ptl_free_packet(uint8_t* buffer);
// Sends length bytes (the command starts at the offset ptl_alloc_packet gave); the buffer is the
// transport's from now on. The sent event follows. -1 for a socket without a device.
[[nodiscard]] int32_t ptl_send(PtlSocket* socket, uint8_t* buffer, uint32_t length);
// Receives exactly length bytes into buffer; the matching event follows. -1 without a device.
[[nodiscard]] int32_t ptl_recv_header(PtlSocket* socket, uint8_t* buffer, uint32_t length);
[[nodiscard]] int32_t ptl_recv_data(PtlSocket* socket, uint8_t* buffer, uint32_t length);
[[nodiscard]] int32_t ptl_recv_trailer(PtlSocket* socket, uint8_t* buffer, uint32_t length);

// ---- UDP ---------------------------------------------------------------------------------------
// A datagram to address (network order) and port (host order) through the speed limiter; the
// buffer (from pool_alloc) is freed when the send ends, or at once on failure.
[[nodiscard]] int32_t ptl_udp_sendto(uint8_t* buffer, uint32_t length, uint32_t address, uint16_t port);
// A copy of the bytes (at most PTL_UDP_BUFFER_SIZE) as one datagram, as ptl_udp_sendto.
[[nodiscard]] int32_t ptl_udp_send_copy(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
// The same to a host name (the socket layer looks it up).
[[nodiscard]] int32_t ptl_udp_sendto_host(uint8_t* buffer, uint32_t length, const char* host, uint16_t port);
// A receive buffer back from a handler that kept it.
void ptl_udp_buffer_give(uint8_t* buffer);
// True while fewer than ptl_setting.min_udp_buffer_num receive buffers are free.
bool ptl_udp_low_buffers();
// Whether a datagram came from the NAT server, or from the attached super node.
bool ptl_from_nat_server(const SockAddr* from);
bool ptl_from_super_node(const SockAddr* from);

// ---- Super nodes -------------------------------------------------------------------------------
// Answers (status, super-node address (network order), its UDP port (host order), user data):
// 0 with the node, PTL_NO_SUPER_NODE when the NAT server knows none, ASYN_STATUS_TIMEOUT after
// five unanswered lookups, ASYN_STATUS_CANCELLED when the transport stops.
using PtlLookupCallback = void (*)(int32_t status, uint32_t address, uint16_t port, void* user);
// Finds the super node of the peer: from the cache while its entry is younger than
// p2p_setting.cache_peersn_timeout, else by lookups at the NAT server, resent every
// p2p_setting.peersn_req_timeout ms. The callback always comes later, never inside the call.
// MAP_DUPLICATE_KEY when the same peer is already being looked up for the same user data.
[[nodiscard]] int32_t ptl_sn_lookup(const uint8_t* peer_id, PtlLookupCallback callback, void* user);

// The attachment, for tests and the NAT traversal: whether this device is attached, and to
// which node (address network order, port host order).
bool ptl_attached(uint32_t* address, uint16_t* port);
