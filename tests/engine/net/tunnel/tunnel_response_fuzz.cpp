// Feeds arbitrary bytes to the tunnel's response reader as a tunnelled socket receives them:
// pieces of a size the first byte picks land in the held bytes (HTTP_TUNNEL_HEADER_ROOM at most),
// a whole header is read and dropped, the body it announces is handed on, then the next
// response's header. A header read must end on its blank line within the held bytes with a
// Content-Length of at most seven digits; "more needed" only while the room is not full.
#include "engine/net/socket_status.h"
#include "engine/net/tunnel/http_tunnel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 61;
    const uint8_t* bytes = data + 1;
    size_t left = size - 1;
    uint8_t held[HTTP_TUNNEL_HEADER_ROOM];
    uint32_t count = 0;
    uint64_t body_left = 0;
    while (left > 0) {
        size_t n = std::min({piece, left, static_cast<size_t>(HTTP_TUNNEL_HEADER_ROOM - count)});
        std::memcpy(held + count, bytes, n);
        count += static_cast<uint32_t>(n);
        bytes += n;
        left -= n;
        for (;;) {
            if (body_left > 0) {
                uint32_t taken = static_cast<uint32_t>(std::min<uint64_t>(body_left, count));
                std::memmove(held, held + taken, count - taken);
                count -= taken;
                body_left -= taken;
                if (body_left > 0)
                    break;
            }
            uint32_t header_length = 0;
            uint32_t content_length = 0;
            int32_t rc = http_tunnel_parse_header(held, count, &header_length, &content_length);
            if (rc == 0) {
                check(count < HTTP_TUNNEL_HEADER_ROOM);
                break;
            }
            if (rc != 1) {
                check(rc == SOCKET_PROXY_TUNNEL_BAD_RESPONSE);
                return 0;
            }
            check(header_length >= 4 && header_length <= count);
            check(std::memcmp(held + header_length - 4, "\r\n\r\n", 4) == 0);
            check(content_length <= 9999999);
            std::memmove(held, held + header_length, count - header_length);
            count -= header_length;
            body_left = content_length;
            if (body_left == 0 && count == 0)
                break;
        }
    }
    return 0;
}
