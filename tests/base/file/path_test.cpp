#include "base/file/path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vz_errno.h"
#include "base/file/file_status.h"
#include "base/memory/pool.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"

namespace {

// GBK bytes used below (from glibc iconv's GBK table):
//   乗 U+4E57 = 81 5C and 俓 U+4FD3 = 82 5C: trail byte '\'
//   亅 U+4E85 = 81 7C: trail byte '|'
//   下载 = CF C2 D4 D8; 中 = D6 D0
const std::string kJou = "\x81\x5c";
const std::string kJue = "\x81\x7c";
const std::string kXiazai = "\xcf\xc2\xd4\xd8";
const std::string kZhong = "\xd6\xd0";

struct NormCase {
    std::string in;
    std::string out;  // empty with rc != 0
    int32_t rc;
};

TEST(NormalizePath, CollapsesSeparatorRunsAndKeepsDoubleByteCharacters)
{
    const NormCase cases[] = {
        {"//a\\/b/", "\\a\\b\\", 0},
        {"a", "a", 0},
        {"\\\\/x//y", "\\x\\y", 0},
        {"", "", 0},
        // A trail byte 0x5C is part of its character: it neither merges with the separator
        // after it nor counts as one.
        {kJou + "\\b", kJou + "\\b", 0},
        {kJou + "//b", kJou + "\\b", 0},
        {"\\" + kJou + kJou + "\\\\" + kJou, "\\" + kJou + kJou + "\\" + kJou, 0},
        // UTF-8 input becomes GBK.
        {"\xe4\xb8\x8b\xe8\xbd\xbd/x", kXiazai + "\\x", 0},
        {std::string(255, 'a'), std::string(255, 'a'), 0},
        {std::string(256, 'a'), "", INVALID_ARGUMENT},
        {"/" + std::string(254, 'a'), "\\" + std::string(254, 'a'), 0},
        // Half a character at the end: a separator appended later would become its trail byte.
        {"C::\\\xd6\xd0\xd0", "", INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        char out[VZ_PATH_SIZE];
        size_t len = 999;
        int32_t rc = vz_normalize_path(c.in.c_str(), out, sizeof out, &len);
        EXPECT_EQ(rc, c.rc) << c.in;
        if (rc == 0) {
            EXPECT_EQ(std::string(out), c.out) << c.in;
            EXPECT_EQ(len, c.out.size()) << c.in;
        }
    }
}

TEST(NormalizePath, RefusesNullArgumentsAndOutputsWithoutRoomForTheTerminator)
{
    char out[8];
    size_t len = 0;
    EXPECT_EQ(vz_normalize_path(nullptr, out, sizeof out, &len), INVALID_ARGUMENT);
    EXPECT_EQ(vz_normalize_path("a", nullptr, sizeof out, &len), INVALID_ARGUMENT);
    EXPECT_EQ(vz_normalize_path("a", out, sizeof out, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(vz_normalize_path("abcde", out, 5, &len), VZ_PATH_NO_ROOM);
    ASSERT_EQ(vz_normalize_path("abcde", out, 6, &len), 0);
    EXPECT_STREQ(out, "abcde");
    // A double-byte character is never cut in half.
    std::string two = "a" + kZhong;
    EXPECT_EQ(vz_normalize_path(two.c_str(), out, 3, &len), VZ_PATH_NO_ROOM);
}

TEST(NormalizeDirPath, AppendsOneBackslash)
{
    const NormCase cases[] = {
        {"", "", VZ_PATH_NO_ROOM},
        {"a\\", "a\\", 0},
        {"a", "a\\", 0},
        {"a//", "a\\", 0},
        // Ends in a trail byte 0x5C, not in a separator.
        {"a\\" + kJou, "a\\" + kJou + "\\", 0},
        {std::string(254, 'a'), std::string(254, 'a') + "\\", 0},
        {std::string(255, 'a'), "", VZ_PATH_NO_ROOM},
    };
    for (const auto& c : cases) {
        char out[VZ_PATH_SIZE];
        size_t len = 0;
        int32_t rc = vz_normalize_dir_path(c.in.c_str(), out, sizeof out, &len);
        EXPECT_EQ(rc, c.rc) << c.in;
        if (rc == 0) {
            EXPECT_EQ(std::string(out), c.out) << c.in;
            EXPECT_EQ(len, c.out.size());
        }
    }
}

TEST(ValidFileName, ForbiddenCharactersOutsideDoubleByteCharacters)
{
    const std::pair<std::string, int32_t> cases[] = {
        {"a b.txt", 1}, {"name.tar.gz", 1}, {kJou + ".txt", 1}, {kJue + "x", 1}, {kXiazai, 1},
        {"a\tb", 0}, {"a\rb", 0}, {"a\nb", 0}, {"a<b", 0}, {"a>b", 0}, {"a/b", 0}, {"a\\b", 0},
        {"a|b", 0}, {"a:b", 0}, {"a\"b", 0}, {"a*b", 0}, {"a?b", 0}, {kJou + "|", 0},
        // Folder names and control bytes (ESC would reach a terminal that lists the folder).
        {".", 0}, {"..", 0}, {"...", 1}, {".hidden", 1}, {"a..", 1},
        {"a\x1B[2Jb", 0}, {"\x01", 0}, {"a\x7F", 0}, {"\x80\x80", 1},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(vz_is_valid_file_name(name.c_str()), valid) << name;
    EXPECT_EQ(vz_is_valid_file_name(nullptr), 0);
}

TEST(LastSeparator, SkipsTrailBytes)
{
    std::string p = "\\a\\" + kJou;
    EXPECT_EQ(vz_path_last_sep(p.c_str(), p.size()), 2);
    EXPECT_EQ(vz_path_last_sep(kJou.c_str(), kJou.size()), -1);
    EXPECT_EQ(vz_path_last_sep("\\", 1), 0);
    EXPECT_EQ(vz_path_last_sep("ab", 2), -1);
}

TEST(ResolvePath, RelativePathsFollowTheProgramFolderOrTheRoot)
{
    sim_folders_reset();
    struct Case {
        std::string in;
        int32_t base;
        std::string out;
    };
    const Case cases[] = {
        {"x\\y", VZ_PATH_FROM_PROGRAM, "\\Program Files\\korvane\\x\\y"},
        {".\\x", VZ_PATH_FROM_PROGRAM, "\\Program Files\\korvane\\x"},
        {"x", VZ_PATH_FROM_ROOT, "\\x"},
        {"\\a\\b", VZ_PATH_FROM_PROGRAM, "\\a\\b"},
        {"C:\\a", VZ_PATH_FROM_PROGRAM, "\\a"},
    };
    for (const auto& c : cases) {
        char out[VZ_PATH_SIZE];
        ASSERT_EQ(vz_path_resolve(c.in.c_str(), c.base, out), 0) << c.in;
        EXPECT_EQ(std::string(out), c.out);
    }
    // Too long once the program folder is put in front: refused, never shortened.
    char out[VZ_PATH_SIZE];
    std::string rel(240, 'r');
    EXPECT_EQ(vz_path_resolve(rel.c_str(), VZ_PATH_FROM_PROGRAM, out), VZ_WIN_FILENAME_EXCED_RANGE);
    EXPECT_EQ(vz_path_resolve(rel.c_str(), VZ_PATH_FROM_ROOT, out), 0);
}

TEST(PathToLinux, MountTableLongestPrefixWins)
{
    DeviceTree tree;
    struct Case {
        std::string phone;
        std::string linux_path;  // empty: expect rc
        int32_t rc;
    };
    const Case cases[] = {
        {"\\Program Files\\korvane\\a\\b", tree.program + "/a/b", 0},
        {"\\program files\\KORVANE\\a", tree.program + "/a", 0},
        {"\\Program Files\\korvane2\\a", tree.root + "/Program Files/korvane2/a", 0},
        {"\\Program Files\\x", tree.root + "/Program Files/x", 0},
        {"\\Storage Card\\KXDownload\\f", tree.card + "/KXDownload/f", 0},
        {"\\Storage Card", tree.card, 0},
        {"\\Storage Cardx\\f", tree.root + "/Storage Cardx/f", 0},
        {"\\x\\", tree.root + "/x/", 0},
        {"\\a\\.\\b", tree.root + "/a/b", 0},
        {"\\" + kXiazai + "\\" + kJou, tree.root + "/\xe4\xb8\x8b\xe8\xbd\xbd/\xe4\xb9\x97", 0},
        {"\\Storage Card\\..\\..\\etc", "", VZ_WIN_INVALID_NAME},
        // D7 FA is one of the five GBK codes without a character.
        {"\\\xd7\xfa", "", VZ_WIN_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        std::string out;
        int32_t rc = vz_path_to_linux(c.phone.c_str(), &out);
        EXPECT_EQ(rc, c.rc) << c.phone;
        if (rc == 0) {
            EXPECT_EQ(out, c.linux_path) << c.phone;
        }
    }
}

TEST(PathToLinux, LongChineseNameFailsInsteadOfBeingShortened)
{
    DeviceTree tree;
    // 85 x 中 are 170 GBK bytes and 255 UTF-8 bytes, the most a Linux name holds; one more
    // character fits the phone's 255 bytes but not Linux.
    std::string fits;
    std::string fits_utf8;
    for (int i = 0; i < 85; ++i) {
        fits += kZhong;
        fits_utf8 += "\xe4\xb8\xad";
    }
    std::string out;
    ASSERT_EQ(vz_path_to_linux(("\\" + fits).c_str(), &out), 0);
    EXPECT_EQ(out, tree.root + "/" + fits_utf8);
    EXPECT_EQ(vz_path_to_linux(("\\" + fits + kZhong).c_str(), &out), VZ_WIN_FILENAME_EXCED_RANGE);
}

TEST(AppDirs, ProgramAndResourceFolders)
{
    sim_folders_reset();
    ASSERT_EQ(ui_pool_init(), 0);
    EXPECT_STREQ(vz_get_app_dir(), "");
    ASSERT_EQ(vz_init_app_dirs(), 0);
    EXPECT_STREQ(vz_get_app_dir(), "\\Program Files\\korvane\\");
    EXPECT_STREQ(vz_get_resource_dir(), "\\Program Files\\korvane\\resource\\");
    sim_program_folder_phone_set("\\\xe4\xb8\x8b\xe8\xbd\xbd");  // UTF-8 下载
    ASSERT_EQ(vz_init_app_dirs(), 0);
    EXPECT_EQ(std::string(vz_get_app_dir()), "\\" + kXiazai + "\\");
    vz_uninit_app_dirs();
    EXPECT_STREQ(vz_get_app_dir(), "");
    EXPECT_STREQ(vz_get_resource_dir(), "");
    ui_pool_uninit();
    sim_folders_reset();
}

}  // namespace
