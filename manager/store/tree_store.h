// The tree store: the file in which the manager keeps the task tree across restarts
// (qvm_tree_store.dat in the system folder), one per process. It is the store scheme
// (manager/store/store.h) with this layout, little-endian:
//
//   0   u16 0 | u16 version 1 | u32 0
//   8   u32 node-id counter: the last id handed out
//   12  node records, one after another:
//         R+0   u16 live (1 live, 0 deleted)   R+2  u16 CRC-16/X.25
//         R+4   u32 bytes the CRC covers
//         R+8   u32 node id        R+12 u32 parent id     R+16 u32 previous sibling id
//         R+20  u32 next sibling   R+24 u32 first child   R+28 u32 last child   (0 = none)
//         R+32  u32 child count    R+36 u32 data length D R+40 u32 name length N (0..255)
//         R+44  D data bytes, then N name bytes (no terminator); the next record at R+44+D+N
//
// The CRC covers the node id, the ids of the links that are present (parent, previous, next,
// first child, last child in that order), the child count, D and N, then the data and the name;
// the word at R+4 counts those bytes. A fresh store is 13 bytes: the header and a filler byte.
//
// A node's record is appended when the node is made; link changes and same-length data or names
// are rewritten in place (a flush puts all of them in one batch); a data or name of another
// length gets a new record, written before the old one is marked deleted. Everything runs on the
// manager thread. Statuses: INVALID_WRITE_SIZE and INVALID_READ_SIZE for short pieces,
// INVALID_NODE_ID for a record that is not where its node says or a verify that disagrees with
// memory, -1 when the store cannot be opened, file-layer errors as they come.
#pragma once

#include "manager/store/store.h"
#include "manager/tree/tree_node.h"

#include <cstdint>

constexpr uint32_t TREE_STORE_NEXT_ID_AT = 8;
constexpr uint32_t TREE_STORE_HEADER = 12;
constexpr uint32_t TREE_RECORD_FIXED = 44;
constexpr uint32_t TREE_RECORD_LINKS_AT = 12;  // parent id, then the other four links
constexpr uint32_t TREE_RECORD_DATA_AT = 44;
constexpr const char* TREE_STORE_FILE_NAME = "qvm_tree_store.dat";
// Longest data a node may hold: its record stays below 64 MiB.
constexpr uint32_t TREE_DATA_MAX = 64u * 1048576 - TREE_RECORD_FIXED - TREE_NAME_MAX;

extern const StoreFormat kTreeStoreFormat;

// A live record as the scan gives it: valid until the next scan call. Data and name point into
// the record's image.
struct TreeScanResult {
    uint32_t id;
    TreeLinkIds links;
    uint32_t child_count;
    uint32_t data_length;
    const uint8_t* data;
    uint32_t name_length;
    const char* name;
    uint32_t record_offset;
};

// Looks a node up by id for the verify (the tree's id map).
using TreeStoreLookup = TreeNode* (*)(void* context, uint32_t id);

// ---- Life cycle ------------------------------------------------------------------------------------
// Sets the store up over path (closed); INVALID_ARGUMENT for a path too long for its companions.
[[nodiscard]] int32_t tree_store_init(const char* path);
void tree_store_uninit();
const char* tree_store_get_path();
// The scheme instance, for reports and tests.
Store* tree_store_instance();
[[nodiscard]] int32_t tree_store_open();
// With at_once closes at once, otherwise only after more than ten idle minutes.
[[nodiscard]] int32_t tree_store_close(bool at_once);
// Closed, idle more than five minutes, and a load met enough deleted records.
bool tree_store_needs_compaction();

// ---- Header ----------------------------------------------------------------------------------------
[[nodiscard]] int32_t tree_store_read_next_id(uint32_t* counter);
[[nodiscard]] int32_t tree_store_write_next_id(uint32_t counter);

// ---- Records ---------------------------------------------------------------------------------------
// The record image of a node (live word and CRC left to the scheme); *size its length.
// INVALID_ARGUMENT for data too long for a record.
[[nodiscard]] int32_t tree_store_image(const TreeNode* node, uint8_t** image, size_t* size);
// When the node has no record (offset 0) appends one and clears its dirty bits; a node with a
// record is left as it is.
[[nodiscard]] int32_t tree_store_append(TreeNode* node);
[[nodiscard]] int32_t tree_store_mark_deleted(const TreeNode* node);
// Marks a record that a node left behind (a node's older record).
[[nodiscard]] int32_t tree_store_mark_record_deleted(uint32_t offset, uint32_t id);
// Writes what the node's dirty bits name and clears them: a new record for TREE_DIRTY_RESIZED
// (or a node without a record), in place otherwise.
[[nodiscard]] int32_t tree_store_rewrite_node(TreeNode* node);
// A flush's writes in place go out together: from tree_store_begin_flush to tree_store_end_flush
// they are collected and then written through the journal, so that a crash leaves all or none.
// Appends go out at once. A failed end leaves the records as before or completes them at the
// next open.
void tree_store_begin_flush();
[[nodiscard]] int32_t tree_store_end_flush();

// ---- Loading ---------------------------------------------------------------------------------------
[[nodiscard]] int32_t tree_store_scan_begin();
// The next live record; null at the end (or on failure: tree_store_scan_status tells). Records
// that fail their CRC, carry id 0 or a name longer than 255 bytes are skipped and reported.
const TreeScanResult* tree_store_scan();
int32_t tree_store_scan_status();
// Records the last scan could not read: failed CRCs, damaged spans cut out (one each) and the
// records skipped for their id or name.
uint32_t tree_store_scan_unreadable();

// ---- Periodic work ---------------------------------------------------------------------------------
// Every 14th call walks the store against the tree (expected: the id map's count, the root
// included): each live record's node must be known at that offset, its link ids known, and a
// node without dirty bits must agree with its record.
[[nodiscard]] int32_t tree_store_verify(uint32_t expected, TreeStoreLookup lookup, void* context);
[[nodiscard]] int32_t tree_store_backup();
[[nodiscard]] int32_t tree_store_compact();
// What a failed verify does: the store is rewritten from the nodes in memory and the failing
// file is kept as ".old". Each node takes its new offset and its dirty bits are cleared.
[[nodiscard]] int32_t tree_store_rewrite_all(TreeNode* const* nodes, uint32_t count);
// Keeps a copy of the store as ".old" (records the load could not place in the tree), unless the
// load's scan kept the file as it was already.
[[nodiscard]] int32_t tree_store_keep_as_old();
