#include "manager/mgr_start.h"

#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/file_status.h"
#include "base/file/folder_lock.h"
#include "base/file/path.h"
#include "base/loop/loop_status.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/http/http_service.h"
#include "manager/manager_status.h"
#include "manager/mgr_call.h"
#include "manager/mgr_control.h"
#include "manager/mgr_services.h"
#include "manager/mgr_thread.h"
#include "manager/names/own_files.h"
#include "manager/play/play_list.h"
#include "manager/qvm_api.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_keys.h"
#include "manager/seed/seed_reader.h"
#include "manager/services/usage_stats.h"
#include "manager/task/task_service.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_service.h"

#include <atomic>
#include <cstring>

namespace {

constexpr size_t kFolderSize = 256;
// qvm_init's pause after a successful start.
constexpr uint32_t kSettleMs = 10;
// How long a shut-down that finds another call outstanding waits before it tries again.
constexpr uint32_t kBusyRetryMs = 1;

std::atomic<bool> g_started{false};
// Filled by qvm_init before the thread starts; the thread copies it.
char g_init_folder[kFolderSize];
// The store that stopped the last start: written by the manager thread during the start, read
// after qvm_init has answered.
struct StartFailure {
    char path[VZ_PATH_SIZE];
    int32_t cause;
};
StartFailure g_start_failure;

// Manager thread.
struct ManagerCore {
    char system_folder[kFolderSize];
    int32_t auto_start;
    QvmTaskCallback task_callback;
    QvmNetworkCallback network_callback;
};

ManagerCore g_core;

// ---- Start steps -------------------------------------------------------------------------------

int32_t settings_start()
{
    int32_t rc = cfg_load(g_core.system_folder);
    if (rc != 0)
        return rc;
    int32_t flag = 0;
    rc = cfg_get_bool(QVM_KEY_TASK_AUTO_START, &flag);
    g_core.auto_start = flag;
    return rc;
}

void settings_stop()
{
    int32_t rc = cfg_close();
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "qvm.cfg not written at the stop: %s (%d)", status_name(rc), rc);
}

// One step of the manager's start and its undoing.
struct StartStep {
    const char* name;
    int32_t (*start)();  // manager thread; an error fails the manager's start
    void (*stop)();      // manager thread; runs only after the step's start succeeded
};

// In start order; stopped in reverse. Each step is its module's <prefix>_start and <prefix>_stop.
// Services plug their call tables in from their start; they go between the engine control (which
// stops the engine once they have stopped) and the timers.
const StartStep kStartSteps[] = {
    {"settings file", settings_start, settings_stop},           // qvm.cfg: first up, last down
    {"engine control", mgr_control_start, mgr_control_stop},    // down after the services: stops the engine
    {"task manager", task_service_start, task_service_stop},    // the task list and its store
    {"play list", play_list_start, play_list_stop},             // play-while-downloading tasks
    {"seed reader", seed_reader_start, seed_reader_stop},       // torrent summaries, ed2k links
    {"task tree", tree_service_start, tree_service_stop},       // the category tree and its store
    {"http service", http_service_start, http_service_stop},    // qvm_http_get / qvm_http_post
};
constexpr size_t kStepCount = sizeof kStartSteps / sizeof kStartSteps[0];

size_t g_steps_started = 0;  // manager thread

// ---- The manager's timers ------------------------------------------------------------------------

constexpr uint32_t kPassMs = 1000;
uint32_t g_pass_timer = 0;      // manager thread: the 1000 ms pass, 0 when not armed
uint32_t g_start_up_timer = 0;  // manager thread: the one-shot start-up timer, 0 once it has fired

// The start-up timer, at the first dispatch pass after the start: a held connect request and the
// task loading, then the tree's load.
int32_t on_start_up(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    if (status != ASYN_STATUS_TIMEOUT || id != g_start_up_timer)
        return 0;
    g_start_up_timer = 0;
    mgr_control_on_start_up();
    int32_t rc = task_tree_load();
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "task tree not loaded at the start: %s (%d)", status_name(rc), rc);
    return 0;
}

// The manager's housekeeping, every 1000 ms: connection, engine and scheduling, then the tree.
int32_t on_pass(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    if (status != ASYN_STATUS_TIMEOUT || id != g_pass_timer)
        return 0;
    mgr_control_tick();
    task_tree_periodic();
    return 0;
}

int32_t arm_timers()
{
    int32_t rc = mgr_timer_start(on_pass, ASYN_REPEAT_FOREVER, kPassMs, 0, 0, &g_pass_timer);
    if (rc == 0)
        rc = mgr_timer_start(on_start_up, 1, 0, 0, 0, &g_start_up_timer);
    return rc;
}

void stop_steps()
{
    while (g_steps_started > 0)
        kStartSteps[--g_steps_started].stop();
}

