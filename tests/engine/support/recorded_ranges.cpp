/*
 * Decodes a state file into byte ranges and holds them against the data file on disk. A crash test
 * polls the recorded total, kills the downloading process, then checks that what was recorded is
 * really there. The caller carries the ranges and total from one round to the next, so each check
 * is measured against the round before.
 */
#include "tests/engine/support/recorded_ranges.h"

#include "engine/state_file.h"
#include "tests/base/file/support/device_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

bool state_file_recorded_ranges(const std::string& path, RecordedRanges* out)
{
    std::string bytes = read_linux_file(path);
    StateFileContents c{};
    if (state_file_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &c) != 0)
        return false;
    // Cleared only after a successful decode, so on failure the caller's list keeps its old
    // contents.
    out->clear();
    for (uint32_t i = 0; i < c.range_count; ++i) {
        uint32_t first = 0;
        uint32_t count = 0;
        state_file_range(&c, i, &first, &count);
        // Units become bytes, widened first so the product does not wrap at 32 bits: first 2,
        // count 3 and unit 1024 give [2048, 5120).
        out->emplace_back(static_cast<uint64_t>(first) * c.unit, (static_cast<uint64_t>(first) + count) * c.unit);
    }
    return true;
}

uint64_t state_file_recorded_total(const std::string& path)
{
    RecordedRanges recorded;
    uint64_t total = 0;
    if (state_file_recorded_ranges(path, &recorded)) {
        for (const auto& r : recorded)
            total += r.second - r.first;
    }
    return total;
}

uint64_t kill_once_recorded(int pid, const std::string& state, uint64_t at_least, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A missing or unreadable state file counts as 0 bytes, so the wait simply goes on until the
    // deadline.
    while (state_file_recorded_total(state) < at_least && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGKILL);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    // Read again after the process is reaped, since it may have recorded more between the last
    // poll and the kill.
    return state_file_recorded_total(state);
}

bool recorded_ranges_cover(const RecordedRanges& ranges, uint64_t start, uint64_t end)
{
    for (const auto& r : ranges) {
        // One range must hold the whole span; [0, 10) and [10, 20) together do not cover [5, 15).
        if (r.first <= start && end <= r.second)
            return true;
    }
    return false;
}

void check_recorded_on_disk(const std::string& state, const std::string& data,
                            const std::string& expected, RecordedRanges* before,
                            uint64_t* recorded_before)
{
    RecordedRanges now;
    ASSERT_TRUE(state_file_recorded_ranges(state, &now)) << "the state file does not read back";
    for (const auto& r : *before)
        ASSERT_TRUE(recorded_ranges_cover(now, r.first, r.second)) << "lost [" << r.first << ", " << r.second << ")";
    int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t recorded = 0;
    std::string disk;
    for (const auto& r : now) {
        // Ranges end on whole units, the file need not: with unit 1024 and 2500 expected bytes,
        // [0, 3072) is compared only up to 2500.
        uint64_t end = std::min<uint64_t>(r.second, expected.size());
        disk.resize(end - r.first);
        ssize_t got = pread(fd, disk.data(), disk.size(), static_cast<off_t>(r.first));
        bool same = got == static_cast<ssize_t>(disk.size()) && disk.compare(0, disk.size(), expected, r.first, end - r.first) == 0;
        // Closed before the assertion, because a failing ASSERT_TRUE returns from the function at
        // once and would leak the descriptor.
        if (!same)
            close(fd);
        ASSERT_TRUE(same) << "recorded [" << r.first << ", " << end << ") differs on disk";
        recorded += end - r.first;
    }
    close(fd);
    EXPECT_GE(recorded, *recorded_before);
    *before = now;
    *recorded_before = recorded;
}
