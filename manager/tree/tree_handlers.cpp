/*
 * Answers the tree calls by finding the node through its id, loading the tree first if need be,
 * and leaving the work on links, data and names to the tree modules. Creating and deleting also
 * touch the store at once, so their steps are ordered to let a store failure leave the tree in
 * memory as it was. The other changes made here wait for a later flush. Nothing locks, as every
 * call runs on the manager thread.
 */
#include "manager/tree/tree_handlers.h"

#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/store/tree_store.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_status.h"

#include <cstring>

namespace {

// The node with this id, the tree loaded first; *rc the answer when there is none.
TreeNode* node_of(uint32_t id, int32_t* rc)
{
    *rc = task_tree_load();
    if (*rc != VZ_OK)
        return nullptr;
    TreeNode* node = task_tree_find(id);
    if (!node)
        *rc = INVALID_NODE_ID;
    return node;
}

// As node_of, refusing the root.
TreeNode* child_node_of(uint32_t id, int32_t* rc)
{
    TreeNode* node = node_of(id, rc);
    // A node without a parent is taken to be the root.
    if (node && !node->parent) {
        *rc = INVALID_NODE_ID;
        return nullptr;
    }
    return node;
}

}  // namespace

int32_t tree_handle_create_node(uint32_t parent_id, const void* data, uint32_t length,
                                uint32_t* node_id)
{
    int32_t rc = task_tree_load();
    if (rc != VZ_OK)
        return rc;
    TreeNode* node = nullptr;
    // Allocated before the parent is checked, so even an unknown parent has to pass through the
    // cleanup that frees the node.
    rc = task_tree_alloc_node(&node);
    if (rc != VZ_OK)
        return rc;
    TreeNode* parent = task_tree_find(parent_id);
    uint32_t id = 0;
    if (!parent)
        rc = INVALID_PARENT_ID;
    if (rc == VZ_OK)
        rc = task_tree_take_id(&id);
    // Kept apart from rc because the init can fail after the id was taken; giving back an id that
    // was never taken would undo an earlier node's.
    bool id_taken = rc == VZ_OK;
    if (rc == VZ_OK)
        rc = task_tree_init_node(node, id, data, length);
    if (rc != VZ_OK) {
        if (id_taken)
            task_tree_give_back_id();
        task_tree_free_node(node);
        return rc;
    }
    tree_node_link_child(parent, node);
    rc = task_tree_add_to_map(node);
    bool mapped = rc == VZ_OK;
    // The append comes last: no later step can fail, so a written record never has to be taken
    // back.
    if (rc == VZ_OK)
        rc = tree_store_append(node);
    if (rc != VZ_OK) {
        KV_TRACE(TRACE_STORE, "tree: node %u under %u not made: %s", id, parent_id,
                 status_name(rc));
        // Undone in reverse order. The id needs no flag here, since this point is reached only
        // with one taken.
        if (mapped)
            task_tree_remove_from_map(node);
        tree_node_unlink_child(parent, node);
        task_tree_give_back_id();
        task_tree_free_node(node);
        return rc;
    }
    *node_id = id;
    return VZ_OK;
}

int32_t tree_handle_delete_node(uint32_t node_id)
{
    int32_t rc = VZ_OK;
    TreeNode* node = child_node_of(node_id, &rc);
    if (!node)
        return rc;
    if (node->child_count > 0 || node->first_child)
        return CHILD_NOT_EMPTY;
    // Marked in the store while the node is still whole in memory, so a failure returns with
    // nothing changed.
    rc = tree_store_mark_deleted(node);
    if (rc != VZ_OK)
        return rc;
    task_tree_remove_from_map(node);
    tree_node_unlink_child(node->parent, node);
    task_tree_free_node(node);
    return VZ_OK;
}

int32_t tree_handle_move_node(uint32_t node_id, int32_t places)
{
    int32_t rc = VZ_OK;
    TreeNode* node = child_node_of(node_id, &rc);
    if (node)
        tree_node_move(node, static_cast<uint32_t>(places));
    return rc;
}

int32_t tree_handle_get_children(uint32_t node_id, uint32_t* ids, uint32_t* count)
{
    int32_t rc = VZ_OK;
    TreeNode* node = node_of(node_id, &rc);
    return node ? tree_node_children(node, ids, count) : rc;
}

int32_t tree_handle_get_node_data(uint32_t node_id, void* buffer, uint32_t* length)
{
    int32_t rc = VZ_OK;
    TreeNode* node = node_of(node_id, &rc);
    if (!node)
        return rc;
    // Compared before *length is overwritten: room for 10 with 16 bytes of data answers
    // NOT_ENOUGH_BUFFER and 16. A null buffer gets that answer even when the data is empty.
    bool fits = buffer && *length >= node->data_length;
    *length = node->data_length;
    if (!fits)
        return NOT_ENOUGH_BUFFER;
    if (node->data_length > 0)
        memcpy(buffer, node->data, node->data_length);
    return VZ_OK;
}

int32_t tree_handle_set_node_data(uint32_t node_id, const void* data, uint32_t length)
{
    int32_t rc = VZ_OK;
    TreeNode* node = node_of(node_id, &rc);
    return node ? task_tree_set_data(node, data, length) : rc;
}

int32_t tree_handle_get_node_name(uint32_t node_id, char* buffer)
{
    int32_t rc = VZ_OK;
    TreeNode* node = node_of(node_id, &rc);
    if (!node)
        return rc;
    // The whole block is copied whatever the name's length, so buffer must hold TREE_NAME_BLOCK
    // bytes. Without a name it stays untouched and the answer is still VZ_OK.
    if (node->name && buffer)
        memcpy(buffer, node->name, TREE_NAME_BLOCK);
    return VZ_OK;
}

int32_t tree_handle_set_node_name(uint32_t node_id, const char* name, uint32_t length)
{
    int32_t rc = VZ_OK;
    TreeNode* node = node_of(node_id, &rc);
    return node ? task_tree_set_name(node, name, length) : rc;
}

int32_t tree_handle_find_node(uint32_t start, const void* data, uint32_t length,
                              uint32_t* node_id)
{
    int32_t rc = VZ_OK;
    TreeNode* node = node_of(start, &rc);
    if (!node)
        return rc;
    TreeNode* found = tree_node_find_by_data(node, data, length);
    *node_id = found ? found->id : 0;
    return VZ_OK;
}

int32_t tree_handle_unreadable(uint32_t* count)
{
    // Loaded first so that the report describes a finished load. Counts of 2 unreadable, 1
    // unplaced and 3 rehomed give 6; duplicates and relinked nodes are not added.
    int32_t rc = task_tree_load();
    if (rc != VZ_OK)
        return rc;
    // Records lost, nodes left out, and nodes that lost their parent (kept under the root).
    const TreeReport* report = task_tree_load_report();
    *count = report->unreadable + report->unplaced + report->rehomed;
    return VZ_OK;
}
