// The common head of every data pipe (a connection that moves file data from a source), the
// calls every pipe kind uses on it, the slot callers through which pipes, dispatcher and connect
// manager reach the pipe's owner (with their defaults for an unbound pipe), and the dispatch of
// kind-specific operations by pipe kind (the only place where the kinds meet).
//
// The head's range lists and ranges hold owner units; the calls take and give pipe ranges and
// convert through slots 1 and 2 of the binding. Engine thread only.
//
// Pipes that drive sockets of the socket layer themselves (HTTP, FTP) also share the data buffer
// they fill for their current range and its delivery in whole units (PipeFill), how their steps
// nest with a close, how their socket callbacks begin and how they wait for a data buffer
// (PipeSteps, at the end).
#pragma once

#include "engine/data_buffer.h"
#include "engine/net/pipe_interface.h"
#include "engine/range.h"

#include <cstdint>

struct DownloadTask;
struct P2spTask;
struct Resource;

enum : uint32_t {
    PIPE_KIND_PEER = 201,
    PIPE_KIND_HTTP = 202,
    PIPE_KIND_FTP = 203,
};

enum : uint32_t {
    PIPE_STATE_NEW = 0,
    PIPE_STATE_CONNECTING = 1,
    PIPE_STATE_WAITING = 3,   // connected and waiting (peer pipes)
    PIPE_STATE_WORKING = 4,
    PIPE_STATE_FAILED = 5,
};

constexpr uint32_t DATA_PIPE_NO_DATA_YET = 0xFFFFFFFFu;  // last data time at creation

struct DataPipe {
    uint32_t kind;            // PIPE_KIND_*
    uint32_t state_since;     // tick count when the pipe entered its connecting, waiting or
                              // working state
    uint32_t speed;           // bytes/s, refreshed by the kind's speed operation
    uint32_t score;           // order key: speed of a working pipe, choke score of a waiting one
    uint32_t spare_count;     // slow-pipe tests survived because of its past speed
    uint32_t best_speed;
    uint32_t range_support;   // 1; 0 when the source cannot serve ranges
    uint32_t kind_flag;       // 1; the FTP pipe's logged-in flag; 0: the pipe continues sequentially
    uint32_t state;           // PIPE_STATE_*
    RangeList available;      // owner units the source can deliver
    RangeList assigned;       // owner units given to the pipe and not yet received
    Range current;            // owner units being received
    Range asked;              // owner units the pipe's request asked its source for: they arrive
                              // whether still wanted or not ({0, 0}: none, or a request whose end
                              // is open, which the pipe stops by closing its connection)
    Range held;               // a second range the dispatcher lets the pipe keep
    Range stream;             // {unit, 1}: the owner unit the pipe's open stream delivers next,
                              // set while its transfer runs ({0, 0}: no open stream)
    uint32_t outpaced;        // 1 while the source sends faster than the pipe reads: its data waits in
                              // the socket, and a second transfer would only share that reading
    uint32_t cancel_flag;     // the next assignment replaces the pipe's requests
    uint32_t marked_slow;     // set by the global strategy's slow-pipe pass
    void* global_record;      // the pipe's entry in the global strategy's list, or null
    uint32_t buffer_wait;     // 1 while waiting for a data buffer
    uint32_t last_data_time;  // tick count of the last send or receive
    Resource* resource;       // the source (not owned)
    PipeBinding* binding;     // null while unbound
    void* owner;              // the owner record whose data the pipe delivers (not owned)
};

// ---- The head ----------------------------------------------------------------------------------
// Speeds, score, spares, PIPE_STATE_NEW, current and held range, cancel flag cleared; binding
// null; range support and kind flag 1; last data time all ones; both lists empty.
void data_pipe_init(DataPipe* pipe, uint32_t kind, Resource* resource, void* owner);
// Empties both range lists.
void data_pipe_uninit(DataPipe* pipe);
// Binds (null unbinds).
void data_pipe_set_interface(DataPipe* pipe, PipeBinding* binding);
// The binding's file index, -1 when unbound.
[[nodiscard]] int32_t data_pipe_file_index(const DataPipe* pipe);
void data_pipe_set_buffer_wait(DataPipe* pipe, uint32_t flag);

