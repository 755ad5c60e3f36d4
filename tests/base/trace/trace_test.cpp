// The development trace: module switches, the line format on the steered clock, the cost-free
// path while off, and the names of status codes.
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include "base/loop/device_status.h"
#include "base/status.h"
#include "engine/data_manager_status.h"
#include "engine/engine_status.h"
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/http/http_status.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/toolkit/support/gbk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = ::testing::TempDir() + "trace_test_" + std::to_string(getpid()) + ".log";
        unlink(path_.c_str());
        ASSERT_EQ(trace_set_output(path_.c_str()), VZ_OK);
        trace_set_thread_name("tester");
    }
    void TearDown() override
    {
        EXPECT_EQ(trace_configure(nullptr), VZ_OK);
        EXPECT_EQ(trace_set_output(nullptr), VZ_OK);
        sim_clock_reset();
        unlink(path_.c_str());
    }
    std::string written() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

int g_evaluated = 0;

const char* counted(const char* text)
{
    ++g_evaluated;
    return text;
}

TEST_F(TraceTest, ModulesSwitchOnByNameAndUnknownNamesChangeNothing)
{
    struct Case {
        const char* text;
        int32_t status;
        uint32_t bits;  // after the call; the previous value stays on a refusal
    };
    const Case cases[] = {
        {"http,data", VZ_OK, (1u << TRACE_HTTP) | (1u << TRACE_DATA)},
        {" task ,  loop\tfile", VZ_OK,
         (1u << TRACE_TASK) | (1u << TRACE_LOOP) | (1u << TRACE_FILE)},
        {"http,bogus", INVALID_ARGUMENT,
         (1u << TRACE_TASK) | (1u << TRACE_LOOP) | (1u << TRACE_FILE)},
        {"HTTP", INVALID_ARGUMENT, (1u << TRACE_TASK) | (1u << TRACE_LOOP) | (1u << TRACE_FILE)},
        {"all", VZ_OK, (1u << TRACE_MODULE_COUNT) - 1},
        {",,", VZ_OK, 0},
        {"dispatch,socket", VZ_OK, (1u << TRACE_DISPATCH) | (1u << TRACE_SOCKET)},
        {"", VZ_OK, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trace_configure(c.text), c.status) << c.text;
        EXPECT_EQ(trace_modules(), c.bits) << c.text;
    }
    for (uint32_t m = 0; m < TRACE_MODULE_COUNT; ++m) {
        auto module = static_cast<TraceModule>(m);
        ASSERT_EQ(trace_configure(trace_module_name(module)), VZ_OK);
        EXPECT_EQ(trace_modules(), 1u << m) << trace_module_name(module);
    }
}

TEST_F(TraceTest, OffModulesNeitherWriteNorEvaluateTheirArguments)
{
    ASSERT_EQ(trace_configure("data"), VZ_OK);
    g_evaluated = 0;
    KV_TRACE(TRACE_HTTP, "%s", counted("http line"));
    KV_TRACE(TRACE_DATA, "%s", counted("data line"));
    EXPECT_EQ(g_evaluated, 1);
    std::string text = written();
    EXPECT_EQ(text.find("http line"), std::string::npos) << text;
    EXPECT_NE(text.find("data line"), std::string::npos) << text;
}

TEST_F(TraceTest, LinesCarryTheSteeredTimeTheThreadAndTheModule)
{
    ASSERT_EQ(trace_configure("http,file"), VZ_OK);
    sim_clock_set_manual(12345);
    KV_TRACE(TRACE_HTTP, "pipe %u: status %d from %s", 7u, 404, "127.0.0.1");
    sim_clock_set_manual(5007);
    KV_TRACE(TRACE_FILE, "write at %llu failed", 1ull << 33);
    sim_clock_set_manual(90);
    KV_TRACE(TRACE_FILE, "plain");
    EXPECT_EQ(written(), "12.345 tester http: pipe 7: status 404 from 127.0.0.1\n"
                         "5.007 tester file: write at 8589934592 failed\n"
                         "0.090 tester file: plain\n");
}

TEST_F(TraceTest, ALongTextIsCutToOneLine)
{
    ASSERT_EQ(trace_configure("data"), VZ_OK);
    sim_clock_set_manual(0);
    std::string long_text(3 * kTraceLineMax, 'x');
    KV_TRACE(TRACE_DATA, "%s", long_text.c_str());
    KV_TRACE(TRACE_DATA, "next");
    std::istringstream lines(written());
    std::string first, second, third;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, third));
    EXPECT_EQ(first.size(), kTraceLineMax - 2);  // with its line end, one byte under the limit
    EXPECT_EQ(first.find_first_not_of('x', first.find("data: ") + 6), std::string::npos);
    EXPECT_EQ(second, "0.000 tester data: next");
}

TEST_F(TraceTest, AnOutputThatCannotBeOpenedKeepsTheOldOne)
{
    ASSERT_EQ(trace_configure("task"), VZ_OK);
    EXPECT_EQ(trace_set_output("/nonexistent-folder/trace.log"), VZ_WIN_FILE_NOT_FOUND);
    KV_TRACE(TRACE_TASK, "still here");
    EXPECT_NE(written().find("task: still here\n"), std::string::npos);
}

