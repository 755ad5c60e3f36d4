/*
 * Keeps three operation tables in static storage and fills the slots served by functions here or
 * in the pipe code. The getters hand out writable pointers, so other modules can set further
 * slots. A build clears the tables first, so it has to run before those modules write, and a
 * second build drops what they added. A P2SP change of ranges goes straight to the pipe, a BT
 * sub-file one is converted through the pipe's binding first, and a torrent one ends in a stub.
 */
#include "engine/net/pipe_interface.h"

#include "engine/net/data_pipe.h"

namespace {

PipeInterface g_p2sp{};
PipeInterface g_bt_sub_file{};
PipeInterface g_bt_torrent{};

// The BT torrent table's slots that do nothing.
int32_t assign_nothing(DataPipe*, const Range*, uint32_t)
{
    return 0;
}

int32_t refuse_no_size(DataPipe*, uint64_t)
{
    // Zero means accepted, so the pipe carries on with whatever size it learned.
    return 0;
}

int32_t read_nothing(DataPipe*, const Range*, PipeReadCallback, void*)
{
    return 0;
}

FileNameKind no_file_name(DataPipe*)
{
    return FILE_NAME_NONE;
}

RangeList* no_checked_ranges(DataPipe*)
{
    return nullptr;
}

}  // namespace

void pipe_binding_init(PipeBinding* binding, uint32_t owner_kind, int32_t file_index,
                       const void* converter, const PipeInterface* table)
{
    binding->owner_kind = owner_kind;
    binding->file_index = file_index;
    binding->converter = converter;
    binding->table = table;
    binding->task = nullptr;
}

int32_t pipe_binding_file_index(const PipeBinding* binding)
{
    return binding != nullptr ? binding->file_index : -1;
}

PipeInterface* pipe_interface_p2sp()
{
    return &g_p2sp;
}

PipeInterface* pipe_interface_bt_sub_file()
{
    return &g_bt_sub_file;
}

PipeInterface* pipe_interface_bt_torrent()
{
    return &g_bt_torrent;
}

void pipe_interface_build_all()
{
    pipe_interface_clear_all();
    g_p2sp.assign_ranges = pipe_change_ranges;
    g_p2sp.owner_to_pipe_range = pipe_range_copy;
    g_p2sp.pipe_to_owner_range = pipe_range_copy;

    g_bt_sub_file.assign_ranges = bt_pipe_change_ranges;

    g_bt_torrent.assign_ranges = assign_nothing;
    g_bt_torrent.report_file_size = refuse_no_size;
    g_bt_torrent.read_for_upload = read_nothing;
    g_bt_torrent.file_name_kind = no_file_name;
    g_bt_torrent.checked_ranges = no_checked_ranges;
}

void pipe_interface_clear_all()
{
    // Nulls the slots in place, so a table pointer that a binding already holds still points to a
    // table.
    g_p2sp = PipeInterface{};
    g_bt_sub_file = PipeInterface{};
    g_bt_torrent = PipeInterface{};
}

int32_t pipe_range_copy(DataPipe*, const Range* in, Range* out)
{
    *out = *in;
    return 0;
}

int32_t bt_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    Range sub_file{0, 0};
    // A range outside the sub-file stays empty, which the pipe's change of ranges refuses.
    (void)data_pipe_owner_to_pipe_range(pipe, range, &sub_file);
    return pipe_change_ranges(pipe, &sub_file, mode);
}
