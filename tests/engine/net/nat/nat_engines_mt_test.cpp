// Two engine processes on loopback reaching each other through the fake super node
// (fake_nat.py in its relay role): by the UDP broker, the TCP broker, and hole punching through
// the fake's lossy UDP relay. Both complete the handshake and the range query.
#include "tests/engine/net/support/engine_pair.h"
#include "tests/engine/net/support/fake_nat.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The fake super node for two engines: lookups name itself, requests are relayed.
void with_super_node(int drop_every, const std::function<void(FakeNat&)>& body)
{
    FakeNat nat;
    ASSERT_TRUE(nat.start()) << nat.error();
    ASSERT_TRUE(nat.lookups("found", nat.port()));
    ASSERT_TRUE(nat.relay(drop_every));
    body(nat);
    nat.stop();
}

// Public addresses the engines are given, whatever this machine's own: with only a private one
// (10/8, 172.16/12, 192.168/16) an engine left to find its address counts itself behind NAT.
const std::string kPublicA = "192.0.2.1";
const std::string kPublicB = "192.0.2.2";

}  // namespace

// A public engine reaches a peer behind NAT that speaks reliable UDP: the peer opens the
// connection back (method 9).
TEST(TwoEnginesNat, UdpBrokerThroughTheSuperNode)
{
    with_super_node(0, [](FakeNat& nat) {
        handshake_between_engines(
            [](const std::string& tcp, const std::string& udp) {
                return "add " + tcp + " " + udp + " 65 " + kPeerNodeB;
            },
            &nat, kPublicA, kPublicB);
        EXPECT_GE(nat.count(134), 1u);
    });
}

// The same without reliable UDP: the peer connects back to the listener (method 11).
TEST(TwoEnginesNat, TcpBrokerThroughTheSuperNode)
{
    with_super_node(0, [](FakeNat& nat) {
        handshake_between_engines(
            [](const std::string& tcp, const std::string& udp) {
                return "add " + tcp + " " + udp + " 1 " + kPeerNodeB;
            },
            &nat, kPublicA, kPublicB);
        EXPECT_GE(nat.count(130), 1u);
    });
}

// Both engines believe they are behind NAT: hole punching (method 7), and everything between
// them passes the fake's relay, which loses every fifth datagram.
TEST(TwoEnginesNat, HolePunchingThroughALossyRelay)
{
    with_super_node(5, [](FakeNat& nat) {
        handshake_between_engines(
            [](const std::string& tcp, const std::string& udp) {
                return "add " + tcp + " " + udp + " 65 " + kPeerNodeB;
            },
            &nat, "10.0.0.1", "10.0.0.2");
        EXPECT_GE(nat.count(3), 1u) << "punching requested";
        EXPECT_GE(nat.count(999), 1u) << "the relay lost datagrams";
    });
}
