// The ed2k link parser against links that rhash makes (lower case, capitals, the %7C form, with
// part hashes from rhash --md4 of the parts), names converted as glibc iconv converts them, and
// a table of links that must be refused or read in a particular way.
#include "engine/emule/ed2k_link.h"

#include "base/text/codec.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "tests/base/hash/support/hex_text.h"
#include "tests/base/support/pools.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/engine/emule/support/rhash_oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Feeds link text to ed2k_link_parse and compares what comes back with values worked out
// elsewhere. The fixture tests write files to a scratch folder and take name, hashes and link text
// from rhash and iconv, so the parser is never checked against itself; the plain tests use links
// put together by hand around one fixed hash. A parsed link may own a source list and part hashes,
// so the tests that fill one hand it to ed2k_link_release before the next parse. The last test
// goes through the public qv_parse_ed2k_link, which fills a flat summary instead.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text. This matters when `to` holds `from`, as when
    // "|/" becomes "|p=...|/": a search from the same place would find the new "|/" and never end.
    // `from` must not be empty, since an empty text is found at every position.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

class Ed2kLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/ed2k_link_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    static void TearDownTestSuite() { oracle_run("rm -rf '" + folder_ + "'"); }

    static std::string folder_;
};
std::string Ed2kLinkTest::folder_;

struct Parsed {
    int32_t rc;
    Ed2kLink link;
};

Parsed parse(const std::string& text)
{
    // Zeroed first, so that no field a test reads is left indeterminate. Whatever the link owns
    // passes to the caller with the result.
    Parsed p{};
    p.rc = ed2k_link_parse(text.data(), text.size(), &p.link);
    return p;
}

// Every form rhash gives parses to rhash's own values: name (as iconv makes GBK of the UTF-8
// name), size, ed2k hash, AICH hash and, with a "p=" piece added, the part hashes.
TEST_F(Ed2kLinkTest, LinksFromRhashParseToItsValues)
{
    struct File {
        const char* name;
        uint64_t size;
    };
    // The sizes stand on both sides of a part boundary; the last file has a second part of a
    // single byte.
    const File files[] = {
        {"plain.bin", 5},
        {"D\xC3\xA9j\xC3\xA0 vu \xE4\xB8\xAD\xE6\x96\x87 file.txt", 1000},  // UTF-8, escaped by rhash
        {"one part less.bin", ED2K_PART_SIZE - 1},
        {"one part.bin", ED2K_PART_SIZE},
        {"two parts.bin", ED2K_PART_SIZE + 1},
    };
    for (const File& f : files) {
        std::string path = folder_ + "/" + f.name;
        write_pattern_file(path, f.size, static_cast<uint32_t>(f.size));
        std::string hash = rhash_ed2k(path);
        std::string aich = rhash_aich_hex(path);
        std::vector<std::string> parts = rhash_part_hashes(path);
        auto gbk = iconv_convert("GBK", "UTF-8", f.name);
        ASSERT_TRUE(gbk.has_value()) << f.name;
        std::string lower = rhash_link(path, false);
        std::string upper = rhash_link(path, true);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        ASSERT_EQ(lower.rfind("ed2k://|file|", 0), 0u) << lower;
        ASSERT_EQ(upper.rfind("ed2k://|file|", 0), 0u) << upper;
        std::string with_parts = replace_all(lower, "|/", "|" + part_hash_piece(parts) + "|/");
        std::string escaped = replace_all(upper, "|", "%7C");
        // The two escaped forms differ in the case of the hex digit, %7C and %7c, and here the
        // bars around the "p=" piece are escaped too.
        std::string escaped_lower = replace_all(with_parts, "|", "%7c");
        for (const std::string& text : {lower, upper, with_parts, escaped, escaped_lower}) {
            SCOPED_TRACE(text);
            Parsed p = parse(text);
            ASSERT_EQ(p.rc, 0);
            EXPECT_EQ(std::string(p.link.name), *gbk);
            EXPECT_EQ(p.link.size, f.size);
            EXPECT_EQ(hex_of(p.link.hash, ED2K_HASH_BYTES), hash);
            EXPECT_EQ(hex_of(p.link.aich, ED2K_AICH_BYTES), aich);
            EXPECT_EQ(list_size(&p.link.sources), 0u);
            EXPECT_EQ(p.link.web_source[0], '\0');
            // None of the file names above holds "p=", so finding it means the piece was added;
            // the other forms must report 0 bytes of part hashes.
            bool has_parts = text.find("p=") != std::string::npos;
            ASSERT_EQ(p.link.part_hash_bytes, has_parts ? parts.size() * ED2K_HASH_BYTES : 0u);
            for (size_t i = 0; has_parts && i < parts.size(); ++i)
                EXPECT_EQ(hex_of(p.link.part_hashes + i * ED2K_HASH_BYTES, ED2K_HASH_BYTES), parts[i]) << i;
            ed2k_link_release(&p.link);
        }
    }
}

