// The task manager and its scheduler over a scripted engine, for what a real server cannot show:
// the running limit and list order, reaping, trimming, the restart of failed tasks, reports while
// disconnected, creation while the list loads, id wrap, the record cache, and what the load makes
// of a store with duplicates or an order list naming unknown tasks.
#include "base/file/platform_hooks.h"
#include "base/thread/thread.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/seed/seed_reader.h"
#include "manager/store/task_store.h"
#include "manager/task/task_manager.h"
#include "manager/task/task_record.h"
#include "platform/vz_errno.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/task/support/fake_manager.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kStore = "qvm_task_store.dat";

struct World {
    bool connected = true;
    bool auto_restart = false;
    std::map<uint32_t, EngineTaskInfo> snapshots;  // engine task -> what the engine reports
    std::vector<std::pair<uint32_t, uint32_t>> reports;  // task id, state
    int passes_armed = 0;
    uint32_t received_total = 0;  // the engine's sockets' received count
};
World* g_world = nullptr;

const TaskManagerEnv kEnv = {
    &kFakeEngineOps,
    [](uint32_t engine_task, EngineTaskInfo* out) {
        auto it = g_world->snapshots.find(engine_task);
        if (it == g_world->snapshots.end()) {
            *out = EngineTaskInfo{};
            out->state = TASK_STATE_RUNNING;
            return int32_t{0};
        }
        *out = it->second;
        return int32_t{0};
    },
    [] { return g_world->connected; },
    [] { return g_world->connected; },
    [] { return true; },
    []() -> const char* { return "\\Storage Card"; },
    [] { return int32_t{2}; },
    [] { return g_world->auto_restart; },
    [](uint32_t id, const QvmTaskInfo* info) { g_world->reports.emplace_back(id, info->state); },
    [] { ++g_world->passes_armed; },
    [](uint32_t* bytes) {
        *bytes = g_world->received_total;
        return int32_t{0};
    },
};

// Reads of the store on another thread than the test's wait while the gate is closed: it holds
// the loading thread.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_closed = false;
std::atomic<uint32_t> g_test_thread{0};

int32_t gated_pread(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    if (vz_get_current_thread_id() != g_test_thread.load()) {
        std::unique_lock<std::mutex> lock(g_gate_mu);
        g_gate_cv.wait(lock, [] { return !g_gate_closed; });
    }
    ssize_t got = pread(file, buffer, n, static_cast<off_t>(offset));
    if (got < 0)
        return -1;
    if (count != nullptr)
        *count = static_cast<size_t>(got);
    return 0;
}

PlatformHooks gated_hooks()
{
    PlatformHooks h{};
    h.pread = gated_pread;
    return h;
}
const PlatformHooks kGated = gated_hooks();

class TaskManagerTest : public PoolsTest {
protected:
    void SetUp() override
    {
        PoolsTest::SetUp();
        sim_clock_set_manual(1000);
        g_fake_engine = &engine_;
        g_fake_manager = &manager_;
        g_world = &world_;
        open_manager(3);
    }
    void TearDown() override
    {
        taskmgr_uninit();
        platform_hooks_set(nullptr);
        sim_clock_reset();
        PoolsTest::TearDown();
    }
    void open_manager(uint32_t limit, uint32_t cache = 8, int32_t auto_start = 0)
    {
        TaskManagerSetup setup{kStore, limit, cache, auto_start};
        ASSERT_EQ(taskmgr_init(&setup, &kEnv), 0);
        taskmgr_load_now();
    }
    // The manager stopped and started again on the same store.
    void reopen(uint32_t limit = 3, int32_t auto_start = 0)
    {
        ASSERT_EQ(taskmgr_close(), 0);
        taskmgr_uninit();
        open_manager(limit, 8, auto_start);
    }
    uint32_t create(const std::string& name, uint32_t paused = 0, int32_t expect = 0)
    {
        std::string url = "http://127.0.0.1/" + name;
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.start_paused = paused;
        uint32_t id = 0;
        EXPECT_EQ(taskmgr_handle_create(&p, &id), expect) << name;
        return id;
    }
    std::vector<uint32_t> ids(uint32_t state)
    {
        uint32_t out[64] = {};
        uint32_t count = 64;
        EXPECT_EQ(taskmgr_handle_ids(state, out, &count), 0);
        return std::vector<uint32_t>(out, out + count);
    }
    uint32_t engine_task(uint32_t id) { return taskmgr_find(id)->engine_task; }
    void engine_reports(uint32_t id, uint32_t state, uint32_t failure = 0)
    {
        EngineTaskInfo e{};
        e.state = state;
        e.failure_code = failure;
        world_.snapshots[engine_task(id)] = e;
    }
    std::vector<uint32_t> stored_order()
    {
        uint32_t n = 0;
        EXPECT_EQ(task_store_read_order_count(&n), 0);
        std::vector<uint32_t> out(n);
        if (n > 0) {
            EXPECT_EQ(task_store_read_order_list(out.data(), n * 4), 0);
        }
        return out;
    }

    DeviceTree tree_;
    FakeEngine engine_;
    FakeManager manager_;
    World world_;
};

using Ids = std::vector<uint32_t>;

}  // namespace

TEST_F(TaskManagerTest, ThreeRunInListOrderAndAFinishedOneMakesRoomForTheFourth)
{
    for (int i = 1; i <= 5; ++i)
        create("f" + std::to_string(i) + ".bin");
    EXPECT_EQ(ids(QVM_TASK_WAITING), (Ids{1, 2, 3, 4, 5}));
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 2, 3}));
    EXPECT_EQ(taskmgr_running_count(), 3u);
    QvmRunningInfo live{};
    EXPECT_EQ(taskmgr_copy_running_info(2, &live), 0);
    EXPECT_EQ(live.state, QVM_TASK_RUNNING);
    EXPECT_EQ(taskmgr_copy_running_info(4, &live), INVALID_TASK_ID);

    EngineTaskInfo progress{};
    progress.state = TASK_STATE_RUNNING;
    progress.received_bytes = 5000;
    progress.file_size = 9000;
    progress.total_speed = 700;
    progress.working_server_pipes = 2;
    progress.connecting_server_pipes = 1;
    progress.working_peer_pipes = 3;
    progress.connecting_peer_pipes = 4;
    world_.snapshots[engine_task(1)] = progress;
    engine_reports(2, TASK_STATE_SUCCEEDED);
    uint32_t finished_engine_task = engine_task(2);
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_SUCCEEDED), Ids{2});
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 3, 4}));
    EXPECT_EQ(taskmgr_copy_running_info(1, &live), 0);
    EXPECT_EQ(live.downloaded, 5000u);
    EXPECT_EQ(live.file_size, 9000u);
    EXPECT_EQ(live.speed, 0u) << "the engine received nothing in the meantime";
    EXPECT_EQ(live.connections, 10u);
    EXPECT_EQ(live.resources_a, 5u);
    EXPECT_EQ(live.resources_b, 5u);
    world_.received_total += 2800;  // tasks 3 and 4 have no pipes: task 1 has it all
    sim_clock_advance(4000);
    taskmgr_schedule_pass();
    EXPECT_EQ(taskmgr_copy_running_info(1, &live), 0);
    EXPECT_EQ(live.speed, 700u);
    uint32_t speed = 0;
    EXPECT_EQ(taskmgr_sum_speed(&speed), 0);
    EXPECT_EQ(speed, 700u);
    const std::vector<std::string>& calls = engine_.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop " + std::to_string(finished_engine_task)), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "delete " + std::to_string(finished_engine_task)), calls.end());
    // Reported on the way; the finished task has left the stored order list.
    EXPECT_NE(std::find(world_.reports.begin(), world_.reports.end(), std::make_pair(2u, uint32_t{QVM_TASK_SUCCEEDED})),
              world_.reports.end());
    EXPECT_EQ(stored_order(), (Ids{1, 3, 4, 5}));
}

