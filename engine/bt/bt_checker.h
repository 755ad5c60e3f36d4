// The piece checker of a torrent: re-reads a piece whose units have all arrived, hashes it with
// SHA-1 and compares the digest with the torrent's 20-byte hash of the piece.
//
// Pieces are offered by torrent range (bt_checker_offer): a piece is queued once every unit it
// touches has arrived (for a boundary piece, one wholly in the piece store's wanted units: once
// the store holds all of them) and it touches a sub-file that is being checked (the checkable
// units). One piece is checked at a time: a boundary piece unit by unit from the piece store,
// any other part by part from its sub-files through the owner's read operation (from memory
// when the data is still buffered; a unit received but not yet written makes the check wait for
// the next tick). The verdict goes to the owner; a failed boundary piece's units also join the
// refetch list, so that they are fetched again.
//
// A repeating 3000 ms timer resumes waiting checks; a check also starts at once when a piece is
// offered while the checker is idle, and the next one after every verdict. Engine thread only.
#pragma once

#include "base/containers/list.h"
#include "base/hash/sha1.h"
#include "engine/bt/bt_store.h"
#include "engine/bt/bt_table.h"
#include "engine/file_manager.h"
#include "engine/range.h"

#include <cstdint>

constexpr uint32_t BT_CHECKER_TICK_MS = 3000;

// What the checker needs of its owner; each slot receives the owner first.
struct BtCheckerOps {
    // Reads record->count units at record->first of sub-file index (sub-file units) into the
    // record's buffer, record->length bytes: 0 copied at once, DATA_MANAGER_READ_POSTED posted
    // (callback(.., user) follows), DATA_MANAGER_READ_NOT_WRITTEN received but not yet written,
    // any other value when it cannot be read.
    int32_t (*read_sub_file)(void* owner, uint32_t index, RangeData* record, FileReadCallback callback, void* user);
    // The verdict on a piece (its torrent units).
    void (*verdict)(void* owner, uint32_t piece, const Range* units, bool passed);
    // The piece store has written a unit handed to it by bt_checker_store_data.
    void (*stored)(void* owner, const Range* unit);
};

struct BtCheckJob;

struct BtChecker {
    void* owner;
    const BtCheckerOps* ops;
    const BtSubFileTable* table;
    const uint8_t* hashes;        // 20 bytes per piece of the table
    const RangeList* received;    // the owner's received torrent units
    RangeList refetch;            // units of boundary pieces that failed and must be fetched again
    RangeList checkable;          // the units of the sub-files being checked
    BtStore* store;               // the piece store (owned)
    uint32_t timer;               // the repeating tick, 0 when none
    List queue;                   // piece indices (as words) waiting for a check, in offer order
    BtCheckJob* job;              // the check under way, null when idle
    uint32_t running;             // set while bt_checker_run runs (offers made meanwhile only queue)
};

// Sets up the lists, makes the piece store (folder and store file name) and arms the tick.
// hashes: 20 bytes per piece of the table; received: the owner's received units. Any failure
// undoes what was made.
[[nodiscard]] int32_t bt_checker_init(BtChecker* checker, void* owner, const BtCheckerOps* ops,
                                      const BtSubFileTable* table, const uint8_t* hashes, const RangeList* received,
                                      const char* folder, const char* store_name);
// Stops the tick, drops the queue and an unfinished check (a read in flight ends it later), and
// releases the piece store; gone(user) follows once the store has let its files go.
void bt_checker_release(BtChecker* checker, void (*gone)(void* user) = nullptr, void* user = nullptr);
// Queues the pieces the torrent range touches that are ready to check (see above) and starts a
// check when idle.
[[nodiscard]] int32_t bt_checker_offer(BtChecker* checker, const Range* range);
// A sub-file starts: its units join the checkable units, the store learns its boundary pieces,
// and the refetch list becomes the wanted units that are not stored.
[[nodiscard]] int32_t bt_checker_add_sub_file(BtChecker* checker, uint32_t index);
// A sub-file closes (or is checked by other means): its units leave the checkable units.
[[nodiscard]] int32_t bt_checker_remove_sub_file(BtChecker* checker, const Range* range);
// Data of a boundary piece for the store: BT_ERR_NOT_BOUNDARY when the range is not one wanted
// unit (the caller keeps its data either way); else the copy is queued and the unit leaves the
// refetch list. The owner's stored operation follows the write.
[[nodiscard]] int32_t bt_checker_store_data(BtChecker* checker, const Range* unit, const uint8_t* data,
                                            uint32_t length);
// Runs the checks: resumes a waiting one, or takes the next queued piece (the tick's work).
void bt_checker_run(BtChecker* checker);
// True when the piece lies wholly in the store's wanted units.
bool bt_checker_is_boundary(const BtChecker* checker, uint32_t piece);
