/*
 * Builds bencode text from the inside out: bs and bi encode single values, bl and bd wrap values
 * that are already encoded, and the seed makers nest these calls. Nothing is sorted or checked, so
 * a test can also write malformed seeds. The piece hashes are filler and match no file data.
 */
#include "tests/engine/bt/support/seed_build.h"

#include "base/hash/sha1.h"

std::string bs(const std::string& bytes)
{
    // The length counts bytes, not characters, so a three-byte UTF-8 character adds 3.
    return std::to_string(bytes.size()) + ":" + bytes;
}

std::string bi(int64_t value)
{
    return "i" + std::to_string(value) + "e";
}

std::string bl(const std::vector<std::string>& elements)
{
    std::string out = "l";
    for (const std::string& e : elements)
        out += e;
    return out + "e";
}

std::string bd(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string out = "d";
    // Only the key is encoded here: the pair "length", bi(5) becomes 6:lengthi5e.
    for (const auto& [key, value] : pairs)
        out += bs(key) + value;
    return out + "e";
}

std::string file_entry(int64_t size, const std::vector<std::string>& path)
{
    std::vector<std::string> elements;
    for (const std::string& p : path)
        elements.push_back(bs(p));
    return bd({{"length", bi(size)}, {"path", bl(elements)}});
}

std::string piece_hashes_for(uint64_t total_size, uint32_t piece_length)
{
    // Rounds up so that a short last piece gets a hash: 16385 bytes in pieces of 16384 give 2
    // hashes, 40 bytes; a size of 0 gives none. piece_length must not be 0.
    uint64_t count = (total_size + piece_length - 1) / piece_length;
    return std::string(count * 20, '\x11');
}

std::string with_info(const std::string& info, const std::vector<std::pair<std::string, std::string>>& extra_top)
{
    auto top = extra_top;
    // An extra key that sorts after "info", such as "url-list", leaves the dictionary unsorted.
    top.emplace_back("info", info);
    return bd(top);
}

std::string multi_file_seed(const std::string& name, const std::vector<std::string>& entries, uint64_t total_size,
                            uint32_t piece_length, const std::vector<std::pair<std::string, std::string>>& extra_top)
{
    return with_info(bd({{"files", bl(entries)},
                         {"name", bs(name)},
                         {"piece length", bi(piece_length)},
                         {"pieces", bs(piece_hashes_for(total_size, piece_length))}}),
                     extra_top);
}

std::string single_file_seed(const std::string& name, uint64_t size, uint32_t piece_length,
                             const std::vector<std::pair<std::string, std::string>>& extra_top)
{
    return with_info(bd({{"length", bi(static_cast<int64_t>(size))},
                         {"name", bs(name)},
                         {"piece length", bi(piece_length)},
                         {"pieces", bs(piece_hashes_for(size, piece_length))}}),
                     extra_top);
}

std::string hex20(const uint8_t* bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 20; ++i) {
        // High half first, so 0xa5 becomes "a5".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha1_hex(const std::string& bytes)
{
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, bytes.data(), bytes.size());
    uint8_t digest[20];
    sha1_final(&ctx, digest);
    return hex20(digest);
}
