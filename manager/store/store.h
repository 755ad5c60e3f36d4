// The store scheme of the manager: one file kept across restarts as a fixed header followed by
// records appended one after another. The task store and the tree store are two formats of it
// (StoreFormat), each with its own Store instance.
//
// File: a header of format->header_size bytes beginning {u16 0, u16 version 1, u32 end}, its other
// fields the format's own; then records from header_size on. The end word is the file's length
// when it was last written whole (after each append, cut and whole-file build): a file shorter
// than it was cut, whatever record boundary it ends on. 0 (files of earlier versions) says
// nothing. A newly made file has one filler
// byte after the header, which the first record overwrites. Every record begins
//     u16 live (1 live, 0 deleted) | u16 CRC-16/X.25 | u32 length word | u32 id | ...
// and the format tells the record's whole size from its first fixed_size bytes and which bytes
// its CRC covers. Companion files take the path with ".tmp", ".bak", ".old" and ".jnl" appended.
//
// Crash safety, the rules every operation keeps:
// - An append is two-phase: the record goes out with live word 0, then live word 1 is written;
//   a flush follows each write (when flushing is on). A crash leaves a record that is either
//   whole and live, or not live. A failed append cuts the file back to where the record began.
// - An in-place rewrite recomputes the record's CRC and writes the changed bytes with the CRC in
//   one positioned write. A write that spans more than one 512-byte sector goes first to the
//   journal (".jnl": the bytes, their offset and an MD5), so that a torn write is completed from
//   the journal when the store is next opened; a write that fails after its journal closes the
//   store, so that the next operation reopens it and completes the write. Readers check the
//   CRC: a live record that fails it is skipped and reported, never trusted, and never deleted.
// - A batch (store_batch_begin .. store_batch_commit) collects in-place writes to several records
//   and puts them all in the journal before any goes to the store: a crash leaves all of them
//   or none.
// - A walk checks each record's size against its fixed part and must end exactly at the end of
//   the file; a deleted record's size is trusted only when its CRC holds. A record cut short at
//   the end with live word 0 (or a deleted one failing its CRC there), with no whole record
//   after it, in a file no shorter than its end word, is an append a crash interrupted: the file
//   is cut back to it. A file shorter than its end word lost its tail: damage, counted as one
//   record lost, the file kept as ".old". Anything else that stops the walk is damage: the load keeps the
//   whole file as ".old", looks for the next record past the damage that is whole (its live
//   word 0 or 1, its size agreeing with its fixed part, its CRC holding), cuts the damaged
//   bytes out and goes on from there; damage with no such record after it ends the store.
// - Whole-file replacements (backup, restore, compaction, a rebuild from memory, a fresh file)
//   are written to ".tmp", flushed, moved over their target in one step and the folder flushed;
//   nothing is deleted first. A missing store with a ".bak" beside it is restored from it.
// - The append position survives closing and reopening; it is learnt again by a walk, never
//   assumed, after the file was replaced by a copy.
//
// One thread at a time uses a store. The busy flag is not a lock: a backup, restore or
// compaction sets it and gives up when another operation has cleared it (store_yield).
#pragma once

#include "base/file/file.h"
#include "base/file/path.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Common record head --------------------------------------------------------------------------
constexpr uint32_t STORE_LIVE_AT = 0;     // u16 live word
constexpr uint32_t STORE_CRC_AT = 2;      // u16 CRC-16/X.25
constexpr uint32_t STORE_LENGTH_AT = 4;   // u32 length word (what it counts is the format's)
constexpr uint32_t STORE_ID_AT = 8;       // u32 id of the task or node
constexpr uint32_t STORE_RECORD_HEAD = 12;

