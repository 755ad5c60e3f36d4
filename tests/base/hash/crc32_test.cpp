// CRC-32/ISO-HDLC: the catalogued check value, zlib's crc32 (run through Python) over lengths on
// both sides of the eight-byte steps, and the same result whatever the pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/hash/crc32.h"
#include "tests/base/support/run_command.h"

namespace {

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Bytes of every value, in an order no table lookup repeats.
std::string sample(size_t n)
{
    std::string data;
    uint32_t x = 0x2545F491;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        data += static_cast<char>(x >> 24);
    }
    return data;
}

TEST(Crc32, IsoHdlcCheckValue)
{
    const std::string digits = "123456789";
    EXPECT_EQ(crc32_of(bytes(digits), digits.size()), 0xCBF43926u);
    // Catalogued residue: the running value over the data and its own check (low byte first).
    std::string with_check = digits + "\x26\x39\xF4\xCB";
    EXPECT_EQ(crc32_update(CRC32_INITIAL, bytes(with_check), with_check.size()), 0xDEBB20E3u);
    EXPECT_EQ(crc32_of(nullptr, 0), 0u);
}

TEST(Crc32, AgreesWithZlib)
{
    // Python's zlib.crc32 over the same generator's bytes, one line per length.
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4099};
    std::string script = "import zlib\nx = 0x2545F491\ndata = bytearray()\n"
                         "for i in range(4099):\n"
                         "    x = (x * 1664525 + 1013904223) & 0xFFFFFFFF\n"
                         "    data.append(x >> 24)\n"
                         "for n in [1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4099]:\n"
                         "    print(zlib.crc32(bytes(data[:n])))\n";
    std::string out = run_command("python3 -c '" + script + "'");
    ASSERT_FALSE(out.empty()) << "python3 did not run";
    const std::string data = sample(4099);
    size_t at = 0;
    for (size_t n : lengths) {
        size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << out;
        uint32_t expected = static_cast<uint32_t>(std::strtoul(out.substr(at, end - at).c_str(), nullptr, 10));
        at = end + 1;
        EXPECT_EQ(crc32_of(bytes(data), n), expected) << n;
    }
}

TEST(Crc32, PiecesGiveTheSameValue)
{
    const std::string data = sample(1000);
    uint32_t whole = crc32_update(CRC32_INITIAL, bytes(data), data.size());
    for (size_t split : {1, 3, 8, 255, 999}) {
        uint32_t v = crc32_update(CRC32_INITIAL, bytes(data), split);
        v = crc32_update(v, bytes(data) + split, data.size() - split);
        EXPECT_EQ(v, whole) << split;
    }
}

}  // namespace
