// The engine as the manager runs it: its life cycle (start, stop, restart, the settings handed to
// it) and the adapters, the engine's calls as the manager makes them.
//
// The engine is never started by the user interface. The manager starts it lazily, the first time
// something needs it (an adapter below, or the HTTP service) while the data connection is up
// (mgr_network.h); without a connection the start begins an attempt and marks the start pending,
// and the 1000 ms pass that sees the connection come up restarts it (mgr_control.h). After every
// start the stored settings are applied to the engine (encoding mode, running-task limit, speed
// limits, per-task connection limit, in that order). A change of connection stops it; it is
// recovered after a critical error and stopped last when the manager stops.
//
// Adapters that create work start the engine first when it does not run and answer its error;
// when the engine waits for the data connection instead (an attempt has been started) they answer
// DCONN_NOT_CONNECTED. The others are the engine's calls as they are.
//
// Everything runs on the manager thread.
#pragma once

#include "manager/task/task_record.h"

#include <cstdint>

// ---- Life cycle ----------------------------------------------------------------------------------
// The state cleared (the control's start step).
void mgr_engine_clear();
// Starts the engine, or (not connected) starts an attempt and marks the start pending: 0 then.
// The engine's start error; INVALID_SYSTEM_PATH without a system folder; the play-while-
// downloading check's error; the settings' error (the engine stays up, not marked running, and
// the next start restarts it).
int32_t mgr_engine_start();
// QV_RESTART_CRASH within 1000 ms of the previous restart; else after 50 ms mgr_engine_start and,
// when it started, the tasks that ran start again.
int32_t mgr_engine_restart();
// Stops an engine that was started (also one whose settings failed); not running afterwards.
int32_t mgr_engine_stop();
// The engine settings in the order encoding mode, running-task limit, speed limits, per-task
// connection limit; the first error.
int32_t mgr_engine_apply_settings();
// A setting just stored (MGR_SETTING_*, mgr_services.h), for a running engine; the piece size
// also reaches every later start.
int32_t mgr_engine_apply_setting(uint32_t setting, int32_t value);
bool mgr_engine_running();
// Stops the running and the play-while-downloading tasks; the first failure.
int32_t mgr_engine_stop_tasks();
// The connection is about to change: a running engine's tasks stop, then the engine, which starts
// again once the connection is up (start pending).
void mgr_engine_stop_for_connection();
// Start pending: set when the engine stops because of the connection, consumed by the pass that
// sees the connection come up (through the restart).
void mgr_engine_set_start_pending();
bool mgr_engine_start_pending();

// ---- Adapters ------------------------------------------------------------------------------------
[[nodiscard]] int32_t mgr_engine_create_url_task(const char* url, uint32_t url_length, const char* referer,
                                                 uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                                 const char* path, uint32_t path_length, const char* name,
                                                 uint32_t name_length, uint32_t* task_id);
[[nodiscard]] int32_t mgr_engine_resume_url_task(const char* url, uint32_t url_length, const char* referer,
                                                 uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                                 const char* path, uint32_t path_length, const char* name,
                                                 uint32_t name_length, uint32_t* task_id);
[[nodiscard]] int32_t mgr_engine_create_cid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                                 const char* name, uint32_t name_length, const char* path,
                                                 uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t mgr_engine_resume_cid_task(const uint8_t* cid, const char* name, uint32_t name_length,
                                                 const char* path, uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t mgr_engine_create_cid_gcid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                                      const uint8_t* gcid, const char* name, uint32_t name_length,
                                                      const char* path, uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t mgr_engine_create_bt_task(const char* seed, uint32_t seed_length, const char* path,
                                                uint32_t path_length, const uint32_t* indices, uint32_t count,
                                                uint32_t encoding, uint32_t* task_id);
[[nodiscard]] int32_t mgr_engine_create_emule_task(const char* link, uint32_t link_length, const char* path,
                                                   uint32_t path_length, const char* name, uint32_t name_length,
                                                   uint32_t* task_id);

// The task record's engine table (task_record.h) over the adapters: the task manager installs it.
extern const TaskEngineOps kTaskEngineManaged;
