// The headless driver as a program: the manager started on a folder, calls made from its client
// thread, and the settings file it leaves behind.
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string driver()
{
    const char* bin = std::getenv("KV_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/tests/manager_driver";
}

}  // namespace

TEST(ManagerDriver, CallsFromTheClientThreadAndTheFileLeftBehind)
{
    DeviceTree tree;  // only for a fresh folder; the driver has its own simulated device
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    ASSERT_TRUE(write_linux_file(folder + "/qvm.cfg", "ui.member.name=old\nsystem.max_running_tasks=0\n"));
    ASSERT_TRUE(run_to_file({driver(), folder, "get-config ui.member.name none", "set-config ui.member.name new",
                             "get-max-running", "set-max-running 16", "set-max-running 5", "get-piece",
                             "get-int ui.floating_wnd.left 12", "start-task 3", "task-info 3", "restart",
                             "get-config ui.member.name none", "get-max-running"},
                            out));
    EXPECT_EQ(read_linux_file(out),
              "init -> 0\n"
              "get-config ui.member.name none -> 0 \"old\"\n"
              "set-config ui.member.name new -> 0\n"
              "get-max-running -> 3\n"
              "set-max-running 16 -> 1624\n"
              "set-max-running 5 -> 0\n"
              "get-piece -> 300\n"
              "get-int ui.floating_wnd.left 12 -> 0 12\n"
              "start-task 3 -> -1\n"
              "task-info 3 -> -1 state 0 name \"\"\n"
              "restart -> 0\n"
              "get-config ui.member.name none -> 0 \"new\"\n"
              "get-max-running -> 5\n"
              "uninit -> 0\n");
    EXPECT_EQ(read_linux_file(folder + "/qvm.cfg"),
              "ui.member.name=new\nsystem.max_running_tasks=5\nsystem.task_auto_start=0\n"
              "system.tree_store_file=\\Program Files\\korvane/qvm_tree_store.dat\n"
              "system.download_piece_size=300\nui.floating_wnd.left=12\n");
}