// ---- File head and the periodic work ---------------------------------------------------------------
constexpr uint32_t STORE_FILE_HEAD = 8;        // {u16 0, u16 version, u32 end}
constexpr uint32_t STORE_END_AT = 4;           // u32 the file's length when last written whole
constexpr uint16_t STORE_VERSION = 1;
constexpr uint32_t STORE_VERIFY_EVERY = 14;    // calls of store_verify per walk
constexpr uint32_t STORE_BACKUP_EVERY = 16;    // calls of store_backup per copy
constexpr uint32_t STORE_COMPACT_DELETED = 50; // deleted records a complete scan must meet
constexpr uint32_t STORE_CLOSE_IDLE_MS = 600000;
constexpr uint32_t STORE_COMPACT_IDLE_MS = 300000;
constexpr uint32_t STORE_SECTOR = 512;         // unit a disk writes whole
// The largest store file the manager writes: an append that would pass it is refused, and a
// larger file is not the manager's (it is set aside unread, so that a start stays quick).
constexpr uint64_t STORE_SIZE_MAX = 1024ull * 1048576;
// Not a status of the manager's list: what a backup, restore or compaction answers when another
// operation cleared the busy flag and it gave up. -1 stays "the store cannot be opened".
constexpr int32_t STORE_GAVE_UP = -2;

// What differs between the stores. One const instance per format, in the store's own file.
struct StoreFormat {
    const char* name;       // the store's name in reports ("task store")
    uint32_t header_size;   // offset of the first record
    uint32_t fixed_size;    // bytes at a record's start that tell its size (STORE_RECORD_HEAD or more)
    int32_t short_read;     // code of a short read of a fixed-size piece
    int32_t short_write;    // code of a short write
    int32_t mismatch;       // code of a record that is not where its owner says, or fails its check
    // 0: the record's whole size (head included) from its first fixed_size bytes; false when the
    // lengths in them disagree with each other or exceed what the format allows.
    bool (*record_size)(const uint8_t* fixed, uint64_t* size);
    // 1: the CRC-16/X.25 of a whole record image, over the bytes the format says it covers.
    uint16_t (*record_crc)(const uint8_t* record, size_t size);
    // Offset in the header of the u32 id counter (the last id handed out), which a rebuilt head
    // takes from the highest id its records hold.
    uint32_t counter_at;
};

// What a store has met that it could not trust; for reports and tests.
struct StoreReport {
    uint32_t skipped;        // live records skipped for a failed CRC
    uint32_t torn_tails;     // interrupted appends cut off the end
    uint32_t damaged;        // damaged spans met by walks (a load keeps the file as ".old")
    uint32_t journal_replays;// torn in-place writes completed from the journal
    uint64_t damage_at;      // offset of the last damage met
    uint32_t cut_out;        // damaged spans a load cut out of the file (each lost one record or more)
    uint64_t cut_bytes;      // the bytes they held
    uint32_t bad_heads;      // opens that met a head failing its check (the file kept as ".old")
    uint32_t heads_rebuilt;  //   of them, those whose records were kept under a rebuilt head
    uint32_t refused;        // opens that refused a file larger than STORE_SIZE_MAX
};

struct Store {
    const StoreFormat* format;
    char path[VZ_PATH_SIZE];     // the store file (phone path)
    VzFile file;                 // open handle, VZ_INVALID_FILE while closed
    VzFile journal;              // open journal handle, VZ_INVALID_FILE while closed
    uint64_t journal_offset;     // bytes of the store the journal's spans lie in; journal_length
    uint64_t journal_length;     //   0 when nothing may be replayed
    uint32_t last_use;           // tick of the last operation (ms)
    uint64_t append_pos;         // where the next record goes; 0 while unknown
    uint64_t scan_pos;           // next record of the running scan
    uint64_t scan_end;           // file size when the scan began
    uint64_t scan_written;       // the head's end word when the scan began (0: not known)
    uint32_t scan_deleted;       // deleted records the running scan met
    uint64_t resume_budget;      // record bytes the running scan's searches after damage may still
                                 //   check (STORE_RESUME_BUDGET)
    bool scan_kept_old;          // the running scan has kept the file as ".old" (its first damage)
    uint32_t scan_records;       // records the running or last scan met, live or deleted (a span
                                 //   cut out counted as one)
    StoreReport scan_base;       // the report when the running scan began
    uint32_t heads_unscanned;    // bad heads met since the last scan began (counted by the next)
    uint32_t scan_heads;         // bad heads the running or last scan counts as lost
    bool compaction_asked;       // a complete scan met STORE_COMPACT_DELETED deleted records
    bool tail_dirty;             // a failed append left bytes after append_pos that could not be cut
    int32_t open_error;          // what made the last store_open fail (the file layer's code), 0 else
    std::atomic<bool> busy;      // a backup, restore or compaction runs
    uint32_t verify_calls;
    uint32_t backup_calls;
    StoreReport report;
    uint8_t* buffer;             // image of the record last scanned or loaded
    size_t capacity;
    // The batch being collected: spans {u64 offset, u32 n, n bytes} one after another.
    bool batching;
    uint32_t batch_spans;
    uint8_t* batch;
    size_t batch_size;
    size_t batch_capacity;
};

