// The file manager on the running engine loop and its file threads: batches of writes, reads,
// retries, resizes and closes, with failures injected through the file layer's hooks.
#include "engine/file_manager.h"
#include "base/file/platform_hooks.h"
#include "base/loop/device_status.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/range.h"
#include "platform/vz_errno.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;

// What the callbacks saw (engine thread).
struct Probe {
    std::vector<int32_t> opens;
    std::vector<int32_t> resizes;
    std::vector<std::pair<int32_t, uint32_t>> writes;  // status, records in the batch
    std::vector<std::pair<int32_t, uint32_t>> reads;   // status, bytes
    std::vector<int32_t> closes;
    std::vector<int32_t> syncs;
    std::vector<std::string> order;                    // "open", "write", "read", "sync", "close" as they came
};

void on_sync_start(ManagedFile*, void* user)
{
    static_cast<Probe*>(user)->order.push_back("sync start");
}

void on_sync(ManagedFile*, void* user, int32_t status)
{
    static_cast<Probe*>(user)->syncs.push_back(status);
    static_cast<Probe*>(user)->order.push_back("sync");
}

void on_open(ManagedFile*, void* user, int32_t status)
{
    static_cast<Probe*>(user)->opens.push_back(status);
    static_cast<Probe*>(user)->order.push_back("open");
}

void on_resize(ManagedFile*, void* user, int32_t status)
{
    static_cast<Probe*>(user)->resizes.push_back(status);
}

void on_write(ManagedFile*, void* user, List* batch, int32_t status)
{
    auto* p = static_cast<Probe*>(user);
    p->writes.emplace_back(status, list_size(batch));
    p->order.push_back("write");
    data_receiver_free_records(batch, false);
}

void on_read(ManagedFile*, void* user, RangeData* record, int32_t status, uint32_t bytes)
{
    auto* p = static_cast<Probe*>(user);
    p->reads.emplace_back(status, bytes);
    p->order.push_back("read");
    (void)record;
}

void on_close(void* user, ManagedFile*, int32_t status)
{
    static_cast<Probe*>(user)->closes.push_back(status);
    static_cast<Probe*>(user)->order.push_back("close");
}

// A record of `units` units filled with `fill`, its buffer from the data buffer pool.
RangeData* record(uint32_t first, uint32_t units, char fill)
{
    RangeData* r = nullptr;
    if (range_data_new(&r) != 0)
        return nullptr;
    uint32_t size = units * kUnit;
    void* buffer = nullptr;
    if (data_buffer_alloc(&size, &buffer) != 0)
        return nullptr;
    std::memset(buffer, fill, size);
    *r = RangeData{first, units, size, size, static_cast<uint8_t*>(buffer)};
    return r;
}

// Hooks: data writes (a unit or more) fail while fail_writes is above 0, each failure counted
// down; a held write waits at the gate.
std::atomic<int> g_fail_writes{0};
std::atomic<int> g_write_calls{0};

int32_t flaky_pwrite(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    g_write_calls.fetch_add(1);
    if (n >= kUnit && g_fail_writes.load() > 0) {
        g_fail_writes.fetch_sub(1);
        if (count)
            *count = 0;
        return VZ_WIN_ACCESS_DENIED;
    }
    return system_pwrite(file, data, n, offset, count);
}

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    int arrivals = 0;
    void pass()
    {
        std::unique_lock<std::mutex> lock(m);
        ++arrivals;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m);
        open = false;
        arrivals = 0;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    // Whether n threads have come to the gate (within a bound that only a fault reaches).
    bool wait_arrivals(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals >= n; });
    }
};
Gate g_gate;
Gate g_flush_gate;  // flushes of logged_sync pass it

// Hooks: the disk's view of unflushed writes and flushes in the order they happen ("w<unit>",
// "s"); a flush fails while fail_syncs is above 0.
std::mutex g_disk_lock;
std::vector<std::string> g_disk_log;
std::atomic<int> g_fail_syncs{0};

