// Texts for the benchmarks that draw: UTF-8 source text in the GBK the toolkit draws.
#pragma once

#include "base/text/codepage.h"

#include <string>

// The text in GBK; empty when it does not convert.
inline std::string bench_gbk(const std::string& utf8)
{
    std::string out(utf8.size() * 2 + 1, '\0');
    size_t n = out.size();
    if (utf8_to_gbk(utf8.data(), utf8.size(), out.data(), &n) != 0)
        n = 0;
    out.resize(n);
    return out;
}
