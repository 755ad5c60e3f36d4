// The fake member service of fake_member.py started from a test: the process, the ports of its
// listeners and its public key, and the qvm.cfg lines that point a client at it.
//
//     FakeMember fake;
//     ASSERT_TRUE(fake.start()) << fake.process.error();
//     fake.process.command(R"({"cmd": "account", ...})");
//     write qvm.cfg with fake.settings(fake.ports["main"], "\n")
#pragma once

#include "tests/engine/net/support/script_process.h"

#include <cstdint>
#include <map>
#include <string>

struct FakeMember {
    ScriptProcess process;
    std::map<std::string, uint16_t> ports;  // "main", "portal", "vip", "vip_portal", "avatar", "l1".."l16"
    std::string modulus;                    // the login cipher's public key, hex
    std::string exponent;

    // Starts the process and reads its first line; false (process.error()) when it did not come up.
    bool start();
    // The server lines for the member and VIP families (the member main server on main_port) and
    // the public key, each line ended by newline (a real "\n", or printf's "\\n").
    std::string settings(uint16_t main_port, const std::string& newline) const;
};
