// The cid and the gcid of a file by the coreutils pipelines of cid_oracle.sh (hex, in that
// order; empty strings when the script cannot run).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

std::pair<std::string, std::string> coreutils_ids(const std::string& path, uint32_t block);
