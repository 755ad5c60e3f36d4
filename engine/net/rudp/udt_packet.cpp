// Wire records of the reliable UDP transport, field by field through the field cursors.
#include "engine/net/rudp/udt_packet.h"

#include "base/containers/field_cursor.h"
#include "base/status.h"

namespace {

// Converts the transport's packets to header structs and back, with a reader and a writer for each
// record layout. A reader checks the prefix, pulls the fields in wire order into a local struct
// and copies it out only once its checks pass, so a refused packet leaves the caller's output
// untouched. Writers do not check field values. Payload and bitmap pointers from the readers point
// into the packet itself, so they are valid only as long as its buffer.
constexpr uint32_t kMinVersion = 50;
// A SYN may carry one u16 after its fixed fields.
constexpr uint32_t kSynOptional = 2;

// The version and type prefix of a record of the type.
bool read_prefix(FieldReader& r, uint8_t type)
{
    uint32_t version = r.u32();
    uint8_t got = r.u8();
    // Judged only when both reads succeeded, so a packet too short for the prefix keeps the
    // reader's own error. Versions above UDT_VERSION pass too.
    if (r.ok() && (version < kMinVersion || got != type))
        r.fail(INVALID_ARGUMENT);
    return r.ok();
}

void write_prefix(FieldWriter& w, uint8_t type)
{
    w.u32(UDT_VERSION);
    w.u8(type);
}

}  // namespace

int32_t udt_read_data(const uint8_t* packet, uint32_t length, UdtDataHeader* out, const uint8_t** payload)
{
    FieldReader r(packet, length);
    if (!read_prefix(r, UDT_TYPE_DATA))
        return r.rc;
    UdtDataHeader h{};
    h.sender_id = r.u16();
    h.receiver_id = r.u16();
    h.sender_key = r.u32();
    h.seq = r.u32();
    h.ack = r.u32();
    h.window = r.u32();
    h.payload_length = r.u32();
    h.counter = r.u32();
    // The length field must match the bytes left after the header: a 1440-byte packet leaves 1407,
    // the largest payload accepted. Empty segments are refused.
    if (r.ok() && (h.payload_length != r.left() || h.payload_length == 0 || h.payload_length > UDT_MAX_PAYLOAD))
        r.fail(INVALID_ARGUMENT);
    if (!r.ok())
        return r.rc;
    *out = h;
    *payload = packet + UDT_DATA_HEADER;
    return 0;
}

int32_t udt_read_ack(const uint8_t* packet, uint32_t length, UdtAck* out)
{
    FieldReader r(packet, length);
    if (!read_prefix(r, UDT_TYPE_ACK))
        return r.rc;
    UdtAck a{};
    a.sender_id = r.u16();
    a.receiver_id = r.u16();
    a.sender_key = r.u32();
    a.window = r.u32();
    a.send_seq = r.u32();
    a.ack = r.u32();
    a.highest_heard = r.u32();
    a.base = r.u32();
    a.bit_count = r.u32();
    if (!r.ok())
        return r.rc;
    // The bitmap is exactly the bytes its bit count needs: left x 8 within bits .. bits + 7.
    uint64_t bits = static_cast<uint64_t>(r.left()) * 8;
    // For 9 bits, two bytes (16) fit the range 9 to 16, while one (8) or three (24) do not. The
    // 64-bit sum keeps a huge bit count from wrapping.
    if (bits < a.bit_count || bits > static_cast<uint64_t>(a.bit_count) + 7)
        return INVALID_ARGUMENT;
    // With a bit count of 0 this points just past the packet; udt_ack_bit returns before reading
    // it.
    a.bitmap = packet + UDT_ACK_FIXED;
    *out = a;
    return 0;
}

