// The pseudo-random generator every module draws from: the classic 15-bit linear congruential
// generator (state = state * 214013 + 2531011, value = bits 16-30 of the state), so that every
// range derived from it behaves as the system was designed. One state for all threads; it
// starts as if seeded with 1.
#pragma once

#include <cstdint>

constexpr int32_t RAND_VALUE_MAX = 32767;

// Seeds the generator.
void rand_seed(uint32_t seed);
// The next value, 0 to RAND_VALUE_MAX.
[[nodiscard]] int32_t rand_next();
// low + rand_next() modulo (high - low), the generator seeded with the tick count first on
// every call (so calls within one millisecond agree); 0 when high is not above low.
[[nodiscard]] int32_t rand_range(int32_t low, int32_t high);
