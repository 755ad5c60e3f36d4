/*
 * Plugs the socket, file and name-lookup threads into the event loop through one table of
 * functions. Submit and abort choose the thread by the request's device class, so both must route
 * a message alike, or an abort would reach a thread that never had it. Completions come back
 * through a separate pop for each kind of thread. Start must have succeeded before messages are
 * submitted.
 */
#include "base/loop/device_threads.h"

#include "base/loop/device_ops.h"
#include "base/loop/dns_worker.h"
#include "base/loop/file_workers.h"
#include "base/loop/socket_reactor.h"

namespace {

bool is_socket_class(uint16_t device_class)
{
    return device_class == ASYN_CLASS_STREAM || device_class == ASYN_CLASS_DATAGRAM;
}

bool is_name_lookup(const AsynMsg* msg)
{
    // Compares the whole code, since gateway connect shares operation number 1: its 1025 & 0xFF is
    // also 1.
    return msg->request.device_class == ASYN_CLASS_NONE && msg->request.op_code == DEVICE_CODE_NAME_LOOKUP;
}

int32_t start(AsynLoop* loop, VzEvent* events, int32_t* count)
{
    *count = 0;
    int32_t rc = asyn_socket_reactor_start(&events[0], loop->critical_error);
    if (rc != 0)
        return rc;
    rc = asyn_file_workers_start(&events[1], loop->critical_error);
    // A failure stops what already runs, newest first, and leaves the count at 0.
    if (rc != 0) {
        asyn_socket_reactor_stop();
        return rc;
    }
    // The lookup's event follows the file threads' events: with two file threads they take slots 1
    // and 2, the lookup slot 3, and the count becomes 4.
    rc = asyn_dns_start(&events[1 + ASYN_FILE_THREADS], loop->critical_error);
    if (rc != 0) {
        asyn_file_workers_stop();
        asyn_socket_reactor_stop();
        return rc;
    }
    *count = 2 + ASYN_FILE_THREADS;
    return 0;
}

void stop(AsynLoop*)
{
    asyn_dns_stop();
    asyn_file_workers_stop();
    asyn_socket_reactor_stop();
}

int32_t submit(AsynLoop*, AsynMsg* msg)
{
    if (msg->request.device_class == ASYN_CLASS_FILE)
        return asyn_file_submit(msg);
    if (is_socket_class(msg->request.device_class))
        return asyn_socket_submit(msg);
    if (is_name_lookup(msg))
        return asyn_dns_submit(msg);
    // No thread has been given the message here, although the result is 0.
    return 0;
}

int32_t abort_op(AsynLoop*, AsynMsg* msg, uint8_t new_state)
{
    if (msg->request.device_class == ASYN_CLASS_FILE)
        return asyn_file_abort(msg, new_state);
    if (is_socket_class(msg->request.device_class))
        return asyn_socket_abort(msg, new_state);
    if (is_name_lookup(msg))
        return asyn_dns_abort(msg, new_state);
    return 0;
}

int32_t pop_socket(AsynLoop*, AsynMsg** out)
{
    return asyn_socket_pop_completion(out);
}

int32_t pop_file(AsynLoop*, AsynMsg** out)
{
    return asyn_file_pop_completion(out);
}

int32_t pop_name_lookup(AsynLoop*, AsynMsg** out)
{
    return asyn_dns_pop_completion(out);
}

// Passed as a callback by cancel_socket, with the loop as its untyped context.
void unarm(void* loop, AsynMsg* msg)
{
    asyn_timer_remove(&static_cast<AsynLoop*>(loop)->wheel, msg, asyn_msg_same_id, msg->slot, nullptr);
}

int32_t cancel_socket(AsynLoop* loop, intptr_t socket)
{
    return asyn_socket_cancel_all(socket, unarm, loop);
}

int32_t count_socket(AsynLoop*, intptr_t socket, uint32_t* count)
{
    asyn_socket_count_ops(socket, count);
    return 0;
}

}  // namespace

// Entries are matched by position, so their order must follow the fields of AsynDevices.
const AsynDevices ASYN_DEVICE_THREADS = {
    device_params_init,    // params_init: the parameter-copy slabs
    device_params_uninit,  // params_uninit
    device_params_copy,    // copy_params: through the operation's copy
    device_params_free,    // free_params
    start,                 // start: socket thread, file threads 0 and 1, name-lookup thread
    stop,                  // stop: name lookup, files, socket
    submit,                // submit: by device class
    abort_op,              // abort: by device class
    pop_socket,            // pop_socket
    pop_file,              // pop_file: thread 1 first, then thread 0
    pop_name_lookup,       // pop_name_lookup
    cancel_socket,         // cancel_socket: off the wheel and taken back as cancelled
    count_socket,          // count_socket
};