// The bytes a running task has received reach its stored record with every 15th change the
// engine reports, not with each one (each save is a write to the card); changes in between stay
// in memory.
TEST_F(TaskManagerTest, DownloadedBytesAreSavedWithEvery15thChange)
{
    create("a.bin");
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_RUNNING), Ids{1});
    uint32_t record = taskmgr_find(1)->record_offset;
    ASSERT_NE(record, 0u);
    // The info block follows the record's live word, CRC and length.
    auto stored = [&] {
        std::string file = read_linux_file(tree_.program + "/" + kStore);
        uint64_t v = 0;
        size_t at = record + 8 + offsetof(TaskInfoBlock, downloaded);
        if (file.size() >= at + 8)
            std::memcpy(&v, file.data() + at, 8);
        return v;
    };
    EngineTaskInfo progress{};
    progress.state = TASK_STATE_RUNNING;
    for (uint64_t change = 1; change <= 31; ++change) {
        progress.received_bytes = change * 1000;
        world_.snapshots[engine_task(1)] = progress;
        taskmgr_schedule_pass();
        uint64_t saved = change < 15 ? 0 : change < 30 ? 15000 : 30000;
        EXPECT_EQ(stored(), saved) << "after change " << change;
    }
    QvmRunningInfo live{};
    EXPECT_EQ(taskmgr_copy_running_info(1, &live), 0);
    EXPECT_EQ(live.downloaded, 31000u);
    // The same figure again is no change.
    taskmgr_schedule_pass();
    EXPECT_EQ(stored(), 30000u);
}

// A resumed task starts from what its state file kept, below what it showed when it was paused
// (its pipes' and buffers' bytes are fetched again): the bytes shown stand until the engine
// passes them, after a restart of the manager too. A failed task shows what reached the disk.
TEST_F(TaskManagerTest, BytesShownNeverGoBackAfterAResume)
{
    create("a.bin");
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_RUNNING), Ids{1});
    auto shown = [&] {
        QvmTaskInfo info{};
        EXPECT_EQ(taskmgr_handle_info(1, &info), 0);
        return info.downloaded;
    };
    auto engine_has = [&](uint32_t state, uint64_t received, uint64_t written) {
        EngineTaskInfo e{};
        e.state = state;
        e.file_size = 9000000;
        e.received_bytes = received;
        e.written_bytes = written;
        world_.snapshots[engine_task(1)] = e;
        taskmgr_schedule_pass();
    };
    engine_has(TASK_STATE_RUNNING, 4700000, 4400000);
    EXPECT_EQ(shown(), 4700000u);
    ASSERT_EQ(taskmgr_handle_pause(1), 0);
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_PAUSED), Ids{1});
    EXPECT_EQ(shown(), 4700000u);
    reopen();
    EXPECT_EQ(shown(), 4700000u) << "the count the row showed is the one stored";
    ASSERT_EQ(taskmgr_handle_start(1), 0);
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_RUNNING), Ids{1});
    struct Step {
        uint64_t received;  // the engine's count after the resume
        uint64_t shown;
    };
    for (Step step : {Step{4500000, 4700000}, Step{4650000, 4700000}, Step{4800000, 4800000}}) {
        engine_has(TASK_STATE_RUNNING, step.received, 4400000);
        EXPECT_EQ(shown(), step.shown) << step.received;
        QvmRunningInfo live{};
        EXPECT_EQ(taskmgr_copy_running_info(1, &live), 0);
        EXPECT_EQ(live.downloaded, step.shown) << step.received;
    }
    engine_has(TASK_STATE_FAILED, 4800000, 4500000);
    EXPECT_EQ(shown(), 4500000u) << "a failure keeps only what reached the disk";
}

// The speeds shown add up to what the engine's sockets received over the last seconds of passes,
// shared out by the engine's own figures (its pipes' estimates, which read low, most with a
// speed limit, and stay 0 while the pipes start), evenly among the tasks with pipes while there
// are no figures. A task shows its speed at its first pass.
TEST_F(TaskManagerTest, SpeedsAddUpToTheBytesTheEngineReceived)
{
    world_.received_total = 0xFFFF0000u;  // the count wraps on the way
    taskmgr_schedule_pass();          // a first sample before anything runs
    create("a.bin");
    create("b.bin");
    sim_clock_advance(1000);
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 2}));
    struct Step {
        const char* what;
        uint32_t after_ms;
        uint32_t received;          // by the engine's sockets since the step before
        uint32_t figure[2];         // the engine's own figures of tasks 1 and 2
        uint32_t pipes[2];
        uint32_t shown[2];
    };
    const Step steps[] = {
        {"the first bytes of task 1, no figures yet", 1000, 100000, {0, 0}, {1, 0}, {50000, 0}},
        {"both move, the figures 31% low under a limit", 1000, 100000, {34500, 34500}, {1, 1}, {33333, 33333}},
        {"a pass soon after: 225000 bytes in 3.25 s", 250, 25000, {34500, 34500}, {1, 1}, {34615, 34615}},
        {"task 2 three times as fast: 300000 bytes in 4 s", 750, 75000, {17250, 51750}, {1, 2}, {18750, 56250}},
        {"the window holds the last four seconds", 1000, 100000, {30000, 70000}, {1, 2}, {30000, 70000}},
        {"stalled", 4000, 0, {0, 0}, {1, 1}, {0, 0}},
        {"the engine's counts start again", 1000, uint32_t(0) - 700000, {0, 0}, {1, 1}, {0, 0}},
        {"and grow from there", 1000, 50000, {0, 0}, {1, 1}, {25000, 25000}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (uint32_t t = 0; t < 2; ++t) {
            EngineTaskInfo e{};
            e.state = TASK_STATE_RUNNING;
            e.file_size = 90000000;
            e.total_speed = step.figure[t];
            e.working_server_pipes = step.pipes[t];
            world_.snapshots[engine_task(t + 1)] = e;
        }
        world_.received_total += step.received;
        sim_clock_advance(step.after_ms);
        taskmgr_schedule_pass();
        for (uint32_t t = 0; t < 2; ++t) {
            QvmRunningInfo live{};
            ASSERT_EQ(taskmgr_copy_running_info(t + 1, &live), 0);
            EXPECT_EQ(live.speed, step.shown[t]) << "task " << t + 1;
        }
    }
}

