#include "engine/net/hub/res_query.h"

#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/net/url.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/text/codec.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_settings.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/peer/ptl.h"
#include "engine/net/socket_proxy.h"

#include <cstring>

namespace {

constexpr uint32_t kGetRoom = 512;           // the CDN manager's request text is shorter
constexpr int32_t kDefaultRetries = 3;

// The callback of a request; which member is set follows from the channel's kind.
union HubCallback {
    ShubCallback shub;
    PeerCallback peer;
    TrackerCallback tracker;
    BtHubCallback bt;
    EmuleHubCallback emule;
    CdnManagerCallback cdn;
};

struct HubRequest {
    HubRequest* next;         // queue link
    uint8_t* bytes;           // owned: what goes on the wire
    uint32_t length;
    HubCallback callback;     // null for the announcement
    void* owner;              // null once the owner cancelled (and for the announcement)
    uint16_t command;         // the query's command (HUB_CMD_*); 0 for a CDN-manager request
    uint32_t retries;
    uint32_t sequence;        // the answer must echo it
    uint32_t gateway_resent;  // sent again once after a WAP-gateway page
};

struct HubChannel;

// What differs between the hub kinds. One entry per kind, in kKinds.
struct ChannelKind {
    int32_t kind;                 // HUB_KIND_*
    const char* name;             // settings stem and traces
    int32_t default_port;
    // The answer to the request in progress has arrived whole (a deciphered packet, or the CDN
    // manager's page as a terminated text).
    void (*answer)(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
    // The failure call of a request whose answer is unusable.
    void (*failed)(HubRequest* r);
    // The given-up call of a request the hub never answered.
    void (*given_up)(HubRequest* r);
    // The bytes that arrived since the last call are in the buffer: act on the whole so far.
    void (*received)(HubChannel* c);
};

struct HubChannel {
    const ChannelKind* ops;
    uint32_t state;               // HUB_CHANNEL_*
    VzSocket socket;              // VZ_INVALID_SOCKET when none
    uint8_t* buffer;              // receive buffer (page pool), its capacity and the bytes in it
    uint32_t capacity;
    uint32_t count;
    HubRequest* head;             // the queue
    HubRequest* tail;
    uint32_t queued;
    HubRequest* current;          // the request in progress
    uint32_t retry_timer;         // event-loop timer id, 0 when none
    uint32_t start_timer;         // a start asked from a query call runs on the next loop pass
    uint32_t sends;               // connections opened for requests (tests watch the resends)
    // What operations still held when the module stopped; freed once the engine thread ended.
    uint8_t* parked_buffer;
    HubRequest* parked_request;
    VzSocket parked_socket;       // closed when its operation comes back while the loop still runs
    char host[RES_QUERY_HOST_SIZE];
    uint16_t port;
};

// Process-wide: sequence counters and the peer hubs' first-query flags outlive engine restarts.
uint32_t g_seq_shub = 0;
uint32_t g_seq_peer = 0;
uint32_t g_seq_tracker = 0;
uint32_t g_seq_bt = 0;
uint32_t g_seq_cdn = 0;
bool g_phub_asked = false;
bool g_partner_asked = false;

uint32_t g_retry_times = kDefaultRetries;
ResourceSink g_sink{};
bool g_running = false;

void shub_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
void peer_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
void tracker_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
void bt_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
void emule_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
void cdn_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length);
void shub_failed(HubRequest* r);
void peer_failed(HubRequest* r);
void tracker_failed(HubRequest* r);
void bt_failed(HubRequest* r);
void bt_given_up(HubRequest* r);
void emule_failed(HubRequest* r);
void cdn_given_up(HubRequest* r);
void packet_received(HubChannel* c);
void page_received(HubChannel* c);

// Set-up order of the channels.
const ChannelKind kKinds[] = {
    {HUB_KIND_SERVER, "shub", 3076,
     shub_answer,      // answer: 2002 (1006 for the announcement, read and discarded)
     shub_failed,      // failed: (owner, -1, null)
     shub_failed,      // given_up: the same
     packet_received}, // received: reply framing
    {HUB_KIND_PEER, "phub", 3076,
     peer_answer,      // answer: 60, peers of source kind 1
     peer_failed,      // failed: (owner, -1, 0, 0)
     peer_failed,      // given_up: the same
     packet_received},
    {HUB_KIND_PARTNER_CDN, "partner_cdn", 80,
     peer_answer,      // answer: 60, peers of source kind 3
     peer_failed,
     peer_failed,
     packet_received},
    {HUB_KIND_TRACKER, "tracker", 3076,
     tracker_answer,   // answer: 236, peers of source kind 0
     tracker_failed,   // failed: (owner, -1, 0, 0, 0)
     tracker_failed,
     packet_received},
    {HUB_KIND_CDN_MANAGER, "cdn_manager", 80,
     cdn_answer,       // answer: the page's nodes, then the end call
     cdn_given_up,     // failed: a page is never malformed; as given up
     cdn_given_up,     // given_up: (RES_QUERY_GIVEN_UP, owner, 255, 1)
     page_received},   // received: collect the page until its script is whole
    {HUB_KIND_BT, "bt_hub", 3076,
     bt_answer,        // answer: 4002
     bt_failed,        // failed: (owner, RES_QUERY_REPLY_ERROR, null)
     bt_given_up,      // given_up: (owner, RES_QUERY_GIVEN_UP, null)
     packet_received},
    {HUB_KIND_EMULE, "emule_hub", 3076,
     emule_answer,     // answer: the deciphered packet, whole, to the caller
     emule_failed,     // failed: (-1, null, 0, owner)
     emule_failed,
     packet_received},
};
constexpr size_t kChannelCount = sizeof kKinds / sizeof kKinds[0];

HubChannel g_channels[kChannelCount];

HubChannel* channel_of(int32_t kind)
{
    for (size_t i = 0; i < kChannelCount; ++i) {
        if (kKinds[i].kind == kind)
            return &g_channels[i];
    }
    return nullptr;
}

// A host text from the settings goes into request lines: no control byte.
bool printable(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    }
    return true;
}

