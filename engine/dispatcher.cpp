// The dispatcher: module, life cycle, timers, the three passes and the per-pipe request.
#include "engine/dispatcher.h"

#include "base/containers/map.h"
#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/slab.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/correct_manager.h"
#include "engine/engine_settings.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/data_pipe.h"
#include "engine/net/resource.h"

#include <algorithm>

namespace {

constexpr uint32_t kTimerPass = 10;    // the repeating pass timer's kind word
constexpr uint32_t kTimerSoon = 11;    // the immediate pass
constexpr uint32_t kTimerSettle = 12;  // the pass once new working pipes show a speed
// A pipe's speed shows after its first quarter second of data: the connect manager opens more
// pipes on a source that shows one.
constexpr uint32_t kSettleMs = 250;
constexpr uint32_t kCrowdLimit = 2;    // more pipes than this starting at one unit crowd it
constexpr uint32_t kExtraSweeps = 2;   // extra sweeps of a normal pass
constexpr uint32_t kWholeFilePipes = 3;  // range-capable pipes up to which a range-less one gets the file
// What a stream pipe (FTP) throws away when its transfer is given up before the file's end: the
// server's send buffer and the data socket's receive buffer, full whenever the pipe reads slower
// than the server sends. vsftpd's log on loopback counts 3.6-4.1 MiB sent per ABOR, whatever
// the point of the transfer (Linux grows a send buffer up to tcp_wmem's 4 MiB).
constexpr uint64_t kStreamEndBytes = uint64_t{4} << 20;
// At the end a slow holder's remainder is given again in pieces of at least this (a smaller piece
// costs a request and a round trip for less than it saves), all of them together at most a
// kAgainBudgetDivisor-th of the file.
constexpr uint64_t kAgainMinBytes = 64 << 10;
constexpr uint64_t kAgainBudgetDivisor = 200;
// A holder's speed is judged once it has worked this long (its first figures run low).
constexpr uint32_t kAgainTrustMs = 1000;
// What a new request costs the asker before its first byte (connection and request), counted
// when its finish is weighed against the holder's.
constexpr uint64_t kAgainRequestMs = 100;
// A holder is slow enough to be given again only when it would take more than this many times
// as long as the asker for its rest: between pipes of about one speed a copy only races the
// holder, and what the holder has on its way when it is cut back is thrown away.
constexpr uint64_t kAgainSlowerFactor = 2;
// A piece split off the range of a pipe on its way to it is at least this (its next request
// would otherwise fetch it with less delay than a request of the asker's own).
constexpr uint64_t kSplitMinBytes = 256 << 10;

struct DispatcherSettings {
    int32_t interval_s = 2;
    int32_t min_block = 1;
    int32_t item_count = 128;
    // Read for the play-while-downloading mode, which no owner of this system uses.
    int32_t vod_once_alloc_time = 10;
    int32_t vod_first_wait_time = 3;
    int32_t max_wait_time = 15;
};

DispatcherSettings g_settings;
Slab* g_item_slab = nullptr;

uint32_t min_block()
{
    return g_settings.min_block < 1 ? 1 : static_cast<uint32_t>(g_settings.min_block);
}

uint64_t range_end(const Range& r)
{
    return uint64_t{r.first} + r.count;
}

// Whether the pipe reads a stream that costs kStreamEndBytes each time a transfer ends before
// the file does (FTP): such a pipe is never handed a piece smaller than that.
bool ends_cost(const DataPipe* pipe)
{
    return pipe->kind == PIPE_KIND_FTP;
}

// The units of kStreamEndBytes (at least 1).
uint64_t stream_end_units()
{
    uint64_t units = kStreamEndBytes / range_get_unit_size();
    return units != 0 ? units : 1;
}

// The end of a piece of `block` units from `pos` in a gap that ends at `limit`: the gap's end when
// what would be left of it is under kSplitMinBytes (a request of its own for such a remnant costs
// a round trip for a few bytes; with sixteen pipes they were a third of the requests).
uint64_t piece_end_in(uint64_t pos, uint64_t block, uint64_t limit)
{
    uint64_t end = pos + block;
    return end >= limit || (limit - end) * range_get_unit_size() < kSplitMinBytes ? limit : end;
}

// The least a piece split off another pipe's range is worth to the asker: what it receives in a
// quarter of a second, at least kSplitMinBytes.
uint64_t split_min_bytes(const DataPipe* asker)
{
    return std::max<uint64_t>(kSplitMinBytes, asker->speed / 4);
}

// ---- The source, with its defaults for empty slots ---------------------------------------------------

uint64_t src_file_size(const Dispatcher* d)
{
    return d->source.file_size != nullptr ? d->source.file_size(d->source.context) : 0;
}

// What the download's budget for bytes given again (a kAgainBudgetDivisor-th of the file) has
// left: both the end game (give_again) and the origin-only pass's copies draw on it.
uint64_t again_left(const Dispatcher* d)
{
    uint64_t budget = src_file_size(d) / kAgainBudgetDivisor;
    return budget > d->again_bytes ? budget - d->again_bytes : 0;
}

bool src_origin_only(const Dispatcher* d)
{
    return d->source.origin_only != nullptr && d->source.origin_only(d->source.context);
}

bool src_is_origin(const Dispatcher* d, const Resource* r)
{
    return d->source.is_origin != nullptr && d->source.is_origin(d->source.context, r);
}

// The priority ranges into out; true when the priority list has just become empty.
[[nodiscard]] bool src_priority(const Dispatcher* d, RangeList* out)
{
    return d->source.priority_ranges != nullptr && d->source.priority_ranges(d->source.context, out);
}

void src_to_dispatch(const Dispatcher* d, RangeList* out)
{
    if (d->source.ranges_to_dispatch != nullptr)
        d->source.ranges_to_dispatch(d->source.context, out);
}

List* src_error_blocks(const Dispatcher* d)
{
    List* blocks = nullptr;
    if (d->source.error_blocks != nullptr)
        d->source.error_blocks(d->source.context, &blocks);
    return blocks != nullptr && list_size(blocks) != 0 ? blocks : nullptr;
}

// The units of [0, size), at most the range limit.
Range whole_file(uint64_t size)
{
    uint64_t units = range_bytes_to_units(size);
    return Range{0, static_cast<uint32_t>(units < RANGE_UNIT_LIMIT ? units : RANGE_UNIT_LIMIT)};
}

// The second half of a range (first + count - count / 2, count / 2 units); a 1-unit range whole.
Range second_half(const Range& r)
{
    if (r.count <= 1)
        return r;
    return Range{r.first + r.count - r.count / 2, r.count / 2};
}

// The lists of a pass and of a request are rebuilt from the owner's lists every time: one that
// could not be kept whole (a node refused) only makes this pass hand out a range twice or not
// at all, and the next pass starts afresh. The refusal is traced.
void ranges_short(int32_t rc)
{
    if (rc != 0)
        KV_TRACE(TRACE_DISPATCH,
                 "dispatcher: a range list is short of memory: %s (%d); the next pass retries",
                 status_name(rc), rc);
}

void add_unit(RangeList* list, uint32_t unit)
{
    Range one{unit, 1};
    ranges_short(range_list_add(list, &one, nullptr, nullptr));
}

// ---- Pieces fetched once -------------------------------------------------------------------------------

// Runs fn on every pipe of the task: each manager's server, peer and CDN pipes, then its
// sub-managers'.
template <typename Fn>
void for_each_pipe(ConnectManager* cm, Fn&& fn)
{
    if (cm == nullptr)
        return;
    for (List* list : {&cm->working_server_pipes, &cm->connecting_server_pipes, &cm->working_peer_pipes,
                       &cm->connecting_peer_pipes, &cm->cdn_pipes}) {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
            fn(static_cast<DataPipe*>(n->data));
    }
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        for_each_pipe(static_cast<ConnectManager*>(map_pair_of(n)->value), fn);
}

// The pipes on the working lists of the manager and its sub-managers.
uint32_t working_pipes(ConnectManager* cm)
{
    if (cm == nullptr)
        return 0;
    uint32_t n = list_size(&cm->working_server_pipes) + list_size(&cm->working_peer_pipes);
    for (SetNode* s = set_first(&cm->sub_managers); s != set_end(&cm->sub_managers); s = set_next(&cm->sub_managers, s))
        n += working_pipes(static_cast<ConnectManager*>(map_pair_of(s)->value));
    return n;
}

// What the pipes other than `except` receive or have asked their sources for: those units arrive
// whether still wanted or not, so nobody else is given them.
void add_in_flight(ConnectManager* cm, const DataPipe* except, RangeList* out)
{
    for_each_pipe(cm, [&](DataPipe* pipe) {
        if (pipe == except)
            return;
        if (pipe->current.count != 0)
            ranges_short(range_list_add(out, &pipe->current, nullptr, nullptr));
        if (pipe->asked.count != 0)
            ranges_short(range_list_add(out, &pipe->asked, nullptr, nullptr));
    });
}

// The piece less what pipes other than the taker receive or have asked for: empty when it begins
// inside such a range, else it ends where the first such range after its start begins (those
// units arrive anyway; a second request would fetch them twice).
Range clear_of_others(ConnectManager* cm, const DataPipe* taker, Range piece)
{
    for_each_pipe(cm, [&](DataPipe* other) {
        if (other == taker)
            return;
        for (const Range* r : {&other->current, &other->asked}) {
            if (r->count == 0 || piece.count == 0)
                continue;
            if (r->first <= piece.first && piece.first < range_end(*r))
                piece.count = 0;
            else if (piece.first < r->first && r->first < range_end(piece))
                piece.count = r->first - piece.first;
        }
    });
    return piece;
}

// Whether a stream pipe other than the taker has the unit assigned: a split there ends its
// transfer early.
bool stream_holder(ConnectManager* cm, const DataPipe* taker, uint32_t unit)
{
    Range at{unit, 1};
    bool found = false;
    for_each_pipe(cm, [&](DataPipe* other) {
        if (other != taker && ends_cost(other) && range_list_overlaps(&other->assigned, &at) != 0)
            found = true;
    });
    return found;
}

// The priority ranges are served first only while some of them are not on their way yet: once
// every one is being received or has been asked for (or lies ahead in a stream pipe's
// assignment: it reads on to them), the list is emptied and the rest of the file goes on (a
// priority range that cannot arrive, such as a sample past the real end of a file whose server
// announces more than it has, must not keep the rest of the file waiting).
void drop_priority_in_flight(ConnectManager* cm, RangeList* priority)
{
    if (priority->count == 0)
        return;
    RangeList waiting;
    range_list_init(&waiting);
    RangeList in_flight;
    range_list_init(&in_flight);
    ranges_short(range_list_copy(priority, &waiting));
    add_in_flight(cm, nullptr, &in_flight);
    for_each_pipe(cm, [&](DataPipe* pipe) {
        if (ends_cost(pipe))
            ranges_short(range_list_add_list(&in_flight, &pipe->assigned));
    });
    ranges_short(range_list_delete_list(&waiting, &in_flight));
    bool all_on_their_way = waiting.count == 0;
    range_list_clear(&waiting);
    range_list_clear(&in_flight);
    if (all_on_their_way)
        range_list_clear(priority);
}

// A piece handed to one pipe leaves every other pipe's assignment at once, so that no two pipes
// fetch it: the other keeps the first of its ranges that is left (its request then ends where
// its range now ends), or nothing.
void cut_others(ConnectManager* cm, const DataPipe* taker, const Range& piece)
{
    for_each_pipe(cm, [&](DataPipe* pipe) {
        if (pipe == taker || range_list_overlaps(&pipe->assigned, &piece) == 0)
            return;
        RangeList left;
        range_list_init(&left);
        // Short of a node, the pipe lets its whole assignment go and asks again.
        int32_t rc = range_list_copy(&pipe->assigned, &left);
        if (rc == 0)
            rc = range_list_delete(&left, &piece, nullptr, nullptr);
        ranges_short(rc);
        if (rc != 0 || left.count == 0) {
            data_pipe_clear_assigned(pipe);
        } else {
            Range keep = range_of(range_list_first(&left));
            if (!dispatcher_assign(pipe, &keep))
                data_pipe_clear_assigned(pipe);
        }
        range_list_clear(&left);
    });
}

// ---- A pass ------------------------------------------------------------------------------------------

// The lists a pass sorts pipes into. Need lists are picked in this order.
enum PipeClass : int {
    CLASS_RANGE = 0,       // range support, kind flag 1
    CLASS_PEER = 1,        // peer and CDN pipes with range support and kind flag 1
    CLASS_SEQUENTIAL = 2,  // range support, kind flag 0: continues from its current range
    CLASS_NO_RANGE = 3,    // no range support
    CLASS_COUNT = 4,
};

struct DispatchItem {
    uint32_t boundary;   // a kept pipe's current range starts or ends here
    uint32_t download;   // a kept pipe downloads from here, or a needed range ends here
    uint32_t starting;   // pipes whose current range starts here
    List continuing;     // pipes whose current range ends here and that continue from it
};

struct Pass {
    Dispatcher* d;
    Map items;              // unit -> DispatchItem, in unit order
    List keep[CLASS_COUNT];
    List need[CLASS_COUNT];
    List partial;
    RangeList held;         // held ranges of kept pipes
    RangeList assigned;     // ranges in progress and handed out in this pass
    RangeList needed;       // N
    RangeList streams;      // what stream pipes with an open transfer still read: theirs alone
    uint32_t head;          // the first needed unit of the pass
    uint64_t unserved;      // units of the piece that found no pipe
    uint32_t file_end;      // end of the whole file W
    bool priority;          // the pass serves the priority ranges
    int32_t failure;        // the first allocation failure while sorting the pipes; 0 when none
};

void pass_init(Pass* p, Dispatcher* d)
{
    p->d = d;
    map_init(&p->items, map_compare_words);
    for (int c = 0; c < CLASS_COUNT; ++c) {
        list_init(&p->keep[c]);
        list_init(&p->need[c]);
    }
    list_init(&p->partial);
    range_list_init(&p->held);
    range_list_init(&p->assigned);
    range_list_init(&p->needed);
    range_list_init(&p->streams);
    p->head = DISPATCHER_NO_HEAD;
    p->unserved = 0;
    p->file_end = 0;
    p->priority = false;
    p->failure = 0;
}

// Records a failed allocation of the pass. A pass whose picture of the pipes is incomplete hands
// nothing out (it could give one range to two pipes); the next pass tries again.
void pass_note(Pass* p, int32_t rc)
{
    if (rc == 0 || p->failure != 0)
        return;
    p->failure = rc;
    KV_TRACE(TRACE_DISPATCH,
             "dispatcher pass: sorting the pipes failed: %s (%d); the next pass retries",
             status_name(rc), rc);
}

void pass_free(Pass* p)
{
    for (SetNode* n = set_first(&p->items); n != set_end(&p->items); n = set_next(&p->items, n)) {
        auto* item = static_cast<DispatchItem*>(map_pair_of(n)->value);
        list_clear(&item->continuing);
        slab_or_pool_free(mem_engine_side(), g_item_slab, item);
    }
    map_clear(&p->items);
    for (int c = 0; c < CLASS_COUNT; ++c) {
        list_clear(&p->keep[c]);
        list_clear(&p->need[c]);
    }
    list_clear(&p->partial);
    range_list_clear(&p->held);
    range_list_clear(&p->assigned);
    range_list_clear(&p->needed);
    range_list_clear(&p->streams);
}

// Every pass starts afresh: no started or crowded units, no head. (The bytes given again count
// for the whole download.)
void reset_markers(Dispatcher* d)
{
    range_list_clear(&d->started);
    range_list_clear(&d->crowded);
    range_list_clear(&d->given_again);
    d->head_marker = DISPATCHER_NO_HEAD;
}

// A pass over a file of the size: its lists empty, the markers reset; the whole file W.
Range begin_pass(Pass* p, Dispatcher* d, uint64_t size)
{
    pass_init(p, d);
    reset_markers(d);
    Range whole = whole_file(size);
    p->file_end = whole.count;
    return whole;
}

// The piece size when `pipes` pipes share `units` units: at least min_dispatch_block_num.
uint32_t block_for(uint64_t units, uint64_t pipes)
{
    uint64_t share = pipes != 0 ? units / pipes : units;
    if (share < min_block())
        return min_block();
    return static_cast<uint32_t>(share < RANGE_UNIT_LIMIT ? share : RANGE_UNIT_LIMIT);
}

// The item at a unit, made on first use; null when the pool is dry.
DispatchItem* item_at(Pass* p, uint32_t unit)
{
    void* found = nullptr;
    map_find(&p->items, unit, &found);
    if (found != nullptr)
        return static_cast<DispatchItem*>(found);
    void* mem = nullptr;
    if (slab_or_pool_alloc(mem_engine_side(), g_item_slab, sizeof(DispatchItem), &mem) != 0)
        return nullptr;
    auto* item = static_cast<DispatchItem*>(mem);
    item->boundary = item->download = item->starting = 0;
    list_init(&item->continuing);
    MapPair pair{unit, item};
    if (map_insert(&p->items, &pair) != 0) {
        slab_or_pool_free(mem_engine_side(), g_item_slab, item);
        return nullptr;
    }
    return item;
}

// No pipe runs past the end of a needed range: the item at each end gets the download flag.
void mark_range_ends(Pass* p, const RangeList* ranges)
{
    for (RangeNode* r = range_list_first(ranges); r != nullptr; r = range_list_next(r)) {
        uint64_t end = range_end(range_of(r));
        DispatchItem* item = end < RANGE_UNIT_LIMIT ? item_at(p, static_cast<uint32_t>(end)) : nullptr;
        if (item != nullptr)
            item->download = 1;
    }
}

// The unit joins the started ranges; the head marker is set when it is the head of the pass.
void note_started(Pass* p, uint32_t unit)
{
    add_unit(&p->d->started, unit);
    if (unit == p->head && p->d->head_marker == DISPATCHER_NO_HEAD)
        p->d->head_marker = unit;
}

// The next waiting range-capable pipe (kind flag 1, peers, kind flag 0), taken off its list.
DataPipe* pick_waiting(Pass* p)
{
    for (int c : {CLASS_RANGE, CLASS_PEER, CLASS_SEQUENTIAL}) {
        void* pipe = nullptr;
        if (list_size(&p->need[c]) != 0) {
            list_pop_front(&p->need[c], &pipe);
            return static_cast<DataPipe*>(pipe);
        }
    }
    return nullptr;
}

uint32_t waiting_count(const Pass* p)
{
    return list_size(&p->need[CLASS_RANGE]) + list_size(&p->need[CLASS_PEER]) + list_size(&p->need[CLASS_SEQUENTIAL]);
}

// ---- Classification ------------------------------------------------------------------------------------

PipeClass class_of(const DataPipe* pipe)
{
    if (pipe->range_support == 0)
        return CLASS_NO_RANGE;
    return pipe->kind_flag != 0 ? CLASS_RANGE : CLASS_SEQUENTIAL;
}

// Whether the held range still brackets the current range.
bool brackets(const Range& held, const Range& current)
{
    return held.first <= current.first && range_end(current) <= range_end(held);
}

// Whether a pipe has worked long enough (kAgainTrustMs in its state) for its speed to judge it by:
// its first figures run low.
bool judged_by_speed(const DataPipe* pipe, uint32_t now)
{
    return static_cast<int32_t>(now - pipe->state_since) >= static_cast<int32_t>(kAgainTrustMs);
}

struct ClassifyOptions {
    bool peer_like = false;     // peer and CDN pipes: listed only as class PEER or partial
    bool only_origin = false;   // only pipes on the origin
    bool with_partial = true;   // the origin-only pass has no partial list
};

// Sorts the working pipes of a list into keep, need and partial lists against the needed ranges.
void classify(Pass* p, List* pipes, const RangeList* needed, const ClassifyOptions& o)
{
    uint32_t now = 0;
    vz_get_tick_count(&now);
    for (ListNode* n = list_first(pipes); n != list_end(pipes); n = n->next) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        if (pipe->state != PIPE_STATE_WORKING)
            continue;
        if (o.only_origin && !src_is_origin(p->d, pipe->resource))
            continue;
        if (ends_cost(pipe) && pipe->stream.count != 0) {
            // An open transfer goes on to the end of its assignment: a pass that moved it would
            // end the transfer and throw away what is on its way. Only a pipe that asks splits it.
            ranges_short(range_list_add_list(&p->streams, &pipe->assigned));
            if (pipe->current.count != 0)
                ranges_short(range_list_add(&p->streams, &pipe->current, nullptr, nullptr));
            continue;
        }
        // While the priority ranges are served, a pipe on its way through a request of its own goes
        // on: its range is still wanted, and a priority piece in its place would abandon the
        // request with what is on its way (on loopback the whole request, a megabyte with sixteen
        // pipes at a download's start, came twice). Not a pipe whose source has gone silent (no
        // speed once judged by it): nothing is on its way, and it would hold its range until its
        // time-out.
        if (p->priority && pipe->asked.count != 0 && pipe->current.count != 0 &&
            (pipe->speed != 0 || !judged_by_speed(pipe, now)) &&
            range_list_relation(needed, &pipe->current) == RANGE_RELATION_NONE)
            continue;
        PipeClass cls = class_of(pipe);
        bool has_current = pipe->current.count != 0;
        RangeRelation relation = RANGE_RELATION_NONE;
        if (has_current) {
            relation = range_list_relation(needed, &pipe->current);
            if (relation == RANGE_RELATION_NONE && pipe->held.count != 0)
                relation = RANGE_RELATION_INSIDE;
        }
        // Judged within the file: a receive buffer's range may run past the file's last unit (the
        // request itself ends at the file's end), and no source lists units past the end. Judged
        // whole, such a pipe was cancelled on every pass while its request went on; a request that
        // then died without data left its range counted in flight with nobody owing it, and the
        // download's end waited for its no-data time-out.
        Range judged = pipe->current;
        if (p->file_end != 0 && judged.first < p->file_end && range_end(judged) > p->file_end)
            judged.count = p->file_end - judged.first;
        bool available_ok = pipe->available.count == 0 || range_list_contains(&pipe->available, &judged) != 0;
        if (has_current && available_ok && relation != RANGE_RELATION_NONE) {
            pipe->cancel_flag = 0;
            if (pipe->held.count != 0 && !brackets(pipe->held, pipe->current))
                pipe->held = Range{0, 0};
            else if (pipe->held.count != 0)
                ranges_short(range_list_add(&p->held, &pipe->held, nullptr, nullptr));
            if (pipe->range_support != 0) {
                DispatchItem* first = item_at(p, pipe->current.first);
                if (first != nullptr) {
                    first->boundary = first->download = 1;
                    ++first->starting;
                }
            }
            if (relation == RANGE_RELATION_TO_END) {
                data_pipe_clear_assigned(pipe);
            } else {
                uint64_t end = range_end(pipe->current);
                DispatchItem* last = end < RANGE_UNIT_LIMIT ? item_at(p, static_cast<uint32_t>(end)) : nullptr;
                if (last != nullptr) {
                    last->boundary = 1;
                    pass_note(p, list_push_back(&last->continuing, pipe));
                }
            }
            if (pipe->held.count == 0)
                ranges_short(range_list_add(&p->assigned, &pipe->current, nullptr, nullptr));
            if (!o.peer_like)
                pass_note(p, list_push_back(&p->keep[cls], pipe));
            else if (cls == CLASS_RANGE)
                pass_note(p, list_push_back(&p->keep[CLASS_PEER], pipe));
            continue;
        }
        if (has_current)
            pipe->cancel_flag = 1;
        data_pipe_clear_assigned(pipe);
        pipe->held = Range{0, 0};
        if (pipe->kind == PIPE_KIND_PEER && pipe->cancel_flag != 0) {
            data_pipe_cancel(pipe);  // told at once; not used in this pass
            pipe->cancel_flag = 0;
            continue;
        }
        bool covers = pipe->available.count != 0 && range_list_covers(&pipe->available, needed) != 0;
        if (covers && !o.peer_like)
            pass_note(p, list_push_back(&p->need[cls], pipe));
        else if (covers && cls == CLASS_RANGE)
            pass_note(p, list_push_back(&p->need[CLASS_PEER], pipe));
        else if (o.with_partial)
            pass_note(p, list_push_back(&p->partial, pipe));
    }
}

