// The manager's HTTP service through the real manager thread, the real engine, the simulated
// connection manager and real servers on loopback: nginx and Python's http.server (bodies with a
// length, chunked gzip bodies, bodies that end with the connection, POST), each reply and its
// header record checked against what curl reports for the same request; scripted servers for
// time-outs on the manual clock, answers cut short and header texts no real server sends. Every
// completion comes exactly once, on the manager thread.
#include "base/file/platform_hooks.h"
#include "base/loop/device_status.h"
#include "base/settings/settings.h"
#include "engine/engine_api.h"
#include "engine/net/http/http_pipe.h"
#include "manager/http/http_service.h"
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/net/data_connection.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";

struct Completion {
    int32_t result;
    std::string body;
    bool had_header;
    QvmHttpHeaderInfo header;
    bool on_manager_thread;
    void* user_data;
};

std::mutex g_mu;
std::thread::id g_manager_thread;
std::vector<Completion> g_done;

void on_done(void* user_data, int32_t result, uint8_t* buffer, uint32_t length, const QvmHttpHeaderInfo* info)
{
    Completion c{result, {}, info != nullptr, {}, std::this_thread::get_id() == g_manager_thread, user_data};
    if (buffer != nullptr)
        c.body.assign(reinterpret_cast<const char*>(buffer), length);
    if (info != nullptr)
        c.header = *info;
    std::lock_guard<std::mutex> lock(g_mu);
    g_done.push_back(c);
}

size_t done_count()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_done.size();
}

Completion done_at(size_t i)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return i < g_done.size() ? g_done[i] : Completion{};
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What curl -v reports of the same request: the response lines ("< ...") of the last answer
// and the body (content coding kept).
struct CurlReply {
    bool ok = false;
    uint32_t status = 0;
    std::string last_modified;
    std::string cookie;
    std::string content_encoding;
    uint64_t content_length = 0;  // Content-Length, else 0 (no range answers here)
    std::string body;
};

CurlReply curl_fetch(const std::string& url, const std::string* post, bool gzip, const TempDir& dir)
{
    std::vector<std::string> argv{"curl", "-s", "-v", "--max-time", "10", "-o", dir.file("curl.body")};
    if (gzip) {
        argv.push_back("-H");
        argv.push_back("Accept-Encoding: gzip, deflate");
    }
    if (post != nullptr) {
        write_file(dir.file("curl.post"), *post);
        argv.push_back("--data-binary");
        argv.push_back("@" + dir.file("curl.post"));
    }
    argv.push_back(url);
    CurlReply reply;
    std::string log;
    if (!run_program(argv, &log))
        return reply;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("< ", 0) != 0)
            continue;
        line = line.substr(2);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            reply.status = static_cast<uint32_t>(std::stoul(line.substr(line.find(' ') + 1)));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(line.find_first_not_of(" \t", colon + 1));
        if (name == "last-modified")
            reply.last_modified = value;
        else if (name == "set-cookie")
            reply.cookie = value;
        else if (name == "content-encoding")
            reply.content_encoding = value;
        else if (name == "content-length")
            reply.content_length = std::stoull(value);
    }
    reply.body = read_all(dir.file("curl.body"));
    reply.ok = reply.status != 0;
    return reply;
}

class HttpService : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(first_tick());
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_done.clear();
        }
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg", settings()));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        settle();
        ASSERT_EQ(run_on_manager([] { g_manager_thread = std::this_thread::get_id(); }), 0);
        connect();
    }
    // qvm.cfg at the start (printf's escapes).
    virtual std::string settings() const { return "netconn.connection=simulated\\n"; }
    // The tick clock at the start (the network connects a second later).
    virtual uint32_t first_tick() const { return 1000; }
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        platform_hooks_set(nullptr);
        settings_preset_clear();
        sim_resolver_reset();
        sim_conn_reset();
        sim_clock_reset();
    }
    void connect()
    {
        ASSERT_EQ(qvm_connect_network(-1), 0);
        settle();
        advance(1000);
        ASSERT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
    }
    // Runs until `count` completions came (run_http_until: 10 s at most).
    bool wait_done(size_t count)
    {
        return run_http_until([count] { return done_count() >= count; });
    }
    // Waits (real time, bounded) until the pending request has kept more than `than` body bytes;
    // the clock stands still meanwhile.
    static bool wait_received(uint32_t id, uint32_t than)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (http_service_received(id) <= than) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    uint32_t pending()
    {
        uint32_t n = 99;
        EXPECT_EQ(run_on_manager([&] { n = http_service_pending_count(); }), 0);
        return n;
    }
    DeviceTree tree_;
};

