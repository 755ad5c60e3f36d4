// The connect manager: life cycle, sources, queries, control and the dispatch cycle with its
// passes. The scores, the slow-pipe filter, the key-map clearing rule and the CDN sources are in
// connect_manager_policy.cpp.
#include "engine/net/connect_manager.h"

#include "base/device/device_info.h"
#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/net/url.h"
#include "base/status.h"
#include "base/text/string.h"
#include "base/text/string_hash.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager_private.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/ftp/ftp_resource.h"
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/http/http_resource.h"
#include "engine/net/http/http_status.h"

namespace {

// A peer pipe's "peer busy" error (the P2P pipe's code): retried for ever at a fixed wait.
constexpr uint32_t kPeerBusy = 11271;
// As a failure_limit this is out of practical reach: record_failure leaves failure_count alone for
// a busy peer, so the count does not creep towards it.
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
// Extra pipes on a working server once a pipe on it reached this speed (bytes/s).
constexpr uint32_t kExtraPipeSpeed = 1024;
// Longest URL or referer accepted, in characters. The buffers are one byte larger for the
// terminator, 512 bytes in all.
constexpr size_t kUrlMax = 511;

// Resources held by every manager (CDN resources excluded).
uint32_t g_resources = 0;

// The settings are looked up on each call instead of being kept, so no reference outlives
// connect_manager_settings_clear.
const ConnectManagerSettings& cfg()
{
    return *connect_manager_settings();
}

// A negative setting counts as 0. Without this, -1 would turn into 4294967295 and a limit would
// become no limit at all.
uint32_t setting_u32(int32_t value)
{
    return value < 0 ? 0 : static_cast<uint32_t>(value);
}

uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// ---- Keys ------------------------------------------------------------------------------------------

// The text with its scheme (the characters before the first ':') lower-cased, into out (size
// kUrlMax + 1). False when it is empty or too long.
bool lower_scheme(const char* text, size_t length, char* out)
{
    // An overlong text is refused, not cut: a cut URL would name another file, and two long URLs
    // with the same beginning would get the same key.
    if (text == nullptr || length == 0 || length > kUrlMax)
        return false;
    mem_copy(out, text, length);
    out[length] = '\0';
    for (size_t i = 0; i < length && out[i] != ':'; ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z')
            out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return true;
}

uint32_t server_key(const char* lowered, size_t length)
{
    uint32_t key = 0;
    (void)string_hash_elf(lowered, length, &key);  // an empty text keys as 0
    return key & 0x7FFFFFFFu;
}

// A missing key is recognised by the map's end node, not by a null pointer. The stored value is
// not looked at, which is why the discarded maps can hold keys with null values.
bool map_has(Map* map, uint32_t key)
{
    SetNode* node = nullptr;
    map_find_node(map, key, &node);
    return node != set_end(map);
}


// ---- Server resources ------------------------------------------------------------------------------

struct ServerUrl {
    // Neither text buffer is initialised here. They may be read only after prepare_url has
    // returned true, which leaves both of them terminated.
    char url[kUrlMax + 1];
    char referer[kUrlMax + 1];
    size_t url_length = 0;
    size_t referer_length = 0;
    uint32_t key = 0;
    int32_t type = URL_TYPE_UNKNOWN;
};

// Lower-cases the schemes and computes the key; false for a URL that is empty or too long.
bool prepare_url(ServerUrl* u, const char* url, size_t url_length, const char* referer, size_t referer_length)
{
    if (!lower_scheme(url, url_length, u->url))
        return false;
    u->url_length = url_length;
    // A referer that is too long is dropped and does not spoil the URL. Its length then stays 0,
    // which make_server_resource turns into a null referer. The referer takes no part in the key,
    // so the same URL with another referer is still a duplicate.
    if (referer != nullptr && referer_length != 0 && lower_scheme(referer, referer_length, u->referer))
        u->referer_length = referer_length;
    else
        u->referer[0] = '\0';
    u->key = server_key(u->url, u->url_length);
    u->type = url_get_type(u->url, u->url_length);
    return true;
}

// Asks the settings about the scheme alone. The general enable_server_download switch is tested
// separately by the callers.
bool scheme_enabled(int32_t type)
{
    if (type == URL_TYPE_HTTP || type == URL_TYPE_HTTPS)
        return cfg().enable_http_download != 0;
    if (type == URL_TYPE_FTP)
        return cfg().enable_ftp_download != 0;
    return true;  // refused below by the resource's creation
}

// The resource for the URL's scheme: http and https make an HttpResource, ftp an FtpResource;
// other schemes are refused (DT_ERR_INVALID_URL).
int32_t make_server_resource(const ServerUrl& u, uint32_t origin, Resource** out)
{
    // On success the caller gets the embedded head of the concrete resource and owns it until it
    // is filed. The referer goes to http and https resources; an FTP resource is created without
    // one.
    if (u.type == URL_TYPE_FTP) {
        FtpResource* f = nullptr;
        int32_t rc = ftp_resource_create(u.url, u.url_length, origin, &f);
        if (rc != 0)
            return rc;
        *out = &f->head;
        return 0;
    }
    if (u.type != URL_TYPE_HTTP && u.type != URL_TYPE_HTTPS)
        return DT_ERR_INVALID_URL;
    HttpResource* r = nullptr;
    int32_t rc = http_resource_create(u.url, u.url_length, u.referer_length != 0 ? u.referer : nullptr,
                                      u.referer_length, origin, &r);
    if (rc != 0)
        return rc;
    *out = &r->head;
    return 0;
}

// Files a new server resource: statistics, key, counts, the idle list.
int32_t enter_server_resource(ConnectManager* cm, const ServerUrl& u, Resource* r)
{
    // Takes ownership of r: when filing fails, r is destroyed here and the caller must not touch
    // it again.
    CmSide side = cm_server_side(cm);
    MapPair pair{u.key, r};
    // The key goes in first and is taken out again if the list has no room. A key left behind
    // would make cm_key_known refuse this URL although no resource exists for it.
    int32_t rc = map_insert(side.keys, &pair);
    if (rc == 0) {
        rc = list_push_back(side.idle, r);
        if (rc != 0)
            map_erase_key(side.keys, u.key);
    }
    if (rc != 0) {
        resource_destroy(r);
        return rc;
    }
    // Counted only once both the map and the list hold the resource, so a failed add leaves the
    // statistics and the resource totals as they were.
    ++cm->stats.servers_added;
    cm_resource_added(cm);
    return 0;
}

// ---- Resource lists --------------------------------------------------------------------------------

uint32_t retry_score_for(const CmSide& side, const Resource* r)
{
    // A newcomer normally goes behind the last entry, one score higher, and a good best speed
    // moves it forward. With a last score of 120, a ratio of 1024 and a best speed of 10240, the
    // score is 121 - 10 = 111. A ratio of 0 switches the speed bonus off, and a bonus as large as
    // the score gives 0 instead of wrapping round.
    uint32_t score = setting_u32(cfg().retry_res_init_score);
    if (list_size(side.retry) != 0)
        score = static_cast<Resource*>(list_last(side.retry)->data)->retry_score + 1;
    uint32_t ratio = setting_u32(cfg().retry_res_score_ratio);
    uint32_t less = ratio != 0 ? r->best_speed / ratio : 0;
    return score > less ? score - less : 0;
}

// Into the retry list, before the first entry with a higher score.
int32_t file_for_retry(const CmSide& side, Resource* r)
{
    uint32_t score = retry_score_for(side, r);
    cm_take_resource(side, r);
    r->retry_score = score;
    // The list stays sorted by rising score because entries are inserted in order. The <= passes
    // over equal scores, so among equals the one that has waited longer stays in front, and
    // open_from, which walks from the front, reaches it first.
    ListNode* before = list_first(side.retry);
    while (before != list_end(side.retry) && static_cast<Resource*>(before->data)->retry_score <= score)
        before = before->next;
    return list_insert(side.retry, r, before);
}

// Passes in a row that counted a failure of the same error (no data between) after which a source
// is given up, whatever its failure limit: it keeps failing the same way. Failures counted in one
// pass count once, so that the pipes a hiccup breaks all at once do not give a source up.
uint32_t same_failure_limit()
{
    return setting_u32(cfg().max_res_retry_times);
}

// Whether this failure continues a run of the same error: the run's length before it, else 0.
uint32_t same_run_before(const Resource* r)
{
    // A different last error means the run is broken, so the count of the earlier error does not
    // carry over. Must be asked before record_failure overwrites counted_error.
    return r->last_error == r->counted_error ? r->same_failures : 0;
}

// Busy servers and busy peers are waited for with limits of their own.
bool busy_error(uint32_t error)
{
    return error == HTTP_ERR_SERVER_BUSY || error == kPeerBusy;
}

// An answer that ended before its announced length at the same place twice: the server leaves a
// hole there whatever it sends elsewhere, so the data of its other ranges does not forgive it.
bool short_end_error(uint32_t error)
{
    return error == HTTP_ERR_ENDS_EARLY || error == FTP_ERR_ENDS_EARLY;
}

// Whether the source's short ends (counted once per pass, never forgiven) have reached the limit
// by the count as it stood before this failure; more_than: past it.
bool short_ends_reached(const Resource* r, bool more_than)
{
    // The two forms serve the two sides of record_failure and trip on the same failure. With a
    // limit of 3, the fourth short end finds 3 >= 3 before it is counted and 4 > 3 after.
    return more_than ? r->short_ends > same_failure_limit() : r->short_ends >= same_failure_limit();
}

// Counts a pipe failure against the resource: the wait before a retry and the limit follow its
// last error; the run of failures with the same error grows (once per pass) or starts again.
void record_failure(ConnectManager* cm, Resource* r)
{
    // A busy server waits in proportion to its failures: with an interval of 5, its third failure
    // gives 15, and it may fail three times as often as other sources. A busy peer waits one
    // interval without its failure count rising. For other errors the interval is added to
    // whatever wait is already stored.
    uint32_t interval = setting_u32(cfg().pipe_retry_interval);
    uint32_t retry_times = setting_u32(cfg().max_res_retry_times);
    if (r->last_error == HTTP_ERR_SERVER_BUSY) {
        ++r->failure_count;
        r->retry_wait = interval * r->failure_count;
        r->failure_limit = 3 * retry_times;
    } else if (r->last_error == kPeerBusy) {
        r->retry_wait = interval;
        r->failure_limit = kUnlimited;
    } else {
        ++r->failure_count;
        r->retry_wait += interval;
        r->failure_limit = retry_times;
    }
    // The origin gets a limit of its own, which replaces the one chosen above, the tripled one for
    // a busy server included. A busy-peer error keeps its unlimited retries.
    if (r == cm->origin && r->last_error != kPeerBusy)
        r->failure_limit = setting_u32(cfg().max_orgin_res_retry_times);
    // Read before counted_error and counted_pass are overwritten below, since both decide whether
    // this failure continues the run.
    uint32_t run = same_run_before(r);
    bool counted_this_pass = run != 0 && r->counted_pass == cm->maintenance_passes;
    // If two pipes break with the same error in pass 7, the first sets the run to 1 and the second
    // leaves it at 1. The same error in pass 8 makes it 2. A different error starts again at 1.
    r->same_failures = counted_this_pass ? run : run + 1;
    r->counted_error = r->last_error;
    r->counted_pass = cm->maintenance_passes;
    // The first short end is counted whatever short_end_pass holds, since no pass has been noted
    // yet. Later ones count once per pass, as the run above does.
    if (short_end_error(r->last_error) && (r->short_ends == 0 || r->short_end_pass != cm->maintenance_passes)) {
        ++r->short_ends;
        r->short_end_pass = cm->maintenance_passes;
        r->short_end_error = r->last_error;
    }
    r->failure_time = cm_now();
    cm->last_failure_error = r->last_error;
    ++cm->failures_counted;
}

// Whether the resource, whose pipes have all failed, is given up now (counts as they stood before
// this failure): its failure limit is reached, or it failed the same way too often in a row.
bool give_up(const Resource* r)
{
    // Must run before record_failure. The limit compared is therefore the one stored by an earlier
    // failure, not the one this failure is about to set.
    if (r->failure_count >= r->failure_limit || short_ends_reached(r, false))
        return true;
    // Busy errors are left out here because they are expected to repeat. They are still bounded by
    // failure_limit, which is generous for servers and unlimited for peers.
    return !busy_error(r->last_error) && same_run_before(r) >= same_failure_limit();
}

// The cause a given-up source leaves: the short end that gave it up, else its last error.
uint32_t give_up_cause(const Resource* r)
{
    return short_ends_reached(r, false) ? r->short_end_error : r->last_error;
}

// A resource that still has pipes but whose failures of one kind have run past the limit (its
// other pipes bring nothing either: data would have broken the run), or whose short ends have
// (each of its answers may leave a hole: the file cannot be completed from it), is given up:
// discarded, so that its pipes close and it is filed as failed.
void give_up_with_pipes(ConnectManager* cm, Resource* r)
{
    // Runs after record_failure, so the comparison is > where give_up uses >= on the counts before
    // it. A resource without pipes is skipped because close_failed_pipes has already filed it.
    bool run_past = !busy_error(r->last_error) && r->same_failures > same_failure_limit();
    if (r->pipe_count == 0 || r->state == RESOURCE_STATE_DISCARDED || (!run_past && !short_ends_reached(r, true)))
        return;
    KV_TRACE(TRACE_DISPATCH, "connect manager: a source of kind %u given up with %u pipes left: %u passes in a row "
             "failed with %s (%u), %u passes with short ends", r->kind, r->pipe_count, r->same_failures,
             status_name(static_cast<int32_t>(r->last_error)), r->last_error, r->short_ends);
    // Nothing is closed at this point. close_failed_pipes closes the pipes of a discarded resource
    // when it meets them: those still ahead in its walk in this pass, those already passed in the
    // next one.
    r->state = RESOURCE_STATE_DISCARDED;
    cm->given_up_error = give_up_cause(r);
}

// ---- Maintenance -----------------------------------------------------------------------------------

// Failed pipes and pipes of discarded resources are closed; their resources are filed by what is
// left of them.
int32_t close_failed_pipes(ConnectManager* cm, const CmSide& side)
{
    // The connecting list has index 1, and l == 1 below tells cm_close_pipe to lower the
    // resource's connecting count too.
    List* lists[2] = {side.working, side.connecting};
    for (int l = 0; l < 2; ++l) {
        List* list = lists[l];
        for (ListNode* n = list_first(list); n != list_end(list);) {
            auto* pipe = static_cast<DataPipe*>(n->data);
            // Fetched before cm_close_pipe, which erases node n from the list.
            ListNode* next = n->next;
            Resource* r = pipe->resource;
            if (pipe->state != PIPE_STATE_FAILED && r->state != RESOURCE_STATE_DISCARDED) {
                n = next;
                continue;
            }
            // From here on only r may be used, not the pipe. Closing also carries the pipe's best
            // speed over to the resource, so the retry score computed below already takes it into
            // account.
            cm_close_pipe(cm, list, n, l == 1);
            n = next;
            int32_t rc = 0;
            // The last pipe of a discarded resource has gone, so the resource can be filed as
            // failed. No further failure is counted: the decision has already been made.
            if (r->state == RESOURCE_STATE_DISCARDED && r->pipe_count == 0) {
                rc = cm_file_resource(side, side.failed, r);
                if (r->last_error != 0)
                    cm->given_up_error = give_up_cause(r);
            } else {
                // Count and limit as they stood before this failure.
                if (r->pipe_count == 0 && !give_up(r)) {
                    // A resource that still has other pipes keeps its place in its list. Only the
                    // loss of the last pipe moves it, to the retry list here or to the failed list
                    // below.
                    rc = file_for_retry(side, r);
                } else if (r->pipe_count == 0) {
                    KV_TRACE(TRACE_DISPATCH,
                             "connect manager: a source of kind %u given up after %u failures (%u passes in a row "
                             "the same way), the last %s (%u)",
                             r->kind, r->failure_count + 1, same_run_before(r) + 1,
                             status_name(static_cast<int32_t>(r->last_error)), r->last_error);
                    rc = cm_file_resource(side, side.failed, r);
                    cm->given_up_error = give_up_cause(r);
                }
                // Comes after the filing so that give_up judges the earlier counts. The retry list
                // is ordered by score and not by wait, so setting the wait afterwards does not
                // disturb its order.
                record_failure(cm, r);
                give_up_with_pipes(cm, r);
            }
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// Pipes past PIPE_STATE_CONNECTING move to the working list (their resource connected), pipes back
// in PIPE_STATE_CONNECTING to the connecting list.
int32_t move_connected_pipes(ConnectManager* cm, const CmSide& side)
{
    for (ListNode* n = list_first(side.connecting); n != list_end(side.connecting);) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        ListNode* next = n->next;
        // Any other state counts as connected. Failed pipes are not expected here because
        // maintain_side runs close_failed_pipes first.
        if (pipe->state != PIPE_STATE_CONNECTING) {
            // Added to the new list before it leaves the old one: if the list cannot grow, the
            // pipe is still held by the connecting list and will be closed with it. The second
            // loop keeps the same order.
            int32_t rc = list_push_back(side.working, pipe);
            if (rc != 0)
                return rc;
            list_erase(side.connecting, n);
            cm_global_pipe_working(cm, pipe);
            Resource* r = pipe->resource;
            // The connection is counted for a resource that is new and has no failures, so further
            // pipes or a reconnection after failures do not raise the statistics again.
            if (r->state == RESOURCE_STATE_NEW && r->failure_count == 0) {
                if (side.peer)
                    cm_count_peer(cm, r, true);
                else
                    ++cm->stats.servers_connected;
            }
            // The discarded state must survive a late connection, otherwise a source that has been
            // given up would come back into use.
            if (r->state != RESOURCE_STATE_DISCARDED)
                r->state = RESOURCE_STATE_WORKED;
            // A server's failures are forgiven once it delivers data (resource_note_progress),
            // not for the connection alone.
            if (side.peer)
                resource_note_progress(r);
            if (r->connecting_count > 0)
                --r->connecting_count;
        }
        n = next;
    }
    // Pipes moved by the loop above are not in PIPE_STATE_CONNECTING, so this loop does not send
    // them straight back.
    for (ListNode* n = list_first(side.working); n != list_end(side.working);) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        ListNode* next = n->next;
        if (pipe->state == PIPE_STATE_CONNECTING) {
            int32_t rc = list_push_back(side.connecting, pipe);
            if (rc != 0)
                return rc;
            list_erase(side.working, n);
            ++pipe->resource->connecting_count;
        }
        n = next;
    }
    return 0;
}

// Failed resources the owner lets go are destroyed (never the origin).
void prune_failed(ConnectManager* cm, const CmSide& side)
{
    // Without a callback from the owner, failed resources are kept until the manager is released.
    if (cm->resource_check == nullptr)
        return;
    for (ListNode* n = list_first(side.failed); n != list_end(side.failed);) {
        auto* r = static_cast<Resource*>(n->data);
        ListNode* next = n->next;
        if (r != cm->origin && cm->resource_check(cm->owner, r)) {
            // Unlinked first, because cm_destroy_resource frees the resource and does not take it
            // off any of the five lists.
            list_erase(side.failed, n);
            cm_destroy_resource(cm, side, r);
        }
        n = next;
    }
}

void update_buffer_bound(ConnectManager* cm)
{
    // The flag means that every working pipe is held up waiting for a buffer: 3 of 3 waiting sets
    // it, 2 of 3 does not, and no working pipes at all leaves it 0. cm_maintenance uses it so that
    // a manager starved of buffers is not taken for an idle one.
    uint32_t working = 0;
    uint32_t waiting = 0;
    List* lists[2] = {&cm->working_server_pipes, &cm->working_peer_pipes};
    for (List* list : lists) {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            ++working;
            if (static_cast<DataPipe*>(n->data)->buffer_wait != 0)
                ++waiting;
        }
    }
    cm->buffer_bound = working != 0 && working == waiting ? 1 : 0;
}

int32_t maintain_side(ConnectManager* cm, const CmSide& side)
{
    // The order matters: failed pipes leave first so that they are not filed as connected, and the
    // scores are computed once the working list is up to date. An error stops the side before the
    // scores and key maps are touched.
    int32_t rc = close_failed_pipes(cm, side);
    if (rc == 0)
        rc = move_connected_pipes(cm, side);
    if (rc != 0)
        return rc;
    cm_update_scores(cm, side);
    return cm_clear_key_maps(cm, side);
}

}  // namespace

int32_t cm_maintenance(ConnectManager* cm)
{
    // Raised before any pipe is examined, so that failures found in this pass share one number.
    // record_failure relies on it to count a burst of failures once.
    ++cm->maintenance_passes;
    CmSide servers = cm_server_side(cm);
    CmSide peers = cm_peer_side(cm);
    // Pruning comes before the sides are maintained, so a source given up in this pass stays on
    // the failed list at least until the next one.
    prune_failed(cm, servers);
    prune_failed(cm, peers);
    int32_t rc = maintain_side(cm, servers);
    if (rc != 0)
        return rc;
    // Measured after maintenance but before the opening passes take idle resources away. The bound
    // is inclusive: with a setting of 2, two idle servers still ask for more and three do not.
    cm->need_server = list_size(servers.idle) <= setting_u32(cfg().need_idle_server_res_num) ? 1 : 0;
    rc = maintain_side(cm, peers);
    if (rc != 0)
        return rc;
    // For peers the retry list must be short as well, since waiting peers are a reserve that may
    // soon be used again.
    cm->need_peer = list_size(peers.idle) <= setting_u32(cfg().need_idle_peer_res_num) &&
                            list_size(peers.retry) <= setting_u32(cfg().need_retry_peer_res_num)
                        ? 1
                        : 0;
    update_buffer_bound(cm);
    // Added in 64 bits so that two large 32-bit speeds cannot wrap round and look slow. The refuse
    // flag needs a speed above the limit, not equal to it.
    uint64_t speed = uint64_t{cm->server_speed} + cm->peer_speed;
    cm->refuse = speed > setting_u32(cfg().refuse_more_res_speed_limit) ? 1 : 0;
    bool idle_cycle = speed == 0 && cm->best_cdn_speed == 0 && list_size(servers.idle) == 0 &&
                      list_size(peers.idle) == 0 && cm->buffer_bound == 0;
    if (idle_cycle) {
        // With status_idle_ticks at 5, the sixth quiet cycle in a row sets the flag. A busy cycle
        // resets the count but leaves the flag set; connect_manager_clear_idle resets both.
        if (++cm->idle_cycles > setting_u32(cfg().status_idle_ticks))
            cm->idle = 1;
    } else {
        cm->idle_cycles = 0;
    }
    return 0;
}

namespace {

// ---- Quotas and passes -----------------------------------------------------------------------------

// Pipes the pass of one side may open (unsigned arithmetic as the limits are).
uint32_t side_quota(ConnectManager* cm, bool peer)
{
    // The result is the tightest of several limits. With 6 of 10 pipes open, 4 remain; with 1 of 3
    // own connections pending, 2 remain; a side limit of 8 with 6 held leaves 2; and 4 of 5
    // connecting on both sides together leaves 1, so one pipe may be opened.
    uint32_t max_pipes = setting_u32(cfg().max_pipe_num);
    if (cm->pipe_count >= max_pipes)
        return 0;
    uint32_t q = max_pipes - cm->pipe_count;
    uint32_t servers_connecting = list_size(&cm->connecting_server_pipes);
    uint32_t peers_connecting = list_size(&cm->connecting_peer_pipes);
    uint32_t own_connecting = peer ? peers_connecting : servers_connecting;
    uint32_t own_working = list_size(peer ? &cm->working_peer_pipes : &cm->working_server_pipes);
    uint32_t max_connecting = setting_u32(peer ? cfg().max_connecting_peer_pipe_num : cfg().max_connecting_server_pipe_num);
    // The subtraction below is unsigned, so a count already past the limit, for instance after the
    // setting was lowered, must end here or it would wrap to a huge quota. A count equal to the
    // limit gives 0 by itself.
    if (own_connecting > max_connecting)
        return 0;
    q = min_u32(q, max_connecting - own_connecting);
    uint32_t max_side = setting_u32(peer ? cfg().max_peer_pipe_num : cfg().max_server_pipe_num);
    if (own_working + own_connecting <= max_side)
        q = min_u32(q, max_side - (own_working + own_connecting));
    uint32_t all_connecting = servers_connecting + peers_connecting;
    uint32_t max_all = setting_u32(cfg().max_connecting_num);
    if (all_connecting > max_all)
        return 0;
    return min_u32(q, max_all - all_connecting);
}

// Opens resources of the list in order while the quota lasts; ready(resource) picks them.
template <typename Ready>
int32_t open_from(ConnectManager* cm, const CmSide& side, List* list, uint32_t quota, uint32_t* opened, Ready ready)
{
    for (ListNode* n = list_first(list); n != list_end(list) && *opened < quota;) {
        auto* r = static_cast<Resource*>(n->data);
        // Taken before the open, because cm_open_resource moves r to the in-use or the failed list
        // and its node here goes away.
        ListNode* next = n->next;
        if (r->state != RESOURCE_STATE_DISCARDED && ready(r)) {
            bool ok = false;
            // A pipe that cannot be started is reported through ok and costs no quota, so the walk
            // goes on to the next resource. A nonzero rc means that a list or range could not be
            // updated, and it ends the pass.
            int32_t rc = cm_open_resource(cm, side, r, &ok);  // r leaves this list
            if (rc != 0)
                return rc;
            if (ok)
                ++*opened;
        }
        n = next;
    }
    return 0;
}

int32_t server_pass(ConnectManager* cm)
{
    CmSide side = cm_server_side(cm);
    uint32_t quota = side_quota(cm, false);
    uint32_t opened = 0;
    auto any = [](Resource*) { return true; };
    int32_t rc = open_from(cm, side, side.idle, quota, &opened, any);
    if (rc != 0)
        return rc;
    // Idle sources of both sides come before second choices. With a quota of 6, two servers opened
    // and 5 idle peers, 4 < 5 ends the pass here; with 4 idle peers it would go on. The
    // subtraction cannot wrap, since open_from stops at the quota.
    if (quota - opened < list_size(side.idle) + list_size(&cm->idle_peers))
        return 0;  // left for the peer pass
    // More pipes on servers that work well and serve ranges: a source that has shown both gets at
    // once every pipe it may still have (within the quota), not one pipe per cycle.
    uint32_t per_server = setting_u32(cfg().max_pipe_num_each_server);
    // Walks pipes, not resources, so a server with several working pipes comes up several times;
    // the per-server limit keeps that harmless. New pipes join the connecting list, so this list
    // does not change during the walk.
    for (ListNode* n = list_first(side.working); n != list_end(side.working) && opened < quota; n = n->next) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        Resource* r = pipe->resource;
        // A server qualifies by data flowing on this pipe now or by a best speed of at least 1024
        // earlier. Without range support, extra pipes could not fetch different parts of the file.
        if (r->state == RESOURCE_STATE_DISCARDED ||
            (pipe->speed == 0 && r->best_speed < kExtraPipeSpeed) || !resource_serves_ranges(r))
            continue;
        // Ends because cm_open_resource raises r->pipe_count with each pipe it opens. The resource
        // is already in use, so filing it again leaves its place in the list unchanged.
        while (opened < quota && r->pipe_count < per_server) {
            bool ok = false;
            rc = cm_open_resource(cm, side, r, &ok);
            if (rc != 0)
                return rc;
            if (!ok)
                break;  // filed as failed
            ++opened;
        }
    }
    // Slow servers come next and failed ones last, so a doubtful source gets only the quota that
    // better ones have left.
    rc = open_from(cm, side, side.slow, quota, &opened, any);
    if (rc != 0)
        return rc;
    // A server that failed waits for its retry as a peer does: the wait grows with its failures.
    uint32_t now = cm_now();
    return open_from(cm, side, side.retry, quota, &opened, [now](Resource* r) { return cm_retry_due(now, r); });
}

int32_t peer_pass(ConnectManager* cm)
{
    // Servers have no such test in their pass, because the origin itself is filed among them and
    // must still be opened.
    if (cm->origin_only != 0)
        return 0;
    CmSide side = cm_peer_side(cm);
    uint32_t quota = side_quota(cm, true);
    uint32_t opened = 0;
    auto any = [](Resource*) { return true; };
    int32_t rc = open_from(cm, side, side.idle, quota, &opened, any);
    if (rc != 0)
        return rc;
    // The same reservation as in server_pass, seen from the peer side: what is left must cover the
    // idle servers before slow and waiting peers are tried. Peers get no extra pipes here; a peer
    // is opened from its idle, slow or retry list.
    if (quota - opened < list_size(&cm->idle_servers) + list_size(side.idle))
        return 0;
    rc = open_from(cm, side, side.slow, quota, &opened, any);
    if (rc != 0)
        return rc;
    uint32_t now = cm_now();
    return open_from(cm, side, side.retry, quota, &opened, [now](Resource* r) { return cm_retry_due(now, r); });
}

// ---- Life cycle ------------------------------------------------------------------------------------

// INVALID_ARGUMENT for a null manager.
[[nodiscard]] int32_t init_common(ConnectManager* cm, void* owner,
                                  ConnectManagerResourceCheck check)
{
    if (cm == nullptr)
        return INVALID_ARGUMENT;
    // Wipes whatever the manager held, so it must not be called on one that is still in use. The
    // lists and maps are set up after this, as they would otherwise be zeroed again.
    mem_set(cm, 0, sizeof *cm);
    cm->owner = owner;
    List* lists[] = {&cm->idle_servers,       &cm->idle_peers,          &cm->in_use_servers,
                     &cm->in_use_peers,       &cm->slow_servers,        &cm->slow_peers,
                     &cm->retry_servers,      &cm->retry_peers,         &cm->failed_servers,
                     &cm->failed_peers,       &cm->connecting_server_pipes, &cm->connecting_peer_pipes,
                     &cm->working_server_pipes, &cm->working_peer_pipes, &cm->cdn_resources,
                     &cm->cdn_pipes};
    for (List* list : lists)
        list_init(list);
    Map* maps[] = {&cm->server_keys, &cm->peer_keys, &cm->discarded_server_keys, &cm->discarded_peer_keys,
                   &cm->sub_managers};
    for (Map* map : maps)
        map_init(map, map_compare_words);
    // Both needs start set, so that sources may be offered before the first maintenance pass has
    // measured anything.
    cm->need_server = 1;
    cm->need_peer = 1;
    cm->origin_only = cfg().is_only_using_origin_server != 0 ? 1 : 0;
    cm->creation_time = cm_now();
    cm->resource_check = check;
    // Registered once its lists and maps are usable. connect_manager_uninit makes the matching
    // call, so a manager that was initialised has to go through it before its memory is freed.
    connect_manager_register(cm);
    return 0;
}

void destroy_all(ConnectManager* cm, const CmSide& side)
{
    // Pipes must be closed beforehand, since closing a pipe writes to its resource. A given
    // resource sits on one of these lists, so popping each list empty destroys it once.
    List* lists[] = {side.idle, side.in_use, side.slow, side.retry, side.failed};
    for (List* list : lists) {
        void* data = nullptr;
        while (list_size(list) != 0) {
            list_pop_front(list, &data);
            cm_destroy_resource(cm, side, static_cast<Resource*>(data));
        }
    }
}

void close_all(ConnectManager* cm, const CmSide& side)
{
    // The head is read afresh each time because cm_close_pipe erases the node it is given.
    while (list_size(side.working) != 0)
        cm_close_pipe(cm, side.working, list_first(side.working), false);
    while (list_size(side.connecting) != 0)
        cm_close_pipe(cm, side.connecting, list_first(side.connecting), true);
}

// Every pipe closed, every resource destroyed, the key maps cleared.
void release(ConnectManager* cm)
{
    CmSide servers = cm_server_side(cm);
    CmSide peers = cm_peer_side(cm);
    // Pipes go first because cm_close_pipe updates the resource behind each one; the resources can
    // be destroyed only when no pipe points to them.
    close_all(cm, servers);
    close_all(cm, peers);
    cm_release_cdn(cm);
    destroy_all(cm, servers);
    destroy_all(cm, peers);
    // Cleared last: destroy_all moves the key of each resource it destroys into a discarded map,
    // so clearing earlier would leave entries behind.
    map_clear(&cm->server_keys);
    map_clear(&cm->peer_keys);
    map_clear(&cm->discarded_server_keys);
    map_clear(&cm->discarded_peer_keys);
}

void release_subs(ConnectManager* cm)
{
    // The nodes stay in the map during the walk so that set_next keeps working, and are dropped
    // together afterwards. Uninitialising a sub manager releases its own sub managers in the same
    // way.
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n)) {
        auto* sub = static_cast<ConnectManager*>(map_pair_of(n)->value);
        connect_manager_uninit(sub);
        pool_free(sub);
    }
    map_clear(&cm->sub_managers);
}

