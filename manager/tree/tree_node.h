// The task tree's node and the operations on its links, data and name that need no store: the
// user interface files finished downloads under category nodes; the manager only keeps a tree of
// nodes, each with an id, a parent, ordered children, an opaque data block and a name.
//
// Links are pointers in memory and ids in the tree store. Every change of a link, data or name
// sets the node's dirty bit for it, so that the next flush writes it (TREE_DIRTY_*); a change of
// the data's or name's length needs a new record (TREE_DIRTY_RESIZED).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t TREE_ROOT_ID = 1;       // the root: always there, never stored as a child
constexpr uint32_t TREE_NAME_BLOCK = 256;  // a name lives in a zero-filled block of this size
constexpr uint32_t TREE_NAME_MAX = 255;    // longest name in bytes

// Dirty bits: what the next flush must write of a node.
constexpr uint32_t TREE_DIRTY_PARENT = 0x1;
constexpr uint32_t TREE_DIRTY_PREV = 0x2;
constexpr uint32_t TREE_DIRTY_NEXT = 0x4;
constexpr uint32_t TREE_DIRTY_FIRST = 0x8;
constexpr uint32_t TREE_DIRTY_LAST = 0x10;
constexpr uint32_t TREE_DIRTY_COUNT = 0x20;
constexpr uint32_t TREE_DIRTY_DATA = 0x40;
constexpr uint32_t TREE_DIRTY_NAME = 0x80;
constexpr uint32_t TREE_DIRTY_RESIZED = 0x1000;  // data or name changed length: a new record
constexpr uint32_t TREE_DIRTY_LINKS = 0x3F;      // the bits written with the record's fixed part

// A node's links as ids (0 = none), as the store keeps them.
struct TreeLinkIds {
    uint32_t parent;
    uint32_t prev;
    uint32_t next;
    uint32_t first;
    uint32_t last;
};

struct TreeNode {
    uint32_t id;       // TREE_ROOT_ID for the root, 2 and up for the others
    uint32_t dirty;    // TREE_DIRTY_* bits
    TreeNode* parent;  // null for the root
    TreeNode* prev;    // siblings, null at the ends
    TreeNode* next;
    TreeNode* first_child;  // null when childless
    TreeNode* last_child;
    uint32_t child_count;
    uint32_t data_length;
    uint8_t* data;           // exactly data_length bytes; null when 0
    uint32_t name_length;    // 0..TREE_NAME_MAX
    char* name;              // TREE_NAME_BLOCK zero-filled bytes, null when there is no name
    uint32_t record_offset;  // the node's record in the tree store, 0 while it has none
    // Bits a flush has put in its batch, given back to dirty when the batch fails.
    uint32_t flushing;
    // While the tree loads: the links and child count as the store gave them, whether the
    // loader has placed the node, and whether it put the node under the root because its
    // parent's record was lost.
    TreeLinkIds stored;
    uint32_t stored_count;
    bool placed;
    bool rehomed;
};

// The tree's change flag: set by every change of a dirty bit, cleared by the flush.
bool tree_node_changed();
void tree_node_set_changed(bool changed);

// Sets dirty bits (and the change flag).
void tree_node_set_dirty(TreeNode* node, uint32_t bits);
// One setter per link: stores the pointer and sets its dirty bit.
void tree_node_set_parent(TreeNode* node, TreeNode* parent);
void tree_node_set_prev_sibling(TreeNode* node, TreeNode* prev);
void tree_node_set_next_sibling(TreeNode* node, TreeNode* next);
void tree_node_set_first_child(TreeNode* node, TreeNode* child);
void tree_node_set_last_child(TreeNode* node, TreeNode* child);
void tree_node_set_child_count(TreeNode* node, uint32_t count);
TreeNode* tree_node_prev_sibling(const TreeNode* node);
TreeNode* tree_node_next_sibling(const TreeNode* node);
TreeNode* tree_node_first_child(const TreeNode* node);

// The node's links as ids.
TreeLinkIds tree_node_link_ids(const TreeNode* node);

// Links node as parent's last child.
void tree_node_link_child(TreeNode* parent, TreeNode* node);
// Takes node out of parent's children; its parent and sibling links become null.
void tree_node_unlink_child(TreeNode* parent, TreeNode* node);
// Moves node `count` places toward the front of its siblings; a count at least as large as its
// position makes it the first child. Nothing moves for the first child, a count of 0 or a node
// without a parent. The child count stays.
void tree_node_move(TreeNode* node, uint32_t count);
// The children's ids in sibling order: with ids given and *count at least the child count they
// are copied and 0 is answered, otherwise NOT_ENOUGH_BUFFER; *count becomes the child count.
[[nodiscard]] int32_t tree_node_children(const TreeNode* node, uint32_t* ids, uint32_t* count);
// Whether the node's data is these length bytes.
bool tree_node_data_is(const TreeNode* node, const void* data, uint32_t length);
// The first node holding these bytes: start itself, else its subtree depth first in sibling
// order, each child before its own children; null when none.
TreeNode* tree_node_find_by_data(TreeNode* start, const void* data, uint32_t length);
// The node after node in the order of tree_node_find_by_data within top's subtree; null at its end.
TreeNode* tree_node_preorder_next(const TreeNode* top, const TreeNode* node);
