// Status codes of the device workers, the device operations and the socket thread. Append only;
// numbers never change. (2049 is the loop's INVALID_OPERATION_TYPE, 2249 the selector's
// SOCKET_CLOSED.)
#pragma once

#include "base/loop/loop_status.h"
#include "base/thread/thread_status.h"

enum : int32_t {
    REACTOR_LOGIC_ERROR = 2148,    // a message in the wrong state for the call; a failed name lookup
    REACTOR_LOGIC_ERROR_1 = 2149,  // take-back of a socket operation whose socket has no record
    REACTOR_LOGIC_ERROR_2 = 2150,  // a socket entry fired with nothing waiting on its side
    REACTOR_LOGIC_ERROR_3 = 2151,  // a socket request in a state other than 1 to 4
    REACTOR_LOGIC_ERROR_4 = 2152,  // a socket request whose operation is not a socket operation
    END_OF_FILE = 2298,            // a read at an offset reached the end of the file
    FILE_CANNOT_TRUNCATE = 3172,   // an open with a requested size smaller than the file
    INSUFFICIENT_DISK_SPACE = 3173,  // an open whose growth would leave less than 500 KB free
};
