// The task tree: the persistent tree of nodes the manager keeps for the user interface, held in
// memory and written to the tree store (manager/store/tree_store.h). Everything runs on the
// manager thread.
//
// Life cycle: task_tree_init (pools, the root, the id map, the store opened and its counter read)
// -> task_tree_load (every node from the store; the handlers load on demand too) -> handlers and
// task_tree_periodic on the manager's 1000 ms pass (flush, close when idle, compaction)
// -> task_tree_shutdown (counter and flush written, nodes freed) -> task_tree_uninit.
//
// What a crash leaves: a node is in the store from the moment its creation is answered, and a
// deleted node is marked deleted before its deletion is answered; link changes and same-length
// data and names reach the store at the next flush, all of a flush's writes in place together.
// The load therefore places every node under the parent its own record names, in the sibling
// order the records give as far as they agree, and sets the links right at the next flush.
#pragma once

#include "manager/tree/tree_node.h"

#include <cstdint>

// What the last load met, and how often the store was rewritten (for reports and tests).
struct TreeReport {
    uint32_t nodes;       // nodes loaded, the root included
    uint32_t duplicates;  // older records of a node that a later one replaced
    uint32_t relinked;    // nodes whose stored links the load had to set right
    uint32_t unplaced;    // nodes not reaching the root: left out, the file kept as ".old"
    uint32_t rewrites;    // since task_tree_init: stores rewritten from memory after a failed verify
    uint32_t unreadable;  // records the load could not read (failed CRCs, damage cut out, bad ids or names)
    uint32_t rehomed;     // nodes whose parent's record was lost: kept under the root, the file kept
                          //   as ".old"
};

// ---- Life cycle ------------------------------------------------------------------------------------
// Makes the node and name pools, the root (id 1) and the id map, and opens the tree store at
// store_path, reading its counter (0 read as 1). A failure undoes everything.
[[nodiscard]] int32_t task_tree_init(const char* store_path);
// Closes the store and destroys the pools (freeing any node still there).
void task_tree_uninit();
// Reads every node from the store. An allocation failure is returned (nothing in the file is
// given up for it) and the tree stays unloaded; the next call tries again.
[[nodiscard]] int32_t task_tree_load();
bool task_tree_loaded();
// With the change flag set: writes every node's dirty bits, runs the verify (a store that
// disagrees with memory is rewritten from memory, the failing file kept as ".old"; INVALID_NODE_ID
// when that fails) and the periodic backup.
[[nodiscard]] int32_t task_tree_flush();
// The 1000 ms pass: flush, close the store after ten idle minutes, then the idle work.
void task_tree_periodic();
// When the store asks for a compaction and nothing waits to be written: counter, flush, close,
// free the nodes, compact, load again.
[[nodiscard]] int32_t task_tree_idle_work();
// The manager's shut-down: counter, flush (what cannot be written in place goes into a store
// rewritten from memory), store closed, nodes freed.
[[nodiscard]] int32_t task_tree_shutdown();

// ---- Nodes -----------------------------------------------------------------------------------------
// The node with this id (TREE_ROOT_ID gives the root); null when there is none.
TreeNode* task_tree_find(uint32_t id);
// Nodes in the id map, the root included.
uint32_t task_tree_node_count();
// The last id handed out.
uint32_t task_tree_counter();
const TreeReport* task_tree_load_report();

// A pool node, zeroed; its id and data set (task_tree_init_node).
[[nodiscard]] int32_t task_tree_alloc_node(TreeNode** node);
// Frees a node's data and name and gives the node back (the root is never freed).
void task_tree_free_node(TreeNode* node);
[[nodiscard]] int32_t task_tree_init_node(TreeNode* node, uint32_t id, const void* data,
                                          uint32_t length);
[[nodiscard]] int32_t task_tree_add_to_map(TreeNode* node);
void task_tree_remove_from_map(TreeNode* node);
// Hands out the next id: the counter is raised and written to the store; INVALID_NODE_ID when
// it would wrap. task_tree_give_back_id undoes the last one.
[[nodiscard]] int32_t task_tree_take_id(uint32_t* id);
void task_tree_give_back_id();
// Data and name setters with their dirty bits (the handlers' rules, manager/tree/tree_handlers.h).
[[nodiscard]] int32_t task_tree_set_data(TreeNode* node, const void* data, uint32_t length);
[[nodiscard]] int32_t task_tree_set_name(TreeNode* node, const char* name, uint32_t length);
