/*
 * Drives a fake NAT server process that owns two ports, its own and a stranger's. After start,
 * preset_settings points the engine at the first port, send makes the fake send a datagram to an
 * engine from either one, and datagrams and wait_count read what the fake logged.
 */
#include "tests/engine/net/support/fake_nat.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

bool FakeNat::start()
{
    std::string line;
    if (!fake_.start("tests/engine/net/support/fake_nat.py", "PORTS ", &line))
        return false;
    std::istringstream words(line.substr(6));
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        // A name other than "nat" is taken as the stranger's port. Both must have been given for
        // start to succeed.
        auto value = static_cast<uint16_t>(std::stoi(word.substr(eq + 1)));
        (word.substr(0, eq) == "nat" ? port_ : stranger_) = value;
    }
    return port_ != 0 && stranger_ != 0;
}

void FakeNat::preset_settings() const
{
    EXPECT_EQ(settings_preset_string("p2p_setting.net_server_addr", "127.0.0.1"), 0);
    EXPECT_EQ(settings_preset_int("p2p_setting.net_server_port", port_), 0);
}

bool FakeNat::lookups(const std::string& mode, uint16_t node_port, uint32_t version)
{
    return fake_.command(R"({"cmd": "lookups", "mode": ")" + mode + R"(", "node_port": )" + std::to_string(node_port) +
                         R"(, "version": )" + std::to_string(version) + "}");
}

bool FakeNat::send(uint16_t engine_port, const std::string& fields_json, bool from_stranger)
{
    // The fields are JSON members without braces: "type": 254 for port 5000 becomes {"cmd":
    // "send", "to": 5000, "from": "nat", "type": 254}.
    return fake_.command(R"({"cmd": "send", "to": )" + std::to_string(engine_port) + R"(, "from": ")" +
                         (from_stranger ? "stranger" : "nat") + R"(", )" + fields_json + "}");
}

std::vector<ScriptProcess::Record> FakeNat::datagrams(int type)
{
    std::vector<ScriptProcess::Record> out;
    for (ScriptProcess::Record& r : fake_.log()) {
        // A negative type selects every record. Types are compared as whole text, so 2 does not
        // match 254.
        if (type < 0 || record_text(r, "type") == std::to_string(type))
            out.push_back(r);
    }
    return out;
}

size_t FakeNat::wait_count(int type, size_t n, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    // Counts once before looking at the clock, and returns the last count even when it is below n.
    while ((got = count(type)) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return got;
}
