// The headless driver walked through every command a user has against loopback servers: nginx
// serves a file, a page, an ed2k link's web source (the link made by rhash with its part hashes)
// and mirrors of a mktorrent seed's files, which the fake hubs name. The output is checked line
// by line, and the files are checked on the disk (sha256sum; the modes the user's umask gives).
// Downloads go to the user's download folder when none is set: HOME is a scratch folder here, so
// that the user's own is never touched.
#include "base/trace/status_name.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/manager/support/manager_env.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_mirrors.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<TreeFile> kFiles = {{"a.bin", 300001}, {"b.bin", 500000}, {"s/c.bin", 200003}};

// The lines the driver printed, by the command that printed them (the first line of each), with
// the lines of a list after it.
struct Printed {
    std::map<std::string, std::vector<std::string>> by_command;
    std::string all;
    // The answer of a command: what follows " -> " on its line, its list lines after it.
    std::string answer(const std::string& command, size_t nth = 0) const
    {
        auto it = by_command.find(command);
        if (it == by_command.end() || nth >= it->second.size())
            return "(not printed)";
        return it->second[nth];
    }
};

Printed read_printed(const std::string& text)
{
    Printed p;
    p.all = text;
    std::istringstream lines(text);
    std::string* last = nullptr;
    for (std::string line; std::getline(lines, line);) {
        size_t arrow = line.find(" -> ");
        if (line.rfind("  ", 0) == 0 && last != nullptr) {
            *last += "\n" + line;
        } else if (arrow != std::string::npos) {
            auto& answers = p.by_command[line.substr(0, arrow)];
            answers.push_back(line.substr(arrow + 4));
            last = &answers.back();
        }
    }
    return p;
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

TEST(DriverScript, EveryCommandAgainstLoopbackServers)
{
    DeviceTree tree;  // scratch folders only: the driver has its own device
    const std::string folder = tree.top + "/program";
    const std::string home = tree.top + "/home";
    const std::string downloads = home + "/Downloads";
    const std::string src = tree.top + "/src";
    // The simulated connection comes up whatever the machine's interfaces (the host connection
    // stays down with loopback alone).
    ASSERT_TRUE(write_linux_file(folder + "/qvm.cfg", "netconn.connection=simulated\n"));
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);

    // The torrent: its files on mirrors that the hubs name.
    ASSERT_TRUE(SeedMirrors::make_seed_of(src, kFiles, folder + "/pack.torrent"));
    NginxServer nginx;
    FakeHubs hubs;
    SeedMirrors mirrors;
    ASSERT_TRUE(hubs.start()) << hubs.error();
    ASSERT_TRUE(mirrors.put(nginx, src, kFiles));
    const std::string plain = pattern_bytes(300 * 1024 + 17, 3);
    ASSERT_TRUE(nginx.put("file.bin", plain));
    ASSERT_TRUE(nginx.put("page.txt", "hello from nginx\nsecond line\n"));
    const std::string movie = nginx.root() + "/e/movie.bin";
    ASSERT_TRUE(nginx.put("e/movie.bin", ""));
    write_pattern_file(movie, 1200000, 9);
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const std::string host = "http://127.0.0.1:" + std::to_string(nginx.http_port());
    ASSERT_TRUE(mirrors.announce(hubs, nginx));
    const std::string link =
        rhash_link_with(movie, {part_hash_piece(rhash_part_hashes(movie)), "s=" + host + "/e/movie.bin"});
    const std::string seed = "\"\\Program Files\\korvane\\pack.torrent\"";

    const std::vector<std::string> script = {
        "connect -1",
        "wait-network 10",
        "add " + host + "/file.bin",
        "add " + link,
        "torrent-info " + seed,
        "add-torrent " + seed + " 0,2",
        "ed2k-info " + link,
        "link-name " + host + "/dir/file.bin?x=1",
        "add-play " + host + "/page.txt",
        "wait-done 120",
        "list",
        "bt-files 3",
        "task-info 3",
        "seed-path 3",
        "task-url 1",
        "task-url 3",
        "task-url 999",
        "find-task " + host + "/file.bin",
        "add " + host + "/file.bin",
        "tree-add 1 music",
        "tree-add 1 \"my films\"",
        "tree-add 2 rock",
        "tree-rename 3 films",
        "tree-move 3 -1",
        "tree-data 4 3",
        "tree-find 1 3",
        "tree-delete 2",
        "tree-list",
        "http-get " + host + "/page.txt",
        "http-get " + host + "/page.txt \\Program Files\\korvane\\saved page.txt",
        "http-get " + host + "/missing.txt",
        "play-info 0x80000001",
        "bogus 1",
        "start-task",
        "start-task 999",
        "unreadable",
        "restart",
        "list",
        "tree-list",
        "delete-task 1 1",
        "task-ids 3",
    };
    std::vector<std::string> argv = {manager_driver_path()};
    for (const std::string& arg : hubs.preset_args())
        argv.push_back(arg);
    argv.push_back(folder);
    argv.insert(argv.end(), script.begin(), script.end());
    const std::string out = tree.top + "/out.txt";
    pid_t pid = spawn_program(argv, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, out);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Printed p = read_printed(read_linux_file(out));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "two commands were not understood";
    SCOPED_TRACE(p.all);

    EXPECT_EQ(p.answer("init"), "0");
    EXPECT_EQ(p.answer("add " + host + "/file.bin"), "0 1");
    EXPECT_EQ(p.answer("add " + link), "0 2");
    EXPECT_EQ(p.answer("add-torrent " + seed + " 0,2"), "0 3");
    EXPECT_EQ(p.answer("add-play " + host + "/page.txt"), "0 4");
    EXPECT_EQ(p.answer("wait-done 120"), "0");
    Shown shown = show(folder + "/pack.torrent");
    EXPECT_EQ(p.answer("torrent-info " + seed),
              "0 \"pack\" 3 files 1000004 bytes hash " + shown.hash +
                  "\n  0 300001 \"pack/a.bin\"\n  1 500000 \"pack/b.bin\"\n  2 200003 \"pack/s/c.bin\"");
    EXPECT_EQ(p.answer("ed2k-info " + link),
              "0 \"movie.bin\" 1200000 bytes hash " + rhash_ed2k(movie) + " source \"" + host + "/e/movie.bin\"");
    EXPECT_EQ(p.answer("link-name " + host + "/dir/file.bin?x=1"), "0 \"file.bin\"");
    // The play-while-downloading task fails with the engine's refusal; the others arrive.
    EXPECT_EQ(p.answer("list"),
              "0 4 tasks\n"
              "  1 succeeded url 307217/307217 100% 0 B/s \"file.bin\"\n"
              "  2 succeeded ed2k 1200000/1200000 100% 0 B/s \"movie.bin\"\n"
              "  3 succeeded bt 500004/500004 100% 0 B/s \"pack\"\n"
              "  4 failed url 0/0 0% 0 B/s \"\" error 2058 NOT_IMPLEMENT (" + std::string(status_words(2058)) + ")");
    EXPECT_EQ(p.answer("list", 1), p.answer("list")) << "the list after the restart";
    EXPECT_EQ(p.answer("bt-files 3"), "0 2 of 3 files\n  0 state 2 300001/300001\n  2 state 2 200003/200003");
    EXPECT_EQ(p.answer("task-info 3"),
              "0 state 3 name \"pack\" folder \"\\Storage Card\" size 500004 done 500004 kind 1 files 3 failure 0");
    EXPECT_EQ(p.answer("seed-path 3"), "0 \"\\Program Files\\korvane\\pack.torrent\"");
    EXPECT_EQ(p.answer("task-url 1"), "0 \"" + host + "/file.bin\"");
    EXPECT_EQ(p.answer("task-url 3"), "0 none");
    EXPECT_EQ(p.answer("task-url 999"), "102434 INVALID_TASK_ID (unknown task id)");
    EXPECT_EQ(p.answer("find-task " + host + "/file.bin"), "0 1");
    EXPECT_EQ(p.answer("add " + host + "/file.bin", 1),
              "102409 TASK_ALREADY_EXIST (a task with the same URL or content id exists)");

    // The category tree.
    EXPECT_EQ(p.answer("tree-add 1 music"), "0 2");
    EXPECT_EQ(p.answer("tree-add 1 \"my films\""), "0 3");
    EXPECT_EQ(p.answer("tree-add 2 rock"), "0 4");
    EXPECT_EQ(p.answer("tree-find 1 3"), "0 4");
    EXPECT_EQ(p.answer("tree-delete 2"), "103428 CHILD_NOT_EMPTY (a node that still has children is not deleted)");
    const std::string tree_text = "0 3 nodes\n  3 \"films\" data \"\"\n  2 \"music\" data \"\"\n    4 \"rock\" data \"3\"";
    EXPECT_EQ(p.answer("tree-list"), tree_text);
    EXPECT_EQ(p.answer("tree-list", 1), tree_text) << "after the restart";

    // The HTTP service.
    const std::string page = p.answer("http-get " + host + "/page.txt");
    EXPECT_EQ(page.rfind("0 29 bytes status 200 last-modified \"", 0), 0u) << page;
    EXPECT_NE(page.find(" GMT\" length \"29\" first \"hello from nginx\""), std::string::npos) << page;
    const std::string saved = p.answer("http-get " + host + "/page.txt \\Program Files\\korvane\\saved page.txt");
    EXPECT_EQ(saved.rfind("0 29 bytes status 200", 0), 0u) << saved;
    EXPECT_EQ(read_linux_file(folder + "/saved page.txt"), "hello from nginx\nsecond line\n");
    EXPECT_EQ(p.answer("http-get " + host + "/missing.txt"),
              "9244 HTTP_ERR_NOT_FOUND (" + std::string(status_words(9244)) + ") 0 bytes first \"\"");

    // The play list, errors and what the driver did not understand.
    EXPECT_EQ(p.answer("play-info 0x80000001"), "102434 INVALID_TASK_ID (unknown task id)");
    EXPECT_EQ(p.answer("bogus 1").rfind("error: unknown command \"bogus\"; the commands are: ", 0), 0u);
    EXPECT_EQ(p.answer("start-task"), "error: start-task takes ID");
    EXPECT_EQ(p.answer("start-task 999"), "102434 INVALID_TASK_ID (unknown task id)");
    EXPECT_EQ(p.answer("unreadable"), "0 tasks 0 tree 0");
    EXPECT_EQ(p.answer("restart"), "0");
    EXPECT_EQ(p.answer("delete-task 1 1"), "0");
    EXPECT_EQ(p.answer("task-ids 3"), "0 [2,3]");
    EXPECT_EQ(p.answer("uninit"), "0");

    // The files: whole, in the user's download folder, as the user's umask makes files.
    EXPECT_FALSE(linux_exists(downloads + "/file.bin")) << "deleted with its task";
    EXPECT_EQ(file_sha256(downloads + "/movie.bin"), file_sha256(movie));
    EXPECT_EQ(file_sha256(downloads + "/pack/a.bin"), file_sha256(src + "/pack/a.bin"));
    EXPECT_EQ(file_sha256(downloads + "/pack/s/c.bin"), file_sha256(src + "/pack/s/c.bin"));
    EXPECT_FALSE(linux_exists(downloads + "/pack/b.bin"));
    struct stat st{};
    ASSERT_EQ(stat((downloads + "/movie.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());
    ASSERT_EQ(stat((folder + "/qvm.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
