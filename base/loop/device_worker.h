// DeviceWorker: the two queues between the engine thread and one device thread.
//
// The engine thread pushes messages on the request queue (producer-sized) and pops finished ones
// from the completion queue (consumer-sized, 16 places); the device thread does the opposite, so
// both queues have one producer and one consumer and take no lock. Each entry the engine pushes
// holds one worker reference on the message (AsynMsg::worker_refs, engine thread only); every
// entry comes back through the completion queue, or the held-back list, exactly once.
//
// Take-back: device_worker_abort pushes the message a second time with its new state (3
// cancelled, 4 timed out), for threads that look at each entry (the socket thread);
// device_worker_set_state blanks a not yet taken entry in place (the node's data becomes
// DEVICE_WORKER_BLANK) and holds the message back, for threads that take requests under the
// worker lock (file thread 1, the name-lookup thread), so that a message is either blanked or
// taken, never both.
#pragma once

#include "base/containers/list.h"
#include "base/loop/asyn_msg.h"
#include "base/loop/device_status.h"
#include "base/queue/event_queue.h"
#include "base/thread/lock.h"
#include "base/thread/thread.h"

#include <atomic>
#include <cstdint>

// The data of a blanked request entry.
inline void* const DEVICE_WORKER_BLANK = reinterpret_cast<void*>(intptr_t{-1});
// AsynMsg::status from submit until the device thread has finished the operation.
constexpr int32_t DEVICE_STATUS_PENDING = INT32_MIN;

struct DeviceWorker {
    EventQueue requests;             // engine -> device thread
    EventQueue completions;          // device thread -> engine, 16 places
    VzEvent room;                    // auto-reset: set by a pop while the device thread waits for room
    std::atomic<bool> room_wanted;   // the device thread found the completion queue full
    List held_back;                  // engine side: messages blanked before the thread took them
    VzLock lock;                     // the request queue's consumer side against take-back
    const VzThreadState* run_state;  // the device thread's word: a full completion queue is
                                     // waited for only while it reads "running"; may be null
};

// Queues, room event, list and lock; 0 or the first error (nothing left made).
[[nodiscard]] int32_t device_worker_init(DeviceWorker* worker);
// Frees what init made; the messages still queued are not touched.
int32_t device_worker_uninit(DeviceWorker* worker);

// ---- Engine thread ---------------------------------------------------------------------------
// REACTOR_LOGIC_ERROR unless the message is in state 0 with no worker references. State 1, one
// reference, status DEVICE_STATUS_PENDING; pushed on the request queue (*node, when asked, receives
// the queue node that holds it), then the queue's shrink check. A failed push takes the reference
// back.
[[nodiscard]] int32_t device_worker_submit(DeviceWorker* worker, AsynMsg* msg, QueueNode** node);
// REACTOR_LOGIC_ERROR unless the state is 1 or 2. Sets new_state (3 or 4), adds a reference and
// pushes the message again so that the device thread sees the change; shrink check.
[[nodiscard]] int32_t device_worker_abort(DeviceWorker* worker, AsynMsg* msg, uint8_t new_state);
// REACTOR_LOGIC_ERROR unless the state is 1 or 2. Under the worker lock: a message still in state 1
// has its entry (node, from submit) blanked and goes to the held-back list; a message whose
// operation has already finished keeps its state (its completion reports the real result);
// otherwise the new state is set.
[[nodiscard]] int32_t device_worker_set_state(DeviceWorker* worker, AsynMsg* msg, uint8_t new_state,
                                              QueueNode* node);
// The held-back list first, then the completion queue; null when neither has a message. A message
// taken loses one reference; the completion queue's grow check runs, and the room event is set
// when the device thread waits for room (one system call per full queue, not one per pop).
[[nodiscard]] int32_t device_worker_pop_completion(DeviceWorker* worker, AsynMsg** out);

// Asks a running device thread to stop (its word 1 -> 2); a thread that has already ended on an
// error keeps its word.
void device_thread_request_stop(VzThreadState* state);

// ---- Device thread ---------------------------------------------------------------------------
// Under the worker lock: the next request, skipping blanked entries, state 1 turned into 2.
void device_worker_next_request(DeviceWorker* worker, AsynMsg** out);
// Without the lock and without a state change (socket thread, file thread 0).
void device_worker_take_request(DeviceWorker* worker, AsynMsg** out);
// Stores the status (under the worker lock, so that device_worker_set_state sees the operation
// finished) and pushes the message on the completion queue. While the queue is full it raises
// room_wanted, tries once more and then waits on the room event. Once the thread is asked to stop, a completion that finds no room is dropped
// (the stopper drops what is queued anyway).
[[nodiscard]] int32_t device_worker_complete(DeviceWorker* worker, int32_t status, AsynMsg* msg);