// Every manager of the task: its working and connecting server pipes, its peer pipes and its CDN
// pipes, then its sub-managers'.
void classify_manager(Pass* p, ConnectManager* cm, const RangeList* needed)
{
    ClassifyOptions servers;
    ClassifyOptions peers;
    peers.peer_like = true;
    classify(p, &cm->working_server_pipes, needed, servers);
    classify(p, &cm->connecting_server_pipes, needed, servers);
    classify(p, &cm->working_peer_pipes, needed, peers);
    classify(p, &cm->connecting_peer_pipes, needed, peers);
    classify(p, &cm->cdn_pipes, needed, peers);
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        classify_manager(p, static_cast<ConnectManager*>(map_pair_of(n)->value), needed);
}

// ---- Error blocks --------------------------------------------------------------------------------------

bool supplied(const ErrorBlock* block, const Resource* r)
{
    List* suppliers = const_cast<List*>(&block->suppliers);
    for (ListNode* n = list_first(suppliers); n != list_end(suppliers); n = n->next) {
        if (n->data == r)
            return true;
    }
    return false;
}

// The pipe leaves the item at its current end (it no longer continues from there).
void leave_item(Pass* p, DataPipe* pipe)
{
    uint64_t end = range_end(pipe->current);
    void* found = nullptr;
    if (end < RANGE_UNIT_LIMIT)
        map_find(&p->items, static_cast<uint32_t>(end), &found);
    if (found == nullptr)
        return;
    List* list = &static_cast<DispatchItem*>(found)->continuing;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        if (n->data == pipe) {
            list_erase(list, n);
            return;
        }
    }
}