QvmHttpRequest memory_request(const std::string& url, std::vector<uint8_t>& buffer)
{
    QvmHttpRequest r{};
    r.url = url.c_str();
    r.url_length = static_cast<uint32_t>(url.size());
    r.buffer = buffer.data();
    r.buffer_capacity = static_cast<uint32_t>(buffer.size());
    r.callback = on_done;
    r.timeout_s = 20;
    return r;
}

// A request whose body goes to the file `name` in the card's folder.
QvmHttpRequest file_request(const std::string& url, const char* name)
{
    QvmHttpRequest r{};
    r.url = url.c_str();
    r.url_length = static_cast<uint32_t>(url.size());
    r.save_to_file = 1;
    std::strcpy(r.folder, kFolder);
    r.folder_length = static_cast<uint32_t>(std::strlen(kFolder));
    r.file_name_length = static_cast<uint32_t>(std::strlen(name));
    std::memcpy(r.file_name, name, r.file_name_length);
    r.callback = on_done;
    r.timeout_s = 20;
    return r;
}

std::string cut(const std::string& s, size_t n)
{
    return s.substr(0, std::min(n, s.size()));
}

std::string field(const QvmHttpHeaderInfo& info, int32_t which)
{
    const char* text = qvm_get_http_header_field(&info, which);
    return text != nullptr ? text : "(null)";
}

TEST_F(HttpService, RepliesIntoMemoryAndIntoAFile)
{
    NginxServer nginx;
    const std::string small = pattern(3000);
    const std::string big = pattern(200000);
    ASSERT_TRUE(nginx.put("small.txt", small));
    ASSERT_TRUE(nginx.put("big.bin", big));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port());

    // Whole reply into memory, terminated after the body.
    std::string url = base + "/small.txt";
    std::vector<uint8_t> buffer(4096, 0xEE);
    QvmHttpRequest r = memory_request(url, buffer);
    ASSERT_EQ(qvm_http_get(&r), 0);
    EXPECT_NE(r.request_id, 0u);
    ASSERT_TRUE(wait_done(1));
    Completion c = done_at(0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.body, small);
    EXPECT_TRUE(c.on_manager_thread);
    EXPECT_TRUE(c.had_header);
    EXPECT_EQ(c.header.status_code, 200u);
    EXPECT_EQ(c.header.content_length, small.size());
    EXPECT_EQ(buffer[small.size()], 0);

    // A reply larger than the buffer: what fitted, reported as cut short.
    std::string big_url = base + "/big.bin";
    std::vector<uint8_t> little(1000, 0xEE);
    r = memory_request(big_url, little);
    ASSERT_EQ(qvm_http_get(&r), 0);
    ASSERT_TRUE(wait_done(2));
    c = done_at(1);
    EXPECT_EQ(c.result, HTTP_REPLY_TRUNCATED);
    EXPECT_EQ(c.body, big.substr(0, 999));
    EXPECT_EQ(little[999], 0);

    // Into a file that holds an older, longer content: the reply replaces it whole.
    std::string target = tree_.card + "/page.txt";
    {
        std::ofstream old(target, std::ios::binary);
        old << std::string(10000, 'X');
    }
    QvmHttpRequest f = file_request(url, "page.txt");
    ASSERT_EQ(qvm_http_get(&f), 0);
    ASSERT_TRUE(wait_done(3));
    c = done_at(2);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.body, "");
    EXPECT_EQ(read_all(target), small);

    // A file that cannot be opened (its folder is missing) ends the request with the error.
    QvmHttpRequest lost = file_request(url, "page.txt");
    const char missing[] = "\\Storage Card\\missing";
    std::memcpy(lost.folder, missing, sizeof missing);
    lost.folder_length = sizeof missing - 1;
    ASSERT_EQ(qvm_http_get(&lost), 0);
    ASSERT_TRUE(wait_done(4));
    EXPECT_NE(done_at(3).result, 0);
    EXPECT_NE(done_at(3).result, HTTP_REPLY_TRUNCATED);
    EXPECT_TRUE(done_at(3).on_manager_thread);

    // A POST cannot go to a file; an unsafe file name is refused.
    f.body = reinterpret_cast<const uint8_t*>("x");
    f.body_length = 1;
    EXPECT_EQ(qvm_http_post(&f), 2058);
    std::strcpy(f.file_name, "../up.txt");
    f.file_name_length = 9;
    EXPECT_EQ(qvm_http_get(&f), 1624);

    // Exactly one completion each, nothing left pending.
    for (int i = 0; i < 10; ++i)
        advance(50);
    EXPECT_EQ(done_count(), 4u);
    EXPECT_EQ(pending(), 0u);
}

