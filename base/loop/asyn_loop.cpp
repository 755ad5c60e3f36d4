/*
 * Runs timers, device operations and cancels for one loop, as messages that end in a callback. A
 * post only queues a message; asyn_process_new_msgs then arms it on the timer wheel, and hands it
 * to a device thread if it has a device part. Callbacks come from three places:
 * asyn_process_timers for expiries, asyn_process_done for cancelled idle messages and zero
 * time-outs, and asyn_handle_completion for what device threads give back. All three go through
 * invoke_callback, which re-arms or finishes the message and then handles newly queued ones. The
 * live list links each allocated message, so that shutdown can free it wherever it waits.
 */
#include "base/loop/asyn_loop.h"

#include "platform/sim_device.h"

#include <new>

namespace {

constexpr uint16_t kMainQueueSize = 16;
constexpr uint32_t kMaxOperation = 12;

bool is_socket_class(uint16_t device_class)
{
    return device_class == ASYN_CLASS_STREAM || device_class == ASYN_CLASS_DATAGRAM;
}

// The low byte is the operation, so an op_code of 0x0103 gives 3; the higher bits are matched
// against the device class when a message is posted.
uint32_t operation_number(const DeviceRequest& request)
{
    return request.op_code & 0xFFu;
}

// Whether a device thread runs the message: any device class, or a name lookup (operation 1 of
// class 0). Other messages are timers.
bool has_device_part(const AsynMsg* msg)
{
    return msg->request.device_class != ASYN_CLASS_NONE || msg->request.op_code == 1;
}

bool is_loop_request(const AsynMsg* msg)
{
    return msg->kind != ASYN_MSG_OPERATION;
}

// Links the new message at the head of the live list, from which only msg_free takes it off. The
// slot starts as "no time-out" because the message is not on the wheel until arm puts it there.
int32_t msg_alloc(AsynLoop* loop, AsynMsg** out)
{
    void* object = nullptr;
    int32_t rc = slab_or_pool_alloc(loop->side, loop->msg_slab, sizeof(AsynMsg), &object);
    if (rc != 0)
        return rc;
    auto* msg = new (object) AsynMsg{};
    msg->slot = TIMER_SLOT_NO_TIMEOUT;
    msg->live_next = loop->live;
    if (loop->live != nullptr)
        loop->live->live_prev = msg;
    loop->live = msg;
    *out = msg;
    return 0;
}

// The flag spares messages that never timed out in a device thread the walk over the list. An
// entry left behind would have find_in read a message that was already freed.
void drop_timed_out(AsynLoop* loop, AsynMsg* msg)
{
    if (!msg->in_timed_out)
        return;
    for (ListNode* n = list_first(&loop->timed_out); n != list_end(&loop->timed_out); n = n->next) {
        if (n->data == msg) {
            list_erase(&loop->timed_out, n);
            break;
        }
    }
    msg->in_timed_out = false;
}

// Frees the parameter copy and returns the message to its slab.
void msg_free(AsynLoop* loop, AsynMsg* msg)
{
    // Cancel requests never go through copy_params, so they have no copy to give back.
    if (msg->request.params != nullptr && loop->devices != nullptr && !is_loop_request(msg))
        loop->devices->free_params(&msg->request);
    drop_timed_out(loop, msg);
    if (msg->live_prev != nullptr)
        msg->live_prev->live_next = msg->live_next;
    else
        loop->live = msg->live_next;
    if (msg->live_next != nullptr)
        msg->live_next->live_prev = msg->live_prev;
    // The object was built with placement new, so its destructor is called by hand before the
    // memory goes back.
    msg->~AsynMsg();
    slab_or_pool_free(loop->side, loop->msg_slab, msg);
}

// The message is done with, unless a device thread still holds an entry for it.
void finish_msg(AsynLoop* loop, AsynMsg* msg)
{
    if (msg->worker_refs == 0)
        msg_free(loop, msg);
}

int32_t handle_new_msg(AsynLoop* loop, AsynMsg* msg);

// Calls back, then re-arms the message while repeats remain or finishes it, then handles what
// the callback posted.
int32_t invoke_callback(AsynLoop* loop, AsynMsg* msg, int32_t status, uint32_t elapsed)
{
    // Once a critical error is set, a time-out reports that error instead; cancels and device
    // results keep their own status.
    if (status == ASYN_STATUS_TIMEOUT && loop->critical_error != nullptr) {
        int32_t critical = loop->critical_error->load(std::memory_order_acquire);
        if (critical != 0)
            status = critical;
    }
    // The repeat count was lowered before this call, so the callback sees what remains after this
    // delivery, 0 on the last one.
    msg->callback(&msg->request, status, msg->repeat, elapsed, msg->id);
    int32_t rc = 0;
    if (msg->repeat != 0) {
        msg->asked_at = sim_clock_tick_ms();  // the next interval counts from this delivery
        // Re-arming comes before the queue is drained. A callback that cancels its own message has
        // only queued the cancel, and handle_cancel can then find the message on the wheel again.
        rc = handle_new_msg(loop, msg);
    }
    else
        finish_msg(loop, msg);
    if (rc != 0)
        return rc;
    return asyn_process_new_msgs(loop);
}

// Arms a message (again): on the wheel and with its device thread, or on the done list when its
// time-out is 0.
int32_t arm(AsynLoop* loop, AsynMsg* msg)
{
    msg->state.store(ASYN_STATE_IDLE, std::memory_order_relaxed);
    msg->worker_refs = 0;
    msg->status = 0;
    msg->late_cancel = false;
    // The time-out counts from when the poster asked, not from when the loop got to the message
    // (a pass later) nor from the loop's last reading of the clock (before its wait): either
    // would move it by however long the loop waited or worked in between.
    asyn_timer_update_clock(&loop->wheel);
    uint32_t now = asyn_timer_now(&loop->wheel);
    // Unsigned subtraction survives the wrap of the millisecond clock: asked at 0xFFFFFFF0 and
    // read at 0x10 gives 0x20, or 32 ms. A post 5 ms "after" the reading gives 0xFFFFFFFB, which
    // the next test turns into 0.
    uint32_t waited = now - msg->asked_at;
    if (waited > 0x80000000u)
        waited = 0;  // asked "after" the reading: the clock went backwards meanwhile
    msg->start_time = now - waited;
    // A zero time-out is a single deferred call, whatever repeat was asked for. It goes on the
    // done list rather than calling back from here, so handling new messages does not nest
    // callbacks, and no device thread gets it.
    if (msg->timeout_ms == 0) {
        msg->repeat = 0;
        msg->state.store(ASYN_STATE_TIMED_OUT, std::memory_order_relaxed);
        return list_push_back(&loop->done, msg);
    }
    uint32_t left = msg->timeout_ms;
    // A time-out of 100 ms posted 30 ms ago has 70 left; one posted 150 ms ago gets 0 and expires
    // through the wheel. "No time-out" must stay as it is, since subtracting would make it a
    // finite wait.
    if (left != ASYN_NO_TIMEOUT)
        left = waited < left ? left - waited : 0;
    // Messages without a time-out are added as well, which is how a cancel by id finds them.
    int32_t rc = asyn_timer_add(&loop->wheel, left, msg, &msg->slot);
    if (rc != 0)
        return rc;
    if (has_device_part(msg) && loop->devices != nullptr)
        rc = loop->devices->submit(loop, msg);
    return rc;
}

AsynMsg* find_in(List* list, uint32_t id)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        auto* msg = static_cast<AsynMsg*>(n->data);
        if (msg->id == id)
            return msg;
    }
    return nullptr;
}

