#include "manager/mgr_control.h"

#include "base/device/date_time.h"
#include "base/device/device_info.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/text/string.h"
#include "base/thread/thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_api.h"
#include "engine/net/http/http_pipe.h"
#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_cfg.h"
#include "manager/tree/task_tree.h"
#include "platform/host_conn_manager.h"
#include "platform/sim_conn_manager.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kRestartGapMs = 1000;
constexpr uint32_t kRestartPauseMs = 50;
constexpr int32_t kHighestEncodingMode = 5;
// Engine settings' units: the piece size is in KB, the gateway's range setting in 16 KB units.
constexpr int32_t kPieceUnitKb = 16;

constexpr const char* kIapId = "system.iap_id";
constexpr const char* kUiIapId = "system.ui_iap_id";
constexpr const char* kEncodingMode = "system.encoding_mode";
constexpr const char* kMaxRunningTasks = "system.max_running_tasks";
constexpr const char* kDownloadLimit = "system.download_limit_speed";
constexpr const char* kUploadLimit = "system.upload_limit_speed";
constexpr const char* kMaxTaskConnection = "system.max_task_connection";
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
constexpr const char* kSimulated = "simulated";
constexpr const char* kDefaultProbeUrl = "http://www.example.com/";

struct Control {
    int32_t engine_running;
    bool engine_up;        // qv_init succeeded and no qv_uninit since (running or not)
    int32_t start_pending;
    int32_t connection_state;
    int32_t network_event;
    int32_t connect_pending;
    bool restarted;        // a restart is recorded in last_restart
    uint32_t last_restart;
    uint32_t watch_timer;     // the network watch, 0 when not armed
    bool start_up_armed;      // the manager's start-up timer has not fired yet
    uint32_t pass_time;       // seconds since 1970 at the last pass
    int32_t last_critical;
};

Control g_ctl;

// ---- Settings ----------------------------------------------------------------------------------

// An integer key; default_value when it cannot be read. With zero_is_default a stored 0 reads as
// the default, as the calls that read the key answer it.
int32_t read_int(const char* key, int32_t default_value, bool zero_is_default = false)
{
    int32_t value = default_value;
    if (cfg_get_int(key, &value) != 0)
        return default_value;
    return zero_is_default && value == 0 ? default_value : value;
}

void read_connection_config(DconnConfig* config)
{
    char text[SETTINGS_TEXT_SIZE] = "host";
    (void)cfg_find_str(MGR_KEY_CONNECTION, text);
    config->service = string_icmp(text, kSimulated) == 0 ? &kSimConnManager : &kHostConnManager;
    char type[SETTINGS_TEXT_SIZE] = "0";
    (void)cfg_find_str(MGR_KEY_NET_TYPE, type);
    config->forced_net_type = static_cast<uint32_t>(std::strtoul(type, nullptr, 0));
    static_assert(DCONN_URL_SIZE == SETTINGS_TEXT_SIZE, "a probe URL is a settings value");
    std::memcpy(config->probe_url, kDefaultProbeUrl, std::strlen(kDefaultProbeUrl) + 1);
    (void)cfg_find_str(MGR_KEY_PROBE_URL, config->probe_url);
}

// ---- Work the services do for the control ----------------------------------------------------------

// Stops the running and the play-while-downloading tasks; the first failure.
int32_t stop_tasks()
{
    int32_t rc = mgr_tasks()->stop_all();
    if (rc == 0)
        rc = mgr_play()->stop_all();
    if (rc != 0)
        KV_TRACE(TRACE_NETCONN, "tasks not stopped: %s (%d)", status_name(rc), rc);
    return rc;
}

// The connection is about to change: a running engine's tasks stop, then the engine.
void stop_engine_for_connection()
{
    if (g_ctl.engine_running && stop_tasks() == 0) {
        (void)qvm_stop_engine();
        g_ctl.start_pending = 1;
    }
}

// ---- Timers --------------------------------------------------------------------------------------

bool timer_delivery(int32_t status, uint32_t id, uint32_t armed)
{
    // Cancelled deliveries (-2) and ids of earlier timers are ignored.
    return status == -1 && id == armed;
}

// The network watch: the connect request held by qvm_connect_network.
int32_t on_watch_timer(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    if (!timer_delivery(status, id, g_ctl.watch_timer))
        return 0;
    g_ctl.watch_timer = 0;
    g_ctl.connect_pending = 0;
    if (dconn_get_state() == DCONN_IDLE)
        (void)qvm_connect_iap(read_int(kUiIapId, -1), qvm_on_network_event);
    return 0;
}

