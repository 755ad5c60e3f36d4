/*
 * Controls the fake hub process and turns its log into queries a test can check. start reads the
 * port of each hub from the process's first line, and the preset functions spread those ports to
 * this process, to a child's environment or to a driver's arguments, all from one table. Replies
 * are sent to the fake as JSON commands, and log, queries and wait_queries read back what it
 * received. The free functions at the end build the JSON answers for a known file. Ports exist
 * only after start, so presets made earlier would carry port 0.
 */
#include "tests/engine/net/support/fake_hubs.h"

#include "base/settings/settings.h"
#include "tests/engine/support/cid_oracle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

// The settings of each hub kind.
const struct {
    // The fake's name for the hub, used for ports, environment entries and commands. It can differ
    // from the settings key beside it: "partner" goes with "partner_cdn".
    const char* hub;
    const char* key;
} kHubKeys[] = {
    {"shub", "shub"},       {"phub", "phub"},       {"partner", "partner_cdn"}, {"tracker", "tracker"},
    {"bthub", "bt_hub"},    {"emule", "emule_hub"}, {"cdn", "cdn_manager"},
};

// The hub kind's host and port settings to a fake on 127.0.0.1.
void preset_hub(const char* key, int port)
{
    // For the key "bt_hub" this sets res_query_setting.bt_hub_addr and
    // res_query_setting.bt_hub_port. A refused preset fails the test but does not stop it.
    std::string base = std::string("res_query_setting.") + key;
    EXPECT_EQ(settings_preset_string((base + "_addr").c_str(), "127.0.0.1"), 0);
    EXPECT_EQ(settings_preset_int((base + "_port").c_str(), port), 0);
}

}  // namespace

std::string FakeHubs::Query::get(const std::string& key) const
{
    auto it = fields.find(key);
    return it != fields.end() ? it->second : std::string();
}

uint64_t FakeHubs::Query::number(const std::string& key) const
{
    std::string v = get(key);
    // An absent or empty field reads as 0, the same as a real zero. The text is read as decimal,
    // and stoull throws when it does not begin with a number, so hex ids belong with get.
    return v.empty() ? 0 : std::stoull(v);
}

FakeHubs::~FakeHubs()
{
    stop();
}

bool FakeHubs::start(const std::string& script)
{
    std::string line;
    if (!fake_.start(script, "PORTS ", &line)) {
        error_ = fake_.error();
        return false;
    }
    // Skips the 6 characters of "PORTS ". From "PORTS shub=4001 phub=4002" the loop stores 4001
    // under "shub" and 4002 under "phub".
    std::istringstream words(line.substr(6));
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        ports_[word.substr(0, eq)] = static_cast<uint16_t>(std::stoi(word.substr(eq + 1)));
    }
    return true;
}

void FakeHubs::stop()
{
    fake_.stop();
}

uint16_t FakeHubs::port(const std::string& hub) const
{
    auto it = ports_.find(hub);
    // An unknown name, or a hub the script did not list, gives 0 and no error.
    return it != ports_.end() ? it->second : 0;
}

void FakeHubs::preset_settings() const
{
    for (const auto& k : kHubKeys)
        preset_hub(k.key, port(k.hub));
}

std::vector<std::string> FakeHubs::port_env() const
{
    std::vector<std::string> out;
    for (const auto& k : kHubKeys)
        out.push_back(std::string("KV_FAKE_HUB_") + k.hub + "=" + std::to_string(port(k.hub)));
    return out;
}

std::vector<std::string> FakeHubs::preset_args() const
{
    std::vector<std::string> out;
    for (const auto& k : kHubKeys) {
        std::string base = std::string("res_query_setting.") + k.key;
        // Each pair follows its own "--preset", so a hub adds four arguments.
        for (const std::string& pair : {base + "_addr=127.0.0.1", base + "_port=" + std::to_string(port(k.hub))}) {
            out.push_back("--preset");
            out.push_back(pair);
        }
    }
    return out;
}

void FakeHubs::preset_settings_from_env()
{
    for (const auto& k : kHubKeys) {
        const char* port = std::getenv((std::string("KV_FAKE_HUB_") + k.hub).c_str());
        preset_hub(k.key, port != nullptr ? std::atoi(port) : 0);
    }
}

bool FakeHubs::script(const std::string& hub, const std::string& replies_json)
{
    // The replies are pasted in unquoted and must already be a JSON array, while the hub name is
    // put in quotes without escaping. The other commands below are built the same way.
    return fake_.command(R"({"cmd": "script", "hub": ")" + hub + R"(", "replies": )" + replies_json + "}");
}

bool FakeHubs::set_default(const std::string& hub, const std::string& reply_json)
{
    return fake_.command(R"({"cmd": "default", "hub": ")" + hub + R"(", "reply": )" + reply_json + "}");
}

bool FakeHubs::answer_by(const std::string& hub, const std::string& field, const std::string& value,
                         const std::string& reply_json)
{
    // The value is sent as a JSON string even when it is a number, matching the decoded fields,
    // which are text as well.
    return fake_.command(R"({"cmd": "answer_by", "hub": ")" + hub + R"(", "field": ")" + field + R"(", "value": ")" +
                         value + R"(", "reply": )" + reply_json + "}");
}

