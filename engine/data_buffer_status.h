// Status codes of the data buffer pool, in the data manager's block (6145 and up). Append only;
// numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    DATA_BUFFER_BAD_SIZE = 6145,   // a size outside the pool's classes
    DATA_BUFFER_EXHAUSTED = 6146,  // the allocation limit is reached and the class has no free buffer
};
