// Super nodes: the lookups of a peer's super node at the NAT server with their cache, and this
// device's attachment to the super node the network assigns to it.
//
// Lookups: one repeating timer serves every pending lookup; a lookup not answered within the
// resend period is sent again until it has gone out five times, then fails with -1. Answers
// that succeed are cached for p2p_setting.cache_peersn_timeout; the cache is purged (expired
// entries only) once it holds 200 entries or more.
//
// Attachment: after an attach command the node gets a keep-attached command at once and every
// 45 s; a heartbeat from it resets the count, and when the count reaches 5 (180 s without a
// heartbeat) the node is dropped and the NAT server told.
#include "engine/net/peer/ptl_private.h"

#include "base/containers/field_cursor.h"
#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <cstring>

namespace {

enum : uint8_t {
    UDP_LOOKUP = 0,
    UDP_DETACH = 1,
    UDP_KEEP_ATTACHED = 2,
};

// Both pool sizes go to slab_create in ptl_sn_start.
constexpr uint32_t kLookupPool = 12;
constexpr uint32_t kCachePool = 12;
constexpr uint32_t kMaxSends = 5;
constexpr uint32_t kPurgeAt = 200;
constexpr uint32_t kKeepAttachedMs = 45000;
constexpr uint32_t kDropAtCount = 5;
constexpr uint8_t kFound = 1;
constexpr uint32_t kLookedUpIdFrom = 51;  // answers carry the looked-up peer id from this version

// One waiting caller. The peer id and user pointer form its key in the lookups map, so neither may
// change while it is in there. The callback runs once, from complete().
struct Lookup {
    uint8_t peer_id[PEER_ID_SIZE];
    PtlLookupCallback callback;
    void* user;
    uint32_t from_cache;    // an answer from the cache is scheduled
    uint32_t last_send;     // tick count
    // Counts the first send too, so the limit of five means one original and four repeats.
    uint32_t sends;
    uint32_t immediate_id;  // the scheduled answer's timer, 0 none
};

// What a successful answer said about one peer. An entry past its lifetime may stay in the map for
// a while, because cache_fresh judges the age on reading.
struct CacheEntry {
    uint8_t peer_id[PEER_ID_SIZE];
    uint32_t address;       // network order
    uint16_t port;          // host order
    uint32_t stored;        // tick count
};

// The current super node. Without one, all fields are zero, and ptl_attached hands out those
// zeros.
struct Attachment {
    bool attached;
    uint8_t peer_id[PEER_ID_SIZE];
    uint32_t address;
    uint16_t port;
    // Keep-attached ticks since the last heartbeat. It starts at 1 because the attach itself sends
    // the first command.
    uint32_t count;
    uint32_t timer;
};

struct SuperNodes {
    // Set once both maps are initialised, which tells ptl_sn_stop whether it may walk them after a
    // failed start.
    bool running;
    Slab* lookups_slab;
    Slab* cache_slab;
    // In both maps the key is the address of the stored object itself, and the comparator reads
    // through it. An object must therefore leave its map before it is freed.
    Map lookups;            // ordered by peer id, then user data
    Map cache;              // ordered by peer id
    uint32_t retry_timer;
    uint32_t purge_timer;
    Attachment node;
};

SuperNodes g{};

PtlSettings& cfg()
{
    return ptl_module().settings;
}

// Peer id first, then user pointer, so several callers can wait for the same peer as long as their
// user data differs.
int32_t compare_lookups(uintptr_t a, uintptr_t b)
{
    auto* x = reinterpret_cast<const Lookup*>(a);
    auto* y = reinterpret_cast<const Lookup*>(b);
    int c = std::memcmp(x->peer_id, y->peer_id, PEER_ID_SIZE);
    if (c != 0)
        return c < 0 ? -1 : 1;
    return map_compare_words(reinterpret_cast<uintptr_t>(x->user), reinterpret_cast<uintptr_t>(y->user));
}

int32_t compare_entries(uintptr_t a, uintptr_t b)
{
    int c = std::memcmp(reinterpret_cast<const CacheEntry*>(a)->peer_id, reinterpret_cast<const CacheEntry*>(b)->peer_id,
                        PEER_ID_SIZE);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Unsigned subtraction keeps the age right when the tick count wraps: stored at 0xFFFFFFF0 and
// read at 0x10 gives 0x20, that is 32 ms.
uint32_t age_of(uint32_t then)
{
    return ptl_now() - then;
}

// ---- Commands ------------------------------------------------------------------------------------

// Sends a command built by fill (after the version and type) to the NAT server or to address.
template <typename Fill>
void send_command(uint8_t type, bool to_nat, uint32_t address, uint16_t port, Fill fill)
{
    uint8_t* buffer = ptl_udp_packet();
    if (buffer == nullptr)
        return;
    FieldWriter w(buffer, PTL_UDP_BUFFER_SIZE);
    w.u32(PTL_UDP_VERSION);
    w.u8(type);
    fill(&w);
    // One check after fill covers all its writes. The buffer is freed here only when writing
    // failed; once handed to a send function it belongs to that function, which frees it on
    // failure or on completion.
    int32_t rc = w.ok() ? 0 : w.rc;
    if (rc != 0)
        ptl_udp_packet_free(buffer);
    else
        rc = to_nat ? ptl_udp_send_to_nat(buffer, w.written()) : ptl_udp_sendto(buffer, w.written(), address, port);
    if (rc != 0)
        KV_TRACE(TRACE_PEER, "udp command %u not sent: %d %s", type, rc, status_name(rc));
}

void own_id(FieldWriter* w)
{
    uint8_t me[PEER_ID_SIZE];
    (void)peer_id_get(me, sizeof me);  // 16 bytes of room: it cannot fail
    w->u32(PEER_ID_SIZE);
    w->bytes(me, PEER_ID_SIZE);
}

// Used for the first send and for repeats. A failed send is just traced and still counts, so the
// retry tick tries again a period later.
void send_lookup(Lookup* r)
{
    r->last_send = ptl_now();
    ++r->sends;
    send_command(UDP_LOOKUP, true, 0, 0, [&](FieldWriter* w) {
        w->u32(PEER_ID_SIZE);
        w->bytes(r->peer_id, PEER_ID_SIZE);
    });
}

void send_keep_attached()
{
    send_command(UDP_KEEP_ATTACHED, false, g.node.address, g.node.port, [](FieldWriter* w) {
        own_id(w);
        w->u32(0);
        w->u16(0);
        w->u32(0);
        w->u32(0);
    });
}

// Ends the attachment: the NAT server hears which node was dropped.
void detach()
{
    if (!g.node.attached)
        return;
    // The command must be built before g.node is cleared below, since it carries the dropped
    // node's id. With no attachment the function returns earlier, so repeated detach commands send
    // nothing.
    send_command(UDP_DETACH, true, 0, 0, [](FieldWriter* w) {
        own_id(w);
        w->u32(1);
        w->u32(PEER_ID_SIZE);
        w->bytes(g.node.peer_id, PEER_ID_SIZE);
    });
    if (g.node.timer != 0)
        asyn_cancel_timer(g.node.timer);
    KV_TRACE(TRACE_PEER, "super node dropped after %u keep-attached commands", g.node.count);
    g.node = Attachment{};
}

// ---- Cache ---------------------------------------------------------------------------------------

CacheEntry* cache_find(const uint8_t* peer_id)
{
    // The comparator reads nothing but the peer id, so a probe with the other fields zero finds
    // the entry.
    CacheEntry probe{};
    std::memcpy(probe.peer_id, peer_id, PEER_ID_SIZE);
    void* found = nullptr;
    map_find(&g.cache, reinterpret_cast<uintptr_t>(&probe), &found);
    return static_cast<CacheEntry*>(found);
}

// Null for a missing entry and for an expired one. An entry counts as expired from the moment its
// age equals cache_ms, the same boundary that cache_clear uses.
CacheEntry* cache_fresh(const uint8_t* peer_id)
{
    CacheEntry* c = cache_find(peer_id);
    return c != nullptr && age_of(c->stored) < static_cast<uint32_t>(cfg().cache_ms) ? c : nullptr;
}

void cache_store(const uint8_t* peer_id, uint32_t address, uint16_t port)
{
    CacheEntry* c = cache_find(peer_id);
    if (c == nullptr) {
        void* mem = nullptr;
        // Running out of memory merely leaves the answer uncached; the lookups waiting for it are
        // still completed by the caller.
        if (slab_alloc(g.cache_slab, &mem) != 0)
            return;
        c = static_cast<CacheEntry*>(mem);
        std::memcpy(c->peer_id, peer_id, PEER_ID_SIZE);
        MapPair pair{reinterpret_cast<uintptr_t>(c), c};
        if (map_insert(&g.cache, &pair) != 0) {
            slab_free(g.cache_slab, c);
            return;
        }
    }
    // A known peer is refreshed in place. Its key does not change, so its position in the map
    // stays valid.
    c->address = address;
    c->port = port;
    c->stored = ptl_now();
}

void cache_clear(bool expired_only)
{
    for (SetNode* n = set_first(&g.cache); n != set_end(&g.cache);) {
        // The successor is taken first because erasing n ends its use as a position in the map.
        SetNode* next = set_next(&g.cache, n);
        auto* c = static_cast<CacheEntry*>(map_pair_of(n)->value);
        if (!expired_only || age_of(c->stored) >= static_cast<uint32_t>(cfg().cache_ms)) {
            map_erase(&g.cache, n);
            slab_free(g.cache_slab, c);
        }
        n = next;
    }
}

// ---- Lookups -------------------------------------------------------------------------------------

// The lookup leaves the map and is freed before its callback runs (which may look up again).
void complete(Lookup* r, int32_t status, uint32_t address, uint16_t port)
{
    // Erasing compares through r, so it has to come before the free. The callback and user pointer
    // are copied out for the same reason.
    map_erase_key(&g.lookups, reinterpret_cast<uintptr_t>(r));
    if (r->immediate_id != 0)
        asyn_cancel_timer(r->immediate_id);
    PtlLookupCallback callback = r->callback;
    void* user = r->user;
    slab_free(g.lookups_slab, r);
    if (status != 0)
        KV_TRACE(TRACE_PEER, "super-node lookup ended: %d %s", status, status_name(status));
    callback(status, address, port, user);
}

int32_t on_cached_answer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    // A status other than a timeout can mean the timer was cancelled by complete(), which then
    // frees the lookup, so the handle must not be touched.
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto* r = reinterpret_cast<Lookup*>(request->handle);
    // The timer has fired, so its id is cleared before complete() could try to cancel it. Clearing
    // from_cache hands the lookup to the retry tick in case it has to be sent.
    r->immediate_id = 0;
    r->from_cache = 0;
    // The entry may have expired since the lookup was made: then it is sent after all.
    if (CacheEntry* c = cache_fresh(r->peer_id))
        complete(r, 0, c->address, c->port);
    else
        send_lookup(r);
    return 0;
}

int32_t on_retry_tick(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto period = static_cast<uint32_t>(cfg().lookup_retry_ms);
    for (SetNode* n = set_first(&g.lookups); n != set_end(&g.lookups);) {
        SetNode* next = set_next(&g.lookups, n);
        auto* r = static_cast<Lookup*>(map_pair_of(n)->value);
        // Lookups waiting for a cached answer were not sent and have no meaningful last_send. The
        // shared timer makes the first wait up to almost two periods: with a period of 1000 ms, a
        // lookup sent at 300 is too young at tick 1000 (age 700) and is repeated at 2000. Later
        // repeats follow about one period apart, and the tick after the fifth send ends it.
        if (r->from_cache == 0 && age_of(r->last_send) >= period) {
            if (r->sends < kMaxSends)
                send_lookup(r);
            else
                complete(r, ASYN_STATUS_TIMEOUT, 0, 0);
        }
        n = next;
    }
    return 0;
}

int32_t on_purge_tick(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    // With 199 entries nothing is removed, even if all are expired. From 200 on the expired ones
    // go, while fresh ones stay, so the cache can remain above the limit.
    if (status == ASYN_STATUS_TIMEOUT && set_size(&g.cache) >= kPurgeAt)
        cache_clear(true);
    return 0;
}

// ---- Attachment ----------------------------------------------------------------------------------

int32_t on_keep_attached_tick(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT || !g.node.attached)
        return 0;
    // After an attach without heartbeats the ticks at 45, 90 and 135 s raise the count to 2, 3 and
    // 4 and send; the one at 180 s reaches 5 and detaches. A heartbeat sets the count to 0, so
    // five more ticks are needed: 180 to 225 s, depending on where between two ticks it arrived.
    if (++g.node.count < kDropAtCount)
        send_keep_attached();
    else
        detach();
    return 0;
}

