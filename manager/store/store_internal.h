// Helpers the store scheme's files share (store.cpp, store_replace.cpp); not for other modules.
#pragma once

#include "manager/store/store.h"

#include <cstddef>
#include <cstdint>

namespace store_detail {

// What a walk finds at one position.
enum class StepKind {
    record,   // a whole record (live or deleted) of `size` bytes
    end,      // the end of the file (or the filler byte of a store without records)
    torn,     // an append a crash interrupted: a cut-off record with live word 0
    damaged,  // anything else: lengths that disagree, or a live record running past the end
};

struct Step {
    StepKind kind;
    uint64_t size;  // record: its whole size
    uint16_t live;  // record: its live word
};

uint32_t now_ms();
uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
void put_u16(uint8_t* p, uint16_t v);

// Exactly n bytes at `at`: format->short_read when fewer come.
int32_t read_exact(const Store* s, VzFile f, uint64_t at, void* out, size_t n);
// Exactly n bytes at `at`: format->short_write when fewer go.
int32_t write_exact(const Store* s, VzFile f, uint64_t at, const void* data, size_t n);
// The step at pos of a file of file_size bytes; fixed receives the record's fixed part.
int32_t walk_step(const Store* s, VzFile f, uint64_t pos, uint64_t file_size, uint8_t* fixed, Step* out);
// The store's buffer holds at least n bytes.
int32_t reserve_buffer(Store* s, size_t n);
// Whether a record image's CRC holds.
bool crc_holds(const Store* s, const uint8_t* image, size_t size);

// The store's own file handle, opened on demand.
int32_t ensure_open(Store* s);
// Closes the store's handles (file and journal); the journal file stays for the next open.
void close_handles(Store* s);
// Deletes the journal (before the file is replaced: it belongs to the file it was written for).
int32_t discard_journal(Store* s);
// Cuts the file back to pos after an interrupted or failed append (never below the filler), and
// writes the new length as the head's end word.
int32_t cut_tail(Store* s, uint64_t pos);
// Writes the head's end word (the file's length now) through the store's handle.
int32_t stamp_end(Store* s, uint64_t end);

// The head of a store file: valid when 8 bytes read with version 1 and the header is complete.
// A read error is returned as such: it says nothing about the file.
int32_t head_valid(const Store* s, VzFile f, bool* valid);

// Whole-file work (store_replace.cpp). A file is built as ".tmp" through a TmpFile (sequential
// buffered writes), then flushed and moved over its target.
struct TmpFile {
    VzFile file;
    uint8_t* out;     // write buffer
    size_t fill;
    uint8_t* in;      // read buffer of copies
    uint64_t size;    // bytes put so far
    bool stamp_end;   // a new store file: its head's end word gets the file's length (copies keep theirs)
};
// Deletes a leftover ".tmp" and creates it afresh.
int32_t tmp_open(Store* s, TmpFile* t);
int32_t tmp_put(Store* s, TmpFile* t, const void* data, size_t n);
// Copies n bytes at `at` of another file; with watch_busy gives up with STORE_GAVE_UP as soon
// as the busy flag is found cleared.
int32_t tmp_copy(Store* s, TmpFile* t, VzFile from, uint64_t at, uint64_t n, bool watch_busy);
// Closes and deletes ".tmp" after a failure.
void tmp_abandon(Store* s, TmpFile* t);
// Writes out, flushes and closes ".tmp" (abandoning it on failure); a new store file gets its
// length in its head's end word first.
int32_t tmp_finish(Store* s, TmpFile* t);
// Moves the finished ".tmp" over target (the store itself when target is null: the store's
// handles are closed and its journal discarded first).
int32_t tmp_move(Store* s, TmpFile* t, const char* target);
// tmp_finish, then tmp_move.
int32_t tmp_swap(Store* s, TmpFile* t, const char* target);

// Makes a fresh store file (header and filler byte) in the store's place.
int32_t make_fresh(Store* s);
// Whether ".bak" exists with a valid head.
bool backup_usable(Store* s);
// Copies ".bak" over the store; with watch_busy as tmp_copy.
int32_t restore_from_backup(Store* s, bool watch_busy);
// After a head that failed its check: when a whole record lies in the file f (the store's,
// open, its size at most STORE_SIZE_MAX), keeps f as ".old" and puts in the store's place a
// fresh head followed by everything from the first whole record on (*rebuilt). The store's
// handles are closed; f stays open.
int32_t rebuild_head(Store* s, VzFile f, bool* rebuilt);
// Copies the store to ".old".
int32_t keep_as_old(Store* s);
// A damaged span of the store file: from the offset where a walk stopped to the next whole
// record (or the end of the file).
struct StoreCut {
    uint64_t from;
    uint64_t to;
};
// Damaged spans one salvage cuts out at most: a load finds them in one walk ahead and rewrites
// the file once for all of them (a rewrite per span made a load quadratic in the damage).
constexpr size_t STORE_CUT_BATCH = 64;
// After a damaged walk: keeps the whole file as ".old" (when keep_old) and replaces the store by
// its bytes without the count spans (ascending, disjoint).
int32_t salvage(Store* s, const StoreCut* cuts, size_t count, bool keep_old);
// The first offset from `from` on where a whole record starts: its live word 0 or 1, its size
// agreeing with its fixed part and within the file, its CRC holding. file_size when there is
// none, or when the scan's resume_budget ran out before one was found.
int32_t find_resume(Store* s, uint64_t from, uint64_t file_size, uint64_t* at);
// How many zero bytes in a row rule out that a whole record begins at the first of them (a
// search skips runs of zeros, such as the holes of a sparse file, in one step); 0 when zeros can
// make a record of the format. Uses the store's record buffer.
int32_t zero_span_of(Store* s, size_t* span);
// What the searches after damage of one scan may check: STORE_RESUME_PER_BYTE record bytes per
// byte of the file, plus STORE_RESUME_BASE. A candidate's whole record is read and its CRC taken,
// so a crafted file with a plausible fixed part at every offset made a load quadratic; damage a
// card or a crash leaves seldom has even one candidate that is not a real record.
constexpr uint64_t STORE_RESUME_PER_BYTE = 4;
constexpr uint64_t STORE_RESUME_BASE = 1048576;

}  // namespace store_detail
