// The connect manager's peers: peer sources from the hubs and the trackers, CDN peers, the pipes
// of peers that connected to this device, and the peer figures of the statistics.
#include "base/device/random.h"
#include "base/net/local_address.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_private.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/peer/peer_resource.h"
#include "engine/net/peer/ptl.h"

#include <cstring>

namespace {

// A CDN-manager node's peer id and capability (bits 1, 3 and 4: it takes plain TCP).
const uint8_t kCdnNodeId[PEER_RESOURCE_ID_SIZE] = {'0', '0', '0', '0', '0', '0', '0', '0',
                                                   '0', '0', '0', '0', '0', '0', '0', '0'};
constexpr uint8_t kCdnNodeCapability = (1u << 1) | (1u << 3) | (1u << 4);
// A peer already being connected to makes a new connection of its wait before its next retry
// this long at most (seconds).
constexpr int32_t kIncomingRetrySpread = 8;

const ConnectManagerSettings& cfg()
{
    return *connect_manager_settings();
}

// Both switches must be on and the manager must not be limited to its origin. The three functions
// that add peers or pipes ask this at entry, so resources already filed are not touched when a
// setting changes.
bool peers_allowed(const ConnectManager* cm)
{
    return cfg().enable_peer_download != 0 && cfg().enable_p2p_download != 0 && cm->origin_only == 0;
}

// Whether the settings let the engine reach a peer with this capability.
bool method_enabled(uint8_t capability)
{
    switch (ptl_get_connect_method(capability)) {
    case PTL_METHOD_IMPOSSIBLE:
        return false;
    case PTL_METHOD_SAME_NAT:
        return cfg().enable_p2p_same_nat != 0;
    case PTL_METHOD_TCP:
        return cfg().enable_p2p_tcp != 0;
    case PTL_METHOD_RUDP:
        return cfg().enable_p2p_udt != 0;
    case PTL_METHOD_PUNCH:
        return cfg().enable_p2p_punch_hole != 0;
    case PTL_METHOD_UDP_BROKER:
        return cfg().enable_p2p_udp_broker != 0;
    case PTL_METHOD_TCP_BROKER:
        return cfg().enable_p2p_tcp_broker != 0;
    // A method without a switch of its own is allowed, so a newly added method is on until it gets
    // a case here.
    default:
        return true;
    }
}

// Hashes the same four inputs as connect_manager_add_peer_resource, which looks the key up before
// a resource exists. If the two differed, one peer could be filed twice.
uint32_t key_of(const PeerResource* r)
{
    uint32_t key = 0;
    (void)peer_resource_hash(reinterpret_cast<const uint8_t*>(r->peer_id), PEER_RESOURCE_ID_SIZE, r->address,
                             r->tcp_port, &key);
    return key;
}

// Into the idle list before the first peer of a lower level (after those of the same level).
int32_t insert_idle(List* idle, Resource* r)
{
    uint8_t level = resource_get_peer_level(r);
    // Relies on the list already being in descending order of level. With levels 5, 3, 3, 1 a new
    // 3 stops at the 1 and goes before it; a new 0 reaches the list end and is appended.
    ListNode* before = list_first(idle);
    while (before != list_end(idle) && resource_get_peer_level(static_cast<Resource*>(before->data)) >= level)
        before = before->next;
    return list_insert(idle, r, before);
}

// Files a new peer resource under its key in the side's list; on failure it is destroyed.
int32_t enter_peer(ConnectManager* cm, const CmSide& side, PeerResource* r, bool idle)
{
    uint32_t key = key_of(r);
    MapPair pair{key, r};
    // The key goes in before the list entry, so a failed list insertion has just the map entry to
    // take back. Without that, the map would keep pointing at the resource destroyed below.
    int32_t rc = map_insert(side.keys, &pair);
    if (rc == 0) {
        rc = idle ? insert_idle(side.idle, &r->head) : list_push_back(side.in_use, &r->head);
        if (rc != 0)
            map_erase_key(side.keys, key);
    }
    // The function owns r from the call on: after an error the caller must not touch it again.
    if (rc != 0) {
        Resource* gone = &r->head;
        (void)peer_resource_destroy(&gone);  // a peer resource: always freed
        return rc;
    }
    cm_resource_added(cm);
    return 0;
}

// The incoming peer check: a connected pipe to the same peer refuses the new one; a resource
// kept for the same peer gives its details to the new one and goes.
int32_t check_incoming(ConnectManager* cm, const CmSide& side, Resource* incoming)
{
    // A pipe to the same peer that has not yet reached PIPE_STATE_WAITING does not refuse the new
    // one; the walk goes on past it. This depends on the numeric order of the pipe states.
    for (List* pipes : {side.connecting, side.working}) {
        for (ListNode* n = list_first(pipes); n != list_end(pipes); n = n->next) {
            auto* pipe = static_cast<DataPipe*>(n->data);
            if (!peer_resource_compare(pipe->resource, incoming))
                continue;
            // The remainder is taken by 9, so the wait runs from 0 to 8 with both ends included; a
            // random 20 gives 2.
            if (pipe->state == PIPE_STATE_WAITING)
                pipe->resource->retry_wait = static_cast<uint32_t>(rand_next() % (kIncomingRetrySpread + 1));
            if (pipe->state >= PIPE_STATE_WAITING)
                return CONNECT_MANAGER_PEER_PIPE_EXISTS;
        }
    }
    for (List* list : {side.idle, side.slow, side.retry, side.failed}) {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            auto* old = static_cast<Resource*>(n->data);
            // A resource that still has a pipe must stay, since that pipe points to it.
            if (old->pipe_count != 0 || !peer_resource_compare(old, incoming))
                continue;
            (void)peer_resource_copy(incoming, old);  // both peer resources: the compare said so
            incoming->failure_limit = old->failure_limit;
            // The node is unlinked while the resource still exists. The return right after matters
            // too: the loop must not step on from an erased node. One match is enough, so further
            // matches would stay in their lists.
            list_erase(list, n);
            cm_destroy_resource(cm, side, old);
            return 0;
        }
    }
    return 0;
}

}  // namespace

