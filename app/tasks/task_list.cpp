// The manager's tasks by state (see task_list.h).
#include "app/tasks/task_list.h"

#include "toolkit/toolkit_pool.h"

#include "manager/qvm_api.h"

#include "base/trace/trace.h"

uint32_t* app_task_ids(uint32_t state, uint32_t* count)
{
    *count = 0;
    uint32_t want = 0;
    // Asked without a buffer, the manager answers the count (and NOT_ENOUGH_BUFFER when it is
    // not 0).
    (void)qvm_get_task_ids(state, nullptr, &want);
    if (want == 0)
        return nullptr;
    auto* ids = static_cast<uint32_t*>(tk_pool_take(sizeof(uint32_t) * want));
    if (!ids)
        return nullptr;
    uint32_t got = want;
    if (qvm_get_task_ids(state, ids, &got) != 0) {
        // The tasks changed between the two calls: none this time.
        KV_TRACE(TRACE_APP, "the ids of state %u changed while read", state);
        (void)ui_pool_free(ids);
        return nullptr;
    }
    *count = got;
    return ids;
}

uint32_t app_running_speed()
{
    uint32_t count = 0;
    uint32_t* ids = app_task_ids(QVM_TASK_RUNNING, &count);
    uint32_t speed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        QvmRunningInfo running{};
        if (qvm_get_running_info(ids[i], &running) == 0)
            speed += running.speed;
    }
    (void)ui_pool_free(ids);
    return speed;
}
