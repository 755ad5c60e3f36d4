// The two file threads in a temporary device tree, with the test playing the engine thread.
#include "base/file/file.h"
#include "base/file/platform_hooks.h"
#include "base/hash/sha1.h"
#include "base/loop/file_workers.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/loop/support/device_harness.h"
#include "tests/base/support/pools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint64_t kMb = 1024 * 1024;

// A point a device thread stops at until the test lets it go on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int arrivals = 0;
    bool open = true;

    void pass()
    {
        std::unique_lock<std::mutex> lock(m);
        ++arrivals;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    bool wait_arrivals(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals >= n; });
    }
    void set_open(bool value)
    {
        std::lock_guard<std::mutex> lock(m);
        open = value;
        cv.notify_all();
    }
};

// The growth hook: one 1 MB step per call as the file layer takes it, counted; the call numbered
// `hold_at` stops at the gate first.
std::atomic<int> g_enlarge_calls{0};
std::atomic<int> g_hold_at{0};
Gate g_gate;

int32_t counted_enlarge(VzFile file, uint64_t target, uint64_t* current)
{
    int call = g_enlarge_calls.fetch_add(1) + 1;
    if (call == g_hold_at.load())
        g_gate.pass();
    if (*current >= target)
        return 0;
    uint64_t grown = target - *current > kMb ? *current + kMb : target;
    if (posix_fallocate(file, static_cast<off_t>(*current), static_cast<off_t>(grown - *current)) != 0)
        return VZ_WIN_DISK_FULL;
    *current = grown;
    return 0;
}

// The open hook: opens the Linux file the test names, after the gate.
std::string g_open_target;
std::atomic<int> g_opened_fd{-1};

