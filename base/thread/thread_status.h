// Status codes of threads, events, the event selector and the UI-thread port. Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    VZ_WAIT_TIMEOUT = 1460,        // a bounded wait ended before the awaited state (system number)
    SOCKET_CLOSED = 2249,          // the peer closed the connection with nothing else pending
    NO_ROOM_OF_POLL = 2349,        // the selector is full, or more than 64 entries were asked for
    BAD_POLL_ARUMENT = 2350,       // the handle is already present, or absent
    NOT_FOUND_POLL_EVENT = 2351,   // no ready entry to examine
    UI_THREAD_NONE = 2352,         // no UI-thread port is installed (base/thread/ui_thread.h)
};