TEST_F(TaskManagerTest, LoweringTheLimitSendsTheLastRunningTasksBackToWaiting)
{
    for (int i = 1; i <= 4; ++i)
        create("f" + std::to_string(i) + ".bin");
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 2, 3}));
    ASSERT_EQ(taskmgr_set_max_running(1), 0);
    EXPECT_EQ(ids(QVM_TASK_RUNNING), Ids{1});
    EXPECT_EQ(ids(QVM_TASK_WAITING), (Ids{2, 3, 4}));
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), Ids{1});
    // Room again: the list's order decides.
    ASSERT_EQ(taskmgr_set_max_running(2), 0);
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 2}));
}

TEST_F(TaskManagerTest, AFailureWithCode130IsRestartedOnlyWhenTheUserAskedForIt)
{
    struct Case {
        bool auto_restart;
        uint32_t failure;
        uint32_t state_after;
    };
    const Case cases[] = {
        {false, TASKMGR_FAILED_RESTART_CODE, QVM_TASK_FAILED},
        {true, TASKMGR_FAILED_RESTART_CODE, QVM_TASK_RUNNING},
        {true, 131, QVM_TASK_FAILED},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        world_.auto_restart = c.auto_restart;
        uint32_t id = create("c" + std::to_string(n++) + ".bin");
        taskmgr_schedule_pass();
        ASSERT_EQ(task_record_get_state(taskmgr_find(id)), QVM_TASK_RUNNING);
        engine_reports(id, TASK_STATE_FAILED, c.failure);
        taskmgr_schedule_pass();  // reaped
        taskmgr_schedule_pass();  // restarted when asked for
        ManagerTask* task = taskmgr_find(id);
        EXPECT_EQ(task_record_get_state(task), c.state_after);
        QvmTaskInfo info{};
        ASSERT_EQ(taskmgr_handle_info(id, &info), 0);
        EXPECT_EQ(info.failure_code, c.state_after == QVM_TASK_FAILED ? c.failure : 0u);
        if (task->engine_task != 0) {
            ASSERT_EQ(taskmgr_handle_pause(id), 0);
        }
        taskmgr_schedule_pass();
    }
}

TEST_F(TaskManagerTest, NothingStartsAndNothingIsReportedWhileDisconnected)
{
    world_.connected = false;
    uint32_t a = create("a.bin");
    uint32_t b = create("b.bin");
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_WAITING), (Ids{a, b}));
    EXPECT_TRUE(engine_.calls.empty());
    ASSERT_EQ(taskmgr_handle_pause(a), 0);  // a change saved while reports are off
    taskmgr_schedule_pass();
    // Starting a paused task without a connection: it waits.
    ASSERT_EQ(taskmgr_handle_start(a), 0);
    EXPECT_EQ(task_record_get_state(taskmgr_find(a)), QVM_TASK_WAITING);
    taskmgr_schedule_pass();
    EXPECT_TRUE(world_.reports.empty());
    world_.connected = true;
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{a, b}));
    using Report = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(world_.reports, (std::vector<Report>{{a, QVM_TASK_RUNNING}, {b, QVM_TASK_RUNNING}}));
}

TEST_F(TaskManagerTest, CommandsAnswerForUnknownTasksAndWrongStates)
{
    uint32_t a = create("a.bin");
    uint32_t b = create("b.bin", 1);
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{b});
    create("a.bin", 0, TASK_ALREADY_EXIST);
    EXPECT_EQ(taskmgr_handle_start(99), INVALID_TASK_ID);
    EXPECT_EQ(taskmgr_handle_start(a), INVALID_TASK_STATE);  // waiting
    EXPECT_EQ(taskmgr_handle_pause(b), INVALID_TASK_STATE);  // paused
    EXPECT_EQ(taskmgr_handle_rename(a, "x.bin", 5), INVALID_TASK_STATE);
    char url[QVM_URL_RESULT_SIZE] = {};
    ASSERT_EQ(taskmgr_handle_url(b, url), 0);
    EXPECT_STREQ(url, "http://127.0.0.1/b.bin");
    char cid[QVM_CID_RESULT_SIZE] = {};
    EXPECT_EQ(taskmgr_handle_cid(b, cid), INVALID_TCID);
    QvmTaskLookup lookup{QVM_KIND_URL, "http://127.0.0.1/b.bin", 22, nullptr};
    uint32_t found = 0;
    ASSERT_EQ(taskmgr_handle_find(&lookup, &found), 0);
    EXPECT_EQ(found, b);
    lookup.url_length = 21;
    EXPECT_EQ(taskmgr_handle_find(&lookup, &found), INVALID_TASK);
    uint32_t one[1] = {};
    uint32_t count = 1;
    create("c.bin");
    EXPECT_EQ(taskmgr_handle_ids(QVM_TASK_WAITING, one, &count), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(one[0], a);
    ASSERT_EQ(taskmgr_handle_delete(a, 0), 0);
    EXPECT_EQ(taskmgr_handle_delete(a, 0), INVALID_TASK_ID);
    reopen();
    EXPECT_EQ(ids(QVM_TASK_PAUSED), (Ids{b, 3})) << "without auto-start, waiting tasks come back paused";
    EXPECT_EQ(taskmgr_find(a), nullptr);
}

