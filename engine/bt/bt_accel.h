// BT acceleration: a sub-file that the BT hub knows (its cid, and mostly its gcid and block
// hashes) is also an ordinary file that the server hub, the peer hub and the tracker may know by
// those ids. Accelerating it gives it a connect manager of its own (a sub-manager of the task's
// torrent-level one, which pipes bind as sub-file pipes), asks those hubs for its sources by cid
// and gcid and lets the dispatcher use them. One sub-file at a time by default
// (bt.max_bt_accelerate_num, 1): the largest downloading one the BT hub found. The acceleration
// ends when the sub-file ends, when its sub-manager goes idle, when a server-hub answer
// contradicts the sub-file (gcid, size, block hashes), when the task stops, and on any setup
// failure; a sub-file whose acceleration ended is not accelerated again.
//
// Queries run again every 120 s while the acceleration lasts; the server hub is asked at most
// res_query.max_query_shub_retry_count times (2), the peer hub and the tracker (only once the
// gcid is known) without limit. Their figures go to the task's query statistics block.
//
// This module also keeps the per-sub-file refresh that the task's status pass runs, since it
// decides when an acceleration ends. Engine thread only.
#pragma once

#include "engine/download_task.h"

#include <cstdint>

struct BtTask;
struct BtSubFileState;

// Hub kinds of an acceleration's queries, in the order of its query states.
enum : uint32_t {
    BT_ACCEL_SERVER_HUB = 0,
    BT_ACCEL_PEER_HUB = 1,
    BT_ACCEL_TRACKER = 2,
    BT_ACCEL_PARTNER_CDN = 3,  // not used: always stopped
    BT_ACCEL_HUB_KINDS = 4,
};

// States of one of its queries.
enum : uint32_t {
    BT_QUERY_NONE = 0,
    BT_QUERY_ASKING = 1,
    BT_QUERY_ANSWERED = 2,
    BT_QUERY_FAILED = 3,   // failed, or the answer was empty
    BT_QUERY_STOPPED = 4,
};

inline constexpr uint32_t BT_ACCEL_RETRY_MS = 120000;

// One accelerated sub-file (in the task's accelerations map under its index).
struct BtAccelRecord {
    TaskOwner owner;              // {task, index}: the queries' owner, which the resource sink reads
    uint32_t in_use;
    uint32_t retry_timer;         // the repeating retry timer, 0 when not armed
    uint32_t tracker_tag;         // the last tracker answer's value for the next tracker query
    uint32_t shub_sequence;
    uint32_t shub_queries;        // server-hub queries made
    uint32_t query_state[BT_ACCEL_HUB_KINDS];
    uint32_t gcid_known;          // the sub-file's gcid was known when the acceleration began
    uint32_t hashes_known;        // ... its hub block hashes; or a server-hub answer gave or confirmed them
    uint32_t hub_value;           // from the server-hub answer
};

// The refresh of every sub-file state (index order): figures from the data manager, the end of
// accelerations whose sub-file ended or whose sub-manager went idle.
void bt_accel_refresh_all(BtTask* t);
// Starts one more acceleration: the largest qualifying sub-file (nothing when none qualifies).
void bt_accel_choose(BtTask* t);
// Algorithm of a start: the data manager's consent, the sub-manager, the record, the queries; the
// setup's error (the sub-file is then not accelerated again).
[[nodiscard]] int32_t bt_accel_start(BtTask* t, BtSubFileState* s);
// Stops the acceleration of the sub-file: timer and queries cancelled, the sub-manager removed,
// the record freed. MAP_KEY_NOT_FOUND when there is none.
int32_t bt_accel_stop(BtTask* t, uint32_t index);
void bt_accel_stop_all(BtTask* t);
// Settings read when used.
uint32_t bt_accel_max_count();
