#include "tests/engine/support/power_cut.h"

#include "base/file/platform_hooks.h"
#include "platform/vz_errno.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Unflushed writes by file (device and inode, so that every handle of a file sees them), in the
// order they were made.
using FileKey = std::pair<dev_t, ino_t>;
struct Write {
    uint64_t offset;
    std::string bytes;
};

std::mutex g_lock;
std::map<FileKey, std::vector<Write>> g_unflushed;
PlatformHooks g_hooks{};

bool key_of(VzFile file, FileKey* key)
{
    struct stat st{};
    if (fstat(file, &st) != 0)
        return false;
    *key = FileKey{st.st_dev, st.st_ino};
    return true;
}

int32_t hold_write(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (count)
        *count = 0;
    FileKey key;
    if (!key_of(file, &key))
        return VZ_WIN_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(g_lock);
    g_unflushed[key].push_back(Write{offset, std::string(static_cast<const char*>(data), n)});
    if (count)
        *count = n;
    return 0;
}

int32_t flush(VzFile file)
{
    FileKey key;
    if (!key_of(file, &key))
        return VZ_WIN_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(g_lock);
    auto found = g_unflushed.find(key);
    if (found == g_unflushed.end())
        return 0;
    for (const Write& w : found->second) {
        if (pwrite(file, w.bytes.data(), w.bytes.size(), static_cast<off_t>(w.offset)) !=
            static_cast<ssize_t>(w.bytes.size()))
            return VZ_WIN_DISK_FULL;
    }
    g_unflushed.erase(found);
    return 0;
}

// What is on the file, with the unflushed writes laid over it. The lock is held from the read on:
// a flush on another thread moves writes from the list to the file, and a read between the two
// would see neither.
int32_t read_through(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    std::lock_guard<std::mutex> lock(g_lock);
    ssize_t done = pread(file, buffer, n, static_cast<off_t>(offset));
    if (done < 0) {
        if (count)
            *count = 0;
        return VZ_WIN_GEN_FAILURE;
    }
    FileKey key;
    if (key_of(file, &key)) {
        auto found = g_unflushed.find(key);
        if (found != g_unflushed.end()) {
            for (const Write& w : found->second) {
                uint64_t from = w.offset > offset ? w.offset : offset;
                uint64_t to = w.offset + w.bytes.size() < offset + n ? w.offset + w.bytes.size() : offset + n;
                if (from >= to)
                    continue;
                std::memcpy(static_cast<char*>(buffer) + (from - offset), w.bytes.data() + (from - w.offset), to - from);
                if (to - offset > static_cast<uint64_t>(done))
                    done = static_cast<ssize_t>(to - offset);
            }
        }
    }
    if (count)
        *count = static_cast<size_t>(done);
    return 0;
}

}  // namespace

void power_cut_hooks_install()
{
    g_hooks = PlatformHooks{};
    g_hooks.pwrite_unsynced = hold_write;
    g_hooks.flush = flush;
    g_hooks.pread = read_through;
    platform_hooks_set(&g_hooks);
}

void power_cut_hooks_remove()
{
    platform_hooks_set(nullptr);
    std::lock_guard<std::mutex> lock(g_lock);
    g_unflushed.clear();
}
