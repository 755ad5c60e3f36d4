/*
 * Records which resource supplied which ranges, in an ordered map whose key is the resource's
 * address and whose value is a range list. The map holds bare pointers to list records, so this
 * code owns them: the first add for a resource makes its list, and dropping an entry frees the
 * list before the entry goes. The queries and removals walk all entries or look one up by address,
 * then leave the unit arithmetic to the range functions.
 */
#include "engine/resource_range_map.h"

namespace {

RangeList* list_of(SetNode* node)
{
    return static_cast<RangeList*>(map_pair_of(node)->value);
}

Resource* resource_of(SetNode* node)
{
    return reinterpret_cast<Resource*>(map_pair_of(node)->key);
}

// Entries match by address alone, so an entry that outlives its resource would be found again by a
// later resource allocated at the same address.
uintptr_t key_of(const Resource* resource)
{
    return reinterpret_cast<uintptr_t>(resource);
}

RangeList* find_list(ResourceRangeMap* map, const Resource* resource)
{
    void* value = nullptr;
    map_find(&map->entries, key_of(resource), &value);
    return static_cast<RangeList*>(value);
}

// Frees the entry's list and the entry; answers the entry after it.
SetNode* drop_entry(ResourceRangeMap* map, SetNode* node)
{
    // The successor is fetched first because the node cannot be followed once it is erased.
    SetNode* next = set_next(&map->entries, node);
    range_list_free(list_of(node));
    map_erase(&map->entries, node);
    return next;
}

}  // namespace

void resource_range_map_init(ResourceRangeMap* map)
{
    map_init(&map->entries, map_compare_words);
}

void resource_range_map_clear(ResourceRangeMap* map)
{
    SetNode* node = set_first(&map->entries);
    while (node != set_end(&map->entries))
        node = drop_entry(map, node);
}

int32_t resource_range_map_add(ResourceRangeMap* map, Resource* resource, const Range* range)
{
    if (resource == nullptr || range == nullptr || range->count == 0)
        return 0;
    RangeList* list = find_list(map, resource);
    if (list == nullptr) {
        int32_t rc = range_list_new(&list);
        if (rc != 0)
            return rc;
        MapPair pair{key_of(resource), list};
        rc = map_insert(&map->entries, &pair);
        // The map did not take the list, so nothing else would free it.
        if (rc != 0) {
            range_list_free(list);
            return rc;
        }
    }
    // If this add is refused, a new entry stays with an empty list, which overlaps no range and is
    // found again by the next add.
    return range_list_add(list, range, nullptr, nullptr);
}

int32_t resource_range_map_suppliers(ResourceRangeMap* map, const Range* range, List* out)
{
    list_clear(out);
    for (SetNode* n = set_first(&map->entries); n != set_end(&map->entries); n = set_next(&map->entries, n)) {
        if (range_list_overlaps(list_of(n), range) == 1) {
            int32_t rc = list_push_back(out, resource_of(n));
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

bool resource_range_map_covers(ResourceRangeMap* map, Resource* resource, const Range* range)
{
    return range_list_contains(find_list(map, resource), range);
}

int32_t resource_range_map_copy(ResourceRangeMap* map, Resource* resource, RangeList* out)
{
    return range_list_add_list(out, find_list(map, resource));
}

void resource_range_map_remove_resource(ResourceRangeMap* map, Resource* resource)
{
    SetNode* node = nullptr;
    map_find_node(&map->entries, key_of(resource), &node);
    if (node != set_end(&map->entries))
        drop_entry(map, node);
}

// A refusal does not stop the walk: the first error is remembered and the remaining entries still
// lose the range.
int32_t resource_range_map_remove_range(ResourceRangeMap* map, const Range* range, Resource* kept)
{
    int32_t rc = 0;
    SetNode* node = set_first(&map->entries);
    while (node != set_end(&map->entries)) {
        if (resource_of(node) == kept) {
            node = set_next(&map->entries, node);
            continue;
        }
        RangeList* list = list_of(node);
        int32_t deleted = range_list_delete(list, range, nullptr, nullptr);
        if (rc == 0)
            rc = deleted;
        // An entry {10, 5} losing {8, 10} ends with no nodes and is dropped, while losing {12, 1}
        // leaves {10, 2} and {13, 2} and stays. A refused split leaves the list non-empty, so that
        // entry stays too.
        node = list->count == 0 ? drop_entry(map, node) : set_next(&map->entries, node);
    }
    return rc;
}