bool via_gateway()
{
    return (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
}

// ---- Requests and the queue ----------------------------------------------------------------------

void free_request(HubRequest* r)
{
    if (r == nullptr)
        return;
    pool_free(r->bytes);
    pool_free(r);
}

int32_t new_request(uint8_t* bytes, uint32_t length, void* owner, uint16_t command, uint32_t sequence,
                    HubRequest** out)
{
    void* memory = nullptr;
    int32_t rc = pool_alloc(sizeof(HubRequest), &memory);
    if (rc != 0) {
        pool_free(bytes);
        return rc;
    }
    auto* r = static_cast<HubRequest*>(memory);
    std::memset(r, 0, sizeof *r);
    r->bytes = bytes;
    r->length = length;
    r->owner = owner;
    r->command = command;
    r->sequence = sequence;
    *out = r;
    return 0;
}

void append(HubChannel* c, HubRequest* r)
{
    r->next = nullptr;
    if (c->tail != nullptr)
        c->tail->next = r;
    else
        c->head = r;
    c->tail = r;
    ++c->queued;
}

HubRequest* pop_front(HubChannel* c)
{
    HubRequest* r = c->head;
    if (r == nullptr)
        return nullptr;
    c->head = r->next;
    if (c->head == nullptr)
        c->tail = nullptr;
    --c->queued;
    r->next = nullptr;
    return r;
}

void drop_queue(HubChannel* c)
{
    while (HubRequest* r = pop_front(c))
        free_request(r);
}

// ---- The connection ---------------------------------------------------------------------------------

void release_connection(HubChannel* c)
{
    if (c->socket != VZ_INVALID_SOCKET)
        socket_proxy_close(c->socket);
    c->socket = VZ_INVALID_SOCKET;
    pool_free(c->buffer);
    c->buffer = nullptr;
    c->capacity = 0;
    c->count = 0;
}

int32_t on_connected(int32_t status, uint32_t pending, void* user_data);
int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_data(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_retry_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);
void send_next(HubChannel* c);

enum : uintptr_t {
    TIMER_RETRY = 0,
    TIMER_START = 1,
};

// A completion for a channel the module's stop left behind: its socket is closed once nothing
// of it is pending any more.
bool stopped(HubChannel* c, uint32_t pending)
{
    if (c->state != HUB_CHANNEL_STOPPED)
        return false;
    if (pending == 0 && c->parked_socket != VZ_INVALID_SOCKET) {
        socket_proxy_close(c->parked_socket);
        c->parked_socket = VZ_INVALID_SOCKET;
    }
    return true;
}

// The current request is over: it leaves the slot and the channel goes on with the next one.
void finish_request(HubChannel* c)
{
    HubRequest* r = c->current;
    c->current = nullptr;
    free_request(r);
    release_connection(c);
    c->state = HUB_CHANNEL_IDLE;
    send_next(c);
}

void give_up(HubChannel* c, HubRequest* r)
{
    KV_TRACE(TRACE_HUB, "%s: request %u (command %u) given up after %u sends", c->ops->name, r->sequence,
             r->command, r->retries);
    if (r->owner != nullptr)
        c->ops->given_up(r);
    free_request(r);
}

// A send, a connection or a receive failed, or the answer was refused on the way in (over the
// size limit): the request goes to the end of the queue and the channel waits, until it has been
// retried often enough.
void error_path(HubChannel* c, int32_t status)
{
    release_connection(c);
    HubRequest* r = c->current;
    c->current = nullptr;
    c->state = HUB_CHANNEL_IDLE;
    if (r == nullptr)
        return;
    KV_TRACE(TRACE_HUB, "%s %s:%u: request %u failed: %d %s", c->ops->name, c->host, c->port, r->sequence, status,
             status_name(status));
    if (r->owner == nullptr && r->command != HUB_CMD_ANNOUNCE) {
        free_request(r);  // its owner is gone: no retry
        send_next(c);
        return;
    }
    if (++r->retries > g_retry_times) {
        give_up(c, r);
        send_next(c);
        return;
    }
    append(c, r);
    int32_t rc = asyn_start_timer(on_retry_timer, 1, RES_QUERY_RETRY_DELAY_MS, reinterpret_cast<uintptr_t>(c),
                                  TIMER_RETRY, &c->retry_timer);
    if (rc != 0) {
        // Without a timer the channel goes on at once rather than stand still.
        KV_TRACE(TRACE_HUB, "%s: no retry timer: %d %s", c->ops->name, rc, status_name(rc));
        c->retry_timer = 0;
        send_next(c);
        return;
    }
    c->state = HUB_CHANNEL_RETRY_WAIT;
}

// Operations cancelled under the channel (never in normal work: the module's stop cancels, and
// its callbacks do not come after it): the request goes without a call.
void cancel_path(HubChannel* c)
{
    free_request(c->current);
    c->current = nullptr;
    release_connection(c);
    if (c->state != HUB_CHANNEL_STOPPED)
        c->state = HUB_CHANNEL_IDLE;
}

// Takes the next request and connects for it.
void send_next(HubChannel* c)
{
    if (c->state != HUB_CHANNEL_IDLE || c->current != nullptr)
        return;
    HubRequest* r = pop_front(c);
    if (r == nullptr) {
        release_connection(c);
        return;
    }
    c->current = r;
    c->count = 0;
    ++c->sends;
    VzSocket s = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
    if (rc == 0) {
        c->socket = s;
        c->state = HUB_CHANNEL_CONNECTING;
        rc = socket_proxy_connect_host(s, c->host, c->port, on_connected, c);
    }
    if (rc != 0)
        error_path(c, rc);
}

int32_t post_send(HubChannel* c)
{
    c->state = HUB_CHANNEL_SENDING;
    return socket_proxy_send(c->socket, c->current->bytes, c->current->length, on_sent, c);
}

// Receives whatever comes into the rest of the buffer (the CDN page keeps a terminator's room).
int32_t receive_more(HubChannel* c, uint32_t room)
{
    return socket_proxy_recv_some(c->socket, c->buffer + c->count, room, on_data, c);
}

int32_t on_connected(int32_t status, uint32_t pending, void* user_data)
{
    auto* c = static_cast<HubChannel*>(user_data);
    if (stopped(c, pending) || c->state != HUB_CHANNEL_CONNECTING)
        return 0;
    if (status == ASYN_STATUS_CANCELLED) {
        cancel_path(c);
        return 0;
    }
    if (status == 0)
        status = post_send(c);
    if (status != 0)
        error_path(c, status);
    return 0;
}

int32_t on_sent(int32_t status, uint32_t pending, uint8_t*, uint32_t, void* user_data)
{
    auto* c = static_cast<HubChannel*>(user_data);
    if (stopped(c, pending) || c->state != HUB_CHANNEL_SENDING)
        return 0;
    if (status == ASYN_STATUS_CANCELLED) {
        cancel_path(c);
        return 0;
    }
    if (status == 0 && c->buffer == nullptr) {
        void* memory = nullptr;
        status = pool_alloc(RES_QUERY_BUFFER_SIZE, &memory);
        c->buffer = static_cast<uint8_t*>(memory);
        c->capacity = status == 0 ? RES_QUERY_BUFFER_SIZE : 0;
    }
    if (status == 0) {
        c->count = 0;
        c->state = HUB_CHANNEL_RECEIVING;
        bool page = c->ops->kind == HUB_KIND_CDN_MANAGER;
        status = receive_more(c, page ? c->capacity - 1 : c->capacity);
    }
    if (status != 0)
        error_path(c, status);
    return 0;
}

int32_t on_data(int32_t status, uint32_t pending, uint8_t*, uint32_t bytes, void* user_data)
{
    auto* c = static_cast<HubChannel*>(user_data);
    if (stopped(c, pending) || c->state != HUB_CHANNEL_RECEIVING)
        return 0;
    if (status == ASYN_STATUS_CANCELLED) {
        cancel_path(c);
        return 0;
    }
    if (bytes == 0) {
        // A close before the answer was whole (or a receive that failed).
        error_path(c, status != 0 ? status : RES_QUERY_REPLY_ERROR);
        return 0;
    }
    c->count += bytes;
    c->ops->received(c);
    return 0;
}

int32_t on_retry_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* c = reinterpret_cast<HubChannel*>(request->handle);
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;  // cancelled
    if (request->user_data == TIMER_START) {
        c->start_timer = 0;
        send_next(c);
        return 0;
    }
    c->retry_timer = 0;
    if (c->state != HUB_CHANNEL_RETRY_WAIT)
        return 0;
    c->state = HUB_CHANNEL_IDLE;
    send_next(c);
    return 0;
}

