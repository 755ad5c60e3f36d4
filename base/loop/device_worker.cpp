#include "base/loop/device_worker.h"

#include <poll.h>

#include <cerrno>

namespace {

constexpr uint16_t kQueueSize = 16;
constexpr int kRoomPollMs = 20;  // how often a thread waiting for room looks at its state word

bool in_device(uint8_t state)
{
    return state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN;
}

bool stop_requested(const DeviceWorker* w)
{
    return w->run_state != nullptr && w->run_state->load(std::memory_order_acquire) >= VZ_THREAD_STOP_REQUESTED;
}

// Waits until the engine has popped a completion: true, or false once the thread is asked to
// stop (nobody pops any more).
bool wait_room(DeviceWorker* w)
{
    for (;;) {
        if (vz_try_event(w->room) == 1)
            return true;
        if (stop_requested(w))
            return false;
        pollfd p{vz_event_fd(w->room), POLLIN, 0};
        poll(&p, 1, kRoomPollMs);
    }
}

// Pops the next request entry, blanked ones included; null when the queue is empty.
void* pop_entry(DeviceWorker* w)
{
    void* item = nullptr;
    event_queue_pop_keep(&w->requests, &item);
    return item;
}

}  // namespace

int32_t device_worker_init(DeviceWorker* w)
{
    w->room = VZ_NO_EVENT;
    w->room_wanted.store(false, std::memory_order_relaxed);
    w->run_state = nullptr;
    int32_t rc = event_queue_init(&w->requests, kQueueSize);
    if (rc != 0)
        return rc;
    rc = event_queue_init(&w->completions, kQueueSize);
    if (rc == 0) {
        rc = queue_reserve(&w->completions.queue, kQueueSize);
        if (rc != 0)
            event_queue_uninit(&w->completions);
    }
    if (rc == 0) {
        rc = vz_create_event(&w->room);
        if (rc != 0)
            event_queue_uninit(&w->completions);
    }
    if (rc != 0) {
        event_queue_uninit(&w->requests);
        return rc;
    }
    list_init(&w->held_back);
    vz_init_lock(&w->lock);
    return 0;
}

int32_t device_worker_uninit(DeviceWorker* w)
{
    list_clear(&w->held_back);
    vz_close_event(&w->room);
    event_queue_uninit(&w->completions);
    event_queue_uninit(&w->requests);
    vz_uninit_lock(&w->lock);
    return 0;
}

int32_t device_worker_submit(DeviceWorker* w, AsynMsg* msg, QueueNode** node)
{
    if (msg->state.load(std::memory_order_relaxed) != ASYN_STATE_IDLE || msg->worker_refs != 0)
        return REACTOR_LOGIC_ERROR;
    msg->state.store(ASYN_STATE_SUBMITTED, std::memory_order_relaxed);
    msg->status = DEVICE_STATUS_PENDING;
    msg->worker_refs = 1;
    int32_t rc = event_queue_push(&w->requests, msg);
    if (rc != 0) {
        msg->worker_refs = 0;
        msg->state.store(ASYN_STATE_IDLE, std::memory_order_relaxed);
        return rc;
    }
    // The node the push filled is the producer's tail until the next push.
    if (node != nullptr)
        *node = w->requests.queue.tail;
    queue_check_shrink(&w->requests.queue);
    return 0;
}

int32_t device_worker_abort(DeviceWorker* w, AsynMsg* msg, uint8_t new_state)
{
    if (!in_device(msg->state.load(std::memory_order_acquire)))
        return REACTOR_LOGIC_ERROR;
    msg->state.store(new_state, std::memory_order_release);
    ++msg->worker_refs;
    int32_t rc = event_queue_push(&w->requests, msg);
    if (rc != 0) {
        --msg->worker_refs;
        return rc;
    }
    queue_check_shrink(&w->requests.queue);
    return 0;
}

int32_t device_worker_set_state(DeviceWorker* w, AsynMsg* msg, uint8_t new_state, QueueNode* node)
{
    if (!in_device(msg->state.load(std::memory_order_acquire)))
        return REACTOR_LOGIC_ERROR;
    int32_t rc = 0;
    vz_lock(&w->lock);
    uint8_t state = msg->state.load(std::memory_order_acquire);
    if (state == ASYN_STATE_SUBMITTED) {
        // Not taken yet: it never reaches the thread.
        rc = list_push_back(&w->held_back, msg);
        if (rc == 0) {
            node->data = DEVICE_WORKER_BLANK;
            msg->state.store(new_state, std::memory_order_release);
        }
    } else if (msg->status == DEVICE_STATUS_PENDING) {
        msg->state.store(new_state, std::memory_order_release);
    }
    vz_unlock(&w->lock);
    return rc;
}

int32_t device_worker_pop_completion(DeviceWorker* w, AsynMsg** out)
{
    *out = nullptr;
    void* item = nullptr;
    list_pop_front(&w->held_back, &item);
    if (item == nullptr) {
        event_queue_pop(&w->completions, &item);
        if (item != nullptr)
            (void)queue_check_grow(&w->completions.queue);  // refused: the ring keeps its size
    }
    if (item == nullptr)
        return 0;
    auto* msg = static_cast<AsynMsg*>(item);
    --msg->worker_refs;
    // Both sides change the flag by exchange: when this one comes after the device thread's
    // (device_worker_complete), it finds the flag up and wakes the thread; when before, the
    // thread's exchange reads this one's and its next push sees the place this pop freed.
    if (w->room_wanted.exchange(false, std::memory_order_acq_rel))
        vz_set_event_handle(w->room);
    *out = msg;
    return 0;
}

void device_thread_request_stop(VzThreadState* state)
{
    vz_change_thread_state(state, VZ_THREAD_RUNNING, VZ_THREAD_STOP_REQUESTED);
}

void device_worker_next_request(DeviceWorker* w, AsynMsg** out)
{
    *out = nullptr;
    vz_lock(&w->lock);
    for (void* item = pop_entry(w); item != nullptr; item = pop_entry(w)) {
        if (item == DEVICE_WORKER_BLANK)
            continue;
        auto* msg = static_cast<AsynMsg*>(item);
        uint8_t submitted = ASYN_STATE_SUBMITTED;
        msg->state.compare_exchange_strong(submitted, ASYN_STATE_TAKEN, std::memory_order_acq_rel);
        *out = msg;
        break;
    }
    vz_unlock(&w->lock);
}

void device_worker_take_request(DeviceWorker* w, AsynMsg** out)
{
    *out = nullptr;
    for (void* item = pop_entry(w); item != nullptr; item = pop_entry(w)) {
        if (item != DEVICE_WORKER_BLANK) {
            *out = static_cast<AsynMsg*>(item);
            break;
        }
    }
}

int32_t device_worker_complete(DeviceWorker* w, int32_t status, AsynMsg* msg)
{
    vz_lock(&w->lock);
    msg->status = status;
    vz_unlock(&w->lock);
    for (;;) {
        int32_t rc = event_queue_push_bounded(&w->completions, msg);
        if (rc != QUEUE_NO_ROOM)
            return rc;
        // Full: the flag first, then one more try, so that a pop in between is not missed (the
        // pop that finds the flag sets the room event, which the wait then takes).
        if (!w->room_wanted.exchange(true, std::memory_order_acq_rel))
            continue;
        if (!wait_room(w))
            return 0;
    }
}
