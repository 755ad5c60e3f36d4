/*
 * Keeps sets of fixed-size file units as doubly linked lists of ranges, and converts between byte
 * spans and unit ranges. List nodes stay sorted, non-empty and separated by a gap of at least one
 * unit; the lookups stop at the first node that reaches a position because they can rely on this.
 * Adding merges whatever overlaps or touches, deleting trims, splits or unlinks, and both can hand
 * back a node that serves as the hint for the next, higher range. The list-to-list operations use
 * that order to walk both lists forward together. Nodes and list heads come from two slabs shared
 * by all lists, set up by the module start, which also fixes the unit size used in the
 * conversions.
 */
#include "engine/range.h"

#include "base/device/random.h"
#include "base/memory/slab.h"
#include "engine/engine_settings.h"

#include <algorithm>

namespace {

constexpr int32_t kDefaultUnitSize = 16384;
constexpr int32_t kDefaultNodeCount = 1024;
constexpr int32_t kDefaultListCount = 128;

// Holds the default before range_module_init runs, so the conversions never divide by zero; init
// refuses a setting below 1 for the same reason.
uint32_t g_unit_size = kDefaultUnitSize;
Slab* g_node_slab = nullptr;
Slab* g_list_slab = nullptr;

// The exclusive end, widened before the addition: first + count may reach 2^32, which would wrap
// to 0 in 32 bits.
uint64_t end_of(const RangeNode* node)
{
    return static_cast<uint64_t>(node->first) + node->count;
}

// The range as [start, end) in 64 bits, so that no end wraps.
struct RangeSpan {
    uint64_t start;
    uint64_t end;
};

RangeSpan span_of(const Range* range)
{
    return RangeSpan{range->first, static_cast<uint64_t>(range->first) + range->count};
}

// Makes an unlinked node for [start, end); null when memory runs out. The caller must pass start <
// end, since an empty node would break the list's rules, and both values must fit the 32-bit
// fields they are narrowed to.
RangeNode* new_node(uint64_t start, uint64_t end)
{
    void* p = nullptr;
    if (slab_or_pool_alloc(mem_engine_side(), g_node_slab, sizeof(RangeNode), &p) != 0)
        return nullptr;
    auto* node = static_cast<RangeNode*>(p);
    node->first = static_cast<uint32_t>(start);
    node->count = static_cast<uint32_t>(end - start);
    node->next = nullptr;
    node->prev = nullptr;
    return node;
}

// Links node in front of before (null: at the end).
void link_before(RangeList* list, RangeNode* node, RangeNode* before)
{
    node->next = before;
    // The new neighbour is read from before, or from the tail, while those still hold their old
    // values. In an empty list both are null, so the node becomes head and tail at once.
    node->prev = before != nullptr ? before->prev : list->tail;
    if (node->prev != nullptr)
        node->prev->next = node;
    else
        list->head = node;
    if (before != nullptr)
        before->prev = node;
    else
        list->tail = node;
    ++list->count;
}

// Unlinks and frees the node; answers the node that followed it.
RangeNode* unlink_node(RangeList* list, RangeNode* node)
{
    // Read ahead of the free, because the node's memory may not be touched afterwards. Any hint
    // that still points at this node is dead from here on.
    RangeNode* next = node->next;
    if (node->prev != nullptr)
        node->prev->next = next;
    else
        list->head = next;
    if (next != nullptr)
        next->prev = node->prev;
    else
        list->tail = node->prev;
    --list->count;
    slab_or_pool_free(mem_engine_side(), g_node_slab, node);
    return next;
}

// Appends [start, end) to a list whose last node ends before start (not touching).
// OUT_OF_MEMORY when no node can be had.
int32_t append_span(RangeList* list, uint64_t start, uint64_t end)
{
    RangeNode* node = new_node(start, end);
    if (node == nullptr)
        return OUT_OF_MEMORY;
    link_before(list, node, nullptr);
    return 0;
}

// Where a walk for a range starting at `start` may begin: the hint when no node before it
// reaches `reach` (start itself for a delete, start - 1 for an add, which must also see a
// node that ends exactly at start), else the first node.
RangeNode* walk_start(const RangeList* list, RangeNode* hint, uint64_t start, bool touching)
{
    // A hint without a predecessor is the head itself, so both cases start at the head. A hint
    // must be a node that is still linked in this list.
    if (hint == nullptr || hint->prev == nullptr)
        return list->head;
    uint64_t before_end = end_of(hint->prev);
    // With a node [0, 4) before the hint, a delete from 4 may start at the hint, but an add from 4
    // may not: it has to merge with that node.
    bool clear = touching ? before_end < start : before_end <= start;
    return clear ? hint : list->head;
}

// The first node that does not end at or before `start`.
const RangeNode* first_reaching(const RangeList* list, uint64_t start)
{
    const RangeNode* node = list->head;
    while (node != nullptr && end_of(node) <= start)
        node = node->next;
    return node;
}

int32_t make_slab(int32_t count, Slab** slot, size_t object_size)
{
    if (count < 0)
        return INVALID_ARGUMENT;
    return slab_create(object_size, static_cast<uint32_t>(count), slot);
}

// Clearing the slot makes a second call harmless and lets range_module_init see that the module is
// stopped.
void drop_slab(Slab** slot)
{
    if (*slot != nullptr)
        slab_destroy(*slot);
    *slot = nullptr;
}

}  // namespace

