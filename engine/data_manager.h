// The data manager core: the part of every data manager that knows the file.
//
// It holds the names and paths, the size and the check blocks derived from it, the content ids
// (cid, gcid) and the per-block SHA-1 hashes, which ranges are received, written and checked,
// the data file (through the file manager), the state file beside it, the block checks from
// memory or from the file, completion, and the move of the data file from its ".kx" name to its
// final name. The P2SP data manager, the eMule data manager and every loaded BT sub-file embed
// it; it reports to its owner only through DataManagerEvents, and raises no event while it is
// closing. Everything runs on the engine thread; the data file's reads and writes and the state
// file's rewrites run on the file threads.
//
// Block checks: a block passes when its SHA-1 equals the hash of a list from a hub; without such
// a list the computed hash is stored and the block passes. A block is hashed as its data are
// written, off the engine thread: a write that begins with the block's first unit starts a
// running hash, and each write of the block's following units, in order, adds its piece on the
// file thread right after writing it (see WriteHash); once the writes up to the block's last unit
// are done the engine thread takes the digest and gives the verdict (a failed block leaves the
// written and received lists and is fetched again). A whole block is written at once. Only a
// block whose units reached the file out of order, or whose write had to be tried again, is read
// back from the file once wholly written.
//
// Group commit: data writes go out unflushed; a quarter second after the first of them (or at
// once when 8 MiB are waiting, and before the file is closed) one flush of the data file makes the
// ranges written when it starts durable (the synced list), and then one rewrite of the state file
// records them. The flush runs beside the writes that follow it, until 24 MiB are written and not
// durable: then further writes wait for the flush (a slow disk bounds what a crash loses).
// The state file (folder + name + ".cfg", the name ending in ".kx") is rewritten whole, after the
// data file opened and after every flush, from the synced ranges, so a range it records is on the
// disk before the record, even across a power cut. One rewrite is in flight at a time; a rewrite
// asked meanwhile follows with the newest state.
#pragma once

#include "base/hash/sha1.h"
#include "engine/data_manager_status.h"
#include "engine/data_receiver.h"
#include "engine/file_manager.h"
#include "engine/name_claim.h"
#include "engine/range.h"

#include <cstddef>
#include <cstdint>

struct DataManager;

// The owner's callbacks; each receives the user word first.
struct DataManagerEvents {
    // 0, DATA_MANAGER_CREATE_FAILED, DATA_MANAGER_NO_DISK_SPACE or DATA_MANAGER_NAME_TOO_LONG
    void (*file_opened)(void* user, DataManager* dm, int32_t status);
    void (*file_closed)(void* user, DataManager* dm);
    void (*block_checked)(void* user, DataManager* dm, const Range* range, int32_t passed);
    void (*status)(void* user, DataManager* dm, int32_t code);  // 0: complete, run the final check
    void (*spare)(void* user, DataManager* dm);                 // not raised by the core
    void* user;
};

// Figures for the statistics reporter, in this order. The core keeps the first; the owners the
// discarded bytes and the bytes by source (peer bytes by local address, capability bits and
// source kind; then the wasted bytes of failed blocks with one supplier, by its kind).
enum : size_t {
    DATA_STAT_LOADED_BYTES = 0,     // bytes already written when the state file was loaded
    DATA_STAT_DISCARDED_BYTES = 1,  // bytes received and discarded
    DATA_STAT_COUNT = 17,
};
struct DataManagerStats {
    uint64_t value[DATA_STAT_COUNT];
};

// The rewrite of a state file in flight (private to the core).
struct StateWrite;

constexpr size_t DATA_MANAGER_NAME_MAX = 251;  // a data file's name with its ".kx" ending
constexpr size_t DATA_MANAGER_PATH_MAX = 255;  // folder, requested name
constexpr size_t DATA_MANAGER_URL_MAX = 511;
constexpr size_t DATA_MANAGER_STATE_PATH_MAX = 504;

