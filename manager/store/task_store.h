// The task store: the one file in which the manager keeps its task list across restarts
// (qvm_task_store.dat in the system folder), one per process. It is the store scheme
// (manager/store/store.h) with this layout:
//
//   0       u16 0 | u16 version 1 | u32 0
//   8       u32 next task id
//   12      16 x u32 resume list: tasks running when the manager last stopped them (0 = empty)
//   76      u32 order count n (at most 65535)
//   80      65535 x u32 order list: the downloading list in display order (first n count)
//   262220  task records: u16 live | u16 CRC-16/X.25 over the rest | u32 L | 80-byte info block |
//           variable parts (manager/task/task_layout.h); the next record starts at R + 8 + L
//
// A fresh store is 262221 bytes: the header, zeros, and a filler byte that the first record
// overwrites. Records are appended and never grown: a task whose variable parts change gets a
// new record (written before the old one is marked deleted); the info block and BT sub-file
// records are rewritten in place, with the CRC. The scheme's crash-safety rules hold throughout.
//
// Every operation opens the store on demand; the task-loading thread uses it during a load while
// every other caller waits, the manager thread otherwise. Statuses: INVALID_WRITE_SIZE and
// INVALID_READ_SIZE for short pieces, INVALID_TASK for a record that is not where its task says,
// INVALID_TASK_ID when the verify meets a record of no known task, -1 when the store cannot be
// opened, file-layer errors as they come. Readers answer a pointer, null on failure.
#pragma once

#include "manager/store/store.h"
#include "manager/task/manager_task.h"

#include <cstdint>

constexpr uint32_t TASK_STORE_NEXT_ID_AT = 8;
constexpr uint32_t TASK_STORE_RESUME_AT = 12;
constexpr uint32_t TASK_STORE_RESUME_COUNT = 16;
constexpr uint32_t TASK_STORE_ORDER_COUNT_AT = 76;
constexpr uint32_t TASK_STORE_ORDER_AT = 80;
constexpr uint32_t TASK_STORE_ORDER_MAX = 65535;
constexpr uint32_t TASK_STORE_HEADER = TASK_STORE_ORDER_AT + 4 * TASK_STORE_ORDER_MAX;
static_assert(TASK_STORE_HEADER == 262220, "records start at 262220");
constexpr const char* TASK_STORE_FILE_NAME = "qvm_task_store.dat";

extern const StoreFormat kTaskStoreFormat;

// A live record as the scan gives it: valid until the next scan call.
struct TaskScanResult {
    TaskInfoBlock info;       // QVM_FLAG_PARTS_IN_MEMORY cleared, state corrected for the start rule
    uint32_t record_offset;
    uint32_t dirty;           // TASK_DIRTY_STATE when the start rule changed the state
    bool waiting;             // the start rule made the task waiting
};

// Looks a task up by id for the verify and the rewrite from memory (the task manager's id map).
using TaskStoreLookup = ManagerTask* (*)(void* context, uint32_t task_id);

// ---- Life cycle ------------------------------------------------------------------------------------
// Sets the store up over path (closed); INVALID_ARGUMENT for a path too long for its companions.
[[nodiscard]] int32_t task_store_init(const char* path);
void task_store_uninit();
const char* task_store_get_path();
// The scheme instance, for reports and tests.
Store* task_store_instance();
[[nodiscard]] int32_t task_store_open();
[[nodiscard]] int32_t task_store_close(bool at_once);

// ---- Header fields ---------------------------------------------------------------------------------
// The next id at 8 into *id; the read's error (*id 0 then).
[[nodiscard]] int32_t task_store_read_next_id(uint32_t* id);
[[nodiscard]] int32_t task_store_write_next_id(uint32_t id);
// The 16 resume ids into a static buffer; null on a short read.
const uint32_t* task_store_read_resume_list();
// Writes 16 ids and forgets the resume list a load kept.
[[nodiscard]] int32_t task_store_write_resume_list(const uint32_t ids[TASK_STORE_RESUME_COUNT]);
// The order count into *count; the read's error (*count 0 then).
[[nodiscard]] int32_t task_store_read_order_count(uint32_t* count);
// byte_count bytes of the order list (ids, 4 bytes each).
[[nodiscard]] int32_t task_store_read_order_list(uint32_t* ids, uint32_t byte_count);
// The count and, when ids are given, count ids, as one write. INVALID_ARGUMENT above 65535.
[[nodiscard]] int32_t task_store_write_order_list(uint32_t count, const uint32_t* ids);

