// The state file beside a data file: its byte layout and its checked reader.
//
// All integers little-endian, no padding. N, U, R: name, origin URL and referer lengths; c the
// cid-present flag; r the range count; b the bitmap byte count; P = 29 + N + U + R;
// Q = P + 12 + 20c. Version 6:
//
//   0      u32 version = 6
//   4      u32 unit size in bytes (the range unit)
//   8      u64 file size (0 while unknown)
//   16     u8  1 when the name ends in ".kx"
//   17     u32 N, then N name bytes (no terminator)
//   21+N   u32 U, then U origin URL bytes
//   25+N+U u32 R, then R referer bytes
//   P      u32 check-block size in bytes
//   P+4    u32 cid length = 20
//   P+8    u32 cid present (1 or 0), then 20 cid bytes when present
//   Q      u32 r, then r x {u32 first unit, u32 unit count} in stored units, ascending
//   then   u32 bitmap present (1 or 0); when present u32 b = (block count + 7) / 8 and b bytes,
//          block i = bit i mod 8 (least significant first) of byte i / 8
//   then   only when the origin gave a validator: u32 STATE_FILE_VALIDATOR_TAG ("KVAL"), u32 V,
//          then V bytes: the origin's entity tag (with its quotes) or its Last-Modified date
//   last   u32 CRC-32/ISO-HDLC (base/hash/crc32) of every byte before it; nothing follows it
//
// The check is what lets a resume trust believable numbers: a unit size, a range's first unit or
// count, or a size that a flipped bit turned into another plausible value passes every other
// check, and would have units never fetched taken as kept. A version 6 file is read only when its
// check holds and it ends right after it.
//
// Version 5 is version 6 without the check; versions 3 and 4 also have no unit-size field and
// mean 65536-byte units; version 3 ends after the ranges. These older files are read with the
// field checks alone (and written as version 6 at their first rewrite); bytes after their last
// field are not read: a reader of the layout without the validator stops before it, and a file
// without one (written before it existed) reads as one whose origin gave none.
//
// The reader trusts nothing: every length and count is checked against the bytes left before it
// is used, and against the download's geometry: names at most 251 bytes (what the writer
// writes) and free of path separators, URLs at most 511, the cid length 20, flags 0 or 1, ranges
// non-empty, ascending and disjoint, starting inside a known file size and ending at most one
// stored unit past it, a bitmap of at most the bytes its block size gives for the size. A file
// that fails any check is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t STATE_FILE_VERSION = 6;
constexpr uint32_t STATE_FILE_CHECK_BYTES = 4;  // the CRC-32 at the end of a version 6 file
constexpr uint32_t STATE_FILE_OLD_UNIT = 65536;  // units of versions 3 and 4
constexpr uint32_t STATE_FILE_NAME_MAX = 251;
constexpr uint32_t STATE_FILE_URL_MAX = 511;
constexpr uint32_t STATE_FILE_CID_LENGTH = 20;
constexpr size_t STATE_FILE_SIZE_MAX = 16u << 20;  // larger files are not read
constexpr uint32_t STATE_FILE_VALIDATOR_TAG = 0x4C41564B;  // "KVAL" as a little-endian u32
constexpr uint32_t STATE_FILE_VALIDATOR_MAX = 255;

// A decoded state file; the pointers point into the decoded bytes.
struct StateFileContents {
    uint32_t version;
    uint32_t unit;              // bytes per stored unit
    uint64_t file_size;
    uint32_t kx_ending;
    const uint8_t* name;
    uint32_t name_length;
    const uint8_t* origin;
    uint32_t origin_length;
    const uint8_t* referer;
    uint32_t referer_length;
    uint32_t block_size;        // as stored; checked only where a bitmap depends on it
    uint32_t cid_present;
    const uint8_t* cid;         // 20 bytes when present
    uint32_t range_count;
    const uint8_t* ranges;      // range_count x 8 bytes
    uint32_t bitmap_present;
    uint32_t bitmap_length;
    const uint8_t* bitmap;
    const uint8_t* validator;   // null when the file holds none
    uint32_t validator_length;
};

// Stored range i: {first, count} in stored units.
void state_file_range(const StateFileContents* c, uint32_t i, uint32_t* first, uint32_t* count);
// Decodes and checks n bytes; 0, or DATA_MANAGER_RESUME_FAILED for a file that fails a check.
[[nodiscard]] int32_t state_file_decode(const uint8_t* bytes, size_t n, StateFileContents* out);
// Reads a whole state file into a buffer from the engine-side pool (*bytes, *n; pool_free it).
// DATA_MANAGER_RESUME_FAILED for a missing, empty or over-large file, else the file layer's error.
[[nodiscard]] int32_t state_file_load(const char* path, uint8_t** bytes, size_t* n);
// Written bytes a state file records: the stored ranges x the stored unit, each cut at the end of
// the file, the sum at most the file size (not cut while the size is 0). 0 on any error.
uint64_t state_file_get_downloaded_size(const char* path);
