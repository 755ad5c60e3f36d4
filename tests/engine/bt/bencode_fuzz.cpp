// Feeds arbitrary bytes to the bencode reader and to both passes of the torrent parser. The
// first byte picks a small read window and an encoding mode; the rest is the seed. A value must
// parse the same through the small window and the default one, write back to bencode that
// parses to the same text again, and every node must be back in its slab afterwards.
#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "engine/bt/torrent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TorrentParser* parser()
{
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

size_t free_count(const Slab* slab)
{
    size_t n = 0;
    for (void* p = slab->free_head; p != nullptr; ++n)
        std::memcpy(&p, p, sizeof p);
    return n;
}

void check_slabs(TorrentParser* p)
{
    for (Slab* slab : p->node_slabs)
        if (free_count(slab) != 50)
            abort();
    if (free_count(p->torrent_slab) != 2 || free_count(p->file_slab) != 1)
        abort();
}

// Status and written-back text of the first value of text, read through a window.
int32_t parse(const std::string& text, uint32_t window, std::string* encoded)
{
    std::vector<uint8_t> buffer(window);
    TorrentReader* reader = nullptr;
    if (torrent_reader_create(parser(), buffer.data(), window, 0, &reader) != 0)
        abort();
    int32_t rc = torrent_reader_open_memory(reader, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    BencodeNode* node = nullptr;
    if (rc == 0)
        rc = torrent_parse_value(reader, &node);
    encoded->clear();
    if (rc == 0) {
        std::vector<char> out(text.size() + 16);
        size_t used = 0;
        if (torrent_node_encode(node, out.data(), out.size(), &used) != 0)
            abort();
        encoded->assign(out.data(), used);
    } else if (node != nullptr) {
        abort();
    }
    torrent_node_free(node);
    torrent_reader_destroy(reader);
    return rc;
}

// Title pass and full pass; status, then the info hash and the sub-files as text.
int32_t load(const std::string& seed, uint32_t mode, std::string* summary)
{
    TorrentParser* p = parser();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(seed.data());
    uint32_t encoding = 0;
    uint32_t lengths = 0;
    char title[TORRENT_TITLE_SIZE];
    uint32_t title_length = sizeof title;
    summary->clear();
    int32_t rc = torrent_read_title_memory(p, bytes, seed.size(), mode, &encoding, &lengths, title, &title_length);
    if (rc != 0)
        return rc;
    Torrent* torrent = nullptr;
    if (torrent_create(p, &torrent, mode, nullptr) != 0)
        abort();
    torrent_set_title(torrent, title, title_length);
    torrent_set_text_encoding(torrent, encoding);
    rc = torrent_load_seed_memory(torrent, bytes, seed.size());
    if (rc == 0) {
        summary->assign(reinterpret_cast<const char*>(torrent->info_hash), TORRENT_HASH_SIZE);
        for (uint32_t i = 0; i < torrent_get_file_count(torrent); ++i) {
            char full[TORRENT_TITLE_SIZE + TORRENT_FOLDER_SIZE + TORRENT_TITLE_SIZE];
            uint32_t length = sizeof full;
            uint64_t size = 0;
            if (torrent_get_file_full_path(torrent, i, full, &length, &size) != 0)
                abort();
            // Nothing unsafe gets through: no element of the path is empty, "." or "..".
            if (full[0] == '/' || std::strstr(full, "//") != nullptr || std::strstr(full, "/../") != nullptr ||
                std::strstr(full, "/./") != nullptr)
                abort();
            *summary += std::string(full, length) + "=" + std::to_string(size) + ";";
        }
        if (torrent_get_piece_count(torrent) * uint64_t{TORRENT_HASH_SIZE} != torrent->piece_hashes_length)
            abort();
    }
    torrent_destroy(torrent);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    TorrentParser* p = parser();
    uint32_t window = TORRENT_MIN_WINDOW + data[0] % 48;
    uint32_t mode = (data[0] >> 5) % (TORRENT_MAX_MODE + 1);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string small, large, again;
    int32_t rc_small = parse(text, window, &small);
    int32_t rc_large = parse(text, TORRENT_DEFAULT_WINDOW, &large);
    if (rc_small != rc_large || small != large)
        abort();
    if (rc_small == 0 && (parse(small, window, &again) != 0 || again != small))
        abort();

    std::string summary_small, summary_large;
    p->window_size = window;
    rc_small = load(text, mode, &summary_small);
    p->window_size = TORRENT_DEFAULT_WINDOW;
    rc_large = load(text, mode, &summary_large);
    if (rc_small != rc_large || summary_small != summary_large)
        abort();
    check_slabs(p);
    return 0;
}