int32_t logged_pwrite(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    {
        std::lock_guard<std::mutex> lock(g_disk_lock);
        g_disk_log.push_back("w" + std::to_string(offset / kUnit));
    }
    return system_pwrite(file, data, n, offset, count);
}

int32_t logged_sync(VzFile)
{
    g_flush_gate.pass();
    std::lock_guard<std::mutex> lock(g_disk_lock);
    g_disk_log.push_back("s");
    if (g_fail_syncs.load() > 0) {
        g_fail_syncs.fetch_sub(1);
        return VZ_WIN_GEN_FAILURE;
    }
    return 0;
}

// Opens as the layer does (the path is normalised already), after the gate.
int32_t held_open(const char* path, int32_t, VzFile* file)
{
    g_gate.pass();
    return vz_os_open_file(path, file);
}

class FileManagerLoop : public ::testing::Test {
protected:
    DataPathEnv env;
    Probe probe;
    ManagedFile* file = nullptr;
    PlatformHooks hooks{};

    void SetUp() override
    {
        g_fail_writes = 0;
        g_write_calls = 0;
        ASSERT_EQ(env.start(), 0);
    }
    void TearDown() override
    {
        platform_hooks_set(nullptr);
        env.stop();
    }
    void open(const char* name, uint64_t size)
    {
        env.run([&] { ASSERT_EQ(file_manager_open(name, DATA_PATH_FOLDER, size, &probe, on_open, &file), 0); });
        ASSERT_TRUE(env.wait_until([&] { return !probe.opens.empty(); }));
        ASSERT_EQ(probe.opens.back(), 0);
    }
    // Queues one batch of records.
    int32_t write(std::vector<RangeData*> records)
    {
        int32_t rc = -1;
        env.run([&] {
            List batch;
            list_init(&batch);
            for (RangeData* r : records)
                EXPECT_EQ(list_push_back(&batch, r), 0);
            rc = file_manager_write(file, &batch, on_write, &probe);
            EXPECT_EQ(list_size(&batch), rc == 0 ? 0u : records.size());
            list_clear(&batch);
        });
        return rc;
    }
    void close()
    {
        env.run([&] { ASSERT_EQ(file_manager_close(file, on_close, &probe), 0); });
        ASSERT_TRUE(env.wait_until([&] { return !probe.closes.empty(); }));
    }
};

TEST_F(FileManagerLoop, WritesABatchAtUnitOffsetsAndReadsItBack)
{
    open("a.kx", 10 * kUnit);
    EXPECT_EQ(read_linux_file(env.card() + "a.kx").size(), 10 * kUnit);  // grown at the open
    ASSERT_EQ(write({record(0, 2, 'a'), record(5, 1, 'b'), record(9, 1, 'c')}), 0);
    ASSERT_TRUE(env.wait_until([&] { return !probe.writes.empty(); }));
    EXPECT_EQ(probe.writes, (std::vector<std::pair<int32_t, uint32_t>>{{0, 3}}));

    std::string disk = read_linux_file(env.card() + "a.kx");
    EXPECT_EQ(disk.substr(0, 2 * kUnit), std::string(2 * kUnit, 'a'));
    EXPECT_EQ(disk.substr(2 * kUnit, 3 * kUnit), std::string(3 * kUnit, '\0'));
    EXPECT_EQ(disk.substr(5 * kUnit, kUnit), std::string(kUnit, 'b'));
    EXPECT_EQ(disk.substr(9 * kUnit, kUnit), std::string(kUnit, 'c'));

    // Reads: a unit back; a read past the end fails after its attempts with END_OF_FILE.
    RangeData* back = record(5, 1, 0);
    RangeData* past = record(9, 2, 0);
    env.run([&] {
        ASSERT_EQ(file_manager_read(file, back, on_read, &probe), 0);
        ASSERT_EQ(file_manager_read(file, past, on_read, &probe), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return probe.reads.size() == 2; }));
    EXPECT_EQ(probe.reads[0], (std::pair<int32_t, uint32_t>{0, kUnit}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->buffer), kUnit), std::string(kUnit, 'b'));
    EXPECT_EQ(probe.reads[1], (std::pair<int32_t, uint32_t>{END_OF_FILE, 0}));
    // The same synchronously, through a handle of its own.
    std::memset(back->buffer, 0, kUnit);
    back->first = 0;
    env.run([&] { EXPECT_EQ(file_manager_read_sync(file, back), 0); });
    EXPECT_EQ(back->buffer[kUnit - 1], 'a');
    env.run([&] {
        range_data_free(back, true);
        range_data_free(past, true);
    });
    close();
    EXPECT_EQ(probe.closes, std::vector<int32_t>{0});
}