int32_t gated_open(const char*, int32_t, VzFile* file)
{
    g_gate.pass();
    int fd = open(g_open_target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    g_opened_fd.store(fd);
    *file = fd;
    return fd >= 0 ? 0 : VZ_WIN_ACCESS_DENIED;
}

uint64_t linux_size(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

class FileThreads : public ::testing::Test {
protected:
    DeviceTree tree;
    DeviceHarness h;
    PlatformHooks hooks{};

    void SetUp() override
    {
        g_enlarge_calls = 0;
        g_hold_at = 0;
        g_gate.set_open(true);
        g_gate.arrivals = 0;
        ASSERT_EQ(h.start(), 0);
    }
    void TearDown() override
    {
        g_gate.set_open(true);
        h.stop();
        platform_hooks_set(nullptr);
        sim_free_space_reset();
        EXPECT_EQ(h.critical_error.load(), 0);
        EXPECT_EQ(h.extra_pops, 0);
    }

    AsynMsg* post_open(const char* path, uint64_t requested)
    {
        OpenParams p{const_cast<char*>(path), static_cast<uint32_t>(strlen(path)), 1, 0, requested, 0};
        return h.post(file_request(VZ_INVALID_FILE, DEVICE_CODE_FILE_OPEN, &p));
    }
    AsynMsg* post_data(uint16_t code, intptr_t file, uint8_t* buffer, uint32_t length, uint64_t offset)
    {
        FileDataParams p{buffer, length, offset, 0};
        return h.post(file_request(file, code, &p));
    }
    // Opens through the threads and hands back the handle.
    intptr_t open_file(const char* path, uint64_t requested = 0)
    {
        AsynMsg* msg = post_open(path, requested);
        if (msg == nullptr || !h.wait_for(msg) || DeviceHarness::status_of(msg) != 0)
            return VZ_INVALID_FILE;
        return msg->request.handle;
    }
    // Posts an open that stops in its open call until the gate opens; returns once it is there.
    AsynMsg* post_held_open(const char* name)
    {
        g_open_target = tree.card + "/" + name;
        hooks.open = gated_open;
        platform_hooks_set(&hooks);
        g_gate.set_open(false);
        std::string path = std::string("\\Storage Card\\") + name;
        AsynMsg* open = post_open(path.c_str(), 0);
        return g_gate.wait_arrivals(1) ? open : nullptr;
    }
    int32_t close_file(intptr_t file)
    {
        AsynMsg* msg = h.post(file_request(file, DEVICE_CODE_FILE_CLOSE, nullptr));
        return msg != nullptr && h.wait_for(msg) ? DeviceHarness::status_of(msg) : -100;
    }
};

TEST_F(FileThreads, WritesAndReadsAtOffsets)
{
    intptr_t f = open_file("\\Storage Card\\data.kx");
    ASSERT_NE(f, VZ_INVALID_FILE);
    std::string a = "first block";
    std::string b = "second block, further on";
    AsynMsg* w1 = post_data(DEVICE_CODE_FILE_WRITE, f, reinterpret_cast<uint8_t*>(a.data()), static_cast<uint32_t>(a.size()), 0);
    AsynMsg* w2 = post_data(DEVICE_CODE_FILE_WRITE, f, reinterpret_cast<uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), 10000);
    ASSERT_TRUE(h.wait_for(w1));
    ASSERT_TRUE(h.wait_for(w2));
    EXPECT_EQ(DeviceHarness::status_of(w1), 0);
    EXPECT_EQ(DeviceHarness::status_of(w2), 0);
    EXPECT_EQ(static_cast<FileDataParams*>(w2->request.params)->done, b.size());

    char back[64] = {};
    AsynMsg* r = post_data(DEVICE_CODE_FILE_READ, f, reinterpret_cast<uint8_t*>(back), static_cast<uint32_t>(b.size()), 10000);
    ASSERT_TRUE(h.wait_for(r));
    EXPECT_EQ(DeviceHarness::status_of(r), 0);
    EXPECT_EQ(std::string(back, b.size()), b);

    // A read that reaches the end of the file first: what was there, then END_OF_FILE.
    char tail[64] = {};
    AsynMsg* past = post_data(DEVICE_CODE_FILE_READ, f, reinterpret_cast<uint8_t*>(tail), 40, 10000 + b.size() - 6);
    ASSERT_TRUE(h.wait_for(past));
    EXPECT_EQ(DeviceHarness::status_of(past), END_OF_FILE);
    EXPECT_EQ(static_cast<FileDataParams*>(past->request.params)->done, 6u);
    EXPECT_EQ(std::string(tail, 6), "her on");

    EXPECT_EQ(close_file(f), 0);
    std::string disk = read_linux_file(tree.card + "/data.kx");
    ASSERT_EQ(disk.size(), 10000 + b.size());
    EXPECT_EQ(disk.substr(0, a.size()), a);
    EXPECT_EQ(disk.substr(10000), b);
}

// A write adds its pieces of the buffer to their running hashes once every byte is written, in
// order; a write that fails adds nothing.
TEST_F(FileThreads, AWriteHashesItsPiecesOnceWritten)
{
    intptr_t f = open_file("\\Storage Card\\hashed.kx");
    ASSERT_NE(f, VZ_INVALID_FILE);
    std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto digest_of = [](Sha1Context* ctx) {
        uint8_t digest[SHA1_DIGEST_BYTES];
        sha1_final(ctx, digest);
        return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
    };
    auto sha1_of = [&](const std::string& text) {
        Sha1Context ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, text.data(), text.size());
        return digest_of(&ctx);
    };
    Sha1Context one;
    Sha1Context two;
    sha1_init(&one);
    sha1_init(&two);
    sha1_update(&one, "head:", 5);  // a piece added before, by an earlier write
    FileDataParams p{reinterpret_cast<uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), 0, 0, 0,
                     {{&one, 0, 10}, {&two, 10, 26}}, 2};
    AsynMsg* w = h.post(file_request(f, DEVICE_CODE_FILE_WRITE, &p));
    ASSERT_TRUE(h.wait_for(w));
    EXPECT_EQ(DeviceHarness::status_of(w), 0);
    EXPECT_EQ(digest_of(&one), sha1_of("head:" + data.substr(0, 10)));
    EXPECT_EQ(digest_of(&two), sha1_of(data.substr(10)));

    Sha1Context none;
    sha1_init(&none);
    FileDataParams failing{reinterpret_cast<uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), 0, 0, 0,
                           {{&none, 0, 10}}, 1};
    AsynMsg* bad = h.post(file_request(VZ_INVALID_FILE, DEVICE_CODE_FILE_WRITE, &failing));
    ASSERT_TRUE(h.wait_for(bad));
    EXPECT_NE(DeviceHarness::status_of(bad), 0);
    EXPECT_EQ(digest_of(&none), sha1_of(""));
    EXPECT_EQ(close_file(f), 0);
}

TEST_F(FileThreads, ReplaceRewritesAFileWholeOnThreadZero)
{
    ASSERT_TRUE(write_linux_file(tree.card + "/s.kx.cfg", std::string(5000, 'o')));
    std::string path = "\\Storage Card\\s.kx.cfg";
    std::string image = "image";
    ReplaceParams p{path.data(), static_cast<uint32_t>(path.size()), reinterpret_cast<const uint8_t*>(image.data()),
                    static_cast<uint32_t>(image.size())};
    AsynMsg* msg = h.post(file_request(VZ_INVALID_FILE, DEVICE_CODE_FILE_REPLACE, &p));
    ASSERT_NE(msg, nullptr);
    path.assign(path.size(), 'x');  // the path was copied at posting
    ASSERT_TRUE(h.wait_for(msg));
    EXPECT_EQ(DeviceHarness::status_of(msg), 0);
    EXPECT_EQ(read_linux_file(tree.card + "/s.kx.cfg"), "image");
    EXPECT_FALSE(linux_exists(tree.card + "/s.kx.cfg.tmp"));
}

