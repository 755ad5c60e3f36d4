// Names and texts of tasks: default names of links, the name check and sanitising (GBK trail
// bytes kept), task and BT sub-file paths (bounded, unsafe torrent elements refused), the date
// text against date(1), the one format of times and speeds (against date(1) and numfmt(1)), the
// state words, progress and time-left texts and the creation errors' texts. Chinese texts are compared with iconv's GBK, not with bytes written here.
#include "app/app_status.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_text.h"

#include "tests/base/support/run_command.h"
#include "tests/toolkit/support/gbk.h"

#include "manager/manager_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

QvmTaskInfo task_in(const char* folder, const char* name)
{
    QvmTaskInfo task{};
    std::strncpy(task.save_folder, folder, sizeof task.save_folder - 1);
    std::strncpy(task.file_name, name, sizeof task.file_name - 1);
    return task;
}

TEST(TaskText, DefaultNamesOfLinks)
{
    struct Case {
        const char* url;
        const char* name;
        bool derived;
    } cases[] = {
        {"http://127.0.0.1:8080/files/movie.mkv", "movie.mkv", true},
        {"ftp://127.0.0.1/pub/archive.tar.gz", "archive.tar.gz", true},
        {"http://127.0.0.1/a%20b.txt?x=1", "a b.txt", true},
        {"ed2k://|file|song.mp3|1000|0123456789ABCDEF0123456789ABCDEF|/", "song.mp3", true},
        {"no link at all", "default_file_name.tmp", false},
        {"", "default_file_name.tmp", false},
    };
    for (const Case& c : cases) {
        char name[256] = {};
        int32_t rc = app_default_file_name(c.url, std::strlen(c.url), name, sizeof name, APP_DEFAULT_EXTENSION);
        EXPECT_STREQ(name, c.name) << c.url;
        EXPECT_EQ(rc == 0, c.derived) << c.url;
    }
    // A buffer too small for the derived name: the default, cut to the buffer.
    char small[8] = {};
    const char url[] = "http://127.0.0.1/long_file_name.bin";
    EXPECT_NE(app_default_file_name(url, sizeof url - 1, small, sizeof small, "tmp"), 0);
    EXPECT_STREQ(small, "default");
}

TEST(TaskText, NameCheckAndSanitising)
{
    // Each forbidden character alone, then clean names (a GBK character whose trail byte is '\'
    // or '|' is one character, not a separator).
    for (char c : std::string("<>/\\|:\"*?\t\r\n")) {
        std::string name = std::string("a") + c + "b";
        EXPECT_FALSE(app_name_is_clean(name.c_str())) << int(c);
    }
    std::string trail_backslash = gbk("乗") + gbk("諀") + ".txt";  // 81 5C and D5 7C
    ASSERT_EQ(trail_backslash[1], '\\');
    ASSERT_EQ(trail_backslash[3], '|');
    EXPECT_TRUE(app_name_is_clean(trail_backslash.c_str()));
    EXPECT_TRUE(app_name_is_clean("plain name.mp3"));
    EXPECT_FALSE(app_name_is_clean(nullptr));

    struct Case {
        std::string name, extension, out;
    } cases[] = {
        {"a<b>:c?.txt", "", "a_b__c_.txt"},
        {"", "", "UNKNOWN_FILE_NAME"},
        {"a|b\tc", "", "a_b_c"},
        {trail_backslash, "", trail_backslash},
        {"movie", ".mkv", "movie.mkv"},
        {"movie.MKV", ".mkv", "movie.MKV"},
        {"movie.avi", ".mkv", "movie.avi.mkv"},
        {"x", ".", "x"},
    };
    for (const Case& c : cases) {
        char name[256] = {};
        char ext[16] = {};
        std::memcpy(name, c.name.data(), c.name.size());
        std::memcpy(ext, c.extension.data(), c.extension.size());
        app_sanitize_file_name(name, sizeof name, ext);
        EXPECT_EQ(std::string(name), c.out) << c.name;
        EXPECT_TRUE(app_name_is_clean(name)) << c.name;
    }
}