bool FakeHubs::release(const std::string& hub)
{
    return fake_.command(R"({"cmd": "release", "hub": ")" + hub + R"("})");
}

std::vector<FakeHubs::Query> FakeHubs::log()
{
    std::vector<Query> out;
    for (ScriptProcess::Record& r : fake_.log()) {
        Query q;
        for (auto& [key, value] : r) {
            if (key.empty())
                continue;  // the tag "Q"
            // These three keys go to members of the Query and not into fields, so get("command")
            // returns "".
            if (key == "hub")
                q.hub = value;
            else if (key == "seq")
                q.sequence = static_cast<uint32_t>(std::stoul(value));
            else if (key == "command")
                q.command = static_cast<uint32_t>(std::stoul(value));
            else
                q.fields[key] = value;
        }
        out.push_back(q);
    }
    return out;
}

std::vector<FakeHubs::Query> FakeHubs::queries(const std::string& hub, uint32_t command)
{
    std::vector<Query> out;
    // Fetches and filters the whole log on each call; the result keeps the log's order.
    for (Query& q : log()) {
        if (q.hub == hub && (command == 0 || q.command == command))
            out.push_back(q);
    }
    return out;
}

size_t FakeHubs::wait_queries(const std::string& hub, uint32_t command, size_t n, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t count = 0;
    // The log is read before the clock is checked, so even a timeout of 0 looks once. The result
    // may be above n, or below it after a timeout, so callers compare it themselves.
    while ((count = queries(hub, command).size()) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count;
}

bool announce_peer(FakeHubs& hubs, uint64_t size, const std::string& cid, const std::string& gcid, uint32_t block,
                   const std::string& hashes, uint16_t peer_port, uint32_t flags)
{
    // A run of JSON members without braces, shared by the server hub's answer and the peer hub's.
    std::string ids = R"("cid": ")" + cid + R"(", "gcid": ")" + gcid + R"(", "size": )" + std::to_string(size);
    // These are defaults, so they answer any number of requests, but replies queued with script or
    // set by answer_by go first. The chain stops at the first command that fails, leaving the
    // later hubs unchanged. The result value is not read alike for each hub: 1 comes with a known
    // file from "shub" but with no file from "partner".
    return hubs.set_default("shub", R"({"answer": {"result": 1, )" + ids + R"(, "b": )" + std::to_string(block) +
                                        R"(, "hashes": ")" + hashes + R"(", "servers": []}})") &&
           hubs.set_default("phub", R"({"answer": {"result": 0, )" + ids +
                                        R"(, "peers": [{"id": "FAKEPEER0000000V", "ip": "127.0.0.1", "tcp": )" +
                                        std::to_string(peer_port) + R"(, "flags": )" + std::to_string(flags) +
                                        R"(}]}})") &&
           hubs.set_default("partner", R"({"answer": {"result": 1}})") &&
           hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})");
}

HubFile hub_file_of(const std::string& path, uint32_t block)
{
    HubFile f;
    struct stat st{};
    // A file that cannot be read by stat gives an empty HubFile, with size and block 0 and no ids.
    if (stat(path.c_str(), &st) != 0)
        return f;
    f.size = static_cast<uint64_t>(st.st_size);
    f.block = block;
    // Both ids come from one call and are assigned in the order cid, gcid. The block size must be
    // the one used for the hashes below, since the answers send them together.
    std::tie(f.cid, f.gcid) = coreutils_ids(path, block);
    f.hashes = coreutils_block_hashes(path, block);
    return f;
}

std::string bt_hub_found(const HubFile& file, uint32_t a, uint32_t c)
{
    // Here the block hashes go under "trailing", while shub_found sends them under "hashes"; the
    // block size is "b" in both.
    return R"({"answer": {"result": 1, "x": 1, "size": )" + std::to_string(file.size) + R"(, "cid": ")" + file.cid +
           R"(", "gcid": ")" + file.gcid + R"(", "a": )" + std::to_string(a) + R"(, "b": )" +
           std::to_string(file.block) + R"(, "c": )" + std::to_string(c) + R"(, "trailing": ")" + file.hashes + R"("}})";
}

std::string shub_found(const HubFile& file, const std::vector<std::string>& urls)
{
    std::string servers;
    // The separator is put before each entry but the first, so no list ends in a comma. Without
    // urls the answer holds "servers": [], which is still valid JSON.
    for (const std::string& url : urls)
        servers += (servers.empty() ? "" : ", ") + std::string(R"({"url": ")") + url + R"(", "kind": "a"})";
    return R"({"answer": {"result": 1, "size": )" + std::to_string(file.size) + R"(, "cid": ")" + file.cid +
           R"(", "gcid": ")" + file.gcid + R"(", "b": )" + std::to_string(file.block) + R"(, "hashes": ")" +
           file.hashes + R"(", "servers": [)" + servers + "]}}";
}
