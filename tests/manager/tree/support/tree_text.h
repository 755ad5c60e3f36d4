// Trees as text, for tests that read like data: a node is its id, then ":name" when it has a
// name and "=hex" when it has data, then its children in parentheses:
//     1(2:Music=0a000000(4 5) 3)
// is the root with children 2 (named "Music", 4 bytes of data, children 4 and 5) and 3.
#pragma once

#include "manager/tree/tree_node.h"

#include <string>

// The subtree below top (top included), following the links in sibling order.
std::string node_text(const TreeNode* top);
// The whole tree of the task-tree module.
std::string tree_text();
// "" when every link below top agrees with the others (parent, both sibling directions, first
// and last child, child count); otherwise what disagrees.
std::string tree_link_faults(const TreeNode* top);
