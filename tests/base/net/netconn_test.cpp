#include "base/net/netconn.h"

#include "base/device/device_info.h"
#include "platform/sim_device.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Netconn, StandInDefaultsAndSteering)
{
    netconn_stand_in_reset();
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_UNKNOWN);
    EXPECT_EQ(netconn_is_connected(), 1);
    // The host's interfaces: some IPv4 address, loopback at worst.
    EXPECT_NE(netconn_lookup_local_ip(), 0u);
    // With no address set, the lookup falls back to the interface address.
    EXPECT_EQ(netconn_lookup_local_ip(), netconn_interface_ip());

    netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
    netconn_stand_in_set_connected(0);
    netconn_stand_in_set_local_ip(htonl(0x0A000001));
    EXPECT_EQ(netconn_get_net_type(), 0x10001u);
    EXPECT_NE(netconn_get_net_type() & NETCONN_WAP_BIT, 0u);
    EXPECT_EQ(netconn_is_connected(), 0);
    EXPECT_EQ(netconn_lookup_local_ip(), htonl(0x0A000001));
    netconn_stand_in_reset();
}

TEST(Netconn, PeerIdOfTheDeviceAndCountedReports)
{
    netconn_stand_in_reset();
    // A fixed IMEI makes both ways of asking for the peer id work from the same device identity.
    sim_imei_set("356938035643809");
    uint8_t id[16];
    uint8_t expected[16];
    ASSERT_EQ(stats_get_peer_id(id, sizeof id), 0);
    ASSERT_EQ(peer_id_get(expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(id, expected, 16), 0);
    EXPECT_EQ(id[15], 'V');
    // An id takes 16 bytes, so a buffer one byte short is refused.
    EXPECT_EQ(stats_get_peer_id(id, 15), -1);
    sim_imei_set(nullptr);

    EXPECT_EQ(stats_send_online_report(), 0);
    EXPECT_EQ(stats_send_next_record(), 0);
    EXPECT_EQ(stats_send_next_record(), 0);
    EXPECT_EQ(stats_on_record_sent(), 0);
    // Each call raises its own counter, so the two next-record calls show up as 2 and leave the
    // others at 1.
    NetconnReportCounts counts = netconn_stand_in_report_counts();
    EXPECT_EQ(counts.online_reports, 1u);
    EXPECT_EQ(counts.next_records, 2u);
    EXPECT_EQ(counts.records_sent, 1u);
    netconn_stand_in_reset();
}

uint32_t manager_net_type()
{
    return NETCONN_TYPE_CMNET;
}
int32_t manager_connected()
{
    return 1;
}
uint32_t manager_local_ip()
{
    return htonl(0xC0A80002);
}
int32_t manager_peer_id(uint8_t* buffer, size_t size)
{
    if (size < 16)
        return -1;
    std::memset(buffer, 'M', 16);
    return 0;
}
int32_t manager_report()
{
    return 7;
}

TEST(Netconn, TheManagersTableReplacesTheStandIn)
{
    // The initializer is positional: the order must match the fields of NetconnServices, and the
    // three report slots share one function.
    const NetconnServices manager = {manager_net_type, manager_connected, manager_local_ip, manager_peer_id,
                                     manager_report,   manager_report,    manager_report};
    netconn_set_services(&manager);
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_CMNET);
    EXPECT_EQ(netconn_lookup_local_ip(), htonl(0xC0A80002));
    uint8_t id[16];
    ASSERT_EQ(stats_get_peer_id(id, sizeof id), 0);
    EXPECT_EQ(id[0], 'M');
    EXPECT_EQ(stats_send_online_report(), 7);
    netconn_set_services(nullptr);
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_UNKNOWN);
}

}  // namespace
