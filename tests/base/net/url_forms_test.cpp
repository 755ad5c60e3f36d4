// The canonical form of a URL, content-id links and the operator gateway's own page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/net/url.h"

namespace {

TEST(UrlNormalize, Results)
{
    struct {
        const char* url;
        int32_t rc;
        const char* canonical;
    } cases[] = {
        {"http://a.b.c/f.zip", 0, "http://a.b.c/f.zip"},
        {"https://a.b.c/", 0, "https://a.b.c/"},
        {"ftp://ftp.a.com:2121/f.zip", 0, "ftp://ftp.a.com:2121/f.zip"},
        {"http://a.b.c:80/f.zip", 1, "http://a.b.c/f.zip"},  // the default port is not written
        {"https://a.b.c:443/", 1, "https://a.b.c/"},
        {"http://a.b.c:8080/f.zip", 0, "http://a.b.c:8080/f.zip"},
        {"http://a.b.c:0/f.zip", 1, "http://a.b.c/f.zip"},
        {"http://a.b.c", 1, "http://a.b.c/"},
        {"ftp://u:p@ftp.a.com/f.zip", 1, "ftp://ftp.a.com/f.zip"},  // no user information
        {"http://a.b.c/%41%2F%3f%42.zip", 2, "http://a.b.c/A%2F%3fB.zip"},
        {"http://a.b.c:81/%E4%B8%AD", 3, "http://a.b.c:81/\xE4\xB8\xAD"},
        {"http://a.b.c/x%20", 1, "http://a.b.c/x"},  // trailing blanks go
        {"http://a.b.c/x.mp3#t=1", 1, "http://a.b.c/x.mp3"},
        {"see http://a.b.c/x", 1, "http://a.b.c/x"},
        {"http://1.2.3.4?domain=x.com/f.zip", 1, "http://1.2.3.4/f.zip"},
        {"http://a.b.c/dir/", 0, "http://a.b.c/dir/"},
        {"http://localhost:8080/", 0, "http://localhost:8080/"},
        {"http://localhost:80/f.zip", 1, "http://localhost/f.zip"},
        {"ftp://ftp.a.com/dir/", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        char out[URL_TEXT_SIZE + 4];
        memset(out, '#', sizeof out);
        EXPECT_EQ(url_normalize(c.url, out, URL_TEXT_SIZE), c.rc);
        if (c.rc >= 0) {
            EXPECT_STREQ(out, c.canonical);
        }
        EXPECT_EQ(std::string(out + URL_TEXT_SIZE, 4), "####");
    }
    char out[URL_TEXT_SIZE];
    EXPECT_EQ(url_normalize("http://a.b.c/", out, URL_TEXT_SIZE - 1), -1);
    EXPECT_EQ(url_normalize(nullptr, out, sizeof out), -1);
    EXPECT_EQ(url_normalize("http://a.b.c/", nullptr, sizeof out), -1);

    // The longest URL, with a port and user information, still fits.
    std::string longest = "http://user:pw@a.b.c:8080/" + std::string(URL_TEXT_SIZE - 1 - 26 - 4, 'x') + "/x.z";
    ASSERT_EQ(longest.size(), URL_TEXT_SIZE - 1);
    ASSERT_EQ(url_normalize(longest.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), "http://a.b.c:8080/" + longest.substr(26));
}

const std::string kGcid = "0123456789ABCDEF0123456789abcdef01234567";
const std::string kCid = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

struct CidResult {
    int32_t rc;
    uint8_t first[20], second[20];
    uint64_t size;
    char name[URL_FILE_NAME_SIZE];
};

CidResult parse_cid(const std::string& link)
{
    CidResult r;
    memset(&r, 0xEE, sizeof r);
    r.size = 0;
    r.rc = url_parse_cid_link(link.c_str(), r.first, r.second, &r.size, r.name);
    return r;
}

TEST(UrlCidLink, GoodLinks)
{
    CidResult r = parse_cid("http://host.com/seg/" + kGcid + "/" + kCid + "/1A2B/extra/more/song.mp3");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.first[0], 0x01);
    EXPECT_EQ(r.first[19], 0x67);
    EXPECT_EQ(r.second[0], 0xFE);
    EXPECT_EQ(r.second[19], 0x98);
    EXPECT_EQ(r.size, 0x1A2Bu);
    EXPECT_STREQ(r.name, "song.mp3");

    r = parse_cid("http://h/s/" + kGcid + "/" + kCid + "/ffffffffffffffffz/n");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.size, UINT64_MAX);  // the leading hex digits only
    EXPECT_STREQ(r.name, "n");

