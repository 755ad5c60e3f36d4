// Test support for the BT data side: seeds made by mktorrent or transmission-create over a tree
// of files below a Linux folder, loaded into a Torrent as the engine loads them (title pass, then
// full pass, from the seed's bytes), and the sub-files' Linux paths.
#pragma once

#include "base/containers/set.h"
#include "engine/bt/torrent.h"

#include <cstdint>
#include <string>
#include <vector>

// One file of a test tree: its path below the tree's folder and its size.
struct TreeFile {
    std::string path;
    size_t size;
};

// Writes the files (filler content, seeded by their place in the list) below root/folder.
bool put_tree(const std::string& root, const std::string& folder, const std::vector<TreeFile>& files);
// Loads seed bytes with the given selected set (null: all) in mode 1; 0 or the first error. The
// caller destroys *out.
int32_t load_seed_bytes(TorrentParser* parser, const std::string& seed, Set* selected, Torrent** out);
// The sub-file's path and name joined as a relative Linux path ("pack/s/b.bin").
std::string sub_file_path(Torrent* torrent, uint32_t index);
