// The P2SP data manager: the data manager core of a P2SP task followed by what the rest of the
// engine sees of it. It fills the P2SP owner table of the pipe interface (what each slot does for
// a P2SP task), answers the dispatcher's queries (DispatcherSource), handles the core's events,
// chooses the data file's name, accepts a file size from pipes and hubs, reacts to blocks that
// fail their check (the correct manager's verdicts), verifies the complete file (cid, gcid) and
// moves it to its final name, and stops and releases. Engine thread only.
//
// The task it belongs to is reached through a P2spTaskLink: its connect manager (keep only the
// origin, name guesses), its dispatcher (pipes asking for ranges) and two calls back into the task.
#pragma once

#include "engine/correct_manager.h"
#include "engine/data_manager.h"
#include "engine/dispatcher.h"
#include "engine/net/pipe_interface.h"
#include "engine/resource_range_map.h"

#include <cstddef>
#include <cstdint>

struct ConnectManager;
struct DataPipe;
struct Resource;

// What the data manager needs of its task.
struct P2spTaskLink {
    void* task;                      // passed to the calls below
    ConnectManager* connect_manager;
    Dispatcher* dispatcher;
    // The task's file status: 1 created, 2 failed.
    void (*file_status)(void* task, uint32_t status);
    // The task's final release, once a stopped data manager has closed its file and let go.
    void (*final_release)(void* task);
    // The state became final (succeeded, or a failure): the task need not wait for its next
    // refresh to learn it. May be null.
    void (*ended)(void* task);
};

// Statistics counters of the P2SP data manager beyond the core's (DataManagerStats indexes).
enum : size_t {
    P2SP_STAT_PEER_BYTES = 2,           // ten counters of peer bytes: by group (peer_groups), hub
                                        // peers then tracker peers
    P2SP_STAT_PARTNER_PEER_BYTES = 12,  // bytes from peers of the partner CDN
    P2SP_STAT_WASTED_CDN_NODE = 13,     // wasted bytes of failed blocks with one supplier, by its kind
    P2SP_STAT_WASTED_PARTNER = 14,
    P2SP_STAT_WASTED_PEER = 15,
    P2SP_STAT_WASTED_SERVER = 16,
};

constexpr size_t P2SP_SUFFIX_SIZE = 16;

struct P2spDataManager {
    DataManager core;
    ResourceRangeMap range_map;      // which resource supplied which unsettled ranges
    CorrectManager correct;          // error blocks and priority ranges
    RangeList cid_samples;           // the ranges of the three cid samples
    Resource* origin;                // the task's origin resource, or null
    uint32_t state;                  // DATA_MANAGER_* status
    uint32_t origin_only;            // 1 once only the origin is trusted
    uint32_t size_confirmed;         // 1 once a hub confirmed the size
    uint32_t finished;               // 1 once the file passed its final verification and closes
    uint32_t release_pending;        // 1 once stopped
    char file_suffix[P2SP_SUFFIX_SIZE];  // extension without its dot from a hub; empty when unknown
    uint32_t play_while_downloading; // always 0
    uint64_t server_bytes;           // bytes from HTTP and FTP sources
    uint64_t peer_bytes;
    uint64_t tcp_peer_bytes;         // from peers reached by a plain TCP connection
    RangeList tolerated;             // uncorrectable blocks accepted in a media file
    uint32_t media_state;            // 1 not classified, 2 media file, 3 not a media file
    P2spTaskLink link;
};

// ---- Module and life cycle ------------------------------------------------------------------------
// Fills the P2SP owner table's slots 3 to 11 (after connect_manager_module_init built the tables).
// The data modules themselves start with data_manager_module_init.
void p2sp_data_manager_module_init();
int32_t p2sp_data_manager_module_uninit();
// Creation: the core (its events reach this record), empty correct manager and resource map, no
// origin, state DATA_MANAGER_RUNNING, flags and suffix cleared, counters zero, the task's link
// kept.
[[nodiscard]] int32_t p2sp_data_manager_init(P2spDataManager* p, const P2spTaskLink* link);
// The dispatcher's view of this data manager.
void p2sp_data_manager_source(P2spDataManager* p, DispatcherSource* out);
// The connect manager's resource-removed callback (owner = the data manager): the resource leaves
// every error block's suppliers and the resource map; true (it may be destroyed).
bool p2sp_data_manager_on_resource_removed(void* owner, Resource* resource);

