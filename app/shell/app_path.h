// Paths the application builds from its folders and file names: every join is bounded by its
// buffer and refused, never cut, when the parts do not fit together.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes a then b (either may be null or empty) into out, terminated. 0, or APP_PATH_TOO_LONG
// with out emptied when they and the terminator do not fit out_len bytes (traced with both
// parts).
[[nodiscard]] int32_t app_path_join(char* out, size_t out_len, const char* a, const char* b);
// The same with three parts.
[[nodiscard]] int32_t app_path_join3(char* out, size_t out_len, const char* a, const char* b,
                                     const char* c);