struct DataManager {
    char name[256];                // the data file's name, normally ending in ".kx"
    char folder[256];              // the download folder, ending in a separator
    char requested_name[256];      // the name the user asked for
    uint32_t kx_ending;            // 1 while the name carries the ".kx" ending
    StateWrite* state_write;       // the state-file rewrite in flight, null when none
    uint64_t file_size;            // 0 while unknown
    uint32_t block_size;           // bytes per check block
    uint32_t units_per_block;
    uint32_t cid_known;
    uint8_t cid[SHA1_DIGEST_BYTES];
    uint32_t gcid_known;
    uint8_t gcid[SHA1_DIGEST_BYTES];
    uint32_t block_checks_used;    // 1 by default (0: eMule, whose parts are checked by MD4)
    uint32_t hash_list_from_hub;   // 1 when the block hashes came from a hub
    uint32_t checking_enabled;     // 1 by default
    uint32_t table_word;           // stored with a hub's list, else 0
    uint32_t block_count;
    uint8_t* block_hashes;         // 20 bytes per block
    uint8_t* checked_bitmap;       // block i: bit i mod 8 of byte i / 8, least significant first
    uint32_t bitmap_loaded;        // 1 when the bitmap came from the state file
    uint32_t size_unconfirmed;     // 1 while the size is the state file's and no source has
                                   // answered to it (data_manager_confirm_size)
    uint64_t stored_bytes;         // bytes data_manager_store_data took, never lowered (a range
                                   // dropped and fetched again counts again)
    char origin_url[512];
    char referer[512];
    char origin_validator[256];    // the origin's entity tag or Last-Modified date, "" when none
    uint32_t validator_checked;    // an origin answer of this run was compared with it
    RangeList checked;             // ranges of passed blocks
    RangeList written;             // ranges written to the data file (flushed or not)
    RangeList synced;              // of them, flushed to the disk (what the state file stores)
    RangeList syncing;             // of them, what the flush in flight makes durable
    uint64_t unsynced_bytes;       // bytes written since the last flush was asked for
    uint64_t syncing_bytes;        // bytes the flushes asked for and not yet done make durable
    uint64_t writing_bytes;        // bytes handed to the file manager and not yet reported written
    uint32_t writes_held;          // buffered writes wait for the flush in flight (see write_pending)
    uint32_t sync_timer;           // the flush due a second after a write, 0 when not armed
    uint32_t sync_queued;          // flushes queued with the file manager or in flight
    DataReceiver receiver;
    List arrivals;                 // ArrivalHash records: blocks hashed as their data arrives
    RangeData* check_read;         // the record that reads a block back
    uint32_t check_left;           // bytes of the block still to hash
    int32_t check_index;           // block being checked, -1 none
    uint32_t check_reading;        // a read of check_read is in flight
    uint32_t check_next_unit;      // where the next read of the check starts
    ManagedFile* data_file;        // null when none
    DataManagerEvents events;
    uint32_t closing;              // from the start of a close until its completion
    DataManagerStats stats;
    uint32_t state_dirty;          // a rewrite is due once the one in flight is done
    uint32_t close_waiting;        // the file closed; the closed event waits for the rewrite
    char final_name[256];          // the numbered name the file got when its own was taken
    int32_t ranges_failed;         // a range list could not be kept (its first error); 0 normally
    NameClaim claim;               // the file's name in its folder, from its naming to the release
    int32_t open_refused;          // the data file could not be opened (the failure raised); 0 normally
};

// ---- Module ----------------------------------------------------------------------------------
// The data modules' init, in this order: the name claims forgotten (no download is live), the
// data buffer, correct manager and data receiver settings, the receiver's record slab, the correct
// manager's error-block slab, the data buffer pool; the block-check read size becomes at least one
// range unit; the slab of ten core records for BT sub-files. The first failure is returned.
[[nodiscard]] int32_t data_manager_module_init();
int32_t data_manager_module_uninit();
// A core record from the slab of ten (falls back to the page pool), initialised; and its release.
[[nodiscard]] int32_t data_manager_core_new(void* user, DataManager** out);
void data_manager_core_free(DataManager* dm);