// ---- Names ------------------------------------------------------------------------------------------
// Folder and requested name at most 255 bytes, URLs at most 511; DATA_MANAGER_NAME_TOO_LONG and
// nothing stored when longer. (Only the URLs after a redirect: data_manager_set_urls on the core.)
[[nodiscard]] int32_t p2sp_data_manager_set_names(P2spDataManager* p, const char* folder,
                                                  const char* requested_name,
                                                  const char* origin_url, const char* referer);
// True and the text when set, else false and null.
bool p2sp_data_manager_get_ref_url(P2spDataManager* p, const char** out);
bool p2sp_data_manager_get_file_name(P2spDataManager* p, const char** out);
const char* p2sp_data_manager_get_file_suffix(const P2spDataManager* p);
// Copies 16 bytes (the last is made a terminator); INVALID_ARGUMENT for null.
[[nodiscard]] int32_t p2sp_data_manager_set_file_suffix(P2spDataManager* p, const char* suffix);
// FILE_NAME_NONE without a suffix; FILE_NAME_KNOWN_EXTENSION when "." + suffix is a known
// extension, else FILE_NAME_OTHER.
[[nodiscard]] FileNameKind p2sp_data_manager_check_file_suffix(const P2spDataManager* p);
// Picks the data file's name (with ".kx") from the requested name, the servers' names, the origin
// URL and the suffix, shortened to fit the folder and numbered past taken names (see
// engine/name_claim.h), and claims it. DATA_MANAGER_NO_FILE_NAME when none can be found,
// DATA_MANAGER_NAME_TOO_LONG when no name fits the folder. A download that cannot be named when
// its first bytes come fails with that cause.
[[nodiscard]] int32_t p2sp_data_manager_choose_file_name(P2spDataManager* p);
// Records the origin here and in the correct manager.
void p2sp_data_manager_set_origin(P2spDataManager* p, Resource* origin);
// Loads the state file (folder and data file beside it); DATA_MANAGER_RESUME_FAILED when it or the
// data file is missing, the path is over 504 bytes or the file cannot be read.
[[nodiscard]] int32_t p2sp_data_manager_resume(P2spDataManager* p, const char* state_path);
// Whether p2sp_data_manager_resume would load the state file: it and its data file are there and
// it reads and passes every check (the folder is set as the resume sets it). The reason of a no
// is traced.
[[nodiscard]] bool p2sp_data_manager_can_resume(P2spDataManager* p, const char* state_path);

// ---- Sizes and ids ------------------------------------------------------------------------------------
// A size learned by a pipe: DATA_MANAGER_BAD_FILE_SIZE for 0; DATA_MANAGER_PIPE_SIZE_SMALL for a
// first size below 16384 before a hub confirmed it; DATA_MANAGER_PIPE_SIZE_CONFLICT for one below
// 16384 against a known size of 1 MiB or more; a different size otherwise
// restarts the download from the origin alone with the new size.
[[nodiscard]] int32_t p2sp_data_manager_set_file_size(P2spDataManager* p, uint64_t size);
// A hub confirmed the size (or none will): small first sizes are taken from then on.
void p2sp_data_manager_confirm_size(P2spDataManager* p);
// The validator (entity tag or Last-Modified date) of the origin's first answer in this run,
// compared with the one the state file kept: recorded when none was known; when it differs and
// anything was received, the file changed on the server since: everything is dropped and fetched
// again from its start, from the origin alone, and the state file says so at once. Later answers
// change nothing (a server whose nodes disagree must not start the download over and over).
// True when the download started over.
[[nodiscard]] bool p2sp_data_manager_origin_validator(P2spDataManager* p, const char* text, size_t length);
// The validator to send as If-Range with the origin's ranged requests until an answer was
// compared with it; null when there is none.
const char* p2sp_data_manager_if_range(const P2spDataManager* p);
// A hub's size and block hashes. A size that conflicts with the known one: origin only,
// DATA_MANAGER_BAD_FILE_SIZE.
[[nodiscard]] int32_t p2sp_data_manager_set_hub_info(P2spDataManager* p, uint32_t word,
                                                     const uint8_t* hashes, uint32_t block_count,
                                                     uint32_t block_size, uint64_t size);
