/*
 * Speeds up single sub-files of a torrent by asking hubs for further sources. A refresh copies
 * progress from the data manager into the sub-file states and ends accelerations that are over;
 * choosing then picks the largest eligible sub-file and starts it, which adds a sub-manager and a
 * record in the task's accels map. Answers come back through callbacks that check the record,
 * count statistics and arm a repeating timer, whose ticks ask again. Stopping frees the record, so
 * code that may have stopped an acceleration must not touch it afterwards.
 */
#include "engine/bt/bt_accel.h"

#include "base/device/device_info.h"
#include "base/hash/sha1.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/settings/settings.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/bt_task.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager.h"
#include "engine/net/hub/res_query.h"

namespace {

// The placeholder sent in place of an unknown gcid.
const char kNoGcid[] = "http://127.0.0.1";
constexpr uint32_t kWanted = 20;
constexpr uint8_t kBonus = 20;
constexpr uint8_t kNetworkClass = 4;

// The hub kinds of the query states, for cancelling.
constexpr int32_t kHubKind[BT_ACCEL_HUB_KINDS] = {HUB_KIND_SERVER, HUB_KIND_PEER, HUB_KIND_TRACKER,
                                                  HUB_KIND_PARTNER_CDN};

// Words of the query statistics block: the start ticks of the last server-hub, peer-hub and
// tracker query, then per hub kind its answer times and counts.
enum : uint32_t {
    // The first three words are indexed by hub kind, and the STAT_LONGEST to STAT_FAILURES offsets
    // count within one kind's block. Kind 1 starts at word 3 + 1 * 5 = 8, so its shortest time is
    // word 9.
    STAT_START = 0,
    STAT_HUBS = 3,
    STAT_LONGEST = 0,
    STAT_SHORTEST = 1,
    STAT_AVERAGE = 2,
    STAT_ANSWERS = 3,
    STAT_FAILURES = 4,
    STAT_PER_HUB = 5,
};
static_assert(STAT_HUBS + 3 * STAT_PER_HUB == TASK_QUERY_STAT_WORDS, "the statistics fill the block");

// A negative setting reads as 0, so callers can use the result as a count or size without a sign
// check.
uint32_t setting(const char* key, int32_t fallback)
{
    int32_t value = fallback;
    (void)settings_get_int(key, &value);  // absent or refused: the default
    return value < 0 ? 0 : static_cast<uint32_t>(value);
}

uint32_t now_ms()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

// Valid only for a task that is the head of a BtTask, and only while head stays its first member.
// bt_accel_start stores &t->head in the record's owner, which is where these pointers come from.
BtTask* bt(DownloadTask* task)
{
    return reinterpret_cast<BtTask*>(task);
}

ConnectManager* torrent_cm(BtTask* t)
{
    return &t->head.connect_manager;
}

BtSubFileState* state_of(BtTask* t, uint32_t index)
{
    void* value = nullptr;
    map_find(&t->states, index, &value);
    return static_cast<BtSubFileState*>(value);
}

BtAccelRecord* record_of(BtTask* t, uint32_t index)
{
    void* value = nullptr;
    map_find(&t->accels, index, &value);
    return static_cast<BtAccelRecord*>(value);
}

bool downloading(BtTask* t, uint32_t index)
{
    return bt_data_manager_get_sub_file_status(&t->dm, index) == BT_SUB_DOWNLOADING;
}

int32_t sub_index(const BtAccelRecord* r)
{
    return r->owner.file_index;
}

// The record an answer belongs to, or null when it is gone.
BtAccelRecord* answered_record(void* owner)
{
    auto* r = static_cast<BtAccelRecord*>(owner);
    BtTask* t = bt(r->owner.task);
    return record_of(t, static_cast<uint32_t>(sub_index(r))) == r ? r : nullptr;
}

// ---- Statistics -------------------------------------------------------------------------------------

void sent_now(BtTask* t, uint32_t kind)
{
    t->head.query_stats[STAT_START + kind] = now_ms();
}

// Failed answers count towards the times as well. The average is carried on without keeping the
// samples: 100 ms over 3 answers followed by one of 200 ms gives (200 + 100 * 3) / 4 = 125. The
// counter must therefore go up only after the average is worked out.
void count_answer(BtTask* t, uint32_t kind, bool failed)
{
    uint32_t* s = &t->head.query_stats[STAT_HUBS + kind * STAT_PER_HUB];
    // The unsigned subtraction survives a wrap of the tick count; a difference that comes out
    // negative is taken as 0.
    int32_t elapsed = static_cast<int32_t>(now_ms() - t->head.query_stats[STAT_START + kind]);
    uint32_t time = elapsed < 0 ? 0 : static_cast<uint32_t>(elapsed);
    if (time > s[STAT_LONGEST])
        s[STAT_LONGEST] = time;
    // A stored 0 stands for no time yet, so the first answer sets the value.
    if (s[STAT_SHORTEST] == 0 || time < s[STAT_SHORTEST])
        s[STAT_SHORTEST] = time;
    // 64 bits, because the average times the number of answers can exceed 32.
    uint64_t n = uint64_t{s[STAT_ANSWERS]} + s[STAT_FAILURES];
    s[STAT_AVERAGE] = static_cast<uint32_t>((time + uint64_t{s[STAT_AVERAGE]} * n) / (n + 1));
    s[failed ? STAT_FAILURES : STAT_ANSWERS] += 1;
}

// ---- Queries --------------------------------------------------------------------------------------------

void on_shub(void* owner, int32_t status, const ShubAnswer* a);
void on_phub(void* owner, int32_t status, uint8_t result, uint32_t interval);
void on_tracker(void* owner, int32_t status, uint8_t result, uint32_t interval, uint32_t tag);
int32_t on_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t id);

