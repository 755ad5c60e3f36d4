/*
 * Tracks failed blocks and turns each reported failure into an answer that tells the caller how to
 * fetch the block next. A report looks the range up in a list sorted by first unit; an unknown
 * range goes through report_first, a known one through report_again, and both charge a sole
 * supplier that is not the origin. Settings and the block slab are shared by all managers, while
 * the error blocks belong to one manager. Settings should be read before the slab is made, since
 * its size comes from them, and managers cleared before the slab is destroyed, since free_block
 * hands blocks back through it.
 */
#include "engine/correct_manager.h"

#include "base/memory/slab.h"
#include "engine/engine_settings.h"

namespace {

struct CorrectManagerSettings {
    int32_t origin_res_correct_num = 5;  // read for completeness; nothing depends on it
    int32_t server_max_correct_num = 5;
    int32_t peer_max_correct_num = 4;
    int32_t max_correct_times = 5;
    int32_t min_alloc_error_block_num = 5;
};

// Holds the built-in defaults until correct_manager_read_settings succeeds.
CorrectManagerSettings g_settings;
Slab* g_block_slab = nullptr;

ErrorBlock* block_of(ListNode* node)
{
    return static_cast<ErrorBlock*>(node->data);
}

// A negative setting counts as 0, so the cast cannot turn it into a huge limit. With 0 a block is
// given up at its second failure, because report_first does not check the limit.
uint32_t max_times()
{
    return g_settings.max_correct_times < 0 ? 0 : static_cast<uint32_t>(g_settings.max_correct_times);
}

int32_t new_block(const Range* range, ErrorBlock** out)
{
    void* p = nullptr;
    int32_t rc = slab_or_pool_alloc(mem_engine_side(), g_block_slab, sizeof(ErrorBlock), &p);
    if (rc != 0)
        return rc;
    auto* block = static_cast<ErrorBlock*>(p);
    block->range = *range;
    // The memory comes raw from the allocator and no constructor runs, so each field has to be set
    // here. The count starts at 1 because the block is created by its first failure.
    block->failure_count = 1;
    block->verdict = ERROR_BLOCK_CHARGE;
    list_init(&block->suppliers);
    *out = block;
    return 0;
}

void free_block(ErrorBlock* block)
{
    // The supplier nodes go first, while the list head inside the block is still valid. The block
    // must already be out of error_blocks, or a node there would point to freed memory.
    list_clear(&block->suppliers);
    slab_or_pool_free(mem_engine_side(), g_block_slab, block);
}

// Adds the resource to the block's suppliers unless it is there already.
int32_t add_supplier(ErrorBlock* block, Resource* resource)
{
    for (ListNode* n = list_first(&block->suppliers); n != list_end(&block->suppliers); n = n->next) {
        if (n->data == resource)
            return 0;
    }
    return list_push_back(&block->suppliers, resource);
}

// Copies the caller's suppliers into the block, skipping those it already has. When a node is
// refused, the ones added before it stay in the block.
int32_t merge_suppliers(ErrorBlock* block, List* suppliers)
{
    if (suppliers == nullptr)
        return 0;
    for (ListNode* n = list_first(suppliers); n != list_end(suppliers); n = n->next) {
        int32_t rc = add_supplier(block, static_cast<Resource*>(n->data));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The node of the block with exactly this range, else the end marker.
ListNode* find_block(CorrectManager* cm, const Range* range)
{
    for (ListNode* n = list_first(&cm->error_blocks); n != list_end(&cm->error_blocks); n = n->next) {
        const Range& r = block_of(n)->range;
        // The list is sorted by first unit, so no later block can match. Blocks with an equal
        // first unit but another count do not stop the scan: looking for first 4, count 2 passes
        // over first 4, count 1.
        if (r.first > range->first)
            break;
        if (r.first == range->first && r.count == range->count)
            return n;
    }
    return list_end(&cm->error_blocks);
}

// Inserts the block before the first block that begins after it.
int32_t insert_block(CorrectManager* cm, ErrorBlock* block)
{
    ListNode* n = list_first(&cm->error_blocks);
    // Using <= puts a block behind those with the same first unit: with firsts 0, 4, 9, a new 4
    // lands before the 9. find_block's early stop relies on this order.
    while (n != list_end(&cm->error_blocks) && block_of(n)->range.first <= block->range.first)
        n = n->next;
    return list_insert(&cm->error_blocks, block, n);
}

// The number of distinct resources in a suppliers list (counted up to 2) and the first of them.
uint32_t distinct_suppliers(List* suppliers, Resource** first)
{
    *first = nullptr;
    if (suppliers == nullptr)
        return 0;
    for (ListNode* n = list_first(suppliers); n != list_end(suppliers); n = n->next) {
        auto* resource = static_cast<Resource*>(n->data);
        if (*first == nullptr)
            *first = resource;
        else if (resource != *first)
            return 2;
    }
    return *first != nullptr ? 1 : 0;
}

bool origin_usable(const CorrectManager* cm)
{
    return cm->origin != nullptr && cm->origin->state != RESOURCE_STATE_DISCARDED;
}

// A failure of a block seen before.
int32_t report_again(CorrectManager* cm, ListNode* node, List* suppliers)
{
    ErrorBlock* block = block_of(node);
    ++block->failure_count;
    // With the default limit of 5, the sixth failure gives up. The record is dropped as well, so a
    // later failure of the same range starts again in report_first with a count of 1.
    if (block->failure_count > max_times()) {
        list_erase(&cm->error_blocks, node);
        free_block(block);
        return CORRECT_GIVE_UP;
    }
    Resource* sole = nullptr;
    // With no supplier or several, the blame cannot be placed, so nobody is charged. This also
    // takes back an earlier origin-only verdict.
    if (distinct_suppliers(suppliers, &sole) != 1) {
        block->verdict = ERROR_BLOCK_CHARGE;
        return CORRECT_REFETCH;
    }
    if (sole != cm->origin)
        correct_manager_charge(sole);
    // Once set, the origin-only verdict holds for further failures with a sole supplier.
    if (block->verdict == ERROR_BLOCK_ORIGIN_ONLY) {
        int32_t rc = add_supplier(block, sole);
        return rc != 0 ? rc : CORRECT_ORIGIN_ONLY;
    }
    // After more than half the allowed failures, a block that keeps failing from one supplier
    // is left to the origin (the answer still asks for one more fetch).
    if (block->verdict == ERROR_BLOCK_CHARGE && max_times() / 2 + 1 < block->failure_count &&
        origin_usable(cm))
        block->verdict = ERROR_BLOCK_ORIGIN_ONLY;
    else
        block->verdict = ERROR_BLOCK_CHARGE;
    int32_t rc = merge_suppliers(block, suppliers);
    return rc != 0 ? rc : CORRECT_REFETCH;
}

// The first failure of a block.
int32_t report_first(CorrectManager* cm, const Range* range, List* suppliers)
{
    ErrorBlock* block = nullptr;
    int32_t rc = new_block(range, &block);
    if (rc != 0)
        return rc;
    rc = merge_suppliers(block, suppliers);
    if (rc == 0)
        rc = insert_block(cm, block);
    if (rc != 0) {
        // Insertion is the last step that can fail, so the block is in no list here and can be
        // freed directly.
        free_block(block);
        return rc;
    }
    Resource* sole = nullptr;
    uint32_t count = distinct_suppliers(suppliers, &sole);
    if (count >= 2) {
        block->verdict = ERROR_BLOCK_UNDECIDED;
        return CORRECT_UNDECIDED;
    }
    if (count == 1) {
        // The origin is not charged for a first failure; the block is marked origin-only at once,
        // without waiting for the later failures report_again needs.
        if (sole == cm->origin) {
            block->verdict = ERROR_BLOCK_ORIGIN_ONLY;
            return CORRECT_ORIGIN_ONLY;
        }
        correct_manager_charge(sole);
    }
    // Reached with one charged supplier or with none known; in the latter case nobody is charged.
    block->verdict = ERROR_BLOCK_CHARGE;
    return CORRECT_REFETCH;
}

}  // namespace

// ---- Module -------------------------------------------------------------------------------------

int32_t correct_manager_read_settings()
{
    // Read into a local copy, so a failed read leaves the settings in force untouched.
    CorrectManagerSettings s;
    const EngineSettingKey keys[] = {
        {"correct_manager.origin_res_correct_num", &s.origin_res_correct_num},
        {"correct_manager.server_max_correct_num", &s.server_max_correct_num},
        {"correct_manager.peer_max_correct_num", &s.peer_max_correct_num},
        {"correct_manager.max_correct_times", &s.max_correct_times},
        {"correct_manager.min_alloc_error_block_num", &s.min_alloc_error_block_num},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc == 0)
        g_settings = s;
    return rc;
}

int32_t correct_manager_pool_init()
{
    // A second call keeps the existing slab, so settings read in between do not change its size.
    if (g_block_slab != nullptr)
        return 0;
    if (g_settings.min_alloc_error_block_num < 0)
        return INVALID_ARGUMENT;
    return slab_create(sizeof(ErrorBlock), static_cast<uint32_t>(g_settings.min_alloc_error_block_num),
                       &g_block_slab);
}

int32_t correct_manager_pool_uninit()
{
    if (g_block_slab != nullptr)
        slab_destroy(g_block_slab);
    g_block_slab = nullptr;
    return 0;
}

// ---- One correct manager -------------------------------------------------------------------------

void correct_manager_init(CorrectManager* cm)
{
    list_init(&cm->error_blocks);
    range_list_init(&cm->priority_ranges);
    cm->origin = nullptr;
}

void correct_manager_clear(CorrectManager* cm)
{
    void* data = nullptr;
    while (list_size(&cm->error_blocks) > 0) {
        list_pop_front(&cm->error_blocks, &data);
        free_block(static_cast<ErrorBlock*>(data));
    }
    range_list_clear(&cm->priority_ranges);
}

void correct_manager_set_origin(CorrectManager* cm, Resource* origin)
{
    cm->origin = origin;
}

int32_t correct_manager_report(CorrectManager* cm, const Range* range, List* suppliers)
{
    if (range == nullptr || range->count == 0)
        return INVALID_ARGUMENT;
    ListNode* node = find_block(cm, range);
    if (node != list_end(&cm->error_blocks))
        return report_again(cm, node, suppliers);
    return report_first(cm, range, suppliers);
}

void correct_manager_forget_block(CorrectManager* cm, const Range* range)
{
    if (range == nullptr)
        return;
    ListNode* node = find_block(cm, range);
    if (node != list_end(&cm->error_blocks)) {
        // The block pointer is taken before the erase, because the node must not be read
        // afterwards. Erasing the node does not release the block, hence the separate free.
        ErrorBlock* block = block_of(node);
        list_erase(&cm->error_blocks, node);
        free_block(block);
    }
}

// The blocks hold plain Resource pointers, so this has to run before a resource is destroyed. The
// manager's origin pointer is not touched.
void correct_manager_forget_resource(CorrectManager* cm, const Resource* resource)
{
    for (ListNode* n = list_first(&cm->error_blocks); n != list_end(&cm->error_blocks); n = n->next) {
        List* suppliers = &block_of(n)->suppliers;
        for (ListNode* s = list_first(suppliers); s != list_end(suppliers); s = s->next) {
            if (s->data == resource) {
                list_erase(suppliers, s);
                // Suppliers are free of duplicates, so one match is enough; stopping also avoids
                // stepping on from the erased node.
                break;
            }
        }
    }
}

int32_t correct_manager_add_priority(CorrectManager* cm, const RangeList* ranges)
{
    return range_list_add_list(&cm->priority_ranges, ranges);
}

void correct_manager_clear_priority(CorrectManager* cm)
{
    range_list_clear(&cm->priority_ranges);
}

void correct_manager_exhaust(CorrectManager* cm, const RangeList* ranges)
{
    correct_manager_exhaust_list(&cm->error_blocks, ranges);
}

void correct_manager_exhaust_list(List* error_blocks, const RangeList* ranges)
{
    if (error_blocks == nullptr || ranges == nullptr)
        return;
    for (ListNode* n = list_first(error_blocks); n != list_end(error_blocks); n = n->next) {
        ErrorBlock* block = block_of(n);
        // One past the limit is enough: with a limit of 5 the count becomes 6, and the next report
        // raises it to 7 and gives up.
        if (range_list_contains(ranges, &block->range) == 1)
            block->failure_count = max_times() + 1;
    }
}

int32_t correct_manager_collect(CorrectManager* cm, RangeList* out)
{
    // Carries the node from one add to the next; the blocks come in rising order of first unit, so
    // each search can start near the previous range.
    RangeNode* hint = nullptr;
    for (ListNode* n = list_first(&cm->error_blocks); n != list_end(&cm->error_blocks); n = n->next) {
        int32_t rc = range_list_add(out, &block_of(n)->range, hint, &hint);
        if (rc != 0)
            return rc;
    }
    return 0;
}

bool correct_manager_overlaps(CorrectManager* cm, const Range* range)
{
    for (ListNode* n = list_first(&cm->error_blocks); n != list_end(&cm->error_blocks); n = n->next) {
        if (range_overlaps(&block_of(n)->range, range) == 1)
            return true;
    }
    return false;
}

void correct_manager_charge(Resource* resource)
{
    if (resource == nullptr)
        return;
    uint32_t count = resource_inc_correct_count(resource);
    int32_t limit = resource->kind == RESOURCE_KIND_PEER ? g_settings.peer_max_correct_num
                                                          : g_settings.server_max_correct_num;
    // A negative limit turns discarding off, and the test before the cast keeps it from becoming a
    // large unsigned number. With a peer limit of 4, counts 1 to 3 leave the state alone and 4
    // discards; a limit of 0 discards at the first charge.
    if (limit >= 0 && count >= static_cast<uint32_t>(limit))
        resource->state = RESOURCE_STATE_DISCARDED;
}