// Looks for the id in turn on the wheel, the due list, the done list and the timed-out list. It
// never calls back itself: it changes the message so that a later delivery reports the cancel.
int32_t handle_cancel(AsynLoop* loop, uint32_t id)
{
    AsynMsg key{};
    key.id = id;
    AsynMsg* found = nullptr;
    int32_t rc = asyn_timer_remove(&loop->wheel, &key, asyn_msg_same_id, TIMER_SLOT_ANY, &found);
    if (rc != 0)
        return rc;
    if (found != nullptr) {
        uint8_t state = found->state.load(std::memory_order_relaxed);
        // A device thread may be using the message, so it is only asked to give it back;
        // asyn_handle_completion delivers the cancel.
        if (state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN)
            return loop->devices->abort(loop, found, ASYN_STATE_CANCELLED);
        if (found->worker_refs > 0)
            return 0;
        // With no repeats left, invoke_callback finishes the message after the cancelled delivery
        // instead of arming it again.
        found->repeat = 0;
        found->state.store(ASYN_STATE_CANCELLED, std::memory_order_relaxed);
        return list_push_back(&loop->done, found);
    }
    // Reached when a callback in asyn_process_timers cancels another message that expired in the
    // same batch and has not been popped yet.
    if ((found = find_in(&loop->due, id)) != nullptr) {
        // Its coming delivery reports -2 and is its last.
        found->repeat = 1;
        found->cancelled = true;
        return 0;
    }
    // Turns a waiting zero time-out into a cancelled delivery; it is on the list already and must
    // not be pushed twice.
    if ((found = find_in(&loop->done, id)) != nullptr) {
        found->state.store(ASYN_STATE_CANCELLED, std::memory_order_relaxed);
        return 0;
    }
    // Still in a device thread after its time-out took it back: the completion reports -2.
    // A cancel that matches nothing leaves no trace.
    if ((found = find_in(&loop->timed_out, id)) != nullptr)
        found->late_cancel = true;
    return 0;
}

