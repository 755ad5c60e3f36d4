#include "engine/net/peer/p2p_pipe.h"

#include "base/device/device_info.h"
#include "base/device/random.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/status.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer_status.h"
#include "engine/download_task.h"
#include "engine/net/connect_manager.h"
#include "engine/net/peer/peer_command.h"
#include "engine/task_manager.h"

#include <cstring>

namespace {

constexpr uint32_t kPipePool = 16;
constexpr uint32_t kStatePool = 16;
constexpr uint32_t kReceivePool = 16;
constexpr uint32_t kQueuePool = 32;
constexpr uint32_t kCommandPool = 16;

struct Pools {
    Slab* pipes;
    Slab* states;
    Slab* receives;  // command buffers of P2P_RECEIVE_BUFFER bytes
    Slab* queues;    // blocks of P2P_QUEUES lists
    Slab* commands;
};

Pools g{};
uint32_t g_live = 0;

const P2pContentLookup kTasks = {
    tm_has_task_with_gcid,  // has: a task with the gcid
    tm_find_task_by_gcid,   // find: its connect manager and file
};
const P2pContentLookup* g_content = &kTasks;

// Where each command waits while another is in flight, and which queues queuing it empties
// (bit n: queue n). Queuing any command also drops a waiting keep-alive (queue 7).
struct QueueRule {
    uint8_t command;
    uint32_t queue;
    uint32_t empties;
};
constexpr QueueRule kQueueRules[] = {
    {PEER_CMD_CANCEL, 0, 1u << 1},                     // a cancel drops the requests not yet sent
    {PEER_CMD_REQUEST, 1, 0},
    {PEER_CMD_PROBE_ANSWER, 1, 1u << 5},
    {PEER_CMD_RANGE_QUERY, 2, 1u << 2},
    {PEER_CMD_104, 2, 1u << 2},
    {PEER_CMD_CANCEL_RESPONSE, 3, 1u << 5},
    {PEER_CMD_CHOKE, 4, (1u << 5) | (1u << 4)},
    {PEER_CMD_UNCHOKE, 4, 1u << 4},
    {PEER_CMD_REQUEST_RESPONSE, 5, 0},
    {PEER_CMD_RANGE_LIST, 6, 1u << 6},
    {PEER_CMD_KEEP_ALIVE, 7, 0},
};
constexpr uint32_t kKeepAliveQueue = 7;

void unchoke(P2pPipe* p);
int32_t on_keep_alive(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t);
int32_t on_buffer_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t);

P2pPipe* as_p2p(DataPipe* pipe)
{
    return pipe != nullptr && pipe->kind == PIPE_KIND_PEER ? reinterpret_cast<P2pPipe*>(pipe) : nullptr;
}

PeerResource* resource_of(P2pPipe* p)
{
    return peer_resource_of(p->head.resource);
}

uint32_t now_ms()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

bool failed(const P2pPipe* p)
{
    return p->head.state == PIPE_STATE_FAILED;
}

// Enters a pipe state; entering 1, 3 or 4 from another state stamps the time.
void enter(P2pPipe* p, uint32_t state)
{
    if (p->head.state != state &&
        (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_WAITING || state == PIPE_STATE_WORKING))
        p->head.state_since = now_ms();
    if (state == PIPE_STATE_WORKING)
        p->head.last_data_time = now_ms();
    p->head.state = state;
}

void stop_timer(uint32_t* id)
{
    if (*id != 0)
        asyn_cancel_timer(*id);
    *id = 0;
}

void fail(P2pPipe* p, int32_t error)
{
    if (failed(p) || p->closing)
        return;
    KV_TRACE(TRACE_PEER, "pipe %u failed: %d %s", p->handshake_id, error, status_name(error));
    p->head.state = PIPE_STATE_FAILED;
    if (p->head.resource != nullptr)
        p->head.resource->last_error = static_cast<uint32_t>(error);
    p->rx_state = P2P_RX_NONE;
    stop_timer(&p->state->keep_alive_timer);
}

// ---- Buffers ---------------------------------------------------------------------------------------

void free_receive(P2pState* s)
{
    if (s->receive == nullptr)
        return;
    if (s->receive_capacity == P2P_RECEIVE_BUFFER)
        slab_free(g.receives, s->receive);
    else
        pool_free(s->receive);
    s->receive = nullptr;
    s->receive_capacity = 0;
}

// Room for want more bytes after those held: a block of exactly that size when the buffer is
// too small, the held bytes copied over.
int32_t grow_receive(P2pState* s, uint32_t want)
{
    uint32_t need = s->held + want;
    if (need <= s->receive_capacity)
        return 0;
    void* mem = nullptr;
    int32_t rc = need == P2P_RECEIVE_BUFFER ? slab_alloc(g.receives, &mem) : pool_alloc(need, &mem);
    if (rc != 0)
        return rc;
    if (s->held != 0)
        std::memcpy(mem, s->receive, s->held);
    free_receive(s);
    s->receive = static_cast<uint8_t*>(mem);
    s->receive_capacity = need;
    return 0;
}

