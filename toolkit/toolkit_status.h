// Status codes of the graphics and widget toolkit: the one list for every toolkit module.
// Append only; numbers never change.
//
// Besides these, toolkit calls pass on the platform base's codes (base/status.h), among them
// INVALID_ARGUMENT for an argument out of range. Each call's header says which results it gives.
#pragma once

#include "base/status.h"

#include <cstdint>

// The plain results of the toolkit's call conventions. They are not codes of their own (and so
// stay out of the enum below, whose names the trace gives to numbers system-wide).
inline constexpr int32_t TK_OK = 0;
// The call cannot run at all: a null surface or record, a surface without pixels, a blend mode
// outside 0-7, a copy between different depths or rectangles of different sizes.
inline constexpr int32_t TK_FAILED = -1;
// The call ran and changed nothing: rectangles that do not meet, a pixel outside its surface, a
// null argument of a toolkit call, a table or buffer the pool could not give.
inline constexpr int32_t TK_NOT_DONE = 1;

enum : int32_t {
    TK_DEST_TOO_SMALL = 1524,  // a scaled copy larger than the destination it is drawn into
    TK_PAGE_NO_TRANSPORT = 1525,  // the page view has no transport to download with
};
