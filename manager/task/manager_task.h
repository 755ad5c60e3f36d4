// A download the manager knows: the task object the task manager keeps in its id map. It holds
// the task's info block (a bare TaskInfoBlock, or the head of a TaskFullRecord when the variable
// parts are in memory), the id of its engine task while one exists, where its record lies in the
// task store, and what changed since the info block was last written.
#pragma once

#include "manager/task/task_layout.h"

#include <cstdint>

// What changed since the info block was last written (ManagerTask::dirty). The task manager's
// save rewrites the info block of every task with bits set and clears them.
enum : uint32_t {
    TASK_DIRTY_STATE = 0x1,
    TASK_DIRTY_FLAGS = 0x2,
    TASK_DIRTY_FILE_SIZE = 0x4,
    TASK_DIRTY_DOWNLOADED = 0x8,
    TASK_DIRTY_START_TIME = 0x10,
    TASK_DIRTY_STOP_TIME = 0x20,
    TASK_DIRTY_ERROR = 0x40,
    TASK_DIRTY_DELETED = 0x80,
};

// A running BT task whose parts are not in memory follows at most three sub-files at a time.
constexpr uint32_t BT_CACHE_SLOTS = 3;
// A free slot: index 0xFFFF, status 0, 1024 in its size field, zeros elsewhere.
constexpr uint16_t BT_CACHE_FREE_INDEX = 0xFFFF;
constexpr uint64_t BT_CACHE_FREE_SIZE = 1024;

struct BtRunningCache {
    uint16_t selected_count;
    uint16_t ended_count;
    uint16_t* indices;                     // the selected indices, read from the store
    BtSubFileRecord slots[BT_CACHE_SLOTS];
};

struct ManagerTask {
    TaskInfoBlock* info;      // bare block or full record (QVM_FLAG_PARTS_IN_MEMORY)
    uint32_t engine_task;     // 0 when the task has none
    uint32_t record_offset;   // of the task's record in the task store; 0 until appended
    uint32_t dirty;           // TASK_DIRTY_*
    uint32_t pause_requested; // 1: the task manager's next pass stops the running task
    BtRunningCache* bt_cache;
};

inline bool task_parts_in_memory(const ManagerTask* t)
{
    return (t->info->flags & QVM_FLAG_PARTS_IN_MEMORY) != 0;
}
inline TaskFullRecord* task_full_record(ManagerTask* t)
{
    return task_parts_in_memory(t) ? reinterpret_cast<TaskFullRecord*>(t->info) : nullptr;
}