// ---- Records ---------------------------------------------------------------------------------------
// When the task has no record yet (offset 0), appends one from its full record and sets the
// offset; in every case clears the dirty bits.
[[nodiscard]] int32_t task_store_append(ManagerTask* task);
[[nodiscard]] int32_t task_store_mark_deleted(ManagerTask* task);
// With dirty bits set: rewrites the info block in place and clears them.
[[nodiscard]] int32_t task_store_update_info(ManagerTask* task);

// Part readers: the part of the task's record at its place. Texts come NUL-terminated in static
// buffers that the next reader call overwrites.
const char* task_store_read_path(ManagerTask* task);
const char* task_store_read_name(ManagerTask* task);
const char* task_store_read_url(ManagerTask* task);
// The referer: only with QVM_FLAG_HAS_REFERER.
const char* task_store_read_part4(ManagerTask* task);
const char* task_store_read_seed_path(ManagerTask* task);
// The 20-byte content id: only with QVM_FLAG_CID_KNOWN.
const uint8_t* task_store_read_cid(ManagerTask* task);
// The whole user-data blob into buffer (URL kinds, and BT with the BT call): INVALID_USER_DATA
// without QVM_FLAG_HAS_USER_DATA, NOT_ENOUGH_BUFFER when length is below the blob's.
[[nodiscard]] int32_t task_store_read_user_data(ManagerTask* task, uint8_t* buffer, uint32_t length);
[[nodiscard]] int32_t task_store_read_bt_user_data(ManagerTask* task, uint8_t* buffer, uint32_t length);
// The selected indices in a new pool block (the caller frees it with pool_free); null on failure.
uint16_t* task_store_read_file_indices(ManagerTask* task);
// Sub-file record `position` of the selection into a static record; null on failure.
const BtSubFileRecord* task_store_read_bt_file(ManagerTask* task, uint32_t position);
[[nodiscard]] int32_t task_store_write_bt_file(ManagerTask* task, uint32_t position, const BtSubFileRecord* record);

// Rewrites with a new variable part. With the parts in memory the caller has changed them
// already; otherwise the other parts are read from the old record. The new record is written
// before the old one is marked deleted; the task takes the new offset (and, for a bare block,
// the new flag and length).
[[nodiscard]] int32_t task_store_rewrite_with_cid(ManagerTask* task, const uint8_t cid[TASK_KEY_BYTES]);
[[nodiscard]] int32_t task_store_append_with_name(ManagerTask* task, const char* name, uint32_t length);
[[nodiscard]] int32_t task_store_rewrite_bt_with_name(ManagerTask* task, const char* name, uint32_t length);
[[nodiscard]] int32_t task_store_append_with_user_data(ManagerTask* task, const uint8_t* data, uint32_t length);
[[nodiscard]] int32_t task_store_append_with_bt_data(ManagerTask* task, const uint8_t* data, uint32_t length);

// ---- Loading ---------------------------------------------------------------------------------------
// Starts a load with the setting system.task_auto_start.
[[nodiscard]] int32_t task_store_scan_begin(int32_t auto_start);
// The next live record, its state corrected by the start rule; null at the end (or on failure:
// task_store_scan_status tells). Records that fail their CRC or whose texts do not fit the
// readers are skipped and reported.
const TaskScanResult* task_store_scan();
// 0 after a scan that ended normally, else what stopped it.
int32_t task_store_scan_status();
// Records the last scan could not read: failed CRCs, damaged spans cut out (one each) and
// records whose texts do not fit the readers.
uint32_t task_store_scan_unreadable();
// Records the last scan met (store_scan_records): when the scan met the whole file, more than
// the header's order list can name; UINT32_MAX when it cut damage out (records may be gone).
uint32_t task_store_scan_records();
// Keeps the file as ".old" for damage the load found in the header (once per scan).
[[nodiscard]] int32_t task_store_keep_as_old();

