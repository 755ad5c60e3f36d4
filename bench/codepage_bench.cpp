// Throughput of the code-page converters and the encoding guess on a text of common hanzi
// with ASCII between them (a typical file name or torrent field).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text/codepage.h"
#include "base/text/codepage_tables.h"

namespace {

// 4000 common hanzi (GBK rows B0-F7, the five unassigned codes left out) with a space after
// every tenth.
std::string gbk_text() {
    std::string text;
    int n = 0;
    for (int lead = 0xB0; lead <= 0xF7 && n < 4000; ++lead) {
        for (int trail = 0xA1; trail <= 0xFE && n < 4000; ++trail, ++n) {
            if (gbk_unicode_table[gbk_code_to_index(static_cast<uint16_t>(lead << 8 | trail))] == 0xFFFF) continue;
            text += static_cast<char>(lead);
            text += static_cast<char>(trail);
            if (n % 10 == 9) text += ' ';
        }
    }
    return text;
}

std::string utf8_text() {
    std::string gbk = gbk_text();
    size_t len = 0;
    (void)gbk_to_utf8(gbk.c_str(), gbk.size(), nullptr, &len);  // asks the length only
    std::string out(len + 1, '\0');
    len = out.size();
    if (gbk_to_utf8(gbk.c_str(), gbk.size(), out.data(), &len) != 0)
        std::abort();
    out.resize(len);
    return out;
}

void BM_GbkToUtf8(benchmark::State& state) {
    std::string in = gbk_text();
    std::vector<char> out(in.size() * 2 + 1);
    for (auto _ : state) {
        size_t len = out.size();
        benchmark::DoNotOptimize(gbk_to_utf8(in.c_str(), in.size(), out.data(), &len));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_GbkToUtf8);

void BM_Utf8ToGbk(benchmark::State& state) {
    std::string in = utf8_text();
    std::vector<char> out(in.size() + 1);
    for (auto _ : state) {
        size_t len = out.size();
        benchmark::DoNotOptimize(utf8_to_gbk(in.c_str(), in.size(), out.data(), &len));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Utf8ToGbk);

void BM_CharsetDetectUtf8(benchmark::State& state) {
    std::string in = utf8_text();
    for (auto _ : state) benchmark::DoNotOptimize(charset_detect(in.c_str(), in.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CharsetDetectUtf8);

}  // namespace
