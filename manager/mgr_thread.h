// The manager thread: the one thread on which everything of the download manager runs, with its
// loop, its timers and the call queue through which other threads hand it work.
//
// The loop is a second instance of the platform base's loop pieces (base/loop/asyn_loop.h): an
// AsynLoop without device threads (timers and deferred calls only) on a timing wheel of its own,
// and a notice table (base/loop/asyn_notice.h) whose 16 entries are the call slots. Its memory
// comes from the user-interface side of the base (messages and buckets from its pool).
//
// Life cycle (run-state word, base/thread/thread.h):
//   mgr_thread_start -> 0 starting: the thread builds its loop and runs the init callback
//     -> 1 running: loop passes until a stop is asked for or a pass fails
//     -> 2 stop requested (mgr_thread_stop) -> 3 stopping: the exit callback runs
//     -> 4 ended: the loop is torn down; calls still queued are answered (mgr_call.h).
//   A failed start ends the thread at once (state 4, no exit callback); the failure is the
//   start's result and the fatal error. A pass that fails ends the loop the same way, but the
//   exit callback still runs first, so that the services save what they hold.
//
// One pass of the loop: place the new messages, run the due timers, then dispatch passes while
// they find work (up to 10 done-list deliveries, up to 10 posted calls, then the due timers),
// then wait for a new message or call until the next timer is due (without a bound while
// none is armed: an idle manager costs nothing).
//
// Timers are the loop's AsynMsg records without a device part; their callbacks have the engine's
// AsynCallback form (status ASYN_STATUS_TIMEOUT fired, ASYN_STATUS_CANCELLED cancelled). Ids run
// 1, 2, ... and wrap from 0xFFFFFFFF to 1. Every callback compares the id with the one it stored
// when arming and ignores others.
#pragma once

#include "base/loop/asyn_loop.h"

#include <cstdint>

struct MgrCall;

// Run on the manager thread at its start (an error fails the start) and at its stop.
using MgrStepCallback = int32_t (*)(void* arg);

// ---- Any thread but the manager thread -----------------------------------------------------------
// Starts the thread (256 KB stack) and waits until its init callback has answered: 0, the first
// failing start step's error, or ALREADY_QV_INIT when the thread neither is new nor has
// ended. A thread that ended on its own is joined first.
[[nodiscard]] int32_t mgr_thread_start(MgrStepCallback init, void* init_arg, MgrStepCallback exit, void* exit_arg);
// Asks the thread to stop and joins it: when this returns, the thread has run its exit callback,
// torn its loop down and returned. 0 (also when no thread was started).
[[nodiscard]] int32_t mgr_thread_stop();
// The run-state word (VZ_THREAD_*).
int32_t mgr_thread_run_state();
// The error that ended the thread abnormally (0 none); mgr_thread_start clears it.
int32_t mgr_get_fatal_error();
void mgr_set_fatal_error(int32_t code);

// Queues a call for the manager thread (the call's own handler runs there and answers it).
// INVALID_MSG_HANDLER without a handler, ASYN_LOOP_NOT_RUNNING when the thread
// does not take calls. Waits while all 16 call slots are taken or the queue is full.
[[nodiscard]] int32_t mgr_post_call(MgrCall* block);

// ---- Manager thread only -----------------------------------------------------------------------
// Arms a timer or deferred call: INVALID_MSG_HANDLER for a null callback; INVALID_OPERATION_TYPE
// when the request names a device operation (the manager has no devices). *id (when given) receives
// its id.
[[nodiscard]] int32_t mgr_timer_create(const DeviceRequest* request, AsynCallback callback, int16_t repeat,
                         uint32_t interval_ms, uint32_t* id);
// A timer with an empty request; user1 and user2 come back as the request's handle and user data.
// repeat: deliveries (ASYN_REPEAT_FOREVER for ever, 0 none at all); interval 0: one delivery at the
// next dispatch pass (status ASYN_STATUS_TIMEOUT, elapsed 0).
[[nodiscard]] int32_t mgr_timer_start(AsynCallback callback, int16_t repeat, uint32_t interval_ms, uintptr_t user1,
                        uintptr_t user2, uint32_t* id);
// Cancels a timer: its callback gets -2 once (unless it already had its last delivery). An id
// that is unknown or finished is ignored; 0 unless the cancel request cannot be queued.
[[nodiscard]] int32_t mgr_timer_cancel(uint32_t id);
// Cancels the timer *id names when it is armed (non-zero), tracing a failure, and clears *id.
void mgr_timer_disarm(uint32_t* id);
// Ends the loop after the current step with code as the fatal error: for a service that finds
// the manager's state unusable. Code 0 is ignored.
void mgr_thread_abort(int32_t code);
// The loop's message side (for diagnostics and tests).
AsynLoop* mgr_loop();
