// Map: a Set of MapPair records ordered by key (see set.h). Keys and values are pointer-sized
// words. On the engine side the calls that compare keys (insert, find, find node, and the search
// of erase by key) hold the one engine-side map lock, made by map_pool_init; the UI-side maps
// take no lock. Walk with set_first / set_next and read the pair with map_pair_of.
#pragma once

#include "base/containers/set.h"

#include <cstdint>

using Map = Set;

struct MapPair {
    uintptr_t key;
    void* value;
};

inline MapPair* map_pair_of(SetNode* node) { return static_cast<MapPair*>(node->data); }

// Pair slabs: 1024 pairs on the engine side (which also creates the map lock), 2048 on the UI
// side.
[[nodiscard]] int32_t map_pool_init();
int32_t map_pool_uninit();
[[nodiscard]] int32_t ui_map_pool_init();
int32_t ui_map_pool_uninit();

void map_init(Map* map, MapKeyCompare key_compare);
void ui_map_init(Map* map, MapKeyCompare key_compare);
void map_init_on(Map* map, MapKeyCompare key_compare, MemSide* side);

// Copies the caller's pair into a pair of the map's own and inserts it; MAP_DUPLICATE_KEY when the
// key is present (the present value stays), OUT_OF_MEMORY when no pair or node can be taken.
[[nodiscard]] int32_t map_insert(Map* map, const MapPair* pair);
// The value under key, or null when absent.
void map_find(Map* map, uintptr_t key, void** out);
// The node holding key's pair, else the end marker.
void map_find_node(Map* map, uintptr_t key, SetNode** out);
// Erases the node and frees its pair; INVALID_ITERATOR for the end marker.
int32_t map_erase(Map* map, SetNode* node);
// MAP_KEY_NOT_FOUND when the key is absent.
int32_t map_erase_key(Map* map, uintptr_t key);
// Frees every pair and node.
void map_clear(Map* map);
// The map's key compare on two pairs' keys: -1, 0 or 1.
[[nodiscard]] int32_t map_compare_keys(const Map* map, const MapPair* a, const MapPair* b);
// Key compare for integer keys (and pointer keys by address).
[[nodiscard]] int32_t map_compare_words(uintptr_t a, uintptr_t b);
