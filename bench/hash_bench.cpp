// Throughput of the download hashes over a 64 MiB buffer, fed in 1 MiB pieces as the piece and
// part checkers feed them. Reports bytes per second (MB/s in the output). The state file's CRC-32
// is measured over whole images of the sizes a state file has (a few ranges: 256 bytes; a
// download in many pieces: 4 KiB and 64 KiB), the cost bench/state_check_cost.py multiplies by the
// rewrites of a download.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/hash/crc32.h"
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

// One state image's check, as the state file's writer and reader compute it.
void crc32_image(benchmark::State& state)
{
    const auto& data = bench_data();
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        uint32_t check = crc32_of(data.data(), n);
        benchmark::DoNotOptimize(check);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(crc32_image)->Name("crc32_image")->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(hash_throughput<Sha1Context, SHA1_DIGEST_BYTES, sha1_init, sha1_update, sha1_final>)
    ->Name("sha1_64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hash_throughput<Md5Context, MD5_DIGEST_BYTES, md5_init, md5_update, md5_final>)
    ->Name("md5_64MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hash_throughput<Md4Context, MD4_DIGEST_BYTES, md4_init, md4_update, md4_final>)
    ->Name("md4_64MiB")
    ->Unit(benchmark::kMillisecond);
