// The connect method for a peer's capability byte, from this device's own address (private or
// public) and the network it is on.
#include "engine/net/peer/ptl.h"

#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/text/number.h"

#include <gtest/gtest.h>

TEST(PtlMethod, FromCapabilityAddressAndNetwork)
{
    struct Case {
        const char* local;
        uint32_t net_type;
        uint8_t capability;
        uint32_t method;
    } cases[] = {
        // Same NAT wins whatever the addresses; a plain-TCP peer next.
        {"192.168.1.5", NETCONN_TYPE_CMNET, 0x04, PTL_METHOD_SAME_NAT},
        {"8.8.4.4", NETCONN_TYPE_CMNET, 0x45, PTL_METHOD_SAME_NAT},
        {"192.168.1.5", NETCONN_TYPE_CMNET, 0x10, PTL_METHOD_TCP},
        {"8.8.4.4", NETCONN_TYPE_CMNET, 0x51, PTL_METHOD_TCP},
        // Private device.
        {"192.168.1.5", NETCONN_TYPE_CMNET, 0x41, PTL_METHOD_PUNCH},
        {"10.0.0.7", NETCONN_TYPE_CMNET, 0x01, PTL_METHOD_IMPOSSIBLE},
        {"172.16.0.1", NETCONN_TYPE_CMNET, 0x40, PTL_METHOD_TCP},
        {"172.16.0.1", NETCONN_TYPE_CMNET, 0x00, PTL_METHOD_TCP},
        // Public device.
        {"8.8.4.4", NETCONN_TYPE_CMNET, 0x41, PTL_METHOD_UDP_BROKER},
        {"8.8.4.4", NETCONN_TYPE_CMNET, 0x01, PTL_METHOD_TCP_BROKER},
        {"8.8.4.4", NETCONN_TYPE_CMNET, 0x40, PTL_METHOD_RUDP},
        {"127.0.0.1", NETCONN_TYPE_CMNET, 0x00, PTL_METHOD_TCP},
        // Through the WAP gateway nothing that needs UDP.
        {"8.8.4.4", NETCONN_TYPE_CMWAP, 0x41, PTL_METHOD_IMPOSSIBLE},
        {"8.8.4.4", NETCONN_TYPE_CMWAP, 0x40, PTL_METHOD_IMPOSSIBLE},
        {"8.8.4.4", NETCONN_TYPE_CMWAP, 0x01, PTL_METHOD_TCP_BROKER},
        {"192.168.1.5", NETCONN_TYPE_UNIWAP, 0x41, PTL_METHOD_IMPOSSIBLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + std::to_string(c.capability));
        vz_set_local_ip(ip_from_text(c.local));
        netconn_stand_in_set_net_type(c.net_type);
        EXPECT_EQ(ptl_get_connect_method(c.capability), c.method);
    }
    vz_set_local_ip(0);
    netconn_stand_in_reset();
}