int32_t handle_new_msg(AsynLoop* loop, AsynMsg* msg)
{
    // Cancel requests end here: they are freed once carried out, even on an error, and have no
    // callback.
    if (msg->kind == ASYN_MSG_CANCEL_SOCKET) {
        int32_t rc = 0;
        if (loop->devices != nullptr && is_socket_class(msg->request.device_class))
            rc = loop->devices->cancel_socket(loop, msg->request.handle);
        msg_free(loop, msg);
        return rc;
    }
    if (msg->kind == ASYN_MSG_CANCEL) {
        int32_t rc = handle_cancel(loop, msg->id);
        msg_free(loop, msg);
        return rc;
    }
    // A repeat count of 0, or a negative one other than "forever", drops the message without
    // calling back.
    if (msg->repeat <= 0 && msg->repeat != ASYN_REPEAT_FOREVER) {
        finish_msg(loop, msg);
        return 0;
    }
    return arm(loop, msg);
}

// Done-list delivery: a cancelled idle message or a deferred call.
int32_t handle_aborted(AsynLoop* loop, AsynMsg* msg)
{
    switch (msg->state.load(std::memory_order_relaxed)) {
    case ASYN_STATE_CANCELLED:
        return invoke_callback(loop, msg, ASYN_STATUS_CANCELLED,
                               asyn_timer_elapsed_since(&loop->wheel, msg->start_time));
    case ASYN_STATE_TIMED_OUT:
        return invoke_callback(loop, msg, ASYN_STATUS_TIMEOUT, 0);
    default:
        return NOT_IMPLEMENT;
    }
}

// Takes over the message: when the push fails it is freed here, so the caller must not touch it
// after an error.
int32_t push_request(AsynLoop* loop, AsynMsg* msg)
{
    // The loop's own thread is the only one that pushes: no event (asyn_loop_has_new_msgs).
    int32_t rc = queue_push_grow(&loop->main_queue.queue, msg);
    if (rc != 0)
        msg_free(loop, msg);
    return rc;
}

