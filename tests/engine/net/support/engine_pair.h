// Two engine processes on loopback (tests/engine/tools/peer_node.cpp), each downloading the same
// content by its ids: a adds b as a peer, and the test waits until both have one pipe that shook
// hands and heard the other's range list. Neither serves data (the engine only downloads from
// peers), so both pipes end waiting for an unchoke.
#pragma once

#include "tests/engine/net/support/fake_nat.h"

#include <functional>
#include <string>

// The second node's peer id (its IMEI and 'V'): a reliable-UDP connection's key is made from it.
inline const std::string kPeerNodeB = "111111111111111V";

// The add command's arguments from b's TCP and UDP ports.
using AddCommand = std::function<std::string(const std::string& tcp, const std::string& udp)>;

// a adds b with add(b's ports); both pipes must end shaken hands with one range list each (gtest
// assertions). With a fake super node, both engines use it as their NAT server and attach to it
// (a_ip and b_ip are the addresses they believe they have).
void handshake_between_engines(const AddCommand& add, FakeNat* nat = nullptr,
                               const std::string& a_ip = "", const std::string& b_ip = "");
