/*
 * Builds a folder tree for a simulated device, brings the engine up over it and lets a test thread
 * work on the engine thread. The constructor only makes folders; start() points the simulated
 * device at them and then brings up pools, settings and the engine thread with its modules, and
 * stop() takes these down in reverse. run() is the way onto the engine thread, and both settle()
 * and wait_until() are built on it.
 */
#include "tests/engine/support/data_path_env.h"

#include "base/loop/event_loop.h"
#include "base/settings/settings.h"
#include "engine/data_manager.h"
#include "engine/file_manager.h"
#include "engine/range.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/engine_env.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

int remove_any(const char* path, const struct stat*, int typeflag, struct FTW*)
{
    // The depth-first walk reports a folder as FTW_DP after its contents, so rmdir finds it empty.
    return typeflag == FTW_DP ? rmdir(path) : unlink(path);
}

int32_t start_modules(void*)
{
    int32_t rc = range_module_init();
    if (rc == 0)
        rc = data_manager_module_init();
    if (rc == 0)
        rc = file_manager_module_init();
    return rc;
}

int32_t stop_modules(void*)
{
    // Reverse of the order in start_modules, so a module goes before those that were started ahead
    // of it.
    file_manager_module_uninit();
    data_manager_module_uninit();
    range_module_uninit();
    return 0;
}

}  // namespace

DataPathEnv::DataPathEnv(const std::string& top) : top_(top)
{
    if (top_.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/kv-datapath-XXXXXX";
        // mkdtemp replaces the XXXXXX inside pattern itself, which is why pattern is the folder's
        // name afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        top_ = pattern;
        owned_ = true;
    }
    // The results are ignored because a folder given by the caller may already hold this tree from
    // an earlier run.
    mkdir(top_.c_str(), 0755);
    for (const char* sub : {"/root", "/program", "/card"})
        mkdir((top_ + sub).c_str(), 0755);
    card_ = top_ + "/card/";
}

DataPathEnv::~DataPathEnv()
{
    stop();
    if (owned_)
        nftw(top_.c_str(), remove_any, 16, FTW_DEPTH | FTW_PHYS);
}

int32_t DataPathEnv::start(bool sync)
{
    sim_folders_reset();
    sim_device_root_set((top_ + "/root").c_str());
    sim_program_folder_set((top_ + "/program").c_str());
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", (top_ + "/card").c_str());
    sim_file_sync_set(sync);
    int32_t rc = test_pools_up();
    if (rc == 0)
        rc = settings_init();
    if (rc == 0)
        rc = asyn_start(start_modules, nullptr, stop_modules, nullptr);
    running_ = rc == 0;
    return rc;
}

void DataPathEnv::stop()
{
    if (!running_)
        return;
    // Cleared first, so that the destructor's call after an explicit stop() returns at once.
    running_ = false;
    asyn_stop();
    settings_uninit();
    test_pools_down();
    sim_folders_reset();
    sim_file_sync_set(true);
}

void DataPathEnv::run(const std::function<void()>& fn)
{
    if (!run_on_engine_thread(fn))
        throw std::runtime_error("engine thread not running");
}

void DataPathEnv::settle()
{
    std::promise<void> done;
    std::future<void> settled = done.get_future();
    run([&] { post_settling_message(&done); });
    // The message holds a pointer to done on this stack, so the wait also keeps the promise alive
    // until it is fulfilled.
    settled.wait();
}

bool DataPathEnv::wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool holds = false;
        // The predicate runs on the engine thread, so it can read engine state without a lock. It
        // is asked before the clock is looked at, hence at least once even with a timeout of 0.
        run([&] { holds = pred(); });
        if (holds)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string hex_text(const uint8_t* bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += "0123456789abcdef"[bytes[i] >> 4];
        out += "0123456789abcdef"[bytes[i] & 15];
    }
    return out;
}

int32_t system_pread(int32_t file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    ssize_t done = pread(file, buffer, n, static_cast<off_t>(offset));
    // A read cut short by the end of the file still succeeds; only count tells how much arrived.
    if (count)
        *count = done < 0 ? 0 : static_cast<size_t>(done);
    return done < 0 ? VZ_WIN_GEN_FAILURE : 0;
}

int32_t system_pwrite(int32_t file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    ssize_t done = pwrite(file, data, n, static_cast<off_t>(offset));
    if (count)
        *count = done < 0 ? 0 : static_cast<size_t>(done);
    // Unlike a read, a short write is an error, though count still reports the bytes that were
    // written.
    return done == static_cast<ssize_t>(n) ? 0 : VZ_WIN_DISK_FULL;
}
