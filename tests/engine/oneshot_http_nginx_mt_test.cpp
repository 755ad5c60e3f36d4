// One-shot HTTP requests through the engine's public calls against real servers on loopback:
// nginx (bodies with Content-Length, chunked gzip bodies, redirects, POST) and Python's
// http.server running a CGI script (bodies that end with the connection), each body checked
// against what curl gets for the same request; and scripted servers for answers cut short, for
// requests cancelled before and during the answer, and for servers that are not there.
#include "base/status.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/net/http/http_message.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/http/http_status.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the callback saw of one request.
struct Seen {
    std::string events;  // one letter per event: D data, R response, E end
    std::string body;
    bool has_response = false;
    uint32_t status_code = 0;
    uint32_t chunked = 0;
    uint32_t has_length = 0;
    std::string content_encoding;
    int32_t end = 0;
};

// Events of every request, by id (a request's events may come before its id is returned).
class Recorder {
public:
    static Recorder& get()
    {
        static Recorder r;
        return r;
    }
    static int32_t callback(uint32_t id, int32_t event, const void* argument, int32_t status)
    {
        Recorder& r = get();
        std::lock_guard<std::mutex> lock(r.mutex_);
        Seen& s = r.seen_[id];
        if (event == ENGINE_HTTP_EVENT_DATA) {
            auto* piece = static_cast<const EngineHttpData*>(argument);
            s.events += 'D';
            s.body.append(reinterpret_cast<const char*>(piece->data), piece->length);
        } else if (event == ENGINE_HTTP_EVENT_RESPONSE) {
            s.events += 'R';
            auto* resp = static_cast<const HttpResponse*>(argument);
            s.has_response = resp != nullptr;
            if (resp != nullptr) {
                s.status_code = resp->status;
                s.chunked = resp->chunked;
                s.has_length = resp->has_length;
                if (resp->content_encoding != nullptr)
                    s.content_encoding.assign(resp->content_encoding, resp->content_encoding_length);
            }
        } else {
            s.events += 'E';
            s.end = status;
        }
        r.changed_.notify_all();
        return 0;
    }
    // Waits until the request has ended (timeout_ms at most); what was seen.
    Seen wait_end(uint32_t id, int timeout_ms = 60000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return seen_[id].events.find('E') != std::string::npos; });
        return seen_[id];
    }
    // Ids start again with each engine start.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }
    Seen now(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_[id];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, Seen> seen_;
};

// Events as "D...DRE": any number of data events, then response and end once each.
bool well_ordered(const std::string& events)
{
    size_t r = events.find('R');
    return r != std::string::npos && events.substr(r) == "RE" && events.substr(0, r).find_first_not_of('D') == std::string::npos;
}

EngineHttpRequest make_request(const std::string& url, const std::string* body = nullptr, bool gzip = false)
{
    EngineHttpRequest r{};
    r.url = url.c_str();
    r.url_length = static_cast<uint32_t>(url.size());
    if (body != nullptr) {
        r.body = reinterpret_cast<const uint8_t*>(body->data());
        r.body_length = static_cast<uint32_t>(body->size());
    }
    r.accept_gzip = gzip ? 1 : 0;
    r.callback = Recorder::callback;
    return r;
}

// The body curl gets for the same request (content coding kept, redirects followed).
std::string curl_body(const std::string& url, const std::string* post, bool gzip, const TempDir& dir)
{
    std::vector<std::string> argv{"curl", "-s", "-L", "--max-time", "10"};
    if (gzip) {
        argv.push_back("-H");
        argv.push_back("Accept-Encoding: gzip, deflate");
    }
    if (post != nullptr) {
        std::string file = dir.file("post.bin");
        write_file(file, *post);
        argv.push_back("--data-binary");
        argv.push_back("@" + file);
    }
    argv.push_back(url);
    std::string out;
    if (!run_program(argv, &out))
        return "curl failed";
    return out;
}

// A CGI script answering 150000 pattern bytes without Content-Length, so the body ends with the
// connection.
const char kCgiScript[] =
    "#!/usr/bin/python3\n"
    "import sys\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
    "out.write(bytes((i * 7 + i // 251) & 0xFF for i in range(150000)))\n";

class OneshotHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::get().clear();
        ASSERT_EQ(env.start(), 0);
    }
    void TearDown() override { EXPECT_EQ(env.stop(), 0); }

    // Starts the request; its id (0 after a failure).
    uint32_t start(const std::string& url, const std::string* post = nullptr, bool gzip = false)
    {
        EngineHttpRequest r = make_request(url, post, gzip);
        uint32_t id = 0;
        int32_t rc = post != nullptr ? qv_http_post(&r, &id) : qv_http_get(&r, &id);
        EXPECT_EQ(rc, 0) << url;
        return rc == 0 ? id : 0;
    }

    // Pipes of the HTTP module not yet freed (a close ends once the socket's operations have).
    uint32_t live_pipes()
    {
        uint32_t n = 0;
        for (int i = 0; i < 200; ++i) {
            env.on_engine([&] { n = http_pipe_live_count(); });
            if (n == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return n;
    }

    EngineEnv env;
    TempDir dir;
};

std::string text_of(size_t n, char seed)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + (seed + i * 13 + i / 97) % 26);
    return s;
}

}  // namespace

TEST_F(OneshotHttp, BodiesFromNginxMatchCurl)
{
    NginxOptions options;
    options.extra_server_config =
        "    gzip on; gzip_types *; gzip_min_length 0;\n"
        "    location = /post { default_type text/plain; return 200 \"posted\\n\"; }\n"
        "    location = /moved { return 302 /big.bin; }\n"
        "    location = /hop { return 301 /moved; }\n";
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("big.bin", pattern_bytes(700001, 3)));
    ASSERT_TRUE(nginx.put("page.txt", text_of(90000, 5)));
    ASSERT_TRUE(nginx.put("empty.bin", ""));
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port());
    std::string form = "name=value&binary=\x01\x02";
    form += std::string("\0\xff", 2);

    struct Case {
        const char* path;
        bool post;
        bool gzip;
        uint32_t chunked;  // the answer's coding
    } cases[] = {
        {"/big.bin", false, false, 0},   // Content-Length, several buffers
        {"/page.txt", false, true, 1},   // gzip, chunked
        {"/page.txt", false, false, 0},  // the same page plain
        {"/empty.bin", false, false, 0}, // Content-Length: 0
        {"/hop", false, false, 0},       // two redirects
        {"/post", true, false, 0},
        {"/post", true, true, 1},        // the answer gzipped, chunked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string url = base + c.path;
        uint32_t id = start(url, c.post ? &form : nullptr, c.gzip);
        ASSERT_NE(id, 0u);
        Seen s = Recorder::get().wait_end(id);
        EXPECT_TRUE(well_ordered(s.events)) << s.events;
        EXPECT_EQ(s.end, 0);
        EXPECT_TRUE(s.has_response);
        EXPECT_EQ(s.status_code, 200u);
        EXPECT_EQ(s.chunked, c.chunked);
        if (c.gzip) {
            EXPECT_EQ(s.content_encoding, "gzip");
        }
        std::string want = curl_body(url, c.post ? &form : nullptr, c.gzip, dir);
        EXPECT_EQ(s.body.size(), want.size());
        EXPECT_TRUE(s.body == want);
        // A finished request sends nothing more when it is cancelled, and is then gone.
        EXPECT_EQ(qv_cancel_http_request(id), 0);
        EXPECT_EQ(Recorder::get().now(id).events, s.events);
        EXPECT_EQ(qv_cancel_http_request(id), -1);
    }
    // The POST reached nginx as a POST with its body.
    EXPECT_NE(nginx.access_log().find("\"POST /post HTTP/1.1\" 200"), std::string::npos);
    EXPECT_EQ(live_pipes(), 0u);
}