int32_t new_sub(ConnectManager* parent, int32_t file_index, uint32_t owner_kind, const void* converter,
                const PipeInterface* table)
{
    // The parent owns the sub manager through its map: the memory is freed by
    // connect_manager_remove_subfile or, at the latest, by release_subs.
    void* mem = nullptr;
    int32_t rc = pool_alloc(sizeof(ConnectManager), &mem);
    if (rc != 0)
        return rc;
    auto* sub = static_cast<ConnectManager*>(mem);
    (void)init_common(sub, parent->owner, parent->resource_check);  // fails only for null
    pipe_binding_init(&sub->binding, owner_kind, file_index, converter, table);
    // Copies the task known so far. A task set later reaches the sub manager through
    // connect_manager_set_task.
    sub->binding.task = parent->binding.task;
    MapPair pair{static_cast<uint32_t>(file_index), sub};
    rc = map_insert(&parent->sub_managers, &pair);
    // init_common has already registered the sub manager, so it needs a full uninit and not just
    // its memory freed.
    if (rc != 0) {
        connect_manager_uninit(sub);
        pool_free(sub);
    }
    return rc;
}

}  // namespace

// ---- Shared steps ------------------------------------------------------------------------------------

CmSide cm_server_side(ConnectManager* cm)
{
    // The fields are filled by position, so this list, the one in cm_peer_side and the declaration
    // of CmSide must keep the same order. The result holds pointers into the manager: it may be
    // copied freely but must not outlive it.
    return CmSide{&cm->idle_servers,   &cm->in_use_servers,        &cm->slow_servers,
                  &cm->retry_servers,  &cm->failed_servers,        &cm->connecting_server_pipes,
                  &cm->working_server_pipes, &cm->server_keys,     &cm->discarded_server_keys,
                  &cm->server_speed,   &cm->best_server_speed,     &cm->server_clear_ticks,
                  false};
}

