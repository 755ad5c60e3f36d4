// The file manager: non-blocking access to a data file from the engine thread.
//
// Open (with creation and growth to the file size), reads and writes of whole range units at
// unit-aligned offsets (byte offset = first unit x range unit), resize and close each become a
// device request that a file thread performs; completions come back on the engine thread as
// callbacks. Per file, reads and writes wait in two queues; at most one read and up to
// FILE_WRITES_IN_FLIGHT writes are in flight, besides one flush (it waits for the writes queued
// before it, not for later ones). Writes in flight may come back in any order (a retry goes out
// after the writes behind it); their batches are reported in the order they were queued. A failed
// read, write or flush is tried three times in all (a short transfer and a time-out count as
// failures). Everything runs on the engine thread.
//
// States of a file: opening (open in flight), open, resizing (a resize at the head of the write
// queue, reads held), closing (new work refused with FILE_MANAGER_CLOSING, queued reads cancelled,
// waiting for the queues to drain), closed (the record is freed after the close callback).
#pragma once

#include "base/containers/list.h"
#include "base/file/file.h"
#include "engine/data_receiver.h"
#include "engine/file_manager_status.h"

#include <cstdint>

struct ManagedFile;

// (file, user, status): 0 done, FILE_MANAGER_OPEN_CLOSED when a close was asked meanwhile, else the
// error (INSUFFICIENT_DISK_SPACE for too little disk space, -1 for a time-out). Also the completion
// of a resize.
using FileOpenCallback = void (*)(ManagedFile* file, void* user, int32_t status);
// (file, user, batch, status): 0 once the whole batch is written (not yet flushed: see
// file_manager_sync), the error when it failed, FILE_MANAGER_WRITE_CANCELLED when it was cancelled.
// The records' buffers are back in the data buffer pool; the records are the callee's to free; the
// batch list itself is freed after the call.
using FileWriteCallback = void (*)(ManagedFile* file, void* user, List* batch, int32_t status);
// (file, user, read record, status, bytes read): 0 and the record's length, the error and 0, or
// FILE_MANAGER_READ_CANCELLED when the read was cancelled.
using FileReadCallback = void (*)(ManagedFile* file, void* user, RangeData* record, int32_t status, uint32_t bytes);
// (user, file, status): the record is freed after the call.
using FileCloseCallback = void (*)(void* user, ManagedFile* file, int32_t status);

// (file, user, status): 0 once every write queued before it is on the disk, the error when the
// flush failed, FILE_MANAGER_WRITE_CANCELLED when it was cancelled.
using FileSyncCallback = void (*)(ManagedFile* file, void* user, int32_t status);
// (file, user): the flush starts now; every write queued before it has been reported, and writes
// reported from now on may or may not be covered by it.
using FileSyncStartCallback = void (*)(ManagedFile* file, void* user);

// The kinds of queued request (the device operation codes they become).
enum : int16_t {
    FILE_REQUEST_RESIZE = 520,  // reopen at a new size
    FILE_REQUEST_READ = 521,
    FILE_REQUEST_WRITE = 522,
    FILE_REQUEST_SYNC = 530,    // a write of nothing that flushes the file's data
};

union FileCallback {
    FileOpenCallback resize;
    FileReadCallback read;
    FileWriteCallback write;
    FileSyncCallback sync;
};

// Writes a file keeps in flight at once: the file thread goes from one to the next without a
// round trip through the engine.
constexpr uint32_t FILE_WRITES_IN_FLIGHT = 8;

struct FileRequest {
    RangeData* data;          // the record to write or to read into; null for a resize
    List* batch;              // the batch list a write came in; null otherwise
    FileCallback callback;    // completion
    FileSyncStartCallback started;  // a flush: told when it starts (may be null)
    void* user;
    int16_t failed_attempts;
    int16_t kind;             // FILE_REQUEST_*
    uint32_t last_of_batch;   // the batch callback runs after this request
    uint32_t cancelled;
    uint32_t in_flight;       // a write posted and not yet back
    uint32_t finished;        // a write done with (written or failed): it waits to leave in order
    int32_t outcome;          // a finished write's result, or its batch's first failure
};

