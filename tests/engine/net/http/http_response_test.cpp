/*
 * Checks how a response header is gathered from receives and parsed into status, flags, sizes and
 * text spans. The fixture holds one response whose buffer comes from a pool; receive() appends
 * bytes to it as a pipe would, then the parser reads the buffer in place, so spans such as the
 * location point into it and carry a length. While the header is incomplete, collection trims the
 * buffer before the next receive. A reset comes between independent inputs, because flags and held
 * bytes would otherwise carry over.
 */
#include "engine/net/http/http_message.h"

#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Headers captured from nginx 1.22.1 (Debian) on loopback.
constexpr char kNginx200[] =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 5000\r\n"
    "Last-Modified: Mon, 14 Dec 2026 19:20:22 GMT\r\nConnection: close\r\nETag: \"6b204176-1388\"\r\n"
    "Accept-Ranges: bytes\r\n\r\n";
// Positions in Content-Range are inclusive, so 100-199 is 100 bytes, the same as Content-Length;
// the 5000 after the slash is the size of the whole file.
constexpr char kNginx206[] =
    "HTTP/1.1 206 Partial Content\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 100\r\n"
    "Last-Modified: Mon, 14 Dec 2026 19:20:22 GMT\r\nConnection: close\r\nETag: \"6b204176-1388\"\r\n"
    "Content-Range: bytes 100-199/5000\r\n\r\n";
// The star stands where a range would be, so this header gives a total size but no first position.
// Its Content-Length of 197 is the error page, not the file.
constexpr char kNginx416[] =
    "HTTP/1.1 416 Requested Range Not Satisfiable\r\nServer: nginx/1.22.1\r\n"
    "Date: Mon, 14 Dec 2026 19:20:34 GMT\r\nContent-Type: text/html\r\nContent-Length: 197\r\n"
    "Connection: close\r\nContent-Range: bytes */5000\r\n\r\n";
constexpr char kNginx301[] =
    "HTTP/1.1 301 Moved Permanently\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: text/html\r\nContent-Length: 169\r\nLocation: http://127.0.0.1:18080/files/a.bin\r\n"
    "Connection: close\r\n\r\n";
constexpr char kNginx503[] =
    "HTTP/1.1 503 Service Temporarily Unavailable\r\nServer: nginx/1.22.1\r\n"
    "Date: Mon, 14 Dec 2026 19:20:34 GMT\r\nContent-Type: text/html\r\nContent-Length: 197\r\n"
    "Connection: close\r\n\r\n";
// Set-Cookie stands directly before Accept-Ranges, which lets the test with several receives cut
// the header right after the cookie line.
constexpr char kNginxDisposition[] =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 5000\r\n"
    "Last-Modified: Mon, 14 Dec 2026 19:20:22 GMT\r\nConnection: close\r\nETag: \"6b204176-1388\"\r\n"
    "Content-Disposition: attachment; filename=\"report 2023.bin\"\r\n"
    "Set-Cookie: sid=abc123; Path=/; HttpOnly\r\nAccept-Ranges: bytes\r\n\r\n";
// max_ranges 0: the whole file, no Accept-Ranges.
constexpr char kNginxNoRanges[] =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 5000\r\n"
    "Last-Modified: Mon, 14 Dec 2026 19:20:22 GMT\r\nConnection: close\r\nETag: \"6b204176-1388\"\r\n\r\n";
// sub_filter over a text file: chunked, no length.
constexpr char kNginxChunked[] =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
// The second half of an nginx ETag is the file length in hexadecimal: 1d is 29 here, and 1388 in
// the other headers is 5000.
constexpr char kNginxHtml[] =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 19:20:34 GMT\r\n"
    "Content-Type: text/html\r\nContent-Length: 29\r\nLast-Modified: Mon, 14 Dec 2026 19:20:22 GMT\r\n"
    "Connection: close\r\nETag: \"6b204176-1d\"\r\nAccept-Ranges: bytes\r\n\r\n";

