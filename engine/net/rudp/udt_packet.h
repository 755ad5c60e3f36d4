// The wire records of the reliable UDP transport: data segments, acknowledgements with their
// selective bitmap, SYN and SYN-ACK, keep-alive and reset. Every record starts with u32 59 and
// u8 type and is little-endian; readers check every length against what arrived and refuse the
// record otherwise (the caller drops it silently).
#pragma once

#include <cstdint>

inline constexpr uint32_t UDT_VERSION = 59;

enum : uint8_t {
    UDT_TYPE_SYN = 6,        // SYN (flag 0) and SYN-ACK (flag 1)
    UDT_TYPE_RESET = 7,
    UDT_TYPE_KEEPALIVE = 8,
    UDT_TYPE_ACK = 17,
    UDT_TYPE_DATA = 18,
};

enum : uint32_t {
    UDT_SYN_FLAG = 0,
    UDT_SYN_ACK_FLAG = 1,
};

// Field widths, summed into the fixed sizes below so that the layouts stay in one place.
inline constexpr uint32_t UDT_PREFIX = 4 + 1;                                // version, type
inline constexpr uint32_t UDT_DATA_HEADER = UDT_PREFIX + 2 + 2 + 4 * 6;      // ids, key, seq, ack, window, length, counter
inline constexpr uint32_t UDT_ACK_FIXED = UDT_PREFIX + 2 + 2 + 4 * 7;        // ids, key, window, send seq, ack, heard, base, bits
inline constexpr uint32_t UDT_SYN_SIZE = UDT_PREFIX + 4 + 2 + 2 + 4 * 5;     // flag, ids, key, isn, ack, window, zero
inline constexpr uint32_t UDT_CONTROL_SIZE = UDT_PREFIX + 2 + 2 + 4;         // ids, key
inline constexpr uint32_t UDT_MAX_PACKET = 1440;                             // one segment on the wire
inline constexpr uint32_t UDT_MAX_PAYLOAD = UDT_MAX_PACKET - UDT_DATA_HEADER;
static_assert(UDT_DATA_HEADER == 33);
static_assert(UDT_ACK_FIXED == 37);
static_assert(UDT_SYN_SIZE == 33);
static_assert(UDT_CONTROL_SIZE == 13);
static_assert(UDT_MAX_PAYLOAD == 1407);
// Bits an acknowledgement may carry so that it still fits one segment.
inline constexpr uint32_t UDT_MAX_ACK_BITS = (UDT_MAX_PACKET - UDT_ACK_FIXED) * 8;

struct UdtDataHeader {
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_key;
    uint32_t seq;             // sequence number of the first payload byte
    uint32_t ack;             // next byte the sender expects
    uint32_t window;          // sender's receive window
    uint32_t payload_length;  // equals the bytes that follow the header
    uint32_t counter;         // packet counter
};

struct UdtAck {
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_key;
    uint32_t window;          // sender's receive window
    uint32_t send_seq;        // sender's send sequence
    uint32_t ack;             // next byte expected
    uint32_t highest_heard;   // highest sequence number the sender heard
    uint32_t base;            // packet counter of the next segment expected in order
    uint32_t bit_count;
    const uint8_t* bitmap;    // (bit_count + 7) / 8 bytes, most significant bit first (reader: in place)
};

struct UdtSyn {
    uint32_t flag;            // UDT_SYN_FLAG or UDT_SYN_ACK_FLAG
    uint16_t sender_id;
    uint16_t receiver_id;     // 0 in a first SYN
    uint32_t sender_key;
    uint32_t isn;             // sender's initial sequence number
    uint32_t ack;             // 0 in a SYN; the peer's initial sequence number + 1 in a SYN-ACK
    uint32_t window;          // sender's receive window
};

// Keep-alive and reset.
struct UdtControl {
    uint16_t sender_id;
    uint16_t receiver_id;
    uint32_t sender_key;
};

// Readers: 0, or BUFFER_OVERFLOW / INVALID_ARGUMENT for a record of the wrong type, size or
// shape. The version and type prefix is checked (version at least 50).
[[nodiscard]] int32_t udt_read_data(const uint8_t* packet, uint32_t length, UdtDataHeader* out,
                                    const uint8_t** payload);
[[nodiscard]] int32_t udt_read_ack(const uint8_t* packet, uint32_t length, UdtAck* out);
// A SYN is 33 bytes, or 35 with an optional u16 that is not read.
[[nodiscard]] int32_t udt_read_syn(const uint8_t* packet, uint32_t length, UdtSyn* out);
[[nodiscard]] int32_t udt_read_control(const uint8_t* packet, uint32_t length, uint8_t type, UdtControl* out);
// Whether bit i of an acknowledgement's bitmap is set (false beyond its bit count).
bool udt_ack_bit(const UdtAck& ack, uint32_t i);

// Writers: the bytes written, 0 when room is too small.
uint32_t udt_write_data_header(uint8_t* out, uint32_t room, const UdtDataHeader& h);
// The bitmap (ack.bitmap, (ack.bit_count + 7) / 8 bytes) is copied after the fixed fields.
uint32_t udt_write_ack(uint8_t* out, uint32_t room, const UdtAck& ack);
uint32_t udt_write_syn(uint8_t* out, uint32_t room, const UdtSyn& syn);
uint32_t udt_write_control(uint8_t* out, uint32_t room, uint8_t type, const UdtControl& c);
