// The engine's public calls and task manager, driven from the test thread (the manager's place)
// with a small task kind of the test's own in place of the real ones.

#include "base/file/platform_hooks.h"
#include "base/loop/device_threads.h"
#include "base/loop/event_loop.h"
#include "base/settings/settings.h"
#include "base/trace/trace.h"
#include "engine/download_task.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/task_manager.h"
#include "platform/sim_device.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- The test's task kind ---------------------------------------------------------------------------
// Everything here runs on the engine thread; the test reads and steers it through on_engine.

struct FakeTask {
    DownloadTask head;
    std::string url;
};

struct FakeKind {
    // Steering.
    int32_t create_error = 0;
    bool create_half_made = false;  // a failed creation leaves a task being torn down
    int32_t start_error = 0;
    bool remove_later = false;      // deletes are answered by finish_pending
    uint32_t refresh_state = TASK_STATE_RUNNING;
    uint32_t progress = 0;
    // What happened.
    int creates = 0, starts = 0, stops = 0, removes = 0, refreshes = 0, periodics = 0, abandons = 0;
    TaskCreateArgs last_args{};
    std::string last_url, last_path, last_name;
    std::vector<FakeTask*> pending;  // tasks whose teardown the test finishes
    std::vector<FakeTask*> live;
};

FakeKind g_fake;

FakeTask* fake(DownloadTask* task)
{
    return reinterpret_cast<FakeTask*>(task);
}

void forget(FakeTask* t)
{
    std::erase(g_fake.live, t);
    delete t;
}

int32_t fake_create(const TaskCreateArgs* args, DownloadTask** out)
{
    ++g_fake.creates;
    g_fake.last_args = *args;
    g_fake.last_url.assign(args->url != nullptr ? args->url : "", args->url_length);
    g_fake.last_path.assign(args->path != nullptr ? args->path : "", args->path_length);
    g_fake.last_name.assign(args->name != nullptr ? args->name : "", args->name_length);
    auto* t = new FakeTask{};
    t->url = g_fake.last_url;
    g_fake.live.push_back(t);
    dt_set_kind(&t->head, TASK_KIND_P2SP);
    if (g_fake.create_error != 0) {
        if (g_fake.create_half_made) {
            g_fake.pending.push_back(t);
            *out = &t->head;
        } else {
            forget(t);
        }
        return g_fake.create_error;
    }
    *out = &t->head;
    return 0;
}

int32_t fake_start(DownloadTask* task)
{
    ++g_fake.starts;
    if (g_fake.start_error != 0)
        return g_fake.start_error;
    task->state = TASK_STATE_RUNNING;
    return 0;
}

int32_t fake_stop(DownloadTask* task)
{
    ++g_fake.stops;
    task->state = TASK_STATE_STOPPED;
    return 0;
}

int32_t fake_remove(DownloadTask* task)
{
    ++g_fake.removes;
    if (g_fake.remove_later) {
        g_fake.pending.push_back(fake(task));
        return TM_ERR_WAIT_FOR_SIGNAL;
    }
    forget(fake(task));
    return 0;
}

int32_t fake_refresh(DownloadTask* task)
{
    ++g_fake.refreshes;
    task->state = g_fake.refresh_state;
    task->stats.progress = g_fake.progress;
    task->stats.file_size = 1000;
    task->stats.received = 1500;  // clipped in the snapshot
    task->stats.written = 400;
    return 0;
}

void fake_periodic(DownloadTask*)
{
    ++g_fake.periodics;
}

bool fake_has_url(DownloadTask* task, const char* url)
{
    return fake(task)->url == url;
}

int32_t fake_bt_row(DownloadTask* task, TmBtRow* row)
{
    row->sub_file_count = 3;
    row->table = task;
    return 0;
}

void fake_abandon(DownloadTask* task)
{
    ++g_fake.abandons;
    forget(fake(task));
}

const DtKindOps kFakeKind = {
    fake_create,    // create
    fake_start,     // start
    fake_stop,      // stop
    fake_remove,    // remove
    fake_refresh,   // refresh
    fake_periodic,  // periodic
    nullptr,        // get_file_name: TM_ERR_TASK_TYPE
    nullptr,        // get_cid: TM_ERR_TASK_TYPE
    nullptr,        // add_server_resource: TM_ERR_TASK_TYPE
    fake_has_url,   // has_url
    nullptr,        // has_cid
    nullptr,        // has_gcid
    nullptr,        // bt_row
    fake_abandon,   // abandon
};

int32_t fake_bt_create(const TaskCreateArgs* args, DownloadTask** out)
{
    int32_t rc = fake_create(args, out);
    if (*out != nullptr)
        dt_set_kind(*out, TASK_KIND_BT);
    return rc;
}

