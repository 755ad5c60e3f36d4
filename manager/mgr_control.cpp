/*
 * Keeps the engine's life cycle in step with the network connection, on one thread and without
 * locks. mgr_control_start plugs in a call table through which other modules reach this code, and
 * mgr_control_tick then drives everything else. Each pass polls the connection, turns a critical
 * engine error into a drop or a recovery, and only then takes the network event. A restart that
 * has to wait for the connection is left as the engine's start-pending flag, which a later pass
 * picks up.
 */
#include "manager/mgr_control.h"

#include "base/device/date_time.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "engine/net/http/http_pipe.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_network.h"
#include "manager/mgr_services.h"
#include "manager/net/dconn_status.h"
#include "manager/tree/task_tree.h"

namespace {

struct Control {
    uint32_t pass_time;       // seconds since 1970 at the last pass
    // Set by mgr_control_recover alone, so the two connection errors that handle_critical meets
    // itself leave it unchanged.
    int32_t last_critical;
};

Control g_ctl;

// ---- The control's call table ----------------------------------------------------------------------

int32_t handle_disconnect_network()
{
    return mgr_network_drop(0);
}

const MgrControlOps kControlOps = {
    mgr_network_request,        // connect: -1 unless idle; the watch timer makes the connection
    handle_disconnect_network,  // disconnect
    mgr_network_layer_state,    // network_state: the connection layer's
    mgr_engine_apply_setting,   // apply_setting: to a running engine
    mgr_network_live_type,      // live_net_type: known while connected
    mgr_control_shutdown,       // shutdown
};

// A critical error the running engine reports: the connection's own are met by dropping it,
// any other by recovering the engine.
void handle_critical(int32_t critical)
{
    KV_TRACE(TRACE_NETCONN, "engine reports critical error %s (%d)", status_name(critical), critical);
    if (critical == DCONN_CANCELLED) {
        (void)mgr_network_drop(1);
    } else if (critical == DCONN_NOT_CONNECTED) {
        // Read before the drop, so that it tells the state in which the error found the
        // connection.
        bool attempt = mgr_network_connecting();
        (void)mgr_network_drop(0);
        if (!attempt)
            (void)mgr_network_connect(-1, mgr_network_on_event);
    } else {
        (void)mgr_control_recover(critical);
    }
}

}  // namespace

// ---- Start steps -------------------------------------------------------------------------------------

int32_t mgr_control_start()
{
    g_ctl = Control{};
    mgr_engine_clear();
    mgr_network_start();
    // Plugged in last, so that a call through the table finds the engine and network state already
    // set up.
    mgr_plug_control(&kControlOps);
    return 0;
}

void mgr_control_stop()
{
    // Unplugged first, so that no call through the table reaches an engine or connection being
    // stopped.
    mgr_plug_control(nullptr);
    (void)mgr_engine_stop();
    mgr_network_stop();
}

void mgr_control_on_start_up()
{
    mgr_network_on_start_up();
    int32_t rc = mgr_tasks()->start_loading();
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "task loading not started: %s (%d)", status_name(rc), rc);
}

// ---- Pass and recovery -------------------------------------------------------------------------------

void mgr_control_tick()
{
    (void)vz_get_time(&g_ctl.pass_time);
    mgr_network_poll();
    if (mgr_engine_running()) {
        int32_t critical = qv_get_critical_error();
        if (critical != 0)
            handle_critical(critical);
    }
    // Taken after the poll and the error handling, so an event that either of them raises is dealt
    // with in this same pass.
    if (mgr_network_take_event()) {
        bool up = mgr_network_connected();
        if (up && mgr_engine_start_pending())
            (void)mgr_engine_restart();
        mgr_network_report(up);
    }
    mgr_tasks()->schedule();
}

int32_t mgr_control_recover(int32_t code)
{
    g_ctl.last_critical = code;
    // A failure here returns with the engine not stopped; the code is already noted in
    // last_critical.
    int32_t rc = mgr_engine_stop_tasks();
    if (rc != 0)
        return rc;
    (void)mgr_engine_stop();
    if (code == HTTP_CRITICAL_GATEWAY_403) {
        bool attempt = mgr_network_connecting();
        (void)mgr_network_drop(0);
        if (attempt)
            return 0;
        rc = mgr_network_reconnect();
        // Set whatever the reconnect returned: the restart then waits for a network event that
        // finds the connection up.
        mgr_engine_set_start_pending();
        return rc;
    }
    return mgr_engine_restart();
}

int32_t mgr_control_shutdown()
{
    mgr_network_shutdown();
    int32_t rc = task_tree_shutdown();
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "task tree shut-down: %s (%d)", status_name(rc), rc);
    int32_t tasks = mgr_tasks()->shutdown();
    if (tasks != 0)
        KV_TRACE(TRACE_MANAGER, "task manager shut-down: %s (%d)", status_name(tasks), tasks);
    mgr_http()->end_all();
    // The task manager and HTTP steps run even when the tree fails, and the tree's error wins:
    // tree 0 and tasks 102403 give 102403, tree 102436 and tasks 102403 give 102436.
    return rc != 0 ? rc : tasks;
}

MgrControlView mgr_control_view()
{
    MgrNetworkView network = mgr_network_view();
    return MgrControlView{network.connection_state, mgr_engine_running() ? 1 : 0,
                          mgr_engine_start_pending() ? 1 : 0, network.network_event,
                          network.connect_pending, g_ctl.last_critical};
}
