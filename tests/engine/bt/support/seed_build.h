// Test support: bencode texts written as nested calls, and seeds built from them.
//
//     std::string seed = bd({{"announce", bs("http://t/a")},
//                            {"info", bd({{"length", bi(5)}, {"name", bs("a.txt")},
//                                         {"piece length", bi(16384)}, {"pieces", bs(std::string(20, 'x'))}})}});
//
// Dictionaries keep their pairs in the order given (tests may write unsorted or repeated keys).
#pragma once

#include "engine/bt/torrent.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

std::string bs(const std::string& bytes);
std::string bi(int64_t value);
std::string bl(const std::vector<std::string>& elements);
std::string bd(const std::vector<std::pair<std::string, std::string>>& pairs);

// The top-level dictionary: the extra pairs, then "info" with the given text.
std::string with_info(const std::string& info, const std::vector<std::pair<std::string, std::string>>& extra_top = {});
// One file entry: {"length": size, "path": [elements...]}.
std::string file_entry(int64_t size, const std::vector<std::string>& path);
// A multi-file seed: its info dictionary holds "files", "name", "piece length" and enough
// "pieces" for the sizes; `extra_info` pairs come first.
std::string multi_file_seed(const std::string& name, const std::vector<std::string>& entries,
                            uint64_t total_size, uint32_t piece_length = 16384,
                            const std::vector<std::pair<std::string, std::string>>& extra_top = {});
// A single-file seed.
std::string single_file_seed(const std::string& name, uint64_t size, uint32_t piece_length = 16384,
                             const std::vector<std::pair<std::string, std::string>>& extra_top = {});
// Zero-filled piece hashes for total_size bytes in pieces of piece_length.
std::string piece_hashes_for(uint64_t total_size, uint32_t piece_length);

inline const uint8_t* seed_bytes(const std::string& seed)
{
    return reinterpret_cast<const uint8_t*>(seed.data());
}

// Hex text of 20 bytes (lower case).
std::string hex20(const uint8_t* bytes);
// SHA-1 of a text, as lower-case hex.
std::string sha1_hex(const std::string& bytes);
