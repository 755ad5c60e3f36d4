/*
 * Starts two engine node processes, makes one add the other as a peer, and polls both until their
 * pipes report the same finished handshake. The nodes are driven through text commands, "ports",
 * "pipes" and the caller's add line, and their replies are parsed or compared as text. When a
 * FakeNat is given, both nodes must be heard by it before the add is sent. A failed ASSERT leaves
 * only this helper, so the calling test goes on unless it checks for the failure.
 */
#include "tests/engine/net/support/engine_pair.h"

#include "tests/engine/net/support/script_process.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kCid = "0123456789abcdef0123456789abcdef01234567";
const std::string kGcid = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kSize = "1000000";

std::string node_program()
{
    // Without the variable the path is relative to the current directory.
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
    // A reply that breaks off before "END" yields the lines read so far, so a short list does not
    // prove that the node has few pipes.
    while (node.read_line(&line, SCRIPT_REPLY_MS) && line != "END")
        out.push_back(line);
    return out;
}

// Waits until the node has exactly one peer pipe described by want; its pipes at the end.
std::vector<std::string> wait_pipe(ScriptProcess& node, const std::string& want,
                                   int timeout_ms = 60000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> pipes;
    while (std::chrono::steady_clock::now() < until) {
        pipes = pipes_of(node);
        // The whole line must match, so a pipe in an earlier state, or a second pipe beside the
        // right one, keeps the polling going. On timeout the last list seen is returned, which
        // lets the caller's assertion print it.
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
    if (!node.send("ports") || !node.read_line(&line, SCRIPT_REPLY_MS) || line.rfind("PORTS tcp=", 0) != 0)
        return {};
    size_t udp = line.find(" udp=");
    // In "PORTS tcp=4000 udp=5000" the prefix takes 10 characters and " udp=" starts at 14, so the
    // parts are 4 characters from 10 and the rest from 19: "4000" and "5000".
    return {line.substr(10, udp - 10), line.substr(udp + 5)};
}

}  // namespace

void handshake_between_engines(const AddCommand& add, FakeNat* nat, const std::string& a_ip,
                               const std::string& b_ip)
{
    // Declared before the processes, so the directories are destroyed after them.
    TempDir a_dir;
    TempDir b_dir;
    ScriptProcess a;
    ScriptProcess b;
    std::string line;
    auto args = [&](const std::string& dir, const char* imei, const std::string& ip) {
        // The arguments go by position: an address given without a fake NAT would land in the
        // place of the NAT port.
        std::vector<std::string> v{node_program(), dir, imei, kCid, kGcid, kSize};
        if (nat != nullptr)
            v.push_back(std::to_string(nat->port()));
        if (!ip.empty())
            v.push_back(ip);
        return v;
    };
    // This IMEI must stay the digits of kPeerNodeB, by which an add command can name b.
    ASSERT_TRUE(b.start_program(args(b_dir.path(), "111111111111111", b_ip), "READY port=", &line))
        << b.error();
    ASSERT_TRUE(a.start_program(args(a_dir.path(), "222222222222222", a_ip), "READY port=", &line))
        << a.error();
    auto [tcp, udp] = ports_of(b);
    // ports_of returns empty strings when the node does not answer properly, which is caught here
    // before the ports go into the add command.
    ASSERT_FALSE(udp.empty());
    ASSERT_NE(udp, "0");
    if (nat != nullptr) {
        // Both attach to the fake: its keep-attached commands tell the fake where each engine is.
        for (ScriptProcess* node : {&a, &b}) {
            auto ports = ports_of(*node);
            ASSERT_TRUE(nat->send(static_cast<uint16_t>(std::stoi(ports.second)),
                                  R"("type": 254, "node": "4e4f44454e4f44454e4f44454e4f4445")"));
        }
        // Counts type 2 datagrams from both nodes together. Waiting here keeps a from adding b
        // before the fake has heard from them.
        ASSERT_EQ(nat->wait_count(2, 2), 2u);
    }
    ASSERT_TRUE(a.send(add(tcp, udp)));
    ASSERT_TRUE(a.read_line(&line, SCRIPT_REPLY_MS));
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
