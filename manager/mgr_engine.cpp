#include "manager/mgr_engine.h"

#include "base/device/date_time.h"
#include "base/device/device_info.h"
#include "base/loop/loop_status.h"
#include "base/settings/settings.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_api.h"
#include "manager/manager_status.h"
#include "manager/mgr_network.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_keys.h"

namespace {

constexpr uint32_t kRestartGapMs = 1000;
constexpr uint32_t kRestartPauseMs = 50;
constexpr int32_t kHighestEncodingMode = 5;
// Engine settings' units: the piece size is in KB, the gateway's range setting in 16 KB units.
constexpr int32_t kPieceUnitKb = 16;

constexpr const char* kEngineCmwapRange = "system.max_cmwap_range";
// Where the engine's statistics reports go: hosts and ports of its report channels. None by
// default (nothing is sent); a user who wants them sends them where qvm.cfg names.
constexpr const char* kStatisticsKeys[] = {
    "reporter_setting.shub_addr",          "reporter_setting.shub_port",
    "reporter_setting.stat_hub_addr",      "reporter_setting.stat_hub_port",
    "reporter_setting.bt_hub_addr",        "reporter_setting.bt_hub_port",
    "reporter_setting.emule_hub_addr",     "reporter_setting.emule_hub_port",
    "reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port",
};

struct Engine {
    int32_t running;
    bool up;               // qv_init succeeded and no qv_uninit since (running or not)
    int32_t start_pending;
    bool restarted;        // a restart is recorded in last_restart
    uint32_t last_restart;
};

Engine g_engine;

// The statistics settings a user put in qvm.cfg reach the engine's store at its start; the
// keys stay out of the file until set.
void forward_statistics_settings()
{
    for (const char* key : kStatisticsKeys) {
        char value[SETTINGS_TEXT_SIZE] = {};
        if (cfg_find_str(key, value) && settings_preset_string(key, value) != 0)
            KV_TRACE(TRACE_NETCONN, "statistics setting %s not passed on", key);
    }
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------------

void mgr_engine_clear()
{
    g_engine = Engine{};
}

int32_t mgr_engine_start()
{
    g_engine.start_pending = 0;
    if (mgr_network_ensure(1) == 0) {
        // The engine starts from the pass that sees the connection come up.
        g_engine.start_pending = 1;
        return 0;
    }
    forward_statistics_settings();
    int32_t rc = qv_init(nullptr);
    if (rc == ALREADY_QV_INIT) {
        // Up from an earlier start: made again, and running only once its settings are in.
        g_engine.running = 0;
        (void)qv_uninit();
        rc = qv_init(nullptr);
    }
    if (rc != 0) {
        g_engine.up = false;
        KV_TRACE(TRACE_NETCONN, "engine not started: %s (%d)", status_name(rc), rc);
        return rc;
    }
    g_engine.up = true;
    if (mgr_system_folder()[0] == '\0') {
        (void)mgr_engine_stop();
        return INVALID_SYSTEM_PATH;
    }
    rc = qv_check_vod_support();
    if (rc != 0 && rc != NOT_IMPLEMENT) {
        (void)mgr_engine_stop();
        return rc;
    }
    rc = mgr_engine_apply_settings();
    if (rc != 0) {
        KV_TRACE(TRACE_NETCONN, "engine settings refused: %s (%d)", status_name(rc), rc);
        return rc;
    }
    g_engine.running = 1;
    KV_TRACE(TRACE_NETCONN, "engine started");
    return 0;
}

int32_t mgr_engine_restart()
{
    uint32_t now = 0;
    (void)vz_get_tick_count(&now);
    if (g_engine.restarted) {
        auto gap = static_cast<int32_t>(now - g_engine.last_restart);
        if (gap <= 0 || gap < static_cast<int32_t>(kRestartGapMs)) {
            KV_TRACE(TRACE_NETCONN, "engine restart refused %d ms after the last one", gap);
            return QV_RESTART_CRASH;
        }
    }
    g_engine.restarted = true;
    g_engine.last_restart = now;
    vz_sleep(kRestartPauseMs);
    int32_t rc = mgr_engine_start();
    if (rc == 0 && g_engine.running) {
        rc = mgr_tasks()->resume();
        if (rc != 0)
            KV_TRACE(TRACE_NETCONN, "tasks not resumed: %s (%d)", status_name(rc), rc);
    }
    return rc;
}

int32_t mgr_engine_stop()
{
    int32_t rc = 0;
    if (g_engine.up) {
        rc = qv_uninit();
        g_engine.up = false;
        KV_TRACE(TRACE_NETCONN, "engine stopped: %s (%d)", status_name(rc), rc);
    }
    g_engine.running = 0;
    return rc;
}

int32_t mgr_engine_apply_settings()
{
    // qvm_set_encoding_mode stores any mode (the seed reader ignores those above 5); one the
    // engine refuses is left out here, or no engine start would ever succeed.
    int32_t rc = 0;
    int32_t mode = cfg_int_or(QVM_KEY_ENCODING_MODE, QVM_DEFAULT_ENCODING_MODE);
    if (mode >= 0 && mode <= kHighestEncodingMode)
        rc = qv_set_encoding_switch_mode(static_cast<uint32_t>(mode));
    else
        KV_TRACE(TRACE_NETCONN, "stored encoding mode %d left out: the engine refuses it", mode);
    if (rc == 0)
        rc = qv_set_max_tasks(cfg_int_or(QVM_KEY_MAX_RUNNING_TASKS, QVM_DEFAULT_MAX_RUNNING, true));
    if (rc == 0)
        rc = qv_set_limit_speed(cfg_int_or(QVM_KEY_DOWNLOAD_LIMIT, QVM_DEFAULT_LIMIT, true),
                                    cfg_int_or(QVM_KEY_UPLOAD_LIMIT, QVM_DEFAULT_LIMIT, true));
    if (rc == 0)
        rc = qv_set_max_task_connection(cfg_int_or(QVM_KEY_MAX_TASK_CONNECTION, QVM_DEFAULT_MAX_TASK_CONNECTION));
    return rc;
}

int32_t mgr_engine_apply_setting(uint32_t setting, int32_t value)
{
    // The piece size reaches every later engine start too: the engine's store starts afresh.
    if (setting == MGR_SETTING_PIECE_SIZE)
        (void)settings_preset_int(kEngineCmwapRange, value / kPieceUnitKb);
    if (!g_engine.running)
        return 0;
    switch (setting) {
    case MGR_SETTING_ENCODING_MODE:
        if (value < 0 || value > kHighestEncodingMode)
            return BT_ERR_INVALID_ENCODING_MODE;
        return qv_set_encoding_switch_mode(static_cast<uint32_t>(value));
    case MGR_SETTING_MAX_RUNNING_TASKS:
        return qv_set_max_tasks(value);
    case MGR_SETTING_DOWNLOAD_LIMIT:
        return qv_set_limit_speed(value, cfg_int_or(QVM_KEY_UPLOAD_LIMIT, QVM_DEFAULT_LIMIT, true));
    case MGR_SETTING_PIECE_SIZE:
        return settings_set_int(kEngineCmwapRange, value / kPieceUnitKb);
    default:
        return INVALID_ARGUMENT;
    }
}

bool mgr_engine_running()
{
    return g_engine.running != 0;
}

int32_t mgr_engine_stop_tasks()
{
    int32_t rc = mgr_tasks()->stop_all();
    if (rc == 0)
        rc = mgr_play()->stop_all();
    if (rc != 0)
        KV_TRACE(TRACE_NETCONN, "tasks not stopped: %s (%d)", status_name(rc), rc);
    return rc;
}

void mgr_engine_stop_for_connection()
{
    if (g_engine.running && mgr_engine_stop_tasks() == 0) {
        (void)mgr_engine_stop();
        g_engine.start_pending = 1;
    }
}

void mgr_engine_set_start_pending()
{
    g_engine.start_pending = 1;
}

bool mgr_engine_start_pending()
{
    return g_engine.start_pending != 0;
}

// ---- Adapters --------------------------------------------------------------------------------------

namespace {

// 0 when the engine runs (started now when it did not); the start's error; DCONN_NOT_CONNECTED
// when it waits for the connection.
int32_t engine_ready()
{
    if (mgr_engine_running())
        return 0;
    int32_t rc = mgr_engine_start();
    if (rc != 0)
        return rc;
    return mgr_engine_running() ? 0 : DCONN_NOT_CONNECTED;
}

// Calls the engine once it is ready.
template <typename Call>
int32_t with_engine(Call&& call)
{
    int32_t rc = engine_ready();
    return rc != 0 ? rc : call();
}

}  // namespace

int32_t mgr_engine_create_url_task(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                   const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                   const char* name, uint32_t name_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_url_task(url, url_length, referer, referer_length, cookie, cookie_length, path, path_length,
                                  name, name_length, task_id);
    });
}

