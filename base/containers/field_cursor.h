// Field readers and writers over a ByteBuffer cursor, for the wire and file records that are
// read and written one field after the other.
//
// The first failure sticks: later fields are skipped (readers give zeros), so a record is read
// or written as a plain sequence of calls and its status asked once at the end. A failure is
// the ByteBuffer's BUFFER_OVERFLOW, or the code a caller's own check gave to fail().
#pragma once

#include "base/containers/byte_buffer.h"
#include "base/status.h"

#include <cstdint>

struct FieldReader {
    const uint8_t* cursor;
    int32_t remaining;
    int32_t rc = 0;

    FieldReader(const uint8_t* bytes, uint32_t length)
        : cursor(bytes), remaining(length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length))
    {
    }
    bool ok() const { return rc == 0; }
    // Records a caller's verdict (the first failure stays).
    void fail(int32_t code)
    {
        if (rc == 0)
            rc = code;
    }
    // Bytes not read yet (0 after a failure).
    uint32_t left() const { return rc == 0 ? static_cast<uint32_t>(remaining) : 0; }
    uint8_t u8()
    {
        uint8_t v = 0;
        if (rc == 0)
            rc = buffer_get_u8(&cursor, &remaining, &v);
        return v;
    }
    uint16_t u16()
    {
        uint16_t v = 0;
        if (rc == 0)
            rc = buffer_get_u16(&cursor, &remaining, &v);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        if (rc == 0)
            rc = buffer_get_u32(&cursor, &remaining, &v);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        if (rc == 0)
            rc = buffer_get_u64(&cursor, &remaining, &v);
        return v;
    }
    void bytes(void* out, uint32_t n)
    {
        if (rc == 0)
            rc = buffer_get_bytes(&cursor, &remaining, out, n);
    }
    // n bytes passed over in place: their start, or null after a failure.
    const uint8_t* skip(uint32_t n)
    {
        if (rc != 0)
            return nullptr;
        if (n > left()) {
            rc = BUFFER_OVERFLOW;
            return nullptr;
        }
        const uint8_t* at = cursor;
        cursor += n;
        remaining -= static_cast<int32_t>(n);
        return at;
    }
};

struct FieldWriter {
    uint8_t* start;
    uint8_t* cursor;
    int32_t remaining;
    int32_t rc = 0;

    FieldWriter(uint8_t* out, uint32_t room)
        : start(out), cursor(out), remaining(room > INT32_MAX ? INT32_MAX : static_cast<int32_t>(room))
    {
    }
    bool ok() const { return rc == 0; }
    void u8(uint8_t v)
    {
        if (rc == 0)
            rc = buffer_set_u8(&cursor, &remaining, v);
    }
    void u16(uint16_t v)
    {
        if (rc == 0)
            rc = buffer_set_u16(&cursor, &remaining, v);
    }
    void u32(uint32_t v)
    {
        if (rc == 0)
            rc = buffer_set_u32(&cursor, &remaining, v);
    }
    void u64(uint64_t v)
    {
        if (rc == 0)
            rc = buffer_set_u64(&cursor, &remaining, v);
    }
    void bytes(const void* p, uint32_t n)
    {
        if (rc == 0)
            rc = buffer_set_bytes(&cursor, &remaining, p, n);
    }
    // An IPv4 address as it travels: its four bytes in network order, as held.
    void address(uint32_t network_order) { bytes(&network_order, 4); }
    uint32_t written() const { return static_cast<uint32_t>(cursor - start); }
};
