// Downloads through the engine's public calls from scripted servers of our own on loopback, each
// misbehaving in one way on every answer. Every case must end within its bound, counted on the
// steered clock with the default settings: with the file byte-identical, or failed with the cause
// named in the low 16 bits of the failure code. Nothing may be reported complete that is not.
#include "base/loop/event_loop.h"
#include "engine/engine_api.h"
#include "engine/net/http_status.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Smaller under the sanitizers, which slow every byte down.
#ifdef KV_SANITIZED
constexpr size_t kFileSize = 1000000 + 77;
#else
constexpr size_t kFileSize = 4000000 + 77;
#endif
constexpr size_t kSilentAfter = kFileSize / 8;     // body bytes a silent server sends on each connection

enum class Misbehaviour {
    none,               // a small file served as it should be
    refused,            // nothing listens on the port
    connect_hangs,      // a listener whose queue is full: the connection is never accepted
    silent_after_some,  // kSilentAfter body bytes per connection (over the answers they reach), then
                        // silence with the socket open
    silent_after_head,  // header, then silence with the socket open
    short_body,         // the promised body less its last 100 bytes (at least one byte), then a close
    cut_halfway,        // every answer cut in the middle of its body, then a close
    shifted_range,      // ranged requests get a 206 whose Content-Range starts 1000 bytes late
    empty_file,         // 200 with Content-Length 0
    not_found,          // 404
    server_error,       // 500
    redirect_loop,      // 302 to itself
    huge_header,        // a 1 MB header line
    bad_chunk,          // a chunked body with a size line that is not hexadecimal
};

// Answers each request of a connection as the misbehaviour says; false when the connection ends.
// budget: the body bytes the connection may still send before it goes silent.
bool answer(ScriptedServer* server, int fd, const std::string& head, Misbehaviour m, const std::string& content,
            size_t* budget)
{
    uint64_t first = 0;
    uint64_t end = 0;
    bool ranged = http_request_range(head, content.size(), &first, &end);
    std::string whole = ranged ? http_partial_head(first, end, content.size()) + content.substr(first, end - first)
                               : http_whole_answer(content);
    size_t head_size = whole.find("\r\n\r\n") + 4;
    switch (m) {
    case Misbehaviour::none:
    case Misbehaviour::refused:
    case Misbehaviour::connect_hangs:
        return ScriptedServer::write_all(fd, whole);
    case Misbehaviour::silent_after_some:
        if (whole.size() - head_size <= *budget) {
            *budget -= whole.size() - head_size;
            return ScriptedServer::write_all(fd, whole);
        }
        ScriptedServer::write_all(fd, whole.substr(0, head_size + *budget));
        server->hold_open(fd);
        return false;
    case Misbehaviour::silent_after_head:
        ScriptedServer::write_all(fd, whole.substr(0, head_size));
        server->hold_open(fd);
        return false;
    case Misbehaviour::short_body: {
        size_t body = whole.size() - head_size;
        ScriptedServer::write_all(fd, whole.substr(0, head_size + std::max(body > 100 ? body - 100 : 0, (body + 1) / 2)));
        return false;
    }
    case Misbehaviour::cut_halfway:
        ScriptedServer::write_all(fd, whole.substr(0, head_size + (whole.size() - head_size + 1) / 2));
        return false;
    case Misbehaviour::shifted_range:
        if (ranged) {
            uint64_t shifted = first + 1000 < end ? first + 1000 : first;
            return ScriptedServer::write_all(fd, http_partial_head(shifted, end, content.size()) +
                                                     content.substr(shifted, end - shifted));
        }
        return ScriptedServer::write_all(fd, whole);
    case Misbehaviour::empty_file:
        return ScriptedServer::write_all(fd, http_whole_answer(""));
    case Misbehaviour::not_found:
        return ScriptedServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    case Misbehaviour::server_error:
        return ScriptedServer::write_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    case Misbehaviour::redirect_loop: {
        std::string path = head.substr(4, head.find(' ', 4) - 4);
        return ScriptedServer::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + path + "\r\nContent-Length: 0\r\n\r\n");
    }
    case Misbehaviour::huge_header:
        ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n");
        return false;
    case Misbehaviour::bad_chunk:
        ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" +
                                          content.substr(0, 0x4000) + "\r\nzz\r\n" + content.substr(0x4000, 100));
        return false;
    }
    return false;
}

// A listener that never accepts, its queue filled by two connections of its own, so that a
// further connection attempt gets no answer at all.
class FullListener {
public:
    FullListener()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 0) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        for (int& fd : fillers_) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshakes complete
    }
    ~FullListener()
    {
        for (int fd : fillers_)
            close(fd);
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    int fillers_[2] = {-1, -1};
    uint16_t port_ = 0;
};

