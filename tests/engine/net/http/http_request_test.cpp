#include "engine/net/http/http_message.h"

#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/status.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kOpen = HTTP_OPEN_END;

class HttpRequestTest : public PoolsTest {
protected:
    void TearDown() override
    {
        http_request_buffer_free(&buffer, &size);
        netconn_stand_in_reset();
        PoolsTest::TearDown();
    }

    static HttpRequestFields plain(const char* path = "/f.bin")
    {
        HttpRequestFields f{};
        f.path = path;
        f.host = "example.com";
        f.port = 80;
        f.range_start = kOpen;
        return f;
    }

    // Builds and answers the bytes, or "error <code>".
    std::string build(const HttpRequestFields& f)
    {
        uint32_t length = 0;
        int32_t rc = http_build_request(&buffer, &size, &f, &length);
        if (rc != 0)
            return "error " + std::to_string(rc);
        return std::string(buffer, length);
    }

    char* buffer = nullptr;
    uint32_t size = 0;
};

constexpr char kTail[] = "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n";

TEST_F(HttpRequestTest, DirectFormsByteExact)
{
    struct Case {
        const char* name;
        HttpRequestFields fields;
        std::string expected;
    };
    auto with = [](auto edit) {
        HttpRequestFields f = plain();
        edit(f);
        return f;
    };
    const Case cases[] = {
        {"port 80 never written", plain(), std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\n") + kTail},
        {"other port written", with([](HttpRequestFields& f) { f.port = 8080; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com:8080\r\n") + kTail},
        {"https default port", with([](HttpRequestFields& f) { f.secure = 1; f.port = 443; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\n") + kTail},
        {"https port 80 written", with([](HttpRequestFields& f) { f.secure = 1; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com:80\r\n") + kTail},
        {"open range", with([](HttpRequestFields& f) { f.range_start = 0; f.range_end = 0; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-\r\n") + kTail},
        {"end all ones is open", with([](HttpRequestFields& f) { f.range_start = 4096; f.range_end = kOpen; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nRange: bytes=4096-\r\n") + kTail},
        {"closed range asks up to end - 1", with([](HttpRequestFields& f) { f.range_start = 100; f.range_end = 200; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nRange: bytes=100-199\r\n") + kTail},
        {"64-bit range", with([](HttpRequestFields& f) { f.range_start = 5000000000ull; f.range_end = 6000000000ull; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nRange: bytes=5000000000-5999999999\r\n") + kTail},
        {"If-Range before its Range", with([](HttpRequestFields& f) { f.range_start = 4096; f.if_range = "\"6b2-1388\""; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nIf-Range: \"6b2-1388\"\r\nRange: bytes=4096-\r\n") +
             kTail},
        {"no If-Range without a Range", with([](HttpRequestFields& f) { f.if_range = "\"6b2-1388\""; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\n") + kTail},
        {"RFC 7617 Basic, no blank after the colon",
         with([](HttpRequestFields& f) { f.user = "Aladdin"; f.password = "open sesame"; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nAuthorization:Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n") +
             kTail},
        {"user without password sends no authorization", with([](HttpRequestFields& f) { f.user = "Aladdin"; f.password = ""; }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\n") + kTail},
        {"long credentials stay on one line",
         with([](HttpRequestFields& f) {
             f.user = "a-user-name-that-is-quite-long-indeed-0123456789";
             f.password = "and-a-password-that-is-as-long-as-it-gets-0123456789";
         }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nAuthorization:Basic "
                     "YS11c2VyLW5hbWUtdGhhdC1pcy1xdWl0ZS1sb25nLWluZGVlZC0wMTIzNDU2Nzg5OmFuZC1hLXBhc3N3b3JkLXRoYXQtaXMtYXMtbG9uZy1hcy1pdC1nZXRzLTAxMjM0NTY3ODk=\r\n") +
             kTail},
        {"referer and cookie in order",
         with([](HttpRequestFields& f) {
             f.range_start = 0;
             f.referer = "http://example.com/list.html";
             f.cookie_line = "Cookie: sid=1\r\n";
         }),
         std::string("GET /f.bin HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-\r\nReferer: http://example.com/list.html\r\n"
                     "Cookie: sid=1\r\n") +
             kTail},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build(c.fields), c.expected) << c.name;
}

TEST_F(HttpRequestTest, PostAndOneShotForms)
{
    static const uint8_t body[] = {'a', 0, 'b', '\r', '\n'};
    HttpRequestFields f = plain("/api");
    f.post = 1;
    f.body = body;
    f.body_length = sizeof body;
    f.range_start = 0;  // a POST never sends a Range line
    std::string head = "POST http://example.com/api HTTP/1.1\r\nHost: example.com\r\n"
                       "Content-Length: 5\r\nContent-Type: application/octet-stream\r\n";
    EXPECT_EQ(build(f), head + kTail + std::string(reinterpret_cast<const char*>(body), sizeof body));

    // One-shot GET: gzip offer and the TE line with the device's OS text and screen.
    sim_screen_size_set(240, 320);
    HttpRequestFields g = plain("/p?x=1");
    g.port = 8000;
    g.one_shot = 1;
    g.accept_gzip = 1;
    EXPECT_EQ(build(g), std::string("GET /p?x=1 HTTP/1.1\r\nHost: example.com:8000\r\n") +
                            "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n"
                            "Accept-Encoding: gzip,deflate\r\nTE: windows_mobile_5.2&240x320\r\n\r\n");

    // Extra lines replace the authorization, range, referer, cookie and closing lines, but a POST
    // still carries its length.
    HttpRequestFields e = f;
    e.user = "u";
    e.password = "p";
    e.referer = "http://example.com/";
    e.cookie_line = "Cookie: a=b\r\n";
    e.extra_lines = "Content-Type: text/xml\r\nX-Id: 7\r\n";
    e.one_shot = 1;
    EXPECT_EQ(build(e), std::string("POST http://example.com/api HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n"
                                    "Content-Type: text/xml\r\nX-Id: 7\r\n\r\n") +
                            std::string(reinterpret_cast<const char*>(body), sizeof body));
    HttpRequestFields eg = plain();
    eg.extra_lines = "Accept: text/plain\r\n";
    eg.range_start = 10;
    EXPECT_EQ(build(eg), "GET /f.bin HTTP/1.1\r\nHost: example.com\r\nAccept: text/plain\r\n\r\n");
}

TEST_F(HttpRequestTest, GatewayForm)
{
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
    HttpRequestFields f = plain();
    f.range_start = 0;
    f.range_end = 18 * 16384;
    EXPECT_EQ(build(f), "GET http://example.com/f.bin HTTP/1.1\r\nX-Online-Host: example.com\r\n"
                        "Range: bytes=0-294911\r\nConnection: close\r\n\r\n");
    f.port = 8080;
    f.range_start = kOpen;
    EXPECT_EQ(build(f), "GET http://example.com:8080/f.bin HTTP/1.1\r\nX-Online-Host: example.com:8080\r\n"
                        "Connection: close\r\n\r\n");
}

TEST_F(HttpRequestTest, RefusedTexts)
{
    std::string long_path = "/" + std::string(HTTP_PATH_LIMIT, 'a');
    struct Case {
        const char* name;
        HttpRequestFields fields;
        int32_t expected;
    };
    auto with = [](auto edit) {
        HttpRequestFields f = plain();
        edit(f);
        return f;
    };
    const Case cases[] = {
        {"path over the limit", with([&](HttpRequestFields& f) { f.path = long_path.c_str(); }), HTTP_ERR_URL_TOO_LONG},
        {"CR LF in the path", with([](HttpRequestFields& f) { f.path = "/a\r\nX-Evil: 1"; }), HTTP_ERR_UNSAFE_TEXT},
        {"LF in the referer", with([](HttpRequestFields& f) { f.referer = "http://a.com/\nX: 1"; }), HTTP_ERR_UNSAFE_TEXT},
        {"DEL in the host", with([](HttpRequestFields& f) { f.host = "a\x7f.com"; }), HTTP_ERR_UNSAFE_TEXT},
        {"line inside the cookie", with([](HttpRequestFields& f) { f.cookie_line = "Cookie: a=b\r\nX: 1\r\n"; }),
         HTTP_ERR_UNSAFE_TEXT},
        {"cookie line without its name", with([](HttpRequestFields& f) { f.cookie_line = "a=b\r\n"; }), HTTP_ERR_UNSAFE_TEXT},
        {"tab in the cookie", with([](HttpRequestFields& f) { f.cookie_line = "Cookie: a=\tb\r\n"; }), HTTP_ERR_UNSAFE_TEXT},
        {"extra line without its end", with([](HttpRequestFields& f) { f.extra_lines = "X-A: 1"; }), HTTP_ERR_UNSAFE_TEXT},
        {"bare LF in extra lines", with([](HttpRequestFields& f) { f.extra_lines = "X-A: 1\nX-B: 2\r\n"; }),
         HTTP_ERR_UNSAFE_TEXT},
        {"blank extra line ends the header early", with([](HttpRequestFields& f) { f.extra_lines = "X-A: 1\r\n\r\nGET / HTTP/1.1\r\n"; }),
         HTTP_ERR_UNSAFE_TEXT},
        {"extra Content-Length", with([](HttpRequestFields& f) { f.extra_lines = "content-length: 3\r\n"; }),
         HTTP_ERR_UNSAFE_TEXT},
        {"line inside the If-Range validator", with([](HttpRequestFields& f) { f.if_range = "\"a\"\r\nX: 1"; }),
         HTTP_ERR_UNSAFE_TEXT},
        {"no host", with([](HttpRequestFields& f) { f.host = ""; }), INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        // A refused request leaves an earlier buffer as it was.
        ASSERT_EQ(build(plain()).substr(0, 4), "GET ");
        char* before = buffer;
        EXPECT_EQ(build(c.fields), "error " + std::to_string(c.expected)) << c.name;
        EXPECT_EQ(buffer, before) << c.name;
        EXPECT_EQ(std::string(buffer, 4), "GET ") << c.name;
    }
    std::string longest = "/" + std::string(HTTP_PATH_LIMIT - 1, 'a');
    HttpRequestFields ok = plain(longest.c_str());
    EXPECT_EQ(build(ok).substr(0, 9), "GET /aaaa");
}

TEST_F(HttpRequestTest, BufferReusedOrReplacedBySize)
{
    HttpRequestFields f = plain();
    build(f);
    EXPECT_EQ(size, 512u);  // a first buffer is at least 512 bytes
    char* first = buffer;
    build(f);
    EXPECT_EQ(buffer, first);

    std::string big(2000, 'x');
    HttpRequestFields p = plain("/up");
    p.post = 1;
    p.body = reinterpret_cast<const uint8_t*>(big.data());
    p.body_length = static_cast<uint32_t>(big.size());
    std::string text = build(p);
    ASSERT_EQ(text.size(), 2000u + text.find("\r\n\r\n") + 4);
    EXPECT_EQ(size, text.size() + 1);  // exactly the text, the body and one

    // Allocation failure after the old buffer was let go: no buffer is left.
    sim_heap_fail_after(0);
    std::string bigger(8000, 'y');
    p.body = reinterpret_cast<const uint8_t*>(bigger.data());
    p.body_length = static_cast<uint32_t>(bigger.size());
    EXPECT_EQ(build(p), "error " + std::to_string(OUT_OF_MEMORY));
    sim_heap_fail_after(-1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

}  // namespace
