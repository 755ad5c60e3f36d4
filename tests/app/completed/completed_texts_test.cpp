// The completed page's tables: file categories by extension, the rename failure texts (GBK made
// by iconv), the torrent name that opens the BT dialog, padding files.
#include "app/tasks/bt_files.h"
#include "app/completed/completed_actions.h"
#include "app/completed/completed_tree.h"
#include "app/tasks/task_state.h"

#include "tests/toolkit/support/gbk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each name goes through app_file_category alone. The rows show that the text after the last dot
// decides, whatever its case, with spaces skipped: "x.tar.RAR" is judged by "RAR", and "song. mp3"
// by "mp3". The whole extension must match, so neither "a.mp" nor "a.mp33" counts as music.
TEST(CompletedTexts, FileCategoryByExtension)
{
    struct Case {
        const char* name;
        uint32_t category;
    } const cases[] = {
        {"Movie.RMVB", APP_CATEGORY_VIDEO},       {"song. mp3", APP_CATEGORY_MUSIC},
        {"song.mp3 ", APP_CATEGORY_MUSIC},        {"archive.tar.gz", APP_CATEGORY_OTHER},
        {"README", APP_CATEGORY_OTHER},           {"a.kv", APP_CATEGORY_VIDEO},
        {"a.mkv", APP_CATEGORY_OTHER},            {"book.PDF", APP_CATEGORY_BOOKS},
        {"sheet.excel", APP_CATEGORY_BOOKS},      {"setup.exe", APP_CATEGORY_SOFTWARE},
        {"x.tar.RAR", APP_CATEGORY_SOFTWARE},     {"trailing.", APP_CATEGORY_OTHER},
        {".mp3", APP_CATEGORY_MUSIC},             {"a.mp", APP_CATEGORY_OTHER},
        {"a.mp33", APP_CATEGORY_OTHER},           {"a.aiff", APP_CATEGORY_MUSIC},
        {"\xD2\xF4\xC0\xD6.wma", APP_CATEGORY_MUSIC},  // a GBK name
        {"", APP_CATEGORY_OTHER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app_file_category(c.name), c.category) << "'" << c.name << "'";
    // A null name falls in the same category as an empty one, so a caller may pass it.
    EXPECT_EQ(app_file_category(nullptr), APP_CATEGORY_OTHER);
    // At most 31 characters of the extension are read: a longer one matches nothing.
    std::string long_ext = "a." + std::string(40, ' ') + "mp3";
    // Spaces are skipped in the short names above, so only the limit decides here: the 40 spaces
    // use up the 31 characters before "mp3" is reached.
    EXPECT_EQ(app_file_category(long_ext.c_str()), APP_CATEGORY_OTHER);
}

TEST(CompletedTexts, RenameFailureTexts)
{
    // Several codes share one sentence, and the number in brackets tells them apart. A code
    // without a sentence, such as 102444, gets the plain "Error Code: " form with no brackets.
    struct Case {
        int32_t code;
        std::string text;
    } const cases[] = {
        {102416, gbk("已存在该名字的文件!") + "(102416)"},
        {-11, gbk("已存在该名字的文件!") + "(-11)"},
        {183, gbk("已存在该名字的文件!") + "(183)"},
        {-21, gbk("文件正在被其他程序使用!") + "(-21)"},
        {-14, gbk("文件正在被其他程序使用!") + "(-14)"},
        {-1, gbk("找不到文件!") + "(-1)"},
        {2, gbk("找不到文件!") + "(2)"},
        {102444, "Error Code: 102444"},
        {7, "Error Code: 7"},
    };
    for (const Case& c : cases) {
        char text[128] = {};
        app_rename_error_text(c.code, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text) << c.code;
    }
    // A short buffer is cut, never overrun.
    char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // The size passed is one less than the array, which leaves small[5] as a guard byte.
    app_rename_error_text(7, small, 5);
    // Five bytes hold four characters and the terminator. The array starts full of 'x', so the
    // terminator has to come from the call.
    EXPECT_STREQ(small, "Erro");
    EXPECT_EQ(small[5], 'x');
}

TEST(CompletedTexts, TorrentNamesOpenTheDialog)
{
    EXPECT_TRUE(app_is_torrent_name("y.torrent"));
    EXPECT_TRUE(app_is_torrent_name("torrent"));
    // The name only has to end in these seven letters; no dot is needed. Unlike the categories,
    // case matters.
    EXPECT_TRUE(app_is_torrent_name("ytorrent"));
    EXPECT_FALSE(app_is_torrent_name("y.TORRENT"));
    EXPECT_FALSE(app_is_torrent_name("y.torrent.txt"));
    // Six letters, one shorter than the ending compared.
    EXPECT_FALSE(app_is_torrent_name("orrent"));
    EXPECT_FALSE(app_is_torrent_name(nullptr));
}

TEST(CompletedTexts, PaddingFilesOfATorrent)
{
    EXPECT_TRUE(app_bt_is_padding("_____padding_file_0_abc"));
    // The marker also counts after a folder, not just at the start of the path.
    EXPECT_TRUE(app_bt_is_padding("x/_____padding_file_12"));
    // The bare marker is not enough: both accepted names continue with an underscore and a number.
    EXPECT_FALSE(app_bt_is_padding("_____padding_file"));
    EXPECT_FALSE(app_bt_is_padding("padding.mp3"));
    EXPECT_FALSE(app_bt_is_padding(nullptr));
}

}  // namespace
