// File names from links: a table of links and their names, percent-decoding against Python's
// urllib.parse.unquote_to_bytes, korvane:// links made by coreutils base64, and the public call's
// buffer and size rules, made without a started manager.
#include "manager/names/url_name.h"

#include "base/file/path.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/hash/support/hex_text.h"
#include "tests/base/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string kNone = "<none>";  // nothing derived

std::string derive(const std::string& link)
{
    const char* name = url_get_file_name(link.data(), static_cast<uint32_t>(link.size()));
    return name != nullptr ? name : kNone;
}

TEST(UrlName, LinksGiveTheirNames)
{
    const std::string long_name(300, 'n');
    std::string at_limit = "http://h/" + std::string(503, 'x');  // 512 bytes
    struct Case {
        std::string link;
        std::string name;
    } cases[] = {
        {"http://host/dir/file.zip?x=1", "file.zip"},
        {"http://user@host:8080/", "host"},
        {"http://host/a", "host"},  // a last segment of one character is not used
        {"http://host/dir/my%20file.mp3", "my file.mp3"},
        {"ed2k://|file|name.avi|1234|hash|/", "name.avi"},
        {"http://host/%3F%3F", "__"},  // decoded characters the file-name check refuses
        {"http://@/", "UNKNOWN_FILE_NAME"},
        {"ftp://ftp.example.org/pub/readme.txt", "readme.txt"},
        {"HTTPS://H.EXAMPLE/X/FILE.ISO", "FILE.ISO"},
        {"https://h.example/x/", "h.example"},
        {"http://h.example", "h.example"},
        {"http://u:p@h.example:21", "h.example"},
        {"mms://h.example/clip.wmv", "clip.wmv"},
        {"http://h/dir/song.mp3;jsessionid=1", "song.mp3"},
        {"http://h/get?file=/other/path.bin", "get"},  // the query is cut first
        {"http://h/dir/a%2Fb.txt", "_b.txt"},         // kept from the decoded '/' on, which is refused
        {"http://h/a%5Cb", "a_b"},
        {"http://h/a:b|c", "a_b_c"},
        {"http://h/a\tb", "a_b"},
        {std::string("http://h/ab\0cd", 14), "ab"},  // a NUL ends the link
        {"http://h/" + long_name, std::string(247, 'n')},
        {at_limit, std::string(247, 'x')},
        // Names that mean folders are never passed on.
        {"http://h/x/..", "UNKNOWN_FILE_NAME"},
        {"http://h/x/%2E%2E", "UNKNOWN_FILE_NAME"},
        {"http://h/x/%2e", "UNKNOWN_FILE_NAME"},
        {"ed2k://|file|..|1|h|/", "UNKNOWN_FILE_NAME"},
        // ed2k names: decoded, then the same rules.
        {"ed2k://|file|%E4%B8%AD.txt|3|h|/", "\xE4\xB8\xAD.txt"},
        {"ed2k://|file|a%2F..%2Fb|1|h|/", "a_.._b"},
        {"ed2k://|file||1|h|/", "UNKNOWN_FILE_NAME"},
        // Refused.
        {"ed2k://|file|name.avi", kNone},  // no closing '|'
        {"ed2k://|server|10.0.0.1|4661|/", kNone},
        {"host.example/file.zip", kNone},
        {"", kNone},
        {at_limit + "y", kNone},  // 513 bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(derive(c.link), c.name) << c.link;
    EXPECT_EQ(url_get_file_name(nullptr, 5), nullptr);
    // What comes out passes the file-name check.
    for (const Case& c : cases) {
        if (const char* name = url_get_file_name(c.link.data(), static_cast<uint32_t>(c.link.size()))) {
            EXPECT_EQ(vz_is_valid_file_name(name), 1) << c.link;
        }
    }
}

// A temporary folder for the oracles' files.
class OracleFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char path[] = "/tmp/url_name_XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir = path;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs argv with its standard output into a file; the output.
    std::string output_of(const std::vector<std::string>& argv)
    {
        std::string out = dir + "/out";
        EXPECT_TRUE(run_to_file(argv, out)) << argv[0];
        return read_linux_file(out);
    }
};

