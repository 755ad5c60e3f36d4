// The network connection as the manager keeps it: the data connection (manager/net/data_connection.h)
// to an access point, the requests to connect and to drop it, and the connection layer's callback.
//
// Connection state (the manager's view): 0 idle -> 1 connecting -> 2 connected, 3 when the
// connection layer cancelled it, 0 on any other failure or when it is dropped. A change of
// connection stops a running engine first (mgr_engine.h), which then waits for the connection
// (start pending); the 1000 ms pass (mgr_control.h) polls an attempt, takes the network event the
// callback left and reports it to the user interface's network callback.
//
// qvm_connect_network arms the one-shot network watch; a connect request that finds the watch or
// the manager's start-up timer armed is held (connect pending) and made by it.
//
// Everything runs on the manager thread, except where a call says otherwise.
#pragma once

#include "manager/net/data_connection.h"

#include <cstdint>

enum : int32_t {
    MGR_NETWORK_IDLE = 0,
    MGR_NETWORK_CONNECTING = 1,
    MGR_NETWORK_CONNECTED = 2,
    MGR_NETWORK_CANCELLED = 3,
};

// qvm.cfg keys of this platform's connection, read at the start and written only by a user:
// netconn.connection: "host" (the machine's own network, the default) or "simulated";
// netconn.net_type: a net type the host backend gives every connection ("0x10001"; 0: none);
// netconn.probe_url: the URL whose destination reaches the public Internet.
inline constexpr const char* MGR_NETWORK_KEY_CONNECTION = "netconn.connection";
inline constexpr const char* MGR_NETWORK_KEY_NET_TYPE = "netconn.net_type";
inline constexpr const char* MGR_NETWORK_KEY_PROBE_URL = "netconn.probe_url";

// ---- Start and stop (the control's start step, mgr_control.h) ---------------------------------
// The state cleared, the start-up timer counted as armed, the connection module started on the
// configured connection manager.
void mgr_network_start();
// The watch timer cancelled, the connection dropped and its module stopped; idle.
void mgr_network_stop();
// The start-up timer fired: a connect request held since the start is made.
void mgr_network_on_start_up();
// qvm_uninit's shut-down: the watch timer cancelled.
void mgr_network_shutdown();

// ---- Connection ----------------------------------------------------------------------------------
// 1 when the connection state is connected. Otherwise, with connect set and no attempt under
// way, starts one to system.ui_iap_id (connecting when it started); 0.
int32_t mgr_network_ensure(int32_t connect);
// The task record's network check: connected, else an attempt is started.
bool mgr_network_ready();
// The connection layer's callback (inside the pass's poll).
void mgr_network_on_event(int32_t iap_id, int32_t status, uint32_t net_type);
// Connects to another access point: pending HTTP requests end; a running engine's tasks stop and
// then the engine (start pending); the connection is dropped; the attempt's error, else 0 and
// connecting.
int32_t mgr_network_connect(int32_t iap_id, DconnCallback callback);
// Connects again to the access point last connected (system.iap_id); as mgr_network_connect.
int32_t mgr_network_reconnect();
// Drops the connection: pending HTTP requests end; a running engine's tasks stop and then the
// engine, after which waiting tasks are paused (pause_waiting) or start pending is set; idle.
int32_t mgr_network_drop(int32_t pause_waiting);

// ---- The control's calls ---------------------------------------------------------------------------
// qvm_connect_network: -1 unless the connection layer is idle; the access point stored as
// system.iap_id and system.ui_iap_id; the watch timer makes the connection (held while it or the
// start-up timer is armed).
int32_t mgr_network_request(int32_t iap_id);
// qvm_get_network_state: the connection layer's state (DCONN_*).
int32_t mgr_network_layer_state();
// Caller's thread: the live connection's net type; QVM_NOT_STARTED while there is none.
int32_t mgr_network_live_type(uint32_t* net_type);

// ---- The 1000 ms pass ------------------------------------------------------------------------------
// While connecting, the connection is polled (its callback may bring the network event).
void mgr_network_poll();
// Whether a network event came since the last call; it is consumed.
bool mgr_network_take_event();
// Reports the connection (up or not) to the user interface's network callback, when one is set.
void mgr_network_report(bool up);
bool mgr_network_connected();
bool mgr_network_connecting();

// What the connection part holds (tests and the driver, through mgr_control_view).
struct MgrNetworkView {
    int32_t connection_state;  // MGR_NETWORK_*
    int32_t network_event;
    int32_t connect_pending;
};
MgrNetworkView mgr_network_view();