CmSide cm_peer_side(ConnectManager* cm)
{
    return CmSide{&cm->idle_peers,   &cm->in_use_peers,        &cm->slow_peers,
                  &cm->retry_peers,  &cm->failed_peers,        &cm->connecting_peer_pipes,
                  &cm->working_peer_pipes, &cm->peer_keys,     &cm->discarded_peer_keys,
                  &cm->peer_speed,   &cm->best_peer_speed,     &cm->peer_clear_ticks,
                  true};
}

bool cm_key_known(const CmSide& side, uint32_t key)
{
    // The discarded map keeps the key of a destroyed source, so the same URL or peer is refused
    // when it is offered again, until that map is cleared.
    return map_has(side.keys, key) || map_has(side.discarded, key);
}

bool cm_resource_limit_reached(const ConnectManager* cm)
{
    // Both parts must hold. With a process-wide maximum of 500 and a minimum of 10, a manager
    // holding 10 may still add at a total of 500, while one holding 11 may not. A busy process
    // thus does not starve a new task.
    return g_resources >= setting_u32(cfg().max_res_num) && cm->resource_count > setting_u32(cfg().min_res_num);
}

void cm_resource_added(ConnectManager* cm)
{
    // cm_destroy_resource lowers the same two counters, so each resource filed through here must
    // end there for the totals to stay right.
    ++cm->resource_count;
    ++g_resources;
}

