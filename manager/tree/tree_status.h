// Status codes of the task tree beyond the manager's block (manager/manager_status.h). Append
// only; numbers never change.
#pragma once

#include "base/status.h"

#include <cstdint>

enum : int32_t {
    INVALID_NODE_ID = 103425,    // no such node, ids exhausted, or a record not where its node says
    INVALID_PARENT_ID = 103426,  // the parent of a new node is not in the tree
    CHILD_NOT_EMPTY = 103428,    // a node that still has children is not deleted
};