int32_t mgr_engine_resume_url_task(const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                                   const char* cookie, uint32_t cookie_length, const char* path, uint32_t path_length,
                                   const char* name, uint32_t name_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_resume_url_task(url, url_length, referer, referer_length, cookie, cookie_length, path, path_length,
                                  name, name_length, task_id);
    });
}

int32_t mgr_engine_create_cid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high, const char* name,
                                   uint32_t name_length, const char* path, uint32_t path_length, uint32_t* task_id)
{
    return with_engine(
        [&] { return qv_create_cid_task(cid, size_low, size_high, name, name_length, path, path_length, task_id); });
}

int32_t mgr_engine_resume_cid_task(const uint8_t* cid, const char* name, uint32_t name_length, const char* path,
                                   uint32_t path_length, uint32_t* task_id)
{
    return with_engine([&] { return qv_resume_cid_task(cid, name, name_length, path, path_length, task_id); });
}

int32_t mgr_engine_create_cid_gcid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                        const uint8_t* gcid, const char* name, uint32_t name_length,
                                        const char* path, uint32_t path_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_cid_gcid_task(cid, size_low, size_high, gcid, name, name_length, path, path_length, task_id);
    });
}

int32_t mgr_engine_create_bt_task(const char* seed, uint32_t seed_length, const char* path, uint32_t path_length,
                                  const uint32_t* indices, uint32_t count, uint32_t encoding, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_bt_task(seed, seed_length, path, path_length, indices, count, encoding, task_id);
    });
}