// Which calls apply to a task is its kind's: the URL call to URL and ed2k tasks, the content-id
// call to URL tasks and the content-id kinds, the seed-path and sub-file calls to BT tasks, the
// rename to every kind but BT (a paused task then answers with its state); a find looks in its
// kind's keys, and a kind nobody knows is refused everywhere.
TEST_F(TaskManagerTest, EachKindAnswersTheCallsThatApplyToIt)
{
    ASSERT_EQ(seed_reader_init(), 0);
    ASSERT_TRUE(write_linux_file(tree_.card + "/k.torrent",
                                 multi_file_seed("Kinds", {file_entry(9000, {"a.bin"})}, 9000)));
    const std::string cid = "00112233445566778899AABBCCDDEEFF00112233";
    const std::string gcid = "ffeeddccbbaa99887766554433221100ffeeddcc";
    const std::string ed2k = "ed2k://|file|e.bin|100|0123456789ABCDEF0123456789ABCDEF|/";
    auto param = [](uint32_t kind, const char* name) {
        QvmCreateTaskParam p{};
        p.kind = kind;
        p.start_paused = 1;
        p.file_name = name;
        p.file_name_length = name != nullptr ? static_cast<uint32_t>(strlen(name)) : 0;
        return p;
    };
    QvmCreateTaskParam url = param(QVM_KIND_URL, nullptr);
    url.url = "http://127.0.0.1/u.bin";
    url.url_length = 22;
    QvmCreateTaskParam bt = param(QVM_KIND_BT, nullptr);
    bt.seed_path = "\\Storage Card\\k.torrent";
    bt.seed_path_length = static_cast<uint32_t>(strlen(bt.seed_path));
    QvmCreateTaskParam by_cid = param(QVM_KIND_CID, "c.bin");
    by_cid.cid = cid.c_str();
    QvmCreateTaskParam by_gcid = param(QVM_KIND_CID_GCID, "g.bin");
    by_gcid.cid = cid.c_str();
    by_gcid.gcid = gcid.c_str();
    by_gcid.file_size = 100;
    QvmCreateTaskParam link = param(QVM_KIND_ED2K, "e.bin");
    link.url = ed2k.c_str();
    link.url_length = static_cast<uint32_t>(ed2k.size());

    constexpr int32_t kType = INVALID_TASK_TYPE;
    struct Case {
        const char* what;
        QvmCreateTaskParam p;
        int32_t url, cid, seed_path, bt_file, rename;
        std::string answer_cid;  // the cid call's text when it answers 0
        QvmTaskLookup lookup;    // finds the task
    };
    const Case cases[] = {
        {"URL", url, 0, INVALID_TCID, kType, kType, INVALID_TASK_STATE, "",
         {QVM_KIND_URL, url.url, url.url_length, nullptr}},
        {"BT", bt, kType, kType, 0, 0, kType, "", {QVM_KIND_BT, nullptr, 0, nullptr}},
        {"content id", by_cid, kType, 0, kType, kType, INVALID_TASK_STATE, cid,
         {QVM_KIND_CID, nullptr, 0, cid.c_str()}},
        {"content id with size", by_gcid, kType, 0, kType, kType, INVALID_TASK_STATE, cid,
         {QVM_KIND_CID_GCID, nullptr, 0, gcid.c_str()}},
        {"ed2k", link, 0, kType, kType, kType, INVALID_TASK_STATE, "",
         {QVM_KIND_URL, link.url, link.url_length, nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = 0;
        ASSERT_EQ(taskmgr_handle_create(&c.p, &id), 0);
        char text[QVM_URL_RESULT_SIZE] = {};
        EXPECT_EQ(taskmgr_handle_url(id, text), c.url);
        char cid_text[QVM_CID_RESULT_SIZE] = {};
        EXPECT_EQ(taskmgr_handle_cid(id, cid_text), c.cid);
        if (c.cid == 0) {
            EXPECT_EQ(cid_text, c.answer_cid);
        }
        char seed[QVM_SEED_RESULT_SIZE] = {};
        EXPECT_EQ(taskmgr_handle_seed_path(id, seed), c.seed_path);
        QvmBtFileInfo file{};
        EXPECT_EQ(taskmgr_handle_bt_file(id, 0, &file), c.bt_file);
        EXPECT_EQ(taskmgr_handle_rename(id, "r.bin", 5), c.rename);
        QvmTaskLookup lookup = c.lookup;
        std::string hash(40, '0');
        if (c.p.kind == QVM_KIND_BT) {
            static const char kHex[] = "0123456789abcdef";
            const uint8_t* key = taskmgr_find(id)->info->key.bytes;
            for (size_t i = 0; i < 20; ++i) {
                hash[2 * i] = kHex[key[i] >> 4];
                hash[2 * i + 1] = kHex[key[i] & 15];
            }
            lookup.cid = hash.c_str();
        }
        uint32_t found = 0;
        ASSERT_EQ(taskmgr_handle_find(&lookup, &found), 0);
        EXPECT_EQ(found, id);
        lookup.kind = 7;
        EXPECT_EQ(taskmgr_handle_find(&lookup, &found), kType);
    }
    QvmCreateTaskParam unknown = url;
    unknown.kind = 7;
    unknown.url = "http://127.0.0.1/7.bin";
    uint32_t id = 0;
    EXPECT_EQ(taskmgr_handle_create(&unknown, &id), kType);
    seed_reader_close();
}

TEST_F(TaskManagerTest, OneCreationIsHeldBackWhileTheListLoadsAndMadeByTheNextPass)
{
    create("before.bin", 1);
    reopen();
    ASSERT_EQ(taskmgr_close(), 0);
    g_test_thread.store(vz_get_current_thread_id());
    {
        std::lock_guard<std::mutex> lock(g_gate_mu);
        g_gate_closed = true;
    }
    platform_hooks_set(&kGated);
    ASSERT_EQ(taskmgr_start_loading(), 0);
    EXPECT_TRUE(taskmgr_loading());
    uint32_t held = create("held.bin");
    EXPECT_EQ(held, 2u);
    create("second.bin", 0, QVM_BUSY);
    EXPECT_EQ(taskmgr_handle_start(1), QVM_BUSY);
    // A held request that turns out a duplicate is reported failed for its id.
    {
        std::lock_guard<std::mutex> lock(g_gate_mu);
        g_gate_closed = false;
    }
    g_gate_cv.notify_all();
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{1});  // waits for the load
    platform_hooks_set(nullptr);
    EXPECT_EQ(taskmgr_find(held), nullptr);
    taskmgr_schedule_pass();
    ASSERT_NE(taskmgr_find(held), nullptr);
    EXPECT_EQ(ids(QVM_TASK_RUNNING), Ids{held});

    // The same with a request that fails when it is made: reported for its id.
    ASSERT_EQ(taskmgr_close(), 0);
    {
        std::lock_guard<std::mutex> lock(g_gate_mu);
        g_gate_closed = true;
    }
    platform_hooks_set(&kGated);
    ASSERT_EQ(taskmgr_start_loading(), 0);
    uint32_t duplicate = create("held.bin");
    {
        std::lock_guard<std::mutex> lock(g_gate_mu);
        g_gate_closed = false;
    }
    g_gate_cv.notify_all();
    EXPECT_EQ(ids(QVM_TASK_SUCCEEDED), Ids{});
    platform_hooks_set(nullptr);
    world_.reports.clear();
    taskmgr_schedule_pass();
    EXPECT_EQ(taskmgr_find(duplicate), nullptr);
    ASSERT_FALSE(world_.reports.empty());
    EXPECT_EQ(world_.reports.front(), std::make_pair(duplicate, uint32_t{QVM_TASK_FAILED}));
}

TEST_F(TaskManagerTest, IdsWrapToOneAndPassOverIdsInUse)
{
    uint32_t first = create("first.bin");
    EXPECT_EQ(first, 1u);
    ASSERT_EQ(taskmgr_close(), 0);
    taskmgr_uninit();
    ASSERT_EQ(task_store_init(kStore), 0);
    ASSERT_EQ(task_store_write_next_id(TASKMGR_ID_LAST - 1), 0);
    ASSERT_EQ(task_store_close(true), 0);
    task_store_uninit();
    open_manager(3);
    EXPECT_EQ(create("a.bin"), TASKMGR_ID_LAST);
    EXPECT_EQ(create("b.bin"), 2u) << "1 is still in use";
}

// A list loaded empty numbers from 1 again, but within one run no id is handed out twice: a task
// created and deleted before the first pass still counts.
TEST_F(TaskManagerTest, AnIdIsNeverHandedOutTwiceInOneRun)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // An empty list as the load left it (its first round: a fresh store; then one emptied).
        uint32_t gone = create("gone" + std::to_string(round) + ".bin");
        EXPECT_EQ(gone, 1u);
        ASSERT_EQ(taskmgr_handle_delete(gone, 0), 0);
        taskmgr_schedule_pass();
        EXPECT_EQ(create("next" + std::to_string(round) + ".bin"), 2u);
        ASSERT_EQ(taskmgr_handle_delete(2, 0), 0);
        reopen();
    }
}