void p2sp_data_manager_set_cid(P2spDataManager* p, const uint8_t cid[SHA1_DIGEST_BYTES]);
void p2sp_data_manager_set_gcid(P2spDataManager* p, const uint8_t gcid[SHA1_DIGEST_BYTES]);
// True with the cid when known or computable from the written samples.
bool p2sp_data_manager_get_cid(P2spDataManager* p, uint8_t out[SHA1_DIGEST_BYTES]);
// True with the gcid when known.
bool p2sp_data_manager_get_gcid(P2spDataManager* p, uint8_t out[SHA1_DIGEST_BYTES]);
// True with the gcid when it can be computed from the block hashes.
bool p2sp_data_manager_compute_gcid(P2spDataManager* p, uint8_t out[SHA1_DIGEST_BYTES]);
// True with the block count and hash list when they came from a hub or every block is checked.
bool p2sp_data_manager_get_bcid(P2spDataManager* p, uint32_t* block_count, const uint8_t** hashes);
// Whether the block hashes came from a hub.
bool p2sp_data_manager_hashes_known(const P2spDataManager* p);
uint32_t p2sp_data_manager_get_block_size(const P2spDataManager* p);
uint64_t p2sp_data_manager_get_file_size(const P2spDataManager* p);

// ---- Data ---------------------------------------------------------------------------------------------
// Received data from a pipe's resource (the buffer is taken over or freed: *buffer becomes null).
[[nodiscard]] int32_t p2sp_data_manager_put_data(P2spDataManager* p, const Range* range,
                                                 void** buffer, uint32_t length,
                                                 uint32_t buffer_size, Resource* resource);
// A buffer from the data buffer pool; on OUT_OF_MEMORY or DATA_BUFFER_EXHAUSTED all buffered data
// is flushed.
[[nodiscard]] int32_t p2sp_data_manager_alloc_buffer(P2spDataManager* p, uint32_t* size,
                                                     void** out);
int32_t p2sp_data_manager_free_buffer(P2spDataManager* p, uint32_t size, void** buffer);
// Reads a written range for upload; -1 when not possible.
[[nodiscard]] int32_t p2sp_data_manager_read_data(P2spDataManager* p, RangeData* record,
                                                  FileReadCallback callback, void* user);

// ---- Figures --------------------------------------------------------------------------------------------
uint32_t p2sp_data_manager_get_progress(const P2spDataManager* p);
uint64_t p2sp_data_manager_get_received_bytes(const P2spDataManager* p);
uint64_t p2sp_data_manager_get_written_bytes(const P2spDataManager* p);
// The state; DATA_MANAGER_CHECK_NO_MEMORY and DATA_MANAGER_CID_WAIT_MEMORY (waiting for memory)
// read as DATA_MANAGER_RUNNING.
uint32_t p2sp_data_manager_get_status(const P2spDataManager* p);
void p2sp_data_manager_get_byte_counts(const P2spDataManager* p, uint64_t* servers, uint64_t* peers,
                                       uint64_t* tcp_peers);
const DataManagerStats* p2sp_data_manager_get_report_stats(const P2spDataManager* p);

// ---- Checks and life cycle ------------------------------------------------------------------------------
// A block failed its check: its suppliers are charged and the correct manager's verdict applied.
[[nodiscard]] int32_t p2sp_data_manager_on_block_failed(P2spDataManager* p, const Range* range);
// The whole file is written and checked: cid and gcid, then the close and the final move. A
// failed or differing id becomes the state (DATA_MANAGER_CID_WAIT_MEMORY is retried).
void p2sp_data_manager_final_check(P2spDataManager* p);
// The task manager's periodic retry of a data manager waiting for memory (a failure becomes the
// state again).
void p2sp_data_manager_retry(P2spDataManager* p);
// Stops: lists emptied, the file closed; the closed event releases the core and calls the task's
// final release (a finished file is moved to its final name first).
void p2sp_data_manager_stop(P2spDataManager* p);
// Deletes the state file and the data file.
[[nodiscard]] int32_t p2sp_data_manager_delete_files(P2spDataManager* p);
