// HTTP pipes against real nginx on loopback: several pipes share a 20 MB file, redirects are
// followed and a loop is stopped, a 404 is retried in the other path encodings, 416 and 503
// fail with their codes, a server without ranges is read sequentially, an HTML page in place of
// a file is refused, and HTTPS works with the test CA (also behind an http-to-https redirect).
#include "base/net/url.h"
#include "base/settings/settings.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/pipe_bench.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kUnit = 16384;

class HttpPipeNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        TestCa ca(dir.path());
        ASSERT_TRUE(ca.ok());
        TestCertificate cert = ca.issue("files", {"files.test"});
        ASSERT_FALSE(cert.cert.empty());
        big = pattern_bytes(20 * 1024 * 1024 + 12345, 3);
        small = pattern_bytes(5 * kUnit + 100, 5);
        ASSERT_TRUE(nginx.put("big.bin", big));
        ASSERT_TRUE(nginx.put("norange/big.bin", big));
        ASSERT_TRUE(nginx.put("small.bin", small));
        ASSERT_TRUE(nginx.put("empty.bin", ""));
        // The file name in GBK bytes on disk: "中文.bin".
        ASSERT_TRUE(nginx.put("\xD6\xD0\xCE\xC4.bin", small));
        ASSERT_TRUE(nginx.put("page.zip", "<!DOCTYPE html>\n<html><head><title>Download</title></head><body>"
                                          "click here</body></html>\n"));
        NginxOptions options;
        options.tls = {cert};
        // Every request's range and what nginx sent for it, on which connection.
        options.extra_http_config =
            "  log_format ranges '$connection $status \"$http_range\" $body_bytes_sent';\n"
            "  access_log " + dir.path() + "/ranges.log ranges;\n";
        options.extra_server_config =
            "location = /r1 { return 302 /r2; }\n"
            "location = /r2 { return 301 /r3; }\n"
            "location = /r3 { return 307 /small.bin; }\n"
            "location = /loop { return 302 /loop; }\n"
            "location = /busy.bin { return 503; }\n"
            "location = /page.zip { types { } default_type text/html; }\n";
        ASSERT_TRUE(nginx.start(options)) << nginx.error();
        sim_program_folder_set(dir.path().c_str());
        EXPECT_EQ(settings_preset_string("socket_proxy.tls_ca_file", "ca.pem"), 0);
        sim_resolver_set("files.test", loopback_ip(1));
        ASSERT_EQ(bench.start(), 0);
    }
    void TearDown() override
    {
        bench.stop();
        sim_folders_reset();
        nginx.stop();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + path;
    }
    // The body bytes nginx sent in the answers to lines holding the needle (the combined log's
    // field after the status).
    uint64_t log_bytes(const std::string& needle) const
    {
        std::string log = nginx.access_log();
        uint64_t total = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            size_t status = log.find("\" ", at);
            if (status != std::string::npos)
                total += std::strtoull(log.c_str() + status + 6, nullptr, 10);
        }
        return total;
    }
    // The ranges log: a line per request (connection, status, Range header, body bytes sent).
    std::string ranges_log() const
    {
        (void)nginx.access_log();  // waits until nginx has logged every request so far
        std::ifstream in(dir.file("ranges.log"));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The bytes that more than one request of the ranges log asked for.
    uint64_t asked_twice() const
    {
        std::vector<std::pair<uint64_t, uint64_t>> spans;  // first byte, last byte
        std::istringstream lines(ranges_log());
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find("\"bytes=");
            if (at == std::string::npos)
                continue;
            char* end = nullptr;
            uint64_t first = std::strtoull(line.c_str() + at + 7, &end, 10);
            uint64_t last = *end == '-' && end[1] != '"' ? std::strtoull(end + 1, nullptr, 10) : UINT64_MAX - 1;
            spans.emplace_back(first, last);
        }
        std::sort(spans.begin(), spans.end());
        uint64_t twice = 0;
        uint64_t reached = 0;  // one past the last byte asked so far
        for (const auto& [first, last] : spans) {
            if (first < reached)
                twice += std::min(reached, last + 1) - first;
            reached = std::max(reached, last + 1);
        }
        return twice;
    }
    size_t log_lines(const std::string& needle) const
    {
        std::string log = nginx.access_log();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    TempDir dir;
    NginxServer nginx;
    PipeBench bench;
    std::string big;
    std::string small;
};

