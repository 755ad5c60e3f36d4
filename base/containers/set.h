// Set: an ordered set of data pointers in a red-black tree, ordered by the caller's compare.
// Map: a Set whose data are MapPair records ordered by key. Neither owns the data it points to.
//
// The set's header node is the tree's nil node and its end marker: every missing child points
// at it, its parent is the root, its left the leftmost and its right the rightmost node. Nodes
// come from the set-node slab of the side the set was made on (set_init / map_init: engine
// side; ui_set_init / ui_map_init: user-interface side).
//
// Walk: for (SetNode* n = set_first(s); n != set_end(s); n = set_next(s, n)) ...
#pragma once

#include "base/containers/containers_status.h"
#include "base/memory/pool.h"

#include <cstdint>

constexpr int32_t SET_BLACK = 0;
constexpr int32_t SET_RED = 1;

struct SetNode {
    void* data;
    SetNode* left;
    SetNode* parent;
    SetNode* right;
    int32_t colour;  // SET_RED or SET_BLACK
};

// Compare functions return -1, 0 or 1: (new or sought element, element in the tree).
using SetCompare = int32_t (*)(const void* a, const void* b);
using MapKeyCompare = int32_t (*)(uintptr_t a, uintptr_t b);

struct Set {
    uint32_t count;            // element count
    SetCompare compare;        // element compare (sets)
    SetNode head;              // nil node and end marker
    MapKeyCompare key_compare; // key compare (maps)
    MemSide* side;             // where the nodes come from
};

// Node slabs: 2048 set nodes on the engine side, 4096 on the UI side.
[[nodiscard]] int32_t set_pool_init();
int32_t set_pool_uninit();
[[nodiscard]] int32_t ui_set_pool_init();
int32_t ui_set_pool_uninit();

void set_init(Set* set, SetCompare compare);
void ui_set_init(Set* set, SetCompare compare);
void set_init_on(Set* set, SetCompare compare, MemSide* side);

inline uint32_t set_size(const Set* set) { return set->count; }
inline SetNode* set_end(Set* set) { return &set->head; }
inline SetNode* set_first(Set* set) { return set->head.left; }
inline SetNode* set_last(Set* set) { return set->head.right; }

// MAP_DUPLICATE_KEY when an equal element is present (nothing is allocated), OUT_OF_MEMORY when no
// node can be taken.
[[nodiscard]] int32_t set_insert(Set* set, void* data);
// The node whose data compares equal to key, else the end marker.
void set_find_node(Set* set, const void* key, SetNode** out);
// The equal element's data, or null.
void set_find(Set* set, const void* key, void** out);
// In-order successor and predecessor; the end marker when there is none. set_prev of the end
// marker is the last node.
SetNode* set_next(Set* set, SetNode* node);
SetNode* set_prev(Set* set, SetNode* node);
// Removes a node from the tree and rebalances without freeing it.
void set_unlink(Set* set, SetNode* node);
// Unlinks and frees a node; INVALID_ITERATOR for the end marker.
int32_t set_erase(Set* set, SetNode* node);
// Erases the element equal to key; MAP_KEY_NOT_FOUND when there is none.
int32_t set_erase_key(Set* set, const void* key);
// Frees every node; the data are untouched.
void set_clear(Set* set);

// The rebalancing steps, shared by sets and maps of both sides.
void rbtree_rotate_left(Set* set, SetNode* x);
void rbtree_rotate_right(Set* set, SetNode* x);
void rbtree_insert_fixup(Set* set, SetNode* z);
// x: the node that took the removed node's place (may be the nil node); x_parent: its parent.
void rbtree_erase_fixup(Set* set, SetNode* x, SetNode* x_parent);

// Compares two elements with the set's compare (or a map's key compare); -1, 0 or 1.
[[nodiscard]] int32_t set_compare_elements(const Set* set, const void* a, const void* b);
// Compare for sets keyed by the pointer value itself.
[[nodiscard]] int32_t set_compare_pointers(const void* a, const void* b);