// Offers the block to one pipe without a held range that may fetch it: with verdict 2 only
// pipes of the origin, otherwise pipes of resources that did not supply it, and the origin's
// pipes in any case. A block mixed from every known source would otherwise find no pipe and be
// given up, though one whole fetch from the origin settles it.
bool place_error(Pass* p, ErrorBlock* block)
{
    struct Candidates {
        List* list;
        bool kept;
    };
    Candidates order[] = {{&p->need[CLASS_RANGE], false},  {&p->need[CLASS_PEER], false},
                          {&p->need[CLASS_SEQUENTIAL], false}, {&p->keep[CLASS_RANGE], true},
                          {&p->keep[CLASS_PEER], true},    {&p->keep[CLASS_SEQUENTIAL], true},
                          {&p->partial, false}};
    bool origin_only = block->verdict == ERROR_BLOCK_ORIGIN_ONLY;
    size_t lists = origin_only ? 6 : 7;  // only the origin may fetch it: not the partial pipes
    for (size_t i = 0; i < lists; ++i) {
        List* list = order[i].list;
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            auto* pipe = static_cast<DataPipe*>(n->data);
            if (pipe->held.count != 0)
                continue;
            bool from_origin = src_is_origin(p->d, pipe->resource);
            bool allowed = from_origin || (!origin_only && !supplied(block, pipe->resource));
            if (!allowed || !dispatcher_assign(pipe, &block->range))
                continue;
            pipe->held = block->range;
            if (order[i].kept)
                leave_item(p, pipe);
            list_erase(list, n);
            return true;
        }
    }
    return false;
}

void place_errors(Pass* p, List* blocks)
{
    RangeList placed;
    RangeList unplaced;
    range_list_init(&placed);
    range_list_init(&unplaced);
    for (ListNode* n = list_first(blocks); n != list_end(blocks); n = n->next) {
        auto* block = static_cast<ErrorBlock*>(n->data);
        if (range_list_overlaps(&p->held, &block->range) != 0 || range_list_overlaps(&p->needed, &block->range) == 0)
            continue;
        RangeList* into = place_error(p, block) ? &placed : &unplaced;
        ranges_short(range_list_add(into, &block->range, nullptr, nullptr));
    }
    ranges_short(range_list_delete_list(&p->needed, &p->held));
    ranges_short(range_list_delete_list(&p->needed, &placed));
    // With nothing held or placed the unplaced blocks stay needed; their next failure gives them up.
    if (p->held.count != 0 || placed.count != 0)
        ranges_short(range_list_delete_list(&p->needed, &unplaced));
    else
        correct_manager_exhaust_list(blocks, &unplaced);
    range_list_clear(&placed);
    range_list_clear(&unplaced);
}

