// Two engine processes on loopback (tests/engine/tools/peer_node.cpp), each downloading the same
// content by its ids: one connects to the other (over TCP, over reliable UDP, or over reliable UDP
// after its TCP connect failed), the other adopts the connection, and both complete the handshake
// and the range query.
#include "tests/engine/net/support/engine_pair.h"

#include <gtest/gtest.h>

#include <string>

TEST(TwoEngines, HandshakeAndRangeQueryOverTcp)
{
    handshake_between_engines(
        [](const std::string& tcp, const std::string&) { return "add " + tcp; });
}

TEST(TwoEngines, HandshakeAndRangeQueryOverReliableUdp)
{
    // A public peer that speaks reliable UDP (capability bit 6): method 5.
    handshake_between_engines([](const std::string& tcp, const std::string& udp) {
        return "add " + tcp + " " + udp + " 64 " + kPeerNodeB;
    });
}

TEST(TwoEngines, ReliableUdpAfterTheTcpConnectFails)
{
    // Port 1 on loopback refuses the connect; the pipe falls back to the peer's UDP port.
    handshake_between_engines([](const std::string&, const std::string& udp) {
        return "add 1 " + udp + " 16 " + kPeerNodeB;
    });
}
