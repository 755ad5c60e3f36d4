#include "base/file/platform_hooks.h"

#include <atomic>

#include "base/memory/heap.h"

namespace {

std::atomic<const PlatformHooks*> g_hooks{nullptr};

}  // namespace

void platform_hooks_set(const PlatformHooks* hooks)
{
    g_hooks.store(hooks, std::memory_order_release);
    // The heap slots live with the heap calls themselves.
    vz_heap_set_hooks(hooks ? hooks->heap_alloc : nullptr, hooks ? hooks->heap_free : nullptr);
}

const PlatformHooks* platform_hooks_get()
{
    return g_hooks.load(std::memory_order_acquire);
}
