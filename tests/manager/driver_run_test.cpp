// The headless driver as a program: the manager started on a folder, calls made from its client
// thread, and the settings file it leaves behind.
#include "base/file/folder_lock.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/file/support/unwritable_folder.h"
#include "tests/base/support/child_process.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

TEST(ManagerDriver, CallsFromTheClientThreadAndTheFileLeftBehind)
{
    DeviceTree tree;  // only for a fresh folder; the driver has its own simulated device
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    ASSERT_TRUE(write_linux_file(folder + "/qvm.cfg", "ui.member.name=old\nsystem.max_running_tasks=0\n"));
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "get-config ui.member.name none", "set-config ui.member.name new",
                             "get-max-running", "set-max-running 16", "set-max-running 5", "get-piece",
                             "get-int ui.floating_wnd.left 12", "start-task 3", "task-info 3", "restart",
                             "get-config ui.member.name none", "get-max-running"},
                            out));
    EXPECT_EQ(read_linux_file(out),
              "init -> 0\n"
              "get-config ui.member.name none -> 0 \"old\"\n"
              "set-config ui.member.name new -> 0\n"
              "get-max-running -> 3\n"
              "set-max-running 16 -> 1624 INVALID_ARGUMENT (a caller's argument is out of range)\n"
              "set-max-running 5 -> 0\n"
              "get-piece -> 300\n"
              "get-int ui.floating_wnd.left 12 -> 0 12\n"
              "start-task 3 -> 102434 INVALID_TASK_ID (unknown task id)\n"
              "task-info 3 -> 102434 INVALID_TASK_ID (unknown task id)\n"
              "restart -> 0\n"
              "get-config ui.member.name none -> 0 \"new\"\n"
              "get-max-running -> 5\n"
              "uninit -> 0\n");
    EXPECT_EQ(read_linux_file(folder + "/qvm.cfg"),
              "ui.member.name=new\nsystem.max_running_tasks=5\nsystem.task_auto_start=0\n"
              "system.task_store_file=\\Program Files\\korvane/qvm_task_store.dat\ndownload_task.max_cache_num=8\n"
              "system.vod_cache_path=\nsystem.vod_cache_size=0\n"
              "system.tree_store_file=\\Program Files\\korvane/qvm_tree_store.dat\n"
              "system.download_piece_size=300\nui.floating_wnd.left=12\n");
}

// A task in a folder that cannot be written is refused by the manager itself, for the driver as
// for the window; the same command succeeds once the folder takes files.
TEST(ManagerDriver, AFolderThatCannotBeWrittenRefusesTheTask)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    ASSERT_TRUE(std::filesystem::create_directories(folder + "/closed"));
    UnwritableFolder closed(folder + "/closed");
    if (!closed.ok())
        GTEST_SKIP() << "no folder can be made unwritable here";
    const std::string add = "add-to http://127.0.0.1:9/a.bin \\Program Files\\korvane\\closed";
    (void)run_to_file({manager_driver_path(), folder, add, "list"}, out);  // a refusal ends it with 1
    std::string said = read_linux_file(out);
    EXPECT_NE(said.find(add + " -> 102451 FOLDER_NOT_WRITABLE (the save folder cannot be written (no permission, "
                              "read only))\nlist -> 0 0 tasks\n"),
              std::string::npos)
        << said;
    closed.release();
    (void)run_to_file({manager_driver_path(), folder, add}, out);
    said = read_linux_file(out);
    EXPECT_NE(said.find(add + " -> 0 1\n"), std::string::npos) << said;
}

namespace {

// The IPv4 addresses of the interfaces that are up, as iproute2 lists them, loopback left out.
std::set<std::string> interface_addresses(const std::string& scratch)
{
    std::set<std::string> found;
    if (!run_to_file({"ip", "-4", "-o", "addr", "show", "up"}, scratch))
        return found;
    std::istringstream lines(read_linux_file(scratch));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(" inet ");
        if (at == std::string::npos)
            continue;
        std::string addr = line.substr(at + 6, line.find('/', at) - at - 6);
        if (addr.rfind("127.", 0) != 0)
            found.insert(addr);
    }
    return found;
}

}  // namespace