TEST_F(FileManagerLoop, EveryWriteIsTriedThreeTimes)
{
    hooks.pwrite_unsynced = flaky_pwrite;
    platform_hooks_set(&hooks);
    open("retry.kx", 4 * kUnit);

    // Two failures, then success: the batch completes normally.
    g_fail_writes = 2;
    ASSERT_EQ(write({record(1, 1, 'x')}), 0);
    ASSERT_TRUE(env.wait_until([&] { return probe.writes.size() == 1; }));
    EXPECT_EQ(probe.writes[0].first, 0);
    EXPECT_EQ(g_write_calls.load(), 3);
    EXPECT_EQ(read_linux_file(env.card() + "retry.kx").substr(kUnit, kUnit), std::string(kUnit, 'x'));

    close();
}

// Hooks: every data write is logged as "w<unit>"; those at fail_unit fail while fail_writes is
// above 0.
std::atomic<uint32_t> g_fail_unit{0};

int32_t failing_unit_pwrite(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    {
        std::lock_guard<std::mutex> lock(g_disk_lock);
        g_disk_log.push_back("w" + std::to_string(offset / kUnit));
    }
    if (offset / kUnit == g_fail_unit.load() && g_fail_writes.load() > 0) {
        g_fail_writes.fetch_sub(1);
        if (count)
            *count = 0;
        return VZ_WIN_ACCESS_DENIED;
    }
    return system_pwrite(file, data, n, offset, count);
}

