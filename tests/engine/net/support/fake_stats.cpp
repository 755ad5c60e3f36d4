/*
 * Points the engine's report settings at local receivers and checks the reports they decoded. One
 * table ties each channel to its host and port settings, and the presets, the environment entries
 * and their reader all walk it, so parent and child process agree on the names. The receivers must
 * be started before ports are preset or exported. On the checking side, a received query is
 * reduced to its decoded fields and compared with the expected ones in both directions.
 */
#include "tests/engine/net/support/fake_stats.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The channel name also picks the listener's port and ends the environment variable's name, so a
// new row reaches all the functions below.
const struct {
    const char* channel;
    const char* host;
    const char* port;
} kChannels[] = {
    {"shub", "reporter_setting.shub_addr", "reporter_setting.shub_port"},
    {"stat", "reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port"},
    {"bt", "reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port"},
    {"emule", "reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port"},
    {"emb", "reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port"},
};

constexpr char kPrefix[] = "f_";

}  // namespace

bool FakeStats::start()
{
    return fake_.start("tests/engine/net/support/fake_stats.py");
}

void FakeStats::preset_settings() const
{
    for (const auto& c : kChannels) {
        EXPECT_EQ(settings_preset_string(c.host, "127.0.0.1"), 0);
        EXPECT_EQ(settings_preset_int(c.port, port(c.channel)), 0);
    }
}

void FakeStats::preset_ports() const
{
    for (const auto& c : kChannels)
        EXPECT_EQ(settings_preset_int(c.port, port(c.channel)), 0);
}

// An entry looks like "KV_FAKE_STATS_emb=40123".
std::vector<std::string> FakeStats::port_env() const
{
    std::vector<std::string> out;
    for (const auto& c : kChannels)
        out.push_back(std::string("KV_FAKE_STATS_") + c.channel + "=" + std::to_string(port(c.channel)));
    return out;
}

// A channel whose variable is unset keeps both its host and its port setting untouched.
void FakeStats::preset_settings_from_env()
{
    for (const auto& c : kChannels) {
        const char* port = std::getenv((std::string("KV_FAKE_STATS_") + c.channel).c_str());
        if (port == nullptr)
            continue;
        (void)settings_preset_string(c.host, "127.0.0.1");
        (void)settings_preset_int(c.port, std::atoi(port));
    }
}

ReportFields report_fields(const FakeHubs::Query& q)
{
    ReportFields out;
    for (const auto& [key, value] : q.fields) {
        // sizeof counts the terminating zero, hence the - 1: two characters are compared and cut,
        // and "f_cid" becomes "cid". Keys without the prefix are dropped.
        if (key.compare(0, sizeof kPrefix - 1, kPrefix) == 0)
            out[key.substr(sizeof kPrefix - 1)] = value;
    }
    return out;
}

void expect_report(const FakeHubs::Query& q, const ReportFields& want)
{
    SCOPED_TRACE("report " + std::to_string(q.command) + " on " + q.hub);
    ReportFields got = report_fields(q);
    EXPECT_EQ(got.count("error"), 0u) << got["error"];
    // A report without a "rest" field fails here too, since the lookup then yields an empty
    // string.
    EXPECT_EQ(got["rest"], "0") << "bytes after the last field";
    // Both are bookkeeping of the decoder; left in, the last loop would report them as unchecked
    // fields.
    got.erase("error");
    got.erase("rest");
    for (const auto& [name, value] : want) {
        auto it = got.find(name);
        if (it == got.end())
            ADD_FAILURE() << "no field " << name;
        else
            EXPECT_EQ(it->second, value) << "field " << name;
    }
    for (const auto& [name, value] : got) {
        if (want.count(name) == 0)
            ADD_FAILURE() << "field " << name << " = " << value << " not checked";
    }
}