// A file whose name holds '|' gets a link from rhash with the bar escaped; decoded, the name is
// no file name: refused as a bad name, not read as pieces.
TEST_F(Ed2kLinkTest, NameWithBarFromRhashIsRefused)
{
    std::string path = folder_ + "/a%b|c.txt";
    write_pattern_file(path, 2, 7);
    Parsed p = parse(rhash_link(path, false));
    // Real bars separate the pieces here, so an escaped one belongs to the name. Were it taken as
    // a separator, "c.txt" would stand where the size belongs and the result would be the -1 of a
    // malformed link.
    EXPECT_EQ(p.rc, DT_ERR_INVALID_FILE_NAME);
}

// 32 hex digits for 16 bytes. The links built on it describe no real file; parsing looks at the
// form alone.
constexpr char kHash[] = "31EB83DE8C830404769B546EBE798288";

// Puts the pieces in exactly as given, without escaping, so a case can carry a bad digit, a raw
// backslash or an escape of its own. The tail holds the optional pieces and the closing slash.
std::string link_of(const std::string& name, const std::string& size, const std::string& hash, const std::string& tail)
{
    return "ed2k://|file|" + name + "|" + size + "|" + hash + "|" + tail;
}

TEST(Ed2kLinkCases, RefusedAndAcceptedForms)
{
    std::string sources = "sources,10.0.0.1:4662,nocolon,127.0.0.2:80";
    std::string name247(ED2K_NAME_MAX, 'n');
    std::string web511 = "http://127.0.0.1/" + std::string(ED2K_WEB_SOURCE_MAX - 17, 'w');
    // A malformed link gives -1, an unusable name its own code. Names are judged after decoding,
    // so "%2E%2E" is refused just as ".." is, and "a%00b" is not cut down to "a". The ':' in a
    // hash follows '9' in ASCII, so a loose digit test would take it for 10.
    struct Case {
        std::string text;
        int32_t rc;
    } cases[] = {
        {link_of("a", "1", kHash, "/"), 0},
        {"ED2K://|FILE|a|1|" + std::string(kHash) + "|/", 0},
        {"eD2k://|File|a|1|" + std::string(kHash), 0},         // five pieces are enough
        {"ed2k://|file|a|1|", -1},                              // four pieces
        {"ed2k://file|a|1|" + std::string(kHash) + "|/", -1},  // scheme piece wrong
        {"ed2k://|server|a|1|" + std::string(kHash) + "|/", -1},
        {link_of("a", "0", kHash, "/"), -1},
        {link_of("a", "274877906944", kHash, "/"), 0},         // 64 x 2^32
        {link_of("a", "274877906945", kHash, "/"), -1},
        {link_of("a", "18446744073709551617", kHash, "/"), -1},  // would wrap to 1
        {link_of("a", "12a", kHash, "/"), -1},
        {link_of("a", "", kHash, "/"), -1},
        {link_of("a", "1", std::string(kHash).substr(1), "/"), -1},
        {link_of("a", "1", std::string(kHash) + "0", "/"), -1},
        {link_of("a", "1", "31EB83DE8C830404769B546EBE79828:", "/"), -1},  // ':' is no hex digit
        {link_of("a", "1", kHash, "h=ABC|/"), -1},
        {link_of("a", "1", kHash, "p=" + std::string(kHash) + ":XY|/"), -1},
        {link_of("a", "1", kHash, "s=" + web511 + "|/"), 0},
        {link_of("a", "1", kHash, "s=" + web511 + "w|/"), -1},
        {link_of("a", "1", kHash, "s=http://127.0.0.1/a\rb|/"), -1},
        {link_of("", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of(".", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("..", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("%2E%2E", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("..%5Cboot.ini", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("..%5cboot.ini", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("a\\b", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("a:b", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("a%00b", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("a%09b", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("%2Fetc", "1", kHash, "/"), 0},                 // a reserved escape stays as written
        {link_of(name247, "1", kHash, "/"), 0},
        {link_of(name247 + "n", "1", kHash, "/"), DT_ERR_INVALID_FILE_NAME},
        {link_of("%E4%B8%AD", "1", kHash, "/"), 0},
        {link_of("s=x", "1", kHash, "/"), 0},                    // a name is never an option
        {"ed2k://|file|a|1|" + std::string(kHash) + "|/|", 0},
        {"", -1},
        {"ed2k://", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, c.rc);
        if (p.rc != 0) {
            // A refused link must hand nothing back, even when the fault comes late: in
            // "p=<hash>:XY" a good hash stands before the bad one.
            EXPECT_EQ(p.link.part_hashes, nullptr);
            EXPECT_EQ(list_size(&p.link.sources), 0u);
        }
        ed2k_link_release(&p.link);
    }
}

TEST(Ed2kLinkCases, OptionalPieces)
{
    std::string text = link_of("a", "1", kHash,
                               "sources,10.0.0.1:4662,nocolon,127.0.0.2:80,1.2.3.4:0,bad:1|p=" + std::string(kHash) +
                                   ":" + std::string(kHash) + ":|s=http://127.0.0.1:8080/f|"
                                   "h=N7HZ366UPHWYE2L75ZYZXH4MMEFBD7ZK|/");
    Parsed p = parse(text);
    ASSERT_EQ(p.rc, 0);
    // Must stop the test on failure, because the next lines follow the first node and its
    // successor without a check.
    ASSERT_EQ(list_size(&p.link.sources), 2u);
    auto* first = static_cast<Ed2kSource*>(list_first(&p.link.sources)->data);
    auto* second = static_cast<Ed2kSource*>(list_first(&p.link.sources)->next->data);
    const uint8_t ten[4] = {10, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&first->ip, ten, 4), 0);  // network order
    // The port is a plain number in host order, unlike the address: 4662 is 0x1236, and with its
    // bytes swapped it would read 13842.
    EXPECT_EQ(first->port, 4662);
    EXPECT_EQ(second->port, 80);
    EXPECT_EQ(p.link.part_hash_bytes, 2 * ED2K_HASH_BYTES);  // the empty last part is not one
    EXPECT_STREQ(p.link.web_source, "http://127.0.0.1:8080/f");
    uint8_t aich[ED2K_AICH_BYTES];
    // 32 base32 characters of 5 bits each make 160 bits, the 20 bytes of an AICH hash.
    ASSERT_EQ(base32_decode("N7HZ366UPHWYE2L75ZYZXH4MMEFBD7ZK", 32, aich, sizeof aich), 0);
    EXPECT_EQ(std::memcmp(p.link.aich, aich, sizeof aich), 0);
    uint32_t bytes = 0;
    // Taking the hashes moves their ownership to the caller: the link's pointer becomes null, so
    // the release below cannot free them again, and the caller gives them back with pool_free.
    uint8_t* taken = ed2k_link_take_part_hashes(&p.link, &bytes);
    EXPECT_EQ(bytes, 2 * ED2K_HASH_BYTES);
    EXPECT_EQ(p.link.part_hashes, nullptr);
    pool_free(taken);
    ed2k_link_release(&p.link);
}

TEST(Ed2kLinkCases, SummaryCall)
{
    Ed2kLinkInfo info;
    // Filled with a non-zero pattern so that the loop below proves the failed call cleared the
    // whole structure; old contents cannot pass for zeros.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(qv_parse_ed2k_link("ed2k://|file|a|1|", &info), -1);
    for (size_t i = 0; i < sizeof info; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&info)[i], 0) << i;
    std::string text = link_of("%E4%B8%AD.txt", "12345", kHash, "s=http://127.0.0.1/x|/");
    ASSERT_EQ(qv_parse_ed2k_link(text.c_str(), &info), 0);
    // The three UTF-8 bytes E4 B8 AD become the two GBK bytes D6 D0.
    EXPECT_STREQ(info.name, "\xD6\xD0.txt");  // GBK
    EXPECT_EQ(info.file_size, 12345u);
    EXPECT_EQ(hex_of(info.hash, 16), "31eb83de8c830404769b546ebe798288");
    EXPECT_STREQ(info.web_source, "http://127.0.0.1/x");
}

}  // namespace