uint32_t cm_now()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

bool cm_retry_due(uint32_t now, const Resource* resource)
{
    // The tick count is 32 bits and wraps. Unsigned subtraction still gives the right distance: a
    // failure at 0xFFFFFF00 and a time of 0x100 make 512 ms. A failure time ahead of now comes out
    // negative and counts as no wait.
    int32_t waited = static_cast<int32_t>(now - resource->failure_time);
    uint64_t waited_ms = waited < 0 ? 0 : static_cast<uint64_t>(waited);
    // retry_wait is in seconds and the ticks in milliseconds. The product is formed in 64 bits
    // because a wait above 4294967 would overflow 32.
    return waited_ms >= uint64_t{resource->retry_wait} * 1000;
}

ListNode* cm_find(List* list, const void* data)
{
    // Compares addresses, not contents, and takes time in proportion to the length of the list.
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        if (n->data == data)
            return n;
    }
    return nullptr;
}

bool cm_remove(List* list, const void* data)
{
    ListNode* n = cm_find(list, data);
    if (n == nullptr)
        return false;
    list_erase(list, n);
    return true;
}

void cm_take_resource(const CmSide& side, Resource* resource)
{
    // A resource is filed in at most one of these lists, so the search ends at the first hit. One
    // that is in none of them, such as a CDN resource, is left alone.
    List* lists[] = {side.idle, side.in_use, side.slow, side.retry, side.failed};
    for (List* list : lists) {
        if (cm_remove(list, resource))
            return;
    }
}

