// Resumes whose file is no longer the one the state file recorded, through the engine's public
// calls on the steered clock against our hostile server. A first run stops with the first half of
// version 1 on the disk (the server answers nothing past the half); then the server holds
// version 2 and the download is resumed from its state file. Whatever changed (the size, or the
// bytes with the size kept, told by the validator the state file kept), the resumed download ends
// with exactly version 2, of its size: never a mix of both versions, never a stale tail. A state
// file whose size field disagrees with the server (its check made to hold again) is taken the
// same way.
#include "base/hash/crc32.h"
#include "engine/engine_api.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/hostile_server.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#ifdef KV_SANITIZED
constexpr size_t kSize = 2000000 + 123;
#else
constexpr size_t kSize = 8000000 + 123;
#endif
constexpr uint32_t kBoundS = 90;
const char kName[] = "changing.bin";

enum class Change {
    none,           // the same version
    shrinks,        // version 2 is half as long
    grows,          // version 2 is twice as long
    same_size,      // other bytes of the same length (a new validator)
    state_larger,   // the same version, the state file's size field made larger
    state_smaller,  // the same version, the state file's size field made smaller (its ranges fit)
};

struct Case {
    const char* name;
    Change change;
    const char* behaviour;  // how the server answers the resume
    bool asks_if_range;     // the resume's ranged requests carry the state file's validator
    bool set_aside;         // the state file is taken as damaged (".bad"): its size disagrees and no
                            // new validator told that the file changed
};

// The state file's size field (bytes 8 to 15) set to size, and its check (the last 4 bytes of a
// version 6 file) to the CRC-32 of the bytes before it: a file that reads, whose size is wrong.
bool patch_state_size(const std::string& path, uint64_t size)
{
    std::string bytes = read_linux_file(path);
    if (bytes.size() < 20 || bytes[0] != 6)
        return false;
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    size_t covered = bytes.size() - 4;
    uint32_t check = crc32_of(reinterpret_cast<const uint8_t*>(bytes.data()), covered);
    for (int i = 0; i < 4; ++i)
        bytes[covered + i] = static_cast<char>((check >> (8 * i)) & 0xFF);
    return write_linux_file(path, bytes);
}

size_t count_lines(const std::vector<std::string>& log, const std::string& needle)
{
    size_t n = 0;
    for (const std::string& line : log)
        n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

using ResumeChanged = EngineCaseTest<Case>;

TEST_P(ResumeChanged, EndsWithExactlyTheServersFile)
{
    const Case& c = GetParam();
    const std::string v1 = pattern_bytes(kSize, 1);
    std::string v2 = v1;
    switch (c.change) {
    case Change::shrinks:
        v2 = pattern_bytes(kSize / 2, 2);
        break;
    case Change::grows:
        v2 = pattern_bytes(kSize * 2, 2);
        break;
    case Change::same_size:
        v2 = pattern_bytes(kSize, 2);
        break;
    default:
        break;
    }
    HostileServer server;
    server.put(kName, v1);
    server.alias("resumed", "stall_half");
    ASSERT_TRUE(server.start());
    const std::string url = server.http_url("resumed", kName);
    const std::string data = env.card_file(std::string(kName) + ".kx");
    const std::string state = data + ".cfg";

    // The first run: the first half of version 1 arrives, then the server is silent; the task
    // is stopped and deleted with its files kept, as a caller that gave up would.
    SteeredRun first = run_url_task_steered(url, kName, kBoundS);
    (void)qv_stop_task(first.id);
    ASSERT_EQ(qv_delete_task(first.id), 0);
    RecordedRanges ranges;
    ASSERT_TRUE(state_file_recorded_ranges(state, &ranges));
    uint64_t recorded = 0;
    for (const auto& [start, end] : ranges)
        recorded += end - start;
    ASSERT_GE(recorded, kSize / 4) << "the first run brought too little";
    ASSERT_LE(recorded, kSize / 2 + 16384);

    if (c.change == Change::state_larger) {
        ASSERT_TRUE(patch_state_size(state, kSize + kSize / 3));
    } else if (c.change == Change::state_smaller) {
        ASSERT_TRUE(patch_state_size(state, kSize - kSize / 4));
    }
    if (v2 != v1)
        server.put(kName, v2);
    server.alias("resumed", c.behaviour);
    size_t logged = server.log().size();

    SteeredRun second = resume_url_task_steered(url, kName, kBoundS);
    std::printf("[ %-14s ] %s after %u ms (steered), failure code 0x%x\n", c.name,
                second.info.state == TASK_STATE_SUCCEEDED ? "complete" : "not complete", second.steered_ms,
                second.info.failure_code);
    EXPECT_EQ(second.info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << second.info.failure_code;
    std::string got = read_linux_file(env.card_file(kName));
    EXPECT_EQ(got.size(), v2.size());
    EXPECT_TRUE(got == v2) << "the finished file is not version 2";
    EXPECT_FALSE(linux_exists(state));
    EXPECT_EQ(linux_exists(state + ".bad"), c.set_aside);
    std::vector<std::string> log = server.log();
    log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(logged));
    size_t if_range = count_lines(log, "If-Range: ");
    if (c.asks_if_range) {
        EXPECT_GE(if_range, 1u);
    } else {
        EXPECT_EQ(if_range, 0u);
    }
    // An unchanged file goes on where it stopped: its first half is not asked again.
    if (c.change == Change::none) {
        EXPECT_EQ(count_lines(log, "Range: bytes=0-"), 0u);
    }
    (void)qv_delete_task(second.id);
    server.stop();
}

const Case kCases[] = {
    {"unchanged", Change::none, "good", true, false},
    {"shrinks", Change::shrinks, "good", true, false},
    {"grows", Change::grows, "good", true, false},
    {"same_size", Change::same_size, "good", true, false},
    {"same_size_no_if_range", Change::same_size, "noifrange", true, false},
    {"shrinks_no_validator", Change::shrinks, "novalidator", true, true},
    {"state_larger", Change::state_larger, "good", true, true},
    {"state_smaller", Change::state_smaller, "good", true, true},
};

INSTANTIATE_TEST_SUITE_P(Table, ResumeChanged, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
