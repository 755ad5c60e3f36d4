// The connect manager's policies in each dispatch cycle: the scores by which working pipes are
// ranked (the choke score of waiting peer pipes), the slow-pipe filter that closes pipes adding
// little to the download's speed, the rule that forgets discarded sources once the download has
// slowed down, and the CDN sources, kept apart from the manager's other lists.
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_private.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/http/http_resource.h"

#include <algorithm>
#include <vector>

namespace {

// A peer pipe's "no connect method" error (the P2P pipe's code): such a CDN peer is not reopened.
constexpr uint32_t kPeerUnreachable = 11269;
// On slow networks an HTTP CDN source gets one more pipe per cycle up to this many.
constexpr uint32_t kSlowNetCdnPipes = 3;
constexpr int32_t kDefaultCdnResources = 2;

const ConnectManagerSettings& cfg()
{
    return *connect_manager_settings();
}

uint32_t setting_u32(int32_t value)
{
    return value < 0 ? 0 : static_cast<uint32_t>(value);
}

// Milliseconds from then to now, not below 0.
uint32_t age_ms(uint32_t now, uint32_t then)
{
    int32_t age = static_cast<int32_t>(now - then);
    return age < 0 ? 0 : static_cast<uint32_t>(age);
}

// Score of a waiting peer pipe. A peer that never sent data starts from the excellent base, one
// that did from its best speed rounded down to the span; the score drops one span per time span
// waited. A low-level peer without data only keeps one span for its first time span.
uint32_t choke_score(const DataPipe* pipe, uint32_t now)
{
    uint32_t span = setting_u32(cfg().choke_res_speed_span);
    uint32_t time_span = setting_u32(cfg().choke_res_time_span);
    bool peer = pipe->kind == PIPE_KIND_PEER;
    // Whether a peer pipe ever received data: it has had a measured speed.
    bool had_data = !peer || pipe->best_speed != 0;
    uint32_t level = peer ? resource_level(pipe->resource) : 0;
    uint32_t age = age_ms(now, pipe->state_since);
    if (peer && level < setting_u32(cfg().choke_res_level_standard) && !had_data)
        return age < time_span ? span : 0;
    uint32_t base = had_data ? (span != 0 ? pipe->best_speed / span * span : pipe->best_speed)
                             : setting_u32(cfg().excellent_choke_res_speed);
    uint64_t drop = time_span != 0 ? uint64_t{age / time_span} * span : 0;
    return drop >= base ? 0 : static_cast<uint32_t>(base - drop);
}

uint32_t cdn_limit()
{
    int32_t limit = kDefaultCdnResources;
    (void)settings_get_int("connect_manager.cdn_res_num",
                           &limit);  // absent or refused: the default stays
    return setting_u32(limit);
}

}  // namespace

// ---- Scores --------------------------------------------------------------------------------------

void cm_update_scores(ConnectManager*, const CmSide& side)
{
    uint32_t now = cm_now();
    uint64_t sum = 0;
    for (ListNode* n = list_first(side.working); n != list_end(side.working); n = n->next) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        if (pipe->state == PIPE_STATE_WORKING) {
            data_pipe_update_speed(pipe);
            pipe->score = pipe->speed;
        } else if (pipe->state == PIPE_STATE_WAITING) {
            pipe->speed = 0;
            pipe->score = choke_score(pipe, now);
        } else {
            pipe->speed = 0;
        }
        if (pipe->speed > pipe->best_speed)
            pipe->best_speed = pipe->speed;
        if (pipe->speed > pipe->resource->best_speed)
            pipe->resource->best_speed = pipe->speed;
        sum += pipe->speed;
    }
    *side.speed = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

void cm_sort_by_score(List* pipes)
{
    std::vector<DataPipe*> order;
    order.reserve(list_size(pipes));
    for (ListNode* n = list_first(pipes); n != list_end(pipes); n = n->next)
        order.push_back(static_cast<DataPipe*>(n->data));
    std::stable_sort(order.begin(), order.end(), [](const DataPipe* a, const DataPipe* b) { return a->score > b->score; });
    size_t i = 0;
    for (ListNode* n = list_first(pipes); n != list_end(pipes); n = n->next)
        n->data = order[i++];
}