void give_back_data(P2pPipe* p)
{
    P2pState* s = p->state;
    if (s->data != nullptr) {
        void* buffer = s->data;
        data_pipe_free_buffer(&p->head, s->data_capacity, &buffer);
    }
    s->data = nullptr;
    s->data_capacity = 0;
    s->data_received = 0;
    s->data_expected = 0;
}

// ---- Sending -----------------------------------------------------------------------------------

void free_command(P2pCommand* c)
{
    if (c == nullptr)
        return;
    ptl_free_packet(c->buffer);
    slab_free(g.commands, c);
}

void empty_queue(List* queue)
{
    void* data = nullptr;
    while (list_size(queue) != 0) {
        list_pop_front(queue, &data);
        free_command(static_cast<P2pCommand*>(data));
    }
}

const QueueRule* rule_of(uint8_t command)
{
    for (const QueueRule& r : kQueueRules) {
        if (r.command == command)
            return &r;
    }
    return nullptr;
}

int32_t send_now(P2pPipe* p, P2pCommand* c)
{
    p->state->in_flight = c;
    uint8_t* buffer = c->buffer;
    c->buffer = nullptr;  // the transport's from now on
    int32_t rc = ptl_send(p->socket, buffer, c->length);
    if (rc != 0) {
        p->state->in_flight = nullptr;
        slab_free(g.commands, c);
    }
    return rc;
}

// Queues an encoded command by the table, or sends it when nothing is in flight.
int32_t put_command(P2pPipe* p, P2pCommand* c)
{
    P2pState* s = p->state;
    if (s->in_flight == nullptr && (s->queues == nullptr || c->command == PEER_CMD_HANDSHAKE ||
                                    c->command == PEER_CMD_HANDSHAKE_REPLY))
        return send_now(p, c);
    const QueueRule* rule = rule_of(c->command);
    if (rule == nullptr || s->queues == nullptr) {
        free_command(c);
        return -1;
    }
    empty_queue(&s->queues[kKeepAliveQueue]);
    for (uint32_t q = 0; q < P2P_QUEUES; ++q) {
        if ((rule->empties & (1u << q)) != 0)
            empty_queue(&s->queues[q]);
    }
    if (s->in_flight == nullptr)
        return send_now(p, c);
    int32_t rc = list_push_back(&s->queues[rule->queue], c);
    if (rc != 0)
        free_command(c);
    return rc;
}

// Encodes a command with write(out, room, &written) into a packet of room bytes and sends or
// queues it; a failure fails the pipe with its error (traced there), so a caller with nothing
// else to undo drops the status.
template <typename Write>
int32_t send_command(P2pPipe* p, uint8_t command, uint32_t room, Write write)
{
    uint8_t* packet = nullptr;
    uint32_t size = room;
    uint32_t offset = 0;
    void* mem = nullptr;
    int32_t rc = ptl_alloc_packet(&packet, &size, &offset, p->socket);
    if (rc == 0 && (rc = slab_alloc(g.commands, &mem)) != 0)
        ptl_free_packet(packet);
    if (rc == 0) {
        uint32_t written = 0;
        rc = write(packet + offset, room, &written);
        auto* c = static_cast<P2pCommand*>(mem);
        *c = P2pCommand{packet, written, command};
        if (rc != 0)
            free_command(c);
        else
            rc = put_command(p, c);
    }
    if (rc != 0)
        fail(p, rc);
    return rc;
}

int32_t send_bare(P2pPipe* p, uint8_t command)
{
    return send_command(p, command, PEER_BARE_SIZE, [command](uint8_t* out, uint32_t room, uint32_t* written) {
        return peer_cmd_write_bare(out, room, command, written);
    });
}

// This device as the handshake and its reply describe it.
struct Me {
    uint8_t peer_id[PEER_ID_BYTES];
    char address[16];
    uint8_t public_flag;
};

Me me()
{
    Me m{};
    (void)peer_id_get(m.peer_id, sizeof m.peer_id);  // 16 bytes of room: it cannot fail
    uint32_t ip = vz_get_local_ip();
    ip_to_text(ip, m.address, sizeof m.address);
    m.public_flag = vz_is_private_ip(ip) != 0 ? 0 : 1;
    return m;
}

int32_t send_handshake(P2pPipe* p)
{
    PeerResource* r = resource_of(p);
    Me m = me();
    PeerHandshakeFields f{p->handshake_id, r->content_id, r->file_size, m.peer_id,
                          m.address, static_cast<uint32_t>(std::strlen(m.address)), ptl_tcp_port(),
                          vz_get_handshake_value(), m.public_flag};
    return send_command(p, PEER_CMD_HANDSHAKE, 125 + f.address_length,
                        [&](uint8_t* out, uint32_t room, uint32_t* written) {
                            return peer_cmd_write_handshake(out, room, &f, written);
                        });
}

int32_t send_reply(P2pPipe* p, uint8_t result)
{
    Me m = me();
    return send_command(p, PEER_CMD_HANDSHAKE_REPLY, 80, [&](uint8_t* out, uint32_t room, uint32_t* written) {
        return peer_cmd_write_reply(out, room, result, m.peer_id, vz_get_handshake_value(), m.public_flag, written);
    });
}