TEST(TaskText, FullPathsAreBounded)
{
    char path[256];
    QvmTaskInfo task = task_in("\\Storage Card\\KXDownload", "x.mp3");
    ASSERT_EQ(app_task_full_path(&task, path, sizeof path), 0);
    EXPECT_STREQ(path, "\\Storage Card\\KXDownload\\x.mp3");
    // A folder of 200 bytes and a name of 60 do not fit 256 bytes: refused, not cut.
    task = task_in(std::string(200, 'f').c_str(), std::string(60, 'n').c_str());
    EXPECT_EQ(app_task_full_path(&task, path, sizeof path), APP_PATH_TOO_LONG);
    EXPECT_STREQ(path, "");
    // Without a task, a file or a buffer: the caller's fault, named as such.
    TorrentSeedFileInfo none{};
    EXPECT_EQ(app_task_full_path(nullptr, path, sizeof path), INVALID_ARGUMENT);
    EXPECT_EQ(app_task_full_path(&task, nullptr, 0), INVALID_ARGUMENT);
    EXPECT_EQ(app_bt_sub_file_path(&task, &none, path, sizeof path), INVALID_ARGUMENT);
    EXPECT_EQ(app_default_file_name("http://a/b.mp3", 14, nullptr, 0, "tmp"), INVALID_ARGUMENT);

    // BT sub-files: the sub-folder's '/' become '\', names go from UTF-8 to GBK.
    task = task_in("\\Storage Card\\KXDownload", "");
    struct Case {
        const char* folder;
        std::string name;
        std::string out;
        int32_t rc;
    } cases[] = {
        {"dir/sub", "x.mp3", "\\Storage Card\\KXDownload\\dir\\sub\\x.mp3", 0},
        {"/dir/sub/", "x.mp3", "\\Storage Card\\KXDownload\\dir\\sub\\x.mp3", 0},
        {"", "x.mp3", "\\Storage Card\\KXDownload\\x.mp3", 0},
        {nullptr, "x.mp3", "\\Storage Card\\KXDownload\\x.mp3", 0},
        {"专辑/", "歌.mp3", "\\Storage Card\\KXDownload\\" + gbk("专辑") + "\\" + gbk("歌") + ".mp3", 0},
        {"dir/../../etc", "x", "", APP_PATH_UNSAFE},
        {"dir//sub", "x", "", APP_PATH_UNSAFE},
        {"dir", "..", "", APP_PATH_UNSAFE},
        {"dir", "a/b", "", APP_PATH_UNSAFE},
        {"dir", std::string(240, 'n'), "", APP_PATH_TOO_LONG},
    };
    for (const Case& c : cases) {
        TorrentSeedFileInfo file{};
        file.folder = const_cast<char*>(c.folder);
        file.folder_length = c.folder ? uint32_t(std::strlen(c.folder)) : 0;
        file.name = const_cast<char*>(c.name.c_str());
        file.name_length = uint32_t(c.name.size());
        std::memset(path, 'z', sizeof path);
        EXPECT_EQ(app_bt_sub_file_path(&task, &file, path, sizeof path), c.rc) << c.folder << " " << c.name;
        EXPECT_EQ(std::string(path), c.out) << c.folder << " " << c.name;
    }
}