// ---- Receiving --------------------------------------------------------------------------------------

// The expected answer to a query.
uint16_t answer_command(uint16_t query)
{
    switch (query) {
    case HUB_CMD_ANNOUNCE:
        return HUB_CMD_ANNOUNCE_ANSWER;
    case HUB_CMD_SHUB_QUERY:
        return HUB_CMD_SHUB_ANSWER;
    case HUB_CMD_PEER_QUERY:
        return HUB_CMD_PEER_ANSWER;
    case HUB_CMD_TRACKER_QUERY:
        return HUB_CMD_TRACKER_ANSWER;
    case HUB_CMD_BT_QUERY:
        return HUB_CMD_BT_ANSWER;
    default:
        return 0;
    }
}

// The whole answer to the request in progress: deciphered, checked to be the answer to it, read.
void dispatch_packet(HubChannel* c, uint8_t* packet, uint32_t length)
{
    HubRequest* r = c->current;
    uint32_t plain = length;
    if (hub_packet_decrypt(packet, &plain) != 0) {
        KV_TRACE(TRACE_HUB, "%s: answer to request %u has a bad padding", c->ops->name, r->sequence);
        if (r->owner != nullptr)
            c->ops->failed(r);
        return;
    }
    if (c->ops->kind != HUB_KIND_EMULE) {
        bool long_form = c->ops->kind == HUB_KIND_SERVER || c->ops->kind == HUB_KIND_BT;
        int32_t command = res_query_command_of(packet, plain, long_form);
        if (command != answer_command(r->command)) {
            KV_TRACE(TRACE_HUB, "%s: answer %d to request %u of command %u", c->ops->name, command, r->sequence,
                     r->command);
            if (r->owner != nullptr)
                c->ops->failed(r);
            return;
        }
    }
    c->ops->answer(c, r, packet, plain);
}

