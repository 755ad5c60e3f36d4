/*
 * Puts a tree of test files on disk and loads a seed's bytes into a Torrent in two passes. The
 * title pass yields the title and text encoding, and both are set on the new torrent before the
 * full pass reads the same bytes.
 */
#include "tests/engine/bt/support/bt_seed.h"

#include "tests/engine/bt/support/seed_tools.h"

#include <sys/stat.h>

bool put_tree(const std::string& root, const std::string& folder, const std::vector<TreeFile>& files)
{
    mkdir(root.c_str(), 0755);
    uint32_t seed = 1;
    for (const TreeFile& f : files)
        if (!put_file(root, folder + "/" + f.path, f.size, seed++))
            return false;
    return true;
}

int32_t load_seed_bytes(TorrentParser* parser, const std::string& seed, Set* selected, Torrent** out)
{
    *out = nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(seed.data());
    uint32_t encoding = 0;
    uint32_t keys = 0;
    char title[TORRENT_TITLE_SIZE] = {};
    uint32_t title_length = sizeof title;
    int32_t rc = torrent_read_title_memory(parser, bytes, seed.size(), 1, &encoding, &keys, title, &title_length);
    if (rc != 0)
        return rc;
    rc = torrent_create(parser, out, 1, selected);
    if (rc != 0)
        return rc;
    torrent_set_title(*out, title, title_length);
    torrent_set_text_encoding(*out, encoding);
    // When this pass fails, *out stays set, so the caller still has a torrent to destroy.
    return torrent_load_seed_memory(*out, bytes, seed.size());
}

std::string sub_file_path(Torrent* torrent, uint32_t index)
{
    TorrentFileInfo* info = nullptr;
    if (torrent_get_file_info(torrent, index, &info) != 0)
        return "";
    // Nothing is put between path and name, so the path has to bring its own trailing separator.
    std::string path(info->path, info->path_length);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path + std::string(info->name, info->name_length);
}