int32_t send_range_query(P2pPipe* p)
{
    return send_command(p, PEER_CMD_RANGE_QUERY, PEER_RANGE_QUERY_SIZE, peer_cmd_write_range_query);
}

int32_t send_empty_range_list(P2pPipe* p)
{
    return send_command(p, PEER_CMD_RANGE_LIST, PEER_EMPTY_RANGE_LIST_SIZE, peer_cmd_write_empty_range_list);
}

// ---- Receiving -------------------------------------------------------------------------------------

// Posts the receive of the state: into the command buffer after the bytes held (header, body,
// result, data header, trailer and the discard sink) or into the owner's data buffer.
void post(P2pPipe* p, uint32_t rx, uint32_t length)
{
    if (failed(p) || p->closing)
        return;
    P2pState* s = p->state;
    p->rx_state = rx;
    int32_t rc = 0;
    switch (rx) {
    case P2P_RX_DATA:
        rc = ptl_recv_data(p->socket, s->data + s->data_received, length);
        break;
    case P2P_RX_DISCARD:
        // The sink is the command buffer: the data passes through it in pieces.
        rc = ptl_recv_data(p->socket, s->receive, length);
        break;
    case P2P_RX_TRAILER:
        rc = grow_receive(s, length);
        if (rc == 0)
            rc = ptl_recv_trailer(p->socket, s->receive + s->held, length);
        break;
    default:
        rc = grow_receive(s, length);
        if (rc == 0)
            rc = ptl_recv_header(p->socket, s->receive + s->held, length);
        break;
    }
    if (rc != 0)
        fail(p, rc);
}

void next_command(P2pPipe* p)
{
    p->state->held = 0;
    post(p, P2P_RX_HEADER, PEER_HEADER_SIZE);
}

// Takes the queue block and the first command buffer once the connection is up.
int32_t connected_setup(P2pPipe* p)
{
    P2pState* s = p->state;
    void* mem = nullptr;
    if (s->queues == nullptr) {
        if (slab_alloc(g.queues, &mem) != 0)
            return P2P_VIOLATION;
        s->queues = static_cast<List*>(mem);
        for (uint32_t q = 0; q < P2P_QUEUES; ++q)
            list_init(&s->queues[q]);
    }
    s->held = 0;
    return grow_receive(s, P2P_RECEIVE_BUFFER);
}

// ---- Requests ----------------------------------------------------------------------------------

uint32_t unit_bytes(P2pPipe* p, uint32_t unit)
{
    Range r{unit, 1};
    return static_cast<uint32_t>(range_get_length(&r, data_pipe_get_file_size(&p->head)));
}

// Sends requests for the first assigned range, one unit each, while fewer than 12 are out. A
// new range is requested only when it continues the current one or nothing is outstanding.
void request(P2pPipe* p)
{
    if (p->cancelling || failed(p) || p->closing || p->head.state != PIPE_STATE_WORKING)
        return;
    Range assigned{0, 0};
    data_pipe_first_assigned(&p->head, &assigned);
    if (assigned.count == 0) {
        // A request the owner refuses leaves the pipe to the dispatcher's next pass.
        (void)data_pipe_request_ranges(&p->head);
        return;
    }
    Range current{0, 0};
    data_pipe_current_range_to_pipe(&p->head, &current);
    uint32_t outstanding = list_size(&p->outstanding);
    if (outstanding != 0 && assigned.first != current.first + current.count)
        return;
    if (current.count == 0)
        current = Range{assigned.first, 0};
    Range requested{assigned.first, 0};
    uint64_t unit = range_get_unit_size();
    while (outstanding < P2P_MAX_OUTSTANDING && assigned.count != 0) {
        uint32_t index = assigned.first;
        uint64_t offset = uint64_t{index} * unit;
        uint32_t length = unit_bytes(p, index);
        if (send_command(p, PEER_CMD_REQUEST, PEER_REQUEST_SIZE, [&](uint8_t* out, uint32_t room, uint32_t* written) {
                return peer_cmd_write_request(out, room, offset, length, written);
            }) != 0)
            return;
        if (list_push_back(&p->outstanding, reinterpret_cast<void*>(static_cast<uintptr_t>(index))) != 0) {
            fail(p, OUT_OF_MEMORY);
            return;
        }
        ++outstanding;
        ++current.count;
        ++requested.count;
        ++assigned.first;
        --assigned.count;
    }
    data_pipe_set_current_range(&p->head, &current);
    int32_t rc = data_pipe_remove_assigned(&p->head, &requested);
    if (rc != 0)
        fail(p, rc);
}

void drop_requests(P2pPipe* p)
{
    list_clear(&p->outstanding);
    Range none{0, 0};
    data_pipe_set_current_range(&p->head, &none);
    p->head.current = Range{0, 0};
}

// ---- Commands received ----------------------------------------------------------------------

