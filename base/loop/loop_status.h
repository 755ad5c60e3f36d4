// Status codes of the event loop, the timing wheel and the ShareBoard. Append only; numbers never
// change.
#pragma once

#include "base/status.h"

enum : int32_t {
    LOCK_SHAREBRD_FAILED = 1174,    // the other side holds the board
    INVALID_OPERATION_TYPE = 2049,  // device class and operation disagree, or operation above 12
    INVALID_MSG_HANDLER = 2050,     // a message or notice without a callback
    ASYN_LOOP_NOT_RUNNING = 2051,   // a notice for a loop that is not running (or stopping)
    NOT_IMPLEMENT = 2058,           // not for this device class; a done message in a wrong state
    INVALID_TIMER_INDEX = 2548,     // a wheel slot outside 0..99, -1, -2
    ALREADY_QV_INIT = 3672,         // starting a loop that is running
};
