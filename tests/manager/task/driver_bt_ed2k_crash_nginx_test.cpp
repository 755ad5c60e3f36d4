// A torrent and an ed2k link through the headless driver, killed with SIGKILL at random moments:
// a mktorrent seed whose chosen files the fake hubs find on throttled nginx mirrors, and an rhash
// link with its part hashes and a throttled web source. After every start on the same folder both
// tasks the driver acknowledged are listed again, and the last run, left alone, ends with both
// succeeded, listed with their names and sizes, and their files byte-identical (sha256sum).
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/manager/support/manager_env.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_mirrors.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kKills = 5;
constexpr uint32_t kRate = 256 * 1024;  // per connection: a run ends mid-way
const std::vector<TreeFile> kFiles = {{"a.bin", 900001}, {"b.bin", 700000}, {"s/c.bin", 600003}};
constexpr uint64_t kMovie = 2500000;

// What one run printed: the answers of the creations, and each "list" as id -> its line.
struct RunOutput {
    std::map<std::string, std::string> created;  // "torrent" / "ed2k" -> the answer
    std::vector<std::map<uint32_t, std::string>> lists;
};

RunOutput read_run(const std::string& text)
{
    RunOutput run;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (lines.eof() && !text.empty() && text.back() != '\n')
            break;  // a line the kill cut off
        size_t arrow = line.find(" -> ");
        if (line.rfind("add-torrent ", 0) == 0 && arrow != std::string::npos)
            run.created["torrent"] = line.substr(arrow + 4);
        else if (line.rfind("add ed2k://", 0) == 0 && arrow != std::string::npos)
            run.created["ed2k"] = line.substr(arrow + 4);
        else if (line.rfind("list -> ", 0) == 0)
            run.lists.emplace_back();
        else if (line.rfind("  ", 0) == 0 && !run.lists.empty())
            run.lists.back()[static_cast<uint32_t>(std::strtoul(line.c_str() + 2, nullptr, 10))] = line.substr(2);
    }
    return run;
}

}  // namespace

TEST(DriverBtEd2kCrash, BothSurviveKillsAndArriveWhole)
{
    DeviceTree tree;  // scratch folders only: the driver has its own device
    const std::string folder = tree.top + "/program";
    const std::string src = tree.top + "/src";
    ASSERT_TRUE(write_file(folder + "/dl/.keep", ""));
    ASSERT_TRUE(write_file(folder + "/qvm.cfg",
                                 simulated_connection() +
                                 "system.download_path=\\Program Files\\korvane\\dl\nsystem.task_auto_start=1\n"));
    ASSERT_TRUE(SeedMirrors::make_seed_of(src, kFiles, folder + "/pack.torrent"));

    NginxServer nginx;
    FakeHubs hubs;
    SeedMirrors mirrors;
    ASSERT_TRUE(hubs.start()) << hubs.error();
    ASSERT_TRUE(mirrors.put(nginx, src, kFiles, "slow/"));
    const std::string movie = nginx.root() + "/slow/movie.bin";
    ASSERT_TRUE(nginx.put("slow/movie.bin", ""));
    write_pattern_file(movie, kMovie, 77);
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    const std::string host = "http://127.0.0.1:" + std::to_string(nginx.http_port());
    ASSERT_TRUE(mirrors.announce(hubs, nginx));
    const std::string link =
        rhash_link_with(movie, {part_hash_piece(rhash_part_hashes(movie)), "s=" + host + "/slow/movie.bin"});
    const std::string add_torrent = "add-torrent \"\\Program Files\\korvane\\pack.torrent\" 0,2";
    const std::string add_ed2k = "add " + link;

    std::mt19937 random(51);
    std::map<std::string, uint32_t> acknowledged;  // "torrent" / "ed2k" -> id
    const std::string out = tree.top + "/out.txt";
    for (int run = 0; run <= kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        bool last = run == kKills;
        std::vector<std::string> argv = {manager_driver_path()};
        for (const std::string& arg : hubs.preset_args())
            argv.push_back(arg);
        argv.insert(argv.end(), {folder, "list", "connect -1"});
        // A creation the kill cut off before its answer is made again (or found existing).
        if (!acknowledged.count("torrent"))
            argv.push_back(add_torrent);
        if (!acknowledged.count("ed2k"))
            argv.push_back(add_ed2k);
        argv.push_back(last ? "wait-done 180" : "watch 60");
        argv.push_back("list");
        pid_t pid = spawn_program(argv, {}, out);
        ASSERT_GT(pid, 0);
        if (!last) {
            std::uniform_int_distribution<int> ms(400, 3000);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
            kill(pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        RunOutput got = read_run(read_linux_file(out));
        // Every task acknowledged before is in the list this run started with.
        if (!got.lists.empty()) {
            for (const auto& [what, id] : acknowledged)
                EXPECT_TRUE(got.lists.front().count(id)) << what << " task " << id << " lost\n" << read_linux_file(out);
        }
        for (const auto& [what, answer] : got.created) {
            if (answer.rfind("0 ", 0) == 0)
                acknowledged[what] = static_cast<uint32_t>(std::stoul(answer.substr(2)));
            else
                EXPECT_EQ(answer.rfind("102409 ", 0), 0u) << what << ": " << answer;  // made by a run the kill cut off
        }
        if (last) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_linux_file(out);
            ASSERT_EQ(got.lists.size(), 2u) << read_linux_file(out);
            const std::map<uint32_t, std::string>& end = got.lists.back();
            ASSERT_EQ(end.size(), 2u) << read_linux_file(out);
            // The kill can cut off both answers of a first run: the ids are then those listed.
            uint64_t chosen = kFiles[0].size + kFiles[2].size;
            std::string sizes = std::to_string(chosen) + "/" + std::to_string(chosen);
            std::string bt_line;
            std::string ed2k_line;
            for (const auto& [id, line] : end)
                (line.find(" bt ") != std::string::npos ? bt_line : ed2k_line) = line;
            EXPECT_NE(bt_line.find(" succeeded bt " + sizes + " 100% 0 B/s \"pack\""), std::string::npos) << bt_line;
            std::string movie_sizes = std::to_string(kMovie) + "/" + std::to_string(kMovie);
            EXPECT_NE(ed2k_line.find(" succeeded ed2k " + movie_sizes + " 100% 0 B/s \"movie.bin\""),
                      std::string::npos)
                << ed2k_line;
        }
    }
    EXPECT_EQ(file_sha256(folder + "/dl/pack/a.bin"), file_sha256(src + "/pack/a.bin"));
    EXPECT_EQ(file_sha256(folder + "/dl/pack/s/c.bin"), file_sha256(src + "/pack/s/c.bin"));
    EXPECT_FALSE(linux_exists(folder + "/dl/pack/b.bin"));
    EXPECT_EQ(file_sha256(folder + "/dl/movie.bin"), file_sha256(movie));
}