// A deletion with files marks the record before the files go: a stop at that moment (the disk as
// it was then, put back before the next start) never brings the task back, and the start
// removes the files the deletion had noted. Files a loaded task holds are kept.
TEST_F(TaskManagerTest, ADeletionCutOffBeforeItsFilesWentNeverBringsTheTaskBack)
{
    uint32_t doomed = create("doomed.bin", 1);
    uint32_t kept = create("kept.bin", 1);
    const std::string store = tree_.program + "/" + kStore;
    std::string store_then;
    std::string note_then;
    engine_.on_remove_files = [&](const char*, const char*) {
        store_then = read_linux_file(store);
        note_then = read_linux_file(store + ".del");
    };
    ASSERT_EQ(taskmgr_handle_delete(doomed, 1), 0);
    EXPECT_EQ(engine_.calls.back(), "remove_files \\Storage Card doomed.bin");
    EXPECT_FALSE(linux_exists(store + ".del")) << "the note goes with the files";
    ASSERT_FALSE(note_then.empty());
    engine_.on_remove_files = nullptr;

    ASSERT_EQ(taskmgr_close(), 0);
    taskmgr_uninit();
    ASSERT_TRUE(write_linux_file(store, store_then));
    ASSERT_TRUE(write_linux_file(store + ".del", note_then));
    engine_.calls.clear();
    open_manager(3);
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{kept});
    EXPECT_EQ(engine_.calls, std::vector<std::string>{"remove_files \\Storage Card doomed.bin"});
    EXPECT_FALSE(linux_exists(store + ".del"));

    // A note naming the files of a task that is there (the deletion never reached its record).
    ASSERT_EQ(task_store_note_removal(kept, taskmgr_find(kept)->record_offset, "\\Storage Card", "kept.bin"), 0);
    engine_.calls.clear();
    reopen();
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{kept});
    EXPECT_TRUE(engine_.calls.empty()) << engine_.calls.front();
    EXPECT_FALSE(linux_exists(store + ".del"));
}

// A note beside the store is acted on only when it agrees with the store: a note of a task the
// store does not hold, at another record's place, with names that reach out of the task's folder
// or another folder, with a failed check or of the earlier format (what a download saved under a
// note's name, or damage, leaves) is set aside as ".old" and counted, and nothing on the disk
// changes. The two notes written by the manager itself are the positive controls.
TEST_F(TaskManagerTest, NotesThatDoNotAgreeWithTheStoreAreSetAsideNotActedOn)
{
    const std::string card = "\\Storage Card";
    uint32_t kept = create("kept.bin", 1);
    uint32_t gone = create("gone.bin", 1);
    const uint32_t kept_at = taskmgr_find(kept)->record_offset;
    const uint32_t gone_at = taskmgr_find(gone)->record_offset;
    ASSERT_EQ(taskmgr_handle_delete(gone, 0), 0);  // its record stays, marked deleted
    const std::string store = tree_.program + "/" + kStore;
    // Files a note acted on would delete or move: the task's own, one beside it, one outside.
    const std::map<std::string, std::string> files = {
        {tree_.card + "/other.bin", "other"},
        {tree_.card + "/moved.bin", "moved"},
        {tree_.program + "/qvm.cfg", "system.download_path=\\Storage Card\n"},
    };
    auto note_bytes = [&](const char* suffix) { return read_linux_file(store + suffix); };
    auto flip_check = [&](const char* suffix) {
        std::string b = note_bytes(suffix);
        b.back() = static_cast<char>(b.back() ^ 0x5A);
        ASSERT_TRUE(write_linux_file(store + suffix, b));
    };
    // The earlier format: texts {u8 n, n bytes} only.
    auto earlier = [&](const char* suffix, std::vector<std::string> texts) {
        std::string b;
        for (const std::string& t : texts)
            b += static_cast<char>(t.size()) + t;
        ASSERT_TRUE(write_linux_file(store + suffix, b));
    };
    struct Case {
        const char* what;
        const char* suffix;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"a deletion of a task the store does not hold", ".del",
         [&] { ASSERT_EQ(task_store_note_removal(99, gone_at, card.c_str(), "other.bin"), 0); }},
        {"a deletion at another task's record", ".del",
         [&] { ASSERT_EQ(task_store_note_removal(gone, kept_at, card.c_str(), "gone.bin"), 0); }},
        {"a deletion whose name reaches out of the folder", ".del",
         [&] { ASSERT_EQ(task_store_note_removal(gone, gone_at, card.c_str(), "..\\Program Files\\korvane\\qvm.cfg"), 0); }},
        {"a deletion in another folder than its record's", ".del",
         [&] { ASSERT_EQ(task_store_note_removal(gone, gone_at, "\\Program Files\\korvane", "gone.bin"), 0); }},
        {"a deletion with a failed check", ".del",
         [&] {
             ASSERT_EQ(task_store_note_removal(gone, gone_at, card.c_str(), "gone.bin"), 0);
             flip_check(".del");
         }},
        {"a deletion of the earlier format", ".del", [&] { earlier(".del", {"\\Program Files\\korvane", "qvm.cfg"}); }},
        {"a rename of a task the store does not hold", ".ren",
         [&] { ASSERT_EQ(task_store_note_rename(99, card.c_str(), "kept.bin", "other.bin"), 0); }},
        {"a rename whose name reaches out of the folder", ".ren",
         [&] { ASSERT_EQ(task_store_note_rename(kept, card.c_str(), "kept.bin", "..\\Program Files\\korvane\\qvm.cfg"), 0); }},
        {"a rename in another folder than its task's", ".ren",
         [&] { ASSERT_EQ(task_store_note_rename(kept, "\\Program Files\\korvane", "kept.bin", "qvm.cfg"), 0); }},
        {"a rename with a failed check", ".ren",
         [&] {
             ASSERT_EQ(task_store_note_rename(kept, card.c_str(), "kept.bin", "other.bin"), 0);
             flip_check(".ren");
         }},
        {"a rename of the earlier format", ".ren",
         [&] { earlier(".ren", {std::to_string(kept), "\\Program Files\\korvane", "kept.bin", "qvm.cfg"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [path, bytes] : files)
            ASSERT_TRUE(write_linux_file(path, bytes));
        (void)unlink((store + c.suffix + ".old").c_str());
        c.write();
        const std::string note = note_bytes(c.suffix);
        ASSERT_FALSE(note.empty());
        engine_.calls.clear();
        reopen();
        for (const std::string& call : engine_.calls)
            EXPECT_EQ(call.rfind("remove_files", 0), std::string::npos) << call;
        for (const auto& [path, bytes] : files)
            EXPECT_EQ(read_linux_file(path), bytes) << path;
        EXPECT_FALSE(linux_exists(tree_.card + "/kept.bin"));
        EXPECT_FALSE(linux_exists(store + c.suffix));
        EXPECT_EQ(read_linux_file(store + c.suffix + ".old"), note) << "set aside as it was";
        uint32_t unreadable = 0;
        EXPECT_EQ(taskmgr_handle_unreadable(&unreadable), 0);
        EXPECT_EQ(unreadable, 1u) << "and reported";
        EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{kept});
    }
    // The manager's own notes are acted on: the deleted task's files go, a rename is undone.
    ASSERT_EQ(task_store_note_removal(gone, gone_at, card.c_str(), "gone.bin"), 0);
    engine_.calls.clear();
    reopen();
    EXPECT_EQ(engine_.calls, std::vector<std::string>{"remove_files \\Storage Card gone.bin"});
    ASSERT_EQ(task_store_note_rename(kept, card.c_str(), "kept.bin", "moved.bin"), 0);
    reopen();
    EXPECT_EQ(read_linux_file(tree_.card + "/kept.bin"), "moved") << "moved back to the recorded name";
    EXPECT_FALSE(linux_exists(tree_.card + "/moved.bin"));
    uint32_t unreadable = 0;
    EXPECT_EQ(taskmgr_handle_unreadable(&unreadable), 0);
    EXPECT_EQ(unreadable, 0u);
    EXPECT_FALSE(linux_exists(store + ".del"));
    EXPECT_FALSE(linux_exists(store + ".ren"));
}

// A note's copy that an interrupted write left is dropped by the next load; the note itself,
// when whole, is acted on.
TEST_F(TaskManagerTest, ACopyOfANoteLeftByAnInterruptedWriteIsDropped)
{
    uint32_t id = create("a.bin", 1);
    const std::string store = tree_.program + "/" + kStore;
    ASSERT_EQ(task_store_note_rename(id, "\\Storage Card", "a.bin", "b.bin"), 0);
    ASSERT_EQ(rename((store + ".ren").c_str(), (store + ".ren.tmp").c_str()), 0);
    ASSERT_TRUE(write_linux_file(store + ".del.tmp", "half"));
    reopen();
    EXPECT_FALSE(linux_exists(store + ".ren.tmp"));
    EXPECT_FALSE(linux_exists(store + ".del.tmp"));
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{id});
}

