// The reliable UDP transport: connections, their handshake, the sliding window and the owner's
// byte stream. One handler per connection state for each kind of packet; the host gives the
// datagram sends, the clock and the timers.
#include "engine/net/rudp/udt.h"

#include "base/device/random.h"
#include "base/memory/pool.h"
#include "base/status.h"
#include "base/text/string_hash.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cstring>

namespace {

struct UdtModule {
    const UdtHost* host = nullptr;
    bool running = false;
    uint32_t own_key = 0;
    uint16_t next_id = 0;
    uint32_t next_isn = 0;
    UdtConn* conns[UDT_MAX_CONNECTIONS] = {};  // every record made, registered or not
    uint32_t send_segments = 0;                // in use
    uint32_t recv_segments = 0;
    uint32_t depth = 0;                        // handlers running (events may close connections)
    UdtConn* doomed = nullptr;                 // closed inside a handler, freed when it ends
};

UdtModule g;

constexpr uint32_t kIsnStep = 16000;
constexpr uint32_t kDupAckLimit = 3;

uint32_t now()
{
    return g.host->now();
}

void free_record(UdtConn* c)
{
    for (UdtConn*& slot : g.conns) {
        if (slot == c)
            slot = nullptr;
    }
    pool_free(c);
}

// Events may close the connection they concern; records closed inside a handler live on until
// the outermost handler ends, so a handler can look at owner_closed after each event.
struct Busy {
    Busy() { ++g.depth; }
    ~Busy()
    {
        if (--g.depth != 0)
            return;
        while (g.doomed != nullptr) {
            UdtConn* c = g.doomed;
            g.doomed = c->next_doomed;
            free_record(c);
        }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// ---- Segments ----------------------------------------------------------------------------------

void list_push(UdtSegmentList* l, UdtSendSegment* s)
{
    s->next = nullptr;
    s->prev = l->tail;
    if (l->tail != nullptr)
        l->tail->next = s;
    else
        l->head = s;
    l->tail = s;
    ++l->count;
}

void list_remove(UdtSegmentList* l, UdtSendSegment* s)
{
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        l->head = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    else
        l->tail = s->prev;
    s->next = s->prev = nullptr;
    --l->count;
}

int32_t send_segment_new(uint8_t* buffer, uint32_t total, UdtSendSegment** out)
{
    if (g.send_segments >= UDT_MAX_SEND_SEGMENTS)
        return OUT_OF_MEMORY;
    UdtSendSegment* s = nullptr;
    int32_t rc = pool_new(&s);
    if (rc != 0)
        return rc;
    s->buffer = buffer;
    s->total = total;
    s->payload = total - UDT_DATA_HEADER;
    ++g.send_segments;
    *out = s;
    return 0;
}

void send_segment_free(UdtSendSegment* s)
{
    pool_free(s->buffer);
    pool_free(s);
    --g.send_segments;
}

void send_list_free(UdtSegmentList* l)
{
    while (l->head != nullptr) {
        UdtSendSegment* s = l->head;
        list_remove(l, s);
        send_segment_free(s);
    }
}

void recv_segment_free(UdtRecvSegment* s)
{
    g.host->buffer_give(s->buffer);
    pool_free(s);
    --g.recv_segments;
}

// ---- Sending packets ---------------------------------------------------------------------------

void send_raw(UdtConn* c, const uint8_t* bytes, uint32_t length)
{
    if (c->peer_port == 0 && c->peer_address == 0)
        return;
    int32_t rc = g.host->send(bytes, length, c->peer_address, c->peer_port);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "udt %u/%u: send failed: %d %s", c->local_id, c->remote_id, rc, status_name(rc));
    c->last_send = now();
    c->sent_anything = true;
}

void send_syn_to(UdtConn* c, uint32_t flag, uint32_t address, uint16_t port)
{
    UdtSyn s{};
    s.flag = flag;
    s.sender_id = c->local_id;
    s.receiver_id = c->remote_id;
    s.sender_key = g.own_key;
    s.isn = c->isn;
    s.ack = flag == UDT_SYN_ACK_FLAG ? c->receive_seq : 0;
    s.window = c->receive_window;
    uint8_t b[UDT_SYN_SIZE];
    uint32_t n = udt_write_syn(b, sizeof b, s);
    int32_t rc = g.host->send(b, n, address, port);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "udt %u/%u: SYN not sent: %d %s", c->local_id, c->remote_id, rc, status_name(rc));
}

void send_control(UdtConn* c, uint8_t type)
{
    UdtControl k{c->local_id, c->remote_id, g.own_key};
    uint8_t b[UDT_CONTROL_SIZE];
    send_raw(c, b, udt_write_control(b, sizeof b, type, k));
}

// The acknowledgement with the bitmap of segments held out of order.
void send_ack(UdtConn* c)
{
    uint8_t bitmap[UDT_MAX_ACK_BITS / 8] = {};
    UdtAck a{};
    a.sender_id = c->local_id;
    a.receiver_id = c->remote_id;
    a.sender_key = g.own_key;
    a.window = c->receive_window;
    a.send_seq = c->send_seq;
    a.ack = c->receive_seq;
    a.highest_heard = c->highest_heard;
    a.base = c->next_in_order;
    if (c->reorder != nullptr && udt_seq_lt(c->next_in_order, c->highest_counter)) {
        a.bit_count = std::min(c->highest_counter - c->next_in_order + 1, UDT_MAX_ACK_BITS);
        for (UdtRecvSegment* s = c->reorder; s != nullptr; s = s->next) {
            uint32_t i = s->counter - a.base;
            if (i < a.bit_count)
                bitmap[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        }
        a.bitmap = bitmap;
    }
    uint8_t b[UDT_MAX_PACKET];
    send_raw(c, b, udt_write_ack(b, sizeof b, a));
    c->ack_pending = false;
}

// Writes the data header of the segment as it goes now (the acknowledgement fields are fresh).
void transmit(UdtConn* c, UdtSendSegment* s)
{
    UdtDataHeader h{};
    h.sender_id = c->local_id;
    h.receiver_id = c->remote_id;
    h.sender_key = g.own_key;
    h.seq = s->seq;
    h.ack = c->receive_seq;
    h.window = c->receive_window;
    h.payload_length = s->payload;
    h.counter = s->counter;
    (void)udt_write_data_header(s->buffer, UDT_DATA_HEADER, h);
    s->sent_at = now();
    send_raw(c, s->buffer, s->total);
}

void retransmit(UdtConn* c, UdtSendSegment* s)
{
    ++s->retransmits;
    s->dup_acks = 0;
    c->ack_pending = false;
    transmit(c, s);
}

uint32_t in_flight_bytes(const UdtConn* c)
{
    return c->send_seq - c->oldest_unacked;
}

void recompute_send_window(UdtConn* c)
{
    uint32_t whole = c->cc.window / c->cc.segment * c->cc.segment;
    c->send_window = std::min(c->peer_window, whole);
}

// New segments go out while their payload fits into the room the send window leaves.
void run_queue(UdtConn* c)
{
    while (c->queue.head != nullptr) {
        uint32_t flight = in_flight_bytes(c);
        uint32_t room = c->send_window > flight ? c->send_window - flight : 0;
        UdtSendSegment* s = c->queue.head;
        if (s->payload > room)
            break;
        list_remove(&c->queue, s);
        s->seq = c->send_seq;
        s->counter = c->next_counter;
        transmit(c, s);
        c->send_seq += s->payload;
        ++c->next_counter;
        list_push(&c->in_flight, s);
    }
}

// ---- Events ------------------------------------------------------------------------------------

void raise_connected(UdtConn* c, int32_t status)
{
    if (c->socket != nullptr && c->socket->events != nullptr && c->socket->events->connected != nullptr)
        c->socket->events->connected(status, c->socket);
}

void raise_received(UdtConn* c, uint32_t kind, int32_t status, uint32_t bytes)
{
    if (c->socket == nullptr || c->socket->events == nullptr)
        return;
    const PtlSocketEvents* e = c->socket->events;
    auto* fn = kind == PTL_RECV_DATA ? e->data_received : kind == PTL_RECV_TRAILER ? e->trailer_received : e->header_received;
    if (fn != nullptr)
        fn(status, c->socket, bytes);
}

void on_sent_completion(void* user)
{
    Busy busy;
    auto* c = static_cast<UdtConn*>(user);
    c->sent_completion = 0;
    if (!c->send_report_pending)
        return;
    c->send_report_pending = false;
    if (c->socket != nullptr && c->socket->events != nullptr && c->socket->events->sent != nullptr)
        c->socket->events->sent(0, c->socket, c->pending_send_length);
}

// The owner hears of its last send once fewer than UDT_SENT_GATE segments are out.
void maybe_report_sent(UdtConn* c)
{
    if (!c->send_report_pending || c->sent_completion != 0)
        return;
    if (c->queue.count + c->in_flight.count >= UDT_SENT_GATE)
        return;
    if (g.host->timer_start(0, false, on_sent_completion, c, &c->sent_completion) != 0)
        c->sent_completion = 0;
}

void on_recv_completion(void* user)
{
    Busy busy;
    auto* c = static_cast<UdtConn*>(user);
    c->recv_completion = 0;
    raise_received(c, c->recv_completion_kind, 0, c->recv_completion_bytes);
}

// Copies in-order bytes into the owner's buffer; a full buffer completes the receive.
void deliver(UdtConn* c)
{
    while (c->recv_pending && c->recv_filled < c->recv_length && c->reorder != nullptr) {
        UdtRecvSegment* s = c->reorder;
        uint32_t end = s->seq + s->length;
        if (udt_seq_le(end, c->delivered_seq)) {
            c->reorder = s->next;
            --c->reorder_count;
            recv_segment_free(s);
            continue;
        }
        if (udt_seq_lt(c->delivered_seq, s->seq) || !udt_seq_lt(c->delivered_seq, c->receive_seq))
            break;
        uint32_t offset = c->delivered_seq - s->seq;
        uint32_t n = std::min(s->length - offset, c->recv_length - c->recv_filled);
        n = std::min(n, c->receive_seq - c->delivered_seq);
        std::memcpy(c->recv_buffer + c->recv_filled, s->payload + offset, n);
        c->recv_filled += n;
        c->delivered_seq += n;
        c->receive_window += n;
        if (offset + n == s->length) {
            c->reorder = s->next;
            --c->reorder_count;
            recv_segment_free(s);
        }
    }
    if (c->recv_pending && c->recv_filled == c->recv_length && c->recv_completion == 0) {
        c->recv_pending = false;
        c->recv_completion_kind = c->recv_kind;
        c->recv_completion_bytes = c->recv_length;
        if (g.host->timer_start(0, false, on_recv_completion, c, &c->recv_completion) != 0) {
            c->recv_completion = 0;
            KV_TRACE(TRACE_PEER, "udt %u/%u: receive completion not scheduled", c->local_id, c->remote_id);
        }
    }
}

// ---- Timers ------------------------------------------------------------------------------------

void cancel_timer(uint32_t* id)
{
    if (*id != 0)
        g.host->timer_cancel(*id);
    *id = 0;
}

void on_tick(void* user);

// The handshake resends every UDT_HANDSHAKE_MS; after UDT_HANDSHAKE_RESENDS the next tick fails.
void on_handshake_timer(void* user)
{
    Busy busy;
    auto* c = static_cast<UdtConn*>(user);
    ++c->handshake_tries;
    if (c->handshake_tries <= UDT_HANDSHAKE_RESENDS) {
        send_syn_to(c, c->state == UDT_SYN_ACK_SENT ? UDT_SYN_ACK_FLAG : UDT_SYN_FLAG, c->peer_address, c->peer_port);
        return;
    }
    cancel_timer(&c->handshake_timer);
    c->state = UDT_CLOSED;
    KV_TRACE(TRACE_PEER, "udt %u/%u: handshake unanswered", c->local_id, c->remote_id);
    raise_connected(c, -1);
}

// UDT_ESTABLISHED: the window, the counters and the tick. False when the tick could not start
// (the connection is closed and the owner told).
bool establish(UdtConn* c)
{
    cancel_timer(&c->handshake_timer);
    udt_congestion_init(&c->cc);
    udt_rtt_init(&c->rtt);
    c->send_seq = c->oldest_unacked = c->isn + 1;
    c->delivered_seq = c->receive_seq;
    c->next_counter = c->next_in_order = c->highest_counter = 1;
    c->ack_pending = false;
    c->last_receive = now();
    c->last_send = 0;
    c->sent_anything = false;
    recompute_send_window(c);
    int32_t rc = g.host->timer_start(UDT_TICK_MS, true, on_tick, c, &c->tick_timer);
    if (rc != 0) {
        c->tick_timer = 0;
        c->state = UDT_CLOSED;
        raise_connected(c, rc);
        return false;
    }
    c->state = UDT_ESTABLISHED;
    return true;
}

void retransmission_check(UdtConn* c)
{
    uint64_t rto = static_cast<uint64_t>(c->rtt.backoff) * static_cast<uint64_t>(std::max(c->rtt.rto, 1));
    uint32_t t = now();
    bool any = false;
    for (UdtSendSegment* s = c->in_flight.head; s != nullptr; s = s->next) {
        if (static_cast<uint64_t>(t - s->sent_at) <= rto)
            continue;
        if (!(udt_seq_le(c->oldest_unacked, s->seq) && udt_seq_lt(s->seq, c->oldest_unacked + c->send_window)))
            break;
        retransmit(c, s);
        any = true;
    }
    if (any) {
        udt_congestion_timeout(&c->cc);
        udt_rtt_backoff(&c->rtt);
    }
}

void on_tick(void* user)
{
    Busy busy;
    auto* c = static_cast<UdtConn*>(user);
    if (c->state != UDT_ESTABLISHED)
        return;
    run_queue(c);
    retransmission_check(c);
    uint32_t t = now();
    if (!c->sent_anything || t - c->last_send >= UDT_KEEPALIVE_MS)
        send_control(c, UDT_TYPE_KEEPALIVE);
    if (c->ack_pending && udt_seq_le(c->ack_deadline, t))
        send_ack(c);
    if (t - c->last_receive >= UDT_IDLE_MS) {
        c->recv_pending = false;
        KV_TRACE(TRACE_PEER, "udt %u/%u: idle: %d %s", c->local_id, c->remote_id, PTL_RUDP_IDLE,
                 status_name(PTL_RUDP_IDLE));
        raise_received(c, c->recv_kind, PTL_RUDP_IDLE, 0);
    }
}

// ---- Acknowledgements --------------------------------------------------------------------------

void segment_acked(UdtConn* c, UdtSendSegment* s, uint32_t reported_seq)
{
    if (s->retransmits == 0) {
        if (s->seq == reported_seq)
            udt_rtt_sample(&c->rtt, now() - s->sent_at);
        udt_rtt_reset_backoff(&c->rtt);
        udt_congestion_grow(&c->cc);
    }
    list_remove(&c->in_flight, s);
    send_segment_free(s);
}

// The acknowledgement fields of an acknowledgement (sack non-null) or of a data segment. False
// when refused (nothing changed).
bool process_ack(UdtConn* c, uint32_t ack, uint32_t window, uint32_t heard, uint32_t reported_seq, const UdtAck* sack)
{
    c->last_receive = now();
    c->highest_heard = udt_seq_max(c->highest_heard, heard);
    // The acknowledgement lies within what was sent, and the window's right edge never moves left.
    if (!(udt_seq_le(c->oldest_unacked, ack) && udt_seq_le(ack, c->send_seq) &&
          udt_seq_le(c->oldest_unacked + c->peer_window, ack + window)))
        return false;
    bool advanced = ack != c->oldest_unacked;
    while (c->in_flight.head != nullptr &&
           udt_seq_le(c->in_flight.head->seq + c->in_flight.head->payload, ack))
        segment_acked(c, c->in_flight.head, reported_seq);
    if (sack != nullptr && sack->bit_count > 0) {
        for (UdtSendSegment* s = c->in_flight.head; s != nullptr;) {
            UdtSendSegment* next = s->next;
            if (udt_ack_bit(*sack, s->counter - sack->base))
                segment_acked(c, s, reported_seq);
            s = next;
        }
    }
    c->oldest_unacked = ack;
    c->peer_window = window;
    recompute_send_window(c);
    // A duplicate: an acknowledgement packet that moves nothing forward.
    if (sack != nullptr && !advanced && c->in_flight.head != nullptr) {
        UdtSendSegment* oldest = c->in_flight.head;
        if (++oldest->dup_acks == kDupAckLimit) {
            retransmit(c, oldest);
            udt_congestion_loss(&c->cc);
        }
    }
    run_queue(c);
    maybe_report_sent(c);
    return true;
}

// ---- Incoming packets, by state ----------------------------------------------------------------

bool from_peer(const UdtConn* c, uint32_t address, uint16_t port)
{
    return c->peer_address == address && c->peer_port == port;
}

void on_syn(const UdtSyn& syn, uint32_t address, uint16_t port)
{
    UdtConn* c = udt_conn_find(syn.receiver_id, syn.sender_id, syn.sender_key);
    if (c == nullptr) {
        if (syn.flag == UDT_SYN_FLAG && g.host->unmatched_syn != nullptr)
            g.host->unmatched_syn(syn, address, port);
        return;
    }
    c->last_receive = now();
    if (c->state == UDT_CREATED && g.host->syn_for_created != nullptr) {
        g.host->syn_for_created(c, syn, address, port);
        if (c->owner_closed)
            return;
    }
    switch (c->state) {
    case UDT_SYN_SENT:
        // The answer to our SYN must acknowledge our initial sequence number.
        if (syn.flag != UDT_SYN_ACK_FLAG || syn.ack != c->isn + 1)
            return;
        c->peer_window = syn.window;
        c->receive_seq = syn.isn + 1;
        c->highest_heard = syn.isn;
        if (!establish(c))
            return;
        send_ack(c);
        raise_connected(c, 0);
        return;
    case UDT_SYN_ACK_SENT:
        if (syn.flag == UDT_SYN_FLAG)
            send_syn_to(c, UDT_SYN_ACK_FLAG, c->peer_address, c->peer_port);
        return;
    case UDT_ESTABLISHED:
        // Our acknowledgement of the SYN-ACK was lost: the peer still waits for it.
        if (syn.flag == UDT_SYN_ACK_FLAG && syn.ack == c->isn + 1 && from_peer(c, address, port))
            send_ack(c);
        return;
    default:
        return;
    }
}

void on_control(uint8_t type, const UdtControl& k, uint32_t address, uint16_t port)
{
    UdtConn* c = udt_conn_find(k.receiver_id, k.sender_id, k.sender_key);
    if (c == nullptr || !from_peer(c, address, port))
        return;
    if (type == UDT_TYPE_KEEPALIVE) {
        if (c->state == UDT_ESTABLISHED)
            c->last_receive = now();
        return;
    }
    uint32_t was = c->state;
    if (was == UDT_CLOSED)
        return;
    c->state = UDT_CLOSED;
    cancel_timer(&c->handshake_timer);
    cancel_timer(&c->tick_timer);
    KV_TRACE(TRACE_PEER, "udt %u/%u: reset by the peer", c->local_id, c->remote_id);
    if (was == UDT_ESTABLISHED) {
        c->recv_pending = false;
        raise_received(c, c->recv_kind, PTL_RUDP_RESET, 0);
    } else {
        raise_connected(c, PTL_RUDP_RESET);
    }
}

void on_ack_packet(const UdtAck& a, uint32_t address, uint16_t port)
{
    UdtConn* c = udt_conn_find(a.receiver_id, a.sender_id, a.sender_key);
    if (c == nullptr || !from_peer(c, address, port))
        return;
    switch (c->state) {
    case UDT_SYN_ACK_SENT:
        if (a.ack != c->isn + 1 || !establish(c))
            return;
        (void)process_ack(c, a.ack, a.window, a.send_seq, a.highest_heard, &a);
        raise_connected(c, 0);
        return;
    case UDT_ESTABLISHED:
        (void)process_ack(c, a.ack, a.window, a.send_seq, a.highest_heard, &a);
        return;
    default:
        return;
    }
}

// Stores the segment in the reorder set by sequence number; false for a duplicate or when no
// receive segment is left (the sender sends it again).
bool store_segment(UdtConn* c, uint8_t* buffer, const UdtDataHeader& h, const uint8_t* payload)
{
    UdtRecvSegment** at = &c->reorder;
    while (*at != nullptr && udt_seq_lt((*at)->seq, h.seq))
        at = &(*at)->next;
    if (*at != nullptr && (*at)->seq == h.seq)
        return false;
    if (g.recv_segments >= UDT_MAX_RECV_SEGMENTS)
        return false;
    UdtRecvSegment* s = nullptr;
    if (pool_new(&s) != 0)
        return false;
    s->buffer = buffer;
    s->payload = payload;
    s->seq = h.seq;
    s->length = h.payload_length;
    s->counter = h.counter;
    s->next = *at;
    *at = s;
    ++c->reorder_count;
    ++g.recv_segments;
    c->highest_counter = udt_seq_max(c->highest_counter, h.counter);
    return true;
}

// The receive sequence moves over the contiguous segments.
void advance_receive(UdtConn* c)
{
    for (UdtRecvSegment* s = c->reorder; s != nullptr; s = s->next) {
        if (udt_seq_lt(c->receive_seq, s->seq))
            break;
        uint32_t end = s->seq + s->length;
        if (!udt_seq_lt(c->receive_seq, end))
            continue;
        uint32_t advance = end - c->receive_seq;
        c->receive_seq = end;
        c->receive_window -= std::min(advance, c->receive_window);
        c->next_in_order = s->counter + 1;
    }
}

bool on_data(uint8_t* buffer, const UdtDataHeader& h, const uint8_t* payload, uint32_t address, uint16_t port)
{
    UdtConn* c = udt_conn_find(h.receiver_id, h.sender_id, h.sender_key);
    if (c == nullptr || c->state != UDT_ESTABLISHED || !from_peer(c, address, port))
        return false;
    c->last_receive = now();
    c->highest_heard = udt_seq_max(c->highest_heard, h.seq);
    uint32_t end = h.seq + h.payload_length;
    bool kept = false;
    if (g.host->low_buffers != nullptr && g.host->low_buffers() && h.seq != c->receive_seq) {
        send_ack(c);
    } else if (udt_seq_lt(h.seq, c->receive_seq) || udt_seq_lt(c->receive_seq + c->receive_window, end)) {
        send_ack(c);
    } else {
        kept = store_segment(c, buffer, h, payload);
        if (kept && h.seq == c->receive_seq) {
            advance_receive(c);
            if (c->ack_pending) {
                send_ack(c);
            } else {
                c->ack_pending = true;
                c->ack_deadline = now() + std::min<uint32_t>(UDT_ACK_DELAY_MS, static_cast<uint32_t>(c->rtt.rto) / 3);
            }
            if (c->recv_pending && c->recv_completion == 0)
                deliver(c);
        } else {
            send_ack(c);
        }
    }
    (void)process_ack(c, h.ack, h.window, h.seq, 0, nullptr);
    return kept;
}

}  // namespace

// ---- Module ------------------------------------------------------------------------------------

int32_t udt_start(const UdtHost* host, const uint8_t* own_peer_id)
{
    if (g.running || host == nullptr)
        return INVALID_ARGUMENT;
    g = UdtModule{};
    g.host = host;
    g.own_key = udt_peer_key(own_peer_id);
    rand_seed(host->now());
    g.next_id = static_cast<uint16_t>(rand_next() ^ (rand_next() << 1));
    g.next_isn = static_cast<uint32_t>(rand_next()) << 16 ^ static_cast<uint32_t>(rand_next());
    g.running = true;
    return 0;
}

void udt_stop()
{
    if (!g.running)
        return;
    {
        Busy busy;
        for (UdtConn* c : g.conns) {
            if (c != nullptr && !c->owner_closed)
                udt_conn_close(c);
        }
    }
    g.running = false;
}

bool udt_running()
{
    return g.running;
}

uint32_t udt_peer_key(const uint8_t* peer_id)
{
    if (peer_id == nullptr)
        return 0;
    const char* text = reinterpret_cast<const char*>(peer_id);
    size_t n = strnlen(text, 16);
    uint32_t h = 0;
    if (n == 0 || string_hash_elf(text, n, &h) != 0)
        return 0;
    return h;
}

uint32_t udt_own_key()
{
    return g.own_key;
}

uint16_t udt_next_local_id()
{
    return g.next_id++;
}

void udt_set_next_isn(uint32_t isn)
{
    g.next_isn = isn;
}

// ---- Connections -------------------------------------------------------------------------------

int32_t udt_conn_create(uint16_t local_id, uint16_t remote_id, uint32_t peer_key, PtlSocket* owner, UdtConn** out)
{
    *out = nullptr;
    if (!g.running)
        return INVALID_ARGUMENT;
    UdtConn** slot = nullptr;
    for (UdtConn*& s : g.conns) {
        if (s == nullptr) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr)
        return OUT_OF_MEMORY;
    UdtConn* c = nullptr;
    int32_t rc = pool_new(&c);
    if (rc != 0)
        return rc;
    c->local_id = local_id;
    c->remote_id = remote_id;
    c->peer_key = peer_key;
    c->state = UDT_CREATED;
    c->socket = owner;
    c->receive_window = UDT_RECEIVE_WINDOW;
    c->isn = g.next_isn;
    c->send_seq = c->isn;
    g.next_isn += kIsnStep;
    udt_congestion_init(&c->cc);
    udt_rtt_init(&c->rtt);
    *slot = c;
    *out = c;
    return 0;
}

int32_t udt_conn_register(UdtConn* c)
{
    if (c == nullptr || c->registered || udt_conn_find(c->local_id, c->remote_id, c->peer_key) != nullptr)
        return INVALID_ARGUMENT;
    c->registered = true;
    return 0;
}

void udt_conn_unregister(UdtConn* c)
{
    if (c != nullptr)
        c->registered = false;
}

UdtConn* udt_conn_find(uint16_t local_id, uint16_t remote_id, uint32_t peer_key)
{
    for (UdtConn* c : g.conns) {
        if (c != nullptr && c->registered && c->local_id == local_id && c->remote_id == remote_id &&
            c->peer_key == peer_key)
            return c;
    }
    return nullptr;
}

int32_t udt_socket_open(PtlSocket* socket, uint16_t local_id, uint16_t remote_id, uint32_t peer_key, UdtConn** out)
{
    *out = nullptr;
    UdtConn* c = nullptr;
    int32_t rc = udt_conn_create(local_id, remote_id, peer_key, socket, &c);
    if (rc != 0)
        return rc;
    if ((rc = udt_conn_register(c)) != 0) {
        udt_conn_close(c);
        return rc;
    }
    socket->kind = PTL_KIND_RUDP;
    socket->device = c;
    *out = c;
    return 0;
}

int32_t udt_connect(UdtConn* c, uint32_t address, uint16_t port)
{
    if (c == nullptr || c->state != UDT_CREATED)
        return INVALID_ARGUMENT;
    c->peer_address = address;
    c->peer_port = port;
    c->handshake_tries = 0;
    int32_t rc = g.host->timer_start(UDT_HANDSHAKE_MS, true, on_handshake_timer, c, &c->handshake_timer);
    if (rc != 0) {
        c->handshake_timer = 0;
        return rc;
    }
    c->state = UDT_SYN_SENT;
    send_syn_to(c, UDT_SYN_FLAG, address, port);
    return 0;
}

int32_t udt_accept(UdtConn* c, const UdtSyn& syn, uint32_t address, uint16_t port)
{
    if (c == nullptr || c->state != UDT_CREATED)
        return INVALID_ARGUMENT;
    c->peer_address = address;
    c->peer_port = port;
    c->peer_window = syn.window;
    c->receive_seq = syn.isn + 1;
    c->highest_heard = syn.isn;
    c->handshake_tries = 0;
    int32_t rc = g.host->timer_start(UDT_HANDSHAKE_MS, true, on_handshake_timer, c, &c->handshake_timer);
    if (rc != 0) {
        c->handshake_timer = 0;
        return rc;
    }
    c->state = UDT_SYN_ACK_SENT;
    c->last_receive = now();
    send_syn_to(c, UDT_SYN_ACK_FLAG, address, port);
    return 0;
}

int32_t udt_send_syn(UdtConn* c, uint32_t address, uint16_t port)
{
    if (c == nullptr)
        return INVALID_ARGUMENT;
    send_syn_to(c, UDT_SYN_FLAG, address, port);
    return 0;
}

int32_t udt_send(UdtConn* c, uint8_t* buffer, uint32_t length)
{
    if (c == nullptr || c->state != UDT_ESTABLISHED || length < UDT_DATA_HEADER) {
        pool_free(buffer);
        return INVALID_ARGUMENT;
    }
    uint32_t payload = length - UDT_DATA_HEADER;
    uint32_t pieces = (payload + UDT_MAX_PAYLOAD - 1) / UDT_MAX_PAYLOAD;
    if (g.send_segments + pieces > UDT_MAX_SEND_SEGMENTS) {
        pool_free(buffer);
        KV_TRACE(TRACE_PEER, "udt %u/%u: send of %u bytes refused: no segments", c->local_id, c->remote_id, length);
        return OUT_OF_MEMORY;
    }
    UdtSegmentList made{};
    int32_t rc = 0;
    if (length <= UDT_MAX_PACKET) {
        UdtSendSegment* s = nullptr;
        if (payload > 0 && (rc = send_segment_new(buffer, length, &s)) == 0)
            list_push(&made, s);
        else
            pool_free(buffer);
    } else {
        // Each piece in its own segment buffer behind a fresh header room.
        for (uint32_t done = 0; done < payload && rc == 0;) {
            uint32_t n = std::min(UDT_MAX_PAYLOAD, payload - done);
            void* mem = nullptr;
            if ((rc = pool_alloc(UDT_MAX_PACKET, &mem)) != 0)
                break;
            auto* piece = static_cast<uint8_t*>(mem);
            std::memcpy(piece + UDT_DATA_HEADER, buffer + UDT_DATA_HEADER + done, n);
            UdtSendSegment* s = nullptr;
            if ((rc = send_segment_new(piece, UDT_DATA_HEADER + n, &s)) != 0) {
                pool_free(piece);
                break;
            }
            list_push(&made, s);
            done += n;
        }
        pool_free(buffer);
    }
    if (rc != 0) {
        send_list_free(&made);
        return rc;
    }
    while (made.head != nullptr) {
        UdtSendSegment* s = made.head;
        list_remove(&made, s);
        list_push(&c->queue, s);
    }
    c->pending_send_length = length;
    c->send_report_pending = true;
    run_queue(c);
    maybe_report_sent(c);
    return 0;
}

int32_t udt_recv(UdtConn* c, uint32_t kind, uint8_t* buffer, uint32_t length)
{
    if (c == nullptr || c->state == UDT_CLOSED || c->recv_pending || c->recv_completion != 0)
        return INVALID_ARGUMENT;
    c->recv_pending = true;
    c->recv_kind = kind;
    c->recv_buffer = buffer;
    c->recv_length = length;
    c->recv_filled = 0;
    deliver(c);
    return 0;
}

void udt_conn_close(UdtConn* c)
{
    if (c == nullptr || c->owner_closed)
        return;
    bool had_peer = c->state != UDT_CREATED && c->state != UDT_CLOSED;
    c->state = UDT_CLOSED;
    c->registered = false;
    c->owner_closed = true;
    cancel_timer(&c->handshake_timer);
    cancel_timer(&c->tick_timer);
    cancel_timer(&c->sent_completion);
    cancel_timer(&c->recv_completion);
    send_list_free(&c->queue);
    send_list_free(&c->in_flight);
    while (c->reorder != nullptr) {
        UdtRecvSegment* s = c->reorder;
        c->reorder = s->next;
        recv_segment_free(s);
    }
    c->reorder_count = 0;
    if (had_peer)
        send_control(c, UDT_TYPE_RESET);
    if (g.depth > 0) {
        c->next_doomed = g.doomed;
        g.doomed = c;
    } else {
        free_record(c);
    }
}

// ---- Datagrams ---------------------------------------------------------------------------------

bool udt_on_datagram(uint8_t* buffer, uint32_t length, uint32_t address, uint16_t port)
{
    if (!g.running || buffer == nullptr || length <= UDT_PREFIX)
        return false;
    Busy busy;
    uint8_t type = buffer[UDT_PREFIX - 1];
    switch (type) {
    case UDT_TYPE_SYN: {
        UdtSyn s{};
        if (udt_read_syn(buffer, length, &s) == 0)
            on_syn(s, address, port);
        return false;
    }
    case UDT_TYPE_RESET:
    case UDT_TYPE_KEEPALIVE: {
        UdtControl k{};
        if (udt_read_control(buffer, length, type, &k) == 0)
            on_control(type, k, address, port);
        return false;
    }
    case UDT_TYPE_ACK: {
        UdtAck a{};
        if (udt_read_ack(buffer, length, &a) == 0)
            on_ack_packet(a, address, port);
        return false;
    }
    case UDT_TYPE_DATA: {
        UdtDataHeader h{};
        const uint8_t* payload = nullptr;
        if (udt_read_data(buffer, length, &h, &payload) != 0)
            return false;
        return on_data(buffer, h, payload, address, port);
    }
    default:
        return false;
    }
}

// ---- Estimators --------------------------------------------------------------------------------

void udt_congestion_init(UdtCongestion* cc)
{
    cc->segment = UDT_SEGMENT;
    cc->window = UDT_SEGMENT;
    cc->threshold = 320 * UDT_SEGMENT;
    cc->threshold_floor = 16 * UDT_SEGMENT;
    cc->window_floor = UDT_SEGMENT;
    cc->ceiling = 320 * UDT_SEGMENT;
}

void udt_congestion_grow(UdtCongestion* cc)
{
    uint32_t s = cc->segment;
    if (cc->window < cc->threshold)
        cc->window += s;
    else
        cc->window += static_cast<uint32_t>(static_cast<uint64_t>(s) * s / std::max(cc->window, 1u));
    cc->window = std::min(cc->window, cc->ceiling);
}

void udt_congestion_loss(UdtCongestion* cc)
{
    cc->threshold = std::max(cc->threshold_floor, static_cast<uint32_t>(static_cast<uint64_t>(cc->window) * 7 / 8));
    cc->window = cc->threshold;
}

void udt_congestion_timeout(UdtCongestion* cc)
{
    cc->threshold = std::max(cc->threshold_floor, static_cast<uint32_t>(static_cast<uint64_t>(cc->window) * 7 / 8));
    cc->window = std::max(cc->window_floor, static_cast<uint32_t>(static_cast<uint64_t>(cc->window) * 3 / 4));
}

void udt_rtt_init(UdtRtt* rtt)
{
    *rtt = UdtRtt{0, UDT_RTO_INITIAL, UDT_RTO_INITIAL, 0, 2, false};
}

void udt_rtt_sample(UdtRtt* rtt, uint32_t sample_ms)
{
    int32_t r = static_cast<int32_t>(std::min<uint32_t>(std::max<uint32_t>(sample_ms, 1), INT32_MAX / 8));
    if (!rtt->sampled) {
        rtt->sampled = true;
        rtt->rto = std::max(UDT_RTO_FIRST_MIN, r);
        rtt->variation = r;
        return;
    }
    int32_t err = r - rtt->smoothed;
    rtt->smoothed += err / 8;
    int32_t magnitude = err < 0 ? -err : err;
    rtt->variation += (magnitude - rtt->variation) / 4;
    int64_t rto = static_cast<int64_t>(rtt->smoothed) + 4 * static_cast<int64_t>(rtt->variation);
    rtt->rto = static_cast<int32_t>(std::min<int64_t>(rto, UDT_RTO_MAX));
}

void udt_rtt_backoff(UdtRtt* rtt)
{
    ++rtt->timeouts;
    if (rtt->timeouts > UDT_BACKOFF_AFTER)
        rtt->backoff = std::min(rtt->backoff * 2, UDT_BACKOFF_MAX);
}

void udt_rtt_reset_backoff(UdtRtt* rtt)
{
    rtt->timeouts = 0;
    rtt->backoff = 2;
}