// The queries the record's state allows: the server hub (up to its count), then, with a known
// gcid, the peer hub and the tracker. DT_ERR_GETTING_CID without a cid.
int32_t ask_hubs(BtTask* t, BtAccelRecord* r)
{
    // Called at the start and again from the retry timer. A kind whose query is still out is
    // skipped, so repeated calls do not ask the same hub twice at once.
    uint32_t index = static_cast<uint32_t>(sub_index(r));
    BtSubFileState* s = state_of(t, index);
    uint8_t cid[SHA1_DIGEST_BYTES];
    if (s == nullptr || !bt_data_manager_get_sub_file_cid(&t->dm, index, cid))
        return DT_ERR_GETTING_CID;
    uint8_t gcid[SHA1_DIGEST_BYTES];
    bool with_gcid = bt_data_manager_get_sub_file_gcid(&t->dm, index, gcid);
    ConnectManager* cm = torrent_cm(t);
    uint32_t* q = r->query_state;
    if (r->shub_queries < setting("res_query.max_query_shub_retry_count", 2) && q[BT_ACCEL_SERVER_HUB] != BT_QUERY_ASKING &&
        connect_manager_need_server_res(cm, sub_index(r))) {
        // Counted before sending, so a query that could not be sent uses up an attempt too. With
        // the default of 2, the start and one later pass may ask the server hub, and then no more.
        r->shub_queries += 1;
        q[BT_ACCEL_SERVER_HUB] = BT_QUERY_ASKING;
        r->shub_sequence += 1;
        // Without a gcid the flag before the key is 0 and the placeholder fills its place.
        const void* key = with_gcid ? static_cast<const void*>(gcid) : static_cast<const void*>(kNoGcid);
        if (res_query_shub_by_cid(r, on_shub, cid, s->size, with_gcid ? 1 : 0, key, 1, kWanted, kBonus, r->shub_sequence,
                                  0) != 0)
            q[BT_ACCEL_SERVER_HUB] = BT_QUERY_FAILED;
        else
            sent_now(t, BT_ACCEL_SERVER_HUB);
    }
    // The peer hub and the tracker are asked by gcid. When it is still unknown at the start, only
    // the server hub is asked; apply_shub keeps the gcid from its answer, and the next retry tick
    // can then reach the other two.
    if (with_gcid && q[BT_ACCEL_PEER_HUB] != BT_QUERY_ASKING && connect_manager_need_peer_res(cm, sub_index(r))) {
        q[BT_ACCEL_PEER_HUB] = BT_QUERY_ASKING;
        if (res_query_phub(r, on_phub, cid, gcid, s->size, kWanted, kNetworkClass) != 0)
            q[BT_ACCEL_PEER_HUB] = BT_QUERY_FAILED;
        else
            sent_now(t, BT_ACCEL_PEER_HUB);
    }
    if (with_gcid && q[BT_ACCEL_TRACKER] != BT_QUERY_ASKING && connect_manager_need_peer_res(cm, sub_index(r))) {
        q[BT_ACCEL_TRACKER] = BT_QUERY_ASKING;
        // Sends back the tag kept from the tracker's last good answer.
        if (res_query_tracker(r, on_tracker, r->tracker_tag, gcid, s->size, kWanted, nullptr, 0) != 0)
            q[BT_ACCEL_TRACKER] = BT_QUERY_FAILED;
        else
            sent_now(t, BT_ACCEL_TRACKER);
    }
    // No query of this kind is sent here, and the stopped state keeps bt_accel_stop from trying to
    // cancel one.
    q[BT_ACCEL_PARTNER_CDN] = BT_QUERY_STOPPED;
    return 0;
}

