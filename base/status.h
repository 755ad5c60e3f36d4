// Status codes shared by every module of the platform base. Each module appends its own codes
// in its own status header; numbers are never changed or reused.
//
// How results travel: a function that can fail returns its status as int32_t and is declared
// [[nodiscard]]; its caller handles the result or drops it with (void) and a comment saying why.
// A function that cannot fail returns void; a predicate returns bool. One family keeps a status
// without [[nodiscard]]: the release calls (frees, closes, uninits, erases, cancels, and setting
// or signalling an event), whose result reports only a caller's misuse (a block not from the
// pool, the end marker, a closed event) or an item already gone. Callers may ignore those; tests
// check them.
#pragma once

#include <cstdint>

enum : int32_t {
    VZ_OK = 0,
    OUT_OF_MEMORY = 1025,      // heap or pool refused
    BUFFER_OVERFLOW = 1424,    // output buffer too small or a read past the end
    INVALID_ARGUMENT = 1624,   // a caller's argument is out of range
};