// Arms the watch timer for the next dispatch pass; MSG_ALREADY_EXIST while it or the start-up
// timer is armed.
int32_t arm_watch()
{
    if (g_ctl.watch_timer != 0 || g_ctl.start_up_armed)
        return MSG_ALREADY_EXIST;
    return mgr_timer_start(on_watch_timer, 1, 0, 0, 0, &g_ctl.watch_timer);
}

// ---- The control's call table ----------------------------------------------------------------------

int32_t handle_connect_network(int32_t iap_id)
{
    if (dconn_get_state() != DCONN_IDLE)
        return -1;
    int32_t rc = cfg_set_int(kIapId, iap_id);
    if (rc == 0)
        rc = cfg_set_int(kUiIapId, iap_id);
    if (rc != 0)
        return rc;
    rc = arm_watch();
    if (rc == MSG_ALREADY_EXIST) {
        // The start-up timer or an earlier watch makes the connection.
        g_ctl.connect_pending = 1;
        return 0;
    }
    return rc;
}

int32_t handle_disconnect_network()
{
    return qvm_drop_network(0);
}

int32_t handle_network_state()
{
    return dconn_get_state();
}

int32_t apply_setting(uint32_t setting, int32_t value)
{
    // The piece size reaches every later engine start too: the engine's store starts afresh.
    if (setting == MGR_SETTING_PIECE_SIZE)
        (void)settings_preset_int(kEngineCmwapRange, value / kPieceUnitKb);
    if (!g_ctl.engine_running)
        return 0;
    switch (setting) {
    case MGR_SETTING_ENCODING_MODE:
        if (value < 0 || value > kHighestEncodingMode)
            return BT_ERR_INVALID_ENCODING_MODE;
        return qv_set_encoding_switch_mode(static_cast<uint32_t>(value));
    case MGR_SETTING_MAX_RUNNING_TASKS:
        return qv_set_max_tasks(value);
    case MGR_SETTING_DOWNLOAD_LIMIT:
        return qv_set_limit_speed(value, read_int(kUploadLimit, -1, true));
    case MGR_SETTING_PIECE_SIZE:
        return settings_set_int(kEngineCmwapRange, value / kPieceUnitKb);
    default:
        return INVALID_ARGUMENT;
    }
}

// Caller's thread.
int32_t live_net_type(uint32_t* net_type)
{
    uint32_t type = netconn_get_net_type();
    if (type == NETCONN_TYPE_NONE)
        return QVM_NOT_STARTED;
    *net_type = type;
    return 0;
}

const MgrControlOps kControlOps = {
    handle_connect_network,     // connect: -1 unless idle; the watch timer makes the connection
    handle_disconnect_network,  // disconnect
    handle_network_state,       // network_state: the connection layer's
    apply_setting,              // apply_setting: to a running engine
    live_net_type,              // live_net_type: known while connected
    qvm_handle_shutdown,        // shutdown
};

}  // namespace

// ---- Start steps -------------------------------------------------------------------------------------

int32_t mgr_control_start()
{
    g_ctl = Control{};
    g_ctl.start_up_armed = true;
    DconnConfig config{};
    read_connection_config(&config);
    dconn_start(&config);
    mgr_plug_control(&kControlOps);
    return 0;
}

void mgr_control_stop()
{
    mgr_timer_disarm(&g_ctl.watch_timer);
    mgr_plug_control(nullptr);
    (void)qvm_stop_engine();
    dconn_stop();
    g_ctl.connection_state = MGR_CONN_IDLE;
}

void qvm_on_start_up()
{
    g_ctl.start_up_armed = false;
    if (g_ctl.connect_pending) {
        g_ctl.connect_pending = 0;
        if (dconn_get_state() == DCONN_IDLE)
            (void)qvm_connect_iap(read_int(kUiIapId, -1), qvm_on_network_event);
    }
    int32_t rc = mgr_tasks()->start_loading();
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "task loading not started: %s (%d)", status_name(rc), rc);
}

// ---- Connection ------------------------------------------------------------------------------------