class HttpResponseTest : public PoolsTest {
protected:
    void SetUp() override
    {
        PoolsTest::SetUp();
        ASSERT_EQ(http_buffer_pool_create(), 0);
        // The value-initialized response is all zero, but its defaults are not: reset sets
        // range_support, keep_alive and not_html to 1.
        http_response_reset(&r);
    }
    void TearDown() override
    {
        // The buffer has to return to its pool before the pool is destroyed.
        http_response_reset(&r);
        http_buffer_pool_destroy();
        PoolsTest::TearDown();
    }

    // Appends bytes as one receive would (up to capacity - held - 1).
    void receive(const std::string& bytes)
    {
        // Called before every receive, also when a buffer is already held; the bytes gathered so
        // far must survive that.
        ASSERT_EQ(http_response_take_buffer(&r), 0);
        // One byte of the capacity always stays free. A failed ASSERT only leaves this helper, not
        // the test that called it.
        ASSERT_LE(r.held + bytes.size(), r.capacity - 1);
        memcpy(r.header_buffer + r.held, bytes.data(), bytes.size());
        r.held += static_cast<uint32_t>(bytes.size());
    }
    // Parses after one receive; collects and answers HTTP_ERR_HEADER_INCOMPLETE while incomplete.
    int32_t receive_and_parse(const std::string& bytes)
    {
        receive(bytes);
        int32_t rc = http_parse_response_header(&r);
        // The caller gets the result of the parse; collection only prepares the buffer for more
        // bytes. A header that arrives whole is never collected, which is why it keeps its
        // Set-Cookie line.
        if (rc == HTTP_ERR_HEADER_INCOMPLETE)
            http_collect_header(&r);
        return rc;
    }
    // Spans have no terminator, so the length is needed. A missing value shows as "<null>" and
    // stays distinct from an empty one.
    static std::string span(const char* p, uint32_t n) { return p != nullptr ? std::string(p, n) : "<null>"; }

    HttpResponse r{};
};

TEST_F(HttpResponseTest, CapturedNginxHeaders)
{
    struct Expect {
        const char* header;
        uint32_t status;
        uint32_t not_html, chunked, range_support, keep_alive, has_length, has_total;
        uint64_t length, total;
        const char* location;
    };
    // The range_support column is 1 even without an Accept-Ranges line, since that is the default.
    // Connection: close turns keep_alive to 0 in all rows. The chunked row has no length, so
    // has_length is 0 and the size reads 0.
    const Expect cases[] = {
        {kNginx200, 200, 1, 0, 1, 0, 1, 0, 5000, 0, nullptr},
        {kNginx206, 206, 1, 0, 1, 0, 1, 1, 100, 5000, nullptr},
        {kNginx416, 416, 0, 0, 1, 0, 1, 1, 197, 5000, nullptr},
        {kNginx301, 301, 0, 0, 1, 0, 1, 0, 169, 0, "http://127.0.0.1:18080/files/a.bin"},
        {kNginx503, 503, 0, 0, 1, 0, 1, 0, 197, 0, nullptr},
        {kNginxNoRanges, 200, 1, 0, 1, 0, 1, 0, 5000, 0, nullptr},
        {kNginxChunked, 200, 1, 1, 1, 0, 0, 0, 0, 0, nullptr},
        {kNginxHtml, 200, 0, 0, 1, 0, 1, 0, 29, 0, nullptr},
    };
    for (const Expect& e : cases) {
        http_response_reset(&r);
        std::string body = "BODY";
        // Body bytes often come in the same receive as the header. The parser must leave them
        // alone and point body_start just past the empty line.
        ASSERT_EQ(receive_and_parse(std::string(e.header) + body), 0) << e.header;
        EXPECT_EQ(r.status, e.status) << e.header;
        EXPECT_EQ(r.not_html, e.not_html) << e.header;
        EXPECT_EQ(r.chunked, e.chunked) << e.header;
        EXPECT_EQ(r.range_support, e.range_support) << e.header;
        EXPECT_EQ(r.keep_alive, e.keep_alive) << e.header;
        EXPECT_EQ(r.has_length, e.has_length) << e.header;
        EXPECT_EQ(r.content_length, e.length) << e.header;
        EXPECT_EQ(r.has_total, e.has_total) << e.header;
        EXPECT_EQ(r.total_size, e.total) << e.header;
        EXPECT_EQ(span(r.location, r.location_length), e.location ? e.location : "<null>") << e.header;
        EXPECT_EQ(span(r.body_start, r.body_held), body) << e.header;
        EXPECT_EQ(r.wap_content, 0u);
    }

    http_response_reset(&r);
    ASSERT_EQ(receive_and_parse(kNginx206), 0);
    EXPECT_EQ(r.has_range_first, 1u);
    EXPECT_EQ(r.range_first, 100u);
    EXPECT_EQ(span(r.last_modified, r.last_modified_length), "Mon, 14 Dec 2026 19:20:22 GMT");
    EXPECT_EQ(span(r.etag, r.etag_length), "\"6b204176-1388\"");
    EXPECT_EQ(r.body_held, 0u);

    http_response_reset(&r);
    ASSERT_EQ(receive_and_parse(kNginxDisposition), 0);
    EXPECT_EQ(span(r.file_name, r.file_name_length), "report 2023.bin");
    // The span starts inside the Set-Cookie line, after "Set-", so it already reads as a Cookie
    // line. Its attributes are still there; the resource cuts them off when it takes the cookie.
    EXPECT_EQ(span(r.cookie, r.cookie_length), "Cookie: sid=abc123; Path=/; HttpOnly");
}