// ---- Set-up and names --------------------------------------------------------------------------
// Clears everything: block checks used, checking enabled, block index -1. Nothing for null.
void data_manager_core_init(DataManager* dm, void* user);
// Nothing for null.
void data_manager_set_events(DataManager* dm, const DataManagerEvents* events);
// DATA_MANAGER_NAME_TOO_LONG when longer than the field allows (the name at most 251 bytes,
// folder and requested name 255, URLs 511 each); nothing is stored then.
[[nodiscard]] int32_t data_manager_set_name(DataManager* dm, const char* name);
[[nodiscard]] int32_t data_manager_set_folder(DataManager* dm, const char* folder);
[[nodiscard]] int32_t data_manager_set_requested_name(DataManager* dm, const char* name);
[[nodiscard]] int32_t data_manager_set_urls(DataManager* dm, const char* origin,
                                            const char* referer);
// True and the text when it is not empty, else false and null.
bool data_manager_get_name(DataManager* dm, const char** out);
bool data_manager_get_folder(DataManager* dm, const char** out);
bool data_manager_get_requested_name(DataManager* dm, const char** out);
bool data_manager_get_origin_url(DataManager* dm, const char** out);
bool data_manager_get_referer(DataManager* dm, const char** out);
void data_manager_mark_kx_ending(DataManager* dm);
// Cuts the ".kx" ending (after a move that had to number the name: the name becomes the one the
// file got) and clears the flag.
void data_manager_strip_kx_ending(DataManager* dm);
// The download claims its file's name in its folder (the name without its ".kx" ending; see
// engine/name_claim.h) until data_manager_release. DATA_MANAGER_NO_FOLDER / DATA_MANAGER_NO_NAME
// without folder or name, else name_claim_take's answer.
[[nodiscard]] int32_t data_manager_claim_name(DataManager* dm);

// ---- Size, blocks and ids ------------------------------------------------------------------------
// A size read from a state file is unconfirmed until a source answers to it: a damaged one (a
// terabyte where the file has 64 MiB) must not have the data file grown to it and fail the
// download for want of disk space before any server is asked. Until then the data file keeps the
// length it has on the disk, and the state file is not rewritten (nothing new can be recorded:
// data come only with an answer; a rewrite would give a damaged size a check that holds).
// Confirming grows the data file to the size (a disk too small fails the download with
// DATA_MANAGER_NO_DISK_SPACE) and rewrites the state file. Nothing for null or a confirmed size.
void data_manager_confirm_size(DataManager* dm);
// 262144 up to 134217728 bytes (and for 0); above, doubling from 524288 until block x 512 reaches
// the size, at most 2097152.
uint32_t data_manager_block_size_for(uint64_t size);
// Stores the size with its block size and sizes the block table (kept when the count is unchanged;
// else made anew with a clear bitmap); the hashes count as not from a hub.
// DATA_MANAGER_BAD_FILE_SIZE for 0 or a size of more units than a range can address; OUT_OF_MEMORY
// (and the status DATA_MANAGER_TABLE_NO_MEMORY) without memory. Buffered data that does not fit the
// size is dropped. With written ranges and block checks, the next check starts.
[[nodiscard]] int32_t data_manager_apply_file_size(DataManager* dm, uint64_t size);
// Installs a hub's block hashes (block_count x 20 bytes). INVALID_ARGUMENT for a block size of 0 or
// not a whole number of units, or a count that does not fit a known size; OUT_OF_MEMORY without
// memory. The bitmap (and the checked ranges) are cleared unless the list was from a hub before or
// the bitmap came from the state file with the same block size.
[[nodiscard]] int32_t data_manager_install_hash_list(DataManager* dm, uint32_t word,
                                                     uint32_t block_size, uint32_t block_count,
                                                     const uint8_t* hashes);