// The write probe: a file created, closed and deleted in the system folder, so that a folder
// the manager cannot write to fails the start. Its name carries the tick count; a name that is
// taken is passed over (the probe never opens, nor deletes, a file it did not create).
int32_t write_probe(const char* folder)
{
    constexpr int32_t kNamesTried = 16;
    char dir[VZ_PATH_SIZE];
    size_t length = 0;
    int32_t rc = vz_normalize_dir_path(folder, dir, sizeof dir, &length);
    if (rc != 0)
        return rc;
    uint32_t tick = 0;
    (void)vz_get_tick_count(&tick);
    char path[VZ_PATH_SIZE];
    for (int32_t i = 0; i < kNamesTried; ++i) {
        if (string_format(path, sizeof path, "%sqvm_test_%u", dir, tick + static_cast<uint32_t>(i)) >=
            static_cast<int32_t>(sizeof path) - 1)
            return INVALID_FILE_PATH;
        if (vz_check_file_exist(path) != 0)
            continue;
        VzFile file = VZ_INVALID_FILE;
        rc = vz_open_file(path, 0, &file);
        if (rc != 0) {
            KV_TRACE(TRACE_MANAGER, "write probe %s: %s (%d)", path, status_name(rc), rc);
            return rc;
        }
        (void)vz_close_file(file);
        rc = vz_delete_file(path);
        if (rc != 0)
            KV_TRACE(TRACE_MANAGER, "write probe %s not deleted: %s (%d)", path, status_name(rc), rc);
        return 0;
    }
    return INVALID_FILE_PATH;
}

int32_t on_init(void*)
{
    if (int32_t rc = write_probe(g_init_folder); rc != 0)
        return rc;
    std::memcpy(g_core.system_folder, g_init_folder, kFolderSize);
    g_core.auto_start = 0;
    g_core.task_callback = nullptr;
    g_core.network_callback = nullptr;
    g_steps_started = 0;
    for (const StartStep& step : kStartSteps) {
        int32_t rc = step.start();
        if (rc != 0) {
            KV_TRACE(TRACE_MANAGER, "start step %s failed in %s: %s (%d)", step.name, g_core.system_folder,
                     status_name(rc), rc);
            stop_steps();
            return rc;
        }
        ++g_steps_started;
    }
    int32_t rc = arm_timers();
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "timers not armed: %s (%d)", status_name(rc), rc);
        stop_steps();
    }
    return rc;
}

int32_t on_exit(void*)
{
    // The loop has ended: its timers go with it.
    g_pass_timer = 0;
    g_start_up_timer = 0;
    stop_steps();
    return 0;
}

// The shut-down handler: what must happen while the manager still takes calls. No pass runs after
// it.
int32_t shut_down()
{
    mgr_timer_disarm(&g_start_up_timer);
    mgr_timer_disarm(&g_pass_timer);
    return mgr_control()->shutdown();
}

// Reads the number of a version text that ends at the next '.'; false when there is none.
bool version_part(const char* version, size_t* pos, int32_t* value)
{
    const char* dot = string_chr(version, '.', *pos);
    if (dot == nullptr)
        return false;
    char part[16] = {};
    size_t n = static_cast<size_t>(dot - (version + *pos));
    std::memcpy(part, version + *pos, n < sizeof part - 1 ? n : sizeof part - 1);
    *value = string_to_int(part);
    *pos = static_cast<size_t>(dot - version) + 1;
    return true;
}

}  // namespace

bool mgr_engine_version_ok(const char* version)
{
    if (version == nullptr)
        return false;
    // Compared part by part: a higher part passes, a lower one fails, an equal one goes on.
    const int32_t floor[] = {1, 3, 3};
    size_t pos = 0;
    for (int32_t least : floor) {
        int32_t value = 0;
        if (!version_part(version, &pos, &value))
            return false;
        if (value != least)
            return value > least;
    }
    return true;
}

int32_t mgr_store_path(const char* key, const char* file_name, char out[VZ_PATH_SIZE])
{
    constexpr size_t kSettingValue = 64;  // a settings value and its terminator
    char fallback[VZ_PATH_SIZE];
    size_t n = static_cast<size_t>(string_format(fallback, sizeof fallback, "%s/%s", g_core.system_folder, file_name));
    if (n + 1 >= sizeof fallback)
        return INVALID_ARGUMENT;  // the folder leaves no room for the file name
    char value[kSettingValue] = {};
    if (n < kSettingValue)
        std::memcpy(value, fallback, n + 1);
    int32_t rc = cfg_get_str(key, value);
    if (rc != 0)
        return rc;
    const char* path = value[0] != '\0' ? value : fallback;
    // A path that names no store where a store was (under the value the last write held, or
    // under the default name) is a damaged value, never a new empty store: the store that was
    // is used and the value set back. (The last value lives as long as the path may point to it.)
    char last[kSettingValue] = {};
    if (!vz_check_file_exist(path)) {
        const char* good = nullptr;
        if (cfg_last_written_str(key, last) && last[0] != '\0' && std::strcmp(last, path) != 0 &&
            vz_check_file_exist(last))
            good = last;
        else if (std::strcmp(fallback, path) != 0 && vz_check_file_exist(fallback))
            good = fallback;
        if (good != nullptr) {
            KV_TRACE(TRACE_MANAGER, "%s names no store (%s); the store at %s is used", key, path, good);
            cfg_report_damage(key);
            rc = cfg_set_str(key, good == fallback && n >= kSettingValue ? "" : good);
            if (rc != 0)
                KV_TRACE(TRACE_MANAGER, "%s not set back: %s", key, status_name(rc));
            path = good;
        }
    }
    std::memcpy(out, path, std::strlen(path) + 1);
    return 0;
}

