// Names of files through the manager's public calls and the real engine, against nginx on
// loopback: tasks that would take one name (a server's Content-Disposition naming what another
// running task writes, with the same entity tag) each end with a file of their own that their
// record names; a server's name too long for a deep folder is shortened with its extension kept,
// or fails the task at once in a folder no name fits, while the other tasks keep their slots.
#include "engine/data_manager_status.h"
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/file/support/slow_data_opens.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";  // the program's own folder in these tests
constexpr uint32_t kVictimSize = 600 * 1024;

QvmTaskInfo info_of(uint32_t id)
{
    QvmTaskInfo info{};
    if (qvm_get_task_info(id, &info) != 0)
        info.state = 99;
    return info;
}

bool ended(uint32_t id)
{
    uint32_t state = info_of(id).state;
    return state == QVM_TASK_SUCCEEDED || state == QVM_TASK_FAILED || state == 99;
}

// The files of a Linux folder, the program's own files left out.
std::set<std::string> files_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("qvm", 0) != 0 && name != "uac")
            names.insert(name);
    }
    return names;
}

class TaskNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string root = nginx_.root();
        // /v/ serves slowly, so that the first task is still running when the second ends; both
        // locations give one entity tag, as one file on two servers has. /cd/NAME/LAST is named
        // NAME by its server, whatever the link's LAST says.
        std::string config =
            "location /v/ { alias " + root + "/v/; limit_rate 131072; etag off; add_header ETag '\"same\"'; }\n"
            "location ~ ^/cd/([^/]+)/[^/]+$ { alias " + root + "/cd/$1; etag off; add_header ETag '\"same\"';"
            " add_header Content-Disposition 'attachment; filename=\"$1\"'; }\n";
        for (const auto& [path, name] : long_names_)
            config += "location = /long/" + path + " { alias " + root + "/long.bin;"
                      " add_header Content-Disposition 'attachment; filename=\"" + name + "\"'; }\n";
        ASSERT_TRUE(nginx_.start(NginxOptions{{}, 102400, config})) << nginx_.error();
        ASSERT_TRUE(nginx_.put("v/victim.bin", victim_));
        ASSERT_TRUE(nginx_.put("long.bin", pattern_bytes(70000, 9)));
        ASSERT_TRUE(nginx_.put("small.bin", pattern_bytes(5000, 8)));
        ASSERT_TRUE(nginx_.put("next.bin", pattern_bytes(5000, 7)));
        ASSERT_EQ(mkdir((tree_.card + "/dl").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
    }
    void start(uint32_t running)
    {
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg",
                                simulated_connection() + "system.max_running_tasks=" + std::to_string(running) + "\n"));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        wait_task_list();
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + path;
    }
    uint32_t add(const std::string& path, const std::string& folder)
    {
        uint32_t id = 0;
        EXPECT_EQ(create_url_task(url(path), folder.c_str(), &id), 0) << path;
        return id;
    }

    const std::string victim_ = pattern_bytes(kVictimSize, 5);
    // Server names of 300 bytes: two alike in their first 44 bytes, one other.
    const std::vector<std::pair<std::string, std::string>> long_names_ = {
        {"1.bin", std::string(296, 'n') + ".bin"},
        {"2.bin", std::string(295, 'n') + "x.bin"},
        {"3.bin", std::string(296, 'm') + ".bin"},
        {"4.bin", std::string(296, 'z') + ".bin"},
    };
    DeviceTree tree_;
    NginxServer nginx_;
};

}  // namespace

