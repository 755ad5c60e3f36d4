// The resource range map: which resource supplied which ranges that are not settled yet. A data
// manager records every stored range under its supplier, and when a check block fails asks the
// map who supplied it (the correct manager then charges them). Runs on the engine thread.
#pragma once

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "engine/net/resource.h"
#include "engine/range.h"

// Ordered map from a Resource pointer to a RangeList (a record of the range module's list pool).
struct ResourceRangeMap {
    Map entries;
};

void resource_range_map_init(ResourceRangeMap* map);
// Removes every entry.
void resource_range_map_clear(ResourceRangeMap* map);
// The range joins the resource's list (an entry is made on first use); OUT_OF_MEMORY when the
// entry or a list node cannot be had.
[[nodiscard]] int32_t resource_range_map_add(ResourceRangeMap* map, Resource* resource,
                                             const Range* range);
// out (cleared first) receives every resource whose list overlaps the range, in map order;
// OUT_OF_MEMORY when a list node cannot be had (out holds the suppliers found before).
[[nodiscard]] int32_t resource_range_map_suppliers(ResourceRangeMap* map, const Range* range,
                                                   List* out);
// True when the resource's list holds the whole range.
bool resource_range_map_covers(ResourceRangeMap* map, Resource* resource, const Range* range);
// The resource's ranges are added to the list; OUT_OF_MEMORY when a node is refused.
[[nodiscard]] int32_t resource_range_map_copy(ResourceRangeMap* map, Resource* resource,
                                              RangeList* out);
// Drops the resource's entry.
void resource_range_map_remove_resource(ResourceRangeMap* map, Resource* resource);
// The range leaves every entry but the kept resource's (null: every entry); entries left empty
// are removed. OUT_OF_MEMORY when an entry could not give it up (a split refused: that entry
// keeps it; the others still lose it).
[[nodiscard]] int32_t resource_range_map_remove_range(ResourceRangeMap* map, const Range* range,
                                                      Resource* kept);
