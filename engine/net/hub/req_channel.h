// Request channels: the send-and-answer mechanism under the hubs' resource queries and the
// reporter's report channels. A channel sends the requests queued on it one at a time, in order,
// each on a TCP connection of its own to the channel's host: connect, send the request's bytes,
// receive the answer into the channel's buffer and hand it to the owning module. A request whose
// connection, send or receive fails goes to the end of the queue and the channel waits
// REQ_CHANNEL_RETRY_DELAY_MS on the event loop's clock before it goes on; once it has been sent
// max_sends times it is given up.
//
// The owning module embeds a ReqChannel as the first member of its channel record, and a ReqItem
// as the first member of its request record where it needs more per request; the hooks in
// ReqChannelOps are its part: what the answer means, which failed requests are still wanted, who
// hears of one given up.
//
// Stop: req_channel_stop in the module's stop. What the socket's operations may still hold (the
// socket, the buffer, the request in progress) is parked; a completion that comes back while the
// loop still runs closes the parked socket once nothing of it is pending, and
// req_channel_forget, once the engine thread has ended, frees the rest.
//
// Engine thread only.
#pragma once

#include "base/net/socket.h"

#include <cstddef>
#include <cstdint>

// Channel states.
enum : uint32_t {
    REQ_CHANNEL_IDLE = 0,        // nothing in progress (requests may wait for a start)
    REQ_CHANNEL_CONNECTING = 1,
    REQ_CHANNEL_SENDING = 2,
    REQ_CHANNEL_RECEIVING = 3,
    REQ_CHANNEL_RETRY_WAIT = 4,  // a request failed; the retry timer runs
    REQ_CHANNEL_STOPPED = 5,     // the module is not running
};

inline constexpr uint32_t REQ_CHANNEL_RETRY_DELAY_MS = 5000;

// One request. A module that needs more per request puts this first in its own record (allocated
// with req_item_new at that record's size).
struct ReqItem {
    ReqItem* next;      // queue link
    uint8_t* bytes;     // owned (a pool block): what goes on the wire
    uint32_t length;
    void* owner;        // who waits for the answer; null when nobody (does any more)
    uint16_t command;   // the request's command, for the module and the traces
    uint32_t sequence;  // the request's sequence number
    uint32_t sends;     // failed sends so far
};

struct ReqChannel;

// What the owning module adds. One table per kind of channel, every slot commented where used.
struct ReqChannelOps {
    // The bytes that arrived since the last call are in the buffer (count in all): act on the
    // whole so far. req_channel_read_packet for an answer framed as a hub packet.
    void (*received)(ReqChannel* c);
    // req_channel_read_packet: the whole answer packet (the bytes after the HTTP header) of the
    // request in progress. The request ends after the call, whatever the answer was.
    void (*answered)(ReqChannel* c, uint8_t* packet, uint32_t length);
    // Whether a failed request is still wanted (sent again); null: always.
    bool (*wanted)(const ReqItem* r);
    // A request given up after max_sends failed sends, just before it is freed; null: none.
    void (*given_up)(ReqChannel* c, ReqItem* r);
    uint32_t buffer_size;  // the receive buffer made for an answer
    uint32_t limit;        // req_channel_read_packet: the largest answer, HTTP header included
    uint32_t reserve;      // bytes of the buffer the first receive leaves free
    int32_t no_reply;      // the status traced for a close before the answer was whole
    int32_t too_large;     // the status traced for an answer over the limit or the buffer
    // At the stop: true cancels the socket's operations and parks what they hold while any is
    // pending (limiter, name lookup and TLS filter included); false leaves the operations the
    // socket thread holds to end, and parks the request and the buffer while one is in progress.
    bool cancel_at_stop;
};

struct ReqChannel {
    const ReqChannelOps* ops;
    const char* name;          // traces
    const char* host;          // where requests go (the module keeps the text)
    uint16_t port;
    uint32_t max_sends;        // sends of a request before it is given up
    uint32_t state;            // REQ_CHANNEL_*
    VzSocket socket;           // VZ_INVALID_SOCKET when none
    uint8_t* buffer;           // receive buffer (pool), its capacity and the bytes in it
    uint32_t capacity;
    uint32_t count;
    ReqItem* head;             // the queue
    ReqItem* tail;
    uint32_t queued;
    ReqItem* current;          // the request in progress
    uint32_t retry_timer;      // event-loop timer ids, 0 when none
    uint32_t start_timer;      // req_channel_start_soon: a start on the next loop pass
    uint32_t connections;      // sockets made for requests (tests watch the resends)
    // What operations still held when the module stopped; freed once the engine thread ended.
    VzSocket parked_socket;    // closed when its last operation comes back while the loop runs
    uint8_t* parked_buffer;
    ReqItem* parked_item;
};

// ---- Requests ---------------------------------------------------------------------------------------
// A zeroed record of size bytes (at least sizeof(ReqItem)) holding the request: 0, or the
// allocation error, in which case bytes are freed too.
[[nodiscard]] int32_t req_item_new(size_t size, uint8_t* bytes, uint32_t length, void* owner, uint16_t command,
                                   uint32_t sequence, ReqItem** out);
// Frees the request and its bytes; null is ignored.
void req_item_free(ReqItem* r);

// ---- The channel ------------------------------------------------------------------------------------
// Frees what the last stop parked (when the engine thread has ended since without
// req_channel_forget) and sets the channel up, stopped, with nothing queued.
void req_channel_setup(ReqChannel* c, const ReqChannelOps* ops, const char* name, const char* host, uint16_t port,
                       uint32_t max_sends);
// Appends the request to the queue (the channel owns it from now on).
void req_channel_append(ReqChannel* c, ReqItem* r);
// Takes the head of the queue and connects for it, if the channel is idle. An empty queue
// leaves it idle.
void req_channel_send_next(ReqChannel* c);
// As req_channel_send_next, on the next loop pass (at once when no timer can be had); nothing
// when the channel is busy or a start is already due.
void req_channel_start_soon(ReqChannel* c);
// Detaches the owner from its requests: the one in progress keeps going without an owner, the
// queued ones are freed; timers left with nothing to do are cancelled. Whether any matched.
bool req_channel_cancel_owner(ReqChannel* c, void* owner);
// Cancels the timers, closes or parks the connection, frees the queue: the channel is stopped.
void req_channel_stop(ReqChannel* c);
// After the engine thread has ended: forgets the sockets (the socket thread closed them at its
// stop) and frees what was parked.
void req_channel_forget(ReqChannel* c);

// ---- For the module's hooks -----------------------------------------------------------------------------
// Receives whatever comes into the buffer after count, at most room bytes.
[[nodiscard]] int32_t req_channel_receive(ReqChannel* c, uint32_t room);
// Sends the request in progress (again) on the open connection.
[[nodiscard]] int32_t req_channel_send_current(ReqChannel* c);
// Frames the answer so far as an HTTP header and a hub packet of at most ops->limit bytes:
// receives more, or hands the whole packet to ops->answered and ends the request.
void req_channel_read_packet(ReqChannel* c);
// The request in progress has been answered: it is freed and the channel goes on.
void req_channel_finish(ReqChannel* c);
// The request in progress failed on the way (status traced): it goes to the end of the queue
// behind the retry pause, unless it is no longer wanted or has been sent max_sends times.
void req_channel_retry(ReqChannel* c, int32_t status);
// The request in progress cannot succeed (status traced): it is dropped without a retry.
void req_channel_drop(ReqChannel* c, int32_t status);