// Available ranges: a pipe range mapped through slot 2 and added (nothing when unbound). The
// range-list calls answer OUT_OF_MEMORY when the list cannot get a node (the list as it was).
[[nodiscard]] int32_t data_pipe_add_available(DataPipe* pipe, const Range* range);
[[nodiscard]] bool data_pipe_has_available(const DataPipe* pipe);
void data_pipe_clear_available(DataPipe* pipe);

// Assigned ranges.
[[nodiscard]] int32_t data_pipe_add_assigned(DataPipe* pipe, const Range* range);
// The number of assigned ranges.
uint32_t data_pipe_assigned_count(const DataPipe* pipe);
void data_pipe_clear_assigned(DataPipe* pipe);
// The first assigned range in pipe terms (through slot 1); {0, 0} when there is none.
void data_pipe_first_assigned(DataPipe* pipe, Range* out);
// A pipe range mapped through slot 2 and removed.
[[nodiscard]] int32_t data_pipe_remove_assigned(DataPipe* pipe, const Range* range);
// Removes every assigned unit at or past the end of a file of size bytes (pipe terms); nothing
// when the size is 0 (unknown) or reaches the last unit a range can name.
[[nodiscard]] int32_t data_pipe_remove_past(DataPipe* pipe, uint64_t size);
// Keeps only the assigned ranges that are also available.
[[nodiscard]] int32_t data_pipe_limit_assigned(DataPipe* pipe);

// Current range: stored through slot 2, read back through slot 1 ({0, 0} when none).
void data_pipe_set_current_range(DataPipe* pipe, const Range* range);
// The range the pipe's request asked for (pipe range, stored through slot 2); null or an empty
// range clears it.
void data_pipe_set_asked(DataPipe* pipe, const Range* range);
void data_pipe_current_range_to_pipe(DataPipe* pipe, Range* out);
// The unit (pipe terms) an open stream delivers next, stored through slot 2 as a 1-unit range;
// null clears it.
void data_pipe_set_stream(DataPipe* pipe, const uint32_t* unit);

// ---- Slot callers --------------------------------------------------------------------------
// Each answers its slot's result. Unbound or with the slot empty: the result named.
// 0.
[[nodiscard]] int32_t data_pipe_assign_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
// 0, out untouched.
[[nodiscard]] int32_t data_pipe_owner_to_pipe_range(DataPipe* pipe, const Range* in, Range* out);
[[nodiscard]] int32_t data_pipe_pipe_to_owner_range(DataPipe* pipe, const Range* in, Range* out);
// 0.
uint64_t data_pipe_get_file_size(DataPipe* pipe);
[[nodiscard]] int32_t data_pipe_set_file_size(DataPipe* pipe, uint64_t size);
// Unbound: straight from the data buffer pool; empty slot: 0 and nothing taken.
[[nodiscard]] int32_t data_pipe_alloc_buffer(DataPipe* pipe, uint32_t* size, void** buffer);
// Unbound: straight back to the pool; empty slot: nothing.
int32_t data_pipe_free_buffer(DataPipe* pipe, uint32_t size, void** buffer);
// 0.
[[nodiscard]] int32_t data_pipe_put_data(DataPipe* pipe, const Range* range, void** buffer,
                                         uint32_t length, uint32_t buffer_size, Resource* resource);
