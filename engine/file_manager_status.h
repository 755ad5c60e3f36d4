// Status codes of the file manager, in the data manager's block (6145 and up). Append only;
// numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    FILE_MANAGER_CLOSING = 6246,          // a read, write or close asked of a closing file
    FILE_MANAGER_WRITE_CANCELLED = 6247,  // a write batch cancelled (by a resize)
    FILE_MANAGER_READ_CANCELLED = 6248,   // a read cancelled (by a resize or a close)
    FILE_MANAGER_OPEN_CLOSED = 6251,      // a close was asked while the file was opening
};
