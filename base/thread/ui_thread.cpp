/*
 * Forwards calls to a table of functions held in one atomic pointer, and refuses them itself while
 * no table is installed. The table is not copied, so it must stay valid while calls can reach it.
 */
#include "base/thread/ui_thread.h"

#include "base/status.h"

#include <atomic>

namespace {

std::atomic<const UiThreadOps*> g_ops{nullptr};

}  // namespace

// The release store pairs with the acquire loads below, so a caller that sees the pointer also
// sees the table's contents.
void ui_thread_install(const UiThreadOps* ops)
{
    g_ops.store(ops, std::memory_order_release);
}

bool ui_thread_available()
{
    return g_ops.load(std::memory_order_acquire) != nullptr;
}

int32_t ui_thread_post(UiThreadFn task, UiThreadFn drop, void* arg)
{
    const UiThreadOps* ops = g_ops.load(std::memory_order_acquire);
    // A missing port outranks a null task. Either refusal runs the drop here, on the calling
    // thread.
    int32_t refused = ops == nullptr ? int32_t{UI_THREAD_NONE} : task == nullptr ? int32_t{INVALID_ARGUMENT} : 0;
    if (refused != 0) {
        if (drop != nullptr)
            drop(arg);
        return refused;
    }
    return ops->post(task, drop, arg);
}

int32_t ui_thread_start_timer(uint32_t period_ms, UiThreadFn tick, void* arg, uint32_t* out)
{
    if (out != nullptr)
        *out = 0;
    const UiThreadOps* ops = g_ops.load(std::memory_order_acquire);
    if (ops == nullptr)
        return UI_THREAD_NONE;
    if (tick == nullptr || out == nullptr || period_ms == 0)
        return INVALID_ARGUMENT;
    return ops->start_timer(period_ms, tick, arg, out);
}

int32_t ui_thread_stop_timer(uint32_t timer)
{
    const UiThreadOps* ops = g_ops.load(std::memory_order_acquire);
    return ops != nullptr ? ops->stop_timer(timer) : UI_THREAD_NONE;
}
