// The headless driver resumes a task whose files a crash, a full disk or the user damaged, against
// nginx on loopback: a first run is killed part-way, the task's state file or data file is
// damaged or deleted, and the next start must end the task succeeded with the served file byte
// for byte under its own name (no numbered copy beside the damaged files, nothing of them left: a
// data file whose state file was deleted is the same download's leftover, not a taker of the name).
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/recorded_ranges.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr size_t kSize = 1500000 + 77;
const char kName[] = "kept.bin";
constexpr uint64_t kKeptAtLeast = 262144;

enum class Damage { garbage_state, empty_data, half_data, state_gone };

struct Row {
    const char* name;
    Damage damage;
};

class DriverDamagedState : public ::testing::TestWithParam<Row> {};

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_P(DriverDamagedState, TheNextStartEndsWithTheServedFile)
{
    const Row& row = GetParam();
    const std::string content = pattern_bytes(kSize, 52);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put(std::string("slow/") + kName, content));
    NginxOptions options;
    options.slow_rate = 100000;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/" + kName;
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    ASSERT_TRUE(write_file(folder + "/dl/.keep", ""));
    ASSERT_TRUE(write_file(folder + "/qvm.cfg",
                           simulated_connection() +
                           "system.download_path=\\Program Files\\korvane\\dl\nsystem.task_auto_start=1\n"));
    const std::string data = folder + "/dl/" + kName + ".kx";
    const std::string state = data + ".cfg";
    const std::string out = tree.top + "/out.txt";

    // The first start is killed once the task's state file records enough.
    pid_t pid = spawn_program({manager_driver_path(), folder, "connect -1", "add " + url, "watch 60"}, {}, out);
    ASSERT_GT(pid, 0);
    ASSERT_GE(kill_once_recorded(pid, state, kKeptAtLeast, 60), kKeptAtLeast) << read_linux_file(out);

    std::string damaged;
    switch (row.damage) {
    case Damage::garbage_state:
        damaged = pattern_bytes(300, 3);
        ASSERT_TRUE(write_linux_file(state, damaged));
        break;
    case Damage::empty_data:
        ASSERT_TRUE(write_linux_file(data, ""));
        break;
    case Damage::half_data:
        ASSERT_TRUE(write_linux_file(data, read_linux_file(data).substr(0, kKeptAtLeast / 2 + 999)));
        break;
    case Damage::state_gone:
        ASSERT_EQ(std::remove(state.c_str()), 0);
        break;
    }

    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "connect -1", "wait-done 120", "list"}, out))
        << read_linux_file(out);
    std::string printed = read_linux_file(out);
    EXPECT_NE(printed.find("list -> 0 1 tasks\n  1 succeeded url " + std::to_string(kSize) + "/"), std::string::npos)
        << printed;
    EXPECT_TRUE(read_linux_file(folder + "/dl/" + kName) == content) << "not the served file";
    std::set<std::string> expected = {".keep", kName};
    if (row.damage == Damage::garbage_state)
        expected.insert(std::string(kName) + ".kx.cfg.bad");
    EXPECT_EQ(names_in(folder + "/dl"), expected);
    if (row.damage == Damage::garbage_state) {
        EXPECT_TRUE(read_linux_file(state + ".bad") == damaged) << "the damaged state file, set aside as it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DriverDamagedState,
                         ::testing::Values(Row{"garbage_state", Damage::garbage_state},
                                           Row{"empty_data", Damage::empty_data},
                                           Row{"half_data", Damage::half_data},
                                           Row{"state_gone", Damage::state_gone}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
