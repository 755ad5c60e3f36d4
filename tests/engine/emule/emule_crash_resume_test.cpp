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
#include "tests/engine/support/crash_runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSize = 2 * ED2K_PART_SIZE + 777777;
constexpr uint32_t kSeed = 23;
// Per connection, two connections: a run makes some progress, the whole takes several runs. The
// kills end once half the file is recorded, so that the last run has parts left to check.
constexpr uint32_t kRate = 1000000;
constexpr int kKills = 6;
const char* const kName = "crash.bin";

pid_t spawn_driver(const std::string& link, const std::string& folder)
{
    return crash_runs_spawn_fetch({"--quiet", "--no-sync", "--no-hubs", "--pipes", "2", link, folder});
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

    CrashRecord record;
    CrashRuns runs = crash_runs_over_state_file(state, data, content, &record);
    runs.spawn = [&] { return spawn_driver(link, folder.path()); };
    // Each run goes on until its state file records more than the last one did (the first
    // run's, so that every later run resumes), then is killed at a random moment soon after.
    runs.ready = [&] { return state_file_recorded_total(state) > record.total; };
    runs.seed = 2929;
    runs.span_ms = 300;
    runs.kills = kKills;
    runs.go_on = [&] { return record.total < kSize / 2; };
    ASSERT_NO_FATAL_FAILURE(crash_runs_kill(runs));
    ASSERT_GT(record.total, 0u);
    ASSERT_LT(record.total, kSize) << "the download finished too early";
    ASSERT_TRUE(linux_exists(state)) << "the download finished before the last kill";

    int64_t spoiled = spoil_unvouched_byte(state, data);
    ASSERT_GE(spoiled, 0) << "no recorded byte in a part the state file does not vouch for";

    // Left alone, the last run finishes with the spoiled part fetched again.
    ASSERT_NO_FATAL_FAILURE(crash_runs_finish(runs.spawn));
    EXPECT_EQ(file_sha256(folder.file(kName)), file_sha256(served)) << "byte " << spoiled << " was trusted";
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(state));
}
