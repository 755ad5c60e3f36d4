// Code types of URL parts and the forms tried against servers that expect another code page.
// Every GBK, Big5 and UTF-8 text below is made by glibc iconv(3), never by our converters.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net/url.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/toolkit/support/gbk.h"

namespace {

std::string conv(const char* to, const char* from, const std::string& text)
{
    std::optional<std::string> out = iconv_convert(to, from, text);
    EXPECT_TRUE(out.has_value()) << "iconv " << from << " to " << to;
    return out.value_or("");
}

std::string big5(const std::string& utf8)
{
    return conv("BIG5", "UTF-8", utf8);
}

// Escapes every byte of 0x80 and above, as the encoder does for texts without unsafe ASCII.
std::string pct(const std::string& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

const std::string kZhongWen = "\xE4\xB8\xAD\xE6\x96\x87";                  // two hanzi, UTF-8
const std::string kMusic = "\xE9\x9F\xB3\xE6\xA8\x82\xE4\xB8\x8B\xE8\xBC\x89";  // four traditional hanzi

TEST(UrlCodeType, Classes)
{
    struct {
        std::string part;
        int32_t type;
    } cases[] = {
        {"file.mp3", URL_CODE_ASCII},
        {"a%20b.mp3", URL_CODE_ESCAPED_ASCII},
        {"a%2Fb%3F", URL_CODE_ASCII},  // escapes of reserved characters do not count
        {gbk(kZhongWen) + ".mp3", URL_CODE_GBK},
        {pct(gbk(kZhongWen)) + ".mp3", URL_CODE_ESCAPED_GBK},
        {big5(kMusic), URL_CODE_BIG5},
        {pct(big5(kMusic)), URL_CODE_ESCAPED_BIG5},
        {kZhongWen + ".mp3", URL_CODE_UTF8},
        {pct(kZhongWen) + ".mp3", URL_CODE_ESCAPED_UTF8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(url_get_code_type(c.part.c_str(), c.part.size()), c.type);
    }
    EXPECT_EQ(url_get_code_type("a%20b", 2), URL_CODE_ASCII);  // only `length` bytes count
    EXPECT_EQ(url_get_code_type(nullptr, 3), -1);
    std::string long_part(URL_TEXT_SIZE, 'a');
    EXPECT_EQ(url_get_code_type(long_part.c_str(), long_part.size()), -1);
}

TEST(UrlCodeType, ParseSetsFolderAndFileNameTypes)
{
    std::string url = "http://a.b.c/" + pct(gbk(kZhongWen)) + "/" + pct(kZhongWen) + ".mp3";
    UrlInfo u;
    ASSERT_EQ(url_parse(url.c_str(), url.size(), &u), 0);
    EXPECT_EQ(u.folder_code_type, URL_CODE_ESCAPED_GBK);
    EXPECT_EQ(u.file_name_code_type, URL_CODE_ESCAPED_UTF8);
    url = "http://a.b.c/dir/" + gbk(kZhongWen) + ".mp3";
    ASSERT_EQ(url_parse(url.c_str(), url.size(), &u), 0);
    EXPECT_EQ(u.folder_code_type, URL_CODE_ASCII);
    EXPECT_EQ(u.file_name_code_type, URL_CODE_GBK);
}

TEST(UrlCodeType, EveryKind)
{
    const std::string g = gbk(kZhongWen);
    const std::string b = big5(kMusic);
    struct {
        std::string part;
        int32_t kind;
        std::string want;
    } cases[] = {
        {"a%20b%2F", URL_VARIANT_DECODED, "a b%2F"},
        {"a b%2F" + g, URL_VARIANT_ENCODED, "a%20b%2F" + pct(g)},
        {pct(g), URL_VARIANT_GBK_UTF8_ENCODED, pct(conv("UTF-8", "GBK", g))},
        {pct(g), URL_VARIANT_GBK_UTF8, conv("UTF-8", "GBK", g)},
        {pct(kZhongWen), URL_VARIANT_UTF8_GBK_ENCODED, pct(g)},
        {kZhongWen, URL_VARIANT_UTF8_GBK, g},
        {pct(b), URL_VARIANT_BIG5_UTF8_ENCODED, pct(kMusic)},
        {b, URL_VARIANT_BIG5_UTF8, kMusic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        char out[512];
        memset(out, '#', sizeof out);
        ASSERT_EQ(url_to_code_type(c.part.c_str(), c.part.size(), out, sizeof out, c.kind), 0);
        EXPECT_EQ(std::string(out), c.want);
        // The result fits exactly in its length and terminator.
        std::vector<char> tight(c.want.size() + 1);
        EXPECT_EQ(url_to_code_type(c.part.c_str(), c.part.size(), tight.data(), tight.size(), c.kind), 0);
        EXPECT_EQ(url_to_code_type(c.part.c_str(), c.part.size(), tight.data(), c.want.size(), c.kind), -1);
    }
}

TEST(UrlCodeType, KindFailures)
{
    char out[64];
    EXPECT_EQ(url_to_code_type("abc", 3, out, sizeof out, 0), -1);
    EXPECT_EQ(url_to_code_type("abc", 3, out, sizeof out, 9), -1);
    EXPECT_EQ(url_to_code_type("", 0, out, sizeof out, URL_VARIANT_DECODED), -1);  // empty result
    // A conversion that fails leaves nothing: %A1%20 is no GBK character.
    EXPECT_EQ(url_to_code_type("x%A1%20", 7, out, sizeof out, URL_VARIANT_GBK_UTF8_ENCODED), -1);
    EXPECT_STREQ(out, "");
    // A decoded control character would start a new line in a request: that form is refused,
    // while the encoded form keeps it escaped.
    EXPECT_EQ(url_to_code_type("a%0D%0Ab", 8, out, sizeof out, URL_VARIANT_DECODED), -1);
    EXPECT_EQ(url_to_code_type("a%00b", 5, out, sizeof out, URL_VARIANT_DECODED), -1);
    EXPECT_EQ(url_to_code_type("a\r\nb", 4, out, sizeof out, URL_VARIANT_ENCODED), 0);
    EXPECT_STREQ(out, "a%0D%0Ab");
    // An encoding that grows beyond the output buffer fails.
    std::string wide(200, '\xB0');
    EXPECT_EQ(url_to_code_type(wide.c_str(), wide.size(), out, sizeof out, URL_VARIANT_ENCODED), -1);
}

// The sequence of forms from "nothing tried" until every form is used up.
TEST(UrlVariant, Sequences)
{
    const std::string g = gbk(kZhongWen);
    const std::string b = big5(kMusic);
    // The GBK bytes read as Big5: glibc's Big5 agrees with ours on these two characters.
    const std::string g_as_big5 = conv("UTF-8", "BIG5", g);
    using Steps = std::vector<std::pair<int32_t, std::string>>;
    struct {
        const char* name;
        std::string part;
        Steps steps;
    } cases[] = {
        {"ascii", "file.mp3", {}},
        {"escaped ascii", "a%20b.mp3", {{1, "a b.mp3"}}},
        {"escaped gbk",
         pct(g) + ".mp3",
         {{1, g + ".mp3"},
          {3, pct(kZhongWen) + ".mp3"},
          {4, kZhongWen + ".mp3"},
          {7, pct(g_as_big5) + ".mp3"},
          {8, g_as_big5 + ".mp3"}}},
        {"raw gbk",
         g + ".mp3",
         {{2, pct(g) + ".mp3"},
          {3, pct(kZhongWen) + ".mp3"},
          {4, kZhongWen + ".mp3"},
          {7, pct(g_as_big5) + ".mp3"},
          {8, g_as_big5 + ".mp3"}}},
        {"escaped utf-8", pct(kZhongWen) + ".mp3", {{1, kZhongWen + ".mp3"}, {5, pct(g) + ".mp3"}, {6, g + ".mp3"}}},
        {"raw utf-8", kZhongWen, {{2, pct(kZhongWen)}, {5, pct(g)}, {6, g}}},
        {"escaped big5", pct(b), {{1, b}, {7, pct(kMusic)}, {8, kMusic}}},
        {"raw big5", b, {{2, pct(b)}, {7, pct(kMusic)}, {8, kMusic}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t kind = URL_VARIANT_NONE;
        char out[512];
        for (const auto& step : c.steps) {
            ASSERT_EQ(url_next_code_variant(c.part.c_str(), c.part.size(), out, sizeof out, &kind), 0);
            EXPECT_EQ(kind, step.first);
            EXPECT_EQ(std::string(out), step.second);
        }
        memset(out, '#', sizeof out);
        EXPECT_EQ(url_next_code_variant(c.part.c_str(), c.part.size(), out, sizeof out, &kind), -1);
        EXPECT_EQ(kind, URL_VARIANT_NONE_LEFT);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(url_next_code_variant(c.part.c_str(), c.part.size(), out, sizeof out, &kind), -1);
        EXPECT_EQ(kind, URL_VARIANT_NONE_LEFT);
    }
}

TEST(UrlVariant, FromAGivenKind)
{
    const std::string part = pct(kZhongWen);
    char out[512];
    int32_t kind = URL_VARIANT_UTF8_GBK;  // the last form
    EXPECT_EQ(url_next_code_variant(part.c_str(), part.size(), out, sizeof out, &kind), -1);
    EXPECT_EQ(kind, URL_VARIANT_NONE_LEFT);
    kind = URL_VARIANT_BIG5_UTF8;  // then UTF-8 to GBK, encoded
    ASSERT_EQ(url_next_code_variant(part.c_str(), part.size(), out, sizeof out, &kind), 0);
    EXPECT_EQ(kind, URL_VARIANT_UTF8_GBK_ENCODED);
    EXPECT_EQ(std::string(out), pct(gbk(kZhongWen)));
    kind = 42;
    EXPECT_EQ(url_next_code_variant(part.c_str(), part.size(), out, sizeof out, &kind), -1);
    EXPECT_EQ(kind, URL_VARIANT_NONE_LEFT);
    // A decoded form with a line break is skipped: the encoded one stays escaped and is the
    // same as the part, so nothing is left for an ASCII part.
    kind = URL_VARIANT_NONE;
    EXPECT_EQ(url_next_code_variant("a%0D%0Ab", 8, out, sizeof out, &kind), -1);
    EXPECT_EQ(url_next_code_variant("a", 1, out, sizeof out, nullptr), -1);
}

}  // namespace
