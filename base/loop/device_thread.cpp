#include "base/loop/device_thread.h"

int32_t device_thread_init(DeviceThread* t, std::atomic<int32_t>* critical_error)
{
    t->selector = nullptr;
    t->critical_error = critical_error;
    int32_t rc = device_worker_init(&t->worker);
    if (rc != 0)
        return rc;
    t->worker.run_state = &t->state;
    rc = selector_create(SELECTOR_MAX_ENTRIES, &t->selector);
    if (rc == 0)
        rc = vz_selector_add_event(t->selector, t->worker.requests.event);
    if (rc != 0)
        device_thread_uninit(t);
    return rc;
}

void device_thread_uninit(DeviceThread* t)
{
    selector_destroy(t->selector);
    t->selector = nullptr;
    device_worker_uninit(&t->worker);
}

bool device_thread_running(const DeviceThread* t)
{
    return t->state.load(std::memory_order_acquire) == VZ_THREAD_RUNNING;
}

void device_thread_wait_requests(DeviceThread* t)
{
    // The empty pop that ends the thread's drain of the queue resets the event where a push set
    // it (a reset here too was a second read of the eventfd per wake-up, finding nothing); here
    // only a set no push accounts for is reset (the stop's, or a push's that landed after that
    // pop), which would otherwise end every wait at once.
    selector_wait(t->selector, -1);
    event_queue_reset_stale(&t->worker.requests);
}

void device_thread_end(DeviceThread* t, int32_t rc)
{
    if (rc != 0 && t->critical_error != nullptr)
        t->critical_error->store(rc, std::memory_order_release);
    if (rc == 0)
        vz_set_thread_state(&t->state, VZ_THREAD_STOPPING);
    vz_mark_thread_ended(&t->state);
}

void device_thread_stop(DeviceThread* t, int32_t (*pop)(AsynMsg** out))
{
    device_thread_request_stop(&t->state);
    for (;;) {
        AsynMsg* msg = nullptr;
        int32_t rc = pop != nullptr ? pop(&msg) : device_worker_pop_completion(&t->worker, &msg);
        if (rc != 0 || msg == nullptr)
            break;
    }
    if (vz_wait_thread_ended(&t->state, t->worker.requests.event) == VZ_WAIT_TIMEOUT)
        (void)vz_wait_thread_ended_for(&t->state, t->worker.requests.event,
                                       -1);  // unbounded: ends at 4
}
