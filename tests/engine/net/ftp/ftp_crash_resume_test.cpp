// Crash safety of an FTP download: the driver (engine_fetch, through the public calls) fetches a
// 100 MB file from a throttled vsftpd, and from a pyftpdlib throttled as a whole, and is killed with SIGKILL
// at random moments. After every kill the state file must read back, every range it records as
// written must hold the right bytes on the disk and no range recorded before may be lost; each
// run resumes from the state file (REST where the file goes on), and the last run, left alone,
// ends with a file identical to the served one (sha256sum).
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/net/support/ftp_bench.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/crash_runs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr uint64_t kSize = 100 * 1000 * 1000 + 4321;
// Per connection, so that a run makes some progress but the whole takes several runs.
constexpr uint32_t kRate = 2500000;
// pyftpdlib's throttle holds all connections together to this, so that however many connections
// a run opens (and however fast the machine), the kKills runs (each about a second and a half of
// data: until the state file records more, flushed once a second, and up to 300 ms after) cannot
// take the whole file.
constexpr uint32_t kTotalRate = 5000000;
constexpr int kKills = 5;
const char* const kName = "crash.bin";

pid_t spawn_driver(const std::string& url, const std::string& folder)
{
    return crash_runs_spawn_fetch({"--quiet", "--no-sync", url, folder});
}

// Kills the driver kKills times while it downloads url, checking the state after each kill, then
// lets a last run finish; the finished file must be the served one.
void kill_and_resume(const std::string& url, const std::string& content, const std::string& served, uint32_t seed)
{
    TempDir folder;
    const std::string data = folder.file(std::string(kName) + ".kx");
    const std::string state = data + ".cfg";
    CrashRecord record;
    CrashRuns runs = crash_runs_over_state_file(state, data, content, &record);
    runs.spawn = [&] { return spawn_driver(url, folder.path()); };
    runs.seed = seed;
    // Each run goes on until its state file records more than the last one did (the state file
    // follows the data file's flush, once a second), so that every later run resumes and each
    // kill finds something new to check; then it is killed soon after.
    runs.ready = [&] { return state_file_recorded_total(state) > record.total; };
    runs.first_ms = 0;
    runs.span_ms = 300;
    runs.kills = kKills;
    runs.enough = [&] { return record.total > 0; };
    ASSERT_NO_FATAL_FAILURE(crash_runs_kill(runs));
    EXPECT_GT(record.total, 0u);

    // Left alone, the last run finishes.
    ASSERT_NO_FATAL_FAILURE(crash_runs_finish(runs.spawn));
    EXPECT_EQ(sha256_of_file(folder.file(kName)), served);
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
}

}  // namespace

TEST(FtpCrashResume, VsftpdKilledAtRandomMomentsEveryResumeCompletesTheSameFile)
{
    const std::string content = pattern_bytes(kSize, 31);
    VsftpdServer vsftpd;
    ASSERT_TRUE(vsftpd.put(std::string("pub/") + kName, content));
    ASSERT_TRUE(vsftpd.start(kRate)) << vsftpd.error();
    const std::string url = "ftp://127.0.0.1:" + std::to_string(vsftpd.port()) + "/pub/" + kName;
    kill_and_resume(url, content, sha256_of_file(vsftpd.root() + "/pub/" + kName), 4242);
    EXPECT_NE(vsftpd.log().find("\"350 Restart position accepted"), std::string::npos);
}

TEST(FtpCrashResume, PyftpdlibKilledAtRandomMomentsEveryResumeCompletesTheSameFile)
{
    const std::string content = pattern_bytes(kSize, 32);
    TempDir root;
    ASSERT_TRUE(write_file(root.file(kName), content));
    ScriptedFtp server;
    ASSERT_TRUE(server.start_pyftpdlib(root.path(), "", "", 0, kTotalRate)) << server.error();
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/" + kName;
    kill_and_resume(url, content, sha256_of_file(root.file(kName)), 4343);
}
