// HTTP pipes against scripted servers, for answers no real server gives on demand: chunked and
// length-less bodies, bodies cut short, a 206 at the wrong offset, cookies over redirects, a
// redirect held back until a dispatch pass has run, and the operator's WAP gateway with its own
// pages and 403 pages.
#include "base/loop/event_loop.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/thread/thread_status.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/pipe_bench.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kUnit = 16384;

// Requests seen by a scripted server, readable from the test thread.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> heads;
    void add(const std::string& head)
    {
        std::lock_guard<std::mutex> lock(mutex);
        heads.push_back(head);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heads;
    }
};

// Reads request heads from a connection and answers each; ends when the client closes or the
// answer asks to close.
template <typename Answer>
void serve_requests(int fd, Seen* seen, Answer answer)
{
    for (;;) {
        std::string head;
        if (!ScriptedServer::read_until(fd, "\r\n\r\n", &head, 10000))
            return;
        seen->add(head);
        if (!answer(fd, head))
            return;
    }
}

class HttpPipeScripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = pattern_bytes(100000, 9);
        sim_resolver_set("files.test", loopback_ip(1));
        sim_resolver_set("a.test", loopback_ip(1));
        sim_resolver_set("b.test", loopback_ip(1));
    }
    void TearDown() override
    {
        bench.stop();
        server.stop();
    }
    void start_bench() { ASSERT_EQ(bench.start(), 0); }
    std::string url(const std::string& host, const std::string& path) const
    {
        return "http://" + host + ":" + std::to_string(server.port()) + path;
    }

    PipeBench bench;
    ScriptedServer server;
    Seen seen;
    std::string content;
};

TEST_F(HttpPipeScripted, ChunkedAndLengthLessBodies)
{
    // Chunks of uneven sizes, written in pieces that cut size lines and data anywhere; the
    // connection stays open after the last chunk.
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            if (head.find("GET /chunked.bin") == 0) {
                std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n";
                size_t at = 0;
                for (size_t size = 1; at < content.size(); size = size * 3 + 7) {
                    size_t n = std::min(size, content.size() - at);
                    char line[32];
                    std::snprintf(line, sizeof line, "%zx\r\n", n);
                    wire += line + content.substr(at, n) + "\r\n";
                    at += n;
                }
                wire += "0\r\n\r\n";
                for (size_t i = 0; i < wire.size(); i += 1000)
                    if (!ScriptedServer::write_all(fd, wire.substr(i, 1000)))
                        return false;
                return true;
            }
            // Without length: the body ends when the server closes.
            ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + content);
            return false;
        });
    }));
    start_bench();
    for (const char* path : {"/chunked.bin", "/plain.bin"}) {
        SCOPED_TRACE(path);
        PipeBench::Download d;
        d.url = url("files.test", path);
        PipeBench::Result r = bench.download(d);
        ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
        EXPECT_TRUE(r.bytes == content) << r.bytes.size();
        EXPECT_EQ(r.reported_size, content.size());
    }
}

// The owner is busy with the size once and has no buffer three times: the pipe waits (size offered
// again after a second, buffers retried on a timer) and the download completes.
TEST_F(HttpPipeScripted, WaitsForABusyOwner)
{
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            uint64_t first = 0;
            uint64_t end = 0;
            if (http_request_range(head, content.size(), &first, &end))
                ScriptedServer::write_all(fd, http_partial_head(first, end, content.size()) + content.substr(first, end - first));
            else
                ScriptedServer::write_all(fd, http_whole_answer(content));
            return true;
        });
    }));
    // Several deliveries of one unit.
    EXPECT_EQ(settings_preset_int("http_data_pipe.receive_ranges_number", 1), 0);
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/data.bin");
    d.busy_replies = 1;
    d.configure = [](FileOwner& o) { o.refuse_buffers = 3; };
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    EXPECT_EQ(r.reported_size, content.size());

    // An owner that closes the pipe from inside a delivery: the pipe goes once it has returned.
    d.busy_replies = 0;
    d.configure = [](FileOwner& o) { o.close_at_delivery = 2; };
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.deliveries, 2u);
    uint32_t live = 1;
    bench.engine().run([&] { live = http_pipe_live_count(); });
    EXPECT_EQ(live, 0u);
}