// ---- Normal pass ---------------------------------------------------------------------------------------

// Moves the pipes whose speed is 0 to the end of the list (others keep their order).
void speed_zero_last(List* list)
{
    List slow;
    list_init(&slow);
    for (ListNode* n = list_first(list); n != list_end(list);) {
        ListNode* next = n->next;
        if (static_cast<DataPipe*>(n->data)->speed == 0 && list_push_back(&slow, n->data) == 0)
            list_erase(list, n);
        n = next;
    }
    (void)list_splice(list, &slow);  // both lists are engine-side
}

// Gives the piece to the pipe; the pass records it as assigned and started.
bool give_piece(Pass* p, DataPipe* pipe, const Range& piece)
{
    if (!dispatcher_assign(pipe, &piece))
        return false;
    ranges_short(range_list_add(&p->assigned, &piece, nullptr, nullptr));
    note_started(p, piece.first);
    return true;
}

// Pieces of size `block` of the range go to waiting pipes. False when no pipe was left for one.
bool serve_range(Pass* p, const Range& range, uint32_t block, bool record_assigned)
{
    uint64_t end = range_end(range);
    uint64_t pos = range.first;
    List refused;
    list_init(&refused);
    bool served = true;
    while (pos < end) {
        // The pass's pieces take a remnant with them; a split keeps to its size.
        uint64_t piece_end = record_assigned ? piece_end_in(pos, block, end) : std::min<uint64_t>(pos + block, end);
        Range piece{static_cast<uint32_t>(pos), static_cast<uint32_t>(piece_end - pos)};
        DataPipe* pipe = pick_waiting(p);
        if (pipe == nullptr) {
            p->unserved += piece.count;
            served = false;
            break;
        }
        // A split smaller than what ending a stream throws away costs more than it saves, and
        // one smaller than split_min_bytes costs the taker a request of its own for less than the
        // holder fetches meanwhile.
        bool splits_stream = !record_assigned &&
                             ((uint64_t{piece.count} < stream_end_units() &&
                               (ends_cost(pipe) || stream_holder(p->d->connect_manager, pipe, piece.first))) ||
                              uint64_t{piece.count} * range_get_unit_size() < split_min_bytes(pipe));
        bool given = !splits_stream &&
                     (record_assigned ? give_piece(p, pipe, piece) : dispatcher_assign(pipe, &piece));
        if (!given) {
            // A refused pipe waits for a later pick; without memory to keep it, for the next pass.
            (void)list_push_back(&refused, pipe);
            continue;
        }
        if (!record_assigned) {
            note_started(p, piece.first);
            cut_others(p->d->connect_manager, pipe, piece);  // a split of a range in progress
        }
        pos += piece.count;
    }
    // Pipes that refused a piece wait again (at the end of the first need list).
    (void)list_splice(&p->need[CLASS_RANGE], &refused);  // both lists are engine-side
    return served;
}

// Whether a pipe that has worked kAgainTrustMs on a range at least a piece long shows no speed: a
// source gone silent in the middle of its range. Its next piece stays open to a waiting pipe, which
// fetches it on another connection; else the rest of the range would wait for the silent one's
// time-out, and a server that goes silent on every connection after a while would stop the file.
bool stalled(const DataPipe* pipe, uint32_t block, uint32_t now)
{
    return pipe->current.count >= block && pipe->speed == 0 && judged_by_speed(pipe, now);
}

// A stalled pipe's open piece is fetched twice should its source wake up: it counts against the
// download's budget for what is given again, once for the download (stalled_open; a pass gives the
// same pipe the same piece again). It stays open whatever the budget has left: a silent source
// sends nothing, and a server that goes silent on every connection would otherwise stop the file.
void charge_stalled(Dispatcher* d, const Range& piece)
{
    RangeList fresh;
    range_list_init(&fresh);
    int32_t rc = range_list_add(&fresh, &piece, nullptr, nullptr);
    if (rc == 0)
        rc = range_list_delete_list(&fresh, &d->stalled_open);
    if (rc == 0) {
        d->again_bytes += range_list_total(&fresh) * range_get_unit_size();
        rc = range_list_add(&d->stalled_open, &piece, nullptr, nullptr);
    }
    ranges_short(rc);
    range_list_clear(&fresh);
}

// Step 14: the pipes that continue from an item get pieces up to the next item. A piece joins the
// pass's assigned ranges, so that no waiting pipe is handed it as well (the sweeps may still split
// it); a piece stops short of what other pipes receive or have asked for. While the priority ranges
// are served, a pipe whose current range is at least a piece long may take a while to come to its
// next one: a waiting pipe may fetch that piece too, within the download's budget for what is given
// again (the piece counts against it whether or not a waiting pipe takes it). A stalled pipe's piece
// is not recorded either (stalled), and counts against that budget too (charge_stalled).
void continue_pipes(Pass* p, uint32_t block)
{
    uint32_t now = 0;
    vz_get_tick_count(&now);
    for (SetNode* n = set_first(&p->items); n != set_end(&p->items); n = set_next(&p->items, n)) {
        uint32_t j = static_cast<uint32_t>(map_pair_of(n)->key);
        auto* item = static_cast<DispatchItem*>(map_pair_of(n)->value);
        SetNode* next = set_next(&p->items, n);
        uint64_t limit = next != set_end(&p->items) ? map_pair_of(next)->key : p->file_end;
        if (item->download != 0) {
            if (item->boundary != 0) {
                note_started(p, j);
                if (item->starting > kCrowdLimit)
                    add_unit(&p->d->crowded, j);
            }
            for (ListNode* c = list_first(&item->continuing); c != list_end(&item->continuing); c = c->next)
                data_pipe_clear_assigned(static_cast<DataPipe*>(c->data));
            continue;
        }
        uint64_t pos = j;
        for (ListNode* c = list_first(&item->continuing); c != list_end(&item->continuing) && pos < limit; c = c->next) {
            auto* pipe = static_cast<DataPipe*>(c->data);
            uint64_t current_end = range_end(pipe->current);
            if (pipe->held.count != 0 && range_end(pipe->held) > current_end) {
                Range rest{static_cast<uint32_t>(current_end), static_cast<uint32_t>(range_end(pipe->held) - current_end)};
                if (dispatcher_assign(pipe, &rest)) {
                    pos = range_end(pipe->held);
                    continue;
                }
                pipe->held = Range{0, 0};
            }
            // One block: a remnant after it is left to the waiting pipes (a continuing pipe that takes
            // it along holds it too when its source has gone silent).
            bool silent = stalled(pipe, block, now);
            uint64_t piece_end = std::min<uint64_t>(pos + block, limit);
            // Not inside what its request brings anyway.
            uint64_t asked_end = range_end(pipe->asked);
            if (pipe->asked.count != 0 && asked_end > piece_end)
                piece_end = asked_end < limit ? asked_end : limit;
            Range piece{static_cast<uint32_t>(pos), static_cast<uint32_t>(piece_end - pos)};
            piece = clear_of_others(p->d->connect_manager, pipe, piece);
            if (piece.count == 0) {
                data_pipe_clear_assigned(pipe);  // it finishes its current range and asks
                continue;
            }
            if (!dispatcher_assign(pipe, &piece))
                continue;
            uint64_t bytes = uint64_t{piece.count} * range_get_unit_size();
            if (p->priority && pipe->current.count >= block && bytes <= again_left(p->d))
                p->d->again_bytes += bytes;
            else if (!silent)
                ranges_short(range_list_add(&p->assigned, &piece, nullptr, nullptr));
            else
                charge_stalled(p->d, piece);
            pos += piece.count;
        }
    }
}

void give_share(Dispatcher* d, DataPipe* pipe, const RangeList* rest, const RangeList* again_among);

// Pipes still waiting once nothing is free may split what open streams read, under the rules of
// a request (give_share): a pipe that asked while a stream's server outpaced it asks again here.
void share_streams(Pass* p, const RangeList* in_flight)
{
    if (p->streams.count == 0)
        return;
    RangeList empty;
    range_list_init(&empty);
    for (DataPipe* pipe = pick_waiting(p); pipe != nullptr; pipe = pick_waiting(p)) {
        if (pipe->available.count == 0)
            continue;
        RangeList rest;
        range_list_init(&rest);
        ranges_short(range_list_intersection(&pipe->available, &p->streams, &rest));
        ranges_short(range_list_delete_list(&rest, &p->d->started));
        ranges_short(range_list_delete_list(&rest, in_flight));
        give_share(p->d, pipe, &rest, &empty);
        range_list_clear(&rest);
    }
}

