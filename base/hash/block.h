// Helpers shared by the 64-byte-block hashes (MD5, SHA-1, MD4): word loads and stores in either
// byte order, and the feeding and padding of the block buffer. Internal to base/hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t HASH_BLOCK_BYTES = 64;

// The byte-assembling forms compile to single loads and stores (with a byte swap for big-endian).
inline uint32_t hash_load_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t hash_load_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline void hash_store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void hash_store_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A 64-bit count kept as two 32-bit words, low word first.
inline uint64_t hash_count_get(const uint32_t count[2])
{
    return static_cast<uint64_t>(count[1]) << 32 | count[0];
}

inline void hash_count_set(uint32_t count[2], uint64_t value)
{
    count[0] = static_cast<uint32_t>(value);
    count[1] = static_cast<uint32_t>(value >> 32);
}

// Adds `len` bytes to a hash whose block buffer holds `used` bytes (0..63): completes the buffer
// and compresses it, then compresses whole blocks straight from `data`, and keeps the remainder
// in the buffer. blocks(p, n) compresses n consecutive 64-byte blocks at p.
template <class Blocks>
inline void hash_feed(uint8_t* buffer, size_t used, const uint8_t* data, size_t len, Blocks&& blocks)
{
    if (used != 0) {
        size_t room = HASH_BLOCK_BYTES - used;
        if (len < room) {
            memcpy(buffer + used, data, len);
            return;
        }
        memcpy(buffer + used, data, room);
        blocks(buffer, 1);
        data += room;
        len -= room;
    }
    size_t whole = len / HASH_BLOCK_BYTES;
    if (whole != 0) blocks(data, whole);
    if (len % HASH_BLOCK_BYTES != 0) memcpy(buffer, data + whole * HASH_BLOCK_BYTES, len % HASH_BLOCK_BYTES);
}

// Final padding: a 0x80 byte, zeros up to 56 bytes modulo 64 (a second block when fewer than 9
// bytes are free), then the 8 bytes of the message length as the standard orders them.
template <class Blocks>
inline void hash_pad(uint8_t* buffer, size_t used, const uint8_t length[8], Blocks&& blocks)
{
    buffer[used++] = 0x80;
    if (used > HASH_BLOCK_BYTES - 8) {
        memset(buffer + used, 0, HASH_BLOCK_BYTES - used);
        blocks(buffer, 1);
        used = 0;
    }
    memset(buffer + used, 0, HASH_BLOCK_BYTES - 8 - used);
    memcpy(buffer + HASH_BLOCK_BYTES - 8, length, 8);
    blocks(buffer, 1);
}
