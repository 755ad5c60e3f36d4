// Every byte of a real state file flipped in turn, against nginx on loopback through the engine's
// download driver (engine_fetch). Two downloads are killed part-way: one with one pipe, one with
// four once its state file records two ranges. Then, for each byte of each state file, a copy of
// the download folder gets that byte XOR 0xFF and is resumed: every resume must end with exit 0
// and the served file byte for byte (a believable flipped number, such as a range's first unit or
// the unit size, once had units never fetched taken as kept, and a flipped size failed every run
// for want of disk space). A flipped file is set aside as it was (".bad") and the download starts
// over; the unflipped one resumes with nothing set aside.
#include "tests/base/file/support/device_tree.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/crash_runs.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSize = 4000000 + 321;
const char kName[] = "flip.bin";
// Resumes run side by side: each has its own folder.
constexpr size_t kAtOnce = 4;

struct Interrupted {
    int pipes;
    std::string data;   // the data file's bytes when the run was killed
    std::string state;  // the state file's bytes then
};

std::vector<std::string> pipe_args(int pipes)
{
    return {"--quiet", "--no-sync", "--pipes", std::to_string(pipes)};
}

// A download of url killed once its state file records enough: 256 KiB with one pipe, two
// ranges with more.
void interrupt(const std::string& url, int pipes, Interrupted* out)
{
    TempDir folder;
    const std::string state = folder.file(std::string(kName) + ".kx.cfg");
    std::vector<std::string> args = pipe_args(pipes);
    args.insert(args.end(), {url, folder.path()});
    pid_t pid = crash_runs_spawn_fetch(args);
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        RecordedRanges ranges;
        bool enough = state_file_recorded_ranges(state, &ranges) &&
                      (pipes == 1 ? state_file_recorded_total(state) >= 262144 : ranges.size() >= 2);
        if (enough || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    RecordedRanges ranges;
    ASSERT_TRUE(state_file_recorded_ranges(state, &ranges));
    ASSERT_GE(ranges.size(), pipes == 1 ? 1u : 2u) << "the first run recorded too little";
    *out = Interrupted{pipes, read_linux_file(folder.file(std::string(kName) + ".kx")), read_linux_file(state)};
    ASSERT_FALSE(out->data.empty());
}

// One resume in a folder of its own, from the interrupted download with its state file as given.
struct Resume {
    std::string what;
    std::string state;  // the state file it starts from
    bool flipped;
    std::unique_ptr<TempDir> folder;
    pid_t pid = -1;
};

void start(Resume* r, const Interrupted& from, const std::string& url)
{
    r->folder = std::make_unique<TempDir>();
    const std::string data = r->folder->file(std::string(kName) + ".kx");
    ASSERT_TRUE(write_linux_file(data, from.data));
    ASSERT_TRUE(write_linux_file(data + ".cfg", r->state));
    std::vector<std::string> args = pipe_args(from.pipes);
    args.insert(args.end(), {url, r->folder->path()});
    r->pid = crash_runs_spawn_fetch(args);
    ASSERT_GT(r->pid, 0);
}

// Resumes still running when the test ends early are stopped.
struct StopLeftovers {
    std::vector<Resume>* table;
    ~StopLeftovers()
    {
        for (Resume& r : *table) {
            if (r.pid > 0) {
                kill(r.pid, SIGKILL);
                (void)waitpid(r.pid, nullptr, 0);
            }
        }
    }
};

void check(Resume* r, const std::string& content)
{
    SCOPED_TRACE(r->what);
    int status = 0;
    pid_t pid = r->pid;
    r->pid = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string data = r->folder->file(std::string(kName) + ".kx");
    EXPECT_TRUE(read_linux_file(r->folder->file(kName)) == content) << "not the served file";
    EXPECT_FALSE(linux_exists(data));
    EXPECT_FALSE(linux_exists(data + ".cfg"));
    EXPECT_EQ(linux_exists(data + ".cfg.bad"), r->flipped);
    if (r->flipped) {
        EXPECT_TRUE(read_linux_file(data + ".cfg.bad") == r->state) << "not set aside as it was";
    }
    r->folder.reset();
}

TEST(StateFileFlips, EveryFlippedByteResumesToTheServedFile)
{
    const std::string content = pattern_bytes(kSize, 47);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put(kName, content));
    ASSERT_TRUE(nginx.put(std::string("slow/") + kName, content));
    NginxOptions options;
    options.slow_rate = 100000;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/";

    Interrupted runs[2];
    ASSERT_NO_FATAL_FAILURE(interrupt(base + "slow/" + kName, 1, &runs[0]));
    ASSERT_NO_FATAL_FAILURE(interrupt(base + "slow/" + kName, 4, &runs[1]));

    // The table: each run's state file as it was, then with each byte flipped in turn.
    std::vector<Resume> table;
    for (const Interrupted& run : runs) {
        const std::string prefix = std::to_string(run.pipes) + " pipes: ";
        table.push_back(Resume{prefix + "as it was", run.state, false, nullptr});
        for (size_t i = 0; i < run.state.size(); ++i) {
            std::string flipped = run.state;
            flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
            table.push_back(Resume{prefix + "byte " + std::to_string(i) + " flipped", flipped, true, nullptr});
        }
    }
    StopLeftovers stop{&table};
    std::printf("%zu resumes (state files of %zu and %zu bytes)\n", table.size(), runs[0].state.size(),
                runs[1].state.size());
    for (size_t next = 0, done = 0; done < table.size();) {
        if (next < table.size() && next - done < kAtOnce) {
            const Interrupted& from = runs[next <= runs[0].state.size() ? 0 : 1];
            ASSERT_NO_FATAL_FAILURE(start(&table[next], from, base + kName));
            ++next;
            continue;
        }
        check(&table[done], content);
        ++done;
    }
}

}  // namespace
