/*
 * Checks what the device layer reports about itself: version and system texts, screen size, tick
 * count, and the peer id derived from the IMEI. The simulated device supplies the inputs, and the
 * fixture puts its settings back after each test. Buffers are filled with a marker first, so the
 * tests see both what was written and what was left alone. The IMEI tests also follow the value
 * into a file in the program folder, which is why the fixture owns a DeviceTree.
 */
#include "base/device/device_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"

namespace {

// The permission bits of a Linux file (0 when it cannot be looked at).
unsigned mode_of(const std::string& path)
{
    struct stat st;
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

class DeviceInfo : public ::testing::Test {
protected:
    DeviceTree tree;  // the per-installation IMEI lives in its program folder
    void TearDown() override
    {
        // A null IMEI selects the per-installation number, as opposed to sim_imei_set_none, after
        // which there is none.
        sim_imei_set(nullptr);
        sim_os_version_set(5, 2);
        sim_screen_size_set(240, 320);
        sim_clock_reset();
    }
};

TEST_F(DeviceInfo, VersionAndFixedTexts)
{
    char buf[16];
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(vz_get_version(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1.4.0.0");
    // Cut at the size, without a terminator.
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(vz_get_version(buf, 4), 0);
    // Four characters fill the whole size given, so the fifth byte must still be the marker.
    EXPECT_EQ(std::string(buf, 5), "1.4.#");
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(vz_get_id_string(buf, sizeof buf), 0);
    EXPECT_EQ(strlen(buf), 8u);
    EXPECT_EQ(strspn(buf, "0123456789"), 8u);
    EXPECT_EQ(vz_get_report_flag(), VZ_REPORT_FLAG);
    EXPECT_EQ(vz_get_handshake_value(), VZ_HANDSHAKE_VALUE);
}

TEST_F(DeviceInfo, OperatingSystemText)
{
    char buf[80];
    memset(buf, '#', sizeof buf);
    // The call needs room for 64 bytes and refuses 63, although the text itself is much shorter.
    EXPECT_EQ(vz_get_os_string(buf, 63), -1);
    EXPECT_EQ(vz_get_os_string(nullptr, 64), -1);
    ASSERT_EQ(vz_get_os_string(buf, 64), 0);
    EXPECT_STREQ(buf, "windows_mobile_5.2");
    // 64 bytes are cleared; what lies beyond is the caller's.
    EXPECT_EQ(buf[63], '\0');
    EXPECT_EQ(buf[64], '#');
    sim_os_version_set(6, 1);
    ASSERT_EQ(vz_get_os_string(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "windows_mobile_6.1");
}

TEST_F(DeviceInfo, ScreenSize)
{
    int32_t w = 0;
    int32_t h = 0;
    vz_get_screen_size(&w, &h);
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 320);
    sim_screen_size_set(480, 800);
    // Either size may be left out by passing nullptr.
    vz_get_screen_size(nullptr, &h);
    EXPECT_EQ(h, 800);
}

TEST_F(DeviceInfo, PeerIdWithAndWithoutImei)
{
    uint8_t id[32];
    sim_imei_set("356938035643809");
    memset(id, 0xAA, sizeof id);
    // The id takes 16 bytes, 15 for the number and one for the closing V, so 15 is refused before
    // anything is written.
    EXPECT_EQ(peer_id_get(id, 15), -1);
    EXPECT_EQ(id[0], 0xAA);  // nothing written
    ASSERT_EQ(peer_id_get(id, sizeof id), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 16), "356938035643809V");
    // These bytes held 0xAA, so zeros show that the whole given size is cleared, not just the
    // first 16 bytes.
    for (size_t i = 16; i < sizeof id; ++i)
        EXPECT_EQ(id[i], 0) << i;
    EXPECT_STREQ(vz_get_imei(), "356938035643809");

    // Shorter than 15: zeros up to the V. Longer: cut to 15.
    sim_imei_set("12345");
    ASSERT_EQ(peer_id_get(id, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 16), std::string("12345") + std::string(10, '\0') + "V");
    sim_imei_set("11112222333344445555");
    EXPECT_STREQ(vz_get_imei(), "111122223333444");

    sim_imei_set_none();
    EXPECT_EQ(vz_get_imei(), nullptr);
    memset(id, 0xAA, sizeof id);
    // Having no IMEI is not an error: the call succeeds with 16 zero bytes, and even the V is
    // missing.
    ASSERT_EQ(peer_id_get(id, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 16), std::string(16, '\0'));
}

TEST_F(DeviceInfo, PerInstallationImeiIsDrawnOnceAndKept)
{
    sim_imei_set(nullptr);
    const char* imei = vz_get_imei();
    ASSERT_NE(imei, nullptr);
    // Copied at once, because later calls are compared with this text and the returned pointer may
    // not keep it.
    std::string first = imei;
    EXPECT_EQ(first.size(), 15u);
    EXPECT_EQ(strspn(first.c_str(), "0123456789"), 15u);
    EXPECT_EQ(read_linux_file(tree.program + "/imei.txt"), first + "\n");
    EXPECT_EQ(mode_of(tree.program + "/imei.txt"), 0600u);
    EXPECT_EQ(std::string(vz_get_imei()), first);

    uint8_t id[16];
    ASSERT_EQ(peer_id_get(id, sizeof id), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 16), first + "V");

    // Another installation draws its own.
    DeviceTree other;
    std::string second = vz_get_imei();
    EXPECT_EQ(read_linux_file(other.program + "/imei.txt"), second + "\n");
    EXPECT_NE(second, first);

    // The stored value is what a later run reads; one an earlier version left readable by others
    // is the user's alone once read.
    ASSERT_TRUE(write_linux_file(other.program + "/imei.txt", "490154203237518\n"));
    ASSERT_EQ(chmod((other.program + "/imei.txt").c_str(), 0644), 0);
    sim_program_folder_set(tree.program.c_str());
    EXPECT_EQ(std::string(vz_get_imei()), first);
    sim_program_folder_set(other.program.c_str());
    EXPECT_EQ(std::string(vz_get_imei()), "490154203237518");
    EXPECT_EQ(mode_of(other.program + "/imei.txt"), 0600u);
}

TEST_F(DeviceInfo, TickCountFollowsTheSimulatedClock)
{
    sim_clock_set_manual(0xFFFFFFF0u);
    uint32_t ms = 0;
    vz_get_tick_count(&ms);
    EXPECT_EQ(ms, 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10, so the tick count must wrap like an unsigned
    // 32-bit counter.
    sim_clock_advance(0x20);
    vz_get_tick_count(&ms);
    EXPECT_EQ(ms, 0x10u);
}

}  // namespace
