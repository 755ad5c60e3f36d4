#include "app/shell/ui_thread.h"

#include "app/shell/app_state.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_message.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace {

// The binding: the main window and the UI thread. bound is read without the lock by
// app_is_ui_thread; the window only under the lock, so that a re-post never reads a window the
// UI thread is taking down.
struct UiBinding {
    std::mutex mu;
    Window* window = nullptr;
    pthread_t ui_thread{};
    std::atomic<bool> bound{false};
};
UiBinding g_binding;

int32_t on_task_state(Widget*, int32_t, uintptr_t param, int32_t*)
{
    const auto* record = reinterpret_cast<const TaskStateRepost*>(param);
    if (record && record->callback)
        record->callback(record->task_id, record->info);
    return 0;
}

int32_t on_network_state(Widget*, int32_t, uintptr_t param, int32_t*)
{
    const auto* record = reinterpret_cast<const NetworkStateRepost*>(param);
    if (record && record->callback)
        record->callback(record->iap_id, record->status, record->net_type);
    return 0;
}

// Posts a filled record (taken over: freed when the message is finished) to the bound window.
template <typename Record>
int32_t post(const Record& value, int32_t id)
{
    std::lock_guard<std::mutex> lock(g_binding.mu);
    if (!g_binding.window)
        return TK_NOT_DONE;
    void* block = nullptr;
    int32_t rc = ui_pool_alloc(sizeof(Record), &block);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "no memory to carry message %d to the UI thread", id);
        return rc;
    }
    *static_cast<Record*>(block) = value;
    UiMessage* msg = ui_msg_create(&g_binding.window->widget, id,
                                   reinterpret_cast<uintptr_t>(block), ui_payload_free);
    if (!msg) {
        (void)ui_pool_free(block);
        return TK_NOT_DONE;
    }
    // A refused post finishes the message: its completion frees the record.
    return ui_post_msg(msg);
}

}  // namespace

bool app_is_ui_thread()
{
    return g_binding.bound.load(std::memory_order_acquire) &&
           pthread_equal(g_binding.ui_thread, pthread_self());
}

int32_t app_bind_result_messages()
{
    Window* window = app_shell()->main_window;
    if (!window)
        return TK_NOT_DONE;
    int32_t rc = ui_register_handler(&window->widget, APP_MSG_TASK_STATE, nullptr, on_task_state, 0);
    if (rc == TK_OK)
        rc = ui_register_handler(&window->widget, APP_MSG_NETWORK_STATE, nullptr, on_network_state, 0);
    if (rc != TK_OK) {
        KV_TRACE(TRACE_APP, "the result messages cannot be bound: %d", rc);
        return rc;
    }
    std::lock_guard<std::mutex> lock(g_binding.mu);
    g_binding.window = window;
    g_binding.ui_thread = pthread_self();
    g_binding.bound.store(true, std::memory_order_release);
    return 0;
}

void app_unbind_result_messages()
{
    std::lock_guard<std::mutex> lock(g_binding.mu);
    g_binding.window = nullptr;
    g_binding.bound.store(false, std::memory_order_release);
}

int32_t app_repost_task_state(QvmTaskCallback callback, uint32_t task_id, const QvmTaskInfo* info)
{
    return post(TaskStateRepost{callback, task_id, info}, APP_MSG_TASK_STATE);
}

int32_t app_repost_network_state(QvmNetworkCallback callback, int32_t iap_id, int32_t status,
                                 uint32_t net_type)
{
    return post(NetworkStateRepost{callback, iap_id, status, net_type}, APP_MSG_NETWORK_STATE);
}
