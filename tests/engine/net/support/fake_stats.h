// The fake statistics receivers of fake_stats.py driven from a test: one listener per report
// channel on 127.0.0.1 ("shub", "stat", "bt", "emule", "emb"), each recording every report it is
// sent, decoded field by field from the packet tables, and acknowledging it (or not, as scripted).
//
//     FakeStats stats;
//     ASSERT_TRUE(stats.start());
//     stats.preset_settings();                       // before the engine's start
//     ... reports ...
//     auto sent = stats.reports("stat", 3009);       // FakeHubs::Query, fields "f_<name>"
//     expect_report(sent[0], {{"cid", hex}, ...});   // every decoded field named, nothing left
#pragma once

#include "tests/engine/net/support/fake_hubs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class FakeStats {
public:
    bool start();
    const std::string& error() const { return fake_.error(); }
    uint16_t port(const std::string& channel) const { return fake_.port(channel); }
    // Presets every "reporter_setting.*" host (127.0.0.1) and port to the receivers.
    void preset_settings() const;
    // Presets only the ports: the hosts keep their default (none).
    void preset_ports() const;
    // As environment entries for a child process ("KV_FAKE_STATS_emb=P", ...), which presets the
    // same with preset_settings_from_env.
    std::vector<std::string> port_env() const;
    static void preset_settings_from_env();

    // The reports a channel received (command 0: any), in arrival order.
    std::vector<FakeHubs::Query> reports(const std::string& channel, uint32_t command = 0) { return fake_.queries(channel, command); }
    std::vector<FakeHubs::Query> all() { return fake_.log(); }
    size_t wait_reports(const std::string& channel, uint32_t command, size_t n, int timeout_ms = 30000)
    {
        return fake_.wait_queries(channel, command, n, timeout_ms);
    }
    bool script(const std::string& channel, const std::string& replies_json) { return fake_.script(channel, replies_json); }
    bool set_default(const std::string& channel, const std::string& reply_json)
    {
        return fake_.set_default(channel, reply_json);
    }
    bool release(const std::string& channel) { return fake_.release(channel); }

private:
    FakeHubs fake_;
};

// A report's fields as the receiver decoded them, without the prefix.
using ReportFields = std::map<std::string, std::string>;
ReportFields report_fields(const FakeHubs::Query& q);
// gtest expectations: the report decoded whole (no field unreadable, no fixed field off its
// value, no byte left after the last field), and its fields are exactly want.
void expect_report(const FakeHubs::Query& q, const ReportFields& want);
