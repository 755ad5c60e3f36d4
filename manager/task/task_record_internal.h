// What the task record's files share (task_record.cpp, task_engine.cpp, task_bt_files.cpp and the
// kind files kind_*.cpp); not for other modules.
#pragma once

#include "manager/task/task_kind.h"
#include "manager/task/task_record.h"

#include <cstddef>
#include <cstdint>

namespace task_record_detail {

struct RecordState {
    const TaskManagerHooks* hooks;
    const TaskEngineOps* engine;
    TaskKeyMaps keys;
    bool ready;
};

extern RecordState g_rec;

constexpr uint32_t kBtEncodingForEngine = 5;  // the code page mode the engine is given for seeds
constexpr int32_t kDefaultSeedMode = 2;       // the seed reader's mode without system.encoding_mode
constexpr size_t kEngineNameSize = 256;
constexpr const char kCookiePrefix[] = "Cookie:";
constexpr size_t kCookiePrefixLength = sizeof kCookiePrefix - 1;

// Seconds since 1970 of the simulated wall clock.
uint32_t now_seconds();
void put_u32(uint8_t* p, uint32_t v);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);
// Tells the task manager that the task list changed (waiting: a task became waiting).
void changed(bool waiting);
// A copy of n bytes with a terminator in a new pool block (null for n of 0).
int32_t copy_text(const char* text, size_t n, char** out);
void free_block(void* p);
bool starts_with(const char* text, size_t n, const char* prefix);
// A file name the task may carry: not empty, no character the file-name check refuses, not a
// name that means a folder.
bool name_usable(const char* name, uint32_t length);
// folder + "/" (left out when the folder ends with one) + name + suffix, into out.
bool join_path(const char* folder, const char* name, const char* suffix, char* out, size_t size);
// The user-data blob of the task (memory, else a new pool block read from the store; *owned
// says whether the caller frees it). Null without user data.
int32_t user_blob(ManagerTask* task, const uint8_t** blob, uint32_t* length, uint8_t** owned);
// Frees the task's BT running cache.
void free_cache(ManagerTask* task);

// A part's text kept on the stack: the store's readers answer in static buffers that their next
// call overwrites.
struct PartText {
    char text[TASK_SCHEME_TEXT_MAX + 1];
    uint32_t length;
};
// Keeps a text part (null: the part cannot be had, answered with missing).
int32_t keep(const char* from, PartText* out, int32_t missing);
// Where the task's file goes: its folder and file name.
struct TaskPlace {
    PartText folder;
    PartText name;
};
// The task's folder and file name kept (INVALID_FILE_PATH or INVALID_FILE_NAME when one cannot be
// read).
int32_t keep_place(ManagerTask* task, TaskPlace* place);
// Whether an engine resume failed only for want of the task's state file (then it is created).
bool resume_missing(int32_t rc);

// ---- Shared by kinds ---------------------------------------------------------------------------
// URL and ed2k kinds (kind_url.cpp): the request's key (a known scheme, then the URL key), the
// find call's key, the held-back request's URL length, and the URL with its referer into the
// record.
int32_t url_request_key(const QvmCreateTaskParam* param, TaskKey* key);
int32_t url_lookup_key(const QvmTaskLookup* lookup, TaskKey* key);
int32_t url_check_held(const QvmCreateTaskParam* param);
int32_t url_take_request(const QvmCreateTaskParam* param, TaskFullRecord* record);
// Content-id, content-id with size and BT kinds (kind_cid.cpp): the find call's key from 40 hex
// digits.
int32_t cid_lookup_key(const QvmTaskLookup* lookup, TaskKey* key);
// The content id of the task's record when it is known (memory, else the store), else null.
const uint8_t* stored_cid(ManagerTask* task);

}  // namespace task_record_detail
