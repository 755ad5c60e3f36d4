/*
 * Drives BT tasks through the engine's qv_ calls and checks what a killed task left on disk. The
 * id from bt_create_and_start is what bt_read_row takes, while check_recorded_sub_files works on
 * files alone.
 */
#include "tests/engine/bt/support/bt_task_calls.h"

#include "tests/base/file/support/device_tree.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <thread>

uint32_t bt_create_and_start(const std::string& seed, const std::string& folder, uint32_t count, uint32_t mode)
{
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < count; ++i)
        all.push_back(i);
    uint32_t id = 0;
    EXPECT_EQ(qv_create_bt_task(seed.c_str(), static_cast<uint32_t>(seed.size()), folder.c_str(),
                                static_cast<uint32_t>(folder.size()), all.data(), count, mode, &id),
              0);
    EXPECT_EQ(qv_start_task(id), 0);
    return id;
}

BtSubFileInfo bt_read_row(uint32_t id, uint32_t index)
{
    BtSubFileInfo r{};
    int32_t rc = 0;
    // Only 1174 repeats the call; any other result ends the loop and must then be 0.
    while ((rc = qv_get_bt_sub_file_info(id, index, &r)) == 1174)
        std::this_thread::yield();
    EXPECT_EQ(rc, 0);
    return r;
}

void check_recorded_sub_files(const std::string& out, const std::string& src, const std::vector<TreeFile>& files,
                              int* resumable)
{
    for (const TreeFile& f : files) {
        std::string state = out + f.path + ".kx.cfg";
        std::string data = out + f.path + ".kx";
        // Both files must be there for a sub-file to count as half done; otherwise it is passed
        // over without a failure.
        if (!linux_exists(state) || !linux_exists(data))
            continue;
        SCOPED_TRACE(f.path);
        if (resumable != nullptr)
            *resumable += 1;
        RecordedRanges ranges;
        ASSERT_TRUE(state_file_recorded_ranges(state, &ranges));
        std::string on_disk = read_linux_file(data);
        std::string expected = read_linux_file(src + f.path);
        for (auto [start, end] : ranges) {
            // With a 100000-byte source, a range 65536..131072 is cut to end at 100000, and 34464
            // bytes are compared.
            end = end < expected.size() ? end : expected.size();  // the last unit is short
            ASSERT_LE(end, on_disk.size());
            EXPECT_TRUE(on_disk.compare(start, end - start, expected, start, end - start) == 0) << start << ".." << end;
        }
    }
}
