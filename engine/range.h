// Download units and range lists.
//
// The engine measures a file in download units of range.data_unit_size bytes (16384 by
// default, read once at module start). Every set of positions (received, checked, needed,
// assigned to a pipe, offered by a source) is a RangeList: a sorted list of disjoint ranges of
// units that merges neighbours on insertion. Unit indexes are u32, byte positions u64.
//
// Invariant of a RangeList: nodes sorted by first unit, non-zero counts, no two nodes overlap or
// touch (a node never ends where the next begins), count = number of nodes. Units live in
// [0, 0xFFFFFFFF): an added range is clipped to end there, so the open range {0, 0xFFFFFFFF}
// (the whole file while its size is unknown) is the largest one.
//
// Nodes come from the module's node slab and RangeList records from its list slab; a dry slab
// (or a module not started) falls back to the engine-side page pool. Everything runs on the
// engine thread and takes no lock. Lists are embedded in their owners' records and must be
// cleared before the module's uninit.
//
// Hint and out-node arguments may be null. A hint is a node of the same list; a hint that
// would let a walk miss a node it must merge or trim is ignored (the walk starts at the first
// node), so any node of the list is a safe hint.
#pragma once

#include <cstdint>

// A range of units; a count of 0 means no range.
struct Range {
    uint32_t first;
    uint32_t count;
};

struct RangeNode {
    uint32_t first;
    uint32_t count;
    RangeNode* next;
    RangeNode* prev;
};

struct RangeList {
    uint32_t count;    // number of nodes
    RangeNode* head;   // first node, null when empty
    RangeNode* tail;   // last node, null when empty
};

constexpr uint32_t RANGE_OPEN_COUNT = 0xFFFFFFFFu;  // {0, RANGE_OPEN_COUNT}: size not known yet
constexpr uint64_t RANGE_UNIT_LIMIT = 0xFFFFFFFFu;   // ranges end at or before this unit

// ---- Module ---------------------------------------------------------------------------------
// Reads range.data_unit_size, range.min_range_node_num and range.min_range_list_num, then
// creates the node slab and the list slab; the first error is returned (INVALID_ARGUMENT for a
// unit size below 1 or a negative slab size; nothing stays created on failure).
[[nodiscard]] int32_t range_module_init();
// Destroys both slabs; the unit size stays as it was.
int32_t range_module_uninit();
// A RangeList record from the list slab, initialised empty; OUT_OF_MEMORY when none can be had.
[[nodiscard]] int32_t range_list_new(RangeList** out);
// Clears the list and returns its record; null is harmless.
int32_t range_list_free(RangeList* list);

// ---- Unit conversions (U = the unit size) ---------------------------------------------------
uint32_t range_get_unit_size();
// index x U.
uint64_t range_unit_to_pos(uint32_t unit);
// ceil(bytes / U).
uint64_t range_bytes_to_units(uint64_t bytes);
// The range's length in bytes: count x U, cut at a known (non-zero) file size; 0 when the range
// starts at or beyond that size.
uint64_t range_get_length(const Range* range, uint64_t file_size);
// The units touched by the bytes [start, start + length), the span cut at the file size;
// {0, 0} when start >= file size or length is 0.
Range range_from_span(uint64_t start, uint64_t length, uint64_t file_size);
// The units wholly inside the span, the span cut at the file size; a span that ends exactly at
// the file size also takes the last, partial unit. {0, 0} when start >= file size or no unit
// is wholly inside.
Range range_from_span_inner(uint64_t start, uint64_t length, uint64_t file_size);

// ---- Ranges ---------------------------------------------------------------------------------
// True when the two ranges share a unit (false for a null range or a count of 0).
bool range_overlaps(const Range* a, const Range* b);

// ---- List operations ------------------------------------------------------------------------
void range_list_init(RangeList* list);
// Every node back to the slab; count 0.
void range_list_clear(RangeList* list);

