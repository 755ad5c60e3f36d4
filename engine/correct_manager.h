// The correct manager: what a data manager does about blocks that fail their check.
//
// It keeps one error block per failed block (its range, how often it failed, a verdict and the
// resources that supplied it), answers each new failure with what to do, and charges the
// suppliers: a resource that has sent correct_manager.peer_max_correct_num (peers, 4) or
// correct_manager.server_max_correct_num (other kinds, 5) bad blocks is discarded. A block that
// has failed more than correct_manager.max_correct_times (5) times is given up. Each data
// manager owns one. Runs on the engine thread.
#pragma once

#include "base/containers/list.h"
#include "engine/net/resource.h"
#include "engine/range.h"

// Answers of correct_manager_report.
enum : int32_t {
    CORRECT_UNDECIDED = -1,    // several suppliers, first failure: fetch the block again
    CORRECT_REFETCH = -2,      // fetch the block again (from resources that did not supply it)
    CORRECT_ORIGIN_ONLY = -3,  // fall back to trusting only the origin
    CORRECT_GIVE_UP = -4,      // the block failed more often than allowed
};

// Verdicts of an error block.
enum : uint32_t {
    ERROR_BLOCK_UNDECIDED = 0,    // several suppliers, none charged yet
    ERROR_BLOCK_CHARGE = 1,       // charge the supplier and fetch again
    ERROR_BLOCK_ORIGIN_ONLY = 2,  // only the origin may fetch it
};

struct ErrorBlock {
    Range range;
    uint32_t failure_count;
    uint32_t verdict;  // ERROR_BLOCK_*
    List suppliers;    // Resource pointers, without duplicates
};

struct CorrectManager {
    List error_blocks;           // ErrorBlock pointers, sorted by first unit
    RangeList priority_ranges;   // ranges the dispatcher serves first
    Resource* origin;            // null when none
};

// ---- Module (run by the data modules' init) --------------------------------------------------
// Reads the five correct_manager.* settings.
[[nodiscard]] int32_t correct_manager_read_settings();
// Creates the ErrorBlock slab (correct_manager.min_alloc_error_block_num records; a dry slab
// falls back to the page pool). INVALID_ARGUMENT for a negative count.
[[nodiscard]] int32_t correct_manager_pool_init();
int32_t correct_manager_pool_uninit();

// ---- One correct manager -----------------------------------------------------------------------
// Empty lists, no origin.
void correct_manager_init(CorrectManager* cm);
// Frees every error block and empties the priority ranges (the origin stays).
void correct_manager_clear(CorrectManager* cm);
void correct_manager_set_origin(CorrectManager* cm, Resource* origin);

// Records a failure of the block `range` supplied by `suppliers` (a List of Resource pointers;
// null or empty when nobody is known) and answers CORRECT_*; INVALID_ARGUMENT for a null or empty
// range; OUT_OF_MEMORY when an error block or a list node cannot be had.
[[nodiscard]] int32_t correct_manager_report(CorrectManager* cm, const Range* range,
                                             List* suppliers);
// Removes the error block with exactly this range (nothing when there is none).
void correct_manager_forget_block(CorrectManager* cm, const Range* range);
// Removes the resource from every error block's suppliers; the blocks stay.
void correct_manager_forget_resource(CorrectManager* cm, const Resource* resource);

[[nodiscard]] int32_t correct_manager_add_priority(CorrectManager* cm, const RangeList* ranges);
void correct_manager_clear_priority(CorrectManager* cm);
// Every error block lying wholly inside one of the ranges is set to give up at its next failure
// (null arguments are passed over).
void correct_manager_exhaust(CorrectManager* cm, const RangeList* ranges);
// The same on a correct manager's list of error blocks (as the dispatcher gets it from its owner).
void correct_manager_exhaust_list(List* error_blocks, const RangeList* ranges);
// Adds the ranges of all error blocks to out; OUT_OF_MEMORY (out holding some of them) when a
// node is refused.
[[nodiscard]] int32_t correct_manager_collect(CorrectManager* cm, RangeList* out);
// True when any error block overlaps the range.
bool correct_manager_overlaps(CorrectManager* cm, const Range* range);

// One more bad block from the resource; at the limit of its kind its state becomes discarded.
// A null resource is passed over.
void correct_manager_charge(Resource* resource);
