// FTP pipes against our scripted server, for the replies real servers do not give on demand: a
// multi-line greeting, a PASV answer naming another host, a late 226 just before the 227, REST
// refused, a CWD answered "550 /path: ...", a data connection dropped in the middle of the file,
// a size only in the transfer's opening text, a refused password.
#include "engine/net/ftp/ftp_pipe.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/ftp_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kUnit = 16384;

class FtpPipeScripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = pattern_bytes(40 * kUnit + 123, 9);
        ASSERT_TRUE(write_file(dir.file("data.bin"), content));
        ASSERT_TRUE(server.start_fake()) << server.error();
        ASSERT_TRUE(server.serve("\"file\": \"" + dir.file("data.bin") + "\""));
        ASSERT_EQ(bench.start(), 0);
    }
    void TearDown() override { bench.stop(); }

    std::string url(const std::string& path) const
    {
        return "ftp://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    size_t count(const std::string& command)
    {
        std::vector<std::string> all = server.commands();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& c) {
            return c.compare(0, command.size(), command) == 0;
        }));
    }

    TempDir dir;
    ScriptedFtp server;
    FtpBench bench;
    std::string content;
};

// The whole exchange with the server's odd ways at once: a greeting on several lines, and every
// PASV answer preceded by a late 226 and naming 10.0.0.5 (the test run refuses any address
// outside 127.0.0.0/8, so the download shows the data went to the control connection's peer).
TEST_F(FtpPipeScripted, GreetingOnSeveralLinesLate226AndAForeignPassiveHost)
{
    ASSERT_TRUE(server.serve("\"greeting\": [\"220-Welcome\", \"220-to the test\", \"220 server\"], \"stale_226\": true"));
    FtpBench::Download d;
    d.url = url("/pub/data.bin");
    d.known_size = content.size();
    d.units_per_assignment = 8;
    // Units 8 to 9 are there: the second transfer starts after a PASV answer again.
    d.configure = [](FileOwner& o) { o.mark_done(8, 2); };
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes.substr(0, 8 * kUnit) == content.substr(0, 8 * kUnit));
    EXPECT_TRUE(r.bytes.substr(10 * kUnit) == content.substr(10 * kUnit));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.rest_supported, 1u);
    EXPECT_EQ(count("PASV"), 2u);
    std::vector<std::string> commands = server.commands();
    ASSERT_GE(commands.size(), 8u);
    EXPECT_EQ(commands[0], "USER anonymous");
    EXPECT_EQ(commands[1], "PASS guest@korvane.com");
    EXPECT_EQ(commands[2], "FEAT");
    EXPECT_EQ(commands[3], "CWD pub");
    EXPECT_EQ(commands[4], "TYPE I");
    EXPECT_EQ(commands[5], "MDTM data.bin");
    EXPECT_EQ(commands[6], "SIZE data.bin");
    EXPECT_EQ(commands[7], "PASV");
}

// Ranges that follow each other are read on one data connection; one elsewhere ends the
// transfer with ABOR and starts a new one with PASV, REST and RETR. The first transfer holds
// after the units the pipe reads from it, so that it cannot have ended by itself first (a
// server that had sent the whole file into the sockets' buffers needs no ABOR).
TEST_F(FtpPipeScripted, FollowingRangesShareATransferOthersAreAborted)
{
    ASSERT_TRUE(server.serve("\"hold_first_after\": " + std::to_string(10 * kUnit)));
    FtpBench::Download d;
    d.url = url("/data.bin");
    d.known_size = content.size();
    d.units_per_assignment = 4;
    // Units 8 to 11 arrived already: the pipe reads 0-7 on its first transfer and 12-40 on a second.
    d.configure = [](FileOwner& o) { o.mark_done(8, 4); };
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes.substr(0, 8 * kUnit) == content.substr(0, 8 * kUnit));
    EXPECT_TRUE(r.bytes.substr(12 * kUnit) == content.substr(12 * kUnit));
    EXPECT_EQ(count("RETR "), 2u);
    EXPECT_EQ(count("ABOR"), 1u);
    EXPECT_EQ(count("REST 196608"), 1u);
    EXPECT_EQ(count("CWD ./"), 1u);
}

