// The encoding guess and the conversion of texts of unknown encoding to GBK, on a corpus made
// with glibc iconv.
#include <gtest/gtest.h>

#include <string>

#include "base/text/codepage.h"
#include "tests/base/text/support/iconv_oracle.h"

namespace {

std::string in(const char* charset, const std::string& utf8) {
    auto text = iconv_convert(charset, "UTF-8", utf8);
    EXPECT_TRUE(text) << utf8;
    return text.value_or("");
}

int32_t detect(const std::string& text) { return charset_detect(text.c_str(), text.size()); }

struct Sample {
    const char* name;
    const char* charset;  // nullptr: the text as written (ASCII or UTF-8 bytes)
    const char* utf8;
    int32_t answer;
};

const Sample corpus[] = {
    {"ASCII name", nullptr, "readme.txt", CHARSET_ASCII},
    {"ASCII URL", nullptr, "http://127.0.0.1:8080/files/a%20b.zip?x=1", CHARSET_ASCII},
    {"GBK common hanzi", "GBK", "下载管理器设置", CHARSET_GBK},
    {"GBK path", "GBK", "\\Storage Card\\下载\\电影 第01集.mp4", CHARSET_GBK},
    {"GBK symbols and hanzi", "GBK", "《天龙八部》（全集）", CHARSET_GBK},
    {"UTF-8 hanzi", nullptr, "下载管理器设置", CHARSET_UTF8},
    {"UTF-8 torrent name", nullptr, "[字幕组] 天龙八部 第01集 (1080p).mkv", CHARSET_UTF8},
    {"UTF-8 Latin", nullptr, "Café Müller – Übersicht", CHARSET_UTF8},
    {"Big5 hanzi", "BIG5", "一個中文測試", CHARSET_BIG5},
    // Every code of this Big5 text is also a valid GBK code; on equal counts GBK is preferred
    // and the bytes are no UTF-8, so the guess is GBK.
    {"Big5 that reads as GBK", "BIG5", "繁體中文測試", CHARSET_GBK},
    {"Big5 path", "BIG5", "/影片/電視劇 第01集.avi", CHARSET_BIG5},
};

TEST(CharsetDetect, Corpus) {
    for (const Sample& s : corpus) {
        std::string text = s.charset ? in(s.charset, s.utf8) : std::string(s.utf8);
        EXPECT_EQ(detect(text), s.answer) << s.name;
    }
}

// Cases where the decision steps, not the plain validity of the bytes, give the answer.
TEST(CharsetDetect, DecisionSteps) {
    // UTF-8 bytes of 中文 (E4 B8 AD E6 96 87): the GBK trial dies at AD E6, the Big5 trial at
    // 96 87; with both counts 0 the UTF-8 pass decides.
    EXPECT_EQ(detect("\xE4\xB8\xAD\xE6\x96\x87"), CHARSET_UTF8);
    // GBK 中 (D6 D0) is no UTF-8 sequence: the UTF-8 count is 0 and GBK wins.
    EXPECT_EQ(detect("\xD6\xD0"), CHARSET_GBK);
    // A lead byte before the terminator ends the trial pass with both counts 0.
    EXPECT_EQ(detect("abc\xD6"), CHARSET_ASCII);
    // ... and the UTF-8 pass with a count of 0.
    EXPECT_EQ(detect("\xC3\xA9\xD6"), CHARSET_ASCII);
    // C3 A9 (é in UTF-8) is valid both as GBK (class 0) and as Big5; G equals B, so the GBK
    // side decides: every GBK character is of class 0 or 3, so GBK.
    EXPECT_EQ(detect("\xC3\xA9"), CHARSET_GBK);
    // E9 97 AE: GBK E997 is valid, Big5 is not; AE before the end sets both counts to 0.
    EXPECT_EQ(detect("x\xE9\x97\xAE"), CHARSET_UTF8);
    EXPECT_EQ(detect(""), CHARSET_ASCII);
    EXPECT_EQ(charset_detect(nullptr, 0), CHARSET_ASCII);
    // Only the given length is looked at.
    EXPECT_EQ(charset_detect("ab\xD6\xD0", 2), CHARSET_ASCII);
}

struct Converted {
    int32_t status;
    std::string text;
    size_t out_len;
};

Converted to_gbk(const std::string& text, size_t room) {
    std::string out(room + 1, '#');
    size_t out_len = room;
    int32_t status = string_to_gbk(text.c_str(), text.size(), out.data(), &out_len);
    return {status, out.substr(0, strnlen(out.c_str(), room)), out_len};
}

TEST(StringToGbk, EachEncodingEndsAsGbk) {
    for (const Sample& s : corpus) {
        std::string text = s.charset ? in(s.charset, s.utf8) : std::string(s.utf8);
        auto expect = iconv_convert("GBK", "UTF-8", s.utf8);
        if (!expect) continue;  // no GBK code for some character
        bool big5_as_gbk = s.charset && std::string(s.charset) == "BIG5" && s.answer == CHARSET_GBK;
        if (big5_as_gbk) continue;  // copied unchanged: the guess was wrong
        size_t needed = 0;
        ASSERT_EQ(string_to_gbk(text.c_str(), text.size(), nullptr, &needed), 0) << s.name;
        EXPECT_EQ(needed, expect->size()) << s.name;
        Converted c = to_gbk(text, needed + 1);
        EXPECT_EQ(c.status, 0) << s.name;
        EXPECT_EQ(c.text, *expect) << s.name;
        EXPECT_EQ(c.out_len, expect->size()) << s.name;
        EXPECT_EQ(to_gbk(text, needed).status, -1) << s.name;
    }
}

TEST(StringToGbk, Failures) {
    std::string utf8 = "a\u2022b";  // UTF-8, and U+2022 has no GBK code
    Converted c = to_gbk(utf8, 16);
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.out_len, 0u);
    char out[8];
    size_t len = sizeof out;
    EXPECT_EQ(string_to_gbk("", 0, out, &len), -1);
    EXPECT_EQ(string_to_gbk(nullptr, 3, out, &len), -1);
    EXPECT_EQ(string_to_gbk("abc", 3, out, nullptr), -1);
    len = sizeof out;
    EXPECT_EQ(string_to_gbk("abc", 2, out, &len), -1);
    EXPECT_EQ(len, 0u);
    // GBK input that does not fit whole with its terminator is refused, not cut.
    std::string gbk = in("GBK", "下载管理");
    c = to_gbk(gbk, gbk.size());
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.out_len, 0u);
}

}  // namespace
