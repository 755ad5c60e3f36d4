// Resumes through the engine's download driver (engine_fetch) from what a crash, a full disk or a
// user can leave on the disk, against nginx on loopback. A first run is killed part-way; each row
// then damages a copy of its state file or data file, and the resume must end with exit 0 and the
// served file byte for byte: a state file that cannot be read, or whose size the server
// contradicts, is set aside (".bad") and the download starts over; a data file shorter than its
// state file records has the missing units fetched again; a state file deleted alone leaves only
// the file, nothing beside it. A server that moved: the URL given to the resume is the one used,
// and the state file's validator decides whether the kept bytes still belong to it.
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/crash_runs.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr size_t kSize = 3000000 + 321;
const char kName[] = "damaged.bin";
// Kept by the first run before it is killed: enough for damage in the middle of its ranges.
constexpr uint64_t kKeptAtLeast = 262144;

uint32_t get_u32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// Runs engine_fetch to its end: its exit status, or -1 when it did not exit.
int fetch(const std::vector<std::string>& args)
{
    pid_t pid = crash_runs_spawn_fetch(args);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A download of url into folder killed once its state file records at least kKeptAtLeast bytes.
void interrupted_download(const std::string& url, const TempDir& folder)
{
    const std::string state = folder.file(std::string(kName) + ".kx.cfg");
    pid_t pid = crash_runs_spawn_fetch({"--quiet", "--no-sync", url, folder.path()});
    ASSERT_GT(pid, 0);
    ASSERT_GE(kill_once_recorded(pid, state, kKeptAtLeast, 60), kKeptAtLeast) << "the first run brought too little";
}

// The damage a row does to the state file (its bytes) or the data file (path).
struct Row {
    const char* name;
    std::function<void(std::string* state, const std::string& data)> damage;
    bool set_aside;              // the state file cannot be resumed from
    bool state_deleted = false;  // the state file is deleted (not written back) after the damage
};

// Offsets of the state file's fields: P, where the check-block size lies (29 + N + U + R).
size_t block_size_at(const std::string& s)
{
    size_t n = get_u32(s, 17);
    size_t u = get_u32(s, 21 + n);
    size_t r = get_u32(s, 25 + n + u);
    return 29 + n + u + r;
}

void flip(std::string* s, size_t at)
{
    (*s)[at] = static_cast<char>((*s)[at] ^ 0x80);
}

// The state file as the version before the check wrote it: version 5, without its CRC-32.
void as_version_5(std::string* s)
{
    (*s)[0] = 5;
    s->resize(s->size() - 4);
}

void cut_data(const std::string& data, uint64_t size)
{
    std::string bytes = read_linux_file(data);
    ASSERT_TRUE(write_linux_file(data, bytes.substr(0, size)));
}

const Row kRows[] = {
    {"zero_length", [](std::string* s, const std::string&) { s->clear(); }, true},
    {"garbage", [](std::string* s, const std::string&) { *s = pattern_bytes(200, 9); }, true},
    {"cut_in_version", [](std::string* s, const std::string&) { s->resize(3); }, true},
    {"cut_in_name", [](std::string* s, const std::string&) { s->resize(24); }, true},
    {"cut_in_ranges", [](std::string* s, const std::string&) { s->resize(block_size_at(*s) + 12 + 20 + 6); }, true},
    {"cut_last_byte", [](std::string* s, const std::string&) { s->pop_back(); }, true},
    {"flipped_version", [](std::string* s, const std::string&) { flip(s, 0); }, true},
    {"flipped_name_length", [](std::string* s, const std::string&) { flip(s, 17); }, true},
    {"flipped_cid_length", [](std::string* s, const std::string&) { flip(s, block_size_at(*s) + 4); }, true},
    {"flipped_cid_flag", [](std::string* s, const std::string&) { flip(s, block_size_at(*s) + 8); }, true},
    // A file of the version before the check is still read; a size flipped in it (byte 4 of the
    // size: a terabyte) is found out by the origin's answer, never a want of disk space.
    {"version_5", [](std::string* s, const std::string&) { as_version_5(s); }, false},
    {"version_5_size_flipped",
     [](std::string* s, const std::string&) {
         as_version_5(s);
         (*s)[12] = static_cast<char>((*s)[12] ^ 0xFF);
     },
     true},
    {"data_file_gone", [](std::string*, const std::string& d) { ASSERT_EQ(unlink(d.c_str()), 0); }, true},
    {"data_file_empty", [](std::string*, const std::string& d) { cut_data(d, 0); }, false},
    {"data_file_half", [](std::string*, const std::string& d) { cut_data(d, kKeptAtLeast / 2 + 1000); }, false},
    // The data file left beside it (grown to the whole size) is the same download's leftover:
    // taken over, not kept beside a numbered copy.
    {"state_file_deleted", [](std::string*, const std::string&) {}, false, true},
};

class DamagedState : public ::testing::TestWithParam<Row> {};

TEST_P(DamagedState, ResumeEndsWithTheServedFile)
{
    const Row& row = GetParam();
    const std::string content = pattern_bytes(kSize, 31);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put(kName, content));
    ASSERT_TRUE(nginx.put(std::string("slow/") + kName, content));
    NginxOptions options;
    options.slow_rate = 200000;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";
    TempDir folder;
    ASSERT_NO_FATAL_FAILURE(interrupted_download(base + "slow/" + kName, folder));
    const std::string data = folder.file(std::string(kName) + ".kx");
    const std::string state = data + ".cfg";

    std::string bytes = read_linux_file(state);
    ASSERT_NO_FATAL_FAILURE(row.damage(&bytes, data));
    if (row.state_deleted) {
        ASSERT_EQ(std::remove(state.c_str()), 0);
    } else {
        ASSERT_TRUE(write_linux_file(state, bytes));
    }

    ASSERT_EQ(fetch({"--quiet", "--no-sync", base + kName, folder.path()}), 0);
    EXPECT_TRUE(read_linux_file(folder.file(kName)) == content) << "not the served file";
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
    EXPECT_EQ(linux_exists(state + ".bad"), row.set_aside);
    if (row.set_aside) {
        EXPECT_TRUE(read_linux_file(state + ".bad") == bytes) << "the damaged state file, set aside as it was";
    }
    std::string listing;
    ASSERT_TRUE(run_program({"ls", "-A", folder.path()}, &listing));
    EXPECT_EQ(listing, std::string(kName) + "\n" + (row.set_aside ? std::string(kName) + ".kx.cfg.bad\n" : ""))
        << "nothing beside the file";
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedState, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Sets a served file's modification time, and with it nginx's entity tag.
bool set_mtime(const std::string& path, const char* when)
{
    return run_program({"touch", "-d", when, path});
}

struct Moved {
    const char* name;
    bool same_file;  // the new server holds the same file (same entity tag)
};

class MovedServer : public ::testing::TestWithParam<Moved> {};

TEST_P(MovedServer, TheGivenUrlIsUsedAndTheValidatorDecides)
{
    const Moved& c = GetParam();
    const std::string v1 = pattern_bytes(kSize, 41);
    const std::string v2 = c.same_file ? v1 : pattern_bytes(kSize, 42);  // the same size
    NginxServer old_server;
    ASSERT_TRUE(old_server.put(std::string("slow/") + kName, v1));
    ASSERT_TRUE(set_mtime(old_server.root() + "/slow/" + kName, "2026-01-02 03:04:05"));
    NginxOptions options;
    options.slow_rate = 200000;
    ASSERT_TRUE(old_server.start(options)) << old_server.error();
    TempDir folder;
    ASSERT_NO_FATAL_FAILURE(interrupted_download(
        "http://127.0.0.1:" + std::to_string(old_server.http_port()) + "/slow/" + kName, folder));
    // The old server is gone: only the URL the resume is given can serve the file.
    old_server.stop();

    NginxServer new_server;
    ASSERT_TRUE(new_server.put(std::string("moved/") + kName, v2));
    ASSERT_TRUE(set_mtime(new_server.root() + "/moved/" + kName, c.same_file ? "2026-01-02 03:04:05" : "2026-02-03 04:05:06"));
    ASSERT_TRUE(new_server.start()) << new_server.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(new_server.http_port()) + "/moved/" + kName;
    ASSERT_EQ(fetch({"--quiet", "--no-sync", url, folder.path()}), 0);
    EXPECT_TRUE(read_linux_file(folder.file(kName)) == v2) << "not the new server's file";
    EXPECT_FALSE(linux_exists(folder.file(std::string(kName) + ".kx.cfg.bad")));
    // The kept bytes are kept when the entity tags agree (ranged answers only); otherwise the new
    // server's whole file is fetched (a 200 answer to the If-Range).
    std::string log = new_server.access_log();
    EXPECT_EQ(log.find("\" 200 ") == std::string::npos, c.same_file) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedServer,
                         ::testing::Values(Moved{"same_file", true}, Moved{"other_file", false}),
                         [](const ::testing::TestParamInfo<Moved>& info) { return std::string(info.param.name); });

// The driver keeps the device identity in the program folder it is given (made when missing), the
// same one run after run, never beside the download.
TEST(FetchIdentity, KeptInTheProgramFolder)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.put(kName, pattern_bytes(70000, 5)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + kName;
    TempDir folder;
    TempDir top;
    const std::string home = top.file("data/korvane");
    std::string first;
    for (int run = 0; run < 2; ++run) {
        if (run > 0) {
            ASSERT_EQ(unlink(folder.file(kName).c_str()), 0);  // the first run's finished file
        }
        ASSERT_EQ(fetch({"--quiet", "--no-sync", "--home", home, url, folder.path()}), 0);
        std::string imei = read_linux_file(home + "/imei.txt");
        ASSERT_EQ(imei.size(), 16u) << imei;  // 15 digits and a line end
        EXPECT_EQ(imei.find_first_not_of("0123456789"), 15u) << imei;
        if (run == 0)
            first = imei;
        EXPECT_EQ(imei, first);
    }
    EXPECT_FALSE(linux_exists(folder.file("imei.txt")));
}

}  // namespace
