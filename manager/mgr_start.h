// The manager's start and stop (qvm_init, qvm_uninit) and the state the manager core keeps for
// its services.
//
// Start, on the manager thread (the thread's init step): the system folder is taken over, then
// the start steps run in order: qvm.cfg first, then each service, which plugs its call table in
// (mgr_services.h). A step that fails undoes the steps before it, in reverse, and fails the start.
// Stop: qvm_uninit runs the shut-down steps through a call, then stops the thread, whose exit
// step closes the services in reverse order; qvm.cfg is written a last time and dropped last.
#pragma once

#include "base/file/path.h"
#include "manager/qvm_records.h"

#include <cstdint>

// Any thread: between a successful qvm_init and qvm_uninit.
bool mgr_is_started();
// Any thread: the first two steps of a posted call: -1 (QVM_NOT_STARTED) while not started,
// else the fatal error (0 none).
int32_t mgr_guard();

// Manager thread.
// The system folder given to qvm_init (a phone path).
const char* mgr_system_folder();
// The path of a store kept in the system folder: the setting key's value, written with the
// default (the system folder and file_name joined by "/") when missing. A settings value keeps at
// most 63 bytes: a default longer than that is not written into the setting (it stays empty), and
// an empty setting means the default. A path that names no file while the one the last write of
// qvm.cfg held, or the default, names a store is damage: that store's path is answered and set
// back, and the damage reported (cfg_report_damage). INVALID_ARGUMENT when the folder leaves no
// room for the name.
[[nodiscard]] int32_t mgr_store_path(const char* key, const char* file_name, char out[VZ_PATH_SIZE]);
// A store that cannot be read stops the start: its path and the file layer's code are kept for
// qvm_get_start_failure (manager thread, during the start; the step then answers
// STORE_UNREADABLE).
void mgr_report_store_failure(const char* path, int32_t cause);
// system.task_auto_start as read at the start.
int32_t mgr_auto_start_flag();
// The callbacks the user interface registered; null when none.
QvmTaskCallback mgr_task_callback();
QvmNetworkCallback mgr_network_callback();
void mgr_set_task_callback(QvmTaskCallback callback);
void mgr_set_network_callback(QvmNetworkCallback callback);

// Whether an engine version text (a.b.c.d) is at least 1.3.3.
bool mgr_engine_version_ok(const char* version);
