// The task manager as a service of the manager: its start step, its call table, the one-shot
// scheduling timer and what it asks of the rest of the manager (settings, connection, engine).
#include "manager/task/task_service.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/manager_status.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_network.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_keys.h"
#include "manager/store/task_store.h"
#include "manager/task/task_manager.h"

#include <cstring>

namespace {

constexpr int32_t kDefaultCacheLimit = 8;

uint32_t g_pass_timer = 0;  // the one-shot scheduling timer, 0 when not armed
char g_download_path[VZ_PATH_SIZE];  // a settings value, or a storage card's path

// ---- What the task manager asks of the manager ---------------------------------------------------

int32_t snapshot(uint32_t engine_task, EngineTaskInfo* out)
{
    return qv_get_task_info(engine_task, out);
}

bool connected()
{
    return mgr_network_ensure(0) == 1;
}

bool engine_running()
{
    return mgr_engine_running();
}

// system.download_path. When none is set (empty, or "./", the program folder, which earlier
// versions stored as the default) the user's download folder: the device's first storage card,
// made when it is missing. The program folder only on a device without cards.
const char* download_path()
{
    std::memset(g_download_path, 0, sizeof g_download_path);
    if (cfg_get_str(QVM_KEY_DOWNLOAD_PATH, g_download_path) == 0 && g_download_path[0] != '\0' &&
        std::strcmp(g_download_path, "./") != 0)
        return g_download_path;
    if (vz_storage_card_path(0, g_download_path)) {
        int32_t rc = vz_ensure_dir(g_download_path);
        if (rc == 0)
            return g_download_path;
        KV_TRACE(TRACE_TASK, "download folder %s not made: %s", g_download_path, status_name(rc));
    }
    std::memcpy(g_download_path, "./", 3);
    return g_download_path;
}

int32_t encoding_mode()
{
    return cfg_int_or(QVM_KEY_ENCODING_MODE, QVM_DEFAULT_ENCODING_MODE);
}

bool failed_auto_restart()
{
    int32_t flag = 0;
    return cfg_get_bool("ui.failed_auto_restart", &flag) == 0 && flag == 1;
}

void notify(uint32_t task_id, const QvmTaskInfo* info)
{
    if (QvmTaskCallback callback = mgr_task_callback())
        callback(task_id, info);
}

int32_t on_pass_timer(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    // Cancelled deliveries and ids of earlier timers are ignored.
    if (status != -1 || id != g_pass_timer)
        return 0;
    g_pass_timer = 0;
    taskmgr_schedule_pass();
    return 0;
}

void arm_pass()
{
    if (g_pass_timer != 0)
        return;
    int32_t rc = mgr_timer_start(on_pass_timer, 1, 0, 0, 0, &g_pass_timer);
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "scheduling timer not armed: %s", status_name(rc));
}

int32_t received_total(uint32_t* bytes)
{
    return qv_get_traffic_totals(bytes, nullptr);
}

const TaskManagerEnv kEnv = {
    &kTaskEngineManaged,  // engine: the adapters, which start the engine on demand
    snapshot,             // 0: qv_get_task_info
    connected,            // 1: no attempt started
    mgr_network_ready,    // 2: an attempt starts when not connected
    engine_running,       // 3
    download_path,        // 4: system.download_path, "./" by default
    encoding_mode,        // 5: system.encoding_mode, 2 by default
    failed_auto_restart,  // 6: ui.failed_auto_restart
    notify,               // 7: the user interface's task-state callback
    arm_pass,             // 8: the one-shot scheduling timer
    received_total,       // 9: qv_get_traffic_totals
};

// ---- The call table ---------------------------------------------------------------------------------

int32_t get_ids(uint32_t state, uint32_t* ids, uint32_t* count)
{
    return taskmgr_handle_ids(state, ids, count);
}

int32_t total_speed(uint32_t* speed)
{
    return taskmgr_sum_speed(speed);
}

int32_t stop_all()
{
    return taskmgr_stop_all();
}

int32_t start_loading()
{
    return taskmgr_start_loading();
}

int32_t shutdown()
{
    mgr_timer_disarm(&g_pass_timer);
    return taskmgr_close();
}

const MgrTaskOps kTaskOps = {
    taskmgr_handle_create,        // create
    taskmgr_handle_start,         // start
    taskmgr_handle_pause,         // pause
    taskmgr_handle_delete,        // remove
    taskmgr_handle_rename,        // rename_file
    taskmgr_handle_info,          // get_info
    taskmgr_copy_running_info,    // get_running_info: caller's thread, under the busy mark
    taskmgr_handle_url,           // get_url
    taskmgr_handle_cid,           // get_cid
    taskmgr_handle_seed_path,     // get_seed_path
    taskmgr_handle_bt_file,       // get_bt_file_info
    taskmgr_handle_user_data,     // get_user_data
    get_ids,                      // get_ids: waits for a load
    taskmgr_handle_add_resource,  // add_resource
    taskmgr_handle_find,          // find
    taskmgr_handle_unreadable,    // unreadable: QVM_BUSY while loading
    total_speed,                  // total_speed
    taskmgr_set_max_running,      // set_max_running: trims the running tasks
    stop_all,                     // stop_all: a task a dead engine cannot stop counts as stopped
    taskmgr_stop_waiting,         // pause_waiting
    taskmgr_resume,               // resume
    taskmgr_schedule_pass,        // schedule
    start_loading,                // start_loading
    shutdown,                     // shutdown
};

}  // namespace

int32_t task_service_start()
{
    char path[VZ_PATH_SIZE];
    int32_t rc = mgr_store_path(TASK_STORE_PATH_KEY, TASK_STORE_FILE_NAME, path);
    if (rc != 0)
        return rc;
    int32_t running = cfg_int_or(QVM_KEY_MAX_RUNNING_TASKS, QVM_DEFAULT_MAX_RUNNING);
    int32_t cache = cfg_int_or("download_task.max_cache_num", kDefaultCacheLimit);
    TaskManagerSetup setup{path, static_cast<uint32_t>(running > 0 ? running : QVM_DEFAULT_MAX_RUNNING),
                           static_cast<uint32_t>(cache > 0 ? cache : kDefaultCacheLimit), mgr_auto_start_flag()};
    g_pass_timer = 0;
    // The list is loaded before the manager answers its start: a store that cannot be read whole
    // stops the start, so that nothing is written to it and no id a record holds is handed out.
    rc = taskmgr_init(&setup, &kEnv);
    if (rc == 0) {
        taskmgr_load_now();
        rc = taskmgr_load_failure();
        if (rc != 0)
            taskmgr_uninit();
    }
    if (rc != 0) {
        mgr_report_store_failure(path, rc == -1 ? task_store_instance()->open_error : rc);
        return STORE_UNREADABLE;
    }
    mgr_plug_tasks(&kTaskOps);
    return 0;
}

void task_service_stop()
{
    mgr_plug_tasks(nullptr);
    mgr_timer_disarm(&g_pass_timer);
    taskmgr_uninit();
}
