// The fake NAT server and super node of fake_nat.py driven from a test: one Python process with
// a UDP socket on 127.0.0.1 that answers super-node lookups as scripted, sends the commands a
// test asks for, and logs every datagram the engine sent it (decoded field by field from the
// command tables, independently of the engine's code).
//
//     FakeNat nat;
//     ASSERT_TRUE(nat.start());
//     nat.preset_settings();                        // before the engine's start
//     nat.lookups("found", 7777);
//     ... ptl_sn_lookup ...
//     EXPECT_EQ(nat.count(0), 1u);                  // lookups received
#pragma once

#include "tests/engine/net/support/script_process.h"

#include <cstdint>
#include <string>
#include <vector>

class FakeNat {
public:
    bool start();
    void stop() { fake_.stop(); }
    const std::string& error() const { return fake_.error(); }
    uint16_t port() const { return port_; }
    uint16_t stranger_port() const { return stranger_; }
    // Presets p2p_setting.net_server_addr and _port to the fake (settings_preset_*).
    void preset_settings() const;

    // How lookups are answered: "found" (naming 127.0.0.1:node_port), "not_found" or "silent".
    bool lookups(const std::string& mode, uint16_t node_port = 0, uint32_t version = 59);
    // Sends a command to the engine's UDP port: fields_json holds "type" and the fields
    // fake_nat.py names (without braces), for example R"("type": 254, "node": "...")".
    bool send(uint16_t engine_port, const std::string& fields_json, bool from_stranger = false);
    bool clear() { return fake_.command(R"({"cmd": "clear"})"); }
    // Plays the super node between attached engines (see fake_nat.py, "relay"): every
    // drop_every-th datagram between two punching engines is lost (0: none).
    bool relay(int drop_every = 0)
    {
        return fake_.command(R"({"cmd": "relay", "drop_every": )" + std::to_string(drop_every) + "}");
    }

    // Datagrams received so far (of one type, or all for -1).
    std::vector<ScriptProcess::Record> datagrams(int type = -1);
    size_t count(int type) { return datagrams(type).size(); }
    // Waits (polling, at most timeout_ms: a bound that only ends a hang) until n datagrams of the
    // type arrived; the count reached.
    size_t wait_count(int type, size_t n, int timeout_ms = 30000);

private:
    ScriptProcess fake_;
    uint16_t port_ = 0;
    uint16_t stranger_ = 0;
};
