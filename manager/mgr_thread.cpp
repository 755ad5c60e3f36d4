#include "manager/mgr_thread.h"

#include "base/loop/asyn_notice.h"
#include "base/loop/loop_status.h"
#include "base/memory/pool.h"
#include "base/thread/selector.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/mgr_call.h"
#include "platform/sim_device.h"

#include <atomic>

namespace {

// The loop's messages and wheel buckets come from the UI side's pool one by one, not from slabs:
// slabs of that side live as long as its pool, and the manager may start and stop more than once.
constexpr uint32_t kMsgSlabCount = 0;
constexpr uint32_t kBucketSlabCount = 0;
constexpr size_t kStackSize = 0x40000;    // 256 KB
// Work taken per dispatch pass, so that neither kind starves the other.
constexpr uint32_t kDoneQuota = 10;
constexpr uint32_t kCallQuota = 10;

// Start-up steps, in order; the tear-down undoes them from the last one done.
enum MgrStartStage : int32_t {
    kNothing,
    kMessages,   // message slab, message queue, wheel
    kCallSlots,  // call slots and call queue (the notice table)
    kSelector,   // the wait over the message queue's event
    kStarted,    // the init callback succeeded
};

struct ManagerLoop {
    AsynLoop loop;
    AsynNotices calls;  // 16 call slots with their free list, the call queue and its room event
    EventSelector* selector;
    MgrStepCallback init;
    void* init_arg;
    MgrStepCallback exit;
    void* exit_arg;
    VzThread thread;
    bool joinable;                      // a thread was started and not joined yet (caller's side)
    VzThreadState state;                // the run-state word
    std::atomic<int32_t> start_result;  // set before the state leaves 0
    std::atomic<int32_t> fatal_error;
    int32_t abort_code;                 // manager thread: mgr_thread_abort's code, 0 none
    // The loop's event for a stopper, written by the thread once it runs: the stopper must not
    // read the loop itself, which the thread tears down on its own when it dies.
    std::atomic<VzEvent> wake{VZ_NO_EVENT};
};

ManagerLoop g_mgr = {
    .loop = {},
    .calls = ASYN_NOTICES_INITIALIZER,
};

// A call slot's notice: runs the call's handler and answers it.
void run_call(void* data)
{
    auto* block = static_cast<MgrCall*>(data);
    mgr_call_answer(block, block->handler(block));
}

// A call slot's notice that will never run: the thread ends first.
void answer_dropped_call(void* data)
{
    int32_t fatal = g_mgr.fatal_error.load();
    mgr_call_answer(static_cast<MgrCall*>(data), fatal != 0 ? fatal : QVM_NOT_STARTED);
}

int32_t run_calls(ManagerLoop* m, uint32_t* handled)
{
    for (uint32_t i = 0; i < kCallQuota && m->abort_code == 0; ++i) {
        int32_t ran = 0;
        int32_t rc = asyn_notice_run_next(&m->calls, &ran);
        if (rc != 0 || ran == 0)
            return rc;
        ++*handled;
        rc = asyn_process_new_msgs(&m->loop);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The error that ends the loop: a pass's own, else an abort asked for during the pass.
int32_t pass_result(const ManagerLoop* m, int32_t rc)
{
    return rc != 0 ? rc : m->abort_code;
}

// Dispatch passes until one finds nothing: done-list deliveries, posted calls, due timers.
int32_t dispatch(ManagerLoop* m)
{
    while (true) {
        uint32_t handled = 0;
        int32_t rc = asyn_process_done(&m->loop, kDoneQuota, &handled);
        if ((rc = pass_result(m, rc)) == 0)
            rc = pass_result(m, run_calls(m, &handled));
        if (rc == 0)
            rc = pass_result(m, asyn_process_timers(&m->loop));
        if (rc != 0 || handled == 0)
            return rc;
    }
}

int32_t run(ManagerLoop* m)
{
    while (true) {
        int32_t rc = pass_result(m, asyn_process_new_msgs(&m->loop));
        if (rc == 0)
            rc = pass_result(m, asyn_process_timers(&m->loop));
        if (rc == 0)
            rc = dispatch(m);
        if (rc != 0)
            return rc;
        // Messages the pass's last callbacks posted are handled without a wait (their push set no
        // event). Else the thread sleeps until its next timer is due, without a bound while none
        // is armed: calls, the stop and a moved clock set the event.
        int32_t wait_ms = asyn_loop_wait_ms(&m->loop);
        if (wait_ms != 0) {
            (void)selector_wait(m->selector, wait_ms);  // a failed wait only ends early
            vz_reset_event_handle(m->loop.main_queue.event_copy);
        }
        if (m->state.load() != VZ_THREAD_RUNNING)
            return 0;
    }
}

// The tick clock's watcher: a moved clock ends the wait, so that a steered clock's timers fire.
void wake_on_clock(void* arg)
{
    (void)vz_set_event_handle(static_cast<ManagerLoop*>(arg)->loop.main_queue.event_copy);
}

void tear_down(ManagerLoop* m, MgrStartStage reached)
{
    if (reached >= kSelector) {
        sim_clock_unwatch(wake_on_clock, m);
        selector_destroy(m->selector);
        m->selector = nullptr;
    }
    // Calls still queued are answered now; later posts are refused.
    // Teardown goes on whatever a step reports: nothing is left to hand a failure to.
    if (reached >= kCallSlots)
        (void)asyn_notices_close(&m->calls, answer_dropped_call);
    if (reached >= kMessages)
        (void)asyn_loop_uninit(&m->loop);
}

int32_t start_up(ManagerLoop* m, MgrStartStage* reached)
{
    MemSide* side = mem_ui_side();
    int32_t rc = asyn_loop_init(&m->loop, side, kMsgSlabCount, kBucketSlabCount, nullptr, nullptr);
    if (rc != 0)
        return rc;
    *reached = kMessages;
    if ((rc = asyn_notices_open(&m->calls, side, m->loop.main_queue.event_copy)) != 0)
        return rc;
    *reached = kCallSlots;
    if ((rc = vz_create_selector(&m->selector)) != 0)
        return rc;
    *reached = kSelector;
    if ((rc = vz_selector_add_event(m->selector, m->loop.main_queue.event_copy)) != 0)
        return rc;
    if (!sim_clock_watch(wake_on_clock, m))
        return OUT_OF_MEMORY;
    if (m->init != nullptr && (rc = m->init(m->init_arg)) != 0)
        return rc;
    *reached = kStarted;
    return 0;
}

int32_t manager_thread(void* arg)
{
    auto* m = static_cast<ManagerLoop*>(arg);
    trace_set_thread_name("manager");
    m->abort_code = 0;
    MgrStartStage reached = kNothing;
    int32_t rc = start_up(m, &reached);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "start failed at step %d: %s (%d)", reached + 1, status_name(rc), rc);
        // The starter reads the result once the word leaves 0; nothing of the start is left.
        m->start_result.store(rc);
        m->fatal_error.store(rc);
        tear_down(m, reached);
        vz_mark_thread_ended(&m->state);
        return rc;
    }
    asyn_timer_update_clock(&m->loop.wheel);
    m->wake.store(m->loop.main_queue.event_copy);
    m->start_result.store(0);
    int32_t expected = VZ_THREAD_STARTING;
    m->state.compare_exchange_strong(expected, VZ_THREAD_RUNNING);

    rc = run(m);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "loop ended: %s (%d)", status_name(rc), rc);
        m->fatal_error.store(rc);
    }
    vz_set_thread_state(&m->state, VZ_THREAD_STOPPING);
    if (m->exit != nullptr)
        m->exit(m->exit_arg);
    tear_down(m, reached);
    vz_mark_thread_ended(&m->state);
    return rc;
}