// A loop request: a cancel of id, or of every operation of a socket.
int32_t post_loop_request(AsynLoop* loop, uint8_t kind, uint32_t id, intptr_t socket,
                          uint16_t device_class)
{
    AsynMsg* msg = nullptr;
    int32_t rc = msg_alloc(loop, &msg);
    if (rc != 0)
        return rc;
    msg->kind = kind;
    msg->id = id;
    msg->request.handle = socket;
    msg->request.device_class = device_class;
    return push_request(loop, msg);
}

int32_t destroy_msg_slab(AsynLoop* loop)
{
    int32_t rc = loop->msg_slab != nullptr ? slab_destroy_on(loop->side, loop->msg_slab) : 0;
    loop->msg_slab = nullptr;
    return rc;
}

}  // namespace

int32_t asyn_loop_init(AsynLoop* loop, MemSide* side, uint32_t msg_count, uint32_t bucket_count,
                       const AsynDevices* devices, std::atomic<int32_t>* critical_error)
{
    loop->side = side;
    loop->devices = devices;
    loop->critical_error = critical_error;
    loop->msg_slab = nullptr;
    loop->last_id = 0;
    loop->live = nullptr;
    loop->up = false;
    // With a msg_count of 0 no slab is made, and msg_alloc passes a null slab on. Each later
    // failure undoes the steps before it, and up is set last, so asyn_loop_uninit does nothing
    // after a failed init.
    int32_t rc = msg_count != 0 ? slab_create_on(side, sizeof(AsynMsg), msg_count, &loop->msg_slab) : 0;
    if (rc != 0)
        return rc;
    rc = event_queue_init_on(&loop->main_queue, kMainQueueSize, side);
    if (rc != 0) {
        destroy_msg_slab(loop);
        return rc;
    }
    rc = asyn_timer_init(&loop->wheel, side, bucket_count);
    if (rc != 0) {
        event_queue_uninit(&loop->main_queue);
        destroy_msg_slab(loop);
        return rc;
    }
    list_init_on(&loop->due, side);
    list_init_on(&loop->done, side);
    list_init_on(&loop->timed_out, side);
    loop->up = true;
    return 0;
}

// Frees the remaining messages without calling back. It does not look at worker_refs, so device
// threads must be done with their entries first. The lists and the wheel go before the messages
// they point to, and the slab goes last because messages may lie in it.
int32_t asyn_loop_uninit(AsynLoop* loop)
{
    if (!loop->up)
        return 0;
    list_clear(&loop->due);
    list_clear(&loop->done);
    list_clear(&loop->timed_out);
    int32_t rc = asyn_timer_uninit(&loop->wheel);
    while (loop->live != nullptr) {
        // The timed-out list is already empty, so clearing the flag keeps msg_free from searching
        // it.
        loop->live->in_timed_out = false;
        msg_free(loop, loop->live);
    }
    event_queue_uninit(&loop->main_queue);
    int32_t slab_rc = destroy_msg_slab(loop);
    loop->up = false;
    return rc != 0 ? rc : slab_rc;
}

