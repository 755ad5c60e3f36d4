/*
 * Moves integers and raw bytes between caller variables and a message area. The typed calls pass
 * through get_fixed or set_fixed, which check the room, lower the count, copy in little-endian
 * order and then advance the cursor. The byte order is probed into a shared flag during static
 * initialization, and buffer_init_byte_order probes it again.
 */
#include "base/containers/byte_buffer.h"

#include <atomic>
#include <cstring>

// Looks at the lowest-addressed byte of the integer 1, which is 1 on a little-endian host and 0 on
// a big-endian one.
static bool probe_little_endian()
{
    uint32_t one = 1;
    uint8_t first = 0;
    memcpy(&first, &one, 1);
    return first == 1;
}

// 1 when the host stores integers little-endian, so values are copied unchanged.
static std::atomic<bool> host_little_endian{probe_little_endian()};

void buffer_init_byte_order()
{
    // Relaxed order is enough because the flag guards no other data.
    host_little_endian.store(probe_little_endian(), std::memory_order_relaxed);
}

// True when w bytes remain; a negative count never has room.
static inline bool has_room(int32_t remaining, size_t w)
{
    // The sign is tested before the cast, since -1 as a size_t would be huge and pass as room.
    return remaining >= 0 && static_cast<size_t>(remaining) >= w;
}

// Copies w bytes of an integer so that dst holds src's bytes least significant first (reads
// and writes are symmetric: the same swap turns either way).
static inline void copy_ordered(void* dst, const void* src, size_t w)
{
    if (host_little_endian.load(std::memory_order_relaxed)) {
        memcpy(dst, src, w);
        return;
    }
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    // On a big-endian host 0x11223344 lies in memory as 11 22 33 44 and is written out as 44 33 22
    // 11.
    for (size_t i = 0; i < w; ++i) {
        d[i] = s[w - 1 - i];
    }
}

// The width comes from the type value points to, so each wrapper's signature decides how many
// bytes are read. The copy works bytewise, so the cursor needs no alignment.
template <typename T>
static int32_t get_fixed(const uint8_t** cursor, int32_t* remaining, T* value)
{
    if (!has_room(*remaining, sizeof(T))) {
        return BUFFER_OVERFLOW;
    }
    *remaining -= static_cast<int32_t>(sizeof(T));
    copy_ordered(value, *cursor, sizeof(T));
    *cursor += sizeof(T);
    return 0;
}

// The room check comes before any write, so a value is never partly stored.
template <typename T>
static int32_t set_fixed(uint8_t** cursor, int32_t* remaining, T value)
{
    if (!has_room(*remaining, sizeof(T))) {
        return BUFFER_OVERFLOW;
    }
    *remaining -= static_cast<int32_t>(sizeof(T));
    copy_ordered(*cursor, &value, sizeof(T));
    *cursor += sizeof(T);
    return 0;
}

int32_t buffer_get_u64(const uint8_t** cursor, int32_t* remaining, uint64_t* value)
{
    return get_fixed(cursor, remaining, value);
}

int32_t buffer_get_u32(const uint8_t** cursor, int32_t* remaining, uint32_t* value)
{
    return get_fixed(cursor, remaining, value);
}

int32_t buffer_get_u16(const uint8_t** cursor, int32_t* remaining, uint16_t* value)
{
    return get_fixed(cursor, remaining, value);
}

int32_t buffer_get_u8(const uint8_t** cursor, int32_t* remaining, uint8_t* value)
{
    return get_fixed(cursor, remaining, value);
}

int32_t buffer_get_bytes(const uint8_t** cursor, int32_t* remaining, void* out, size_t n)
{
    // Returns before the room check, so 0 bytes succeed even with a negative count, and out may
    // then be null.
    if (n == 0) {
        return 0;
    }
    // Passing this check also means n fits in an int32_t, so the cast in the subtraction loses
    // nothing.
    if (!has_room(*remaining, n)) {
        return BUFFER_OVERFLOW;
    }
    *remaining -= static_cast<int32_t>(n);
    memcpy(out, *cursor, n);
    *cursor += n;
    return 0;
}

int32_t buffer_set_u64(uint8_t** cursor, int32_t* remaining, uint64_t value)
{
    return set_fixed(cursor, remaining, value);
}

int32_t buffer_set_u32(uint8_t** cursor, int32_t* remaining, uint32_t value)
{
    return set_fixed(cursor, remaining, value);
}

int32_t buffer_set_u16(uint8_t** cursor, int32_t* remaining, uint16_t value)
{
    return set_fixed(cursor, remaining, value);
}

int32_t buffer_set_u8(uint8_t** cursor, int32_t* remaining, uint8_t value)
{
    return set_fixed(cursor, remaining, value);
}

int32_t buffer_set_bytes(uint8_t** cursor, int32_t* remaining, const void* src, size_t n)
{
    if (n == 0) {
        return 0;
    }
    if (!has_room(*remaining, n)) {
        return BUFFER_OVERFLOW;
    }
    *remaining -= static_cast<int32_t>(n);
    // memcpy requires that src does not overlap the area being written.
    memcpy(*cursor, src, n);
    *cursor += n;
    return 0;
}