TEST(ManagerDriver, TheHostNetworksStateTypeAndAddress)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    ASSERT_TRUE(write_linux_file(folder + "/qvm.cfg", ""));
    const std::set<std::string> addresses = interface_addresses(tree.top + "/ip.txt");
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "network-state", "connect -1", "wait-network 10", "net-type",
                             "set-config netconn.net_type 0x10001", "restart", "connect -1", "wait-network 10"},
                            out));
    std::istringstream lines(read_linux_file(out));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 10u) << read_linux_file(out);
    EXPECT_EQ(got[1], "network-state -> 0");
    EXPECT_EQ(got[2], "connect -1 -> 0");
    if (addresses.empty()) {
        // No network: the attempt fails and nothing is connected.
        EXPECT_EQ(got[3], "wait-network 10 -> 0 status -1 type 0x0 address 0.0.0.0");
        return;
    }
    // Connected as "other connection (local network)", at one of the interfaces' addresses; the
    // setting forces another type at the next start.
    const std::string prefix = "wait-network 10 -> 2 status 0 type 0x80000 address ";
    ASSERT_EQ(got[3].rfind(prefix, 0), 0u) << got[3];
    EXPECT_EQ(addresses.count(got[3].substr(prefix.size())), 1u) << got[3];
    EXPECT_EQ(got[4], "net-type -> 0 0x80000");
    const std::string forced = "wait-network 10 -> 2 status 0 type 0x10001 address ";
    EXPECT_EQ(got[8].rfind(forced, 0), 0u) << got[8];
    // The host network's index and the access point asked for are kept; of the connection's own
    // keys only the one set is in the file.
    const std::string saved = read_linux_file(folder + "/qvm.cfg");
    for (const char* line : {"\nsystem.iap_id=0\n", "\nsystem.ui_iap_id=-1\n", "\nnetconn.net_type=0x10001\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in " << saved;
    EXPECT_EQ(saved.find("netconn.connection"), std::string::npos) << saved;
}

// Lists of any length: 300 tasks are all listed (the list's id buffer grows to what the manager
// counts), and one command the driver does not know is an error line that the run goes past.
TEST(ManagerDriver, ListsOfAnyLengthAndCommandsItDoesNotKnow)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    ASSERT_TRUE(write_linux_file(folder + "/qvm.cfg", "system.download_path=\\Program Files\\korvane\n"));
    std::vector<std::string> argv = {manager_driver_path(), folder};
    for (int i = 1; i <= 300; ++i)
        argv.push_back("add-paused http://127.0.0.1:9/f" + std::to_string(i) + ".bin");
    argv.insert(argv.end(), {"frobnicate 7", "list", "task-ids 2"});
    pid_t pid = spawn_program(argv, {}, out);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "a command it did not know";
    std::istringstream lines(read_linux_file(out));
    std::map<std::string, std::string> answers;
    int listed = 0;
    std::string ids;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) == 0 && line.find(" paused url ") != std::string::npos)
            ++listed;
        size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos)
            answers[line.substr(0, arrow)] = line.substr(arrow + 4);
    }
    EXPECT_EQ(answers["add-paused http://127.0.0.1:9/f300.bin"], "0 300");
    EXPECT_EQ(answers["frobnicate 7"].rfind("error: unknown command \"frobnicate\"", 0), 0u);
    EXPECT_EQ(answers["list"], "0 300 tasks");
    EXPECT_EQ(listed, 300);
    std::string all = "0 [";
    for (int i = 1; i <= 300; ++i)
        all += (i > 1 ? "," : "") + std::to_string(i);
    EXPECT_EQ(answers["task-ids 2"], all + "]");
    EXPECT_EQ(answers["uninit"], "0");
}

