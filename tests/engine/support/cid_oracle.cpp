/*
 * Runs SHA-1 tools through the shell and cuts their output into hex text, giving tests values that
 * the engine did not compute itself.
 */
#include "tests/engine/support/cid_oracle.h"

#include "tests/base/support/run_command.h"

#include <cstdlib>

namespace {

std::string source_dir()
{
    const char* dir = std::getenv("KV_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

}  // namespace

std::pair<std::string, std::string> coreutils_ids(const std::string& path, uint32_t block)
{
    std::string out =
        run_command("sh " + source_dir() + "/tests/engine/support/cid_oracle.sh '" + path + "' " + std::to_string(block));
    std::pair<std::string, std::string> ids;
    // 40 hex digits, a separator, 40 more and a line end make 82; anything shorter leaves both ids
    // empty.
    if (out.size() >= 82) {
        ids.first = out.substr(0, 40);
        ids.second = out.substr(41, 40);
    }
    return ids;
}

std::string coreutils_block_hashes(const std::string& path, uint32_t block)
{
    // The six-letter suffixes of split sort in block order, so the glob hands sha1sum the blocks
    // first to last.
    std::string out = run_command("d=$(mktemp -d) && split -a 6 -b " + std::to_string(block) + " '" + path +
                                "' \"$d/b\" && sha1sum \"$d\"/b* | cut -c1-40 && rm -rf \"$d\"");
    std::string hashes;
    for (char c : out) {
        if (c != '\n')
            hashes.push_back(c);
    }
    return hashes;
}
