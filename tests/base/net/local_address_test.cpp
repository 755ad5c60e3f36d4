/*
 * Checks which IPv4 addresses count as private, how flags are packed into a capability byte, and
 * how long the local address and that byte are remembered. Addresses are handled in network byte
 * order, as inet_pton stores them. The caching test needs an address cache that nothing has filled
 * earlier in the process.
 */
#include "base/net/local_address.h"
#include "base/net/netconn.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

uint32_t ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(LocalAddress, PrivateRanges)
{
    struct Case {
        const char* addr;
        int32_t is_private;
    };
    // Each range is probed at or near its edges, with neighbours just outside; loopback counts as
    // not private.
    const Case cases[] = {
        {"10.0.0.0", 1},      {"10.255.255.255", 1}, {"9.255.255.255", 0},  {"11.0.0.0", 0},
        {"172.15.1.1", 0},    {"172.16.0.1", 1},     {"172.31.255.255", 1}, {"172.32.0.1", 0},
        {"192.168.0.1", 1},   {"192.167.255.255", 0}, {"192.169.0.0", 0},   {"127.0.0.1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vz_is_private_ip(ip(c.addr)), c.is_private) << c.addr;
}

TEST(LocalAddress, CapabilityBits)
{
    // Starting from 0xFF shows that old bits are cleared: flags 0, 2, 4 and 6 give 1 + 4 + 16 + 64
    // = 0x55.
    uint8_t byte = 0xFF;
    capability_make(&byte, 1, 0, 1, 0, 1, 0, 1);
    EXPECT_EQ(byte, 0x55);
    // Any nonzero flag, even 7 or -1, sets just its own bit: 2 + 8 + 32 = 0x2A.
    capability_make(&byte, 0, 7, 0, -1, 0, 2, 0);
    EXPECT_EQ(byte, 0x2A);
    EXPECT_EQ(capability_test_bit0(0x6B), 1);
    EXPECT_EQ(capability_test_bit0(0x6A), 0);
    EXPECT_EQ(capability_test_bit2(0x04), 1);
    EXPECT_EQ(capability_test_bit4(0x6A), 0);
    EXPECT_EQ(capability_test_bit6(0x6A), 1);
    EXPECT_EQ(capability_for_address(ip("192.168.1.5")), 0x6B);
    EXPECT_EQ(capability_for_address(ip("8.8.4.4")), 0x6A);
}

TEST(LocalAddress, CachedFromTheConnectionLayerThenKept)
{
    // The cache asks the connection layer once; the capability byte is computed once.
    netconn_stand_in_set_local_ip(ip("10.20.30.40"));
    EXPECT_EQ(vz_get_local_ip(), ip("10.20.30.40"));
    netconn_stand_in_set_local_ip(ip("8.8.8.8"));
    EXPECT_EQ(vz_get_local_ip(), ip("10.20.30.40"));
    EXPECT_EQ(capability_get_local(), 0x6B);
    vz_set_local_ip(ip("8.8.8.8"));
    EXPECT_EQ(vz_get_local_ip(), ip("8.8.8.8"));
    EXPECT_EQ(capability_get_local(), 0x6B);
    netconn_stand_in_reset();
}

}  // namespace
