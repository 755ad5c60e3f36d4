// The reliable UDP transport: an ordered byte stream for a PtlSocket of kind 2, carried over the
// peer transport's single UDP socket.
//
// A small sliding-window protocol: three-way handshake (SYN, SYN-ACK, acknowledgement), byte
// sequence numbers compared with serial-number arithmetic (so a connection survives its sequence
// space wrapping), cumulative acknowledgements with a bitmap of segments held out of order,
// retransmission by the measured round-trip time, a congestion window, keep-alives and a reset.
//
// Life cycle of a connection (one state field, one handler per state):
//   UDT_CREATED --udt_connect--> UDT_SYN_SENT --SYN-ACK--> UDT_ESTABLISHED
//   UDT_CREATED --udt_accept (a SYN)--> UDT_SYN_ACK_SENT --first acknowledgement--> UDT_ESTABLISHED
//   any state --handshake failure, reset, idle owner close--> UDT_CLOSED
// udt_conn_close frees the record (at once, or at the end of the handler that is running).
//
// Everything the module needs from outside (datagram sends, the clock, timers, the UDP receive
// buffers) comes through a UdtHost table, so the same code runs over the peer transport's UDP
// socket and over a scripted link in tests. Events reach the owner through its PtlSocketEvents:
// connected (0, -1 after a failed handshake, PTL_RUDP_RESET), sent (the length of the owner's
// last send), and header/data/trailer received by the kind of the pending receive (PTL_RUDP_RESET,
// PTL_RUDP_IDLE after 180000 ms of silence).
//
// Engine thread only.
#pragma once

#include "engine/net/peer/ptl.h"
#include "engine/net/rudp/udt_packet.h"

#include <cstdint>

enum : uint32_t {
    UDT_CREATED = 0,
    UDT_SYN_SENT = 1,
    UDT_SYN_ACK_SENT = 2,
    UDT_ESTABLISHED = 3,
    UDT_CLOSED = 4,
};

inline constexpr uint32_t UDT_SEGMENT = UDT_MAX_PAYLOAD;   // s: payload bytes of a full segment
inline constexpr uint32_t UDT_RECEIVE_WINDOW = 327680;     // receive window at creation
inline constexpr uint32_t UDT_TICK_MS = 30;
inline constexpr uint32_t UDT_HANDSHAKE_MS = 4000;
inline constexpr uint32_t UDT_HANDSHAKE_RESENDS = 10;      // then the next tick fails the handshake
inline constexpr uint32_t UDT_KEEPALIVE_MS = 15000;
inline constexpr uint32_t UDT_IDLE_MS = 180000;
inline constexpr uint32_t UDT_ACK_DELAY_MS = 200;
inline constexpr uint32_t UDT_SENT_GATE = 8;               // the sent event waits while this many segments are out
inline constexpr uint32_t UDT_MAX_CONNECTIONS = 12;
inline constexpr uint32_t UDT_MAX_SEND_SEGMENTS = 32;
inline constexpr uint32_t UDT_MAX_RECV_SEGMENTS = 32;
inline constexpr int32_t UDT_RTO_INITIAL = 3000;
inline constexpr int32_t UDT_RTO_FIRST_MIN = 30;
inline constexpr int32_t UDT_RTO_MAX = 15000;
inline constexpr uint32_t UDT_BACKOFF_MAX = 1024;
inline constexpr uint32_t UDT_BACKOFF_AFTER = 10;          // consecutive retransmission ticks before doubling

struct UdtConn;

// What the transport needs from its host.
struct UdtHost {
    // One datagram (the host copies the bytes); address network order, port host order.
    int32_t (*send)(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port);
    // The millisecond tick clock.
    uint32_t (*now)();
    // A timer that calls fire(user) after interval_ms (again every interval_ms when repeating);
    // *id is non-zero. An interval of 0 runs it on the next loop pass (an immediate completion).
    int32_t (*timer_start)(uint32_t interval_ms, bool repeat, void (*fire)(void* user), void* user, uint32_t* id);
    void (*timer_cancel)(uint32_t id);
    // A UDP receive buffer that a data segment kept goes back.
    void (*buffer_give)(uint8_t* buffer);
    // True while the host is short of receive buffers (only the next expected segment is kept).
    bool (*low_buffers)();
    // A SYN (flag 0) that names no connection: the host may make one and answer it with
    // udt_accept. Null: such SYNs are dropped.
    void (*unmatched_syn)(const UdtSyn& syn, uint32_t address, uint16_t port);
    // A SYN or SYN-ACK for a connection still in UDT_CREATED (hole punching): the host may open
    // it (udt_connect) before the packet is handled by the state it is then in. May be null.
    void (*syn_for_created)(UdtConn* conn, const UdtSyn& syn, uint32_t address, uint16_t port);
};