// The cid from the file: SHA-1 over the whole file up to 61440 bytes, else over 20480 bytes at 0,
// at size / 3 and at the end. True on success; false and *error DATA_MANAGER_CID_NO_MEMORY or
// DATA_MANAGER_CID_READ_FAILED (a read failed, or no open data file or size).
bool data_manager_calc_cid(DataManager* dm, uint8_t out[SHA1_DIGEST_BYTES], int32_t* error);
// SHA-1 over the block hashes in order, once every block passed. True on success.
bool data_manager_calc_gcid(DataManager* dm, uint8_t out[SHA1_DIGEST_BYTES]);
// Whether the block's bit is set.
bool data_manager_block_checked(const DataManager* dm, uint32_t index);
// The block's range ({0, 0} beyond the table or while the size is unknown).
Range data_manager_block_range(const DataManager* dm, uint32_t index);
// Whether the size is known and the written, received and checked ranges each cover the file.
bool data_manager_is_complete(const DataManager* dm);

// ---- Data ----------------------------------------------------------------------------------------
// Keeps a received buffer (taken over on success): INVALID_ARGUMENT for a missing argument,
// DATA_MANAGER_LENGTH_MISFIT when the length does not fit the range (whole units, or the rest of
// the file at its end), DATA_MANAGER_RANGE_RECEIVED when part of the range is received already,
// OUT_OF_MEMORY without a record. Then the block is checked when it is whole in memory, and a flush
// runs. Data kept confirm the size: the answer that brought them was checked against it.
[[nodiscard]] int32_t data_manager_store_data(DataManager* dm, const Range* range, uint8_t* buffer,
                                              uint32_t length, uint32_t buffer_size);
// Hands buffered data to the file (see data_receiver_select_flush). DATA_MANAGER_FILE_NOT_OPEN
// while the data file is not open (it is opened, and the data wait); else 0 or the file manager's
// error (traced; the data stay buffered for the next flush).
[[nodiscard]] int32_t data_manager_flush(DataManager* dm, bool force);
// Reads the record's range: 0 when it is buffered (copied at once), DATA_MANAGER_READ_POSTED when a
// read from the file was posted (the callback follows), DATA_MANAGER_READ_NOT_WRITTEN when it is
// received but not yet written, -1 when not received, no file is open or an argument is missing.
[[nodiscard]] int32_t data_manager_read_range(DataManager* dm, RangeData* record,
                                              FileReadCallback callback, void* user);
// Forgets a range in the checked and written lists and in the receiver (buffers freed), clears
// the bits of the blocks it touches and drops their checks. Nothing for null or an empty range;
// a range list that cannot follow stops the download (DATA_MANAGER_RANGES_NO_MEMORY).
void data_manager_drop_range(DataManager* dm, const Range* range);

// ---- Block checks --------------------------------------------------------------------------------
// Forgets every check: the checked list and bitmap emptied, the queue and the running check dropped
// (a read under way finds its check gone). data_manager_scan_blocks queues the written blocks again.
// Nothing for null.
void data_manager_clear_checks(DataManager* dm);
// Queues every block that is wholly written and not checked: true when some were queued and
// checking is enabled; otherwise, when the file is complete, the status event with 0 (unless
// closing). A block that cannot be queued stops the download (DATA_MANAGER_RANGES_NO_MEMORY).
bool data_manager_scan_blocks(DataManager* dm);
// Starts checking the next queued block from the file (nothing while one runs or checking is
// disabled). A queued block beyond the table (left from an older table) is passed over and
// traced. Failures become the status: DATA_MANAGER_CHECK_NO_MEMORY when the read record cannot be
// had (the block stays queued), the file manager's error when the read cannot be posted.
void data_manager_check_next_block(DataManager* dm);
// Drops the running check and the queue, clears the bitmap and starts checking again.
void data_manager_full_recheck(DataManager* dm);