void on_reply(P2pPipe* p)
{
    P2pState* s = p->state;
    PeerReply reply;
    int32_t rc = peer_cmd_read_reply(s->receive, s->held, &reply);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    p->handshaken = 1;
    stop_timer(&s->keep_alive_timer);
    rc = asyn_start_timer(on_keep_alive, ASYN_REPEAT_FOREVER, P2P_KEEP_ALIVE_MS, reinterpret_cast<uintptr_t>(p), 0,
                          &s->keep_alive_timer);
    if (rc != 0) {
        // The pipe works on; an idle peer that wants keep-alives may drop the connection.
        s->keep_alive_timer = 0;
        KV_TRACE(TRACE_PEER, "pipe %u: no keep-alive timer: %d %s", p->handshake_id, rc, status_name(rc));
    }
    // The task may have gone while the handshake was under way.
    if (!g_content->has(resource_of(p)->content_id)) {
        fail(p, P2P_VIOLATION);
        return;
    }
    (void)send_range_query(p);  // a failed send has failed the pipe
}

void on_range_list(P2pPipe* p)
{
    P2pState* s = p->state;
    PeerRangeWalk walk;
    int32_t rc = peer_cmd_read_range_list(s->receive, s->held, &walk);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    ++p->range_lists;
    data_pipe_clear_available(&p->head);
    uint64_t size = data_pipe_get_file_size(&p->head);
    uint64_t start = 0;
    uint64_t length = 0;
    while ((rc = peer_cmd_next_range(&walk, &start, &length)) == 1) {
        Range units = range_from_span_inner(start, length, size);
        if (units.count != 0 && (rc = data_pipe_add_available(&p->head, &units)) != 0)
            break;
    }
    if (rc == 0)
        rc = data_pipe_limit_assigned(&p->head);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    if (p->peer_version < PEER_V_UNCHOKE) {
        // Older peers send no unchoke: their list stands for it.
        unchoke(p);
        return;
    }
    Range current{0, 0};
    data_pipe_current_range_to_pipe(&p->head, &current);
    if (p->head.state == PIPE_STATE_WORKING && current.count == 0)
        request(p);
}

void on_choke(P2pPipe* p)
{
    enter(p, PIPE_STATE_WAITING);
    drop_requests(p);
    give_back_data(p);
}

void on_cancel_response(P2pPipe* p)
{
    if (!p->cancelling)
        return;
    give_back_data(p);
    p->cancelling = 0;
    p->state->match = 1;
    request(p);
}

// One whole command in the receive buffer (not a request response).
void dispatch(P2pPipe* p, uint8_t command)
{
    switch (command) {
    case PEER_CMD_HANDSHAKE:
        (void)send_reply(p, PEER_REPLY_ALREADY);  // a failed send has failed the pipe
        break;
    case PEER_CMD_HANDSHAKE_REPLY:
        on_reply(p);
        break;
    case PEER_CMD_RANGE_QUERY:
        (void)send_empty_range_list(p);  // a failed send has failed the pipe
        break;
    case PEER_CMD_RANGE_LIST:
        on_range_list(p);
        break;
    case PEER_CMD_CANCEL:
        (void)send_bare(p, PEER_CMD_CANCEL_RESPONSE);  // a failed send has failed the pipe
        break;
    case PEER_CMD_CANCEL_RESPONSE:
        on_cancel_response(p);
        break;
    case PEER_CMD_REJECT:
        fail(p, P2P_PEER_REJECTED);
        break;
    case PEER_CMD_CHOKE:
        on_choke(p);
        break;
    case PEER_CMD_UNCHOKE:
        unchoke(p);
        break;
    case PEER_CMD_PROBE:
        (void)send_bare(p, PEER_CMD_PROBE_ANSWER);  // a failed send has failed the pipe
        break;
    default:
        break;  // keep-alives, requests (this engine serves nothing) and the rest are ignored
    }
}

void unchoke(P2pPipe* p)
{
    enter(p, PIPE_STATE_WORKING);
    if (data_pipe_has_available(&p->head))
        request(p);
}

int32_t on_keep_alive(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto* p = reinterpret_cast<P2pPipe*>(request->handle);
    if (!failed(p) && !p->closing)
        (void)send_bare(p, PEER_CMD_KEEP_ALIVE);  // a failed send has failed the pipe
    return 0;
}

// ---- Data ----------------------------------------------------------------------------------------

void after_data(P2pPipe* p)
{
    if (p->peer_version >= PEER_V_UNCHOKE) {
        p->state->held = 0;
        post(p, P2P_RX_TRAILER, PEER_TRAILER_SIZE);
    } else {
        next_command(p);
    }
}

void receive_discard(P2pPipe* p)
{
    P2pState* s = p->state;
    uint32_t piece = s->discard_left < s->receive_capacity ? s->discard_left : s->receive_capacity;
    post(p, P2P_RX_DISCARD, piece);
}