int32_t cm_file_resource(const CmSide& side, List* to, Resource* resource)
{
    // Already in place, so its position is kept. server_pass depends on this when it opens further
    // pipes on a server in use.
    if (cm_find(to, resource) != nullptr)
        return 0;
    cm_take_resource(side, resource);
    return list_push_back(to, resource);
}

int32_t cm_open_resource(ConnectManager* cm, const CmSide& side, Resource* resource, bool* opened)
{
    *opened = false;
    DataPipe* pipe = nullptr;
    // With no pipe there are no counts to undo, and the resource goes straight to the failed list
    // without passing through the retry logic. The return value then reports the filing, not the
    // failed creation; that shows in *opened.
    if (data_pipe_create(cm->owner, resource, &pipe) != 0 || pipe == nullptr)
        return cm_file_resource(side, side.failed, resource);
    // Bound to the manager's interface before data_pipe_open, so that the pipe can reach its owner
    // as soon as it starts.
    data_pipe_set_interface(pipe, &cm->binding);
    ++cm->pipe_count;
    ++resource->pipe_count;
    cm_global_pipe_opened(cm);
    int32_t listed = 0;
    if (data_pipe_open(pipe) == 0) {
        // A pipe for a single BT file is told that the whole file is available, from unit 0 on.
        // The count is capped at RANGE_UNIT_LIMIT before it is narrowed to 32 bits, so a huge size
        // cannot wrap to a small range.
        if (cm->binding.owner_kind == PIPE_OWNER_BT_SUB_FILE) {
            uint64_t units = range_bytes_to_units(data_pipe_get_file_size(pipe));
            Range whole{0, static_cast<uint32_t>(units < RANGE_UNIT_LIMIT ? units : RANGE_UNIT_LIMIT)};
            listed = data_pipe_add_available(pipe, &whole);
        }
        if (listed == 0)
            listed = list_push_back(side.connecting, pipe);
        // listed stays 0 only if both the range and the list entry succeeded. Otherwise control
        // falls through to the cleanup, which returns that error in preference to the filing
        // result.
        if (listed == 0) {
            ++resource->connecting_count;
            *opened = true;
            return cm_file_resource(side, side.in_use, resource);
        }
    }
    // The pipe could not be started (or listed): closed, and its resource filed as failed.
    data_pipe_close(pipe);
    --resource->pipe_count;
    --cm->pipe_count;
    int32_t filed = cm_file_resource(side, side.failed, resource);
    return listed != 0 ? listed : filed;
}

void cm_close_pipe(ConnectManager* cm, List* list, ListNode* node, bool connecting)
{
    // The resource pointer and best speed are taken while the pipe still exists; nothing reads the
    // pipe after data_pipe_close. The global strategy is told before the close because it is
    // handed the pipe. The connecting argument must match the list the node is on, as the function
    // does not check it.
    auto* pipe = static_cast<DataPipe*>(node->data);
    Resource* r = pipe->resource;
    if (pipe->best_speed > r->best_speed)
        r->best_speed = pipe->best_speed;
    list_erase(list, node);
    cm_global_pipe_closed(cm, pipe);
    data_pipe_close(pipe);
    if (r->pipe_count > 0)
        --r->pipe_count;
    if (cm->pipe_count > 0)
        --cm->pipe_count;
    if (connecting && r->connecting_count > 0)
        --r->connecting_count;
}