// ---- Files ---------------------------------------------------------------------------------------
// Opens folder + name through the file manager (nothing when a file exists), grown to the size
// unless it is unconfirmed: DATA_MANAGER_NO_FOLDER without folder, DATA_MANAGER_NO_NAME without
// name, DATA_MANAGER_NAME_TOO_LONG when the data file's or the state file's path does not fit the
// file layer, DATA_MANAGER_OPEN_REFUSED when the file manager refuses. The file-opened event
// follows. A flush that cannot open the file raises the file-opened event with the failure once
// (DATA_MANAGER_NAME_TOO_LONG, else DATA_MANAGER_CREATE_FAILED): a download never runs on
// without its file.
[[nodiscard]] int32_t data_manager_open_data_file(DataManager* dm);
// Flushes everything (when the file is open) and closes the data file; the closed event follows
// once the file and the state-file rewrite are done (on the next loop pass without a file).
int32_t data_manager_close_file(DataManager* dm);
// Moves folder + name to folder + name without ".kx". An existing file is never replaced, nor a
// name another live download holds: the name is numbered (stem_1.ext, stem_2.ext, ... past every
// taken name, see engine/name_claim.h), claimed and kept for data_manager_strip_kx_ending.
// DATA_MANAGER_NO_FOLDER / DATA_MANAGER_NO_NAME without folder or name, DATA_MANAGER_NO_FILE_NAME
// when no numbered name fits, else the move's error.
[[nodiscard]] int32_t data_manager_rename_to_final(DataManager* dm);
// Before a finished download is moved to its final name: every unit of the size is written and
// the data file on the disk has exactly the size (a longer file is cut to it: its tail is not the
// download's). False, traced, when it is not the whole download.
[[nodiscard]] bool data_manager_whole_on_disk(DataManager* dm);
[[nodiscard]] int32_t data_manager_delete_data_file(DataManager* dm);
// Frees everything the core holds (state file let go, lists, receiver, block table, read record)
// and gives the name's claim up.
int32_t data_manager_release(DataManager* dm);

// ---- State file ----------------------------------------------------------------------------------
// Rewrites the state file whole (posted to a file thread; a rewrite asked while one is in flight
// follows it). True when posted or due; false when it cannot be (no name, path over 504 bytes,
// memory: traced; the next completed batch tries again) or after a range list failed.
bool data_manager_write_state_file(DataManager* dm);
// Loads a state file (version 3 to 6) into the data manager, whose folder is set: names, size,
// ids, written ranges, checked blocks; then opens the data file. Non-zero on success. A file that
// fails any check is refused (0) before anything is stored. Written units past the end of a data
// file cut short on the disk are not loaded: they are fetched again. A size the data manager did
// not know before is unconfirmed (see data_manager_confirm_size).
[[nodiscard]] int32_t data_manager_read_state_file(DataManager* dm, const char* path);
// Whether the state file at path reads, passes every check and has its data file in the data
// manager's folder when it records written ranges; false, with the reason traced, when
// data_manager_read_state_file would refuse it.
bool data_manager_state_file_usable(const DataManager* dm, const char* path);
// A state file that cannot be resumed from, out of the way of a download that starts over: renamed
// to path + ".bad" (an older one replaced; deleted when it cannot be renamed), and the data file
// beside it deleted. Traced; 0, or the file layer's error of a file that stays.
[[nodiscard]] int32_t data_manager_set_aside_state_file(const char* path);
// The state file this data manager resumed from turned out damaged while its data file is open (a
// size the origin's answer contradicts): renamed to its path + ".bad" as above, the size no longer
// taken as the state file's; the owner starts the download over, and the data file is made anew
// by the size it then takes. Traced; 0, or the error of a state file that stays.
[[nodiscard]] int32_t data_manager_set_aside_own_state_file(DataManager* dm);
// Deletes the state file (DATA_MANAGER_NAME_TOO_LONG for an over-long path; a rewrite in flight is
// undone too). A failure is traced with the path.
[[nodiscard]] int32_t data_manager_delete_state_file(DataManager* dm);
// The state file's path into out (DATA_MANAGER_STATE_PATH_MAX + 1 bytes);
// DATA_MANAGER_NAME_TOO_LONG when too long, DATA_MANAGER_NO_NAME without a name.
[[nodiscard]] int32_t data_manager_state_path(const DataManager* dm, char* out, size_t out_len);

// ---- Events (also for the owner's tables) --------------------------------------------------------
// Raises the status event unless closing.
void data_manager_raise_status(DataManager* dm, int32_t code);
