// The downloading list as the manager serves it: each row the page paints asks for its task's
// QvmTaskInfo, which holds the task's folder and file name; a task loaded from the store keeps
// only its info block in memory, so both texts come from the store. Measured: a painted list of
// `rows` rows (6 fill the 240x320 page, 8 the largest screens) over a list of 200 tasks, with the
// task manager's folder and name caches (what the manager does), and with each text read from
// the store as it was before them (the same rows, the same task store). Counter store_reads: the
// file layer's positioned reads per painted list.
//
//   task_list_bench --benchmark_filter=...   (Arg: the number of rows)
#include <benchmark/benchmark.h>

#include "manager/qvm_records.h"
#include "manager/store/task_store.h"
#include "manager/task/task_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/task/support/fake_manager.h"

#include <cstdint>
#include <string>

namespace {

constexpr uint32_t kTasks = 200;

const TaskManagerEnv kEnv = {
    &kFakeEngineOps,
    [](uint32_t, EngineTaskInfo* out) {
        *out = EngineTaskInfo{};
        return int32_t{0};
    },
    [] { return false; },
    [] { return false; },
    [] { return false; },
    []() -> const char* { return "\\Storage Card"; },
    [] { return int32_t{2}; },
    [] { return false; },
    nullptr,
    [] {},
    nullptr,
};

// A task manager over a store of kTasks named tasks, loaded again so that each holds only its
// info block.
struct Manager {
    DeviceTree tree;
    FakeEngine engine;
    FakeManager manager;
    bool up = false;

    Manager()
    {
        if (test_pools_up() != 0)
            return;
        g_fake_engine = &engine;
        g_fake_manager = &manager;
        TaskManagerSetup setup{"qvm_task_store.dat", 3, 8, 0};
        if (taskmgr_init(&setup, &kEnv) != 0)
            return;
        taskmgr_load_now();
        for (uint32_t i = 1; i <= kTasks; ++i) {
            uint32_t id = 0;
            if (create_named_task("http://127.0.0.1/file" + std::to_string(i) + ".bin",
                                  "下载文件 " + std::to_string(i) + ".mkv", 1, &id) != 0)
                return;
        }
        if (taskmgr_close() != 0)
            return;
        taskmgr_uninit();
        if (taskmgr_init(&setup, &kEnv) != 0)
            return;
        taskmgr_load_now();
        up = taskmgr_count() == kTasks;
    }
    ~Manager()
    {
        taskmgr_uninit();
        test_pools_down();
    }
};

// One painted list: the rows of the page's first task on, each row's info.
void paint_through_manager(uint32_t first, uint32_t rows)
{
    for (uint32_t id = first; id < first + rows; ++id) {
        QvmTaskInfo info{};
        (void)taskmgr_handle_info(id, &info);
        benchmark::DoNotOptimize(info);
    }
}

// The same rows with their texts read from the store for every row, as the manager did before
// its caches.
void paint_from_store(uint32_t first, uint32_t rows)
{
    for (uint32_t id = first; id < first + rows; ++id) {
        ManagerTask* task = taskmgr_find(id);
        const char* folder = task_store_read_path(task);
        benchmark::DoNotOptimize(folder);
        const char* name = task_store_read_name(task);
        benchmark::DoNotOptimize(name);
    }
}

void painted_list(benchmark::State& state, void (*paint)(uint32_t, uint32_t))
{
    Manager m;
    if (!m.up) {
        state.SkipWithError("no task list");
        return;
    }
    auto rows = static_cast<uint32_t>(state.range(0));
    paint(1, rows);  // the page's first paint reads the texts once
    ScopedReadCount reads;
    for (auto _ : state)
        paint(1, rows);
    state.counters["store_reads"] =
        benchmark::Counter(static_cast<double>(reads.take()) / static_cast<double>(state.iterations()));
}

void repaint_with_caches(benchmark::State& state)
{
    painted_list(state, paint_through_manager);
}

void repaint_reading_the_store(benchmark::State& state)
{
    painted_list(state, paint_from_store);
}

}  // namespace

BENCHMARK(repaint_with_caches)->Arg(6)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(repaint_reading_the_store)->Arg(6)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);
