/*
 * Builds a throwaway folder tree, points the simulated device at it and deletes it again. The
 * constructor makes the folders first and then installs them through device_tree_use, which works
 * from the top path alone. The helpers at the end act on Linux paths directly, without the
 * simulated device.
 */
#include "tests/base/file/support/device_tree.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim_device.h"

namespace {

int remove_any(const char* path, const struct stat*, int typeflag, struct FTW*)
{
    // FTW_DP marks a folder whose contents were already visited, so rmdir finds it empty; links
    // and files are unlinked.
    return typeflag == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

void device_tree_use(const std::string& top)
{
    sim_folders_reset();
    sim_device_root_set((top + "/root").c_str());
    sim_program_folder_set((top + "/program").c_str());
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", (top + "/card").c_str());
}

DeviceTree::DeviceTree()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/kv-device-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    top = pattern;
    root = top + "/root";
    program = top + "/program";
    card = top + "/card";
    for (const auto& dir : {root, program, card})
        mkdir(dir.c_str(), 0755);
    device_tree_use(top);
    sim_file_sync_set(false);
}

DeviceTree::~DeviceTree()
{
    sim_folders_reset();
    sim_file_sync_set(true);
    // FTW_DEPTH visits children before their folder, and FTW_PHYS keeps the walk from following
    // links out of the tree.
    nftw(top.c_str(), remove_any, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_linux_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_linux_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

bool linux_exists(const std::string& path)
{
    // lstat does not follow links, so a dangling link counts as existing.
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}
