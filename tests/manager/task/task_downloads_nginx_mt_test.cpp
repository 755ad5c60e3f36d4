// The manager's main road with the real engine against nginx on loopback, through the public
// calls only: URL tasks run a few at a time and arrive byte-identical (sha256sum as the oracle),
// pause, resume and delete act on running tasks, and a restart on the same folder finds the list
// as it was.
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/file/platform_hooks.h"
#include "engine/data_manager_status.h"
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr const char* kDownloads = "\\Storage Card\\dl";

std::mutex g_mu;
std::map<uint32_t, std::vector<uint32_t>> g_reports;  // task id -> states the callback reported

void on_task(uint32_t task_id, const QvmTaskInfo* info)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_reports[task_id].push_back(info->state);
}

std::vector<uint32_t> reports_of(uint32_t task_id)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_reports[task_id];
}

std::string sha256(const std::string& path)
{
    std::string out;
    if (!run_program({"sha256sum", path}, &out))
        return "missing " + path;
    return out.substr(0, 64);
}

std::vector<uint32_t> ids_in(uint32_t state)
{
    uint32_t ids[64] = {};
    uint32_t count = 64;
    if (qvm_get_task_ids(state, ids, &count) != 0)
        return {};
    return std::vector<uint32_t>(ids, ids + count);
}

uint32_t state_of(uint32_t id)
{
    QvmTaskInfo info{};
    return qvm_get_task_info(id, &info) == 0 ? info.state : 99;
}

bool exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

class Downloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_reports.clear();
        }
        ASSERT_TRUE(nginx_.start(NginxOptions{{}, kSlowRate, ""})) << nginx_.error();
        ASSERT_EQ(mkdir((tree_.card + "/dl").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        platform_hooks_set(nullptr);
    }
    void start(const std::string& settings = "")
    {
        // Downloads with loopback as the machine's only interface.
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg", simulated_connection() + settings));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        ASSERT_EQ(qvm_set_task_callback(on_task), 0);
        wait_task_list();
    }
    void restart()
    {
        ASSERT_EQ(qvm_uninit(), 0);
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        ASSERT_EQ(qvm_set_task_callback(on_task), 0);
        wait_task_list();
    }
    // A URL task for a served file, saved under its own name in the downloads folder.
    uint32_t add(const std::string& path, uint32_t start_paused = 0)
    {
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + path;
        uint32_t id = 0;
        EXPECT_EQ(create_url_task(url, kDownloads, &id, start_paused), 0) << path;
        return id;
    }
    std::string served(const std::string& name, size_t size, uint32_t seed)
    {
        std::string bytes = pattern_bytes(size, seed);
        EXPECT_TRUE(nginx_.put(name, bytes));
        EXPECT_TRUE(nginx_.put("slow/" + name, bytes));
        EXPECT_TRUE(write_file(scratch_.file(name), bytes));
        return sha256(scratch_.file(name));
    }
    std::string downloaded(const std::string& name) const { return tree_.card + "/dl/" + name; }

    static constexpr uint32_t kSlowRate = 96 * 1024;  // per connection; the engine opens several
    DeviceTree tree_;
    NginxServer nginx_;
    TempDir scratch_;
};

}  // namespace

