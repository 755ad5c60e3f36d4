// The manager's tasks as the pages read them: the ids of the tasks in a state, and the speed of
// the running ones, the one source of the downloading rows' speeds and of the status line's.
// UI thread.
#pragma once

#include <cstdint>

// The ids of the tasks in a state, in the manager's order: a UI-pool block the caller frees
// (null with *count 0 when there are none or memory is short).
uint32_t* app_task_ids(uint32_t state, uint32_t* count);
// The speed of the running tasks (bytes a second): the sum of the manager's running table.
uint32_t app_running_speed();
