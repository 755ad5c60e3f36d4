// The member session's requests: how a packet goes out through the HTTP service and how its
// completion comes back to the UI thread. Only the session (member_session.cpp) uses this.
//
// Each request carries a pending record from the UI pool: the answer handler, the binding it was
// made under (member_requests_bind), the session epoch, the receive buffer and the target's text
// for traces. The completion on the manager thread posts the outcome to the UI thread through
// the UI-thread port (base/thread/ui_thread.h), whose drop frees the records and the buffer when
// the post cannot run, so they are freed exactly once whatever happens. On the UI thread the
// handler runs while the binding is still the one the request was made under (else the answer is
// dropped: its session is gone), then the buffer and the record are freed.
#pragma once

#include "manager/services/member_message.h"

#include <cstddef>
#include <cstdint>

// An answer as a handler sees it (UI thread).
struct MemberAnswer {
    int32_t result;       // 0: a whole 2xx reply came; else none (transport failure or HTTP status)
    const uint8_t* data;  // the reply's bytes (null for a download into a file)
    uint32_t length;
    uint32_t epoch;       // the session epoch the request was made in
};
using MemberAnswerHandler = void (*)(const MemberAnswer* answer);

// Binds the requests to the UI thread with this id (member_init); 0 unbinds. Each binding is new:
// answers to requests made under an earlier one are dropped.
void member_requests_bind(uint32_t ui_thread);

// Sends the first length bytes of body as a POST to http://host:port (no path) with the time-out;
// body is wiped afterwards whatever happens. 0, or the failure (the records are freed then).
[[nodiscard]] int32_t member_post(const char* host, uint16_t port, uint32_t timeout_s, uint8_t* body, size_t length,
                                  MemberAnswerHandler handler, uint32_t epoch);
// The same to a listed server's address.
[[nodiscard]] int32_t member_post_to_listed(const MemberServerAddr* server, uint32_t timeout_s, uint8_t* body,
                                            size_t length, MemberAnswerHandler handler, uint32_t epoch);
// A GET of url into folder/file_name (the service's default time-out). 0, or the failure.
[[nodiscard]] int32_t member_get_to_file(const char* url, uint32_t url_length, const char* folder,
                                         uint32_t folder_length, const char* file_name, uint32_t name_length,
                                         MemberAnswerHandler handler, uint32_t epoch);
