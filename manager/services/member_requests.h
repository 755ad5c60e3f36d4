// The member session's requests: how a packet goes out through the HTTP service and how its
// completion comes back to the UI thread. Only the session (member_session.cpp) uses this.
//
// Each request carries a pending record from the UI pool: the answer handler, the window that
// takes MEMBER_MSG_HTTP_DONE (pointer and serial, both taken on the UI thread when the request
// is made, so the manager thread never reads a widget), the session epoch, the receive buffer and
// the target's text for traces. The completion on the manager thread wraps the outcome in a
// message to that window; the message's completion frees whatever its delivery did not use, so
// the records and the buffer are freed exactly once also when the window is gone or the post is
// refused. On the UI thread the handler runs, then the buffer and the record are freed.
#pragma once

#include "manager/services/member_message.h"

#include <cstddef>
#include <cstdint>

struct Widget;

// An answer as a handler sees it (UI thread).
struct MemberAnswer {
    int32_t result;       // 0: a whole 2xx reply came; else none (transport failure or HTTP status)
    const uint8_t* data;  // the reply's bytes (null for a download into a file)
    uint32_t length;
    uint32_t epoch;       // the session epoch the request was made in
};
using MemberAnswerHandler = void (*)(const MemberAnswer* answer);

// The window that takes the completions and the UI thread's id (member_init); null unbinds.
void member_requests_bind(Widget* window, uint32_t ui_thread);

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