TEST_F(Downloads, FiveTasksRunThreeAtATimeAndArriveWhole)
{
    start("system.max_running_tasks=3\n");
    std::vector<std::string> names, sums;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 5; ++i) {
        names.push_back("file" + std::to_string(i) + ".bin");
        sums.push_back(served(names.back(), 256 * 1024 + i * 1000, i + 1));
    }
    for (const std::string& name : names)
        ids.push_back(add("/slow/" + name));
    ASSERT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    size_t most = 0;
    bool order_kept = true;
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<uint32_t> running = ids_in(QVM_TASK_RUNNING);
            most = std::max(most, running.size());
            // The first three in list order start first.
            if (running.size() == 3 && ids_in(QVM_TASK_SUCCEEDED).empty())
                order_kept = order_kept && running == std::vector<uint32_t>{1, 2, 3};
            QvmRunningInfo live{};
            for (uint32_t id : running) {
                if (qvm_get_running_info(id, &live) == 0 && live.downloaded > live.file_size)
                    return true;  // fails the checks below
            }
            return ids_in(QVM_TASK_SUCCEEDED).size() == 5;
        },
        60));
    EXPECT_EQ(most, 3u);
    EXPECT_TRUE(order_kept);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sha256(downloaded(names[i])), sums[i]) << names[i];
        QvmTaskInfo info{};
        ASSERT_EQ(qvm_get_task_info(ids[i], &info), 0);
        EXPECT_EQ(info.state, QVM_TASK_SUCCEEDED);
        EXPECT_STREQ(info.file_name, names[i].c_str());
        EXPECT_STREQ(info.save_folder, kDownloads);
        EXPECT_EQ(info.file_size, 256 * 1024 + i * 1000);
        EXPECT_EQ(info.downloaded, info.file_size);
        std::vector<uint32_t> states = reports_of(ids[i]);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), QVM_TASK_SUCCEEDED);
    }
    // The list as it was after a restart; finished tasks stay finished.
    restart();
    EXPECT_EQ(ids_in(QVM_TASK_SUCCEEDED), ids);
    EXPECT_EQ(qvm_get_task_url(3), "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/slow/file2.bin");
}

TEST_F(Downloads, PauseResumeAndDeleteWhileRunningThenARestart)
{
    start("system.max_running_tasks=3\nsystem.task_auto_start=0\n");
    std::string kept = served("kept.bin", 4 * 1024 * 1024, 7);
    (void)served("dropped.bin", 4 * 1024 * 1024, 8);
    std::string later = served("later.bin", 200 * 1024, 9);
    uint32_t a = add("/slow/kept.bin");
    uint32_t b = add("/slow/dropped.bin");
    uint32_t c = add("/later.bin", 1);  // created paused: not started
    ASSERT_TRUE(wait_until([&] { return ids_in(QVM_TASK_RUNNING).size() == 2; }, 60));
    EXPECT_EQ(state_of(c), QVM_TASK_PAUSED);
    ASSERT_TRUE(wait_until(
        [&] {
            QvmRunningInfo live{};
            return qvm_get_running_info(a, &live) == 0 && live.downloaded > 0 && live.speed > 0;
        },
        60)) << nginx_.access_log();
    // Pause: at the next pass.
    ASSERT_EQ(qvm_pause_task(a), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(a) == QVM_TASK_PAUSED; }, 60));
    EXPECT_EQ(qvm_pause_task(a), INVALID_TASK_STATE);
    QvmRunningInfo live{};
    EXPECT_EQ(qvm_get_running_info(a, &live), INVALID_TASK_ID);
    // Delete with its files while it runs.
    ASSERT_TRUE(wait_until([&] { return exists(downloaded("dropped.bin")) || exists(downloaded("dropped.bin.kx")); }, 60));
    ASSERT_EQ(qvm_delete_task(b, 1), 0);
    EXPECT_EQ(state_of(b), 99u);
    EXPECT_EQ(qvm_delete_task(b, 1), INVALID_TASK_ID);
    EXPECT_FALSE(exists(downloaded("dropped.bin")));
    EXPECT_FALSE(exists(downloaded("dropped.bin.kx")));
    EXPECT_FALSE(exists(downloaded("dropped.bin.kx.cfg")));
    // The paused task goes on from where it stopped; the one created paused starts when asked.
    QvmTaskInfo info{};
    ASSERT_EQ(qvm_get_task_info(a, &info), 0);
    uint64_t paused_at = info.downloaded;
    EXPECT_GT(paused_at, 0u);
    ASSERT_EQ(qvm_start_task(a), 0);
    ASSERT_EQ(qvm_start_task(c), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(c) == QVM_TASK_SUCCEEDED; }, 60));
    EXPECT_EQ(sha256(downloaded("later.bin")), later);
    // A restart while a runs: without auto-start it comes back paused, in its place.
    ASSERT_TRUE(wait_until([&] { return state_of(a) == QVM_TASK_RUNNING; }, 60));
    restart();
    EXPECT_EQ(ids_in(QVM_TASK_PAUSED), std::vector<uint32_t>{a});
    EXPECT_EQ(ids_in(QVM_TASK_SUCCEEDED), std::vector<uint32_t>{c});
    // With auto-start the tasks that ran start again by themselves.
    ASSERT_EQ(qvm_set_task_auto_start(1), 0);
    ASSERT_EQ(qvm_start_task(a), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(a) == QVM_TASK_RUNNING; }, 60));
    restart();
    EXPECT_EQ(ids_in(QVM_TASK_WAITING), std::vector<uint32_t>{a});
    ASSERT_EQ(qvm_connect_network(-1), 0);  // the user interface brings the connection up
    ASSERT_TRUE(wait_until([&] { return state_of(a) == QVM_TASK_RUNNING; }, 60));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == QVM_TASK_SUCCEEDED; }, 60));
    EXPECT_EQ(sha256(downloaded("kept.bin")), kept);
}

