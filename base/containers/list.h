// List: a doubly linked list of data pointers. The list's own end node is its sentinel: an empty
// list's links point at it, the first node's prev and the last node's next are it. The list
// does not own its data. Nodes come from the list-node slab of the side the list was made on
// (list_init: engine side, ui_list_init: user-interface side).
//
// Walk: for (ListNode* n = list_first(l); n != list_end(l); n = n->next) ...
#pragma once

#include "base/containers/containers_status.h"
#include "base/memory/pool.h"

#include <cstdint>

struct ListNode {
    void* data;
    ListNode* prev;
    ListNode* next;
};

struct List {
    ListNode end;     // sentinel and end marker: end.next = first node, end.prev = last node
    uint32_t count;   // element count
    MemSide* side;    // where the nodes come from
};

// Node slabs: 2048 nodes on the engine side, 4096 on the UI side. Nothing when the slab exists
// (init) or is absent (uninit).
[[nodiscard]] int32_t list_pool_init();
int32_t list_pool_uninit();
[[nodiscard]] int32_t ui_list_pool_init();
int32_t ui_list_pool_uninit();

// An empty list whose nodes come from the engine side (list_init) or the UI side.
void list_init(List* list);
void ui_list_init(List* list);
void list_init_on(List* list, MemSide* side);

// Element count; 0 for a null list.
uint32_t list_size(const List* list);
inline ListNode* list_first(List* list) { return list->end.next; }
inline ListNode* list_last(List* list) { return list->end.prev; }
inline ListNode* list_end(List* list) { return &list->end; }

// Links a new node holding data in front of before (list_end(list) appends); OUT_OF_MEMORY when no
// node can be taken (the data is then not in the list).
[[nodiscard]] int32_t list_insert(List* list, void* data, ListNode* before);
[[nodiscard]] int32_t list_push_back(List* list, void* data);
// Unlinks and frees the node (not its data); INVALID_ITERATOR for the end marker.
int32_t list_erase(List* list, ListNode* node);
// Removes the first node and hands out its data; null and 0 on an empty list.
void list_pop_front(List* list, void** out);
// Frees every node; the data are untouched.
void list_clear(List* list);
// Exchanges the contents of two lists.
void list_swap(List* a, List* b);
// Moves every node of b to the end of a, leaving b empty. INVALID_ARGUMENT when the lists' nodes
// come from different sides.
[[nodiscard]] int32_t list_splice(List* a, List* b);