void normal_pass(Dispatcher* d, uint64_t size)
{
    Pass pass;
    Pass* p = &pass;
    Range whole = begin_pass(p, d, size);

    // A pass reads the lists themselves: a priority list just emptied is an empty list here.
    (void)src_priority(d, &p->needed);
    drop_priority_in_flight(d->connect_manager, &p->needed);
    p->priority = p->needed.count != 0;
    if (p->needed.count == 0)
        src_to_dispatch(d, &p->needed);
    List* blocks = src_error_blocks(d);
    classify_manager(p, d->connect_manager, &p->needed);
    ranges_short(range_list_delete_list(&p->needed, &p->streams));
    if (p->needed.count == 0 && p->failure == 0) {
        // What is left is read by open streams: a waiting pipe may still split one.
        RangeList in_flight;
        range_list_init(&in_flight);
        add_in_flight(d->connect_manager, nullptr, &in_flight);
        share_streams(p, &in_flight);
        range_list_clear(&in_flight);
    }
    if (p->needed.count == 0 || p->failure != 0) {
        pass_free(p);
        return;
    }
    if (blocks != nullptr)
        place_errors(p, blocks);
    p->head = p->needed.count != 0 ? range_list_first(&p->needed)->first : DISPATCHER_NO_HEAD;
    // What pipes receive or have asked for arrives anyway: it is handed to nobody else.
    RangeList in_flight;
    range_list_init(&in_flight);
    add_in_flight(d->connect_manager, nullptr, &in_flight);

    // Partial pipes take the second half of the longest needed range they can deliver.
    for (ListNode* n = list_first(&p->partial); n != list_end(&p->partial); n = n->next) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        RangeList can;
        range_list_init(&can);
        ranges_short(range_list_intersection(&pipe->available, &p->needed, &can));
        ranges_short(range_list_delete_list(&can, &in_flight));
        RangeNode* longest = nullptr;
        if (range_list_longest_node(&can, &longest) != 0) {
            Range piece = second_half(range_of(longest));
            if (give_piece(p, pipe, piece))
                cut_others(d->connect_manager, pipe, piece);
        }
        range_list_clear(&can);
    }

    uint64_t total = range_list_total(&p->needed);
    uint32_t capable = 0;
    for (int c : {CLASS_RANGE, CLASS_PEER, CLASS_SEQUENTIAL})
        capable += list_size(&p->keep[c]) + list_size(&p->need[c]);
    if (capable == 0 && list_size(&p->need[CLASS_NO_RANGE]) == 0) {
        range_list_clear(&in_flight);
        pass_free(p);
        return;
    }
    // A range-less pipe gets the whole file while few range-capable pipes run.
    if (list_size(&p->keep[CLASS_NO_RANGE]) == 0 && list_size(&p->need[CLASS_NO_RANGE]) != 0 &&
        capable <= kWholeFilePipes) {
        void* pipe = nullptr;
        list_pop_front(&p->need[CLASS_NO_RANGE], &pipe);
        dispatcher_assign(static_cast<DataPipe*>(pipe), &whole);
    }
    for (int c : {CLASS_RANGE, CLASS_PEER, CLASS_SEQUENTIAL})
        speed_zero_last(&p->need[c]);
    mark_range_ends(p, &p->needed);

    bool waiting_before_sweeps = false;
    if (capable != 0) {
        uint32_t block = block_for(total, capable);
        continue_pipes(p, block);

        // What nobody fetches goes to the waiting pipes in pieces of the block size.
        RangeList rest;
        range_list_init(&rest);
        ranges_short(range_list_copy(&p->needed, &rest));
        ranges_short(range_list_delete_list(&rest, &p->assigned));
        ranges_short(range_list_delete_list(&rest, &in_flight));
        for (RangeNode* r = range_list_first(&rest); r != nullptr; r = range_list_next(r)) {
            if (!serve_range(p, range_of(r), block, true))
                break;
        }
        range_list_clear(&rest);

        // Extra sweeps: waiting pipes split what is in progress, so the end of the file does not
        // wait for one slow pipe.
        waiting_before_sweeps = waiting_count(p) != 0;
        for (uint32_t sweep = 0; sweep < kExtraSweeps && waiting_count(p) != 0; ++sweep) {
            RangeList extra;
            range_list_init(&extra);
            // Only what is assigned and not started is split: a started unit would be fetched
            // twice.
            ranges_short(range_list_copy(&p->assigned, &extra));
            ranges_short(range_list_delete_list(&extra, &d->started));
            ranges_short(range_list_delete_list(&extra, &in_flight));
            uint64_t units = range_list_total(&extra);
            uint32_t waiting = waiting_count(p);
            if (units == 0 || waiting == 0) {
                range_list_clear(&extra);
                break;
            }
            uint32_t sweep_block = block_for(units, waiting + range_list_total(&d->started));
            for (RangeNode* r = range_list_first(&extra); r != nullptr; r = range_list_next(r)) {
                Range from = range_of(r);
                if (from.count > sweep_block)  // its current pipe keeps the head
                    from = Range{from.first + sweep_block, from.count - sweep_block};
                if (!serve_range(p, from, sweep_block, false))
                    break;
            }
            range_list_clear(&extra);
        }
    }
    if (!waiting_before_sweeps && waiting_count(p) == 0 && total < 2 * p->unserved &&
        list_size(&p->need[CLASS_NO_RANGE]) != 0) {
        void* pipe = nullptr;
        list_pop_front(&p->need[CLASS_NO_RANGE], &pipe);
        dispatcher_assign(static_cast<DataPipe*>(pipe), &whole);
    }
    share_streams(p, &in_flight);
    range_list_clear(&in_flight);
    pass_free(p);
}

// ---- Unknown-size pass ---------------------------------------------------------------------------------

// One server pipe fetches the file from its start, length unknown.
void unknown_size_pass(Dispatcher* d)
{
    reset_markers(d);
    ConnectManager* cm = d->connect_manager;
    List* pipes = list_size(&cm->working_server_pipes) != 0 ? &cm->working_server_pipes : &cm->connecting_server_pipes;
    for (ListNode* n = list_first(pipes); n != list_end(pipes); n = n->next) {
        if (static_cast<DataPipe*>(n->data)->assigned.count != 0)
            return;  // one pipe already fetches the file
    }
    for (ListNode* n = list_first(pipes); n != list_end(pipes); n = n->next) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        if (pipe->state != PIPE_STATE_FAILED) {
            Range open{0, RANGE_OPEN_COUNT};
            dispatcher_assign(pipe, &open);
            return;
        }
    }
}

// ---- Origin-only pass ----------------------------------------------------------------------------------