// Receives the current response's data: into the owner's buffer when it belongs to the current
// unit, bounded by what the unit still needs and the buffer's room; else into the sink.
void receive_data(P2pPipe* p)
{
    P2pState* s = p->state;
    if (!s->match) {
        s->discard_left = s->data_length;
        receive_discard(p);
        return;
    }
    if (s->data == nullptr) {
        Range current{0, 0};
        data_pipe_current_range_to_pipe(&p->head, &current);
        uint32_t size = static_cast<uint32_t>(range_get_unit_size());
        void* buffer = nullptr;
        int32_t rc = data_pipe_alloc_buffer(&p->head, &size, &buffer);
        if (rc == DATA_BUFFER_EXHAUSTED || rc == OUT_OF_MEMORY) {
            p->rx_state = P2P_RX_NONE;
            if (asyn_start_timer(on_buffer_retry, 1, P2P_BUFFER_RETRY_MS, reinterpret_cast<uintptr_t>(p), 0,
                                 &s->buffer_timer) != 0)
                fail(p, OUT_OF_MEMORY);
            return;
        }
        if (rc != 0 || buffer == nullptr) {
            fail(p, rc != 0 ? rc : OUT_OF_MEMORY);
            return;
        }
        data_pipe_set_buffer_wait(&p->head, 0);
        s->data = static_cast<uint8_t*>(buffer);
        s->data_capacity = size;
        s->data_received = 0;
        s->data_expected = unit_bytes(p, current.first);
    }
    if (s->data_length > s->data_expected - s->data_received || s->data_length > s->data_capacity - s->data_received) {
        KV_TRACE(TRACE_PEER, "pipe %u: %u data bytes for a unit that needs %u", p->handshake_id, s->data_length,
                 s->data_expected - s->data_received);
        fail(p, P2P_VIOLATION);
        return;
    }
    post(p, P2P_RX_DATA, s->data_length);
}

// The request response's header is held: its data length, and whether the data is the current
// unit's (from version 54 by its offset; before that by the flag as it stands).
void on_data_header(P2pPipe* p)
{
    P2pState* s = p->state;
    PeerData d;
    int32_t rc = peer_cmd_read_data_header(s->receive, s->held, &d);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    s->data_length = d.length;
    Range current{0, 0};
    data_pipe_current_range_to_pipe(&p->head, &current);
    if (p->cancelling || current.count == 0 || list_size(&p->outstanding) == 0) {
        // Nothing is asked: whatever comes is passed over.
        s->match = 0;
    } else if (p->peer_version >= PEER_V_DATA_OFFSET) {
        uint64_t expected = uint64_t{current.first} * range_get_unit_size() + s->data_received;
        s->match = d.start == expected ? 1 : 0;
    }
    receive_data(p);
}

// A unit is complete: the owner takes its buffer; the next unit becomes current.
void unit_done(P2pPipe* p)
{
    P2pState* s = p->state;
    Range current{0, 0};
    data_pipe_current_range_to_pipe(&p->head, &current);
    Range unit{current.first, 1};
    void* buffer = s->data;
    int32_t rc = data_pipe_put_data(&p->head, &unit, &buffer, s->data_received, s->data_capacity, p->head.resource);
    if (buffer != nullptr)
        data_pipe_free_buffer(&p->head, s->data_capacity, &buffer);
    s->data = nullptr;
    s->data_capacity = 0;
    s->data_received = 0;
    s->data_expected = 0;
    if (list_size(&p->outstanding) != 0)
        list_erase(&p->outstanding, list_first(&p->outstanding));
    Range rest{current.first + 1, current.count > 0 ? current.count - 1 : 0};
    if (rest.count == 0)
        rest = Range{0, 0};
    data_pipe_set_current_range(&p->head, &rest);
    if (rest.count == 0)
        p->head.current = Range{0, 0};
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "pipe %u: unit %u not taken: %d %s", p->handshake_id, unit.first, rc, status_name(rc));
    request(p);
}

// ---- Receive states --------------------------------------------------------------------------

// P2P_RX_HEADER: the 9 bytes are held.
void rx_header(P2pPipe* p)
{
    P2pState* s = p->state;
    PeerHeader h;
    int32_t rc = peer_cmd_read_header(s->receive, s->held, &h);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "pipe %u: header refused (version %u, length %u)", p->handshake_id, h.version, h.length);
        fail(p, rc);
        return;
    }
    p->peer_version = h.version;
    if (h.command == PEER_CMD_REQUEST_RESPONSE) {
        post(p, P2P_RX_RESULT, 1);
        return;
    }
    uint32_t total = peer_cmd_total(h);
    if (s->held == total) {
        dispatch(p, h.command);
        if (!failed(p))
            next_command(p);
        return;
    }
    post(p, P2P_RX_BODY, total - s->held);
}

// P2P_RX_BODY: the whole command is held.
void rx_body(P2pPipe* p)
{
    dispatch(p, p->state->receive[8]);
    if (!failed(p))
        next_command(p);
}

// P2P_RX_RESULT: a request response's result byte.
void rx_result(P2pPipe* p)
{
    P2pState* s = p->state;
    if (s->receive[9] != 0) {
        fail(p, P2P_REQUEST_REFUSED);
        return;
    }
    if (p->peer_version >= PEER_V_DATA_OFFSET)
        post(p, P2P_RX_DATA_HEADER, peer_cmd_data_header_size(p->peer_version) - s->held);
    else
        on_data_header(p);
}

// The events of the socket -----------------------------------------------------------------------

P2pPipe* pipe_of(PtlSocket* socket)
{
    return static_cast<P2pPipe*>(socket->user);
}

bool ignored(P2pPipe* p)
{
    return p == nullptr || failed(p) || p->closing;
}

