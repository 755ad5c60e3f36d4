// Crash safety of a whole download: the driver (engine_fetch, through the public calls) fetches
// a 200 MB file from nginx on loopback and is killed with SIGKILL at random moments. After every
// kill the state file must read back, every range it records as written must hold the right
// bytes on the disk and no range recorded before may be lost; each run resumes from the state
// file, and the last run, left alone, ends with a file identical to the served one (sha256sum).
#include "tests/engine/net/support/servers.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/support/crash_runs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kSize = 200 * 1000 * 1000 + 4321;
constexpr uint32_t kSeed = 17;
// Per connection, so that a run makes some progress but the whole takes many runs.
constexpr uint32_t kRate = 2500000;
constexpr int kKills = 20;
const char* const kName = "crash.bin";

pid_t spawn_driver(const std::string& url, const std::string& folder)
{
    return crash_runs_spawn_fetch({"--quiet", "--no-sync", url, folder});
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

    CrashRecord record;
    CrashRuns runs = crash_runs_over_state_file(state, data, content, &record);
    runs.spawn = [&] { return spawn_driver(url, folder.path()); };
    runs.seed = 4242;
    runs.first_ms = 100;
    runs.span_ms = 900;
    runs.kills = kKills;
    ASSERT_NO_FATAL_FAILURE(crash_runs_kill(runs));

    // Left alone, the last run finishes.
    ASSERT_NO_FATAL_FAILURE(crash_runs_finish(runs.spawn));
    EXPECT_EQ(sha256_of(folder.file(kName)), sha256_of(nginx.root() + "/slow/" + kName));
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
}
