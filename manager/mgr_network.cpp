/*
 * Keeps one connection state for the manager and turns connect, reconnect and drop calls into
 * calls on the connection layer, in an order that lets the HTTP requests and the engine finish
 * with the old connection first. An attempt is only begun here; its outcome comes later, through
 * mgr_network_on_event while mgr_network_poll drives the layer, and waits as a flag until
 * mgr_network_take_event collects it. A user's request takes a longer way: the access point is
 * stored, then a timer reads it back and connects. mgr_network_start must come first, as it resets
 * the shared g_net and starts the layer.
 */
#include "manager/mgr_network.h"

#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_keys.h"
#include "platform/host_conn_manager.h"
#include "platform/sim_conn_manager.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kIapId = "system.iap_id";
constexpr const char* kSimulated = "simulated";
constexpr const char* kDefaultProbeUrl = "http://www.example.com/";

struct Network {
    int32_t connection_state;
    // A flag, not a count: two outcomes before the next mgr_network_take_event are seen as one, so
    // the current state has to be read from connection_state.
    int32_t network_event;
    int32_t connect_pending;
    uint32_t watch_timer;     // the network watch, 0 when not armed
    bool start_up_armed;      // the manager's start-up timer has not fired yet
};

Network g_net;

// A stored access point; -1 when it cannot be read.
int32_t stored_iap(const char* key)
{
    return cfg_int_or(key, QVM_DEFAULT_IAP_ID);
}

void read_connection_config(DconnConfig* config)
{
    char text[SETTINGS_TEXT_SIZE] = "host";
    (void)cfg_find_str(MGR_NETWORK_KEY_CONNECTION, text);
    // Any value other than "simulated" selects the host manager, a misspelt one included.
    config->service = string_icmp(text, kSimulated) == 0 ? &kSimConnManager : &kHostConnManager;
    char type[SETTINGS_TEXT_SIZE] = "0";
    (void)cfg_find_str(MGR_NETWORK_KEY_NET_TYPE, type);
    // Base 0 takes the prefix into account: "0x10001" gives 65537, "010" gives 8, and text without
    // a number gives 0, which forces no type.
    config->forced_net_type = static_cast<uint32_t>(std::strtoul(type, nullptr, 0));
    static_assert(DCONN_URL_SIZE == SETTINGS_TEXT_SIZE, "a probe URL is a settings value");
    std::memcpy(config->probe_url, kDefaultProbeUrl, std::strlen(kDefaultProbeUrl) + 1);
    (void)cfg_find_str(MGR_NETWORK_KEY_PROBE_URL, config->probe_url);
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
    if (!timer_delivery(status, id, g_net.watch_timer))
        return 0;
    // The timer fires once, so its id is cleared here; left set, it would make arm_watch answer
    // MSG_ALREADY_EXIST and later requests would wait for a timer that never comes.
    g_net.watch_timer = 0;
    g_net.connect_pending = 0;
    // The access point is read only now, so the latest request wins: requests for 3 and then 5
    // before the timer fires make one connection, to 5. An attempt begun meanwhile by
    // mgr_network_ensure is left alone.
    if (dconn_get_state() == DCONN_IDLE)
        (void)mgr_network_connect(stored_iap(QVM_KEY_UI_IAP_ID), mgr_network_on_event);
    return 0;
}

// Arms the watch timer for the next dispatch pass; MSG_ALREADY_EXIST while it or the start-up
// timer is armed.
int32_t arm_watch()
{
    if (g_net.watch_timer != 0 || g_net.start_up_armed)
        return MSG_ALREADY_EXIST;
    return mgr_timer_start(on_watch_timer, 1, 0, 0, 0, &g_net.watch_timer);
}

}  // namespace

// ---- Start and stop ----------------------------------------------------------------------------------

void mgr_network_start()
{
    g_net = Network{};
    // Set after the reset, which would erase it; until mgr_network_on_start_up clears it, requests
    // are held instead of arming the watch.
    g_net.start_up_armed = true;
    DconnConfig config{};
    read_connection_config(&config);
    dconn_start(&config);
}

void mgr_network_stop()
{
    // Disarmed before the layer stops, so that the watch cannot begin a connection on a stopped
    // layer.
    mgr_timer_disarm(&g_net.watch_timer);
    dconn_stop();
    g_net.connection_state = MGR_NETWORK_IDLE;
}

void mgr_network_on_start_up()
{
    g_net.start_up_armed = false;
    if (g_net.connect_pending) {
        g_net.connect_pending = 0;
        if (dconn_get_state() == DCONN_IDLE)
            (void)mgr_network_connect(stored_iap(QVM_KEY_UI_IAP_ID), mgr_network_on_event);
    }
}

void mgr_network_shutdown()
{
    mgr_timer_disarm(&g_net.watch_timer);
}

// ---- Connection ------------------------------------------------------------------------------------

int32_t mgr_network_ensure(int32_t connect)
{
    if (g_net.connection_state == MGR_NETWORK_CONNECTED)
        return 1;
    // A refused attempt leaves the state as it was, so the next call tries again. The answer is 0
    // even when an attempt starts, which is what makes mgr_engine_start mark its start pending.
    if (connect && g_net.connection_state != MGR_NETWORK_CONNECTING &&
        dconn_connect(stored_iap(QVM_KEY_UI_IAP_ID), mgr_network_on_event) == 0)
        g_net.connection_state = MGR_NETWORK_CONNECTING;
    return 0;
}

