// Feeds arbitrary bytes to the reliable-UDP record readers as the datagram handler does (by the
// type byte): whatever a reader accepts must lie within the bytes given, and writing it back
// must give the same bytes (the formats have no slack but a SYN's optional trailing u16).
#include "engine/net/rudp/udt_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

uint8_t g_out[2048];

void same(const uint8_t* data, uint32_t written, uint32_t compare)
{
    check(written >= compare && std::memcmp(g_out, data, compare) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 1600)
        return 0;
    auto length = static_cast<uint32_t>(size);
    bool old_version = (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24) != UDT_VERSION;
    switch (data[4]) {
    case UDT_TYPE_DATA: {
        UdtDataHeader h{};
        const uint8_t* payload = nullptr;
        if (udt_read_data(data, length, &h, &payload) != 0)
            return 0;
        check(payload == data + UDT_DATA_HEADER && h.payload_length == length - UDT_DATA_HEADER);
        check(h.payload_length >= 1 && h.payload_length <= UDT_MAX_PAYLOAD);
        if (!old_version)
            same(data, udt_write_data_header(g_out, sizeof g_out, h), UDT_DATA_HEADER);
        break;
    }
    case UDT_TYPE_ACK: {
        UdtAck a{};
        if (udt_read_ack(data, length, &a) != 0)
            return 0;
        uint32_t map = (a.bit_count + 7) / 8;
        check(UDT_ACK_FIXED + static_cast<uint64_t>(map) == length);
        bool any = false;
        for (uint32_t i = 0; i < a.bit_count; ++i)
            any |= udt_ack_bit(a, i);
        check(!udt_ack_bit(a, a.bit_count));
        (void)any;
        if (!old_version)
            same(data, udt_write_ack(g_out, sizeof g_out, a), length);
        break;
    }
    case UDT_TYPE_SYN: {
        UdtSyn s{};
        if (udt_read_syn(data, length, &s) != 0)
            return 0;
        check(length == UDT_SYN_SIZE || length == UDT_SYN_SIZE + 2);
        check(s.flag == UDT_SYN_FLAG || s.flag == UDT_SYN_ACK_FLAG);
        // The u32 at offset 29 is written as 0 and not read.
        if (!old_version)
            same(data, udt_write_syn(g_out, sizeof g_out, s), UDT_SYN_SIZE - 4);
        break;
    }
    case UDT_TYPE_RESET:
    case UDT_TYPE_KEEPALIVE: {
        UdtControl k{};
        if (udt_read_control(data, length, data[4], &k) != 0)
            return 0;
        check(length == UDT_CONTROL_SIZE);
        if (!old_version)
            same(data, udt_write_control(g_out, sizeof g_out, data[4], k), length);
        break;
    }
    default:
        break;
    }
    return 0;
}