TEST_F(TaskManagerTest, TheRecordCacheHoldsEightAndRefusesANinthWhenAllRun)
{
    taskmgr_uninit();
    open_manager(15, 8);
    for (int i = 1; i <= 8; ++i)
        create("r" + std::to_string(i) + ".bin");
    taskmgr_schedule_pass();
    ASSERT_EQ(taskmgr_running_count(), 8u);
    create("ninth.bin", 0, NOT_ENOUGH_CACHE);
    // One stops: its record leaves the cache, its parts are read from the store from then on.
    ASSERT_EQ(taskmgr_handle_pause(3), 0);
    taskmgr_schedule_pass();
    uint32_t ninth = create("ninth.bin");
    EXPECT_NE(ninth, 0u);
    ManagerTask* evicted = taskmgr_find(3);
    EXPECT_FALSE(task_parts_in_memory(evicted));
    char url[QVM_URL_RESULT_SIZE] = {};
    ASSERT_EQ(taskmgr_handle_url(3, url), 0);
    EXPECT_STREQ(url, "http://127.0.0.1/r3.bin");
    QvmTaskLookup lookup{QVM_KIND_URL, "http://127.0.0.1/r3.bin", 23, nullptr};
    uint32_t found = 0;
    ASSERT_EQ(taskmgr_handle_find(&lookup, &found), 0);
    EXPECT_EQ(found, 3u);
}

namespace {

bool g_renamed = false;  // task 3 renamed: its name is kept3.bin

}  // namespace

// The folder and name caches: a task whose parts are not in memory reads its folder and name
// from the store once, then a list painted again reads nothing; a rename, a record that moved
// (a new source rewrites it elsewhere) and a deletion drop the task's entries; the ninth task
// asked about takes the place of the oldest.
TEST_F(TaskManagerTest, FolderAndNameCachesAnswerRepaintsAndForgetChangedTasks)
{
    std::vector<uint32_t> made;
    for (int i = 1; i <= 10; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(create_named_task("http://127.0.0.1/c" + std::to_string(i) + ".bin",
                                    "named" + std::to_string(i) + ".bin", i == 3 ? 0 : 1, &id),
                  0);
        made.push_back(id);
    }
    taskmgr_schedule_pass();
    engine_reports(3, TASK_STATE_SUCCEEDED);
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_SUCCEEDED), Ids{3});
    ASSERT_TRUE(write_linux_file(tree_.card + "/named3.bin", "data"));
    reopen();  // every task's parts in the store only
    ScopedReadCount reads;
    // What the downloading list does for each row it paints.
    auto paint = [&](std::vector<uint32_t> rows) {
        (void)reads.take();
        for (uint32_t id : rows) {
            QvmTaskInfo info{};
            EXPECT_EQ(taskmgr_handle_info(id, &info), 0) << id;
            EXPECT_STREQ(info.save_folder, "\\Storage Card") << id;
            EXPECT_EQ(std::string(info.file_name), id == 3 && g_renamed ? "kept3.bin" : "named" + std::to_string(id) + ".bin");
        }
        return static_cast<int>(reads.take());
    };
    const std::vector<uint32_t> first8(made.begin(), made.begin() + 8);
    EXPECT_GT(paint({1}), 0) << "read from the store the first time (which opens it)";
    EXPECT_EQ(paint({1}), 0) << "then from the caches";
    const int per_row = paint({2});
    EXPECT_EQ(per_row, 4) << "two reads for each text: the record's fixed part, then the whole record";
    EXPECT_EQ(paint(first8), 6 * per_row);
    EXPECT_EQ(paint(first8), 0) << "a list of eight painted again reads nothing";

    // A rename: the task's texts come from its new record.
    ASSERT_EQ(taskmgr_handle_rename(3, "kept3.bin", 9), 0);
    g_renamed = true;
    EXPECT_EQ(paint(first8), per_row);
    // A record that moved: a new source rewrites it elsewhere in the store.
    QvmTaskResource source{0, 0, "http://127.0.0.2/c2.bin", 22, nullptr, 0, nullptr, 0};
    uint32_t moved_from = taskmgr_find(2)->record_offset;
    ASSERT_EQ(taskmgr_handle_add_resource(2, &source), 0);
    ASSERT_NE(taskmgr_find(2)->record_offset, moved_from);
    EXPECT_EQ(paint(first8), per_row);
    // A deletion: the id's entries go with the task (a later task of that id reads its own).
    ASSERT_EQ(taskmgr_handle_delete(5, 0), 0);
    const std::vector<uint32_t> seven = {1, 2, 3, 4, 6, 7, 8};
    EXPECT_EQ(paint(seven), 0);
    // Eight entries each: the ninth and tenth take the oldest entries' places.
    EXPECT_EQ(paint({9, 10}), 2 * per_row);
    EXPECT_EQ(paint({9, 10}), 0);
    EXPECT_EQ(paint({1}), per_row) << "the oldest went";
    g_renamed = false;
}