int32_t udt_read_syn(const uint8_t* packet, uint32_t length, UdtSyn* out)
{
    if (length != UDT_SYN_SIZE && length != UDT_SYN_SIZE + kSynOptional)
        return INVALID_ARGUMENT;
    FieldReader r(packet, length);
    if (!read_prefix(r, UDT_TYPE_SYN))
        return r.rc;
    UdtSyn s{};
    s.flag = r.u32();
    s.sender_id = r.u16();
    s.receiver_id = r.u16();
    s.sender_key = r.u32();
    s.isn = r.u32();
    s.ack = r.u32();
    s.window = r.u32();
    (void)r.u32();  // written as 0
    if (r.ok() && s.flag != UDT_SYN_FLAG && s.flag != UDT_SYN_ACK_FLAG)
        r.fail(INVALID_ARGUMENT);
    if (!r.ok())
        return r.rc;
    *out = s;
    return 0;
}

// Keep-alive and reset share one layout, so the caller names the type it expects.
int32_t udt_read_control(const uint8_t* packet, uint32_t length, uint8_t type, UdtControl* out)
{
    if (length != UDT_CONTROL_SIZE)
        return INVALID_ARGUMENT;
    FieldReader r(packet, length);
    if (!read_prefix(r, type))
        return r.rc;
    UdtControl c{};
    c.sender_id = r.u16();
    c.receiver_id = r.u16();
    c.sender_key = r.u32();
    if (!r.ok())
        return r.rc;
    *out = c;
    return 0;
}

bool udt_ack_bit(const UdtAck& ack, uint32_t i)
{
    if (i >= ack.bit_count || ack.bitmap == nullptr)
        return false;
    // Bit 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
    return (ack.bitmap[i / 8] & (0x80u >> (i % 8))) != 0;
}

uint32_t udt_write_data_header(uint8_t* out, uint32_t room, const UdtDataHeader& h)
{
    FieldWriter w(out, room);
    write_prefix(w, UDT_TYPE_DATA);
    w.u16(h.sender_id);
    w.u16(h.receiver_id);
    w.u32(h.sender_key);
    w.u32(h.seq);
    w.u32(h.ack);
    w.u32(h.window);
    w.u32(h.payload_length);
    w.u32(h.counter);
    // Only the header is written; unless payload_length equals the bytes sent after it,
    // udt_read_data refuses the packet.
    return w.ok() ? w.written() : 0;
}

uint32_t udt_write_ack(uint8_t* out, uint32_t room, const UdtAck& a)
{
    FieldWriter w(out, room);
    write_prefix(w, UDT_TYPE_ACK);
    w.u16(a.sender_id);
    w.u16(a.receiver_id);
    w.u32(a.sender_key);
    w.u32(a.window);
    w.u32(a.send_seq);
    w.u32(a.ack);
    w.u32(a.highest_heard);
    w.u32(a.base);
    w.u32(a.bit_count);
    // Rounds up to whole bytes, as udt_read_ack requires: 8 bits take one byte, 9 take two. With 0
    // bits the bitmap is not touched and may be null.
    uint32_t bytes = (a.bit_count + 7) / 8;
    if (bytes > 0)
        w.bytes(a.bitmap, bytes);
    return w.ok() ? w.written() : 0;
}

uint32_t udt_write_syn(uint8_t* out, uint32_t room, const UdtSyn& s)
{
    FieldWriter w(out, room);
    write_prefix(w, UDT_TYPE_SYN);
    w.u32(s.flag);
    w.u16(s.sender_id);
    w.u16(s.receiver_id);
    w.u32(s.sender_key);
    w.u32(s.isn);
    w.u32(s.ack);
    w.u32(s.window);
    // This field brings the record to the 33 bytes udt_read_syn accepts.
    w.u32(0);
    return w.ok() ? w.written() : 0;
}

uint32_t udt_write_control(uint8_t* out, uint32_t room, uint8_t type, const UdtControl& c)
{
    FieldWriter w(out, room);
    write_prefix(w, type);
    w.u16(c.sender_id);
    w.u16(c.receiver_id);
    w.u32(c.sender_key);
    return w.ok() ? w.written() : 0;
}
