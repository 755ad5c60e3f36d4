/*
 * Keeps data pointers in circular doubly linked lists, where the header's end node closes the
 * ring, so linking and unlinking need no special case at either end. A list must be initialised
 * first, because its header links to itself and its side decides where nodes are allocated and
 * freed. Append goes through list_insert and pop through list_erase; clear, swap and splice handle
 * the nodes directly and then repair the headers.
 */
#include "base/containers/list.h"

#include "base/containers/node_slabs.h"

#include <utility>

static_assert(alignof(ListNode) <= POOL_BACK_WORD && sizeof(ListNode) >= sizeof(void*),
              "list nodes come from 8-aligned pool blocks and slab objects");

namespace {

constexpr uint32_t kEngineNodes = 2048;
constexpr uint32_t kUiNodes = 4096;

void make_empty(List* list)
{
    list->end.data = nullptr;
    list->end.next = &list->end;
    list->end.prev = &list->end;
    list->count = 0;
}

// After a move of nodes between headers: the end nodes point at their own header.
void fix_ends(List* list)
{
    // An empty list's links still point at the other header after the exchange, so they are reset,
    // not followed.
    if (list->count == 0) {
        make_empty(list);
        return;
    }
    list->end.next->prev = &list->end;
    list->end.prev->next = &list->end;
}

}  // namespace

int32_t list_pool_init()
{
    MemSide* side = mem_engine_side();
    return node_slab_init(side, &side->list_slab, sizeof(ListNode), kEngineNodes);
}

int32_t list_pool_uninit()
{
    MemSide* side = mem_engine_side();
    return node_slab_uninit(side, &side->list_slab);
}

int32_t ui_list_pool_init()
{
    MemSide* side = mem_ui_side();
    return node_slab_init(side, &side->list_slab, sizeof(ListNode), kUiNodes);
}

int32_t ui_list_pool_uninit()
{
    MemSide* side = mem_ui_side();
    return node_slab_uninit(side, &side->list_slab);
}

void list_init_on(List* list, MemSide* side)
{
    make_empty(list);
    list->side = side;
}

void list_init(List* list)
{
    list_init_on(list, mem_engine_side());
}

void ui_list_init(List* list)
{
    list_init_on(list, mem_ui_side());
}

uint32_t list_size(const List* list)
{
    return list == nullptr ? 0 : list->count;
}

int32_t list_insert(List* list, void* data, ListNode* before)
{
    void* block = nullptr;
    int32_t rc = slab_or_pool_alloc(list->side, list->side->list_slab, sizeof(ListNode), &block);
    if (rc != 0)
        return rc;
    auto* node = static_cast<ListNode*>(block);
    node->data = data;
    // On an empty list before and before->prev are both the end node, so these links make node
    // first and last.
    node->next = before;
    node->prev = before->prev;
    before->prev->next = node;
    before->prev = node;
    ++list->count;
    return 0;
}

int32_t list_push_back(List* list, void* data)
{
    return list_insert(list, data, &list->end);
}

int32_t list_erase(List* list, ListNode* node)
{
    if (node == &list->end)
        return INVALID_ITERATOR;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    --list->count;
    return slab_or_pool_free(list->side, list->side->list_slab, node);
}

void list_pop_front(List* list, void** out)
{
    *out = nullptr;
    if (list->count == 0)
        return;
    ListNode* first = list->end.next;
    *out = first->data;
    list_erase(list, first);
}

void list_clear(List* list)
{
    ListNode* node = list->end.next;
    while (node != &list->end) {
        // Read first, since the node may not be touched after the free.
        ListNode* next = node->next;
        slab_or_pool_free(list->side, list->side->list_slab, node);
        node = next;
    }
    make_empty(list);
}

void list_swap(List* a, List* b)
{
    std::swap(a->end.next, b->end.next);
    std::swap(a->end.prev, b->end.prev);
    std::swap(a->count, b->count);
    // The side travels with the nodes, so they are later freed to where they were allocated.
    std::swap(a->side, b->side);
    fix_ends(a);
    fix_ends(b);
}

int32_t list_splice(List* a, List* b)
{
    if (b->count == 0)
        return 0;
    // A list frees all its nodes through one side, so mixing is refused. An empty b has already
    // returned 0, whatever its side.
    if (a->side != b->side)
        return INVALID_ARGUMENT;
    ListNode* first = b->end.next;
    ListNode* last = b->end.prev;
    // Only the two seams are relinked, whatever the lengths: counts of 2 and 3 become 5 and 0.
    first->prev = a->end.prev;
    a->end.prev->next = first;
    last->next = &a->end;
    a->end.prev = last;
    a->count += b->count;
    make_empty(b);
    return 0;
}
