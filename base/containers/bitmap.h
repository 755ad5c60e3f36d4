// Bitmap: a bit set over bytes from the engine-side pool, used for piece and block maps. Bits are
// addressed most-significant-bit first (bit i is mask 0x80 >> (i % 8) of byte i / 8: the order of
// piece maps on the wire) or, through the _lsb calls, least-significant-bit first.
#pragma once

#include <cstddef>
#include <cstdint>

struct Bitmap {
    uint8_t* data;      // null while empty
    uint32_t bits;      // bit count
    uint32_t capacity;  // bytes of data
};

// No data, 0 bits, capacity 0.
void bitmap_init(Bitmap* bitmap);
// Frees the data and empties the bitmap.
int32_t bitmap_uninit(Bitmap* bitmap);
// n bits; when the capacity is below (n + 7) / 8 bytes the old data are freed and new data taken
// (on failure the bitmap is left empty and the error returned); then every byte of the capacity
// is cleared.
[[nodiscard]] int32_t bitmap_resize(Bitmap* bitmap, uint32_t n);
// -1 when there are no data or i is not below the bit count.
[[nodiscard]] int32_t bitmap_set(Bitmap* bitmap, uint32_t i, int32_t on);
// The bit; false also where set would fail.
bool bitmap_get(const Bitmap* bitmap, uint32_t i);
[[nodiscard]] int32_t bitmap_set_lsb(Bitmap* bitmap, uint32_t i, int32_t on);
bool bitmap_get_lsb(const Bitmap* bitmap, uint32_t i);
// -1 unless byte_count = (bit_count + 7) / 8; grows the data when the capacity is short (the
// capacity changes only when new data were obtained; the error of the pool otherwise); copies
// the bytes and sets the bit count.
[[nodiscard]] int32_t bitmap_assign(Bitmap* bitmap, const uint8_t* bytes, uint32_t byte_count,
                                    uint32_t bit_count);
// True when every bit from first to last inclusive (most-significant-bit order) is set; false
// when either index is not below the bit count.
bool bitmap_range_is_set(const Bitmap* bitmap, uint32_t first, uint32_t last);
