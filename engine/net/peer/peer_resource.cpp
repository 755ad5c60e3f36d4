/*
 * Builds, compares, copies, hashes and frees the records of peers as download sources, all taken
 * from one slab pool held in g_slab. The module init must succeed before a resource can be
 * created, and resources return to that same pool, so they must be destroyed before the uninit.
 * Functions that take a generic Resource go through peer_resource_of, which checks the kind, so
 * another kind gives a neutral answer instead of a misread record.
 */
#include "engine/net/peer/peer_resource.h"

#include "base/memory/slab.h"
#include "base/status.h"
#include "engine/net/peer/ptl.h"

#include <cstring>

namespace {

constexpr uint32_t kPool = 32;

Slab* g_slab = nullptr;

// The address passed on is that of the local parameter, so only this copy is cleared; the caller's
// own pointer keeps its old value.
void destroy(Resource* resource)
{
    (void)peer_resource_destroy(&resource);  // the kind's slot: always a peer resource
}

uint32_t level_of(const Resource* resource)
{
    return resource_get_peer_level(resource);
}

}  // namespace

const ResourceKindOps kPeerResourceOps = {
    destroy,   // destroy: back to the pool
    nullptr,   // serves_ranges: one pipe per peer; never more pipes on it
    nullptr,   // guess_file_name: peers tell no file name
    level_of,  // level: the peer's level byte
};

int32_t peer_resource_module_init()
{
    int32_t rc = slab_create(sizeof(PeerResource), kPool, &g_slab);
    // Leaves g_slab null after a failure, so a later create answers INVALID_ARGUMENT.
    if (rc != 0)
        peer_resource_module_uninit();
    return rc;
}

void peer_resource_module_uninit()
{
    if (g_slab != nullptr)
        slab_destroy(g_slab);
    // Cleared so that a second uninit does nothing.
    g_slab = nullptr;
}

int32_t peer_resource_create(PeerResource** out, const uint8_t* peer_id, const uint8_t* content_id, uint64_t file_size,
                             uint8_t capability, uint32_t address, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                             uint8_t source)
{
    *out = nullptr;
    if (g_slab == nullptr || peer_id == nullptr || content_id == nullptr)
        return INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = slab_alloc(g_slab, &mem);
    if (rc != 0)
        return rc;
    auto* r = static_cast<PeerResource*>(mem);
    // Must precede resource_init, which fills the head. The zeros also terminate peer_id, as only
    // 16 of its 17 bytes are copied below.
    std::memset(r, 0, sizeof *r);
    resource_init(&r->head, RESOURCE_KIND_PEER);
    std::memcpy(r->content_id, content_id, PEER_RESOURCE_CONTENT_ID_SIZE);
    r->file_size = file_size;
    r->address = address;
    r->tcp_port = tcp_port;
    r->udp_port = udp_port;
    std::memcpy(r->peer_id, peer_id, PEER_RESOURCE_ID_SIZE);
    r->capability = capability;
    r->level = level;
    r->source = source;
    *out = r;
    return 0;
}

PeerResource* peer_resource_of(Resource* resource)
{
    // The cast relies on head being the first member of PeerResource.
    return resource != nullptr && resource->kind == RESOURCE_KIND_PEER ? reinterpret_cast<PeerResource*>(resource)
                                                                       : nullptr;
}

const PeerResource* peer_resource_of(const Resource* resource)
{
    // Dropping const selects the other overload, so this does not call itself; nothing is written
    // through the pointer.
    return peer_resource_of(const_cast<Resource*>(resource));
}

bool peer_resource_compare(const Resource* a, const Resource* b)
{
    const PeerResource* x = peer_resource_of(a);
    const PeerResource* y = peer_resource_of(b);
    if (x == nullptr || y == nullptr)
        return false;
    return std::memcmp(x->content_id, y->content_id, PEER_RESOURCE_CONTENT_ID_SIZE) == 0 &&
           x->file_size == y->file_size && std::memcmp(x->peer_id, y->peer_id, PEER_RESOURCE_ID_SIZE) == 0;
}

