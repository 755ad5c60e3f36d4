/*
 * Turns the ordered set into a key-value map by storing in each tree node a pointer to a MapPair
 * that the map allocated itself. Inserting takes a pair and then a node; erasing and clearing give
 * back both, so elements must leave through the map calls or their pairs stay allocated. Lookups
 * wrap the key in a temporary pair and run the set's search.
 */
#include "base/containers/map.h"

#include "base/containers/node_slabs.h"

static_assert(alignof(MapPair) <= POOL_BACK_WORD && sizeof(MapPair) >= sizeof(void*),
              "map pairs come from 8-aligned pool blocks and slab objects");

namespace {

constexpr uint32_t kEnginePairs = 1024;
constexpr uint32_t kUiPairs = 2048;

// Holds the side's map lock (when it has one) for the life of a key search.
struct MapLockGuard {
    VzLock* lock;
    explicit MapLockGuard(const Map* map) : lock(map->side->map_lock)
    {
        if (lock != nullptr)
            vz_lock(lock);
    }
    ~MapLockGuard()
    {
        if (lock != nullptr)
            vz_unlock(lock);
    }
    MapLockGuard(const MapLockGuard&) = delete;
    MapLockGuard& operator=(const MapLockGuard&) = delete;
};

int32_t free_pair(Map* map, MapPair* pair)
{
    return slab_or_pool_free(map->side, map->side->map_slab, pair);
}

}  // namespace

int32_t map_pool_init()
{
    MemSide* side = mem_engine_side();
    int32_t rc = node_slab_init(side, &side->map_slab, sizeof(MapPair), kEnginePairs);
    // Made only after the slab succeeded and only when absent, so a repeated call doesn't
    // initialise a lock already in use.
    if (rc == 0 && side->map_lock == nullptr) {
        vz_init_lock(&side->map_lock_storage);
        side->map_lock = &side->map_lock_storage;
    }
    return rc;
}

int32_t map_pool_uninit()
{
    MemSide* side = mem_engine_side();
    if (side->map_lock != nullptr) {
        vz_uninit_lock(side->map_lock);
        side->map_lock = nullptr;
    }
    return node_slab_uninit(side, &side->map_slab);
}

int32_t ui_map_pool_init()
{
    MemSide* side = mem_ui_side();
    return node_slab_init(side, &side->map_slab, sizeof(MapPair), kUiPairs);
}

int32_t ui_map_pool_uninit()
{
    MemSide* side = mem_ui_side();
    return node_slab_uninit(side, &side->map_slab);
}

void map_init_on(Map* map, MapKeyCompare key_compare, MemSide* side)
{
    set_init_on(map, nullptr, side);
    // Must follow set_init_on, which clears key_compare; a non-null key_compare is what makes the
    // set compare keys.
    map->key_compare = key_compare;
}

void map_init(Map* map, MapKeyCompare key_compare)
{
    map_init_on(map, key_compare, mem_engine_side());
}

void ui_map_init(Map* map, MapKeyCompare key_compare)
{
    map_init_on(map, key_compare, mem_ui_side());
}

int32_t map_compare_keys(const Map* map, const MapPair* a, const MapPair* b)
{
    int32_t c = map->key_compare(a->key, b->key);
    return (c > 0) - (c < 0);
}

int32_t map_compare_words(uintptr_t a, uintptr_t b)
{
    return (a > b) - (a < b);
}

int32_t map_insert(Map* map, const MapPair* pair)
{
    MapLockGuard guard(map);
    void* block = nullptr;
    // The pair is taken before the key is searched for, so even a duplicate key can end in an
    // allocation error.
    int32_t rc = slab_or_pool_alloc(map->side, map->side->map_slab, sizeof(MapPair), &block);
    if (rc != 0)
        return rc;
    auto* own = static_cast<MapPair*>(block);
    own->key = pair->key;
    own->value = pair->value;
    rc = set_insert(map, own);
    // The tree didn't take the pair. With key 7 present, inserting 7 again frees the new pair and
    // keeps the old value.
    if (rc != 0)
        free_pair(map, own);
    return rc;
}

void map_find_node(Map* map, uintptr_t key, SetNode** out)
{
    MapLockGuard guard(map);
    MapPair probe = {key, nullptr};
    set_find_node(map, &probe, out);
}

// A stored null value looks the same as an absent key here; map_find_node tells them apart.
void map_find(Map* map, uintptr_t key, void** out)
{
    SetNode* node = nullptr;
    map_find_node(map, key, &node);
    *out = node == set_end(map) ? nullptr : map_pair_of(node)->value;
}

int32_t map_erase(Map* map, SetNode* node)
{
    if (node == set_end(map))
        return INVALID_ITERATOR;
    // Read now, because set_erase frees the node that points to the pair.
    auto* pair = map_pair_of(node);
    int32_t rc = set_erase(map, node);
    free_pair(map, pair);
    return rc;
}

int32_t map_erase_key(Map* map, uintptr_t key)
{
    SetNode* node = nullptr;
    map_find_node(map, key, &node);
    if (node == set_end(map))
        return MAP_KEY_NOT_FOUND;
    return map_erase(map, node);
}

void map_clear(Map* map)
{
    // The walk follows node links only, so pairs can go first while the nodes stay until
    // set_clear.
    for (SetNode* n = set_first(map); n != set_end(map); n = set_next(map, n))
        free_pair(map, map_pair_of(n));
    set_clear(map);
}