// Congestion window, in bytes.
struct UdtCongestion {
    uint32_t segment;          // s
    uint32_t window;           // s at first
    uint32_t threshold;        // slow-start threshold, 320 s at first
    uint32_t threshold_floor;  // 16 s
    uint32_t window_floor;     // s
    uint32_t ceiling;          // 320 s
};

// Round-trip estimate, in milliseconds. The effective retransmission time-out is backoff x rto.
struct UdtRtt {
    int32_t smoothed;          // 0 at first
    int32_t variation;         // 3000 at first
    int32_t rto;               // 3000 at first
    uint32_t timeouts;         // consecutive retransmission ticks
    uint32_t backoff;          // 2 at first, doubled past UDT_BACKOFF_AFTER ticks, at most 1024
    bool sampled;              // the first sample was taken
};

// A send segment: a UDT_MAX_PACKET buffer whose first 33 bytes are the data header.
struct UdtSendSegment {
    UdtSendSegment* next;
    UdtSendSegment* prev;
    uint8_t* buffer;
    uint32_t total;            // header + payload
    uint32_t seq;
    uint32_t payload;
    uint32_t retransmits;
    uint32_t dup_acks;
    uint32_t sent_at;
    uint32_t counter;
};

// A received data segment, kept in its UDP receive buffer until delivered.
struct UdtRecvSegment {
    UdtRecvSegment* next;
    uint8_t* buffer;           // the UDP receive buffer (given back when the segment goes)
    const uint8_t* payload;
    uint32_t seq;
    uint32_t length;
    uint32_t counter;
};

struct UdtSegmentList {
    UdtSendSegment* head;
    UdtSendSegment* tail;
    uint32_t count;
};

struct UdtConn {
    uint16_t local_id;
    uint16_t remote_id;
    uint32_t peer_key;
    uint32_t state;                 // UDT_*
    PtlSocket* socket;              // owner
    bool registered;
    bool owner_closed;              // udt_conn_close ran (the record goes at the end of the handler)
    uint32_t handshake_tries;
    uint32_t peer_address;          // network order
    uint16_t peer_port;             // host order
    uint32_t isn;                   // this end's initial sequence number
    uint32_t send_window;           // min(peer window, congestion window in whole segments)
    uint32_t peer_window;
    uint32_t receive_window;
    uint32_t send_seq;              // next new byte (the initial sequence before establishment)
    uint32_t oldest_unacked;
    uint32_t receive_seq;           // next byte expected from the peer
    UdtCongestion cc;
    UdtRtt rtt;
    UdtSegmentList queue;           // waiting for the window
    UdtSegmentList in_flight;       // sent, not acknowledged, oldest first
    // The owner's pending receive.
    bool recv_pending;
    uint32_t recv_kind;             // PTL_RECV_*
    uint8_t* recv_buffer;
    uint32_t recv_length;
    uint32_t recv_filled;
    uint32_t delivered_seq;         // next byte to copy to the owner
    UdtRecvSegment* reorder;        // received, not delivered, by sequence number
    uint32_t reorder_count;
    uint32_t handshake_timer;
    uint32_t tick_timer;
    bool ack_pending;
    uint32_t ack_deadline;
    uint32_t last_receive;
    uint32_t last_send;
    bool sent_anything;             // a packet went out since establishment
    uint32_t next_counter;          // counter of the next new data segment
    uint32_t next_in_order;         // counter of the next segment expected in order
    uint32_t highest_counter;
    uint32_t highest_heard;         // highest sequence number heard from the peer
    bool send_report_pending;       // the owner's last send is not reported yet
    uint32_t pending_send_length;
    uint32_t sent_completion;       // scheduled sent event, 0 none
    uint32_t recv_completion;       // scheduled receive event, 0 none
    uint32_t recv_completion_bytes;
    uint32_t recv_completion_kind;
    UdtConn* next_doomed;           // closed inside a handler, freed at its end
};