// ---- Module -------------------------------------------------------------------------------------

int32_t range_module_init()
{
    // The node slab doubles as the started flag, which is why a failed list slab below must take
    // it down again: otherwise a retry would report success without a list slab.
    if (g_node_slab != nullptr)
        return 0;  // started already
    int32_t unit = kDefaultUnitSize;
    int32_t nodes = kDefaultNodeCount;
    int32_t lists = kDefaultListCount;
    const EngineSettingKey keys[] = {
        {"range.data_unit_size", &unit},
        {"range.min_range_node_num", &nodes},
        {"range.min_range_list_num", &lists},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc != 0)
        return rc;
    if (unit < 1)
        return INVALID_ARGUMENT;
    g_unit_size = static_cast<uint32_t>(unit);
    rc = make_slab(nodes, &g_node_slab, sizeof(RangeNode));
    if (rc == 0) {
        rc = make_slab(lists, &g_list_slab, sizeof(RangeList));
        if (rc != 0)
            drop_slab(&g_node_slab);
    }
    return rc;
}

int32_t range_module_uninit()
{
    drop_slab(&g_list_slab);
    drop_slab(&g_node_slab);
    return 0;
}

// Gives an empty list that must go back through range_list_free. On failure *out is null and the
// allocator's error is returned.
int32_t range_list_new(RangeList** out)
{
    void* p = nullptr;
    int32_t rc = slab_or_pool_alloc(mem_engine_side(), g_list_slab, sizeof(RangeList), &p);
    if (rc != 0) {
        *out = nullptr;
        return rc;
    }
    *out = static_cast<RangeList*>(p);
    range_list_init(*out);
    return 0;
}

// For lists made by range_list_new; the nodes are freed first, as nothing else would reach them
// once the head is gone. A list embedded in another object is emptied with range_list_clear
// instead.
int32_t range_list_free(RangeList* list)
{
    if (list == nullptr)
        return 0;
    range_list_clear(list);
    return slab_or_pool_free(mem_engine_side(), g_list_slab, list);
}

// ---- Unit conversions ---------------------------------------------------------------------------

uint32_t range_get_unit_size()
{
    return g_unit_size;
}

uint64_t range_unit_to_pos(uint32_t unit)
{
    return static_cast<uint64_t>(unit) * g_unit_size;
}

// Rounds up, so a partial last unit counts. Adding the remainder test after the division avoids
// the overflow that bytes + unit - 1 could have.
uint64_t range_bytes_to_units(uint64_t bytes)
{
    return bytes / g_unit_size + (bytes % g_unit_size != 0 ? 1 : 0);
}

// The range's size in bytes, cut at the end of the file; a file size of 0 turns the cut off. With
// units of 16384 and a file of 40000 bytes, unit 2 starts at 32768 and yields 7232 bytes.
uint64_t range_get_length(const Range* range, uint64_t file_size)
{
    if (range == nullptr)
        return 0;
    uint64_t start = range_unit_to_pos(range->first);
    uint64_t length = static_cast<uint64_t>(range->count) * g_unit_size;
    if (file_size == 0 || start + length <= file_size)
        return length;
    return start < file_size ? file_size - start : 0;
}