// An id the load did not find (a lost record, a deletion whose list a crash kept from the store)
// is passed over; the others keep the user's order, and tasks the list misses follow.
TEST_F(TaskManagerTest, AnOrderListNamingAnUnknownTaskKeepsTheOrderOfTheOthers)
{
    create("a.bin");
    create("b.bin", 1);
    create("c.bin");
    ASSERT_EQ(taskmgr_close(), 0);
    const uint32_t damaged[] = {3, 77, 1};
    ASSERT_EQ(task_store_write_order_list(3, damaged), 0);
    taskmgr_uninit();
    open_manager(3);
    ASSERT_EQ(taskmgr_close(), 0);  // the order list as the load left it is written
    EXPECT_EQ(stored_order(), (Ids{3, 1, 2}));
    // A list that misses unfinished tasks (a stop before it was written) gets them appended.
    const uint32_t short_list[] = {2};
    ASSERT_EQ(task_store_write_order_list(1, short_list), 0);
    taskmgr_uninit();
    open_manager(3);
    ASSERT_EQ(taskmgr_close(), 0);
    EXPECT_EQ(stored_order(), (Ids{2, 1, 3}));
}

namespace {

// The ids of the live records of the store (the manager not running).
Ids stored_ids()
{
    Ids out;
    EXPECT_EQ(task_store_init(kStore), 0);
    EXPECT_EQ(task_store_scan_begin(0), 0);
    while (const TaskScanResult* r = task_store_scan())
        out.push_back(r->info.task_id);
    task_store_uninit();
    return out;
}

}  // namespace

// What a hook answers for a positioned read or write it passed on.
int32_t passed_on(ssize_t done, size_t* count)
{
    if (done < 0)
        return -1;
    if (count != nullptr)
        *count = static_cast<size_t>(done);
    return 0;
}

// Reads of the store fail on every thread but the test's: the loading thread meets a read error.
int32_t failing_pread(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    if (vz_get_current_thread_id() != g_test_thread.load())
        return VZ_WIN_GEN_FAILURE;
    return passed_on(pread(file, buffer, n, static_cast<off_t>(offset)), count);
}

// A load that fails (a read error) leaves the store as it is: nothing is created (an id could be
// one a record the load did not reach holds), nothing written, until a later pass reads it whole.
TEST_F(TaskManagerTest, AFailedLoadLeavesTheStoreAloneUntilALoadCompletes)
{
    create("a.bin", 1);
    create("b.bin", 1);
    create("c.bin", 1);
    ASSERT_EQ(taskmgr_close(), 0);
    const std::string store = tree_.program + "/" + kStore;
    const std::string before = read_linux_file(store);
    g_test_thread.store(vz_get_current_thread_id());
    PlatformHooks hooks{};
    hooks.pread = failing_pread;
    platform_hooks_set(&hooks);
    ASSERT_EQ(taskmgr_start_loading(), 0);
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{});  // waits for the load, which fails
    platform_hooks_set(nullptr);
    uint32_t unreadable = 0;
    EXPECT_EQ(taskmgr_handle_unreadable(&unreadable), VZ_WIN_GEN_FAILURE) << "the failure is shown";
    for (int i = 0; i < 20; ++i) {
        create("new" + std::to_string(i) + ".bin", 1, STORE_UNREADABLE);
        EXPECT_EQ(taskmgr_save(), 0);
        taskmgr_schedule_pass();
    }
    EXPECT_EQ(read_linux_file(store), before) << "the store is left as it was";
    // A pass reads the list again once TASKMGR_LOAD_RETRY_MS have passed.
    sim_clock_advance(TASKMGR_LOAD_RETRY_MS);
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_PAUSED), (Ids{1, 2, 3}));
    EXPECT_EQ(create("later.bin", 1), 4u);
    reopen();
    EXPECT_EQ(ids(QVM_TASK_PAUSED), (Ids{1, 2, 3, 4})) << "nothing lost, no id given twice";
    EXPECT_EQ(taskmgr_handle_unreadable(&unreadable), 0);
    EXPECT_EQ(unreadable, 0u);
}

// The child's stop between a rename's two steps: the first store write once the file lies under
// its new name.
std::string g_renamed_to;

int32_t exit_after_move(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (access(g_renamed_to.c_str(), F_OK) == 0)
        _exit(0);
    return passed_on(pwrite(file, data, n, static_cast<off_t>(offset)), count);
}

TEST_F(TaskManagerTest, ARenameCutBetweenTheMoveAndTheRecordIsUndoneByTheNextLoad)
{
    uint32_t id = create("r.bin");
    taskmgr_schedule_pass();
    engine_reports(id, TASK_STATE_SUCCEEDED);
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_SUCCEEDED), Ids{id});
    std::string name = task_record_get_name(taskmgr_find(id));
    ASSERT_TRUE(write_linux_file(tree_.card + "/" + name, "data"));
    ASSERT_EQ(taskmgr_save(), 0);
    g_renamed_to = tree_.card + "/s.bin";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PlatformHooks hooks{};
        hooks.pwrite = exit_after_move;
        platform_hooks_set(&hooks);
        (void)taskmgr_handle_rename(id, "s.bin", 5);
        _exit(3);  // the rename never wrote its record
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child stopped between the move and the record";
    ASSERT_TRUE(linux_exists(tree_.card + "/s.bin"));
    ASSERT_FALSE(linux_exists(tree_.card + "/" + name));

    reopen();
    EXPECT_STREQ(task_record_get_name(taskmgr_find(id)), name.c_str());
    EXPECT_EQ(read_linux_file(tree_.card + "/" + name), "data") << "the file is back under the recorded name";
    EXPECT_FALSE(linux_exists(tree_.card + "/s.bin"));
    // And the rename, done whole, stays done across a restart.
    ASSERT_EQ(taskmgr_handle_rename(id, "s.bin", 5), 0);
    reopen();
    EXPECT_STREQ(task_record_get_name(taskmgr_find(id)), "s.bin");
    EXPECT_EQ(read_linux_file(tree_.card + "/s.bin"), "data");
    EXPECT_FALSE(linux_exists(tree_.card + "/" + name));
}

TEST_F(TaskManagerTest, DuplicatesInTheStoreLoseForGood)
{
    create("a.bin");
    create("b.bin");
    ASSERT_EQ(taskmgr_close(), 0);
    taskmgr_uninit();
    // Written behind the manager's back: a record of another id with a's URL, and a second
    // record of b's id (a crash between a rewrite's new record and the old one's mark).
    ASSERT_EQ(task_store_init(kStore), 0);
    ASSERT_EQ(task_record_init(&kFakeManagerHooks, &kFakeEngineOps), 0);
    for (auto [id, url] : {std::pair<uint32_t, std::string>{7, "http://127.0.0.1/a.bin"}, {2, "http://127.0.0.1/b2.bin"}}) {
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        TaskFullRecord* r = nullptr;
        ASSERT_EQ(task_record_build(&p, &r), 0);
        ManagerTask* t = nullptr;
        ASSERT_EQ(task_record_new_task(&r->info, &t), 0);
        r->info.task_id = id;
        ASSERT_EQ(task_store_append(t), 0);
        task_record_free_info(t->info);
        task_record_free_task(t);
    }
    task_record_uninit();
    task_store_uninit();
    ASSERT_EQ(stored_ids(), (Ids{1, 2, 7, 2}));
    open_manager(3);
    EXPECT_EQ(ids(QVM_TASK_PAUSED), (Ids{1, 2}));
    char url[QVM_URL_RESULT_SIZE] = {};
    ASSERT_EQ(taskmgr_handle_url(2, url), 0);
    EXPECT_STREQ(url, "http://127.0.0.1/b2.bin") << "the later record of an id wins";
    ASSERT_EQ(taskmgr_close(), 0);
    taskmgr_uninit();
    EXPECT_EQ(stored_ids(), (Ids{1, 2})) << "the losers are marked deleted in the store";
    open_manager(3);
}

