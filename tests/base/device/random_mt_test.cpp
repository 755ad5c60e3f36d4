#include "base/device/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

// Threads drawing at once share one sequence: together they get exactly the values one thread
// would have drawn, none repeated or skipped.
TEST(RandomThreads, SharedSequenceLosesNoStep)
{
    constexpr int threads = 4;
    constexpr int per_thread = 20000;
    rand_seed(99);
    std::vector<int32_t> expected;
    for (int i = 0; i < threads * per_thread; ++i) {
        expected.push_back(rand_next());
    }
    rand_seed(99);
    std::vector<std::vector<int32_t>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < per_thread; ++i) {
                drawn[t].push_back(rand_next());
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    std::vector<int32_t> all;
    for (const auto& d : drawn) {
        all.insert(all.end(), d.begin(), d.end());
    }
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}