// A long range is asked for in parts (a quarter of a second's worth at the pipe's speed, 256 KiB
// to 16 MiB), each request on the same connection and starting where the last ended, so that what
// the pipe has asked for and not yet received never reaches far past where the range may be cut.
TEST_F(HttpPipeScripted, LongRangesAreAskedForInPartsOnOneConnection)
{
    content = pattern_bytes(12 * 1048576 + 77, 12);
    std::atomic<int> connections{0};
    ASSERT_TRUE(server.start([&](int fd) {
        ++connections;
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            uint64_t first = 0;
            uint64_t end = 0;
            http_request_range(head, content.size(), &first, &end);
            ScriptedServer::write_all(fd, http_partial_head(first, end, content.size()) + content.substr(first, end - first));
            return true;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/long.bin");
    d.known_size = content.size();
    d.units_per_assignment = 1000;  // the whole file in one range
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> heads = seen.all();
    ASSERT_GE(heads.size(), 2u);
    uint64_t next = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
        uint64_t first = 0;
        uint64_t end = 0;
        ASSERT_TRUE(http_request_range(heads[i], content.size(), &first, &end)) << heads[i];
        EXPECT_EQ(first, next) << "request " << i;
        if (i + 1 < heads.size()) {
            EXPECT_GE(end - first, 256u << 10) << "request " << i;
            EXPECT_LE(end - first, 16u << 20) << "request " << i;
        }
        next = end;
    }
    EXPECT_EQ(next, content.size());
    EXPECT_EQ(connections.load(), 1);
}

TEST_F(HttpPipeScripted, BodyCutShortIsNeverComplete)
{
    // The server promises the whole file but closes at byte 50000, whatever range is asked.
    constexpr uint64_t kCut = 50000;
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            uint64_t first = 0;
            uint64_t end = 0;
            bool ranged = http_request_range(head, content.size(), &first, &end);
            std::string answer;
            if (head.find("GET /chunked") == 0) {
                answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" + content.substr(0, 0x4000) +
                         "\r\n8000\r\n" + content.substr(0x4000, 0x1000);
            } else if (ranged) {
                answer = http_partial_head(first, end, content.size());
                if (first < kCut)
                    answer += content.substr(first, kCut - first);
            } else {
                std::string whole = http_whole_answer(content);
                answer = whole.substr(0, whole.size() - content.size() + kCut);
            }
            ScriptedServer::write_all(fd, answer);
            return false;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/data.bin");
    PipeBench::Result r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_ENDS_EARLY);  // named: the server ends before its length
    // The whole units before the cut arrived, and nothing else.
    ASSERT_EQ(r.bytes.size(), 3u * kUnit);
    EXPECT_TRUE(r.bytes == content.substr(0, 3 * kUnit));
    // One answer cut short; the bytes of the unfinished unit are kept and the next request asks
    // from the byte where they end; its answer brings nothing new, and after one more such
    // answer the pipe gives up instead of looping.
    std::vector<std::string> heads = seen.all();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(http_header_value(heads[1], "Range"), "bytes=50000-");

    // A chunked body that stops without its last chunk: whole units kept, no size concluded.
    d.url = url("files.test", "/chunked.bin");
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.size_reported);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_BAD_CHUNK);
    EXPECT_TRUE(r.bytes == content.substr(0, kUnit));
}

// A dispatch pass may leave a receiving pipe nothing but the range it is receiving. When the
// answer then ends early, the pipe goes on with that range from the byte where the bytes it kept
// end, rather than failing for want of ranges and dropping what came.
TEST_F(HttpPipeScripted, AnswerCutAfterOnlyTheCurrentRangeWasLeft)
{
    constexpr size_t kCut = 20000;
    std::atomic<bool> emptied{false};
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            uint64_t first = 0;
            uint64_t end = 0;
            http_request_range(head, content.size(), &first, &end);
            std::string answer = http_partial_head(first, end, content.size()) + content.substr(first, end - first);
            if (first != 0)
                return ScriptedServer::write_all(fd, answer);
            // The first answer stops inside its second unit; the close waits until the owner has
            // emptied the pipe's assigned list.
            ScriptedServer::write_all(fd, answer.substr(0, answer.find("\r\n\r\n") + 4 + kCut));
            for (int i = 0; i < 2000 && !emptied.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/data.bin");
    d.known_size = content.size();
    d.units_per_assignment = 2;
    d.configure = [&](FileOwner& o) {
        o.while_receiving = [&](DataPipe* pipe) {
            if (!emptied.load()) {
                data_pipe_clear_assigned(pipe);
                emptied = true;
            }
        };
    };
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.errors.empty()) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> heads = seen.all();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(http_header_value(heads[0], "Range"), "bytes=0-32767");
    EXPECT_EQ(http_header_value(heads[1], "Range"), "bytes=20000-32767");
}

