// CRC-16/X.25: the catalogued check value, and the same result whatever the pieces.
#include <gtest/gtest.h>

#include <string>

#include "base/hash/crc16.h"

namespace {

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(Crc16, X25CheckValue)
{
    const std::string digits = "123456789";
    EXPECT_EQ(crc16_final(crc16_update(CRC16_INITIAL, bytes(digits), digits.size())), 0x906E);
    // Catalogued residue: the CRC over the data and its own check (low byte first) ends at 0xF0B8.
    std::string with_check = digits + "\x6E\x90";
    EXPECT_EQ(crc16_update(CRC16_INITIAL, bytes(with_check), with_check.size()), 0xF0B8);
    EXPECT_EQ(crc16_final(crc16_update(CRC16_INITIAL, nullptr, 0)), 0x0000);
}

TEST(Crc16, PiecesGiveTheSameValue)
{
    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 31 + 7);
    uint16_t whole = crc16_update(CRC16_INITIAL, bytes(data), data.size());
    for (size_t split : {1, 2, 255, 999}) {
        uint16_t v = crc16_update(CRC16_INITIAL, bytes(data), split);
        v = crc16_update(v, bytes(data) + split, data.size() - split);
        EXPECT_EQ(v, whole) << split;
    }
}

}  // namespace