// An id travels as a u32 length and its bytes. Any length but PEER_ID_SIZE marks the reader as
// failed, and the result also reflects failures of earlier reads.
bool read_id(FieldReader* r, uint8_t* out)
{
    if (r->u32() != PEER_ID_SIZE)
        r->fail(INVALID_ARGUMENT);
    r->bytes(out, PEER_ID_SIZE);
    return r->ok();
}

}  // namespace

// ---- Module --------------------------------------------------------------------------------------

int32_t ptl_sn_start()
{
    // All state is overwritten, timers and slabs included, so a running module must be stopped
    // before it is started again.
    g = SuperNodes{};
    int32_t rc = slab_create(sizeof(Lookup), kLookupPool, &g.lookups_slab);
    if (rc == 0)
        rc = slab_create(sizeof(CacheEntry), kCachePool, &g.cache_slab);
    if (rc == 0) {
        map_init(&g.lookups, compare_lookups);
        map_init(&g.cache, compare_entries);
        g.running = true;
        rc = asyn_start_timer(on_retry_tick, ASYN_REPEAT_FOREVER, static_cast<uint32_t>(cfg().lookup_retry_ms), 0, 0,
                              &g.retry_timer);
    }
    if (rc == 0)
        rc = asyn_start_timer(on_purge_tick, ASYN_REPEAT_FOREVER, static_cast<uint32_t>(cfg().cache_ms), 0, 0,
                              &g.purge_timer);
    // ptl_sn_stop copes with a partial start: it skips timers that are 0, slabs that are null, and
    // the maps if they were not initialised.
    if (rc != 0)
        ptl_sn_stop();
    return rc;
}