TEST_F(OneshotHttp, BodiesThatEndWithTheConnectionMatchCurl)
{
    // The CGI script runs as nobody when the tests run as root.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir.file("www/cgi-bin/bytes.py"), kCgiScript));
    ASSERT_EQ(chmod(dir.file("www/cgi-bin/bytes.py").c_str(), 0755), 0);
    PythonServer python;
    ASSERT_TRUE(python.start(dir.file("www")));
    std::string url = "http://127.0.0.1:" + std::to_string(python.port()) + "/cgi-bin/bytes.py";
    uint32_t id = start(url);
    ASSERT_NE(id, 0u);
    Seen s = Recorder::get().wait_end(id);
    EXPECT_TRUE(well_ordered(s.events)) << s.events;
    EXPECT_EQ(s.end, 0);
    EXPECT_EQ(s.has_length, 0u);
    EXPECT_EQ(s.chunked, 0u);
    std::string want = curl_body(url, nullptr, false, dir);
    EXPECT_EQ(s.body.size(), 150000u);
    EXPECT_TRUE(s.body == want);
    EXPECT_EQ(qv_cancel_http_request(id), 0);

    // A POST answered the same way; the server got the body byte for byte.
    std::string post = pattern_bytes(70000, 9);
    std::string got;
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](int fd) {
        std::string head;
        ScriptedServer::read_until(fd, "\r\n\r\n", &head);
        size_t body_at = head.find("\r\n\r\n") + 4;
        got = head.substr(body_at);
        std::string rest;
        if (got.size() < post.size() && ScriptedServer::read_exact(fd, post.size() - got.size(), &rest))
            got += rest;
        ScriptedServer::write_all(fd, "HTTP/1.0 200 OK\r\n\r\n" + got);
    }));
    id = start("http://127.0.0.1:" + std::to_string(server.port()) + "/echo", &post);
    s = Recorder::get().wait_end(id);
    EXPECT_TRUE(well_ordered(s.events)) << s.events;
    EXPECT_EQ(s.end, 0);
    EXPECT_TRUE(got == post) << got.size();
    EXPECT_TRUE(s.body == post) << s.body.size();
    EXPECT_EQ(qv_cancel_http_request(id), 0);
}

// Answers cut short end with an error, never with 0; what arrived before is passed on.
TEST_F(OneshotHttp, AnswersCutShortFail)
{
    struct Case {
        const char* name;
        std::string head;
        size_t sent;  // body bytes sent before the close
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 40000},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n", 40000},
        {"header", "HTTP/1.1 200 OK\r\nContent-Le", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.start(ScriptedServer::answer_with(c.head + pattern_bytes(c.sent, 4))));
        uint32_t id = start("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
        Seen s = Recorder::get().wait_end(id);
        EXPECT_TRUE(well_ordered(s.events)) << s.events;
        EXPECT_NE(s.end, 0);
        EXPECT_LE(s.body.size(), c.sent);
        EXPECT_TRUE(s.body == pattern_bytes(c.sent, 4).substr(0, s.body.size()));
        EXPECT_EQ(server.accepted(), 1);  // never asked again
        EXPECT_EQ(qv_cancel_http_request(id), 0);
    }
}

TEST_F(OneshotHttp, ErrorsEndTheRequestOrRefuseIt)
{
    NginxOptions options;
    options.extra_server_config = "    location = /loop { return 302 /loop; }\n";
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port());

    struct Case {
        const char* path;
        int32_t end;
    } ended[] = {
        {"/missing.bin", HTTP_ERR_NOT_FOUND},
        {"/loop", HTTP_ERR_TOO_MANY_REDIRECTS},
    };
    for (const Case& c : ended) {
        SCOPED_TRACE(c.path);
        uint32_t id = start(base + c.path);
        Seen s = Recorder::get().wait_end(id);
        EXPECT_EQ(s.events, "RE");
        EXPECT_EQ(s.end, c.end);
        EXPECT_EQ(qv_cancel_http_request(id), 0);
    }

    // Refused at the start: nothing follows.
    std::string empty;
    std::string url = base + "/x";
    EngineHttpRequest r = make_request(url, &empty);
    uint32_t id = 0;
    EXPECT_EQ(qv_http_post(&r, &id), INVALID_ARGUMENT);
    std::string ftp = "ftp://127.0.0.1/x";
    r = make_request(ftp);
    EXPECT_EQ(qv_http_get(&r, &id), HTTP_ERR_INVALID_URL);
    r = make_request(url);
    std::string bad_lines = "X-A: 1\r\nX-B: 2\n";
    r.extra_header = bad_lines.c_str();
    r.extra_header_length = static_cast<uint32_t>(bad_lines.size());
    EXPECT_EQ(qv_http_get(&r, &id), HTTP_ERR_UNSAFE_TEXT);
    r = make_request(url);
    r.callback = nullptr;
    EXPECT_EQ(qv_http_get(&r, &id), TM_ERR_INVALID_PARAMETER);
    r = make_request(url);
    r.url_length = 0;
    EXPECT_EQ(qv_http_get(&r, &id), TM_ERR_INVALID_PARAMETER);
    r = make_request(url);
    EXPECT_EQ(qv_http_get(&r, nullptr), TM_ERR_INVALID_PARAMETER);
    EXPECT_EQ(qv_cancel_http_request(0), TM_ERR_INVALID_PARAMETER);
    EXPECT_EQ(qv_cancel_http_request(12345), -1);
    EXPECT_EQ(live_pipes(), 0u);
}