// The answer's end: the repeating retry timer armed once; the acceleration stops when it cannot be.
void arm_retry(BtTask* t, BtAccelRecord* r)
{
    // Later answers find the timer running and leave it alone.
    if (r->retry_timer != 0)
        return;
    int32_t rc = asyn_start_timer(on_retry, ASYN_REPEAT_FOREVER, BT_ACCEL_RETRY_MS, reinterpret_cast<uintptr_t>(r), 0,
                                  &r->retry_timer);
    if (rc != 0) {
        // Cleared so that bt_accel_stop does not cancel a timer that was not started. That call
        // frees the record, so a caller must not use r after arm_retry.
        r->retry_timer = 0;
        KV_TRACE(TRACE_HUB, "BT task %u: sub-file %d: retry timer not armed: %s (%d)", t->head.id, sub_index(r),
                 status_name(rc), rc);
        (void)bt_accel_stop(t, static_cast<uint32_t>(sub_index(r)));
    }
}

// A kind's answer arrived: false when nothing more is to be done (the sub-file no longer
// downloads); else its figures are counted and its state set.
bool take_answer(BtTask* t, BtAccelRecord* r, uint32_t kind, bool failed)
{
    if (!downloading(t, static_cast<uint32_t>(sub_index(r)))) {
        // Leaving the asking state matters even here: bt_accel_stop would otherwise try to cancel
        // a query that has already been answered.
        r->query_state[kind] = BT_QUERY_STOPPED;
        return false;
    }
    count_answer(t, kind, failed);
    r->query_state[kind] = failed ? BT_QUERY_FAILED : BT_QUERY_ANSWERED;
    return true;
}

// The trace comes first because it reads the record, which bt_accel_stop frees. Callers must
// return without using r again.
void stop_for(BtTask* t, BtAccelRecord* r, const char* why)
{
    KV_TRACE(TRACE_HUB, "BT task %u: sub-file %d: acceleration stops: %s", t->head.id, sub_index(r), why);
    (void)bt_accel_stop(t, static_cast<uint32_t>(sub_index(r)));
}

// Lengths are compared before bytes, so mem_equal does not read past the known hashes. Three known
// hashes match only an answer of 3 * 20 = 60 bytes, and the product is taken in 64 bits so that a
// large count cannot wrap.
bool same_hashes(const uint8_t* known, uint32_t block, uint32_t count, const ShubAnswer* a)
{
    return block == a->b && uint64_t{count} * SHA1_DIGEST_BYTES == a->hash_length &&
           mem_equal(known, a->hashes, a->hash_length);
}

