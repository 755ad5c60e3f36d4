// The settings file qvm.cfg: fixtures written by the printf command (and iconv for GBK text) are
// loaded, and what the manager holds is read back from the file it writes.
#include "base/file/platform_hooks.h"
#include "base/settings/settings_status.h"
#include "manager/manager_status.h"
#include "manager/qvm_cfg.h"
#include "platform/vz_errno.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// The system folder lies on the storage card, where files are not private by default.
constexpr const char* kFolder = "\\Storage Card";

class QvmCfg : public ::testing::Test {
protected:
    void TearDown() override
    {
        platform_hooks_set(nullptr);
        EXPECT_EQ(cfg_close(), cfg_close_expected_);
    }
    std::string file() const { return tree_.card + "/qvm.cfg"; }
    std::string text() const { return read_linux_file(file()); }
    // Loads a fixture made by printf.
    void load(const std::string& format)
    {
        ASSERT_TRUE(printf_file(file(), format));
        ASSERT_EQ(cfg_load(kFolder), 0);
    }
    std::string get(const char* key, const char* fallback = "")
    {
        char buffer[64] = {};
        std::strncpy(buffer, fallback, sizeof buffer - 1);
        EXPECT_EQ(cfg_get_str(key, buffer), 0);
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }
    mode_t mode() const
    {
        struct stat st{};
        return stat(file().c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    DeviceTree tree_;
    int32_t cfg_close_expected_ = 0;
};

struct FileCase {
    const char* what;
    std::string fixture;   // printf format
    std::string written;   // the file after loading and saving it again
};

}  // namespace

TEST_F(QvmCfg, FixturesLoadAsTheFileRulesSay)
{
    const std::string k70(70, 'k'), v70(70, 'v');
    const FileCase cases[] = {
        {"blanks, tabs and CR around key and value", " \tkey one \t=  value 1 \r\nb=2\n",
         "key one=value 1\nb=2\n"},
        {"the first '=' splits", "url=http://h/?a=1&b=2\n", "url=http://h/?a=1&b=2\n"},
        {"duplicate keys both stay", "k=first\nk=second\n", "k=first\nk=second\n"},
        {"a last line without its line feed is not read", "a=1\nb=2", "a=1\n"},
        {"lines without '=' and empty lines are skipped", "junk\n\n=\nx=1\n", "=\nx=1\n"},
        {"key and value cut to 63 bytes", k70 + "=" + v70 + "\n", k70.substr(0, 63) + "=" + v70.substr(0, 63) + "\n"},
        {"cut first, then stripped", "k=" + std::string(60, 'v') + "   tail\n", "k=" + std::string(60, 'v') + "\n"},
        {"a line longer than 255 bytes is read like any other",
         std::string(300, 'k') + "=" + std::string(400, 'v') + "\nz=1\n",
         std::string(63, 'k') + "=" + std::string(63, 'v') + "\nz=1\n"},
        {"escapes are bytes", "p=\\\\Storage Card\\\\KXDownload\n", "p=\\Storage Card\\KXDownload\n"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each fixture is a file of its own, without the copy the previous case's writes left.
        unlink((file() + ".bak").c_str());
        load(c.fixture);
        ASSERT_EQ(cfg_save(), 0);
        EXPECT_EQ(text(), c.written);
        ASSERT_EQ(cfg_close(), 0);
    }
}

TEST_F(QvmCfg, DuplicateKeysReadAndSetTheFirst)
{
    load("k=first\\nk=second\\ntwo=a=b\\n");
    EXPECT_EQ(get("k"), "first");
    EXPECT_EQ(get("two"), "a=b");
    ASSERT_EQ(cfg_set_str("k", "changed"), 0);
    EXPECT_EQ(text(), "k=changed\nk=second\ntwo=a=b\n");
}

TEST_F(QvmCfg, GbkTextPassesThroughUnchanged)
{
    // GBK bytes made by iconv from UTF-8; one value ends in the middle of a character at 63 bytes.
    std::string gbk_file = tree_.top + "/gbk.txt";
    ASSERT_TRUE(run_to_file({"sh", "-c",
                             "printf 'ui.member.name=会员名字\\n路径=下载\\ncut=" + std::string(31, 'x') +
                                 "汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字汉字\\n' | iconv -f UTF-8 -t GBK"},
                            gbk_file));
    std::string fixture = read_linux_file(gbk_file);
    ASSERT_TRUE(write_linux_file(file(), fixture));
    ASSERT_EQ(cfg_load(kFolder), 0);
    EXPECT_EQ(get("ui.member.name"), "\xBB\xE1\xD4\xB1\xC3\xFB\xD7\xD6");  // 会员名字
    EXPECT_EQ(get("\xC2\xB7\xBE\xB6"), "\xCF\xC2\xD4\xD8");               // 路径 = 下载
    std::string cut = get("cut");
    EXPECT_EQ(cut.size(), 63u);
    EXPECT_EQ(cut.substr(31, 2), "\xBA\xBA");  // 汉
    ASSERT_EQ(cfg_save(), 0);
    // Everything comes back as it was, apart from the cut line.
    size_t cut_line = fixture.find("cut=");
    EXPECT_EQ(text(), fixture.substr(0, cut_line) + "cut=" + cut + "\n");
}

TEST_F(QvmCfg, ReadsInsertDefaultsThatTheNextWriteCarries)
{
    load("a=1\\n");
    int32_t n = 20;
    ASSERT_EQ(cfg_get_int("download_task.max_cache_num", &n), 0);
    EXPECT_EQ(n, 20);
    int32_t flag = 7;
    ASSERT_EQ(cfg_get_bool("ui.member.remember_pwd", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(get("system.download_path", "  \\Storage Card\\x  "), "  \\Storage Card\\x  ");
    EXPECT_EQ(text(), "a=1\n");  // reads never write
    ASSERT_EQ(cfg_set_int("system.max_running_tasks", 5), 0);
    EXPECT_EQ(text(), "a=1\ndownload_task.max_cache_num=20\nui.member.remember_pwd=1\n"
                      "system.download_path=\\Storage Card\\x\nsystem.max_running_tasks=5\n");
    n = 3;
    ASSERT_EQ(cfg_get_int("download_task.max_cache_num", &n), 0);
    EXPECT_EQ(n, 20);
}

TEST_F(QvmCfg, SetsKeepTrailingBlanksOnlyForKeysThatExist)
{
    load("name=old\\n");
    ASSERT_EQ(cfg_set_str("name", " spaced  "), 0);
    ASSERT_EQ(cfg_set_str("fresh", " spaced  "), 0);
    ASSERT_EQ(cfg_set_bool("flag", 9), 0);
    EXPECT_EQ(text(), "name= spaced  \nfresh=spaced\nflag=1\n");
    EXPECT_EQ(get("name"), " spaced  ");
    ASSERT_EQ(cfg_set_str("long", std::string(80, 'x').c_str()), 0);
    EXPECT_EQ(get("long"), std::string(63, 'x'));
}

TEST_F(QvmCfg, IntegersReadLikeAtoi)
{
    load("a= -12xyz\\nb=junk\\nc=+7\\nd=99999999999\\n");
    const std::pair<const char*, int32_t> expected[] = {{"a", -12}, {"b", 0}, {"c", 7}, {"d", INT32_MAX}};
    for (const auto& [key, value] : expected) {
        int32_t v = 55;
        ASSERT_EQ(cfg_get_int(key, &v), 0);
        EXPECT_EQ(v, value) << key;
    }
}

TEST_F(QvmCfg, AMissingFileIsCreatedPrivateAndEmpty)
{
    ASSERT_EQ(cfg_load(kFolder), 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(cfg_save(), SETTINGS_EMPTY);
    // A file that was readable by others is replaced by a private one at the first write.
    ASSERT_EQ(cfg_close(), SETTINGS_EMPTY);
    ASSERT_TRUE(printf_file(file(), "ui.member.password=0123456789abcdef\\n"));
    ASSERT_EQ(chmod(file().c_str(), 0644), 0);
    ASSERT_EQ(cfg_load(kFolder), 0);
    ASSERT_EQ(cfg_set_str("ui.member.name", "x"), 0);
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(QvmCfg, ArgumentAndPathErrors)
{
    load("a=1\\n");
    char buffer[64] = {};
    int32_t v = 0;
    EXPECT_EQ(cfg_get_str(nullptr, buffer), SETTINGS_NULL_KEY);
    EXPECT_EQ(cfg_get_str("a", nullptr), SETTINGS_NULL_VALUE);
    EXPECT_EQ(cfg_get_int("a", nullptr), SETTINGS_NULL_VALUE);
    EXPECT_EQ(cfg_get_bool(nullptr, &v), SETTINGS_NULL_KEY);
    EXPECT_EQ(cfg_set_str(nullptr, "x"), SETTINGS_NULL_KEY);
    EXPECT_EQ(cfg_set_str("a", nullptr), SETTINGS_NULL_VALUE);
    ASSERT_EQ(cfg_close(), 0);
    // A folder so long that its qvm.cfg path would be cut names no file.
    std::string folder = "\\" + std::string(250, 'f');
    EXPECT_EQ(cfg_load(folder.c_str()), SETTINGS_NO_FILE_PATH);
    EXPECT_EQ(cfg_set_str("a", "2"), 0);  // kept in memory, never written
    EXPECT_EQ(text(), "a=1\n");
}

TEST_F(QvmCfg, AFailedWriteLeavesTheOldFileAndTakesTheSetBack)
{
    load("a=1\\n");
    PlatformHooks hooks{};
    hooks.pwrite = [](VzFile, const void*, size_t, uint64_t, size_t* count) -> int32_t {
        if (count != nullptr)
            *count = 0;
        return VZ_WIN_DISK_FULL;
    };
    platform_hooks_set(&hooks);
    // A full disk: neither a new key nor a new value is in force, now or after a restart.
    EXPECT_EQ(cfg_set_str("b", "2"), VZ_WIN_DISK_FULL);
    EXPECT_EQ(cfg_set_str("a", "5"), VZ_WIN_DISK_FULL);
    EXPECT_EQ(text(), "a=1\n");
    platform_hooks_set(nullptr);
    EXPECT_EQ(get("a"), "1");
    ASSERT_EQ(cfg_set_str("c", "3"), 0);
    EXPECT_EQ(text(), "a=1\nc=3\n");
    EXPECT_EQ(get("b", "none"), "none");
    ASSERT_EQ(cfg_set_str("b", "2"), 0);
    EXPECT_EQ(text(), "a=1\nc=3\nb=2\n");
    // The close writes once more: a default inserted by a read reaches the file.
    int32_t n = 4;
    ASSERT_EQ(cfg_get_int("d", &n), 0);
    EXPECT_EQ(text(), "a=1\nc=3\nb=2\n");
    ASSERT_EQ(cfg_close(), 0);
    EXPECT_EQ(text(), "a=1\nc=3\nb=2\nd=4\n");
}

namespace {

// The settings a file written by the program holds, GBK text among them.
const std::pair<const char*, const char*> kWritten[] = {
    {"system.task_store_file", "\\Storage Card\\qvm_task_store.dat"},
    {"system.download_path", "\\Storage Card\\KXDownload"},
    {"system.max_running_tasks", "5"},
    {"system.task_auto_start", "1"},
    {"ui.member.name", "\xBB\xE1\xD4\xB1 name"},  // 会员
    {"ui.floating_wnd.left", "-17"},
};

class QvmCfgDamage : public QvmCfg {
protected:
    // Writes kWritten through the sets: the file and its copy as the program leaves them.
    void write_settings()
    {
        ASSERT_EQ(cfg_load(kFolder), 0);
        for (const auto& [key, value] : kWritten)
            ASSERT_EQ(cfg_set_str(key, value), 0);
        ASSERT_EQ(cfg_close(), 0);
        good_ = text();
        copy_ = read_linux_file(file() + ".bak");
        ASSERT_FALSE(copy_.empty());
    }
    // Puts the file back as written with its copy, then the given content in its place.
    void damage(const std::string& content)
    {
        ASSERT_TRUE(write_linux_file(file(), content));
        ASSERT_TRUE(write_linux_file(file() + ".bak", copy_));
        unlink((file() + ".old").c_str());
    }
    // Every written setting reads as it was written.
    void expect_every_setting()
    {
        for (const auto& [key, value] : kWritten)
            EXPECT_EQ(get(key, "missing"), value) << key;
    }

    std::string good_;
    std::string copy_;
};

}  // namespace

TEST_F(QvmCfgDamage, AFlippedByteAnywhereIsSetAsideReportedAndTheSettingsComeBack)
{
    write_settings();
    for (size_t at = 0; at < good_.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string bad = good_;
        bad[at] = static_cast<char>(bad[at] ^ 0xFF);
        damage(bad);
        ASSERT_EQ(cfg_load(kFolder), 0);
        EXPECT_GE(cfg_damaged_lines(), 1u);
        EXPECT_EQ(read_linux_file(file() + ".old"), bad);
        expect_every_setting();
        // Rewritten at once: the next load finds it whole.
        ASSERT_EQ(cfg_close(), 0);
        ASSERT_EQ(cfg_load(kFolder), 0);
        EXPECT_EQ(cfg_damaged_lines(), 0u) << text();
        expect_every_setting();
        ASSERT_EQ(cfg_close(), 0);
    }
    // A key's letter flipped into another letter reads well, but the key is one byte away from
    // one the file lost.
    std::string bad = good_;
    bad[bad.find("max_running") + 2] ^= 0x01;
    damage(bad);
    ASSERT_EQ(cfg_load(kFolder), 0);
    EXPECT_EQ(cfg_damaged_lines(), 1u);
    EXPECT_EQ(read_linux_file(file() + ".old"), bad);
    expect_every_setting();
}

TEST_F(QvmCfgDamage, ACutAnywhereIsSetAsideReportedAndTheSettingsComeBack)
{
    write_settings();
    for (size_t at = 0; at < good_.size(); ++at) {
        SCOPED_TRACE("cut at " + std::to_string(at));
        damage(good_.substr(0, at));
        ASSERT_EQ(cfg_load(kFolder), 0);
        EXPECT_EQ(cfg_damaged_lines(), 1u);
        EXPECT_EQ(read_linux_file(file() + ".old"), good_.substr(0, at));
        expect_every_setting();
        ASSERT_EQ(cfg_close(), 0);
    }
    // A deleted file is an empty one: the copy brings the settings back.
    unlink(file().c_str());
    ASSERT_EQ(cfg_load(kFolder), 0);
    EXPECT_EQ(cfg_damaged_lines(), 1u);
    expect_every_setting();
}

TEST_F(QvmCfgDamage, HandEditsAreTakenAsTheyAre)
{
    write_settings();
    struct Edit {
        const char* what;
        std::string from, to;  // text replaced in the written file
        const char* key;
        const char* value;     // what the key reads after the load
    };
    const Edit edits[] = {
        {"a number", "system.max_running_tasks=5\n", "system.max_running_tasks=2\n", "system.max_running_tasks", "2"},
        {"a folder, CRLF and blanks", "system.download_path=\\Storage Card\\KXDownload\n",
         "system.download_path = \\Storage Card\\Other \r\n", "system.download_path", "\\Storage Card\\Other"},
        {"a flag", "system.task_auto_start=1\n", "system.task_auto_start=0\n", "system.task_auto_start", "0"},
        {"GBK text", "ui.member.name=\xBB\xE1\xD4\xB1 name\n", "ui.member.name=\xCF\xC2\xD4\xD8\n", "ui.member.name",
         "\xCF\xC2\xD4\xD8"},
        {"UTF-8 text", "ui.member.name=\xBB\xE1\xD4\xB1 name\n", "ui.member.name=\xE4\xB8\x8B\n", "ui.member.name",
         "\xE4\xB8\x8B"},
        {"a key added and a blank line", "system.max_running_tasks=5\n",
         "system.max_running_tasks=5\n\nui.extra=typed by hand\n", "ui.extra", "typed by hand"},
        {"a line deleted", "system.task_auto_start=1\n", "", "system.task_auto_start", "none"},
        {"the whole file replaced", good_, "ui.member.name=other\nui.floating_wnd.left=3\n", "system.download_path",
         "none"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        std::string edited = good_;
        size_t at = edited.find(e.from);
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, e.from.size(), e.to);
        damage(edited);
        ASSERT_EQ(cfg_load(kFolder), 0);
        EXPECT_EQ(cfg_damaged_lines(), 0u);
        EXPECT_FALSE(linux_exists(file() + ".old"));
        EXPECT_EQ(get(e.key, "none"), e.value);
        ASSERT_EQ(cfg_close(), 0);
    }
}

TEST_F(QvmCfgDamage, WithoutACopyTheLinesAreCheckedByTheirRules)
{
    // A file from before the copy existed loads as it is; the first write adds the copy.
    load("system.max_running_tasks=4\\nui.member.name=\\273\\341\\nsystem.download_limit_speed=-1\\n");
    EXPECT_EQ(cfg_damaged_lines(), 0u);
    EXPECT_FALSE(linux_exists(file() + ".old"));
    EXPECT_EQ(get("system.max_running_tasks"), "4");
    EXPECT_FALSE(linux_exists(file() + ".bak"));
    ASSERT_EQ(cfg_set_str("ui.member.name", "x"), 0);
    EXPECT_TRUE(linux_exists(file() + ".bak"));
    ASSERT_EQ(cfg_close(), 0);
    unlink((file() + ".bak").c_str());
    // Lines no editor writes are left out and reported; the others stay.
    struct Case {
        const char* what;
        const char* line;  // printf format
    };
    const Case cases[] = {
        {"a control byte", "ui.member.name=a\\001b\\n"},
        {"a lone byte above 0x7F", "system.download_path=\\\\Storage \\303ard\\n"},
        {"no '='", "system.max_running_tasks:3\\n"},
        {"a number that is none", "system.max_running_tasks=3x\\n"},
        {"a number past 32 bits", "system.download_limit_speed=4294967296\\n"},
        {"a flag that is none", "system.task_auto_start=2\\n"},
        {"a cut", "system.task_auto_start=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(std::string("ui.floating_wnd.top=7\\n") + c.line);
        EXPECT_EQ(cfg_damaged_lines(), 1u);
        EXPECT_TRUE(linux_exists(file() + ".old"));
        EXPECT_EQ(text(), "ui.floating_wnd.top=7\n");
        ASSERT_EQ(cfg_close(), 0);
        unlink((file() + ".bak").c_str());
        unlink((file() + ".old").c_str());
    }
}

TEST_F(QvmCfgDamage, ACopyThatFailsItsCheckIsNoCopy)
{
    write_settings();
    std::string copy = copy_;
    copy[copy.size() - 2] ^= 0x01;
    std::string edited = good_ + "ui.extra=1\n";
    ASSERT_TRUE(write_linux_file(file(), edited));
    ASSERT_TRUE(write_linux_file(file() + ".bak", copy));
    ASSERT_EQ(cfg_load(kFolder), 0);
    EXPECT_EQ(cfg_damaged_lines(), 0u);
    EXPECT_EQ(get("ui.extra"), "1");
    // A cut file is no longer made whole from it.
    ASSERT_EQ(cfg_close(), 0);
    ASSERT_TRUE(write_linux_file(file(), good_.substr(0, good_.find('\n') + 1)));
    ASSERT_TRUE(write_linux_file(file() + ".bak", copy));
    ASSERT_EQ(cfg_load(kFolder), 0);
    EXPECT_EQ(cfg_damaged_lines(), 0u);
    EXPECT_EQ(get("system.max_running_tasks", "none"), "none");
}