TEST(StatusName, NamesComeFromTheStatusHeaders)
{
    // The compiler spells each constant: the table must give the same text.
#define ROW(code)   \
    {               \
        code, #code \
    }
    const struct {
        int32_t code;
        const char* name;
    } rows[] = {
        ROW(VZ_OK),
        ROW(OUT_OF_MEMORY),
        ROW(INVALID_ARGUMENT),
        ROW(INSUFFICIENT_DISK_SPACE),
        ROW(HTTP_ERR_PROTOCOL),
        ROW(HTTP_ERR_NOT_FOUND),
        ROW(HTTP_ERR_RANGE_IGNORED),
        ROW(SOCKET_PROXY_TLS_CERT_UNTRUSTED),
        ROW(DATA_MANAGER_WRITE_FAILED),
        ROW(DT_ERR_FILE_EXIST),
        ROW(VZ_WSAECONNREFUSED),
    };
#undef ROW
    for (const auto& row : rows)
        EXPECT_STREQ(status_name(row.code), row.name);
    // One number in two headers keeps both names; a number no header names has none.
    EXPECT_STREQ(status_name(DATA_MANAGER_NO_DISK_SPACE),
                 "DATA_MANAGER_NO_DISK_SPACE/VZ_WIN_DISK_FULL");
    // A server's status the HTTP pipe passes on as it came; a named code in that span keeps its name.
    EXPECT_STREQ(status_name(403), "HTTP status");
    EXPECT_STREQ(status_name(500), "HTTP status");
    EXPECT_STREQ(status_name(206), "VZ_WIN_FILENAME_EXCED_RANGE");
    EXPECT_STREQ(status_name(600), "?");
    EXPECT_STREQ(status_name(-5), "?");
    EXPECT_STREQ(status_name(9222), "?");
    EXPECT_STREQ(status_name(INT32_MAX), "?");
}

// A line is UTF-8 whatever the traced texts' code page: GBK (made by iconv) is converted, UTF-8
// kept, a byte neither reads escaped; a text cut for room ends at a whole character.
TEST_F(TraceTest, LinesAreUtf8)
{
    auto utf8 = [](const std::string& text, size_t room = 512) {
        std::string out(room, '\0');
        size_t n = trace_text_to_utf8(text.data(), text.size(), out.data(), room);
        EXPECT_EQ(out[n], '\0');
        return out.substr(0, n);
    };
    const std::string box = gbk("格式不支持或文件已损坏");
    ASSERT_EQ(box.size(), 22u);
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"box: " + box, "box: 格式不支持或文件已损坏"},
        // A phone path in GBK beside a Linux path in UTF-8 on one line.
        {"\\Storage Card\\" + gbk("歌曲") + ".mp3 is /home/u/歌曲.mp3", "\\Storage Card\\歌曲.mp3 is /home/u/歌曲.mp3"},
        // A GBK pair whose trail byte is ASCII (0x40-0x7E).
        {gbk("丂") + "x", "丂x"},
        // Bytes neither reads: a lone lead byte at the end, 0x80 and 0xFF.
        {std::string("a\x80") + "b\xFF\xB8", "a\\x80b\\xFF\\xB8"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(c.in), c.out) << c.in;
    // Cut for room at a whole character: 3 bytes for each of the first two, no half of the third.
    EXPECT_EQ(utf8(box, 9), "格式");
    // Through the trace itself.
    ASSERT_EQ(trace_configure("app"), VZ_OK);
    KV_TRACE(TRACE_APP, "message box shown: %s", box.c_str());
    EXPECT_NE(written().find("app: message box shown: 格式不支持或文件已损坏\n"), std::string::npos) << written();
}

TEST(StatusName, WordsAreTheCommentBesideTheCode)
{
    EXPECT_STREQ(status_words(DT_ERR_FILE_EXIST), "the finished file (save path and name) already exists");
    // One number in two headers: the first header's words that has some.
    EXPECT_STREQ(status_words(DATA_MANAGER_NO_DISK_SPACE), "not enough free space for the file");
    EXPECT_EQ(status_words(403), nullptr);
    EXPECT_EQ(status_words(-5), nullptr);
    // A comment that goes on below its code is taken whole.
    EXPECT_STREQ(status_words(FTP_ERR_ENDS_EARLY),
                 "the transfers end before the size the server gave (twice in a row with no whole unit, the "
                 "server saying they were complete)");
}

// A failed download shows its cause in words: every code the FTP pipe fails with, and the socket
// errors a pipe passes on, have some.
TEST(StatusName, FailureCausesHaveWords)
{
    for (int32_t code = FTP_ERR_BUFFER_FULL; code <= FTP_ERR_ENDS_EARLY; ++code) {
        if (std::string(status_name(code)).rfind("FTP_ERR_", 0) == 0) {
            EXPECT_NE(status_words(code), nullptr) << status_name(code);
        }
    }
    for (int32_t code : {int32_t{VZ_WSAECONNRESET}, int32_t{VZ_WSAETIMEDOUT}, int32_t{VZ_WSAECONNREFUSED},
                         int32_t{VZ_WIN_DISK_FULL}})
        EXPECT_NE(status_words(code), nullptr) << status_name(code);
}

}  // namespace