TEST_F(HttpPipeNginx, SeveralPipesShareOneFile)
{
    PipeBench::Download d;
    d.url = url("/big.bin");
    d.pipes = 4;
    d.units_per_assignment = 64;
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << r.errors.size() << " pipe errors";
    EXPECT_TRUE(r.bytes == big) << r.bytes.size() << " bytes";
    EXPECT_EQ(r.reported_size, big.size());
    EXPECT_TRUE(r.errors.empty());
    // The file went out in ranges, several requests on each kept-alive connection, the first
    // request one of them: no range was asked for twice (what one pipe asked for went to no
    // other) and no answer was cut off, so nginx sent every byte once.
    EXPECT_GE(log_lines("\"GET /big.bin HTTP/1.1\" 206"), 10u);
    EXPECT_EQ(log_lines("\"GET /big.bin HTTP/1.1\" 200"), 0u);
    EXPECT_EQ(asked_twice(), 0u) << ranges_log();
    EXPECT_EQ(log_bytes("\"GET /big.bin HTTP/1.1\""), big.size()) << ranges_log();
}

// One pipe: the first request asks a part from the start, learns the size from the 206 and the
// next parts follow on the same connection; nginx sends the file exactly once.
TEST_F(HttpPipeNginx, OnePipeFetchesEveryByteOnce)
{
    PipeBench::Download d;
    d.url = url("/big.bin");
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << r.errors.size() << " pipe errors";
    EXPECT_TRUE(r.bytes == big) << r.bytes.size() << " bytes";
    EXPECT_EQ(r.reported_size, big.size());
    EXPECT_EQ(log_lines("\"GET /big.bin HTTP/1.1\" 200"), 0u);
    EXPECT_EQ(log_bytes("\"GET /big.bin HTTP/1.1\""), big.size()) << nginx.access_log();
}

// What nginx read from the request: the user of the Basic authorization, the referer and the
// user agent.
TEST_F(HttpPipeNginx, NginxReadsTheRequestHeaders)
{
    PipeBench::Download d;
    d.url = "http://Aladdin:open%20sesame@127.0.0.1:" + std::to_string(nginx.http_port()) + "/small.bin";
    d.referer = "http://127.0.0.1/list.html";
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.bytes == small);
    EXPECT_EQ(log_lines("127.0.0.1 - Aladdin ["), 1u) << nginx.access_log();
    EXPECT_EQ(log_lines("\"GET /small.bin HTTP/1.1\" 206 " + std::to_string(small.size()) +
                        " \"http://127.0.0.1/list.html\" \"Mozilla/4.0\""),
              1u)
        << nginx.access_log();
}

TEST_F(HttpPipeNginx, RedirectChainsAndALoop)
{
    PipeBench::Download d;
    d.url = url("/r1");
    d.file_name_kind = FILE_NAME_OTHER;
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.bytes == small);

    d.url = url("/loop");
    r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_TOO_MANY_REDIRECTS);
    EXPECT_EQ(log_lines("GET /loop HTTP/1.1"), 1u + HTTP_REDIRECT_LIMIT);
}

TEST_F(HttpPipeNginx, NotFoundIsRetriedInTheOtherPathEncodings)
{
    // Written in UTF-8; the server has the name in GBK. The form that worked is recorded.
    PipeBench::Download d;
    d.url = url("/%E4%B8%AD%E6%96%87.bin");
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << (r.errors.empty() ? 0 : r.errors[0]);
    EXPECT_TRUE(r.bytes == small);
    EXPECT_GE(log_lines("/%E4%B8%AD%E6%96%87.bin HTTP/1.1\" 404"), 1u);
    EXPECT_EQ(log_lines("/%D6%D0%CE%C4.bin HTTP/1.1\" 206"), 1u);
    EXPECT_EQ(r.path_variant, URL_VARIANT_UTF8_GBK_ENCODED);

    // A plain ASCII path has no other form: one request, then HTTP_ERR_NOT_FOUND.
    d.url = url("/missing.bin");
    r = bench.download(d);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_NOT_FOUND);
    EXPECT_EQ(log_lines("GET /missing.bin"), 1u);
}

