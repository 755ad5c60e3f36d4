// The engine adapters: the engine's calls as the manager makes them, on the manager thread. Those
// that create work start the engine first when it does not run (mgr_control.h: qvm_start_engine)
// and answer its error; when the engine waits for the data connection instead (an attempt has
// been started) they answer DCONN_NOT_CONNECTED. The others are the engine's calls as they are.
#pragma once

#include "manager/task/task_record.h"

#include <cstdint>

[[nodiscard]] int32_t qvm_engine_create_url_task(const char* url, uint32_t url_length, const char* referer,
                                                 uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                                 const char* path, uint32_t path_length, const char* name,
                                                 uint32_t name_length, uint32_t* task_id);
[[nodiscard]] int32_t qvm_engine_resume_url_task(const char* url, uint32_t url_length, const char* referer,
                                                 uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                                                 const char* path, uint32_t path_length, const char* name,
                                                 uint32_t name_length, uint32_t* task_id);
[[nodiscard]] int32_t qvm_engine_create_cid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                                 const char* name, uint32_t name_length, const char* path,
                                                 uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t qvm_engine_resume_cid_task(const uint8_t* cid, const char* name, uint32_t name_length,
                                                 const char* path, uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t qvm_engine_create_cid_gcid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                                      const uint8_t* gcid, const char* name, uint32_t name_length,
                                                      const char* path, uint32_t path_length, uint32_t* task_id);
[[nodiscard]] int32_t qvm_engine_create_bt_task(const char* seed, uint32_t seed_length, const char* path,
                                                uint32_t path_length, const uint32_t* indices, uint32_t count,
                                                uint32_t encoding, uint32_t* task_id);
[[nodiscard]] int32_t qvm_engine_create_emule_task(const char* link, uint32_t link_length, const char* path,
                                                   uint32_t path_length, const char* name, uint32_t name_length,
                                                   uint32_t* task_id);

// The task record's engine table (task_record.h) over the adapters: the task manager installs it.
extern const TaskEngineOps kTaskEngineManaged;
