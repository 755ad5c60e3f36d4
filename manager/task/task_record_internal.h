// What the task record's files share (task_record.cpp, task_engine.cpp, task_bt_files.cpp);
// not for other modules.
#pragma once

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
// Whether the download's file or its unfinished data file exists.
bool file_taken(const char* folder, const char* name);
// The user-data blob of the task (memory, else a new pool block read from the store; *owned
// says whether the caller frees it). Null without user data.
int32_t user_blob(ManagerTask* task, const uint8_t** blob, uint32_t* length, uint8_t** owned);
// Frees the task's BT running cache.
void free_cache(ManagerTask* task);

}  // namespace task_record_detail
