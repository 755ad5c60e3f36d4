// The control connection's texts: the reply scanner over what servers really send (RFC 959's
// multi-line example, RFC 2389's FEAT answer, vsftpd's and pyftpdlib's greetings and transfer
// texts), the PASV, SIZE and transfer-size readers, the CWD argument and the command lines.
#include "engine/net/ftp/ftp_reply.h"
#include "engine/net/ftp/ftp_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every reply the scanner takes out of the bytes, as "code text" (newlines of multi-line texts
// shown as '|'), then "rest=<what stays>".
std::string scan(const std::string& bytes, bool after_pasv = false)
{
    char buffer[FTP_REPLY_BUFFER_SIZE];
    memcpy(buffer, bytes.data(), bytes.size());
    uint32_t fill = static_cast<uint32_t>(bytes.size());
    std::string out;
    FtpReply reply{};
    while (ftp_reply_next(buffer, &fill, after_pasv, &reply) == 0) {
        std::string text(reply.text, reply.text_length);
        for (char& c : text)
            if (c == '\n')
                c = '|';
        EXPECT_EQ(text.size(), strlen(reply.text));
        out += std::to_string(reply.code) + " " + text + ";";
    }
    return out + "rest=" + std::string(buffer, fill);
}

TEST(FtpReply, ScannerTakesTheRepliesThatCount)
{
    struct Case {
        const char* bytes;
        bool after_pasv;
        const char* expected;
    };
    const Case cases[] = {
        {"331 Please specify the password.\r\n", false, "331 Please specify the password.;rest="},
        {"331 Pass", false, "rest=331 Pass"},
        // A greeting, on one line or several, is dropped with what came before it.
        {"220 (vsFTPd 3.0.3)\r\n331 Please specify the password.\r\n", false, "331 Please specify the password.;rest="},
        {"220-Welcome\r\n220-to the test\r\n220 server\r\n331 Send password\r\n", false, "331 Send password;rest="},
        {"220-Welcome\r\n220-to the", false, "rest=220-Welcome\r\n220-to the"},
        // RFC 959's multi-line reply: lines in between may begin with digits.
        {"123-First line\r\nSecond line\r\n  234 A line beginning with numbers\r\n123 The last line\r\n", false,
         "123 First line|Second line|  234 A line beginning with numbers|The last line;rest="},
        // RFC 2389's FEAT answer: the features are on the lines in between.
        {"211-Extensions supported:\r\n MLST size*;create;modify*;perm;media-type\r\n SIZE\r\n COMPRESSION\r\n"
         "211 END\r\n",
         false, "211 Extensions supported:| MLST size*;create;modify*;perm;media-type| SIZE| COMPRESSION|END;rest="},
        {"211-Features:\r\n EPRT\r\n REST STREAM\r\n", false,
         "rest=211-Features:\r\n EPRT\r\n REST STREAM\r\n"},
        // Not reply lines, a 451 note and bare line feeds.
        {"hello\r\n45 x\r\n4511 x\r\n451 local note\r\n250 ok\n213 20240101\n", false, "250 ok;213 20240101;rest="},
        {"099 too low\r\n200 fine\r\n", false, "200 fine;rest="},
        {"200\r\n", false, "200 ;rest="},
        // The end of an earlier transfer answered late, just before the PASV answer.
        {"226 Transfer complete.\r\n227 Entering Passive Mode (127,0,0,1,19,137).\r\n", true,
         "227 Entering Passive Mode (127,0,0,1,19,137).;rest="},
        {"226 Transfer complete.\r\n227 Entering", true, "226 Transfer complete.;rest=227 Entering"},
        {"226 Transfer complete.\r\n227 Entering Passive Mode (127,0,0,1,19,137).\r\n", false,
         "226 Transfer complete.;227 Entering Passive Mode (127,0,0,1,19,137).;rest="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan(c.bytes, c.after_pasv), c.expected) << c.bytes;
}

TEST(FtpReply, LongTextsAreCutAndNothingRunsOver)
{
    std::string line = "211-" + std::string(3000, 'a') + "\r\n REST STREAM\r\n211 End\r\n";
    char buffer[FTP_REPLY_BUFFER_SIZE];
    memcpy(buffer, line.data(), line.size());
    uint32_t fill = static_cast<uint32_t>(line.size());
    FtpReply reply{};
    ASSERT_EQ(ftp_reply_next(buffer, &fill, false, &reply), 0);
    EXPECT_EQ(reply.code, 211u);
    EXPECT_EQ(reply.text_length, FTP_REPLY_TEXT_SIZE - 1);
    EXPECT_EQ(strlen(reply.text), FTP_REPLY_TEXT_SIZE - 1);
    EXPECT_EQ(fill, 0u);
}

TEST(FtpReply, PassiveAddress)
{
    struct Case {
        const char* text;
        int32_t status;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"Entering Passive Mode (10,0,0,5,19,137).", 0, "10.0.0.5", 5001},
        {"Entering passive mode (127,0,0,1,195,80).", 0, "127.0.0.1", 50000},
        {"=( 127, 0, 0, 1, 0, 21 )", 0, "127.0.0.1", 21},
        {"Entering Passive Mode 127,0,0,1,19,137", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (127,0,0,1,19).", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (127,0,0,1,19,137,1).", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (127,0,0,1,1x,137).", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (127,0,0,1,256,1).", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (127,0,0,1,0,0).", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (127,0,0,1,,1).", FTP_ERR_BAD_PASV, "", 0},
        {"Entering Passive Mode (1271,0,0,1,19,137).", FTP_ERR_BAD_PASV, "", 0},
    };
    for (const Case& c : cases) {
        char host[128] = "unchanged";
        uint16_t port = 0;
        EXPECT_EQ(ftp_parse_pasv(c.text, strlen(c.text), host, sizeof host, &port), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    char small[8];
    uint16_t port = 0;
    const char* text = "(127,0,0,1,19,137)";
    EXPECT_EQ(ftp_parse_pasv(text, strlen(text), small, sizeof small, &port), FTP_ERR_PASV_HOST_TOO_LONG);
}

TEST(FtpReply, SizesFromSizeAndFromTheTransferText)
{
    struct Case {
        bool from_size;  // else from a 150 text
        const char* text;
        int32_t status;
        uint64_t size;
    };
    const Case cases[] = {
        {true, "1234", 0, 1234},
        {true, " 104857600 ", 0, 104857600},
        {true, "18446744073709551615", 0, UINT64_MAX},
        {true, "18446744073709551616", FTP_ERR_BAD_SIZE, 0},
        {true, "12a", FTP_ERR_BAD_SIZE, 0},
        {true, "", FTP_ERR_BAD_SIZE, 0},
        {false, "Opening BINARY mode data connection for big.bin (40960 bytes).", 0, 40960},
        {false, "Opening BINARY mode data connection for a (1).bin (40960 bytes).", 0, 40960},
        {false, "File status okay. About to open data connection.", FTP_ERR_SIZE_MISMATCH, 0},
        {false, "Opening (40960 bytes", FTP_ERR_SIZE_MISMATCH, 0},
        {false, "Opening ( bytes)", FTP_ERR_SIZE_MISMATCH, 0},
        {false, "Opening (123456789012345678901 bytes)", FTP_ERR_SIZE_MISMATCH, 0},
    };
    for (const Case& c : cases) {
        uint64_t size = 7;
        int32_t rc = c.from_size ? ftp_parse_size(c.text, strlen(c.text), &size)
                                 : ftp_parse_transfer_size(c.text, strlen(c.text), &size);
        EXPECT_EQ(rc, c.status) << c.text;
        EXPECT_EQ(size, c.status == 0 ? c.size : 7u) << c.text;
    }
}

TEST(FtpReply, CommandLines)
{
    struct Case {
        const char* folder;
        const char* argument;
    };
    const Case cwd[] = {
        {nullptr, "./"}, {"", "./"}, {"/", "./"}, {"/pub/", "pub"}, {"/pub", "pub"},
        {"/pub/sub/", "/pub/sub"}, {"pub/sub/", "pub/sub"},
    };
    for (const Case& c : cwd) {
        char out[64];
        ASSERT_EQ(ftp_cwd_argument(c.folder, c.folder != nullptr ? strlen(c.folder) : 0, out, sizeof out), 0);
        EXPECT_STREQ(out, c.argument) << (c.folder != nullptr ? c.folder : "(none)");
    }
    char small[4];
    EXPECT_EQ(ftp_cwd_argument("/pub/sub/", 9, small, sizeof small), FTP_ERR_BUFFER_FULL);

    char line[FTP_COMMAND_SIZE];
    uint32_t length = 0;
    ASSERT_EQ(ftp_build_command("PASV", nullptr, 0, line, sizeof line, &length), 0);
    EXPECT_EQ(std::string(line, length), "PASV\r\n");
    ASSERT_EQ(ftp_build_command("RETR", "a b.bin", 7, line, sizeof line, &length), 0);
    EXPECT_EQ(std::string(line, length), "RETR a b.bin\r\n");
    // A control byte would end the line early and start a command of someone else's choosing.
    const char* unsafe[] = {"a\r\nDELE b", "a\nb", "a\x7f", "a\tb"};
    for (const char* text : unsafe)
        EXPECT_EQ(ftp_build_command("RETR", text, strlen(text), line, sizeof line, &length), FTP_ERR_UNSAFE_TEXT);
    std::string long_name(FTP_COMMAND_SIZE, 'n');
    EXPECT_EQ(ftp_build_command("RETR", long_name.data(), long_name.size(), line, sizeof line, &length),
              FTP_ERR_BUFFER_FULL);
}

}  // namespace
