// The P2SP task's side of the resource queries: when each hub is asked and with which keys, what
// an answer changes in the task, the retry timers, and the URL forms tried with a server hub that
// does not know the URL.
#include "engine/p2sp/p2sp_task.h"

#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/net/url.h"
#include "base/settings/settings.h"
#include "base/text/codepage.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager.h"

#include <cstring>

namespace {

constexpr int32_t kDefaultBonus = 20;
constexpr int32_t kDefaultShubRetries = 2;
constexpr uint32_t kWantedSources = 20;
constexpr uint8_t kWantedPeers = 20;
constexpr uint8_t kPeerNetworkClass = 4;
constexpr uint32_t kUrlRoom = HUB_TEXT_LIMIT;
constexpr uint32_t kLastUrlForm = 4;   // a new form is asked for only below this attempt
constexpr uint32_t kNoUrlFormLeft = 5;

enum : uintptr_t {
    TIMER_SHUB_RETRY = 1,
    TIMER_PEER_RETRY = 2,
};

// Read each time they are needed.
int32_t setting(const char* key, int32_t fallback)
{
    int32_t v = fallback;
    (void)settings_get_int(key, &v);
    return v;
}

uint8_t bonus_sources()
{
    int32_t v = setting("res_query._bonus_res_num", kDefaultBonus);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

P2spTask* task_of(void* owner)
{
    auto* o = static_cast<TaskOwner*>(owner);
    return o != nullptr ? reinterpret_cast<P2spTask*>(o->task) : nullptr;
}

uint32_t now_ms()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

bool downloading(P2spTask* t)
{
    return p2sp_data_manager_get_status(&t->dm) == DATA_MANAGER_RUNNING;
}

void fail(P2spTask* t, int32_t code, const char* what)
{
    KV_TRACE(TRACE_HUB, "task %u: %s failed: %d %s", t->head.id, what, code, status_name(code));
    dt_set_failed(&t->head, code);
}

// The statistics word of a hub with a statistics block (server hub, peer hub, tracker).
uint32_t* stat(P2spTask* t, uint32_t hub, uint32_t word)
{
    return &t->head.query_stats[P2SP_STAT_HUBS + hub * P2SP_STAT_PER_HUB + word];
}

void sent_now(P2spTask* t, uint32_t hub)
{
    if (hub <= P2SP_HUB_TRACKER)
        t->head.query_stats[P2SP_STAT_SEND_TIME + hub] = now_ms();
}

// Answer times of a hub: longest, shortest, the mean over every answer and failure so far.
void record_answer(P2spTask* t, uint32_t hub, bool answered)
{
    uint32_t sent = t->head.query_stats[P2SP_STAT_SEND_TIME + hub];
    uint32_t elapsed = now_ms() - sent;
    if (elapsed > 0x80000000u)
        elapsed = 0;  // the clock went backwards
    uint32_t* longest = stat(t, hub, P2SP_STAT_LONGEST);
    uint32_t* shortest = stat(t, hub, P2SP_STAT_SHORTEST);
    uint32_t* mean = stat(t, hub, P2SP_STAT_MEAN);
    uint32_t* answers = stat(t, hub, P2SP_STAT_ANSWERS);
    uint32_t* failures = stat(t, hub, P2SP_STAT_FAILURES);
    uint64_t n = static_cast<uint64_t>(*answers) + *failures;
    if (elapsed > *longest)
        *longest = elapsed;
    if (*shortest == 0 || elapsed < *shortest)
        *shortest = elapsed;
    *mean = static_cast<uint32_t>((elapsed + static_cast<uint64_t>(*mean) * n) / (n + 1));
    ++*(answered ? answers : failures);
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);

int32_t arm(P2spTask* t, uintptr_t kind, uint32_t* id)
{
    if (*id != 0)
        return 0;
    return asyn_start_timer(on_timer, ASYN_REPEAT_FOREVER, P2SP_QUERY_RETRY_MS, reinterpret_cast<uintptr_t>(t), kind, id);
}

void disarm(uint32_t* id)
{
    if (*id != 0)
        asyn_cancel_timer(*id);
    *id = 0;
}

bool has_gcid(P2spTask* t, uint8_t* out)
{
    return t->queries.gcid_known != 0 && p2sp_data_manager_get_gcid(&t->dm, out);
}

bool has_cid(P2spTask* t, uint8_t* out)
{
    return t->dm.core.cid_known != 0 && p2sp_data_manager_get_cid(&t->dm, out) &&
           id20_is_valid(out) == 1;
}

// A server-hub query by URL (with the data manager's referer).
int32_t ask_shub_by_url(P2spTask* t, const char* url)
{
    P2spQueries* q = &t->queries;
    const char* referer = nullptr;
    (void)data_manager_get_referer(&t->dm.core, &referer);
    int32_t rc = res_query_shub_by_url(&q->owner, p2sp_task_on_shub_answer, url, referer != nullptr ? referer : "", 1,
                                       kWantedSources, bonus_sources(), q->shub_serial);
    if (rc == 0) {
        ++q->shub_serial;
        sent_now(t, P2SP_HUB_SERVER);
    }
    return rc;
}

// A server-hub query by content id, keyed by the gcid when it is known.
int32_t ask_shub_by_cid(P2spTask* t, const uint8_t* cid, bool* with_gcid)
{
    P2spQueries* q = &t->queries;
    uint8_t gcid[SHA1_DIGEST_BYTES];
    *with_gcid = has_gcid(t, gcid);
    int32_t rc = res_query_shub_by_cid(&q->owner, p2sp_task_on_shub_answer, cid, p2sp_data_manager_get_file_size(&t->dm),
                                       *with_gcid ? 1 : 0, *with_gcid ? static_cast<const void*>(gcid) : HUB_PLACEHOLDER_URL,
                                       1, kWantedSources, bonus_sources(), q->shub_serial, 0);
    if (rc == 0) {
        ++q->shub_serial;
        sent_now(t, P2SP_HUB_SERVER);
    }
    return rc;
}

// The peer hubs are asked with the content id and gcid the task has.
void query_peers_with_own_ids(P2spTask* t)
{
    uint8_t cid[SHA1_DIGEST_BYTES];
    uint8_t gcid[SHA1_DIGEST_BYTES];
    if (has_cid(t, cid) && has_gcid(t, gcid))
        (void)p2sp_task_query_peers(t, cid, gcid, p2sp_data_manager_get_file_size(&t->dm), bonus_sources());
}

// ---- Retry timers ----------------------------------------------------------------------------------

// Every 120 s: the origin-only mode ends; while fewer than the limit of server-hub retries were
// sent, the server hub is asked again when sources are still wanted.
void on_shub_retry(P2spTask* t)
{
    P2spQueries* q = &t->queries;
    uint32_t limit = static_cast<uint32_t>(setting("res_query.max_query_shub_retry_count", kDefaultShubRetries));
    (void)p2sp_task_set_origin_only(t, 0);
    if (q->state[P2SP_HUB_SERVER] == P2SP_QUERY_ASKING) {
        if (q->shub_retries >= limit)
            disarm(&q->shub_retry_timer);
        return;
    }
    if (q->shub_retries >= limit) {
        disarm(&q->shub_retry_timer);
        return;
    }
    ConnectManager* cm = &t->head.connect_manager;
    if (t->head.state != TASK_STATE_RUNNING || !connect_manager_can_add_resource() ||
        !connect_manager_need_server_res(cm, -1))
        return;
    uint8_t cid[SHA1_DIGEST_BYTES];
    int32_t rc = 0;
    if (has_cid(t, cid)) {
        bool with_gcid = false;
        rc = ask_shub_by_cid(t, cid, &with_gcid);
    } else {
        const char* origin = nullptr;
        if (!data_manager_get_origin_url(&t->dm.core, &origin)) {
            fail(t, DT_ERR_GETTING_ORIGIN_URL, "server-hub retry");
            return;
        }
        q->url_attempt = 0;
        q->shub_retries = 0;  // asking by URL again starts the count anew
        rc = ask_shub_by_url(t, origin);
    }
    if (rc != 0) {
        fail(t, rc, "server-hub retry");
        return;
    }
    q->state[P2SP_HUB_SERVER] = P2SP_QUERY_ASKING;
    ++q->shub_retries;
}

// Every 120 s: the peer hubs again while peers are wanted and the ids are known.
void on_peer_retry(P2spTask* t)
{
    ConnectManager* cm = &t->head.connect_manager;
    if (t->head.state != TASK_STATE_RUNNING || !connect_manager_can_add_resource() ||
        !connect_manager_need_peer_res(cm, -1))
        return;
    query_peers_with_own_ids(t);
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;
    auto* t = reinterpret_cast<P2spTask*>(request->handle);
    if (request->user_data == TIMER_SHUB_RETRY)
        on_shub_retry(t);
    else if (request->user_data == TIMER_PEER_RETRY)
        on_peer_retry(t);
    return 0;
}

// ---- Answers ----------------------------------------------------------------------------------------

// What a server hub that knows the file says is taken into the task.
void take_found(P2spTask* t, const ShubAnswer* a)
{
    P2spQueries* q = &t->queries;
    P2spDataManager* dm = &t->dm;
    uint64_t known = p2sp_data_manager_get_file_size(dm);
    if (known != 0 && a->file_size != known) {
        KV_TRACE(TRACE_HUB, "task %u: server hub says %llu bytes, the file has %llu", t->head.id,
                 static_cast<unsigned long long>(a->file_size), static_cast<unsigned long long>(known));
        q->state[P2SP_HUB_SERVER] = P2SP_QUERY_FAILED;
        p2sp_data_manager_confirm_size(dm);
        return;
    }
    q->shub_knows = 1;
    if (q->size_taken == 0 && a->file_size != 0) {
        q->size_taken = 1;
        if (t->head.stats.file_size == 0)
            t->head.stats.file_size = a->file_size;
        if (a->file_size > P2SP_ORIGIN_ONLY_SIZE)
            (void)p2sp_task_set_origin_only(t, 0);
    }
    q->report_b[0] = a->b;
    q->report_b[1] = a->b;
    int32_t rc = 0;
    if (a->suffix[0] != '\0' && (rc = p2sp_data_manager_set_file_suffix(dm, a->suffix)) != 0) {
        fail(t, rc, "file suffix");
        return;
    }
    q->detail |= P2SP_DETAIL_SHUB_KNOWS;
    q->report_word = a->second_word;
    t->head.stats.shub_answer_word = a->second_word;
    if (dm->origin_only == 0) {
        if (q->cid_from_hub == 0 && a->has_cid) {
            p2sp_data_manager_set_cid(dm, a->cid);
            q->cid_from_hub = 1;
        }
        if (q->gcid_known == 0) {
            p2sp_data_manager_set_gcid(dm, a->gcid);
            q->gcid_known = 1;
        }
        if (a->hash_length >= SHA1_DIGEST_BYTES && !p2sp_data_manager_hashes_known(dm)) {
            rc = p2sp_data_manager_set_hub_info(dm, a->a, a->hashes, a->hash_length / SHA1_DIGEST_BYTES, a->b,
                                                a->file_size);
            if (rc != 0) {
                fail(t, rc, "block hashes of the server hub");
                return;
            }
        }
        if (connect_manager_can_add_resource() &&
            connect_manager_need_peer_res(&t->head.connect_manager, -1))
            (void)p2sp_task_query_peers(t, a->cid, a->gcid, a->file_size, bonus_sources());
    }
    (void)connect_manager_dispatch(&t->head.connect_manager);
}

// The server hub does not know the URL (or gave no gcid): the next form of the URL is tried;
// once none is left (the last form asked too), the size the task has stands. True when a new
// query went out.
bool try_next_form(P2spTask* t)
{
    P2spQueries* q = &t->queries;
    if (q->cid_from_hub != 0)
        return false;
    int32_t rc = -1;
    char form[kUrlRoom];
    if (q->url_attempt < kLastUrlForm) {
        const char* origin = nullptr;
        if (!data_manager_get_origin_url(&t->dm.core, &origin)) {
            fail(t, DT_ERR_GETTING_ORIGIN_URL, "server-hub query by URL");
            return false;
        }
        rc = p2sp_task_next_url_form(&q->url_attempt, origin, form);
    }
    if (rc == 0) {
        q->state[P2SP_HUB_SERVER] = P2SP_QUERY_ASKING;
        if ((rc = ask_shub_by_url(t, form)) != 0) {
            fail(t, rc, "server-hub query by URL form");
            return false;
        }
        return true;
    }
    q->state[P2SP_HUB_SERVER] = P2SP_QUERY_FAILED;
    p2sp_data_manager_confirm_size(&t->dm);
    return false;
}

// The peer answers' common end: the state, the dispatch step, the retry timer.
void peer_answer_end(P2spTask* t, uint32_t hub, bool answered)
{
    P2spQueries* q = &t->queries;
    q->state[hub] = answered ? P2SP_QUERY_ANSWERED : P2SP_QUERY_FAILED;
    if (answered)
        (void)connect_manager_dispatch(&t->head.connect_manager);
    int32_t rc = arm(t, TIMER_PEER_RETRY, &q->peer_retry_timer);
    if (rc != 0)
        fail(t, rc, "peer retry timer");
}

// The peer hub, partner CDN and tracker answers.
void peer_answer(void* owner, uint32_t hub, int32_t status, uint8_t result, uint32_t tag)
{
    P2spTask* t = task_of(owner);
    if (t == nullptr)
        return;
    P2spQueries* q = &t->queries;
    if (!downloading(t)) {
        q->state[hub] = P2SP_QUERY_STOPPED;
        return;
    }
    bool answered = status == 0 && result == 0;
    if (hub != P2SP_HUB_PARTNER_CDN)
        record_answer(t, hub, answered);
    if (answered && hub == P2SP_HUB_PEER) {
        q->detail |= P2SP_DETAIL_PEER_HUB;
        q->phub_answered = 1;
    } else if (answered && hub == P2SP_HUB_TRACKER) {
        q->detail |= P2SP_DETAIL_TRACKER;
        q->tracker_answered = 1;
        q->tracker_tag = tag;
    }
    peer_answer_end(t, hub, answered);
}

// ---- URL forms --------------------------------------------------------------------------------------

// The URL converted by fn; false when it cannot be or gives nothing.
bool convert(TextConverter fn, const char* url, char* out)
{
    size_t length = kUrlRoom;
    return fn(url, std::strlen(url), out, &length) == 0 && length != 0;
}

}  // namespace

// ---- Sink ---------------------------------------------------------------------------------------------

namespace {

int32_t sink_server(void* owner, const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                    uint32_t origin, uint32_t source_kind)
{
    const auto* o = static_cast<const TaskOwner*>(owner);
    if (o == nullptr || o->task == nullptr)
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    return dt_add_redirected_resource(o, url, url_length, referer, referer_length, origin, source_kind);
}

const ResourceSink kSink = {
    sink_server,           // server: a mirror joins the owner's connect manager
    dt_add_peer_resource,  // peer: through the peer sources' adder
};

}  // namespace

void p2sp_task_install_sink()
{
    res_query_set_callbacks(&kSink);
}

// ---- Queries ------------------------------------------------------------------------------------------

int32_t p2sp_task_start_queries(P2spTask* t)
{
    P2spQueries* q = &t->queries;
    q->owner.task = &t->head;
    q->owner.file_index = -1;
    if (q->state[P2SP_HUB_SERVER] == P2SP_QUERY_ASKING)
        return 0;
    uint8_t cid[SHA1_DIGEST_BYTES];
    bool by_url = t->creation_type == 0 || (t->creation_type == 1 && !has_cid(t, cid));
    int32_t rc = 0;
    bool with_gcid = false;
    if (by_url) {
        const char* origin = nullptr;
        if (!data_manager_get_origin_url(&t->dm.core, &origin)) {
            q->state[P2SP_HUB_SERVER] = P2SP_QUERY_NONE;
            return DT_ERR_GETTING_ORIGIN_URL;
        }
        q->state[P2SP_HUB_SERVER] = P2SP_QUERY_ASKING;
        q->url_attempt = 0;
        rc = ask_shub_by_url(t, origin);
    } else {
        if (!has_cid(t, cid)) {
            q->state[P2SP_HUB_SERVER] = P2SP_QUERY_NONE;
            return DT_ERR_GETTING_CID;
        }
        q->state[P2SP_HUB_SERVER] = P2SP_QUERY_ASKING;
        rc = ask_shub_by_cid(t, cid, &with_gcid);
    }
    if (rc != 0) {
        q->state[P2SP_HUB_SERVER] = P2SP_QUERY_NONE;
        KV_TRACE(TRACE_HUB, "task %u: server-hub query not sent: %d %s", t->head.id, rc, status_name(rc));
        return rc;
    }
    if (with_gcid && t->creation_type != 2)
        query_peers_with_own_ids(t);
    return 0;
}

int32_t p2sp_task_query_peers(P2spTask* t, const uint8_t* cid, const uint8_t* gcid, uint64_t size, uint8_t bonus)
{
    P2spQueries* q = &t->queries;
    uint32_t* s = q->state;
    if (s[P2SP_HUB_PEER] != P2SP_QUERY_ASKING) {
        s[P2SP_HUB_PEER] = P2SP_QUERY_ASKING;
        if (res_query_phub(&q->owner, p2sp_task_on_phub_answer, cid, gcid, size, bonus, kPeerNetworkClass) != 0)
            s[P2SP_HUB_PEER] = P2SP_QUERY_NONE;
        else
            sent_now(t, P2SP_HUB_PEER);
    }
    if (s[P2SP_HUB_TRACKER] != P2SP_QUERY_ASKING) {
        s[P2SP_HUB_TRACKER] = P2SP_QUERY_ASKING;
        if (res_query_tracker(&q->owner, p2sp_task_on_tracker_answer, q->tracker_tag, gcid, size, kWantedPeers, nullptr,
                              0) != 0)
            s[P2SP_HUB_TRACKER] = P2SP_QUERY_NONE;
        else
            sent_now(t, P2SP_HUB_TRACKER);
    }
    if (t->cid_with_gcid != 0 && s[P2SP_HUB_CDN_MANAGER] != P2SP_QUERY_ASKING &&
        s[P2SP_HUB_CDN_MANAGER] != P2SP_QUERY_ANSWERED && connect_manager_need_cdn_res(&t->head.connect_manager, -1) == 1) {
        s[P2SP_HUB_CDN_MANAGER] = P2SP_QUERY_ASKING;
        if (res_query_cdn_manager(gcid, p2sp_task_on_cdn_manager_answer, &q->owner) != 0)
            s[P2SP_HUB_CDN_MANAGER] = P2SP_QUERY_NONE;
    }
    if (s[P2SP_HUB_PARTNER_CDN] != P2SP_QUERY_ASKING && s[P2SP_HUB_PARTNER_CDN] != P2SP_QUERY_ANSWERED) {
        s[P2SP_HUB_PARTNER_CDN] = P2SP_QUERY_ASKING;
        if (res_query_partner_cdn(&q->owner, p2sp_task_on_partner_cdn_answer, cid, gcid, size) != 0)
            s[P2SP_HUB_PARTNER_CDN] = P2SP_QUERY_NONE;
    }
    return 0;
}

void p2sp_task_stop_queries(P2spTask* t)
{
    P2spQueries* q = &t->queries;
    // In this order: server hub, peer hub, tracker, CDN manager, partner CDN.
    const struct {
        int32_t kind;
        uint32_t hub;
    } order[] = {{HUB_KIND_SERVER, P2SP_HUB_SERVER},
                 {HUB_KIND_PEER, P2SP_HUB_PEER},
                 {HUB_KIND_TRACKER, P2SP_HUB_TRACKER},
                 {HUB_KIND_CDN_MANAGER, P2SP_HUB_CDN_MANAGER},
                 {HUB_KIND_PARTNER_CDN, P2SP_HUB_PARTNER_CDN}};
    for (const auto& o : order) {
        if (q->state[o.hub] == P2SP_QUERY_ASKING) {
            (void)res_query_cancel(&q->owner, o.kind);
            q->state[o.hub] = P2SP_QUERY_STOPPED;
        }
    }
    disarm(&q->shub_retry_timer);
    disarm(&q->peer_retry_timer);
}

void p2sp_task_on_shub_answer(void* owner, int32_t status, const ShubAnswer* a)
{
    P2spTask* t = task_of(owner);
    if (t == nullptr)
        return;
    P2spQueries* q = &t->queries;
    if (!downloading(t)) {
        q->state[P2SP_HUB_SERVER] = P2SP_QUERY_STOPPED;
        return;
    }
    bool answered = status == 0 && a != nullptr;
    record_answer(t, P2SP_HUB_SERVER, answered);
    q->state[P2SP_HUB_SERVER] = answered ? P2SP_QUERY_ANSWERED : P2SP_QUERY_FAILED;
    if (answered && a->result != 0)
        q->detail |= P2SP_DETAIL_SHUB_RESULT;
    bool found = answered && a->result != 0 && a->has_gcid && id20_is_valid(a->gcid) == 1;
    bool asked_again = false;
    // The other forms of the URL go to a hub that answered without knowing this one; a hub that
    // could not be reached is asked again by the retry timer, not at once four more times (each
    // time after all its sends: a download whose sources are all gone would wait for that).
    if (!found && answered)
        asked_again = try_next_form(t);
    else if (found)
        take_found(t, a);
    else
        p2sp_data_manager_confirm_size(&t->dm);
    if (!asked_again && t->head.state != TASK_STATE_FAILED) {
        int32_t rc = arm(t, TIMER_SHUB_RETRY, &q->shub_retry_timer);
        if (rc != 0)
            fail(t, rc, "server-hub retry timer");
    }
}

void p2sp_task_on_phub_answer(void* owner, int32_t status, uint8_t result, uint32_t)
{
    peer_answer(owner, P2SP_HUB_PEER, status, result, 0);
}

void p2sp_task_on_partner_cdn_answer(void* owner, int32_t status, uint8_t result, uint32_t)
{
    peer_answer(owner, P2SP_HUB_PARTNER_CDN, status, result, 0);
}

void p2sp_task_on_tracker_answer(void* owner, int32_t status, uint8_t result, uint32_t,
                                 uint32_t tag)
{
    peer_answer(owner, P2SP_HUB_TRACKER, status, result, tag);
}

void p2sp_task_on_cdn_manager_answer(int32_t status, void* owner, uint8_t code, uint32_t end,
                                     const char* address, uint16_t port)
{
    P2spTask* t = task_of(owner);
    if (t == nullptr)
        return;
    P2spQueries* q = &t->queries;
    if (!downloading(t)) {
        q->state[P2SP_HUB_CDN_MANAGER] = P2SP_QUERY_STOPPED;
        return;
    }
    if (status != 0 || code != 0) {
        peer_answer_end(t, P2SP_HUB_CDN_MANAGER, false);
        return;
    }
    if (end == 0) {
        uint32_t ip = 0;
        int32_t rc = ip_parse(address, &ip);
        if (rc != 0) {
            // One node the CDN manager names badly is skipped; the others still come.
            KV_TRACE(TRACE_HUB, "task %u: CDN node address %s not usable: %d %s", t->head.id,
                     address, rc, status_name(rc));
            return;
        }
        uint8_t gcid[SHA1_DIGEST_BYTES];
        if (has_gcid(t, gcid)) {
            const uint8_t no_peer_id[HUB_PEER_ID_BYTES] = {};
            (void)dt_add_peer_resource(owner, no_peer_id, gcid, p2sp_data_manager_get_file_size(&t->dm), 0, ip, port,
                                       0, 0, CONNECT_SOURCE_CDN_NODE);
        }
        return;
    }
    peer_answer_end(t, P2SP_HUB_CDN_MANAGER, true);
}

int32_t p2sp_task_next_url_form(uint32_t* attempt, const char* url, char* out)
{
    char canonical[URL_TEXT_SIZE];
    out[0] = '\0';
    int32_t changed = url_normalize(url, canonical, sizeof canonical);
    if (changed < 0) {
        *attempt = kNoUrlFormLeft;
        return DT_ERR_URL_NOAUTH_DECODE;
    }
    // The hub takes texts shorter than its limit: a longer URL has no form to ask with.
    if (std::strlen(canonical) >= kUrlRoom) {
        *attempt = kNoUrlFormLeft;
        return -1;
    }
    if (*attempt == 0 && changed != 0) {
        *attempt = 1;
        std::memcpy(out, canonical, std::strlen(canonical) + 1);
        return 0;
    }
    // The conversions in the order of the attempts: GBK to UTF-8 (2), Big5 to UTF-8 (3), UTF-8 to
    // GBK (4). The detected encoding picks where to begin; a conversion that gives nothing passes
    // on to the next one as its attempt allows.
    uint32_t from = 0;
    if (*attempt <= 1) {
        switch (charset_detect(canonical, std::strlen(canonical))) {
        case CHARSET_GBK:
            from = 2;
            break;
        case CHARSET_BIG5:
            from = 3;
            break;
        case CHARSET_UTF8:
            from = 4;
            break;
        default:
            from = kNoUrlFormLeft;
            break;
        }
    } else if (*attempt == 2 || *attempt == 3) {
        from = *attempt + 1;
    } else {
        from = kNoUrlFormLeft;
    }
    const TextConverter conversions[] = {gbk_to_utf8, big5_to_utf8, utf8_to_gbk};  // attempts 2, 3, 4
    for (uint32_t a = from; a <= kLastUrlForm; ++a) {
        *attempt = a;
        if (convert(conversions[a - 2], canonical, out))
            return 0;
    }
    *attempt = kNoUrlFormLeft;
    out[0] = '\0';
    return -1;
}