[[nodiscard]] int32_t data_pipe_request_ranges(DataPipe* pipe);
// FILE_NAME_NONE.
[[nodiscard]] FileNameKind data_pipe_file_kind(DataPipe* pipe);
// The binding's owner kind; PIPE_OWNER_UNBOUND when unbound.
uint32_t data_pipe_owner_kind(const DataPipe* pipe);
// The download task that owns the pipe's owner record; null when unbound or when the owner
// belongs to no task.
DownloadTask* data_pipe_owner_task(const DataPipe* pipe);
// The P2SP task that owns the pipe's owner record, or null (another kind, or none).
P2spTask* data_pipe_owner_p2sp_task(const DataPipe* pipe);
// A server source's pipe fails: when the source is its task's origin (origin) and this failure
// brings it to its failure limit, the task's origin-only mode is switched off so that other
// sources are used.
void data_pipe_origin_failing(DataPipe* pipe, bool origin);
// How long a pipe waits before it asks again for a data buffer, by its speed (bytes/s): above
// 100000 50 ms, above 50000 100 ms, above 20000 200 ms, else 300 ms.
uint32_t data_pipe_buffer_wait_interval(uint32_t speed);

// ---- Pipe kinds ----------------------------------------------------------------------------
// A pipe kind's own operations. Each kind's module defines one const table, and the engine's
// table of kinds lists them (engine/net/engine_kinds.h).
struct PipeKindOps {
    // The dispatcher's new ranges for the pipe (pipe range, mode).
    int32_t (*change_ranges)(DataPipe* pipe, const Range* range, uint32_t mode);
    // Writes the current speed into the head.
    void (*update_speed)(DataPipe* pipe);
    // Closes the pipe and frees it.
    int32_t (*close)(DataPipe* pipe);
    // A new pipe of this kind on the resource for the owner (*out null before).
    int32_t (*create)(void* owner, Resource* resource, DataPipe** out);
    // Starts the new pipe: it connects and then asks its owner for ranges.
    int32_t (*open)(DataPipe* pipe);
    // Drops what the pipe was asked for at once (null: the kind has nothing to cancel).
    int32_t (*cancel)(DataPipe* pipe);
    // Bytes received into the pipe's data buffer and not yet handed to the owner, and in *first
    // the unit the buffer begins at (null: the kind hands on what arrives at once).
    uint32_t (*buffered)(const DataPipe* pipe, uint32_t* first);
};

// The kind's bytes received and not yet handed to the owner, and in *first (may be null) the unit
// their buffer begins at; 0 for a kind without them.
uint32_t data_pipe_buffered(const DataPipe* pipe, uint32_t* first);
// The kind's change of ranges; 0 for a kind without a table.
[[nodiscard]] int32_t pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
// The kind's speed operation; nothing for a kind without a table.
void data_pipe_update_speed(DataPipe* pipe);
// The kind's close; INVALID_ARGUMENT for a kind without a table.
int32_t data_pipe_close(DataPipe* pipe);
// The pipe kind that reads from a resource kind (PIPE_KIND_PEER, PIPE_KIND_HTTP, PIPE_KIND_FTP);
// 0 for others.
uint32_t data_pipe_kind_for(uint32_t resource_kind);
// A pipe of the resource's kind for the owner; INVALID_ARGUMENT for a kind without a table.
[[nodiscard]] int32_t data_pipe_create(void* owner, Resource* resource, DataPipe** out);
// The kind's start; INVALID_ARGUMENT for a kind without a table.
[[nodiscard]] int32_t data_pipe_open(DataPipe* pipe);
// The kind's cancel; 0 and nothing for a kind without one.
int32_t data_pipe_cancel(DataPipe* pipe);

// ---- Filling a data buffer, delivering whole units -----------------------------------------
// A pipe receives its current range into one of the owner's data buffers and hands the owner
// only whole units of it: a partial unit goes with them only where the data really ends (a full
// buffer, the file's end, or an end the pipe knows of), and the rest is asked for again.

// The data buffer a pipe fills for its current range (pipe units, from the range's first byte).
struct PipeFill {
    Range current;         // units being received into the buffer ({0, 0}: none)
    uint8_t* buffer;       // the owner's buffer being filled, null when none
    uint32_t buffer_size;  // its size as the owner gave it
    uint32_t held;         // bytes in it
    uint32_t target;       // bytes wanted in it before it is delivered
};

