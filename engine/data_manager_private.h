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

// Right after a store, with checking switched off: a block now whole in memory counts as passed.
void dm_hash_on_arrival(DataManager* dm, const Range* range);
// Before the records go to the file manager: each record's write gets the pieces it adds to the
// running hashes of its blocks (a block's units in order, starting with its first unit; a block
// that comes out of order is read back once wholly written instead).
void dm_plan_write_hashes(DataManager* dm, List* records);
// After the batch's writes (written: all went well): a running hash whose writes are all done
// and that has reached the end of its block gives the block's verdict; one whose pieces may be
// missing (a failed, cancelled or retried write) is dropped and its block read back.
void dm_settle_write_hashes(DataManager* dm, List* batch, bool written);
// Drops every running hash (data were dropped, or the blocks changed): those blocks are read back
// once written. A hash a write in flight still adds to is freed when that write is done.
void dm_forget_arrivals(DataManager* dm);
// Frees every running hash at once (release: no write is in flight any more).
void dm_free_arrivals(DataManager* dm);
// The read record of block checks back to its pools (when no read of it is in flight).
void dm_free_check_read(DataManager* dm);

// Before the range leaves the buffered records: every block reached by the units that go with it
// (data_receiver_drop_span; beyond the range only where the range lies inside a record) loses its
// passed check, since those units are fetched again and must be checked again when they come.
void dm_uncheck_dropped(DataManager* dm, const Range* range);

// A range leaves the written (and synced) ranges: its data on the disk are no longer trusted. The
// first list that refused a node is reported.
[[nodiscard]] int32_t dm_unwrite(DataManager* dm, const Range* range);

// The data file's path (folder + name) into out; false when it does not fit.
bool dm_data_path(const DataManager* dm, char* out, size_t out_len);
// A range list of the data manager or its receiver could not be kept (a node was refused): the
// lists may no longer say truly what is received or written, so the download stops with
// DATA_MANAGER_RANGES_NO_MEMORY and the state file is not written again (the last one holds what
// was on the disk when it was written). Nothing happens for rc 0.
void dm_ranges_failed(DataManager* dm, int32_t rc, const char* what);
// Queues the block for its check; a queue that cannot take it stops the download as above.
void dm_queue_check(DataManager* dm, uint32_t index);
// The closed event, once the file closed and no state-file rewrite is in flight.
void dm_finish_close(DataManager* dm);
// Lets go of a rewrite in flight: its completion no longer touches the data manager.
void dm_state_detach(DataManager* dm);
