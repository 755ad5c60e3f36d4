// Records of the toolkit come from the user-interface pool (base/memory/pool.h); these wrap its
// status-and-out-pointer call for the common "a record, or null when memory is short".
#pragma once

#include "base/memory/pool.h"

#include <cstddef>

// n bytes (not cleared), or null.
inline void* tk_pool_take(size_t n)
{
    void* block = nullptr;
    return ui_pool_alloc(n, &block) == VZ_OK ? block : nullptr;
}

// A value-initialised record, or null. Freed with ui_pool_free.
template <typename T>
T* tk_pool_new()
{
    T* record = static_cast<T*>(tk_pool_take(sizeof(T)));
    if (record)
        *record = T{};
    return record;
}
