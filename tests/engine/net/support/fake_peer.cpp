/*
 * Drives a Python peer process by turning each method call into a JSON command, and answers
 * questions about what the engine did from the process's log. start() comes first, because it
 * learns the port that the other side connects to. The counting functions ask for the log at each
 * call, and the waiting ones simply repeat that count until it is high enough or time runs out.
 */
#include "tests/engine/net/support/fake_peer.h"

#include <chrono>
#include <thread>

namespace {

// Counts before looking at the clock, so count runs at least once even with a timeout of 0. The
// result may be below n after a timeout, or above it when several arrive between two polls.
template <typename Count>
size_t wait_for(size_t n, int timeout_ms, Count count)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while ((got = count()) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return got;
}

}  // namespace

std::string to_hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xAF becomes "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool FakePeer::start()
{
    std::string line;
    if (!fake_.start("tests/engine/net/support/fake_peer.py", "PORTS peer=", &line))
        return false;
    // The prefix "PORTS peer=" is 11 characters long, so "PORTS peer=40123" yields 40123.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(11)));
    return port_ != 0;
}

bool FakePeer::serve(const std::string& fields_json)
{
    return fake_.command(R"({"cmd": "serve", )" + fields_json + "}");
}

bool FakePeer::connect(uint16_t engine_port, const std::string& cid_hex, uint64_t size)
{
    return fake_.command(R"({"cmd": "connect", "port": )" + std::to_string(engine_port) + R"(, "cid": ")" + cid_hex +
                         R"(", "size": )" + std::to_string(size) + "}");
}

bool FakePeer::release(int n)
{
    // A negative n leaves the field out, so the script chooses how much to release.
    if (n < 0)
        return fake_.command(R"({"cmd": "release"})");
    return fake_.command(R"({"cmd": "release", "n": )" + std::to_string(n) + "}");
}

bool FakePeer::send(uint8_t command, const std::string& body_hex, uint32_t version)
{
    std::string json = R"({"cmd": "send", "command": )" + std::to_string(command) + R"(, "hex": ")" + body_hex + "\"";
    if (version != 0)
        json += R"(, "version": )" + std::to_string(version);
    return fake_.command(json + "}");
}

bool FakePeer::raw(const std::string& hex)
{
    return fake_.command(R"({"cmd": "raw", "hex": ")" + hex + R"("})");
}

std::vector<ScriptProcess::Record> FakePeer::commands(int command)
{
    std::vector<ScriptProcess::Record> out;
    for (ScriptProcess::Record& r : fake_.log()) {
        // The number is compared as decimal text: 106 matches a record whose command field reads
        // "106".
        if (r[""] == "C" && (command < 0 || record_text(r, "command") == std::to_string(command)))
            out.push_back(r);
    }
    return out;
}

size_t FakePeer::ended()
{
    size_t n = 0;
    for (ScriptProcess::Record& r : fake_.log())
        n += r[""] == "X" ? 1 : 0;
    return n;
}

size_t FakePeer::wait_commands(int command, size_t n, int timeout_ms)
{
    return wait_for(n, timeout_ms, [&] { return commands(command).size(); });
}

size_t FakePeer::wait_ended(size_t n, int timeout_ms)
{
    return wait_for(n, timeout_ms, [&] { return ended(); });
}