    // The size is added to what the caller holds.
    uint8_t a[20], b[20];
    char name[URL_FILE_NAME_SIZE];
    uint64_t size = 5;
    std::string link = "http://h/s/" + kGcid + "/" + kCid + "/10/n";
    ASSERT_EQ(url_parse_cid_link(link.c_str(), a, b, &size, name), 0);
    EXPECT_EQ(size, 5u + 0x10);
}

TEST(UrlCidLink, BadLinks)
{
    const std::string ids = kGcid + "/" + kCid;
    const std::string zero(40, '0');
    struct {
        std::string link;
        int32_t rc;
    } cases[] = {
        {"https://h/s/" + ids + "/10/n", -1},
        {"http://" + std::string(128, 'h') + "/s/" + ids + "/10/n", -1},
        {"http://" + std::string(127, 'h') + "/s/" + ids + "/10/n", 0},
        {"http://h/" + std::string(64, 's') + "/" + ids + "/10/n", -1},
        {"http://h/" + std::string(63, 's') + "/" + ids + "/10/n", 0},
        {"http://h/s/" + kGcid.substr(1) + "/" + kCid + "/10/n", -1},
        {"http://h/s/" + kGcid + "0/" + kCid + "/10/n", -1},
        {"http://h/s/" + kGcid.substr(1) + "g/" + kCid + "/10/n", -1},
        {"http://h/s/" + zero + "/" + kCid + "/10/n", 1},  // the id conversion's answer
        {"http://h/s/" + ids + "/" + std::string(41, '1') + "/n", -1},
        {"http://h/s/" + ids + "/" + std::string(17, 'f') + "/n", -1},  // beyond 64 bits
        {"http://h/s/" + ids + "/10/", -1},  // no name
        {"http://h/s/" + ids + "/10", -1},   // no '/' after the size
        {"http://h/s/" + ids + "/10/" + std::string(248, 'n'), -1},
        {"http://h/s/" + ids + "/10/" + std::string(247, 'n'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        CidResult r = parse_cid(c.link);
        EXPECT_EQ(r.rc, c.rc);
        if (r.rc != 0) {
            EXPECT_EQ(r.size, 0u);
            EXPECT_EQ(r.first[0], 0xEE);  // nothing written
            EXPECT_EQ(static_cast<uint8_t>(r.name[0]), 0xEE);
        }
    }
    uint8_t a[20], b[20];
    char name[URL_FILE_NAME_SIZE];
    EXPECT_EQ(url_parse_cid_link(nullptr, a, b, nullptr, name), -1);
}

TEST(HttpWapPage, Detection)
{
    const std::string page =
        "HTTP/1.1 200 OK\r\nServer: gw\r\nContent-Type: text/vnd.wap.wml; charset=utf-8\r\nContent-Length: 9\r\n\r\n<wml/>";
    struct {
        std::string bytes;
        int32_t is_wap;
    } cases[] = {
        {page, 1},
        {"HTTP/1.1 200 OK\r\nContent-Type:application/vnd.wap.xhtml+xml\r\n", 1},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nvnd.wap.", 0},
        {"HTTP/1.1 206 Partial\r\nContent-Type: text/vnd.wap.wml\r\n", 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n", 0},
        {"HTTP/1.1 200 OK\r\ncontent-type: text/vnd.wap.wml\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml", 0},  // no CRLF after it
        {"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(54, 'x') + "vnd.wap.\r\n", 1},  // 63 bytes
        {"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(55, 'x') + "vnd.wap.\r\n", 0},  // 64 bytes
        {std::string("HTTP/1.1 200 OK\r\n\0\0Content-Type: text/vnd.wap.wml\r\n", 51), 1},  // binary safe
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(http_is_wap_page(c.bytes.data(), c.bytes.size()), c.is_wap);
    }
    // Only the given length counts.
    EXPECT_EQ(http_is_wap_page(page.data(), page.find("wml;")), 0);
    EXPECT_EQ(http_is_wap_page(nullptr, 10), 0);
}

}  // namespace