// ---- Key-map clearing ------------------------------------------------------------------------------

// When the side has been running well below its best speed for a while, the keys of destroyed
// sources are forgotten (hubs may offer them again) and a few failed sources are tried again.
int32_t cm_clear_key_maps(ConnectManager* cm, const CmSide& side)
{
    uint32_t current = *side.speed;
    if (current > *side.best_speed)
        *side.best_speed = current;
    if (uint64_t{*side.best_speed} > uint64_t{setting_u32(cfg().clear_hash_map_speed_ratio)} * current)
        ++*side.clear_ticks;
    else
        *side.clear_ticks = 0;
    if (*side.clear_ticks <= setting_u32(cfg().clear_hash_map_ticks))
        return 0;
    map_clear(side.discarded);
    *side.clear_ticks = 0;
    if (cm->resource_count >= setting_u32(cfg().discard_res_use_limit))
        return 0;
    uint32_t wanted = setting_u32(cfg().discard_res_max_use_num);
    uint32_t opened = 0;
    for (ListNode* n = list_first(side.failed); n != list_end(side.failed) && opened < wanted;) {
        auto* r = static_cast<Resource*>(n->data);
        ListNode* next = n->next;
        if (r->state != RESOURCE_STATE_DISCARDED) {
            bool ok = false;
            int32_t rc = cm_open_resource(cm, side, r, &ok);  // a failure leaves r where it is
            if (rc != 0)
                return rc;
            if (ok)
                ++opened;
        }
        n = next;
    }
    return 0;
}

// ---- The slow-pipe filter ------------------------------------------------------------------------

namespace {

// Walks the working pipes of one side from the slowest toward the second (the fastest pipe is
// never closed). False once the manager is down to its least pipe count.
bool filter_side(ConnectManager* cm, const CmSide& side)
{
    const SlowFilterRecord& rec = cm->filter;
    uint32_t low_limit = setting_u32(cfg().pipes_num_low_limit);
    uint32_t test_time = setting_u32(cfg().pipe_speed_test_time);
    uint32_t filt_speed = setting_u32(cfg().filt_speed);
    uint32_t filt_max_speed = setting_u32(cfg().filt_max_speed);
    uint32_t spares = setting_u32(cfg().filt_max_speed_time);
    List* list = side.working;
    for (ListNode* n = list_last(list); n != list_end(list) && n != list_first(list);) {
        if (cm->pipe_count <= low_limit)
            return false;
        auto* pipe = static_cast<DataPipe*>(n->data);
        ListNode* prev = n->prev;
        if (pipe->state != PIPE_STATE_WORKING || age_ms(rec.time, pipe->state_since) < test_time) {
            n = prev;
            continue;
        }
        bool slow = (pipe->speed == 0 || rec.total - pipe->speed > rec.threshold) && pipe->speed <= filt_speed;
        if (!slow) {
            pipe->spare_count = 0;
            return true;
        }
        if (pipe->best_speed > filt_max_speed && pipe->spare_count < spares) {
            ++pipe->spare_count;  // it once ran fast: a few more chances
            n = prev;
            continue;
        }
        *side.speed = *side.speed > pipe->speed ? *side.speed - pipe->speed : 0;
        Resource* r = pipe->resource;
        cm_close_pipe(cm, list, n, false);
        if (r->pipe_count == 0 && cm_find(side.in_use, r) != nullptr)
            if (cm_file_resource(side, side.slow, r) == 0)
                cm_global_resource_slow(cm, r);
        n = prev;
    }
    return true;
}

}  // namespace

void cm_slow_filter(ConnectManager* cm)
{
    SlowFilterRecord& rec = cm->filter;
    uint64_t total = uint64_t{cm->server_speed} + cm->peer_speed;
    rec.total = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    rec.threshold = static_cast<uint32_t>(uint64_t{rec.total} * setting_u32(cfg().task_speed_filter_ratio) / 100);
    rec.time = cm_now();
    cm_sort_by_score(&cm->working_server_pipes);
    cm_sort_by_score(&cm->working_peer_pipes);
    CmSide servers = cm_server_side(cm);
    CmSide peers = cm_peer_side(cm);
    bool peers_first = (cm->cycle_counter & 1) != 0;
    if (filter_side(cm, peers_first ? peers : servers))
        filter_side(cm, peers_first ? servers : peers);
}

