// Creation and release of a side's node slabs (list nodes, set nodes, map pairs, queue nodes).
#pragma once

#include "base/memory/slab.h"

// Creates the slab in *slot unless it exists; 0 or the slab's error.
[[nodiscard]] int32_t node_slab_init(MemSide* side, Slab** slot, size_t object_size,
                                     uint32_t count);
// Destroys the slab in *slot when it exists and clears the slot.
int32_t node_slab_uninit(MemSide* side, Slab** slot);
