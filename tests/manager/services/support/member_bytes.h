// Member service packets written byte by byte, independently of the code under test: the
// little-endian fields and texts of the protocol (manager/services/member_message.h) and a whole
// packet behind its header. For the member message tests and for tests that answer the member
// session themselves (the screens tests' login).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MemberBytes {
    std::vector<uint8_t> data;

    MemberBytes& u8(uint64_t v) { return put(v, 1); }
    MemberBytes& u16(uint64_t v) { return put(v, 2); }
    MemberBytes& u32(uint64_t v) { return put(v, 4); }
    MemberBytes& u64(uint64_t v) { return put(v, 8); }
    MemberBytes& raw(const std::string& s)
    {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    // A text: u32 count and the bytes.
    MemberBytes& text(const std::string& s) { return u32(s.size()).raw(s); }
    // The client trailer of a request.
    MemberBytes& trailer() { return u8(4).text("1.2.2.3"); }
    MemberBytes& put(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// A packet: header {100, sequence, length of what follows the length field, 0, 0}, command,
// fields.
inline std::vector<uint8_t> member_packet(uint32_t sequence, uint16_t command, const MemberBytes& fields)
{
    MemberBytes b;
    b.u32(100).u32(sequence).u32(6 + 2 + fields.data.size()).u32(0).u16(0).u16(command);
    b.data.insert(b.data.end(), fields.data.begin(), fields.data.end());
    return b.data;
}
