// Threads and the run-state protocol of every loop thread.
//
// Protocol (VzThreadState, one word per loop thread):
//   1. the starter sets 0 and starts the thread, then waits until the word leaves 0
//      (vz_start_thread does both);
//   2. the thread initialises, stores its result where the starter reads it, and sets 1 on
//      success (on failure it ends: 4);
//   3. the thread loops while the word reads 1;
//   4. the stopper sets 2 and calls vz_wait_thread_ended with the thread's wake event;
//   5. the thread leaves its loop, sets 3 while its exit work runs, and last stores 4 with
//      vz_mark_thread_ended. After that store it touches nothing of its owner's.
// Only the thread writes 1, 3 and 4; only the stopper writes 2.
#pragma once

#include "base/thread/event.h"
#include "base/thread/thread_status.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

using VzThread = pthread_t;
using VzThreadProc = int32_t (*)(void* arg);
using VzThreadState = std::atomic<int32_t>;

enum : int32_t {
    VZ_THREAD_STARTING = 0,
    VZ_THREAD_RUNNING = 1,
    VZ_THREAD_STOP_REQUESTED = 2,
    VZ_THREAD_STOPPING = 3,
    VZ_THREAD_ENDED = 4,
};

constexpr size_t VZ_THREAD_MIN_STACK = 128 * 1024;  // smaller requests get this much
constexpr int32_t VZ_THREAD_POLL_MS = 20;
constexpr int32_t VZ_THREAD_STOP_POLLS = 500;       // 500 x 20 ms = 10 s

// Starts a detached thread running proc(arg) with a stack of max(stack_size, 128 KiB) (0: the
// system default). The handle goes to *out unless out is null. The system's error when the
// thread cannot be made.
[[nodiscard]] int32_t vz_create_thread(VzThreadProc proc, size_t stack_size, void* arg, VzThread* out);
// The calling thread's id (the kernel thread id).
uint32_t vz_get_current_thread_id();
void vz_sleep(uint32_t ms);

// Step 1 of the protocol: stores 0, creates the thread and waits until the word is no longer 0.
// 0, or the creation error (the word then reads 4).
[[nodiscard]] int32_t vz_start_thread(VzThreadState* state, VzThreadProc proc, size_t stack_size, void* arg);
// The same for a thread that its stopper joins: the thread is joinable and its handle goes to
// *out; after a successful start the caller must call vz_join_thread exactly once.
[[nodiscard]] int32_t vz_start_joinable_thread(VzThreadState* state, VzThreadProc proc, size_t stack_size, void* arg,
                                 VzThread* out);
// Waits until the thread has returned from its procedure and releases its handle; 0 or the
// system's error.
[[nodiscard]] int32_t vz_join_thread(VzThread thread);
// Stores a state, waking whoever waits for the word to change (the waits below); every change of
// a run-state word goes through this or vz_change_thread_state, so that no wait sleeps out a
// poll interval.
void vz_set_thread_state(VzThreadState* state, int32_t value);
// Stores value when the word reads expected (and wakes the waiters); whether it did.
bool vz_change_thread_state(VzThreadState* state, int32_t expected, int32_t value);
// Step 4's request: 1 becomes 2, and the wake event (unless VZ_NO_EVENT) is set so that the
// thread sees the request at once; whether the word read 1. The thread must announce 3 or 4
// through vz_set_thread_state before it closes that event.
bool vz_request_thread_stop(VzThreadState* state, VzEvent wake);
// Stores 4: the last step of every loop thread.
void vz_mark_thread_ended(VzThreadState* state);
// Waits until the word reads 4, looking again at least every 20 ms, for at most 500 polls' time
// (10 s, counted on the tick clock, which tests may steer); whenever it reads 2 and a wake event
// is given (not VZ_NO_EVENT), sets that event. A change made through vz_set_thread_state ends the
// wait at once. 0 when the thread ended; VZ_WAIT_TIMEOUT when it still runs after the bound: the
// caller must then not free anything the thread uses (wait again, or keep those resources alive
// until it ends).
[[nodiscard]] int32_t vz_wait_thread_ended(VzThreadState* state, VzEvent wake);
// The same with a bound of max_polls polls' time; a negative bound waits until the thread ends.
[[nodiscard]] int32_t vz_wait_thread_ended_for(VzThreadState* state, VzEvent wake, int32_t max_polls);
