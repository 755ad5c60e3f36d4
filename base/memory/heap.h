// The system heap behind the pools and slabs.
#pragma once

#include <cstddef>
#include <cstdint>

// Takes n bytes (at least one) from the runtime heap; OUT_OF_MEMORY when it refuses (or when the
// simulated device injects a failure). The block is aligned for any type.
[[nodiscard]] int32_t vz_heap_alloc(size_t n, void** out);
// Returns a block taken with vz_heap_alloc; null is harmless. Returns 0.
int32_t vz_heap_free(void* block);

// Replacement heap calls a host may install (the heap slots of the platform hook table). When
// both are set, the engine-side heap fall-back goes through them instead of vz_heap_alloc and
// vz_heap_free. Install or clear them only while the engine-side pool is not built and no block
// taken through the other pair is still out.
using VzHeapAllocHook = int32_t (*)(size_t n, void** out);
using VzHeapFreeHook = int32_t (*)(void* block);
void vz_heap_set_hooks(VzHeapAllocHook alloc, VzHeapFreeHook free);

// True while a host's replacement heap calls are installed.
bool vz_engine_heap_hooked();
// The engine side's heap calls: the hooks when installed, else vz_heap_alloc and vz_heap_free.
[[nodiscard]] int32_t vz_engine_heap_alloc(size_t n, void** out);
int32_t vz_engine_heap_free(void* block);
