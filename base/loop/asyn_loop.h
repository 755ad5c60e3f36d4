// The message side of an event loop: posting, arming, cancelling and delivering AsynMsg records
// on one thread, over a timing wheel of its own.
//
// The engine thread's loop (event_loop.h) is one instance with device threads behind it; the
// manager thread runs another instance without devices (timers and deferred calls only). Every
// call here is made on the loop's own thread.
//
// Life of a message: posted (main queue) -> armed on the wheel (state 0) -> submitted to a device
// thread (1) -> taken there (2) -> completed -> callback -> re-armed while repeats remain, else
// freed. A timer stays in state 0 on the wheel until it expires; a time-out of 0 makes a deferred
// call, delivered from the done list. Cancel and time-out move a message to state 3 or 4; a
// message in a device thread stays there until the thread gives it back.
#pragma once

#include "base/containers/list.h"
#include "base/loop/asyn_msg.h"
#include "base/loop/loop_status.h"
#include "base/loop/timer_wheel.h"
#include "base/memory/slab.h"
#include "base/queue/event_queue.h"

#include <atomic>
#include <cstdint>

struct AsynLoop;

// The device threads as a loop sees them: one const table, filled by the device workers. Every
// slot is called on the loop's thread.
struct AsynDevices {
    // Makes the parameter-copy slabs (before the threads start) / destroys them.
    int32_t (*params_init)();
    void (*params_uninit)();
    // Deep-copies request->params in place (the copy belongs to the message);
    // INVALID_OPERATION_TYPE for an operation the table does not know.
    int32_t (*copy_params)(DeviceRequest* request);
    // Frees a copy made by copy_params (nothing for operations without a record).
    void (*free_params)(DeviceRequest* request);
    // Starts the device threads; hands out their completion events (at most 4) for the loop's
    // selector. On failure nothing is left running.
    int32_t (*start)(AsynLoop* loop, VzEvent* events, int32_t* event_count);
    // Stops them; returns when no device thread touches a message any more. Messages still in
    // their hands are dropped (the loop frees every message it handed out afterwards).
    void (*stop)(AsynLoop* loop);
    // Hands a message in state 0 to the thread of its class (state 1, one worker reference).
    int32_t (*submit)(AsynLoop* loop, AsynMsg* msg);
    // Takes a message in state 1 or 2 back with new_state 3 (cancelled) or 4 (timed out); the
    // thread returns it once for each of its entries.
    int32_t (*abort)(AsynLoop* loop, AsynMsg* msg, uint8_t new_state);
    // Completions: one message per call, null when none; each pop returns one worker reference.
    int32_t (*pop_socket)(AsynLoop* loop, AsynMsg** out);
    int32_t (*pop_file)(AsynLoop* loop, AsynMsg** out);
    int32_t (*pop_name_lookup)(AsynLoop* loop, AsynMsg** out);
    // Cancels every pending operation of a socket (taking them off the loop's wheel).
    int32_t (*cancel_socket)(AsynLoop* loop, intptr_t socket);
    // Operations pending on a socket in the socket thread.
    int32_t (*count_socket)(AsynLoop* loop, intptr_t socket, uint32_t* count);
};

struct AsynLoop {
    MemSide* side;                         // messages, list nodes and buckets come from here
    const AsynDevices* devices;            // null: no device threads
    std::atomic<int32_t>* critical_error;  // while non-zero it replaces -1 in callbacks; may be null
    Slab* msg_slab;
    uint32_t last_id;                      // last message id given
    EventQueue main_queue;                 // new messages and loop requests; only the loop's own
                                           // thread pushes, so a push sets no event (the loop
                                           // looks at the queue before it waits); notices and
                                           // the stop set the event
    TimerWheel wheel;                      // every armed message
    List due;                              // expired in the current timers pass
    List done;                             // delivered without a device: deferred, cancelled idle
    List timed_out;                        // aborted by their time-out, still in a device thread
    AsynMsg* live;                         // every message handed out and not yet freed
    bool up;                               // between a successful init and the uninit
};