TEST_F(HttpResponseTest, HeaderOverSeveralReceivesLosesItsSetCookieLines)
{
    std::string header = kNginxDisposition;
    // The cut falls on a line start, so the second receive ends with the whole Set-Cookie line and
    // collection can remove it.
    size_t cut = header.find("Accept-Ranges");
    EXPECT_EQ(receive_and_parse("garbage before it " + header.substr(0, 40)), HTTP_ERR_HEADER_INCOMPLETE);
    EXPECT_EQ(std::string(r.header_buffer, 5), "HTTP/");  // what came before the status line is dropped
    EXPECT_EQ(receive_and_parse(header.substr(40, cut - 40)), HTTP_ERR_HEADER_INCOMPLETE);
    ASSERT_EQ(receive_and_parse(header.substr(cut)), 0);
    EXPECT_EQ(r.cookie, nullptr);
    EXPECT_EQ(span(r.file_name, r.file_name_length), "report 2023.bin");
    // "Set-Cookie: sid=abc123; Path=/; HttpOnly" is 40 characters, and its line end makes 42. The
    // leading garbage is gone too, or the sum would be larger.
    EXPECT_EQ(r.held + 42u, header.size());  // the Set-Cookie line made room

    // Bytes without a status line are thrown away, but a cut "HTTP/" survives.
    http_response_reset(&r);
    EXPECT_EQ(receive_and_parse("noise noise HTT"), HTTP_ERR_HEADER_INCOMPLETE);
    // "HTT" may be the start of a status line, so these 3 bytes stay, and the next receive goes on
    // with "P/1.1 200 OK".
    EXPECT_EQ(r.held, 3u);
    ASSERT_EQ(receive_and_parse(std::string(kNginx200).substr(3)), 0);
    EXPECT_EQ(r.status, 200u);
}

