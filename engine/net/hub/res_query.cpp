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
#include "engine/net/hub/req_channel.h"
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

// A request: the request channel's record (bytes, owner, command, sequence), then the callback.
struct HubRequest {
    ReqItem item;             // first: the channel hands it back; owner null once the owner
                              // cancelled (and for the announcement); command HUB_CMD_*, 0 for
                              // a CDN-manager request; the answer must echo the sequence
    HubCallback callback;     // null for the announcement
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
    // How the answer is received: a hub packet, or the CDN manager's page.
    const ReqChannelOps* receiving;
};

// A channel: the request channel (queue, connection, resends), then what is the hub's own.
struct HubChannel {
    ReqChannel link;              // first: the hooks get it back from the request channel
    const ChannelKind* ops;
    char host[RES_QUERY_HOST_SIZE];
};

HubChannel* hub_of(ReqChannel* link)
{
    return reinterpret_cast<HubChannel*>(link);
}

HubRequest* request_of(ReqItem* item)
{
    return reinterpret_cast<HubRequest*>(item);
}

// Process-wide: sequence counters and the peer hubs' first-query flags outlive engine restarts.
uint32_t g_seq_shub = 0;
uint32_t g_seq_peer = 0;
uint32_t g_seq_tracker = 0;
uint32_t g_seq_bt = 0;
uint32_t g_seq_cdn = 0;
bool g_phub_asked = false;
bool g_partner_asked = false;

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
extern const ReqChannelOps kPacketOps;
extern const ReqChannelOps kPageOps;

