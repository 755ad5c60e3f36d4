// Status codes of the task record beyond the manager's block (manager/manager_status.h). Append
// only; numbers never change.
#pragma once

#include "base/status.h"

#include <cstdint>

enum : int32_t {
    TASK_START_DEFERRED = 1729,  // a start without the connection or a free running slot: the task waits
};
