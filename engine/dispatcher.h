// The dispatcher: which pipe of a download fetches which units of the file.
//
// Each task (and each BT sub-file that downloads) has one. On a repeating timer it runs a
// dispatch pass over all pipes of the task's connect manager: first the manager's own cycle (which
// opens, closes and sorts pipes), then one of three passes chosen by the owner's answers: the
// unknown-size pass (one pipe fetches the file from its start while the size is unknown), the
// origin-only pass (only pipes on the origin are used) or the normal pass. Between passes it
// answers a single pipe that has run out of work. It never talks to sources: it hands ranges to
// pipes through their owner's pipe interface (slot 0) and learns what is still needed from the
// owner's DispatcherSource. Every pass rebuilds its lists from scratch. Engine thread only.
//
// A unit is fetched once: what a pipe receives or has asked its source for (DataPipe::current and
// asked) is given to no other pipe, and a piece split off a range in progress leaves the
// assignment of the pipe that had it at once, so that its request ends where its range now ends.
// A pipe that asks when everything left is in flight elsewhere gets nothing.
#pragma once

#include "base/containers/list.h"
#include "engine/range.h"

#include <cstdint>

struct ConnectManager;
struct DataPipe;
struct Resource;

// What the owner tells the dispatcher; each operation receives the context first.
struct DispatcherSource {
    // 0: the file size in bytes, 0 while unknown.
    uint64_t (*file_size)(void* context);
    // 1: true once the owner trusts only the origin.
    bool (*origin_only)(void* context);
    // 2: true when the resource is the origin.
    bool (*is_origin)(void* context, const Resource* resource);
    // 3: the priority ranges into out (left as it is when there are none); true when the priority
    // list has just become empty.
    bool (*priority_ranges)(void* context, RangeList* out);
    // 4: the ranges still to dispatch (the file less what is received) into out.
    void (*ranges_to_dispatch)(void* context, RangeList* out);
    // 5: the correct manager's list of ErrorBlock entries, or null.
    void (*error_blocks)(void* context, List** out);
    // 6: the play-while-downloading flag (false for every owner of this system).
    bool (*play_while_downloading)(void* context);
    void* context;
};

constexpr uint32_t DISPATCHER_NO_HEAD = 0xFFFFFFFFu;

struct Dispatcher {
    DispatcherSource source;
    ConnectManager* connect_manager;
    RangeList started;     // first units (as 1-unit ranges) of what was handed out since the pass began
    RangeList crowded;     // first units at which more than 2 pipes download
    RangeList given_again; // units handed to a second pipe at the end of the download: never a third
    uint64_t again_bytes;  // bytes of the download given again so far (fetched twice at most)
    RangeList stalled_open; // stalled pipes' pieces left open and counted in again_bytes (the download)
    uint32_t head_marker;  // the first needed unit once a pipe was given it; DISPATCHER_NO_HEAD none
    uint32_t pass_timer;   // timer ids, 0 when not armed
    uint32_t soon_timer;
    uint32_t settle_timer;  // the pass once pipes that have just begun to work show a speed
};

// Reads the settings (dispatcher.dispatcher_time_interval_s 2, dispatcher.min_dispatch_block_num
// 1, dispatcher.min_alloc_dispatch_item_num 128 and the unused play-while-downloading keys) and
// makes the item pool.
[[nodiscard]] int32_t dispatcher_module_init();
int32_t dispatcher_module_uninit();

// Copies the source, sets the connect manager; empty lists, no head, no timers.
[[nodiscard]] int32_t dispatcher_init(Dispatcher* d, const DispatcherSource* source,
                                      ConnectManager* cm);
// Zeroes the source and the manager, frees the lists' nodes, markers cleared (timers must be
// stopped first). Nothing for null.
void dispatcher_clear(Dispatcher* d);
// Arms the repeating pass timer and runs one pass at once; the timer's error.
[[nodiscard]] int32_t dispatcher_start(Dispatcher* d);
// Cancels both timers.
void dispatcher_stop(Dispatcher* d);
// A pass on the next loop turn, unless one is pending already. A timer that cannot be armed is
// traced; the repeating pass then does the work.
void dispatcher_dispatch_soon(Dispatcher* d);
// One dispatch pass now (what the timers run); nothing for a dispatcher without a connect manager.
void dispatcher_dispatch(Dispatcher* d);
// A pipe without work asks for more; INVALID_ARGUMENT for null.
[[nodiscard]] int32_t dispatcher_request(Dispatcher* d, DataPipe* pipe);
// The pipes the connect manager (with its sub-managers) can run at once for its download: each
// server it may still use (neither failed nor discarded) with its per-server limit (one pipe when it
// serves no ranges), each peer and CDN source with one, within the limits per side, per task and,
// under the global strategy, for the whole engine. At least 1; 1 for a null manager.
[[nodiscard]] uint32_t dispatcher_pipe_room(ConnectManager* cm);
// The share of one pipe when `room` pipes can share `unreceived` bytes: what a request of one of
// them asks for at most (whole units of unit_size, at least one). UINT64_MAX when no other pipe can
// join (room 1): the request asks for the whole rest.
[[nodiscard]] uint64_t dispatcher_share_bytes(uint64_t unreceived, uint32_t room, uint64_t unit_size);
// The share of the task's download for the next request of one of its pipes
// (dispatcher_share_bytes of the bytes not yet received and dispatcher_pipe_room); while the size
// is unknown UINT64_MAX when no other pipe can join, otherwise 0 (the pipe's own rule). 0 for a
// null dispatcher or one without a connect manager.
[[nodiscard]] uint64_t dispatcher_request_share(Dispatcher* d);
// The units of a slow holder's remainder given again to a pipe at the end of a download: half of
// the left_units it still has to receive, at most budget_units; 0 when the holder (at speed bytes/s,
// 0 unknown) finishes within a second, when it would take no more than twice as long for them as the
// asker (at asker_speed, 0 unknown) on a request of its own (counting 100 ms for the request), or
// when the piece would be under 64 KiB.
[[nodiscard]] uint32_t dispatcher_again_units(uint64_t left_units, uint32_t speed, uint32_t asker_speed,
                                              uint64_t budget_units, uint64_t unit_size);
// Hands the range to the pipe through its owner's slot 0, the pipe's cancel flag (read and
// cleared) as the mode. True when given (also for a null pipe or range or a count of 0, where
// nothing happens), false when the pipe's available ranges do not hold the range or the pipe
// refuses it (its error traced; the cancel flag stays set).
bool dispatcher_assign(DataPipe* pipe, const Range* range);