TEST_F(HttpPipeNginx, StatusCodesThatFail)
{
    // 416: the owner believes the file is longer than it is and asks past its end. From a mirror
    // the pipe fails ...
    PipeBench::Download d;
    d.url = url("/small.bin");
    d.known_size = 20 * kUnit;
    d.units_per_assignment = 4;
    d.configure = [](FileOwner& o) { o.mark_done(0, 16); };
    d.prepare = [](HttpResource* r) { r->origin = 0; };
    PipeBench::Result r = bench.download(d);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], HTTP_ERR_RANGE_NOT_SATISFIABLE);
    EXPECT_EQ(log_lines("GET /small.bin HTTP/1.1\" 416"), 1u);
    // ... while the origin's 416 tells the file's real size, which the owner takes (a file that
    // shrank on the server): the pipe asks for new ranges instead of failing.
    d.prepare = nullptr;
    r = bench.download(d);
    EXPECT_EQ(log_lines("GET /small.bin HTTP/1.1\" 416"), 2u);
    EXPECT_EQ(r.reported_size, small.size());
    for (int32_t error : r.errors)
        EXPECT_NE(error, HTTP_ERR_RANGE_NOT_SATISFIABLE);

    PipeBench::Download busy;
    busy.url = url("/busy.bin");
    r = bench.download(busy);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_SERVER_BUSY);
}

// Whether the size is known at the start or not, the file comes whole and no range answer is
// ever seen. With the size known the first request asks for a part from byte 0 and the whole file
// that comes back shows the server ignores ranges. With the size unknown the first request is
// open ("bytes=0-"), which a server without ranges answers as one with them: only a later ranged
// request can tell, and the first pipe may read the whole file before another pipe sends one, so
// the flag is not checked there.
TEST_F(HttpPipeNginx, ServerWithoutRangesIsReadSequentially)
{
    for (bool size_known : {false, true}) {
        SCOPED_TRACE(size_known ? "size known" : "size unknown");
        size_t whole_answers = log_lines("GET /norange/big.bin HTTP/1.1\" 200");
        PipeBench::Download d;
        d.url = url("/norange/big.bin");
        d.pipes = 3;
        d.units_per_assignment = 64;
        d.reopen_budget = 3;
        if (size_known)
            d.known_size = big.size();
        PipeBench::Result r = bench.download(d);
        ASSERT_TRUE(r.complete) << testing::PrintToString(r.errors);
        EXPECT_TRUE(r.bytes == big);
        if (size_known) {
            EXPECT_EQ(r.range_support, 0u);
        }
        for (int32_t e : r.errors)
            EXPECT_EQ(e, HTTP_ERR_RANGE_IGNORED);
        EXPECT_GE(log_lines("GET /norange/big.bin HTTP/1.1\" 200"), whole_answers + 1);
    }
    EXPECT_EQ(log_lines("GET /norange/big.bin HTTP/1.1\" 206"), 0u);
}

TEST_F(HttpPipeNginx, HtmlPageInPlaceOfTheFileIsRefused)
{
    PipeBench::Download d;
    d.url = url("/page.zip");
    d.file_name_kind = FILE_NAME_NONE;  // the owner has no name yet: the URL's known extension decides
    PipeBench::Result r = bench.download(d);
    EXPECT_FALSE(r.complete);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], HTTP_ERR_INVALID_CONTENT);
    EXPECT_EQ(r.resource_state, RESOURCE_STATE_DISCARDED);
    EXPECT_EQ(r.deliveries, 0u);
}

TEST_F(HttpPipeNginx, EmptyFileCompletesWithZeroBytes)
{
    PipeBench::Download d;
    d.url = url("/empty.bin");
    PipeBench::Result r = bench.download(d);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.size_reported);
    EXPECT_EQ(r.reported_size, 0u);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.bytes.empty());
    // nginx answers the ranged first request of an empty file with its whole (empty) body.
    EXPECT_EQ(log_lines("GET /empty.bin"), 1u) << nginx.access_log();
}

TEST_F(HttpPipeNginx, HttpsWithTheTestCa)
{
    PipeBench::Download d;
    d.url = "https://files.test:" + std::to_string(nginx.https_port()) + "/big.bin";
    d.pipes = 2;
    PipeBench::Result r = bench.download(d);
    ASSERT_TRUE(r.complete) << (r.errors.empty() ? 0 : r.errors[0]);
    EXPECT_TRUE(r.bytes == big);

    // Plain http that sends the client on to https.
    ScriptedServer redirector;
    std::string target = "https://files.test:" + std::to_string(nginx.https_port()) + "/small.bin";
    ASSERT_TRUE(redirector.start([&](int fd) {
        std::string request;
        if (ScriptedServer::read_until(fd, "\r\n\r\n", &request))
            ScriptedServer::write_all(fd, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + target +
                                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }));
    PipeBench::Download via;
    via.url = "http://files.test:" + std::to_string(redirector.port()) + "/small.bin";
    r = bench.download(via);
    ASSERT_TRUE(r.complete) << (r.errors.empty() ? 0 : r.errors[0]);
    EXPECT_TRUE(r.bytes == small);
    EXPECT_EQ(redirector.accepted(), 1);
}

}  // namespace
