// PeerResource: one peer of the peer network that has a download's content, as a source of the
// connect manager. Made from a peer hub's, a tracker's or a CDN's answer, or for a peer that
// connected to this device (PEER_SOURCE_INCOMING, discarded when its pipe fails).
//
// Resources come from a pool of 32 made at the P2P pipe module's start; the kind's destroy is
// registered there. Engine thread only.
#pragma once

#include "engine/net/resource.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PEER_RESOURCE_ID_SIZE = 16;
inline constexpr uint32_t PEER_RESOURCE_CONTENT_ID_SIZE = 20;

// Where a peer resource came from.
enum : uint8_t {
    PEER_SOURCE_TRACKER = 0,
    PEER_SOURCE_PEER_HUB = 1,
    PEER_SOURCE_CDN_NODE = 2,
    PEER_SOURCE_PARTNER_CDN = 3,
    PEER_SOURCE_INCOMING = 4,      // the peer connected to this device
    PEER_SOURCE_NONE = 5,          // what other resource kinds report
};

struct PeerResource {
    Resource head;                                   // kind RESOURCE_KIND_PEER
    uint8_t content_id[PEER_RESOURCE_CONTENT_ID_SIZE];  // the content (gcid) the peer has
    uint64_t file_size;
    uint32_t address;                                // IPv4, network order
    uint16_t tcp_port;                               // host order
    uint16_t udp_port;                               // host order
    char peer_id[PEER_RESOURCE_ID_SIZE + 1];         // the peer's id, terminated
    uint8_t capability;                              // the peer's capability byte
    uint8_t level;                                   // orders the connect manager's idle peers
    uint8_t source;                                  // PEER_SOURCE_*
};

// Module start and stop (part of the P2P pipe module's): the pool.
[[nodiscard]] int32_t peer_resource_module_init();
void peer_resource_module_uninit();
// The peer resource kind's operations (the engine's table of kinds, engine/net/engine_kinds.h,
// lists them).
extern const ResourceKindOps kPeerResourceOps;

// A new resource (failure limit 3); the allocation's error.
[[nodiscard]] int32_t peer_resource_create(PeerResource** out, const uint8_t* peer_id, const uint8_t* content_id,
                                           uint64_t file_size, uint8_t capability, uint32_t address,
                                           uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint8_t source);
// True when both are peer resources with equal content id, file size and peer id (the same
// peer for the same content).
bool peer_resource_compare(const Resource* a, const Resource* b);
// Capability, level, address and ports from source to destination: true when copied, false
// (nothing changed) when either is not a peer resource.
bool peer_resource_copy(Resource* destination, const Resource* source);
// -1 for another kind; else the resource goes back to the pool and *resource is cleared.
[[nodiscard]] int32_t peer_resource_destroy(Resource** resource);
// The connect manager's key of a peer: the ELF hash over the 16 id bytes, the 4 address bytes
// and the 2 bytes of the TCP port, the top bit cleared. -1 unless id_length is 16.
[[nodiscard]] int32_t peer_resource_hash(const uint8_t* peer_id, uint32_t id_length, uint32_t address, uint16_t tcp_port,
                           uint32_t* out);

// Reads of any resource: the capability byte (0 for other kinds), the level (0), the source
// (PEER_SOURCE_NONE for other kinds), and whether the peer takes plain TCP (capability bit 4).
uint8_t resource_get_peer_capability(const Resource* resource);
uint8_t resource_get_peer_level(const Resource* resource);
uint8_t resource_get_peer_source(const Resource* resource);
bool resource_is_tcp_direct_peer(const Resource* resource);
// The statistics' groups of a peer, by this device's address and the peer's capability bits 0
// and 2: (private, bit 0 clear) 0, (private, bit 0 set) 1, (private, bits 0 and 2 set) 2, which
// also counts in group 1, (public, bit 0 clear) 3, (public, bit 0 set) 4. The groups go to out
// (room for 2); their number is returned.
inline constexpr uint32_t PEER_GROUPS = 5;
uint32_t peer_groups(uint8_t capability, bool private_address, uint32_t* out);

// The resource as a peer resource, or null for another kind.
PeerResource* peer_resource_of(Resource* resource);
const PeerResource* peer_resource_of(const Resource* resource);
