// The task manager's start step (manager/mgr_start.cpp): the store's path from the settings,
// the task manager set up over it and its call table plugged in; undone by the close step.
#pragma once

#include <cstdint>

inline constexpr const char* TASK_STORE_PATH_KEY = "system.task_store_file";

[[nodiscard]] int32_t task_service_start();
void task_service_stop();
