// FTP pipes against real servers from Debian on loopback: vsftpd (anonymous, no password asked)
// and pyftpdlib (anonymous with a password, and a user with a password). Whole and shared
// downloads arrive byte-identical; a folder and a file named in GBK on the disk are found through
// the other encodings of a UTF-8 URL, and the size then comes from vsftpd's opening text; a wrong
// password fails clearly.
#include "base/net/url.h"
#include "engine/net/ftp/ftp_pipe.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/ftp_bench.h"

#include <gtest/gtest.h>

#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kUnit = 16384;
// Smaller under the sanitizers, which slow every byte down.
#ifdef KV_SANITIZED
constexpr size_t kSize = 1536 * 1024 + 777;
#else
constexpr size_t kSize = 6 * 1024 * 1024 + 777;
#endif

class FtpPipeServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = pattern_bytes(kSize, 11);
        ASSERT_EQ(bench.start(), 0);
    }
    void TearDown() override { bench.stop(); }

    static std::string url(uint16_t port, const std::string& path, const std::string& login = "")
    {
        return "ftp://" + login + "127.0.0.1:" + std::to_string(port) + path;
    }
    static size_t occurrences(const std::string& text, const std::string& needle)
    {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    FtpBench bench;
    std::string content;
};

TEST_F(FtpPipeServers, VsftpdWholeAndShared)
{
    VsftpdServer vsftpd;
    ASSERT_TRUE(vsftpd.put("pub/file.bin", content));
    ASSERT_TRUE(vsftpd.start()) << vsftpd.error();

    FtpBench::Download d;
    d.url = url(vsftpd.port(), "/pub/file.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.reported_size, content.size());
    EXPECT_EQ(r.rest_supported, 1u);  // from FEAT's list

    d.pipes = 4;
    d.units_per_assignment = 32;
    r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_TRUE(r.errors.empty());

    // The first ten units are there already: the transfer starts at unit 10.
    d.pipes = 1;
    d.known_size = content.size();
    d.configure = [](FileOwner& o) { o.mark_done(0, 10); };
    r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes.substr(10 * kUnit) == content.substr(10 * kUnit));
    std::string log = vsftpd.log();
    EXPECT_EQ(occurrences(log, "\"REST " + std::to_string(10 * kUnit) + "\""), 1u) << log.substr(0, 4000);
    EXPECT_EQ(occurrences(log, "\"350 Restart position accepted (" + std::to_string(10 * kUnit) + ").\""), 1u);
}

// The folder and the file are named in GBK on the disk; the URL writes them in escaped UTF-8.
// SIZE fails on the URL's form, so the size comes from the 150 text of the RETR that worked.
TEST_F(FtpPipeServers, VsftpdGbkNamesThroughTheOtherEncodings)
{
    VsftpdServer vsftpd;
    const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
    ASSERT_TRUE(vsftpd.put(gbk + "/" + gbk + ".bin", content));
    ASSERT_TRUE(vsftpd.start()) << vsftpd.error();

    FtpBench::Download d;
    d.url = url(vsftpd.port(), "/%E4%B8%AD%E6%96%87/%E4%B8%AD%E6%96%87.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors) << vsftpd.log();
    EXPECT_TRUE(r.bytes == content);
    EXPECT_EQ(r.reported_size, content.size());
    EXPECT_EQ(r.folder_variant, URL_VARIANT_UTF8_GBK);
    EXPECT_EQ(r.file_name_variant, URL_VARIANT_UTF8_GBK);
    std::string log = vsftpd.log();
    EXPECT_GE(occurrences(log, "\"550 Failed to change directory.\""), 2u) << log;
    // The forms tried in turn (vsftpd logs bytes above 0x7F as '?'): escaped UTF-8, UTF-8,
    // escaped GBK, GBK.
    for (const char* command : {"CWD %E4%B8%AD%E6%96%87", "CWD ??????", "CWD %D6%D0%CE%C4", "CWD ????",
                                "SIZE %E4%B8%AD%E6%96%87.bin", "RETR %E4%B8%AD%E6%96%87.bin", "RETR ??????.bin",
                                "RETR %D6%D0%CE%C4.bin", "RETR ????.bin"})
        EXPECT_EQ(occurrences(log, "\"" + std::string(command) + "\""), 1u) << command;
    EXPECT_EQ(occurrences(log, "(" + std::to_string(content.size()) + " bytes)"), 1u);

    // A plain ASCII name has no other form: the 550 is final.
    d.url = url(vsftpd.port(), "/missing/file.bin");
    r = bench.download(d);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_FOLDER_NOT_FOUND);
    d.url = url(vsftpd.port(), "/" + std::string("%E4%B8%AD%E6%96%87") + "/missing.bin");
    r = bench.download(d);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_FILE_NOT_FOUND);
}

TEST_F(FtpPipeServers, PyftpdlibAnonymousUserAndWrongPassword)
{
    TempDir root;
    ASSERT_TRUE(write_file(root.file("pub/file.bin"), content));
    ScriptedFtp server;
    ASSERT_TRUE(server.start_pyftpdlib(root.path(), "alice", "s3cret")) << server.error();

    FtpBench::Download d;
    d.url = url(server.port(), "/pub/file.bin");
    FtpBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);

    d.url = url(server.port(), "/pub/file.bin", "alice:s3cret@");
    d.pipes = 3;
    d.units_per_assignment = 48;
    r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_TRUE(r.errors.empty());

    d.url = url(server.port(), "/pub/file.bin", "alice:wrong@");
    d.pipes = 1;
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], FTP_ERR_LOGIN_REFUSED);

    std::vector<std::string> commands = server.commands();
    EXPECT_EQ(commands[0], "USER anonymous");
    EXPECT_EQ(commands[1], "PASS guest@korvane.com");
    size_t users = 0;
    for (const std::string& c : commands)
        users += c == "USER alice" ? 1 : 0;
    EXPECT_GE(users, 2u);  // the shared download and the refused one
}

}  // namespace
