/*
 * Drives the socket, file and lookup threads from one test thread. A posted request gets its own
 * message and parameter copy, goes to the thread its device class selects, and comes back through
 * that thread's completion queue once no worker holds it. Waiting, checking for silence and
 * fetching the next message all run through one polling loop and share the delivery counts, so a
 * message popped while waiting for another is remembered. Starting comes first and stopping last,
 * since stopping frees every message handed out.
 */
#include "tests/base/loop/support/device_harness.h"

#include "base/loop/dns_worker.h"
#include "base/loop/file_workers.h"
#include "base/loop/socket_reactor.h"

#include <poll.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int32_t submit(AsynMsg* msg)
{
    switch (msg->request.device_class) {
    case ASYN_CLASS_FILE:
        return asyn_file_submit(msg);
    case ASYN_CLASS_STREAM:
    case ASYN_CLASS_DATAGRAM:
        return asyn_socket_submit(msg);
    // lookup_request leaves device_class at 0 and relies on this branch.
    default:
        return asyn_dns_submit(msg);
    }
}

}  // namespace

int32_t DeviceHarness::start()
{
    // Each step runs only if the one before gave 0; a failure does not undo earlier ones. The file
    // workers get the address of events[1] and name lookup takes events[3], which leaves entries 1
    // and 2 to the two file threads.
    int32_t rc = device_params_init();
    if (rc == 0)
        rc = asyn_socket_reactor_start(&events[0], &critical_error);
    if (rc == 0)
        rc = asyn_file_workers_start(&events[1], &critical_error);
    if (rc == 0)
        rc = asyn_dns_start(&events[3], &critical_error);
    return rc;
}

void DeviceHarness::stop()
{
    asyn_dns_stop();
    asyn_file_workers_stop();
    asyn_socket_reactor_stop();
    // The threads must be stopped by now, as they work on these messages. The parameter copies go
    // before device_params_uninit.
    for (AsynMsg* msg : owned) {
        device_params_free(&msg->request);
        delete msg;
    }
    owned.clear();
    device_params_uninit();
}

AsynMsg* DeviceHarness::post(const DeviceRequest& request, int32_t* rc_out)
{
    auto* msg = new AsynMsg{};
    msg->request = request;
    msg->slot = -1;
    int32_t rc = device_params_copy(&msg->request);
    if (rc == 0) {
        rc = submit(msg);
        if (rc != 0)
            device_params_free(&msg->request);
    }
    if (rc_out != nullptr)
        *rc_out = rc;
    if (rc != 0) {
        delete msg;
        return nullptr;
    }
    // Only accepted messages are owned, so stop never meets one already deleted above.
    owned.push_back(msg);
    return msg;
}

int32_t DeviceHarness::abort(AsynMsg* msg, uint8_t new_state)
{
    switch (msg->request.device_class) {
    case ASYN_CLASS_FILE:
        return asyn_file_abort(msg, new_state);
    case ASYN_CLASS_STREAM:
    case ASYN_CLASS_DATAGRAM:
        return asyn_socket_abort(msg, new_state);
    default:
        return asyn_dns_abort(msg, new_state);
    }
}

AsynMsg* DeviceHarness::next_delivery(int32_t timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t (*const pops[])(AsynMsg**) = {asyn_socket_pop_completion, asyn_file_pop_completion,
                                          asyn_dns_pop_completion};
    for (;;) {
        for (auto pop : pops) {
            AsynMsg* msg = nullptr;
            if (pop(&msg) != 0 || msg == nullptr)
                continue;
            if (deliveries[msg] > 0)
                ++extra_pops;
            // A message still referenced is dropped here and expected to be popped again later.
            if (msg->worker_refs == 0) {
                ++deliveries[msg];
                return msg;
            }
        }
        // Checked after a full pass, so even a zero time-out asks each queue once.
        auto now = Clock::now();
        if (now >= deadline)
            return nullptr;
        pollfd fds[4];
        for (int i = 0; i < 4; ++i)
            fds[i] = pollfd{vz_event_fd(events[i]), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Held-back messages come without an event: look again at least every 20 ms.
        poll(fds, 4, static_cast<int>(left < 20 ? left : 20));
    }
}

bool DeviceHarness::wait_for(AsynMsg* msg, int32_t timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A message already delivered during an earlier wait returns true at once.
    while (deliveries[msg] == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || next_delivery(static_cast<int32_t>(left)) == nullptr)
            return deliveries[msg] > 0;
    }
    return true;
}

bool DeviceHarness::quiet_for(int32_t ms)
{
    return next_delivery(ms) == nullptr;
}

int32_t DeviceHarness::status_of(const AsynMsg* msg)
{
    // The state wins over msg->status: a cancelled message reports cancellation whatever status a
    // worker stored.
    switch (msg->state.load()) {
    case ASYN_STATE_SUBMITTED:
    case ASYN_STATE_TAKEN:
        return msg->status;
    case ASYN_STATE_CANCELLED:
        return ASYN_STATUS_CANCELLED;
    case ASYN_STATE_TIMED_OUT:
        return ASYN_STATUS_TIMEOUT;
    default:
        return 0;
    }
}

DeviceRequest socket_request(intptr_t socket, uint16_t code, void* params, uint16_t device_class)
{
    DeviceRequest r{};
    r.handle = socket;
    r.request_kind = 2;
    uint16_t classes = static_cast<uint16_t>(code & (ASYN_CLASS_STREAM | ASYN_CLASS_DATAGRAM));
    // A code with one class bit ignores device_class; only both bits together make the argument
    // count.
    r.device_class = classes == (ASYN_CLASS_STREAM | ASYN_CLASS_DATAGRAM) ? device_class : classes;
    r.op_code = code;
    r.params = params;
    return r;
}

DeviceRequest file_request(intptr_t file, uint16_t code, void* params)
{
    DeviceRequest r{};
    r.handle = file;
    r.request_kind = 2;
    r.device_class = ASYN_CLASS_FILE;
    r.op_code = code;
    r.params = params;
    return r;
}

DeviceRequest lookup_request(HostParams* params)
{
    DeviceRequest r{};
    r.request_kind = 2;
    r.op_code = DEVICE_CODE_NAME_LOOKUP;
    r.params = params;
    return r;
}
