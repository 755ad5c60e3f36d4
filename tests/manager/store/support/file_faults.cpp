/*
 * Puts hooks between the file layer and the system, either to make chosen changes fail or to count
 * positioned reads. Each changing hook first asks failing(), which logs and counts the step, then
 * either answers with an error or passes the call on through real(). The two uses have a table
 * each but share the one place where a table is installed, so installing one displaces the other
 * and removing either leaves no hooks at all.
 */
#include "tests/manager/store/support/file_faults.h"

#include "base/file/file.h"
#include "base/file/platform_hooks.h"
#include "platform/vz_errno.h"

#include <atomic>

#include <unistd.h>

namespace {

FileFaults* g_faults = nullptr;
PlatformHooks g_table{};

// Counts a step; true when it must fail.
bool failing(char what)
{
    // A failing step is counted and logged too. With fail_at = 3, steps 1 and 2 pass and step 3
    // fails; step 4 passes again unless fail_after is set.
    FileFaults* f = g_faults;
    f->log.push_back(what);
    ++f->steps;
    bool fail = f->fail_at > 0 && (f->steps == f->fail_at || (f->fail_after && f->steps > f->fail_at));
    if (fail)
        f->failed = true;
    return fail;
}

// Runs the real call with the hooks out of the way (the tests are single-threaded).
template <typename Call>
int32_t real(Call call)
{
    // With the table still in place the call would come back into the hook that made it, and be
    // counted again.
    platform_hooks_set(nullptr);
    int32_t rc = call();
    platform_hooks_set(&g_table);
    return rc;
}

int32_t hook_pwrite(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (failing('p')) {
        // A disk writes whole sectors: what is torn off ends at a sector boundary.
        uint64_t end = offset + (g_faults->torn_bytes < n ? g_faults->torn_bytes : n);
        // With offset 1000, n 2000 and torn_bytes 700 the end is 1700, cut to 1536, so 536 bytes
        // are written. With torn_bytes 20 the end 1020 falls to 512, before the offset, and
        // nothing is written.
        end -= end % 512;
        size_t torn = end > offset ? static_cast<size_t>(end - offset) : 0;
        if (torn > 0)
            (void)real([&] { return vz_pwrite_file(file, data, torn, offset, nullptr); });
        // The caller is told that nothing was written even when a torn part has reached the file.
        if (count)
            *count = 0;
        return VZ_WIN_DISK_FULL;
    }
    return real([&] { return vz_pwrite_file(file, data, n, offset, count); });
}

int32_t hook_write(VzFile file, const void* data, size_t n, size_t* count)
{
    if (failing('w')) {
        if (count)
            *count = 0;
        return VZ_WIN_DISK_FULL;
    }
    return real([&] { return vz_write_file(file, data, n, count); });
}

int32_t hook_enlarge(VzFile file, uint64_t target, uint64_t* current)
{
    if (failing('e'))
        return VZ_WIN_DISK_FULL;
    return real([&] { return vz_enlarge_file(file, target, current); });
}

int32_t hook_truncate(VzFile file, uint64_t size)
{
    if (failing('t'))
        return VZ_WIN_GEN_FAILURE;
    return real([&] { return vz_truncate_file(file, size); });
}

int32_t hook_rename_over(const char* from, const char* to)
{
    if (failing('r'))
        return VZ_WIN_ACCESS_DENIED;
    return real([&] { return vz_rename_over_file(from, to); });
}

}  // namespace

void file_faults_install(FileFaults* faults)
{
    g_faults = faults;
    // Starting from an empty table leaves the entries not named below, such as pread, without a
    // hook.
    g_table = PlatformHooks{};
    g_table.pwrite = hook_pwrite;
    g_table.write = hook_write;
    g_table.enlarge = hook_enlarge;
    g_table.truncate = hook_truncate;
    g_table.rename_over = hook_rename_over;
    platform_hooks_set(&g_table);
}

void file_faults_remove()
{
    // The table goes first, so that no hook can run with g_faults already null.
    platform_hooks_set(nullptr);
    g_faults = nullptr;
}

namespace {

// Atomic because reads may come from several threads at once.
std::atomic<uint64_t> g_reads{0};
PlatformHooks g_read_table{};

int32_t counted_pread(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    ++g_reads;
    return file_faults_read(file, buffer, n, offset, count);
}

}  // namespace

int32_t file_faults_read(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    if (count)
        *count = 0;
    size_t done = 0;
    // pread may give fewer bytes than asked, so the rest is asked for again. The end of the file
    // is no error: the result is 0 with a count below n. After a failed read the count stays 0,
    // even if earlier rounds got bytes.
    while (done < n) {
        ssize_t got = pread(file, static_cast<char*>(buffer) + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0)
            return VZ_WIN_GEN_FAILURE;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (count)
        *count = done;
    return 0;
}

ScopedReadCount::ScopedReadCount()
{
    g_reads = 0;
    g_read_table = PlatformHooks{};
    g_read_table.pread = counted_pread;
    platform_hooks_set(&g_read_table);
}

ScopedReadCount::~ScopedReadCount()
{
    platform_hooks_set(nullptr);
}

uint64_t ScopedReadCount::take()
{
    // Reading and clearing in one step loses no read that another thread counts in between.
    return g_reads.exchange(0);
}
