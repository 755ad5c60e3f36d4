// Trace lines from several threads at once stay whole lines, each with its thread's name.
#include "base/status.h"
#include "base/trace/trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Four threads write 300 numbered lines each to one file, which is then read back and checked line
// by line. The threads may interleave freely, but each one's own numbers must run on without a
// gap.
TEST(TraceThreads, LinesOfConcurrentThreadsDoNotMix)
{
    std::string path = ::testing::TempDir() + "trace_mt_test_" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());
    ASSERT_EQ(trace_set_output(path.c_str()), VZ_OK);
    ASSERT_EQ(trace_configure("all"), VZ_OK);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string name = "worker" + std::to_string(t);
            trace_set_thread_name(name.c_str());
            for (int i = 0; i < kLines; ++i)
                KV_TRACE(TRACE_DATA, "line %d of %s ends here", i, name.c_str());
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Reached only after every writer has joined, so no thread is still tracing when the output is
    // switched back and the file read.
    ASSERT_EQ(trace_configure(nullptr), VZ_OK);
    ASSERT_EQ(trace_set_output(nullptr), VZ_OK);

    std::ifstream in(path);
    std::map<std::string, int> next;  // thread name -> next line number expected
    std::string line;
    while (std::getline(in, line)) {
        size_t name_at = line.find(' ') + 1;
        std::string name = line.substr(name_at, line.find(' ', name_at) - name_at);
        // A name seen for the first time starts at 0 in the map.
        EXPECT_EQ(line.substr(name_at + name.size()),
                  " data: line " + std::to_string(next[name]) + " of " + name + " ends here");
        ++next[name];
    }
    EXPECT_EQ(next.size(), size_t{kThreads});
    // Catches lines missing from a thread's end, which no later number would reveal.
    for (const auto& [name, count] : next)
        EXPECT_EQ(count, kLines) << name;
    unlink(path.c_str());
}

}  // namespace