// An owner that has no data buffer for a while: the transfer waits (the data connection unread)
// and goes on once buffers come again.
TEST_F(FtpPipeScripted, TransferWaitsForBuffers)
{
    FtpBench::Download d;
    d.url = url("/data.bin");
    d.known_size = content.size();
    d.configure = [](FileOwner& o) { o.refuse_buffers = 3; };
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_EQ(count("RETR "), 1u);
}

TEST_F(FtpPipeScripted, RestRefused)
{
    ASSERT_TRUE(server.serve("\"rest\": false"));
    // From the start, one pipe reads the whole file without ever needing REST.
    FtpBench::Download d;
    d.url = url("/data.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_EQ(count("REST"), 0u);

    // A part elsewhere than the start cannot be had from this server.
    d.known_size = content.size();
    d.configure = [](FileOwner& o) { o.mark_done(0, 2); };
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_REST_REFUSED);
    EXPECT_EQ(r.rest_supported, 0u);

    // The pipe opened after the refusal reads the file as one stream from its start: the units
    // the owner had come again and are dropped; nothing asks for REST again.
    size_t rests = count("REST");
    d.reopen_budget = 1;
    r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_REST_REFUSED);
    EXPECT_EQ(count("REST"), rests + 1);
}

// The data connection breaks in the middle: what arrived in whole units is kept, the rest is
// fetched again from there, and the file is never taken as complete before it is.
TEST_F(FtpPipeScripted, DataConnectionDroppedMidTransferResumes)
{
    ASSERT_TRUE(server.serve("\"drop_after\": " + std::to_string(5 * kUnit + 1000)));
    FtpBench::Download d;
    d.url = url("/data.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(count("RETR "), 2u);
    EXPECT_EQ(count("REST " + std::to_string(5 * kUnit)), 1u);
}

TEST_F(FtpPipeScripted, SizeFromTheTransferTextOrNowhere)
{
    ASSERT_TRUE(server.serve("\"size\": false"));
    FtpBench::Download d;
    d.url = url("/data.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_EQ(r.reported_size, content.size());

    // Neither SIZE nor the opening text tells the size: nothing can be trusted.
    ASSERT_TRUE(server.serve("\"open_text\": \"150 Here it comes.\""));
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_SIZE_MISMATCH);
}

// A server that names the folder it has in its 550: the path is rebuilt from it once.
TEST_F(FtpPipeScripted, FolderRebuiltFromTheRefusal)
{
    ASSERT_TRUE(server.serve("\"folder\": \"/real/dir\", \"cwd_reply\": \"550 /real/dir: No such file or directory.\""));
    FtpBench::Download d;
    d.url = url("/pub/data.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> commands = server.commands();
    EXPECT_EQ(count("CWD pub"), 1u);
    EXPECT_EQ(count("CWD /real/dir"), 1u);

    // The rebuild happens once: a server that keeps refusing ends the pipe.
    ASSERT_TRUE(server.serve("\"folder\": \"/nowhere\", \"cwd_reply\": \"550 /real/dir: No such file or directory.\""));
    r = bench.download(d);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_FOLDER_NOT_FOUND);
}

TEST_F(FtpPipeScripted, LoginRefusedAndUnsafeNames)
{
    ASSERT_TRUE(server.serve("\"password\": \"right\""));
    FtpBench::Download d;
    d.url = "ftp://user:wrong@127.0.0.1:" + std::to_string(server.port()) + "/data.bin";
    FtpBench::Result r = bench.download(d);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_LOGIN_REFUSED);

    // A line break hidden in the file name never reaches the server as a second command.
    d.url = url("/data.bin%0D%0ADELE%20x.bin");
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    for (const std::string& c : server.commands())
        EXPECT_EQ(c.find("DELE"), std::string::npos) << c;
}

}  // namespace
