// Status codes of the ed2k downloads (the block from 20480). Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    EMULE_BAD_LINK = 20482,  // the ed2k link cannot be parsed
    EMULE_DISABLED = 20483,  // ed2k downloads are switched off (emule.enable_bt_download)
};
