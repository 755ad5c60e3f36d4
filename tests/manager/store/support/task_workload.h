// A task list kept in the task store the way the manager keeps it, changed by one operation at a
// time: creations (URL and BT tasks), progress written in place, new names and user data (new
// records), BT sub-file progress, deletions, backups, compactions and restores. For crash and
// failure tests: each operation says beforehand what the store must load once it has completed,
// as a model text that can be compared with what a store file loads.
#pragma once

#include "manager/task/manager_task.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

// What the store holds of one task, independent of where its records lie.
struct ModelTask {
    uint32_t id = 0;
    bool bt = false;
    std::string name;
    uint64_t downloaded = 0;
    uint32_t user_data = 0;             // length of the user-data blob
    std::vector<uint64_t> sub_files;    // BT: downloaded bytes of each selected sub-file
};
using Model = std::map<uint32_t, ModelTask>;

// One line per task, ascending ids: "5 url name=t5 got=100 ud=0" / "6 bt name=b6 got=0 ud=0 subs=0,7".
std::string model_text(const Model& m);
// The model of a task store file as a load finds it (the later of two live records of one id
// wins), through a store instance of its own; "" for a file without tasks. *clean is false when
// the load met a record failing its CRC or damage.
std::string store_file_model(const char* path, bool* clean = nullptr);

// The operations of the workload.
enum class WorkOp { create_url, create_bt, progress, rename, user_data, sub_file, remove, backup, compact, restore };

struct WorkTask {
    TaskInfoBlock info{};   // bare: the parts are in the store
    ManagerTask task{};
};

class TaskWorkload {
public:
    explicit TaskWorkload(uint32_t seed);
    // Loads the task list from the store (opened at task_store_init's path), as the loader does:
    // later records of an id win and the earlier ones are marked deleted.
    int32_t load();
    // Chooses the next operation at random; *after gets the model text it leads to.
    void plan(std::string* what, std::string* after);
    // Plans the given operation (on a task chosen at random; an operation that does not apply
    // to the task chosen becomes progress).
    void plan(WorkOp op, std::string* what, std::string* after);
    // Runs the planned operation; 0 when it completed.
    int32_t run();
    std::string text() const { return model_text(model_); }

private:
    using Op = WorkOp;
    std::mt19937 rng_;
    std::map<uint32_t, WorkTask> tasks_;
    Model model_;
    Model planned_;
    Op op_ = Op::progress;
    uint32_t target_ = 0;
    uint64_t value_ = 0;
    uint32_t next_id_ = 0;

    WorkTask* pick(int bt);
    int32_t create(bool bt);
    int32_t reload();
};