// A dispatch pass may run while a pipe waits for a redirect: it may leave the pipe nothing but
// its current range (the pipe asks the target for that range), or take that range away too
// (cancel flag; while the priority samples are served, a pipe that shows no speed after a second
// loses a range outside them). Taken away, the range is not the pipe's any more: the pipe lets it
// go and asks for work. (It kept the range as its current one without asking for it, so the
// range counted as on its way and nobody fetched it: with a redirect that took a second to come,
// the download stalled until the slow-pipe test closed the pipe.)
struct PassDuringRedirect {
    const char* label;
    bool taken;  // the pass takes the current range away as well (cancel flag)
};

class HttpPipeRedirectPass : public HttpPipeScripted, public ::testing::WithParamInterface<PassDuringRedirect> {};

TEST_P(HttpPipeRedirectPass, TheRangeLeftOrTakenIsFetched)
{
    std::atomic<bool> moved_asked{false};
    std::atomic<bool> passed{false};
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            if (head.find("GET /moved") == 0) {
                // The redirect waits until the owner's pass has run.
                moved_asked = true;
                for (int i = 0; i < 2000 && !passed.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return ScriptedServer::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /data.bin\r\n"
                                                     "Content-Length: 0\r\n\r\n");
            }
            uint64_t first = 0;
            uint64_t end = 0;
            http_request_range(head, content.size(), &first, &end);
            return ScriptedServer::write_all(fd, http_partial_head(first, end, content.size()) +
                                                     content.substr(first, end - first));
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/moved");
    d.known_size = content.size();
    d.units_per_assignment = 2;
    d.timeout_ms = 10000;
    bool taken = GetParam().taken;
    d.configure = [&](FileOwner& o) {
        o.while_receiving = [&, taken](DataPipe* pipe) {
            if (moved_asked.load() && !passed.load()) {
                // As the dispatcher's pass does with a range it leaves or takes away.
                if (taken)
                    pipe->cancel_flag = 1;
                data_pipe_clear_assigned(pipe);
                passed = true;
            }
        };
    };
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.errors.empty()) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> heads = seen.all();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(heads[0].substr(0, 10), "GET /moved");
    EXPECT_EQ(http_header_value(heads[1], "Range"), "bytes=0-32767");
}

INSTANTIATE_TEST_SUITE_P(Passes, HttpPipeRedirectPass,
                         ::testing::Values(PassDuringRedirect{"range_left", false},
                                           PassDuringRedirect{"range_taken", true}),
                         [](const ::testing::TestParamInfo<PassDuringRedirect>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(HttpPipeScripted, PartialContentAtTheWrongOffsetIsRefused)
{
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string&) {
            // Always the start of the file, whatever was asked.
            ScriptedServer::write_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 32768\r\n"
                                          "Content-Range: bytes 0-32767/100000\r\n\r\n" +
                                              content.substr(0, 32768));
            return true;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/data.bin");
    d.known_size = content.size();
    d.units_per_assignment = 2;
    d.configure = [](FileOwner& o) { o.mark_done(0, 2); };
    PipeBench::Result r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_RANGE_MISMATCH);
    EXPECT_EQ(r.deliveries, 0u);
    std::vector<std::string> heads = seen.all();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(http_header_value(heads[0], "Range"), "bytes=32768-65535");
}