// The units that the byte span touches, even in part. With units of 16384 and a file of 40000,
// start 20000 and length 13000 end at 33000, giving units 1 and 2. An empty span or one that
// starts at or past the file's end gives {0, 0}.
Range range_from_span(uint64_t start, uint64_t length, uint64_t file_size)
{
    if (length == 0 || start >= file_size)
        return Range{0, 0};
    // Compared by subtraction, as start + length could wrap for a huge length; start < file_size
    // holds here.
    uint64_t end = length > file_size - start ? file_size : start + length;
    uint64_t first = start / g_unit_size;
    uint64_t last = (end - 1) / g_unit_size;
    return Range{static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1)};
}

// The units that lie wholly within the byte span, for cases where a partly covered unit may not
// count. With units of 16384 and a file of 40000, start 20000 and length 13000 hold no whole unit,
// while length 20000 reaches the file's end and gives unit 2.
Range range_from_span_inner(uint64_t start, uint64_t length, uint64_t file_size)
{
    if (start >= file_size)
        return Range{0, 0};
    uint64_t end = length > file_size - start ? file_size : start + length;
    uint64_t first = range_bytes_to_units(start);
    // A partial unit at the end of the file counts as inside a span that reaches the end.
    uint64_t last = end == file_size ? range_bytes_to_units(end) : end / g_unit_size;
    if (last <= first)
        return Range{0, 0};
    return Range{static_cast<uint32_t>(first), static_cast<uint32_t>(last - first)};
}

// Half-open comparison: ranges that merely touch, such as [0, 4) and [4, 6), do not overlap.
bool range_overlaps(const Range* a, const Range* b)
{
    if (a == nullptr || b == nullptr || a->count == 0 || b->count == 0)
        return false;
    RangeSpan x = span_of(a);
    RangeSpan y = span_of(b);
    return x.start < y.end && y.start < x.end;
}

// ---- List operations ----------------------------------------------------------------------------

void range_list_init(RangeList* list)
{
    list->count = 0;
    list->head = nullptr;
    list->tail = nullptr;
}

void range_list_clear(RangeList* list)
{
    if (list == nullptr)
        return;
    RangeNode* node = list->head;
    while (node != nullptr) {
        RangeNode* next = node->next;
        slab_or_pool_free(mem_engine_side(), g_node_slab, node);
        node = next;
    }
    range_list_init(list);
}

// Merges the range into the list and puts the node that now holds it in *out. Nodes absorbed on
// the way are freed, so the caller must drop pointers to them. A refused allocation happens before
// any link changes and leaves the list as it was. An empty range, or one that starts at
// RANGE_UNIT_LIMIT or beyond, changes nothing and returns 0 with *out null.
int32_t range_list_add(RangeList* list, const Range* range, RangeNode* hint, RangeNode** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (list == nullptr || range == nullptr || range->count == 0 || range->first >= RANGE_UNIT_LIMIT)
        return 0;
    RangeSpan add = span_of(range);
    add.end = std::min(add.end, RANGE_UNIT_LIMIT);

    // Ranges that arrive in ascending order are appended here without a walk. The comparison is
    // strict because a range starting exactly at the tail's end has to be merged into the tail.
    if (list->tail == nullptr || add.start > end_of(list->tail)) {
        RangeNode* node = new_node(add.start, add.end);
        if (node == nullptr)
            return OUT_OF_MEMORY;
        link_before(list, node, nullptr);
        if (out != nullptr)
            *out = node;
        return 0;
    }
    // Some node ends at or after the range's start, so the walk stops on a node.
    RangeNode* node = walk_start(list, hint, add.start, true);
    while (end_of(node) < add.start)
        node = node->next;
    // Strict again: a node that starts exactly at add.end touches the range and is merged below.
    // Otherwise the range falls in a gap and gets its own node in front of this one.
    if (node->first > add.end) {
        RangeNode* fresh = new_node(add.start, add.end);
        if (fresh == nullptr)
            return OUT_OF_MEMORY;
        link_before(list, fresh, node);
        if (out != nullptr)
            *out = fresh;
        return 0;
    }
    // The node overlaps or touches the range: it absorbs it and every node it then reaches.
    uint64_t start = std::min<uint64_t>(node->first, add.start);
    uint64_t end = std::max(end_of(node), add.end);
    // The end grows while nodes are absorbed, so touching neighbours join too. Adding [4, 6) to
    // [0, 4) and [6, 8) extends the first node to 6, then takes in the second and leaves [0, 8).
    while (node->next != nullptr && node->next->first <= end) {
        end = std::max(end, end_of(node->next));
        unlink_node(list, node->next);
    }
    node->first = static_cast<uint32_t>(start);
    node->count = static_cast<uint32_t>(end - start);
    if (out != nullptr)
        *out = node;
    return 0;
}

