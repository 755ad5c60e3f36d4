// FTP downloads through the engine's public calls (task, dispatcher, connect manager, data
// manager): a 100 MB file from vsftpd and from pyftpdlib, whole on one pipe and shared by several
// (REST), arrives identical to the served one (sha256sum as the oracle); an HTTP origin that
// answers with a 302 to an ftp URL is downloaded through the FTP pipe.
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager_settings.h"
#include "tests/engine/net/support/ftp_bench.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Smaller under the sanitizers, which slow every byte down.
#ifdef KV_SANITIZED
constexpr size_t kBigSize = 16 * 1048576 + 4321;
#else
constexpr size_t kBigSize = 100 * 1000 * 1000 + 4321;
#endif

// Per connection: a whole download takes four seconds, so that the connect manager's passes (one a
// second) open further pipes on the server before it ends, whatever the machine's speed.
constexpr uint32_t kRate = static_cast<uint32_t>(kBigSize / 4);
// pyftpdlib keeps its rate per second by sending a second's worth at once and then pausing, and a
// new connection sends its first two seconds' worth at once: with the small file under the
// sanitizers that was half the file before a second pipe could join, and what was left was too
// short to be split. An eighth of the file per second leaves most of it.
#ifdef KV_SANITIZED
constexpr uint32_t kPyftpdlibRate = static_cast<uint32_t>(kBigSize / 8);
#else
constexpr uint32_t kPyftpdlibRate = kRate;
#endif

const char kPath[] = "\\Storage Card\\";
constexpr uint32_t kPathLen = sizeof kPath - 1;

int32_t create_url(const std::string& url, const std::string& name, uint32_t* id)
{
    return qv_create_url_task(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, kPath, kPathLen,
                              name.c_str(), static_cast<uint32_t>(name.size()), id);
}

struct Transfers;

class FtpDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env.start(), 0);
    }
    void TearDown() override { EXPECT_EQ(env.stop(), 0); }

    // Downloads the URL into the storage card as name with at most `pipes` pipes; the task's end.
    EngineTaskInfo fetch(const std::string& url, const std::string& name, int32_t pipes)
    {
        run_on_engine_thread([pipes] {
            connect_manager_set_all_pipe_limits(pipes);
            connect_manager_set_pipes_per_server(pipes);
        });
        uint32_t id = 0;
        EXPECT_EQ(create_url(url, name, &id), 0);
        EXPECT_EQ(qv_start_task(id), 0);
        EngineTaskInfo info = wait_task_end(id, 240);
        EXPECT_EQ(qv_stop_task(id), 0);
        EXPECT_EQ(qv_delete_task(id), 0);
        return info;
    }

    Transfers fetch_from_vsftpd(const std::string& name, size_t size, uint32_t seed, int32_t pipes);

    EngineEnv env;
};

// What vsftpd's log tells of the transfers in a part of it: RETR, REST and ABOR commands, the
// transfers that did not reach their end, and the bytes every transfer sent (ended or aborted).
struct Transfers {
    size_t retr = 0;
    size_t rest = 0;
    size_t abor = 0;
    size_t failed = 0;
    uint64_t bytes = 0;
};

Transfers transfers_in(const std::string& log)
{
    Transfers t;
    size_t from = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; from = end + 1, end = log.find('\n', from)) {
        std::string line = log.substr(from, end - from);
        if (line.find("\"RETR ") != std::string::npos)
            ++t.retr;
        if (line.find("\"REST ") != std::string::npos)
            ++t.rest;
        if (line.find("\"ABOR\"") != std::string::npos)
            ++t.abor;
        if (line.find("FAIL DOWNLOAD: ") != std::string::npos)
            ++t.failed;
        size_t bytes_at = line.find(" bytes, ");
        if (line.find("DOWNLOAD: ") != std::string::npos && bytes_at != std::string::npos) {
            size_t number = line.rfind(", ", bytes_at) + 2;
            t.bytes += std::stoull(line.substr(number, bytes_at - number));
        }
    }
    return t;
}

// A file of the size (pattern seed) from vsftpd at full speed with at most `pipes` pipes, checked
// against the served one; what vsftpd's log tells of its transfers.
Transfers FtpDownload::fetch_from_vsftpd(const std::string& name, size_t size, uint32_t seed, int32_t pipes)
{
    VsftpdServer vsftpd;
    EXPECT_TRUE(vsftpd.put("pub/" + name, pattern_bytes(size, seed)));
    EXPECT_TRUE(vsftpd.start()) << vsftpd.error();
    EngineTaskInfo info = fetch("ftp://127.0.0.1:" + std::to_string(vsftpd.port()) + "/pub/" + name, name, pipes);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_EQ(sha256_of_file(env.card_file(name)), sha256_of_file(vsftpd.root() + "/pub/" + name));
    return transfers_in(vsftpd.log());
}