void origin_only_pass(Dispatcher* d, uint64_t size)
{
    Pass pass;
    Pass* p = &pass;
    Range whole = begin_pass(p, d, size);

    RangeList to_dispatch;
    range_list_init(&to_dispatch);
    // A pass reads the lists themselves: a priority list just emptied is an empty list here.
    (void)src_priority(d, &p->needed);
    drop_priority_in_flight(d->connect_manager, &p->needed);
    if (p->needed.count == 0) {
        src_to_dispatch(d, &to_dispatch);
        ranges_short(range_list_copy(&to_dispatch, &p->needed));
    }
    if (p->needed.count != 0) {
        mark_range_ends(p, &to_dispatch);
        ClassifyOptions origin;
        origin.only_origin = true;
        origin.with_partial = false;
        ConnectManager* cm = d->connect_manager;
        classify(p, &cm->working_server_pipes, &to_dispatch, origin);
        classify(p, &cm->connecting_server_pipes, &to_dispatch, origin);
        ranges_short(range_list_delete_list(&to_dispatch, &p->streams));
        ranges_short(range_list_delete_list(&p->needed, &p->streams));
        if (p->failure != 0) {
            range_list_clear(&to_dispatch);
            pass_free(p);
            return;
        }

        uint32_t capable = 0;
        for (int c : {CLASS_RANGE, CLASS_SEQUENTIAL})
            capable += list_size(&p->keep[c]) + list_size(&p->need[c]);
        bool done = false;
        if (list_size(&p->need[CLASS_NO_RANGE]) != 0 && list_size(&p->keep[CLASS_NO_RANGE]) == 0) {
            auto* pipe = static_cast<DataPipe*>(list_first(&p->need[CLASS_NO_RANGE])->data);
            done = dispatcher_assign(pipe, &whole);
        }
        // What pipes receive or have asked for arrives anyway: no other pipe is given it.
        RangeList in_flight;
        range_list_init(&in_flight);
        add_in_flight(cm, nullptr, &in_flight);
        // The first unit at or after `at` that no pipe receives or has asked for.
        auto free_from = [&](uint64_t at) {
            for (RangeNode* r = range_list_first(&in_flight); r != nullptr; r = range_list_next(r)) {
                Range f = range_of(r);
                if (f.first <= at && at < range_end(f))
                    at = range_end(f);
            }
            return at;
        };
        if (!done && capable != 0) {
            uint32_t block = block_for(range_list_total(&to_dispatch), capable);
            for (SetNode* n = set_first(&p->items); n != set_end(&p->items); n = set_next(&p->items, n)) {
                auto* item = static_cast<DispatchItem*>(map_pair_of(n)->value);
                if (item->download != 0)
                    continue;
                SetNode* next = set_next(&p->items, n);
                uint64_t limit = next != set_end(&p->items) ? map_pair_of(next)->key : p->file_end;
                uint64_t pos = map_pair_of(n)->key;
                auto piece_at = [&](uint64_t at) {
                    return Range{static_cast<uint32_t>(at), static_cast<uint32_t>(piece_end_in(at, block, limit) - at)};
                };
                for (ListNode* c = list_first(&item->continuing); c != list_end(&item->continuing) && pos < limit; c = c->next) {
                    auto* pipe = static_cast<DataPipe*>(c->data);
                    Range piece = piece_at(pos);
                    // Not inside what its request brings anyway.
                    uint64_t asked_end = range_end(pipe->asked);
                    if (pipe->asked.count != 0 && asked_end > range_end(piece))
                        piece.count = static_cast<uint32_t>((asked_end < limit ? asked_end : limit) - piece.first);
                    // Nor into what another pipe receives or has asked for.
                    piece = clear_of_others(cm, pipe, piece);
                    if (piece.count == 0)
                        data_pipe_clear_assigned(pipe);  // it finishes its current range and asks
                    else if (dispatcher_assign(pipe, &piece))
                        pos += piece.count;
                }
                pos = free_from(pos);
                while (pos < limit) {
                    void* pipe = nullptr;
                    if (list_size(&p->need[CLASS_RANGE]) != 0)
                        list_pop_front(&p->need[CLASS_RANGE], &pipe);
                    else if (list_size(&p->need[CLASS_SEQUENTIAL]) != 0)
                        list_pop_front(&p->need[CLASS_SEQUENTIAL], &pipe);
                    if (pipe == nullptr)
                        break;
                    Range piece = piece_at(pos);
                    // It ends where another pipe's request begins.
                    for (RangeNode* r = range_list_first(&in_flight); r != nullptr; r = range_list_next(r)) {
                        if (r->first > piece.first && r->first < range_end(piece))
                            piece.count = r->first - piece.first;
                    }
                    if (dispatcher_assign(static_cast<DataPipe*>(pipe), &piece))
                        pos = free_from(pos + piece.count);
                }
            }
            // Pipes still waiting split what open streams read, where that pays.
            RangeList flowing;
            range_list_init(&flowing);
            add_in_flight(cm, nullptr, &flowing);
            share_streams(p, &flowing);
            range_list_clear(&flowing);
            // Pipes still waiting fetch what another origin pipe fetches, one range each, unless
            // that pipe has asked its source for it already. Both pipes then fetch the range (the
            // other asks for its current range too), so it counts against the download's budget
            // for what is given again (a 200th of the file, as in give_again).
            List* kept[] = {&p->keep[CLASS_RANGE], &p->keep[CLASS_SEQUENTIAL]};
            for (int c : {CLASS_RANGE, CLASS_SEQUENTIAL}) {
                for (ListNode* w = list_first(&p->need[c]); w != list_end(&p->need[c]); w = w->next) {
                    auto* pipe = static_cast<DataPipe*>(w->data);
                    bool given = false;
                    for (List* list : kept) {
                        for (ListNode* k = list_first(list); k != list_end(list) && !given; k = k->next) {
                            auto* other = static_cast<DataPipe*>(k->data);
                            uint64_t bytes = uint64_t{other->current.count} * range_get_unit_size();
                            if (other != pipe && other->current.count != 0 &&
                                !(other->asked.count != 0 && other->asked.first <= other->current.first &&
                                  range_end(other->current) <= range_end(other->asked)) &&
                                bytes <= again_left(d)) {
                                given = dispatcher_assign(pipe, &other->current);
                                if (given)
                                    d->again_bytes += bytes;
                            }
                        }
                    }
                }
            }
        }
        range_list_clear(&in_flight);
    }
    range_list_clear(&to_dispatch);
    pass_free(p);
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != -1)
        return 0;
    uint32_t kind = static_cast<uint32_t>(request->user_data);
    if (kind != kTimerPass && kind != kTimerSoon && kind != kTimerSettle)
        return 0;
    auto* d = reinterpret_cast<Dispatcher*>(request->handle);
    if (kind == kTimerSoon)
        d->soon_timer = 0;
    if (kind == kTimerSettle)
        d->settle_timer = 0;
    dispatcher_dispatch(d);
    return 0;
}

}  // namespace

// ---- Module --------------------------------------------------------------------------------------------

int32_t dispatcher_module_init()
{
    DispatcherSettings s;
    EngineSettingKey keys[] = {
        {"dispatcher.dispatcher_time_interval_s", &s.interval_s},
        {"dispatcher.min_dispatch_block_num", &s.min_block},
        {"dispatcher.min_alloc_dispatch_item_num", &s.item_count},
        {"dispatcher.vod_once_alloc_time", &s.vod_once_alloc_time},
        {"dispatcher.vod_first_wait_time", &s.vod_first_wait_time},
        {"dispatcher.max_wait_time", &s.max_wait_time},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc != 0)
        return rc;
    if (s.item_count < 0 || s.interval_s < 0)
        return INVALID_ARGUMENT;
    g_settings = s;
    if (g_item_slab == nullptr && s.item_count > 0)
        rc = slab_create(sizeof(DispatchItem), static_cast<uint32_t>(s.item_count), &g_item_slab);
    return rc;
}

int32_t dispatcher_module_uninit()
{
    if (g_item_slab != nullptr)
        slab_destroy(g_item_slab);
    g_item_slab = nullptr;
    return 0;
}

// ---- One dispatcher ------------------------------------------------------------------------------------

int32_t dispatcher_init(Dispatcher* d, const DispatcherSource* source, ConnectManager* cm)
{
    if (d == nullptr || source == nullptr)
        return INVALID_ARGUMENT;
    d->source = *source;
    d->connect_manager = cm;
    range_list_init(&d->started);
    range_list_init(&d->crowded);
    range_list_init(&d->given_again);
    range_list_init(&d->stalled_open);
    d->head_marker = DISPATCHER_NO_HEAD;
    d->again_bytes = 0;
    d->pass_timer = 0;
    d->soon_timer = 0;
    d->settle_timer = 0;
    return 0;
}

void dispatcher_clear(Dispatcher* d)
{
    if (d == nullptr)
        return;
    d->source = DispatcherSource{};
    d->connect_manager = nullptr;
    range_list_clear(&d->started);
    range_list_clear(&d->crowded);
    range_list_clear(&d->given_again);
    range_list_clear(&d->stalled_open);
    d->head_marker = DISPATCHER_NO_HEAD;
    d->again_bytes = 0;
}

int32_t dispatcher_start(Dispatcher* d)
{
    uint32_t interval = static_cast<uint32_t>(g_settings.interval_s) * 1000;
    int32_t rc = asyn_start_timer(on_timer, -1, interval, reinterpret_cast<uintptr_t>(d), kTimerPass, &d->pass_timer);
    if (rc != 0)
        return rc;
    dispatcher_dispatch(d);
    return 0;
}

void dispatcher_stop(Dispatcher* d)
{
    if (d->pass_timer != 0)
        asyn_cancel_timer(d->pass_timer);
    if (d->soon_timer != 0)
        asyn_cancel_timer(d->soon_timer);
    if (d->settle_timer != 0)
        asyn_cancel_timer(d->settle_timer);
    d->pass_timer = 0;
    d->soon_timer = 0;
    d->settle_timer = 0;
}

void dispatcher_dispatch_soon(Dispatcher* d)
{
    if (d->soon_timer != 0)
        return;
    int32_t rc = asyn_start_timer(on_timer, 1, 0, reinterpret_cast<uintptr_t>(d), kTimerSoon,
                                  &d->soon_timer);
    if (rc != 0) {
        d->soon_timer = 0;
        KV_TRACE(TRACE_DISPATCH,
                 "dispatcher: a pass soon not armed: %s (%d); the repeating pass follows",
                 status_name(rc), rc);
    }
}

void dispatcher_dispatch(Dispatcher* d)
{
    if (d == nullptr || d->connect_manager == nullptr)
        return;
    uint32_t working = working_pipes(d->connect_manager);
    int32_t rc = connect_manager_dispatch(d->connect_manager);
    if (rc != 0)
        KV_TRACE(TRACE_DISPATCH,
                 "connect manager: the cycle stopped short: %s (%d); the next pass goes on",
                 status_name(rc), rc);
    // A cycle that took connected pipes to the working lists opens more pipes on their sources
    // once they show a speed: that cycle comes a quarter second later, not at the next tick (a
    // pipe that streams its file asks for nothing, which would have brought a pass sooner).
    if (working_pipes(d->connect_manager) > working && d->settle_timer == 0) {
        rc = asyn_start_timer(on_timer, 1, kSettleMs, reinterpret_cast<uintptr_t>(d), kTimerSettle,
                              &d->settle_timer);
        if (rc != 0) {
            d->settle_timer = 0;
            KV_TRACE(TRACE_DISPATCH, "dispatcher: the settling pass not armed: %s (%d); the repeating pass follows",
                     status_name(rc), rc);
        }
    }
    uint64_t size = src_file_size(d);
    if (size == 0)
        unknown_size_pass(d);
    else if (src_origin_only(d))
        origin_only_pass(d, size);
    else
        normal_pass(d, size);
}

bool dispatcher_assign(DataPipe* pipe, const Range* range)
{
    if (pipe == nullptr || range == nullptr || range->count == 0)
        return true;
    if (pipe->available.count != 0 && !range_list_contains(&pipe->available, range))
        return false;
    uint32_t mode = pipe->cancel_flag;
    pipe->cancel_flag = 0;
    int32_t rc = data_pipe_assign_ranges(pipe, range, mode);
    if (rc != 0) {
        // A failed or closing pipe, or an FTP server without restarts for a range past the
        // start: the range stays for another pipe.
        KV_TRACE(TRACE_DISPATCH, "dispatcher: a pipe of kind %u refused units %u+%u: %s (%d)",
                 pipe->kind, range->first, range->count, status_name(rc), rc);
        pipe->cancel_flag = mode;
        return false;
    }
    return true;
}

// ---- Request shares ---------------------------------------------------------------------------------------

