// The engine thread's event loop. Every engine module runs on this thread as callbacks: it never
// blocks on a socket, a file or a name lookup, but posts an AsynMsg describing the operation; the
// loop hands it to a device thread, takes the result back and calls the message's callback.
// Other threads reach the engine thread only through notices.
//
// One pass of the loop: handle the new messages, run the timers, then repeat completion cycles
// until a cycle finds nothing (each takes up to 100 socket completions, 10 file completions,
// 100 name-lookup completions, 10 deferred deliveries and 10 notices, then runs the due timers);
// then wait until the next timer or time-out is due, without a bound while none is armed (a
// notice, a completion, the stop or a moved steered clock end the wait).
//
// Callback statuses: 0 the device operation succeeded, a positive error code when it failed, -1
// the time-out expired or the timer fired (the critical error instead while one is recorded), -2
// cancelled.
#pragma once

#include "base/loop/asyn_loop.h"
#include "base/loop/asyn_notice.h"

#include <cstdint>

// Run on the engine thread at its start (an error ends the start and is asyn_start's result) and
// at its stop (result ignored).
using AsynStartCallback = int32_t (*)(void* arg);

// The device threads of the next start: ASYN_DEVICE_THREADS (device_threads.h) unless changed;
// null for none (timers, deferred calls and notices only).
void asyn_set_device_side(const AsynDevices* devices);

// Starts the engine thread (256 KB stack) and waits until it runs or failed: 0, the failing
// start-up step's error, or ALREADY_QV_INIT when the loop is neither new nor ended.
[[nodiscard]] int32_t asyn_start(AsynStartCallback init, void* init_arg, AsynStartCallback exit,
                                 void* exit_arg);
// Asks the engine thread to stop and waits until it has ended (the exit callback, then the
// device threads and the loop's structures go down). 0.
void asyn_stop();
// The engine thread's run-state word (VZ_THREAD_*, base/thread/thread.h); any thread. A caller
// waiting for the engine thread gives up once it reads VZ_THREAD_ENDED.
[[nodiscard]] int32_t asyn_get_run_state();
// Exit callback only: stops the device threads at once, before the rest of the exit work, so
// that nothing else touches what that work frees (messages still in their hands are dropped and
// their callbacks never come). The loop's own stop then skips them.
void asyn_stop_devices();
// Exit callback only: runs further passes of the loop (messages, timers, completions) while the
// device threads still run, until settled() holds or bound_ms of the tick clock have passed, so
// that operations cancelled before the stop can end through their callbacks. True once settled()
// held; false at the bound, after a failing pass, or without device threads (nothing can come).
bool asyn_settle(bool (*settled)(), uint32_t bound_ms);

// Engine thread only (engine modules, their callbacks and init/exit steps).
[[nodiscard]] int32_t asyn_post_msg(const DeviceRequest* request, AsynCallback callback,
                                    int16_t repeat, uint32_t timeout_ms, uint32_t* id);
[[nodiscard]] int32_t asyn_start_timer(AsynCallback callback, int16_t repeat, uint32_t interval_ms,
                                       uintptr_t user1, uintptr_t user2, uint32_t* id);
int32_t asyn_cancel_msg(uint32_t id);
int32_t asyn_cancel_timer(uint32_t id);
[[nodiscard]] int32_t asyn_cancel_device_ops(intptr_t socket, uint16_t device_class);
[[nodiscard]] int32_t asyn_count_device_ops(intptr_t socket, uint16_t device_class,
                                            uint32_t* count);

// Any thread: runs callback(data) on the engine thread. INVALID_MSG_HANDLER for a null callback;
// ASYN_LOOP_NOT_RUNNING when the loop is not running. Waits while all 16 notice entries are taken
// or the queue is full.
[[nodiscard]] int32_t asyn_post_notice(AsynNoticeCallback callback, void* data);

// The error that ended a loop thread (0 none); any thread.
void asyn_set_critical_error(int32_t code);
[[nodiscard]] int32_t asyn_get_critical_error();

// The engine loop's message side, for the device threads' engine-side calls.
AsynLoop* asyn_engine_loop();
// Engine thread only: milliseconds of the tick clock until the loop next has something to do
// on its own (a timer or a time-out; 0 when something is due or waiting to be delivered now),
// ASYN_NO_TIMEOUT when nothing is armed. Test drivers move a steered clock on by it once every
// thread waits.
uint32_t asyn_next_due_ms();
