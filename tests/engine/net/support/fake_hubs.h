// The fake hubs of fake_hubs.py driven from a test: one Python process (Debian's python3 with
// python3-cryptography) with a listener per hub kind on 127.0.0.1, told over a pipe what to
// answer and asked what it was sent. The fake reads and writes the packets from the tables on
// its own, so it checks the engine's packet code rather than repeating it.
//
//     FakeHubs hubs;
//     ASSERT_TRUE(hubs.start());
//     hubs.preset_settings();                            // before the engine's start
//     hubs.script("shub", R"([{"answer": {"result": 0, "x": 0}}])");
//     ... queries ...
//     auto queries = hubs.queries("shub", 2001);         // decoded field by field
#pragma once

#include "tests/engine/net/support/script_process.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class FakeHubs {
public:
    // One request as the fake decoded it; field values as text (ids in hex).
    struct Query {
        std::string hub;
        uint32_t sequence = 0;
        uint32_t command = 0;
        std::map<std::string, std::string> fields;
        // The field, or "" when absent.
        std::string get(const std::string& key) const;
        uint64_t number(const std::string& key) const;
    };

    FakeHubs() = default;
    ~FakeHubs();
    FakeHubs(const FakeHubs&) = delete;
    FakeHubs& operator=(const FakeHubs&) = delete;

    // Starts the process and reads its ports; false (with error()) when it did not come up. The
    // statistics receivers of fake_stats.py follow the same conventions (their channels in place of
    // the hub kinds) and start with their script's path.
    bool start(const std::string& script = "tests/engine/net/support/fake_hubs.py");
    void stop();
    const std::string& error() const { return error_; }
    // The process id (-1 when it does not run), for steer_when_settled and engine_settled.
    int pid() const { return fake_.pid(); }

    // The hub kinds: shub, phub, partner, tracker, bthub, emule, cdn.
    uint16_t port(const std::string& hub) const;
    // Presets every "res_query_setting.*" host and port to the fakes (settings_preset_*).
    void preset_settings() const;
    // The ports as environment entries for a child process ("KV_FAKE_HUB_shub=P", ...), which
    // presets its settings to the same fakes with preset_settings_from_env.
    std::vector<std::string> port_env() const;
    static void preset_settings_from_env();
    // The same presets as arguments of the manager's driver: "--preset", "KEY=VALUE", ...
    std::vector<std::string> preset_args() const;

    // Replies (a JSON array) for the next requests of the hub, in order.
    bool script(const std::string& hub, const std::string& replies_json);
    // The reply (a JSON object) once the script is used up (at first: drop the connection).
    bool set_default(const std::string& hub, const std::string& reply_json);
    // The reply (a JSON object) to every request of the hub whose decoded field reads value (ids
    // in hex), before the script and the default: e.g. the BT hub by "file_index", the server hub
    // by "cid".
    bool answer_by(const std::string& hub, const std::string& field, const std::string& value,
                   const std::string& reply_json);
    // Lets requests held by a "hold" reply go.
    bool release(const std::string& hub);

    // Every request so far, in arrival order; those of one hub (and command, 0 for any).
    std::vector<Query> log();
    std::vector<Query> queries(const std::string& hub, uint32_t command = 0);
    // Waits (polling, at most timeout_ms: a bound that only ends a hang) until the hub has at
    // least n requests of the command (0 for any); the count reached.
    size_t wait_queries(const std::string& hub, uint32_t command, size_t n, int timeout_ms = 30000);

private:
    ScriptProcess fake_;
    std::map<std::string, uint16_t> ports_;
    std::string error_;
};

// Scripts the hubs to know a file and to announce one serving peer for it: the server hub
// answers with the file's size, ids (hex) and block hashes (hex), the peer hub with the peer at
// 127.0.0.1:peer_port with the capability flags; the partner CDN and the tracker know nothing.
bool announce_peer(FakeHubs& hubs, uint64_t size, const std::string& cid, const std::string& gcid, uint32_t block,
                   const std::string& hashes, uint16_t peer_port, uint32_t flags);

// What a hub knows of a file, computed from the file by coreutils (tests/engine/support/
// cid_oracle.sh): its size, cid, gcid and the SHA-1s of its blocks of `block` bytes (hex).
struct HubFile {
    uint64_t size = 0;
    uint32_t block = 0;
    std::string cid;
    std::string gcid;
    std::string hashes;
};
HubFile hub_file_of(const std::string& path, uint32_t block);
// The BT hub's answer that knows a sub-file as that file (ids and block hashes; a and c are the
// values handed on with it).
std::string bt_hub_found(const HubFile& file, uint32_t a = 0, uint32_t c = 0);
// The server hub's answer that knows the file and names the mirrors (source kind 'a').
std::string shub_found(const HubFile& file, const std::vector<std::string>& urls);