TEST_F(FileThreads, OpenGrowsTheFileInMegabyteSteps)
{
    hooks.enlarge = counted_enlarge;
    platform_hooks_set(&hooks);
    const uint64_t size = 5 * kMb / 2;
    AsynMsg* open = post_open("\\Storage Card\\grown.kx", size);
    ASSERT_TRUE(h.wait_for(open));
    EXPECT_EQ(DeviceHarness::status_of(open), 0);
    EXPECT_EQ(g_enlarge_calls.load(), 3);
    EXPECT_EQ(static_cast<OpenParams*>(open->request.params)->current, size);
    EXPECT_EQ(linux_size(tree.card + "/grown.kx"), size);
    intptr_t f = open->request.handle;
    ASSERT_NE(f, VZ_INVALID_FILE);

    // The reopened handle works.
    uint8_t byte = 7;
    AsynMsg* w = post_data(DEVICE_CODE_FILE_WRITE, f, &byte, 1, size - 1);
    ASSERT_TRUE(h.wait_for(w));
    EXPECT_EQ(DeviceHarness::status_of(w), 0);
    EXPECT_EQ(close_file(f), 0);
}

TEST_F(FileThreads, OpenWithARequestedSizeAgainstTheFilesSize)
{
    ASSERT_TRUE(write_linux_file(tree.card + "/sized.kx", std::string(4096, 'z')));
    hooks.enlarge = counted_enlarge;
    platform_hooks_set(&hooks);

    // Equal: done at once, nothing grown.
    AsynMsg* equal = post_open("\\Storage Card\\sized.kx", 4096);
    ASSERT_TRUE(h.wait_for(equal));
    EXPECT_EQ(DeviceHarness::status_of(equal), 0);
    EXPECT_EQ(g_enlarge_calls.load(), 0);
    ASSERT_NE(equal->request.handle, VZ_INVALID_FILE);
    EXPECT_EQ(close_file(equal->request.handle), 0);

    // Smaller than the file: refused, nothing left open.
    AsynMsg* smaller = post_open("\\Storage Card\\sized.kx", 1000);
    ASSERT_TRUE(h.wait_for(smaller));
    EXPECT_EQ(DeviceHarness::status_of(smaller), FILE_CANNOT_TRUNCATE);
    EXPECT_EQ(smaller->request.handle, VZ_INVALID_FILE);
    EXPECT_EQ(linux_size(tree.card + "/sized.kx"), 4096u);
}

TEST_F(FileThreads, GrowthNeedsTheSpaceAndFiveHundredKilobytesMore)
{
    struct Case {
        uint64_t free_bytes;
        uint64_t requested;
        int32_t status;
    };
    const Case cases[] = {
        {(2048 + 499) * 1024ull, 2 * kMb, INSUFFICIENT_DISK_SPACE},  // 499 KB would be left
        {(2048 + 500) * 1024ull, 2 * kMb, 0},                        // 500 KB are left
        {1ull << 62, 4ull << 40, INSUFFICIENT_DISK_SPACE},           // 4 TiB or more missing
    };
    hooks.enlarge = counted_enlarge;
    platform_hooks_set(&hooks);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        sim_free_space_set("\\Storage Card", c.free_bytes);
        std::string name = "\\Storage Card\\space" + std::to_string(n++) + ".kx";
        AsynMsg* open = post_open(name.c_str(), c.requested);
        ASSERT_TRUE(h.wait_for(open, 20000));
        EXPECT_EQ(DeviceHarness::status_of(open), c.status);
        if (c.status == 0)
            EXPECT_EQ(close_file(open->request.handle), 0);
        else
            EXPECT_EQ(open->request.handle, VZ_INVALID_FILE);
    }
}

int32_t full_after_a_megabyte(VzFile file, uint64_t target, uint64_t* current)
{
    return *current >= kMb ? int32_t{VZ_WIN_DISK_FULL} : counted_enlarge(file, target, current);
}