TEST_F(OracleFiles, PercentDecodingAgreesWithPython)
{
    // Last segments of raw bytes and escapes (either case, of any byte a name may hold, and
    // '%' that starts no escape), chosen so that neither the raw nor the decoded segment holds
    // a byte the name rules act on ('/', ';', '?', NUL, or what the file-name check refuses).
    std::mt19937 rng(35);
    auto allowed = [](unsigned char c) {
        return c >= 0x20 && c != 0x7F && std::strchr("/;?<>\\|:\"*%", c) == nullptr;
    };
    std::vector<std::string> segments;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        size_t pieces = 2 + rng() % 12;
        for (size_t k = 0; k < pieces; ++k) {
            unsigned char c = static_cast<unsigned char>(rng());
            switch (rng() % 4) {
            case 0:
                s += allowed(c) ? static_cast<char>(c) : 'r';
                break;
            case 1: {
                if (!allowed(c))
                    c = 'e';
                const char* digits = rng() % 2 ? "0123456789ABCDEF" : "0123456789abcdef";
                s += '%';
                s += digits[c >> 4];
                s += digits[c & 15];
                break;
            }
            case 2:
                s += "%g1%4";  // not escapes: kept as they are
                break;
            default:
                s += static_cast<char>(0x80 | (c & 0x7F));  // raw bytes of a code page
            }
        }
        segments.push_back(s);
    }
    std::string input;
    for (const std::string& s : segments)
        input += hex_of(reinterpret_cast<const uint8_t*>(s.data()), s.size()) + "\n";
    ASSERT_TRUE(write_linux_file(dir + "/in", input));
    // Debian's interpreter (scripts/setup installs it), not whatever shim PATH may put first.
    std::string decoded = output_of(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom urllib.parse import unquote_to_bytes\n"
         "for line in open(sys.argv[1]):\n    print(unquote_to_bytes(bytes.fromhex(line.strip())).hex())\n",
         dir + "/in"});
    std::istringstream lines(decoded);
    std::string hex;
    size_t i = 0;
    for (; i < segments.size() && lines >> hex; ++i) {
        std::vector<uint8_t> bytes = bytes_of_hex(hex);
        std::string expected = std::string(bytes.begin(), bytes.end()).substr(0, 247);
        EXPECT_EQ(derive("http://host/dir/" + segments[i]), expected) << segments[i];
    }
    EXPECT_EQ(i, segments.size()) << "python gave too few lines";
}

TEST_F(OracleFiles, KorvaneLinksMadeByBase64)
{
    struct Case {
        std::string wrapped;  // the URL the link carries
        std::string name;
    } cases[] = {
        {"http://host/dir/file.zip?x=1", "file.zip"},
        {"ftp://h.example/pub/a%20b.tar.gz", "a b.tar.gz"},
        {"ed2k://|file|movie.mkv|734003200|0123456789ABCDEF0123456789ABCDEF|/", "movie.mkv"},
        {"http://h.example/", "h.example"},
        {"no scheme here", kNone},
        {"", kNone},
    };
    for (const Case& c : cases) {
        for (const char* around : {"AAZZ", "\x01\xFF\x7F\x80"}) {
            std::string payload = std::string(around, 2) + c.wrapped + std::string(around + 2, 2);
            ASSERT_TRUE(write_linux_file(dir + "/payload", payload));
            std::string encoded = output_of({"base64", "-w0", dir + "/payload"});
            std::string unpadded = encoded.substr(0, encoded.find('='));
            for (const std::string& body : {encoded, unpadded}) {
                std::string link = "korvane://" + body;
                EXPECT_EQ(derive(link), c.name) << link << " wraps " << c.wrapped;
            }
        }
    }
    // Too short to wrap anything, and not base64 at all.
    EXPECT_EQ(derive("korvane://QUFaWg=="), kNone);
    EXPECT_EQ(derive("korvane://!!!!"), kNone);
}

TEST(UrlName, PublicCallFillsTheCallersBufferWithoutAStartedManager)
{
    const char* url = "http://h/dir/file.zip";
    const uint32_t url_length = static_cast<uint32_t>(std::strlen(url));
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t length = sizeof buffer;
    ASSERT_EQ(qvm_get_file_name_from_url(url, url_length, buffer, &length, nullptr), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("file.zip") + std::string(8, '\0'));

    // The name and its terminator must fit; otherwise the length it needs is written back.
    length = 8;
    EXPECT_EQ(qvm_get_file_name_from_url(url, url_length, buffer, &length, nullptr), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(length, 8u);
    length = 64;
    EXPECT_EQ(qvm_get_file_name_from_url(url, url_length, nullptr, &length, nullptr), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(length, 8u);
    length = 64;
    EXPECT_EQ(qvm_get_file_name_from_url("host/file.zip", 13, buffer, &length, nullptr), INVALID_FILE_NAME);
    EXPECT_EQ(qvm_get_file_name_from_url(nullptr, 13, buffer, &length, nullptr), INVALID_FILE_NAME);

    // A URL cannot tell the size: the cell is cleared and the answer says so, after the name.
    uint64_t size = 77;
    length = sizeof buffer;
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(qvm_get_file_name_from_url(url, url_length, buffer, &length, &size), VZ_INVALID_FILE_SIZE);
    EXPECT_STREQ(buffer, "file.zip");
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qvm_get_file_name_from_url(url, url_length, nullptr, nullptr, nullptr), 0);
}

}  // namespace
