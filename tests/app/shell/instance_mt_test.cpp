// One instance per user: the private folder, the hand-over text of a command line, a second start
// handing over to the first (and a sender written with Python's socket module, an independent
// client of the frame format), frames and peers the first refuses, and a start while the first
// shuts down, which takes over instead of losing its links; idle connections delay no second
// start.
#include "app/shell/app_start.h"
#include "app/app_status.h"
#include "app/shell/handover.h"
#include "app/shell/instance.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/child_process.h"
#include "tests/base/support/run_command.h"

#include "toolkit/host/null_host.h"

#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A private runtime folder in the device tree, as $XDG_RUNTIME_DIR.
struct Runtime {
    DeviceTree tree;
    std::string dir;
    std::string saved;
    Runtime()
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        saved = old ? old : "";
        dir = tree.top + "/run";
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    ~Runtime()
    {
        if (saved.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
    std::string socket() const { return dir + "/korvane/KORVANE_EMBED_WINDOW.sock"; }
};

std::vector<uint8_t> utf16(const std::string& utf8)
{
    std::string bytes = run_command("printf %s '" + utf8 + "' | iconv -f UTF-8 -t UTF-16LE");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string utf8_of(const std::vector<uint8_t>& utf16le)
{
    std::string path = "/tmp/kv-utf16-" + std::to_string(getpid());
    (void)write_linux_file(path, std::string(utf16le.begin(), utf16le.end()));
    std::string text = run_command("iconv -f UTF-16LE -t UTF-8 " + path);
    unlink(path.c_str());
    return text;
}

// The running instance: the platform, a null host with the application's receiver, listening.
class Instance : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        bool first = false;
        ASSERT_EQ(app_instance_claim({}, &first), 0);
        ASSERT_TRUE(first);
        host_ = null_host_create(Size{240, 320});
        ASSERT_EQ(app_ui_start(null_host_port(host_)), 0);
        ASSERT_EQ(app_instance_listen(app_receiver()), 0);
    }
    void TearDown() override
    {
        app_instance_stop_listening();
        app_ui_stop();
        null_host_free(host_);
        app_drop_forwarded_text();
        app_platform_stop();
        app_instance_release();
    }
    // Runs work on another thread while this (the UI) thread pumps; the work's result.
    template <typename Work>
    int32_t while_pumping(Work work)
    {
        std::atomic<bool> done{false};
        int32_t result = 0;
        std::thread other([&] {
            result = work();
            done.store(true);
        });
        while (!done.load()) {
            (void)null_host_pump(host_);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        other.join();
        (void)null_host_pump(host_);
        return result;
    }
    // A frame sent by Python's socket module: kind, length field and data bytes; prints the
    // answer byte, or "none" when the connection closed without one.
    std::string python_send(uint32_t kind, uint32_t length, const std::string& data_hex)
    {
        std::string script =
            "import socket, struct, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.connect(sys.argv[1])\n"
            "s.sendall(struct.pack('<III', int(sys.argv[2]), 0, int(sys.argv[3])) + "
            "bytes.fromhex(sys.argv[4]))\n"
            "s.settimeout(10)\n"
            "a = s.recv(1)\n"
            "print(a[0] if a else 'none')\n";
        std::string path = runtime_.tree.top + "/send.py";
        (void)write_linux_file(path, script);
        std::string out;
        (void)while_pumping([&] {
            out = run_command(python3() + " " + path + " " + runtime_.socket() + " " +
                              std::to_string(kind) + " " + std::to_string(length) + " '" +
                              data_hex + "' 2>&1");
            return 0;
        });
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    Runtime runtime_;
    NullHost* host_ = nullptr;
};

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

TEST(InstanceFolder, APrivateFolderOfTheUsersOwn)
{
    Runtime runtime;
    std::string folder;
    ASSERT_EQ(app_instance_folder(&folder), 0);
    EXPECT_EQ(folder, runtime.dir + "/korvane");
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Access for others is taken away again.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(app_instance_folder(&folder), 0);
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in its place is never followed; nor is a runtime folder others may enter used.
    std::string fallback = "/tmp/korvane-" + std::to_string(getuid());
    bool fallback_existed = access(fallback.c_str(), F_OK) == 0;
    ASSERT_EQ(rmdir((runtime.dir + "/korvane").c_str()), 0);
    ASSERT_EQ(symlink(runtime.tree.root.c_str(), (runtime.dir + "/korvane").c_str()), 0);
    ASSERT_EQ(app_instance_folder(&folder), 0);
    EXPECT_EQ(folder, fallback);
    unlink((runtime.dir + "/korvane").c_str());
    ASSERT_EQ(chmod(runtime.dir.c_str(), 0755), 0);
    ASSERT_EQ(app_instance_folder(&folder), 0);
    EXPECT_EQ(folder, fallback);
    if (!fallback_existed)
        rmdir(fallback.c_str());
}

TEST(InstanceFolder, AFolderAnotherUserMadeIsNeverTheLocksFolder)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    DeviceTree tree;
    const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* old_tmp = std::getenv("TMPDIR");
    std::string saved_runtime = old_runtime ? old_runtime : "";
    std::string saved_tmp = old_tmp ? old_tmp : "";
    unsetenv("XDG_RUNTIME_DIR");
    std::string tmp = tree.top + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
    setenv("TMPDIR", tmp.c_str(), 1);
    auto restore_environment = [&] {
        if (saved_runtime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        if (saved_tmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved_tmp.c_str(), 1);
    };
    // Another local user was first to make the folder in the shared place, private to itself.
    std::string taken = tmp + "/korvane-" + std::to_string(getuid());
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    if (chown(taken.c_str(), 65534, 65534) != 0) {
        // Root of a user namespace that maps no other user (unshare -r, some CI containers) may
        // not give a file away: EINVAL for an unmapped id, EPERM without the capability.
        int err = errno;
        restore_environment();
        if (err == EINVAL || err == EPERM)
            GTEST_SKIP() << "root here cannot give a folder to another user (" << std::strerror(err)
                         << "; a user namespace mapping root only)";
        FAIL() << "chown: " << std::strerror(err);
    }
    std::string folder;
    EXPECT_EQ(app_instance_folder(&folder), 0);
    EXPECT_EQ(folder, tree.program + "/run");
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The lock is taken there: the program runs as the one instance, not alone without a lock.
    bool first = false;
    EXPECT_EQ(app_instance_claim({}, &first, 1000), 0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(access((folder + "/KORVANE_EMBED_WINDOW.lock").c_str(), F_OK) == 0);
    app_instance_release();
    // Once the folder is the user's own it is used again, made private first.
    ASSERT_EQ(chown(taken.c_str(), getuid(), getgid()), 0);
    ASSERT_EQ(chmod(taken.c_str(), 0777), 0);
    EXPECT_EQ(app_instance_folder(&folder), 0);
    EXPECT_EQ(folder, taken);
    ASSERT_EQ(lstat(taken.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    restore_environment();
}

TEST(InstanceLinks, ACommandLineBecomesRecordsOrIsRefused)
{
    DeviceTree tree;
    std::string torrent = tree.top + "/a file.torrent";
    ASSERT_TRUE(write_linux_file(torrent, "d4:infod4:name1:aee"));
    struct Case {
        const char* name;
        std::vector<std::string> links;
        int32_t rc;
        std::string text;  // UTF-8 of the records
    } const cases[] = {
        {"web and ed2k links stay as they are",
         {"http://127.0.0.1/a.zip", "ED2K://|file|b|1|0123456789ABCDEF0123456789ABCDEF|/"},
         0,
         "http://127.0.0.1/a.zip\r\n\t\t\tED2K://|file|b|1|0123456789ABCDEF0123456789ABCDEF|/"
         "\r\n\t\t\t"},
        {"a portal link stays as it is",
         {"KORVANE://aHR0cDovLzEyNy4wLjAuMS9hLnppcA=="},
         0,
         "KORVANE://aHR0cDovLzEyNy4wLjAuMS9hLnppcA==\r\n\t\t\t"},
        {"a path becomes absolute", {tree.top + "/./a file.torrent"}, 0, torrent + "\r\n\t\t\t"},
        {"a file URL becomes its path",
         {"file://" + tree.top + "/a%20file.torrent"},
         0,
         torrent + "\r\n\t\t\t"},
        {"a file URL of another host", {"file://elsewhere/x.torrent"}, APP_TEXT_INVALID, ""},
        {"a missing file", {tree.top + "/none.torrent"}, APP_TEXT_INVALID, ""},
        {"a folder", {tree.top}, APP_TEXT_INVALID, ""},
        {"another scheme", {"javascript:alert(1)"}, APP_TEXT_INVALID, ""},
        {"a line end would start a header", {"http://h/x\r\nCookie: stolen"}, APP_TEXT_INVALID, ""},
        {"a TAB would close the record", {"http://h/x\t\t\thttp://evil/"}, APP_TEXT_INVALID, ""},
        {"a character UTF-16 carries only as a pair",
         {"http://h/\xF0\x9F\x98\x80"},
         APP_TEXT_INVALID,
         ""},
        {"Chinese", {"http://h/下载.zip"}, 0, "http://h/下载.zip\r\n\t\t\t"},
        {"too long for a frame", {"http://h/" + std::string(40000, 'a')}, APP_FRAME_INVALID, ""},
        {"nothing", {}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> text;
        std::string refused;
        EXPECT_EQ(app_links_text(c.links, &text, &refused), c.rc) << c.name;
        if (c.rc == 0)
            EXPECT_EQ(utf8_of(text), c.text) << c.name;
        else
            EXPECT_FALSE(refused.empty()) << c.name;
    }
}

TEST_F(Instance, ASecondStartHandsItsLinksOverAndTheFirstTakesThem)
{
    std::vector<uint8_t> text;
    std::string refused;
    ASSERT_EQ(app_links_text({"http://127.0.0.1/1.zip", "http://127.0.0.1/2.zip"}, &text, &refused),
              0);
    bool first = true;
    EXPECT_EQ(while_pumping([&] { return app_instance_claim(text, &first, 5000); }), 0);
    EXPECT_FALSE(first);
    // The interface is not built yet (the splash shows): the text waits, both records in it.
    ASSERT_TRUE(app_forwarded_text_pending());
    DownloadRequest* chain = app_take_forwarded_requests();
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->next, nullptr);
    EXPECT_STREQ(chain->url, "http://127.0.0.1/2.zip");
    EXPECT_STREQ(chain->next->url, "http://127.0.0.1/1.zip");
    app_request_free_chain(chain);
    // Without links: activation only.
    EXPECT_EQ(while_pumping([&] { return app_instance_claim({}, &first, 5000); }), 0);
    EXPECT_FALSE(first);
    EXPECT_FALSE(app_forwarded_text_pending());
}

TEST_F(Instance, FramesAreReadWithinTheirBoundsOnly)
{
    std::string record = hex(utf16("http://127.0.0.1/p.zip\r\n\t\t\t"));
    struct Case {
        const char* name;
        uint32_t kind, length;
        std::string data;
        const char* answer;
        bool pending;
    } const cases[] = {
        {"a good frame from another client", APP_FRAME_COPY_DATA, uint32_t(record.size() / 2),
         record, "1", true},
        {"odd length", APP_FRAME_COPY_DATA, 5, "6800740074", "2", false},
        {"no close in the text", APP_FRAME_COPY_DATA, 4, "68007400", "1", true},
        {"a length past the bound", APP_FRAME_COPY_DATA, APP_FRAME_MAX_DATA + 2, "", "none", false},
        {"cut short", APP_FRAME_COPY_DATA, 100, "6800", "none", false},
        {"an unknown kind", 7, 0, "", "none", false},
        {"activation", APP_FRAME_ACTIVATE, 0, "", "1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(python_send(c.kind, c.length, c.data), c.answer) << c.name;
        EXPECT_EQ(app_forwarded_text_pending(), c.pending) << c.name;
        app_drop_forwarded_text();
    }
}

TEST_F(Instance, AnotherUsersConnectionIsClosedUnread)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Let the other user reach the socket (the folder is private otherwise).
    ASSERT_EQ(chmod(runtime_.tree.top.c_str(), 0711), 0);
    ASSERT_EQ(chmod((runtime_.dir).c_str(), 0711), 0);
    ASSERT_EQ(chmod((runtime_.dir + "/korvane").c_str(), 0711), 0);
    ASSERT_EQ(chmod(runtime_.socket().c_str(), 0666), 0);
    std::string folder = runtime_.dir + "/korvane";
    int32_t status = while_pumping([&] {
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
            _exit(app_instance_send(folder, APP_FRAME_ACTIVATE, {}, 3000) == APP_PEER_REFUSED ? 0
                                                                                             : 1);
        }
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 100;
    });
    // Root of a user namespace that maps no other user (unshare -r) cannot become one.
    if (status == 99)
        GTEST_SKIP() << "root here cannot become another user (a user namespace mapping root only)";
    EXPECT_EQ(status, 0);
}

// The first instance is shutting down: it took a frame but its loop ends before the UI thread
// handles it. The second start gets no answer, waits for the lock and then runs as the first
// instance itself, its links waiting for its own interface.
TEST_F(Instance, AStartDuringTheShutDownTakesOverWithItsLinks)
{
    std::vector<uint8_t> text = utf16("http://127.0.0.1/late.zip\r\n\t\t\t");
    bool first = false;
    int32_t rc = -1;
    std::thread second([&] { rc = app_instance_claim(text, &first, 20000); });
    // The frame reaches the UI thread's queue...
    while (null_host_queued(host_) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // ...and the shut-down begins: no more listening, the queue finished unhandled, the lock
    // released at the end.
    app_instance_stop_listening();
    null_host_close(host_);
    app_instance_release();
    second.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(first);
    // The old instance never handled the links; the new one holds the lock (released by
    // TearDown) and keeps them for its own interface (the program stores them at its start).
    EXPECT_FALSE(app_forwarded_text_pending());
    int fd = open((runtime_.dir + "/korvane/KORVANE_EMBED_WINDOW.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

// Idle connections of the user's own (a stuck or hostile local program) hold up no second start:
// they are read side by side, each until its own deadline.
TEST_F(Instance, IdleConnectionsHoldUpNoSecondStart)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = runtime_.socket();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    }
    // One idle connection has sent half a header, another a header and part of its data.
    ASSERT_EQ(send(idle[0], "\x02\x00", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(send(idle[1], "\x02\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00h\x00", 14, MSG_NOSIGNAL), 14);
    std::vector<uint8_t> text = utf16("http://127.0.0.1/busy.zip\r\n\t\t\t");
    bool first = true;
    auto started = std::chrono::steady_clock::now();
    int32_t rc = while_pumping([&] { return app_instance_claim(text, &first, 10000); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("second start with 100 idle connections: %.3f s\n", seconds);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(first);
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(app_forwarded_text_pending());
    // The idle connections are closed once their time is up (the listener reads on meanwhile).
    for (int fd : idle) {
        char byte = 0;
        pollfd in{fd, POLLIN, 0};
        EXPECT_EQ(poll(&in, 1, 10000), 1);
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }
}

// The program folder held by another process that noted no socket for hand-overs (a manager
// of its own, started by another program): a start waits for it as long as it may and says so;
// once the holder lets go, the start becomes the first instance, holding the folder.
TEST(InstanceFolder, AProgramFolderHeldByAProgramThatTakesNoLinksIsSaidSo)
{
    Runtime runtime;
    const std::string lock = runtime.tree.program + "/qvm.lock";
    // Python's fcntl.flock takes the lock the program takes (an exclusive flock on the file), in
    // one process that lets go of it when it is killed.
    pid_t holder = spawn_program({python3(), "-c",
                                  "import fcntl, sys, time\n"
                                  "f = open(sys.argv[1], 'a')\n"
                                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                  "time.sleep(60)\n",
                                  lock});
    auto held = [&] { return run_command("flock -n '" + lock + "' true || echo held") == "held\n"; };
    for (int i = 0; i < 500 && !held(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held());
    bool first = true;
    EXPECT_EQ(app_instance_claim({}, &first, 300), APP_FOLDER_IN_USE);
    EXPECT_TRUE(first) << "nothing was handed over";
    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    first = false;
    EXPECT_EQ(app_instance_claim({}, &first, 300), 0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(held()) << "now this process holds the folder";
    app_instance_release();
    EXPECT_FALSE(held());
}
