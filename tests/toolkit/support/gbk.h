// Test support: GBK byte strings from the UTF-8 literals tests are written in, made by glibc's
// iconv(3) (tests/base/text/support/iconv_oracle.h), never by the product's own code pages, so
// that a test compares the product's bytes with an oracle nobody here wrote.
#pragma once

#include "tests/base/text/support/iconv_oracle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The GBK form of a UTF-8 text; a text iconv cannot convert whole fails the running test and
// gives an empty string.
inline std::string gbk(const std::string& utf8)
{
    std::optional<std::string> out = iconv_convert("GBK", "UTF-8", utf8);
    EXPECT_TRUE(out.has_value()) << "iconv makes no GBK of \"" << utf8 << "\"";
    return out.value_or("");
}