void cm_destroy_resource(ConnectManager* cm, const CmSide& side, Resource* resource)
{
    // Other code compares with cm->origin or reads through it, so it must not keep pointing at
    // freed memory.
    if (cm->origin == resource)
        cm->origin = nullptr;
    // The key is found by searching for the resource as a value, since only the map links the two.
    for (SetNode* n = set_first(side.keys); n != set_end(side.keys); n = set_next(side.keys, n)) {
        MapPair* pair = map_pair_of(n);
        if (pair->value == resource) {
            // The key is copied out first because the pair lives in the node that is erased next.
            // After the erase the walk must stop, as n can no longer lead to a next node.
            MapPair gone{pair->key, nullptr};
            map_erase(side.keys, n);
            // Without memory for the key the source may be offered again later; nothing else.
            int32_t rc = map_insert(side.discarded, &gone);
            if (rc != 0)
                KV_TRACE(TRACE_DISPATCH,
                         "connect manager: a discarded source's key was not kept: %s (%d)",
                         status_name(rc), rc);
            break;
        }
    }
    cm_global_resource_destroyed(resource);
    resource_destroy(resource);
    if (cm->resource_count > 0)
        --cm->resource_count;
    if (g_resources > 0)
        --g_resources;
}

// ---- Module ------------------------------------------------------------------------------------------

int32_t connect_manager_module_init()
{
    pipe_interface_build_all();
    connect_manager_settings_load();
    g_resources = 0;
    return connect_manager_global_create();
}

int32_t connect_manager_module_uninit()
{
    // The global part is created last and torn down first, so the pipe interfaces and settings are
    // in place for as long as it exists.
    connect_manager_global_destroy();
    pipe_interface_clear_all();
    connect_manager_settings_clear();
    return 0;
}

uint32_t connect_manager_resource_total()
{
    return g_resources;
}

// ---- Life cycle ------------------------------------------------------------------------------------

int32_t connect_manager_init_p2sp(ConnectManager* cm, void* owner, ConnectManagerResourceCheck check)
{
    int32_t rc = init_common(cm, owner, check);
    // The binding is filled only after a successful set-up, since init_common zeroes the whole
    // structure. The -1 stands for no particular file, the same value with which
    // connect_manager_of selects the manager itself.
    if (rc == 0)
        pipe_binding_init(&cm->binding, PIPE_OWNER_P2SP, -1, nullptr, pipe_interface_p2sp());
    return rc;
}

void connect_manager_set_task(ConnectManager* cm, void* task)
{
    cm->binding.task = task;
    // Reaches the direct sub managers. One that is added later copies the task from its parent in
    // new_sub.
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        static_cast<ConnectManager*>(map_pair_of(n)->value)->binding.task = task;
}

int32_t connect_manager_init_bt(ConnectManager* cm, void* owner, ConnectManagerResourceCheck check,
                                const void* converter)
{
    int32_t rc = init_common(cm, owner, check);
    if (rc == 0)
        pipe_binding_init(&cm->binding, PIPE_OWNER_BT_TORRENT, -1, converter, pipe_interface_bt_torrent());
    return rc;
}

