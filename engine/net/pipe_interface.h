// How a data pipe reaches the record that owns its data: the owner's PipeInterface (twelve
// operations, each taking the pipe first) and the PipeBinding the owner's connect manager holds
// and its pipes point to.
//
// Pipes speak in pipe ranges (units of what the source serves: the sub-file for a BT sub-file
// pipe), the owner in owner ranges (the torrent's units for BT); slots 1 and 2 convert. Three
// tables are built at connect-manager module start: the P2SP task's, the BT sub-file's and the
// BT torrent's (the eMule task's is static in its own module). The owners' modules fill the
// slots of their operations when they start; a slot they leave empty takes the slot caller's
// default (data_pipe.h). Engine thread only.
#pragma once

#include "engine/range.h"

#include <cstdint>

struct DataPipe;
struct Resource;
struct RangeList;

// Owner kinds of a binding.
enum : uint32_t {
    PIPE_OWNER_P2SP = 0,
    PIPE_OWNER_BT_SUB_FILE = 1,
    PIPE_OWNER_BT_TORRENT = 2,
    PIPE_OWNER_EMULE = 3,
    PIPE_OWNER_EMULE_P2SP = 4,  // the P2SP part of an eMule task
    PIPE_OWNER_UNBOUND = 5,     // what a pipe without binding reports
};

// What the owner knows of its file's name (slot 10). An HTTP pipe of an owner whose file has a
// known extension takes an HTML page in place of the file for an error.
enum FileNameKind : int32_t {
    FILE_NAME_NONE = 0,             // no name yet: the URL's extension decides
    FILE_NAME_KNOWN_EXTENSION = 1,  // the name ends in a known extension
    FILE_NAME_OTHER = 2,            // another name
};

// Completion of a read for upload: status, the owner's read record, bytes read, user data.
using PipeReadCallback = int32_t (*)(int32_t status, void* record, uint32_t bytes, void* user_data);

struct PipeInterface {
    // 0: the dispatcher changes the pipe's ranges (owner range, mode).
    int32_t (*assign_ranges)(DataPipe* pipe, const Range* range, uint32_t mode);
    // 1: owner range to pipe range.
    int32_t (*owner_to_pipe_range)(DataPipe* pipe, const Range* in, Range* out);
    // 2: pipe range to owner range.
    int32_t (*pipe_to_owner_range)(DataPipe* pipe, const Range* in, Range* out);
    // 3: the file's size, 0 while unknown.
    uint64_t (*file_size)(DataPipe* pipe);
    // 4: the pipe learned the size; non-zero: the owner refuses it.
    int32_t (*report_file_size)(DataPipe* pipe, uint64_t size);
    // 5: a data buffer of at least *size bytes (*size becomes its size).
    int32_t (*take_buffer)(DataPipe* pipe, uint32_t* size, void** buffer);
    // 6: gives a buffer back (size as it was given out; *buffer cleared).
    int32_t (*free_buffer)(DataPipe* pipe, uint32_t size, void** buffer);
    // 7: received data of a pipe range; the owner may take the buffer over (then *buffer null).
    int32_t (*put_data)(DataPipe* pipe, const Range* range, void** buffer, uint32_t length,
                        uint32_t buffer_size, Resource* resource);
    // 8: reads a range for upload; the callback reports it.
    int32_t (*read_for_upload)(DataPipe* pipe, const Range* range, PipeReadCallback callback,
                               void* user_data);
    // 9: the pipe asks for ranges.
    int32_t (*ask_for_ranges)(DataPipe* pipe);
    // 10: what the owner knows of its file's name.
    FileNameKind (*file_name_kind)(DataPipe* pipe);
    // 11: the owner's checked ranges (null: none).
    RangeList* (*checked_ranges)(DataPipe* pipe);
};

struct PipeBinding {
    uint32_t owner_kind;           // PIPE_OWNER_*
    int32_t file_index;            // -1 a whole task, else the BT sub-file (0 the eMule P2SP part)
    const void* converter;         // the BT sub-file table for BT owners, else null
    const PipeInterface* table;    // the owner's operations
    void* task;                    // the download task the owner belongs to (a DownloadTask), or null
};

// The task stays null until the owner's connect manager is given one (connect_manager_set_task).
void pipe_binding_init(PipeBinding* binding, uint32_t owner_kind, int32_t file_index,
                       const void* converter, const PipeInterface* table);
// The binding's file index; -1 for null.
[[nodiscard]] int32_t pipe_binding_file_index(const PipeBinding* binding);

// The built tables (empty until pipe_interface_build_all).
PipeInterface* pipe_interface_p2sp();
PipeInterface* pipe_interface_bt_sub_file();
PipeInterface* pipe_interface_bt_torrent();
// Connect-manager module start: the slots this module owns (range copies, the BT sub-file's
// change of ranges through its conversion, the BT torrent's slots that do nothing). The owners'
// modules add theirs afterwards.
void pipe_interface_build_all();
// Module stop: every slot of the three tables cleared.
void pipe_interface_clear_all();

// Slot 1 and 2 of the P2SP table: the range as it is.
[[nodiscard]] int32_t pipe_range_copy(DataPipe* pipe, const Range* in, Range* out);
// Slot 0 of the BT sub-file table: the torrent range through slot 1 of the pipe's binding (an
// empty range when it lies outside the sub-file), then pipe_change_ranges.
[[nodiscard]] int32_t bt_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
