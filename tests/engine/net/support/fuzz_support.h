// What the fuzz targets of the network readers share: a broken promise stops the run, a
// little-endian field read from the input, and a response header collected as a pipe collects it.
#pragma once

#include "engine/net/http/http_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

inline void fuzz_check(bool ok)
{
    if (!ok)
        abort();
}

inline uint32_t fuzz_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Receives of `piece` bytes from *bytes into the response's buffer, parsed after each and
// collected while the header is incomplete (the buffer never runs full); *bytes and *left move
// past what was taken. The last parse's status (HTTP_ERR_HEADER_INCOMPLETE when the bytes or the
// room ran out first).
inline int32_t fuzz_collect_header(HttpResponse* r, const uint8_t** bytes, size_t* left, size_t piece)
{
    int32_t rc = HTTP_ERR_HEADER_INCOMPLETE;
    while (*left > 0 && rc == HTTP_ERR_HEADER_INCOMPLETE) {
        uint32_t room = r->capacity - r->held - 1;
        if (room == 0)
            break;  // a pipe fails here: header too long
        size_t n = piece < *left ? piece : *left;
        n = n < room ? n : room;
        std::memcpy(r->header_buffer + r->held, *bytes, n);
        r->held += static_cast<uint32_t>(n);
        *bytes += n;
        *left -= n;
        rc = http_parse_response_header(r);
        if (rc == HTTP_ERR_HEADER_INCOMPLETE) {
            http_collect_header(r);
            fuzz_check(r->held < r->capacity);
        }
    }
    return rc;
}
