// A wire record under construction in a test: little-endian fields appended in order, written
// from a format's tables independently of the code under test.
//
//     LeBytes b = LeBytes{}.u32(62).u32(1).u8(105);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct LeBytes {
    std::string bytes;

    LeBytes& u8(uint64_t v) { return le(v, 1); }
    LeBytes& u16(uint64_t v) { return le(v, 2); }
    LeBytes& u32(uint64_t v) { return le(v, 4); }
    LeBytes& u64(uint64_t v) { return le(v, 8); }
    LeBytes& raw(const std::string& s)
    {
        bytes += s;
        return *this;
    }
    // A string: u32 length, then the bytes.
    LeBytes& str(const std::string& s) { return u32(s.size()).raw(s); }
    LeBytes& item(const LeBytes& inner) { return str(inner.bytes); }
    LeBytes& le(uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    // Without its last n bytes.
    LeBytes cut(size_t n) const { return LeBytes{bytes.substr(0, bytes.size() - n)}; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};
