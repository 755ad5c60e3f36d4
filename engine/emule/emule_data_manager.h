// The eMule data manager: the data of one ed2k download. It embeds the data manager core, hands
// the dispatcher the missing units in windows of 300 MiB, and checks every ed2k part (9728000
// bytes, the last one shorter) with MD4 against the file's part-hash set. A part that fails is
// dropped and fetched again (its suppliers charged through the correct manager); a part that
// passes makes the units wholly inside its run of verified parts checked. When the written,
// received and checked units each cover the file the task hears that it is complete. Engine
// thread only.
//
// What is trusted: a part-hash set is taken only when it has one hash per part plus one (the
// ed2k rule: a file of a whole number of parts ends with the hash of an empty part) and the MD4
// of its hashes is the file's ed2k hash; a file below one part is checked against the ed2k hash
// itself. A part without a hash is never passed: while a set may still come (set_hashes_pending)
// it waits, otherwise it fails. The core never hashes blocks on its own: its checked blocks, and
// so the bits the state file keeps, are only blocks lying inside verified runs, so that a resume
// trusts exactly the parts MD4 verified before the stop and checks every other received part.
//
// Parts and units: part i covers bytes [i x 9728000, ...); its units are the range units touching
// it, so the unit that holds a border between two parts belongs to both and becomes checked only
// when both parts are verified; a failed part drops that unit too, and its neighbour is then
// verified again once its data are whole.
#pragma once

#include "base/containers/bitmap.h"
#include "base/hash/md4.h"
#include "engine/correct_manager.h"
#include "engine/data_manager.h"
#include "engine/dispatcher.h"
#include "engine/emule/ed2k_link.h"
#include "engine/net/pipe_interface.h"
#include "engine/resource_range_map.h"

#include <cstdint>

struct EmuleDataManager;
struct Resource;

// Part geometry of a file of `size` bytes.
// Hashes in a full part-hash set: size / 9728000 + 1.
uint32_t ed2k_hash_count(uint64_t size);
// Index of the last part that holds data: (size - 1) / 9728000.
uint32_t ed2k_last_part(uint64_t size);
// Bytes [start, start + length) of part i.
uint64_t ed2k_part_start(uint32_t index);
uint64_t ed2k_part_length(uint64_t size, uint32_t index);
// The range units touching part i.
Range ed2k_part_units(uint64_t size, uint32_t index);

// What the data manager needs of its task.
struct EmuleTaskLink {
    void* task;                 // passed to the calls below
    Dispatcher* dispatcher;     // pipes asking for ranges
    // Whether the task runs (data arriving otherwise are dropped).
    bool (*running)(void* task);
    // The data file opened (0) or could not be opened (its code).
    void (*file_opened)(void* task, int32_t status);
    // 0: the file is complete and checked; else the download failed with that code
    // (DATA_MANAGER_BLOCK_UNCORRECTABLE: a part could not be corrected; the core's failures).
    void (*status)(void* task, int32_t code);
    // The data file closed after emule_data_manager_close.
    void (*closed)(void* task);
};

// Reads of the part checker are retried after these.
inline constexpr uint32_t EMULE_CHECK_RETRY_NOT_WRITTEN_MS = 1000;
inline constexpr uint32_t EMULE_CHECK_RETRY_MISSING_MS = 5000;
inline constexpr uint64_t EMULE_WINDOW_BYTES = 314572800;
inline constexpr uint32_t EMULE_HUB_HASH_BYTES = 20;

// The part checker: checks queued parts one at a time, reading each unit from memory or the file.
struct PartChecker {
    List queue;                  // part indexes (as pointer-sized words), in queueing order
    int32_t current;             // the part being checked, -1 none
    RangeData* read;             // the read record and its buffer, made on first use
    uint32_t next_unit;          // the next unit of the part to read
    uint32_t end_unit;           // the part's units end here
    uint32_t reading;            // a file read of `read` is in flight
    uint32_t retry_timer;        // event-loop timer of a retry, 0 none
    Md4Context md4;
    uint8_t* part_hashes;        // the trusted set (pool), 16 bytes per part; null none
    uint32_t part_hash_bytes;
    uint32_t hub_hash_length;    // the 20-byte hash kept from the eMule hub (0 none)
    uint8_t hub_hash[EMULE_HUB_HASH_BYTES];
};

