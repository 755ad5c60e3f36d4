#include "base/hash/crc32.h"

#include <array>

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0: the CRC of each byte value alone, starting from 0 (the reflected polynomial
// 0xEDB88320). Table k: the same byte followed by k zero bytes, so that eight bytes advance the
// value in one step ("slicing by eight").
constexpr Tables make_crc32_tables()
{
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
    return t;
}
constexpr Tables kCrc32 = make_crc32_tables();
static_assert(kCrc32[0][1] == 0x77073096 && kCrc32[0][2] == 0xEE0E612C && kCrc32[0][255] == 0x2D02EF8D);

uint32_t load_le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t value, const uint8_t* bytes, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint32_t low = value ^ load_le32(bytes + i);
        uint32_t high = load_le32(bytes + i + 4);
        value = kCrc32[7][low & 0xFF] ^ kCrc32[6][(low >> 8) & 0xFF] ^ kCrc32[5][(low >> 16) & 0xFF] ^
                kCrc32[4][low >> 24] ^ kCrc32[3][high & 0xFF] ^ kCrc32[2][(high >> 8) & 0xFF] ^
                kCrc32[1][(high >> 16) & 0xFF] ^ kCrc32[0][high >> 24];
    }
    for (; i < count; ++i) value = kCrc32[0][(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
    return value;
}

uint32_t crc32_final(uint32_t value)
{
    return ~value;
}

uint32_t crc32_of(const uint8_t* bytes, size_t count)
{
    return crc32_final(crc32_update(CRC32_INITIAL, bytes, count));
}
