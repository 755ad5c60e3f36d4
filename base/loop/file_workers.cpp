#include "base/loop/file_workers.h"

#include "base/file/file.h"
#include "base/loop/device_ops.h"
#include "base/loop/device_thread.h"
#include "base/loop/file_ops.h"
#include "base/trace/trace.h"

namespace {

constexpr size_t kStackSize = 32 * 1024;

struct FileThread {
    DeviceThread thread;
    int32_t index;  // 0 ordinary operations, 1 opens that grow the file
    bool up;
};

FileThread g_threads[ASYN_FILE_THREADS];

bool in_device(const AsynMsg* msg)
{
    uint8_t state = msg->state.load(std::memory_order_acquire);
    return state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN;
}

bool is_open(const AsynMsg* msg)
{
    return device_op_number(&msg->request) == DEVICE_OP_FILE_OPEN;
}

// Whether the operation waits for the disk itself rather than for a copy into the page cache: an
// open with a requested size (the growth), a flush alone (a write of nothing with sync set) and a
// replace (its flushes). These go to thread 1.
bool is_slow(const AsynMsg* msg)
{
    const void* params = msg->request.params;
    switch (device_op_number(&msg->request)) {
    case DEVICE_OP_FILE_OPEN:
        return params != nullptr && static_cast<const OpenParams*>(params)->requested != 0;
    case DEVICE_OP_FILE_WRITE:
        return params != nullptr && static_cast<const FileDataParams*>(params)->length == 0 &&
               static_cast<const FileDataParams*>(params)->sync != 0;
    case DEVICE_OP_FILE_REPLACE:
        return true;
    default:
        return false;
    }
}

int32_t thread_of(const AsynMsg* msg)
{
    return is_slow(msg) ? 1 : 0;
}

// Runs the operation once, then again while it has not finished, its message is still with this
// thread and the thread runs; completes it with the last result.
int32_t serve(FileThread* t, AsynMsg* msg)
{
    int32_t flag = 1;
    int32_t result = asyn_run_device_op(msg, &flag);
    while (flag == 0 && in_device(msg) && device_thread_running(&t->thread))
        result = asyn_run_device_op(msg, &flag);
    // Decided under the worker lock, against a take-back that may come now: an open that is not
    // reported as done closes its file; once the result is stored, a take-back leaves it.
    DeviceWorker* w = &t->thread.worker;
    vz_lock(&w->lock);
    if (is_open(msg) && (flag == 0 || !in_device(msg)))
        device_file_open_abandon(&msg->request);
    msg->status = result;
    vz_unlock(&w->lock);
    return device_worker_complete(w, result, msg);
}

int32_t file_thread(void* arg)
{
    auto* t = static_cast<FileThread*>(arg);
    DeviceThread* d = &t->thread;
    trace_set_thread_name(t->index == 0 ? "file0" : "file1");
    vz_set_thread_state(&d->state, VZ_THREAD_RUNNING);
    int32_t rc = 0;
    while (rc == 0 && device_thread_running(d)) {
        device_thread_wait_requests(d);
        while (rc == 0 && device_thread_running(d)) {
            AsynMsg* msg = nullptr;
            if (t->index == 1)
                device_worker_next_request(&d->worker, &msg);
            else
                device_worker_take_request(&d->worker, &msg);
            if (msg == nullptr)
                break;
            rc = serve(t, msg);
        }
    }
    device_thread_end(d, rc);
    return rc;
}

int32_t start_one(FileThread* t, int32_t index, std::atomic<int32_t>* critical_error)
{
    int32_t rc = device_thread_init(&t->thread, critical_error);
    if (rc != 0)
        return rc;
    t->index = index;
    rc = vz_start_thread(&t->thread.state, file_thread, kStackSize, t);
    if (rc != 0) {
        device_thread_uninit(&t->thread);
        return rc;
    }
    t->up = true;
    return 0;
}

// A file operation ends on its own (growth looks at the stop after each step).
void stop_one(FileThread* t)
{
    if (!t->up)
        return;
    device_thread_stop(&t->thread, nullptr);
    device_thread_uninit(&t->thread);
    t->up = false;
}

}  // namespace

int32_t asyn_file_workers_start(VzEvent* events, std::atomic<int32_t>* critical_error)
{
    if (g_threads[0].up || g_threads[1].up)
        return ALREADY_QV_INIT;
    for (int32_t i = 0; i < ASYN_FILE_THREADS; ++i) {
        int32_t rc = start_one(&g_threads[i], i, critical_error);
        if (rc != 0) {
            asyn_file_workers_stop();
            return rc;
        }
        events[i] = g_threads[i].thread.worker.completions.event_copy;
    }
    return 0;
}

void asyn_file_workers_stop()
{
    for (FileThread& t : g_threads)
        stop_one(&t);
}

int32_t asyn_file_submit(AsynMsg* msg)
{
    int32_t index = thread_of(msg);
    QueueNode* node = nullptr;
    int32_t rc = device_worker_submit(&g_threads[index].thread.worker, msg, &node);
    // Thread 1's take-back blanks the entry in place: keep its node (next_op is free for file
    // messages).
    if (rc == 0)
        msg->next_op = index == 1 ? node : nullptr;
    return rc;
}

int32_t asyn_file_abort(AsynMsg* msg, uint8_t new_state)
{
    if (!in_device(msg))
        return REACTOR_LOGIC_ERROR;
    DeviceWorker* w = &g_threads[thread_of(msg)].thread.worker;
    if (thread_of(msg) == 1)
        return device_worker_set_state(w, msg, new_state, static_cast<QueueNode*>(msg->next_op));
    vz_lock(&w->lock);
    if (msg->status == DEVICE_STATUS_PENDING)
        msg->state.store(new_state, std::memory_order_release);
    vz_unlock(&w->lock);
    return 0;
}

int32_t asyn_file_pop_completion(AsynMsg** out)
{
    int32_t rc = device_worker_pop_completion(&g_threads[1].thread.worker, out);
    if (rc != 0 || *out != nullptr)
        return rc;
    return device_worker_pop_completion(&g_threads[0].thread.worker, out);
}
