// Torrent parser throughput: the title pass and the full pass over a 10000-file seed held in
// memory, through read windows of 16 bytes, the default 1024 and 16 KiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "engine/bt/torrent.h"

namespace {

// A bencoded string is its length, a colon and its bytes: "disc3" becomes "5:disc3".
std::string text(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

// "files" of 10000 entries three folders deep, 1 MiB pieces of 20 hash bytes each.
std::string big_seed()
{
    std::string files = "l";
    uint64_t total = 0;
    for (int i = 0; i < 10000; ++i) {
        // Sizes run from 100000 to 469963 bytes and add up to 2849815000.
        uint64_t size = 100000 + static_cast<uint64_t>(i) * 37;
        total += size;
        files += "d6:lengthi" + std::to_string(size) + "e4:pathl" + text("season" + std::to_string(i % 7)) +
                 text("disc" + std::to_string(i % 13)) + text("episode_" + std::to_string(i) + ".mkv") + "ee";
    }
    files += "e";
    // Rounds up, so the partly filled last piece counts: the total gives 2718 pieces and 54360
    // hash bytes.
    uint64_t pieces = (total + 1048575) / 1048576;
    // Bencoded dictionaries need their keys in sorted order, so new keys must be put in their
    // sorted place.
    return "d8:announce" + text("http://tracker.invalid/announce") + "4:infod5:files" + files + "4:name" +
           text("collection") + "12:piece lengthi1048576e6:pieces" + text(std::string(pieces * 20, 'h')) + "ee";
}

TorrentParser* parser()
{
    // Built on first use and shared by the window sizes; BM_LoadSeed sets window_size before each
    // run.
    static TorrentParser* instance = [] {
        if (pool_init() != 0 || list_pool_init() != 0 || set_pool_init() != 0 || map_pool_init() != 0)
            abort();
        static TorrentParser p{};
        if (torrent_module_init(&p, &TORRENT_PARSER_ENGINE) != 0)
            abort();
        return &p;
    }();
    return instance;
}

void BM_LoadSeed(benchmark::State& state)
{
    static const std::string seed = big_seed();
    TorrentParser* p = parser();
    p->window_size = static_cast<uint32_t>(state.range(0));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(seed.data());
    for (auto _ : state) {
        uint32_t encoding = 0;
        uint32_t lengths = 0;
        char title[TORRENT_TITLE_SIZE];
        // Goes in as the buffer's size and comes out as the title's length, so it is reset in
        // every iteration.
        uint32_t title_length = sizeof title;
        if (torrent_read_title_memory(p, bytes, seed.size(), 0, &encoding, &lengths, title, &title_length) != 0)
            abort();
        Torrent* torrent = nullptr;
        if (torrent_create(p, &torrent, 0, nullptr) != 0)
            abort();
        torrent_set_title(torrent, title, title_length);
        // The count check keeps a parse that lost files from passing as a fast one.
        if (torrent_load_seed_memory(torrent, bytes, seed.size()) != 0 || torrent_get_file_count(torrent) != 10000)
            abort();
        torrent_destroy(torrent);
    }
    // Doubled because the title pass and the full pass are both given the whole seed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(seed.size()) * 2);
}
BENCHMARK(BM_LoadSeed)->Arg(16)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
