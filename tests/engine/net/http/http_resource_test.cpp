/*
 * Checks what an HTTP resource accepts, keeps and refuses: URL and referer, cookies, extra header
 * lines, post body, file name and redirect target. The fixture owns one resource, which make()
 * replaces. Some loops call make() for every row to start from a fresh state, while others reuse
 * one resource to see what a refused value does to the one held before. Settings and the resource
 * module start on top of the pools and are taken down in reverse, after the resource is gone.
 */
#include "engine/net/http/http_resource.h"

#include "base/settings/settings.h"
#include "base/status.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class HttpResourceTest : public PoolsTest {
protected:
    void SetUp() override
    {
        // The pools come first, then settings, then the resource module. A failed ASSERT here
        // makes gtest skip the test body, so no test runs against a module that did not start.
        PoolsTest::SetUp();
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(http_resource_module_init(), 0);
    }
    void TearDown() override
    {
        // The resource must go before its module and the pools. The create test ends on a refused
        // URL, so r is null here and destroy has to accept that.
        http_resource_destroy(&r);
        http_resource_module_uninit();
        settings_uninit();
        PoolsTest::TearDown();
    }
    int32_t make(const char* url, const char* referer = nullptr)
    {
        // Releases the resource of the previous call, since create writes a new pointer into r and
        // the old one would be lost.
        http_resource_destroy(&r);
        return http_resource_create(url, strlen(url), referer, referer ? strlen(referer) : 0, 1, &r);
    }
    std::string target_path() const { return r->redirect != nullptr ? std::string(r->redirect->host) + r->redirect->path : "<none>"; }

    HttpResource* r = nullptr;
};