// The pipe an event of the socket is for, or null when it has nothing to do: the pipe is gone,
// failed or closing, or the operation failed (the pipe fails with its status).
P2pPipe* receiver_of(PtlSocket* socket, int32_t status)
{
    P2pPipe* p = pipe_of(socket);
    if (ignored(p))
        return nullptr;
    if (status != 0) {
        fail(p, status);
        return nullptr;
    }
    return p;
}

void on_connected(int32_t status, PtlSocket* socket)
{
    P2pPipe* p = pipe_of(socket);
    if (ignored(p))
        return;
    if (status == PTL_TCP_CONNECT_FAILED) {
        // A failed TCP connect falls back to reliable UDP where the network allows it.
        PeerResource* r = resource_of(p);
        bool gateway = (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
        if (gateway || ptl_socket_fall_back(socket, reinterpret_cast<const uint8_t*>(r->peer_id), r->address,
                                            r->udp_port) != 0)
            fail(p, PTL_TCP_CONNECT_FAILED);
        return;
    }
    if (status != 0) {
        fail(p, P2P_CONNECT_FAILED);
        return;
    }
    enter(p, PIPE_STATE_WAITING);
    int32_t rc = connected_setup(p);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    next_command(p);
    (void)send_handshake(p);  // a failed send has failed the pipe
}

void on_sent(int32_t status, PtlSocket* socket, uint32_t)
{
    P2pPipe* p = pipe_of(socket);
    if (p == nullptr || p->closing)
        return;
    P2pState* s = p->state;
    if (s->in_flight != nullptr) {
        slab_free(g.commands, s->in_flight);
        s->in_flight = nullptr;
    }
    if (failed(p))
        return;
    if (status != 0) {
        fail(p, status);
        return;
    }
    p->head.last_data_time = now_ms();
    for (uint32_t q = 0; s->queues != nullptr && q < P2P_QUEUES; ++q) {
        void* next = nullptr;
        if (list_size(&s->queues[q]) != 0) {
            list_pop_front(&s->queues[q], &next);
            if (send_now(p, static_cast<P2pCommand*>(next)) != 0)
                fail(p, P2P_VIOLATION);
            return;
        }
    }
}

void on_header(int32_t status, PtlSocket* socket, uint32_t bytes)
{
    P2pPipe* p = receiver_of(socket, status);
    if (p == nullptr)
        return;
    p->state->held += bytes;
    switch (p->rx_state) {
    case P2P_RX_HEADER:
        rx_header(p);
        break;
    case P2P_RX_BODY:
        rx_body(p);
        break;
    case P2P_RX_RESULT:
        rx_result(p);
        break;
    case P2P_RX_DATA_HEADER:
        on_data_header(p);
        break;
    default:
        fail(p, P2P_VIOLATION);
        break;
    }
}

void on_data(int32_t status, PtlSocket* socket, uint32_t bytes)
{
    P2pPipe* p = receiver_of(socket, status);
    if (p == nullptr)
        return;
    P2pState* s = p->state;
    speed_counter_add(&s->speed, bytes);
    if (p->rx_state == P2P_RX_DISCARD) {
        s->discard_left -= bytes < s->discard_left ? bytes : s->discard_left;
        if (s->discard_left != 0)
            receive_discard(p);
        else
            after_data(p);
        return;
    }
    if (p->cancelling) {
        // Data that was on its way when the requests were cancelled: the buffer goes back at the
        // cancel response, its bytes unused.
        after_data(p);
        return;
    }
    p->head.last_data_time = now_ms();
    s->data_received += bytes;
    if (s->data_received >= s->data_expected)
        unit_done(p);
    if (!failed(p))
        after_data(p);
}

void on_trailer(int32_t status, PtlSocket* socket, uint32_t)
{
    P2pPipe* p = receiver_of(socket, status);
    if (p == nullptr)
        return;
    next_command(p);
}

void free_pipe(P2pPipe* p);

void on_closed(PtlSocket* socket)
{
    P2pPipe* p = pipe_of(socket);
    ptl_socket_free(socket);
    if (p != nullptr) {
        p->socket = nullptr;
        free_pipe(p);
    }
}

const PtlSocketEvents kPipeEvents = {
    on_connected,  // connected: handshake, or the fall-back after a failed TCP connect
    on_sent,       // sent: the next queued command goes out
    on_header,     // header received: header, body, result and data header of commands
    on_data,       // data received: a unit's data, or a piece passed to the sink
    on_trailer,    // trailer received: the next header follows
    on_closed,     // closed: the pipe is freed now that the socket is gone
};

// ---- Life --------------------------------------------------------------------------------------

void free_pipe(P2pPipe* p)
{
    P2pState* s = p->state;
    if (s != nullptr) {
        free_receive(s);
        give_back_data(p);
        free_command(s->in_flight);
        if (s->queues != nullptr) {
            for (uint32_t q = 0; q < P2P_QUEUES; ++q)
                empty_queue(&s->queues[q]);
            slab_free(g.queues, s->queues);
        }
        slab_free(g.states, s);
    }
    list_clear(&p->outstanding);
    data_pipe_uninit(&p->head);
    slab_free(g.pipes, p);
    --g_live;
}

uint32_t draw_handshake_id()
{
    uint32_t high = static_cast<uint32_t>(rand_next());
    uint32_t low = static_cast<uint32_t>(rand_next());
    return 0x80000000u | (high << 16) | (low << 1) | static_cast<uint32_t>(rand_next() & 1);
}

int32_t create_kind(void* owner, Resource* resource, DataPipe** out)
{
    return p2p_pipe_create(owner, resource, out, nullptr);
}

int32_t on_buffer_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto* p = reinterpret_cast<P2pPipe*>(request->handle);
    p->state->buffer_timer = 0;
    if (ignored(p))
        return 0;
    // Still no buffer: the pipe says it waits, and tries again in a second.
    data_pipe_set_buffer_wait(&p->head, 1);
    receive_data(p);
    return 0;
}

