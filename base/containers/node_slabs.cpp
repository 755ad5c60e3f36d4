/*
 * Makes and releases slabs through a caller's slot, where null means none exists, so repeated
 * calls do nothing.
 */
#include "base/containers/node_slabs.h"

int32_t node_slab_init(MemSide* side, Slab** slot, size_t object_size, uint32_t count)
{
    if (*slot != nullptr)
        return 0;
    return slab_create_on(side, object_size, count, slot);
}

int32_t node_slab_uninit(MemSide* side, Slab** slot)
{
    if (*slot == nullptr)
        return 0;
    slab_destroy_on(side, *slot);
    *slot = nullptr;
    return 0;
}
