// Local file names and extensions derived from URLs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/net/url.h"

namespace {

std::string extract(const std::string& url)
{
    char out[URL_FILE_NAME_SIZE + 4];
    memset(out, '#', sizeof out);
    int32_t rc = url_extract_file_name(url.c_str(), url.size(), out);
    EXPECT_EQ(std::string(out + URL_FILE_NAME_SIZE, 4), "####") << "wrote past the name";
    return rc == 0 ? std::string(out) : "<fail>";
}

TEST(UrlFileName, FromUrls)
{
    const std::string n247(247, 'n');
    struct {
        std::string url;
        std::string name;
    } cases[] = {
        {"http://a.b.c/dir/song.mp3", "song.mp3"},
        {"http://a.b.c/get?file=song.mp3", "get.mp3"},  // the extension comes from the query
        {"http://a.b.c/dir/", "a.b.c.html"},
        {"http://a.b.c", "a.b.c.html"},
        {"http://a.b.c/dir/?id=7", "7"},
        {"http://a.b.c/dir/?a.b_c", "a.b.b"},  // ".b" is the URL's extension, but too short for the name's
        {"http://a.b.c/page.php?x=1", "page.php"},
        {"http://a.b.c/%E4%B8%AD%E6%96%87.mp3", "\xE4\xB8\xAD\xE6\x96\x87.mp3"},
        {"http://a.b.c/a%20b.rar", "a b.rar"},
        {"http://a.b.c/f;jsessionid=12.zip", "f.zip"},  // cut at ';', the extension put back
        {"http://a.b.c/a%7Cb%3F.zip", "a_b_.zip"},      // forbidden characters replaced
        {"http://a.b.c/a%2F%2Fb.zip", "_b.zip"},        // kept from the last '/' on
        {"http://a.b.c/ab%2Fc", "ab_c"},                // "/c" is too short to stand alone
        {"http://a.b.c/dir/?u=http://d.e/f/song.mp3", "_song.mp3"},
        {"http://a.b.c/%3B.mp3", ".mp3"},
        {"http://a.b.c/%3B", "UNKNOWN_FILE_NAME"},
        {"http://a.b.c/x.mp3#part", "x.mp3"},
        {"http://a.b.c/" + n247, n247},
        {"ftp://ftp.a.com/pub/f.iso", "f.iso"},
        {"http://a|b.c/", "a_b.c.html"},
        {"ftp://ftp.a.com/pub/", "<fail>"},
        {"not a url at all", "<fail>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(extract(c.url), c.name);
    }
    char out[URL_FILE_NAME_SIZE];
    EXPECT_EQ(url_extract_file_name("http://a.b.c/x.zip", 40, out), -1);  // longer than the text
    EXPECT_EQ(url_extract_file_name("http://a.b.c/x.zip", 0, out), -1);
    EXPECT_EQ(url_extract_file_name("http://a.b.c/x.zip", 18, nullptr), -1);
}

TEST(UrlFileName, FromUrlPath)
{
    struct {
        const char* name;
        const char* ext;  // may be null
        int32_t rc;
        const char* want;
    } cases[] = {
        {"page.php", ".mp3", 1, "page.php.mp3"},
        {"song.MP3", ".mp3", 1, "song.MP3"},
        {"song", ".mp3", 1, "song.mp3"},
        {"song.mp3", nullptr, 1, "song.mp3"},
        {"song", "", 1, "song"},
        {"a.b", ".zip", 1, "a.b.zip"},  // a one-byte extension is none
        {"%41%42.zip", ".zip", 1, "AB.zip"},
        {"x/yz", ".zip", 1, "/yz.zip"},  // the '/' stays; the caller's check then catches it
        {"xy/z", ".zip", 1, "xy/z.zip"},
        {"f.zip;v=2", ".zip", 1, "f.zip"},
        {"", ".zip", 0, ""},
        {";v=2", ".zip", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[URL_FILE_NAME_SIZE] = {};
        strcpy(name, c.name);
        EXPECT_EQ(filename_from_url_path(name, c.ext), c.rc);
        EXPECT_STREQ(name, c.want);
    }
    // An extension that does not fit after a long name is left off rather than cut.
    char name[URL_FILE_NAME_SIZE] = {};
    memset(name, 'n', 245);
    EXPECT_EQ(filename_from_url_path(name, ".mp3"), 1);
    EXPECT_EQ(strlen(name), 245u);
    memset(name, 0, sizeof name);
    memset(name, 'n', 243);
    EXPECT_EQ(filename_from_url_path(name, ".mp3"), 1);
    EXPECT_EQ(strlen(name), 247u);
    EXPECT_EQ(filename_from_url_path(nullptr, ".mp3"), 0);
}

TEST(UrlFileName, Sanitize)
{
    struct {
        const char* name;
        const char* ext;
        const char* want_name;
        const char* want_ext;
    } cases[] = {
        {"a:b", ".txt", "a_b.txt", ".txt"},
        {"<>/\\|:\"*?\t\r\n", "", "____________", ""},
        {"", "", "UNKNOWN_FILE_NAME", ""},
        {"..", "", "UNKNOWN_FILE_NAME", ""},
        {".", "", "UNKNOWN_FILE_NAME", ""},
        {"a\x1B[31mb\x7F\x01", "", "a_[31mb__", ""},
        {"", ".mp3", ".mp3", ".mp3"},
        {"song.MP3", ".mp3", "song.MP3", ".mp3"},
        {"song.a", ".mp3", "song.a.mp3", ".mp3"},
        {"x", ".?", "x._", "._"},
        {"x", ".", "x", "."},  // a one-byte extension is not appended
        // GBK: the trail bytes 0x5C and 0x7C belong to their characters.
        {"\x81\x5C\x81\x7C|", ".txt", "\x81\x5C\x81\x7C_.txt", ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[URL_FILE_NAME_SIZE] = {};
        char ext[URL_EXT_SIZE] = {};
        strcpy(name, c.name);
        strcpy(ext, c.ext);
        filename_sanitize(name, sizeof name, ext);
        EXPECT_STREQ(name, c.want_name);
        EXPECT_STREQ(ext, c.want_ext);
    }
    // In UTF-8 text every forbidden byte is a character of its own.
    char name[URL_FILE_NAME_SIZE] = "\xE4\xB8\xAD\\x";
    char ext[URL_EXT_SIZE] = "";
    filename_sanitize(name, sizeof name, ext);
    EXPECT_STREQ(name, "\xE4\xB8\xAD_x");
}

TEST(UrlExtension, KnownExtensions)
{
    struct {
        const char* name;
        int32_t found;
        const char* ext;
    } cases[] = {
        {"SONG.MP3", 1, ".mp3"},          {"a.mp3x", 1, ".mp3"},  {"a.mp3.exe", 1, ".exe"},  // table order
        {"clip.rmvb", 1, ".rmvb"},        {"x.rm", 1, ".rm"},     {"x.mpeg", 1, ".mpeg"},
        {"x.torrent", 1, ".torrent"},     {"x.tar.gz", 1, ".gz"}, {"x.gzip", 1, ".gz"},
        {"readme.txt", 0, ""},            {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[64];
        strcpy(name, c.name);
        char ext[URL_EXT_SIZE] = {};
        EXPECT_EQ(filename_find_known_ext(name, ext), c.found);
        EXPECT_STREQ(ext, c.ext);
    }
    char name[] = "x.ZIP";
    EXPECT_EQ(filename_find_known_ext(name, nullptr), 1);
    EXPECT_STREQ(name, "x.zip");  // lower-cased in place
    EXPECT_EQ(filename_find_known_ext(nullptr, nullptr), 0);

    // All forty, each found in a name of its own.
    const char* all[] = {".exe", ".mp3", ".avi", ".rmvb", ".rm", ".rar", ".zip", ".iso", ".wma", ".wmv",
                         ".msi", ".asf", ".mpeg", ".mpga", ".mpg", ".gif", ".wmp", ".torrent", ".jpg", ".bz2",
                         ".bmp", ".ra", ".gz", ".3gp", ".dat", ".arj", ".cab", ".pdf", ".jar", ".bin",
                         ".lzh", ".swf", ".chm", ".flv", ".mov", ".mpq", ".csf", ".zup", ".doc", ".tar"};
    for (const char* ext : all) {
        std::string text = std::string("file") + ext;
        std::vector<char> name_buf(text.begin(), text.end());
        name_buf.push_back('\0');
        char found[URL_EXT_SIZE] = {};
        EXPECT_EQ(filename_find_known_ext(name_buf.data(), found), 1) << ext;
        EXPECT_STREQ(found, ext);
    }
}

TEST(UrlExtension, FillExt)
{
    UrlInfo u;
    ASSERT_EQ(url_parse("http://a.b.c/d/%73ong.%4D%503", 29, &u), 0);
    EXPECT_STREQ(u.extension, ".MP3");  // taken from the decoded name
    EXPECT_EQ(u.known_extension, 1);
    ASSERT_EQ(url_parse("http://a.b.c/play?f=%2Fx%2Emp3", 30, &u), 0);
    EXPECT_STREQ(u.extension, ".mp3");  // found in the decoded path
    EXPECT_EQ(u.known_extension, 1);
    ASSERT_EQ(url_parse("http://a.b.c/page.php?f=x", 25, &u), 0);
    EXPECT_STREQ(u.extension, ".php");
    EXPECT_EQ(u.known_extension, 0);

    // A changed record gets its extension again.
    u.has_query = 0;
    ASSERT_EQ(url_fill_ext(&u), 0);
    EXPECT_STREQ(u.extension, ".php");
    u.file_name_offset = -1;
    u.file_name_len = 0;
    ASSERT_EQ(url_fill_ext(&u), 0);
    EXPECT_STREQ(u.extension, "");
    EXPECT_EQ(url_fill_ext(nullptr), -1);
    u.file_name_offset = 20;  // beyond the path
    u.file_name_len = 3;
    EXPECT_EQ(url_fill_ext(&u), -1);
}

}  // namespace