// The first request of a file of unknown size asks a part from the start; a server that cannot
// take it (416) gets the whole file asked without a range, once.
TEST_F(HttpPipeScripted, UnsatisfiableFirstPartIsAskedWhole)
{
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            if (!http_header_value(head, "Range").empty()) {
                ScriptedServer::write_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
                return true;
            }
            ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                                              "\r\n\r\n" + content);
            return true;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/data.bin");
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content) << r.bytes.size();
    EXPECT_EQ(r.reported_size, content.size());
    std::vector<std::string> heads = seen.all();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(http_header_value(heads[0], "Range"), "bytes=0-262143");
    EXPECT_EQ(http_header_value(heads[1], "Range"), "");
}

TEST_F(HttpPipeScripted, CookiesStayWithTheirHost)
{
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string& head) {
            std::string port = std::to_string(server.port());
            if (head.find("GET /start") == 0)
                ScriptedServer::write_all(fd, "HTTP/1.1 302 Found\r\nSet-Cookie: sid=abc123; Path=/; HttpOnly\r\n"
                                              "Location: /next\r\nContent-Length: 0\r\n\r\n");
            else if (head.find("GET /next") == 0)
                ScriptedServer::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://b.test:" + port +
                                                  "/file.bin\r\nContent-Length: 0\r\n\r\n");
            else
                ScriptedServer::write_all(fd, http_whole_answer(content));
            return true;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("a.test", "/start");
    d.referer = "http://a.test/list.html";
    d.file_name_kind = FILE_NAME_OTHER;
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> heads = seen.all();
    ASSERT_EQ(heads.size(), 3u);
    std::string port = std::to_string(server.port());
    EXPECT_EQ(http_header_value(heads[0], "Cookie"), "");
    EXPECT_EQ(http_header_value(heads[1], "Cookie"), "sid=abc123");  // the pair only, back to its host
    EXPECT_EQ(http_header_value(heads[1], "Host"), "a.test:" + port);
    EXPECT_EQ(http_header_value(heads[2], "Cookie"), "");  // not carried to another host
    EXPECT_EQ(http_header_value(heads[2], "Host"), "b.test:" + port);
    EXPECT_EQ(http_header_value(heads[2], "Referer"), "http://a.test/list.html");
}

// A redirect to an ftp URL is a source for the task, not for this pipe: the HTTP source is
// discarded.
TEST_F(HttpPipeScripted, RedirectToFtpDiscardsTheSource)
{
    ASSERT_TRUE(server.start([&](int fd) {
        serve_requests(fd, &seen, [&](int fd, const std::string&) {
            ScriptedServer::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://files.test/pub/data.bin\r\n"
                                          "Content-Length: 0\r\n\r\n");
            return true;
        });
    }));
    start_bench();
    PipeBench::Download d;
    d.url = url("files.test", "/data.bin");
    PipeBench::Result r = bench.download(d);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_REDIRECT_TO_FTP);
    EXPECT_EQ(r.resource_state, RESOURCE_STATE_DISCARDED);
}

// ---- The operator's WAP gateway -----------------------------------------------------------------

class HttpPipeGateway : public HttpPipeScripted {
protected:
    // The gateway's answers: its own page for the first `pages` requests, then the file (206
    // for the range asked, closing after each answer as its requests ask).
    void start_gateway(int pages, bool forbidden = false, bool forbidden_wap = true)
    {
        pages_left = pages;
        ASSERT_TRUE(server.start([this, forbidden, forbidden_wap](int fd) {
            serve_requests(fd, &seen, [&](int fd, const std::string& head) {
                if (forbidden) {
                    std::string type = forbidden_wap ? "text/vnd.wap.wml" : "text/html";
                    ScriptedServer::write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Type: " + type +
                                                      "\r\nContent-Length: 5\r\n\r\ndenied");
                    return false;
                }
                if (pages_left > 0) {
                    --pages_left;
                    ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n"
                                                  "Content-Length: 11\r\nConnection: close\r\n\r\n<wml></wml>");
                    return false;
                }
                uint64_t first = 0;
                uint64_t end = 0;
                http_request_range(head, content.size(), &first, &end);
                ScriptedServer::write_all(fd, http_partial_head(first, end, content.size(), "Connection: close\r\n") +
                                                  content.substr(first, end - first));
                return false;
            });
        }));
        EXPECT_EQ(settings_preset_string("system.wap_gateway",
                                         ("127.0.0.1:" + std::to_string(server.port())).c_str()),
                  0);
        start_bench();
        netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
    }

    std::string file_url() const { return "http://files.test:8080/data.bin"; }

    std::atomic<int> pages_left{0};
};

