// P2pPipe: a data pipe (PIPE_KIND_PEER) that downloads ranges of a file from one peer of the
// peer network over a PtlSocket of the peer transport.
//
// The connect manager opens it on a PeerResource, the dispatcher gives it ranges through the
// owner's assign_ranges slot (p2p_pipe_change_ranges), the manager asks its speed and closes it.
// On the socket it speaks the peer protocol (peer_command.h): the connecting side sends a
// handshake naming the content by its 20-byte content id, the accepting side answers it; then
// each side asks the other for its ranges. The pipe requests one range unit per request, at most 12
// outstanding, in order, and hands each unit's data to its owner in the owner's own data buffer.
//
// The engine only downloads from peers: it answers a peer's range query with an empty list and
// ignores requests. Peers that connect to this device are handed to the pipe module by the
// transport's listener; such a pipe is adopted by the connect manager of the task that has the
// content.
//
// Receives are a state machine (one posted receive at a time, its purpose in rx_state): the
// 9-byte header, the rest of a command, a request response's result and data header, the data
// (into the owner's buffer when it matches the current request, else into a discard sink), the
// trailer of a peer of version 58 and up. Sends go one at a time; the others wait in eight
// queues by kind (cancels first, a keep-alive last and dropped as soon as anything else waits).
//
// A pipe that fails stores its code as its resource's last error, enters PIPE_STATE_FAILED and
// ignores further events until the connect manager closes it. Engine thread only.
#pragma once

#include "base/containers/list.h"
#include "base/device/speed_counter.h"
#include "engine/net/data_pipe.h"
#include "engine/net/peer/p2p_status.h"
#include "engine/net/peer/peer_resource.h"
#include "engine/net/peer/ptl.h"

#include <cstdint>

inline constexpr uint32_t P2P_MAX_OUTSTANDING = 12;       // one-unit requests in flight
inline constexpr uint32_t P2P_KEEP_ALIVE_MS = 120000;
inline constexpr uint32_t P2P_BUFFER_RETRY_MS = 1000;
inline constexpr uint32_t P2P_RECEIVE_BUFFER = 256;       // first size of the command buffer
inline constexpr uint32_t P2P_QUEUES = 8;

// What the posted receive is for.
enum : uint32_t {
    P2P_RX_NONE = 0,         // nothing posted (failed, closing, or waiting for a data buffer)
    P2P_RX_HEADER = 1,       // the 9-byte header of the next command
    P2P_RX_BODY = 2,         // the rest of the command
    P2P_RX_RESULT = 3,       // a request response's result byte
    P2P_RX_DATA_HEADER = 4,  // its start offset and data length (version 54 and up)
    P2P_RX_DATA = 5,         // data of the current unit into the owner's buffer
    P2P_RX_DISCARD = 6,      // data that matches no request, into the discard sink
    P2P_RX_TRAILER = 7,      // the 25 bytes after each data block of a peer of version 58 and up
};

// One encoded command waiting to be sent.
struct P2pCommand {
    uint8_t* buffer;   // from ptl_alloc_packet
    uint32_t length;   // bytes of the command
    uint8_t command;
};

struct P2pState {
    uint8_t* receive;           // command bytes (P2P_RECEIVE_BUFFER from its pool, or larger)
    uint32_t receive_capacity;
    uint32_t held;              // bytes of the current command held
    uint32_t match;             // 1 when incoming data belongs to the current request
    uint8_t* data;              // the owner's data buffer for the current unit, or null
    uint32_t data_capacity;
    uint32_t data_received;
    uint32_t data_expected;     // the unit's byte length
    uint32_t data_length;       // bytes of the request response being received
    uint32_t discard_left;      // of an unmatched response, bytes still to pass over
    List* queues;               // P2P_QUEUES lists of P2pCommand*, or null before the connection
    P2pCommand* in_flight;      // the command being sent, or null
    SpeedCounter speed;         // data bytes received
    uint32_t buffer_timer;      // waiting for a data buffer; 0 none
    uint32_t keep_alive_timer;  // 0 none
};

struct P2pPipe {
    DataPipe head;              // kind PIPE_KIND_PEER
    PtlSocket* socket;
    uint32_t handshake_id;      // random 31-bit value with the top bit set
    uint32_t peer_version;      // version of the last command header received
    uint32_t cancelling;        // from sending a cancel until the peer's cancel response
    List outstanding;           // units requested and not yet received, oldest first
    P2pState* state;
    // The pipe's own bookkeeping.
    uint32_t rx_state;          // P2P_RX_*
    uint32_t handshaken;        // the handshake (or its reply) was exchanged
    uint32_t closing;           // closed; freed on the transport's closed event
    uint32_t range_lists;       // range lists the peer sent
};

struct ConnectManager;

// Where the pipe module learns which content this engine downloads (the task manager's answers;
// tests install their own).
struct P2pContentLookup {
    // Whether a task has the content (its gcid).
    bool (*has)(const uint8_t* content_id);
    // The connect manager of the task that has it, and the file index there; null when none.
    ConnectManager* (*find)(const uint8_t* content_id, int32_t* file_index);
};

// ---- Module ----------------------------------------------------------------------------------------
// The pools, the peer resources' pool and the transport's incoming handler.
[[nodiscard]] int32_t p2p_pipe_module_init();
void p2p_pipe_module_uninit();
// The peer pipe kind's operations (the engine's table of kinds, engine/net/engine_kinds.h, lists
// them with the peer resources').
extern const PipeKindOps kP2pPipeOps;
// Installs a lookup (kept by pointer); null goes back to the task manager's.
void p2p_pipe_set_content_lookup(const P2pContentLookup* lookup);

// ---- Pipes -----------------------------------------------------------------------------------------
// A new pipe on the peer resource for the owner; with an existing socket (an accepted connection)
// the pipe becomes its user, else a socket is made for it. INVALID_ARGUMENT before the module
// started or for another resource kind.
[[nodiscard]] int32_t p2p_pipe_create(void* owner, Resource* resource, DataPipe** out, PtlSocket* socket);
// PIPE_STATE_CONNECTING and the transport's connect to the peer.
[[nodiscard]] int32_t p2p_pipe_open(DataPipe* pipe);
// The dispatcher's ranges (pipe terms): the assigned ranges become them; mode 1 takes the
// pipe's requests away (a cancel goes to the peer). Only while connected (PIPE_STATE_WAITING and
// PIPE_STATE_WORKING).
[[nodiscard]] int32_t p2p_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
// Drops the pipe's requests at once (the dispatcher took its range away).
[[nodiscard]] int32_t p2p_pipe_cancel(DataPipe* pipe);
void p2p_pipe_update_speed(DataPipe* pipe);
// Unbinds the pipe and frees it (at once, or on the transport's closed event).
[[nodiscard]] int32_t p2p_pipe_close(DataPipe* pipe);

// The accept side: the first command of a connection to the listener, read as a handshake. 0
// when the pipe module took the socket; an error when the connection is to be closed.
[[nodiscard]] int32_t p2p_pipe_on_incoming(PtlSocket* socket, const uint8_t* command, uint32_t length);

// Pipes created and not yet freed.
uint32_t p2p_pipe_live_count();
