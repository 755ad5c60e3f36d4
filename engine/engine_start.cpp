#include "engine/engine_start.h"

#include "engine/bt/bt_task.h"
#include "engine/emule/emule_task.h"

#include "base/containers/byte_buffer.h"
#include "base/loop/event_loop.h"
#include "base/settings/settings.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_manager.h"
#include "engine/engine_status.h"
#include "engine/file_manager.h"
#include "engine/dispatcher.h"
#include "engine/net/connect_manager.h"
#include "engine/net/hub/res_query.h"
#include "engine/net/ftp/ftp_pipe.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/peer/p2p_pipe.h"
#include "engine/net/peer/ptl.h"
#include "engine/net/report/reporter.h"
#include "engine/net/rudp/udt_ptl.h"
#include "engine/net/socket_proxy.h"
#include "engine/oneshot_http.h"
#include "engine/p2sp/p2sp_task.h"
#include "engine/range.h"
#include "engine/task_manager.h"

#include <atomic>
#include <cstddef>

namespace {

struct EngineModule {
    const char* name;
    int32_t (*init)();    // null: nothing to start
    int32_t (*uninit)();  // null: nothing to stop
};

int32_t probe_byte_order()
{
    buffer_init_byte_order();
    return 0;
}

int32_t p2p_pipe_down()
{
    p2p_pipe_module_uninit();
    return 0;
}

// Start order; the stop runs each list backwards.
const EngineModule kCoreModules[] = {
    {"byte order", probe_byte_order, nullptr},
    {"settings", settings_init, settings_uninit},
    {"range", range_module_init, range_module_uninit},
    {"dispatcher", dispatcher_module_init, dispatcher_module_uninit},
    {"connect manager", connect_manager_module_init, connect_manager_module_uninit},
    {"data", data_manager_module_init, data_manager_module_uninit},
    {"file manager", file_manager_module_init, file_manager_module_uninit},
    {"socket layer", socket_proxy_init, socket_proxy_uninit},
};

const EngineModule kTaskModules[] = {
    {"p2p pipe", p2p_pipe_module_init, p2p_pipe_down},
    {"resource query", res_query_init, res_query_uninit},
    {"reliable udp", udt_ptl_install, udt_ptl_uninstall},
    {"peer transport", ptl_init, ptl_uninit},
    {"http pipe", http_pipe_module_init, http_pipe_module_uninit},
    {"ftp pipe", ftp_pipe_module_init, ftp_pipe_module_uninit},
    {"reporter", reporter_init, reporter_uninit},
    {"one-shot http", oneshot_http_init, oneshot_http_uninit},
    {"p2sp task", p2sp_task_module_init, p2sp_task_module_uninit},
    {"emule task", emule_task_module_init, emule_task_module_uninit},
    {"bt task", bt_module_init, bt_module_uninit},
};

// How long an orderly stop lets the pipes closed by it finish (tick clock).
constexpr uint32_t kCloseWaitMs = 5000;

// After the task manager's stop no task owns a pipe any more: a pipe of any kind still there
// waits for its sockets' cancelled operations.
bool no_pipe_closing()
{
    return http_pipe_live_count() == 0 && ftp_pipe_live_count() == 0 && p2p_pipe_live_count() == 0;
}

// Set by the stop before it asks the thread to end: an exit step without it follows a failure
// of the loop.
std::atomic<bool> g_stop_requested{false};

void modules_down(const EngineModule* modules, size_t count)
{
    for (size_t i = count; i-- > 0;) {
        if (modules[i].uninit != nullptr)
            modules[i].uninit();
    }
}

// Starts the modules in order; on a failure (traced with the module) the ones started go down
// again.
int32_t modules_up(const EngineModule* modules, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        int32_t rc = modules[i].init != nullptr ? modules[i].init() : 0;
        if (rc != 0) {
            KV_TRACE(TRACE_LOOP, "engine start: the %s module failed to start: %s (%d)",
                     modules[i].name, status_name(rc), rc);
            modules_down(modules, i);
            return rc;
        }
    }
    return 0;
}

int32_t init_step(void* arg)
{
    if (tm_get() != nullptr) {
        KV_TRACE(TRACE_LOOP, "engine start: a task manager is left from an earlier start");
        return TM_ERR_TASK_MANAGER_EXIST;
    }
    int32_t rc = modules_up(kCoreModules, std::size(kCoreModules));
    if (rc != 0)
        return rc;
    rc = modules_up(kTaskModules, std::size(kTaskModules));
    if (rc == 0) {
        rc = tm_init(static_cast<const ProxyInfo*>(arg));
        if (rc != 0) {
            KV_TRACE(TRACE_LOOP, "engine start: the task manager failed to start: %s (%d)",
                     status_name(rc), rc);
            modules_down(kTaskModules, std::size(kTaskModules));
        }
    }
    if (rc != 0)
        modules_down(kCoreModules, std::size(kCoreModules));
    return rc;
}

int32_t exit_step(void*)
{
    int32_t rc = tm_uninit();
    if (rc != 0 || !g_stop_requested.load()) {
        // The thread ends for good with work left (or its loop failed): nothing will be delivered
        // any more, so the device threads go first and the tasks are let go as they are.
        asyn_stop_devices();
        tm_abandon();
    } else {
        // An orderly stop: every task has gone and the one-shot requests end now. A pipe they
        // closed is freed, with the buffers it holds, once its socket's cancelled operations have
        // come back; the loop turns until they have, so that nothing is left to the process.
        oneshot_http_cancel_all();
        if (!asyn_settle(no_pipe_closing, kCloseWaitMs))
            KV_TRACE(TRACE_LOOP, "engine stop: pipes still closing (HTTP %u, FTP %u, peer %u), what they hold is lost",
                     http_pipe_live_count(), ftp_pipe_live_count(), p2p_pipe_live_count());
    }
    modules_down(kTaskModules, std::size(kTaskModules));
    modules_down(kCoreModules, std::size(kCoreModules));
    return rc;
}

}  // namespace

int32_t engine_start(const ProxyInfo* proxy)
{
    g_stop_requested.store(false);
    int32_t rc = asyn_start(init_step, const_cast<ProxyInfo*>(proxy), exit_step, nullptr);
    if (rc != 0 && asyn_get_run_state() == VZ_THREAD_ENDED)
        ptl_forget_sockets();  // a failed start: what the transport's sockets held goes now
    return rc;
}

void engine_stop()
{
    g_stop_requested.store(true);
    asyn_stop();
    // Once the engine thread has ended, what the hub channels', the report channels' and the peer
    // transport's socket operations held can go.
    res_query_forget_sockets();
    reporter_forget_sockets();
    ptl_forget_sockets();
}
