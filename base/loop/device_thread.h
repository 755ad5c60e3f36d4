// What every device thread has (the socket thread, the file threads, the name-lookup thread): its
// worker, its run-state word, its selector holding the request queue's event, and where an error
// that ends it is recorded. Each thread's own record starts with one.
#pragma once

#include "base/loop/device_worker.h"
#include "base/thread/selector.h"

#include <atomic>
#include <cstdint>

struct DeviceThread {
    DeviceWorker worker;
    VzThreadState state;
    EventSelector* selector;               // 64 entries; the request queue's event first
    std::atomic<int32_t>* critical_error;  // may be null
};

// Worker and selector (the thread is not started); 0 or the first error (nothing left made).
[[nodiscard]] int32_t device_thread_init(DeviceThread* thread,
                                         std::atomic<int32_t>* critical_error);
// Frees the selector and the worker; the thread must have ended (or be kept off them).
void device_thread_uninit(DeviceThread* thread);
// True while the thread is to go on.
bool device_thread_running(const DeviceThread* thread);
// The thread's wait for new requests: the selector without time limit, then a set no push
// accounts for reset (event_queue_reset_stale). The caller then empties the queue; its empty pop
// resets the event.
void device_thread_wait_requests(DeviceThread* thread);
// The thread's last step: an error is recorded as the critical error; then the word goes to 3
// (after a stop) and 4.
void device_thread_end(DeviceThread* thread, int32_t rc);
// Asks the thread to stop, drops the completions still queued (through pop when given, so that
// the engine's own records stay right; else straight from the worker) and waits until the thread has ended: past the usual 10 s bound, for
// threads that never block for long.
void device_thread_stop(DeviceThread* thread, int32_t (*pop)(AsynMsg** out));