// The peer sources of the hubs' answers: the task's connect manager.
int32_t add_hub_peer(ConnectManager* cm, int32_t file_index, const uint8_t* peer_id, const uint8_t* gcid,
                     uint64_t file_size, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t capability,
                     uint8_t level, uint8_t source_kind)
{
    int32_t rc = connect_manager_add_peer_resource(cm, file_index, peer_id, gcid, file_size, ip, tcp_port, udp_port,
                                                   capability, level, source_kind);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "peer of source %u not added: %d %s", source_kind, rc, status_name(rc));
    return rc;
}

void release_pools()
{
    for (Slab** slab : {&g.pipes, &g.states, &g.receives, &g.queues, &g.commands}) {
        if (*slab != nullptr)
            slab_destroy(*slab);
        *slab = nullptr;
    }
}

}  // namespace

const PipeKindOps kP2pPipeOps = {
    p2p_pipe_change_ranges,  // change_ranges: the dispatcher's ranges; mode 1 cancels the requests
    p2p_pipe_update_speed,   // update_speed: data bytes per second
    p2p_pipe_close,          // close: unbind and free (on the transport's closed event if it waits)
    create_kind,             // create: a pipe with a socket of its own; INVALID_ARGUMENT before the
                             // module started
    p2p_pipe_open,           // open: the transport's connect
    p2p_pipe_cancel,         // cancel: the requests go at once
    nullptr,                 // buffered: a block is handed on as it arrives
};

// ---- Module ------------------------------------------------------------------------------------

int32_t p2p_pipe_module_init()
{
    g = Pools{};
    int32_t rc = slab_create(sizeof(P2pPipe), kPipePool, &g.pipes);
    if (rc == 0)
        rc = slab_create(sizeof(P2pState), kStatePool, &g.states);
    if (rc == 0)
        rc = slab_create(P2P_RECEIVE_BUFFER, kReceivePool, &g.receives);
    if (rc == 0)
        rc = slab_create(sizeof(List) * P2P_QUEUES, kQueuePool, &g.queues);
    if (rc == 0)
        rc = slab_create(sizeof(P2pCommand), kCommandPool, &g.commands);
    if (rc == 0)
        rc = peer_resource_module_init();
    if (rc != 0) {
        release_pools();
        return rc;
    }
    ptl_set_incoming_handler(p2p_pipe_on_incoming);
    dt_set_peer_source_adder(add_hub_peer);
    return 0;
}

void p2p_pipe_module_uninit()
{
    dt_set_peer_source_adder(nullptr);
    ptl_set_incoming_handler(nullptr);
    peer_resource_module_uninit();
    release_pools();
}

// ---- Pipes -----------------------------------------------------------------------------------------

int32_t p2p_pipe_create(void* owner, Resource* resource, DataPipe** out, PtlSocket* socket)
{
    *out = nullptr;
    if (g.pipes == nullptr || peer_resource_of(resource) == nullptr)
        return INVALID_ARGUMENT;
    void* mem = nullptr;
    void* state_mem = nullptr;
    int32_t rc = slab_alloc(g.pipes, &mem);
    if (rc != 0)
        return rc;
    if ((rc = slab_alloc(g.states, &state_mem)) != 0) {
        slab_free(g.pipes, mem);
        return rc;
    }
    auto* p = static_cast<P2pPipe*>(mem);
    std::memset(p, 0, sizeof *p);
    auto* s = static_cast<P2pState*>(state_mem);
    std::memset(s, 0, sizeof *s);
    s->match = 1;
    speed_counter_init(&s->speed);
    p->state = s;
    list_init(&p->outstanding);
    data_pipe_init(&p->head, PIPE_KIND_PEER, resource, owner);
    p->handshake_id = draw_handshake_id();
    ++g_live;
    if (socket != nullptr) {
        socket->user = p;
        socket->events = &kPipeEvents;
        p->socket = socket;
    } else if ((rc = ptl_socket_create(&p->socket, p, &kPipeEvents)) != 0) {
        free_pipe(p);
        return rc;
    }
    *out = &p->head;
    return 0;
}

int32_t p2p_pipe_open(DataPipe* pipe)
{
    P2pPipe* p = as_p2p(pipe);
    if (p == nullptr)
        return INVALID_ARGUMENT;
    PeerResource* r = resource_of(p);
    enter(p, PIPE_STATE_CONNECTING);
    int32_t rc = ptl_socket_connect(p->socket, r->capability, r->content_id, r->file_size,
                                    reinterpret_cast<const uint8_t*>(r->peer_id), r->address, r->tcp_port, r->udp_port);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "pipe %u: connect not started: %d %s", p->handshake_id, rc, status_name(rc));
        fail(p, rc == P2P_VIOLATION ? P2P_CONNECT_FAILED : rc);
    }
    return rc;
}

