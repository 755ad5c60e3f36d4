/*
 * Gets reference hashes and links by running shell commands and reading what they print. Paths go
 * through one quoting helper before they join a command line, and the output comes back with its
 * line ends trimmed, so callers can compare it directly. Links with extra pieces are built from
 * the plain lower-case link. Test input comes from a seeded generator, which needs no outside
 * tool.
 */
#include "tests/engine/emule/support/rhash_oracle.h"

#include "tests/base/support/run_command.h"

#include <fstream>

std::string oracle_run(const std::string& command)
{
    std::string out = run_command(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

namespace {

std::string quoted(const std::string& path)
{
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : path)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string rhash_link(const std::string& path, bool upper)
{
    if (upper)
        return oracle_run("rhash -p '%L' " + quoted(path));
    return oracle_run("rhash --ed2k-link --aich " + quoted(path));
}

std::string rhash_ed2k(const std::string& path)
{
    return oracle_run("rhash -p '%x{ed2k}' " + quoted(path));
}

std::string rhash_aich_hex(const std::string& path)
{
    return oracle_run("rhash -p '%x{aich}' " + quoted(path));
}

std::vector<std::string> rhash_part_hashes(const std::string& path)
{
    std::string out = oracle_run("split -b 9728000 --filter=\"rhash -p '%x{md4}\\n' -\" " + quoted(path));
    std::vector<std::string> hashes;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        if (end > pos)
            hashes.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    auto size = static_cast<uint64_t>(f.tellg());
    // split makes no empty last piece, so the closing hash is added here; an empty file gets just
    // this one.
    if (size % 9728000 == 0)
        hashes.push_back(oracle_run("printf '' | rhash -p '%x{md4}' -"));
    return hashes;
}

std::string part_hash_piece(const std::vector<std::string>& hashes)
{
    std::string piece = "p=";
    for (size_t i = 0; i < hashes.size(); ++i)
        piece += (i != 0 ? ":" : "") + hashes[i];
    return piece;
}

std::string rhash_link_with(const std::string& path, const std::vector<std::string>& pieces)
{
    std::string link = rhash_link(path, false);
    std::string extra;
    for (const std::string& piece : pieces)
        extra += "|" + piece;
    // The last "|/" is the link's end; pieces carry their own leading bar, so "|/" still closes
    // the result.
    size_t end = link.rfind("|/");
    return end == std::string::npos ? link : link.insert(end, extra);
}

std::string file_sha256(const std::string& path)
{
    std::string out = oracle_run("sha256sum " + quoted(path) + " 2>/dev/null");
    return out.size() >= 64 ? out.substr(0, 64) : "unreadable " + path;
}

void write_pattern_file(const std::string& path, uint64_t size, uint32_t seed)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 16);
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t done = 0; done < size;) {
        for (char& c : block) {
            // Unsigned wrap-around is intended; the same seed gives the same bytes, and a shorter
            // file is a prefix of a longer one.
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        // The last block is cut: 70000 bytes are written as 65536 and 4464.
        uint64_t n = size - done < block.size() ? size - done : block.size();
        f.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}