namespace {

// A folder that refuses new files, as a read-only one does: opens of what lies in the downloads
// folder are denied, every other open goes through.
int32_t open_denied_in_downloads(const char* path, int32_t, VzFile* file)
{
    if (std::strstr(path, "\\dl\\") != nullptr)
        return VZ_WIN_ACCESS_DENIED;
    char normal[1024];
    size_t length = 0;
    int32_t rc = vz_normalize_path(path, normal, sizeof normal, &length);
    return rc != 0 ? rc : vz_os_open_file(normal, file);
}

}  // namespace

// A download the disk has no room for, or whose folder refuses it, fails with that cause, shows
// no bytes it did not keep and leaves no file behind; once the cause is gone, starting it again
// saves it under its own name.
TEST_F(Downloads, AFailedStartNamesItsCauseLeavesNothingAndTheRetryKeepsTheName)
{
    start("system.max_running_tasks=3\n");
    PlatformHooks denied{};
    denied.open = open_denied_in_downloads;
    struct Case {
        const char* name;
        std::function<void()> fault;
        int32_t cause;
    };
    const Case cases[] = {
        {"full.bin", [] { sim_free_space_set(kDownloads, 1024 * 1024); }, DATA_MANAGER_NO_DISK_SPACE},
        {"refused.bin", [&] { platform_hooks_set(&denied); }, DATA_MANAGER_CREATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sum = served(c.name, 3 * 1024 * 1024, 21);
        c.fault();
        uint32_t id = add(std::string("/") + c.name);
        ASSERT_TRUE(wait_until([&] { return state_of(id) == QVM_TASK_FAILED; }, 60)) << state_of(id);
        QvmTaskInfo info{};
        ASSERT_EQ(qvm_get_task_info(id, &info), 0);
        EXPECT_EQ(info.failure_code, static_cast<uint32_t>(c.cause));
        EXPECT_EQ(info.downloaded, 0u) << "nothing reached the disk";
        EXPECT_EQ(info.file_size, 3u * 1024 * 1024);
        for (const std::string& left : {std::string(c.name), std::string(c.name) + ".kx", std::string(c.name) + ".kx.cfg"})
            EXPECT_FALSE(exists(downloaded(left))) << left;

        sim_free_space_reset();
        platform_hooks_set(nullptr);
        ASSERT_EQ(qvm_start_task(id), 0);
        ASSERT_TRUE(wait_until([&] { return state_of(id) == QVM_TASK_SUCCEEDED; }, 60)) << state_of(id);
        EXPECT_EQ(sha256(downloaded(c.name)), sum);
        ASSERT_EQ(qvm_get_task_info(id, &info), 0);
        EXPECT_STREQ(info.file_name, c.name);
        EXPECT_EQ(info.downloaded, info.file_size);
    }
    std::string listing;
    ASSERT_TRUE(run_program({"ls", tree_.card + "/dl"}, &listing));
    EXPECT_EQ(listing, "full.bin\nrefused.bin\n") << "no renamed copy beside the retried file";
}

// Downloads saved into the program folder (the manager's system folder) under the names of the
// program's own files: each gets the name with "_" before it, so that none is read at the next
// start as a store, a note or a copy of one. The notes served here, in the earlier format, named
// a file outside the task's folder to delete and qvm.cfg to move; after a restart that file and
// qvm.cfg are as they were, byte for byte, and the list holds every download.
TEST_F(Downloads, DownloadsNamedAsTheProgramsOwnFilesTakeOtherNames)
{
    start("system.max_running_tasks=16\n");
    ASSERT_EQ(mkdir((tree_.card + "/outside").c_str(), 0755), 0);
    const std::string precious = tree_.card + "/outside/precious.doc";
    ASSERT_TRUE(write_file(precious, pattern_bytes(5000, 3)));
    auto text = [](std::vector<std::string> texts) {
        std::string b;
        for (const std::string& t : texts)
            b += static_cast<char>(t.size()) + t;
        return b;
    };
    std::vector<std::string> names;
    std::map<std::string, std::string> bytes;
    for (const char* base : {"qvm_task_store.dat", "qvm_tree_store.dat", "qvm.cfg", "uac"}) {
        for (const char* suffix : {"", ".del", ".ren", ".bak", ".old", ".tmp", ".jnl", ".ren.tmp"}) {
            std::string name = std::string(base) + suffix;
            std::string b = pattern_bytes(1000, static_cast<uint32_t>(names.size() + 1));
            if (std::strcmp(suffix, ".del") == 0)
                b = text({"\\Storage Card\\outside", "precious.doc"});
            if (std::strcmp(suffix, ".ren") == 0)
                b = text({"1", "\\Storage Card", "outside\\moved.cfg", "qvm.cfg"});
            ASSERT_TRUE(nginx_.put("own/" + name, b));
            names.push_back(name);
            bytes[name] = b;
        }
    }
    std::vector<uint32_t> ids;
    for (const std::string& name : names) {
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/own/" + name;
        uint32_t id = 0;
        ASSERT_EQ(create_url_task(url, kFolder, &id), 0) << name;
        ids.push_back(id);
    }
    ASSERT_TRUE(wait_until([&] { return ids_in(QVM_TASK_SUCCEEDED).size() == names.size(); }, 120))
        << ids_in(QVM_TASK_SUCCEEDED).size() << " of " << names.size() << "; failed " << ids_in(QVM_TASK_FAILED).size();
    std::string listing;
    ASSERT_TRUE(run_program({"ls", "-a", tree_.card}, &listing));
    for (size_t i = 0; i < names.size(); ++i) {
        QvmTaskInfo info{};
        ASSERT_EQ(qvm_get_task_info(ids[i], &info), 0);
        EXPECT_EQ(std::string(info.file_name), "_" + names[i]) << listing;
        EXPECT_TRUE(read_linux_file(tree_.card + "/_" + names[i]) == bytes[names[i]]) << names[i];
    }
    EXPECT_EQ(read_linux_file(tree_.card + "/qvm.cfg").rfind("netconn.connection=simulated\n", 0), 0u)
        << "no download took its place";
    ASSERT_EQ(qvm_uninit(), 0);
    const std::string cfg_stopped = read_linux_file(tree_.card + "/qvm.cfg");
    for (const char* note : {"qvm_task_store.dat.del", "qvm_task_store.dat.ren"})
        EXPECT_FALSE(exists(tree_.card + "/" + note)) << note;

    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
    wait_task_list();
    EXPECT_TRUE(read_linux_file(precious) == pattern_bytes(5000, 3)) << "the file outside the tasks' folder";
    EXPECT_FALSE(exists(tree_.card + "/outside/moved.cfg"));
    EXPECT_EQ(read_linux_file(tree_.card + "/qvm.cfg"), cfg_stopped) << "qvm.cfg byte for byte";
    EXPECT_EQ(ids_in(QVM_TASK_SUCCEEDED), ids);
    uint32_t lost_tasks = 99;
    uint32_t lost_nodes = 99;
    ASSERT_EQ(qvm_get_unreadable_records(&lost_tasks, &lost_nodes), 0);
    EXPECT_EQ(lost_tasks + lost_nodes, 0u);
    for (const std::string& name : names)
        EXPECT_TRUE(read_linux_file(tree_.card + "/_" + name) == bytes[name]) << name;
}