// The calls that make nodes answer OUT_OF_MEMORY when a node cannot be had (the node slab is
// full and the pool refuses); the caller decides what the missing units mean for its list.

// Inserts the range keeping the invariant; a node that overlaps or touches it absorbs it and
// every following node it then overlaps or touches. Out: the node holding the range. A null
// range or a count of 0 does nothing. OUT_OF_MEMORY leaves the list as it was.
[[nodiscard]] int32_t range_list_add(RangeList* list, const Range* range, RangeNode* hint, RangeNode** out);
// Removes the range's units: nodes wholly inside go, a node over one end is trimmed, a node
// holding the range strictly inside is split (the front part gets the new node). Out: the first
// node after the removed units, or null. OUT_OF_MEMORY (a split refused) leaves the list as it
// was.
[[nodiscard]] int32_t range_list_delete(RangeList* list, const Range* range, RangeNode* hint, RangeNode** out);
// Adds (deletes) every range of other, each walk starting where the previous one ended. On
// OUT_OF_MEMORY the ranges of other before the refused one were added (deleted).
[[nodiscard]] int32_t range_list_add_list(RangeList* list, const RangeList* other);
[[nodiscard]] int32_t range_list_delete_list(RangeList* list, const RangeList* other);
// Destination cleared, then every source range added; on OUT_OF_MEMORY it holds the ranges
// before the refused one.
[[nodiscard]] int32_t range_list_copy(const RangeList* source, RangeList* destination);
// Keeps, in place, only the units that also lie in other. An empty other empties the list (the
// intersection with nothing is empty); a null other leaves the list unchanged. On OUT_OF_MEMORY
// the list holds part of the intersection (never a unit outside it).
[[nodiscard]] int32_t range_list_intersect(RangeList* list, const RangeList* other);
// out := a ∩ b (out may be a or b); -1 when any argument is null; on OUT_OF_MEMORY out holds
// part of the intersection.
[[nodiscard]] int32_t range_list_intersection(const RangeList* a, const RangeList* b, RangeList* out);

// True when one node holds the whole range (false for a null range or a count of 0).
bool range_list_contains(const RangeList* list, const Range* range);
// True when any node shares a unit with the range.
bool range_list_overlaps(const RangeList* list, const Range* range);
// True when every range of other lies within the list (true for an empty other, false for an
// empty list and a non-empty other). The two names are one operation.
bool range_list_covers(const RangeList* list, const RangeList* other);
bool range_list_contains_list(const RangeList* list, const RangeList* other);
// Where a range stands against the list node that holds its start.
enum RangeRelation : int32_t {
    RANGE_RELATION_INSIDE = 0,  // it ends inside that node
    RANGE_RELATION_TO_END = 1,  // it reaches the node's end or beyond
    RANGE_RELATION_NONE = 2,    // no node holds its start: the list is empty, no node overlaps the
                                // range, or the first node overlapping it begins after its start
};
RangeRelation range_list_relation(const RangeList* list, const Range* range);
// out := the range ∩ the first node that overlaps it ({0, 0} when none).
void range_list_overlap_at(const RangeList* list, Range* out, const Range* range);
// Sum of the node counts (units).
uint64_t range_list_total(const RangeList* list);
// The node with the largest count (the first of equal ones) and that count; null and 0 when
// the list is empty.
uint32_t range_list_longest_node(const RangeList* list, RangeNode** out);
// The node at index (random number modulo node count) and its count; null and 0 when empty.
uint32_t range_list_random_node(const RangeList* list, RangeNode** out);
// The first node whose first unit is at or after the unit, or null.
void range_list_find_from(const RangeList* list, uint32_t unit, RangeNode** out);

// Node walking.
inline RangeNode* range_list_first(const RangeList* list) { return list->head; }
inline RangeNode* range_list_last(const RangeList* list) { return list->tail; }
inline RangeNode* range_list_next(const RangeNode* node) { return node->next; }
inline Range range_of(const RangeNode* node) { return Range{node->first, node->count}; }