// The second task's server names its file as the running first task's file, data file or state
// file, with the first's entity tag: in a folder of the storage card the engine names both files
// (the second's link says "get"), in the program folder the manager does (the link names the file
// as its server does); the data files' opens are held back a moment, as a busy disk does. Both
// end with their own bytes in files of their own, each record names its file, and nothing else
// is left.
TEST_F(TaskNames, TwoTasksNamedAlikeEachGetAFileOfTheirOwn)
{
    SlowDataOpens slow_opens(300);
    start(5);
    const struct Place {
        const char* what;
        std::string folder;
        std::string linux_folder;
        bool link_names_it;
    } places[] = {
        {"a folder of the storage card", "\\Storage Card\\dl", tree_.card + "/dl", false},
        {"the program folder", kFolder, tree_.card, true},
    };
    uint32_t seed = 20;
    for (const Place& place : places) {
        for (const char* second : {"victim.bin", "victim.bin.kx", "victim.bin.kx.cfg"}) {
            SCOPED_TRACE(std::string(place.what) + ", " + second);
            const std::string other = pattern_bytes(1000, ++seed);
            ASSERT_TRUE(nginx_.put(std::string("cd/") + second, other));
            uint32_t victim = add("/v/victim.bin", place.folder);
            uint32_t taker = add(std::string("/cd/") + second + "/" + (place.link_names_it ? second : "get"),
                                 place.folder);
            ASSERT_TRUE(wait_until([&] { return ended(victim) && ended(taker); }, 90));
            QvmTaskInfo v = info_of(victim);
            QvmTaskInfo t = info_of(taker);
            ASSERT_EQ(v.state, QVM_TASK_SUCCEEDED) << v.failure_code;
            ASSERT_EQ(t.state, QVM_TASK_SUCCEEDED) << t.failure_code;
            EXPECT_STRNE(v.file_name, t.file_name);
            EXPECT_TRUE(read_linux_file(place.linux_folder + "/" + v.file_name) == victim_) << v.file_name;
            EXPECT_TRUE(read_linux_file(place.linux_folder + "/" + t.file_name) == other) << t.file_name;
            EXPECT_EQ(files_in(place.linux_folder), (std::set<std::string>{v.file_name, t.file_name}));
            ASSERT_EQ(qvm_delete_task(victim, 1), 0);
            ASSERT_EQ(qvm_delete_task(taker, 1), 0);
            EXPECT_EQ(files_in(place.linux_folder), std::set<std::string>{});
        }
    }
}

// Server names of 300 bytes in a folder 200 bytes deep, three running slots: each task ends under
// its name shortened to fit (".bin" kept; the two alike numbered), and the fourth task runs once a
// slot is free. In a folder 250 bytes deep no name fits: the task fails at once with that cause
// and the next task runs.
TEST_F(TaskNames, NamesTooLongForTheFolder)
{
    start(3);
    const std::string deep = std::string(kFolder) + "\\" + std::string(185, 'd');  // 199 bytes, 200 with '\'
    ASSERT_EQ(mkdir((tree_.card + "/" + std::string(185, 'd')).c_str(), 0755), 0);
    std::vector<uint32_t> ids;
    for (const char* path : {"1.bin", "2.bin", "3.bin"})
        ids.push_back(add(std::string("/long/") + path, deep));
    uint32_t fourth = add("/small.bin", "\\Storage Card\\dl");
    ASSERT_TRUE(wait_until([&] { return ended(ids[0]) && ended(ids[1]) && ended(ids[2]) && ended(fourth); }, 90));
    std::set<std::string> named;
    for (uint32_t id : ids) {
        QvmTaskInfo info = info_of(id);
        ASSERT_EQ(info.state, QVM_TASK_SUCCEEDED) << info.failure_code;
        named.insert(info.file_name);
    }
    EXPECT_EQ(named, (std::set<std::string>{std::string(44, 'n') + ".bin", std::string(42, 'n') + "_1.bin",
                                            std::string(44, 'm') + ".bin"}));
    EXPECT_EQ(files_in(tree_.card + "/" + std::string(185, 'd')), named);
    for (const std::string& name : named)
        EXPECT_TRUE(read_linux_file(tree_.card + "/" + std::string(185, 'd') + "/" + name) == pattern_bytes(70000, 9));
    EXPECT_EQ(info_of(fourth).state, QVM_TASK_SUCCEEDED);

    const std::string deeper = std::string(kFolder) + "\\" + std::string(235, 'd');  // 249 bytes, 250 with '\'
    ASSERT_EQ(mkdir((tree_.card + "/" + std::string(235, 'd')).c_str(), 0755), 0);
    ASSERT_EQ(qvm_set_max_running_tasks(1), 0);
    uint32_t refused = add("/long/4.bin", deeper);
    uint32_t next = add("/next.bin", "\\Storage Card\\dl");
    // Well before the 60 s a download without data is given.
    ASSERT_TRUE(wait_until([&] { return ended(refused) && ended(next); }, 30));
    QvmTaskInfo info = info_of(refused);
    EXPECT_EQ(info.state, QVM_TASK_FAILED);
    EXPECT_EQ(info.failure_code, static_cast<uint32_t>(DATA_MANAGER_NAME_TOO_LONG));
    EXPECT_EQ(files_in(tree_.card + "/" + std::string(235, 'd')), std::set<std::string>{});
    EXPECT_EQ(info_of(next).state, QVM_TASK_SUCCEEDED);
}
