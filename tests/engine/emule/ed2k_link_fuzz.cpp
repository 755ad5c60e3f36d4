// Feeds arbitrary text to the ed2k link parser. Whatever it accepts must keep its bounds: a plain
// file name of at most 247 bytes, a size of 1 to 64 x 2^32, whole part hashes, a web source of at
// most 511 bytes without control bytes; and the same link written with "%7C" in place of every
// '|' must parse to the same record. Nothing may stay allocated.
#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "engine/emule/ed2k_link.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void setup()
{
    static bool done = [] {
        if (pool_init() != 0 || list_pool_init() != 0 || set_pool_init() != 0 || map_pool_init() != 0)
            abort();
        return true;
    }();
    (void)done;
}

void check_bounds(const Ed2kLink& link)
{
    size_t name = strnlen(link.name, sizeof link.name);
    size_t web = strnlen(link.web_source, sizeof link.web_source);
    if (name == 0 || name > ED2K_NAME_MAX || vz_is_valid_file_name(link.name) != 1 ||
        std::strcmp(link.name, ".") == 0 || std::strcmp(link.name, "..") == 0)
        abort();
    if (link.size == 0 || link.size > ED2K_SIZE_MAX || web > ED2K_WEB_SOURCE_MAX)
        abort();
    for (size_t i = 0; i < web; ++i) {
        auto c = static_cast<unsigned char>(link.web_source[i]);
        if (c < 0x20 || c == 0x7F)
            abort();
    }
    if (link.part_hash_bytes % ED2K_HASH_BYTES != 0 || (link.part_hash_bytes == 0) != (link.part_hashes == nullptr))
        abort();
}

bool same(const Ed2kLink& a, const Ed2kLink& b)
{
    return std::strcmp(a.name, b.name) == 0 && a.size == b.size && std::memcmp(a.hash, b.hash, sizeof a.hash) == 0 &&
           std::memcmp(a.aich, b.aich, sizeof a.aich) == 0 && std::strcmp(a.web_source, b.web_source) == 0 &&
           a.part_hash_bytes == b.part_hash_bytes &&
           (a.part_hash_bytes == 0 || std::memcmp(a.part_hashes, b.part_hashes, a.part_hash_bytes) == 0) &&
           list_size(&a.sources) == list_size(&b.sources);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    std::string text(reinterpret_cast<const char*>(data), size);
    Ed2kLink link;
    int32_t rc = ed2k_link_parse(text.data(), text.size(), &link);
    if (rc != 0) {
        if (link.part_hashes != nullptr || list_size(&link.sources) != 0)
            abort();
        return 0;
    }
    check_bounds(link);
    // The escaped form, when the text itself holds no "%7C" that would then separate too.
    std::string lower = text.substr(0, strnlen(text.data(), text.size()));
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find("%7c") == std::string::npos) {
        std::string escaped;
        for (char c : text.substr(0, strnlen(text.data(), text.size())))
            escaped += c == '|' ? std::string("%7C") : std::string(1, c);
        Ed2kLink other;
        if (ed2k_link_parse(escaped.data(), escaped.size(), &other) != 0 || !same(link, other))
            abort();
        ed2k_link_release(&other);
    }
    ed2k_link_release(&link);
    if (link.part_hashes != nullptr || list_size(&link.sources) != 0)
        abort();
    return 0;
}