int32_t connect_manager_add_bt_subfile(ConnectManager* parent, int32_t file_index)
{
    if (parent == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    // The sub manager shares the converter that connect_manager_init_bt stored in the parent's
    // binding, so the converter has to stay valid for both.
    return new_sub(parent, file_index, PIPE_OWNER_BT_SUB_FILE, parent->binding.converter, pipe_interface_bt_sub_file());
}

int32_t connect_manager_remove_subfile(ConnectManager* cm, int32_t file_index)
{
    if (cm == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    SetNode* node = nullptr;
    map_find_node(&cm->sub_managers, static_cast<uint32_t>(file_index), &node);
    if (node == set_end(&cm->sub_managers))
        return CONNECT_MANAGER_NO_MANAGER;
    auto* sub = static_cast<ConnectManager*>(map_pair_of(node)->value);
    // Taken out of the map before it is released, so that no lookup by file index can find a
    // manager that is being torn down.
    map_erase(&cm->sub_managers, node);
    connect_manager_uninit(sub);
    pool_free(sub);
    return 0;
}

int32_t connect_manager_init_emule(ConnectManager* cm, void* owner, ConnectManagerResourceCheck check,
                                   const PipeInterface* table)
{
    int32_t rc = init_common(cm, owner, check);
    if (rc != 0)
        return rc;
    pipe_binding_init(&cm->binding, PIPE_OWNER_EMULE, -1, nullptr, table);
    // The servers of an eMule task live in a sub manager under index 0. If creating it fails, the
    // parent stays initialised, and connect_manager_uninit_emule still has to be called for it.
    return new_sub(cm, 0, PIPE_OWNER_EMULE_P2SP, nullptr, table);
}

int32_t connect_manager_uninit_emule(ConnectManager* cm)
{
    (void)connect_manager_remove_subfile(cm, 0);  // absent when the set-up failed before it
    return connect_manager_uninit(cm);
}

int32_t connect_manager_uninit(ConnectManager* cm)
{
    if (cm == nullptr)
        return INVALID_ARGUMENT;
    // Sub managers go first, then the manager's own pipes and resources. The manager stays
    // registered until both are gone.
    release_subs(cm);
    release(cm);
    connect_manager_unregister(cm);
    return 0;
}

// ---- Sources -------------------------------------------------------------------------------------

int32_t connect_manager_add_origin_resource(ConnectManager* cm, int32_t file_index, const char* url, size_t url_length,
                                            const char* referer, size_t referer_length, Resource** out)
{
    // Cleared before anything can fail, so each early return leaves a null result.
    if (out != nullptr)
        *out = nullptr;
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    ServerUrl u;
    if (!prepare_url(&u, url, url_length, referer, referer_length))
        return DT_ERR_INVALID_URL;
    if (cm_key_known(cm_server_side(cm), u.key))
        return CONNECT_MANAGER_SERVER_KNOWN;
    // A disabled scheme is no error: the result is 0 while *out stays null. Callers that need the
    // origin must therefore look at *out as well as at the return value.
    if (cfg().enable_server_download == 0 || !scheme_enabled(u.type))
        return 0;
    Resource* r = nullptr;
    int32_t rc = make_server_resource(u, 1, &r);
    if (rc == 0)
        rc = enter_server_resource(cm, u, r);
    if (rc != 0)
        return rc;
    // Set only after the resource is filed, because enter_server_resource destroys it on failure.
    cm->origin = r;
    if (out != nullptr)
        *out = r;
    return 0;
}

int32_t connect_manager_add_server_resource(ConnectManager* cm, int32_t file_index, const char* url, size_t url_length,
                                            const char* referer, size_t referer_length, const char* cookie,
                                            size_t cookie_length)
{
    cm = connect_manager_of(cm, file_index);
    ServerUrl u;
    // A missing manager, an unusable URL and a resource that could not be made all give 0 here, so
    // 0 does not prove that a source was added. Only a duplicate or a failed filing is reported.
    if (cm == nullptr || !prepare_url(&u, url, url_length, referer, referer_length))
        return 0;
    if (cm_key_known(cm_server_side(cm), u.key))
        return CONNECT_MANAGER_SERVER_KNOWN;
    Resource* r = nullptr;
    if (make_server_resource(u, 0, &r) != 0)
        return 0;
    // The cast is valid for the HTTP kind alone, where r is the head of an HttpResource; an FTP
    // source is added without the cookie.
    if (cookie != nullptr && cookie_length != 0 && r->kind == RESOURCE_KIND_HTTP)
        // Without memory for the cookie the server is asked without it.
        (void)http_resource_set_cookie(reinterpret_cast<HttpResource*>(r), cookie, cookie_length);
    return enter_server_resource(cm, u, r);
}

int32_t connect_manager_add_hub_server_resource(ConnectManager* cm, int32_t file_index, const char* url,
                                                size_t url_length, const char* referer, size_t referer_length,
                                                uint32_t source_kind)
{
    // CDN sources follow rules of their own and skip the resource limit below. The file index is
    // passed on unresolved, as the called function resolves it itself.
    if (source_kind == CONNECT_SOURCE_CDN_SERVER)
        return connect_manager_add_cdn_server_resource(cm, file_index, url, url_length, referer, referer_length);
    cm = connect_manager_of(cm, file_index);
    ServerUrl u;
    if (cm == nullptr || !prepare_url(&u, url, url_length, referer, referer_length))
        return 0;
    if (cm_key_known(cm_server_side(cm), u.key))
        return CONNECT_MANAGER_SERVER_KNOWN;
    if (cm_resource_limit_reached(cm))
        return 0;
    // Sources from the hub are optional, so they are dropped quietly with 0 when servers are
    // disabled or only the origin may be used.
    if (cfg().enable_server_download == 0 || cm->origin_only != 0 || !scheme_enabled(u.type))
        return 0;
    Resource* r = nullptr;
    int32_t rc = make_server_resource(u, 0, &r);
    return rc == 0 ? enter_server_resource(cm, u, r) : rc;
}

int32_t connect_manager_add_cdn_server_resource(ConnectManager* cm, int32_t file_index, const char* url,
                                                size_t url_length, const char* referer, size_t referer_length)
{
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    ServerUrl u;
    if (!prepare_url(&u, url, url_length, referer, referer_length))
        return 0;
    CmSide side = cm_server_side(cm);
    if (cm_key_known(side, u.key))
        return CONNECT_MANAGER_SERVER_KNOWN;
    // cm has already been resolved to the right manager, hence -1: passing file_index again would
    // look for a sub manager inside the sub manager.
    if (connect_manager_need_cdn_res(cm, -1) != 1)
        return 0;
    Resource* r = nullptr;
    if (make_server_resource(u, 0, &r) != 0)
        return 0;
    MapPair pair{u.key, r};
    // The key shares the server map, so a URL cannot be both a normal and a CDN server. The
    // resource goes on the CDN list, out of reach of server_pass, and is not added to the resource
    // totals.
    int32_t rc = map_insert(side.keys, &pair);
    if (rc == 0) {
        rc = list_push_back(&cm->cdn_resources, r);
        if (rc != 0)
            map_erase_key(side.keys, u.key);
    }
    if (rc != 0) {
        resource_destroy(r);
        return rc;
    }
    uint32_t held = list_size(&cm->cdn_resources);
    if (held > cm->stats.most_cdn_resources)
        cm->stats.most_cdn_resources = held;
    // With the network type unknown, the resource is merely filed and no pipe is opened at this
    // point.
    if (netconn_get_net_type() != NETCONN_TYPE_UNKNOWN)
        cm_open_cdn_pipe(cm, r);
    return 0;
}

// ---- Queries -------------------------------------------------------------------------------------

ConnectManager* connect_manager_of(ConnectManager* cm, int32_t file_index)
{
    if (cm == nullptr || file_index == -1)
        return cm;
    // Stays null when the index has no entry, and callers treat that as no manager. Only direct
    // sub managers are searched.
    void* sub = nullptr;
    map_find(&cm->sub_managers, static_cast<uint32_t>(file_index), &sub);
    return static_cast<ConnectManager*>(sub);
}

namespace {

template <typename Value>
uint32_t sum_over(ConnectManager* cm, Value value)
{
    // The manager itself comes first, then its sub managers at any depth. cm must not be null, as
    // value reads it directly.
    uint32_t total = value(cm);
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        total += sum_over(static_cast<ConnectManager*>(map_pair_of(n)->value), value);
    return total;
}

}  // namespace

namespace {

// Server pipes of the manager still connecting (PIPE_STATE_NEW or PIPE_STATE_CONNECTING), or past
// that, by their state rather than by the list they are filed in: a pass files a pipe that has
// connected meanwhile, but a download may run for a while (or end) before the next pass. Failed
// pipes count as working until a pass closes them, so that the two counts add up to the pipes
// held.
uint32_t server_pipes_by_state(ConnectManager* m, bool connecting)
{
    uint32_t count = 0;
    for (List* list : {&m->working_server_pipes, &m->connecting_server_pipes}) {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            uint32_t state = static_cast<const DataPipe*>(n->data)->state;
            bool still_connecting = state == PIPE_STATE_NEW || state == PIPE_STATE_CONNECTING;
            if (still_connecting == connecting)
                ++count;
        }
    }
    return count;
}

}  // namespace

uint32_t connect_manager_count_working_server_pipes(ConnectManager* cm)
{
    return sum_over(cm, [](ConnectManager* m) { return server_pipes_by_state(m, false); });
}

uint32_t connect_manager_count_connecting_server_pipes(ConnectManager* cm)
{
    return sum_over(cm, [](ConnectManager* m) { return server_pipes_by_state(m, true); });
}

uint32_t connect_manager_count_working_peer_pipes(ConnectManager* cm)
{
    // Peer pipes are counted by the list they are filed in, so unlike the server counts this can
    // lag until the next pass moves them.
    return sum_over(cm, [](ConnectManager* m) { return list_size(&m->working_peer_pipes); });
}

uint32_t connect_manager_count_connecting_peer_pipes(ConnectManager* cm)
{
    return sum_over(cm, [](ConnectManager* m) { return list_size(&m->connecting_peer_pipes); });
}

uint32_t connect_manager_server_speed(ConnectManager* cm)
{
    return sum_over(cm, [](ConnectManager* m) { return m->server_speed; });
}

uint32_t connect_manager_peer_speed(ConnectManager* cm)
{
    return sum_over(cm, [](ConnectManager* m) { return m->peer_speed; });
}

uint32_t connect_manager_count_cdn_pipes(ConnectManager* cm)
{
    return sum_over(cm, [](ConnectManager* m) { return list_size(&m->cdn_pipes); });
}

List* connect_manager_get_cdn_pipes(ConnectManager* cm)
{
    // Hands out the manager's own list, not a copy, and without the pipes of sub managers. It is
    // valid only as long as the manager.
    return cm != nullptr ? &cm->cdn_pipes : nullptr;
}

bool connect_manager_need_server_res(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    // Uses the flags left by the last maintenance pass, so sources added since then do not change
    // the answer until the next one.
    return cm != nullptr && cm->refuse == 0 && cm->need_server != 0 && cm->origin_only == 0;
}

bool connect_manager_need_peer_res(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    return cm != nullptr && cm->refuse == 0 && cm->need_peer != 0 && cm->origin_only == 0;
}

bool connect_manager_can_add_resource()
{
    // Looks at the process-wide total alone. cm_resource_limit_reached also grants a manager its
    // minimum.
    return g_resources < setting_u32(cfg().max_res_num);
}

bool connect_manager_is_idle(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    return cm == nullptr || cm->idle != 0;
}

void connect_manager_clear_idle(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr)
        return;
    cm->idle = 0;
    cm->idle_cycles = 0;
}

bool connect_manager_all_given_up(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    // At least one source must have failed: a manager that has not been given any source yet has
    // not given up.
    if (cm == nullptr || list_size(&cm->failed_servers) + list_size(&cm->failed_peers) == 0)
        return false;
    const List* others[] = {&cm->idle_servers,   &cm->idle_peers,   &cm->in_use_servers, &cm->in_use_peers,
                            &cm->slow_servers,   &cm->slow_peers,   &cm->retry_servers,  &cm->retry_peers,
                            &cm->cdn_resources,  &cm->cdn_pipes,
                            &cm->connecting_server_pipes, &cm->connecting_peer_pipes,
                            &cm->working_server_pipes,    &cm->working_peer_pipes};
    // A source waiting on the retry list or a pipe still held means there is hope, so one
    // non-empty list is enough for false.
    for (const List* list : others) {
        if (list_size(list) != 0)
            return false;
    }
    return true;
}

ConnectManagerStats* connect_manager_get_stats(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    return cm != nullptr ? &cm->stats : nullptr;
}

bool connect_manager_guess_file_name(ConnectManager* cm, char* buffer, size_t size)
{
    if (cm == nullptr || buffer == nullptr || size == 0)
        return false;
    // Servers in use are asked first and the first name found wins. The origin is the fallback,
    // for example when it is not in use at the moment.
    for (ListNode* n = list_first(&cm->in_use_servers); n != list_end(&cm->in_use_servers); n = n->next) {
        if (resource_guess_file_name(static_cast<Resource*>(n->data), buffer, size))
            return true;
    }
    return cm->origin != nullptr && resource_guess_file_name(cm->origin, buffer, size);
}

