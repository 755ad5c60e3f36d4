// Test support for BT tasks driven through the engine's calls: a task over every sub-file of a
// seed, its snapshot rows, and the check of its sub-files' state files after a kill.
#pragma once

#include "engine/engine_api.h"
#include "tests/engine/bt/support/bt_seed.h"

#include <cstdint>
#include <string>
#include <vector>

// Creates a task on the seed (a phone path) over sub-files 0 .. count - 1, saving into folder,
// with names read in the encoding mode (1 GBK, 2 UTF-8 as the program reads them), and starts it
// (gtest expectations); its id.
uint32_t bt_create_and_start(const std::string& seed, const std::string& folder, uint32_t count, uint32_t mode = 1);
// The sub-file's snapshot row, read again while the engine holds the board.
BtSubFileInfo bt_read_row(uint32_t id, uint32_t index);
// After a kill: every state file of a sub-file below out (a Linux folder with its separator)
// reads back and each range it records holds the bytes of the source below src (gtest
// assertions). *resumable (may be null) grows by the sub-files found half done.
void check_recorded_sub_files(const std::string& out, const std::string& src, const std::vector<TreeFile>& files,
                              int* resumable = nullptr);
