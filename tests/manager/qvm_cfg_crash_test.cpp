// A crash during a save of qvm.cfg: a child process loads the file and changes a setting; its
// file layer writes the new content and then the process is killed before the rename. The old
// file must be there whole, and the next start must read it.
//
// The child is this test program again, running only QvmCfgCrash.Child with KV_CRASH_DIR set.
#include "base/file/platform_hooks.h"
#include "manager/qvm_cfg.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
const std::string kOld = "system.download_path=\\Storage Card\\KXDownload\nui.member.name=old\n";
const std::string kNew = "system.download_path=\\Storage Card\\KXDownload\nui.member.name=new\n";

// The file layer's positioned write, done for real and flushed; then the process dies.
int32_t write_then_die(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(file, p + done, n - done, static_cast<off_t>(offset + done));
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    fsync(file);
    if (count != nullptr)
        *count = done;
    raise(SIGKILL);
    return 0;
}


}  // namespace

// The child: one change of a setting, killed between the write and the rename.
TEST(QvmCfgCrash, Child)
{
    const char* top = std::getenv("KV_CRASH_DIR");
    if (top == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    device_tree_use(top);
    sim_file_sync_set(true);
    ASSERT_EQ(cfg_load(kFolder), 0);
    static const PlatformHooks hooks = [] {
        PlatformHooks h{};
        h.pwrite = write_then_die;
        return h;
    }();
    platform_hooks_set(&hooks);
    (void)cfg_set_str("ui.member.name", "new");
    std::_Exit(3);  // not reached: the write killed the process
}

TEST(QvmCfgCrash, KilledBetweenWriteAndRenameLeavesTheOldFileWhole)
{
    DeviceTree tree;
    const std::string file = tree.card + "/qvm.cfg";
    ASSERT_TRUE(write_linux_file(file, kOld));
    pid_t pid = spawn_test_child("QvmCfgCrash.Child", {"KV_CRASH_DIR=" + tree.top});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    // The new content reached the disk beside the file; the file itself is the old one.
    EXPECT_EQ(read_linux_file(file + ".tmp"), kNew);
    EXPECT_EQ(read_linux_file(file), kOld);

    // The next start reads the old settings; its first write replaces the leftover.
    ASSERT_EQ(cfg_load(kFolder), 0);
    char name[64] = {};
    ASSERT_EQ(cfg_get_str("ui.member.name", name), 0);
    EXPECT_STREQ(name, "old");
    ASSERT_EQ(cfg_set_str("ui.member.name", "newer"), 0);
    EXPECT_EQ(read_linux_file(file), "system.download_path=\\Storage Card\\KXDownload\nui.member.name=newer\n");
    EXPECT_FALSE(linux_exists(file + ".tmp"));
    EXPECT_EQ(cfg_close(), 0);
}
