// Stand-ins for what the task record asks of the rest of the manager and of the engine, for the
// task record's tests: a scripted engine that logs its calls, and task-manager hooks over plain
// fields.
#pragma once

#include "manager/task/task_record.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeSubFile {
    uint64_t size = 0;
    uint64_t downloaded = 0;
    uint32_t status = 0;
    uint32_t error = 0;
};

struct FakeEngine {
    std::vector<std::string> calls;          // "resume_url url=... referer=... cookie=... folder=... name=..."
    std::map<std::string, int32_t> answers;  // call name -> status (0 when absent)
    uint32_t next_task = 100;
    std::string file_name = "movie.kx";
    uint8_t cid[20] = {};
    std::map<uint32_t, FakeSubFile> sub_files;  // torrent index -> what the engine reports
    std::vector<std::string> resources;      // "task url referer cookie index"
    int32_t vod = 2058;
    // Runs inside remove_files (a test looks at the disk at that moment).
    std::function<void(const char* path, const char* name)> on_remove_files;
};

struct FakeManager {
    std::string download_path = "\\Storage Card";
    bool network = true;
    bool slot_free = true;
    int32_t take_slot = 0;
    std::map<uint32_t, ManagerTask*> names;  // name key -> holder
    int slots_taken = 0;
    int slots_released = 0;
    int left_order = 0;
    int changed = 0;
    int waiting = 0;
    int left_id_map = 0;
    int32_t encoding_mode = 2;  // system.encoding_mode
};

// The current fakes (set by the fixture).
extern FakeEngine* g_fake_engine;
extern FakeManager* g_fake_manager;
extern const TaskEngineOps kFakeEngineOps;
extern const TaskManagerHooks kFakeManagerHooks;

// A URL task with its file named, through the task manager's create handler: its answer, the
// id in *id.
int32_t create_named_task(const std::string& url, const std::string& name, uint32_t start_paused, uint32_t* id);
