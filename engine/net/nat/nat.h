// NAT traversal: how a peer that a plain connect cannot reach is reached through super nodes.
//
// Requesting side (a PtlSocket waits for its connected event):
// - UDP broker (method 9, this device public): the peer's super node relays our request and the
//   peer opens a reliable-UDP connection back to us; its SYN names the request number.
// - TCP broker (method 11): the same, and the peer connects back to our TCP listener, where its
//   first command 132 (request number and check value) finds the request; we answer 133 and
//   the connection becomes the socket's TCP device.
// - Hole punching (method 7, both private): the peer's super node relays our request and answers
//   with the peer's address and ports; both sides send UDP towards each other (our SYNs, its
//   punches) until one gets through, then the reliable-UDP handshake completes.
// Each request first finds the peer's super node (ptl_sn_lookup) and is sent there three times
// (6000 ms apart for brokers, 10000 ms for punching) before it fails with -1; SYNs towards a
// punched peer are repeated ten times 4000 ms apart.
//
// Answering side (relays from the attached super node only, at most NAT_ANSWER_BURST new answers
// per NAT_ANSWER_WINDOW_MS so that relayed datagrams cannot make the engine flood an address):
// a relayed UDP broker (135) opens a reliable-UDP connection to the requester, a relayed TCP
// broker (131) a TCP connection that sends 132 and waits for 133, a relayed punch (4) sends
// punches (type 5) to the requester's ports every 5000 ms, ten times at most. Connections made
// this way are accepted connections that wait for the requester's handshake.
//
// Records of each kind are plain lists; every step finds its record again by key, so a record
// dropped meanwhile is never touched. Engine thread only.
#pragma once

#include "base/net/socket.h"
#include "engine/net/peer/ptl.h"
#include "engine/net/rudp/udt.h"

#include <cstdint>

inline constexpr uint32_t NAT_BROKER_RETRY_MS = 6000;
inline constexpr uint32_t NAT_PUNCH_RETRY_MS = 10000;
inline constexpr uint32_t NAT_REQUEST_SENDS = 3;
inline constexpr uint32_t NAT_SYN_RETRY_MS = 4000;
inline constexpr uint32_t NAT_SYN_SENDS = 10;
inline constexpr uint32_t NAT_PUNCH_ANSWER_MS = 5000;
inline constexpr uint32_t NAT_PUNCH_ANSWER_SENDS = 10;
inline constexpr uint32_t NAT_CONNECT_BACK_LIFE_MS = 60000;
inline constexpr uint32_t NAT_ANSWER_WINDOW_MS = 10000;
inline constexpr uint32_t NAT_ANSWER_BURST = 8;

// UDP command types of the traversal.
enum : uint8_t {
    NAT_TYPE_PUNCH_REQUEST = 3,      // requester -> peer's super node
    NAT_TYPE_PUNCH_RELAY = 4,        // super node -> peer
    NAT_TYPE_PUNCH = 5,              // peer -> requester
    NAT_TYPE_TCP_BROKER = 130,       // requester -> peer's super node
    NAT_TYPE_TCP_BROKER_RELAY = 131, // super node -> peer
    NAT_TYPE_UDP_BROKER = 134,
    NAT_TYPE_UDP_BROKER_RELAY = 135,
    NAT_TYPE_PUNCH_ANSWER = 252,     // super node -> requester
};

// TCP-broker stream commands.
enum : uint8_t {
    NAT_CMD_CONNECT_BACK = 132,
    NAT_CMD_CONNECT_BACK_OK = 133,
};
inline constexpr uint32_t NAT_CONNECT_BACK_SIZE = 21;
inline constexpr uint32_t NAT_CONNECT_BACK_OK_SIZE = 13;

// ---- Module (part of the peer transport's start and stop) ----------------------------------------
[[nodiscard]] int32_t nat_start();
void nat_stop();

// ---- Requesting side ---------------------------------------------------------------------------
[[nodiscard]] int32_t nat_udp_broker_start(PtlSocket* socket, const uint8_t* peer_id);
[[nodiscard]] int32_t nat_tcp_broker_start(PtlSocket* socket, const uint8_t* peer_id);
// The socket closes: its pending request forgets it (and is dropped at its next step).
void nat_udp_broker_detach(PtlSocket* socket);
void nat_tcp_broker_detach(PtlSocket* socket);
// Method 7 on a connection already made (state UDT_CREATED, remote id 0) for the socket.
[[nodiscard]] int32_t nat_punch_start(UdtConn* conn, PtlSocket* socket, const uint8_t* peer_id);
// The connection closes: its punching request forgets it.
void nat_punch_detach(UdtConn* conn);

// ---- Datagrams and connections -------------------------------------------------------------------
// A datagram of types 3, 4, 5, 130, 131, 134, 135 or 252 from a sender the transport accepts for
// it; the buffer stays the caller's.
void nat_on_datagram(uint8_t type, const uint8_t* buffer, uint32_t length, const SockAddr* from);
// A SYN that names no connection: true when the traversal took it (a UDP broker's connect-back,
// or a SYN naming a request that is not there); false leaves it to become an accepted connection.
bool nat_on_unmatched_syn(const UdtSyn& syn, uint32_t address, uint16_t port);
// A SYN or SYN-ACK for a connection still in UDT_CREATED (a punched one): the handshake starts
// towards where it came from.
void nat_on_syn_for_created(UdtConn* conn, const UdtSyn& syn, uint32_t address, uint16_t port);
// The first command 132 of an accepted TCP connection: true when a pending TCP-broker request
// takes the connection (the socket is the traversal's from now on).
bool nat_tcp_broker_back(PtlSocket* socket, const uint8_t* command, uint32_t length);
// The request with the number, for tests and the listener: true while one is pending.
bool nat_tcp_broker_find(uint32_t number);

// The 64-bit check value of a command 132 over its first 13 bytes (FNV-1a).
uint64_t nat_check_value(const uint8_t* bytes, uint32_t length);

// ---- Readers (pure; what the handlers above act on) ----------------------------------------------
// A datagram of type 252, 5, 4, 135 or 131 as read: the fields its type carries, the others 0.
struct NatMessage {
    uint8_t type;
    uint32_t version;       // the header's
    uint32_t size;          // bytes the fields took, the 5 of the header included
    uint8_t peer_id[16];    // 252: the peer asked for; 5, 4, 135: the requester
    bool found;             // 252: the super node knows the peer (its address and ports follow)
    uint32_t address;       // 252, 4, 135, 131 (network order)
    uint16_t ports[3];      // 252 (the third above version 58), 4: the peer's ports; 135, 131: ports[0]
    uint16_t conn_id;       // 252, 5, 4: the requester's connection id
    uint32_t number;        // 135, 131: the request number (135: not 0)
};
// Reads a whole datagram (its 5-byte header included): false when it is of another type, too
// short for its fields, names an id of another length, or a relay names port 0 (or number 0).
// Bytes after the fields are not read.
[[nodiscard]] bool nat_read_datagram(const uint8_t* buffer, uint32_t length, NatMessage* out);
// A command 132 (exactly NAT_CONNECT_BACK_SIZE bytes): its request number when its length
// field, command and check value hold.
[[nodiscard]] bool nat_read_connect_back(const uint8_t* command, uint32_t length, uint32_t* number);
// The 13 bytes of a command 133 held: true when it confirms (length field, command, value 1).
[[nodiscard]] bool nat_read_connect_back_ok(const uint8_t* answer, uint32_t length);
