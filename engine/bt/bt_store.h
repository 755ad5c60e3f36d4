// The piece store of a torrent: the units of boundary pieces (pieces whose bytes belong to two or
// more sub-files) kept in a temporary file of their own, so that such a piece can be read back
// whole and hashed even when a neighbouring sub-file is not selected, and so that the units of
// selected sub-files can be copied into their files once those are open.
//
// Files, in the store's folder: the temporary file (the torrent's info hash as 40 upper-case hex
// digits followed by ".tmp"), where the unit in slot s lies at byte s x unit size, one unit long
// (a sub-file's padded last unit included); and its state file, the same path followed by ".cfg".
// The state file, every field a u32 little-endian:
//
//   0         version = 2
//   4         unit size in bytes
//   8         A, then A x {first unit, unit count}: the wanted ranges
//   12+8A     B, then B x {first unit, unit count}: the stored ranges
//   16+8A+8B  next slot
//   20+8A+8B  E (= next slot), then E x {unit, count = 1, slot} in unit order
//
// The state file is rewritten whole after every completed write, through vz_replace_file, so a
// crash leaves the old image or the new one; a unit it records was written before the record.
// Loading refuses an image that does not add up (missing temporary file, short read, another
// version or unit size, E not the next slot, a slot used twice or not below the next slot, kept
// elements that are not exactly the stored units): the store then starts empty and reuses the
// temporary file from slot 0.
//
// The store is an allocated record: once released it lives on until its file has closed (a
// write or read in flight completes first), then frees itself. Engine thread only; the file's
// reads and writes go through the file manager.
#pragma once

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "engine/bt/bt_table.h"
#include "engine/data_receiver.h"
#include "engine/file_manager.h"
#include "engine/range.h"

#include <cstdint>

constexpr uint32_t BT_STORE_VERSION = 2;
constexpr size_t BT_STORE_FOLDER_SIZE = 256;
constexpr size_t BT_STORE_NAME_SIZE = 248;

// A read's completion: every accepted read ends here once, with 0 (the unit is in the request's
// buffer), the file's error, or FILE_MANAGER_READ_CANCELLED when the store was released first. The
// request is the caller's again.
using BtStoreReadCallback = void (*)(void* user, RangeData* request, int32_t status);
// A write's completion: 0 once the unit is in the file and recorded, else the error. Not called
// after the store was released.
using BtStoreWriteCallback = void (*)(void* user, const Range* unit, int32_t status);

// File states.
enum : uint32_t {
    BT_STORE_FILE_CLOSED = 0,
    BT_STORE_FILE_OPENING = 1,
    BT_STORE_FILE_OPEN = 2,
    BT_STORE_FILE_CLOSING = 4,
};

struct BtStoreItem;

struct BtStore {
    RangeList wanted;              // the units of every boundary piece of the started sub-files
    RangeList stored;              // the units the temporary file holds
    uint32_t next_slot;            // the slot of the next new unit
    Map slots;                     // unit -> slot, in unit order
    List read_queue;               // BtStoreItem
    List write_queue;              // BtStoreItem
    BtStoreItem* reading;          // the read in flight, or null
    BtStoreItem* writing;          // the write in flight, or null
    uint32_t file_state;           // BT_STORE_FILE_*
    ManagedFile* file;             // null while not open
    uint32_t complete;             // 1 once every sub-file of the task ended: the files go at release
    uint32_t released;             // 1 after bt_store_release
    void (*gone)(void* user);      // told once the released store has let its files go
    void* gone_user;
    char folder[BT_STORE_FOLDER_SIZE];
    char name[BT_STORE_NAME_SIZE];
};

// Makes a store for folder (ending in a separator) and name and loads its state file.
// DATA_MANAGER_NAME_TOO_LONG when folder or name do not fit their fields; OUT_OF_MEMORY without
// memory.
[[nodiscard]] int32_t bt_store_create(const char* folder, const char* name, BtStore** out);
// Adds the sub-file's boundary pieces to the wanted units: the piece holding its first byte
// (unless it is the first sub-file) and the piece holding the byte after it (unless it is the
// last). Nothing for an empty sub-file or a piece inside it.
[[nodiscard]] int32_t bt_store_add_sub_file(BtStore* store, const BtSubFileTable* table, uint32_t index);
// True when the range lies wholly in the wanted or the stored units.
bool bt_store_is_wanted(const BtStore* store, const Range* range);
bool bt_store_is_stored(const BtStore* store, const Range* range);
// Queues a copy of one unit's data (length bytes, at most a unit; the rest is padded). -1 when
// the range is not one wanted unit; the data buffer pool's error.
[[nodiscard]] int32_t bt_store_write(BtStore* store, const Range* unit, const uint8_t* data, uint32_t length,
                                     BtStoreWriteCallback callback, void* user);
// Queues the read of one stored unit into the request's buffer (request->first is the unit; the
// buffer holds at least one unit). -1 when not stored or the buffer is short.
[[nodiscard]] int32_t bt_store_read(BtStore* store, RangeData* request, BtStoreReadCallback callback, void* user);
// A copy of the stored units into out (cleared first).
[[nodiscard]] int32_t bt_store_get_stored(const BtStore* store, RangeList* out);
// Every sub-file of the task ended: the release deletes both files.
void bt_store_set_complete(BtStore* store);
// Rewrites (or, when complete, deletes) the state file, ends the queued reads with
// FILE_MANAGER_READ_CANCELLED, drops the queued writes, closes the file and frees the store once it
// is closed (deleting the temporary file when complete); then gone(user) is called (may be null).
void bt_store_release(BtStore* store, void (*gone)(void* user), void* user);
// The state file's image (for the rewrite and for tests): *n bytes from the page pool.
[[nodiscard]] int32_t bt_store_image(const BtStore* store, uint8_t** bytes, size_t* n);
// Reads a stored unit at once through the file layer into buffer (at least one unit): for
// checks made before the store's file is open (a task's creation). -1 when not stored or short.
[[nodiscard]] int32_t bt_store_read_now(BtStore* store, uint32_t unit, uint8_t* buffer, uint32_t size);
// The slot of a stored unit, or -1.
int64_t bt_store_slot_of(BtStore* store, uint32_t unit);