TEST_F(HttpPipeGateway, RequestsInTheGatewayFormOfAtMost18Units)
{
    content = pattern_bytes(40 * kUnit + 77, 4);
    start_gateway(0);
    PipeBench::Download d;
    d.url = file_url();
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> heads = seen.all();
    ASSERT_GE(heads.size(), 3u);
    for (const std::string& head : heads) {
        EXPECT_EQ(head.substr(0, head.find("\r\n")).substr(0, 44), "GET http://files.test:8080/data.bin HTTP/1.1");
        EXPECT_EQ(http_header_value(head, "X-Online-Host"), "files.test:8080");
        EXPECT_EQ(head.find("\r\nHost:"), std::string::npos);
        EXPECT_EQ(http_header_value(head, "Connection"), "close");
        uint64_t first = 0;
        uint64_t end = 0;
        ASSERT_TRUE(http_request_range(head, content.size(), &first, &end)) << head;
        EXPECT_LE(end - first, 18u * kUnit);
    }
    EXPECT_EQ(http_header_value(heads[0], "Range"), "bytes=0-294911");

    // The span follows system.max_cmwap_range, read at every request.
    bench.engine().run([] { EXPECT_EQ(settings_set_int("system.max_cmwap_range", 4), 0); });
    size_t before = heads.size();
    r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    heads = seen.all();
    EXPECT_EQ(heads.size() - before, 11u);  // 41 units, 4 at a time
    for (size_t i = before; i < heads.size(); ++i) {
        uint64_t first = 0;
        uint64_t end = 0;
        ASSERT_TRUE(http_request_range(heads[i], content.size(), &first, &end));
        EXPECT_LE(end - first, 4u * kUnit);
    }
}

TEST_F(HttpPipeGateway, OwnPageIsAnsweredWithOneResend)
{
    start_gateway(1);
    PipeBench::Download d;
    d.url = file_url();
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
    EXPECT_TRUE(r.bytes == content);
    std::vector<std::string> heads = seen.all();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(heads[0], heads[1]);  // the same request again

    // A gateway that only ever sends its page: one resend, then the pipe gives up.
    pages_left = 1000;
    size_t before = seen.all().size();
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_GATEWAY_PAGE);
    EXPECT_EQ(seen.all().size() - before, 2u);
}

TEST_F(HttpPipeGateway, SecureSourcesFailAtOnce)
{
    start_gateway(0);
    PipeBench::Download d;
    d.url = "https://files.test/data.bin";
    PipeBench::Result r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], SOCKET_PROXY_TLS_VIA_GATEWAY);
    EXPECT_EQ(server.accepted(), 0);
}

TEST_F(HttpPipeGateway, The32ndForbiddenGatewayPageRaisesTheCriticalError)
{
    start_gateway(0, true);
    PipeBench::Download d;
    d.url = file_url();
    for (uint32_t i = 1; i < HTTP_GATEWAY_403_LIMIT; ++i) {
        PipeBench::Result r = bench.download(d);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], 403);
    }
    uint32_t count = 0;
    bench.engine().run([&] { count = http_pipe_gateway_403_count(); });
    EXPECT_EQ(count, HTTP_GATEWAY_403_LIMIT - 1);
    EXPECT_EQ(asyn_get_critical_error(), 0);
    bench.download(d);
    bench.engine().run([&] { count = http_pipe_gateway_403_count(); });
    EXPECT_EQ(asyn_get_critical_error(), HTTP_CRITICAL_GATEWAY_403);
    EXPECT_EQ(count, 0u);
    asyn_set_critical_error(0);
}

TEST_F(HttpPipeGateway, ForbiddenPagesNotFromTheGatewayDoNotCount)
{
    start_gateway(0, true, false);
    PipeBench::Download d;
    d.url = file_url();
    for (int i = 0; i < 3; ++i) {
        PipeBench::Result r = bench.download(d);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], 403);
    }
    uint32_t count = 1;
    bench.engine().run([&] { count = http_pipe_gateway_403_count(); });
    EXPECT_EQ(count, 0u);
}

}  // namespace
