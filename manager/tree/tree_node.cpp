/*
 * Maintains the links of an in-memory ordered tree, where each parent's children form a doubly
 * linked list. The link setters store a value and pass through one marking function, which also
 * raises a flag shared by all nodes. Linking, unlinking and moving use only these setters, so
 * every pointer they change is marked for the next flush. Nothing here allocates, frees or locks.
 */
#include "manager/tree/tree_node.h"

#include "manager/manager_status.h"

#include <cstring>

namespace {

// Manager thread.
bool g_changed = false;

uint32_t id_of(const TreeNode* node)
{
    return node ? node->id : 0;
}

}  // namespace

bool tree_node_changed()
{
    return g_changed;
}

void tree_node_set_changed(bool changed)
{
    g_changed = changed;
}

// Bits are added to those already waiting, so several changes before a flush add up.
void tree_node_set_dirty(TreeNode* node, uint32_t bits)
{
    node->dirty |= bits;
    g_changed = true;
}

void tree_node_set_parent(TreeNode* node, TreeNode* parent)
{
    node->parent = parent;
    tree_node_set_dirty(node, TREE_DIRTY_PARENT);
}

void tree_node_set_prev_sibling(TreeNode* node, TreeNode* prev)
{
    node->prev = prev;
    tree_node_set_dirty(node, TREE_DIRTY_PREV);
}

void tree_node_set_next_sibling(TreeNode* node, TreeNode* next)
{
    node->next = next;
    tree_node_set_dirty(node, TREE_DIRTY_NEXT);
}

void tree_node_set_first_child(TreeNode* node, TreeNode* child)
{
    node->first_child = child;
    tree_node_set_dirty(node, TREE_DIRTY_FIRST);
}

void tree_node_set_last_child(TreeNode* node, TreeNode* child)
{
    node->last_child = child;
    tree_node_set_dirty(node, TREE_DIRTY_LAST);
}

void tree_node_set_child_count(TreeNode* node, uint32_t count)
{
    node->child_count = count;
    tree_node_set_dirty(node, TREE_DIRTY_COUNT);
}

TreeNode* tree_node_prev_sibling(const TreeNode* node)
{
    return node->prev;
}

TreeNode* tree_node_next_sibling(const TreeNode* node)
{
    return node->next;
}

TreeNode* tree_node_first_child(const TreeNode* node)
{
    return node->first_child;
}

TreeLinkIds tree_node_link_ids(const TreeNode* node)
{
    return TreeLinkIds{id_of(node->parent), id_of(node->prev), id_of(node->next),
                       id_of(node->first_child), id_of(node->last_child)};
}

// The node must arrive with null sibling links, since its next link is not written here. Appending
// C after A and B sets C's prev to B, B's next to C and the last child to C.
void tree_node_link_child(TreeNode* parent, TreeNode* node)
{
    if (parent->last_child) {
        tree_node_set_prev_sibling(node, parent->last_child);
        tree_node_set_next_sibling(parent->last_child, node);
    } else {
        tree_node_set_first_child(parent, node);
    }
    // Comes after the branch, which still needs the old last child.
    tree_node_set_last_child(parent, node);
    tree_node_set_child_count(parent, parent->child_count + 1);
    tree_node_set_parent(node, parent);
}

// The node must really be a child of this parent: the count drops without a check, and 0 would
// wrap round.
void tree_node_unlink_child(TreeNode* parent, TreeNode* node)
{
    if (parent->first_child == node)
        tree_node_set_first_child(parent, node->next);
    if (parent->last_child == node)
        tree_node_set_last_child(parent, node->prev);
    if (node->prev)
        tree_node_set_next_sibling(node->prev, node->next);
    if (node->next)
        tree_node_set_prev_sibling(node->next, node->prev);
    // The node's own links are cleared last, because the steps above read them. For an only child
    // they set both of the parent's ends to null.
    tree_node_set_parent(node, nullptr);
    tree_node_set_prev_sibling(node, nullptr);
    tree_node_set_next_sibling(node, nullptr);
    tree_node_set_child_count(parent, parent->child_count - 1);
}

void tree_node_move(TreeNode* node, uint32_t count)
{
    TreeNode* parent = node->parent;
    if (!parent || count == 0 || parent->first_child == node || !node->prev)
        return;
    // The sibling `count` places back, or the first child when the walk runs out first.
    TreeNode* target = node;
    // With A B C D, moving D by 2 stops at B and gives A D B C; moving it by 9 stops at A.
    for (uint32_t step = 0; step < count && target->prev; ++step)
        target = target->prev;
    // Out of its place...
    tree_node_set_next_sibling(node->prev, node->next);
    if (node->next)
        tree_node_set_prev_sibling(node->next, node->prev);
    if (parent->last_child == node)
        tree_node_set_last_child(parent, node->prev);
    // ...and in before the target.
    tree_node_set_prev_sibling(node, target->prev);
    // The target's prev link still names its old neighbour here; it is overwritten only below.
    if (target->prev)
        tree_node_set_next_sibling(target->prev, node);
    tree_node_set_next_sibling(node, target);
    tree_node_set_prev_sibling(target, node);
    if (parent->first_child == target)
        tree_node_set_first_child(parent, node);
}

int32_t tree_node_children(const TreeNode* node, uint32_t* ids, uint32_t* count)
{
    // Decided before the count is overwritten, as it holds the caller's capacity on entry.
    bool fits = ids && *count >= node->child_count;
    *count = node->child_count;
    if (!fits)
        return NOT_ENOUGH_BUFFER;
    uint32_t i = 0;
    // The second bound keeps the copy within the capacity checked above.
    for (const TreeNode* c = node->first_child; c && i < node->child_count; c = c->next)
        ids[i++] = c->id;
    return 0;
}

bool tree_node_data_is(const TreeNode* node, const void* data, uint32_t length)
{
    if (node->data_length != length)
        return false;
    // Two empty blocks match without reaching memcmp, so null pointers are fine there.
    return length == 0 || (data && memcmp(node->data, data, length) == 0);
}

TreeNode* tree_node_preorder_next(const TreeNode* top, const TreeNode* node)
{
    if (node->first_child)
        return node->first_child;
    // Climbs until an ancestor has a next sibling, and stops at top so that top's own siblings
    // stay out. For T with children A and B, and A1 under A, the order is T, A, A1, B.
    for (const TreeNode* at = node; at && at != top; at = at->parent)
        if (at->next)
            return at->next;
    return nullptr;
}

TreeNode* tree_node_find_by_data(TreeNode* start, const void* data, uint32_t length)
{
    for (TreeNode* at = start; at; at = tree_node_preorder_next(start, at))
        if (tree_node_data_is(at, data, length))
            return at;
    return nullptr;
}