// A record as the scan or a load gives it: valid until the next call on the store.
struct StoreRecord {
    const uint8_t* image;
    size_t size;
    uint64_t offset;
};

// A change to a record: n bytes at `at` (from the record's start).
struct StorePatch {
    uint32_t at;
    const void* bytes;
    uint32_t n;
};

// The records of a rebuild from memory, in the order they are to be written.
struct StoreSource {
    uint32_t count;
    // Record i as an image with its length word and id set (the scheme sets live and CRC); 1 when
    // given, 0 when record i cannot be had (it is left out and its offset is 0), or an error that
    // ends the rebuild. The image stays valid until the next call.
    int32_t (*record)(void* context, uint32_t i, uint8_t** image, size_t* size);
    void* context;
};

// Checks a live record met by the verify (its whole image, CRC checked): 0 when its owner knows
// the id at this offset and agrees with the record, else the code to answer.
using StoreVerifyCheck = int32_t (*)(void* context, uint32_t id, uint64_t offset, const uint8_t* image,
                                     size_t size);

// ---- Life cycle ------------------------------------------------------------------------------------
// Sets the store up closed, its append position unknown. INVALID_ARGUMENT for a path that leaves
// no room for the companion suffixes.
[[nodiscard]] int32_t store_init(Store* s, const StoreFormat* format, const char* path);
// Closes the store and frees its buffer.
void store_uninit(Store* s);
// Validates or makes the store and leaves it open (see the file comment). A head that fails its
// check (version 1, the file longer than its header) with whole records in the file keeps them:
// the file is kept as ".old" and the records from the first whole one on get a fresh head whose
// id counter passes their ids. A bad head with no whole record after it, or a file larger than
// STORE_SIZE_MAX (not read), is moved aside as ".old" and replaced by ".bak" or a fresh file.
// Either way the next scan counts the head as one record lost. A pending journal is replayed.
// -1 when the file cannot be opened or made (open_error then holds the cause).
[[nodiscard]] int32_t store_open(Store* s);
// With at_once closes at once (after store_yield); otherwise only when the store was last used
// more than STORE_CLOSE_IDLE_MS ago. Either way the last use becomes now.
[[nodiscard]] int32_t store_close(Store* s, bool at_once);
// Cancels a backup, restore or compaction in progress: clears the busy flag and sleeps 5 ms
// when it was set.
void store_yield(Store* s);
bool store_is_open(const Store* s);
// The companion path (the store's path with suffix appended); INVALID_ARGUMENT when too long.
[[nodiscard]] int32_t store_companion(const Store* s, const char* suffix, char out[VZ_PATH_SIZE]);

// ---- Header fields ---------------------------------------------------------------------------------
// n bytes at `at` of the header; format->short_read when fewer come. No yield.
[[nodiscard]] int32_t store_read_header(Store* s, uint32_t at, void* out, size_t n);
// Writes n bytes at `at` of the header, crash-safely.
[[nodiscard]] int32_t store_write_header(Store* s, uint32_t at, const void* data, size_t n);