// Joins a thread that has ended (or been asked to stop) and not been joined yet.
void join_ended()
{
    if (!g_mgr.joinable)
        return;
    g_mgr.joinable = false;
    int32_t rc = vz_join_thread(g_mgr.thread);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "join failed: %s (%d)", status_name(rc), rc);
}

}  // namespace

int32_t mgr_thread_start(MgrStepCallback init, void* init_arg, MgrStepCallback exit, void* exit_arg)
{
    int32_t state = g_mgr.state.load();
    if (state != VZ_THREAD_STARTING && state != VZ_THREAD_ENDED)
        return ALREADY_QV_INIT;
    join_ended();
    g_mgr.init = init;
    g_mgr.init_arg = init_arg;
    g_mgr.exit = exit;
    g_mgr.exit_arg = exit_arg;
    g_mgr.start_result.store(0);
    g_mgr.fatal_error.store(0);
    int32_t rc = vz_start_joinable_thread(&g_mgr.state, manager_thread, kStackSize, &g_mgr, &g_mgr.thread);
    if (rc != 0)
        return rc;
    g_mgr.joinable = true;
    return g_mgr.start_result.load();
}

int32_t mgr_thread_stop()
{
    // The thread is woken through its message queue's event rather than left to notice the
    // request at the end of its wait, which has no bound while no timer is armed (it announces
    // its stopping before it closes that event).
    (void)vz_request_thread_stop(&g_mgr.state, g_mgr.wake.load());
    // No bound: whoever stops the manager tears down next what the thread may still use.
    join_ended();
    return 0;
}

int32_t mgr_thread_run_state()
{
    return g_mgr.state.load();
}

int32_t mgr_get_fatal_error()
{
    return g_mgr.fatal_error.load();
}

void mgr_set_fatal_error(int32_t code)
{
    g_mgr.fatal_error.store(code);
}

int32_t mgr_post_call(MgrCall* block)
{
    if (block == nullptr || block->handler == nullptr)
        return INVALID_MSG_HANDLER;
    return asyn_notice_post(&g_mgr.calls, run_call, block);
}

int32_t mgr_timer_create(const DeviceRequest* request, AsynCallback callback, int16_t repeat,
                         uint32_t interval_ms, uint32_t* id)
{
    return asyn_loop_post_msg(&g_mgr.loop, request, callback, repeat, interval_ms, id);
}

int32_t mgr_timer_start(AsynCallback callback, int16_t repeat, uint32_t interval_ms, uintptr_t user1,
                        uintptr_t user2, uint32_t* id)
{
    return asyn_loop_start_timer(&g_mgr.loop, callback, repeat, interval_ms, user1, user2, id);
}

int32_t mgr_timer_cancel(uint32_t id)
{
    return asyn_loop_cancel_msg(&g_mgr.loop, id);
}

void mgr_timer_disarm(uint32_t* id)
{
    if (*id != 0 && mgr_timer_cancel(*id) != 0)
        KV_TRACE(TRACE_MANAGER, "timer %u not cancelled", *id);
    *id = 0;
}

void mgr_thread_abort(int32_t code)
{
    if (code != 0 && g_mgr.abort_code == 0)
        g_mgr.abort_code = code;
}

AsynLoop* mgr_loop()
{
    return &g_mgr.loop;
}
