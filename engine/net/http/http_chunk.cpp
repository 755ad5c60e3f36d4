/*
 * Strips the framing of chunked transfer coding with a state machine whose whole memory is the
 * caller's HttpChunkState. A size line leads on to the data, the data to its line end, and that
 * back to the next size, until a size of zero stops the loop. The state must be reset before a new
 * body and passed on unchanged from one receive to the next.
 */
#include "engine/net/http/http_chunk.h"

#include <cstring>

namespace {

int32_t hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void http_chunk_reset(HttpChunkState* state)
{
    *state = HttpChunkState{};
}

uint64_t http_chunk_remaining(const HttpChunkState* state)
{
    return state->phase == HTTP_CHUNK_DATA ? state->remaining : 0;
}

int32_t http_chunk_decode(HttpChunkState* s, uint8_t* bytes, size_t length, size_t* data_length)
{
    size_t in = 0;
    size_t out = 0;
    while (in < length && s->phase != HTTP_CHUNK_DONE) {
        switch (s->phase) {
        case HTTP_CHUNK_SIZE: {
            uint8_t c = bytes[in];
            int32_t v = hex_value(c);
            if (v >= 0) {
                if (++s->digits > HTTP_CHUNK_SIZE_DIGITS)
                    return HTTP_ERR_BAD_CHUNK;
                // Eleven digits fill 44 bits, so the shift cannot lose any. "1a" gives 1, then 1 *
                // 16 + 10 = 26.
                s->remaining = (s->remaining << 4) | static_cast<uint64_t>(v);
                ++in;
                break;
            }
            if (s->digits == 0 || (c != '\r' && c != '\n' && c != ';' && c != ' ' && c != '\t'))
                return HTTP_ERR_BAD_CHUNK;
            // The byte is not consumed: it may itself be the line feed the extension phase waits
            // for.
            s->phase = HTTP_CHUNK_EXTENSION;
            break;
        }
        case HTTP_CHUNK_EXTENSION:
            if (bytes[in++] != '\n')
                break;
            s->digits = 0;
            s->phase = s->remaining == 0 ? HTTP_CHUNK_DONE : HTTP_CHUNK_DATA;
            break;
        case HTTP_CHUNK_DATA: {
            size_t take = length - in;
            if (take > s->remaining)
                take = static_cast<size_t>(s->remaining);
            // Source and target may overlap, as `out` trails `in` by the framing bytes dropped so
            // far.
            memmove(bytes + out, bytes + in, take);
            out += take;
            in += take;
            s->remaining -= take;
            if (s->remaining == 0)
                s->phase = HTTP_CHUNK_DATA_CR;
            break;
        }
        case HTTP_CHUNK_DATA_CR:
            // A bare LF after the data is taken as the line end too.
            if (bytes[in] == '\r') {
                ++in;
                s->phase = HTTP_CHUNK_DATA_LF;
                break;
            }
            // Nothing is consumed here, so the next phase judges this byte.
            s->phase = HTTP_CHUNK_DATA_LF;
            break;
        case HTTP_CHUNK_DATA_LF:
            if (bytes[in++] != '\n')
                return HTTP_ERR_BAD_CHUNK;
            s->phase = HTTP_CHUNK_SIZE;
            s->remaining = 0;
            break;
        default:
            break;
        }
    }
    *data_length = out;
    return 0;
}