int32_t asyn_loop_post_msg(AsynLoop* loop, const DeviceRequest* request, AsynCallback callback,
                           int16_t repeat, uint32_t timeout_ms, uint32_t* id)
{
    if (callback == nullptr)
        return INVALID_MSG_HANDLER;
    // When both are set, the class and the op_code must share a bit: class 0x0100 with op_code
    // 0x0203 gives 0 and is refused.
    if (request->device_class != 0 && request->op_code != 0 &&
        (request->device_class & request->op_code) == 0)
        return INVALID_OPERATION_TYPE;
    uint32_t number = operation_number(*request);
    if (number > kMaxOperation || (number != 0 && loop->devices == nullptr))
        return INVALID_OPERATION_TYPE;

    AsynMsg* msg = nullptr;
    int32_t rc = msg_alloc(loop, &msg);
    if (rc != 0)
        return rc;
    msg->callback = callback;
    msg->request = *request;
    msg->request.pending_count = 0;
    msg->repeat = repeat;
    msg->timeout_ms = timeout_ms;
    // Read at the post, not when the loop gets to the message, because arm counts the time-out
    // from here.
    msg->asked_at = sim_clock_tick_ms();
    if (number != 0) {
        rc = loop->devices->copy_params(&msg->request);
        if (rc != 0) {
            msg->request.params = nullptr;  // still the caller's record
            msg_free(loop, msg);
            return rc;
        }
    } else {
        msg->request.params = nullptr;
    }
    // Ids wrap from 0xFFFFFFFF to 1, so 0 is never handed out.
    if (++loop->last_id == 0)
        loop->last_id = 1;
    msg->id = loop->last_id;
    if (id != nullptr)
        *id = msg->id;
    return push_request(loop, msg);
}

int32_t asyn_loop_start_timer(AsynLoop* loop, AsynCallback callback, int16_t repeat,
                              uint32_t interval_ms, uintptr_t user1, uintptr_t user2, uint32_t* id)
{
    // Class and op_code stay 0, so no device takes part. The callback finds user1 in the request's
    // handle and user2 in its user_data.
    DeviceRequest request{};
    request.handle = static_cast<intptr_t>(user1);
    request.user_data = user2;
    return asyn_loop_post_msg(loop, &request, callback, repeat, interval_ms, id);
}

// Only queues the request, behind anything posted earlier, so a message posted just before its
// cancel is armed by the time the cancel is handled.
int32_t asyn_loop_cancel_msg(AsynLoop* loop, uint32_t id)
{
    return post_loop_request(loop, ASYN_MSG_CANCEL, id, 0, ASYN_CLASS_NONE);
}

int32_t asyn_loop_cancel_device_ops(AsynLoop* loop, intptr_t socket, uint16_t device_class)
{
    if (!is_socket_class(device_class))
        return NOT_IMPLEMENT;
    return post_loop_request(loop, ASYN_MSG_CANCEL_SOCKET, 0, socket, device_class);
}

int32_t asyn_loop_count_device_ops(AsynLoop* loop, intptr_t socket, uint16_t device_class,
                                   uint32_t* count)
{
    *count = 0;
    if (!is_socket_class(device_class))
        return NOT_IMPLEMENT;
    // Handles the queue first, so that operations just posted are counted and cancels just posted
    // have been passed on.
    int32_t rc = asyn_process_new_msgs(loop);
    if (rc != 0 || loop->devices == nullptr)
        return rc;
    return loop->devices->count_socket(loop, socket, count);
}

int32_t asyn_process_new_msgs(AsynLoop* loop)
{
    while (true) {
        void* item = nullptr;
        event_queue_pop(&loop->main_queue, &item);
        if (item == nullptr)
            return 0;
        // The first error ends the pass and leaves later messages queued for the next call.
        int32_t rc = handle_new_msg(loop, static_cast<AsynMsg*>(item));
        if (rc != 0)
            return rc;
    }
}

bool asyn_loop_has_new_msgs(const AsynLoop* loop)
{
    return queue_count(&loop->main_queue.queue) > 0;
}

// Gives 0 when work is already waiting, -1 when nothing on the wheel has a time-out, and otherwise
// the time to the next expiry plus one wheel tick. The sum is made in 64 bits, since a due time
// near 2^32 would wrap to a short wait, and is capped at INT32_MAX.
int32_t asyn_loop_wait_ms(const AsynLoop* loop)
{
    if (asyn_loop_has_new_msgs(loop) || list_size(&loop->done) != 0)
        return 0;
    uint32_t due = asyn_timer_next_due(&loop->wheel);
    if (due == ASYN_NO_TIMEOUT)
        return -1;
    uint64_t wait = uint64_t{due} + TIMER_WHEEL_TICK_MS;
    return wait < INT32_MAX ? static_cast<int32_t>(wait) : INT32_MAX;
}