void ptl_sn_stop()
{
    if (g.node.timer != 0)
        asyn_cancel_timer(g.node.timer);
    // Unlike detach(), stopping sends the NAT server no command.
    g.node = Attachment{};
    for (uint32_t* timer : {&g.retry_timer, &g.purge_timer}) {
        if (*timer != 0)
            asyn_cancel_timer(*timer);
        *timer = 0;
    }
    if (g.running) {
        // Each waiting caller hears ASYN_STATUS_CANCELLED. This and the cache clearing must
        // precede slab_destroy, as the objects live in the slabs.
        while (set_size(&g.lookups) != 0)
            complete(static_cast<Lookup*>(map_pair_of(set_first(&g.lookups))->value), ASYN_STATUS_CANCELLED, 0, 0);
        cache_clear(false);
    }
    g.running = false;
    for (Slab** slab : {&g.lookups_slab, &g.cache_slab}) {
        if (*slab != nullptr)
            slab_destroy(*slab);
        *slab = nullptr;
    }
}

// ---- Commands in -----------------------------------------------------------------------------------

bool ptl_sn_read_lookup_answer(uint32_t version, const uint8_t* body, uint32_t length, PtlSnMessage* out)
{
    *out = PtlSnMessage{};
    // Layout: u8 result, u32, an id, 4 address bytes, u16 port, then the looked-up id. With
    // 16-byte ids that is 1 + 4 + 20 + 4 + 2 + 20 = 51 bytes. The u32 and the first id are read
    // just to move past them.
    FieldReader r(body, length);
    out->found = r.u8() == kFound;
    r.u32();
    uint8_t some_id[PEER_ID_SIZE];
    read_id(&r, some_id);
    r.bytes(&out->address, 4);
    out->port = r.u16();
    // The final read_id also reports failures of the reads above. When false is returned, *out may
    // be partly filled and must not be used.
    if (version < kLookedUpIdFrom || !read_id(&r, out->peer_id))
        return false;
    if (!out->found) {
        out->address = 0;
        out->port = 0;
    }
    // The number of bytes consumed, which is less than length if more bytes follow.
    out->size = length - r.left();
    return true;
}