struct Case {
    const char* name;
    Misbehaviour misbehaviour;
    int32_t cause;      // 0: the file must arrive whole; else the low 16 bits of the failure code
    uint32_t bound_s;   // on the steered clock, with the default settings
    size_t size = kFileSize;
};

using MisbehavingServers = EngineCaseTest<Case>;

TEST_P(MisbehavingServers, EndWithTheFileOrANamedCauseWithinTheBound)
{
    const Case& c = GetParam();
    std::string content = c.misbehaviour == Misbehaviour::empty_file ? "" : pattern_bytes(c.size, 21);
    ScriptedServer server;
    ASSERT_TRUE(server.start(
        [&](int fd) {
            size_t budget = kSilentAfter;
            for (;;) {
                std::string head;
                if (!ScriptedServer::read_until(fd, "\r\n\r\n", &head, 10000) ||
                    !answer(&server, fd, head, c.misbehaviour, content, &budget))
                    return;
            }
        },
        true));
    std::string name = std::string(c.name) + ".bin";
    FullListener full;
    uint16_t port = c.misbehaviour == Misbehaviour::refused         ? free_loopback_port()
                    : c.misbehaviour == Misbehaviour::connect_hangs ? full.port()
                                                                    : server.port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    SteeredRun o = run_url_task_steered(url, name, c.bound_s);
    std::printf("[ %-18s ] %s after %u ms (steered, %u steps), failure code 0x%x\n", c.name,
                o.info.state == TASK_STATE_SUCCEEDED ? "complete" : o.info.state == TASK_STATE_FAILED ? "failed" : "running",
                o.steered_ms, o.steps, o.info.failure_code);
    EXPECT_LE(o.steered_ms, c.bound_s * 1000u);
    // Expectations only until the engine stops: the server's handlers end once it has closed
    // their connections.
    if (c.cause == 0) {
        EXPECT_EQ(o.info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << o.info.failure_code;
        EXPECT_TRUE(linux_exists(env.card_file(name)));
        EXPECT_TRUE(read_linux_file(env.card_file(name)) == content);
        EXPECT_FALSE(linux_exists(env.card_file(name + ".kx.cfg")));
    } else {
        EXPECT_EQ(o.info.state, TASK_STATE_FAILED);
        EXPECT_EQ(static_cast<int32_t>(o.info.failure_code & 0xFFFF), c.cause)
            << "failure code 0x" << std::hex << o.info.failure_code;
        EXPECT_FALSE(linux_exists(env.card_file(name)));
    }
    EXPECT_EQ(env.stop(), 0);  // closes the connections the handlers hold
    server.stop();
}

// Bounds: a source that fails every answer is given up after its retries (the origin's ten), and
// the task fails once the connect manager has counted more than 150 idle cycles (no speed, no
// untried source: other sources could still come). The task's own passes count one every 2 s
// for its first 60 s; then the global strategy takes the task over and counts one per global
// cycle, every 4 s. With the default settings a failing case so ends after about 60 + 121 x 4 =
// 544 s; had no cycle before the take-over been idle, after about 60 + 151 x 4 = 664 s. A server
// that refuses the file (404, 500, a redirect loop) fails the task as soon as its origin is given
// up and the hub queries have ended (about 30 s here, where the hubs are refused on loopback).
// A silent connection ends in the socket layer's 60 s receive time-out (or earlier, when the
// slow-pipe filter replaces its pipe); with an eighth of the file per connection even one pipe
// at a time has the file after seven such stalls. Transfers run in real time, so the bounds of
// the cases that complete leave room for the sanitizers.
const Case kCases[] = {
    {"small_file", Misbehaviour::none, 0, 60, 10000},
    {"refused", Misbehaviour::refused, VZ_WSAECONNREFUSED, 700},
    {"connect_hangs", Misbehaviour::connect_hangs, VZ_WSAETIMEDOUT, 700},
    {"silent_after_some", Misbehaviour::silent_after_some, 0, 480},
    {"silent_after_head", Misbehaviour::silent_after_head, VZ_WSAETIMEDOUT, 700},
    {"short_body", Misbehaviour::short_body, 0, 300},
    {"cut_halfway", Misbehaviour::cut_halfway, 0, 300},
    {"shifted_range", Misbehaviour::shifted_range, 0, 300},
    {"empty_file", Misbehaviour::empty_file, 0, 10, 0},
    {"not_found", Misbehaviour::not_found, HTTP_ERR_NOT_FOUND, 700},
    {"server_error", Misbehaviour::server_error, 500, 700},
    {"redirect_loop", Misbehaviour::redirect_loop, HTTP_ERR_TOO_MANY_REDIRECTS, 700},
    {"huge_header", Misbehaviour::huge_header, HTTP_ERR_PROTOCOL, 700},
    {"bad_chunk", Misbehaviour::bad_chunk, HTTP_ERR_BAD_CHUNK, 700},
};

INSTANTIATE_TEST_SUITE_P(Table, MisbehavingServers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
