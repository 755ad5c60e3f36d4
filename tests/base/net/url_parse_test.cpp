// URL parsing: one table row per rule (schemes and default ports, user information, the
// "?domain=" form, queries and the file names taken from them, the second-scheme cut, length
// limits, control characters and fragments), then path replacement and record copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/net/url.h"

namespace {

// What a parse gives. `name` is null when the URL has no file name.
struct Parsed {
    int32_t type;
    std::string user, password, host;
    uint32_t port;
    std::string path;
    int32_t folder_len;
    const char* name;
    std::string ext;
    int32_t query, known;
};

struct Case {
    std::string url;
    bool ok;
    Parsed want;
};

void expect_parsed(const UrlInfo& u, const Parsed& w)
{
    EXPECT_EQ(u.type, w.type);
    EXPECT_EQ(std::string(u.user), w.user);
    EXPECT_EQ(std::string(u.password), w.password);
    EXPECT_EQ(std::string(u.host), w.host);
    EXPECT_EQ(u.port, w.port);
    EXPECT_EQ(std::string(u.path), w.path);
    EXPECT_EQ(u.folder_len, w.folder_len);
    EXPECT_EQ(url_folder(&u) != nullptr, w.folder_len > 0);
    if (w.name == nullptr) {
        EXPECT_EQ(url_file_name(&u), nullptr);
        EXPECT_EQ(u.file_name_len, 0);
    } else {
        ASSERT_NE(url_file_name(&u), nullptr);
        EXPECT_EQ(std::string(url_file_name(&u), u.file_name_len), w.name);
    }
    EXPECT_EQ(std::string(u.extension), w.ext);
    EXPECT_EQ(u.has_query, w.query);
    EXPECT_EQ(u.known_extension, w.known);
    EXPECT_EQ(u.path_variant, 0);
}

Case ok(std::string url, Parsed want)
{
    return {std::move(url), true, std::move(want)};
}

Case bad(std::string url)
{
    return {std::move(url), false, {}};
}

// host:port/path with plain values for the fields that a row does not test.
Parsed http(std::string host, uint32_t port, std::string path, int32_t folder, const char* name, std::string ext,
            int32_t query = 0, int32_t known = 0)
{
    return {URL_TYPE_HTTP, "", "", std::move(host), port, std::move(path), folder, name, std::move(ext), query, known};
}

TEST(UrlParse, Table)
{
    const std::string h127(127, 'h');
    const std::string u63(63, 'u');
    const std::string n247(247, 'n');
    const Case cases[] = {
        // Schemes and default ports.
        ok("http://www.a.com/dir/file.mp3", http("www.a.com", 80, "/dir/file.mp3", 5, "file.mp3", ".mp3", 0, 1)),
        ok("https://a.b.c/x.zip", {URL_TYPE_HTTPS, "", "", "a.b.c", 443, "/x.zip", 0, "x.zip", ".zip", 0, 1}),
        ok("ftp://ftp.a.com/pub/f.iso", {URL_TYPE_FTP, "", "", "ftp.a.com", 21, "/pub/f.iso", 5, "f.iso", ".iso", 0, 1}),
        ok("http://a.b.c", http("a.b.c", 80, "/", 0, nullptr, ".html")),
        ok("http://a.b.c:0/x.txt", http("a.b.c", 80, "/x.txt", 0, "x.txt", ".txt")),
        ok("http://127.0.0.1:8080/x", http("127.0.0.1", 8080, "/x", 0, "x", "")),
        ok("https://127.0.0.1:65535/", {URL_TYPE_HTTPS, "", "", "127.0.0.1", 65535, "/", 0, nullptr, ".html", 0, 0}),
        ok("http://a.b.c:/x", http("a.b.c", 80, "/x", 0, "x", "")),
        // Hosts of the local network, without a '.', with a port; what is not a port stays refused.
        ok("http://localhost:8080/x", http("localhost", 8080, "/x", 0, "x", "")),
        ok("ftp://nas:2121/f.bin", {URL_TYPE_FTP, "", "", "nas", 2121, "/f.bin", 0, "f.bin", ".bin", 0, 1}),
        ok("http://u:p@nas:8080/", {URL_TYPE_HTTP, "u", "p", "nas", 8080, "/", 0, nullptr, ".html", 0, 0}),
        bad("http://localhost:80x/x"),
        bad("http://localhost:65536/x"),
        bad("http://user:pass/x"),
        bad("http://a.b.c:80x/y"),
        bad("http://a.b.c:65536/y"),
        bad("HTTP://a.b.c/x"),  // prefixes in lower case only
        bad("mms://a.b.c/x.asf"),
        bad("ftp://ftp.a.com/dir/"),  // an FTP URL must name a file
        bad("ftp://ftp.a.com"),
        ok("http://ftp.a.com/dir/", http("ftp.a.com", 80, "/dir/", 5, nullptr, ".html")),
        // Where the URL begins; a later "http://" URL wins over an "https://" one.
        ok("see: http://a.b.c/x.rar", http("a.b.c", 80, "/x.rar", 0, "x.rar", ".rar", 0, 1)),
        ok("https://a.b.c/r/http://d.e.f/x.rar", http("d.e.f", 80, "/x.rar", 0, "x.rar", ".rar", 0, 1)),
        // User information.
        ok("ftp://us%40er:p%3Aw@ftp.a.com:2121/f.bin",
           {URL_TYPE_FTP, "us@er", "p:w", "ftp.a.com", 2121, "/f.bin", 0, "f.bin", ".bin", 0, 1}),
        ok("http://u@a.b.c/", {URL_TYPE_HTTP, "u", "", "a.b.c", 80, "/", 0, nullptr, ".html", 0, 0}),
        ok("http://u:p@x@a.b.c/", {URL_TYPE_HTTP, "u", "p@x", "a.b.c", 80, "/", 0, nullptr, ".html", 0, 0}),
        ok("http://user:a.b.c/", {URL_TYPE_HTTP, "user", "", "a.b.c", 80, "/", 0, nullptr, ".html", 0, 0}),
        ok("http://" + u63 + ":" + u63 + "@a.b.c/", {URL_TYPE_HTTP, u63, u63, "a.b.c", 80, "/", 0, nullptr, ".html", 0, 0}),
        bad("http://" + u63 + "u@a.b.c/"),
        bad("http://u:" + u63 + "p@a.b.c/"),
        ok("http://u:p@localhost/", {URL_TYPE_HTTP, "u", "p", "localhost", 80, "/", 0, nullptr, ".html", 0, 0}),
        // Host length.
        ok("http://abc/", http("abc", 80, "/", 0, nullptr, ".html")),
        bad("http://ab/"),
        ok("http://" + h127 + "/", http(h127, 80, "/", 0, nullptr, ".html")),
        bad("http://" + h127 + "h/"),
        // Queries and the file names they give.
        ok("http://a.b.c/get?file=song.mp3", http("a.b.c", 80, "/get?file=song.mp3", 0, "get", ".mp3", 1, 1)),
        ok("http://a.b.c/dir/?id=7", http("a.b.c", 80, "/dir/?id=7", 5, "7", "", 1)),
        ok("http://a.b.c/dir/?a.b_c", http("a.b.c", 80, "/dir/?a.b_c", 5, "a.b", ".b", 1)),
        ok("http://a.b.c/dir/?ab_c.d", http("a.b.c", 80, "/dir/?ab_c.d", 5, "ab_c.d", ".d", 1)),
        ok("http://a.b.c/dir/?id=", http("a.b.c", 80, "/dir/?id=", 5, "id=", "", 1)),
        ok("http://a.b.c/dir/?", http("a.b.c", 80, "/dir/?", 5, nullptr, ".html", 1)),
        ok("http://a.b.c/d/?x=1?y=f.zip", http("a.b.c", 80, "/d/?x=1?y=f.zip", 3, "f.zip", ".zip", 1, 1)),
        ok("http://a.b.c/d/e.php?x/y", http("a.b.c", 80, "/d/e.php?x/y", 3, "e.php", ".php", 1)),
        bad("http://a.b.c?x=1"),
        ok("ftp://ftp.a.com/f?x", {URL_TYPE_FTP, "", "", "ftp.a.com", 21, "/f?x", 0, "f?x", "", 0, 0}),  // no query in ftp
        // The "?domain=" form.
        ok("http://1.2.3.4?domain=www.x.com/d/f.rar", http("1.2.3.4", 80, "/d/f.rar", 3, "f.rar", ".rar", 0, 1)),
        ok("http://1.2.3.4?domain=x.com:8080/f.rar", http("1.2.3.4", 8080, "/f.rar", 0, "f.rar", ".rar", 0, 1)),
        ok("http://1.2.3.4?domain=x.com/f?id=2", http("1.2.3.4", 80, "/f?id=2", 0, "f", "", 1)),
        ok("http://1.2.3.4?domain=x.com", http("1.2.3.4", 80, "/", 0, nullptr, ".html")),
        bad("http://1.2.3.4?domain=x.com?y"),
        bad("http://1.2.3.4:80?domain=x.com/f"),  // "?domain=" outside the host
        bad("http://ab?domain=x.com/f"),
        // A second URL behind the first is cut off, unless the first has a query.
        ok("http://a.b.c/dir/http://d.e.f/x.zip", http("a.b.c", 80, "/dir/", 5, nullptr, ".html")),
        ok("http://a.b.c/r?u=http://d.e.f/x.zip", http("a.b.c", 80, "/r?u=http://d.e.f/x.zip", 0, "r", ".zip", 1, 1)),
        // Trailing blanks; fragments are not part of the request.
        ok("http://a.b.c/f.zip \t\r\n", http("a.b.c", 80, "/f.zip", 0, "f.zip", ".zip", 0, 1)),
        ok("http://a.b.c/f.mp3#t=10", http("a.b.c", 80, "/f.mp3", 0, "f.mp3", ".mp3", 0, 1)),
        ok("http://a.b.c#top", http("a.b.c", 80, "/", 0, nullptr, ".html")),
        ok("http://a.b.c/d/?x=1#f.zip", http("a.b.c", 80, "/d/?x=1", 3, "1", "", 1)),
        // Control characters, raw or escaped, never reach a request line or a command.
        bad("http://a.b.c/f\r\nX-Injected: 1"),
        bad("http://a.b.c/f%0D%0AX-Injected:%201"),
        bad("http://a.b.c/f%00.zip"),
        bad("http://a.b.c/f\x7F"),
        bad("http://a.b.c/f%7f"),
        bad("ftp://u%0Aser:p@ftp.a.com/f.zip"),
        bad("ftp://u:p%0D%0ADELE%20x@ftp.a.com/f.zip"),
        bad("http://a.\tb.c/f"),
        // Escapes and non-ASCII bytes stay as written in the path.
        ok("http://a.b.c/%E4%B8%AD.mp3", http("a.b.c", 80, "/%E4%B8%AD.mp3", 0, "%E4%B8%AD.mp3", ".mp3", 0, 1)),
        ok("http://a.b.c/Song.MP3", http("a.b.c", 80, "/Song.MP3", 0, "Song.MP3", ".MP3", 0, 1)),
        ok("http://a.b.c/x.mp3x", http("a.b.c", 80, "/x.mp3x", 0, "x.mp3x", ".mp3x", 0, 1)),
        ok("http://a.b.c/x.extension_of15", http("a.b.c", 80, "/x.extension_of15", 0, "x.extension_of15", ".extension_of15")),
        ok("http://a.b.c/x.extension_of_16", http("a.b.c", 80, "/x.extension_of_16", 0, "x.extension_of_16", "")),
        // Length limit of the file name.
        ok("http://a.b.c/" + n247, http("a.b.c", 80, "/" + n247, 0, n247.c_str(), "")),
        bad("http://a.b.c/" + n247 + "n"),
        bad("http://a.b.c/d/?" + n247 + "n"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        UrlInfo u;
        memset(&u, 0x5A, sizeof u);
        int32_t rc = url_parse(c.url.c_str(), c.url.size(), &u);
        if (!c.ok) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        expect_parsed(u, c.want);
    }
}

TEST(UrlParse, TextLengthLimits)
{
    UrlInfo u;
    EXPECT_EQ(url_parse("http://a.b", 8, &u), -1);
    EXPECT_EQ(url_parse("ftp://a.b", 9, &u), -1);  // the scheme must start before length - 9
    EXPECT_EQ(url_parse("http://abc", 10, &u), 0);
    EXPECT_EQ(url_parse("http://abc/xyz", 10, &u), 0);  // only `length` bytes count
    EXPECT_STREQ(u.path, "/");
    EXPECT_EQ(url_parse("http://abc", 100, &u), 0);  // the terminator ends the text earlier

    std::string longest = "http://a.b.c/" + std::string(URL_TEXT_SIZE - 1 - 13, 'x');
    ASSERT_EQ(longest.size(), URL_TEXT_SIZE - 1);
    EXPECT_EQ(url_parse(longest.c_str(), longest.size(), &u), -1);  // a file name far too long
    longest = "http://a.b.c/" + std::string(URL_TEXT_SIZE - 1 - 13 - 1 - 197, 'd') + "/" + std::string(197, 'x');
    ASSERT_EQ(longest.size(), URL_TEXT_SIZE - 1);
    ASSERT_EQ(url_parse(longest.c_str(), longest.size(), &u), 0);
    EXPECT_EQ(strlen(u.path), URL_TEXT_SIZE - 1 - 12);
    std::string too_long = longest + "x";
    EXPECT_EQ(url_parse(too_long.c_str(), too_long.size(), &u), -1);
    EXPECT_EQ(url_parse(nullptr, 20, &u), -1);
    EXPECT_EQ(url_parse("http://a.b.c/", 13, nullptr), -1);
}

TEST(UrlParse, FailureLeavesTheRecordCleared)
{
    UrlInfo u;
    ASSERT_EQ(url_parse("ftp://u:p@ftp.a.com/f.zip", 25, &u), 0);
    EXPECT_EQ(url_parse("ftp://u:p@ftp.a.com/dir/", 24, &u), -1);
    EXPECT_STREQ(u.user, "");
    EXPECT_STREQ(u.password, "");
    EXPECT_STREQ(u.host, "");
    EXPECT_STREQ(u.path, "");
    EXPECT_EQ(url_file_name(&u), nullptr);
    EXPECT_EQ(url_folder(&u), nullptr);
}

TEST(UrlParse, CopyIsIndependentOfTheOriginal)
{
    UrlInfo a;
    ASSERT_EQ(url_parse("http://a.b.c/dir/song.mp3", 25, &a), 0);
    UrlInfo b = a;
    ASSERT_EQ(url_set_path(&a, "/other/x.zip", 12), 0);
    memset(a.path, 'Z', sizeof a.path - 1);
    EXPECT_EQ(std::string(url_folder(&b), b.folder_len), "/dir/");
    EXPECT_EQ(std::string(url_file_name(&b), b.file_name_len), "song.mp3");
    EXPECT_GE(url_file_name(&b), b.path);
    EXPECT_LT(url_file_name(&b), b.path + sizeof b.path);
}

TEST(UrlParse, HasUser)
{
    EXPECT_EQ(url_has_user("ftp://u:p@ftp.a.com/f.zip"), 1);
    EXPECT_EQ(url_has_user("ftp://:p@ftp.a.com/f.zip"), 0);
    EXPECT_EQ(url_has_user("ftp://ftp.a.com/f.zip"), 0);
    EXPECT_EQ(url_has_user("ftp://u:p@ftp.a.com/"), 0);  // does not parse
    EXPECT_EQ(url_has_user(nullptr), 0);
}

TEST(UrlSetPath, RecomputesEverythingFromThePath)
{
    UrlInfo u;
    ASSERT_EQ(url_parse("http://u:p@a.b.c:8080/get?file=song.mp3", 39, &u), 0);
    u.path_variant = URL_VARIANT_DECODED;  // recorded for the old path: the new one starts afresh

    ASSERT_EQ(url_set_path(&u, "/a/b/c.zip", 10), 0);
    expect_parsed(u, {URL_TYPE_HTTP, "u", "p", "a.b.c", 8080, "/a/b/c.zip", 5, "c.zip", ".zip", 0, 1});

    // The folder limit is reachable only here: a parsed URL's path is shorter.
    const size_t most = URL_TEXT_SIZE - 9;
    const std::string longest = "/" + std::string(most - 2, 'd') + "/f";
    ASSERT_EQ(url_set_path(&u, longest.c_str(), longest.size()), 0);
    EXPECT_EQ(static_cast<size_t>(u.folder_len), most);
    const std::string too_long = "/" + std::string(most - 1, 'd') + "/f";
    EXPECT_EQ(url_set_path(&u, too_long.c_str(), too_long.size()), -1);
    EXPECT_EQ(static_cast<size_t>(u.folder_len), most);

    ASSERT_EQ(url_set_path(&u, "/d/?v=x.rar#frag", 16), 0);
    EXPECT_STREQ(u.path, "/d/?v=x.rar");
    EXPECT_EQ(std::string(url_file_name(&u), u.file_name_len), "x.rar");
    EXPECT_EQ(u.has_query, 1);
    EXPECT_STREQ(u.extension, ".rar");

    ASSERT_EQ(url_set_path(&u, "/", 1), 0);
    EXPECT_STREQ(u.path, "/");
    EXPECT_EQ(u.has_query, 0);
    EXPECT_EQ(url_folder(&u), nullptr);
    EXPECT_EQ(url_file_name(&u), nullptr);
    EXPECT_STREQ(u.extension, ".html");
    EXPECT_EQ(u.known_extension, 0);
}

TEST(UrlSetPath, FailureKeepsTheRecord)
{
    UrlInfo u;
    ASSERT_EQ(url_parse("ftp://ftp.a.com/d/f.zip", 23, &u), 0);
    UrlInfo before = u;
    const std::string too_long_name = "/d/" + std::string(248, 'n');
    const char* refused[] = {"/dir/", "/x%0D%0AQUIT", "/x\r\nQUIT", too_long_name.c_str()};
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(url_set_path(&u, path, strlen(path)), -1);
        EXPECT_EQ(memcmp(&u, &before, sizeof u), 0);
    }
    EXPECT_EQ(url_set_path(&u, "/x", 0), -1);
    EXPECT_EQ(url_set_path(&u, "/x", URL_TEXT_SIZE), -1);
    EXPECT_EQ(url_set_path(nullptr, "/x", 2), -1);
}

TEST(UrlScheme, FindAndType)
{
    struct {
        const char* text;
        ptrdiff_t at;  // -1 for none
        int32_t type;  // of the text itself
    } cases[] = {
        {"http://a.b.c/", 0, URL_TYPE_HTTP},
        {"x http://a.b.c/", 2, URL_TYPE_HTTP},
        {"xx http://a.b.c/", 3, URL_TYPE_UNKNOWN},  // "http://" not within the first nine bytes
        {"ftp://a.b.c/f", 0, URL_TYPE_FTP},
        {"https://a.b.c/", 0, URL_TYPE_HTTPS},
        {"sftp://a.b.c/f", 1, URL_TYPE_FTP},  // "ftp://" within the first nine bytes
        {"ftp://a.b/http://c.d/e", 10, URL_TYPE_FTP},
        {"https://a.b/http://c.d/e", 12, URL_TYPE_HTTPS},
        {"https://a.b/http://c.", 0, URL_TYPE_HTTPS},  // the "http://" starts too late
        {"rtsp://a.b.c/x", -1, URL_TYPE_UNKNOWN},
        {"Http://a.b.c/x", -1, URL_TYPE_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* hit = url_find_scheme(c.text, strlen(c.text));
        EXPECT_EQ(hit == nullptr ? -1 : hit - c.text, c.at);
        EXPECT_EQ(url_get_type(c.text, strlen(c.text)), c.type);
    }
    EXPECT_EQ(url_find_scheme("http://ab", 8), nullptr);
    EXPECT_EQ(url_find_scheme(nullptr, 20), nullptr);
    EXPECT_EQ(url_get_type("http://a", 8), URL_TYPE_UNKNOWN);
    EXPECT_EQ(url_get_type(nullptr, 20), URL_TYPE_UNKNOWN);
}

TEST(UrlScheme, DefaultPorts)
{
    const uint32_t ports[] = {80, 21, 1755, 443, 1755, 3077, 554, 554, 21, 80, 80};
    for (int32_t type = 0; type <= URL_TYPE_UNKNOWN; ++type) EXPECT_EQ(url_default_port(type), ports[type]) << type;
    EXPECT_EQ(url_default_port(-1), 80u);
    EXPECT_EQ(url_default_port(11), 80u);
}

}  // namespace