int32_t p2p_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    P2pPipe* p = as_p2p(pipe);
    if (p == nullptr || p->closing || (pipe->state != PIPE_STATE_WORKING && pipe->state != PIPE_STATE_WAITING))
        return 0;
    data_pipe_clear_assigned(pipe);
    if (range != nullptr && range->count != 0) {
        int32_t rc = data_pipe_add_assigned(pipe, range);
        if (rc != 0) {
            fail(p, rc);
            return rc;
        }
    }
    if (p->cancelling)
        return 0;
    if (mode != 1) {
        request(p);
        return 0;
    }
    // The dispatcher took the pipe's ranges: the peer forgets the requests, and whatever data is
    // still on its way until the cancel response is passed over.
    if (send_bare(p, PEER_CMD_CANCEL) != 0)
        return 0;
    drop_requests(p);
    p->cancelling = 1;
    p->state->data_received = 0;
    p->state->match = 0;
    return 0;
}

int32_t p2p_pipe_cancel(DataPipe* pipe)
{
    P2pPipe* p = as_p2p(pipe);
    if (p == nullptr || list_size(&p->outstanding) == 0)
        return 0;
    return p2p_pipe_change_ranges(pipe, nullptr, 1);
}

void p2p_pipe_update_speed(DataPipe* pipe)
{
    P2pPipe* p = as_p2p(pipe);
    if (p == nullptr)
        return;
    uint32_t speed = 0;
    speed_counter_get(&p->state->speed, &speed);
    pipe->speed = speed;
}

int32_t p2p_pipe_close(DataPipe* pipe)
{
    P2pPipe* p = as_p2p(pipe);
    if (p == nullptr || p->closing)
        return INVALID_ARGUMENT;
    // Unbound, the pipe gives its data buffer straight back to the pool when it is freed (after
    // the socket, which may still be receiving into it, is gone).
    data_pipe_set_interface(pipe, nullptr);
    pipe->resource = nullptr;
    pipe->owner = nullptr;
    if (!failed(p))
        pipe->state = PIPE_STATE_FAILED;
    p->closing = 1;
    stop_timer(&p->state->keep_alive_timer);
    stop_timer(&p->state->buffer_timer);
    if (p->socket != nullptr && ptl_socket_close(p->socket) == PTL_CLOSE_PENDING)
        return 0;  // freed on the closed event
    ptl_socket_free(p->socket);
    p->socket = nullptr;
    free_pipe(p);
    return 0;
}

void p2p_pipe_set_content_lookup(const P2pContentLookup* lookup)
{
    g_content = lookup != nullptr ? lookup : &kTasks;
}

uint32_t p2p_pipe_live_count()
{
    return g_live;
}

// ---- The accept side -------------------------------------------------------------------------------

int32_t p2p_pipe_on_incoming(PtlSocket* socket, const uint8_t* command, uint32_t length)
{
    if (length < PEER_HEADER_SIZE || command[8] != PEER_CMD_HANDSHAKE)
        return P2P_BAD_COMMAND;
    PeerHandshake h;
    int32_t rc = peer_cmd_read_handshake(command, length, &h);
    if (rc != 0)
        return rc;
    int32_t file_index = -1;
    ConnectManager* cm = g_content->find(h.content_id, &file_index);
    if (cm == nullptr) {
        KV_TRACE(TRACE_PEER, "incoming peer asks for content no task has");
        return CONNECT_MANAGER_PIPE_REFUSED;
    }
    PeerResource* r = nullptr;
    if ((rc = peer_resource_create(&r, h.peer_id, h.content_id, h.file_size, 0, 0, 0, 0, 0, PEER_SOURCE_INCOMING)) != 0)
        return rc;
    r->head.failure_limit = 0;  // discarded when its pipe fails
    DataPipe* pipe = nullptr;
    if ((rc = p2p_pipe_create(cm->owner, &r->head, &pipe, socket)) != 0) {
        Resource* gone = &r->head;
        (void)peer_resource_destroy(&gone);  // a peer resource: always freed
        return rc;
    }
    P2pPipe* p = as_p2p(pipe);
    p->peer_version = h.version;
    rc = connect_manager_add_passive_pipe(cm, file_index, &r->head, pipe);
    if (rc != 0) {
        KV_TRACE(TRACE_PEER, "incoming peer refused: %d %s", rc, status_name(rc));
        // The pipe closes its socket: the transport is told the socket was taken.
        (void)p2p_pipe_close(pipe);
        Resource* gone = &r->head;
        (void)peer_resource_destroy(&gone);  // a peer resource: always freed
        return 0;
    }
    enter(p, PIPE_STATE_WAITING);
    p->handshaken = 1;
    if ((rc = connected_setup(p)) != 0) {
        fail(p, rc);
        return 0;
    }
    next_command(p);
    if (send_reply(p, PEER_REPLY_ACCEPTED) == 0)
        (void)send_range_query(p);  // a failed send has failed the pipe
    return 0;
}