// Removes the range's units; parts not in the list are ignored. *out gets the first node that
// starts at or after the range's end, or null when there is none, which makes it a valid hint for
// a later, higher range.
int32_t range_list_delete(RangeList* list, const Range* range, RangeNode* hint, RangeNode** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (list == nullptr || range == nullptr || range->count == 0)
        return 0;
    RangeSpan del = span_of(range);
    RangeNode* node = walk_start(list, hint, del.start, false);
    while (node != nullptr && end_of(node) <= del.start)
        node = node->next;
    while (node != nullptr && node->first < del.end) {
        uint64_t start = node->first;
        uint64_t end = end_of(node);
        // Deleting [3, 5) from [0, 10) links a new node [0, 3) in front and leaves this node as
        // [5, 10), which is the one to report in *out.
        if (start < del.start && end > del.end) {
            // Strictly inside: split; the front part gets a new node. This node is the only one
            // the range touches, so a refusal leaves the list as it was.
            RangeNode* front = new_node(start, del.start);
            if (front == nullptr)
                return OUT_OF_MEMORY;
            link_before(list, front, node);
            node->first = static_cast<uint32_t>(del.end);
            node->count = static_cast<uint32_t>(end - del.end);
            break;
        }
        // Covered completely. The walk goes on from the node that followed, since this one has
        // been freed.
        if (start >= del.start && end <= del.end) {
            node = unlink_node(list, node);
        } else if (start < del.start) {
            // The node's tail is cut off, and the range may still reach into later nodes.
            node->count = static_cast<uint32_t>(del.start - start);
            node = node->next;
        } else {
            // The node's front is cut off. It ends beyond the range, so del.end lies inside it and
            // no later node can be affected.
            node->first = static_cast<uint32_t>(del.end);
            node->count = static_cast<uint32_t>(end - del.end);
            break;
        }
    }
    if (out != nullptr)
        *out = node;
    return 0;
}