// The server hub's answer checked against the sub-file and applied: false when the acceleration
// stopped.
bool apply_shub(BtTask* t, BtAccelRecord* r, const ShubAnswer* a)
{
    uint32_t index = static_cast<uint32_t>(sub_index(r));
    BtSubFileState* s = state_of(t, index);
    uint8_t gcid[SHA1_DIGEST_BYTES];
    // gcid_known tells whether the gcid was there when the acceleration started; if so, the answer
    // must agree with it. Otherwise the answer's gcid is stored, unless the data manager has
    // gained one since.
    if (r->gcid_known != 0) {
        if (!bt_data_manager_get_sub_file_gcid(&t->dm, index, gcid) || !mem_equal(gcid, a->gcid, SHA1_DIGEST_BYTES)) {
            stop_for(t, r, "the server hub's gcid differs");
            return false;
        }
    } else if (!bt_data_manager_get_sub_file_gcid(&t->dm, index, gcid) &&
               bt_data_manager_set_sub_file_gcid(&t->dm, index, a->gcid) != 0) {
        stop_for(t, r, "the gcid cannot be kept");
        return false;
    }
    // A size of 0 is not compared, so such an answer passes this check.
    if (a->file_size != 0 && a->file_size != s->size) {
        stop_for(t, r, "the server hub's size differs");
        return false;
    }
    r->hub_value = a->second_word;
    uint32_t block = 0;
    uint32_t count = 0;
    const uint8_t* known = nullptr;
    bool has_hub_hashes = bt_data_manager_has_hub_hashes(&t->dm, index);
    // Less than one digest counts as no hashes. The acceleration can go on only if block hashes
    // from a hub are already held, and in that case the answer brings no dispatch.
    if (a->hashes == nullptr || a->hash_length < SHA1_DIGEST_BYTES) {
        if (!has_hub_hashes) {
            stop_for(t, r, "no block hashes");
            return false;
        }
        return true;
    }
    // A cycle cut short (short of memory) goes on at the next pass.
    (void)connect_manager_dispatch_file(torrent_cm(t), sub_index(r));
    if (has_hub_hashes) {
        if (!bt_data_manager_get_sub_file_bcid(&t->dm, index, &block, &count, &known)) {
            stop_for(t, r, "the known block hashes are missing");
            return false;
        }
        // Hashes already held are not replaced. A differing answer leaves hashes_known as it was,
        // and the acceleration goes on.
        if (same_hashes(known, block, count, a))
            r->hashes_known = 1;
        return true;
    }
    // The division turns bytes into a count, so 60 bytes are 3 hashes, and a trailing part of a
    // digest is ignored.
    int32_t rc =
        bt_data_manager_set_block_hashes(&t->dm, index, a->a, a->b, a->hash_length / SHA1_DIGEST_BYTES, a->hashes);
    if (rc != 0) {
        stop_for(t, r, "the server hub's block hashes do not fit");
        return false;
    }
    r->hashes_known = 1;
    return true;
}

void on_shub(void* owner, int32_t status, const ShubAnswer* a)
{
    BtAccelRecord* r = answered_record(owner);
    if (r == nullptr)
        return;
    BtTask* t = bt(r->owner.task);
    // A failure report for a query that is no longer out must change neither the statistics nor
    // the state.
    if (status == RES_QUERY_FAILED && r->query_state[BT_ACCEL_SERVER_HUB] != BT_QUERY_ASKING)
        return;
    if (!take_answer(t, r, BT_ACCEL_SERVER_HUB, status != 0 || a == nullptr))
        return;
    if (status == 0 && a != nullptr) {
        // The hub did answer, so the statistics count it as an answer, while the state becomes
        // failed. The retry timer is still armed below.
        if (a->result == 0 || a->has_gcid == 0) {
            r->query_state[BT_ACCEL_SERVER_HUB] = BT_QUERY_FAILED;  // not known: no sources from it
        } else if (!apply_shub(t, r, a)) {
            // apply_shub returned false, so the record has been freed and arm_retry must not see
            // it.
            return;
        }
    }
    arm_retry(t, r);
}

// The peer hub's and the tracker's answers (their peers went to the sub-manager already).
void peer_answer(void* owner, uint32_t kind, int32_t status, uint8_t result, const uint32_t* tag)
{
    BtAccelRecord* r = answered_record(owner);
    if (r == nullptr)
        return;
    BtTask* t = bt(r->owner.task);
    // Here a result other than 0 is a failure, the reverse of the server hub's answer, where
    // result 0 means the file is not known.
    bool failed = status != 0 || result != 0;
    if (!take_answer(t, r, kind, failed))
        return;
    if (!failed) {
        // A cycle cut short (short of memory) goes on at the next pass.
        (void)connect_manager_dispatch_file(torrent_cm(t), sub_index(r));
        // Only the tracker passes a tag; it is kept for the next tracker query.
        if (tag != nullptr)
            r->tracker_tag = *tag;
    }
    arm_retry(t, r);
}

void on_phub(void* owner, int32_t status, uint8_t result, uint32_t)
{
    peer_answer(owner, BT_ACCEL_PEER_HUB, status, result, nullptr);
}

void on_tracker(void* owner, int32_t status, uint8_t result, uint32_t, uint32_t tag)
{
    peer_answer(owner, BT_ACCEL_TRACKER, status, result, &tag);
}

