#include "base/loop/event_loop.h"

#include "base/loop/device_threads.h"
#include "base/thread/selector.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "platform/sim_device.h"

namespace {

constexpr uint32_t kMsgSlabCount = 512;
constexpr uint32_t kBucketSlabCount = 256;
constexpr size_t kStackSize = 256 * 1024;
constexpr int32_t kMaxDeviceEvents = 4;

// Completions taken per cycle, so that no kind starves the others or the due timers.
constexpr uint32_t kSocketQuota = 100;
constexpr uint32_t kFileQuota = 10;
constexpr uint32_t kNameLookupQuota = 100;
constexpr uint32_t kDoneQuota = 10;
constexpr uint32_t kNoticeQuota = 10;

// Start-up steps, in order; the tear-down undoes them from the last one done.
enum Stage : int32_t {
    kNothing,
    kParams,    // parameter-copy slabs
    kMessages,  // message slab, main queue, wheel
    kNotices,   // notice table and queue
    kDevices,   // device threads
    kSelector,  // the wait over the main queue's and the device threads' events
    kStarted,   // the init callback succeeded
};

struct EngineLoop {
    AsynLoop loop;
    AsynNotices notices;
    const AsynDevices* next_devices;  // for the next start
    EventSelector* selector;
    VzEvent events[1 + kMaxDeviceEvents];  // the main queue's, then the device threads'
    int32_t event_count;
    AsynStartCallback init;
    void* init_arg;
    AsynStartCallback exit;
    void* exit_arg;
    bool devices_stopped;              // asyn_stop_devices ran during this run
    uint32_t completions_popped;       // device completions the last pass took
    VzThreadState state;               // the run-state word (thread.h)
    std::atomic<int32_t> result;       // the start's result, set before the state leaves 0
    std::atomic<int32_t> critical_error;
};

EngineLoop g_engine = {
    .loop = {},
    .notices = ASYN_NOTICES_INITIALIZER,
    .next_devices = &ASYN_DEVICE_THREADS,
};

int32_t pop_batch(AsynLoop* loop, int32_t (*pop)(AsynLoop*, AsynMsg**), uint32_t quota,
                  uint32_t* handled)
{
    for (uint32_t i = 0; i < quota; ++i) {
        AsynMsg* msg = nullptr;
        int32_t rc = pop(loop, &msg);
        if (rc != 0)
            return rc;
        if (msg == nullptr)
            return 0;
        ++*handled;
        rc = asyn_handle_completion(loop, msg);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int32_t run_notices(EngineLoop* e, uint32_t* handled)
{
    for (uint32_t i = 0; i < kNoticeQuota; ++i) {
        int32_t ran = 0;
        int32_t rc = asyn_notice_run_next(&e->notices, &ran);
        if (rc != 0 || ran == 0)
            return rc;
        ++*handled;
        rc = asyn_process_new_msgs(&e->loop);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Completion cycles until one finds nothing.
int32_t process_completions(EngineLoop* e)
{
    AsynLoop* loop = &e->loop;
    const AsynDevices* devices = loop->devices;
    e->completions_popped = 0;
    while (true) {
        uint32_t handled = 0;
        int32_t rc = 0;
        if (devices != nullptr) {
            rc = pop_batch(loop, devices->pop_socket, kSocketQuota, &handled);
            if (rc == 0)
                rc = pop_batch(loop, devices->pop_file, kFileQuota, &handled);
            if (rc == 0)
                rc = pop_batch(loop, devices->pop_name_lookup, kNameLookupQuota, &handled);
        }
        e->completions_popped += handled;
        uint32_t done = 0;
        if (rc == 0)
            rc = asyn_process_done(loop, kDoneQuota, &done);
        handled += done;
        if (rc == 0)
            rc = run_notices(e, &handled);
        if (rc == 0)
            rc = asyn_process_timers(loop);
        if (rc != 0 || handled == 0)
            return rc;
    }
}

// The tick clock's watcher: a moved clock ends the wait, so that a steered clock's timers fire.
void wake_on_clock(void* arg)
{
    (void)vz_set_event_handle(static_cast<EngineLoop*>(arg)->events[0]);
}

void tear_down(EngineLoop* e, Stage reached)
{
    if (reached >= kSelector) {
        sim_clock_unwatch(wake_on_clock, e);
        selector_destroy(e->selector);
        e->selector = nullptr;
    }
    if (reached >= kDevices && e->loop.devices != nullptr && !e->devices_stopped)
        e->loop.devices->stop(&e->loop);
    // Teardown goes on whatever a step reports; a failure is traced.
    if (reached >= kNotices) {
        int32_t rc = asyn_notices_close(&e->notices, nullptr);
        if (rc != 0)
            KV_TRACE(TRACE_LOOP, "engine loop: closing the notice table failed: %s (%d)",
                     status_name(rc), rc);
    }
    if (reached >= kMessages) {
        int32_t rc = asyn_loop_uninit(&e->loop);
        if (rc != 0)
            KV_TRACE(TRACE_LOOP, "engine loop: releasing its messages failed: %s (%d)",
                     status_name(rc), rc);
    }
    if (reached >= kParams && e->loop.devices != nullptr)
        e->loop.devices->params_uninit();
}

int32_t start_up(EngineLoop* e, const AsynDevices* devices, Stage* reached)
{
    int32_t rc = 0;
    e->loop.devices = devices;
    e->devices_stopped = false;
    if (devices != nullptr && (rc = devices->params_init()) != 0)
        return rc;
    *reached = kParams;
    rc = asyn_loop_init(&e->loop, mem_engine_side(), kMsgSlabCount, kBucketSlabCount, devices,
                        &e->critical_error);
    if (rc != 0)
        return rc;
    *reached = kMessages;
    e->events[0] = e->loop.main_queue.event_copy;
    e->event_count = 1;
    if ((rc = asyn_notices_open(&e->notices, mem_engine_side(), e->events[0])) != 0)
        return rc;
    *reached = kNotices;
    if (devices != nullptr) {
        int32_t count = 0;
        if ((rc = devices->start(&e->loop, &e->events[1], &count)) != 0)
            return rc;
        e->event_count += count;
    }
    *reached = kDevices;
    if ((rc = vz_create_selector(&e->selector)) != 0)
        return rc;
    *reached = kSelector;
    for (int32_t i = 0; i < e->event_count && rc == 0; ++i)
        rc = vz_selector_add_event(e->selector, e->events[i]);
    if (rc == 0 && !sim_clock_watch(wake_on_clock, e))
        rc = OUT_OF_MEMORY;
    if (rc == 0 && e->init != nullptr)
        rc = e->init(e->init_arg);
    if (rc == 0)
        *reached = kStarted;
    return rc;
}

// The work of one pass: the new messages, the due timers, the completion cycles.
int32_t run_work(EngineLoop* e)
{
    AsynLoop* loop = &e->loop;
    int32_t rc = asyn_process_new_msgs(loop);
    if (rc == 0)
        rc = asyn_process_timers(loop);
    if (rc == 0)
        rc = process_completions(e);
    return rc;
}

// The end of a pass: a wait for more, until the next timer or time-out is due and without a
// bound while none is armed (an idle engine sleeps until a notice, a completion, a stop or a
// moved clock sets an event). The main queue's event is reset here,
// when the wait found it set (notices and the stop set it too). A device thread's completion
// event is reset by the empty pop that ends the pass's last completion cycle: resetting it here
// as well was a second read of the eventfd per wake-up, most of them finding nothing. Only when
// the pass before took no completion at all is a device event found set reset here: a push's set
// can land after the empty pop that took the flag down (event_queue_reset_stale), and such an
// event would end every wait at once while the engine is idle; whatever a device pushed meanwhile
// is taken by the next pass.
void wait_for_more(EngineLoop* e)
{
    // Messages the pass's last callbacks posted: no wait (their push set no event).
    int32_t wait_ms = asyn_loop_wait_ms(&e->loop);
    if (wait_ms == 0)
        return;
    if (!selector_wait(e->selector, wait_ms))
        return;
    int32_t cursor = -1;
    while (selector_next_ready(e->selector, &cursor) == 0) {
        uintptr_t handle = 0;
        selector_get_user_data(e->selector, cursor, &handle);
        if (static_cast<VzEvent>(handle) == e->events[0] || e->completions_popped == 0)
            vz_reset_event_handle(static_cast<VzEvent>(handle));
    }
}

// One pass of the loop: its work, then the wait.
int32_t run_pass(EngineLoop* e)
{
    int32_t rc = run_work(e);
    if (rc == 0)
        wait_for_more(e);
    return rc;
}

int32_t run(EngineLoop* e)
{
    while (true) {
        int32_t rc = run_pass(e);
        if (rc != 0)
            return rc;
        if (e->state.load() != VZ_THREAD_RUNNING)
            return 0;
    }
}

int32_t engine_thread(void* arg)
{
    auto* e = static_cast<EngineLoop*>(arg);
    trace_set_thread_name("engine");
    Stage reached = kNothing;
    int32_t rc = start_up(e, e->next_devices, &reached);
    if (rc != 0) {
        // The start fails: the starter reads the result once the word leaves 0.
        e->result.store(rc);
        e->critical_error.store(rc);
        tear_down(e, reached);
        vz_mark_thread_ended(&e->state);
        return rc;
    }
    asyn_timer_update_clock(&e->loop.wheel);
    e->result.store(0);
    vz_change_thread_state(&e->state, VZ_THREAD_STARTING, VZ_THREAD_RUNNING);

    rc = run(e);
    if (rc != 0) {
        e->result.store(rc);
        e->critical_error.store(rc);
    }
    vz_set_thread_state(&e->state, VZ_THREAD_STOPPING);
    if (e->exit != nullptr)
        e->exit(e->exit_arg);
    tear_down(e, reached);
    vz_mark_thread_ended(&e->state);
    return rc;
}

}  // namespace

void asyn_set_device_side(const AsynDevices* devices)
{
    g_engine.next_devices = devices;
}

int32_t asyn_start(AsynStartCallback init, void* init_arg, AsynStartCallback exit, void* exit_arg)
{
    int32_t state = g_engine.state.load();
    if (state != VZ_THREAD_STARTING && state != VZ_THREAD_ENDED)
        return ALREADY_QV_INIT;
    g_engine.init = init;
    g_engine.init_arg = init_arg;
    g_engine.exit = exit;
    g_engine.exit_arg = exit_arg;
    g_engine.result.store(0);
    int32_t rc = vz_start_thread(&g_engine.state, engine_thread, kStackSize, &g_engine);
    if (rc != 0)
        return rc;
    return g_engine.result.load();
}

void asyn_stop()
{
    // The loop is woken through its main queue's event rather than left to notice the request at
    // the end of its next wait (it announces its stopping before it closes that event).
    vz_request_thread_stop(&g_engine.state, g_engine.events[0]);
    int32_t state = g_engine.state.load();
    if (state == VZ_THREAD_STARTING || state == VZ_THREAD_ENDED)
        return;
    // No bound: whoever stops the loop frees the pools next, which the thread still uses.
    (void)vz_wait_thread_ended_for(&g_engine.state, VZ_NO_EVENT, -1);  // unbounded: ends at 4
}

int32_t asyn_get_run_state()
{
    return g_engine.state.load();
}

void asyn_stop_devices()
{
    if (g_engine.devices_stopped || g_engine.loop.devices == nullptr)
        return;
    g_engine.devices_stopped = true;
    g_engine.loop.devices->stop(&g_engine.loop);
}

int32_t asyn_post_msg(const DeviceRequest* request, AsynCallback callback, int16_t repeat,
                      uint32_t timeout_ms, uint32_t* id)
{
    return asyn_loop_post_msg(&g_engine.loop, request, callback, repeat, timeout_ms, id);
}

int32_t asyn_start_timer(AsynCallback callback, int16_t repeat, uint32_t interval_ms,
                         uintptr_t user1, uintptr_t user2, uint32_t* id)
{
    return asyn_loop_start_timer(&g_engine.loop, callback, repeat, interval_ms, user1, user2, id);
}

int32_t asyn_cancel_msg(uint32_t id)
{
    return asyn_loop_cancel_msg(&g_engine.loop, id);
}

int32_t asyn_cancel_timer(uint32_t id)
{
    return asyn_loop_cancel_msg(&g_engine.loop, id);
}

int32_t asyn_cancel_device_ops(intptr_t socket, uint16_t device_class)
{
    return asyn_loop_cancel_device_ops(&g_engine.loop, socket, device_class);
}

int32_t asyn_count_device_ops(intptr_t socket, uint16_t device_class, uint32_t* count)
{
    return asyn_loop_count_device_ops(&g_engine.loop, socket, device_class, count);
}

int32_t asyn_post_notice(AsynNoticeCallback callback, void* data)
{
    return asyn_notice_post(&g_engine.notices, callback, data);
}

void asyn_set_critical_error(int32_t code)
{
    g_engine.critical_error.store(code);
}

int32_t asyn_get_critical_error()
{
    return g_engine.critical_error.load();
}

AsynLoop* asyn_engine_loop()
{
    return &g_engine.loop;
}

bool asyn_settle(bool (*settled)(), uint32_t bound_ms)
{
    EngineLoop* e = &g_engine;
    uint32_t start = sim_clock_tick_ms();
    if (settled())
        return true;
    for (;;) {
        // Without device threads no completion can come any more.
        if (e->selector == nullptr || e->loop.devices == nullptr || e->devices_stopped)
            return false;
        if (sim_clock_tick_ms() - start >= bound_ms) {
            KV_TRACE(TRACE_LOOP, "engine loop: not settled after %u ms", bound_ms);
            return false;
        }
        int32_t rc = run_work(e);
        if (rc != 0) {
            KV_TRACE(TRACE_LOOP, "engine loop: a pass while settling failed: %s (%d)", status_name(rc), rc);
            return false;
        }
        // Settled by this pass's callbacks: the stop goes on now, not after a wait for more.
        if (settled())
            return true;
        wait_for_more(e);
    }
}

uint32_t asyn_next_due_ms()
{
    if (list_size(&g_engine.loop.done) != 0)
        return 0;
    return asyn_timer_next_due(&g_engine.loop.wheel);
}