// ---- Notes of a deletion and of a rename ----------------------------------------------------------
// A deletion with files marks the task's record first and removes the files after it, so that a
// crash between the two never brings the task back; a rename moves the task's file first and
// records the name after it. What each is about to do is noted before, beside the store, so that
// the next load can finish or undo what a stop cut off. A note is replaced whole, one at a time:
//
//   ".del"  "KDEL" | u32 task id | u32 offset of the task's record | folder | name | u16 CRC
//   ".ren"  "KREN" | u32 task id | folder | old name | new name | u16 CRC
//
// each text {u8 n, n bytes}, 1 to 255 bytes, the CRC-16/X.25 over every byte before it. The load
// acts on a note only when it is whole and agrees with the store (the task's record, its folder,
// plain names in it); any other file under a note's name (an earlier format, damage, a file put
// there by something else) is set aside as the note's name with ".old" and reported.

// What a note holds: the texts terminated (to: the rename's new name).
struct TaskNote {
    uint32_t task_id;
    uint32_t record_offset;  // a deletion's
    char folder[256];
    char from[256];          // a deletion's file name; a rename's old name
    char to[256];
};
enum TaskNoteState : int32_t {
    TASK_NOTE_NONE = 0,      // no note
    TASK_NOTE_READ = 1,      // a whole note
    TASK_NOTE_UNUSABLE = 2,  // a file under the note's name that is not a whole note of its kind
};

// Notes what the deletion of the task (its record at record_offset) removes.
[[nodiscard]] int32_t task_store_note_removal(uint32_t task_id, uint32_t record_offset, const char* folder,
                                              const char* name);
// The note of a deletion: 0 with *state, or the error that kept it from being read.
[[nodiscard]] int32_t task_store_noted_removal(TaskNote* note, TaskNoteState* state);
// Drops the note (the files are gone, or they belong to a task after all).
void task_store_clear_removal();
// Moves the note aside (why: for the trace); the file layer's result.
[[nodiscard]] int32_t task_store_set_aside_removal(const char* why);
// Notes a rename of the task's file in folder from one name to another.
[[nodiscard]] int32_t task_store_note_rename(uint32_t task_id, const char* folder, const char* from, const char* to);
[[nodiscard]] int32_t task_store_noted_rename(TaskNote* note, TaskNoteState* state);
void task_store_clear_rename();
[[nodiscard]] int32_t task_store_set_aside_rename(const char* why);
// Deletes the copies of notes (".del.tmp", ".ren.tmp") that an interrupted write left.
void task_store_drop_note_copies();
// The folder and name of the record of task_id at offset, live or deleted (its size and CRC
// checked): *live says which. INVALID_TASK when the record is not there or its texts do not fit.
[[nodiscard]] int32_t task_store_read_stored_place(uint32_t offset, uint32_t task_id, bool* live, char folder[256],
                                                   char name[256]);

// ---- Periodic work ---------------------------------------------------------------------------------
// Every 14th call walks the store against the task manager's id map (expected: its task count).
[[nodiscard]] int32_t task_store_verify(uint32_t expected, TaskStoreLookup lookup, void* context);
[[nodiscard]] int32_t task_store_backup();
int32_t task_store_restore();
bool task_store_needs_compaction();
[[nodiscard]] int32_t task_store_compact();
// What a failed verify does: the store is rewritten from the tasks in memory (their records in
// the given order, parts from memory or from their old records) and the failing file is kept as
// ".old". Each task takes its new offset and its dirty bits are cleared; a task whose parts can
// be had neither from memory nor from the store is left out with offset 0 and counted in *lost.
[[nodiscard]] int32_t task_store_rewrite_all(ManagerTask* const* tasks, uint32_t count, uint32_t* lost);