// A CGI script: 150000 pattern bytes without Content-Length (the body ends with the connection)
// and a cookie longer than the record keeps.
const char kBytesScript[] =
    "#!/usr/bin/python3\n"
    "import sys\n"
    "data = bytes((i * 7 + i // 251) & 0xFF for i in range(150000))\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'Content-Type: application/octet-stream\\r\\n')\n"
    "out.write(b'Set-Cookie: session=' + b'0123456789' * 8 + b'; Path=/\\r\\n\\r\\n')\n"
    "out.write(data)\n";

// GET and POST, plain, gzip and chunked, and bodies that end with the connection: the body and
// the header record are what curl -v reports for the same request. (A POST goes out with the
// absolute URL as its target, which http.server's CGI handler does not take; nginx answers it.)
TEST_F(HttpService, RepliesAndHeadersMatchCurl)
{
    TempDir dir;
    NginxOptions options;
    options.extra_server_config =
        "    gzip on; gzip_types *; gzip_min_length 0;\n"
        "    location /c/ { add_header Set-Cookie \"sid=abc123; Path=/c; HttpOnly\"; }\n"
        "    location = /post { default_type text/plain; return 200 \"posted\\n\"; }\n";
    NginxServer nginx;
    std::string text;
    for (size_t i = 0; i < 90000; ++i)
        text += static_cast<char>('a' + (5 + i * 13 + i / 97) % 26);
    ASSERT_TRUE(nginx.put("c/page.txt", text));
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string nginx_base = "http://127.0.0.1:" + std::to_string(nginx.http_port());

    // The CGI script runs as nobody when the tests run as root.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir.file("www/cgi-bin/bytes.py"), kBytesScript));
    ASSERT_EQ(chmod(dir.file("www/cgi-bin/bytes.py").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir.file("www/static.txt"), text.substr(0, 5000)));
    PythonServer python;
    ASSERT_TRUE(python.start(dir.file("www")));
    std::string python_base = "http://127.0.0.1:" + std::to_string(python.port());

    std::string form = "name=value&binary=\x01\x02";
    form += std::string("\0\xff", 2);
    struct Case {
        const char* name;
        std::string url;
        bool post;
        bool gzip;
    } cases[] = {
        {"nginx gzip chunked, cookie", nginx_base + "/c/page.txt", false, true},
        {"nginx plain, cookie", nginx_base + "/c/page.txt", false, false},
        {"nginx POST gzip chunked", nginx_base + "/post", true, true},
        {"python GET to the close", python_base + "/cgi-bin/bytes.py", false, false},
        {"python static file", python_base + "/static.txt", false, true},
    };
    std::vector<uint8_t> buffer(200000);
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvmHttpRequest r = memory_request(c.url, buffer);
        r.accept_compressed = c.gzip ? 1 : 0;
        if (c.post) {
            r.body = reinterpret_cast<const uint8_t*>(form.data());
            r.body_length = static_cast<uint32_t>(form.size());
        }
        ASSERT_EQ(c.post ? qvm_http_post(&r) : qvm_http_get(&r), 0);
        ASSERT_TRUE(wait_done(++n));
        Completion got = done_at(n - 1);
        CurlReply want = curl_fetch(c.url, c.post ? &form : nullptr, c.gzip, dir);
        ASSERT_TRUE(want.ok);
        EXPECT_EQ(got.result, 0);
        EXPECT_TRUE(got.on_manager_thread);
        EXPECT_EQ(got.body.size(), want.body.size());
        EXPECT_TRUE(got.body == want.body);
        ASSERT_TRUE(got.had_header);
        EXPECT_EQ(got.header.status_code, want.status);
        EXPECT_EQ(got.header.last_modified, cut(want.last_modified, 63));
        EXPECT_EQ(got.header.cookie, cut(want.cookie, 63));
        EXPECT_EQ(got.header.content_encoding, cut(want.content_encoding, 35));
        EXPECT_EQ(got.header.content_length, want.content_length);
    }
    // What the cases stand for: chunked gzip with a cookie, a body without length, a cookie cut to
    // the record.
    EXPECT_EQ(done_at(0).header.content_encoding, std::string("gzip"));
    EXPECT_EQ(done_at(0).header.content_length, 0u);
    EXPECT_EQ(done_at(1).header.cookie, std::string("sid=abc123; Path=/c; HttpOnly"));
    EXPECT_NE(done_at(1).header.last_modified[0], '\0');
    EXPECT_EQ(done_at(3).body.size(), 150000u);
    EXPECT_EQ(done_at(3).header.content_length, 0u);
    EXPECT_EQ(std::strlen(done_at(3).header.cookie), 63u);
    EXPECT_NE(nginx.access_log().find("\"POST /post HTTP/1.1\" 200"), std::string::npos);

    // A body that ends with the connection, into a file.
    std::string bytes_url = python_base + "/cgi-bin/bytes.py";
    QvmHttpRequest f = file_request(bytes_url, "bytes.bin");
    ASSERT_EQ(qvm_http_get(&f), 0);
    ASSERT_TRUE(wait_done(++n));
    EXPECT_EQ(done_at(n - 1).result, 0);
    std::string saved = read_all(tree_.card + "/bytes.bin");
    EXPECT_EQ(saved.size(), 150000u);
    EXPECT_TRUE(saved == curl_fetch(bytes_url, nullptr, false, dir).body);
    EXPECT_EQ(done_count(), n);
    EXPECT_EQ(pending(), 0u);
}

