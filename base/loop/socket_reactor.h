// The socket thread: the device thread of every socket operation (gateway connect, accept,
// receive, send, datagram receive and send, connect).
//
// Per socket it keeps the operations waiting for the socket to become readable (accept, receive,
// datagram receive) or writable (the others) in two chains through the messages' next-operation
// link, registers each busy socket in its EventSelector (at most 63 beside the request event),
// runs the head operation of a chain when the socket is ready, and returns finished operations
// through its DeviceWorker. An operation is first tried at once and only queued when it would
// block. The engine thread keeps the table of sockets with operations in flight.
#pragma once

#include "base/containers/list.h"
#include "base/loop/device_worker.h"

#include <atomic>
#include <cstdint>

// A socket with operations in flight.
struct ReactorSocket {
    intptr_t handle;
    uint32_t count;    // engine: this socket's entries in the worker's hands
    // Socket thread: two chains of AsynMsg through next_op; a chain is empty when its head is the
    // record itself, and the last message of a chain links back to the record.
    void* write_head;
    void* read_head;
    void* write_tail;
    void* read_tail;
    // Socket thread: the connection error (a reset) that one side's operation met. The kernel
    // reports it once; the other side would then see a plain close, so it gets this instead.
    int32_t connection_error;
    List msgs;         // engine: every message of this socket not yet delivered
};

// Takes a message off the loop's timing wheel (the loop's own call, for asyn_socket_cancel_all).
using AsynUnarmFn = void (*)(void* loop, AsynMsg* msg);

// ---- Engine thread ---------------------------------------------------------------------------
// Worker, record slab (64), empty socket table, selector of 64 holding the request queue's event;
// starts the thread and waits until it runs. *completion_event receives the completion queue's
// event for the engine's selector. An error that ends the thread is stored in *critical_error
// (may be null).
[[nodiscard]] int32_t asyn_socket_reactor_start(VzEvent* completion_event,
                                                std::atomic<int32_t>* critical_error);
// Asks the thread to stop, drops the completions still queued, waits until it has ended, then
// closes every socket still in the table and frees the table, selector, slab and worker.
void asyn_socket_reactor_stop();
// REACTOR_LOGIC_ERROR unless state 0 with no worker references. Finds or makes the socket's record,
// counts the entry, links the message to the record and submits it.
[[nodiscard]] int32_t asyn_socket_submit(AsynMsg* msg);
// REACTOR_LOGIC_ERROR unless state 1 or 2; REACTOR_LOGIC_ERROR_1 when the socket has no record.
// Counts the entry and takes the message back with new_state (device_worker_abort).
[[nodiscard]] int32_t asyn_socket_abort(AsynMsg* msg, uint8_t new_state);
// One completion (null when none): the record's count is lowered; a message with no references
// left leaves the record's list and its pending count becomes the number of messages still in
// it; a record left with nothing is removed and freed.
[[nodiscard]] int32_t asyn_socket_pop_completion(AsynMsg** out);
// Every message of the socket: one in state 1 or 2 is taken off the wheel (unarm) and taken back
// as cancelled; any other gets state 3.
[[nodiscard]] int32_t asyn_socket_cancel_all(intptr_t socket, AsynUnarmFn unarm, void* loop);
// The number of messages of the socket not yet delivered; 0 without a record.
void asyn_socket_count_ops(intptr_t socket, uint32_t* count);

// ---- Socket thread ---------------------------------------------------------------------------
// Unlinks msg from the chain whose head field is *head (tail *tail) of record; 1 when it was
// found, else 0.
[[nodiscard]] int32_t asyn_socket_unlink_op(ReactorSocket* record, void** head, void** tail,
                                            AsynMsg* msg);