// Message slab of msg_count, main queue of 16, wheel with bucket_count buckets, empty lists.
// Counts of 0 make no slabs: messages and buckets then come from the side's pool one by one (a
// loop that starts and stops more than once on the UI side, whose slabs are never given back).
// 0 or the first error (nothing is left made).
[[nodiscard]] int32_t asyn_loop_init(AsynLoop* loop, MemSide* side, uint32_t msg_count,
                                     uint32_t bucket_count, const AsynDevices* devices,
                                     std::atomic<int32_t>* critical_error);
// Frees every message still handed out (with its parameter copy), the wheel, queue and slab.
// Device threads must be stopped first.
[[nodiscard]] int32_t asyn_loop_uninit(AsynLoop* loop);

// Posts a message: INVALID_MSG_HANDLER for a null callback; INVALID_OPERATION_TYPE when class and
// operation code are both non-zero and share no bit, or the operation number (low byte) is above
// 12, or a device operation is posted to a loop without devices. The request is copied (pending
// count cleared) and its parameter record deep-copied; *id (when given) receives the message id.
[[nodiscard]] int32_t asyn_loop_post_msg(AsynLoop* loop, const DeviceRequest* request,
                                         AsynCallback callback, int16_t repeat, uint32_t timeout_ms,
                                         uint32_t* id);
// A timer: class 0, operation 0, handle = user1, user data = user2.
[[nodiscard]] int32_t asyn_loop_start_timer(AsynLoop* loop, AsynCallback callback, int16_t repeat,
                                            uint32_t interval_ms, uintptr_t user1, uintptr_t user2,
                                            uint32_t* id);
// Posts a cancel request for the id. Cancelling an id that is nowhere has no effect.
[[nodiscard]] int32_t asyn_loop_cancel_msg(AsynLoop* loop, uint32_t id);
// Posts a request that cancels every pending operation of the socket; NOT_IMPLEMENT unless the
// class is a socket class.
[[nodiscard]] int32_t asyn_loop_cancel_device_ops(AsynLoop* loop, intptr_t socket,
                                                  uint16_t device_class);
// The number of operations pending on the socket, after handling the new messages. NOT_IMPLEMENT
// unless the class is a socket class.
[[nodiscard]] int32_t asyn_loop_count_device_ops(AsynLoop* loop, intptr_t socket,
                                                 uint16_t device_class, uint32_t* count);

// The passes of the loop, each visible on its own.
// Handles every message on the main queue.
[[nodiscard]] int32_t asyn_process_new_msgs(AsynLoop* loop);
// True when the main queue holds messages: the loop's thread posted them after its last look, and
// it must not wait for an event before it handles them.
[[nodiscard]] bool asyn_loop_has_new_msgs(const AsynLoop* loop);
// How long the loop's thread may sleep after a pass: 0 when messages wait on the main queue or
// the done list; else until the earliest armed message is due, one wheel tick more so that it is
// due when the loop next reads the clock; -1 (no limit) when nothing is armed with a time-out.
// The loop's thread wakes for anything else through its events, and for a moved clock through
// its clock watcher (sim_clock_watch).
[[nodiscard]] int32_t asyn_loop_wait_ms(const AsynLoop* loop);
// Updates the clock, expires the wheel and delivers the due messages (device messages in flight
// are taken back as timed out instead).
[[nodiscard]] int32_t asyn_process_timers(AsynLoop* loop);
// Delivers up to max messages of the done list; *handled counts them.
[[nodiscard]] int32_t asyn_process_done(AsynLoop* loop, uint32_t max, uint32_t* handled);
// A device thread gave the message back (one worker reference returned).
[[nodiscard]] int32_t asyn_handle_completion(AsynLoop* loop, AsynMsg* msg);
