#include "manager/mgr_call.h"

#include "base/loop/loop_status.h"
#include "base/thread/thread.h"
#include "manager/manager_status.h"
#include "manager/mgr_thread.h"

#include <atomic>

namespace {

// How long a caller whose wait failed pauses before it waits again.
constexpr uint32_t kWaitRetryMs = 20;

std::atomic<MgrCall*> g_busy{nullptr};

// Waits for the answer. The block is answered exactly once (by its handler or at the thread's
// end), so the wait ends; a failed wait is tried again rather than leaving the block on a stack
// frame that the manager thread may still write.
void wait_answer(MgrCall* block)
{
    while (vz_wait_event(&block->event) != 0)
        vz_sleep(kWaitRetryMs);
}

}  // namespace

int32_t mgr_call(MgrCallHandler handler, MgrCall* block)
{
    MgrCall* none = nullptr;
    if (!g_busy.compare_exchange_strong(none, block))
        return QVM_BUSY;
    block->result = 0;
    block->handler = handler;
    int32_t rc = vz_create_event(&block->event);
    if (rc == 0) {
        rc = mgr_post_call(block);
        if (rc == ASYN_LOOP_NOT_RUNNING) {
            int32_t fatal = mgr_get_fatal_error();
            rc = fatal != 0 ? fatal : QVM_NOT_STARTED;
        } else if (rc == 0) {
            wait_answer(block);
        }
        int32_t close_rc = vz_close_event(&block->event);
        if (rc == 0)
            rc = close_rc;
    }
    g_busy.store(nullptr);
    return rc != 0 ? rc : block->result;
}

void mgr_call_answer(MgrCall* block, int32_t result)
{
    block->result = result;
    vz_set_event(&block->event);
}

const MgrCall* mgr_busy_call()
{
    return g_busy.load();
}