struct EmuleDataManager {
    DataManager core;
    EmuleTaskLink link;
    uint32_t hub_ids_known;
    uint8_t hub_cid[SHA1_DIGEST_BYTES];
    uint8_t hub_gcid[SHA1_DIGEST_BYTES];
    uint8_t file_hash[ED2K_HASH_BYTES];
    uint64_t file_size;
    Bitmap verified;             // one bit per part-hash set entry (MSB-first)
    uint32_t finished;           // 1 once the complete file is accepted
    uint32_t hashes_pending;     // 1 while a part-hash set may still arrive
    PartChecker checker;
    ResourceRangeMap range_map;  // who supplied which unverified units
    CorrectManager correct;
    uint32_t closing;            // 1 from emule_data_manager_close until its closed event
    uint64_t window_end;         // units below this byte position may be dispatched
    uint64_t server_bytes;       // from HTTP and FTP sources
    uint64_t peer_bytes;
    uint64_t emule_bytes;        // from eMule sources
    uint64_t partner_peer_bytes; // from peers of the partner CDN and the CDN manager
    uint32_t parts_failed;       // part checks that failed
};

// The owner table every eMule task's connect manager uses (pipes' owner: the data manager).
const PipeInterface* emule_pipe_interface();
// The dispatcher's view.
void emule_data_manager_source(EmuleDataManager* dm, DispatcherSource* out);
// The connect manager's resource-removed callback (owner: the data manager): the resource leaves
// the correct manager and the resource map; true (it may be destroyed).
bool emule_data_manager_on_resource_removed(void* owner, Resource* resource);

// Makes the data manager for the parsed link in folder (ending in a separator, at most 254 bytes):
// names (the link's name + ".kx"), size, the link's part hashes when they are trusted, the state
// file read when it and the data file exist (the parts inside its checked blocks count as
// verified; every other received part is queued for MD4), the checker started. The link's part
// hashes are copied. *out is null on failure.
[[nodiscard]] int32_t emule_data_manager_create(const Ed2kLink* link, const char* folder, const EmuleTaskLink* task,
                                                EmuleDataManager** out);
// Closes the data file (all buffered data written first); the task's closed call follows. Data
// arriving meanwhile is dropped.
[[nodiscard]] int32_t emule_data_manager_close(EmuleDataManager* dm);
// Frees everything (after the closed call, or when the file was never opened).
void emule_data_manager_destroy(EmuleDataManager* dm);

// Received data of a pipe (the buffer is taken over or freed: *buffer becomes null).
[[nodiscard]] int32_t emule_data_manager_put_data(EmuleDataManager* dm, const Range* range, void** buffer,
                                                  uint32_t length, uint32_t buffer_size, Resource* resource);

// A part-hash set from the link or a hub: true when it is taken (none was trusted before, its
// count fits and its MD4 is the file's hash). The queued parts are checked with it.
bool emule_data_manager_set_part_hashes(EmuleDataManager* dm, const uint8_t* hashes, uint32_t bytes);
// While on, a part without a hash waits instead of failing; switching off checks the waiting ones.
void emule_data_manager_set_hashes_pending(EmuleDataManager* dm, bool on);
// The eMule hub's 20-byte hash, kept when none is (reported back later).
void emule_data_manager_set_hub_hash(EmuleDataManager* dm, const uint8_t* hash, uint32_t length);
// The hub's content ids.
void emule_data_manager_set_hub_ids(EmuleDataManager* dm, const uint8_t cid[SHA1_DIGEST_BYTES],
                                    const uint8_t gcid[SHA1_DIGEST_BYTES]);
// True, with the gcid, when the hub's ids are known.
bool emule_data_manager_get_hub_gcid(const EmuleDataManager* dm, uint8_t out[SHA1_DIGEST_BYTES]);
// Whether part i (of the hash set's entries) is verified.
bool emule_data_manager_part_verified(const EmuleDataManager* dm, uint32_t index);

// Figures for the task's refresh.
uint32_t emule_data_manager_get_progress(const EmuleDataManager* dm);
uint64_t emule_data_manager_get_received_bytes(const EmuleDataManager* dm);
uint64_t emule_data_manager_get_written_bytes(const EmuleDataManager* dm);

// Final move: folder + name.kx to folder + name (numbered when taken), the state file deleted.
[[nodiscard]] int32_t emule_data_manager_finish_files(EmuleDataManager* dm);