void packet_received(HubChannel* c)
{
    HubFrame f = hub_packet_frame(c->buffer, c->count, HUB_REPLY_LIMIT);
    int32_t rc = 0;
    if (f.state != HUB_FRAME_NEED_HEADER && via_gateway() &&
        http_is_wap_page(reinterpret_cast<const char*>(c->buffer), c->count) == 1) {
        // The operator's gateway answered with a page of its own: the request goes again on the
        // same connection, once.
        if (c->current->gateway_resent) {
            error_path(c, RES_QUERY_REPLY_ERROR);
            return;
        }
        c->current->gateway_resent = 1;
        c->count = 0;
        rc = post_send(c);
        if (rc != 0)
            error_path(c, rc);
        return;
    }
    switch (f.state) {
    case HUB_FRAME_NEED_HEADER:
    case HUB_FRAME_NEED_PREFIX:
        // A header that fills the buffer is no hub's.
        rc = c->count < c->capacity ? receive_more(c, c->capacity - c->count) : RES_QUERY_REPLY_ERROR;
        break;
    case HUB_FRAME_TOO_LARGE:
        KV_TRACE(TRACE_HUB, "%s: answer to request %u is over %u bytes", c->ops->name, c->current->sequence,
                 HUB_REPLY_LIMIT);
        rc = RES_QUERY_REPLY_ERROR;
        break;
    case HUB_FRAME_NEED_BODY:
        if (c->capacity < f.total) {
            void* memory = nullptr;
            rc = pool_alloc(f.total, &memory);
            if (rc != 0)
                break;
            std::memcpy(memory, c->buffer, c->count);
            pool_free(c->buffer);
            c->buffer = static_cast<uint8_t*>(memory);
            c->capacity = f.total;
        }
        rc = socket_proxy_recv(c->socket, c->buffer + c->count, f.total - c->count, on_data, c);
        break;
    case HUB_FRAME_COMPLETE:
    default:
        // Bytes beyond the announced total are not looked at.
        dispatch_packet(c, c->buffer + f.header_length, f.total - f.header_length);
        finish_request(c);
        return;
    }
    if (rc != 0)
        error_path(c, rc);
}

void page_received(HubChannel* c)
{
    c->buffer[c->count] = '\0';
    const char* page = reinterpret_cast<const char*>(c->buffer);
    if (!res_query_cdn_page_ready(page, c->count)) {
        // The page is collected in one buffer of 1024 bytes; a script that does not end within it
        // makes the request fail (and be asked again).
        int32_t rc = c->count + 1 < c->capacity ? receive_more(c, c->capacity - 1 - c->count) : 0;
        if (rc != 0 || c->count + 1 >= c->capacity)
            error_path(c, rc);
        return;
    }
    c->ops->answer(c, c->current, c->buffer, c->count);
    finish_request(c);
}

// ---- Answers -----------------------------------------------------------------------------------------

void shub_failed(HubRequest* r)
{
    if (r->callback.shub != nullptr)
        r->callback.shub(r->owner, -1, nullptr);
}

void peer_failed(HubRequest* r)
{
    r->callback.peer(r->owner, -1, 0, 0);
}

void tracker_failed(HubRequest* r)
{
    r->callback.tracker(r->owner, -1, 0, 0, 0);
}

void bt_failed(HubRequest* r)
{
    r->callback.bt(r->owner, RES_QUERY_REPLY_ERROR, nullptr);
}

void bt_given_up(HubRequest* r)
{
    r->callback.bt(r->owner, RES_QUERY_GIVEN_UP, nullptr);
}

void emule_failed(HubRequest* r)
{
    r->callback.emule(-1, nullptr, 0, r->owner);
}

void cdn_given_up(HubRequest* r)
{
    r->callback.cdn(RES_QUERY_GIVEN_UP, r->owner, 255, 1, nullptr, 0);
}

void shub_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->command == HUB_CMD_ANNOUNCE) {
        int32_t rc = res_query_read_announce_answer(bytes, length);
        if (rc != 0)
            KV_TRACE(TRACE_HUB, "shub: announcement answer unreadable: %d", rc);
        return;
    }
    if (r->owner == nullptr)
        return;
    ShubAnswer a;
    int32_t rc = res_query_read_shub_answer(bytes, length, &a);
    if (rc == 0 && a.sequence != r->sequence)
        rc = RES_QUERY_BAD_REPLY;
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "shub: answer to request %u unreadable (sequence %u): %d %s", r->sequence, a.sequence, rc,
                 status_name(rc));
        shub_failed(r);
        return;
    }
    ServerWalk walk;
    res_query_servers_begin(&a, &walk);
    HubServer s;
    while ((rc = res_query_next_server(&walk, &s)) == 1) {
        if (!s.usable) {
            KV_TRACE(TRACE_HUB, "shub: request %u: a server with control bytes dropped", r->sequence);
            continue;
        }
        if (g_sink.server != nullptr)
            g_sink.server(r->owner, s.url, s.url_length, s.referer, s.referer_length, 0, s.source_kind);
        if (r->owner == nullptr)
            return;  // cancelled by the handler
    }
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "shub: request %u: malformed server item", r->sequence);
        shub_failed(r);
        return;
    }
    r->callback.shub(r->owner, 0, &a);
    (void)c;
}