namespace {

// Flips bits of one byte of a file in place.
void flip(const std::string& path, size_t at)
{
    std::string bytes = read_linux_file(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    ASSERT_TRUE(write_linux_file(path, bytes));
}

}  // namespace

TEST(ManagerDriver, StoresWithADamagedHeadKeepEveryRecordAndOversizedOnesAreRefusedAtOnce)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    const std::string tasks = folder + "/qvm_task_store.dat";
    const std::string nodes = folder + "/qvm_tree_store.dat";
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "add-paused http://127.0.0.1:9/a.bin",
                             "add-paused http://127.0.0.1:9/b.bin", "add-paused http://127.0.0.1:9/c.bin",
                             "delete-task 3", "tree-add 1 one", "tree-add 1 two"},
                            out));
    // The version word of both heads.
    flip(tasks, 2);
    flip(nodes, 3);
    const std::string kept = "list -> 0 2 tasks\n"
                             "  1 paused url 0/0 0% 0 B/s \"\"\n"
                             "  2 paused url 0/0 0% 0 B/s \"\"\n"
                             "tree-list -> 0 2 nodes\n"
                             "  2 \"one\" data \"\"\n"
                             "  3 \"two\" data \"\"\n";
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "list", "tree-list", "unreadable",
                             "add-paused http://127.0.0.1:9/d.bin", "tree-add 1 three"},
                            out));
    EXPECT_EQ(read_linux_file(out), "init -> 0\nunreadable records -> 0 tasks 1 tree 1\n" + kept +
                                        "unreadable -> 0 tasks 1 tree 1\n"
                                        "add-paused http://127.0.0.1:9/d.bin -> 0 4\n"
                                        "tree-add 1 three -> 0 4\n"
                                        "uninit -> 0\n")
        << "every record kept, the heads counted, no id given twice (3 was deleted)";
    EXPECT_TRUE(linux_exists(tasks + ".old"));
    EXPECT_TRUE(linux_exists(nodes + ".old"));

    // A tree store grown far past anything the manager writes (sparse: zeros) is refused unread:
    // the start is not held up by a walk through it.
    ASSERT_EQ(truncate(nodes.c_str(), 4ll << 30), 0);
    time_t began = time(nullptr);
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "list", "unreadable"}, out));
    EXPECT_LT(time(nullptr) - began, 60) << "a walk through 4 GiB took minutes";
    std::string text = read_linux_file(out);
    EXPECT_NE(text.find("unreadable -> 0 tasks 0 tree 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("list -> 0 3 tasks\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat((nodes + ".old").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4ll << 30) << "moved aside as it was";
    unlink((nodes + ".old").c_str());
}

TEST(ManagerDriver, ADeletedCategorysDamagedLengthLosesNoOtherCategory)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    const std::string nodes = folder + "/qvm_tree_store.dat";
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "tree-add 1 one", "tree-add 1 gone", "tree-add 1 two",
                             "tree-add 1 three", "tree-add 1 four", "tree-add 1 five", "tree-delete 3"},
                            out));
    const std::string good = read_linux_file(nodes);
    // The deleted records: a record is 44 bytes, its data length D at 36 and its name length N at
    // 40, then D and N bytes.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(good[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(good[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(good[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(good[at + 3])) << 24;
    };
    std::vector<size_t> dead;
    for (size_t at = 12; at + 44 <= good.size(); at += 44 + u32(at + 36) + u32(at + 40))
        if (good[at] == 0)
            dead.push_back(at);
    ASSERT_FALSE(dead.empty());
    const std::string listed = "tree-list -> 0 5 nodes\n"
                               "  2 \"one\" data \"\"\n"
                               "  4 \"two\" data \"\"\n"
                               "  5 \"three\" data \"\"\n"
                               "  6 \"four\" data \"\"\n"
                               "  7 \"five\" data \"\"\n";
    for (size_t at : dead) {
        for (size_t byte : {37u, 40u}) {  // past the end of the file; 64 bytes on or back
            SCOPED_TRACE("deleted record at " + std::to_string(at) + ", byte " + std::to_string(byte));
            ASSERT_TRUE(write_linux_file(nodes, good));
            flip(nodes, at + byte);
            ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "tree-list"}, out));
            std::string text = read_linux_file(out);
            EXPECT_NE(text.find(listed), std::string::npos) << text;
        }
    }
}

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line + "\n");
    return out;
}

}  // namespace