// Set-up order of the channels.
const ChannelKind kKinds[] = {
    {HUB_KIND_SERVER, "shub", 3076,
     shub_answer,      // answer: 2002 (1006 for the announcement, read and discarded)
     shub_failed,      // failed: (owner, RES_QUERY_FAILED, null)
     shub_failed,      // given_up: the same
     &kPacketOps},     // receiving: a hub packet
    {HUB_KIND_PEER, "phub", 3076,
     peer_answer,      // answer: 60, peers of source kind 1
     peer_failed,      // failed: (owner, RES_QUERY_FAILED, 0, 0)
     peer_failed,      // given_up: the same
     &kPacketOps},
    {HUB_KIND_PARTNER_CDN, "partner_cdn", 80,
     peer_answer,      // answer: 60, peers of source kind 3
     peer_failed,
     peer_failed,
     &kPacketOps},
    {HUB_KIND_TRACKER, "tracker", 3076,
     tracker_answer,   // answer: 236, peers of source kind 0
     tracker_failed,   // failed: (owner, RES_QUERY_FAILED, 0, 0, 0)
     tracker_failed,
     &kPacketOps},
    {HUB_KIND_CDN_MANAGER, "cdn_manager", 80,
     cdn_answer,       // answer: the page's nodes, then the end call
     cdn_given_up,     // failed: a page is never malformed; as given up
     cdn_given_up,     // given_up: (RES_QUERY_GIVEN_UP, owner, 255, 1)
     &kPageOps},       // receiving: the page collected until its script is whole
    {HUB_KIND_BT, "bt_hub", 3076,
     bt_answer,        // answer: 4002
     bt_failed,        // failed: (owner, RES_QUERY_REPLY_ERROR, null)
     bt_given_up,      // given_up: (owner, RES_QUERY_GIVEN_UP, null)
     &kPacketOps},
    {HUB_KIND_EMULE, "emule_hub", 3076,
     emule_answer,     // answer: the deciphered packet, whole, to the caller
     emule_failed,     // failed: (RES_QUERY_FAILED, null, 0, owner)
     emule_failed,
     &kPacketOps},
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

// ---- Requests --------------------------------------------------------------------------------------

void free_request(HubRequest* r)
{
    req_item_free(r != nullptr ? &r->item : nullptr);
}

int32_t new_request(uint8_t* bytes, uint32_t length, void* owner, uint16_t command, uint32_t sequence,
                    HubRequest** out)
{
    ReqItem* item = nullptr;
    int32_t rc = req_item_new(sizeof(HubRequest), bytes, length, owner, command, sequence, &item);
    if (rc == 0)
        *out = request_of(item);
    return rc;
}

// ---- The request channel's hooks ----------------------------------------------------------------------

// A failed request is sent again while its owner waits for it, and the announcement always.
bool wanted(const ReqItem* r)
{
    return r->owner != nullptr || r->command == HUB_CMD_ANNOUNCE;
}

void given_up(ReqChannel* link, ReqItem* r)
{
    if (r->owner != nullptr)
        hub_of(link)->ops->given_up(request_of(r));
}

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
void dispatch_packet(ReqChannel* link, uint8_t* packet, uint32_t length)
{
    HubChannel* c = hub_of(link);
    HubRequest* r = request_of(link->current);
    uint32_t plain = length;
    if (hub_packet_decrypt(packet, &plain) != 0) {
        KV_TRACE(TRACE_HUB, "%s: answer to request %u has a bad padding", c->ops->name, r->item.sequence);
        if (r->item.owner != nullptr)
            c->ops->failed(r);
        return;
    }
    if (c->ops->kind != HUB_KIND_EMULE) {
        bool long_form = c->ops->kind == HUB_KIND_SERVER || c->ops->kind == HUB_KIND_BT;
        int32_t command = res_query_command_of(packet, plain, long_form);
        if (command != answer_command(r->item.command)) {
            KV_TRACE(TRACE_HUB, "%s: answer %d to request %u of command %u", c->ops->name, command, r->item.sequence,
                     r->item.command);
            if (r->item.owner != nullptr)
                c->ops->failed(r);
            return;
        }
    }
    c->ops->answer(c, r, packet, plain);
}

void packet_received(ReqChannel* link)
{
    if (via_gateway() && hub_packet_frame(link->buffer, link->count, HUB_REPLY_LIMIT).state != HUB_FRAME_NEED_HEADER &&
        http_is_wap_page(reinterpret_cast<const char*>(link->buffer), link->count) == 1) {
        // The operator's gateway answered with a page of its own: the request goes again on the
        // same connection, once.
        HubRequest* r = request_of(link->current);
        if (r->gateway_resent) {
            req_channel_retry(link, RES_QUERY_REPLY_ERROR);
            return;
        }
        r->gateway_resent = 1;
        link->count = 0;
        int32_t rc = req_channel_send_current(link);
        if (rc != 0)
            req_channel_retry(link, rc);
        return;
    }
    req_channel_read_packet(link);
}

void page_received(ReqChannel* link)
{
    link->buffer[link->count] = '\0';
    const char* page = reinterpret_cast<const char*>(link->buffer);
    if (!res_query_cdn_page_ready(page, link->count)) {
        // The page is collected in one buffer of 1024 bytes; a script that does not end within it
        // makes the request fail (and be asked again).
        int32_t rc = link->count + 1 < link->capacity ? req_channel_receive(link, link->capacity - 1 - link->count) : 0;
        if (rc != 0 || link->count + 1 >= link->capacity)
            req_channel_retry(link, rc);
        return;
    }
    HubChannel* c = hub_of(link);
    c->ops->answer(c, request_of(link->current), link->buffer, link->count);
    req_channel_finish(link);
}

const ReqChannelOps kPacketOps = {
    packet_received,       // received: the gateway's own page sent again, else framed as a packet
    dispatch_packet,       // answered: deciphered and handed to the kind's reader
    wanted,                // wanted: while the owner waits, and the announcement
    given_up,              // given_up: the kind's given-up call
    RES_QUERY_BUFFER_SIZE, // buffer_size: grown to a larger answer's size
    HUB_REPLY_LIMIT,       // limit
    0,                     // reserve
    RES_QUERY_REPLY_ERROR, // no_reply
    RES_QUERY_REPLY_ERROR, // too_large
    false,                 // cancel_at_stop: operations the socket thread holds are left to end
};

const ReqChannelOps kPageOps = {
    page_received,         // received: the page collected until its script is whole
    nullptr,               // answered: not a packet
    wanted,
    given_up,
    RES_QUERY_BUFFER_SIZE, // buffer_size: the page's whole room
    RES_QUERY_BUFFER_SIZE, // limit: not used
    1,                     // reserve: the page's terminator
    RES_QUERY_REPLY_ERROR, // no_reply
    RES_QUERY_REPLY_ERROR, // too_large
    false,                 // cancel_at_stop
};

// ---- Answers -----------------------------------------------------------------------------------------

void shub_failed(HubRequest* r)
{
    if (r->callback.shub != nullptr)
        r->callback.shub(r->item.owner, RES_QUERY_FAILED, nullptr);
}

void peer_failed(HubRequest* r)
{
    r->callback.peer(r->item.owner, RES_QUERY_FAILED, 0, 0);
}

void tracker_failed(HubRequest* r)
{
    r->callback.tracker(r->item.owner, RES_QUERY_FAILED, 0, 0, 0);
}

void bt_failed(HubRequest* r)
{
    r->callback.bt(r->item.owner, RES_QUERY_REPLY_ERROR, nullptr);
}

void bt_given_up(HubRequest* r)
{
    r->callback.bt(r->item.owner, RES_QUERY_GIVEN_UP, nullptr);
}

void emule_failed(HubRequest* r)
{
    r->callback.emule(RES_QUERY_FAILED, nullptr, 0, r->item.owner);
}

void cdn_given_up(HubRequest* r)
{
    r->callback.cdn(RES_QUERY_GIVEN_UP, r->item.owner, 255, 1, nullptr, 0);
}

void shub_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->item.command == HUB_CMD_ANNOUNCE) {
        int32_t rc = res_query_read_announce_answer(bytes, length);
        if (rc != 0)
            KV_TRACE(TRACE_HUB, "shub: announcement answer unreadable: %d", rc);
        return;
    }
    if (r->item.owner == nullptr)
        return;
    ShubAnswer a;
    int32_t rc = res_query_read_shub_answer(bytes, length, &a);
    if (rc == 0 && a.sequence != r->item.sequence)
        rc = RES_QUERY_BAD_REPLY;
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "shub: answer to request %u unreadable (sequence %u): %d %s", r->item.sequence, a.sequence, rc,
                 status_name(rc));
        shub_failed(r);
        return;
    }
    ServerWalk walk;
    res_query_servers_begin(&a, &walk);
    HubServer s;
    while ((rc = res_query_next_server(&walk, &s)) == 1) {
        if (!s.usable) {
            KV_TRACE(TRACE_HUB, "shub: request %u: a server with control bytes dropped", r->item.sequence);
            continue;
        }
        if (g_sink.server != nullptr) {
            // A server the task side refuses leaves the answer's other servers to come.
            int32_t taken = g_sink.server(r->item.owner, s.url, s.url_length, s.referer, s.referer_length, 0,
                                          s.source_kind);
            if (taken != 0)
                KV_TRACE(TRACE_HUB, "shub: request %u: server not taken: %d %s", r->item.sequence, taken,
                         status_name(taken));
        }
        if (r->item.owner == nullptr)
            return;  // cancelled by the handler
    }
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "shub: request %u: malformed server item", r->item.sequence);
        shub_failed(r);
        return;
    }
    r->callback.shub(r->item.owner, 0, &a);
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
        if (g_sink.peer != nullptr) {
            // A peer the task side refuses leaves the answer's other peers to come.
            int32_t taken = g_sink.peer(r->item.owner, p.peer_id, a.has_gcid ? a.gcid : nullptr, a.file_size,
                                        p.capability, p.ip, p.tcp_port, p.udp_port, p.level, source_kind);
            if (taken != 0)
                KV_TRACE(TRACE_HUB, "peers of request %u: peer not taken: %d %s", r->item.sequence, taken,
                         status_name(taken));
        }
        if (r->item.owner == nullptr)
            return false;
    }
    if (rc != 0)
        KV_TRACE(TRACE_HUB, "peers of request %u: malformed item", r->item.sequence);
    return rc == 0;
}