int32_t on_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t id)
{
    // Anything but an expiry, such as a cancelled timer, is no reason to ask again.
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    // The handle is the record's address, as arm_retry gave it to asyn_start_timer.
    auto* r = reinterpret_cast<BtAccelRecord*>(request->handle);
    if (r->retry_timer != id)
        return 0;
    BtTask* t = bt(r->owner.task);
    uint32_t index = static_cast<uint32_t>(sub_index(r));
    ConnectManager* cm = torrent_cm(t);
    // Returning without asking loses nothing: the timer repeats, so the next tick checks the same
    // conditions again.
    if (!downloading(t, index) || !connect_manager_can_add_resource() ||
        (!connect_manager_need_server_res(cm, sub_index(r)) &&
         !connect_manager_need_peer_res(cm, sub_index(r))))
        return 0;
    int32_t rc = ask_hubs(t, r);
    if (rc != 0)
        stop_for(t, r, status_name(rc));
    return 0;
}

// ---- Refresh ----------------------------------------------------------------------------------------------

void refresh_one(BtTask* t, BtSubFileState* s)
{
    // These two states are final. The last figures were stored by the refresh that first saw the
    // state, so there is nothing more to copy.
    if (s->status == BT_SUB_DONE || s->status == BT_SUB_FAILED)
        return;
    BtDataManager* dm = &t->dm;
    uint32_t status = bt_data_manager_get_sub_file_status(dm, s->index);
    if (status == BT_SUB_NOT_STARTED) {
        // bt_accel_stop leaves the state at never, so it is set back to may afterwards; in the
        // other order the sub-file could not be chosen again.
        if (s->accel_state == BT_ACCEL_RUNNING) {
            (void)bt_accel_stop(t, s->index);
            s->accel_state = BT_ACCEL_MAY;
        }
        return;
    }
    s->progress = bt_data_manager_get_sub_file_percent(dm, s->index);
    s->received = bt_data_manager_get_sub_file_received(dm, s->index);
    s->stored = bt_data_manager_get_sub_file_stored(dm, s->index);
    // Stored before the acceleration is looked at, so a sub-file that has just finished keeps its
    // final figures when the acceleration stops below.
    s->status = status;
    if (s->accel_state == BT_ACCEL_RUNNING) {
        ConnectManager* cm = torrent_cm(t);
        if (status == BT_SUB_DOWNLOADING) {
            // Near its end a sub-file that has received data has its idle mark cleared instead of
            // being stopped for it. In other cases an idle sub-manager ends the acceleration.
            if (bt_data_manager_is_sub_file_finishing(dm, s->index) && s->received > 0)
                connect_manager_clear_idle(cm, static_cast<int32_t>(s->index));
            else if (connect_manager_is_idle(cm, static_cast<int32_t>(s->index)))
                (void)bt_accel_stop(t, s->index);
        } else {
            (void)bt_accel_stop(t, s->index);
        }
    }
    s->changed = 1;
}

}  // namespace

// bt_accel_choose does not consult this limit itself; it starts at most one sub-file per call. The
// default is 1, and a negative setting gives 0.
uint32_t bt_accel_max_count()
{
    return setting("bt.max_bt_accelerate_num", 1);
}

void bt_accel_refresh_all(BtTask* t)
{
    // Stopping an acceleration inside the loop erases from accels and not from states, so the
    // iteration stays valid.
    for (SetNode* n = set_first(&t->states); n != set_end(&t->states); n = set_next(&t->states, n))
        refresh_one(t, static_cast<BtSubFileState*>(map_pair_of(n)->value));
}

void bt_accel_choose(BtTask* t)
{
    // The setting is in units of 1024 bytes, and the comparison below is strict: with the default
    // of 1, a file of exactly 1024 bytes is not taken.
    uint64_t min_size = uint64_t{setting("bt.min_bt_accelerate_file_size", 1)} * 1024;
    BtSubFileState* best = nullptr;
    for (SetNode* n = set_first(&t->states); n != set_end(&t->states); n = set_next(&t->states, n)) {
        auto* s = static_cast<BtSubFileState*>(map_pair_of(n)->value);
        // Only a sub-file the hub has answered for and found can win. Of two with equal size, the
        // one met first stays.
        if (s->size > min_size && s->status == BT_SUB_DOWNLOADING && s->accel_state == BT_ACCEL_MAY &&
            s->hub_state == BT_HUB_ANSWERED && s->found == 1 && (best == nullptr || s->size > best->size))
            best = s;
    }
    if (best != nullptr)
        (void)bt_accel_start(t, best);  // traced; the sub-file goes on through the torrent's sources
}