void cm_count_peer(ConnectManager* cm, const Resource* resource, bool connected)
{
    ConnectManagerStats& s = cm->stats;
    uint32_t pair = connected ? 1 : 0;
    // A source not listed here is left out of the per-source figures but is still counted by
    // address group below.
    switch (resource_get_peer_source(resource)) {
    case PEER_SOURCE_CDN_NODE:
        ++(connected ? s.cdn_node_peers_connected : s.cdn_node_peers_added);
        break;
    case PEER_SOURCE_PARTNER_CDN:
        ++(connected ? s.partner_peers_connected : s.partner_peers_added);
        break;
    case PEER_SOURCE_PEER_HUB:
        ++(connected ? s.hub_peers_connected : s.hub_peers_added);
        break;
    case PEER_SOURCE_TRACKER:
        ++(connected ? s.other_peers_connected : s.other_peers_added);
        break;
    default:
        break;
    }
    // A peer can fall into up to two groups, and whether the local address is private has a part
    // in choosing them. Each group has two neighbouring counters, added at the even index and
    // connected at the odd one: group 2 connected is index 5.
    uint32_t groups[2];
    uint32_t n = peer_groups(resource_get_peer_capability(resource), vz_is_private_ip(vz_get_local_ip()) != 0, groups);
    for (uint32_t i = 0; i < n; ++i)
        ++s.peers_by_address[2 * groups[i] + pair];
}

int32_t connect_manager_add_peer_resource(ConnectManager* cm, int32_t file_index, const uint8_t* peer_id,
                                          const uint8_t* content_id, uint64_t file_size, uint32_t address,
                                          uint16_t tcp_port, uint16_t udp_port, uint8_t capability, uint8_t level,
                                          uint32_t source_kind)
{
    // Passed on before the manager is looked up, because the CDN function resolves file_index
    // itself.
    if (source_kind == CONNECT_SOURCE_PARTNER_CDN)
        return connect_manager_add_cdn_peer_resource(cm, file_index, peer_id, content_id, file_size, address,
                                                     tcp_port, udp_port, capability, level, source_kind);
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    uint32_t key = 0;
    if (content_id == nullptr || peer_resource_hash(peer_id, PEER_RESOURCE_ID_SIZE, address, tcp_port, &key) != 0)
        return INVALID_ARGUMENT;
    CmSide side = cm_peer_side(cm);
    // The key is checked before anything is allocated, and a known peer is reported as such even
    // when the settings or the limit would also keep it out.
    if (cm_key_known(side, key))
        return CONNECT_MANAGER_PEER_KNOWN;
    // Being barred by settings or by the resource limit is not an error: the caller gets 0
    // although nothing was added.
    if (!peers_allowed(cm) || !method_enabled(capability) || cm_resource_limit_reached(cm))
        return 0;
    PeerResource* r = nullptr;
    int32_t rc = peer_resource_create(&r, peer_id, content_id, file_size, capability, address, tcp_port, udp_port,
                                      level, static_cast<uint8_t>(source_kind));
    if (rc != 0)
        return rc;
    // Counted while r is certain to exist, as enter_peer destroys it on failure.
    cm_count_peer(cm, &r->head, false);
    return enter_peer(cm, side, r, true);
}

