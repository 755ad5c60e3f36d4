// Two string hashes used as lookup keys. Bytes are taken as signed 8-bit values, so bytes of
// 0x80 and above count as negative.
#pragma once

#include <cstddef>
#include <cstdint>

// ELF hash of the first n bytes, a 31-bit value. 0; -1 for a null text or out, n of 0 or a
// text shorter than n.
[[nodiscard]] int32_t string_hash_elf(const char* text, size_t n, uint32_t* out);
// Sum of the first n bytes (modulo 2^32). 0; -1 as above.
[[nodiscard]] int32_t string_hash_sum(const char* text, size_t n, uint32_t* out);