// Hands the answer's peers to the sink; false when an item was malformed or the owner left.
bool deliver_peers(HubRequest* r, const PeerAnswer& a, uint8_t source_kind)
{
    PeerWalk walk;
    res_query_peers_begin(&a, &walk);
    HubPeer p;
    int32_t rc = 0;
    bool gateway = via_gateway();
    while ((rc = res_query_next_peer(&walk, &p)) == 1) {
        if (gateway && !res_query_peer_reachable_via_gateway(&p))
            continue;
        if (g_sink.peer != nullptr)
            g_sink.peer(r->owner, p.peer_id, a.has_gcid ? a.gcid : nullptr, a.file_size, p.capability, p.ip, p.tcp_port,
                        p.udp_port, p.level, source_kind);
        if (r->owner == nullptr)
            return false;
    }
    if (rc != 0)
        KV_TRACE(TRACE_HUB, "peers of request %u: malformed item", r->sequence);
    return rc == 0;
}

void peer_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->owner == nullptr)
        return;
    PeerAnswer a;
    int32_t rc = res_query_read_peer_answer(bytes, length, &a);
    if (rc != 0 || a.sequence != r->sequence) {
        KV_TRACE(TRACE_HUB, "%s: answer to request %u unreadable (sequence %u): %d", c->ops->name, r->sequence,
                 a.sequence, rc);
        peer_failed(r);
        return;
    }
    uint8_t kind = c->ops->kind == HUB_KIND_PARTNER_CDN ? HUB_SOURCE_PARTNER_CDN : HUB_SOURCE_PEER_HUB;
    if (!deliver_peers(r, a, kind)) {
        if (r->owner != nullptr)
            peer_failed(r);
        return;
    }
    r->callback.peer(r->owner, 0, a.result, RES_QUERY_PEER_INTERVAL);
}

void tracker_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->owner == nullptr)
        return;
    PeerAnswer a;
    int32_t rc = res_query_read_tracker_answer(bytes, length, &a);
    if (rc != 0 || a.sequence != r->sequence) {
        KV_TRACE(TRACE_HUB, "tracker: answer to request %u unreadable (sequence %u): %d", r->sequence, a.sequence, rc);
        tracker_failed(r);
        return;
    }
    if (!deliver_peers(r, a, HUB_SOURCE_TRACKER)) {
        if (r->owner != nullptr)
            tracker_failed(r);
        return;
    }
    r->callback.tracker(r->owner, 0, a.result, RES_QUERY_PEER_INTERVAL, a.tag);
}

void bt_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->owner == nullptr)
        return;
    BtAnswer a;
    int32_t rc = res_query_read_bt_answer(bytes, length, &a);
    if (rc != 0 || a.sequence != r->sequence) {
        KV_TRACE(TRACE_HUB, "bt_hub: answer to request %u unreadable (sequence %u): %d", r->sequence, a.sequence, rc);
        bt_failed(r);
        return;
    }
    r->callback.bt(r->owner, 0, &a);
}

void emule_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->owner == nullptr)
        return;
    r->callback.emule(0, bytes, length, r->owner);
}

struct CdnScan {
    HubRequest* request;
};

void cdn_node(void* user, const char* address, uint16_t port)
{
    HubRequest* r = static_cast<CdnScan*>(user)->request;
    if (r->owner != nullptr)
        r->callback.cdn(0, r->owner, 0, 0, address, port);
}

void cdn_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->owner == nullptr)
        return;
    CdnScan scan{r};
    res_query_scan_cdn_page(reinterpret_cast<const char*>(bytes), length, cdn_node, &scan);
    if (r->owner != nullptr)
        r->callback.cdn(0, r->owner, 0, 1, nullptr, 0);
}

// ---- Queueing ------------------------------------------------------------------------------------------

int32_t enqueue(HubChannel* c, HubRequest* r)
{
    if (!g_running || c->state == HUB_CHANNEL_STOPPED) {
        free_request(r);
        return RES_QUERY_NOT_RUNNING;
    }
    append(c, r);
    // An idle channel starts on the next loop pass, not inside the caller's call: no socket is
    // made while the engine's start may still fail, and no callback comes back into the caller.
    if (c->state == HUB_CHANNEL_IDLE && c->current == nullptr && c->start_timer == 0) {
        int32_t rc = asyn_start_timer(on_retry_timer, 1, 0, reinterpret_cast<uintptr_t>(c), TIMER_START,
                                      &c->start_timer);
        if (rc != 0) {
            c->start_timer = 0;
            send_next(c);
        }
    }
    return 0;
}

