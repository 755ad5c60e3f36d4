// The data receiver: what a data manager holds of its download until it is written.
//
// Received buffers wait as RangeData records sorted by first unit; the received list covers
// everything received (buffered or written), the buffered list what is only in memory. The
// flush rules pick what goes to the file: whole check blocks at once (their writes hash them in
// order and in one piece), everything when memory runs short, the size is unknown or the file is
// complete. The check queue holds the blocks waiting to be checked
// from the file. Runs on the engine thread.
#pragma once

#include "base/containers/list.h"
#include "base/hash/sha1.h"
#include "base/loop/device_ops.h"
#include "engine/range.h"

#include <cstddef>
#include <cstdint>

// One received buffer (also the record of a read through the file manager).
struct RangeData {
    uint32_t first;        // first unit
    uint32_t count;        // unit count
    uint32_t length;       // bytes of data
    uint32_t buffer_size;  // bytes the data buffer pool gave (what the buffer is freed with)
    uint8_t* buffer;       // from the data buffer pool
    // Pieces of the buffer that its write adds to the running hashes of their blocks (set when
    // the record goes to the file manager; see data_manager.h).
    WriteHash hashes[WRITE_HASHES_MAX];
    uint32_t hash_count;
    uint32_t hash_lost;    // a write attempt failed or timed out: the hashes were not added once
};

struct DataReceiver {
    uint32_t reserved;        // 0
    RangeList received;       // every range received, buffered or written
    RangeList buffered;       // the ranges held only in memory
    List buffered_records;    // RangeData, sorted by first unit
    List write_list;          // RangeData handed, or about to be handed, to the file manager
    List check_queue;         // block indexes (as pointer-sized words), ascending, no duplicates
    Sha1Context block_hash;   // the running block check
    int32_t list_error;       // a stored range the buffered list refused (its error); 0 normally
};

// ---- Module (run by the data modules' init) --------------------------------------------------
// Reads data_receiver.max_flush_unit_num and data_receiver.min_alloc_range_data_buffer_num.
[[nodiscard]] int32_t data_receiver_read_settings();
// Makes the RangeData slab (a dry slab falls back to the page pool); INVALID_ARGUMENT for a
// negative count.
[[nodiscard]] int32_t data_receiver_pool_init();
int32_t data_receiver_pool_uninit();
// Buffered units at which a selective flush starts.
uint32_t data_receiver_max_flush_units();

// A cleared record; OUT_OF_MEMORY when none can be had.
[[nodiscard]] int32_t range_data_new(RangeData** out);
// Frees the record; with_buffer: its buffer goes back to the data buffer pool first.
void range_data_free(RangeData* record, bool with_buffer);

// ---- One receiver ------------------------------------------------------------------------------
void data_receiver_init(DataReceiver* dr);
// Frees every record (buffered, waiting to be written) with its buffer and empties the lists.
void data_receiver_release(DataReceiver* dr);

// Keeps a received buffer: a record is filled and inserted before the first buffered record that
// begins after it, and the range joins the received and buffered lists. OUT_OF_MEMORY when no
// record can be had or the received list refused the range (the buffer stays the caller's).
// When only the buffered list refuses it the record is kept, 0 is returned and list_error is set.
[[nodiscard]] int32_t data_receiver_store(DataReceiver* dr, const Range* range, uint8_t* buffer,
                                          uint32_t length, uint32_t buffer_size);
// The units of the range leave the buffered records: a record inside the range is removed with
// its buffer, one reaching past it keeps its units outside the range (they came whole and stay
// received; only for a range inside a record does the record's end go as well, see
// data_receiver_drop_span). The units that go leave the received and buffered lists.
// OUT_OF_MEMORY when a list could not follow.
[[nodiscard]] int32_t data_receiver_drop_range(DataReceiver* dr, const Range* range);
// The units of the record that dropping the range takes: those inside the range, and for a range
// that leaves units of the record on both sides, everything from the range's first unit on.
// {0, 0} when they do not overlap.
Range data_receiver_drop_span(const RangeData* record, const Range* range);
// Forgets the range in the received list, then every buffered record that is no longer wholly
// received (buffer and record freed, its range removed from the buffered and received lists, so
// that no unit stays received without its data). OUT_OF_MEMORY when a list could not follow.
[[nodiscard]] int32_t data_receiver_forget_range(DataReceiver* dr, const Range* range);
// Every buffered record moves to the end of the write list; the buffered list is emptied.
void data_receiver_move_all(DataReceiver* dr);
// Whether the received list holds the whole range.
bool data_receiver_holds(const DataReceiver* dr, const Range* range);
// out (cleared first) receives the buffered records overlapping the range, in order; OUT_OF_MEMORY
// when a list node cannot be had.
[[nodiscard]] int32_t data_receiver_collect(DataReceiver* dr, const Range* range, List* out);
// Hands the buffered bytes [start, end) of the file to take, in order and in pieces as the
// records hold them; false (after handing what was there) when a byte is missing.
bool data_receiver_bytes(DataReceiver* dr, uint64_t start, uint64_t end,
                         void (*take)(void* context, const uint8_t* bytes, size_t n), void* context);
// Moves every record of records into sorted, each at its place by first unit (records ends
// empty). OUT_OF_MEMORY when a node cannot be had (the record is then freed with its buffer).
[[nodiscard]] int32_t data_receiver_merge(List* sorted, List* records);
// Frees every record of the list (with or without its buffer) and empties the list.
void data_receiver_free_records(List* records, bool with_buffers);

// Chooses what a flush writes, leaving it on the write list (records already there and not yet
// taken by the file manager stay, merged by first unit). size is 0 while unknown.
//   force, or the received units reach the size, or the size is unknown: everything buffered;
//   else every record whose check block (first unit / units_per_block) is wholly received, and
//   when at least data_receiver_max_flush_units() units are buffered and that is under half of
//   them, everything.
// OUT_OF_MEMORY when a list could not follow or a record had to be dropped for want of a list
// node (its units then stay received without their data: the caller must stop the download).
[[nodiscard]] int32_t data_receiver_select_flush(DataReceiver* dr, uint64_t size, uint32_t units_per_block,
                                                 bool force);

// The check queue. Queuing a block already queued does nothing; OUT_OF_MEMORY when a list node
// cannot be had.
[[nodiscard]] int32_t data_receiver_queue_block(DataReceiver* dr, uint32_t index);
// The first queued block: true and *index, or false when the queue is empty.
bool data_receiver_next_block(DataReceiver* dr, uint32_t* index);
void data_receiver_unqueue_block(DataReceiver* dr, uint32_t index);
void data_receiver_clear_queue(DataReceiver* dr);
