#include "tests/engine/support/cid_oracle.h"

#include <cstdio>
#include <cstdlib>

std::pair<std::string, std::string> coreutils_ids(const std::string& path, uint32_t block)
{
    const char* dir = std::getenv("KV_SOURCE_DIR");
    std::string command = "sh " + std::string(dir ? dir : ".") + "/tests/engine/support/cid_oracle.sh '" + path +
                          "' " + std::to_string(block);
    std::pair<std::string, std::string> ids;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return ids;
    char line[128];
    if (fgets(line, sizeof line, p) != nullptr)
        ids.first.assign(line, 40);
    if (fgets(line, sizeof line, p) != nullptr)
        ids.second.assign(line, 40);
    pclose(p);
    return ids;
}
