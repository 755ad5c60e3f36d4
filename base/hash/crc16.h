// CRC-16/X.25 (reflected polynomial 0x8408), the check the manager's store files put on each
// record. Start at CRC16_INITIAL, feed the bytes in any number of pieces, then take crc16_final.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t CRC16_INITIAL = 0xFFFF;

// The value updated over `count` bytes, one table step per byte.
uint16_t crc16_update(uint16_t value, const uint8_t* bytes, size_t count);
// The finished check value: the ones' complement of the running value.
uint16_t crc16_final(uint16_t value);
