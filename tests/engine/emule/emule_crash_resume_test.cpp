// Crash safety of an ed2k download: the driver (engine_fetch, through the public calls, the hubs
// off) fetches a file of three parts from its web source on loopback nginx and is killed with
// SIGKILL at random moments. After every kill the state file reads back, every range it records
// as written holds the right bytes and no range recorded before is lost. Before the last run a
// byte is spoiled on the disk inside a recorded range of a part the state file does not vouch
// for (none of its blocks checked): the resume must check that part with MD4 again, drop it and
// fetch it anew, so that the file still ends identical to the served one.
#include "engine/emule/emule_data_manager.h"
#include "engine/state_file.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSize = 2 * ED2K_PART_SIZE + 777777;
constexpr uint32_t kSeed = 23;
// Per connection, two connections: a run makes some progress, the whole takes many runs.
constexpr uint32_t kRate = 2000000;
constexpr int kKills = 8;
const char* const kName = "crash.bin";

pid_t spawn_driver(const std::string& link, const std::string& folder)
{
    const char* bin = std::getenv("KV_BINARY_DIR");
    std::string exe = std::string(bin != nullptr ? bin : ".") + "/tests/engine_fetch";
    return spawn_program({exe, "--quiet", "--no-sync", "--no-hubs", "--pipes", "2", link, folder});
}

// The parts none of whose check blocks the state file marks as checked.
std::vector<uint32_t> unvouched_parts(const std::string& state)
{
    std::string bytes = read_linux_file(state);
    StateFileContents c{};
    std::vector<uint32_t> parts;
    if (state_file_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &c) != 0 ||
        c.block_size == 0)
        return parts;
    for (uint32_t part = 0; part <= ed2k_last_part(kSize); ++part) {
        uint64_t start = ed2k_part_start(part);
        uint64_t end = start + ed2k_part_length(kSize, part);
        bool vouched = false;
        for (uint64_t block = start / c.block_size; block * c.block_size < end; ++block) {
            bool set = c.bitmap_present != 0 && block / 8 < c.bitmap_length &&
                       ((c.bitmap[block / 8] >> (block % 8)) & 1) != 0;
            vouched = vouched || set;
        }
        if (!vouched)
            parts.push_back(part);
    }
    return parts;
}

// Flips one recorded byte of a part the state file does not vouch for, preferring a part that is
// recorded whole (all its data on the disk, none of it checked); the spoiled position, or -1.
int64_t spoil_unvouched_byte(const std::string& state, const std::string& data)
{
    RecordedRanges recorded;
    if (!state_file_recorded_ranges(state, &recorded))
        return -1;
    int64_t chosen = -1;
    for (uint32_t part : unvouched_parts(state)) {
        uint64_t start = ed2k_part_start(part);
        uint64_t end = start + ed2k_part_length(kSize, part);
        for (const auto& r : recorded) {
            uint64_t from = std::max(r.first, start);
            uint64_t to = std::min(r.second, end);
            if (from >= to)
                continue;
            if (chosen < 0 || recorded_ranges_cover(recorded, start, end))
                chosen = static_cast<int64_t>(from + (to - from) / 2);
            break;
        }
        if (chosen >= 0 && recorded_ranges_cover(recorded, start, end))
            break;
    }
    if (chosen < 0)
        return -1;
    int fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char byte = 0;
    bool ok = pread(fd, &byte, 1, chosen) == 1;
    byte = static_cast<char>(byte ^ 0x5A);
    ok = ok && pwrite(fd, &byte, 1, chosen) == 1;
    close(fd);
    return ok ? chosen : -1;
}

}  // namespace

TEST(EmuleCrashResume, KilledAtRandomMomentsTheResumeTrustsOnlyVerifiedParts)
{
    const std::string content = pattern_bytes(kSize, kSeed);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("slow/" + std::string(kName), content));
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    const std::string served = nginx.root() + "/slow/" + kName;
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/" + kName;
    const std::string link = rhash_link_with(served, {part_hash_piece(rhash_part_hashes(served)), "s=" + url});
    TempDir folder;
    const std::string data = folder.file(std::string(kName) + ".kx");
    const std::string state = data + ".cfg";

    std::mt19937 rng(2929);
    RecordedRanges before;
    uint64_t recorded_before = 0;
    int kills = 0;
    while (kills < kKills) {
        bool had_state = linux_exists(state);
        pid_t pid = spawn_driver(link, folder.path());
        ASSERT_GT(pid, 0);
        // The first run goes on until it has a state file, so that every later run resumes.
        for (int waited = 0; !had_state && !linux_exists(state) && waited < 20000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 500));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFEXITED(status)) << "the driver ended before the kill: " << WEXITSTATUS(status);
        ++kills;
        SCOPED_TRACE("kill " + std::to_string(kills));
        if (!linux_exists(state))
            continue;
        ASSERT_NO_FATAL_FAILURE(check_recorded_on_disk(state, data, content, &before, &recorded_before));
    }
    ASSERT_GT(recorded_before, 0u);
    ASSERT_LT(recorded_before, kSize) << "the download finished too early";

    int64_t spoiled = spoil_unvouched_byte(state, data);
    ASSERT_GE(spoiled, 0) << "no recorded byte in a part the state file does not vouch for";

    // Left alone, the last run finishes with the spoiled part fetched again.
    pid_t pid = spawn_driver(link, folder.path());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(file_sha256(folder.file(kName)), file_sha256(served)) << "byte " << spoiled << " was trusted";
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
}