bool ptl_sn_read_attach(const uint8_t* body, uint32_t length, PtlSnMessage* out)
{
    *out = PtlSnMessage{};
    FieldReader r(body, length);
    out->found = r.u8() == kFound;
    r.u16();
    uint32_t flag = r.u32();
    // The flag must be nonzero before the id is read. The whole body is 1 + 2 + 4 + 20 + 4 + 2 =
    // 33 bytes with 16-byte ids.
    if (!r.ok() || !out->found || flag == 0 || !read_id(&r, out->peer_id))
        return false;
    r.bytes(&out->address, 4);
    out->port = r.u16();
    out->size = length - r.left();
    // A zero address is refused: nothing could be sent there, and the sender check in
    // ptl_from_super_node rejects address 0.
    return r.ok() && out->address != 0;
}

bool ptl_sn_read_heartbeat(const uint8_t* body, uint32_t length, PtlSnMessage* out)
{
    *out = PtlSnMessage{};
    FieldReader r(body, length);
    if (!read_id(&r, out->peer_id))
        return false;
    out->size = length - r.left();
    return true;
}

void ptl_sn_on_lookup_answer(uint32_t version, const uint8_t* body, uint32_t length)
{
    PtlSnMessage m{};
    // Without the looked-up id an answer cannot be matched to a lookup.
    if (!ptl_sn_read_lookup_answer(version, body, length, &m)) {
        KV_TRACE(TRACE_PEER, "lookup answer of version %u not read", version);
        return;
    }
    const uint8_t* looked_up = m.peer_id;
    uint32_t address = m.address;
    uint16_t port = m.port;
    int32_t status = m.found ? 0 : PTL_NO_SUPER_NODE;
    // Stored before the callbacks run, so a callback that looks up the same peer again can be
    // served from the cache.
    if (status == 0)
        cache_store(looked_up, address, port);
    // Every lookup of that peer ends with the answer (they may differ in their user data).
    bool any = false;
    for (SetNode* n = set_first(&g.lookups); n != set_end(&g.lookups);) {
        SetNode* next = set_next(&g.lookups, n);
        auto* q = static_cast<Lookup*>(map_pair_of(n)->value);
        // A lookup with a scheduled cached answer is left to its own timer, which will read the
        // entry just refreshed.
        if (std::memcmp(q->peer_id, looked_up, PEER_ID_SIZE) == 0 && q->from_cache == 0) {
            any = true;
            complete(q, status, status == 0 ? address : 0, status == 0 ? port : 0);
        }
        n = next;
    }
    if (!any)
        KV_TRACE(TRACE_PEER, "lookup answer matches no lookup");
}

