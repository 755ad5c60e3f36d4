// The words of a failure's cause: every code of every status list has Chinese words (none
// empty, none English, every one drawable in GBK as iconv converts it), and the causes a user
// must tell apart have words of their own.
#include "base/trace/cause_words.h"

#include "base/loop/device_status.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "engine/bt/bt_data_status.h"
#include "engine/bt/torrent_status.h"
#include "engine/data_manager_status.h"
#include "engine/engine_status.h"
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/http/http_status.h"
#include "manager/manager_status.h"
#include "manager/services/member_status.h"
#include "platform/vz_errno.h"
#include "tests/toolkit/support/gbk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>

namespace {

std::string words_of(int32_t code)
{
    char out[128] = {};
    EXPECT_EQ(cause_words(code, out, sizeof out), VZ_OK) << code;
    return out;
}

std::string gbk_of(int32_t code)
{
    char out[128] = {};
    EXPECT_EQ(cause_words_gbk(code, out, sizeof out), VZ_OK) << code;
    return out;
}

bool has_ascii_letter(const std::string& text)
{
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return true;
    return false;
}

// A character of the CJK block (three UTF-8 bytes led by 0xE4 to 0xE9).
bool has_chinese(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0xE4 && static_cast<unsigned char>(c) <= 0xE9)
            return true;
    return false;
}

}  // namespace

// Every code of the lists: a known cause, words with at least one Chinese character and no
// Latin letter, the code after them in brackets, and the GBK form the toolkit draws.
TEST(CauseWords, EveryCodeOfEveryListHasWords)
{
    size_t count = 0;
    std::set<int32_t> seen;
    int32_t code = 0;
    for (size_t i = 0; status_code_at(i, &code); ++i) {
        ++count;
        seen.insert(code);
        CauseKind kind = cause_kind(code);
        EXPECT_NE(kind, CAUSE_UNKNOWN) << status_name(code) << " (" << code << ") has no cause";
        std::string words = cause_kind_words(kind);
        ASSERT_FALSE(words.empty()) << code;
        EXPECT_FALSE(has_ascii_letter(words)) << status_name(code) << ": " << words;
        EXPECT_TRUE(has_chinese(words)) << status_name(code) << ": " << words;
        std::string text = words_of(code);
        EXPECT_EQ(text, words + "(" + std::to_string(code) + ")");
        char gbk[128] = {};
        EXPECT_EQ(cause_words_gbk(code, gbk, sizeof gbk), VZ_OK) << status_name(code);
    }
    // The walk reaches the platform's, the engine's and the manager's lists alike.
    for (int32_t listed : std::initializer_list<int32_t>{VZ_WIN_ACCESS_DENIED, INVALID_ARGUMENT, HTTP_ERR_NOT_FOUND, FTP_ERR_FILE_NOT_FOUND,
                           TASK_FAILURE_NO_SOURCES, BT_ERR_SUB_FILE_FAILED, QVM_BUSY, MEMBER_NO_SERVER})
        EXPECT_EQ(seen.count(listed), 1u) << listed;
    EXPECT_GT(count, 300u);
    EXPECT_FALSE(status_code_at(count, &code));
}

// The causes a user tells apart, each in its own words; a server's status that no list names
// has the words of its class; a number no list names is unknown.
TEST(CauseWords, CausesAUserTellsApart)
{
    struct Case {
        int32_t code;
        const char* text;
    } const cases[] = {
        {HTTP_ERR_NOT_FOUND, "文件不存在(9244)"},
        {404, "文件不存在(404)"},
        {FTP_ERR_FILE_NOT_FOUND, "文件不存在(10260)"},
        {VZ_WSAECONNREFUSED, "无法连接服务器(10061)"},
        {MEMBER_NO_SERVER, "无法连接服务器(-103)"},
        {REACTOR_LOGIC_ERROR, "找不到服务器(2148)"},
        {VZ_WSAETIMEDOUT, "连接超时(10060)"},
        {FTP_ERR_TIMEOUT, "连接超时(10276)"},
        {DATA_MANAGER_NO_DISK_SPACE, "磁盘空间不足(112)"},
        {INSUFFICIENT_DISK_SPACE, "磁盘空间不足(3173)"},
        {VZ_WIN_ACCESS_DENIED, "没有访问权限(5)"},
        {403, "没有访问权限(403)"},
        {INVALID_URL, "链接无效(102439)"},
        {HTTP_ERR_INVALID_URL, "链接无效(9223)"},
        {VZ_WSAECONNRESET, "连接中断(10054)"},
        {HTTP_ERR_REDIRECT_INSECURE, "安全连接失败(9269)"},
        {503, "服务器忙(503)"},
        {500, "服务器出错(500)"},
        {405, "服务器拒绝请求(405)"},
        {TASK_FAILURE_NO_SOURCES, "没有可用的下载资源(130)"},
        {BT_ERR_SUB_FILE_FAILED, "部分文件下载失败(15400)"},
        {TASK_ALREADY_EXIST, "任务已存在(102409)"},
        {FILE_ALREADY_EXIST, "已存在同名文件(102416)"},
        {HTTP_ERR_PIPE_CLOSING, "下载出错(9225)"},
        {INVALID_ARGUMENT, "程序内部错误(1624)"},
        {99999, "未知错误(99999)"},
        {-5, "未知错误(-5)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(words_of(c.code), c.text) << c.code;
    // Every kind has words of its own.
    std::set<std::string> all;
    for (uint32_t kind = 0; kind < CAUSE_KIND_COUNT; ++kind)
        all.insert(cause_kind_words(kind));
    EXPECT_EQ(all.size(), size_t(CAUSE_KIND_COUNT));
    EXPECT_STREQ(cause_kind_words(CAUSE_KIND_COUNT), cause_kind_words(CAUSE_UNKNOWN));
}

// The GBK form is what iconv makes of the UTF-8 one; a buffer too small is refused, emptied.
TEST(CauseWords, GbkFormAndSmallBuffers)
{
    for (int32_t code : std::initializer_list<int32_t>{HTTP_ERR_NOT_FOUND, REACTOR_LOGIC_ERROR, DATA_MANAGER_NO_DISK_SPACE, 403, 99999})
        EXPECT_EQ(gbk_of(code), gbk(words_of(code))) << code;
    char small[8] = "x";
    EXPECT_EQ(cause_words(HTTP_ERR_NOT_FOUND, small, sizeof small), BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "");
    small[0] = 'x';
    EXPECT_EQ(cause_words_gbk(HTTP_ERR_NOT_FOUND, small, sizeof small), BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "");
    // "文件不存在(9244)" is 16 bytes in GBK: 17 with the terminator fit, 16 do not.
    char exact[17] = {};
    EXPECT_EQ(cause_words_gbk(HTTP_ERR_NOT_FOUND, exact, sizeof exact), VZ_OK);
    EXPECT_EQ(std::strlen(exact), 16u);
    EXPECT_EQ(cause_words_gbk(HTTP_ERR_NOT_FOUND, exact, sizeof exact - 1), BUFFER_OVERFLOW);
    EXPECT_EQ(cause_words(HTTP_ERR_NOT_FOUND, nullptr, 4), INVALID_ARGUMENT);
    EXPECT_EQ(cause_words_gbk(HTTP_ERR_NOT_FOUND, nullptr, 4), INVALID_ARGUMENT);
}
