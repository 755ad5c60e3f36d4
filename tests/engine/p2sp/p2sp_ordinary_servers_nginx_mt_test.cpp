// Downloads through the engine's public calls from ordinary servers on loopback whose answers
// other downloaders take in their stride: bodies without a declared length (nginx's chunked
// answers, Python's HTTP/1.0 CGI answers and openssl s_server's HTTPS answers, each ended by the
// connection's close or the last chunk) of several megabytes, an answer whose header is 6 KB, a
// redirect to a URL of 900 bytes, and a server paced at 2 KB/s per connection. Every file
// arrives byte-identical with one pipe and with four. Beyond the bounds (a header over 16 KiB, a
// redirect over 2 KiB) the download fails with its cause.
#include "engine/engine_api.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/http/http_status.h"
#include "base/settings/settings.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Well past the size below which the bodies without a length used to complete.
constexpr size_t kSize = 3 * 1024 * 1024 + 4321;

// `openssl s_server -WWW` on 127.0.0.1 serving the files of a folder over TLS: an HTTP/1.0 answer
// without a length, ended by the close of the connection.
class OpensslWww {
public:
    ~OpensslWww() { stop(); }
    bool start(const std::string& root, const TestCertificate& cert)
    {
        port_ = free_loopback_port();
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(root.c_str()) != 0)
                _exit(127);
            std::string accept = "127.0.0.1:" + std::to_string(port_);
            execlp("openssl", "openssl", "s_server", "-WWW", "-quiet", "-accept", accept.c_str(), "-cert",
                   cert.cert.c_str(), "-key", cert.key.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        for (int i = 0; i < 100; ++i) {  // 5 s at most
            if (accepts())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    bool accepts() const
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    int pid_ = -1;
    uint16_t port_ = 0;
};

enum class Source { chunked, close_delimited, tls_close_delimited, long_header, long_redirect };

struct Case {
    const char* label;
    Source source;
    int32_t pipes;
};

class OrdinaryServers : public EngineCaseTest<Case> {
protected:
    void TearDown() override
    {
        EngineCaseTest<Case>::TearDown();
        settings_preset_clear();
        sim_folders_reset();
        sim_resolver_reset();
    }
    // The engine started again with a setting (a preset is read at the start), n pipes a task.
    void restart_with(const char* key, int32_t value, int32_t n)
    {
        ASSERT_EQ(env.stop(), 0);
        ASSERT_EQ(settings_preset_int(key, value), 0);
        ASSERT_EQ(env.start(), 0);
        set_pipes(n);
    }
    void set_pipes(int32_t n)
    {
        ASSERT_TRUE(env.on_engine([n] {
            connect_manager_set_all_pipe_limits(n);
            connect_manager_set_pipes_per_server(n);
        }));
    }
    // Creates and starts a task for url saved as file.bin and waits (in real time: the servers
    // here are other processes that start helpers or pace themselves) for its end, at most
    // bound_s; its last snapshot.
    EngineTaskInfo run_task(const std::string& url, int bound_s, uint32_t* id, int64_t* took_s)
    {
        uint32_t folder_length = static_cast<uint32_t>(std::strlen(ENGINE_ENV_FOLDER));
        EXPECT_EQ(qv_create_url_task(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0,
                                     ENGINE_ENV_FOLDER, folder_length, "file.bin", 8, id),
                  0);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(qv_start_task(*id), 0);
        EngineTaskInfo info = wait_task_end(*id, bound_s);
        *took_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        return info;
    }
    TempDir dir;
};

TEST_P(OrdinaryServers, FileArrivesWhole)
{
    const Case& c = GetParam();
    std::string content = pattern_bytes(kSize, 7);
    // nginx's SSI filter would act on a command in the content.
    ASSERT_EQ(content.find("<!--#"), std::string::npos);
    set_pipes(c.pipes);

    NginxServer nginx;
    PythonServer python;
    OpensslWww openssl;
    std::string url;
    if (c.source == Source::close_delimited) {
        // A CGI answer of Python's http.server: HTTP/1.0, no Content-Length, the close ends it.
        // The script runs as nobody when the tests run as root.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_TRUE(write_file(dir.file("www/file.bin"), content));
        ASSERT_TRUE(write_file(dir.file("www/cgi-bin/file.py"),
                               "#!/usr/bin/python3\nimport sys\nout = sys.stdout.buffer\n"
                               "out.write(b'Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
                               "out.write(open('" + dir.file("www/file.bin") + "', 'rb').read())\n"));
        ASSERT_EQ(chmod(dir.file("www/cgi-bin/file.py").c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.file("www/file.bin").c_str(), 0644), 0);
        ASSERT_TRUE(python.start(dir.file("www")));
        url = "http://127.0.0.1:" + std::to_string(python.port()) + "/cgi-bin/file.py";
    } else if (c.source == Source::tls_close_delimited) {
        TestCa ca(dir.path());
        ASSERT_TRUE(ca.ok());
        TestCertificate cert = ca.issue("files", {"files.test"});
        ASSERT_FALSE(cert.cert.empty());
        ASSERT_TRUE(write_file(dir.file("www/file.bin"), content));
        ASSERT_TRUE(openssl.start(dir.file("www"), cert));
        sim_program_folder_set(dir.path().c_str());
        ASSERT_EQ(env.stop(), 0);
        ASSERT_EQ(settings_preset_string("socket_proxy.tls_ca_file", "ca.pem"), 0);
        sim_resolver_set("files.test", loopback_ip(1));
        ASSERT_EQ(env.start(), 0);
        set_pipes(c.pipes);
        url = "https://files.test:" + std::to_string(openssl.port()) + "/file.bin";
    } else {
        ASSERT_TRUE(nginx.put("file.bin", content));
        NginxOptions options;
        options.extra_server_config =
            // SSI takes the length away: the answer is chunked (and without ranges).
            "location /chunked/ { alias " + nginx.root() + "/; ssi on; ssi_types *; }\n"
            // 6 KB of header lines (nginx takes at most 4 KB in one parameter).
            "location = /long-header/file.bin { alias " + nginx.root() + "/file.bin; add_header X-Policy \"" +
            std::string(3000, 'p') + "\"; add_header Set-Cookie \"id=" + std::string(3000, 'c') + "\"; }\n"
            "location = /moved { return 302 /file.bin?token=" + std::string(885, 't') + "; }\n";
        ASSERT_TRUE(nginx.start(options)) << nginx.error();
        std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port());
        url = base + (c.source == Source::chunked       ? "/chunked/file.bin"
                      : c.source == Source::long_header ? "/long-header/file.bin"
                                                        : "/moved");
    }
    uint32_t id = 0;
    int64_t took = 0;
    EngineTaskInfo info = run_task(url, 120, &id, &took);
    std::printf("[ %-20s ] %s after %lld s\n", c.label, info.state == TASK_STATE_SUCCEEDED ? "complete" : "not complete",
                static_cast<long long>(took));
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << info.failure_code;
    EXPECT_EQ(info.file_size, kSize);
    EXPECT_TRUE(read_linux_file(env.card_file("file.bin")) == content);
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, OrdinaryServers,
    ::testing::Values(Case{"chunked_1", Source::chunked, 1}, Case{"chunked_4", Source::chunked, 4},
                      Case{"http10_close_1", Source::close_delimited, 1},
                      Case{"http10_close_4", Source::close_delimited, 4},
                      Case{"tls_close_1", Source::tls_close_delimited, 1},
                      Case{"tls_close_4", Source::tls_close_delimited, 4},
                      Case{"long_header_1", Source::long_header, 1}, Case{"long_header_4", Source::long_header, 4},
                      Case{"long_redirect_1", Source::long_redirect, 1},
                      Case{"long_redirect_4", Source::long_redirect, 4}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

struct Beyond {
    const char* label;
    const char* path;
    int32_t cause;
};

using Bounds = EngineCaseTest<Beyond>;

TEST_P(Bounds, AnswersBeyondTheBoundsFailWithTheirCause)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("file.bin", pattern_bytes(100000, 3)));
    NginxOptions options;
    options.extra_server_config =
        "location = /huge-header { alias " + nginx.root() + "/file.bin; add_header X-A \"" + std::string(4000, 'a') +
        "\"; add_header X-B \"" + std::string(4000, 'b') + "\"; add_header X-C \"" + std::string(4000, 'c') +
        "\"; add_header X-D \"" + std::string(4000, 'd') + "\"; add_header X-E \"" + std::string(1000, 'e') +
        "\"; }\n"
        "location = /far { return 302 /file.bin?token=" + std::string(2100, 't') + "; }\n";
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + GetParam().path;
    SteeredRun run = run_url_task_steered(url, "file.bin", 300);
    ASSERT_EQ(run.info.state, TASK_STATE_FAILED);
    EXPECT_EQ(run.info.failure_code & 0xFFFF, GetParam().cause) << std::hex << run.info.failure_code;
    EXPECT_EQ(qv_stop_task(run.id), 0);
    EXPECT_EQ(qv_delete_task(run.id), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, Bounds,
                         ::testing::Values(Beyond{"header_over_16k", "/huge-header", HTTP_ERR_PROTOCOL},
                                           Beyond{"redirect_over_2k", "/far", HTTP_ERR_BAD_REDIRECT}),
                         [](const ::testing::TestParamInfo<Beyond>& info) { return std::string(info.param.label); });

// Four pipes that each meet the redirect: a pipe whose assigned ranges were taken while it
// followed the redirect still owes its current range, and asks for it on the new connection
// (it used to sit connected without a request until the slow-pipe test, 20 s, freed the range);
// one whose current range was taken away too lets it go and asks for work (the scripted HTTP
// pipe test plays both). The test time is set far beyond the run's bound, so a pipe that waits
// for it fails the run. The clock is not moved on while nginx works on an answer (see
// steer_when_settled): moved on then, the first request of a run timed out unanswered.
using Redirected = OrdinaryServers;

TEST_F(Redirected, FourPipesEndWithoutWaitingForTheSlowPipeTest)
{
    restart_with("connect_manager.pipe_speed_test_time", 600000, 4);
    std::string content = pattern_bytes(20 * 1024 * 1024 + 99, 11);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("big.bin", content));
    NginxOptions options;
    options.extra_server_config = "location = /moved { return 302 /big.bin; }\n";
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/moved";
    // The stall came in about half of the runs.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        SteeredRun run = run_url_task_steered(url, "big.bin", 300);
        std::printf("[ redirected, 4 pipes ] %s after %u ms (steered)\n",
                    run.info.state == TASK_STATE_SUCCEEDED ? "complete" : "not complete", run.steered_ms);
        ASSERT_EQ(run.info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << run.info.failure_code;
        EXPECT_TRUE(read_linux_file(env.card_file("big.bin")) == content);
        EXPECT_EQ(qv_stop_task(run.id), 0);
        EXPECT_EQ(qv_delete_task(run.id), 0);
        ASSERT_EQ(unlink(env.card_file("big.bin").c_str()), 0);
    }
}

// A steady slow server: 2 KB/s on each connection. Its bytes arrive all along, so the download is
// never given up as silent, however long the pipe takes to fill a unit (the time without a new
// byte is cut to 8 s here, so that the file takes several times that). Real time: nginx paces
// itself with timers, which the steered clock would jump.
using SlowServer = OrdinaryServers;

TEST_F(SlowServer, BytesThatKeepComingAreNeverSilence)
{
    restart_with("connect_manager.no_data_timeout", 8, 4);
    std::string content = pattern_bytes(48 * 1024 + 100, 9);
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("slow/file.bin", content));
    NginxOptions options;
    options.slow_rate = 2048;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/file.bin";
    uint32_t id = 0;
    int64_t took = 0;
    EngineTaskInfo info = run_task(url, 120, &id, &took);
    std::printf("[ slow 2 KB/s          ] %s after %lld s\n", info.state == TASK_STATE_SUCCEEDED ? "complete" : "not complete",
                static_cast<long long>(took));
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << info.failure_code;
    EXPECT_TRUE(read_linux_file(env.card_file("file.bin")) == content);
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
}

}  // namespace
