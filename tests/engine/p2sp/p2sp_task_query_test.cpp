// The URL forms a server hub that does not know a URL is asked with, in turn, against glibc
// iconv: the canonical form (escapes of unreserved characters decoded), then the text converted
// from the encoding detected in it.
#include "engine/p2sp/p2sp_task.h"

#include "engine/engine_status.h"
#include "tests/base/text/support/iconv_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string in(const char* charset, const std::string& utf8)
{
    std::optional<std::string> text = iconv_convert(charset, "UTF-8", utf8);
    EXPECT_TRUE(text.has_value()) << charset;
    return text.value_or("");
}

std::string to_utf8(const char* charset, const std::string& text)
{
    return iconv_convert("UTF-8", charset, text).value_or("");
}

std::string escaped(const std::string& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Every form the URL gives, with the attempt it was given at.
std::vector<std::pair<uint32_t, std::string>> forms(const std::string& url, int32_t* last)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    uint32_t attempt = 0;
    char form[512];
    for (int i = 0; i < 6; ++i) {
        *last = p2sp_task_next_url_form(&attempt, url.c_str(), form);
        if (*last != 0)
            break;
        out.emplace_back(attempt, form);
    }
    EXPECT_EQ(attempt, 5u) << url;
    return out;
}

}  // namespace

TEST(P2spUrlForms, CanonicalThenConvertedForms)
{
    const std::string base = "http://127.0.0.1:8080/dir/";
    const std::string name = "下载文件测试资料";
    const std::string gbk = in("GBK", name);
    const std::string utf8 = name;
    const std::string big5 = in("BIG5", "下載檔案測試資料");
    using Forms = std::vector<std::pair<uint32_t, std::string>>;
    struct Case {
        const char* what;
        std::string url;
        Forms expected;
    };
    const Case cases[] = {
        {"plain ASCII: nothing to try", base + "a.bin", {}},
        {"escaped ASCII: its canonical form", base + "%61.bin", {{1, base + "a.bin"}}},
        {"GBK: its UTF-8 form", base + gbk + ".bin", {{2, base + to_utf8("GBK", gbk) + ".bin"}}},
        {"escaped GBK: canonical, then UTF-8",
         base + escaped(gbk) + ".bin",
         {{1, base + gbk + ".bin"}, {2, base + to_utf8("GBK", gbk) + ".bin"}}},
        {"UTF-8: its GBK form", base + utf8 + ".bin", {{4, base + gbk + ".bin"}}},
        {"Big5: its UTF-8 form", base + big5 + ".bin", {{3, base + to_utf8("BIG5", big5) + ".bin"}}},
    };
    for (const Case& c : cases) {
        int32_t last = 0;
        Forms got = forms(c.url, &last);
        // A later conversion may still apply to the text (a GBK text can read as Big5): the forms
        // listed come first, in this order, and every one is new.
        ASSERT_GE(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(got[i], c.expected[i]) << c.what << " form " << i;
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_GT(got[i].first, got[i - 1].first) << c.what;
        EXPECT_EQ(last, -1) << c.what;
    }
    uint32_t attempt = 0;
    char form[512];
    EXPECT_EQ(p2sp_task_next_url_form(&attempt, "not a url", form), DT_ERR_URL_NOAUTH_DECODE);
}