void ptl_sn_on_attach(const uint8_t* body, uint32_t length)
{
    PtlSnMessage m{};
    // While attached, a further attach command is ignored; the current node has to be dropped
    // first.
    if (g.node.attached || !ptl_sn_read_attach(body, length, &m))
        return;
    Attachment node{};
    std::memcpy(node.peer_id, m.peer_id, PEER_ID_SIZE);
    node.address = m.address;
    node.port = m.port;
    node.attached = true;
    node.count = 1;
    // The node is prepared in a local copy and published only once its timer runs. Otherwise a
    // failed timer would leave an attachment that no tick could ever drop.
    if (asyn_start_timer(on_keep_attached_tick, ASYN_REPEAT_FOREVER, kKeepAttachedMs, 0, 0, &node.timer) != 0)
        return;
    g.node = node;
    KV_TRACE(TRACE_PEER, "attached to a super node, port %u", node.port);
    // Must follow the assignment above, because the command is addressed from g.node.
    send_keep_attached();
}

void ptl_sn_on_heartbeat(const uint8_t* body, uint32_t length)
{
    PtlSnMessage m{};
    if (g.node.attached && ptl_sn_read_heartbeat(body, length, &m) &&
        std::memcmp(m.peer_id, g.node.peer_id, PEER_ID_SIZE) == 0)
        g.node.count = 0;
}

void ptl_sn_on_detach()
{
    detach();
}

// ---- Calls -----------------------------------------------------------------------------------------

int32_t ptl_sn_lookup(const uint8_t* peer_id, PtlLookupCallback callback, void* user)
{
    if (peer_id == nullptr || callback == nullptr)
        return INVALID_ARGUMENT;
    if (!g.running || !ptl_udp_running())
        return INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = slab_alloc(g.lookups_slab, &mem);
    if (rc != 0)
        return rc;
    auto* r = static_cast<Lookup*>(mem);
    *r = Lookup{};
    std::memcpy(r->peer_id, peer_id, PEER_ID_SIZE);
    r->callback = callback;
    r->user = user;
    MapPair pair{reinterpret_cast<uintptr_t>(r), r};
    if ((rc = map_insert(&g.lookups, &pair)) != 0) {
        slab_free(g.lookups_slab, r);
        return rc;
    }
    if (cache_fresh(peer_id) != nullptr) {
        // Answered later, never inside the call.
        r->from_cache = 1;
        // A single timer with no delay carries the lookup as its handle. If it cannot be started,
        // the lookup goes to the NAT server as though nothing were cached.
        rc = asyn_start_timer(on_cached_answer, 1, 0, reinterpret_cast<uintptr_t>(r), 0, &r->immediate_id);
        if (rc == 0)
            return 0;
        r->from_cache = 0;
        r->immediate_id = 0;
    }
    send_lookup(r);
    return 0;
}

// Either pointer may be null. The address is in network order and the port in host order, as the
// sender check expects.
bool ptl_attached(uint32_t* address, uint16_t* port)
{
    if (address != nullptr)
        *address = g.node.address;
    if (port != nullptr)
        *port = g.node.port;
    return g.node.attached;
}