// Header texts as the record keeps them, and the header fields read from it.
TEST_F(HttpService, HeaderRecordAndFields)
{
    const std::string encoding40 = "x-" + std::string(38, 'e');
    const std::string modified70 = "Tue, 15 Nov 1994 08:12:31 GMT " + std::string(40, 'm');
    struct Case {
        const char* name;
        std::string answer;  // sent whole, then the connection closes
        bool fails;
        const char* fields[5];  // expected texts; null: not checked here
    } cases[] = {
        {"cut texts, a cookie without a blank",
         "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding40 + "\r\nSet-Cookie:k=v\r\nLast-Modified: " + modified70 +
             "\r\nContent-Length: 2\r\n\r\nok",
         false,
         {"200", nullptr, "k=v", nullptr, "2"}},
        {"the range total when no length",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4999/5000\r\n\r\n" + pattern(5000), false,
         {"206", "(null)", "(null)", "(null)", "5000"}},
        {"an error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, {}},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.start(ScriptedServer::answer_with(c.answer)));
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/h";
        std::vector<uint8_t> buffer(6000);
        QvmHttpRequest r = memory_request(url, buffer);
        ASSERT_EQ(qvm_http_get(&r), 0);
        ASSERT_TRUE(wait_done(++n));
        Completion got = done_at(n - 1);
        EXPECT_EQ(got.result != 0, c.fails) << got.result;
        EXPECT_NE(got.result, HTTP_REPLY_TRUNCATED);
        EXPECT_TRUE(got.on_manager_thread);
        if (c.fields[0] == nullptr)
            continue;
        ASSERT_TRUE(got.had_header);
        for (int32_t i = 0; i < 5; ++i) {
            if (c.fields[i] != nullptr) {
                EXPECT_EQ(field(got.header, i), c.fields[i]) << i;
            }
        }
        EXPECT_EQ(field(got.header, 5), "(null)");
        EXPECT_EQ(field(got.header, -1), "(null)");
    }
    Completion first = done_at(0);
    EXPECT_EQ(first.body, "ok");
    EXPECT_EQ(std::string(first.header.content_encoding), encoding40.substr(0, 35));
    EXPECT_EQ(std::string(first.header.last_modified), modified70.substr(0, 63));
    EXPECT_EQ(qvm_get_http_header_field(nullptr, 0), nullptr);
}

// Requests held by a scripted server, each ended by its time-out on the tick clock.
class HeldRequests {
public:
    HeldRequests()
    {
        EXPECT_TRUE(server_.start());  // connections wait for the test
        url_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/held";
    }
    // Starts a request; its id goes to *id.
    void start(uint32_t timeout_s, uint32_t* id)
    {
        QvmHttpRequest r = memory_request(url_, buffer_);
        r.timeout_s = timeout_s;
        ASSERT_EQ(qvm_http_get(&r), 0);
        *id = r.request_id;
    }
    // Takes the next connection once its request has arrived.
    int take()
    {
        int fd = server_.take_connection();
        std::string head;
        EXPECT_TRUE(ScriptedServer::read_until(fd, "\r\n\r\n", &head));
        return fd;
    }
    // Nothing 50 ms before the time-out, the completion (-1) at it.
    static void times_out_after(uint32_t ms)
    {
        size_t before = done_count();
        advance(ms - 50);
        EXPECT_EQ(done_count(), before);
        advance(50);
        ASSERT_EQ(done_count(), before + 1);
        EXPECT_EQ(done_at(before).result, -1);
        EXPECT_TRUE(done_at(before).on_manager_thread);
    }

private:
    ScriptedServer server_;
    std::string url_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1000);
};