uint32_t connect_manager_update_speed(ConnectManager* cm)
{
    if (cm == nullptr)
        return 0;
    // Refreshes the speeds and the buffer flag outside a maintenance pass. No pipe is closed or
    // moved, so it can be called between dispatch cycles.
    cm_update_scores(cm, cm_server_side(cm));
    cm_update_scores(cm, cm_peer_side(cm));
    update_buffer_bound(cm);
    uint32_t total = cm->server_speed + cm->peer_speed;
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        total += connect_manager_update_speed(static_cast<ConnectManager*>(map_pair_of(n)->value));
    // CDN pipes are on neither side, so their speed is added separately. The recursion does the
    // same inside each sub manager, so nothing is counted twice.
    return total + cm_cdn_speed(cm);
}

uint64_t connect_manager_buffered_bytes(ConnectManager* cm)
{
    if (cm == nullptr)
        return 0;
    uint64_t total = 0;
    // Connecting server pipes are included because a pipe that has connected since the last pass
    // is still filed there and may already hold data.
    for (List* list : {&cm->working_server_pipes, &cm->connecting_server_pipes, &cm->cdn_pipes, &cm->working_peer_pipes})
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
            total += data_pipe_buffered(static_cast<const DataPipe*>(n->data), nullptr);
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        total += connect_manager_buffered_bytes(static_cast<ConnectManager*>(map_pair_of(n)->value));
    return total;
}

namespace {

// The buffers counted by connect_manager_new_buffered_bytes, one per unit they begin at; buffers
// past the table (more pipes with buffers than any pipe limit allows) are summed as they are.
struct NewBuffered {
    struct Part {
        uint32_t first;
        uint32_t held;
    } part[64];
    uint32_t count;
    uint64_t beyond;
};

void collect_new_buffered(ConnectManager* cm, const RangeList* received, NewBuffered* out)
{
    for (List* list : {&cm->working_server_pipes, &cm->connecting_server_pipes, &cm->cdn_pipes, &cm->working_peer_pipes}) {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            auto* pipe = static_cast<DataPipe*>(n->data);
            uint32_t first = 0;
            uint32_t held = data_pipe_buffered(pipe, &first);
            Range unit{first, 1};
            // Pipes of different files number their units separately; translating to the owner's
            // range makes their positions comparable with each other and with the received list.
            Range owner = unit;  // an owner without a mapping counts in pipe terms
            // Skips empty buffers, positions that cannot be mapped and data the owner already has.
            // Only the unit in which the buffer begins is tested, and it stands for the whole
            // buffer.
            if (held == 0 || data_pipe_pipe_to_owner_range(pipe, &unit, &owner) != 0 || owner.count == 0 ||
                range_list_contains(received, &owner))
                continue;
            uint32_t i = 0;
            while (i < out->count && out->part[i].first != owner.first)
                ++i;
            // Buffers that begin at the same unit hold the same data, so the larger one counts.
            // With 3000 and 5000 bytes at unit 10 and 1000 at unit 20, the total is 6000, not
            // 9000.
            if (i < out->count) {
                if (held > out->part[i].held)
                    out->part[i].held = held;
            } else if (out->count < sizeof out->part / sizeof out->part[0]) {
                out->part[out->count++] = {owner.first, held};
            } else {
                out->beyond += held;
            }
        }
    }
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n))
        collect_new_buffered(static_cast<ConnectManager*>(map_pair_of(n)->value), received, out);
}

}  // namespace

uint64_t connect_manager_new_buffered_bytes(ConnectManager* cm, const RangeList* received)
{
    if (cm == nullptr || received == nullptr)
        return 0;
    // Zero-initialised because count and beyond are added to from the start. The one table is
    // shared by the manager and its sub managers, so duplicates between them are found too.
    NewBuffered parts{};
    collect_new_buffered(cm, received, &parts);
    uint64_t total = parts.beyond;
    for (uint32_t i = 0; i < parts.count; ++i)
        total += parts.part[i].held;
    return total;
}

uint32_t connect_manager_get_spare_count(ConnectManager* cm)
{
    return cm != nullptr ? cm->reserved : 0;
}

// ---- Control -------------------------------------------------------------------------------------

int32_t connect_manager_keep_only_resource(ConnectManager* cm, Resource* resource)
{
    if (cm == nullptr)
        return INVALID_ARGUMENT;
    // Set first so that peer_pass opens nothing and the need queries answer false from now on. Sub
    // managers and CDN pipes are not touched by this function.
    cm->origin_only = 1;
    CmSide servers = cm_server_side(cm);
    List* pipe_lists[2] = {servers.working, servers.connecting};
    for (int l = 0; l < 2; ++l) {
        for (ListNode* n = list_first(pipe_lists[l]); n != list_end(pipe_lists[l]);) {
            ListNode* next = n->next;
            // The pipes go before their resources are refiled, so that no resource moved to the
            // failed list below still has a pipe on these lists. A null resource matches nothing,
            // and then all of them are closed.
            if (static_cast<DataPipe*>(n->data)->resource != resource)
                cm_close_pipe(cm, pipe_lists[l], n, l == 1);
            n = next;
        }
    }
    CmSide peers = cm_peer_side(cm);
    close_all(cm, peers);
    for (const CmSide* side : {&servers, &peers}) {
        // The failed list is missing because it is the destination. Refiled resources keep their
        // keys, so the same URLs are still refused as known.
        List* lists[] = {side->idle, side->in_use, side->slow, side->retry};
        for (List* list : lists) {
            for (ListNode* n = list_first(list); n != list_end(list);) {
                ListNode* next = n->next;
                auto* r = static_cast<Resource*>(n->data);
                if (r != resource) {
                    // Added to the failed list before it leaves the old one, so an error here
                    // leaves the resource filed where it was.
                    int32_t rc = list_push_back(side->failed, r);
                    if (rc != 0)
                        return rc;
                    list_erase(list, n);
                }
                n = next;
            }
        }
    }
    return 0;
}

int32_t connect_manager_set_only_origin(ConnectManager* cm, uint32_t on)
{
    if (cm == nullptr)
        return INVALID_ARGUMENT;
    // Switching off is ignored while the setting demands the origin server only; the call still
    // returns 0.
    if (on != 0)
        cm->origin_only = 1;
    else if (cfg().is_only_using_origin_server == 0)
        cm->origin_only = 0;
    return 0;
}

bool connect_manager_is_only_origin(const ConnectManager* cm)
{
    return cm != nullptr && cm->origin_only != 0;
}

// ---- The cycle -----------------------------------------------------------------------------------

int32_t connect_manager_dispatch(ConnectManager* cm)
{
    if (cm == nullptr)
        return INVALID_ARGUMENT;
    if (connect_manager_paused())
        return 0;  // one-shot requests run on a mobile link: nothing opens meanwhile
    // Done whether or not the global strategy controls this manager.
    cm_cdn_maintenance(cm);
    int32_t rc = 0;
    if (cm->global_level != 0) {
        // The global strategy makes the passes of a manager it controls.
        cm_sort_by_score(&cm->working_server_pipes);
        cm_sort_by_score(&cm->working_peer_pipes);
    } else {
        rc = cm_maintenance(cm);
        if (rc != 0)
            return rc;
        // With more idle servers than idle peers, the counter returns to 0, an even value, so
        // servers go first in this cycle.
        if (list_size(&cm->idle_servers) > list_size(&cm->idle_peers))
            cm->cycle_counter = 0;
        cm_slow_filter(cm);
        // The sides take turns by the lowest bit: 0 starts with servers, 1 with peers. Going first
        // matters because each opened pipe raises pipe_count, from which side_quota works out what
        // is left for the second pass.
        bool peers_first = (cm->cycle_counter & 1) != 0;
        rc = peers_first ? peer_pass(cm) : server_pass(cm);
        if (rc == 0)
            rc = peers_first ? server_pass(cm) : peer_pass(cm);
        if (rc != 0)
            return rc;
        ++cm->cycle_counter;
    }
    // Sub managers run the same cycle after their parent. The first error ends the walk, so the
    // remaining ones wait for the next dispatch.
    for (SetNode* n = set_first(&cm->sub_managers); n != set_end(&cm->sub_managers); n = set_next(&cm->sub_managers, n)) {
        rc = connect_manager_dispatch(static_cast<ConnectManager*>(map_pair_of(n)->value));
        if (rc != 0)
            return rc;
    }
    return 0;
}

int32_t connect_manager_dispatch_file(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    // An unknown file index is not an error: there is nothing to dispatch and the result is 0.
    return cm != nullptr ? connect_manager_dispatch(cm) : 0;
}
