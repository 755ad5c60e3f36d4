/*
 * Keeps bits packed eight to a byte in a pool block; the two bit orders share one bounds check and
 * one setter and differ only in the mask. bitmap_init has to come first, because the other calls
 * read the data pointer and capacity. Resizing and assigning take a new block only when the
 * current one is too small, so a shrunk bitmap keeps its capacity.
 */
#include "base/containers/bitmap.h"

#include "base/memory/pool.h"

#include <cstring>

namespace {

// The sum is made in 64 bits because 0xFFFFFFFF + 7 would wrap to 6 in 32 bits and give 0 bytes. 9
// bits take 2 bytes.
uint32_t bytes_for(uint32_t bits)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(bits) + 7) / 8);
}

uint8_t msb_mask(uint32_t i)
{
    return static_cast<uint8_t>(0x80u >> (i % 8));
}

uint8_t lsb_mask(uint32_t i)
{
    return static_cast<uint8_t>(1u << (i % 8));
}

bool addressable(const Bitmap* b, uint32_t i)
{
    return b->data != nullptr && i < b->bits;
}

int32_t set_bit(Bitmap* b, uint32_t i, int32_t on, uint8_t mask)
{
    if (!addressable(b, i))
        return -1;
    if (on != 0)
        b->data[i / 8] = static_cast<uint8_t>(b->data[i / 8] | mask);
    else
        b->data[i / 8] = static_cast<uint8_t>(b->data[i / 8] & ~mask);
    return 0;
}

// Replaces the data with `bytes` new bytes; on failure the old data stay.
int32_t take_data(Bitmap* b, uint32_t bytes)
{
    void* block = nullptr;
    int32_t rc = pool_alloc(bytes, &block);
    if (rc != 0)
        return rc;
    // The old block goes only once the new one is in hand, so data and capacity still match after
    // a failure. The bit count is left to the caller.
    pool_free(b->data);
    b->data = static_cast<uint8_t*>(block);
    b->capacity = bytes;
    return 0;
}

}  // namespace

void bitmap_init(Bitmap* b)
{
    b->data = nullptr;
    b->bits = 0;
    b->capacity = 0;
}

int32_t bitmap_uninit(Bitmap* b)
{
    pool_free(b->data);
    bitmap_init(b);
    return 0;
}

int32_t bitmap_resize(Bitmap* b, uint32_t n)
{
    uint32_t bytes = bytes_for(n);
    if (b->capacity < bytes) {
        bitmap_uninit(b);
        int32_t rc = take_data(b, bytes);
        if (rc != 0)
            return rc;
    }
    b->bits = n;
    // Data can still be null here when an empty bitmap is resized to 0 bits.
    if (b->data != nullptr)
        std::memset(b->data, 0, b->capacity);
    return 0;
}

int32_t bitmap_set(Bitmap* b, uint32_t i, int32_t on)
{
    return set_bit(b, i, on, msb_mask(i));
}

bool bitmap_get(const Bitmap* b, uint32_t i)
{
    return addressable(b, i) && (b->data[i / 8] & msb_mask(i)) != 0 ? 1 : 0;
}

int32_t bitmap_set_lsb(Bitmap* b, uint32_t i, int32_t on)
{
    return set_bit(b, i, on, lsb_mask(i));
}

bool bitmap_get_lsb(const Bitmap* b, uint32_t i)
{
    return addressable(b, i) && (b->data[i / 8] & lsb_mask(i)) != 0 ? 1 : 0;
}

int32_t bitmap_assign(Bitmap* b, const uint8_t* bytes, uint32_t byte_count, uint32_t bit_count)
{
    if (byte_count != bytes_for(bit_count))
        return -1;
    if (b->capacity < byte_count) {
        int32_t rc = take_data(b, byte_count);
        if (rc != 0)
            return rc;
    }
    // With 0 bytes either pointer may be null, which memcpy must not be given.
    if (byte_count != 0)
        std::memcpy(b->data, bytes, byte_count);
    b->bits = bit_count;
    return 0;
}

bool bitmap_range_is_set(const Bitmap* b, uint32_t first, uint32_t last)
{
    if (!addressable(b, first) || !addressable(b, last) || first > last)
        return false;
    uint32_t first_byte = first / 8;
    uint32_t last_byte = last / 8;
    // Bits first..7 of the first byte (msb order), bits 0..last of the last byte.
    uint8_t head = static_cast<uint8_t>(0xFFu >> (first % 8));
    // For bits 3 to 12, head is 0x1F (bits 3..7 of byte 0) and tail is 0xF8 (bits 0..4 of byte 1).
    uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - last % 8));
    if (first_byte == last_byte) {
        // Both ends limit the same byte: bits 2 to 5 give 0x3F & 0xFC = 0x3C.
        uint8_t mask = static_cast<uint8_t>(head & tail);
        return (b->data[first_byte] & mask) == mask ? 1 : 0;
    }
    if ((b->data[first_byte] & head) != head || (b->data[last_byte] & tail) != tail)
        return false;
    // Runs zero times when the two end bytes are neighbours.
    for (uint32_t i = first_byte + 1; i < last_byte; ++i)
        if (b->data[i] != 0xFF)
            return false;
    return true;
}
