/*
 * Replaces the file layer's open with one that sleeps before opening matching paths, for as long
 * as a SlowDataOpens object lives.
 */
#include "tests/base/file/support/slow_data_opens.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/file/platform_hooks.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Atomic because opens may run on other threads than the one that sets it.
std::atomic<int> g_delay_ms{0};

int32_t slow_data_open(const char* path, int32_t, VzFile* file)
{
    size_t n = std::strlen(path);
    if (n > 3 && std::strcmp(path + n - 3, ".kx") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms.load()));
    char normal[VZ_PATH_SIZE];
    size_t length = 0;
    int32_t rc = vz_normalize_path(path, normal, sizeof normal, &length);
    // Calls the OS-level open directly, since vz_open_file would enter this hook again.
    return rc != 0 ? rc : vz_os_open_file(normal, file);
}

const PlatformHooks kSlowDataOpens = [] {
    PlatformHooks hooks{};
    hooks.open = slow_data_open;
    return hooks;
}();

}  // namespace

SlowDataOpens::SlowDataOpens(int milliseconds)
{
    g_delay_ms = milliseconds;
    platform_hooks_set(&kSlowDataOpens);
}

SlowDataOpens::~SlowDataOpens()
{
    platform_hooks_set(nullptr);
}
