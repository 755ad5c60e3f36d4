// Two engine processes on loopback (tests/engine/tools/peer_node.cpp), each downloading the same
// content by its ids: one connects to the other (over TCP, over reliable UDP, or over reliable UDP
// after its TCP connect failed), the other adopts the connection, and both complete the handshake
// and the range query. Neither serves data (the engine only downloads from peers), so both pipes
// end waiting for an unchoke.
#include "tests/engine/net/support/fake_nat.h"
#include "tests/engine/net/support/script_process.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kCid = "0123456789abcdef0123456789abcdef01234567";
const std::string kGcid = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kSize = "1000000";
// The second node's peer id (its IMEI and 'V'): a reliable-UDP connection's key is made from it.
const std::string kPeerB = "111111111111111V";

std::string node_program()
{
    const char* dir = std::getenv("KV_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tests/engine_peer_node";
}

// The node's peer pipes, one line each.
std::vector<std::string> pipes_of(ScriptProcess& node)
{
    std::vector<std::string> out;
    if (!node.send("pipes"))
        return out;
    std::string line;
    while (node.read_line(&line, 5000) && line != "END")
        out.push_back(line);
    return out;
}

// Waits until the node has exactly one peer pipe described by want; its pipes at the end.
std::vector<std::string> wait_pipe(ScriptProcess& node, const std::string& want, int timeout_ms = 20000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> pipes;
    while (std::chrono::steady_clock::now() < until) {
        pipes = pipes_of(node);
        if (pipes.size() == 1 && pipes[0] == want)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pipes;
}

// The other node's ports, "tcp udp".
std::pair<std::string, std::string> ports_of(ScriptProcess& node)
{
    std::string line;
    if (!node.send("ports") || !node.read_line(&line, 5000) || line.rfind("PORTS tcp=", 0) != 0)
        return {};
    size_t udp = line.find(" udp=");
    return {line.substr(10, udp - 10), line.substr(udp + 5)};
}

using AddCommand = std::function<std::string(const std::string& tcp, const std::string& udp)>;

// a adds b as a peer with the add command's arguments made from b's ports; both pipes must end
// shaken hands with one range list each. With a fake super node, both engines use it as their
// NAT server and attach to it (a_ip and b_ip are the addresses they believe they have).
void handshake_between_engines(const AddCommand& add, FakeNat* nat = nullptr, const std::string& a_ip = "",
                               const std::string& b_ip = "")
{
    TempDir a_dir;
    TempDir b_dir;
    ScriptProcess a;
    ScriptProcess b;
    std::string line;
    auto args = [&](const std::string& dir, const char* imei, const std::string& ip) {
        std::vector<std::string> v{node_program(), dir, imei, kCid, kGcid, kSize};
        if (nat != nullptr)
            v.push_back(std::to_string(nat->port()));
        if (!ip.empty())
            v.push_back(ip);
        return v;
    };
    ASSERT_TRUE(b.start_program(args(b_dir.path(), "111111111111111", b_ip), "READY port=", &line)) << b.error();
    ASSERT_TRUE(a.start_program(args(a_dir.path(), "222222222222222", a_ip), "READY port=", &line)) << a.error();
    auto [tcp, udp] = ports_of(b);
    ASSERT_FALSE(udp.empty());
    ASSERT_NE(udp, "0");
    if (nat != nullptr) {
        // Both attach to the fake: its keep-attached commands tell the fake where each engine is.
        for (ScriptProcess* node : {&a, &b}) {
            auto ports = ports_of(*node);
            ASSERT_TRUE(nat->send(static_cast<uint16_t>(std::stoi(ports.second)),
                                  R"("type": 254, "node": "4e4f44454e4f44454e4f44454e4f4445")"));
        }
        ASSERT_EQ(nat->wait_count(2, 2), 2u);
    }
    ASSERT_TRUE(a.send(add(tcp, udp)));
    ASSERT_TRUE(a.read_line(&line, 5000));
    ASSERT_EQ(line, "OK");

    // Connected and shaken hands (state 3), the other's range list heard, no unchoke: version 62
    // peers send one and this engine does not.
    const std::string want = "PIPE state=3 version=62 handshaken=1 lists=1";
    auto a_pipes = wait_pipe(a, want);
    ASSERT_EQ(a_pipes.size(), 1u);
    EXPECT_EQ(a_pipes[0], want);
    auto b_pipes = wait_pipe(b, want);
    ASSERT_EQ(b_pipes.size(), 1u);
    EXPECT_EQ(b_pipes[0], want);
}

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

}  // namespace

TEST(TwoEngines, HandshakeAndRangeQueryOverTcp)
{
    handshake_between_engines([](const std::string& tcp, const std::string&) { return "add " + tcp; });
}

TEST(TwoEngines, HandshakeAndRangeQueryOverReliableUdp)
{
    // A public peer that speaks reliable UDP (capability bit 6): method 5.
    handshake_between_engines([](const std::string& tcp, const std::string& udp) { return "add " + tcp + " " + udp + " 64 " + kPeerB; });
}

TEST(TwoEngines, ReliableUdpAfterTheTcpConnectFails)
{
    // Port 1 on loopback refuses the connect; the pipe falls back to the peer's UDP port.
    handshake_between_engines([](const std::string&, const std::string& udp) { return "add 1 " + udp + " 16 " + kPeerB; });
}

// A public engine reaches a peer behind NAT that speaks reliable UDP: the peer opens the
// connection back (method 9).
TEST(TwoEngines, UdpBrokerThroughTheSuperNode)
{
    with_super_node(0, [](FakeNat& nat) {
        handshake_between_engines([](const std::string& tcp, const std::string& udp) { return "add " + tcp + " " + udp + " 65 " + kPeerB; },
                                  &nat);
        EXPECT_GE(nat.count(134), 1u);
    });
}

// The same without reliable UDP: the peer connects back to the listener (method 11).
TEST(TwoEngines, TcpBrokerThroughTheSuperNode)
{
    with_super_node(0, [](FakeNat& nat) {
        handshake_between_engines([](const std::string& tcp, const std::string& udp) { return "add " + tcp + " " + udp + " 1 " + kPeerB; },
                                  &nat);
        EXPECT_GE(nat.count(130), 1u);
    });
}

// Both engines believe they are behind NAT: hole punching (method 7), and everything between
// them passes the fake's relay, which loses every fifth datagram.
TEST(TwoEngines, HolePunchingThroughALossyRelay)
{
    with_super_node(5, [](FakeNat& nat) {
        handshake_between_engines([](const std::string& tcp, const std::string& udp) { return "add " + tcp + " " + udp + " 65 " + kPeerB; },
                                  &nat, "10.0.0.1", "10.0.0.2");
        EXPECT_GE(nat.count(3), 1u) << "punching requested";
        EXPECT_GE(nat.count(999), 1u) << "the relay lost datagrams";
    });
}