void peer_answer(HubChannel* c, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->item.owner == nullptr)
        return;
    PeerAnswer a;
    int32_t rc = res_query_read_peer_answer(bytes, length, &a);
    if (rc != 0 || a.sequence != r->item.sequence) {
        KV_TRACE(TRACE_HUB, "%s: answer to request %u unreadable (sequence %u): %d", c->ops->name, r->item.sequence,
                 a.sequence, rc);
        peer_failed(r);
        return;
    }
    uint8_t kind = c->ops->kind == HUB_KIND_PARTNER_CDN ? HUB_SOURCE_PARTNER_CDN : HUB_SOURCE_PEER_HUB;
    if (!deliver_peers(r, a, kind)) {
        if (r->item.owner != nullptr)
            peer_failed(r);
        return;
    }
    r->callback.peer(r->item.owner, 0, a.result, RES_QUERY_PEER_INTERVAL);
}

void tracker_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->item.owner == nullptr)
        return;
    PeerAnswer a;
    int32_t rc = res_query_read_tracker_answer(bytes, length, &a);
    if (rc != 0 || a.sequence != r->item.sequence) {
        KV_TRACE(TRACE_HUB, "tracker: answer to request %u unreadable (sequence %u): %d", r->item.sequence, a.sequence, rc);
        tracker_failed(r);
        return;
    }
    if (!deliver_peers(r, a, HUB_SOURCE_TRACKER)) {
        if (r->item.owner != nullptr)
            tracker_failed(r);
        return;
    }
    r->callback.tracker(r->item.owner, 0, a.result, RES_QUERY_PEER_INTERVAL, a.tag);
}

void bt_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->item.owner == nullptr)
        return;
    BtAnswer a;
    int32_t rc = res_query_read_bt_answer(bytes, length, &a);
    if (rc != 0 || a.sequence != r->item.sequence) {
        KV_TRACE(TRACE_HUB, "bt_hub: answer to request %u unreadable (sequence %u): %d", r->item.sequence, a.sequence, rc);
        bt_failed(r);
        return;
    }
    r->callback.bt(r->item.owner, 0, &a);
}

void emule_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->item.owner == nullptr)
        return;
    r->callback.emule(0, bytes, length, r->item.owner);
}

struct CdnScan {
    HubRequest* request;
};

