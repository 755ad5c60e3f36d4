// Connection and engine control: keeps the data connection (manager/net/data_connection.h) and the
// engine in step, and runs the manager's 1000 ms pass.
//
// The engine is never started by the user interface. The manager starts it lazily, the first time
// something needs it (an engine adapter, mgr_engine.h, or the HTTP service) while the data
// connection is up; without a connection it starts an attempt, marks the start pending and starts
// the engine from the pass that sees the connection come up. After every start it applies the
// stored settings to the engine (encoding mode, running-task limit, speed limits, per-task
// connection limit, in that order). It stops the engine when the connection changes, recovers it
// after a critical error, and stops it last when the manager stops.
//
// Connection state (the manager's view): 0 idle -> 1 connecting -> 2 connected, 3 when the
// connection layer cancelled it, 0 on any other failure or when it is dropped. Start pending is
// set whenever the engine stops because of the connection, and consumed by the pass that sees
// the connection come up.
//
// The 1000 ms pass, in order: the wall clock is noted; while connecting, the connection is polled
// (its callback may bring the network event); a critical error of the running engine is handled
// (DCONN_CANCELLED: dropped, waiting tasks paused; DCONN_NOT_CONNECTED: dropped and connected
// again unless an attempt was under way; any other: recovered, below); a network event restarts a
// pending engine on a connection that came up and is reported to the user interface's network
// callback; then the task manager's scheduling pass and the task tree's periodic work.
//
// Recovery after a critical error: the running and play-while-downloading tasks are stopped (the
// first failure ends it), the engine is stopped; for 1728 (the operator's gateway keeps refusing)
// the connection is made again to the stored access point and the engine restarts when it is up;
// any other code restarts the engine at once. Two restarts less than 1000 ms apart: the second
// answers QV_RESTART_CRASH and leaves the engine stopped until the next connection event.
//
// The manager's start-up timer (first dispatch pass, mgr_start.cpp) runs qvm_on_start_up: a held
// connect request, then the task loading; the tree's load follows. qvm_connect_network arms the
// one-shot network watch; a connect request that finds the watch or the start-up timer armed is
// held (connect pending) and made by it.
//
// Everything runs on the manager thread.
#pragma once

#include "manager/net/data_connection.h"

#include <cstdint>

enum : int32_t {
    MGR_CONN_IDLE = 0,
    MGR_CONN_CONNECTING = 1,
    MGR_CONN_CONNECTED = 2,
    MGR_CONN_CANCELLED = 3,
};

// qvm.cfg keys of this platform's connection, read at the start and written only by a user:
// netconn.connection: "host" (the machine's own network, the default) or "simulated";
// netconn.net_type: a net type the host backend gives every connection ("0x10001"; 0: none);
// netconn.probe_url: the URL whose destination reaches the public Internet.
inline constexpr const char* MGR_KEY_CONNECTION = "netconn.connection";
inline constexpr const char* MGR_KEY_NET_TYPE = "netconn.net_type";
inline constexpr const char* MGR_KEY_PROBE_URL = "netconn.probe_url";

// ---- Start steps (mgr_start.cpp) ---------------------------------------------------------------
// After qvm.cfg: the control's state cleared, the connection module started on the configured
// connection manager, the control's call table plugged in.
[[nodiscard]] int32_t mgr_control_start();
// After every service has closed: the watch timer cancelled, the engine stopped, the connection
// dropped, the table unplugged.
void mgr_control_stop();
// The start-up timer's work, before the tree's load: a connect request held since the start is
// made, then the task-loading thread starts.
void qvm_on_start_up();

// ---- Connection ----------------------------------------------------------------------------------
// 1 when the connection state is connected. Otherwise, with connect set and no attempt under
// way, starts one to system.ui_iap_id (connecting when it started); 0.
int32_t qvm_ensure_network(int32_t connect);
// The task record's network check: connected, else an attempt is started.
bool qvm_network_ready();
// The connection layer's callback (inside the pass's poll).
void qvm_on_network_event(int32_t iap_id, int32_t status, uint32_t net_type);
// Connects to another access point: pending HTTP requests end; a running engine's tasks stop and
// then the engine (start pending); the connection is dropped; the attempt's error, else 0 and
// connecting.
int32_t qvm_connect_iap(int32_t iap_id, DconnCallback callback);
// Drops the connection: pending HTTP requests end; a running engine's tasks stop and then the
// engine, after which waiting tasks are paused (pause_waiting) or start pending is set; idle.
int32_t qvm_drop_network(int32_t pause_waiting);

// ---- Engine ----------------------------------------------------------------------------------------
// Starts the engine, or (not connected) starts an attempt and marks the start pending: 0 then.
// The engine's start error; INVALID_SYSTEM_PATH without a system folder; the play-while-
// downloading check's error; the settings' error (the engine stays up, not marked running, and
// the next start restarts it).
int32_t qvm_start_engine();
// QV_RESTART_CRASH within 1000 ms of the previous restart; else after 50 ms qvm_start_engine and,
// when it started, the tasks that ran start again.
int32_t qvm_restart_engine();
// Stops an engine that was started (also one whose settings failed); not running afterwards.
int32_t qvm_stop_engine();
// The engine settings in the order encoding mode, running-task limit, speed limits, per-task
// connection limit; the first error.
int32_t qvm_apply_engine_settings();
bool qvm_is_engine_running();

// ---- Pass and recovery ---------------------------------------------------------------------------
// The 1000 ms pass up to the task manager's scheduling (the tree's periodic work follows it).
void qvm_watchdog_tick();
// Recovery after the critical error code (see above); the first error met.
int32_t qvm_recover_engine(int32_t code);
// qvm_uninit's shut-down (after the core cancelled its timers): the watch timer cancelled, the
// tree and the task manager shut down, pending HTTP requests ended.
int32_t qvm_handle_shutdown();

// What the control holds (tests and the driver).
struct MgrControlView {
    int32_t connection_state;  // MGR_CONN_*
    int32_t engine_running;
    int32_t start_pending;
    int32_t network_event;
    int32_t connect_pending;
    int32_t last_critical;     // the critical error last recovered from, 0 none
};
MgrControlView mgr_control_view();