bool mgr_network_ready()
{
    return mgr_network_ensure(1) == 1;
}

void mgr_network_on_event(int32_t iap_id, int32_t status, uint32_t)
{
    g_net.network_event = 1;
    if (status == 0) {
        g_net.connection_state = MGR_NETWORK_CONNECTED;
        // Failing to store the access point is only traced; the connection counts as up
        // regardless.
        int32_t rc = cfg_set_int(kIapId, iap_id);
        if (rc != 0)
            KV_TRACE(TRACE_NETCONN, "access point %d not stored: %s (%d)", iap_id, status_name(rc), rc);
    } else {
        g_net.connection_state = status == DCONN_CANCELLED ? MGR_NETWORK_CANCELLED : MGR_NETWORK_IDLE;
    }
}

int32_t mgr_network_connect(int32_t iap_id, DconnCallback callback)
{
    mgr_http()->end_all();
    // The engine's tasks stop while the old connection still exists, hence before the disconnect
    // below.
    mgr_engine_stop_for_connection();
    if (dconn_get_state() != DCONN_IDLE)
        dconn_disconnect();
    // Cleared after the disconnect, so that an event left from the old connection is not taken for
    // the new attempt's outcome.
    g_net.network_event = 0;
    int32_t rc = dconn_connect(iap_id, callback);
    if (rc != 0) {
        g_net.connection_state = MGR_NETWORK_IDLE;
        return rc;
    }
    g_net.connection_state = MGR_NETWORK_CONNECTING;
    return 0;
}

int32_t mgr_network_reconnect()
{
    // Reads system.iap_id, not the user interface's key; besides a successful connection,
    // mgr_network_request writes it too.
    return mgr_network_connect(stored_iap(kIapId), mgr_network_on_event);
}

int32_t mgr_network_drop(int32_t pause_waiting)
{
    mgr_http()->end_all();
    if (mgr_engine_running()) {
        if (mgr_engine_stop_tasks() == 0)
            (void)mgr_engine_stop();
        // With pause_waiting set, this call does not mark the engine's start pending; otherwise
        // the engine starts again when a connection comes up. Neither happens if the engine was
        // not running.
        if (pause_waiting)
            mgr_tasks()->pause_waiting();
        else
            mgr_engine_set_start_pending();
    }
    dconn_disconnect();
    g_net.network_event = 0;
    g_net.connection_state = MGR_NETWORK_IDLE;
    return 0;
}

// ---- The control's calls ---------------------------------------------------------------------------

int32_t mgr_network_request(int32_t iap_id)
{
    if (dconn_get_state() != DCONN_IDLE)
        return -1;
    // Both keys are needed: the timers connect to the user interface's one, mgr_network_reconnect
    // to the other. If either write fails no timer is armed, since it could connect to an older
    // access point.
    int32_t rc = cfg_set_int(kIapId, iap_id);
    if (rc == 0)
        rc = cfg_set_int(QVM_KEY_UI_IAP_ID, iap_id);
    if (rc != 0)
        return rc;
    rc = arm_watch();
    if (rc == MSG_ALREADY_EXIST) {
        // The start-up timer or an earlier watch makes the connection.
        g_net.connect_pending = 1;
        // Success means the request is held, not connected; the outcome arrives later as a network
        // event.
        return 0;
    }
    return rc;
}

int32_t mgr_network_layer_state()
{
    return dconn_get_state();
}

int32_t mgr_network_live_type(uint32_t* net_type)
{
    // Touches nothing in g_net, which is what allows calls from other threads; net_type is left
    // unwritten when there is no connection.
    uint32_t type = netconn_get_net_type();
    if (type == NETCONN_TYPE_NONE)
        return QVM_NOT_STARTED;
    *net_type = type;
    return 0;
}

// ---- The 1000 ms pass ------------------------------------------------------------------------------

void mgr_network_poll()
{
    // The callback moves the state out of connecting, which also ends the polling.
    if (g_net.connection_state == MGR_NETWORK_CONNECTING)
        dconn_poll();
}

bool mgr_network_take_event()
{
    if (!g_net.network_event)
        return false;
    g_net.network_event = 0;
    return true;
}

void mgr_network_report(bool up)
{
    if (QvmNetworkCallback callback = mgr_network_callback()) {
        // The access point reported is the one stored for the user interface, read at this moment,
        // not the id the connection layer passed to mgr_network_on_event.
        int32_t iap_id = stored_iap(QVM_KEY_UI_IAP_ID);
        if (up)
            callback(iap_id, 0, netconn_get_net_type());
        else
            callback(iap_id, -1, 0);
    }
}

bool mgr_network_connected()
{
    return g_net.connection_state == MGR_NETWORK_CONNECTED;
}

bool mgr_network_connecting()
{
    return g_net.connection_state == MGR_NETWORK_CONNECTING;
}

MgrNetworkView mgr_network_view()
{
    return MgrNetworkView{g_net.connection_state, g_net.network_event, g_net.connect_pending};
}