void cdn_node(void* user, const char* address, uint16_t port)
{
    HubRequest* r = static_cast<CdnScan*>(user)->request;
    if (r->item.owner != nullptr)
        r->callback.cdn(0, r->item.owner, 0, 0, address, port);
}

void cdn_answer(HubChannel*, HubRequest* r, uint8_t* bytes, uint32_t length)
{
    if (r->item.owner == nullptr)
        return;
    CdnScan scan{r};
    res_query_scan_cdn_page(reinterpret_cast<const char*>(bytes), length, cdn_node, &scan);
    if (r->item.owner != nullptr)
        r->callback.cdn(0, r->item.owner, 0, 1, nullptr, 0);
}

// ---- Queueing ------------------------------------------------------------------------------------------

int32_t enqueue(HubChannel* c, HubRequest* r)
{
    if (!g_running || c->link.state == HUB_CHANNEL_STOPPED) {
        free_request(r);
        return RES_QUERY_NOT_RUNNING;
    }
    req_channel_append(&c->link, &r->item);
    // An idle channel starts on the next loop pass, not inside the caller's call: no socket is
    // made while the engine's start may still fail, and no callback comes back into the caller.
    req_channel_start_soon(&c->link);
    return 0;
}

// Writes a query's plain packet (write: out, room, sequence, identity, length), assembles the
// request for the kind's channel and queues it with its callback. The kind's sequence counter
// moves on for every packet written.
template <typename Write>
int32_t queue_query(int32_t kind, uint16_t command, uint32_t* counter, void* owner, HubCallback callback, Write write)
{
    HubChannel* c = channel_of(kind);
    if (!g_running || c == nullptr || c->link.state == HUB_CHANNEL_STOPPED)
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
    if ((rc = res_query_assemble(plain, length, c->host, c->link.port, via_gateway(), &bytes, &total)) != 0)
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
        // Stopped, with what a stop without res_query_forget_sockets left freed.
        req_channel_setup(&c->link, kKinds[i].receiving, kKinds[i].name, c->host, 0, 0);
        c->ops = &kKinds[i];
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
        c->link.port = static_cast<uint16_t>(port);
    }
    // cmd_retry_times resends after the first send.
    uint32_t max_sends = static_cast<uint32_t>(retries) + 1;
    for (HubChannel& c : g_channels) {
        c.link.max_sends = max_sends;
        c.link.state = HUB_CHANNEL_IDLE;
    }
    g_running = true;
    rc = announce();
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "start-up announcement not queued: %d %s", rc, status_name(rc));
        (void)res_query_uninit();  // undoes the start; it always answers 0
    }
    return rc;
}

int32_t res_query_uninit()
{
    for (HubChannel& c : g_channels) {
        if (c.link.state == HUB_CHANNEL_STOPPED && c.link.current == nullptr && c.link.head == nullptr)
            continue;
        req_channel_stop(&c.link);
    }
    g_running = false;
    return 0;
}

void res_query_forget_sockets()
{
    for (HubChannel& c : g_channels)
        req_channel_forget(&c.link);
}

void res_query_set_callbacks(const ResourceSink* sink)
{
    g_sink = sink != nullptr ? *sink : ResourceSink{};
}

int32_t res_query_build_post_header(char* out, uint32_t* size, uint32_t content_length, int32_t kind)
{
    HubChannel* c = channel_of(kind);
    if (c == nullptr || out == nullptr || size == nullptr || *size == 0)
        return -1;
    int32_t n = hub_packet_post_header(out, *size, c->host, c->link.port, content_length, via_gateway());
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
    if (!g_running || c->link.state == HUB_CHANNEL_STOPPED)
        return RES_QUERY_NOT_RUNNING;
    uint16_t port = c->link.port;
    char hex[2 * HUB_ID_BYTES + 1] = {};
    (void)hex_encode(gcid, HUB_ID_BYTES, hex, sizeof hex);  // room for every digit: it cannot fail
    char text[kGetRoom];
    int32_t n = 0;
    if (via_gateway())
        n = string_format(text, sizeof text,
                          "GET http://%s:%u/getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nX-Online-Host: %s:%u\r\n"
                          "Connection: Close\r\nAccept: */*\r\n\r\n",
                          c->host, port, hex, c->host, port);
    else
        n = string_format(text, sizeof text,
                          "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nHost: %s:%u\r\n"
                          "User-Agent: Mozilla/4.0\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
                          hex, c->host, port);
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
    return req_channel_cancel_owner(&c->link, owner) ? 0 : -1;
}

uint32_t res_query_channel_state(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr ? c->link.state : 0;
}

uint32_t res_query_queued(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr ? c->link.queued : 0;
}

bool res_query_retry_pending(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr && c->link.retry_timer != 0;
}

uint32_t res_query_sends(int32_t kind)
{
    HubChannel* c = channel_of(kind);
    return c != nullptr ? c->link.connections : 0;
}