bool peer_resource_copy(Resource* destination, const Resource* source)
{
    PeerResource* to = peer_resource_of(destination);
    const PeerResource* from = peer_resource_of(source);
    if (to == nullptr || from == nullptr)
        return false;
    // Content id, file size, peer id and source stay the destination's. Address and TCP port feed
    // peer_resource_hash, so a key computed before the copy may no longer match.
    to->capability = from->capability;
    to->level = from->level;
    to->address = from->address;
    to->tcp_port = from->tcp_port;
    to->udp_port = from->udp_port;
    return true;
}

int32_t peer_resource_destroy(Resource** resource)
{
    PeerResource* r = peer_resource_of(*resource);
    if (r == nullptr)
        return -1;
    slab_free(g_slab, r);
    *resource = nullptr;
    return 0;
}

int32_t peer_resource_hash(const uint8_t* peer_id, uint32_t id_length, uint32_t address, uint16_t tcp_port,
                           uint32_t* out)
{
    if (peer_id == nullptr || id_length != PEER_RESOURCE_ID_SIZE || out == nullptr)
        return -1;
    uint8_t bytes[PEER_RESOURCE_ID_SIZE + 6];
    std::memcpy(bytes, peer_id, PEER_RESOURCE_ID_SIZE);
    std::memcpy(bytes + PEER_RESOURCE_ID_SIZE, &address, 4);
    // Low byte first on any host: port 8080 (0x1F90) gives 0x90, then 0x1F.
    bytes[PEER_RESOURCE_ID_SIZE + 4] = static_cast<uint8_t>(tcp_port & 0xFF);
    bytes[PEER_RESOURCE_ID_SIZE + 5] = static_cast<uint8_t>(tcp_port >> 8);
    uint32_t h = 0;
    for (uint8_t b : bytes) {
        h = (h << 4) + b;
        // Folds the top four bits into bits 4 to 7 and clears them, so the next shift loses
        // nothing: 0xFFFFFFF1 becomes 0x0FFFFF01.
        uint32_t top = h & 0xF0000000u;
        if (top != 0) {
            h ^= top >> 24;
            h &= ~top;
        }
    }
    *out = h & 0x7FFFFFFFu;
    return 0;
}

uint8_t resource_get_peer_capability(const Resource* resource)
{
    const PeerResource* r = peer_resource_of(resource);
    return r != nullptr ? r->capability : 0;
}

uint8_t resource_get_peer_level(const Resource* resource)
{
    const PeerResource* r = peer_resource_of(resource);
    return r != nullptr ? r->level : 0;
}

uint8_t resource_get_peer_source(const Resource* resource)
{
    const PeerResource* r = peer_resource_of(resource);
    return r != nullptr ? r->source : static_cast<uint8_t>(PEER_SOURCE_NONE);
}

bool resource_is_tcp_direct_peer(const Resource* resource)
{
    // Another kind reads as capability 0, hence false.
    return (resource_get_peer_capability(resource) & PTL_CAP_PLAIN_TCP) != 0;
}

uint32_t peer_groups(uint8_t capability, bool private_address, uint32_t* out)
{
    bool behind_nat = (capability & PTL_CAP_BEHIND_NAT) != 0;
    if (!private_address) {
        out[0] = behind_nat ? 4 : 3;
        return 1;
    }
    // The same-NAT bit counts only together with the behind-NAT bit: on a private address,
    // capability 0x04 gives group 0, while 0x05 gives groups 1 and 2.
    if (!behind_nat) {
        out[0] = 0;
        return 1;
    }
    out[0] = 1;
    if ((capability & PTL_CAP_SAME_NAT) == 0)
        return 1;
    out[1] = 2;
    return 2;
}
