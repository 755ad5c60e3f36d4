// Status codes of the lists, sets and maps. Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    MAP_DUPLICATE_KEY = 1274,  // an equal element or key is already present
    MAP_KEY_NOT_FOUND = 1324,  // no element or key compares equal
    INVALID_ITERATOR = 1374,   // the end marker was given where a node is needed
};