// ---- Records ---------------------------------------------------------------------------------------
// Appends a record image (its length word and id set; the live word and CRC are the scheme's)
// at the append position, two-phase; *offset gets where it went.
[[nodiscard]] int32_t store_append(Store* s, uint8_t* image, size_t size, uint64_t* offset);
// The record check: offset at or past the header, the fixed part readable (else short_read),
// live, with this id (else mismatch).
[[nodiscard]] int32_t store_check_record(Store* s, uint64_t offset, uint32_t id);
// The whole record after the record check, its size and CRC checked (mismatch otherwise).
[[nodiscard]] int32_t store_load_record(Store* s, uint64_t offset, uint32_t id, StoreRecord* out);
// As store_load_record for a record that may be deleted (live word 0 or 1).
[[nodiscard]] int32_t store_load_stored_record(Store* s, uint64_t offset, uint32_t id, StoreRecord* out);
// Applies the patches to the checked record, recomputes its CRC and writes what changed. Patches
// start at the length word or later (live word and CRC are the scheme's) and keep the size.
[[nodiscard]] int32_t store_rewrite(Store* s, uint64_t offset, uint32_t id, const StorePatch* patches, size_t count);
// The record check, then live word 0.
[[nodiscard]] int32_t store_mark_deleted(Store* s, uint64_t offset, uint32_t id);

// ---- Batches ---------------------------------------------------------------------------------------
// From store_batch_begin on, the in-place writes of store_rewrite, store_mark_deleted and
// store_write_header are collected instead of written, and record checks and loads see them.
// store_batch_commit writes them: through the journal when there is more than one or it spans
// sectors, so that a crash leaves all of them or none. Appends go to the file at once. On a
// failed commit nothing is written, or the journal holds everything and the store is closed, so
// that the next operation reopens it and completes the batch. Other operations do not belong
// inside a batch.
void store_batch_begin(Store* s);
[[nodiscard]] int32_t store_batch_commit(Store* s);
// Drops what a batch collected.
void store_batch_abandon(Store* s);

// ---- Loading ---------------------------------------------------------------------------------------
// Starts a scan at the first record.
[[nodiscard]] int32_t store_scan_begin(Store* s);
// The next live record whose CRC holds: 1 with *out, 0 at the end (the append position is then
// known and a compaction asked for when enough deleted records were met), or an error. Damage
// met on the way is cut out of the file (the whole file kept as ".old" first); the records
// handed out before keep their offsets.
[[nodiscard]] int32_t store_scan_next(Store* s, StoreRecord* out);

// Records the last scan (or the running one) met: live, deleted, skipped, and one for each span
// it cut out. Whatever a header counts of the records cannot be more.
uint32_t store_scan_records(const Store* s);
// Whether the last scan met the whole file as it was written: no damage cut out, no bad head.
bool store_scan_whole(const Store* s);
// Keeps the file as ".old" for damage the scan's owner found, unless the running or last scan
// kept it already (the file as it was before the scan cut damage out stays).
[[nodiscard]] int32_t store_keep_scanned_as_old(Store* s);

// Records the last scan (or the running one) could not read: live records that failed their
// CRC, damaged spans it cut out (each counted as one record, the least it held), and a head the
// opening before it found bad.
uint32_t store_scan_lost(const Store* s);

// ---- Periodic work ---------------------------------------------------------------------------------
// Every STORE_VERIFY_EVERY-th call walks the store: each live record goes to check, their number
// must equal expected and the walk must end at the end of the file (else format->mismatch).
[[nodiscard]] int32_t store_verify(Store* s, StoreVerifyCheck check, void* context, uint32_t expected);
// Every STORE_BACKUP_EVERY-th call copies the store to ".bak"; nothing while busy.
[[nodiscard]] int32_t store_backup(Store* s);
// Replaces the store by a copy of ".bak": 1 when it took the store's place, 0 when not (busy, no
// ".bak", or a failure).
int32_t store_restore(Store* s);
// 1 when a compaction may run: closed, idle more than STORE_COMPACT_IDLE_MS, asked for, not busy.
bool store_needs_compaction(Store* s);
// Squeezes out deleted records (live records keep their bytes; their offsets change). A walk
// that does not end at the end of the file, a failure, or the busy flag found cleared gives up
// and leaves the store as it was.
[[nodiscard]] int32_t store_compact(Store* s);
// Rewrites the store from memory: the current file is kept as ".old", then a file with the
// current header and the source's records takes its place. offsets[i] gets record i's new
// offset (0 when left out); on failure the store is as it was and offsets are not to be used.
[[nodiscard]] int32_t store_rebuild(Store* s, const StoreSource* source, uint64_t* offsets);
// Copies the store to ".old", replacing an older one.
[[nodiscard]] int32_t store_keep_as_old(Store* s);