int32_t mgr_engine_create_emule_task(const char* link, uint32_t link_length, const char* path, uint32_t path_length,
                                     const char* name, uint32_t name_length, uint32_t* task_id)
{
    return with_engine([&] {
        return qv_create_emule_task(link, link_length, path, path_length, name, name_length, task_id);
    });
}

const TaskEngineOps kTaskEngineManaged = {
    mgr_engine_create_url_task,       // create_url: the engine started first
    mgr_engine_resume_url_task,       // resume_url: the engine started first
    mgr_engine_create_cid_task,       // create_cid: the engine started first
    mgr_engine_resume_cid_task,       // resume_cid: the engine started first
    mgr_engine_create_cid_gcid_task,  // create_cid_gcid: the engine started first
    mgr_engine_create_bt_task,        // create_bt: the engine started first
    mgr_engine_create_emule_task,     // create_emule: the engine started first
    qv_start_task,                    // start
    qv_stop_task,                     // stop
    qv_delete_task,                   // remove
    qv_get_task_file_name,            // file_name
    qv_get_task_cid,                  // cid
    qv_add_server_resource,           // add_server_resource
    qv_get_bt_sub_file_info,          // bt_sub_file
    qv_check_vod_support,             // vod_support
    qv_remove_task_files,             // remove_files
};
