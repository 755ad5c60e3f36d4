// The message record of the event loops: one device operation, timer or deferred call.
//
// The engine thread's loop and the manager thread's loop both use it (each with its own
// instance of the timing wheel). Device threads touch a message only through the fields marked
// below; everything else belongs to the thread that runs the loop.
#pragma once

#include <atomic>
#include <cstdint>

// The operation a message asks for; filled by the poster and copied into the message.
struct DeviceRequest {
    intptr_t handle;        // socket or file handle; a timer's first user word
    int16_t request_kind;   // the poster's own mark (2 device operation or timer); not read here
    uint16_t device_class;  // ASYN_CLASS_*; 0 none
    uint16_t op_code;       // class bits | operation number (1..11); 1 with class 0 a name lookup
    int16_t pending_count;  // socket operations: how many are still pending on the socket
    void* params;           // the operation's parameter record (deep-copied at posting)
    uintptr_t user_data;    // free for the poster; a timer's second user word
};

enum : uint16_t {
    ASYN_CLASS_NONE = 0,
    ASYN_CLASS_FILE = 512,
    ASYN_CLASS_STREAM = 1024,
    ASYN_CLASS_DATAGRAM = 2048,
};

// Message states.
enum : uint8_t {
    ASYN_STATE_IDLE = 0,       // armed on the wheel, not with a device thread
    ASYN_STATE_SUBMITTED = 1,  // in a device thread's request queue
    ASYN_STATE_TAKEN = 2,      // taken by the device thread
    ASYN_STATE_CANCELLED = 3,
    ASYN_STATE_TIMED_OUT = 4,
};

// Callback statuses besides 0 (success) and positive error codes.
constexpr int32_t ASYN_STATUS_TIMEOUT = -1;    // time-out expired or timer fired
constexpr int32_t ASYN_STATUS_CANCELLED = -2;  // the message was cancelled

constexpr uint32_t ASYN_NO_TIMEOUT = 0xFFFFFFFF;
constexpr int16_t ASYN_REPEAT_FOREVER = -1;

// Called on the loop's thread: (the message's request copy, status, repeat count after this
// delivery (-1 for ever), elapsed ms or the interval, message id). The result is ignored.
using AsynCallback = int32_t (*)(DeviceRequest* request, int32_t status, int16_t remaining,
                                 uint32_t elapsed, uint32_t id);

// What a message on a loop's main queue is: an operation (a device operation, timer or deferred
// call, whose callback is called), or one of the loop's own requests, which have no callback: a
// cancel of the id in the message's id field, and a cancel of every pending operation of the
// socket in the request's handle (of the class in its device class).
enum : uint8_t {
    ASYN_MSG_OPERATION = 0,
    ASYN_MSG_CANCEL = 1,
    ASYN_MSG_CANCEL_SOCKET = 2,
};

struct AsynMsg {
    AsynCallback callback;  // null for the loop's own requests
    uint8_t kind;           // ASYN_MSG_*
    DeviceRequest request;
    uint32_t id;            // 1, 2, ... wrapping from 0xFFFFFFFF to 1, never 0
    uint32_t timeout_ms;    // ASYN_NO_TIMEOUT none; 0 a deferred call
    int16_t repeat;         // deliveries still to come; -1 for ever
    int16_t slot;           // wheel slot of the time-out (0..99, -1 the no-time-out list)
    uint8_t worker_refs;    // entries for this message still in a device thread's queues
    bool cancelled;         // its coming delivery reports -2 and is its last
    // ASYN_STATE_*: also read by device threads (and turned 1 -> 2 by some of them).
    std::atomic<uint8_t> state;
    int32_t status;         // the device operation's result (written by the device thread)
    void* next_op;          // device threads: the next pending operation of the same socket
    uint32_t start_time;    // wheel clock in ms when last armed
    uint32_t asked_at;      // tick count when it was posted (or re-armed): its time-out counts from here
    // Loop-side bookkeeping.
    bool late_cancel;       // cancelled while a device thread held it after its time-out
    bool in_timed_out;      // on the loop's list of timed-out messages still in a device thread
    AsynMsg* live_prev;     // the loop's chain of every message it has handed out
    AsynMsg* live_next;
};

// Match of the wheel's removal: 0 when armed has the same id as given, else -1 or 1.
[[nodiscard]] int32_t asyn_msg_same_id(const AsynMsg* given, const AsynMsg* armed);
