/*
 * Converts UTF-8 to GBK through utf8_to_gbk, failing the running test when the conversion reports
 * an error.
 */
#include "tests/toolkit/support/gbk.h"

#include "base/text/codepage.h"

#include <gtest/gtest.h>

std::string gbk(const std::string& utf8)
{
    std::string out(utf8.size() * 2 + 1, '\0');
    size_t n = out.size();
    EXPECT_EQ(utf8_to_gbk(utf8.data(), utf8.size(), out.data(), &n), 0) << utf8;
    out.resize(n);
    return out;
}
