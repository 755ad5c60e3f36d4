// Status codes of the memory pools and slabs (shared codes such as OUT_OF_MEMORY are in
// base/status.h). Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    INVALID_MEMORY = 1026,      // a block handed to a pool free lies in the pool's slab area
    INVALID_SSLAB_SIZE = 1027,  // a size class's count x size is under one page at build
    TOO_FEW_MPAGE = 1028,       // a pool of fewer than 2 pages
};
