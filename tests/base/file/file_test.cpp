#include "base/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/vz_errno.h"
#include "base/file/file_status.h"
#include "base/file/path.h"
#include "base/file/platform_hooks.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/file/support/unwritable_folder.h"

namespace {

class FileLayer : public ::testing::Test {
protected:
    DeviceTree tree;

    // Writes `contents` to a phone path through the layer.
    void put(const char* path, const std::string& contents)
    {
        VzFile f = VZ_INVALID_FILE;
        ASSERT_EQ(vz_open_file(path, 0, &f), 0) << path;
        size_t n = 0;
        ASSERT_EQ(vz_write_file(f, contents.data(), contents.size(), &n), 0);
        ASSERT_EQ(n, contents.size());
        ASSERT_EQ(vz_close_file(f), 0);
    }
};

TEST_F(FileLayer, OpenCreatesRelativePathsInTheProgramFolder)
{
    put("state.cfg", "abc");
    EXPECT_EQ(read_linux_file(tree.program + "/state.cfg"), "abc");
    // ".\" names the same file; opening keeps what is there.
    VzFile f = VZ_INVALID_FILE;
    ASSERT_EQ(vz_open_file(".\\state.cfg", 0, &f), 0);
    uint64_t size = 0;
    EXPECT_EQ(vz_get_file_size(f, &size), 0);
    EXPECT_EQ(size, 3u);
    vz_close_file(f);
    // Files the program creates in its own folder are private; downloads follow the user's
    // umask, also in a folder below the program's.
    struct stat st{};
    ASSERT_EQ(stat((tree.program + "/state.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(mkdir((tree.program + "/dl").c_str(), 0755), 0);
    for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        mode_t old = umask(mask);
        std::string name = "movie" + std::to_string(mask) + ".avi";
        put(("\\Storage Card\\" + name).c_str(), "x");
        put(("dl\\" + name).c_str(), "x");
        put(("own" + std::to_string(mask) + ".dat").c_str(), "x");
        umask(old);
        ASSERT_EQ(stat((tree.card + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
        ASSERT_EQ(stat((tree.program + "/dl/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
        ASSERT_EQ(stat((tree.program + "/own" + std::to_string(mask) + ".dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    }
    put("\\top.txt", "r");
    EXPECT_EQ(read_linux_file(tree.root + "/top.txt"), "r");
    // A missing folder is "path not found".
    EXPECT_EQ(vz_open_file("\\nofolder\\x", 0, &f), VZ_WIN_PATH_NOT_FOUND);
    EXPECT_EQ(f, VZ_INVALID_FILE);
}

TEST_F(FileLayer, ReadWriteSeekAndPositionedCalls)
{
    VzFile f = VZ_INVALID_FILE;
    ASSERT_EQ(vz_open_file("data.bin", 0, &f), 0);
    size_t n = 0;
    ASSERT_EQ(vz_pwrite_file(f, "world", 5, 6, &n), 0);
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(vz_pwrite_file(f, "hello ", 6, 0, &n), 0);
    char buf[32] = {};
    ASSERT_EQ(vz_pread_file(f, buf, sizeof buf, 0, &n), 0);
    EXPECT_EQ(std::string(buf, n), "hello world");
    ASSERT_EQ(vz_pread_file(f, buf, 4, 11, &n), 0);
    EXPECT_EQ(n, 0u);  // at the end: success with nothing read
    ASSERT_EQ(vz_seek_file(f, 6), 0);
    ASSERT_EQ(vz_read_file(f, buf, 3, &n), 0);
    EXPECT_EQ(std::string(buf, n), "wor");
    ASSERT_EQ(vz_seek_file(f, 11), 0);
    ASSERT_EQ(vz_write_file(f, "!", 1, &n), 0);
    EXPECT_EQ(read_linux_file(tree.program + "/data.bin"), "hello world!");
    EXPECT_EQ(vz_close_file(f), 0);
    // A closed handle reports the system's error.
    EXPECT_EQ(vz_read_file(f, buf, 1, &n), VZ_WIN_INVALID_HANDLE);
}

TEST_F(FileLayer, FlushingOnAndOffGivesTheSameBytes)
{
    for (bool sync : {true, false}) {
        sim_file_sync_set(sync);
        VzFile f = VZ_INVALID_FILE;
        ASSERT_EQ(vz_open_file("sync.bin", 0, &f), 0);
        size_t n = 0;
        ASSERT_EQ(vz_pwrite_file(f, "ab", 2, 0, &n), 0);
        EXPECT_EQ(n, 2u);
        vz_close_file(f);
        EXPECT_EQ(read_linux_file(tree.program + "/sync.bin"), "ab");
    }
}

TEST_F(FileLayer, FullDiskReports112)
{
    // /dev/full answers every write with ENOSPC.
    VzFile f = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    size_t n = 7;
    EXPECT_EQ(vz_write_file(f, "abc", 3, &n), VZ_WIN_DISK_FULL);
    EXPECT_EQ(n, 0u);
    n = 7;
    EXPECT_EQ(vz_pwrite_file(f, "abc", 3, 0, &n), VZ_WIN_DISK_FULL);
    EXPECT_EQ(n, 0u);
    close(f);
}

TEST_F(FileLayer, RenameNeverReplaces)
{
    put("a.txt", "A");
    put("b.txt", "B");
    EXPECT_EQ(vz_rename_file("a.txt", "b.txt"), VZ_WIN_ALREADY_EXISTS);
    EXPECT_EQ(read_linux_file(tree.program + "/b.txt"), "B");
    EXPECT_EQ(read_linux_file(tree.program + "/a.txt"), "A");
    ASSERT_EQ(vz_rename_file("a.txt", "c.txt"), 0);
    EXPECT_FALSE(linux_exists(tree.program + "/a.txt"));
    EXPECT_EQ(read_linux_file(tree.program + "/c.txt"), "A");
    EXPECT_EQ(vz_rename_file("a.txt", "d.txt"), VZ_WIN_FILE_NOT_FOUND);
    // An absolute first path takes a relative second path from "\".
    put("\\Storage Card\\x.kx", "X");
    ASSERT_EQ(vz_rename_file("\\Storage Card\\x.kx", "x"), 0);
    EXPECT_EQ(read_linux_file(tree.root + "/x"), "X");
    // Folders move too, and also refuse to replace.
    ASSERT_EQ(vz_mkdir("\\d1"), 0);
    ASSERT_EQ(vz_mkdir("\\d2"), 0);
    EXPECT_EQ(vz_rename_file("\\d1", "\\d2"), VZ_WIN_ALREADY_EXISTS);
    EXPECT_EQ(vz_rename_file("\\d1", "\\d3"), 0);
    EXPECT_TRUE(linux_exists(tree.root + "/d3"));
}

// Files in a Linux folder, sorted.
std::vector<std::string> folder_names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int32_t failing_pwrite(VzFile, const void*, size_t, uint64_t, size_t* count)
{
    if (count)
        *count = 0;
    return VZ_WIN_DISK_FULL;
}

TEST_F(FileLayer, ReplaceRewritesAFileWholeAndLeavesNoTemporaryFile)
{
    const std::string card = tree.card + "/";
    for (bool sync : {true, false}) {
        sim_file_sync_set(sync);
        // A longer old content is gone entirely, not overwritten at the front.
        put("\\Storage Card\\a.kx.cfg", "old content that is longer");
        ASSERT_EQ(vz_replace_file("\\Storage Card\\a.kx.cfg", "new", 3), 0);
        EXPECT_EQ(read_linux_file(card + "a.kx.cfg"), "new");
        // A missing file is created; an empty content is allowed.
        ASSERT_EQ(vz_replace_file("\\Storage Card\\b.kx.cfg", "", 0), 0);
        EXPECT_TRUE(linux_exists(card + "b.kx.cfg"));
        EXPECT_EQ(folder_names(tree.card), (std::vector<std::string>{"a.kx.cfg", "b.kx.cfg"}));
        ASSERT_EQ(vz_delete_file("\\Storage Card\\a.kx.cfg"), 0);
        ASSERT_EQ(vz_delete_file("\\Storage Card\\b.kx.cfg"), 0);
    }
    // A temporary file left by a crash is overwritten whatever its length.
    ASSERT_TRUE(write_linux_file(card + "c.kx.cfg.tmp", std::string(100, 'x')));
    ASSERT_EQ(vz_replace_file("\\Storage Card\\c.kx.cfg", "abc", 3), 0);
    EXPECT_EQ(read_linux_file(card + "c.kx.cfg"), "abc");
    EXPECT_FALSE(linux_exists(card + "c.kx.cfg.tmp"));

    // A failed write leaves the old content and no temporary file.
    PlatformHooks hooks{};
    hooks.pwrite = failing_pwrite;
    platform_hooks_set(&hooks);
    EXPECT_EQ(vz_replace_file("\\Storage Card\\c.kx.cfg", "xyz", 3), VZ_WIN_DISK_FULL);
    platform_hooks_set(nullptr);
    EXPECT_EQ(read_linux_file(card + "c.kx.cfg"), "abc");
    EXPECT_EQ(folder_names(tree.card), (std::vector<std::string>{"c.kx.cfg"}));

    // A name too long for ".tmp" to be appended gets a short hidden temporary file.
    std::string name(254, 'n');
    std::string path = "\\" + name;  // 255 bytes, the longest phone path
    ASSERT_EQ(vz_replace_file(path.c_str(), "long", 4), 0);
    EXPECT_EQ(read_linux_file(tree.root + "/" + name), "long");
    for (const std::string& n : folder_names(tree.root))
        EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST_F(FileLayer, MovingOverReplacesInOneStepAndTruncateCuts)
{
    put("store.dat", "current");
    put("store.dat.tmp", "new whole content");
    ASSERT_EQ(vz_rename_over_file("store.dat.tmp", "store.dat"), 0);
    EXPECT_EQ(read_linux_file(tree.program + "/store.dat"), "new whole content");
    EXPECT_FALSE(linux_exists(tree.program + "/store.dat.tmp"));
    // A missing target is created; a missing source is reported as missing.
    put("a.tmp", "A");
    ASSERT_EQ(vz_rename_over_file("a.tmp", "a.dat"), 0);
    EXPECT_EQ(read_linux_file(tree.program + "/a.dat"), "A");
    EXPECT_EQ(vz_rename_over_file("a.tmp", "a.dat"), VZ_WIN_FILE_NOT_FOUND);

    VzFile f = VZ_INVALID_FILE;
    ASSERT_EQ(vz_open_file("store.dat", 0, &f), 0);
    ASSERT_EQ(vz_truncate_file(f, 3), 0);
    ASSERT_EQ(vz_flush_file(f), 0);
    uint64_t size = 0;
    ASSERT_EQ(vz_get_file_size(f, &size), 0);
    EXPECT_EQ(size, 3u);
    ASSERT_EQ(vz_truncate_file(f, 5), 0);  // grows with zeros
    ASSERT_EQ(vz_close_file(f), 0);
    EXPECT_EQ(read_linux_file(tree.program + "/store.dat"), std::string("new\0\0", 5));
}

TEST_F(FileLayer, PrivateReplaceLeavesAFileOnlyTheUserCanRead)
{
    auto mode_of = [](const std::string& linux_path) {
        struct stat st{};
        return stat(linux_path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0777u;
    };
    const std::string card = tree.card + "/";
    // Outside the program folder an ordinary replace makes a readable file; a private one does
    // not, also over a readable file and over a readable temporary file left by a crash.
    ASSERT_EQ(vz_replace_file("\\Storage Card\\open.cfg", "a", 1), 0);
    EXPECT_EQ(mode_of(card + "open.cfg") & 0044, 0044u);
    ASSERT_TRUE(write_linux_file(card + "open.cfg.tmp", "left over"));
    ASSERT_EQ(chmod((card + "open.cfg.tmp").c_str(), 0644), 0);
    ASSERT_EQ(vz_replace_private_file("\\Storage Card\\open.cfg", "key=value\n", 10), 0);
    EXPECT_EQ(read_linux_file(card + "open.cfg"), "key=value\n");
    EXPECT_EQ(mode_of(card + "open.cfg"), 0600u);
    EXPECT_FALSE(linux_exists(card + "open.cfg.tmp"));
}

TEST_F(FileLayer, CopyFailsWhenTheTargetExists)
{
    put("src.bin", std::string(200000, 'q'));
    ASSERT_EQ(vz_copy_file("src.bin", "\\Storage Card\\copy.bin"), 0);
    EXPECT_EQ(read_linux_file(tree.card + "/copy.bin"), std::string(200000, 'q'));
    put("other.bin", "other");
    EXPECT_EQ(vz_copy_file("src.bin", "other.bin"), VZ_WIN_FILE_EXISTS);
    EXPECT_EQ(read_linux_file(tree.program + "/other.bin"), "other");
    EXPECT_EQ(vz_copy_file("missing.bin", "new.bin"), VZ_WIN_FILE_NOT_FOUND);
    EXPECT_FALSE(linux_exists(tree.program + "/new.bin"));
    // The copy keeps the last-write time.
    uint32_t t1 = 0;
    uint32_t t2 = 0;
    timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree.program + "/other.bin").c_str(), old_times, 0), 0);
    ASSERT_EQ(vz_copy_file("other.bin", "other2.bin"), 0);
    ASSERT_EQ(vz_get_file_info("other.bin", nullptr, &t1), 0);
    ASSERT_EQ(vz_get_file_info("other2.bin", nullptr, &t2), 0);
    EXPECT_EQ(t1, 1000000000u);
    EXPECT_EQ(t2, 1000000000u);
}

TEST_F(FileLayer, DeleteAndExist)
{
    put("gone.txt", "g");
    EXPECT_EQ(vz_check_file_exist("gone.txt"), 1);
    EXPECT_EQ(vz_delete_file("gone.txt"), 0);
    EXPECT_EQ(vz_check_file_exist("gone.txt"), 0);
    EXPECT_EQ(vz_delete_file("gone.txt"), VZ_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(vz_delete_file("\\nofolder\\gone.txt"), VZ_WIN_PATH_NOT_FOUND);
    // A folder exists too; deleting it as a file is refused.
    ASSERT_EQ(mkdir((tree.program + "/sub").c_str(), 0755), 0);
    EXPECT_EQ(vz_check_file_exist("sub"), 1);
    EXPECT_EQ(vz_delete_file("sub"), VZ_WIN_ACCESS_DENIED);
    EXPECT_EQ(vz_check_file_exist(std::string(300, 'x').c_str()), 0);
}

TEST_F(FileLayer, FolderCallsCreateParentsBelowTheDeviceRoot)
{
    // Relative folder paths are taken from "\", never from the process's working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(tree.top.c_str()), 0);
    EXPECT_EQ(vz_mkdir("KXDownload\\a\\b"), 0);
    EXPECT_TRUE(linux_exists(tree.root + "/KXDownload/a/b"));
    EXPECT_EQ(vz_ensure_dir("e1/e2//e3"), 0);
    EXPECT_TRUE(linux_exists(tree.root + "/e1/e2/e3"));
    EXPECT_FALSE(linux_exists(tree.top + "/KXDownload"));
    EXPECT_FALSE(linux_exists(tree.top + "/e1"));
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(vz_ensure_dir("\\Storage Card\\KXDownload\\x\\y"), 0);
    EXPECT_TRUE(linux_exists(tree.card + "/KXDownload/x/y"));
    EXPECT_EQ(vz_ensure_dir("\\Storage Card\\KXDownload\\x\\y"), 0);
    EXPECT_EQ(vz_mkdir("\\e1"), 0);  // an existing folder counts as success
    // A file in a folder's place does not: nothing could be saved in it.
    { std::ofstream(tree.card + "/KXDownload/plain"); }
    EXPECT_EQ(vz_ensure_dir("\\Storage Card\\KXDownload\\plain"), VZ_WIN_FILE_EXISTS);
    EXPECT_EQ(vz_ensure_dir("\\Storage Card\\KXDownload\\plain\\below"), VZ_WIN_FILE_EXISTS);
    EXPECT_EQ(vz_mkdir("\\Storage Card\\KXDownload\\plain"), VZ_WIN_FILE_EXISTS);
    EXPECT_EQ(vz_rmdir("\\e1"), VZ_WIN_DIR_NOT_EMPTY);
    EXPECT_EQ(vz_rmdir("\\e1\\e2\\e3"), 0);
    EXPECT_FALSE(linux_exists(tree.root + "/e1/e2/e3"));
    EXPECT_EQ(vz_rmdir("\\e1\\e2\\e3"), VZ_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(vz_rmdir(""), VZ_PATH_NO_ROOM);

    char path[VZ_PATH_SIZE] = "nobackslash";
    EXPECT_EQ(vz_os_mkdir_parents(path), VZ_FILE_NO_PARENT);
    char deep[VZ_PATH_SIZE] = "\\p1\\p2\\p3\\file";
    EXPECT_EQ(vz_os_mkdir_parents(deep), 0);
    EXPECT_STREQ(deep, "\\p1\\p2\\p3\\file");  // the backslash is put back
    EXPECT_TRUE(linux_exists(tree.root + "/p1/p2/p3"));
    EXPECT_FALSE(linux_exists(tree.root + "/p1/p2/p3/file"));
}

// A folder a task is saved in must take files: the check says why one does not, and writes
// nothing to find out.
TEST_F(FileLayer, AFolderThatCannotBeWrittenIsToldApart)
{
    ASSERT_EQ(vz_ensure_dir("\\Storage Card\\open"), 0);
    ASSERT_EQ(vz_ensure_dir("\\Storage Card\\closed"), 0);
    { std::ofstream(tree.card + "/plain"); }
    EXPECT_EQ(vz_check_folder_writable("\\Storage Card\\open"), 0);
    EXPECT_EQ(vz_check_folder_writable("\\Storage Card\\none"), VZ_WIN_PATH_NOT_FOUND);
    EXPECT_EQ(vz_check_folder_writable("\\Storage Card\\plain"), VZ_WIN_PATH_NOT_FOUND);
    UnwritableFolder closed(tree.card + "/closed");
    if (!closed.ok())
        GTEST_SKIP() << "no folder can be made unwritable here";
    EXPECT_EQ(vz_check_folder_writable("\\Storage Card\\closed"), VZ_WIN_ACCESS_DENIED);
    EXPECT_EQ(vz_check_folder_writable("\\Storage Card\\open"), 0) << "the positive control";
    // What the check answers is what a write finds.
    VzFile f = VZ_INVALID_FILE;
    EXPECT_EQ(vz_open_file("\\Storage Card\\closed\\x.bin", 0, &f), VZ_WIN_ACCESS_DENIED);
    closed.release();
    EXPECT_EQ(vz_check_folder_writable("\\Storage Card\\closed"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tree.card + "/closed"));
}

TEST_F(FileLayer, TreeDeleteNeverFollowsALink)
{
    // Outside the tree to delete: a folder that a link inside it points to.
    std::string outside = tree.top + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(write_linux_file(outside + "/keep.txt", "keep"));
    ASSERT_EQ(vz_mkdir("\\Storage Card\\task\\sub"), 0);
    ASSERT_TRUE(write_linux_file(tree.card + "/task/sub/f.kx", "data"));
    ASSERT_EQ(symlink(outside.c_str(), (tree.card + "/task/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree.card + "/task/filelink").c_str()), 0);

    EXPECT_EQ(vz_delete_dir_tree("\\Storage Card\\task"), 0);
    EXPECT_FALSE(linux_exists(tree.card + "/task"));
    EXPECT_EQ(read_linux_file(outside + "/keep.txt"), "keep");

    // The folder named is itself a link: the link goes, its target stays.
    ASSERT_EQ(symlink(outside.c_str(), (tree.root + "/alias").c_str()), 0);
    EXPECT_EQ(vz_delete_dir_tree("alias"), 0);
    EXPECT_FALSE(linux_exists(tree.root + "/alias"));
    EXPECT_EQ(read_linux_file(outside + "/keep.txt"), "keep");

    EXPECT_EQ(vz_delete_dir_tree("\\no such folder"), VZ_WIN_FILE_NOT_FOUND);
}

// Below a mount every name is a plain file or folder: a link placed in a download folder (by
// another user, or swapped in between two runs) is refused where the layer meets it, and what it
// points to stays as it was.
TEST_F(FileLayer, LinksBelowAMountAreNeverFollowed)
{
    std::string outside = tree.top + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    const std::string kept = "outside bytes";
    ASSERT_TRUE(write_linux_file(outside + "/victim", kept));
    ASSERT_EQ(mkdir((tree.card + "/dl").c_str(), 0755), 0);
    ASSERT_TRUE(write_linux_file(tree.card + "/dl/plain.kx", "x"));
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (tree.card + "/dl/movie.kx").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (tree.card + "/dl/movie.kx.cfg.tmp").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/new").c_str(), (tree.card + "/dl/dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree.card + "/dl/title").c_str()), 0);

    struct Case {
        const char* what;
        int32_t (*call)();
    };
    const Case cases[] = {
        {"open a link", [] { VzFile f = VZ_INVALID_FILE; return vz_open_file("\\Storage Card\\dl\\movie.kx", 0, &f); }},
        {"open a dangling link", [] { VzFile f = VZ_INVALID_FILE; return vz_open_file("\\Storage Card\\dl\\dangling", 0, &f); }},
        {"open in a linked folder", [] { VzFile f = VZ_INVALID_FILE; return vz_open_file("\\Storage Card\\dl\\title\\victim", 0, &f); }},
        {"replace through a linked temporary", [] { return vz_replace_file("\\Storage Card\\dl\\movie.kx.cfg", "state", 5); }},
        {"replace in a linked folder", [] { return vz_replace_file("\\Storage Card\\dl\\title\\victim", "state", 5); }},
        {"make a folder in its place", [] { return vz_mkdir("\\Storage Card\\dl\\title"); }},
        {"make a folder in it", [] { return vz_mkdir("\\Storage Card\\dl\\title\\sub\\deeper"); }},
        {"rename into it", [] { return vz_rename_file("\\Storage Card\\dl\\plain.kx", "\\Storage Card\\dl\\title\\plain"); }},
        {"copy from a link", [] { return vz_copy_file("\\Storage Card\\dl\\movie.kx", "\\Storage Card\\dl\\copy"); }},
        {"delete in it", [] { return vz_delete_file("\\Storage Card\\dl\\title\\victim"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), VZ_FILE_IS_LINK);
        EXPECT_EQ(read_linux_file(outside + "/victim"), kept);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(outside))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"victim"});
    }
    EXPECT_FALSE(linux_exists(tree.card + "/dl/copy"));
    EXPECT_TRUE(linux_exists(tree.card + "/dl/plain.kx"));

    // The mount's own folder is the user's choice and may be a link; below it all is plain.
    ASSERT_EQ(symlink(outside.c_str(), (tree.top + "/card-link").c_str()), 0);
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", (tree.top + "/card-link").c_str());
    put("\\Storage Card\\fine.kx", "ok");
    EXPECT_EQ(vz_replace_file("\\Storage Card\\fine.kx.cfg", "state", 5), 0);
    EXPECT_EQ(read_linux_file(outside + "/fine.kx"), "ok");
    EXPECT_EQ(read_linux_file(outside + "/fine.kx.cfg"), "state");
}

TEST_F(FileLayer, TreeDeleteRefusesMountFolders)
{
    put("settings.cfg", "s");
    const char* refused[] = {"\\", "\\Storage Card", "\\Program Files\\korvane", "\\Program Files\\korvane\\.\\"};
    for (const char* p : refused)
        EXPECT_EQ(vz_delete_dir_tree(p), VZ_WIN_ACCESS_DENIED) << p;
    EXPECT_TRUE(linux_exists(tree.program + "/settings.cfg"));
    EXPECT_TRUE(linux_exists(tree.card));
}

TEST_F(FileLayer, FileInfoNeverCreatesTheFile)
{
    uint64_t size = 99;
    uint32_t time = 99;
    EXPECT_EQ(vz_get_file_info("absent.kx", &size, &time), VZ_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(linux_exists(tree.program + "/absent.kx"));
    EXPECT_EQ(vz_get_file_info("\\nofolder\\absent.kx", &size, &time), VZ_WIN_PATH_NOT_FOUND);

    put("\\Storage Card\\done.mp3", std::string(1234, 'm'));
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree.card + "/done.mp3").c_str(), times, 0), 0);
    ASSERT_EQ(vz_get_file_info("\\Storage Card\\done.mp3", &size, &time), 0);
    EXPECT_EQ(size, 1234u);
    EXPECT_EQ(time, 1700000000u);
    EXPECT_EQ(vz_get_file_info("\\Storage Card\\done.mp3", nullptr, nullptr), 0);
    EXPECT_EQ(vz_get_file_info("\\Storage Card", &size, &time), VZ_WIN_ACCESS_DENIED);
}

TEST_F(FileLayer, FreeSpaceFromTheFileSystemAndFromOverrides)
{
    // Oracle: statvfs of the same folder, asked right before and after (the figure may move).
    struct statvfs before{};
    ASSERT_EQ(statvfs(tree.card.c_str(), &before), 0);
    uint32_t kb = 0;
    ASSERT_EQ(vz_query_free_disk("\\Storage Card\\KXDownload.kx", &kb), 0);
    struct statvfs after{};
    ASSERT_EQ(statvfs(tree.card.c_str(), &after), 0);
    auto to_kb = [](const struct statvfs& v) {
        unsigned __int128 k = static_cast<unsigned __int128>(v.f_bavail) * v.f_frsize / 1024;
        return k > UINT32_MAX ? uint64_t{UINT32_MAX} : static_cast<uint64_t>(k);
    };
    uint64_t lo = std::min(to_kb(before), to_kb(after));
    uint64_t hi = std::max(to_kb(before), to_kb(after));
    EXPECT_GE(kb, lo > 1024 ? lo - 1024 : 0);
    EXPECT_LE(kb, hi + 1024);

    sim_free_space_set("\\Storage Card", 5ull << 30);
    sim_free_space_set("\\", 6ull << 40);  // 6 TiB: above what 32 bits of kilobytes hold
    ASSERT_EQ(vz_query_free_disk("\\Storage Card\\KXDownload\\a.kx", &kb), 0);
    EXPECT_EQ(kb, 5242880u);
    ASSERT_EQ(vz_query_free_disk("\\Storage Card", &kb), 0);  // no folder part: the card itself
    EXPECT_EQ(kb, 5242880u);
    ASSERT_EQ(vz_query_free_disk("\\", &kb), 0);
    EXPECT_EQ(kb, 0xFFFFFFFFu);
    ASSERT_EQ(vz_query_free_disk("\\big\\file", &kb), 0);
    EXPECT_EQ(kb, 0xFFFFFFFFu);
    sim_free_space_set("\\Program Files\\korvane", 2048);
    ASSERT_EQ(vz_query_free_disk("some\\relative.kx", &kb), 0);  // measures the program folder
    EXPECT_EQ(kb, 2u);
    sim_free_space_reset();
    EXPECT_EQ(vz_query_free_disk("\\nofolder\\x", &kb), VZ_WIN_PATH_NOT_FOUND);
    EXPECT_EQ(kb, 0u);
}

TEST_F(FileLayer, EnlargeGrowsInOneMegabyteStepsAndReservesSpace)
{
    VzFile f = VZ_INVALID_FILE;
    ASSERT_EQ(vz_open_file("\\Storage Card\\big.kx", 0, &f), 0);
    const uint64_t target = 2621440;  // 2.5 MB
    uint64_t current = 0;
    const uint64_t steps[] = {1048576, 2097152, 2621440};
    for (uint64_t want : steps) {
        ASSERT_EQ(vz_enlarge_file(f, target, &current), 0);
        EXPECT_EQ(current, want);
        uint64_t size = 0;
        ASSERT_EQ(vz_get_file_size(f, &size), 0);
        EXPECT_EQ(size, want);
    }
    // The blocks are allocated, not a sparse hole.
    struct stat st{};
    ASSERT_EQ(fstat(f, &st), 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, target);
    // At the target nothing changes; data already written is never touched.
    size_t n = 0;
    ASSERT_EQ(vz_pwrite_file(f, "Z", 1, 1000, &n), 0);
    ASSERT_EQ(vz_enlarge_file(f, target, &current), 0);
    ASSERT_EQ(vz_enlarge_file(f, 1001, &current), 0);
    EXPECT_EQ(current, target);
    char c = 0;
    ASSERT_EQ(vz_pread_file(f, &c, 1, 1000, &n), 0);
    EXPECT_EQ(c, 'Z');
    vz_close_file(f);
}

TEST_F(FileLayer, BufferedWriter)
{
    struct Step {
        std::string data;
        size_t fill_after;
        std::string file_after;
    };
    // Capacity 8. Data that fits is kept; data that does not fit writes the buffer out first;
    // data larger than the whole buffer then goes straight to the file.
    const Step steps[] = {
        {"abc", 3, ""},
        {"defgh", 8, ""},
        {"i", 1, "abcdefgh"},
        {"0123456789", 0, "abcdefghi0123456789"},
        {"jklmnopq", 8, "abcdefghi0123456789"},
        {"", 8, "abcdefghi0123456789"},
        {"r", 1, "abcdefghi0123456789jklmnopq"},
    };
    VzFile f = VZ_INVALID_FILE;
    ASSERT_EQ(vz_open_file("buffered.cfg", 0, &f), 0);
    char buffer[8];
    size_t fill = 0;
    for (const auto& s : steps) {
        ASSERT_EQ(vz_write_file_buffered(f, buffer, sizeof buffer, &fill, s.data.data(), s.data.size()), 0);
        EXPECT_EQ(fill, s.fill_after) << s.data;
        EXPECT_EQ(read_linux_file(tree.program + "/buffered.cfg"), s.file_after) << s.data;
    }
    size_t n = 0;
    ASSERT_EQ(vz_write_file(f, buffer, fill, &n), 0);
    EXPECT_EQ(read_linux_file(tree.program + "/buffered.cfg"), "abcdefghi0123456789jklmnopqr");
    EXPECT_EQ(vz_write_file_buffered(f, buffer, sizeof buffer, &n, "x", 1), 0);
    size_t bad_fill = 9;
    EXPECT_EQ(vz_write_file_buffered(f, buffer, sizeof buffer, &bad_fill, "x", 1), INVALID_ARGUMENT);
    vz_close_file(f);
}

TEST_F(FileLayer, LongChineseNames)
{
    std::string name;
    std::string name_utf8;
    for (int i = 0; i < 85; ++i) {
        name += "\xd6\xd0";  // 中 in GBK
        name_utf8 += "\xe4\xb8\xad";
    }
    std::string path = "\\Storage Card\\" + name;
    put(path.c_str(), "long");
    EXPECT_EQ(read_linux_file(tree.card + "/" + name_utf8), "long");
    EXPECT_EQ(vz_check_file_exist(path.c_str()), 1);
    // One character more is still a phone path but too long a Linux name: refused, and no
    // shortened name appears.
    std::string longer = path + "\xd6\xd0";
    VzFile f = VZ_INVALID_FILE;
    EXPECT_EQ(vz_open_file(longer.c_str(), 0, &f), VZ_WIN_FILENAME_EXCED_RANGE);
    EXPECT_EQ(vz_mkdir(longer.c_str()), VZ_WIN_FILENAME_EXCED_RANGE);
    EXPECT_EQ(vz_rename_file(path.c_str(), longer.c_str()), VZ_WIN_FILENAME_EXCED_RANGE);
    EXPECT_EQ(vz_check_file_exist(longer.c_str()), 0);
    // Only the one file is in the card's folder.
    EXPECT_EQ(vz_delete_file(path.c_str()), 0);
    EXPECT_EQ(rmdir(tree.card.c_str()), 0);
    mkdir(tree.card.c_str(), 0755);
}

TEST_F(FileLayer, GbkNamesWithBackslashTrailBytes)
{
    // 乗 (81 5C) at the end of a folder name and 亅 (81 7C) in a file name.
    ASSERT_EQ(vz_mkdir("\\Storage Card\\\x81\x5c"), 0);
    put("\\Storage Card\\\x81\x5c\\\x81\x7c.txt", "j");
    EXPECT_EQ(read_linux_file(tree.card + "/\xe4\xb9\x97/\xe4\xba\x85.txt"), "j");
}

}  // namespace