TEST_F(HttpResponseTest, StatusLinesAndOddHeaders)
{
    struct Case {
        const char* text;
        int32_t rc;
        uint32_t status;
    };
    // A status that is not a number has its own error, apart from a line whose shape is wrong,
    // such as one with no space before the code or a code of one digit. A header without its
    // closing empty line is incomplete, and the status stays 0 in all failing rows.
    const Case cases[] = {
        {"HTTP/1.1 200\r\n\r\n", 0, 200},                                   // no reason text
        {"HTTP/1.0 404 Not Found\n\n", 0, 404},                             // bare line feeds
        {"HTTP/1.1 503 Service Temporarily Unavailable\r\n\r\n", 0, 503},  // cut at 31 characters
        {"HTTP/1.1 abc OK\r\n\r\n", HTTP_ERR_BAD_STATUS_CODE, 0},
        {"HTTP/1.1200OK\r\n\r\n", HTTP_ERR_BAD_STATUS_LINE, 0},
        {"HTTP/1.1 2\n\n", HTTP_ERR_BAD_STATUS_LINE, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5", HTTP_ERR_HEADER_INCOMPLETE, 0},
    };
    for (const Case& c : cases) {
        http_response_reset(&r);
        receive(c.text);
        EXPECT_EQ(http_parse_response_header(&r), c.rc) << c.text;
        EXPECT_EQ(r.status, c.status) << c.text;
    }

    // Names in any case; values as written; Location, Last-Modified, Set-Cookie and
    // Content-Encoding only when the name is written as searched.
    http_response_reset(&r);
    // One header full of odd lines: no colon, no name, no value. None of them may fail the parse
    // or disturb the good lines around them.
    receive("HTTP/1.1 302 Found\r\ncontent-length: 12\r\nCONTENT-TYPE: text/vnd.wap.wml\r\n"
            "location: /next.bin\r\nset-cookie: a=b\r\nContent-Encoding: gzip\r\nAccept-Ranges: none\r\n"
            "Connection: close\r\nbroken line\r\n: no name\r\nX-Empty:\r\n"
            "Content-Range: bytes 0-99/1x0\r\nContent-Length: 99999999999999999999999\r\n"
            "Content-Disposition: inline; filename=plain.zip ; size=3\r\n\r\n");
    ASSERT_EQ(http_parse_response_header(&r), 0);
    // The second Content-Length has more digits than 64 bits can hold.
    EXPECT_EQ(r.content_length, 12u);  // an unreadable later value leaves the first
    // A WAP type sets its own flag and still counts as not HTML.
    EXPECT_EQ(r.wap_content, 1u);
    EXPECT_EQ(r.not_html, 1u);
    EXPECT_EQ(span(r.location, r.location_length), "/next.bin");
    // The lower-case "location" above is found, but the lower-case "set-cookie" is not.
    EXPECT_EQ(r.cookie, nullptr);
    EXPECT_EQ(span(r.content_encoding, r.content_encoding_length), "gzip");
    // "none" is what turns the default of 1 off.
    EXPECT_EQ(r.range_support, 0u);
    EXPECT_EQ(r.keep_alive, 0u);
    EXPECT_EQ(r.has_total, 0u);
    // The parts of Content-Range are read separately: the total "1x0" is rejected, yet the first
    // position 0 is kept, and has_range_first tells that 0 from a missing one.
    EXPECT_EQ(r.has_range_first, 1u);
    // A name without quotes ends at the semicolon, and the space before it is dropped.
    EXPECT_EQ(span(r.file_name, r.file_name_length), "plain.zip");

    // A long name is given whole, extension and all: the resource shortens it.
    http_response_reset(&r);
    const std::string long_name = std::string(300, 'n') + ".bin";
    receive("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" + long_name + "\"\r\n\r\n");
    ASSERT_EQ(http_parse_response_header(&r), 0);
    EXPECT_EQ(span(r.file_name, r.file_name_length), long_name);

    // A continuation line belongs to its header line.
    size_t off = 0;
    const char text[] = "A: 1\r\n  more\r\nB: 2\r\n";
    ASSERT_EQ(http_find_line_end(text, sizeof text - 1, &off), 0);
    // Offset 13 is the line feed after "more". The one at offset 5 does not end the line, because
    // the next line begins with a space.
    EXPECT_EQ(off, 13u);
    EXPECT_EQ(http_find_line_end("no end", 6, &off), -1);
}

TEST_F(HttpResponseTest, ResetGivesTheBufferBack)
{
    receive(kNginx200);
    ASSERT_EQ(http_parse_response_header(&r), 0);
    http_response_reset(&r);
    EXPECT_EQ(r.header_buffer, nullptr);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.range_support, 1u);
    // The header parsed above has Connection: close, which sets keep_alive to 0, so a 1 here shows
    // that reset restores the default.
    EXPECT_EQ(r.keep_alive, 1u);
    EXPECT_EQ(r.not_html, 1u);
    EXPECT_EQ(r.capacity, 0u);
}

}  // namespace