// A request held by its server ends with -1 once its time-out has passed on the tick clock: 20 s,
// and 0 meaning 180 s.
TEST_F(HttpService, TimeOutsOnTheTickClock)
{
    HeldRequests held;
    uint32_t id = 0;
    held.start(20, &id);
    int fd = held.take();
    ASSERT_GE(fd, 0);
    HeldRequests::times_out_after(20000);
    close(fd);

    // 0 is 180 s. The server stops after a first part of the body; the clock moves on once that
    // part has been passed on (the engine then waits for the rest without a deadline of its own
    // that 180 s would reach).
    held.start(0, &id);
    fd = held.take();
    ASSERT_GE(fd, 0);
    const std::string part = pattern(300000);
    ASSERT_TRUE(ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + part));
    ASSERT_TRUE(wait_received(id, 0));
    HeldRequests::times_out_after(180000);
    EXPECT_EQ(done_at(1).body, part.substr(0, 999));
    EXPECT_TRUE(done_at(1).had_header);
    EXPECT_FALSE(done_at(0).had_header);
    close(fd);
    EXPECT_EQ(pending(), 0u);
}

// A host that does not exist (the resolver table in use and without the name, as a lookup that
// answers "no such host") ends its request with the lookup's answer: one lookup, no further
// attempts each a second later (the search and the member login waited ten of them). A name the
// table knows reaches its server on the same path.
TEST_F(HttpService, NoSuchHostEndsAtTheLookupsAnswer)
{
    sim_resolver_set("known.test", inet_addr("127.0.0.1"));
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("a.txt", "found"));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::vector<uint8_t> buffer(256, 0);
    std::string missing = "http://nohost.test/wap_search?search=x";
    QvmHttpRequest r = memory_request(missing, buffer);
    ASSERT_EQ(qvm_http_get(&r), 0);
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(done_at(0).result, REACTOR_LOGIC_ERROR);
    EXPECT_FALSE(done_at(0).had_header);
    // One lookup: the socket layer's loopback check and the lookup itself each ask the table.
    EXPECT_LE(sim_resolver_misses("nohost.test"), 2u);

    std::string known = "http://known.test:" + std::to_string(nginx.http_port()) + "/a.txt";
    QvmHttpRequest k = memory_request(known, buffer);
    ASSERT_EQ(qvm_http_get(&k), 0);
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(done_at(1).result, 0);
    EXPECT_EQ(done_at(1).body, "found");
    EXPECT_EQ(pending(), 0u);
}

