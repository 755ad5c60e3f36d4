// Texts shortened for their place (toolkit/text/text_fit.h): on a measure of ten pixels a
// character (a GBK character of two bytes is one), so that the cases read as counts of characters,
// each cut as a table row.
#include "toolkit/text/text_fit.h"

#include "tests/toolkit/support/gbk.h"

#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int32_t ten_a_character(void* calls, const char* text)
{
    ++*static_cast<int32_t*>(calls);
    int32_t n = 0;
    for (const char* p = text; *p; ++n)
        p += static_cast<unsigned char>(*p) >= 0x80 && p[1] ? 2 : 1;
    return n * 10;
}

int32_t refuses(void*, const char*)
{
    return -1;
}

std::string fitted(const std::string& utf8, int32_t characters, int32_t cut, int32_t* calls = nullptr)
{
    int32_t counted = 0;
    std::string text = gbk(utf8);
    std::string out(text.size() + 3, '\0');
    EXPECT_EQ(text_fit(text.c_str(), characters * 10, cut, ten_a_character, calls ? calls : &counted, out.data(),
                       out.size()),
              TK_OK)
        << utf8;
    out.resize(std::strlen(out.c_str()));
    return out;
}

TEST(TextFit, EachCutKeepsWhatIdentifiesTheText)
{
    struct Case {
        const char* text;
        int32_t room;  // characters
        int32_t cut;
        const char* want;
    } const cases[] = {
        // Whole when it fits, in every form.
        {"big.bin", 7, TEXT_CUT_END, "big.bin"},
        {"\\Storage Card", 13, TEXT_CUT_START, "\\Storage Card"},
        {"http://a/b.bin", 20, TEXT_CUT_LINK, "http://a/b.bin"},
        // A name keeps its start, a path its end.
        {"korvane-setup-2026.zip", 10, TEXT_CUT_END, "korvane-s…"},
        {"\\Storage Card\\KXDownload", 12, TEXT_CUT_START, "…\\KXDownload"},
        {"远方的河流与山谷之间", 6, TEXT_CUT_START, "…与山谷之间"},
        {"存储路径:\\Storage Card\\KXDownload", 16, TEXT_CUT_START, "…Card\\KXDownload"},
        // A link keeps its start and its file name; one without a '/' keeps its start.
        {"http://127.0.0.1:20081/big.bin", 20, TEXT_CUT_LINK, "http://127.…/big.bin"},
        {"http://127.0.0.1:9/downloads/a-folder/korvane.zip", 26, TEXT_CUT_LINK, "http://127.0.…/korvane.zip"},
        // The last part whole beside the scheme at least; one too wide for that (or none) keeps
        // its own end, the start a third of the room.
        {"http://127.0.0.1/korvane-setup.zip", 27, TEXT_CUT_LINK, "http://1…/korvane-setup.zip"},
        {"http://127.0.0.1/korvane-setup.zip", 26, TEXT_CUT_LINK, "http://…/korvane-setup.zip"},
        {"http://h/a-very-long-file-name-indeed.bin", 15, TEXT_CUT_LINK, "http…indeed.bin"},
        {"magnet:?xt=urn:btih:0123456789", 12, TEXT_CUT_LINK, "mag…23456789"},
        // Whole characters only: a Chinese character is never halved.
        {"任务详细信息", 4, TEXT_CUT_END, "任务详…"},
    };
    for (const Case& c : cases) {
        std::string out = fitted(c.text, c.room, c.cut);
        EXPECT_EQ(out, gbk(c.want)) << c.text << " in " << c.room;
        int32_t calls = 0;
        EXPECT_LE(ten_a_character(&calls, out.c_str()), c.room * 10) << c.text;
    }
}

TEST(TextFit, RefusalsAndTheMeasureCalls)
{
    char out[64];
    int32_t calls = 0;
    EXPECT_EQ(text_fit(nullptr, 10, TEXT_CUT_END, ten_a_character, &calls, out, sizeof out), TK_NOT_DONE);
    EXPECT_EQ(text_fit("abc", 10, TEXT_CUT_END, nullptr, nullptr, out, sizeof out), TK_NOT_DONE);
    EXPECT_EQ(text_fit("abc", 10, TEXT_CUT_END, ten_a_character, &calls, nullptr, 0), TK_NOT_DONE);
    EXPECT_EQ(text_fit("abc", 10, TEXT_CUT_END, ten_a_character, &calls, out, 5), TK_DEST_TOO_SMALL);
    EXPECT_EQ(text_fit("abc", 10, TEXT_CUT_END, refuses, nullptr, out, sizeof out), TK_NOT_DONE);
    // A long text is fitted in a number of measures that grows with its length's logarithm.
    std::string path(400, 'x');
    calls = 0;
    (void)fitted("\\" + path, 30, TEXT_CUT_START, &calls);
    EXPECT_LT(calls, 20);
}

}  // namespace
