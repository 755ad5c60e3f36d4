// The scripted serving peer of fake_peer.py driven from a test: one Python process that serves a
// file over the peer protocol on 127.0.0.1 as a peer of version 54, 57, 58 or 62, and can
// connect into the engine's listener. It logs every command the engine sent, decoded field by
// field from the command tables, independently of the engine's code.
//
//     FakePeer peer;
//     ASSERT_TRUE(peer.start());
//     peer.serve(R"("version": 58, "file": ")" + path + R"(")");
//     ... a P2P pipe to 127.0.0.1:peer.port() ...
//     auto requests = peer.commands(106);
#pragma once

#include "tests/engine/net/support/script_process.h"

#include <cstdint>
#include <string>
#include <vector>

class FakePeer {
public:
    bool start();
    void stop() { fake_.stop(); }
    const std::string& error() const { return fake_.error(); }
    uint16_t port() const { return port_; }

    // How connections behave (fields of fake_peer.py's "serve", without braces).
    bool serve(const std::string& fields_json);
    // Connects to the engine's listener with a handshake for the content (hex gcid) and size.
    bool connect(uint16_t engine_port, const std::string& cid_hex, uint64_t size);
    bool release(int n = -1);
    bool release_cancel() { return fake_.command(R"({"cmd": "release_cancel"})"); }
    // A command to the current connection: body as hex, version 0 for the connection's own.
    bool send(uint8_t command, const std::string& body_hex = "", uint32_t version = 0);
    bool raw(const std::string& hex);
    bool close() { return fake_.command(R"({"cmd": "close"})"); }
    // Forgets the log (commands and ended connections).
    bool clear() { return fake_.command(R"({"cmd": "clear"})"); }

    // Commands received so far (of one command, or all for -1).
    std::vector<ScriptProcess::Record> commands(int command = -1);
    // Connections that ended.
    size_t ended();
    // Waits (polling, at most timeout_ms: a bound that only ends a hang) until n commands of the
    // kind arrived; the count reached.
    size_t wait_commands(int command, size_t n, int timeout_ms = 30000);
    size_t wait_ended(size_t n, int timeout_ms = 30000);

private:
    ScriptProcess fake_;
    uint16_t port_ = 0;
};

// Bytes as lower-case hex.
std::string to_hex(const std::string& bytes);
