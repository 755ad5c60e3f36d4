// Status codes shared by every module of the platform base. Each module appends its own codes
// in its own status header; numbers are never changed or reused.
#pragma once

#include <cstdint>

enum : int32_t {
    VZ_OK = 0,
    OUT_OF_MEMORY = 1025,      // heap or pool refused
    BUFFER_OVERFLOW = 1424,    // output buffer too small or a read past the end
    INVALID_ARGUMENT = 1624,   // a caller's argument is out of range
};
