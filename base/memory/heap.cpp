/*
 * Passes heap requests to malloc and free, or to a pair of calls a host has installed. Plain
 * allocation asks the simulated device first, so an injected failure is reported before malloc is
 * reached. The engine calls load the hook anew each time; an installed hook gets the request
 * whole, without that failure check, and is not called to free null.
 */
#include "base/memory/heap.h"

#include "base/status.h"
#include "platform/sim_device.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<VzHeapAllocHook> g_alloc_hook{nullptr};
std::atomic<VzHeapFreeHook> g_free_hook{nullptr};

}  // namespace

int32_t vz_heap_alloc(size_t n, void** out)
{
    *out = nullptr;
    if (sim_heap_should_fail())
        return OUT_OF_MEMORY;
    // malloc(0) may return null, which the next test would take for a refusal, so zero bytes
    // become one.
    void* block = std::malloc(n == 0 ? 1 : n);
    if (block == nullptr)
        return OUT_OF_MEMORY;
    *out = block;
    return 0;
}

int32_t vz_heap_free(void* block)
{
    std::free(block);
    return 0;
}

void vz_heap_set_hooks(VzHeapAllocHook alloc, VzHeapFreeHook free)
{
    // Both or neither: a block must go back through the pair that gave it.
    if (alloc == nullptr || free == nullptr) {
        alloc = nullptr;
        free = nullptr;
    }
    g_alloc_hook.store(alloc, std::memory_order_release);
    g_free_hook.store(free, std::memory_order_release);
}

bool vz_engine_heap_hooked()
{
    return g_alloc_hook.load(std::memory_order_acquire) != nullptr;
}

int32_t vz_engine_heap_alloc(size_t n, void** out)
{
    VzHeapAllocHook hook = g_alloc_hook.load(std::memory_order_acquire);
    if (hook != nullptr) {
        *out = nullptr;
        return hook(n, out);
    }
    return vz_heap_alloc(n, out);
}

int32_t vz_engine_heap_free(void* block)
{
    if (block == nullptr)
        return 0;
    VzHeapFreeHook hook = g_free_hook.load(std::memory_order_acquire);
    if (hook != nullptr)
        return hook(block);
    return vz_heap_free(block);
}
