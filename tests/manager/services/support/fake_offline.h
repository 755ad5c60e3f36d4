// The fake offline service of fake_offline.py driven from a test: one Python process with a
// listener on 127.0.0.1, told over a pipe what to hold and how to answer, and asked what it was
// sent. It reads the requests and writes the replies from the protocol's texts on its own.
//
//     FakeOffline fake;
//     ASSERT_TRUE(fake.start()) << fake.error();
//     fake.command(R"({"cmd": "tasks", "count": 25, "first_id": 1})");
//     fake.command(R"({"cmd": "next", "reply": {"raw": "no command here"}})");
//     ... requests ...
//     auto lists = fake.requests("alltasklist_req");
#pragma once

#include "tests/engine/net/support/script_process.h"

#include <cstdint>
#include <string>
#include <vector>

// What libxml2's xmllint --noout says of documents (one run for all): "" when every one is
// well-formed, else its complaints.
std::string xmllint_complaint(const std::vector<std::string>& texts);
inline std::string xmllint_complaint(const std::string& text)
{
    return xmllint_complaint(std::vector<std::string>{text});
}

class FakeOffline {
public:
    // One request as it arrived: its command id ("-" when it was no request) and its body.
    struct Request {
        std::string command;
        std::string body;
    };

    // Starts the process and reads its port; false (with error()) when it did not come up.
    bool start();
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }

    // One control command (a JSON object, see fake_offline.py); true once the fake said OK.
    bool command(const std::string& json);
    // Every request so far, in arrival order; those of one command.
    std::vector<Request> requests();
    std::vector<Request> requests(const std::string& command);

private:
    ScriptProcess fake_;
    uint16_t port_ = 0;
    std::string error_;
};
