/*
 * Computes two 32-bit hashes over exactly n bytes, after hash_args_ok has refused null pointers,
 * an empty range and an early terminator; on refusal out stays unwritten.
 */
#include "base/text/string_hash.h"

#include <cstring>

static bool hash_args_ok(const char* text, size_t n, const uint32_t* out)
{
    return text != nullptr && out != nullptr && n != 0 && strnlen(text, n) == n;
}

// A signed byte widened to 32 bits, as two's complement.
static inline uint32_t signed_byte(char c)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

int32_t string_hash_elf(const char* text, size_t n, uint32_t* out)
{
    if (!hash_args_ok(text, n, out)) {
        return -1;
    }
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        // The top four bits of h are zero here, so the shift loses nothing: "ab" goes from 0x61 to
        // 0x610 + 0x62 = 0x672.
        h = (h << 4) + signed_byte(text[i]);
        uint32_t top = h & 0xF0000000u;
        if (top != 0) {
            h ^= top >> 24;
            h &= ~top;
        }
    }
    *out = h & 0x7FFFFFFFu;
    return 0;
}

int32_t string_hash_sum(const char* text, size_t n, uint32_t* out)
{
    if (!hash_args_ok(text, n, out)) {
        return -1;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // Order has no effect: "ab" and "ba" both give 195.
        sum += signed_byte(text[i]);
    }
    *out = sum;
    return 0;
}
