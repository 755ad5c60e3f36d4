/*
 * Lets four threads write interleaved blocks of one file through separate handles while two more
 * threads resolve paths and build the peer id. Each thread reports into its own element of
 * results, which is read only after the joins, so no lock is needed. The file's size and the first
 * byte of each block then show whether a write was lost or misplaced.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/device/device_info.h"
#include "base/file/file.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"

namespace {

// The file threads write their ranges of one file through their own handles while other
// threads resolve paths and read the identity: no call may disturb another.
TEST(FileLayerThreads, PositionedWritesOfSeveralThreadsToOneFile)
{
    DeviceTree tree;
    constexpr int kThreads = 4;
    constexpr size_t kBlock = 4096;
    constexpr int kBlocks = 16;
    std::vector<std::thread> threads;
    // Starting at -1 makes a thread that never reports count as failed.
    std::vector<int32_t> results(kThreads + 2, -1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            VzFile f = VZ_INVALID_FILE;
            int32_t rc = vz_open_file("\\Storage Card\\shared.kx", 0, &f);
            std::string block(kBlock, static_cast<char>('a' + t));
            for (int b = 0; rc == 0 && b < kBlocks; ++b) {
                size_t n = 0;
                // Blocks are dealt out in turn: thread 1 writes its block 2 at (2 * 4 + 1) * 4096
                // = 36864, so no two ranges overlap.
                uint64_t offset = (static_cast<uint64_t>(b) * kThreads + t) * kBlock;
                rc = vz_pwrite_file(f, block.data(), block.size(), offset, &n);
            }
            if (f != VZ_INVALID_FILE)
                vz_close_file(f);
            results[t] = rc;
        });
    }
    threads.emplace_back([&results] {
        int32_t rc = 0;
        for (int i = 0; i < 200 && rc == 0; ++i)
            rc = vz_check_file_exist("\\Storage Card") == 1 ? 0 : 1;
        results[kThreads] = rc;
    });
    threads.emplace_back([&results] {
        int32_t rc = 0;
        for (int i = 0; i < 200 && rc == 0; ++i) {
            uint8_t id[16];
            rc = peer_id_get(id, sizeof id) == 0 && id[15] == 'V' ? 0 : 1;
        }
        results[kThreads + 1] = rc;
    });
    for (auto& th : threads)
        th.join();
    for (int32_t rc : results)
        EXPECT_EQ(rc, 0);

    std::string data = read_linux_file(tree.card + "/shared.kx");
    ASSERT_EQ(data.size(), kBlock * kThreads * kBlocks);
    for (size_t i = 0; i < data.size(); i += kBlock)
        EXPECT_EQ(data[i], static_cast<char>('a' + (i / kBlock) % kThreads)) << i;
}

}  // namespace