// The same kind as a BT kind publishing a BT-table row.
const DtKindOps kFakeBtKind = [] {
    DtKindOps ops = kFakeKind;
    ops.create = fake_bt_create;
    ops.bt_row = fake_bt_row;
    return ops;
}();

// Teardowns the test finishes: each frees its task and answers the parked call.
void finish_pending()
{
    for (FakeTask* t : g_fake.pending)
        forget(t);
    g_fake.pending.clear();
    tm_answer_pending_call();
}

// ---- Fixture -------------------------------------------------------------------------------------

const char kPath[] = "\\Storage Card\\";
constexpr uint32_t kPathLen = sizeof kPath - 1;

class EngineCalls : public ::testing::Test {
protected:
    void SetUp() override { g_fake = FakeKind{}; }
    void TearDown() override
    {
        env_.stop();
        EXPECT_TRUE(g_fake.live.empty()) << "tasks left behind";
        for (FakeTask* t : g_fake.live)
            delete t;
        g_fake = FakeKind{};
        sim_clock_reset();
    }

    // qv_init with the test's kind in the P2SP slot.
    void start()
    {
        ASSERT_EQ(env_.start(), 0);
        env_.on_engine([] { EXPECT_EQ(dt_register_kind(TASK_KIND_P2SP, &kFakeKind), 0); });
    }

    uint32_t create(const std::string& url = "http://127.0.0.1/a.bin")
    {
        uint32_t id = 0;
        EXPECT_EQ(qv_create_url_task(url.c_str(), url.size(), nullptr, 0, nullptr, 0, kPath, kPathLen,
                                     nullptr, 0, &id),
                  0);
        return id;
    }

    template <typename T>
    T engine(T FakeKind::*field)
    {
        T value{};
        env_.on_engine([&] { value = g_fake.*field; });
        return value;
    }

    std::vector<uint32_t> ids()
    {
        uint32_t buffer[16];
        uint32_t count = 16;
        int32_t rc = qv_get_all_task_ids(&count, buffer);
        return rc == 0 ? std::vector<uint32_t>(buffer, buffer + count) : std::vector<uint32_t>{};
    }

