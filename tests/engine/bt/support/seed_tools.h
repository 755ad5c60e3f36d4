// Test support: seeds made by the Debian tools and what transmission-show says about them.
//
//     ASSERT_EQ(make_seed("mktorrent -l 15", data, seeds + "/a.torrent", "pack"), 0);
//     Shown shown = show(seeds + "/a.torrent");   // name, hash, sizes, "path (size)" per file
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What transmission-show prints about a seed.
struct Shown {
    std::string name;
    std::string hash;
    std::string piece_count;
    std::string piece_size;
    std::string total_size;
    std::vector<std::string> files;  // "path (size)", in seed order
};

Shown show(const std::string& seed_file);
// transmission-show's sizes: in kB, MB, ... (powers of 1000) for files and totals, in KiB, MiB,
// ... for pieces.
std::string disk_size(uint64_t bytes);
std::string memory_size(uint64_t bytes);
// Deterministic file contents.
std::string filler(size_t size, uint32_t seed);
// Creates the Linux file root/relative (and its folders) with size bytes of filler.
bool put_file(const std::string& root, const std::string& relative, size_t size, uint32_t seed);
// Runs a seed maker in the folder `data`: `tool` with its options, then "-o" seed_file and the
// source (relative to data). The exit status.
int make_seed(const std::string& tool, const std::string& data, const std::string& seed_file,
              const std::string& source);