TEST_F(HttpResourceTest, CreateChecksTheUrlAndKeepsOnlyASafeReferer)
{
    struct Case {
        const char* url;
        const char* referer;
        int32_t rc;
        // Null means the referer was dropped. A bad referer does not fail the create: rc stays 0
        // and the resource goes without one.
        const char* kept_referer;
    };
    const std::string long_url = "http://example.com/" + std::string(URL_TEXT_SIZE - 19, 'a');  // one byte too long
    const Case cases[] = {
        {"http://example.com/a.zip", "http://example.com/list.html", 0, "http://example.com/list.html"},
        {"https://example.com:8443/a.zip", nullptr, 0, nullptr},
        {"http://example.com/a.zip", "http://www.korvane.com/page", 0, nullptr},   // hidden domain
        {"http://example.com/a.zip", "not a url", 0, nullptr},
        {"http://example.com/a.zip", "\r\nX: 1 http://example.com/", 0, nullptr},  // control bytes
        {"ftp://example.com/a.zip", nullptr, HTTP_ERR_INVALID_URL, nullptr},
        {"http://example.com/a%0D%0AX-Evil:%201", nullptr, HTTP_ERR_INVALID_URL, nullptr},
        {"", nullptr, HTTP_ERR_INVALID_URL, nullptr},
        {long_url.c_str(), nullptr, HTTP_ERR_INVALID_URL, nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(make(c.url, c.referer), c.rc) << c.url;
        if (c.rc != 0) {
            // A refused URL must leave no resource behind, and the field checks below would
            // dereference null, hence the early continue.
            EXPECT_EQ(r, nullptr);
            continue;
        }
        EXPECT_EQ(r->head.kind, RESOURCE_KIND_HTTP);
        EXPECT_EQ(r->head.failure_limit, 3u);
        EXPECT_EQ(r->range_support, 1u);
        EXPECT_EQ(r->keep_alive, 1u);
        EXPECT_EQ(r->origin, 1u);
        // EXPECT_STREQ treats two null pointers as equal, so this covers the rows without a
        // referer too.
        EXPECT_STREQ(http_resource_referer(r), c.kept_referer) << c.url;
    }
}

TEST_F(HttpResourceTest, CookiesStayWithTheirHostAndKeepOnlyTheirPair)
{
    ASSERT_EQ(make("http://a.example.com/f.bin"), 0);
    const char user_line[] = "Cookie: a=1; b=2";
    // A cookie set this way belongs to the host of the resource's URL, here a.example.com. It is
    // kept with a line end added, ready to be put in a request, and the host is compared without
    // regard to case.
    ASSERT_EQ(http_resource_set_cookie(r, user_line, strlen(user_line)), 0);
    EXPECT_STREQ(http_resource_cookie(r), "Cookie: a=1; b=2\r\n");
    EXPECT_STREQ(http_resource_cookie_for(r, "A.example.com"), "Cookie: a=1; b=2\r\n");
    EXPECT_EQ(http_resource_cookie_for(r, "b.example.com"), nullptr);

    const char set[] = "Cookie: sid=abc123; Path=/; HttpOnly";
    // The text starts with "Cookie:" because that is how the response parser hands over a
    // Set-Cookie line. Path and HttpOnly are cut off, and the new cookie replaces both the old one
    // and its host, so a.example.com gets nothing afterwards.
    ASSERT_EQ(http_resource_take_set_cookie(r, set, strlen(set), "b.example.com"), 0);
    EXPECT_STREQ(http_resource_cookie_for(r, "b.example.com"), "Cookie: sid=abc123\r\n");
    EXPECT_EQ(http_resource_cookie_for(r, "a.example.com"), nullptr);

    struct Refused {
        const char* text;
        bool from_response;
        int32_t rc;
    };
    // Control bytes typed by the user are an error the caller sees, while a malformed cookie from
    // a server gives 0 and is just not kept, so it does not fail the download.
    const Refused refused[] = {
        {"Cookie: a=1\r\nX-Evil: 1", false, HTTP_ERR_UNSAFE_TEXT},
        {"Cookie: a=\x01", false, HTTP_ERR_UNSAFE_TEXT},
        {"a=1", false, 0},                  // not a cookie line: nothing kept
        {"Cookie: noequals; Path=/", true, 0},
        {"Cookie: =v", true, 0},
        {"Cookie: a=\x7f; Path=/", true, 0},
    };
    for (const Refused& c : refused) {
        // Puts a good cookie in place before each row, so the null check below proves that a
        // refused text also removes the cookie held before.
        ASSERT_EQ(http_resource_set_cookie(r, user_line, strlen(user_line)), 0);
        int32_t rc = c.from_response ? http_resource_take_set_cookie(r, c.text, strlen(c.text), "a.example.com")
                                     : http_resource_set_cookie(r, c.text, strlen(c.text));
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(http_resource_cookie(r), nullptr) << c.text;
    }
}

TEST_F(HttpResourceTest, ExtraLinesPostBodyAndFileName)
{
    ASSERT_EQ(make("http://example.com/api"), 0);
    const char lines[] = "Content-Type: text/xml\r\nX-Id: 7\r\n";
    ASSERT_EQ(http_resource_set_extra_header(r, lines, strlen(lines)), 0);
    EXPECT_STREQ(http_resource_extra_header(r), lines);
    // In order: no line end, an empty line that would end the header early and let "GET /" pass as
    // a new request, a control byte, and a Content-Length of the caller's own. The first row also
    // shows that a refusal drops the good lines set above.
    const char* bad[] = {"X-A: 1", "X-A: 1\r\n\r\nGET /", "X-A: \x01\r\n", "Content-Length: 3\r\n"};
    for (const char* b : bad) {
        EXPECT_EQ(http_resource_set_extra_header(r, b, strlen(b)), HTTP_ERR_UNSAFE_TEXT) << b;
        EXPECT_EQ(http_resource_extra_header(r), nullptr);
    }
    const uint8_t body[] = {1, 2, 3};
    // An empty body is refused and must not turn the request into a post.
    EXPECT_EQ(http_resource_set_post_data(r, body, 0), INVALID_ARGUMENT);
    EXPECT_EQ(r->post, 0u);
    ASSERT_EQ(http_resource_set_post_data(r, body, sizeof body), 0);
    EXPECT_EQ(r->post, 1u);
    EXPECT_EQ(r->body_length, 3u);
    // A long name from a server keeps its extension; its stem is cut on a whole character and
    // never inside a percent escape.
    const std::string wen = "\xCE\xC4";  // 文 in GBK
    struct Long {
        std::string given;
        // The kept name has at most 247 bytes. With a 4-byte extension the stem gets 243: 240
        // letters plus "%41" fit exactly, while after 241 letters the cut would fall inside "%41",
        // so the whole escape goes. In the two-byte rows, 1 + 121 * 2 is 243 as well. An ending of
        // 40 letters is not treated as an extension, so the name is cut at 247 like one without a
        // dot.
        std::string kept;
    } const longs[] = {
        {std::string(300, 'n') + ".bin", std::string(243, 'n') + ".bin"},
        {std::string(300, 'n'), std::string(247, 'n')},
        {"x" + [&] { std::string t; for (int i = 0; i < 150; ++i) t += wen; return t; }() + ".mp3",
         "x" + [&] { std::string t; for (int i = 0; i < 121; ++i) t += wen; return t; }() + ".mp3"},
        {std::string(240, 'n') + "%41%42.zip", std::string(240, 'n') + "%41.zip"},
        {std::string(241, 'n') + "%41%42.zip", std::string(241, 'n') + ".zip"},
        {std::string(300, 'n') + "." + std::string(40, 'e'), std::string(247, 'n')},
    };
    for (const Long& c : longs) {
        SCOPED_TRACE(c.given.size());
        ASSERT_EQ(http_resource_set_file_name(r, c.given.c_str(), c.given.size()), 0);
        EXPECT_EQ(std::string(r->file_name), c.kept);
    }
}

TEST_F(HttpResourceTest, RedirectResolution)
{
    struct Case {
        const char* url;
        const char* location;
        const char* expected;  // host + path of the target, or "error"
    };
    // A text can name a host without a scheme: "//c.com/z.bin" does, and so does
    // "a.com:8080/other.bin", whereas "g/h.bin" is taken as a path on the current host. Line
    // breaks are refused both raw and percent-encoded.
    const Case cases[] = {
        {"http://a.com/d/f.bin", "http://b.com:81/x/y.bin", "b.com/x/y.bin"},
        {"http://a.com/d/f.bin", "https://b.com/y.bin", "b.com/y.bin"},
        {"http://a.com/d/f.bin", "/files/a.bin", "a.com/files/a.bin"},
        {"http://a.com/d/f.bin", "//c.com/z.bin", "c.com/z.bin"},
        {"http://a.com/d/f.bin", "a.com:8080/other.bin", "a.com/other.bin"},
        // Relative texts go below the root, or below the folder of a URL with a query (where
        // RFC 3986 would resolve against the folder in both cases).
        {"http://a.com/d/f.bin", "g/h.bin", "a.com/g/h.bin"},
        {"http://a.com/d/get.php?id=1", "g/h.bin", "a.com/d/g/h.bin"},
        {"http://a.com/d/f.bin", "g.bin", "error"},                     // no '/'
        {"http://a.com/d/f.bin", "/go?u=http://b.com/x", "error"},      // "://" in a relative text
        {"http://a.com/d/f.bin", "/a\r\nX-Evil: 1", "error"},
        {"http://a.com/d/f.bin", "/a%0d%0aX-Evil:%201", "error"},
        {"http://a.com/d/f.bin", "", "error"},
    };
    for (const Case& c : cases) {
        // A fresh resource for every row, so that a null redirect after an error is not confused
        // with a target left by an earlier row.
        ASSERT_EQ(make(c.url), 0);
        int32_t rc = http_resource_resolve_redirect(r, c.location, strlen(c.location));
        if (std::string(c.expected) == "error") {
            EXPECT_EQ(rc, HTTP_ERR_BAD_REDIRECT) << c.location;
            EXPECT_EQ(r->redirect, nullptr) << c.location;
        } else {
            EXPECT_EQ(rc, 0) << c.location;
            EXPECT_EQ(target_path(), c.expected) << c.location;
        }
    }
    // The target of a same-host path keeps the URL's port and user.
    ASSERT_EQ(make("http://u:p@a.com:8080/d/f.bin"), 0);
    ASSERT_EQ(http_resource_resolve_redirect(r, "/n.bin", 6), 0);
    // Checked on the fields because target_path() shows neither port nor user.
    EXPECT_EQ(r->redirect->port, 8080u);
    EXPECT_STREQ(r->redirect->user, "u");
    // Each redirect replaces the target.
    ASSERT_EQ(http_resource_resolve_redirect(r, "http://c.com/m.zip", 18), 0);
    EXPECT_EQ(target_path(), "c.com/m.zip");
}

// From https only https is followed: plain http with its own cause, ftp (its login and commands
// in clear) with HTTP_ERR_REDIRECT_INSECURE, with a login too and after a redirect to https; from
// plain http, ftp stays allowed.
TEST_F(HttpResourceTest, SecureAddressesAreNeverRedirectedToPlainHttp)
{
    struct Case {
        const char* url;
        const char* first;   // a redirect taken before, or null
        const char* location;
        int32_t rc;
    };
    // What counts is the address reached so far, not the one the resource was made with: http to
    // https to http is refused just like a start on https.
    const Case cases[] = {
        {"https://a.com/f.bin", nullptr, "http://a.com/f.bin", HTTP_ERR_REDIRECT_TO_HTTP},
        {"https://a.com/f.bin", nullptr, "https://b.com/f.bin", 0},
        {"https://a.com/f.bin", nullptr, "/g.bin", 0},
        {"https://a.com/f.bin", nullptr, "//b.com/g.bin", 0},
        {"https://a.com/f.bin", "https://b.com/g.bin", "http://c.com/h.bin", HTTP_ERR_REDIRECT_TO_HTTP},
        {"http://a.com/f.bin", "https://b.com/g.bin", "http://c.com/h.bin", HTTP_ERR_REDIRECT_TO_HTTP},
        {"http://a.com/f.bin", nullptr, "https://b.com/g.bin", 0},  // upgrading is fine
        {"http://a.com/f.bin", nullptr, "http://b.com/g.bin", 0},
        {"https://a.com/f.bin", nullptr, "ftp://a.com/f.bin", HTTP_ERR_REDIRECT_INSECURE},
        {"https://u:p@a.com/f.bin", nullptr, "ftp://u:p@b.com/f.bin", HTTP_ERR_REDIRECT_INSECURE},
        {"http://a.com/f.bin", "https://b.com/g.bin", "ftp://c.com/h.bin", HTTP_ERR_REDIRECT_INSECURE},
        {"http://a.com/f.bin", nullptr, "ftp://c.com/h.bin", 0},
        {"http://u:p@a.com/f.bin", nullptr, "ftp://u:p@c.com/h.bin", 0},
    };
    for (const Case& c : cases) {
        // A null first is printed as empty text, since adding a null pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.url) + " -> " + (c.first ? c.first : "") + " -> " + c.location);
        ASSERT_EQ(make(c.url), 0);
        if (c.first) {
            ASSERT_EQ(http_resource_resolve_redirect(r, c.first, strlen(c.first)), 0);
        }
        // Remembers the target before the attempt, as empty text if there is none. After a refusal
        // it must be the same, so in the row that goes through b.com the target stays
        // "b.com/g.bin".
        std::string before = r->redirect ? target_path() : "";
        EXPECT_EQ(http_resource_resolve_redirect(r, c.location, strlen(c.location)), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(r->redirect ? target_path() : "", before) << "a refused redirect changed the target";
        }
    }
}

TEST_F(HttpResourceTest, FileNameGuess)
{
    struct Case {
        const char* url;
        const char* disposition;
        const char* redirect;
        // Allows a name without an extension, and as a last resort one made from the host.
        bool fallback;
        const char* expected;  // null: no name
    };
    // The rows fix the order of choice. A given name with an extension wins, then the URL's own
    // name, as "f.zip" beats the redirect's "song.mp3"; for "get.php?id=3" the redirect's name is
    // taken instead. Without fallback, "page" gives no name at all. With it, the given "report"
    // comes before the URL's "page", and an empty path gives "a.com.html".
    const Case cases[] = {
        {"http://a.com/d/f.zip", "report.pdf", nullptr, false, "report.pdf"},
        {"http://a.com/d/f.zip", "report", nullptr, false, "f.zip"},
        {"http://a.com/get.php?id=3", nullptr, "http://b.com/files/song.mp3", false, "song.mp3"},
        {"http://a.com/d/f.zip", nullptr, "http://b.com/files/song.mp3", false, "f.zip"},
        {"http://a.com/d/page", nullptr, nullptr, false, nullptr},
        {"http://a.com/d/page", "report", nullptr, true, "report"},
        {"http://a.com/d/page", nullptr, nullptr, true, "page"},
        {"http://a.com/", nullptr, nullptr, true, "a.com.html"},
        {"http://a.com/d/f.zip", "..", nullptr, true, "f.zip"},  // a folder's name is no file name
    };
    for (const Case& c : cases) {
        ASSERT_EQ(make(c.url), 0);
        if (c.disposition) {
            ASSERT_EQ(http_resource_set_file_name(r, c.disposition, strlen(c.disposition)), 0);
        }
        if (c.redirect) {
            ASSERT_EQ(http_resource_resolve_redirect(r, c.redirect, strlen(c.redirect)), 0);
        }
        char name[URL_FILE_NAME_SIZE] = {};
        bool got = http_resource_guess_file_name(r, name, sizeof name, c.fallback);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got) << c.url;
        } else {
            EXPECT_TRUE(got) << c.url;
            EXPECT_STREQ(name, c.expected) << c.url;
        }
    }
}

}  // namespace
