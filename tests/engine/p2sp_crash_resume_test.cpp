// Crash safety of a whole download: the driver (engine_fetch, through the public calls) fetches
// a 200 MB file from nginx on loopback and is killed with SIGKILL at random moments. After every
// kill the state file must read back, every range it records as written must hold the right
// bytes on the disk and no range recorded before may be lost; each run resumes from the state
// file, and the last run, left alone, ends with a file identical to the served one (sha256sum).
#include "tests/engine/net/support/servers.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSize = 200 * 1000 * 1000 + 4321;
constexpr uint32_t kSeed = 17;
// Per connection, so that a run makes some progress but the whole takes many runs.
constexpr uint32_t kRate = 2500000;
constexpr int kKills = 20;
const char* const kName = "crash.bin";

pid_t spawn_driver(const std::string& url, const std::string& folder)
{
    const char* bin = std::getenv("KV_BINARY_DIR");
    std::string exe = std::string(bin != nullptr ? bin : ".") + "/tests/engine_fetch";
    return spawn_program({exe, "--quiet", "--no-sync", url, folder});
}

std::string sha256_of(const std::string& path)
{
    std::string out;
    if (!run_program({"sha256sum", path}, &out))
        return "unreadable " + path;
    return out.substr(0, 64);
}

}  // namespace

TEST(P2spCrashResume, KilledAtRandomMomentsEveryResumeCompletesTheSameFile)
{
    const std::string content = pattern_bytes(kSize, kSeed);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("slow/" + std::string(kName), content));
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/" + kName;
    TempDir folder;
    const std::string data = folder.file(std::string(kName) + ".kx");
    const std::string state = data + ".cfg";

    std::mt19937 rng(4242);
    RecordedRanges before;
    uint64_t recorded_before = 0;
    int kills = 0;
    int resumed_runs = 0;
    while (kills < kKills) {
        bool had_state = linux_exists(state);
        resumed_runs += had_state ? 1 : 0;
        pid_t pid = spawn_driver(url, folder.path());
        ASSERT_GT(pid, 0);
        // The first run goes on until it has a state file, so that every later run resumes.
        for (int waited = 0; !had_state && !linux_exists(state) && waited < 20000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the driver failed";
            break;  // finished before the kill
        }
        ++kills;
        SCOPED_TRACE("kill " + std::to_string(kills));
        if (!linux_exists(state))
            continue;
        ASSERT_NO_FATAL_FAILURE(check_recorded_on_disk(state, data, content, &before, &recorded_before));
    }
    EXPECT_EQ(kills, kKills) << "the download finished too early to be killed often enough";
    EXPECT_GE(resumed_runs, kKills - 1);

    // Left alone, the last run finishes.
    pid_t pid = spawn_driver(url, folder.path());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(sha256_of(folder.file(kName)), sha256_of(nginx.root() + "/slow/" + kName));
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
}