int32_t qvm_ensure_network(int32_t connect)
{
    if (g_ctl.connection_state == MGR_CONN_CONNECTED)
        return 1;
    if (connect && g_ctl.connection_state != MGR_CONN_CONNECTING &&
        dconn_connect(read_int(kUiIapId, -1), qvm_on_network_event) == 0)
        g_ctl.connection_state = MGR_CONN_CONNECTING;
    return 0;
}

bool qvm_network_ready()
{
    return qvm_ensure_network(1) == 1;
}

void qvm_on_network_event(int32_t iap_id, int32_t status, uint32_t)
{
    g_ctl.network_event = 1;
    if (status == 0) {
        g_ctl.connection_state = MGR_CONN_CONNECTED;
        int32_t rc = cfg_set_int(kIapId, iap_id);
        if (rc != 0)
            KV_TRACE(TRACE_NETCONN, "access point %d not stored: %s (%d)", iap_id, status_name(rc), rc);
    } else {
        g_ctl.connection_state = status == DCONN_CANCELLED ? MGR_CONN_CANCELLED : MGR_CONN_IDLE;
    }
}

int32_t qvm_connect_iap(int32_t iap_id, DconnCallback callback)
{
    mgr_http()->end_all();
    stop_engine_for_connection();
    if (dconn_get_state() != DCONN_IDLE)
        dconn_disconnect();
    g_ctl.network_event = 0;
    int32_t rc = dconn_connect(iap_id, callback);
    if (rc != 0) {
        g_ctl.connection_state = MGR_CONN_IDLE;
        return rc;
    }
    g_ctl.connection_state = MGR_CONN_CONNECTING;
    return 0;
}

int32_t qvm_drop_network(int32_t pause_waiting)
{
    mgr_http()->end_all();
    if (g_ctl.engine_running) {
        if (stop_tasks() == 0)
            (void)qvm_stop_engine();
        if (pause_waiting)
            mgr_tasks()->pause_waiting();
        else
            g_ctl.start_pending = 1;
    }
    dconn_disconnect();
    g_ctl.network_event = 0;
    g_ctl.connection_state = MGR_CONN_IDLE;
    return 0;
}

// ---- Engine ------------------------------------------------------------------------------------------