// Adds all ranges of other. If memory runs out midway, the ranges added so far stay in the list.
int32_t range_list_add_list(RangeList* list, const RangeList* other)
{
    if (list == nullptr || other == nullptr || list == other)
        return 0;
    RangeNode* hint = nullptr;
    for (const RangeNode* n = other->head; n != nullptr; n = n->next) {
        Range r = range_of(n);
        // The hint goes in by value and comes back through the same variable; the callee clears
        // *out first but works with its own copy. As other is ascending, each walk can resume near
        // the last merged node.
        int32_t rc = range_list_add(list, &r, hint, &hint);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int32_t range_list_delete_list(RangeList* list, const RangeList* other)
{
    if (list == nullptr || other == nullptr)
        return 0;
    // Walking a list while deleting its own nodes would read freed memory, so this case is a plain
    // clear.
    if (list == other) {
        range_list_clear(list);
        return 0;
    }
    RangeNode* hint = nullptr;
    for (const RangeNode* n = other->head; n != nullptr && list->head != nullptr; n = n->next) {
        Range r = range_of(n);
        int32_t rc = range_list_delete(list, &r, hint, &hint);
        if (rc != 0)
            return rc;
        if (hint == nullptr)
            break;  // nothing is left after this range, so later ranges remove nothing
    }
    return 0;
}

// Replaces the destination's contents. The source's ranges are already sorted and apart, so they
// are appended without merging; on OUT_OF_MEMORY the destination holds the leading ones.
int32_t range_list_copy(const RangeList* source, RangeList* destination)
{
    if (source == nullptr || destination == nullptr || source == destination)
        return 0;
    range_list_clear(destination);
    for (const RangeNode* n = source->head; n != nullptr; n = n->next) {
        int32_t rc = append_span(destination, n->first, end_of(n));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Cuts the list in place to the units that other also has. Both lists are walked once: cut never
// moves back, since later nodes start higher. A null argument leaves the list unchanged.
int32_t range_list_intersect(RangeList* list, const RangeList* other)
{
    if (list == nullptr || other == nullptr || list == other)
        return 0;
    const RangeNode* cut = other->head;
    RangeNode* node = list->head;
    while (node != nullptr) {
        uint64_t start = node->first;
        uint64_t end = end_of(node);
        // Taken before pieces are linked in behind node, so that the outer loop skips them.
        RangeNode* after = node->next;
        while (cut != nullptr && end_of(cut) <= start)
            cut = cut->next;
        if (cut == nullptr || cut->first >= end) {
            unlink_node(list, node);
            node = after;
            continue;
        }
        // Each range of other inside [start, end) leaves one piece; the node keeps the first.
        RangeNode* piece = node;
        bool first_piece = true;
        while (cut != nullptr && cut->first < end) {
            uint64_t piece_start = std::max<uint64_t>(start, cut->first);
            uint64_t piece_end = std::min(end, end_of(cut));
            // With node [0, 10) and other holding [2, 4) and [6, 12), the node shrinks to [2, 4)
            // and a new node [6, 10) follows it. The original bounds live on in start and end
            // after the node is changed.
            if (first_piece) {
                node->first = static_cast<uint32_t>(piece_start);
                node->count = static_cast<uint32_t>(piece_end - piece_start);
                first_piece = false;
            } else if (RangeNode* fresh = new_node(piece_start, piece_end); fresh != nullptr) {
                link_before(list, fresh, piece->next);
                piece = fresh;
            } else {
                return OUT_OF_MEMORY;  // the list holds part of the intersection
            }
            if (end_of(cut) > end)
                break;  // this range of other reaches into the next node
            cut = cut->next;
        }
        node = after;
    }
    return 0;
}

// Writes the common units of a and b to out, replacing what it held. Null arguments give -1 here,
// unlike the operations that ignore them.
int32_t range_list_intersection(const RangeList* a, const RangeList* b, RangeList* out)
{
    if (a == nullptr || b == nullptr || out == nullptr)
        return -1;
    // Clearing out would destroy an input when they are the same list, so the in-place form takes
    // over.
    if (out == a)
        return range_list_intersect(out, b);
    if (out == b)
        return range_list_intersect(out, a);
    range_list_clear(out);
    const RangeNode* x = a->head;
    const RangeNode* y = b->head;
    while (x != nullptr && y != nullptr) {
        uint64_t start = std::max(x->first, y->first);
        uint64_t end = std::min(end_of(x), end_of(y));
        if (start < end) {
            int32_t rc = append_span(out, start, end);
            if (rc != 0)
                return rc;
        }
        // The range that ends first can meet nothing further in the other list. On equal ends y
        // moves on, and x is passed over in a later round because it no longer overlaps.
        if (end_of(x) < end_of(y))
            x = x->next;
        else
            y = y->next;
    }
    return 0;
}

// True when the whole range is in the list. One node must hold it all, as nodes never touch: with
// [0, 4) and [6, 8), the range [3, 7) fails at the first node's end.
bool range_list_contains(const RangeList* list, const Range* range)
{
    if (list == nullptr || range == nullptr || range->count == 0)
        return false;
    RangeSpan want = span_of(range);
    const RangeNode* node = first_reaching(list, want.start);
    return node != nullptr && node->first <= want.start && end_of(node) >= want.end;
}

bool range_list_overlaps(const RangeList* list, const Range* range)
{
    if (list == nullptr || range == nullptr || range->count == 0)
        return false;
    RangeSpan want = span_of(range);
    const RangeNode* node = first_reaching(list, want.start);
    return node != nullptr && node->first < want.end;
}

// An empty or null other counts as covered, even by a null list. The node pointer is kept between
// ranges because other is ascending, and several of its ranges may lie in the same node.
bool range_list_covers(const RangeList* list, const RangeList* other)
{
    if (other == nullptr || other->head == nullptr)
        return true;
    if (list == nullptr)
        return false;
    // Nodes of the list never touch, so a range inside the list is inside one node.
    const RangeNode* node = list->head;
    for (const RangeNode* r = other->head; r != nullptr; r = r->next) {
        while (node != nullptr && end_of(node) <= r->first)
            node = node->next;
        if (node == nullptr || node->first > r->first || end_of(node) < end_of(r))
            return false;
    }
    return true;
}

bool range_list_contains_list(const RangeList* list, const RangeList* other)
{
    return range_list_covers(list, other);
}

// Tells how the range lies in the node that holds its first unit; a range whose first unit is not
// in the list gives NONE even if it overlaps later. For a node [4, 10), [5, 8) is INSIDE, [5, 10)
// and [5, 12) are TO_END, and [2, 6) is NONE.
RangeRelation range_list_relation(const RangeList* list, const Range* range)
{
    if (list == nullptr || range == nullptr || range->count == 0)
        return RANGE_RELATION_NONE;
    RangeSpan want = span_of(range);
    const RangeNode* node = first_reaching(list, want.start);
    if (node == nullptr || node->first >= want.end || node->first > want.start)
        return RANGE_RELATION_NONE;
    return want.end >= end_of(node) ? RANGE_RELATION_TO_END : RANGE_RELATION_INSIDE;
}

// Gives the first overlap alone: for [0, 4) and [6, 9) with the range [2, 8) the result is {2, 2}.
// No overlap gives {0, 0}. out is cleared before range is read, so the two must be different
// objects.
void range_list_overlap_at(const RangeList* list, Range* out, const Range* range)
{
    if (out == nullptr)
        return;
    *out = Range{0, 0};
    if (!range_list_overlaps(list, range))
        return;
    RangeSpan want = span_of(range);
    const RangeNode* node = first_reaching(list, want.start);
    uint64_t start = std::max<uint64_t>(node->first, want.start);
    uint64_t end = std::min(end_of(node), want.end);
    *out = Range{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
}

// Counts units, not bytes, in 64 bits.
uint64_t range_list_total(const RangeList* list)
{
    uint64_t total = 0;
    if (list != nullptr) {
        for (const RangeNode* n = list->head; n != nullptr; n = n->next)
            total += n->count;
    }
    return total;
}

// Returns the length of the longest node, and the earliest one wins a tie. An empty or null list
// gives 0 and a null node.
uint32_t range_list_longest_node(const RangeList* list, RangeNode** out)
{
    RangeNode* best = nullptr;
    if (list != nullptr) {
        for (RangeNode* n = list->head; n != nullptr; n = n->next) {
            if (best == nullptr || n->count > best->count)
                best = n;
        }
    }
    if (out != nullptr)
        *out = best;
    return best != nullptr ? best->count : 0;
}

uint32_t range_list_random_node(const RangeList* list, RangeNode** out)
{
    RangeNode* node = nullptr;
    if (list != nullptr && list->count > 0) {
        // The modulo keeps the index below the node count, so the walk cannot run off the list as
        // long as count matches the links. Nodes are picked by position, without regard to their
        // length.
        uint32_t index = static_cast<uint32_t>(rand_next()) % list->count;
        node = list->head;
        while (index-- > 0)
            node = node->next;
    }
    if (out != nullptr)
        *out = node;
    return node != nullptr ? node->count : 0;
}

// Finds the first node that starts at or after unit. A node that contains unit but starts before
// it is passed over: with [0, 10) and [12, 15), unit 5 gives the second node.
void range_list_find_from(const RangeList* list, uint32_t unit, RangeNode** out)
{
    RangeNode* node = list != nullptr ? list->head : nullptr;
    while (node != nullptr && node->first < unit)
        node = node->next;
    if (out != nullptr)
        *out = node;
}