// qvm.cfg damaged in each of its lines (a flipped byte, a cut inside the line and at its start):
// the manager's next start keeps the damaged file as qvm.cfg.old, reports it, takes the lost
// settings from the last written copy, and its task store is the one that was, every task in it.
// A store path garbled into another path that reads well names no store: the store that was is
// used, with the copy and without it (the default name).
TEST(ManagerDriver, QvmCfgDamagedInAnyLineKeepsTheTaskStore)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    const std::string cfg = folder + "/qvm.cfg";
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "add-paused http://127.0.0.1:9/a.bin",
                             "add-paused http://127.0.0.1:9/b.bin", "set-max-running 5"},
                            out));
    const std::string good = read_linux_file(cfg);
    const std::string copy = read_linux_file(cfg + ".bak");
    const std::string store_line = "system.task_store_file=\\Program Files\\korvane/qvm_task_store.dat\n";
    ASSERT_NE(good.find(store_line), std::string::npos) << good;
    const std::string listed = "list -> 0 2 tasks\n"
                               "  1 paused url 0/0 0% 0 B/s \"\"\n"
                               "  2 paused url 0/0 0% 0 B/s \"\"\n";
    auto start_with = [&](const std::string& content, bool with_copy) {
        EXPECT_TRUE(write_linux_file(cfg, content));
        if (with_copy)
            EXPECT_TRUE(write_linux_file(cfg + ".bak", copy));
        else
            unlink((cfg + ".bak").c_str());
        unlink((cfg + ".old").c_str());
        EXPECT_TRUE(run_to_file({manager_driver_path(), folder, "list", "get-max-running"}, out));
        std::string text = read_linux_file(out);
        EXPECT_NE(text.find("damaged settings -> 0 lines "), std::string::npos) << text;
        EXPECT_NE(text.find(listed), std::string::npos) << text;
        EXPECT_EQ(read_linux_file(cfg + ".old"), content);
        EXPECT_NE(read_linux_file(cfg).find(store_line), std::string::npos) << read_linux_file(cfg);
        EXPECT_FALSE(linux_exists(folder + "/qvm_task_store.dat.old")) << "the store itself untouched";
    };
    std::vector<std::string> lines = lines_of(good);
    size_t start = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE("line " + line);
        std::string flipped = good;
        flipped[start + line.size() / 2] ^= static_cast<char>(0xFF);
        start_with(flipped, true);
        EXPECT_NE(read_linux_file(out).find("get-max-running -> 5\n"), std::string::npos) << read_linux_file(out);
        start_with(good.substr(0, start + line.size() / 2), true);
        EXPECT_NE(read_linux_file(out).find("get-max-running -> 5\n"), std::string::npos) << read_linux_file(out);
        if (start > 0)
            start_with(good.substr(0, start), true);
        start += line.size();
    }
    // A letter of the store's path turned into another letter reads as a hand edit; the path it
    // gives names nothing while the store that was is still there.
    std::string garbled = good;
    size_t letter = garbled.find("qvm_task_store.dat") + 4;
    garbled[letter] ^= 0x01;
    start_with(garbled, true);
    start_with(garbled, false);
}

// One manager per program folder: while another process holds the folder's lock (the program,
// or a manager of its own), a start on the folder is refused with SYSTEM_FOLDER_IN_USE and leaves
// the folder's files alone; once the lock is let go, the start goes through.
TEST(ManagerDriver, ASecondManagerOnOneFolderIsRefused)
{
    DeviceTree tree;  // this process's program folder is the folder the driver starts on
    const std::string folder = tree.program;
    const std::string out = tree.top + "/out.txt";
    ASSERT_TRUE(write_linux_file(folder + "/qvm.cfg", "ui.member.name=kept\n"));
    ASSERT_EQ(vz_folder_lock("\\Program Files\\korvane"), 0);
    EXPECT_FALSE(run_to_file({manager_driver_path(), folder, "get-config ui.member.name none"}, out));
    EXPECT_EQ(read_linux_file(out), "init -> 102453 SYSTEM_FOLDER_IN_USE (another manager runs on the system folder)\n");
    EXPECT_EQ(read_linux_file(folder + "/qvm.cfg"), "ui.member.name=kept\n") << "nothing read nor written";
    vz_folder_unlock("\\Program Files\\korvane");
    ASSERT_TRUE(run_to_file({manager_driver_path(), folder, "get-config ui.member.name none"}, out));
    EXPECT_EQ(read_linux_file(out), "init -> 0\nget-config ui.member.name none -> 0 \"kept\"\nuninit -> 0\n");
}

// A task store that cannot be read (a folder stands in its place): the start stops and says
// which store and why, instead of a code of another module.
TEST(ManagerDriver, AStartStoppedByAStoreNamesTheStoreAndTheCause)
{
    DeviceTree tree;
    const std::string folder = tree.top + "/program";
    const std::string out = tree.top + "/out.txt";
    ASSERT_EQ(mkdir((folder + "/qvm_task_store.dat").c_str(), 0700), 0);
    EXPECT_FALSE(run_to_file({manager_driver_path(), folder, "get-max-running"}, out));
    EXPECT_EQ(read_linux_file(out),
              "init -> 102452 STORE_UNREADABLE (a store could not be read: the manager does not start on it "
              "(qvm_get_start_failure names it))\n"
              "start failure -> \\Program Files\\korvane/qvm_task_store.dat 5 VZ_WIN_ACCESS_DENIED (access denied)\n");
}
