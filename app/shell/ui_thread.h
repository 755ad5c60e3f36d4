// Calls carried over to the UI thread. The download manager calls the application's callbacks
// (task state, network state) on the manager thread, but widgets may only be touched on the UI
// thread. Such a callback first asks app_is_ui_thread; on another thread it re-posts itself with
// its own arguments (app_repost_*) and returns at once, touching nothing else. The record travels
// as a UI message to the main window, whose handler calls the same callback again, now on the UI
// thread. The posting thread never waits; messages arrive in the order they were posted.
//
// The binding lasts from app_bind_result_messages (UI thread, once the main window exists) to
// app_unbind_result_messages (before the main window goes): outside it no thread counts as the UI
// thread and a re-post is refused, so nothing reaches a window being torn down.
//
// Ownership: the record is made on the posting thread from the UI-side pool and freed by the
// message's completion when the message is finished (handled, or refused by the host), never by
// the handler.
#pragma once

#include "app/app_common.h"

#include "manager/qvm_records.h"

#include <cstdint>

struct TaskStateRepost {
    QvmTaskCallback callback;  // called again on the UI thread
    uint32_t task_id;
    const QvmTaskInfo* info;   // always null: the callback reads the task again on the UI thread
};

struct NetworkStateRepost {
    QvmNetworkCallback callback;
    int32_t iap_id;     // the access point
    int32_t status;     // 0 connected, -1 not
    uint32_t net_type;
};

// Whether the calling thread is the one that bound the messages (false before and after).
bool app_is_ui_thread();
// UI thread, after the main window exists: records the calling thread as the UI thread and
// registers the handlers of APP_MSG_TASK_STATE and APP_MSG_NETWORK_STATE on it. 0, or the
// registry's refusal (then nothing is bound).
[[nodiscard]] int32_t app_bind_result_messages();
// UI thread, before the main window is destroyed: re-posts are refused from now on.
void app_unbind_result_messages();

// Any thread: posts the record to the main window. The post's result (TK_OK); TK_NOT_DONE when
// nothing is bound or the host refuses the post; the allocation's code when memory is short.
[[nodiscard]] int32_t app_repost_task_state(QvmTaskCallback callback, uint32_t task_id,
                                            const QvmTaskInfo* info);
[[nodiscard]] int32_t app_repost_network_state(QvmNetworkCallback callback, int32_t iap_id,
                                               int32_t status, uint32_t net_type);