int32_t asyn_process_timers(AsynLoop* loop)
{
    asyn_timer_update_clock(&loop->wheel);
    int32_t rc = asyn_timer_expire(&loop->wheel, &loop->due);
    // Messages are popped one at a time because a callback can cancel others that are still on the
    // due list.
    while (rc == 0 && list_size(&loop->due) > 0) {
        void* item = nullptr;
        list_pop_front(&loop->due, &item);
        auto* msg = static_cast<AsynMsg*>(item);
        uint8_t state = msg->state.load(std::memory_order_relaxed);
        if (state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN) {
            // The device thread gives it back and its completion reports the time-out.
            rc = loop->devices->abort(loop, msg, ASYN_STATE_TIMED_OUT);
            if (rc == 0) {
                rc = list_push_back(&loop->timed_out, msg);
                // Set only if the push worked, so the flag always matches the list that
                // drop_timed_out searches.
                msg->in_timed_out = rc == 0;
            }
        } else if (msg->worker_refs == 0) {
            // A repeat of 3 becomes 2 and the message is armed again after the callback; a repeat
            // of 1 becomes 0 and it is finished.
            if (msg->repeat > 0)
                --msg->repeat;
            int32_t status = msg->cancelled ? ASYN_STATUS_CANCELLED : ASYN_STATUS_TIMEOUT;
            rc = invoke_callback(loop, msg, status, msg->timeout_ms);
        }
    }
    return rc;
}

int32_t asyn_process_done(AsynLoop* loop, uint32_t max, uint32_t* handled)
{
    *handled = 0;
    // max is needed to end the loop: a callback may post another zero time-out, which
    // invoke_callback puts on this same list before returning.
    while (*handled < max && list_size(&loop->done) > 0) {
        void* item = nullptr;
        list_pop_front(&loop->done, &item);
        ++*handled;
        int32_t rc = handle_aborted(loop, static_cast<AsynMsg*>(item));
        if (rc != 0)
            return rc;
    }
    return 0;
}

int32_t asyn_handle_completion(AsynLoop* loop, AsynMsg* msg)
{
    if (msg->worker_refs > 0)
        return 0;  // its other entry is still on the way back
    // Taken off the wheel before the callback, so a finished operation cannot time out as well and
    // re-arming starts with no old entry.
    int32_t rc = asyn_timer_remove(&loop->wheel, msg, asyn_msg_same_id, msg->slot, nullptr);
    if (rc != 0)
        return rc;
    drop_timed_out(loop, msg);
    int32_t status = 0;
    switch (msg->state.load(std::memory_order_relaxed)) {
    // Neither cancelled nor timed out: the device's own result is delivered and uses up one
    // repeat.
    case ASYN_STATE_SUBMITTED:
    case ASYN_STATE_TAKEN:
        if (msg->repeat != ASYN_REPEAT_FOREVER)
            --msg->repeat;
        status = msg->status;
        break;
    case ASYN_STATE_CANCELLED:
        msg->repeat = 0;
        status = ASYN_STATUS_CANCELLED;
        break;
    case ASYN_STATE_TIMED_OUT:
        // The repeat is counted here because asyn_process_timers leaves it alone when a device
        // thread holds the message.
        if (msg->repeat != ASYN_REPEAT_FOREVER)
            --msg->repeat;
        status = msg->late_cancel ? ASYN_STATUS_CANCELLED : ASYN_STATUS_TIMEOUT;
        break;
    default:
        msg->repeat = 0;
        break;
    }
    msg->state.store(ASYN_STATE_IDLE, std::memory_order_relaxed);
    return invoke_callback(loop, msg, status, asyn_timer_elapsed_since(&loop->wheel, msg->start_time));
}
