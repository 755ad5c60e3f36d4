// The interface's texts: the bytes the program draws are, name by name, iconv's GBK of the UTF-8
// text the table (app/text/app_text.h.in) gives; the table is read here, not by the generator.
#include "app/text/app_text.h"

#include "tests/base/support/run_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(AppText, EveryTextIsIconvsGbkOfItsUtf8InTheTable)
{
    const char* source = std::getenv("KV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream table_file(std::string(source) + "/app/text/app_text.h.in");
    ASSERT_TRUE(table_file.good());
    const std::regex text_line(R"re(^inline constexpr char (kText\w+)\[\] = "(.*)";$)re");
    std::vector<std::pair<std::string, std::string>> table;  // name, UTF-8 text
    for (std::string line; std::getline(table_file, line);) {
        std::smatch m;
        if (std::regex_match(line, m, text_line))
            table.emplace_back(m[1], m[2]);
    }
    ASSERT_EQ(table.size(), std::size(kAppTexts));

    // One iconv over every text, a line each (no GBK byte is a line break).
    std::string utf8_path = testing::TempDir() + "app_text_utf8.txt";
    {
        std::ofstream out(utf8_path, std::ios::binary);
        for (const auto& [name, text] : table)
            out << text << '\n';
    }
    std::string gbk = run_command("iconv -f UTF-8 -t GBK '" + utf8_path + "'");
    std::remove(utf8_path.c_str());
    size_t at = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        size_t end = gbk.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "iconv stopped before " << table[i].first;
        EXPECT_EQ(kAppTexts[i].name, table[i].first);
        EXPECT_EQ(kAppTexts[i].text, gbk.substr(at, end - at)) << table[i].first;
        at = end + 1;
    }
    EXPECT_EQ(at, gbk.size());
}

}  // namespace