bool mgr_is_started()
{
    return g_started.load();
}

int32_t mgr_guard()
{
    if (!g_started.load())
        return QVM_NOT_STARTED;
    return mgr_get_fatal_error();
}

const char* mgr_system_folder()
{
    return g_core.system_folder;
}

void mgr_report_store_failure(const char* path, int32_t cause)
{
    std::memset(g_start_failure.path, 0, sizeof g_start_failure.path);
    std::memcpy(g_start_failure.path, path, strnlen(path, sizeof g_start_failure.path - 1));
    g_start_failure.cause = cause;
    KV_TRACE(TRACE_MANAGER, "the store %s cannot be read (%s): the manager does not start on it", path,
             status_name(cause));
}

int32_t qvm_get_start_failure(char* path, uint32_t size, int32_t* cause)
{
    if (path == nullptr || size == 0 || cause == nullptr)
        return INVALID_ARGUMENT;
    size_t n = strnlen(g_start_failure.path, sizeof g_start_failure.path);
    n = n < size ? n : size - 1;
    std::memcpy(path, g_start_failure.path, n);
    path[n] = '\0';
    *cause = g_start_failure.cause;
    return 0;
}

int32_t mgr_auto_start_flag()
{
    return g_core.auto_start;
}

QvmTaskCallback mgr_task_callback()
{
    return g_core.task_callback;
}

QvmNetworkCallback mgr_network_callback()
{
    return g_core.network_callback;
}

void mgr_set_task_callback(QvmTaskCallback callback)
{
    g_core.task_callback = callback;
}

void mgr_set_network_callback(QvmNetworkCallback callback)
{
    g_core.network_callback = callback;
}

int32_t qvm_init(const char* system_folder, uint32_t length)
{
    if (g_started.load())
        return ALREADY_QV_INIT;
    if (!mgr_engine_version_ok(qv_get_version()))
        return ENGINE_VERSION_TOO_OLD;
    if (system_folder == nullptr || length == 0 || length >= kFolderSize)
        return INVALID_ARGUMENT;
    std::memset(g_init_folder, 0, sizeof g_init_folder);
    std::memcpy(g_init_folder, system_folder, strnlen(system_folder, length));
    g_start_failure = StartFailure{};
    if (g_init_folder[0] == '\0')
        return INVALID_ARGUMENT;
    if (vz_check_file_exist(g_init_folder) == 0)
        return INVALID_FILE_PATH;
    // One manager per folder, whoever started it: before anything of the folder is read or written.
    int32_t rc = vz_folder_lock(g_init_folder);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "qvm_init %s: the folder's lock: %s (%d)", g_init_folder, status_name(rc), rc);
        return rc == VZ_FOLDER_LOCKED ? int32_t{SYSTEM_FOLDER_IN_USE} : rc;
    }
    char lock_file[VZ_PATH_SIZE];
    if (vz_folder_lock_path(g_init_folder, lock_file, sizeof lock_file) && own_files_add(lock_file) != 0)
        KV_TRACE(TRACE_MANAGER, "%s: not kept from downloads' names", lock_file);
    // The usage records: the first run and this start (a record that cannot be written changes
    // nothing of the start).
    rc = stats_init(g_init_folder, std::strlen(g_init_folder));
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "usage records in %s: %s (%d)", g_init_folder, status_name(rc), rc);
    rc = mgr_thread_start(on_init, nullptr, on_exit, nullptr);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "qvm_init %s: %s (%d)", g_init_folder, status_name(rc), rc);
        // A thread that ended during its start has nothing left to tear down; it is joined.
        (void)mgr_thread_stop();
        vz_folder_unlock(g_init_folder);
        return rc;
    }
    g_started.store(true);
    vz_sleep(kSettleMs);
    return 0;
}

int32_t qvm_uninit()
{
    if (!g_started.load())
        return QVM_NOT_STARTED;
    int32_t stop_record = stats_uninit();
    if (stop_record != 0)
        KV_TRACE(TRACE_MANAGER, "usage record of the stop: %s (%d)", status_name(stop_record), stop_record);
    // The shut-down runs while the thread still takes calls; a call of another thread that is
    // outstanding is waited for (it is always answered).
    int32_t rc = 0;
    while ((rc = mgr_call_fn(shut_down)) == QVM_BUSY)
        vz_sleep(kBusyRetryMs);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "shut-down: %s (%d)", status_name(rc), rc);
    rc = mgr_thread_stop();
    g_started.store(false);
    vz_folder_unlock(g_init_folder);
    return rc;
}