// Serial-number order of sequence numbers and counters.
inline bool udt_seq_lt(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}
inline bool udt_seq_le(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) <= 0;
}
inline uint32_t udt_seq_max(uint32_t a, uint32_t b)
{
    return udt_seq_lt(a, b) ? b : a;
}

// ---- Module ------------------------------------------------------------------------------------
// Starts the module for the host (kept by pointer) and this device's peer id (16 characters):
// its peer key, the id and initial-sequence seeds. INVALID_ARGUMENT when already running.
[[nodiscard]] int32_t udt_start(const UdtHost* host, const uint8_t* own_peer_id);
// Closes every connection (each sends its reset) and stops.
void udt_stop();
bool udt_running();
// The peer key of a peer id: the ELF hash of its first 16 characters.
uint32_t udt_peer_key(const uint8_t* peer_id);
uint32_t udt_own_key();
// The next local connection id.
uint16_t udt_next_local_id();
// Overrides the seed of the next initial sequence number (tests of the sequence wrap).
void udt_set_next_isn(uint32_t isn);

// ---- Connections -------------------------------------------------------------------------------
// A zeroed connection in UDT_CREATED with the receive window and a fresh initial sequence
// number; OUT_OF_MEMORY when the twelve are in use.
[[nodiscard]] int32_t udt_conn_create(uint16_t local_id, uint16_t remote_id, uint32_t peer_key, PtlSocket* owner,
                                      UdtConn** out);
// The map of connections incoming packets are matched against. INVALID_ARGUMENT for a key
// already registered.
[[nodiscard]] int32_t udt_conn_register(UdtConn* conn);
void udt_conn_unregister(UdtConn* conn);
UdtConn* udt_conn_find(uint16_t local_id, uint16_t remote_id, uint32_t peer_key);
// A registered connection made the socket's device (kind 2); on failure nothing is left and the
// socket is unchanged.
[[nodiscard]] int32_t udt_socket_open(PtlSocket* socket, uint16_t local_id, uint16_t remote_id, uint32_t peer_key,
                                      UdtConn** out);
// Active open towards the address (network order) and port: SYN now and every 4000 ms.
[[nodiscard]] int32_t udt_connect(UdtConn* conn, uint32_t address, uint16_t port);
// Passive open on the SYN that arrived from the address and port: SYN-ACK now and every 4000 ms.
[[nodiscard]] int32_t udt_accept(UdtConn* conn, const UdtSyn& syn, uint32_t address, uint16_t port);
// A SYN of the connection to the address and port without changing its state (hole punching).
[[nodiscard]] int32_t udt_send_syn(UdtConn* conn, uint32_t address, uint16_t port);
// Queues a packet built by ptl_alloc_packet (the command after 33 bytes of room; length counts
// the room). The buffer is the connection's from now on. OUT_OF_MEMORY when the send segments
// are used up, INVALID_ARGUMENT outside UDT_ESTABLISHED (the buffer is freed either way).
[[nodiscard]] int32_t udt_send(UdtConn* conn, uint8_t* buffer, uint32_t length);
// Receives exactly length bytes of the kind; the matching event follows. INVALID_ARGUMENT when a
// receive is already pending.
[[nodiscard]] int32_t udt_recv(UdtConn* conn, uint32_t kind, uint8_t* buffer, uint32_t length);
// Closes at once: the peer gets a reset, every segment goes, no event follows.
void udt_conn_close(UdtConn* conn);

// ---- Datagrams ---------------------------------------------------------------------------------
// A datagram of types 6, 7, 8, 17 or 18 from the address (network order) and port. The buffer
// is the host's UDP receive buffer: true when a data segment kept it (given back later through
// UdtHost::buffer_give).
bool udt_on_datagram(uint8_t* buffer, uint32_t length, uint32_t address, uint16_t port);

// ---- Estimators (pure; exposed for their tables) ----------------------------------------------
void udt_congestion_init(UdtCongestion* cc);
void udt_congestion_grow(UdtCongestion* cc);
void udt_congestion_loss(UdtCongestion* cc);
void udt_congestion_timeout(UdtCongestion* cc);
void udt_rtt_init(UdtRtt* rtt);
void udt_rtt_sample(UdtRtt* rtt, uint32_t sample_ms);
// One retransmission tick.
void udt_rtt_backoff(UdtRtt* rtt);
// An acknowledged segment that was never retransmitted.
void udt_rtt_reset_backoff(UdtRtt* rtt);
