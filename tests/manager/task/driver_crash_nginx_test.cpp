// The headless driver managing downloads from nginx on loopback is killed with SIGKILL at random
// moments; after each start on the same folder every task whose creation it acknowledged is in
// the list, and at the end every download is byte-identical to the served file (sha256sum).
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/manager/support/manager_env.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kKills = 10;
constexpr int kFiles = 6;
constexpr int32_t kAlreadyExists = 102409;

std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256(const std::string& path)
{
    std::string out;
    if (!run_program({"sha256sum", path}, &out))
        return "missing " + path;
    return out.substr(0, 64);
}

// What one run of the driver printed: the ids of acknowledged creations by URL, and the tasks
// its first "list" showed (id -> state word).
struct RunOutput {
    std::map<std::string, uint32_t> acknowledged;
    std::set<std::string> known;  // answered "already exists": created by a run whose answer the kill cut off
    std::map<uint32_t, std::string> first_list;
    std::map<uint32_t, std::string> last_list;
    bool listed = false;  // the first list was printed whole (the kill came later)
};

RunOutput parse(const std::string& text)
{
    RunOutput out;
    std::istringstream lines(text);
    std::map<uint32_t, std::string>* list = nullptr;
    bool first_seen = false;
    for (std::string line; std::getline(lines, line);) {
        if (lines.eof() && !text.empty() && text.back() != '\n')
            break;  // a line the kill cut off
        std::istringstream words(line);
        std::string head;
        words >> head;
        if (head == "add") {
            std::string url, arrow;
            int32_t rc = -1;
            uint32_t id = 0;
            if (words >> url >> arrow >> rc >> id && rc == 0)
                out.acknowledged[url] = id;
            else if (rc == kAlreadyExists)
                out.known.insert(url);
        } else if (head == "list") {
            list = first_seen ? &out.last_list : &out.first_list;
            if (first_seen)
                out.last_list.clear();
            first_seen = true;
        } else if (list != nullptr && line.rfind("  ", 0) == 0) {
            uint32_t id = 0;
            std::string state;
            std::istringstream item(line);
            if (item >> id >> state)
                (*list)[id] = state;
        } else {
            if (list == &out.first_list)
                out.listed = true;
            list = nullptr;
        }
    }
    return out;
}

// The sha256 of every finished download in the folder (the engine's data and state files, which
// end in .kx and .kx.cfg, left out).
std::set<std::string> finished_files(const std::string& dir)
{
    std::set<std::string> sums;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.find(".kx") == std::string::npos && name != ".keep")
            sums.insert(sha256(entry.path().string()));
    }
    return sums;
}

}  // namespace

TEST(DriverCrash, EveryAcknowledgedTaskSurvivesAKillAndFinishedFilesAreWhole)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(NginxOptions{{}, 48 * 1024, ""})) << nginx.error();
    DeviceTree tree;  // a fresh folder
    const std::string folder = tree.top + "/program";
    ASSERT_TRUE(write_file(folder + "/dl/.keep", ""));
    ASSERT_TRUE(write_file(folder + "/qvm.cfg",
                           simulated_connection() +
                           "system.download_path=\\Program Files\\korvane\\dl\nsystem.task_auto_start=1\n"
                           "system.max_running_tasks=3\n"));
    std::vector<std::string> urls;
    std::map<std::string, std::string> sums;  // file name -> sha256 of the served bytes
    TempDir scratch;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "part" + std::to_string(i) + ".bin";
        std::string bytes = pattern_bytes(200 * 1024 + 777 * i, 40 + i);
        ASSERT_TRUE(nginx.put("slow/" + name, bytes));
        ASSERT_TRUE(write_file(scratch.file(name), bytes));
        sums[name] = sha256(scratch.file(name));
        urls.push_back("http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/" + name);
    }

    std::mt19937 random(20261215);
    std::map<std::string, uint32_t> acknowledged;
    std::set<std::string> known;
    const std::string out_path = tree.top + "/out.txt";
    for (int run = 0; run <= kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        bool last = run == kKills;
        std::vector<std::string> argv = {manager_driver_path(), folder, "list", "connect -1"};
        for (const std::string& url : urls) {
            if (!acknowledged.count(url) && !known.count(url))
                argv.push_back("add " + url);
        }
        argv.push_back(last ? "wait-done 120" : "watch 30");
        argv.push_back("list");
        pid_t pid = spawn_program(argv, {}, out_path);
        ASSERT_GT(pid, 0);
        int status = 0;
        if (!last) {
            std::uniform_int_distribution<int> ms(300, 2500);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
            kill(pid, SIGKILL);
        }
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        RunOutput got = parse(read_all(out_path));
        // Every task acknowledged so far is in the list the run started with (when the kill
        // came after that list).
        for (const auto& [url, id] : acknowledged)
            EXPECT_TRUE(!got.listed || got.first_list.count(id)) << "task " << id << " of " << url << " lost";
        for (const auto& [url, id] : got.acknowledged)
            acknowledged[url] = id;
        // A download finished before the kill is whole.
        std::set<std::string> served;
        for (const auto& [name, sum] : sums)
            served.insert(sum);
        for (const std::string& sum : finished_files(folder + "/dl"))
            EXPECT_TRUE(served.count(sum)) << "a finished file differs from every served one";
        known.insert(got.known.begin(), got.known.end());
        if (last) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(out_path);
            EXPECT_EQ(got.last_list.size(), static_cast<size_t>(kFiles)) << read_all(out_path);
            for (const auto& [id, state] : got.last_list)
                EXPECT_EQ(state, "succeeded") << "task " << id;
        }
    }
    EXPECT_EQ(acknowledged.size() + known.size(), static_cast<size_t>(kFiles));
    // Every served file arrived whole (under its own name, or another one the engine chose when
    // it had to start a download anew beside earlier data).
    std::set<std::string> arrived = finished_files(folder + "/dl");
    for (const auto& [name, sum] : sums)
        EXPECT_TRUE(arrived.count(sum)) << name << " did not arrive whole";
}