    // Advances the steered clock and returns once the engine thread has run what was due. A
    // timer due at the new clock may run a loop pass later than the first call that follows; when
    // the step is to refresh the snapshot, the wait goes on (bounded) until a refresh ran.
    void advance(uint32_t ms, bool refreshes = false)
    {
        int before = engine(&FakeKind::refreshes);
        sim_clock_advance(ms);
        EXPECT_EQ(qv_sync(), 0);
        EXPECT_EQ(qv_sync(), 0);
        for (int i = 0; refreshes && i < 2000 && engine(&FakeKind::refreshes) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    EngineEnv env_;
};

}  // namespace

TEST_F(EngineCalls, StartStopAndCallsOutsideARunningEngine)
{
    std::string version = qv_get_version();
    EXPECT_EQ(version, "1.4.0.0");
    EXPECT_EQ(qv_check_vod_support(), NOT_IMPLEMENT);
    EXPECT_EQ(qv_uninit(), -1);
    EXPECT_EQ(qv_start_task(1), -1);
    EXPECT_EQ(qv_stop_task(1), -1);
    EXPECT_EQ(qv_get_critical_error(), 0);
    EXPECT_EQ(qv_get_download_speed(), 0xFFFFFFFFu);
    uint32_t id = 0;
    EXPECT_EQ(qv_create_url_task("http://h/a", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, &id), -1);

    start();
    EXPECT_EQ(qv_init(nullptr), ALREADY_QV_INIT);
    EXPECT_EQ(qv_sync(), 0);  // the running engine was left untouched
    EXPECT_EQ(qv_check_vod_support(), NOT_IMPLEMENT);
    EXPECT_NE(qv_get_download_speed(), 0xFFFFFFFFu);
    uint32_t received = 1, sent = 1;
    EXPECT_EQ(qv_get_traffic_totals(&received, &sent), 0);
    EXPECT_EQ(qv_get_traffic_totals(nullptr, nullptr), 0);

    // A stop and a start again; the proxy settings land in the store.
    EXPECT_EQ(env_.stop(), 0);
    EXPECT_EQ(qv_uninit(), -1);
    ProxyInfo proxy{};
    std::memcpy(proxy.host, "proxy.example", 13);
    std::memset(proxy.user, 'u', sizeof proxy.user);  // not terminated: cut at the field's end
    proxy.port = 8080;
    proxy.type = 2;
    ASSERT_EQ(env_.start(&proxy), 0);
    char host[64] = "", user[64] = "";
    int32_t port = 0, type = 0;
    env_.on_engine([&] {
        EXPECT_EQ(settings_get_string("proxy.host", host), 0);
        EXPECT_EQ(settings_get_string("proxy.user", user), 0);
        EXPECT_EQ(settings_get_int("proxy.port", &port), 0);
        EXPECT_EQ(settings_get_int("proxy.type", &type), 0);
    });
    EXPECT_STREQ(host, "proxy.example");
    EXPECT_EQ(std::string(user), std::string(63, 'u'));  // the store keeps 63 bytes
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(type, 2);
}

namespace {

// Heap calls of the engine side with one refusal armed: the allocation after `left` more fails.
std::atomic<int64_t> g_heap_left{-1};
std::atomic<int64_t> g_heap_blocks{0};
std::atomic<int64_t> g_heap_allocs{0};

int32_t counting_alloc(size_t n, void** out)
{
    if (g_heap_left.load() == 0) {
        g_heap_left.store(-1);
        *out = nullptr;
        return 1025;
    }
    if (g_heap_left.load() > 0)
        g_heap_left.fetch_sub(1);
    void* p = std::malloc(n);
    *out = p;
    if (p == nullptr)
        return 1025;
    g_heap_blocks.fetch_add(1);
    g_heap_allocs.fetch_add(1);
    return 0;
}

int32_t counting_free(void* block)
{
    if (block != nullptr)
        g_heap_blocks.fetch_sub(1);
    std::free(block);
    return 0;
}

const PlatformHooks kCountingHeap = [] {
    PlatformHooks hooks{};
    hooks.heap_alloc = counting_alloc;
    hooks.heap_free = counting_free;
    return hooks;
}();

}  // namespace

// Every allocation of the engine's start refused in turn: each failed start leaves no thread,
// descriptor or heap block behind, and the engine starts afterwards.
TEST(EngineStart, AStartThatFailsAnywhereLeavesNothingStarted)
{
    DeviceTree tree;
    platform_hooks_set(&kCountingHeap);
    ASSERT_EQ(qv_init_platform(), 0);
    // The earlier tests' engine threads may still be ending (seen on a loaded machine: three
    // threads here, one once they had gone).
    ProcessFigures cold = settled_figures();
    int64_t blocks_before = g_heap_blocks.load();

    int64_t allocs_before = g_heap_allocs.load();
    ASSERT_EQ(qv_init(nullptr), 0);
    int64_t start_allocs = g_heap_allocs.load() - allocs_before;
    ASSERT_EQ(qv_uninit(), 0);
    ASSERT_GT(start_allocs, 10);
    // The figures to come back to, once the first start's threads have ended: its notice table
    // keeps its two events for the life of the process (none when an earlier test started the
    // engine already).
    ProcessFigures before = process_figures();
    for (int i = 0; i < 6000 && before.threads != cold.threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        before = process_figures();
    }
    ASSERT_EQ(before.threads, cold.threads);
    ASSERT_LE(before.descriptors - cold.descriptors, 2);

    int failures = 0;
    for (int64_t k = 0; k < start_allocs; ++k) {
        g_heap_left.store(k);
        int32_t rc = qv_init(nullptr);
        g_heap_left.store(-1);
        if (rc == 0) {
            ASSERT_EQ(qv_uninit(), 0);  // a step that falls back when the heap refuses
        } else {
            ++failures;
            EXPECT_EQ(qv_get_critical_error(), 0);
            EXPECT_EQ(qv_sync(), ASYN_LOOP_NOT_RUNNING) << "refusal " << k;
        }
        ProcessFigures now = wait_for_figures(before);
        ASSERT_EQ(now.threads, before.threads) << "refusal " << k;
        ASSERT_EQ(now.descriptors, before.descriptors) << "refusal " << k;
        ASSERT_EQ(g_heap_blocks.load(), blocks_before) << "refusal " << k;
    }
    EXPECT_GT(failures, 5);

    // A module refusing its settings: the range unit of 0. The trace names the module and the code.
    std::string trace_path = ::testing::TempDir() + "engine_start_trace_" + std::to_string(getpid());
    unlink(trace_path.c_str());
    ASSERT_EQ(trace_set_output(trace_path.c_str()), 0);
    ASSERT_EQ(trace_configure("loop"), 0);
    EXPECT_EQ(settings_preset_int("range.data_unit_size", 0), 0);
    EXPECT_EQ(qv_init(nullptr), INVALID_ARGUMENT);
    (void)trace_configure(nullptr);
    (void)trace_set_output(nullptr);
    std::string lines;
    {
        std::ifstream trace(trace_path);  // closed before the descriptors are counted again
        lines.assign(std::istreambuf_iterator<char>(trace), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(lines.find("the range module failed to start: INVALID_ARGUMENT"), std::string::npos)
        << lines;
    unlink(trace_path.c_str());
    settings_preset_clear();
    EXPECT_EQ(wait_for_figures(before).threads, before.threads);
    ASSERT_EQ(qv_init(nullptr), 0);
    EXPECT_EQ(qv_uninit(), 0);
    qv_uninit_platform();
    platform_hooks_set(nullptr);
    EXPECT_EQ(g_heap_blocks.load(), 0);
}

TEST_F(EngineCalls, CreationArgumentsAreCheckedOnTheCallersThread)
{
    start();
    const std::string url511 = "http://127.0.0.1/" + std::string(511 - 17, 'u');
    const std::string url512 = url511 + "v";
    const std::string name247(247, 'n');
    const std::string name248(248, 'n');
    const std::string path255 = std::string(kPath) + std::string(255 - kPathLen, 'p');
    const std::string path256 = path255 + "p";
    struct Case {
        const char* what;
        std::string url;
        uint32_t referer_length;
        std::string path;
        const char* name;
        uint32_t name_length;
        bool resume;
        int32_t want;
    };
    const Case cases[] = {
        {"511-byte URL", url511, 0, kPath, nullptr, 0, false, 0},
        {"512-byte URL", url512, 0, kPath, nullptr, 0, false, DT_ERR_INVALID_URL},
        {"empty URL", "", 0, kPath, nullptr, 0, false, DT_ERR_INVALID_URL},
        {"referer of 512", "http://h/a", 512, kPath, nullptr, 0, false, TM_ERR_INVALID_PARAMETER},
        {"255-byte path", "http://h/a", 0, path255, nullptr, 0, false, 0},
        {"256-byte path", "http://h/a", 0, path256, nullptr, 0, false, DT_ERR_INVALID_FILE_PATH},
        {"empty path", "http://h/a", 0, "", nullptr, 0, false, DT_ERR_INVALID_FILE_PATH},
        {"247-byte name", "http://h/a", 0, kPath, name247.c_str(), 247, false, 0},
        {"248-byte name", "http://h/a", 0, kPath, name248.c_str(), 248, false, DT_ERR_INVALID_FILE_NAME},
        {"length past the name", "http://h/a", 0, kPath, "a.bin", 6, false, DT_ERR_INVALID_FILE_NAME},
        {"resume without name", "http://h/a", 0, kPath, nullptr, 0, true, DT_ERR_INVALID_FILE_NAME},
        {"resume with name", "http://h/a", 0, kPath, "a.bin", 5, true, 0},
        {"name ..", "http://h/a", 0, kPath, "..", 2, false, DT_ERR_INVALID_FILE_NAME},
        {"resume with name .", "http://h/a", 0, kPath, ".", 1, true, DT_ERR_INVALID_FILE_NAME},
        {"name with a separator", "http://h/a", 0, kPath, "a\\b", 3, false, DT_ERR_INVALID_FILE_NAME},
        {"name with ESC", "http://h/a", 0, kPath, "a\x1B", 2, false, DT_ERR_INVALID_FILE_NAME},
    };
    for (const Case& c : cases) {
        g_fake.creates = 0;
        uint32_t id = 0;
        auto call = c.resume ? qv_resume_url_task : qv_create_url_task;
        int32_t rc = call(c.url.c_str(), c.url.size(), "r", c.referer_length, nullptr, 0, c.path.c_str(),
                          c.path.size(), c.name, c.name_length, &id);
        EXPECT_EQ(rc, c.want) << c.what;
        if (rc == 0) {
            EXPECT_EQ(engine(&FakeKind::last_url), c.url) << c.what;
            EXPECT_EQ(engine(&FakeKind::last_args).type, c.resume ? 1 : 0) << c.what;
            EXPECT_EQ(qv_delete_task(id), 0) << c.what;
        } else {
            EXPECT_EQ(engine(&FakeKind::creates), 0) << c.what;
        }
    }
    uint32_t id = 0;
    EXPECT_EQ(qv_create_url_task("http://h/a", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, nullptr),
              TM_ERR_INVALID_PARAMETER);
    const uint8_t cid[20] = {1};
    EXPECT_EQ(qv_create_cid_task(nullptr, 5, 0, "a", 1, kPath, kPathLen, &id), DT_ERR_INVALID_TCID);
    EXPECT_EQ(qv_create_cid_task(cid, 5, 0, "", 0, kPath, kPathLen, &id), DT_ERR_INVALID_FILE_NAME);
    EXPECT_EQ(qv_create_cid_gcid_task(cid, 0, 0, cid, "a", 1, kPath, kPathLen, &id), TM_ERR_INVALID_PARAMETER);
    ASSERT_EQ(qv_create_cid_gcid_task(cid, 5, 1, cid, "a", 1, kPath, kPathLen, &id), 0);
    TaskCreateArgs args = engine(&FakeKind::last_args);
    EXPECT_EQ(args.type, 4);
    EXPECT_EQ(args.file_size, 0x100000005ull);
    EXPECT_EQ(qv_delete_task(id), 0);
}

TEST_F(EngineCalls, IdsRiseLimitsHoldAndListsAreInCreationOrder)
{
    start();
    std::vector<uint32_t> made;
    for (int i = 0; i < 5; ++i)
        made.push_back(create("http://h/" + std::to_string(i)));
    EXPECT_EQ(made, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    uint32_t id = 0;
    EXPECT_EQ(qv_create_url_task("http://h/x", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, &id),
              TM_ERR_TASK_FULL);
    EXPECT_EQ(ids(), made);

    uint32_t three[3] = {7, 7, 7};
    uint32_t count = 3;
    EXPECT_EQ(qv_get_all_task_ids(&count, three), TM_ERR_BUFFER_NOT_ENOUGH);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(three[0] | three[1] | three[2], 0u);
    count = 0;
    EXPECT_EQ(qv_get_all_task_ids(&count, three), TM_ERR_INVALID_PARAMETER);

    // Ids keep rising across deletions.
    EXPECT_EQ(qv_delete_task(2), 0);
    EXPECT_EQ(qv_delete_task(2), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(create("http://h/again"), 6u);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 3, 4, 5, 6}));

    EXPECT_EQ(qv_set_max_tasks(0), TM_ERR_INVALID_PARAMETER);
    EXPECT_EQ(qv_set_max_tasks(17), TM_ERR_INVALID_PARAMETER);
    ASSERT_EQ(qv_set_max_tasks(16), 0);
    for (int i = 0; i < 11; ++i)
        create("http://h/more" + std::to_string(i));
    EXPECT_EQ(ids().size(), 16u);
    EXPECT_EQ(qv_create_url_task("http://h/y", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, &id),
              TM_ERR_TASK_FULL);
    int32_t stored = 0;
    env_.on_engine([&] { EXPECT_EQ(settings_get_int("system.max_tasks", &stored), 0); });
    EXPECT_EQ(stored, 16);

    // Start, stop and delete follow the task states.
    EXPECT_EQ(qv_start_task(0), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(qv_start_task(99), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(qv_stop_task(1), TM_ERR_TASK_NOT_RUNNING);
    ASSERT_EQ(qv_start_task(1), 0);
    EXPECT_EQ(qv_start_task(1), TM_ERR_TASK_IS_NOT_READY);
    EXPECT_EQ(qv_delete_task(1), TM_ERR_TASK_IS_RUNNING);
    EXPECT_EQ(qv_stop_task(1), 0);
    EXPECT_EQ(qv_stop_task(1), TM_ERR_TASK_NOT_RUNNING);
    EXPECT_EQ(qv_start_task(1), TM_ERR_TASK_IS_NOT_READY);  // a stopped task is made anew
    g_fake.start_error = 1234;
    EXPECT_EQ(qv_start_task(3), 1234);
    EXPECT_EQ(qv_stop_task(3), TM_ERR_TASK_NOT_RUNNING);  // still idle

    // Queries the test's kind does not answer.
    char name[16];
    uint32_t length = sizeof name;
    uint8_t cid[20];
    EXPECT_EQ(qv_get_task_file_name(3, name, &length), TM_ERR_TASK_TYPE);
    EXPECT_EQ(qv_get_task_cid(3, cid), TM_ERR_TASK_TYPE);
    ServerResourceInfo info{};
    EXPECT_EQ(qv_add_server_resource(3, &info), TM_ERR_TASK_TYPE);
    info.kind = 1;
    EXPECT_EQ(qv_add_server_resource(3, &info), NOT_IMPLEMENT);

    // qv_uninit stops and deletes every task.
    EXPECT_EQ(env_.stop(), 0);
    EXPECT_TRUE(g_fake.live.empty());
}

TEST_F(EngineCalls, OneCallAtATimeWaitsForItsAnswer)
{
    start();
    uint32_t a = create("http://h/a");
    uint32_t b = create("http://h/b");
    g_fake.remove_later = true;

    // A deletion waits for its files; meanwhile deletions and creations clash, the rest works.
    std::atomic<int32_t> deleted{-100};
    std::thread deleter([&] { deleted = qv_delete_task(a); });
    while (engine(&FakeKind::removes) == 0)
        std::this_thread::yield();
    EXPECT_EQ(deleted.load(), -100);
    // The deleter thread is parked; this thread plays a second caller.
    uint32_t id = 0;
    EXPECT_EQ(qv_delete_task(b), TM_ERR_OPERATION_CLASH);
    EXPECT_EQ(qv_create_url_task("http://h/c", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, &id),
              TM_ERR_OPERATION_CLASH);
    EXPECT_EQ(qv_start_task(b), 0);
    EXPECT_EQ(qv_stop_task(b), 0);
    EXPECT_EQ(ids(), std::vector<uint32_t>{b});
    env_.on_engine(finish_pending);
    deleter.join();
    EXPECT_EQ(deleted.load(), 0);

    // A creation that fails after its task existed is answered once the task is gone.
    g_fake.remove_later = false;
    g_fake.create_error = 4216;
    g_fake.create_half_made = true;
    std::atomic<int32_t> created{-100};
    std::thread creator([&] {
        uint32_t new_id = 0;
        created = qv_create_url_task("http://h/d", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, &new_id);
    });
    while (engine(&FakeKind::creates) < 3)
        std::this_thread::yield();
    EXPECT_EQ(qv_delete_task(b), TM_ERR_OPERATION_CLASH);
    EXPECT_EQ(created.load(), -100);
    env_.on_engine(finish_pending);
    creator.join();
    EXPECT_EQ(created.load(), 4216);
    EXPECT_EQ(ids(), std::vector<uint32_t>{b});

    // Without a task object the failure is answered at once.
    g_fake.create_half_made = false;
    EXPECT_EQ(qv_create_url_task("http://h/e", 10, nullptr, 0, nullptr, 0, kPath, kPathLen, nullptr, 0, &id),
              DT_ERR_ORIGIN_RESOURCE_EXIST);
    g_fake.create_error = 0;
    EXPECT_EQ(qv_delete_task(b), 0);
    uint32_t none[4];
    uint32_t count = 4;
    EXPECT_EQ(qv_get_all_task_ids(&count, none), TM_ERR_NO_TASK);
}

TEST_F(EngineCalls, SnapshotsFollowTheRefreshTimer)
{
    sim_clock_set_manual(5000);
    start();
    uint32_t a = create("http://h/a");
    uint32_t b = create("http://h/b");
    EngineTaskInfo info{};
    EXPECT_EQ(qv_get_task_info(a, &info), TM_ERR_INVALID_TASK_ID);  // no refresh yet
    EXPECT_EQ(qv_get_task_info(0, &info), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(qv_get_task_info(a, nullptr), TM_ERR_INVALID_PARAMETER);

    // A start refreshes at once and arms the timer.
    g_fake.progress = 10;
    ASSERT_EQ(qv_start_task(a), 0);
    ASSERT_EQ(qv_get_task_info(a, &info), 0);
    EXPECT_EQ(info.task_id, a);
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);
    EXPECT_EQ(info.progress, 10u);
    EXPECT_EQ(info.file_size, 1000u);
    EXPECT_EQ(info.received_bytes, 1000u);  // clipped to the size
    EXPECT_EQ(info.written_bytes, 400u);
    ASSERT_EQ(qv_get_task_info(b, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_IDLE);

    g_fake.progress = 55;
    advance(990);
    ASSERT_EQ(qv_get_task_info(a, &info), 0);
    EXPECT_EQ(info.progress, 10u);
    advance(10, true);
    ASSERT_EQ(qv_get_task_info(a, &info), 0);
    EXPECT_EQ(info.progress, 55u);
    EXPECT_EQ(engine(&FakeKind::periodics), 1);

    // The kind's status decides the state; finished tasks are no longer refreshed.
    g_fake.refresh_state = TASK_STATE_SUCCEEDED;
    advance(1000, true);
    ASSERT_EQ(qv_get_task_info(a, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED);
    int refreshes = engine(&FakeKind::refreshes);
    advance(1000);
    EXPECT_EQ(engine(&FakeKind::refreshes), refreshes);

    // The reader holding the board makes the engine skip, never wait.
    sharebrd_global_lock_consumer(nullptr);
    g_fake.refresh_state = TASK_STATE_RUNNING;
    ASSERT_EQ(qv_start_task(b), 0);
    sharebrd_global_unlock_consumer();
    ASSERT_EQ(qv_get_task_info(b, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_IDLE);
    advance(1000, true);
    ASSERT_EQ(qv_get_task_info(b, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);

    // Deleting clears the slot; the last deletion cancels the timer, the next start arms it.
    EXPECT_EQ(qv_stop_task(a), 0);
    EXPECT_EQ(qv_stop_task(b), 0);
    EXPECT_EQ(qv_delete_task(a), 0);
    EXPECT_EQ(qv_get_task_info(a, &info), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(qv_delete_task(b), 0);
    uint32_t timer = 1;
    env_.on_engine([&] { timer = tm_get()->timer_id; });
    EXPECT_EQ(timer, 0u);
    uint32_t c = create("http://h/c");
    ASSERT_EQ(qv_start_task(c), 0);
    env_.on_engine([&] { timer = tm_get()->timer_id; });
    EXPECT_NE(timer, 0u);
    EXPECT_EQ(qv_stop_task(c), 0);
}

// A BT task that cannot join the BT table leaves the task list again and is deleted; the count
// stays the list's length.
TEST_F(EngineCalls, ATaskThatCannotJoinTheBtTableLeavesTheList)
{
    start();
    env_.on_engine([] { EXPECT_EQ(dt_register_kind(TASK_KIND_BT, &kFakeBtKind), 0); });
    struct BtCreate {
        SyncCall head;
        uint32_t id;
    };
    auto create_bt = [](BtCreate* c) {
        return engine_call_run(
            [](SyncCall* block) {
                TaskCreateArgs args{};
                args.url = "bt";
                args.url_length = 2;
                tm_handle_create(block, TASK_KIND_BT, &args, &reinterpret_cast<BtCreate*>(block)->id);
            },
            &c->head);
    };
    BtCreate first{};
    ASSERT_EQ(create_bt(&first), 0);
    TmBtRow row{};
    env_.on_engine([&] { row = static_cast<TmBtRow*>(tm_bt_table_board()->data)[0]; });
    EXPECT_EQ(row.task_id, first.id);
    EXPECT_EQ(row.sub_file_count, 3u);

    ASSERT_EQ(sharebrd_try_lock_consumer(tm_bt_table_board(), nullptr), 0);
    BtCreate second{};
    EXPECT_EQ(create_bt(&second), LOCK_SHAREBRD_FAILED);
    sharebrd_unlock_consumer(tm_bt_table_board());
    EXPECT_EQ(second.id, 0u);
    EXPECT_EQ(ids(), std::vector<uint32_t>{first.id});
    uint32_t count = 0;
    env_.on_engine([&] { count = tm_get()->task_count; });
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(engine(&FakeKind::removes), 1);

    EXPECT_EQ(qv_delete_task(first.id), 0);
    env_.on_engine([&] { row = static_cast<TmBtRow*>(tm_bt_table_board()->data)[0]; });
    EXPECT_EQ(row.task_id, 0u);

    // A reader that holds the board all through a deletion does not keep the row: it points into
    // the task, which is gone after the call (the deletion waits out the reader's bound).
    BtCreate third{};
    ASSERT_EQ(create_bt(&third), 0);
    ASSERT_EQ(sharebrd_try_lock_consumer(tm_bt_table_board(), nullptr), 0);
    EXPECT_EQ(qv_delete_task(third.id), 0);
    sharebrd_unlock_consumer(tm_bt_table_board());
    env_.on_engine([&] { row = static_cast<TmBtRow*>(tm_bt_table_board()->data)[0]; });
    EXPECT_EQ(row.task_id, 0u);
}

TEST_F(EngineCalls, ACriticalErrorStopsStartsButNotStopsAndDeletes)
{
    start();
    uint32_t a = create("http://h/a");
    uint32_t b = create("http://h/b");
    ASSERT_EQ(qv_start_task(a), 0);
    asyn_set_critical_error(1728);
    EXPECT_EQ(qv_get_critical_error(), 1728);
    EXPECT_EQ(qv_start_task(b), 1728);
    EngineTaskInfo info{};
    EXPECT_EQ(qv_get_task_info(a, &info), 1728);
    EXPECT_EQ(qv_get_download_speed(), 1728u);
    EXPECT_EQ(qv_stop_task(a), 0);
    EXPECT_EQ(qv_delete_task(a), 0);
    EXPECT_EQ(ids(), std::vector<uint32_t>{b});
    // qv_uninit still winds the engine down and clears the error.
    EXPECT_EQ(env_.stop(), 0);
    EXPECT_EQ(qv_get_critical_error(), 0);
    EXPECT_EQ(asyn_get_critical_error(), 0);
}

namespace {

// The engine's own device threads, with a completion pass that fails on demand: the engine
// thread's loop then ends with that error.
std::atomic<int32_t> g_loop_failure{0};
AsynDevices g_failing_devices;

int32_t failing_pop_file(AsynLoop* loop, AsynMsg** out)
{
    int32_t failure = g_loop_failure.exchange(0);
    if (failure != 0) {
        *out = nullptr;
        return failure;
    }
    return ASYN_DEVICE_THREADS.pop_file(loop, out);
}

}  // namespace

TEST_F(EngineCalls, AnEngineThreadThatDiesLeavesNothingForTheNextStart)
{
    g_failing_devices = ASYN_DEVICE_THREADS;
    g_failing_devices.pop_file = failing_pop_file;
    asyn_set_device_side(&g_failing_devices);
    start();
    uint32_t a = create("http://h/a");
    uint32_t b = create("http://h/b");
    ASSERT_EQ(qv_start_task(a), 0);
    g_fake.remove_later = true;
    std::atomic<int32_t> deleted{-100};
    std::thread deleter([&] { deleted = qv_delete_task(b); });  // parked when the thread dies
    while (engine(&FakeKind::removes) == 0)
        std::this_thread::yield();

    g_loop_failure = 1026;
    deleter.join();
    EXPECT_EQ(deleted.load(), 1026);
    EXPECT_EQ(qv_get_critical_error(), 1026);
    // Nothing answers any more, and nothing waits for an answer.
    EXPECT_EQ(qv_start_task(a), 1026);
    EXPECT_EQ(qv_stop_task(a), 1026);
    EXPECT_EQ(qv_delete_task(a), 1026);
    EXPECT_EQ(qv_sync(), 1026);
    EXPECT_EQ(g_fake.abandons, 1);  // a; b had left the list and waited for its files
    for (FakeTask* t : g_fake.pending)
        forget(t);
    g_fake.pending.clear();

    EXPECT_EQ(env_.stop(), 0);
    asyn_set_device_side(&ASYN_DEVICE_THREADS);
    EXPECT_EQ(qv_get_critical_error(), 0);
    g_fake = FakeKind{};
    start();
    uint32_t c = create("http://h/c");
    EXPECT_EQ(c, 1u);  // a fresh task manager
    EXPECT_EQ(qv_start_task(c), 0);
}

TEST_F(EngineCalls, SettingsCalls)
{
    start();
    int32_t down = 0, up = 0;
    EXPECT_EQ(qv_get_limit_speed(&down, nullptr), TM_ERR_INVALID_PARAMETER);
    ASSERT_EQ(qv_get_limit_speed(&down, &up), 0);
    EXPECT_EQ(down, -1);
    EXPECT_EQ(up, -1);
    EXPECT_EQ(qv_set_limit_speed(0, 5), TM_ERR_INVALID_PARAMETER);
    ASSERT_EQ(qv_set_limit_speed(100, -1), 0);
    ASSERT_EQ(qv_get_limit_speed(&down, &up), 0);
    EXPECT_EQ(down, 100);
    EXPECT_EQ(up, -1);
    int32_t stored = 0;
    env_.on_engine([&] { EXPECT_EQ(settings_get_int("system.download_limit_speed", &stored), 0); });
    EXPECT_EQ(stored, 100);
    EXPECT_EQ(qv_set_max_task_connection(0), TM_ERR_INVALID_PARAMETER);
    EXPECT_EQ(qv_set_max_task_connection(201), TM_ERR_INVALID_PARAMETER);
    EXPECT_EQ(qv_set_max_task_connection(8), 0);
}

TEST_F(EngineCalls, RemoveTaskFilesDeletesTheFinishedFileOrTheDownloadsOwn)
{
    const std::string& card = env_.tree().card;
    write_linux_file(card + "/done.bin", "x");
    write_linux_file(card + "/done.bin.kx", "x");
    EXPECT_EQ(qv_remove_task_files(kPath, "done.bin"), 0);
    EXPECT_FALSE(linux_exists(card + "/done.bin"));
    EXPECT_TRUE(linux_exists(card + "/done.bin.kx"));

    write_linux_file(card + "/part.bin.kx.cfg", "x");
    // Without a finished file: the ".kx" delete's error (missing file), the state file gone.
    EXPECT_EQ(qv_remove_task_files("\\Storage Card", "part.bin"), 2);
    EXPECT_FALSE(linux_exists(card + "/part.bin.kx.cfg"));
    EXPECT_EQ(qv_remove_task_files(kPath, "done.bin"), 0);
    EXPECT_FALSE(linux_exists(card + "/done.bin.kx"));

    struct Case {
        const char* path;
        const char* name;
    } const refused[] = {
        {nullptr, "a"}, {kPath, nullptr}, {"\\missing\\", "a"}, {kPath, "a/b"},
        {kPath, "a\tb"}, {kPath, "a?"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(qv_remove_task_files(c.path, c.name), TM_ERR_INVALID_PARAMETER) << (c.name ? c.name : "null");
    EXPECT_EQ(qv_remove_task_files(kPath, std::string(248, 'n').c_str()), TM_ERR_INVALID_PARAMETER);
}