struct ManagedFile {
    char name[256];           // the file's name (up to 255 bytes: a data file name with ".kx")
    char folder[256];
    uint32_t name_length;
    uint32_t folder_length;
    uint64_t current_size;    // the size the file was opened with
    uint64_t new_size;        // the size the last resize asked for
    VzFile handle;            // -1 while not open
    List read_queue;          // FileRequest
    List write_queue;         // FileRequest (resizes and flushes queue here too)
    FileRequest* flushing;    // the flush in flight beside later writes, else null
    FileCloseCallback close_callback;  // the close request
    void* close_user;
    FileOpenCallback open_callback;    // the open request
    void* open_user;
    FileRequest* reopen;      // the resize whose reopen is in flight, else null
    uint32_t pending_open;    // id of the posted open message
    uint32_t open_completed;  // 1 once an open succeeded
    uint32_t closing;
    uint32_t resize_pending;  // reads wait while set
    uint32_t open_in_flight;
    uint32_t read_in_flight;
    uint32_t writes_in_flight;  // posted writes not yet back (up to FILE_WRITES_IN_FLIGHT)
    uint32_t close_posted;
};

// ---- Module ----------------------------------------------------------------------------------
// Makes the record slabs (files 8, requests 32, batch lists 32; dry slabs fall back to the page
// pool) and reads file_manager.open_file_timeout (-1: none), file_manager.rw_file_timeout (15000)
// and file_manager.close_file_timeout (5000), in ms.
[[nodiscard]] int32_t file_manager_module_init();
int32_t file_manager_module_uninit();

// ---- Files -------------------------------------------------------------------------------------
// Makes the record and posts the open of folder + name (created when missing, grown to size; a
// larger file fails). INVALID_ARGUMENT when name, folder, user or callback is missing or the path
// does not fit 255 bytes; the slab's or the loop's error otherwise.
[[nodiscard]] int32_t file_manager_open(const char* name, const char* folder, uint64_t size,
                                        void* user, FileOpenCallback callback, ManagedFile** out);
// A new size: nothing when equal; otherwise a resize is queued behind the queued writes. A
// smaller size deletes the file and starts it anew: every queued read and write is cancelled then.
// The callback follows.
[[nodiscard]] int32_t file_manager_set_size(ManagedFile* file, uint64_t size, void* user,
                                            FileOpenCallback callback);
// Records the size without reopening (a file already open or opening). Nothing for null, nor
// while a resize is queued: the file keeps its old size until the resize makes the new one.
void file_manager_record_size(ManagedFile* file, uint64_t size);
// Writes a list of records: the list's records move into a batch of their own (the list ends
// empty), each record one write request. FILE_MANAGER_CLOSING while closing (the list is
// untouched).
[[nodiscard]] int32_t file_manager_write(ManagedFile* file, List* records,
                                         FileWriteCallback callback, void* user);
// Flushes the file's data to the disk once every write queued before it is done (writes go out
// unflushed: this is what makes them durable); `started` (may be null) is called then. The flush
// runs on the file thread for slow operations while later writes go on; a flush queued behind one
// in flight waits for it. No time-out: the flush ends when the disk has the data.
// FILE_MANAGER_CLOSING while closing.
[[nodiscard]] int32_t file_manager_sync(ManagedFile* file, FileSyncStartCallback started,
                                        FileSyncCallback callback, void* user);
// Reads record->length bytes at the record's first unit into its buffer. FILE_MANAGER_CLOSING while
// closing.
[[nodiscard]] int32_t file_manager_read(ManagedFile* file, RangeData* record,
                                        FileReadCallback callback, void* user);
// Reads the same synchronously through a handle of its own (the cid samples): the first error,
// END_OF_FILE when the file ends first.
[[nodiscard]] int32_t file_manager_read_sync(ManagedFile* file, RangeData* record);
// Closes once the queues have drained; queued reads are cancelled, queued writes still run. An open
// in flight is cancelled (its callback receives FILE_MANAGER_OPEN_CLOSED). FILE_MANAGER_CLOSING
// when already closing.
int32_t file_manager_close(ManagedFile* file, FileCloseCallback callback, void* user);
// Whether the open completed successfully.
bool file_manager_is_open(const ManagedFile* file);