// Writes a query's plain packet (write: out, room, sequence, identity, length), assembles the
// request for the kind's channel and queues it with its callback. The kind's sequence counter
// moves on for every packet written.
template <typename Write>
int32_t queue_query(int32_t kind, uint16_t command, uint32_t* counter, void* owner, HubCallback callback, Write write)
{
    HubChannel* c = channel_of(kind);
    if (!g_running || c == nullptr || c->state == HUB_CHANNEL_STOPPED)
        return RES_QUERY_NOT_RUNNING;
    HubIdentity me;
    res_query_identity(&me);
    uint32_t sequence = (*counter)++;
    uint8_t plain[HUB_QUERY_ROOM];
    uint32_t length = 0;
    int32_t rc = write(plain, static_cast<uint32_t>(sizeof plain), sequence, &me, &length);
    if (rc != 0)
        return rc;
    uint8_t* bytes = nullptr;
    uint32_t total = 0;
    if ((rc = res_query_assemble(plain, length, c->host, c->port, via_gateway(), &bytes, &total)) != 0)
        return rc;
    HubRequest* r = nullptr;
    if ((rc = new_request(bytes, total, owner, command, sequence, &r)) != 0)
        return rc;
    r->callback = callback;
    return enqueue(c, r);
}

int32_t announce()
{
    return queue_query(HUB_KIND_SERVER, HUB_CMD_ANNOUNCE, &g_seq_shub, nullptr, HubCallback{},
                       [](uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me, uint32_t* length) {
                           return res_query_write_announce(out, room, sequence, me, length);
                       });
}

int32_t queue_shub(void* owner, ShubCallback callback, const ShubQuery& q)
{
    HubCallback cb{};
    cb.shub = callback;
    return queue_query(HUB_KIND_SERVER, HUB_CMD_SHUB_QUERY, &g_seq_shub, owner, cb,
                       [&](uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me, uint32_t* length) {
                           return res_query_write_shub(out, room, sequence, &q, me, length);
                       });
}

// The peer query's network class: the gateway's, the first time's, else the caller's.
uint8_t network_class(bool* asked_before, uint8_t later)
{
    if (via_gateway())
        return 7;
    if (!*asked_before) {
        *asked_before = true;
        return 2;
    }
    return later;
}

int32_t queue_peer(int32_t kind, void* owner, PeerCallback callback, const PeerQuery& q)
{
    HubCallback cb{};
    cb.peer = callback;
    return queue_query(kind, HUB_CMD_PEER_QUERY, &g_seq_peer, owner, cb,
                       [&](uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me, uint32_t* length) {
                           return res_query_write_peer(out, room, sequence, &q, me, length);
                       });
}

void park_or_free(HubChannel* c)
{
    if (c->current != nullptr && c->socket != VZ_INVALID_SOCKET) {
        // Counting hands operations still waiting in the loop to the socket thread first. An
        // operation the socket thread holds is left to end (it may still fill the buffer): the
        // buffer and the request bytes are kept until the engine thread has ended, and the socket
        // goes when the operation comes back, or with the socket thread's stop. A socket that
        // thread does not hold is closed here.
        uint32_t in_thread = 0;
        (void)asyn_count_device_ops(c->socket, ASYN_CLASS_STREAM, &in_thread);
        if (in_thread == 0) {
            socket_proxy_close(c->socket);
        } else {
            if (c->parked_socket != VZ_INVALID_SOCKET)
                KV_TRACE(TRACE_HUB, "%s: socket %ld left to the socket thread", c->ops->name,
                         static_cast<long>(c->parked_socket));
            c->parked_socket = c->socket;
        }
        c->socket = VZ_INVALID_SOCKET;
        free_request(c->parked_request);
        pool_free(c->parked_buffer);
        c->parked_request = c->current;
        c->parked_buffer = c->buffer;
        c->current = nullptr;
        c->buffer = nullptr;
        c->capacity = 0;
        c->count = 0;
        return;
    }
    free_request(c->current);
    c->current = nullptr;
    release_connection(c);
}

}  // namespace

// ---- Module --------------------------------------------------------------------------------------------

int32_t res_query_init()
{
    int32_t retries = kDefaultRetries;
    EngineSettingKey retry_key[] = {{"res_query_setting.cmd_retry_times", &retries}};
    int32_t rc = engine_settings_read(retry_key);
    if (rc != 0)
        return rc;
    if (retries < 0)
        return INVALID_ARGUMENT;
    for (size_t i = 0; i < kChannelCount; ++i) {
        HubChannel* c = &g_channels[i];
        // What a stop without res_query_forget_sockets left (the engine thread has ended since).
        free_request(c->parked_request);
        pool_free(c->parked_buffer);
        std::memset(c, 0, sizeof *c);
        c->ops = &kKinds[i];
        c->socket = VZ_INVALID_SOCKET;
        c->parked_socket = VZ_INVALID_SOCKET;
        c->state = HUB_CHANNEL_STOPPED;
        char key[SETTINGS_TEXT_SIZE];
        string_format(key, sizeof key, "res_query_setting.%s_addr", kKinds[i].name);
        string_format(c->host, sizeof c->host, "%s", "127.0.0.1");
        if ((rc = settings_get_string(key, c->host)) != 0)
            return rc;
        int32_t port = kKinds[i].default_port;
        string_format(key, sizeof key, "res_query_setting.%s_port", kKinds[i].name);
        if ((rc = settings_get_int(key, &port)) != 0)
            return rc;
        if (port <= 0 || port > 65535)
            return INVALID_ARGUMENT;
        c->port = static_cast<uint16_t>(port);
    }
    g_retry_times = static_cast<uint32_t>(retries);
    for (HubChannel& c : g_channels)
        c.state = HUB_CHANNEL_IDLE;
    g_running = true;
    rc = announce();
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "start-up announcement not queued: %d %s", rc, status_name(rc));
        (void)res_query_uninit();
    }
    return rc;
}