// The steps share rc, each running only if those before it succeeded, so one block below handles
// their failures. A result other than 0 means that no acceleration is left running, whichever step
// failed.
int32_t bt_accel_start(BtTask* t, BtSubFileState* s)
{
    int32_t index = static_cast<int32_t>(s->index);
    int32_t rc = bt_data_manager_may_accelerate(&t->dm, s->index);
    bool sub_made = false;
    if (rc == 0) {
        rc = connect_manager_add_bt_subfile(torrent_cm(t), index);
        sub_made = rc == 0;
        if (rc != 0)
            bt_data_manager_mark_accel_ended(&t->dm, s->index);
    }
    BtAccelRecord* r = nullptr;
    if (rc == 0 && (rc = pool_new(&r)) == 0) {
        uint8_t id[SHA1_DIGEST_BYTES];
        r->owner = TaskOwner{&t->head, index};
        r->in_use = 1;
        // Fixed at the start: apply_shub later uses it to decide whether the hub's gcid must match
        // or may be adopted.
        r->gcid_known = bt_data_manager_get_sub_file_gcid(&t->dm, s->index, id) ? 1 : 0;
        r->hashes_known = bt_data_manager_has_hub_hashes(&t->dm, s->index) ? 1 : 0;
        MapPair pair{s->index, r};
        // Until the insert succeeds the map does not hold the record, so it has to be freed here.
        if ((rc = map_insert(&t->accels, &pair)) != 0)
            pool_free(r);
    }
    if (rc != 0) {
        // Removes the sub-manager only if this call added it.
        if (sub_made)
            (void)connect_manager_remove_subfile(torrent_cm(t), index);  // it was just added
        KV_TRACE(TRACE_HUB, "BT task %u: sub-file %d not accelerated: %s (%d)", t->head.id, index, status_name(rc), rc);
        // Keeps bt_accel_choose from picking the same sub-file again, so its next call can try
        // another.
        s->accel_state = BT_ACCEL_NEVER;
        s->changed = 1;
        return rc;
    }
    KV_TRACE(TRACE_HUB, "BT task %u: sub-file %d accelerated", t->head.id, index);
    // Must come before ask_hubs: if that fails, stop_for sets the state to never, which a later
    // assignment would overwrite with running.
    s->accel_state = BT_ACCEL_RUNNING;
    s->changed = 1;
    rc = ask_hubs(t, r);
    if (rc != 0)
        stop_for(t, r, status_name(rc));
    return rc;
}

// Undoes what bt_accel_start and the queries set up, and frees the record. A sub-file without a
// record gives MAP_KEY_NOT_FOUND and changes nothing.
int32_t bt_accel_stop(BtTask* t, uint32_t index)
{
    SetNode* node = nullptr;
    map_find_node(&t->accels, index, &node);
    if (node == set_end(&t->accels))
        return MAP_KEY_NOT_FOUND;
    auto* r = static_cast<BtAccelRecord*>(map_pair_of(node)->value);
    // Taken out of the map before the queries are cancelled, so a callback made during a cancel no
    // longer finds the record through answered_record and returns.
    map_erase(&t->accels, node);
    if (r->retry_timer != 0)
        asyn_cancel_timer(r->retry_timer);
    // Only kinds still being asked have something to cancel. The record is the owner the queries
    // were made with, so it has to outlive this loop.
    for (uint32_t kind = 0; kind < BT_ACCEL_HUB_KINDS; ++kind) {
        if (r->query_state[kind] == BT_QUERY_ASKING)
            (void)res_query_cancel(r, kHubKind[kind]);
        r->query_state[kind] = BT_QUERY_STOPPED;
    }
    // CONNECT_MANAGER_NO_MANAGER: no sub-manager left to remove.
    (void)connect_manager_remove_subfile(torrent_cm(t), static_cast<int32_t>(index));
    bt_data_manager_mark_accel_ended(&t->dm, index);
    BtSubFileState* s = state_of(t, index);
    if (s != nullptr) {
        // Never, so bt_accel_choose will not start it again; refresh_one lifts this only for a
        // sub-file that went back to not started.
        s->accel_state = BT_ACCEL_NEVER;
        s->changed = 1;
    }
    pool_free(r);
    return 0;
}

void bt_accel_stop_all(BtTask* t)
{
    // Takes the first entry afresh each time, because bt_accel_stop erases it and would invalidate
    // an iterator. The key comes from the map itself, so every round removes one record and the
    // loop ends.
    while (set_size(&t->accels) != 0)
        (void)bt_accel_stop(t, static_cast<uint32_t>(map_pair_of(set_first(&t->accels))->key));
}