// ---- CDN sources -----------------------------------------------------------------------------------

void cm_open_cdn_pipe(ConnectManager* cm, Resource* resource)
{
    DataPipe* pipe = nullptr;
    if (data_pipe_create(cm->owner, resource, &pipe) != 0 || pipe == nullptr) {
        ++cm->stats.cdn_pipe_failures;
        return;
    }
    data_pipe_set_interface(pipe, &cm->binding);
    ++resource->pipe_count;
    if (data_pipe_open(pipe) == 0 && list_push_back(&cm->cdn_pipes, pipe) == 0)
        return;
    ++cm->stats.cdn_pipe_failures;
    data_pipe_close(pipe);
    --resource->pipe_count;
}

void cm_cdn_maintenance(ConnectManager* cm)
{
    for (ListNode* n = list_first(&cm->cdn_pipes); n != list_end(&cm->cdn_pipes);) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        ListNode* next = n->next;
        Resource* r = pipe->resource;
        if (pipe->state == PIPE_STATE_WORKING) {
            data_pipe_update_speed(pipe);
            if (r->failure_count == 0 && r->state == RESOURCE_STATE_NEW) {
                if (r->kind == RESOURCE_KIND_PEER)
                    cm_count_peer(cm, r, true);
                r->state = RESOURCE_STATE_WORKED;
            }
        } else {
            pipe->speed = 0;
        }
        if (pipe->state == PIPE_STATE_FAILED) {
            ++cm->stats.cdn_pipe_failures;
            ++r->failure_count;
            list_erase(&cm->cdn_pipes, n);
            data_pipe_close(pipe);
            if (r->pipe_count > 0)
                --r->pipe_count;
        }
        n = next;
    }
    bool fast = netconn_get_net_type() >= NETCONN_SLOW_BELOW;
    for (ListNode* n = list_first(&cm->cdn_resources); n != list_end(&cm->cdn_resources); n = n->next) {
        auto* r = static_cast<Resource*>(n->data);
        if (fast) {
            if (r->pipe_count == 0 && !(r->kind == RESOURCE_KIND_PEER && r->last_error == kPeerUnreachable))
                cm_open_cdn_pipe(cm, r);
        } else if (r->kind == RESOURCE_KIND_HTTP && r->pipe_count < kSlowNetCdnPipes) {
            cm_open_cdn_pipe(cm, r);
        }
    }
}

uint32_t cm_cdn_speed(ConnectManager* cm)
{
    uint64_t sum = 0;
    for (ListNode* n = list_first(&cm->cdn_pipes); n != list_end(&cm->cdn_pipes); n = n->next) {
        auto* pipe = static_cast<DataPipe*>(n->data);
        if (pipe->state != PIPE_STATE_WORKING)
            continue;
        data_pipe_update_speed(pipe);
        sum += pipe->speed;
    }
    uint32_t speed = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    if (speed > cm->best_cdn_speed)
        cm->best_cdn_speed = speed;
    return speed;
}

void cm_release_cdn(ConnectManager* cm)
{
    void* data = nullptr;
    while (list_size(&cm->cdn_pipes) != 0) {
        list_pop_front(&cm->cdn_pipes, &data);
        auto* pipe = static_cast<DataPipe*>(data);
        Resource* r = pipe->resource;
        data_pipe_close(pipe);
        if (r->pipe_count > 0)
            --r->pipe_count;
    }
    while (list_size(&cm->cdn_resources) != 0) {
        list_pop_front(&cm->cdn_resources, &data);
        resource_destroy(static_cast<Resource*>(data));
    }
}

// ---- Interfaces ------------------------------------------------------------------------------------

int32_t connect_manager_need_cdn_res(ConnectManager* cm, int32_t file_index)
{
    cm = connect_manager_of(cm, file_index);
    if (cm == nullptr)
        return CONNECT_MANAGER_NO_MANAGER;
    return list_size(&cm->cdn_resources) < cdn_limit() ? 1 : 0;
}