// Takes a buffer of want bytes (or what the owner gives, if less) for the current range: false
// when the owner has none now (the pipe waits for one, pipe_wait_for_buffer).
[[nodiscard]] bool pipe_fill_take(DataPipe* pipe, PipeFill* fill, uint32_t want);
// The buffer's data ends where it stops: the buffer is full or reaches the file's end (size in
// bytes, 0 when unknown).
[[nodiscard]] bool pipe_fill_ends(const PipeFill* fill, uint64_t size);
// Hands the buffer's whole units to the owner (data_pipe_put_data, for the pipe's resource), and
// its last partial unit too where the data ends (ends); the units leave the assigned list (short
// of a node they stay: asked again at worst) and the current range is cleared, the head's too.
// Without a whole unit to hand over the buffer is released. *delivered: the bytes handed over
// (0 when none). 0, or the owner's error from put_data (the buffer is the owner's or freed all
// the same).
[[nodiscard]] int32_t pipe_fill_deliver(DataPipe* pipe, PipeFill* fill, bool ends,
                                        uint32_t* delivered);
// Gives the buffer back unfilled (nothing when there is none); held becomes 0.
void pipe_fill_release(DataPipe* pipe, PipeFill* fill);

// ---- Steps and buffer waits ----------------------------------------------------------------
// A step of the pipe's own (a socket callback, a timer, a call from the owner) runs inside
// pipe_run_step: a close asked meanwhile (an owner may close the pipe from one of its slots)
// completes once the outermost step has returned. A pipe that gets no data buffer waits for one:
// the pool wakes it as soon as a buffer comes back, and a timer (data_pipe_buffer_wait_interval
// of its speed) is the fallback. The head's buffer_wait flag is set while it waits.

// The kind's side, every slot required.
struct PipeStepOps {
    // The pipe has failed: its callbacks end at their start.
    bool (*failed)(const DataPipe* pipe);
    // The pipe is closing: frees it once nothing is outstanding any more (pipe_steps_idle and
    // the kind's own operations and timers).
    void (*finish_close)(DataPipe* pipe);
    // The buffer wait is over: the pipe asks for a buffer again and goes on.
    void (*buffer_ready)(DataPipe* pipe);
};

struct PipeSteps {
    DataPipe* pipe;                  // the pipe whose steps these are
    const PipeStepOps* ops;
    uint32_t depth;                  // steps of the pipe's own on the stack (a close waits for them)
    uint32_t closing;                // the pipe's close has begun
    uint32_t buffer_timer;           // the buffer wait's fallback timer, 0 when not armed
    DataBufferWaiter buffer_waiter;  // queued with the pool while waiting for a data buffer
};

// Nothing running, nothing waited for.
void pipe_steps_init(PipeSteps* steps, DataPipe* pipe, const PipeStepOps* ops);

template <typename Step>
void pipe_run_step(PipeSteps* steps, Step step)
{
    ++steps->depth;
    step();
    if (--steps->depth == 0 && steps->closing)
        steps->ops->finish_close(steps->pipe);
}

// The start of every socket callback: false when the pipe is closing (freed now when nothing else
// is outstanding) or has failed.
bool pipe_callback_begins(PipeSteps* steps);
// The pipe got no buffer: it waits (the head's buffer_wait set) until the pool has one again or
// the fallback timer fires, then the kind's buffer_ready runs as a step. 0, INVALID_ARGUMENT for
// a closing pipe (nothing is waited for), or the timer's error.
[[nodiscard]] int32_t pipe_wait_for_buffer(PipeSteps* steps);
// The close begins: closing set, the buffer wait ended (its timer's cancellation still comes).
void pipe_steps_close(PipeSteps* steps);
// No step on the stack and no buffer timer armed.
bool pipe_steps_idle(const PipeSteps* steps);