int32_t res_query_uninit()
{
    for (HubChannel& c : g_channels) {
        if (c.state == HUB_CHANNEL_STOPPED && c.current == nullptr && c.head == nullptr)
            continue;
        if (c.retry_timer != 0)
            asyn_cancel_timer(c.retry_timer);
        if (c.start_timer != 0)
            asyn_cancel_timer(c.start_timer);
        c.retry_timer = 0;
        c.start_timer = 0;
        park_or_free(&c);
        drop_queue(&c);
        c.state = HUB_CHANNEL_STOPPED;
    }
    g_running = false;
    return 0;
}

void res_query_forget_sockets()
{
    for (HubChannel& c : g_channels) {
        c.parked_socket = VZ_INVALID_SOCKET;  // the socket thread closed it at its stop
        free_request(c.parked_request);
        pool_free(c.parked_buffer);
        c.parked_request = nullptr;
        c.parked_buffer = nullptr;
    }
}

int32_t res_query_set_callbacks(const ResourceSink* sink)
{
    g_sink = sink != nullptr ? *sink : ResourceSink{};
    return 0;
}

int32_t res_query_build_post_header(char* out, uint32_t* size, uint32_t content_length, int32_t kind)
{
    HubChannel* c = channel_of(kind);
    if (c == nullptr || out == nullptr || size == nullptr || *size == 0)
        return -1;
    int32_t n = hub_packet_post_header(out, *size, c->host, c->port, content_length, via_gateway());
    if (n < 0 || static_cast<uint32_t>(n) >= *size - 1)
        return -1;
    *size = static_cast<uint32_t>(n);
    return 0;
}

// ---- Queries -------------------------------------------------------------------------------------------

int32_t res_query_shub_by_url(void* owner, ShubCallback callback, const char* url, const char* referer, uint32_t mode,
                              uint32_t wanted, uint8_t bonus, uint32_t serial)
{
    size_t url_length = url != nullptr ? strnlen(url, HUB_TEXT_LIMIT) : HUB_TEXT_LIMIT;
    size_t referer_length = referer != nullptr ? strnlen(referer, HUB_TEXT_LIMIT) : 0;
    if (url_length >= HUB_TEXT_LIMIT || referer_length >= HUB_TEXT_LIMIT)
        return -1;
    HubText u{url, static_cast<uint32_t>(url_length)};
    ShubQuery q{static_cast<uint8_t>(mode == 0 ? SHUB_FLAG_MODE_ZERO : 0), u, nullptr, 0, u, wanted, bonus, serial, 0,
                {referer, static_cast<uint32_t>(referer_length)}};
    return queue_shub(owner, callback, q);
}

