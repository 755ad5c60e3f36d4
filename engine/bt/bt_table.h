// The sub-file table of a torrent: how its bytes, the engine's range units and its pieces relate.
//
// A torrent is one byte stream (its sub-files one after the other) cut into pieces of the piece
// length, each with a 20-byte SHA-1 hash. The engine keeps and requests data in range units
// (range.h), and stores each sub-file in a file of its own. In the torrent's range space every
// sub-file, selected or not, occupies a run of whole units of its own, in sub-file order: its first
// unit is the sum of the unit counts before it, its unit count is its size over the unit size,
// rounded up (0 for an empty sub-file). The last unit of a sub-file is padded; the padding is its
// tail (unit size - size mod unit size, or 0 when the size is a multiple).
//
// A torrent range is a Range in that space; a sub-file range counts from the sub-file's first
// unit; a byte span is an offset and a length in the torrent's byte stream. Engine thread only;
// the conversions allocate nothing except bt_span_split's parts.
#pragma once

#include "base/containers/list.h"
#include "engine/bt/bt_data_status.h"
#include "engine/range.h"

#include <cstdint>

struct Torrent;

struct BtSubFileRow {
    uint32_t index;       // sub-file index
    uint32_t spare;
    uint64_t offset;      // first byte in the torrent's byte stream
    uint64_t size;
    uint32_t first_unit;  // first torrent unit
    uint32_t tail;        // padding of its last unit
    uint32_t unit_count;
    uint32_t selected;    // 1 when the index is among the selected ones
};

struct BtSubFileTable {
    BtSubFileRow* rows;          // one per sub-file, from the page pool
    uint32_t count;
    uint32_t piece_length;
    uint32_t last_piece_length;  // total size mod piece length, or the piece length when 0
    uint32_t piece_count;
    uint64_t total_size;
};

// A byte span of the torrent's byte stream.
struct BtSpan {
    uint64_t offset;
    uint64_t length;
};

// One sub-file's share of a byte span (bt_span_split), as the piece checker reads it.
struct BtPart {
    uint32_t index;          // sub-file index
    uint32_t read_left;      // bytes still to read
    uint32_t next_unit;      // next unit within the sub-file
    uint32_t units_left;
    uint64_t next_offset;    // next byte within the sub-file
    uint64_t hash_left;      // bytes still to hash
    uint32_t not_selected;   // 1 when the sub-file is not selected
};

// ---- The table ----------------------------------------------------------------------------------
// Fills the table from the torrent: every sub-file's offset and size (a sub-file outside the
// torrent's selected set is accepted), the selected flags from the indices
// (BT_ERR_INVALID_FILE_INDEX for an index past the count), piece length, last piece length and
// count. BT_ERR_NO_SUB_FILES without sub-files; BT_ERR_INVALID_SUB_FILE for a piece length or unit
// size of 0; BT_ERR_INVALID_SEED when the units of the torrent would pass 2^32 - 1 or the piece
// hashes are not 20 bytes per piece. On failure nothing stays allocated.
[[nodiscard]] int32_t bt_table_build(BtSubFileTable* table, Torrent* torrent, const uint32_t* selected, uint32_t count);
// Frees the rows; the table ends empty.
void bt_table_release(BtSubFileTable* table);
// The units of the whole torrent.
uint32_t bt_table_unit_count(const BtSubFileTable* table);

// ---- Conversions --------------------------------------------------------------------------------
// BT_ERR_INVALID_SUB_FILE for an index past the table or a unit outside it, unless stated.
// Sub-file range = torrent range - first unit; BT_ERR_INVALID_SUB_FILE when it starts before the
// sub-file.
[[nodiscard]] int32_t bt_range_to_sub_file(const BtSubFileTable* table, uint32_t index, const Range* in, Range* out);
// Torrent range = sub-file range + first unit.
[[nodiscard]] int32_t bt_range_from_sub_file(const BtSubFileTable* table, uint32_t index, const Range* in, Range* out);
// The sub-file and sub-file range of a torrent range that starts and ends within one sub-file.
[[nodiscard]] int32_t bt_range_to_one_sub_file(const BtSubFileTable* table, const Range* in, uint32_t* index, Range* out);
// The sub-file's torrent range.
[[nodiscard]] int32_t bt_sub_file_range(const BtSubFileTable* table, uint32_t index, Range* out);
// The sub-file's size (BT_ERR_INVALID_FILE_INDEX for a bad index).
[[nodiscard]] int32_t bt_sub_file_size(const BtSubFileTable* table, uint32_t index, uint64_t* out);
// First and last piece that touch the sub-file; BT_ERR_NO_PIECE for an empty sub-file.
[[nodiscard]] int32_t bt_sub_file_pieces(const BtSubFileTable* table, uint32_t index, uint32_t* first, uint32_t* last);
// First and last piece lying wholly inside the sub-file; BT_ERR_NO_PIECE when there is none.
[[nodiscard]] int32_t bt_sub_file_inner_pieces(const BtSubFileTable* table, uint32_t index, uint32_t* first,
                                               uint32_t* last);
// Units to bytes: the bytes a torrent range holds (padding left out).
[[nodiscard]] int32_t bt_range_to_file_span(const BtSubFileTable* table, const Range* in, BtSpan* out);
// Bytes to units: the units wholly inside the span (a span reaching a sub-file's last byte takes
// its partial last unit). BT_ERR_EMPTY_RANGE when no whole unit is inside, BT_ERR_BEYOND_END past
// the end.
[[nodiscard]] int32_t bt_file_span_to_range(const BtSubFileTable* table, const BtSpan* in, Range* out);
// The units the span touches; BT_ERR_EMPTY_RANGE for an empty span, BT_ERR_BEYOND_END past the
// torrent's end.
[[nodiscard]] int32_t bt_span_to_units(const BtSubFileTable* table, const BtSpan* in, Range* out);
// The piece's byte span and the units it touches (BT_ERR_INVALID_SUB_FILE for a piece past the
// count).
[[nodiscard]] int32_t bt_piece_span(const BtSubFileTable* table, uint32_t piece, BtSpan* out);
[[nodiscard]] int32_t bt_piece_to_range(const BtSubFileTable* table, uint32_t piece, Range* out);
// The pieces whose bytes a torrent range touches (BT_ERR_EMPTY_RANGE when it holds no byte).
[[nodiscard]] int32_t bt_range_pieces(const BtSubFileTable* table, const Range* in, uint32_t* first, uint32_t* last);
// Calls visit(context, sub-file index, torrent range) for every sub-file the torrent range covers,
// cut at sub-file ends, in order; a non-zero answer stops the walk and is returned.
[[nodiscard]] int32_t bt_range_split(const BtSubFileTable* table, const Range* in,
                                     int32_t (*visit)(void* context, uint32_t index, const Range* part),
                                     void* context);
// Fills out (empty on entry) with one BtPart (from the page pool) per non-empty sub-file the span
// covers, in order; BT_ERR_BEYOND_END when the span passes the total size. On failure out ends
// empty.
[[nodiscard]] int32_t bt_span_split(const BtSubFileTable* table, const BtSpan* in, List* out);
// Frees every part of the list and empties it.
void bt_parts_free(List* parts);