namespace {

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

int32_t qvm_start_engine()
{
    g_ctl.start_pending = 0;
    if (qvm_ensure_network(1) == 0) {
        // The engine starts from the pass that sees the connection come up.
        g_ctl.start_pending = 1;
        return 0;
    }
    forward_statistics_settings();
    int32_t rc = qv_init(nullptr);
    if (rc == ALREADY_QV_INIT) {
        // Up from an earlier start: made again, and running only once its settings are in.
        g_ctl.engine_running = 0;
        (void)qv_uninit();
        rc = qv_init(nullptr);
    }
    if (rc != 0) {
        g_ctl.engine_up = false;
        KV_TRACE(TRACE_NETCONN, "engine not started: %s (%d)", status_name(rc), rc);
        return rc;
    }
    g_ctl.engine_up = true;
    if (mgr_system_folder()[0] == '\0') {
        (void)qvm_stop_engine();
        return INVALID_SYSTEM_PATH;
    }
    rc = qv_check_vod_support();
    if (rc != 0 && rc != NOT_IMPLEMENT) {
        (void)qvm_stop_engine();
        return rc;
    }
    rc = qvm_apply_engine_settings();
    if (rc != 0) {
        KV_TRACE(TRACE_NETCONN, "engine settings refused: %s (%d)", status_name(rc), rc);
        return rc;
    }
    g_ctl.engine_running = 1;
    KV_TRACE(TRACE_NETCONN, "engine started");
    return 0;
}

int32_t qvm_restart_engine()
{
    uint32_t now = 0;
    (void)vz_get_tick_count(&now);
    if (g_ctl.restarted) {
        auto gap = static_cast<int32_t>(now - g_ctl.last_restart);
        if (gap <= 0 || gap < static_cast<int32_t>(kRestartGapMs)) {
            KV_TRACE(TRACE_NETCONN, "engine restart refused %d ms after the last one", gap);
            return QV_RESTART_CRASH;
        }
    }
    g_ctl.restarted = true;
    g_ctl.last_restart = now;
    vz_sleep(kRestartPauseMs);
    int32_t rc = qvm_start_engine();
    if (rc == 0 && g_ctl.engine_running) {
        rc = mgr_tasks()->resume();
        if (rc != 0)
            KV_TRACE(TRACE_NETCONN, "tasks not resumed: %s (%d)", status_name(rc), rc);
    }
    return rc;
}

int32_t qvm_stop_engine()
{
    int32_t rc = 0;
    if (g_ctl.engine_up) {
        rc = qv_uninit();
        g_ctl.engine_up = false;
        KV_TRACE(TRACE_NETCONN, "engine stopped: %s (%d)", status_name(rc), rc);
    }
    g_ctl.engine_running = 0;
    return rc;
}

int32_t qvm_apply_engine_settings()
{
    // qvm_set_encoding_mode stores any mode (the seed reader ignores those above 5); one the
    // engine refuses is left out here, or no engine start would ever succeed.
    int32_t rc = 0;
    int32_t mode = read_int(kEncodingMode, 2);
    if (mode >= 0 && mode <= kHighestEncodingMode)
        rc = qv_set_encoding_switch_mode(static_cast<uint32_t>(mode));
    else
        KV_TRACE(TRACE_NETCONN, "stored encoding mode %d left out: the engine refuses it", mode);
    if (rc == 0)
        rc = qv_set_max_tasks(read_int(kMaxRunningTasks, 3, true));
    if (rc == 0)
        rc = qv_set_limit_speed(read_int(kDownloadLimit, -1, true), read_int(kUploadLimit, -1, true));
    if (rc == 0)
        rc = qv_set_max_task_connection(read_int(kMaxTaskConnection, 20));
    return rc;
}

bool qvm_is_engine_running()
{
    return g_ctl.engine_running != 0;
}

// ---- Pass and recovery -------------------------------------------------------------------------------

void qvm_watchdog_tick()
{
    (void)vz_get_time(&g_ctl.pass_time);
    if (g_ctl.connection_state == MGR_CONN_CONNECTING)
        dconn_poll();
    if (g_ctl.engine_running) {
        int32_t critical = qv_get_critical_error();
        if (critical != 0)
            KV_TRACE(TRACE_NETCONN, "engine reports critical error %s (%d)", status_name(critical), critical);
        if (critical == DCONN_CANCELLED) {
            (void)qvm_drop_network(1);
        } else if (critical == DCONN_NOT_CONNECTED) {
            bool attempt = g_ctl.connection_state == MGR_CONN_CONNECTING;
            (void)qvm_drop_network(0);
            if (!attempt)
                (void)qvm_connect_iap(-1, qvm_on_network_event);
        } else if (critical != 0) {
            (void)qvm_recover_engine(critical);
        }
    }
    if (g_ctl.network_event) {
        g_ctl.network_event = 0;
        bool up = g_ctl.connection_state == MGR_CONN_CONNECTED;
        if (up && g_ctl.start_pending)
            (void)qvm_restart_engine();
        if (QvmNetworkCallback callback = mgr_network_callback()) {
            int32_t iap_id = read_int(kUiIapId, -1);
            if (up)
                callback(iap_id, 0, netconn_get_net_type());
            else
                callback(iap_id, -1, 0);
        }
    }
    mgr_tasks()->schedule();
}

int32_t qvm_recover_engine(int32_t code)
{
    g_ctl.last_critical = code;
    int32_t rc = stop_tasks();
    if (rc != 0)
        return rc;
    (void)qvm_stop_engine();
    if (code == HTTP_CRITICAL_GATEWAY_403) {
        bool attempt = g_ctl.connection_state == MGR_CONN_CONNECTING;
        (void)qvm_drop_network(0);
        if (attempt)
            return 0;
        rc = qvm_connect_iap(read_int(kIapId, -1), qvm_on_network_event);
        g_ctl.start_pending = 1;
        return rc;
    }
    return qvm_restart_engine();
}

int32_t qvm_handle_shutdown()
{
    mgr_timer_disarm(&g_ctl.watch_timer);
    int32_t rc = qvm_tree_shutdown();
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "task tree shut-down: %s (%d)", status_name(rc), rc);
    int32_t tasks = mgr_tasks()->shutdown();
    if (tasks != 0)
        KV_TRACE(TRACE_MANAGER, "task manager shut-down: %s (%d)", status_name(tasks), tasks);
    mgr_http()->end_all();
    return rc != 0 ? rc : tasks;
}

MgrControlView mgr_control_view()
{
    return MgrControlView{g_ctl.connection_state, g_ctl.engine_running, g_ctl.start_pending,
                          g_ctl.network_event,    g_ctl.connect_pending, g_ctl.last_critical};
}
