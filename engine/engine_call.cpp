#include "engine/engine_call.h"

#include "base/loop/event_loop.h"
#include "base/thread/thread.h"

namespace {

// How often a waiting caller looks whether the engine thread still runs.
constexpr int32_t kAliveCheckMs = 50;

// Waits for the answer; gives up once the engine thread has ended and the event is still unset
// (the handler sets the event before the thread can end, so a last look settles it).
int32_t wait_answer(SyncCall* block)
{
    for (;;) {
        int32_t rc = vz_wait_event_for(&block->event, kAliveCheckMs);
        if (rc != VZ_WAIT_TIMEOUT)
            return rc;
        if (asyn_get_run_state() != VZ_THREAD_ENDED)
            continue;
        if (vz_try_event(block->event) == 1)
            return 0;
        int32_t critical = asyn_get_critical_error();
        block->result = critical != 0 ? critical : -1;
        return 0;
    }
}

void run_handler(void* data)
{
    auto* block = static_cast<SyncCall*>(data);
    block->handler(block);
}

}  // namespace

int32_t engine_call_run(EngineCallHandler handler, SyncCall* block)
{
    block->result = 0;
    block->handler = handler;
    int32_t rc = vz_create_event(&block->event);
    if (rc != 0)
        return rc;
    rc = asyn_post_notice(run_handler, block);
    if (rc == 0)
        rc = wait_answer(block);
    int32_t close_rc = vz_close_event(&block->event);
    if (rc != 0)
        return rc;
    if (close_rc != 0)
        return close_rc;
    return block->result;
}

void engine_call_answer(SyncCall* block, int32_t result)
{
    block->result = result;
    vz_set_event(&block->event);
}
