// Status codes of the offline (cloud) service client. Append only; numbers never change.
//
// A failed operation returns one of these. A reply that fails reaches the user interface's
// callback as the failure kind of its request (offline_client.h); offline_last_failure tells the
// code behind it.
#pragma once

#include <cstdint>

enum : int32_t {
    OFFLINE_BUILD_FAILED = -1,         // the request text could not be built (no request or body, a
                                       // value that cannot go into it, or a text that does not fit)
    OFFLINE_HTTP_FAILED = 10000,       // the HTTP request failed: not sent, no reply, or timed out
    OFFLINE_NO_USER = 10001,           // no member identity set (user id 0)
    OFFLINE_NO_MEMORY = 10002,         // out of memory
    OFFLINE_BAD_COMMAND = 10003,       // the reply names no command, or an unknown one
    OFFLINE_UNKNOWN_TASK = 10005,      // the task is not in the client's list
    OFFLINE_REPLY_TOO_LARGE = 10006,   // the reply did not fit the receive buffer
    OFFLINE_REPLY_MALFORMED = 10007,   // not a whole XML document, a text longer than its field, or
                                       // more task entries or service URLs than a reply may hold
    OFFLINE_WRONG_COMMAND = 10008,     // the reply answers another command or another task than the
                                       // request asked about
    OFFLINE_HTTP_STATUS = 10009,       // the service answered with an HTTP status other than 2xx
    OFFLINE_SERVICE_REFUSED = 10010,   // the reply's result (or its task's result) is not 0
    OFFLINE_BAD_ARGUMENT = 10011,      // a missing argument, or a service port outside 0-65535
};
