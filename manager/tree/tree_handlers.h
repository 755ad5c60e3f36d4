// The handlers of the public tree calls: each runs on the manager thread for its qvm_ call
// (manager/qvm_api.h), after the call's own checks, and answers it. A tree that is not loaded
// yet is loaded first. Ids are refused with INVALID_NODE_ID when no node has them; the root may
// be a parent, have its children listed and start a search, but is never deleted or moved.
#pragma once

#include <cstdint>

// A new node with a copy of the data (none for null or length 0) as parent's last child; its
// record is in the store when the call answers. INVALID_PARENT_ID without such a parent.
[[nodiscard]] int32_t tree_handle_create_node(uint32_t parent, const void* data,
                                              uint32_t length, uint32_t* node_id);
// Marks the node's record deleted, then frees it. CHILD_NOT_EMPTY while it has children.
[[nodiscard]] int32_t tree_handle_delete_node(uint32_t node_id);
// Moves the node `places` positions toward the front (read as unsigned: -1 is "to the front").
[[nodiscard]] int32_t tree_handle_move_node(uint32_t node_id, int32_t places);
// The children's ids in order; NOT_ENOUGH_BUFFER with *count set to the child count when ids is
// null or *count is smaller.
[[nodiscard]] int32_t tree_handle_get_children(uint32_t node_id, uint32_t* ids,
                                               uint32_t* count);
// Copies the data when buffer is given and *length is enough; *length becomes the data's length
// (NOT_ENOUGH_BUFFER otherwise).
[[nodiscard]] int32_t tree_handle_get_node_data(uint32_t node_id, void* buffer,
                                                uint32_t* length);
// Replaces the data (null or length 0: none). INVALID_ARGUMENT above TREE_DATA_MAX bytes.
[[nodiscard]] int32_t tree_handle_set_node_data(uint32_t node_id, const void* data,
                                                uint32_t length);
// Copies the node's 256-byte name block into buffer when it has a name (nothing otherwise).
[[nodiscard]] int32_t tree_handle_get_node_name(uint32_t node_id, char* buffer);
// Replaces the name (null or length 0: none). INVALID_ARGUMENT above 255 bytes.
[[nodiscard]] int32_t tree_handle_set_node_name(uint32_t node_id, const char* name,
                                                uint32_t length);
// The first node holding these data bytes, from start (itself first) down its subtree; 0 when
// none. The answer is 0 either way.
[[nodiscard]] int32_t tree_handle_find_node(uint32_t start, const void* data, uint32_t length,
                                            uint32_t* node_id);
// The records the tree's load could not read (the tree loaded first).
[[nodiscard]] int32_t tree_handle_unreadable(uint32_t* count);