// The clock starts 11 s before the tick counter wraps, so the engine's loops never see a jump
// of half the counter (which they take for the clock going back).
class HttpServiceNearTheWrap : public HttpService {
protected:
    uint32_t first_tick() const override { return 0xFFFFFFFFu - 10999; }
};

// A request started 10 s before the counter wraps ends 20 s later, across the wrap.
TEST_F(HttpServiceNearTheWrap, TimeOutAcrossTheWrap)
{
    ASSERT_EQ(sim_clock_tick_ms(), 0xFFFFFFFFu - 9999);
    HeldRequests held;
    uint32_t id = 0;
    held.start(20, &id);
    int fd = held.take();
    ASSERT_GE(fd, 0);
    HeldRequests::times_out_after(20000);
    EXPECT_EQ(done_count(), 1u);
    close(fd);
    EXPECT_EQ(pending(), 0u);
}

// A dropped connection ends every pending request with -1 at once, one of them mid-body; a
// server that closes mid-body fails its request. Each callback comes exactly once.
TEST_F(HttpService, CancelledAndCutShortRequestsFail)
{
    ScriptedServer held;
    ASSERT_TRUE(held.start());
    std::string base = "http://127.0.0.1:" + std::to_string(held.port());
    std::vector<uint8_t> a_buffer(1000);
    std::vector<uint8_t> b_buffer(400001);
    std::string a_url = base + "/silent";
    std::string b_url = base + "/halfway";
    QvmHttpRequest a = memory_request(a_url, a_buffer);
    ASSERT_EQ(qvm_http_get(&a), 0);
    int a_fd = held.take_connection();
    ASSERT_GE(a_fd, 0);
    QvmHttpRequest b = memory_request(b_url, b_buffer);
    ASSERT_EQ(qvm_http_get(&b), 0);
    int b_fd = held.take_connection();
    ASSERT_GE(b_fd, 0);
    std::string head;
    ASSERT_TRUE(ScriptedServer::read_until(b_fd, "\r\n\r\n", &head));
    const std::string body = pattern(300000);  // more than the engine passes on at once
    ASSERT_TRUE(ScriptedServer::write_all(b_fd, "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + body));
    ASSERT_TRUE(wait_received(b.request_id, 0));
    EXPECT_EQ(done_count(), 0u);

    ASSERT_EQ(qvm_disconnect_network(), 0);  // the connection drops: both end at once
    ASSERT_EQ(done_count(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        Completion c = done_at(i);
        EXPECT_EQ(c.result, -1);
        EXPECT_TRUE(c.on_manager_thread);
        if (c.body.empty())
            continue;
        EXPECT_LE(c.body.size(), body.size());
        EXPECT_TRUE(c.body == body.substr(0, c.body.size()));
    }
    // The request cancelled mid-body still reports the header it had; the other had none.
    EXPECT_NE(done_at(0).body.empty(), done_at(1).body.empty());
    for (size_t i = 0; i < 2; ++i) {
        Completion c = done_at(i);
        EXPECT_EQ(c.had_header, !c.body.empty());
        if (c.had_header) {
            EXPECT_EQ(c.header.status_code, 200u);
            EXPECT_EQ(c.header.content_length, 400000u);
        }
    }
    EXPECT_EQ(pending(), 0u);
    close(a_fd);
    close(b_fd);
    connect();

    // Servers that close mid-body: an error, never 0 nor the truncation code; what came is kept.
    struct Case {
        const char* name;
        std::string head;
    } cut_cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n61a80\r\n"},
    };
    size_t n = 2;
    for (const Case& c : cut_cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.start(ScriptedServer::answer_with(c.head + body)));
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/cut";
        QvmHttpRequest r = memory_request(url, b_buffer);
        ASSERT_EQ(qvm_http_get(&r), 0);
        ASSERT_TRUE(wait_done(++n));
        Completion got = done_at(n - 1);
        EXPECT_NE(got.result, 0);
        EXPECT_NE(got.result, HTTP_REPLY_TRUNCATED);
        EXPECT_LE(got.body.size(), body.size());
        EXPECT_TRUE(got.body == body.substr(0, got.body.size()));
        EXPECT_EQ(server.accepted(), 1);
    }
    for (int i = 0; i < 10; ++i)
        advance(50);
    EXPECT_EQ(done_count(), n);
    EXPECT_EQ(pending(), 0u);
}

// The download cap: stored limits of 500 KB/s down and 40 KB/s up, downloads and their speed as
// the test says.
class HttpServiceCap : public HttpService {
protected:
    std::string settings() const override
    {
        return "netconn.connection=simulated\\nsystem.download_limit_speed=500\\nsystem.upload_limit_speed=40\\n";
    }
    static std::pair<int32_t, int32_t> limits()
    {
        int32_t down = 0;
        int32_t up = 0;
        int32_t rc = 0;
        EXPECT_EQ(run_on_manager([&] { rc = qv_get_limit_speed(&down, &up); }), 0);
        EXPECT_EQ(rc, 0);
        return {down, up};
    }
};

std::atomic<uint32_t> g_running{0};
std::atomic<uint32_t> g_speed{0};

const HttpSpeedSource kTestSpeed = {
    [] { return g_running.load(); },  // downloads_running
    [] { return g_speed.load(); },    // download_speed
};

TEST_F(HttpServiceCap, DownloadsAreCappedWhileRequestsRun)
{
    ScriptedServer quick;
    ASSERT_TRUE(quick.start(ScriptedServer::answer_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
    ScriptedServer held;
    ASSERT_TRUE(held.start());
    std::string quick_url = "http://127.0.0.1:" + std::to_string(quick.port()) + "/q";
    std::string held_url = "http://127.0.0.1:" + std::to_string(held.port()) + "/h";
    std::vector<uint8_t> a_buffer(100);
    std::vector<uint8_t> b_buffer(100);
    ASSERT_EQ(run_on_manager([] { http_service_set_speed_source(&kTestSpeed); }), 0);
    const std::pair<int32_t, int32_t> stored{500, 40};
    const std::pair<int32_t, int32_t> capped{78, 40};  // four fifths of 100000 B/s, in KB/s

    // Downloads at 100000 B/s: the first request caps them, a second one changes nothing.
    g_running = 1;
    g_speed = 100000;
    QvmHttpRequest a = memory_request(held_url, a_buffer);
    ASSERT_EQ(qvm_http_get(&a), 0);
    EXPECT_EQ(limits(), capped);
    int a_fd = held.take_connection();
    ASSERT_GE(a_fd, 0);
    g_speed = 50000;
    QvmHttpRequest b = memory_request(quick_url, b_buffer);
    ASSERT_EQ(qvm_http_get(&b), 0);
    EXPECT_EQ(limits(), capped);
    // The cap stays while one request is still out, and goes when the last one ends.
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(limits(), capped);
    std::string head;
    ASSERT_TRUE(ScriptedServer::read_until(a_fd, "\r\n\r\n", &head));
    ASSERT_TRUE(ScriptedServer::write_all(a_fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(done_at(1).result, 0);
    EXPECT_EQ(limits(), stored);
    close(a_fd);

    // No cap without running downloads, nor at 8 KB/s or less.
    struct Case {
        uint32_t running;
        uint32_t speed;
    } uncapped[] = {{0, 100000}, {2, 8192}};
    size_t n = 2;
    for (const Case& c : uncapped) {
        g_running = c.running;
        g_speed = c.speed;
        b = memory_request(quick_url, b_buffer);
        ASSERT_EQ(qvm_http_get(&b), 0);
        EXPECT_EQ(limits(), stored) << c.running << " " << c.speed;
        ASSERT_TRUE(wait_done(++n));
    }

    // A request the engine refuses after the cap was set lifts it again.
    g_running = 1;
    g_speed = 100000;
    std::string ftp = "ftp://127.0.0.1/x";
    b = memory_request(ftp, b_buffer);
    EXPECT_NE(qvm_http_get(&b), 0);
    EXPECT_EQ(limits(), stored);
    EXPECT_EQ(pending(), 0u);
}

}  // namespace
