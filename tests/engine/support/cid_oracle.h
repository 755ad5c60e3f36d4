// The cid and the gcid of a file by the coreutils pipelines of cid_oracle.sh (hex, in that
// order; empty strings when the script cannot run).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

std::pair<std::string, std::string> coreutils_ids(const std::string& path, uint32_t block);
// The SHA-1s of the file's blocks of block bytes, in order, as one hex text (sha1sum); empty
// when the tools cannot run.
std::string coreutils_block_hashes(const std::string& path, uint32_t block);
