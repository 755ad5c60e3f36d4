// Connection and engine control: keeps the network connection (mgr_network.h) and the engine's life
// cycle (mgr_engine.h) in step, and runs the manager's 1000 ms pass.
//
// The 1000 ms pass, in order: the wall clock is noted; while connecting, the connection is polled
// (its callback may bring the network event); a critical error of the running engine is handled
// (DCONN_CANCELLED: dropped, waiting tasks paused; DCONN_NOT_CONNECTED: dropped and connected
// again unless an attempt was under way; any other: recovered, below); a network event restarts a
// pending engine on a connection that came up and is reported to the user interface's network
// callback; then the task manager's scheduling pass and the task tree's periodic work.
//
// Recovery after a critical error: the running and play-while-downloading tasks are stopped (the
// first failure ends it), the engine is stopped; for HTTP_CRITICAL_GATEWAY_403 (the operator's
// gateway keeps refusing) the connection is made again to the stored access point and the engine
// restarts when it is up; any other code restarts the engine at once. Two restarts less than
// 1000 ms apart: the second answers QV_RESTART_CRASH and leaves the engine stopped until the next
// connection event.
//
// The manager's start-up timer (first dispatch pass, mgr_start.cpp) runs mgr_control_on_start_up: a held
// connect request, then the task loading; the tree's load follows.
//
// Everything runs on the manager thread.
#pragma once

#include <cstdint>

// ---- Start steps (mgr_start.cpp) ---------------------------------------------------------------
// After qvm.cfg: the control's state cleared, the connection module started on the configured
// connection manager, the control's call table plugged in.
[[nodiscard]] int32_t mgr_control_start();
// After every service has closed: the table unplugged, the engine stopped, the watch timer
// cancelled and the connection dropped.
void mgr_control_stop();
// The start-up timer's work, before the tree's load: a connect request held since the start is
// made, then the task-loading thread starts.
void mgr_control_on_start_up();

// ---- Pass and recovery ---------------------------------------------------------------------------
// The 1000 ms pass up to the task manager's scheduling (the tree's periodic work follows it).
void mgr_control_tick();
// Recovery after the critical error code (see above); the first error met.
int32_t mgr_control_recover(int32_t code);
// qvm_uninit's shut-down (after the core cancelled its timers): the watch timer cancelled, the
// tree and the task manager shut down, pending HTTP requests ended.
int32_t mgr_control_shutdown();

// What the control holds (tests and the driver).
struct MgrControlView {
    int32_t connection_state;  // MGR_NETWORK_* (mgr_network.h)
    int32_t engine_running;
    int32_t start_pending;
    int32_t network_event;
    int32_t connect_pending;
    int32_t last_critical;     // the critical error last recovered from, 0 none
};
MgrControlView mgr_control_view();
