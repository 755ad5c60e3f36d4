// Status codes of the resource queries (8193 and up). Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    RES_QUERY_BAD_REPLY = 8193,         // a field of an answer has a wrong length, or the answer
                                        // ends early or carries bytes where none may follow
    RES_QUERY_INVALID_ARGUMENT = 8194,  // a query without its callback or key
    RES_QUERY_GIVEN_UP = 8195,          // the hub did not answer after every resend
    RES_QUERY_REPLY_ERROR = 8196,       // an answer over the size limit, or an unreadable BT-hub answer
    RES_QUERY_NOT_RUNNING = 8197,       // a query while the module is not started
};

// The status the server-hub, peer-hub, partner-CDN, tracker and eMule-hub answer callbacks get
// for a query that failed (a bad answer, or given up after every resend). It stays -1, which
// their owners test for; it is kept out of the enum above so that traces do not give its name to
// the -1 of other modules.
inline constexpr int32_t RES_QUERY_FAILED = -1;