namespace {

uint32_t limit_of(int32_t v)
{
    return v < 1 ? 1 : static_cast<uint32_t>(v);
}

// The pipes the sources of one list can have: per_source each, one for a server without ranges.
uint64_t list_room(List* sources, uint32_t per_source)
{
    uint64_t room = 0;
    for (ListNode* n = list_first(sources); n != list_end(sources); n = n->next) {
        auto* r = static_cast<const Resource*>(n->data);
        if (r->state != RESOURCE_STATE_DISCARDED)
            room += resource_serves_ranges(r) ? per_source : 1;
    }
    return room;
}

// The servers' and the peers' rooms of a manager and its sub-managers (CDN sources with the peers).
void add_room(ConnectManager* cm, uint64_t* servers, uint64_t* peers)
{
    const ConnectManagerSettings* s = connect_manager_settings();
    uint32_t per_server = limit_of(s->max_pipe_num_each_server);
    for (List* list : {&cm->idle_servers, &cm->in_use_servers, &cm->slow_servers, &cm->retry_servers})
        *servers += list_room(list, per_server);
    for (List* list : {&cm->idle_peers, &cm->in_use_peers, &cm->slow_peers, &cm->retry_peers, &cm->cdn_resources})
        *peers += list_room(list, 1);
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        add_room(static_cast<ConnectManager*>(map_pair_of(n)->value), servers, peers);
}

}  // namespace

uint32_t dispatcher_pipe_room(ConnectManager* cm)
{
    if (cm == nullptr)
        return 1;
    const ConnectManagerSettings* s = connect_manager_settings();
    uint64_t servers = 0;
    uint64_t peers = 0;
    add_room(cm, &servers, &peers);
    servers = std::min<uint64_t>(servers, limit_of(s->max_server_pipe_num));
    peers = std::min<uint64_t>(peers, limit_of(s->max_peer_pipe_num));
    uint64_t room = std::min<uint64_t>(servers + peers, limit_of(s->max_pipe_num));
    if (s->is_use_global_strategy != 0)
        room = std::min<uint64_t>(room, limit_of(s->global_max_pipe_num));
    return room < 1 ? 1 : static_cast<uint32_t>(room);
}

uint64_t dispatcher_share_bytes(uint64_t unreceived, uint32_t room, uint64_t unit_size)
{
    if (room <= 1)
        return UINT64_MAX;
    if (unit_size == 0)
        unit_size = 1;
    uint64_t share = unreceived / room / unit_size * unit_size;
    return share < unit_size ? unit_size : share;
}

uint64_t dispatcher_request_share(Dispatcher* d)
{
    if (d == nullptr || d->connect_manager == nullptr)
        return 0;
    uint32_t room = dispatcher_pipe_room(d->connect_manager);
    if (src_file_size(d) == 0)
        return room <= 1 ? UINT64_MAX : 0;
    RangeList unreceived;
    range_list_init(&unreceived);
    src_to_dispatch(d, &unreceived);
    uint64_t unit = range_get_unit_size();
    uint64_t bytes = range_list_total(&unreceived) * unit;
    range_list_clear(&unreceived);
    return dispatcher_share_bytes(bytes, room, unit);
}

// ---- Per-pipe request -------------------------------------------------------------------------------------

namespace {

// The ranges of every error block.
void collect_errors(List* blocks, RangeList* out)
{
    for (ListNode* n = list_first(blocks); n != list_end(blocks); n = n->next)
        ranges_short(range_list_add(out, &static_cast<ErrorBlock*>(n->data)->range, nullptr,
                                    nullptr));
}

// The end of what a pipe is on its way to fetch from the unit it receives: its request's end, or
// the end of its assigned range that holds that unit.
uint64_t holder_end(DataPipe* pipe)
{
    uint64_t end = range_end(pipe->current);
    if (pipe->asked.count != 0)
        end = std::max(end, range_end(pipe->asked));
    for (RangeNode* r = range_list_first(&pipe->assigned); r != nullptr; r = range_list_next(r)) {
        Range a = range_of(r);
        if (a.first <= pipe->current.first && pipe->current.first < range_end(a))
            end = std::max(end, range_end(a));
    }
    return end;
}

}  // namespace

uint32_t dispatcher_again_units(uint64_t left_units, uint32_t speed, uint32_t asker_speed, uint64_t budget_units,
                                uint64_t unit_size)
{
    // A holder that finishes within a second gains nothing from a second source (its server has
    // most often sent the rest already); a holder without a speed yet has just begun.
    uint64_t left_bytes = left_units * unit_size;
    if (speed == 0 || left_bytes <= speed)
        return 0;
    // Nor one that is not really slower than the asker would be on a request of its own.
    if (asker_speed != 0 &&
        left_bytes * 1000 / speed <= kAgainSlowerFactor * (kAgainRequestMs + left_bytes * 1000 / asker_speed))
        return 0;
    uint64_t units = std::min(left_units / 2, budget_units);
    return units * unit_size < kAgainMinBytes ? 0 : static_cast<uint32_t>(std::min<uint64_t>(units, RANGE_UNIT_LIMIT));
}

namespace {

// The speed a pipe is expected to fetch at on a request of its own: the best it has shown (an idle
// pipe's speed falls to 0), else the best its source has shown to any pipe; 0 when nothing is known.
uint32_t expected_speed(const DataPipe* pipe)
{
    uint32_t speed = std::max(pipe->speed, pipe->best_speed);
    return speed == 0 && pipe->resource != nullptr ? pipe->resource->best_speed : speed;
}

// With nothing left but what other pipes receive or have asked for (the end of the download), the
// back part of the remainder of the holder that would finish last goes to the asking pipe as well
// (dispatcher_again_units: up to half of it, within the download's budget of a 200th of the file,
// when the holder is really slower than the asker):
// a pipe left idle behind a slow one would show no speed and lose its source to the slow-pipe
// filter, and the file would wait for the slowest source. The holder's assignment ends before the
// piece; what its request asked for arrives anyway, so the piece may be fetched twice and counts
// against the budget. Units are given again once, never a third time (among: the units that may).
// A holder is judged by its speed once it has worked kAgainTrustMs.
bool give_again(Dispatcher* d, DataPipe* pipe, const RangeList* among)
{
    uint64_t unit_size = range_get_unit_size();
    uint64_t budget = again_left(d) / unit_size;
    uint32_t now = 0;
    vz_get_tick_count(&now);
    DataPipe* holder = nullptr;
    uint64_t slowest = 0;  // the latest finish among the holders, ms
    for_each_pipe(d->connect_manager, [&](DataPipe* other) {
        if (other == pipe || other->current.count == 0 || other->speed == 0 || !judged_by_speed(other, now))
            return;
        uint64_t left = holder_end(other) - other->current.first;
        uint64_t finish = left * unit_size * 1000 / other->speed;
        if (holder == nullptr || finish > slowest) {
            holder = other;
            slowest = finish;
        }
    });
    if (holder == nullptr)
        return false;
    uint64_t end = holder_end(holder);
    uint32_t units = dispatcher_again_units(end - holder->current.first, holder->speed, expected_speed(pipe), budget,
                                            unit_size);
    if (units == 0)
        return false;
    Range piece{static_cast<uint32_t>(end - units), units};
    if (range_list_contains(among, &piece) == 0 || !dispatcher_assign(pipe, &piece))
        return false;
    d->again_bytes += uint64_t{units} * unit_size;
    ranges_short(range_list_add(&d->given_again, &piece, nullptr, nullptr));
    cut_others(d->connect_manager, pipe, piece);
    KV_TRACE(TRACE_DISPATCH, "dispatcher: units %u+%u given again (a holder needs %llu ms more); %llu bytes so far",
             piece.first, piece.count, static_cast<unsigned long long>(slowest),
             static_cast<unsigned long long>(d->again_bytes));
    return true;
}

// The pipe other than the asker that is on its way to the unit (the unit is assigned to it, or
// the unit before is assigned to it, being received or asked for); null when none is.
DataPipe* approached(ConnectManager* cm, const DataPipe* asker, uint32_t unit)
{
    Range at{unit, 1};
    Range before{unit - 1, 1};
    DataPipe* found = nullptr;
    for_each_pipe(cm, [&](DataPipe* other) {
        if (other == asker || found != nullptr)
            return;
        if (range_list_overlaps(&other->assigned, &at) ||
            (unit != 0 && (range_list_overlaps(&other->assigned, &before) ||
                           range_overlaps(&other->current, &before) || range_overlaps(&other->asked, &before))))
            found = other;
    });
    return found;
}

// The second half of the longest range of rest, its first unit started; the pipe that had it
// lets it go at once (a half smaller than split_min_bytes stays with it). A range no other pipe is
// on its way to goes whole: its first half would wait for another request, and a stream (FTP)
// would be given up at every half. With nothing left but what other pipes receive or have asked
// for (the end of the download), part of a slow holder's remainder is given again (give_again).
void give_share(Dispatcher* d, DataPipe* pipe, const RangeList* rest, const RangeList* again_among)
{
    RangeNode* longest = nullptr;
    if (range_list_longest_node(rest, &longest) != 0) {
        Range piece = range_of(longest);
        DataPipe* holder = approached(d->connect_manager, pipe, piece.first);
        if (holder != nullptr) {
            // A stream whose server outpaces its reading would only share that reading with a
            // second transfer, and ending it early throws away what is on its way.
            if (ends_cost(holder) && holder->outpaced != 0)
                return;
            Range whole = piece;
            piece = second_half(whole);
            // Beyond a holder's request in flight, a pipe that is no stream takes its share, which
            // it asks for at once: the back part of that size (the whole range when it is no
            // longer), so that the range is not cut in halves, a request each, by one asker after
            // another (with sixteen pipes a third of the requests were such halves).
            uint64_t share_bytes = dispatcher_request_share(d);
            uint64_t share = share_bytes != UINT64_MAX ? share_bytes / range_get_unit_size() : 0;
            if (!ends_cost(pipe) && !ends_cost(holder) && holder->asked.count != 0 && share > piece.count) {
                uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(share, whole.count));
                piece = Range{whole.first + whole.count - count, count};
            }
            // A split that ends a stream early, or starts one, throws away kStreamEndBytes: not
            // for a smaller piece (the holder reads it sooner than a new transfer pays off).
            if ((ends_cost(pipe) || ends_cost(holder)) && uint64_t{piece.count} < stream_end_units())
                return;
            // Nor a piece the holder fetches with its next request sooner than the asker could
            // make a request of its own pay off.
            if (uint64_t{piece.count} * range_get_unit_size() < split_min_bytes(pipe))
                return;
        }
        if (dispatcher_assign(pipe, &piece)) {
            add_unit(&d->started, piece.first);
            cut_others(d->connect_manager, pipe, piece);
        }
        return;
    }
    give_again(d, pipe, again_among);
}