TEST_F(FtpDownload, LargeFileFromVsftpdWholeAndShared)
{
    VsftpdServer vsftpd;
    ASSERT_TRUE(vsftpd.put("pub/big.bin", pattern_bytes(kBigSize, 21)));
    ASSERT_TRUE(vsftpd.start(kRate)) << vsftpd.error();
    const std::string served = sha256_of_file(vsftpd.root() + "/pub/big.bin");
    const std::string url = "ftp://127.0.0.1:" + std::to_string(vsftpd.port()) + "/pub/big.bin";

    EngineTaskInfo whole = fetch(url, "whole.bin", 1);
    EXPECT_EQ(whole.state, TASK_STATE_SUCCEEDED) << "failure " << whole.failure_code;
    EXPECT_EQ(whole.file_size, kBigSize);
    EXPECT_EQ(sha256_of_file(env.card_file("whole.bin")), served);

    EngineTaskInfo shared = fetch(url, "shared.bin", 4);
    EXPECT_EQ(shared.state, TASK_STATE_SUCCEEDED) << "failure " << shared.failure_code;
    EXPECT_EQ(sha256_of_file(env.card_file("shared.bin")), served);
    // Several pipes shared the file: transfers started elsewhere than at byte 0.
    EXPECT_NE(vsftpd.log().find("\"350 Restart position accepted"), std::string::npos);
}

TEST_F(FtpDownload, LargeFileFromPyftpdlibWholeAndShared)
{
    TempDir root;
    ASSERT_TRUE(write_file(root.file("big.bin"), pattern_bytes(kBigSize, 22)));
    ScriptedFtp server;
    ASSERT_TRUE(server.start_pyftpdlib(root.path(), "bob", "pw", kPyftpdlibRate)) << server.error();
    const std::string served = sha256_of_file(root.file("big.bin"));
    const std::string url = "ftp://bob:pw@127.0.0.1:" + std::to_string(server.port()) + "/big.bin";

    EngineTaskInfo whole = fetch(url, "whole.bin", 1);
    EXPECT_EQ(whole.state, TASK_STATE_SUCCEEDED) << "failure " << whole.failure_code;
    EXPECT_EQ(sha256_of_file(env.card_file("whole.bin")), served);

    EngineTaskInfo shared = fetch(url, "shared.bin", 4);
    EXPECT_EQ(shared.state, TASK_STATE_SUCCEEDED) << "failure " << shared.failure_code;
    EXPECT_EQ(sha256_of_file(env.card_file("shared.bin")), served);
    size_t rests = 0;
    for (const std::string& c : server.commands())
        rests += c.compare(0, 5, "REST ") == 0 ? 1 : 0;
    EXPECT_GE(rests, 1u);
}

// One pipe on a server at full speed reads the file as one stream, from its start to its end:
// the samples in its middle and at its end wait for the stream to reach them. A pipe that ran
// out of work while its transfer went on was given the second half of what was left, again and
// again, each jump an ABOR that threw away what was on its way (20 transfers, 1.96 times the
// file); then the samples still cost a transfer each and the stream an ABOR where it met them
// (5 transfers, 1.19 times).
TEST_F(FtpDownload, OnePipeReadsTheFileAsOneStream)
{
    constexpr size_t kSize = kBigSize < 64 * 1048576 ? kBigSize : 64 * 1048576 + 777;
    Transfers t = fetch_from_vsftpd("one.bin", kSize, 24, 1);
    // Every transfer given up throws away what sat in the sockets (up to megabytes on loopback,
    // whatever the file's size): the bytes are told, the commands are the measure.
    EXPECT_EQ(t.retr, 1u) << t.bytes << " bytes sent for " << kSize;
    EXPECT_EQ(t.rest, 0u);
    EXPECT_EQ(t.abor, 0u);
}

// Four pipes on vsftpd at full speed: the server outpaces the engine, so a second transfer would add
// no speed, and a pass never moves an open transfer; only a pipe that joins before the first
// transfer shows that it is outpaced splits it. At most three transfers are cut short, each
// throwing away what sat in the sockets. Pipes used to be handed new pieces at every pass, every
// move an ABOR (6-9 transfers for 256 MiB, 1.07-1.11 times the file). The bytes are told.
TEST_F(FtpDownload, FourPipesGiveUpNoMoreThanThreeTransfers)
{
    constexpr size_t kSize = kBigSize < 32 * 1048576 ? kBigSize : 32 * 1048576 + 555;
    Transfers t = fetch_from_vsftpd("four.bin", kSize, 25, 4);
    EXPECT_LE(t.failed, 3u) << t.retr << " transfers sent " << t.bytes << " bytes for " << kSize;
    std::printf("four pipes: %zu transfers, %zu cut short, %llu bytes sent for %zu\n", t.retr, t.failed,
                static_cast<unsigned long long>(t.bytes), kSize);
}

// nginx answers the HTTP origin with a 302 to an ftp URL: the task moves its origin there and
// the FTP pipe downloads the file.
TEST_F(FtpDownload, HttpRedirectToFtp)
{
    const std::string content = pattern_bytes(3 * 1048576 + 99, 23);
    VsftpdServer vsftpd;
    ASSERT_TRUE(vsftpd.put("pub/file.bin", content));
    ASSERT_TRUE(vsftpd.start()) << vsftpd.error();
    NginxServer nginx;
    NginxOptions options;
    options.extra_server_config = "location = /moved.bin { return 302 ftp://127.0.0.1:" +
                                  std::to_string(vsftpd.port()) + "/pub/file.bin; }\n";
    ASSERT_TRUE(nginx.start(options)) << nginx.error();

    EngineTaskInfo info = fetch("http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/moved.bin", "moved.bin", 2);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_EQ(sha256_of_file(env.card_file("moved.bin")), sha256_of_file(vsftpd.root() + "/pub/file.bin"));
    EXPECT_NE(nginx.access_log().find("\"GET /moved.bin HTTP/1.1\" 302"), std::string::npos);
    EXPECT_NE(vsftpd.log().find("\"RETR file.bin\""), std::string::npos);
}

}  // namespace
