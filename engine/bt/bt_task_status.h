// The BT task's own codes (the parser's and the data manager's pass through unchanged).
// Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    BT_ERR_BT_DISABLED = 15365,  // bt.enable_bt_download is 0
};