int32_t connect_manager_add_cdn_peer_resource(ConnectManager* cm, int32_t file_index, const uint8_t* peer_id,
                                              const uint8_t* content_id, uint64_t file_size, uint32_t address,
                                              uint16_t tcp_port, uint16_t udp_port, uint8_t capability,
                                              uint8_t level, uint32_t source_kind)
{
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr || content_id == nullptr || !peers_allowed(cm) || connect_manager_need_cdn_res(cm, -1) != 1)
        return 0;
    // CDN resources have no entry in the key map, so duplicates are found by address and TCP port.
    // The peer id could not tell them apart, as all CDN-manager nodes share one.
    for (ListNode* n = list_first(&cm->cdn_resources); n != list_end(&cm->cdn_resources); n = n->next) {
        const PeerResource* held = peer_resource_of(static_cast<const Resource*>(n->data));
        if (held != nullptr && held->address == address && held->tcp_port == tcp_port)
            return CONNECT_MANAGER_PEER_KNOWN;
    }
    // Replaced before the null check below, so a CDN-manager node may come without a peer id.
    if (source_kind == CONNECT_SOURCE_CDN_NODE) {
        peer_id = kCdnNodeId;
        capability = kCdnNodeCapability;
    }
    if (peer_id == nullptr)
        return 0;
    PeerResource* r = nullptr;
    int32_t rc = peer_resource_create(&r, peer_id, content_id, file_size, capability, address, tcp_port, udp_port,
                                      level, static_cast<uint8_t>(source_kind));
    if (rc != 0)
        return rc;
    cm_count_peer(cm, &r->head, false);
    rc = list_push_back(&cm->cdn_resources, &r->head);
    if (rc != 0) {
        Resource* gone = &r->head;
        (void)peer_resource_destroy(&gone);  // a peer resource: always freed
        return rc;
    }
    uint32_t held = list_size(&cm->cdn_resources);
    if (held > cm->stats.most_cdn_resources)
        cm->stats.most_cdn_resources = held;
    // The resource must be in the list before its pipe is opened. Other kinds are just held here.
    if (source_kind == CONNECT_SOURCE_PARTNER_CDN)
        cm_open_cdn_pipe(cm, &r->head);
    return 0;
}

// Adopts a pipe that the other side opened. On an error neither the pipe nor the new resource
// stays in the manager's lists or key map, and this function destroys neither of them.
int32_t connect_manager_add_passive_pipe(ConnectManager* cm, int32_t file_index, Resource* resource, DataPipe* pipe)
{
    if (cm == nullptr || resource == nullptr || pipe == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    if (!peers_allowed(cm) || cm_resource_limit_reached(cm))
        return CONNECT_MANAGER_PIPE_REFUSED;
    CmSide side = cm_peer_side(cm);
    // Must come before the key lookup, since it may destroy an older resource of the same peer.
    int32_t rc = check_incoming(cm, side, resource);
    if (rc != 0)
        return rc;
    PeerResource* r = peer_resource_of(resource);
    if (r == nullptr)
        return CONNECT_MANAGER_PIPE_REFUSED;
    // The new resource is known under its key from now on (a key the manager knows already
    // stays where it is).
    uint32_t key = key_of(r);
    MapPair pair{key, resource};
    // Remembers whether this call made the map entry, so that the undo below never erases a key
    // belonging to another resource.
    bool keyed = !cm_key_known(side, key);
    if (keyed && map_insert(side.keys, &pair) != 0)
        return CONNECT_MANAGER_PIPE_REFUSED;
    // If the first push fails, the second is not tried and there is nothing to remove; if the
    // second fails, the resource is taken out of in_use again.
    if ((rc = list_push_back(side.in_use, resource)) == 0 && (rc = list_push_back(side.working, pipe)) != 0)
        cm_remove(side.in_use, resource);
    if (rc != 0) {
        if (keyed)
            map_erase_key(side.keys, key);
        return rc;
    }
    // Pipe, resource and counters change only after both lists have accepted their entries, so the
    // error paths above have none of this to undo.
    data_pipe_set_interface(pipe, &cm->binding);
    pipe->resource = resource;
    pipe->owner = cm->owner;
    cm_resource_added(cm);
    ++cm->pipe_count;
    // A count above 0 keeps later incoming checks from replacing this resource.
    ++resource->pipe_count;
    KV_TRACE(TRACE_PEER, "incoming peer adopted: %u pipes", cm->pipe_count);
    return 0;
}
