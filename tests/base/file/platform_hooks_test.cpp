/*
 * Installs tables of stub functions and checks that the file layer and the engine heap call the
 * stubs in place of the platform. The stubs fail with fixed codes or return fixed values, and most
 * count their calls in g_calls. Each test then removes its table and repeats a call to see the
 * real behaviour return.
 */
#include "base/file/platform_hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vz_errno.h"
#include "base/memory/heap.h"
#include "base/status.h"
#include "tests/base/file/support/device_tree.h"

namespace {

// Counts stub calls except those of size_fails and heap_release, which leave it alone; expected
// totals must omit those two.
int g_calls = 0;

int32_t open_denied(const char*, int32_t, VzFile* file)
{
    ++g_calls;
    *file = VZ_INVALID_FILE;
    return VZ_WIN_ACCESS_DENIED;
}

int32_t write_disk_full(VzFile, const void*, size_t, size_t* count)
{
    ++g_calls;
    if (count)
        *count = 0;
    return VZ_WIN_DISK_FULL;
}

int32_t enlarge_disk_full(VzFile, uint64_t, uint64_t*)
{
    ++g_calls;
    return VZ_WIN_DISK_FULL;
}

int32_t free_disk_tiny(const char*, uint32_t* free_kb)
{
    ++g_calls;
    *free_kb = 77;
    return 0;
}

int32_t size_fails(VzFile, uint64_t* size)
{
    *size = 0;
    return VZ_WIN_INVALID_HANDLE;
}

int32_t heap_refuses(size_t, void** block)
{
    ++g_calls;
    *block = nullptr;
    return OUT_OF_MEMORY;
}

int32_t heap_release(void*)
{
    return 0;
}

class Hooks : public ::testing::Test {
protected:
    DeviceTree tree;
    void SetUp() override { g_calls = 0; }
    // The tables are locals of the test bodies and are installed by address, so a test left early
    // by a failed ASSERT must not leave its pointer behind for the next one.
    void TearDown() override { platform_hooks_set(nullptr); }
};

TEST_F(Hooks, FilledSlotsTakeOverTheirCalls)
{
    VzFile f = VZ_INVALID_FILE;
    // Opened before the table is installed, so f is a real handle that the later real write and
    // close can use.
    ASSERT_EQ(vz_open_file("real.bin", 0, &f), 0);

    PlatformHooks table{};
    table.open = open_denied;
    table.write = write_disk_full;
    table.enlarge = enlarge_disk_full;
    table.free_disk = free_disk_tiny;
    table.size = size_fails;
    platform_hooks_set(&table);
    EXPECT_EQ(platform_hooks_get(), &table);

    VzFile g = 123;
    EXPECT_EQ(vz_open_file("denied.bin", 0, &g), VZ_WIN_ACCESS_DENIED);
    EXPECT_EQ(g, VZ_INVALID_FILE);
    EXPECT_FALSE(linux_exists(tree.program + "/denied.bin"));

    // The buffered writer passes the injected failure on and keeps its buffer.
    char buffer[4] = {'a', 'b', 'c', 0};
    size_t fill = 3;
    // The 3 bytes held plus 3 new ones exceed the 4-byte buffer, so the writer has to flush and
    // meets write_disk_full.
    EXPECT_EQ(vz_write_file_buffered(f, buffer, sizeof buffer, &fill, "xyz", 3), VZ_WIN_DISK_FULL);
    EXPECT_EQ(fill, 3u);

    uint64_t current = 0;
    EXPECT_EQ(vz_enlarge_file(f, 10, &current), VZ_WIN_DISK_FULL);
    EXPECT_EQ(current, 0u);
    uint32_t kb = 0;
    EXPECT_EQ(vz_query_free_disk("\\Storage Card\\x", &kb), 0);
    EXPECT_EQ(kb, 77u);
    uint64_t size = 5;
    EXPECT_EQ(vz_get_file_size(f, &size), VZ_WIN_INVALID_HANDLE);
    // One call each for open, write, enlarge and free disk; size_fails does not count.
    EXPECT_EQ(g_calls, 4);

    // Empty slots keep the real calls.
    size_t n = 0;
    EXPECT_EQ(vz_pwrite_file(f, "ok", 2, 0, &n), 0);
    EXPECT_EQ(vz_close_file(f), 0);
    EXPECT_EQ(read_linux_file(tree.program + "/real.bin"), "ok");

    platform_hooks_set(nullptr);
    EXPECT_EQ(vz_open_file("denied.bin", 0, &g), 0);
    EXPECT_TRUE(linux_exists(tree.program + "/denied.bin"));
    vz_close_file(g);
}

TEST_F(Hooks, HeapSlotsReachTheEngineHeap)
{
    PlatformHooks table{};
    table.heap_alloc = heap_refuses;
    table.heap_free = heap_release;
    platform_hooks_set(&table);
    // Starts non-null so that the null seen below must have been stored during the refused call.
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(vz_engine_heap_alloc(64, &block), OUT_OF_MEMORY);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(g_calls, 1);

    // Removed before the next allocation, so that the block is both taken from and returned to the
    // real heap.
    platform_hooks_set(nullptr);
    ASSERT_EQ(vz_engine_heap_alloc(64, &block), 0);
    EXPECT_NE(block, nullptr);
    vz_engine_heap_free(block);
    EXPECT_EQ(g_calls, 1);
}

}  // namespace
