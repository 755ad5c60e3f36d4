// Status codes of the member service. Append only; numbers never change.
//
// The service's own codes are negative. Positive codes a member call can give are a server's
// result code (2 and 3 wrong account or password, 7 account locked, 6 and 8 try another server,
// any other value a failure) or a code of the platform base: BUFFER_OVERFLOW (a packet that does
// not fit its buffer, an answer that ends before a field or holds a text longer than its field),
// ERROR_INVALID_INADDR (a listed server that is not a dotted IPv4 address) and INVALID_ARGUMENT
// (a missing or oversized argument).
#pragma once

#include "base/status.h"
#include "base/text/number_status.h"

enum : int32_t {
    MEMBER_INIT_FAILED = -101,          // the member client could not start
    MEMBER_NOT_LOGGED_IN = -102,        // the operation needs a logged-in member
    MEMBER_NO_SERVER = -103,            // every server was tried
    MEMBER_SEND_FAILED = -105,          // a request could not be sent
    MEMBER_NOT_ALLOWED = -106,          // the operation is not allowed in the current state
    MEMBER_LOGGED_IN_ELSEWHERE = -107,  // the account logged in on another device
    MEMBER_TIMED_OUT = -108,            // the session was lost
    MEMBER_BAD_CIPHER_KEY = -109,       // the login key settings are not a usable key
};