int32_t res_query_shub_by_cid(void* owner, ShubCallback callback, const uint8_t* cid, uint64_t file_size,
                              uint32_t gcid_known, const void* key, uint32_t mode, uint32_t wanted, uint8_t bonus,
                              uint32_t serial, uint8_t reserved)
{
    HubText k{};
    if (gcid_known) {
        k = {static_cast<const char*>(key), HUB_ID_BYTES};
    } else {
        size_t n = key != nullptr ? strnlen(static_cast<const char*>(key), HUB_TEXT_LIMIT + 1) : 0;
        if (n > HUB_TEXT_LIMIT)
            return -1;
        k = {static_cast<const char*>(key), static_cast<uint32_t>(n)};
    }
    if (k.bytes == nullptr || cid == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    if (k.length >= HUB_TEXT_LIMIT)
        return -1;
    uint8_t flags = SHUB_FLAG_BY_CID;
    if (gcid_known)
        flags |= SHUB_FLAG_GCID_KEY;
    if (mode == 0)
        flags |= SHUB_FLAG_MODE_ZERO;
    HubText placeholder{HUB_PLACEHOLDER_URL, sizeof HUB_PLACEHOLDER_URL - 1};
    ShubQuery q{flags, k, cid, file_size, placeholder, wanted, bonus, serial, reserved, placeholder};
    return queue_shub(owner, callback, q);
}

int32_t res_query_phub(void* owner, PeerCallback callback, const uint8_t* cid, const uint8_t* gcid, uint64_t file_size,
                       uint8_t wanted, uint8_t network_class_later)
{
    if (callback == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    PeerQuery q{cid, file_size, gcid, wanted, network_class(&g_phub_asked, network_class_later)};
    return queue_peer(HUB_KIND_PEER, owner, callback, q);
}

int32_t res_query_partner_cdn(void* owner, PeerCallback callback, const uint8_t* cid, const uint8_t* gcid,
                              uint64_t file_size)
{
    if (callback == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    PeerQuery q{cid, file_size, gcid, 20, network_class(&g_partner_asked, 4)};
    return queue_peer(HUB_KIND_PARTNER_CDN, owner, callback, q);
}

int32_t res_query_tracker(void* owner, TrackerCallback callback, uint32_t tag, const uint8_t* gcid, uint64_t file_size,
                          uint8_t wanted, const uint8_t* caller_bytes, uint16_t caller_word)
{
    if (callback == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    // The peer transport's ports (0 while it has none).
    TrackerQuery q{tag, gcid, file_size, ptl_tcp_port(), ptl_udp_port(), wanted, {0, 0, 0, 0}, caller_word};
    if (caller_bytes != nullptr)
        std::memcpy(q.caller_bytes, caller_bytes, sizeof q.caller_bytes);
    HubCallback cb{};
    cb.tracker = callback;
    return queue_query(HUB_KIND_TRACKER, HUB_CMD_TRACKER_QUERY, &g_seq_tracker, owner, cb,
                       [&](uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me, uint32_t* length) {
                           return res_query_write_tracker(out, room, sequence, &q, me, length);
                       });
}

int32_t res_query_bt_hub(void* owner, BtHubCallback callback, const uint8_t* info_hash, uint32_t file_index,
                         uint8_t flag, uint32_t serial)
{
    if (callback == nullptr || info_hash == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    BtQuery q{info_hash, file_index, serial, flag};
    HubCallback cb{};
    cb.bt = callback;
    return queue_query(HUB_KIND_BT, HUB_CMD_BT_QUERY, &g_seq_bt, owner, cb,
                       [&](uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me, uint32_t* length) {
                           return res_query_write_bt(out, room, sequence, &q, me, length);
                       });
}

int32_t res_query_emule_hub_send(int32_t kind, uint32_t sequence, uint8_t** bytes, uint32_t length,
                                 EmuleHubCallback callback, void* owner)
{
    if (bytes == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    if (kind != HUB_KIND_EMULE || callback == nullptr || *bytes == nullptr) {
        pool_free(*bytes);
        *bytes = nullptr;
        return kind != HUB_KIND_EMULE ? -1 : RES_QUERY_INVALID_ARGUMENT;
    }
    HubRequest* r = nullptr;
    int32_t rc = new_request(*bytes, length, owner, HUB_CMD_EMULE_QUERY, sequence, &r);
    *bytes = nullptr;  // the request owns them now, or they were freed
    if (rc != 0)
        return rc;
    r->callback.emule = callback;
    return enqueue(channel_of(HUB_KIND_EMULE), r);
}

int32_t res_query_cdn_manager(const uint8_t* gcid, CdnManagerCallback callback, void* owner)
{
    if (callback == nullptr || gcid == nullptr)
        return RES_QUERY_INVALID_ARGUMENT;
    HubChannel* c = channel_of(HUB_KIND_CDN_MANAGER);
    if (!g_running || c->state == HUB_CHANNEL_STOPPED)
        return RES_QUERY_NOT_RUNNING;
    char hex[2 * HUB_ID_BYTES + 1] = {};
    (void)hex_encode(gcid, HUB_ID_BYTES, hex, sizeof hex);
    char text[kGetRoom];
    int32_t n = 0;
    if (via_gateway())
        n = string_format(text, sizeof text,
                          "GET http://%s:%u/getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nX-Online-Host: %s:%u\r\n"
                          "Connection: Close\r\nAccept: */*\r\n\r\n",
                          c->host, c->port, hex, c->host, c->port);
    else
        n = string_format(text, sizeof text,
                          "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nHost: %s:%u\r\n"
                          "User-Agent: Mozilla/4.0\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
                          hex, c->host, c->port);
    if (n <= 0 || static_cast<uint32_t>(n) >= sizeof text - 1 || !printable(c->host))
        return -1;
    void* memory = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(n), &memory);
    if (rc != 0)
        return rc;
    std::memcpy(memory, text, static_cast<size_t>(n));
    HubRequest* r = nullptr;
    if ((rc = new_request(static_cast<uint8_t*>(memory), static_cast<uint32_t>(n), owner, 0, g_seq_cdn++, &r)) != 0)
        return rc;
    r->callback.cdn = callback;
    return enqueue(c, r);
}

int32_t res_query_cancel(void* owner, int32_t kind)
{
    HubChannel* c = channel_of(kind);
    if (c == nullptr)
        return 0;
    if (owner == nullptr)
        return -1;
    bool matched = false;
    if (c->current != nullptr && c->current->owner == owner) {
        c->current->owner = nullptr;
        matched = true;
    }
    HubRequest** link = &c->head;
    c->tail = nullptr;
    while (*link != nullptr) {
        HubRequest* r = *link;
        if (r->owner == owner) {
            *link = r->next;
            --c->queued;
            free_request(r);
            matched = true;
        } else {
            c->tail = r;
            link = &r->next;
        }
    }
    if (c->start_timer != 0 && c->head == nullptr) {
        asyn_cancel_timer(c->start_timer);
        c->start_timer = 0;
    }
    if (c->retry_timer != 0 && c->head == nullptr && c->current == nullptr) {
        asyn_cancel_timer(c->retry_timer);
        c->retry_timer = 0;
        if (c->state == HUB_CHANNEL_RETRY_WAIT)
            c->state = HUB_CHANNEL_IDLE;
    }
    return matched ? 0 : -1;
}

uint32_t res_query_channel_state(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr ? c->state : 0;
}

uint32_t res_query_queued(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr ? c->queued : 0;
}

bool res_query_retry_pending(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr && c->retry_timer != 0;
}

uint32_t res_query_sends(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr ? c->sends : 0;
}
