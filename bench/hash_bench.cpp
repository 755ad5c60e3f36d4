// Throughput of the download hashes over a 64 MiB buffer, fed in 1 MiB pieces as the piece and
// part checkers feed them. Reports bytes per second (MB/s in the output).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/hash/md4.h"
#include "base/hash/md5.h"
#include "base/hash/sha1.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 1u << 20;

const std::vector<uint8_t>& bench_data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kTotal);
        uint32_t x = 0x12345678;
        for (auto& b : d) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return d;
    }();
    return data;
}

template <class Context, size_t DigestBytes, void (*Init)(Context*), void (*Update)(Context*, const void*, size_t),
          void (*Final)(Context*, uint8_t*)>
void hash_throughput(benchmark::State& state)
{
    const auto& data = bench_data();
    for (auto _ : state) {
        Context ctx;
        Init(&ctx);
        for (size_t off = 0; off < kTotal; off += kPiece) Update(&ctx, data.data() + off, kPiece);
        uint8_t digest[DigestBytes];
        Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

}  // namespace

BENCHMARK(hash_throughput<Sha1Context, SHA1_DIGEST_BYTES, sha1_init, sha1_update, sha1_final>)
    ->Name("sha1_64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hash_throughput<Md5Context, MD5_DIGEST_BYTES, md5_init, md5_update, md5_final>)
    ->Name("md5_64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hash_throughput<Md4Context, MD4_DIGEST_BYTES, md4_init, md4_update, md4_final>)
    ->Name("md4_64MiB")
    ->Unit(benchmark::kMillisecond);
