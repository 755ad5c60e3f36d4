#include "base/settings/settings.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(settings_init(), 0); }
    void TearDown() override
    {
        EXPECT_EQ(settings_uninit(), 0);
        settings_preset_clear();
    }
};

// Reads key with the given default into a fresh 64-byte buffer whose unused bytes are garbage.
std::string get(const char* key, const char* def)
{
    char buf[SETTINGS_TEXT_SIZE];
    std::memset(buf, 0x7F, sizeof(buf));
    std::memcpy(buf, def, std::strlen(def) + 1);
    EXPECT_EQ(settings_get_string(key, buf), 0);
    EXPECT_NE(std::memchr(buf, '\0', sizeof(buf)), nullptr) << "value not terminated";
    return buf;
}

int32_t get_int(const char* key, int32_t def)
{
    int32_t v = def;
    EXPECT_EQ(settings_get_int(key, &v), 0);
    return v;
}

}  // namespace

TEST_F(Settings, ReadAddsTheDefault)
{
    EXPECT_EQ(get_int("connect_manager.max_pipe_num", 5), 5);
    EXPECT_EQ(get_int("connect_manager.max_pipe_num", 7), 5);
    EXPECT_EQ(get("connect_manager.max_pipe_num", "x"), "5");

    int32_t b = 9;
    EXPECT_EQ(settings_get_bool("range.switch", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(get("range.switch", ""), "1");
    b = 0;
    EXPECT_EQ(settings_get_bool("range.switch", &b), 0);
    EXPECT_EQ(b, 1);

    // Not a number reads as 0; a number with trailing text reads its digits; out of range saturates.
    ASSERT_EQ(settings_set_string("system.name", "abc"), 0);
    EXPECT_EQ(get_int("system.name", 4), 0);
    ASSERT_EQ(settings_set_string("system.tail", " -12ms"), 0);
    EXPECT_EQ(get_int("system.tail", 4), -12);
    ASSERT_EQ(settings_set_string("system.big", "99999999999"), 0);
    EXPECT_EQ(get_int("system.big", 4), INT32_MAX);
    EXPECT_EQ(get_int("system.min", INT32_MIN), INT32_MIN);
    EXPECT_EQ(get("system.min", ""), "-2147483648");

    // Integers and switches are written as decimal text and 0 / 1.
    ASSERT_EQ(settings_set_int("system.max_tasks", -40), 0);
    EXPECT_EQ(get("system.max_tasks", ""), "-40");
    ASSERT_EQ(settings_set_bool("system.flag", 3), 0);
    EXPECT_EQ(get("system.flag", ""), "1");
}

TEST_F(Settings, TrimAndExactKeys)
{
    // A new item is stripped (key and value); an existing one takes the value as given.
    ASSERT_EQ(settings_set_string(" \tfile_manager.open_file_timeout\r\n", "  30 "), 0);
    EXPECT_EQ(get("file_manager.open_file_timeout", "d"), "30");
    ASSERT_EQ(settings_set_string("file_manager.open_file_timeout", " 40"), 0);
    EXPECT_EQ(get("file_manager.open_file_timeout", "d"), " 40");
    ASSERT_EQ(settings_set_string("file_manager.other", " 40"), 0);
    EXPECT_EQ(get("file_manager.other", "d"), "40");

    // The caller's key is compared unchanged: blanks or another case never find the stored key.
    EXPECT_EQ(get(" file_manager.other ", "d"), "d");
    EXPECT_EQ(get("File_manager.other", "e"), "e");
    EXPECT_EQ(get("file_manager.other", "f"), "40");

    // The default of a read is stored stripped but handed back as it was.
    EXPECT_EQ(get("reporter_setting.host", "  a.example "), "  a.example ");
    EXPECT_EQ(get("reporter_setting.host", "z"), "a.example");

    // Dotted names with underscores, also after the dot.
    EXPECT_EQ(get_int("res_query._bonus_res_num", 3), 3);
    EXPECT_EQ(get_int("res_query_setting.shub_port", 80), 80);
    EXPECT_EQ(get_int("res_query._bonus_res_num", 0), 3);
}

TEST_F(Settings, SixtyThreeByteCut)
{
    const std::string key70(70, 'k');
    const std::string key63(63, 'k');
    const std::string value70(70, 'v');
    const std::string value63(63, 'v');

    // A 70-byte key is stored as its first 63 bytes; the full key then finds nothing.
    EXPECT_EQ(get(key70.c_str(), "a"), "a");
    EXPECT_EQ(get(key70.c_str(), "b"), "b");
    EXPECT_EQ(get(key63.c_str(), "c"), "a");

    // Values are cut to 63 bytes, and a read of a 63-byte value is terminated.
    ASSERT_EQ(settings_set_string("system.long", value70.c_str()), 0);
    EXPECT_EQ(get("system.long", "d"), value63);
    ASSERT_EQ(settings_set_string("system.long", value63.c_str()), 0);
    EXPECT_EQ(get("system.long", "d"), value63);
    ASSERT_EQ(settings_set_string("system.long", "short"), 0);
    EXPECT_EQ(get("system.long", "d"), "short");

    // A default longer than 63 bytes is cut when stored.
    char buf[SETTINGS_TEXT_SIZE + 16];
    std::memset(buf, 'w', sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    ASSERT_EQ(settings_get_string("system.wide", buf), 0);
    EXPECT_EQ(get("system.wide", "d"), std::string(63, 'w'));
}

TEST_F(Settings, NullArgumentsLeaveTheOutValue)
{
    char buf[SETTINGS_TEXT_SIZE] = "keep";
    int32_t v = 11;
    EXPECT_EQ(settings_get_string(nullptr, buf), SETTINGS_NULL_KEY);
    EXPECT_EQ(settings_get_string("a.b", nullptr), SETTINGS_NULL_VALUE);
    EXPECT_EQ(settings_get_int(nullptr, &v), SETTINGS_NULL_KEY);
    EXPECT_EQ(settings_get_int("a.b", nullptr), SETTINGS_NULL_VALUE);
    EXPECT_EQ(settings_get_bool(nullptr, &v), SETTINGS_NULL_KEY);
    EXPECT_EQ(settings_set_string(nullptr, "1"), SETTINGS_NULL_KEY);
    EXPECT_EQ(settings_set_string("a.b", nullptr), SETTINGS_NULL_VALUE);
    EXPECT_EQ(settings_set_int(nullptr, 1), SETTINGS_NULL_KEY);
    EXPECT_EQ(settings_preset_string(nullptr, "1"), SETTINGS_NULL_KEY);
    EXPECT_EQ(settings_preset_string("a.b", nullptr), SETTINGS_NULL_VALUE);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(v, 11);
    EXPECT_EQ(get("a.b", "fresh"), "fresh");
}

TEST_F(Settings, ManyKeysOutgrowTheItemSlab)
{
    for (int32_t i = 0; i < 300; ++i) {
        std::string key = "bulk.key_" + std::to_string(i);
        EXPECT_EQ(get_int(key.c_str(), i), i);
    }
    for (int32_t i = 0; i < 300; ++i) {
        std::string key = "bulk.key_" + std::to_string(i);
        EXPECT_EQ(get_int(key.c_str(), -1), i);
    }
}

TEST_F(Settings, EmptyAfterRestart)
{
    ASSERT_EQ(settings_set_int("system.max_tasks", 8), 0);
    EXPECT_EQ(get_int("system.max_tasks", 3), 8);
    ASSERT_EQ(settings_uninit(), 0);
    ASSERT_EQ(settings_init(), 0);
    EXPECT_EQ(get_int("system.max_tasks", 3), 3);
}

TEST(SettingsLifecycle, StoppedStoreKeepsNothing)
{
    char buf[SETTINGS_TEXT_SIZE] = "dflt";
    EXPECT_EQ(settings_get_string("system.max_cmwap_range", buf), 0);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(settings_set_int("system.max_cmwap_range", 12), 0);
    ASSERT_EQ(settings_init(), 0);
    EXPECT_EQ(get_int("system.max_cmwap_range", 18), 18);
    ASSERT_EQ(settings_uninit(), 0);
    EXPECT_EQ(settings_uninit(), 0);  // a second uninit is harmless
}

TEST(SettingsLifecycle, PresetsSurviveEveryStartUntilCleared)
{
    ASSERT_EQ(settings_preset_string(" res_query_setting.shub_host ", "127.0.0.1"), 0);
    ASSERT_EQ(settings_preset_int("res_query_setting.shub_port", 1), 0);
    ASSERT_EQ(settings_preset_int("res_query_setting.shub_port", 40123), 0);  // replaces

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(settings_init(), 0);
        EXPECT_EQ(get("res_query_setting.shub_host", "hub.example"), "127.0.0.1");
        EXPECT_EQ(get_int("res_query_setting.shub_port", 80), 40123);
        EXPECT_EQ(get_int("system.max_tasks", 3), 3);
        // A module's write during the run changes the store, not the preset.
        ASSERT_EQ(settings_set_int("res_query_setting.shub_port", 5), 0);
        ASSERT_EQ(settings_set_int("system.max_tasks", 9), 0);
        ASSERT_EQ(settings_uninit(), 0);
    }

    settings_preset_clear();
    ASSERT_EQ(settings_init(), 0);
    EXPECT_EQ(get("res_query_setting.shub_host", "hub.example"), "hub.example");
    ASSERT_EQ(settings_uninit(), 0);
}

TEST(SettingsLifecycle, PresetTableIsBounded)
{
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(settings_preset_int(("preset.k" + std::to_string(i)).c_str(), i), 0);
    EXPECT_EQ(settings_preset_int("preset.one_more", 1), OUT_OF_MEMORY);
    EXPECT_EQ(settings_preset_int("preset.k5", 55), 0);  // replacing still works
    ASSERT_EQ(settings_init(), 0);
    EXPECT_EQ(get_int("preset.k127", 0), 127);
    EXPECT_EQ(get_int("preset.k5", 0), 55);
    ASSERT_EQ(settings_uninit(), 0);
    settings_preset_clear();
}

TEST(SettingsLifecycle, UserInterfaceInstanceIsSeparate)
{
    ASSERT_EQ(ui_settings_init(), 0);
    ASSERT_EQ(settings_init(), 0);
    EXPECT_EQ(get_int("system.max_tasks", 3), 3);
    ASSERT_EQ(ui_settings_uninit(), 0);
    EXPECT_EQ(get_int("system.max_tasks", 4), 3);
    ASSERT_EQ(settings_uninit(), 0);
}
