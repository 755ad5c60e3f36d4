/*
 * Checks the simulated device against hand-worked values: its tick clock, heap refusals, name
 * table, folder mapping and mount-table parser. Apart from the parser, which works on text passed
 * to it, the settings under test outlive a single call, so a test sets them, asks, and resets them
 * before the next one runs. The folder tests also depend on the environment: they change variables
 * first and reset the folders afterwards, so that the defaults are worked out again. Phone paths
 * go in with backslashes; a Linux folder and the length of the matched prefix come out.
 */
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(SimClock, ManualModeStepsAndWraps)
{
    sim_clock_set_manual(0xFFFFFFF0u);
    EXPECT_EQ(sim_clock_tick_ms(), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which 32 bits cut to 0x10.
    sim_clock_advance(0x20);
    EXPECT_EQ(sim_clock_tick_ms(), 0x10u);
    sim_clock_reset();
}

TEST(SimClock, OffsetShiftsTheRealClockAcrossTheWrap)
{
    sim_clock_reset();
    uint32_t real = sim_clock_tick_ms();
    // The subtraction runs in 64 bits, so the offset can be larger than a 32-bit tick. Added to
    // real it gives 2^32 - 5, which reads as 0xFFFFFFFB.
    sim_clock_set_offset(static_cast<int64_t>(0x100000000LL) - real - 5);
    uint32_t shifted = sim_clock_tick_ms();
    // Within a second of 5 ms before the wrap: the unsigned distance to 0 is small.
    EXPECT_LT(static_cast<uint32_t>(0u - shifted), 1000u);
    sim_clock_reset();
}

TEST(SimHeap, RefusesAfterTheAllowedCount)
{
    sim_heap_fail_after(2);
    EXPECT_FALSE(sim_heap_should_fail());
    EXPECT_FALSE(sim_heap_should_fail());
    // Once the two allowed requests are used up the refusal persists, until a negative count
    // switches it off.
    EXPECT_TRUE(sim_heap_should_fail());
    EXPECT_TRUE(sim_heap_should_fail());
    sim_heap_fail_after(-1);
    EXPECT_FALSE(sim_heap_should_fail());
}

TEST(SimResolver, TableAnswersAndRefusesUnknownNames)
{
    uint32_t addr = 0;
    // An empty table leaves the question to the system. A single entry is enough to make the table
    // decide for other names too, so an unlisted one is then unknown.
    EXPECT_EQ(sim_resolver_lookup("hub.example", &addr), SIM_RESOLVE_SYSTEM);
    sim_resolver_set("hub.example", 0x0100007Fu);
    sim_resolver_set("HUB.example", 0x0200007Fu);  // same name: replaced
    EXPECT_EQ(sim_resolver_lookup("Hub.Example", &addr), SIM_RESOLVE_FOUND);
    EXPECT_EQ(addr, 0x0200007Fu);
    EXPECT_EQ(sim_resolver_lookup("other.example", &addr), SIM_RESOLVE_UNKNOWN);
    sim_resolver_reset();
    EXPECT_EQ(sim_resolver_lookup("hub.example", &addr), SIM_RESOLVE_SYSTEM);
}

TEST(SimFolders, DefaultsComeFromTheEnvironment)
{
    const char* old_home = getenv("HOME");
    // Copied because setenv may invalidate the pointer getenv returned.
    std::string saved_home = old_home ? old_home : "";
    setenv("KORVANE_HOME", "/opt/kv-home/", 1);
    setenv("HOME", "/home/kv-user", 1);
    unsetenv("XDG_CONFIG_HOME");
    sim_folders_reset();
    EXPECT_EQ(sim_program_folder(), "/opt/kv-home");
    EXPECT_EQ(sim_program_folder_phone(), "\\Program Files\\korvane\\");
    EXPECT_EQ(sim_device_root(), "/home/kv-user");
    ASSERT_EQ(sim_storage_card_count(), 1);
    EXPECT_EQ(sim_storage_card_name(0), "Storage Card");
    EXPECT_EQ(sim_storage_card_name(1), "");
    std::string dir;
    size_t prefix = 0;
    ASSERT_TRUE(sim_mount_lookup("\\Storage Card\\x", &dir, &prefix));
    // xdg-user-dir answers the home folder itself when no download folder is configured.
    EXPECT_EQ(dir.rfind("/home/kv-user/", 0), 0u) << dir;
    // The backslash plus the 12 characters of the card's name; the rest, "\x", is what remains to
    // be appended to dir.
    EXPECT_EQ(prefix, 13u);
    unsetenv("KORVANE_HOME");
    sim_folders_reset();
    // The executable's folder.
    EXPECT_NE(sim_program_folder().find("tests"), std::string::npos);
    if (old_home)
        setenv("HOME", saved_home.c_str(), 1);
    sim_folders_reset();
}

// The default card's folder comes from xdg-user-dir, a program: it is asked for once a path lies
// on that card, and never for paths elsewhere (the splash's picture in the resource folder is the
// start's first path; the first frame does not wait for the question). A stand-in xdg-user-dir
// first in PATH counts its calls.
TEST(SimFolders, TheDefaultCardIsAskedForOnlyWhenAPathLiesOnIt)
{
    char top_template[] = "/tmp/kv-sim-card-XXXXXX";
    ASSERT_NE(mkdtemp(top_template), nullptr);
    std::string top = top_template;
    std::string calls = top + "/calls";
    {
        std::ofstream script(top + "/xdg-user-dir");
        // Each run appends its argument as one line to the log, so the log's text shows both how
        // often and for what the program was asked.
        script << "#!/bin/sh\necho \"$1\" >> '" << calls << "'\necho /kv/downloads\n";
    }
    ASSERT_EQ(chmod((top + "/xdg-user-dir").c_str(), 0755), 0);
    const char* old_path = getenv("PATH");
    std::string saved_path = old_path ? old_path : "";
    setenv("PATH", (top + ":" + saved_path).c_str(), 1);
    // Until the first call there is no log file; the failed stream then yields an empty string.
    auto asked = [&] {
        std::ifstream in(calls);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Drops a card folder that an earlier lookup may have left behind, which would hide the
    // question counted here.
    sim_folders_reset();
    sim_program_folder_set("/p");
    sim_resource_folder_set("/res");
    std::string dir;
    size_t prefix = 0;
    for (const char* elsewhere : {"\\Program Files\\korvane\\resource\\image_240_320\\logo.jpg",
                                  "\\Program Files\\korvane\\qvm.cfg", "\\Music\\a.mp3"}) {
        ASSERT_TRUE(sim_mount_lookup(elsewhere, &dir, &prefix)) << elsewhere;
        EXPECT_EQ(asked(), "") << elsewhere;
    }
    EXPECT_EQ(sim_storage_card_name(0), "Storage Card");  // the card is there, its folder unasked
    EXPECT_EQ(asked(), "");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(sim_mount_lookup("\\Storage Card\\KXDownload", &dir, &prefix));
        EXPECT_EQ(dir, "/kv/downloads");
        EXPECT_EQ(prefix, 13u);
    }
    EXPECT_EQ(asked(), "DOWNLOAD\n") << "asked once";
    // PATH goes back before the reset, and both files go before rmdir, which removes only empty
    // folders.
    setenv("PATH", saved_path.c_str(), 1);
    sim_folders_reset();
    unlink(calls.c_str());
    unlink((top + "/xdg-user-dir").c_str());
    rmdir(top.c_str());
}

TEST(SimFolders, MountTableLongestPrefixWholeComponents)
{
    sim_folders_reset();
    sim_device_root_set("/r/");
    sim_program_folder_set("/p");
    sim_program_folder_phone_set("\\Apps\\kv");
    sim_storage_cards_clear();
    sim_storage_card_add("SD", "/sd");
    sim_storage_card_add("SD Card 2", "/sd2");
    EXPECT_EQ(sim_resource_folder(), "/p/resource");
    sim_resource_folder_set("/res/");
    EXPECT_EQ(sim_resource_folder(), "/res");
    // The prefix counts phone characters: "\Apps\kv" is 8, and "\resource" makes it 17. Case is
    // ignored, but a match must end at a backslash or the path's end, so "\Apps\kvx" falls to the
    // device root with prefix 0.
    struct Case {
        const char* phone;
        const char* dir;
        size_t prefix;
    } cases[] = {
        {"\\", "/r", 0},          {"\\x\\y", "/r", 0},        {"\\Apps\\kv", "/p", 8},
        {"\\apps\\KV\\f", "/p", 8}, {"\\Apps\\kvx", "/r", 0},   {"\\SD\\f", "/sd", 3},
        {"\\SD Card 2\\f", "/sd2", 10}, {"\\SDX", "/r", 0},
        // The resource folder lies apart from the program folder.
        {"\\Apps\\kv\\resource\\image_240_320\\a.bmp", "/res", 17},
        {"\\apps\\kv\\Resource", "/res", 17}, {"\\Apps\\kv\\resources", "/p", 8},
    };
    for (const auto& c : cases) {
        std::string dir;
        // Starts at a value no case expects, so a lookup that left it unset would show.
        size_t prefix = 99;
        ASSERT_TRUE(sim_mount_lookup(c.phone, &dir, &prefix)) << c.phone;
        EXPECT_EQ(dir, c.dir) << c.phone;
        EXPECT_EQ(prefix, c.prefix) << c.phone;
    }
    EXPECT_EQ(sim_program_folder_phone(), "\\Apps\\kv\\");
    EXPECT_FALSE(sim_mount_lookup("relative", nullptr, nullptr));

    sim_free_space_set("\\SD\\", 100);
    sim_free_space_set("\\SD\\deep", 200);
    uint64_t bytes = 0;
    EXPECT_TRUE(sim_free_space_lookup("\\SD\\deep\\x", &bytes));
    EXPECT_EQ(bytes, 200u);
    // Only the shorter entry covers this path, whereas "\SD\deep\x" above matched both and took
    // the longer.
    EXPECT_TRUE(sim_free_space_lookup("\\sd\\x", &bytes));
    EXPECT_EQ(bytes, 100u);
    EXPECT_FALSE(sim_free_space_lookup("\\SD Card 2\\x", &bytes));
    sim_folders_reset();
    EXPECT_FALSE(sim_free_space_lookup("\\SD\\x", &bytes));
}

TEST(SimDevice, RemovableMediaOfTheUserAreStorageCards)
{
    // Lines as /proc/self/mounts gives them.
    const std::string table =
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "tmpfs /run/user/1000 tmpfs rw 0 0\n"
        "/dev/sdb1 /media/alice/USB\\040STICK vfat rw,nosuid 0 0\n"
        "/dev/sdc1 /run/media/alice/CARD ext4 rw 0 0\n"
        "/dev/sdd1 /media/bob/OTHER vfat rw 0 0\n"
        "/dev/sde1 /media/SD vfat rw 0 0\n"
        "/dev/sdf1 /media/alice/a\\134b vfat rw 0 0\n"
        "/dev/sdg1 /media/alice/card ext4 rw 0 0\n"
        "/dev/sdh1 /media/alice ext4 rw 0 0\n"
        "/dev/sdi1 /media/alice/deep/er vfat rw 0 0\n"
        "short-line\n";
    // Kept in table order, with \040 decoded to a space. Left out are mounts outside the media
    // folders, another user's, the user's media folder itself, one nested deeper, a name holding a
    // backslash (\134), which separates phone paths, and "card", which equals the earlier "CARD"
    // when case is ignored.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"USB STICK", "/media/alice/USB STICK"},
        {"CARD", "/run/media/alice/CARD"},
        {"SD", "/media/SD"},
    };
    EXPECT_EQ(sim_removable_mounts(table, "alice"), expected);
    EXPECT_TRUE(sim_removable_mounts("", "alice").empty());
}