TEST(TaskText, DateAndTime)
{
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    struct Case {
        const char* local;
        const char* text;
    } cases[] = {
        {"2010-03-05 08:04:09", "2010-03-05 08:04:09"},
        {"2026-12-31 23:59:59", "2026-12-31 23:59:59"},
        {"2001-10-10 10:10:10", "2001-10-10 10:10:10"},
    };
    for (const Case& c : cases) {
        std::string seconds = run_command(std::string("TZ=Asia/Shanghai date -d '") + c.local + "' +%s");
        char text[32];
        ASSERT_EQ(app_format_date_time(uint32_t(std::stoul(seconds)), text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
    }
    char text[32];
    EXPECT_EQ(app_format_date_time(0xFFFFFFFFu, text, sizeof text), APP_DATE_UNSHOWN);
    EXPECT_STREQ(text, "");
    unsetenv("TZ");
    tzset();
}

// Times read h:mm:ss wherever the user sees them: date(1) writes the same for every second of a
// day; longer times keep counting the hours up to 99.
TEST(TaskText, TimesAsHoursMinutesAndSeconds)
{
    std::string dates, got;
    for (uint32_t s = 0; s < 86400; s += 7 * 59 + 3) {
        dates += "@" + std::to_string(s) + "\\n";
        char text[16];
        app_format_clock(s, text, sizeof text);
        got += std::string(text) + "\n";
    }
    EXPECT_EQ(got, run_command("printf '" + dates + "' | date -u -f - +%-H:%M:%S"));
    struct Case {
        uint64_t seconds;
        std::string text;
    } cases[] = {
        {59, "0:00:59"}, {4625, "1:17:05"}, {86400 + 3599, "24:59:59"}, {3600ull * 100 - 1, "99:59:59"},
        {3600ull * 100, gbk("未知")}, {~0ull, gbk("未知")},
    };
    for (const Case& c : cases) {
        char text[16];
        app_format_clock(c.seconds, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text) << c.seconds;
    }
    char small[5];
    app_format_clock(4625, small, sizeof small);
    EXPECT_STREQ(small, "1:17") << "cut to the buffer";
}

// Speeds read K/s below 1024 K and M/s above, one decimal below 100 of the unit, cut: numfmt(1)
// with its IEC units rounding down writes the same figures where its unit is ours (1 K to 1 G).
TEST(TaskText, SpeedsInKAndM)
{
    std::vector<uint32_t> values;
    for (uint64_t v = 1024; v < (uint64_t{1} << 30); v = v * 1031 / 1000 + 17)
        values.push_back(uint32_t(v));
    for (uint32_t edge : {102399u, 102400u, 1048575u, 1048576u, 104857599u, 104857600u})
        values.push_back(edge);
    std::string input;
    for (uint32_t v : values)
        input += std::to_string(v) + "\\n";
    std::string small_units = run_command("printf '" + input + "' | numfmt --to=iec --round=down --format=%.1f");
    std::string whole_units = run_command("printf '" + input + "' | numfmt --to=iec --round=down");
    std::string expected, got;
    for (size_t i = 0, a = 0, b = 0; i < values.size(); ++i) {
        size_t a_end = small_units.find('\n', a), b_end = whole_units.find('\n', b);
        std::string one = small_units.substr(a, a_end - a), whole = whole_units.substr(b, b_end - b);
        a = a_end + 1;
        b = b_end + 1;
        // numfmt's figure below 100 of a unit with its decimal, its whole one from 100 on.
        expected += (std::stod(one) < 100 ? one : whole) + "/s\n";
        char text[16];
        app_format_speed(values[i], text, sizeof text);
        got += std::string(text) + "\n";
    }
    EXPECT_EQ(got, expected);
    struct Case {
        uint32_t speed;
        const char* text;
    } cases[] = {
        {0, "0.0K/s"}, {101, "0.0K/s"}, {103, "0.1K/s"}, {1023, "0.9K/s"}, {20275, "19.7K/s"},
        {472371, "461K/s"}, {1048575, "1023K/s"}, {1048576, "1.0M/s"}, {0xFFFFFFFFu, "4095M/s"},
    };
    for (const Case& c : cases) {
        char text[16];
        app_format_speed(c.speed, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.speed;
    }
}

TEST(TaskText, StateWordsProgressAndTimeLeft)
{
    const char* words[] = {"等待", "运行", "暂停", "完成", "失败", "删除"};
    for (uint32_t s = 0; s < 6; ++s)
        EXPECT_EQ(std::string(app_task_state_word(s)), gbk(words[s])) << s;
    EXPECT_EQ(app_task_state_word(6), nullptr);

    const std::string unknown = gbk("未知");
    char text[64];
    // Rows: 10 MB with 2.5 MB at 50 K/s leaves 153 s.
    struct Row {
        uint32_t speed;
        uint64_t size, downloaded;
        std::string text;
    } rows[] = {
        {51200, 10485760, 2621440, "0:02:33"},
        {1, 3600 * 25 + 61, 0, "25:01:01"},
        {1, 3600 * 100, 0, unknown},
        {0, 100, 10, unknown},
        {100, 0, 10, unknown},
        {100, 10, 20, "0:00:00"},
    };
    for (const Row& r : rows) {
        app_format_row_time_left(r.speed, r.size, r.downloaded, text, sizeof text);
        EXPECT_EQ(std::string(text), r.text) << r.speed << " " << r.size;
    }
    // The detail dialog: the average speed since the start.
    struct Detail {
        uint32_t start, now;
        uint64_t size, downloaded;
        std::string text;
    } details[] = {
        {1000, 1100, 10000, 5000, "0:01:40"},   // 50 B/s, 5000 left
        {1000, 1000, 10000, 5000, unknown},     // no time gone: 3600000 s
        {1100, 1000, 10000, 5000, unknown},     // a start after now
        {0, 3600 * 99, 3600ull * 99 * 2, 3600ull * 99, "99:00:00"},
        {1000, 1010, 100, 100, "0:00:00"},
    };
    for (const Detail& d : details) {
        app_format_time_left(d.start, d.now, d.size, d.downloaded, text, sizeof text);
        EXPECT_EQ(std::string(text), d.text) << d.start << " " << d.now;
    }
    app_format_duration(0, 100 * 3600, text, sizeof text);
    EXPECT_EQ(std::string(text), unknown);

    app_format_progress(10485760, 2621440, text, sizeof text);
    EXPECT_STREQ(text, "2.5M      25.0%");
    app_format_progress(3000, 1, text, sizeof text);
    EXPECT_STREQ(text, "1.0B      0.0%");
    app_format_progress(0, 0, text, sizeof text);
    EXPECT_STREQ(text, "0.0B      0.0%");
}

TEST(TaskText, CreateErrorTexts)
{
    struct Case {
        int32_t code;
        std::string text;
    } cases[] = {
        {TASK_ALREADY_EXIST, gbk("任务已存在!") + "(102409)"},
        {FILE_ALREADY_EXIST, gbk("已存在同名文件!") + "(102416)"},
        {INVALID_FILE_PATH, gbk("文件存放路径错误!") + "(102438)"},
        {INVALID_URL, gbk("无效的网络地址!") + "(102439)"},
        {INVALID_FILE_NAME, gbk("文件名错误!") + "(102444)"},
        {FOLDER_NOT_WRITABLE, gbk("文件存放路径无法写入!") + "(102451)"},
        // Any other: the words of its cause.
        {404, gbk("创建任务失败:文件不存在(404)")},
        {102410, gbk("创建任务失败:系统忙,请稍后再试(102410)")},
    };
    for (const Case& c : cases) {
        char text[128];
        app_create_error_text(c.code, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text) << c.code;
    }
}

// A failed row says its cause in a few words (the place is narrow); a box and the detail
// dialog add the code in brackets. The engine's numbers the first users met in the details.
TEST(TaskText, CauseOfAFailureInWords)
{
    struct Case {
        int32_t code;
        const char* words;
    } const cases[] = {
        {9244, "文件不存在"},     {10061, "无法连接服务器"}, {2148, "找不到服务器"},
        {10060, "连接超时"},      {130, "没有可用的下载资源"}, {15400, "部分文件下载失败"},
        {99999, "未知错误"},
    };
    for (const Case& c : cases) {
        char text[64];
        app_cause_text(c.code, false, text, sizeof text);
        EXPECT_EQ(std::string(text), gbk(c.words)) << c.code;
        app_cause_text(c.code, true, text, sizeof text);
        EXPECT_EQ(std::string(text), gbk(c.words) + "(" + std::to_string(c.code) + ")") << c.code;
    }
    // Too small a buffer is left empty, never cut inside a character.
    char small[5] = "xxxx";
    app_cause_text(9244, false, small, sizeof small);
    EXPECT_STREQ(small, "");
}

TEST(TaskText, KindOfATypedLink)
{
    struct Case {
        const char* link;
        uint32_t kind;
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF01234567", QVM_KIND_CID},
        // The zero id names nothing.
        {"0000000000000000000000000000000000000000", APP_LINK_NO_KIND},
        {"0123456789abcdef0123456789ABCDEF0123456", APP_LINK_NO_KIND},  // 39 digits
        {"0123456789abcdef0123456789ABCDEF012345678", APP_LINK_NO_KIND},  // 41 digits
        {"0123456789abcdef0123456789ABCDEF0123456g", APP_LINK_NO_KIND},
        {"ed2k://|file|a.bin|10|0123456789ABCDEF0123456789ABCDEF|/", QVM_KIND_ED2K},
        {"ED2K://|file|a.bin|10|0123456789ABCDEF0123456789ABCDEF|/", QVM_KIND_URL},
        {"http://127.0.0.1/a.bin", QVM_KIND_URL},
        {"https://127.0.0.1/a.bin", QVM_KIND_URL},
        {"ftp://127.0.0.1/a.bin", QVM_KIND_URL},
        {"korvane://QUFodHRwOi8vMTI3LjAuMC4xL2EuYmluWlo=", QVM_KIND_URL},
        {"HTTPS://127.0.0.1/a.bin", QVM_KIND_URL},
        {"Http://127.0.0.1/a.bin", APP_LINK_NO_KIND},  // the manager takes one case or the other
        {"gopher://127.0.0.1/a.bin", APP_LINK_NO_KIND},
        {"http:/127.0.0.1/a.bin", APP_LINK_NO_KIND},
        {"127.0.0.1/a.bin", APP_LINK_NO_KIND},
        {"", APP_LINK_NO_KIND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app_link_task_kind(c.link, std::strlen(c.link)), c.kind) << c.link;
    EXPECT_EQ(app_link_task_kind(nullptr, 5), APP_LINK_NO_KIND);
}

}  // namespace
