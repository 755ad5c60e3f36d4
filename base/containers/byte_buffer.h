// ByteBuffer: the cursor functions with which every packed message is built and parsed.
//
// A ByteBuffer is a pair of caller variables, a cursor to the next byte and the signed count of
// bytes left after it; every call takes both by address and advances them together. Integers
// travel little-endian. A call that needs more bytes than remain returns BUFFER_OVERFLOW and
// changes nothing (cursor, count and value), so a caller may run a sequence of calls and stop at
// the first error. Nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

[[nodiscard]] int32_t buffer_get_u64(const uint8_t** cursor, int32_t* remaining, uint64_t* value);
[[nodiscard]] int32_t buffer_get_u32(const uint8_t** cursor, int32_t* remaining, uint32_t* value);
[[nodiscard]] int32_t buffer_get_u16(const uint8_t** cursor, int32_t* remaining, uint16_t* value);
[[nodiscard]] int32_t buffer_get_u8(const uint8_t** cursor, int32_t* remaining, uint8_t* value);
// n bytes unchanged; n of 0 changes nothing and succeeds.
[[nodiscard]] int32_t buffer_get_bytes(const uint8_t** cursor, int32_t* remaining, void* out,
                                       size_t n);

[[nodiscard]] int32_t buffer_set_u64(uint8_t** cursor, int32_t* remaining, uint64_t value);
[[nodiscard]] int32_t buffer_set_u32(uint8_t** cursor, int32_t* remaining, uint32_t value);
[[nodiscard]] int32_t buffer_set_u16(uint8_t** cursor, int32_t* remaining, uint16_t value);
[[nodiscard]] int32_t buffer_set_u8(uint8_t** cursor, int32_t* remaining, uint8_t value);
// n bytes unchanged; n of 0 succeeds at once without looking at the buffer.
[[nodiscard]] int32_t buffer_set_bytes(uint8_t** cursor, int32_t* remaining, const void* src,
                                       size_t n);

// Probes the host's byte order (the first byte of the integer 1); called at engine start. The
// readers and writers swap bytes only on a big-endian host.
void buffer_init_byte_order();

// Readers over a writable area (a message parsed in the buffer it was received into).
[[nodiscard]] inline int32_t buffer_get_u64(uint8_t** cursor, int32_t* remaining, uint64_t* value)
{
    return buffer_get_u64(const_cast<const uint8_t**>(cursor), remaining, value);
}
[[nodiscard]] inline int32_t buffer_get_u32(uint8_t** cursor, int32_t* remaining, uint32_t* value)
{
    return buffer_get_u32(const_cast<const uint8_t**>(cursor), remaining, value);
}
[[nodiscard]] inline int32_t buffer_get_u16(uint8_t** cursor, int32_t* remaining, uint16_t* value)
{
    return buffer_get_u16(const_cast<const uint8_t**>(cursor), remaining, value);
}
[[nodiscard]] inline int32_t buffer_get_u8(uint8_t** cursor, int32_t* remaining, uint8_t* value)
{
    return buffer_get_u8(const_cast<const uint8_t**>(cursor), remaining, value);
}
[[nodiscard]] inline int32_t buffer_get_bytes(uint8_t** cursor, int32_t* remaining, void* out,
                                              size_t n)
{
    return buffer_get_bytes(const_cast<const uint8_t**>(cursor), remaining, out, n);
}
