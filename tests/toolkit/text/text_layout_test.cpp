// Where wrapped text breaks, with made-up advances: a space 1, other ASCII 2, anything else 4.
#include "toolkit/text/text_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int32_t advance_of(char16_t u)
{
    // The 0x80 limit is the one lines_of uses for '#', so each '#' in an expected line stands for
    // 4 of width. "ab cd" adds up to 2+2+1+2+2 = 9. CR and LF get 2 as well, but the expected
    // widths leave them out: "ab\n" is 4 wide.
    return u == u' ' ? 1 : u < 0x80 ? 2 : 4;
}

// The lines as "text|text|...", and their widths.
std::string lines_of(const std::u16string& text, int64_t width, std::vector<int64_t>* widths)
{
    std::vector<uint16_t> units(text.begin(), text.end());
    // Runs parallel to units: one advance per UTF-16 unit, at the same index.
    std::vector<int32_t> advances;
    for (char16_t u : text)
        advances.push_back(advance_of(u));
    std::string out;
    TextLine line{};
    int32_t count = int32_t(units.size());
    // Resumes at next rather than end, because dropped spaces and line breaks belong to no line's
    // text.
    for (int32_t at = 0; text_next_line(units.data(), advances.data(), count, width, at, &line);
         at = line.next) {
        // The test on at keeps the bar after an empty first line, when out is still empty: "\nab"
        // would give "|ab".
        if (!out.empty() || at > 0)
            out += '|';
        for (int32_t i = line.start; i < line.end; ++i)
            out += units[i] < 0x80 ? char(units[i]) : '#';
        // Empty lines add an entry too, so "ab||cd" pairs with {4, 0, 4}.
        widths->push_back(line.width);
        EXPECT_GT(line.next, at) << "no progress";
    }
    return out;
}

struct Case {
    const char* what;
    std::u16string text;
    int64_t width;
    const char* lines;  // wide characters shown as '#'
    std::vector<int64_t> widths;
};

// Two rows traced. In "你好，世界" at 8, the first two characters fill the line, but the comma may not
// start the next one, so 好 goes down with it: 4, 8, 8. In "下载 管理器在" at 16, 管 still fits (8+1+4 =
// 13) and 理 does not (17), so the line goes back to the space: 8, 16.
const Case kCases[] = {
    {"fits", u"ab cd", 100, "ab cd", {9}},
    {"breaks after the space, which is dropped", u"ab cd", 5, "ab|cd", {4, 4}},
    {"a run of spaces is dropped whole", u"ab   cd", 5, "ab|cd", {4, 4}},
    {"spaces never overflow on their own", u"ab      ", 4, "ab      ", {10}},
    {"Chinese breaks between any two characters", u"下载管理器", 12, "###|##", {12, 8}},
    {"a Latin word stays whole beside Chinese", u"下载abc中文", 10, "##|abc#|#", {8, 10, 4}},
    {"a word wider than the line is cut", u"abcdefgh", 6, "abc|def|gh", {6, 6, 4}},
    {"after a space, too", u"ab cdefghij", 6, "ab|cde|fgh|ij", {4, 6, 6, 4}},
    {"CR LF, LF and CR each end a line", u"ab\r\ncd\nef\rgh", 100, "ab|cd|ef|gh", {4, 4, 4, 4}},
    {"an empty line between two breaks", u"ab\n\ncd", 100, "ab||cd", {4, 0, 4}},
    {"a break at the very end starts no line", u"ab\n", 100, "ab", {4}},
    {"a line holds one character however narrow", u"ab中", 0, "a|b|#", {2, 2, 4}},
    {"closing punctuation moves down with what it closes", u"你好，世界", 8, "#|##|##", {4, 8, 8}},
    {"at the end of a sentence too", u"下载完成。好", 16, "###|###", {12, 12}},
    {"ASCII closing punctuation too", u"中文!下载", 8, "#|#!|##", {4, 6, 8}},
    {"a line of closing punctuation alone keeps a character", u"，，，", 4, "#|#|#", {4, 4, 4}},
    {"without word marks seven to a line", u"减少挂机时间随时随地享用稳定高速下载", 28, "#######|#######|####",
     {28, 28, 16}},
    {"a space between Chinese words ends the line, not the next word",
     u"减少挂机时间 随时随地享用 稳定高速下载", 32, "######|######|######", {24, 24, 24}},
    {"the word after the mark moves down whole", u"下载 管理器在", 16, "##|####", {8, 16}},
    {"a mark where the width runs out is an ordinary break", u"下载 管理", 9, "##|##", {8, 8}},
    {"a word wider than the line after a mark is still cut", u"下 载管理器", 12, "#|###|#", {4, 12, 4}},
    {"a space after a Latin letter marks no word", u"ab 下载管", 9, "ab #|##", {9, 8}},
};

TEST(TextLayout, Lines)
{
    for (const Case& c : kCases) {
        // Fresh for each case, since lines_of only appends.
        std::vector<int64_t> widths;
        EXPECT_EQ(lines_of(c.text, c.width, &widths), c.lines) << c.what;
        EXPECT_EQ(widths, c.widths) << c.what;
    }
}

TEST(TextLayout, EndAndBadArguments)
{
    uint16_t units[] = {'a'};
    int32_t advances[] = {2};
    TextLine line{};
    // Starting at the count is the end of the text; this false is what stops the loop in lines_of.
    EXPECT_FALSE(text_next_line(units, advances, 1, 10, 1, &line));
    EXPECT_FALSE(text_next_line(units, advances, 0, 10, 0, &line));
    EXPECT_FALSE(text_next_line(nullptr, advances, 1, 10, 0, &line));
}

}  // namespace
