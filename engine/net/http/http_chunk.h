// Decoder of chunked transfer coding, in place: each receive's bytes are compacted to the chunk
// data they carry. Size lines, data and line ends may be cut anywhere by the receives.
#pragma once

#include "engine/net/http/http_status.h"

#include <cstddef>
#include <cstdint>

// Most hexadecimal digits of a chunk size.
inline constexpr uint32_t HTTP_CHUNK_SIZE_DIGITS = 11;

enum : uint32_t {
    HTTP_CHUNK_SIZE = 0,       // reading the size digits
    HTTP_CHUNK_EXTENSION = 1,  // after the digits, up to the line feed (";name=value" ignored)
    HTTP_CHUNK_DATA = 2,       // `remaining` data bytes to go
    HTTP_CHUNK_DATA_CR = 3,    // the CR after the data
    HTTP_CHUNK_DATA_LF = 4,    // the LF after the data
    HTTP_CHUNK_DONE = 5,       // the zero-size chunk came: the body has ended
};

struct HttpChunkState {
    uint32_t phase;       // HTTP_CHUNK_*
    uint32_t digits;      // size digits read so far
    uint64_t remaining;   // size being read, then data bytes of the chunk still to come
};

void http_chunk_reset(HttpChunkState* state);
// Decodes bytes[0, length) in place: *data_length = chunk data bytes now at the front. Bytes
// after the end of the body are dropped. 0, or HTTP_ERR_BAD_CHUNK for a size line with no digit,
// more than 11 digits or a non-hex byte, or data not followed by CRLF.
[[nodiscard]] int32_t http_chunk_decode(HttpChunkState* state, uint8_t* bytes, size_t length,
                                        size_t* data_length);
// Data bytes the current chunk still owes (0 outside a chunk's data).
uint64_t http_chunk_remaining(const HttpChunkState* state);
