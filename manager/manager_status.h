// Status codes of the download manager: the block 102400 + n that the qvm_ calls return. The
// names are part of the interface. Append only; numbers never change, and numbers of the block
// that are not listed are never returned.
//
// Other codes the qvm_ calls pass on: -1 (QVM_NOT_STARTED: the manager, or the service behind a
// call, is not started; for the HTTP calls also: no data connection), INVALID_ARGUMENT (a
// caller's argument, base/status.h), ALREADY_QV_INIT (base/loop/loop_status.h), the engine's
// codes (engine/engine_status.h) and the platform's, unchanged. The task tree's codes (103425
// and up) are the tree's own.
#pragma once

#include "base/status.h"

#include <cstdint>

// Not an error code of the block: what a call answers while the manager or its service is down.
constexpr int32_t QVM_NOT_STARTED = -1;

enum : int32_t {
    ENGINE_VERSION_TOO_OLD = 102401,    // qvm_init: the engine's version is below 1.3.3
    QVM_BUSY = 102403,                  // another call is outstanding, or the task list is still loading
    INVALID_SYSTEM_PATH = 102404,       // no system folder known when the engine is to start
    TOO_MANY_TASKS = 102407,            // the order list is full and nothing can be evicted
    TOO_MANY_RUNNING_TASKS = 102408,    // the 16-slot running table is full
    TASK_ALREADY_EXIST = 102409,        // a task with the same URL or content id exists
    RUNNING_TASK_LOCK_CRASH = 102410,   // the running table stayed busy
    NOT_ENOUGH_BUFFER = 102411,         // the caller's buffer is too small; the needed size is written back
    NOT_ENOUGH_CACHE = 102412,          // the cache of in-memory task records is full of running tasks
    INVALID_WRITE_SIZE = 102413,        // short write to a store file
    INVALID_READ_SIZE = 102414,         // short read from a store file
    QV_RESTART_CRASH = 102415,          // engine restart refused within 1000 ms of the previous one
    FILE_ALREADY_EXIST = 102416,        // the target file name is taken
    MSG_ALREADY_EXIST = 102417,         // the timer to arm is already armed
    INVALID_TASK = 102433,              // no such task (lookup), or the task store failed its check
    INVALID_TASK_ID = 102434,           // unknown task id
    INVALID_TASK_TYPE = 102435,         // the call does not apply to this task kind
    INVALID_TASK_STATE = 102436,        // the call does not apply in the task's state
    INVALID_TASK_INFO = 102437,         // a task record is not in the cache
    INVALID_FILE_PATH = 102438,         // folder missing or unusable
    INVALID_URL = 102439,               // URL missing, too long or of an unknown scheme
    INVALID_SEED_FILE = 102440,         // seed path missing, too long or unreadable
    VZ_INVALID_FILE_SIZE = 102441,      // a content-id task without a size; file size unknown
    INVALID_TCID = 102442,              // content id missing or malformed
    INVALID_FILE_NAME = 102444,         // file name missing, too long or unusable
    INVALID_FILE_NUM = 102445,          // bad BT file selection
    INVALID_FILE_INDEX_ARRAY = 102446,  // a BT sub-file index is not in the task's selection
    INVALID_USER_DATA = 102447,         // the task has no user data
    INVALID_EIGENVALUE = 102448,        // a 40-hex-digit id is malformed
    HTTP_REPLY_TRUNCATED = 102449,      // an HTTP reply larger than the receive buffer (what fitted is kept)
    HTTP_REPLY_TOO_LARGE = 102450,      // a reply saved to a file passed the request's max_file_bytes
    FOLDER_NOT_WRITABLE = 102451,       // the save folder cannot be written (no permission, read only)
    STORE_UNREADABLE = 102452,          // a store could not be read: the manager does not start on it (qvm_get_start_failure names it)
    SYSTEM_FOLDER_IN_USE = 102453,      // another manager runs on the system folder
};
