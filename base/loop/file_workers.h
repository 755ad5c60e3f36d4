// The two file threads. Thread 0 runs every file operation except those that wait for the disk:
// an open that must first grow the file to a requested size, a flush alone (a write of nothing
// with sync set) and a replace go to thread 1, so that ordinary reads and writes are not held up
// by them (one thread in order: successive flushes and replaces keep their order). Growth
// proceeds in 1 MB steps, one per call of the open operation, and stops after the current step
// when the message is cancelled or times out.
//
// An open that will not be reported as done (cancelled or timed out before it finished or while
// it ran) leaves no file open behind: the thread closes it and the request's handle reads -1.
#pragma once

#include "base/loop/device_worker.h"

#include <atomic>
#include <cstdint>

constexpr int32_t ASYN_FILE_THREADS = 2;

// Starts both threads; events[i] receives thread i's completion event for the engine's selector.
// An error that ends a thread is stored in *critical_error (may be null).
[[nodiscard]] int32_t asyn_file_workers_start(VzEvent* events,
                                              std::atomic<int32_t>* critical_error);
// Stops both threads (completions still queued are dropped) and frees their workers.
void asyn_file_workers_stop();
// Hands a file message in state 0 to its thread (REACTOR_LOGIC_ERROR in another state).
[[nodiscard]] int32_t asyn_file_submit(AsynMsg* msg);
// Takes a file message in state 1 or 2 back with new_state (3 cancelled, 4 timed out;
// REACTOR_LOGIC_ERROR in another state). Thread 1: a message not yet taken never runs. Thread 0:
// only the state changes (the operation still runs once, its completion then reports -2 or -1),
// unless the operation has already finished, whose completion then reports its result.
[[nodiscard]] int32_t asyn_file_abort(AsynMsg* msg, uint8_t new_state);
// Thread 1's completions first, then thread 0's; null when none.
[[nodiscard]] int32_t asyn_file_pop_completion(AsynMsg** out);
