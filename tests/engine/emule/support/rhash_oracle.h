// rhash(1) as the oracle of ed2k links and MD4 part hashes, and files to feed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a command prints on its standard output.
std::string oracle_run(const std::string& command);
// The ed2k link rhash makes for the file: "lower" (--ed2k-link --aich, lower-case hex and
// base32) or upper case (printf %L).
std::string rhash_link(const std::string& path, bool upper);
// The file's ed2k hash and AICH root hash as lower-case hex.
std::string rhash_ed2k(const std::string& path);
std::string rhash_aich_hex(const std::string& path);
// The MD4 of each 9728000-byte part of the file (the last part shorter), as lower-case hex, as
// rhash --md4 gives them for the parts that split(1) cuts; a file of a whole number of parts
// gets the MD4 of no bytes as its last hash (the ed2k hash set's rule).
std::vector<std::string> rhash_part_hashes(const std::string& path);
// "p=" piece of those hashes joined by ':'.
std::string part_hash_piece(const std::vector<std::string>& hashes);
// rhash's link for the file (lower case, with the AICH hash) with more pieces ("p=...", "s=URL")
// before its closing "|/".
std::string rhash_link_with(const std::string& path, const std::vector<std::string>& pieces);
// The file's SHA-256 (sha256sum) as hex, or a text naming the file when it does not read.
std::string file_sha256(const std::string& path);
// Writes `size` bytes of a fixed pattern (seeded) to path.
void write_pattern_file(const std::string& path, uint64_t size, uint32_t seed);