// An open that fails after it made the file (no room for the growth, or a growth that runs out
// of room) removes it again: a full disk leaves no empty or short file behind. A file that was
// there before stays as it was.
TEST_F(FileThreads, AFailedOpenLeavesNoFileItCreated)
{
    hooks.enlarge = full_after_a_megabyte;
    platform_hooks_set(&hooks);
    ASSERT_TRUE(write_linux_file(tree.card + "/there.kx", "kept"));
    struct Case {
        const char* name;
        uint64_t free_bytes;
        int32_t status;
        bool left;
    };
    const Case cases[] = {
        {"new.kx", 1 * kMb, INSUFFICIENT_DISK_SPACE, false},  // no room for the growth
        {"grown.kx", 100 * kMb, VZ_WIN_DISK_FULL, false},     // the disk fills on the way
        {"there.kx", 1 * kMb, INSUFFICIENT_DISK_SPACE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_free_space_set("\\Storage Card", c.free_bytes);
        std::string path = std::string("\\Storage Card\\") + c.name;
        AsynMsg* open = post_open(path.c_str(), 3 * kMb);
        ASSERT_TRUE(h.wait_for(open, 20000));
        EXPECT_EQ(DeviceHarness::status_of(open), c.status);
        EXPECT_EQ(open->request.handle, VZ_INVALID_FILE);
        EXPECT_EQ(linux_exists(tree.card + "/" + c.name), c.left);
    }
    EXPECT_EQ(read_linux_file(tree.card + "/there.kx"), "kept");
}

TEST_F(FileThreads, CancelledGrowthStopsAtTheStepReached)
{
    hooks.enlarge = counted_enlarge;
    platform_hooks_set(&hooks);
    g_hold_at = 2;
    g_gate.set_open(false);
    AsynMsg* open = post_open("\\Storage Card\\big.kx", 10 * kMb);
    ASSERT_TRUE(g_gate.wait_arrivals(1));

    // Thread 0 is not held up by the growth on thread 1.
    intptr_t other = open_file("\\Storage Card\\other.kx");
    ASSERT_NE(other, VZ_INVALID_FILE);
    uint8_t byte = 1;
    AsynMsg* w = post_data(DEVICE_CODE_FILE_WRITE, other, &byte, 1, 0);
    ASSERT_TRUE(h.wait_for(w));
    EXPECT_EQ(close_file(other), 0);

    // A second growing open waits behind the first; taken back, it never runs.
    AsynMsg* queued = post_open("\\Storage Card\\never.kx", 3 * kMb);
    ASSERT_EQ(h.abort(queued, ASYN_STATE_CANCELLED), 0);
    ASSERT_TRUE(h.wait_for(queued));
    EXPECT_EQ(DeviceHarness::status_of(queued), ASYN_STATUS_CANCELLED);

    ASSERT_EQ(h.abort(open, ASYN_STATE_CANCELLED), 0);
    g_gate.set_open(true);
    ASSERT_TRUE(h.wait_for(open));
    EXPECT_EQ(DeviceHarness::status_of(open), ASYN_STATUS_CANCELLED);
    EXPECT_EQ(g_enlarge_calls.load(), 2);
    EXPECT_EQ(linux_size(tree.card + "/big.kx"), 2 * kMb);
    EXPECT_EQ(open->request.handle, VZ_INVALID_FILE);  // the file is not left open
    EXPECT_FALSE(linux_exists(tree.card + "/never.kx"));
}

TEST_F(FileThreads, AnOpenTakenBackWhileItRunsLeavesNoFileOpen)
{
    AsynMsg* open = post_held_open("late.kx");
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(h.abort(open, ASYN_STATE_TIMED_OUT), 0);
    g_gate.set_open(true);
    ASSERT_TRUE(h.wait_for(open));
    EXPECT_EQ(DeviceHarness::status_of(open), ASYN_STATUS_TIMEOUT);
    EXPECT_EQ(open->request.handle, VZ_INVALID_FILE);
    int fd = g_opened_fd.load();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the file thread
}

TEST_F(FileThreads, AnOperationTakenBackOnThreadZeroStillRunsAndReportsTheTakeBack)
{
    intptr_t f = open_file("\\Storage Card\\once.kx");
    ASSERT_NE(f, VZ_INVALID_FILE);
    // Thread 0 busy with a held open; a write queued behind it is taken back before it runs.
    AsynMsg* held = post_held_open("held.kx");
    ASSERT_NE(held, nullptr);
    std::string data = "still written";
    AsynMsg* w = post_data(DEVICE_CODE_FILE_WRITE, f, reinterpret_cast<uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), 0);
    ASSERT_EQ(h.abort(w, ASYN_STATE_CANCELLED), 0);
    g_gate.set_open(true);
    ASSERT_TRUE(h.wait_for(held));
    ASSERT_TRUE(h.wait_for(w));
    EXPECT_EQ(DeviceHarness::status_of(w), ASYN_STATUS_CANCELLED);
    EXPECT_EQ(read_linux_file(tree.card + "/once.kx"), data);
    platform_hooks_set(nullptr);
    EXPECT_EQ(close_file(f), 0);
    EXPECT_EQ(close_file(held->request.handle), 0);
}

}  // namespace