// Three batches queued at once go out together; a write in the middle fails. Its retries go out
// behind the writes already in flight, yet the batches are reported in the order they came; when
// its attempts run out, its batch alone fails (the writes of it that were in flight come back
// first) and the batches around it are written.
TEST_F(FileManagerLoop, AWriteFailingAmongOthersInFlightKeepsTheBatchOrder)
{
    struct Case {
        int failures;
        int32_t second;                 // the middle batch's status
        std::vector<std::string> disk;  // the writes in the order they reached the disk
    };
    const Case cases[] = {
        {2, 0, {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w3", "w3"}},
        {3, VZ_WIN_ACCESS_DENIED, {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w3", "w3"}},
    };
    hooks.pwrite_unsynced = failing_unit_pwrite;
    platform_hooks_set(&hooks);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        std::string name = "mid" + std::to_string(round++) + ".kx";
        probe = Probe{};
        open(name.c_str(), 8 * kUnit);
        {
            std::lock_guard<std::mutex> lock(g_disk_lock);
            g_disk_log.clear();
        }
        g_fail_unit = 3;
        g_fail_writes = c.failures;
        std::vector<std::vector<RangeData*>> batches = {
            {record(0, 1, 'a'), record(1, 1, 'a')},
            {record(2, 1, 'b'), record(3, 1, 'b'), record(4, 1, 'b')},
            {record(5, 1, 'c'), record(6, 1, 'c')},
        };
        env.run([&] {
            for (auto& records : batches) {
                List batch;
                list_init(&batch);
                for (RangeData* r : records)
                    EXPECT_EQ(list_push_back(&batch, r), 0);
                ASSERT_EQ(file_manager_write(file, &batch, on_write, &probe), 0);
                list_clear(&batch);
            }
        });
        ASSERT_TRUE(env.wait_until([&] { return probe.writes.size() == 3; }));
        EXPECT_EQ(probe.writes, (std::vector<std::pair<int32_t, uint32_t>>{{0, 2}, {c.second, 3}, {0, 2}}));
        {
            std::lock_guard<std::mutex> lock(g_disk_lock);
            EXPECT_EQ(g_disk_log, c.disk);
        }
        std::string disk = read_linux_file(env.card() + name);
        EXPECT_EQ(disk.substr(0, 2 * kUnit), std::string(2 * kUnit, 'a'));
        EXPECT_EQ(disk.substr(3 * kUnit, kUnit), std::string(kUnit, c.second == 0 ? 'b' : '\0'));
        EXPECT_EQ(disk.substr(5 * kUnit, 2 * kUnit), std::string(2 * kUnit, 'c'));
        close();
    }
}

// Writes go out unflushed; a flush starts once every write queued before it is reported, runs
// beside the writes queued after it (held at the disk, it keeps none of them waiting), is tried
// three times like a write, and a close waits for it.
TEST_F(FileManagerLoop, AFlushRunsBesideTheWritesQueuedAfterIt)
{
    {
        std::lock_guard<std::mutex> lock(g_disk_lock);
        g_disk_log.clear();
    }
    g_fail_syncs = 0;
    hooks.pwrite_unsynced = logged_pwrite;
    hooks.flush = logged_sync;
    platform_hooks_set(&hooks);
    open("flush.kx", 4 * kUnit);
    // The records first: the engine thread frees written buffers while the writes run.
    RangeData* a = record(0, 1, 'a');
    RangeData* b = record(1, 1, 'b');
    RangeData* c = record(2, 1, 'c');
    g_flush_gate.close();
    ASSERT_EQ(write({a, b}), 0);
    env.run([&] { ASSERT_EQ(file_manager_sync(file, on_sync_start, on_sync, &probe), 0); });
    ASSERT_EQ(write({c}), 0);
    // The flush is held at the disk; the write queued after it is done all the same.
    ASSERT_TRUE(env.wait_until([&] { return probe.writes.size() == 2; }));
    ASSERT_TRUE(g_flush_gate.wait_arrivals(1));
    EXPECT_TRUE(probe.syncs.empty());
    g_flush_gate.release();
    ASSERT_TRUE(env.wait_until([&] { return probe.syncs.size() == 1; }));
    EXPECT_EQ(probe.syncs[0], 0);
    // It started with the first batch reported, before the second was.
    EXPECT_EQ(probe.order, (std::vector<std::string>{"open", "write", "sync start", "write", "sync"}));

    g_fail_syncs = 2;  // two failures, then the flush is done
    env.run([&] { ASSERT_EQ(file_manager_sync(file, nullptr, on_sync, &probe), 0); });
    ASSERT_TRUE(env.wait_until([&] { return probe.syncs.size() == 2; }));
    EXPECT_EQ(probe.syncs[1], 0);
    g_fail_syncs = 3;  // three: it fails with the error
    env.run([&] { ASSERT_EQ(file_manager_sync(file, nullptr, on_sync, &probe), 0); });
    ASSERT_TRUE(env.wait_until([&] { return probe.syncs.size() == 3; }));
    EXPECT_EQ(probe.syncs[2], VZ_WIN_GEN_FAILURE);
    {
        std::lock_guard<std::mutex> lock(g_disk_lock);
        // w2 went to the disk while the first flush was held.
        EXPECT_EQ(g_disk_log, (std::vector<std::string>{"w0", "w1", "w2", "s", "s", "s", "s", "s", "s", "s"}));
    }

    // A close asked while a flush is held waits for it.
    g_flush_gate.close();
    env.run([&] { ASSERT_EQ(file_manager_sync(file, nullptr, on_sync, &probe), 0); });
    ASSERT_TRUE(g_flush_gate.wait_arrivals(1));
    env.run([&] { ASSERT_EQ(file_manager_close(file, on_close, &probe), 0); });
    g_flush_gate.release();
    ASSERT_TRUE(env.wait_until([&] { return !probe.closes.empty(); }));
    EXPECT_EQ(probe.syncs.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(probe.order.end() - 2, probe.order.end()),
              (std::vector<std::string>{"sync", "close"}));
}

TEST_F(FileManagerLoop, ALargerSizeKeepsWhatIsQueuedAndASmallerOneStartsTheFileAnew)
{
    open("r.kx", 8 * kUnit);
    ASSERT_EQ(write({record(0, 1, 'k')}), 0);
    ASSERT_TRUE(env.wait_until([&] { return probe.writes.size() == 1; }));

    // Larger: reopened, the content kept. The write and read queued before it are done first
    // (a body of unknown length is written as it comes and its size is set at its end).
    RangeData* r = record(0, 1, 0);
    env.run([&] {
        List batch;
        list_init(&batch);
        EXPECT_EQ(list_push_back(&batch, record(4, 1, 'q')), 0);
        ASSERT_EQ(file_manager_write(file, &batch, on_write, &probe), 0);
        ASSERT_EQ(file_manager_read(file, r, on_read, &probe), 0);
        ASSERT_EQ(file_manager_set_size(file, 12 * kUnit, &probe, on_resize), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return probe.resizes.size() == 1; }));
    EXPECT_EQ(probe.resizes[0], 0);
    ASSERT_TRUE(env.wait_until([&] { return probe.writes.size() == 2 && probe.reads.size() == 1; }));
    EXPECT_EQ(probe.writes[1].first, 0);
    EXPECT_EQ(probe.reads[0].first, 0);
    std::string disk = read_linux_file(env.card() + "r.kx");
    EXPECT_EQ(disk.size(), 12 * kUnit);
    EXPECT_EQ(disk.substr(0, kUnit), std::string(kUnit, 'k'));
    EXPECT_EQ(disk.substr(4 * kUnit, kUnit), std::string(kUnit, 'q'));

    // Smaller: the file is deleted and made anew at the new size; a write queued before it is
    // cancelled (one already in flight may have been written: reported cancelled all the same).
    env.run([&] {
        List batch;
        list_init(&batch);
        EXPECT_EQ(list_push_back(&batch, record(1, 1, 's')), 0);
        ASSERT_EQ(file_manager_write(file, &batch, on_write, &probe), 0);
        ASSERT_EQ(file_manager_set_size(file, 3 * kUnit, &probe, on_resize), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return probe.resizes.size() == 2 && probe.writes.size() == 3; }));
    EXPECT_EQ(probe.resizes[1], 0);
    EXPECT_EQ(probe.writes[2].first, FILE_MANAGER_WRITE_CANCELLED);
    disk = read_linux_file(env.card() + "r.kx");
    EXPECT_EQ(disk, std::string(3 * kUnit, '\0'));
    // Work goes on at the new size; an equal size changes nothing.
    ASSERT_EQ(write({record(2, 1, 'n')}), 0);
    ASSERT_TRUE(env.wait_until([&] { return probe.writes.size() == 4; }));
    EXPECT_EQ(probe.writes[3].first, 0);
    env.run([&] { EXPECT_EQ(file_manager_set_size(file, 3 * kUnit, &probe, on_resize), 0); });
    EXPECT_EQ(probe.resizes.size(), 2u);
    EXPECT_EQ(read_linux_file(env.card() + "r.kx").substr(2 * kUnit), std::string(kUnit, 'n'));

    // A smaller size queued behind a flush, and that size recorded meanwhile (as the owner does
    // when an open it waited for comes back): the file is still made anew at the smaller size.
    hooks.flush = logged_sync;
    platform_hooks_set(&hooks);
    g_flush_gate.close();
    env.run([&] { ASSERT_EQ(file_manager_sync(file, nullptr, on_sync, &probe), 0); });
    ASSERT_TRUE(g_flush_gate.wait_arrivals(1));
    env.run([&] {
        ASSERT_EQ(file_manager_set_size(file, 2 * kUnit, &probe, on_resize), 0);
        file_manager_record_size(file, 2 * kUnit);
    });
    g_flush_gate.release();
    ASSERT_TRUE(env.wait_until([&] { return probe.resizes.size() == 3; }));
    EXPECT_EQ(probe.resizes[2], 0);
    EXPECT_EQ(read_linux_file(env.card() + "r.kx"), std::string(2 * kUnit, '\0'));
    env.run([&] { range_data_free(r, true); });
    close();
}

TEST_F(FileManagerLoop, ACloseWaitsForQueuedWritesAndCancelsQueuedReads)
{
    open("c.kx", 4 * kUnit);
    RangeData* r = record(0, 1, 0);
    env.run([&] {
        List batch;
        list_init(&batch);
        EXPECT_EQ(list_push_back(&batch, record(0, 1, 'a')), 0);
        EXPECT_EQ(list_push_back(&batch, record(1, 1, 'b')), 0);
        ASSERT_EQ(file_manager_write(file, &batch, on_write, &probe), 0);
        ASSERT_EQ(file_manager_read(file, r, on_read, &probe), 0);
        ASSERT_EQ(file_manager_close(file, on_close, &probe), 0);
        // A closing file takes no more work.
        EXPECT_EQ(file_manager_read(file, r, on_read, &probe), FILE_MANAGER_CLOSING);
        EXPECT_EQ(file_manager_close(file, on_close, &probe), FILE_MANAGER_CLOSING);
    });
    ASSERT_TRUE(env.wait_until([&] { return !probe.closes.empty(); }));
    EXPECT_EQ(probe.writes, (std::vector<std::pair<int32_t, uint32_t>>{{0, 2}}));
    EXPECT_EQ(probe.reads.size(), 1u);
    EXPECT_EQ(probe.reads[0].first, FILE_MANAGER_READ_CANCELLED);
    EXPECT_EQ(probe.order.back(), "close");
    EXPECT_EQ(read_linux_file(env.card() + "c.kx").substr(0, 2 * kUnit), std::string(kUnit, 'a') + std::string(kUnit, 'b'));
    env.run([&] { range_data_free(r, true); });
}

TEST_F(FileManagerLoop, ACloseDuringTheOpenCancelsIt)
{
    {
        std::lock_guard<std::mutex> lock(g_gate.m);
        g_gate.open = false;
        g_gate.arrivals = 0;
    }
    hooks.open = held_open;
    platform_hooks_set(&hooks);
    env.run([&] { ASSERT_EQ(file_manager_open("o.kx", DATA_PATH_FOLDER, 0, &probe, on_open, &file), 0); });
    {
        std::unique_lock<std::mutex> lock(g_gate.m);
        ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds(30), [] { return g_gate.arrivals > 0; }));
    }
    env.run([&] {
        EXPECT_EQ(file_manager_is_open(file), 0);
        ASSERT_EQ(file_manager_close(file, on_close, &probe), 0);
    });
    {
        std::lock_guard<std::mutex> lock(g_gate.m);
        g_gate.open = true;
        g_gate.cv.notify_all();
    }
    ASSERT_TRUE(env.wait_until([&] { return !probe.closes.empty(); }));
    EXPECT_EQ(probe.opens, std::vector<int32_t>{FILE_MANAGER_OPEN_CLOSED});
    EXPECT_EQ(probe.order, (std::vector<std::string>{"open", "close"}));
}

}  // namespace
