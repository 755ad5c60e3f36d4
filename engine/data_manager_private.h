// What the data manager core's files share among themselves (not for other modules).
#pragma once

#include "engine/data_manager.h"

#include <cstddef>
#include <cstdint>

// Bytes of a block-check read (at least one range unit).
uint32_t dm_check_read_size();

// Bits of the checked-block bitmap.
void dm_set_bit(DataManager* dm, uint32_t index);
void dm_clear_bit(DataManager* dm, uint32_t index);
void dm_clear_bitmap(DataManager* dm);
// The block's length in bytes (the last one is shorter).
uint32_t dm_block_length(const DataManager* dm, uint32_t index);

// Hashes the block holding `unit` from the buffers when it is whole in memory (right after a
// store).
void dm_check_block_in_memory(DataManager* dm, uint32_t unit);
// The read record of block checks back to its pools (when no read of it is in flight).
void dm_free_check_read(DataManager* dm);

// The data file's path (folder + name) into out; false when it does not fit.
bool dm_data_path(const DataManager* dm, char* out, size_t out_len);
// The closed event, once the file closed and no state-file rewrite is in flight.
void dm_finish_close(DataManager* dm);
// Lets go of a rewrite in flight: its completion no longer touches the data manager.
void dm_state_detach(DataManager* dm);