// A pipe whose open stream delivers a free unit next goes on from there to the end of that free
// range: a stream that ends (an FTP transfer given up) throws away what is already on its way.
// A stream that stands at units received already reads through them (the owner drops them) when
// the next free range begins within what ending the transfer would throw away. rest: the free
// units; unreceived: every unit not yet received; in_flight: what other pipes receive or asked.
bool continue_stream(Dispatcher* d, DataPipe* pipe, const RangeList* rest, const RangeList* unreceived,
                     const RangeList* in_flight)
{
    if (pipe->stream.count == 0)
        return false;
    uint32_t at = pipe->stream.first;
    for (RangeNode* r = range_list_first(rest); r != nullptr; r = range_list_next(r)) {
        if (range_end(range_of(r)) <= at)
            continue;
        if (r->first > at) {
            Range gap{at, r->first - at};
            if (gap.count > stream_end_units() || range_list_overlaps(unreceived, &gap) != 0 ||
                range_list_overlaps(in_flight, &gap) != 0)
                return false;
        }
        Range piece{at, static_cast<uint32_t>(range_end(range_of(r)) - at)};
        if (!dispatcher_assign(pipe, &piece))
            return false;
        add_unit(&d->started, r->first > at ? r->first : at);
        cut_others(d->connect_manager, pipe, piece);
        return true;
    }
    return false;
}

// A stream pipe goes on where its stream stands, ahead of the priority ranges: giving it up for
// a sample elsewhere throws away what the server has sent already. True when it went on.
bool stream_goes_on(Dispatcher* d, DataPipe* pipe)
{
    if (pipe->stream.count == 0 || pipe->available.count == 0)
        return false;
    RangeList unreceived;
    range_list_init(&unreceived);
    src_to_dispatch(d, &unreceived);
    RangeList rest;
    range_list_init(&rest);
    RangeList in_flight;
    range_list_init(&in_flight);
    ranges_short(range_list_intersection(&pipe->available, &unreceived, &rest));
    List* blocks = src_error_blocks(d);
    if (blocks != nullptr) {
        RangeList errors;
        range_list_init(&errors);
        collect_errors(blocks, &errors);
        ranges_short(range_list_delete_list(&rest, &errors));
        range_list_clear(&errors);
    }
    add_in_flight(d->connect_manager, pipe, &in_flight);
    ranges_short(range_list_delete_list(&rest, &d->started));
    ranges_short(range_list_delete_list(&rest, &in_flight));
    bool went_on = continue_stream(d, pipe, &rest, &unreceived, &in_flight);
    range_list_clear(&in_flight);
    range_list_clear(&rest);
    range_list_clear(&unreceived);
    return went_on;
}

void request(Dispatcher* d, DataPipe* pipe, RangeList* needed)
{
    List* blocks = src_error_blocks(d);
    if (blocks != nullptr) {
        RangeList errors;
        range_list_init(&errors);
        collect_errors(blocks, &errors);
        ranges_short(range_list_delete_list(needed, &errors));
        range_list_clear(&errors);
        if (needed->count == 0) {
            dispatcher_dispatch_soon(d);
            return;
        }
    }
    ranges_short(range_list_intersect(&d->started, needed));
    ranges_short(range_list_intersect(&d->crowded, needed));
    ranges_short(range_list_add_list(&d->started, &d->crowded));

    if (pipe->current.count != 0) {
        if (pipe->kind_flag != 0)
            return;  // it still has work
        // A sequential pipe goes on into the needed range that starts where its range ends.
        uint64_t current_end = range_end(pipe->current);
        for (RangeNode* r = range_list_first(needed); r != nullptr; r = range_list_next(r)) {
            if (r->first == current_end || r->first == current_end + 1) {
                Range next{static_cast<uint32_t>(current_end), static_cast<uint32_t>(range_end(range_of(r)) - current_end)};
                dispatcher_assign(pipe, &next);
                return;
            }
        }
    }
    if (pipe->available.count == 0)
        return;
    // What other pipes receive or have asked for arrives anyway; what they are assigned beyond
    // that may still be split.
    RangeList in_flight;
    range_list_init(&in_flight);
    add_in_flight(d->connect_manager, pipe, &in_flight);
    RangeList rest;
    range_list_init(&rest);
    if (range_list_covers(&pipe->available, needed) != 0) {
        ranges_short(range_list_copy(needed, &rest));
    } else {
        ranges_short(range_list_intersection(&pipe->available, needed, &rest));
    }
    // Short of a node, nothing is given again: a unit must not be fetched a third time.
    RangeList again_among;
    range_list_init(&again_among);
    int32_t rc = range_list_copy(&rest, &again_among);
    if (rc == 0)
        rc = range_list_delete_list(&again_among, &d->crowded);
    if (rc == 0)
        rc = range_list_delete_list(&again_among, &d->given_again);
    if (rc == 0)
        rc = range_list_delete_list(&again_among, &pipe->assigned);
    ranges_short(rc);
    if (rc != 0)
        range_list_clear(&again_among);
    ranges_short(range_list_delete_list(&rest, &d->started));
    ranges_short(range_list_delete_list(&rest, &in_flight));
    if (d->head_marker == DISPATCHER_NO_HEAD) {
        // The head of the file goes to the first pipe that can fetch it from its start, unless
        // another pipe has it already.
        Range first = range_of(range_list_first(needed));
        RangeList free_head;
        range_list_init(&free_head);
        // Short of a node, the head counts as taken: it must not go to two pipes.
        int32_t rc = range_list_add(&free_head, &first, nullptr, nullptr);
        if (rc == 0)
            rc = range_list_delete_list(&free_head, &in_flight);
        for_each_pipe(d->connect_manager, [&](DataPipe* other) {
            if (other != pipe && rc == 0)
                rc = range_list_delete_list(&free_head, &other->assigned);
        });
        ranges_short(rc);
        Range head = rc == 0 && free_head.count != 0 ? range_of(range_list_first(&free_head)) : Range{0, 0};
        range_list_clear(&free_head);
        Range offer{0, 0};
        if (head.count != 0 && head.first == first.first) {
            if (range_list_contains(&pipe->available, &head) != 0)
                offer = head;
            else {
                range_list_overlap_at(&pipe->available, &offer, &head);
                if (offer.first != head.first)
                    offer = Range{0, 0};  // only a part that begins at the head
            }
        } else {
            d->head_marker = first.first;  // another pipe fetches it
        }
        if (offer.count != 0 && dispatcher_assign(pipe, &offer)) {
            d->head_marker = first.first;
            range_list_clear(&again_among);
            range_list_clear(&rest);
            range_list_clear(&in_flight);
            return;
        }
    }
    give_share(d, pipe, &rest, &again_among);
    range_list_clear(&again_among);
    range_list_clear(&rest);
    range_list_clear(&in_flight);
}

}  // namespace

namespace {

// Whether a pipe of the connecting server list has connected since the last cycle.
bool connected_since_cycle(ConnectManager* cm)
{
    if (cm == nullptr)
        return false;
    List* list = &cm->connecting_server_pipes;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        if (static_cast<const DataPipe*>(n->data)->state != PIPE_STATE_CONNECTING)
            return true;
    }
    return false;
}

}  // namespace

int32_t dispatcher_request(Dispatcher* d, DataPipe* pipe)
{
    if (d == nullptr || pipe == nullptr)
        return INVALID_ARGUMENT;
    // A pipe that has just connected frees a connecting place: a pass soon lets the connect
    // manager count it as working and open the next pipes, rather than at the next tick.
    if (connected_since_cycle(d->connect_manager))
        dispatcher_dispatch_soon(d);
    if (pipe->state == PIPE_STATE_FAILED || pipe->range_support == 0 || src_file_size(d) == 0)
        return 0;
    if (stream_goes_on(d, pipe))
        return 0;
    RangeList needed;
    range_list_init(&needed);
    bool priority_cleared = src_priority(d, &needed);
    drop_priority_in_flight(d->connect_manager, &needed);
    if (needed.count == 0) {
        if (priority_cleared) {
            dispatcher_dispatch_soon(d);
            d->head_marker = DISPATCHER_NO_HEAD;
        }
        src_to_dispatch(d, &needed);
    }
    if (needed.count != 0)
        request(d, pipe, &needed);
    range_list_clear(&needed);
    return 0;
}

