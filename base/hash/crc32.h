// CRC-32/ISO-HDLC (reflected polynomial 0xEDB88320, the check of zlib, gzip and PNG), the check a
// download's state file carries over its own bytes. Start at CRC32_INITIAL, feed the bytes in any
// number of pieces, then take crc32_final.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CRC32_INITIAL = 0xFFFFFFFF;

// The value updated over `count` bytes, eight bytes per step through eight tables (a state file
// of a large download holds thousands of ranges and is checked at every rewrite).
uint32_t crc32_update(uint32_t value, const uint8_t* bytes, size_t count);
// The finished check value: the ones' complement of the running value.
uint32_t crc32_final(uint32_t value);
// The finished check value of `count` bytes at once.
uint32_t crc32_of(const uint8_t* bytes, size_t count);
