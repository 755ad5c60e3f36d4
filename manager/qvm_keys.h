// The keys of qvm.cfg's system section that several manager modules read or write, with the
// defaults a read gives when the key is missing: one place, so every reader and writer agrees on
// the name and on what a missing (or, for a limit, zero) value means.
#pragma once

#include <cstdint>

inline constexpr const char* QVM_KEY_UI_IAP_ID = "system.ui_iap_id";
inline constexpr const char* QVM_KEY_ENCODING_MODE = "system.encoding_mode";
inline constexpr const char* QVM_KEY_DOWNLOAD_PATH = "system.download_path";
inline constexpr const char* QVM_KEY_MAX_RUNNING_TASKS = "system.max_running_tasks";
inline constexpr const char* QVM_KEY_DOWNLOAD_LIMIT = "system.download_limit_speed";
inline constexpr const char* QVM_KEY_UPLOAD_LIMIT = "system.upload_limit_speed";
inline constexpr const char* QVM_KEY_MAX_TASK_CONNECTION = "system.max_task_connection";
inline constexpr const char* QVM_KEY_TASK_AUTO_START = "system.task_auto_start";
inline constexpr const char* QVM_KEY_PIECE_SIZE = "system.download_piece_size";

// No access point chosen (a stored 0 reads as this too).
inline constexpr int32_t QVM_DEFAULT_IAP_ID = -1;
// The seed reader's and the engine's code-page switch mode.
inline constexpr int32_t QVM_DEFAULT_ENCODING_MODE = 2;
// Tasks that run at once.
inline constexpr int32_t QVM_DEFAULT_MAX_RUNNING = 3;
// A speed limit in KB/s: -1 is none, and a stored 0 reads as none.
inline constexpr int32_t QVM_DEFAULT_LIMIT = -1;
// Connections per task.
inline constexpr int32_t QVM_DEFAULT_MAX_TASK_CONNECTION = 20;