// Extra header lines reach the server as given.
TEST_F(OneshotHttp, ExtraHeaderLinesAreSent)
{
    std::string head;
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](int fd) {
        ScriptedServer::read_until(fd, "\r\n\r\n", &head);
        ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/q?a=1";
    EngineHttpRequest r = make_request(url);
    std::string lines = "X-Client: korvane\r\nCookie: k=v\r\n";
    r.extra_header = lines.c_str();
    r.extra_header_length = static_cast<uint32_t>(lines.size());
    uint32_t id = 0;
    ASSERT_EQ(qv_http_get(&r, &id), 0);
    Seen s = Recorder::get().wait_end(id);
    EXPECT_EQ(s.end, 0);
    EXPECT_EQ(s.body, "ok");
    EXPECT_EQ(head.rfind("GET /q?a=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nX-Client: korvane\r\nCookie: k=v\r\n"), std::string::npos) << head;
    EXPECT_EQ(qv_cancel_http_request(id), 0);
}

TEST_F(OneshotHttp, CancelBeforeTheAnswerMidBodyAndAll)
{
    // Connections are held open until the test lets them go.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto hold = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    };
    ScriptedServer silent;
    ASSERT_TRUE(silent.start([&](int fd) {
        std::string got;
        ScriptedServer::read_until(fd, "\r\n\r\n", &got);
        hold();
    }));
    ScriptedServer halfway;
    ASSERT_TRUE(halfway.start([&](int fd) {
        std::string got;
        ScriptedServer::read_until(fd, "\r\n\r\n", &got);
        ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + std::string(300000, 'x'));
        hold();
    }));

    // Before any answer: no header, and the error -1 (nothing had failed).
    uint32_t a = start("http://127.0.0.1:" + std::to_string(silent.port()) + "/a");
    ASSERT_EQ(silent.wait_accepted(1), 1);
    EXPECT_EQ(qv_cancel_http_request(a), 0);
    Seen s = Recorder::get().now(a);
    EXPECT_EQ(s.events, "RE");
    EXPECT_FALSE(s.has_response);
    EXPECT_EQ(s.end, -1);
    EXPECT_EQ(qv_cancel_http_request(a), -1);

    // Mid-body, once a first buffer of the body has been passed on: the header and an error.
    uint32_t b = start("http://127.0.0.1:" + std::to_string(halfway.port()) + "/b");
    for (int i = 0; i < 3000 && Recorder::get().now(b).body.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(qv_cancel_http_request(b), 0);
    s = Recorder::get().now(b);
    EXPECT_TRUE(well_ordered(s.events)) << s.events;
    EXPECT_TRUE(s.has_response);
    EXPECT_GT(s.body.size(), 0u);
    EXPECT_TRUE(s.body == std::string(s.body.size(), 'x')) << s.body.size();
    EXPECT_LT(s.body.size(), 300001u);
    EXPECT_NE(s.end, 0);

    // Every request at once; their ids are gone afterwards.
    uint32_t c = start("http://127.0.0.1:" + std::to_string(halfway.port()) + "/c");
    uint32_t d = start("http://127.0.0.1:" + std::to_string(silent.port()) + "/d");
    EXPECT_NE(c, d);
    EXPECT_EQ(qv_cancel_all_http_requests(), 0);
    for (uint32_t id : {c, d}) {
        std::string events = Recorder::get().now(id).events;
        EXPECT_TRUE(well_ordered(events)) << events;
        EXPECT_EQ(qv_cancel_http_request(id), -1);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(live_pipes(), 0u);
}

// A server that is not there: the request ends with the connection's error once its attempts
// are used up (the clock is steered through the waits between them).
TEST(OneshotHttpDead, NoServerEndsTheRequest)
{
    Recorder::get().clear();
    sim_clock_set_manual(1000);
    EngineEnv env;
    ASSERT_EQ(env.start(), 0);
    uint16_t port = free_loopback_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    EngineHttpRequest r = make_request(url);
    uint32_t id = 0;
    ASSERT_EQ(qv_http_get(&r, &id), 0);
    // However slowly the attempts run: the bound only ends a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Recorder::get().now(id).events.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim_clock_advance(500);
        env.on_engine([] {});
    }
    Seen s = Recorder::get().now(id);
    EXPECT_EQ(s.events, "RE");
    EXPECT_NE(s.end, 0);
    EXPECT_EQ(qv_cancel_http_request(id), 0);
    EXPECT_EQ(env.stop(), 0);
    sim_clock_reset();
}