// "全部开始" as the downloading page sends it: failed tasks first, then paused ones, each in list
// order. With two slots the first two started run at once; the others wait and take the slots in
// list order as they come free. The ids of each state, by which "任务排序" orders the page, come in
// id order, paused and failed ones also while nothing runs.
TEST_F(TaskManagerTest, StartAllRunsTheFirstStartedAndTheRestInListOrder)
{
    ASSERT_EQ(taskmgr_set_max_running(2), 0);
    for (int i = 1; i <= 5; ++i)
        create("s" + std::to_string(i) + ".bin", 1);
    ASSERT_EQ(taskmgr_handle_start(4), 0);
    taskmgr_schedule_pass();
    engine_reports(4, TASK_STATE_FAILED, 9244);
    taskmgr_schedule_pass();
    ASSERT_EQ(ids(QVM_TASK_FAILED), Ids{4});
    EXPECT_EQ(ids(QVM_TASK_PAUSED), (Ids{1, 2, 3, 5}));

    for (uint32_t id : ids(QVM_TASK_FAILED))
        ASSERT_EQ(taskmgr_handle_start(id), 0) << id;
    for (uint32_t id : ids(QVM_TASK_PAUSED))
        ASSERT_EQ(taskmgr_handle_start(id), 0) << id;
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 4}));
    EXPECT_EQ(ids(QVM_TASK_WAITING), (Ids{2, 3, 5}));
    engine_reports(4, TASK_STATE_SUCCEEDED);
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{1, 2}));
    EXPECT_EQ(ids(QVM_TASK_WAITING), (Ids{3, 5}));
    engine_reports(1, TASK_STATE_FAILED, 10061);
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), (Ids{2, 3}));
    EXPECT_EQ(ids(QVM_TASK_FAILED), Ids{1});
    EXPECT_EQ(ids(QVM_TASK_SUCCEEDED), Ids{4});
}

// "重新下载": the page copies the task's link, deletes the task with its files and creates the
// same link again under the same name. The deletion frees the link's key and the name, and hands
// the files to the engine's removal, so the creation is not refused; deleted without its files,
// the name stays taken while the file is there.
TEST_F(TaskManagerTest, ReDownloadDeletesWithTheFilesAndTheSameLinkIsCreatedAgain)
{
    auto param = [](const std::string& url) {
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.file_name = "r.bin";
        p.file_name_length = 5;
        p.start_paused = 1;
        return p;
    };
    const std::string url = "http://127.0.0.1/r.bin";
    QvmCreateTaskParam p = param(url);
    uint32_t old_id = 0;
    ASSERT_EQ(taskmgr_handle_create(&p, &old_id), 0);
    ASSERT_TRUE(write_linux_file(tree_.card + "/r.bin", "old"));
    uint32_t refused = 0;
    EXPECT_EQ(taskmgr_handle_create(&p, &refused), TASK_ALREADY_EXIST);
    // The engine's removal deletes what it is given.
    engine_.on_remove_files = [&](const char*, const char* name) { unlink((tree_.card + "/" + name).c_str()); };
    ASSERT_EQ(taskmgr_handle_delete(old_id, 1), 0);
    engine_.on_remove_files = nullptr;
    EXPECT_EQ(engine_.calls.back(), "remove_files \\Storage Card r.bin");
    EXPECT_FALSE(linux_exists(tree_.card + "/r.bin"));
    uint32_t new_id = 0;
    ASSERT_EQ(taskmgr_handle_create(&p, &new_id), 0);
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(ids(QVM_TASK_PAUSED), Ids{new_id});

    // Deleted without its files: the link is free again, the name is not while the file is there.
    ASSERT_TRUE(write_linux_file(tree_.card + "/r.bin", "kept"));
    engine_.calls.clear();
    ASSERT_EQ(taskmgr_handle_delete(new_id, 0), 0);
    EXPECT_TRUE(engine_.calls.empty() || engine_.calls.back().rfind("remove_files", 0) != 0);
    EXPECT_EQ(read_linux_file(tree_.card + "/r.bin"), "kept");
    EXPECT_EQ(taskmgr_handle_create(&p, &refused), FILE_ALREADY_EXIST);
    const std::string other_url = "http://127.0.0.1/other/r.bin";
    QvmCreateTaskParam other = param(other_url);
    other.file_name = "r2.bin";
    other.file_name_length = 6;
    uint32_t other_id = 0;
    EXPECT_EQ(taskmgr_handle_create(&other, &other_id), 0);
}

// A task by content id: the engine gets the id's 20 bytes and the size; the same id again is the
// same task; an id that is not 40 hex digits, and a cid+gcid task without its size, are refused.
TEST_F(TaskManagerTest, ContentIdTasksHandTheIdAndSizeToTheEngine)
{
    const std::string cid = "00112233445566778899AABBCCDDEEFF00112233";
    auto param = [](const std::string& id, uint32_t kind, const char* name) {
        QvmCreateTaskParam p{};
        p.kind = kind;
        p.cid = id.c_str();
        p.file_name = name;
        p.file_name_length = static_cast<uint32_t>(strlen(name));
        p.file_size = 5000000000ull;
        return p;
    };
    QvmCreateTaskParam p = param(cid, QVM_KIND_CID, "c.bin");
    uint32_t id = 0;
    // A new download: the engine has no state to resume it from.
    engine_.answers["resume_cid"] = DT_ERR_CFG_FILE_NOT_EXIST;
    ASSERT_EQ(taskmgr_handle_create(&p, &id), 0);
    taskmgr_schedule_pass();
    EXPECT_EQ(ids(QVM_TASK_RUNNING), Ids{id});
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{
                                 "resume_cid cid=00112233445566778899aabbccddeeff00112233 name=c.bin folder=\\Storage Card",
                                 "create_cid cid=00112233445566778899aabbccddeeff00112233 size=5000000000 name=c.bin "
                                 "folder=\\Storage Card",
                                 "start 100"}));
    uint32_t again = 0;
    EXPECT_EQ(taskmgr_handle_create(&p, &again), TASK_ALREADY_EXIST);
    const std::string short_id = cid.substr(1);
    const std::string not_hex = "G" + cid.substr(1);
    for (const std::string* bad : {&short_id, &not_hex}) {
        QvmCreateTaskParam b = param(*bad, QVM_KIND_CID, "b.bin");
        EXPECT_EQ(taskmgr_handle_create(&b, &again), INVALID_EIGENVALUE) << *bad;
    }
    const std::string gcid = "ffeeddccbbaa99887766554433221100ffeeddcc";
    QvmCreateTaskParam g = param(cid, QVM_KIND_CID_GCID, "g.bin");
    g.gcid = gcid.c_str();
    g.file_size = 0;
    EXPECT_EQ(taskmgr_handle_create(&g, &again), VZ_INVALID_FILE_SIZE);
}
