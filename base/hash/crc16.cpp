/*
 * Computes a CRC-16 bytewise from a table built at compile time; callers carry the running value
 * between calls, so nothing is shared.
 */
#include "base/hash/crc16.h"

#include <array>

namespace {

// Table of the reflected polynomial 0x8408: the CRC of each byte value alone, starting from 0.
constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
        table[n] = static_cast<uint16_t>(c);
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();
static_assert(kCrc16Table[1] == 0x1189 && kCrc16Table[2] == 0x2312 && kCrc16Table[3] == 0x329B);

}  // namespace

uint16_t crc16_update(uint16_t value, const uint8_t* bytes, size_t count)
{
    // From 0xFFFF, byte 0xFE selects entry 1, giving 0x1189 ^ 0x00FF = 0x1176; a zero count
    // returns value unchanged.
    for (size_t i = 0; i < count; ++i) value = static_cast<uint16_t>(kCrc16Table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8));
    return value;
}

uint16_t crc16_final(uint16_t value)
{
    // ~ works on the promoted int, so the cast drops the set upper bits.
    return static_cast<uint16_t>(~value);
}
