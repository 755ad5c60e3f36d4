// The global connect strategy: one engine-wide record that knows every connect manager, divides
// the engine-wide pipe budget into shares, and, when the strategy is on, takes over the opening
// and filtering of pipes for managers that have run long enough (the global cycle). It also
// pauses every manager while one-shot HTTP requests run on a mobile link.
#include "base/memory/slab.h"
#include "base/net/netconn.h"
#include "base/trace/trace.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_private.h"
#include "engine/net/connect_manager_settings.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t kRecordSlab = 50;
constexpr uint32_t kSixthCycle = 6;  // every 6th cycle raises the quota after the idle grants

// A pipe of a controlled manager that works, or a slow-listed resource of one; done once the
// pipe is closed or the resource destroyed (freed by the next sort of its list).
struct GlobalRecord {
    void* object;
    uint32_t done;
};

// Manager levels.
enum : uint32_t {
    LEVEL_FREE = 0,
    LEVEL_TAKEN = 1,
    LEVEL_SLOW = 2,
    LEVEL_NORMAL = 3,
    LEVEL_FAST = 4,
};

struct Global {
    bool created;
    uint32_t controlled_pipes;  // pipes of controlled managers, counted as they open and close
    uint32_t quota;             // pipes still to grant in the current cycle
    List managers;              // every registered manager
    List pipes;                 // GlobalRecord of working pipes of controlled managers
    List candidates;            // GlobalRecord of slow-listed resources of controlled managers
    SlowFilterRecord filter;
    uint32_t total_speed;       // of the controlled managers, at the last refresh
    uint32_t controlled_count;
    uint32_t cycle_counter;
    uint32_t tick_counter;
    uint32_t paused;
    Slab* pipe_slab;
    Slab* candidate_slab;
};

Global g{};

const ConnectManagerSettings& cfg()
{
    return *connect_manager_settings();
}

uint32_t u32(int32_t v)
{
    return v < 0 ? 0 : static_cast<uint32_t>(v);
}

uint32_t age_of(uint32_t now, uint32_t then)
{
    int32_t age = static_cast<int32_t>(now - then);
    return age < 0 ? 0 : static_cast<uint32_t>(age);
}

bool strategy_on()
{
    return cfg().is_use_global_strategy != 0;
}

bool controlled(const ConnectManager* cm)
{
    return cm->global_level != LEVEL_FREE;
}

uint32_t speed_of(const ConnectManager* cm)
{
    uint64_t s = uint64_t{cm->server_speed} + cm->peer_speed;
    return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

template <typename Fn>
void each_manager(Fn fn)
{
    for (ListNode* n = list_first(&g.managers); n != list_end(&g.managers);) {
        ListNode* next = n->next;
        fn(static_cast<ConnectManager*>(n->data));
        n = next;
    }
}

// ---- Records -------------------------------------------------------------------------------------

// A record for the object in the list; its address goes to *slot (the pipe's or resource's).
void add_record(List* list, Slab* slab, void* object, void** slot)
{
    if (*slot != nullptr)
        return;
    void* mem = nullptr;
    if (slab_alloc(slab, &mem) != 0)
        return;  // the object is simply not ranked this cycle
    auto* rec = static_cast<GlobalRecord*>(mem);
    rec->object = object;
    rec->done = 0;
    if (list_push_back(list, rec) != 0) {
        (void)slab_free(slab, rec);
        return;
    }
    *slot = rec;
}

void mark_done(void** slot)
{
    if (*slot == nullptr)
        return;
    static_cast<GlobalRecord*>(*slot)->done = 1;
    *slot = nullptr;
}

// Frees the done records and sorts the rest by key, descending.
template <typename Key>
std::vector<GlobalRecord*> sorted_records(List* list, Slab* slab, Key key)
{
    std::vector<GlobalRecord*> live;
    for (ListNode* n = list_first(list); n != list_end(list);) {
        ListNode* next = n->next;
        auto* rec = static_cast<GlobalRecord*>(n->data);
        if (rec->done) {
            list_erase(list, n);
            (void)slab_free(slab, rec);
        } else {
            live.push_back(rec);
        }
        n = next;
    }
    std::stable_sort(live.begin(), live.end(), [&](const GlobalRecord* a, const GlobalRecord* b) { return key(a) > key(b); });
    size_t i = 0;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        n->data = live[i++];
    return live;
}

void free_records(List* list, Slab* slab, size_t slot_offset)
{
    void* data = nullptr;
    while (list_size(list) != 0) {
        list_pop_front(list, &data);
        auto* rec = static_cast<GlobalRecord*>(data);
        if (!rec->done) {
            // The object forgets its record.
            *reinterpret_cast<void**>(static_cast<char*>(rec->object) + slot_offset) = nullptr;
        }
        (void)slab_free(slab, rec);
    }
}

void free_candidate(GlobalRecord* rec)
{
    for (ListNode* n = list_first(&g.candidates); n != list_end(&g.candidates); n = n->next) {
        if (n->data == rec) {
            list_erase(&g.candidates, n);
            break;
        }
    }
    (void)slab_free(g.candidate_slab, rec);
}

// ---- Shares --------------------------------------------------------------------------------------

// Each uncontrolled manager's limits become the share (at least 1: with more managers than the
// engine-wide maximum a share of 0 would stop every download); controlled ones get their level.
void shares_and_levels()
{
    uint32_t managers = list_size(&g.managers);
    if (managers == 0)
        return;
    uint32_t max = u32(cfg().global_max_pipe_num);
    g.quota = max;
    uint32_t average = g.controlled_count != 0 ? g.total_speed / g.controlled_count : 0;
    uint32_t share = std::max<uint32_t>(1, max / managers);
    uint64_t band = uint64_t{average} * u32(cfg().global_normal_speed_ratio) / 100;
    bool limits_set = false;
    each_manager([&](ConnectManager* cm) {
        if (!controlled(cm)) {
            if (!limits_set)
                connect_manager_set_all_pipe_limits(static_cast<int32_t>(share));
            limits_set = true;  // the limits are engine-wide values: once is enough
            g.quota = g.quota > share ? g.quota - share : 0;
            return;
        }
        uint64_t speed = speed_of(cm);
        if (speed > average + band)
            cm->global_level = LEVEL_FAST;
        else if (speed + band < average)
            cm->global_level = LEVEL_SLOW;
        else
            cm->global_level = LEVEL_NORMAL;
    });
}

// ---- The global cycle ----------------------------------------------------------------------------

// Step 1: managers old enough come under control, with their pipes and slow-listed resources.
void take_control(uint32_t now)
{
    uint32_t test_time = u32(cfg().global_task_test_time);
    each_manager([&](ConnectManager* cm) {
        if (controlled(cm) || age_of(now, cm->creation_time) < test_time)
            return;
        cm->global_level = LEVEL_TAKEN;
        for (const CmSide& side : {cm_server_side(cm), cm_peer_side(cm)}) {
            g.controlled_pipes += list_size(side.connecting) + list_size(side.working);
            for (ListNode* n = list_first(side.working); n != list_end(side.working); n = n->next) {
                auto* pipe = static_cast<DataPipe*>(n->data);
                add_record(&g.pipes, g.pipe_slab, pipe, &pipe->global_record);
            }
            for (ListNode* n = list_first(side.slow); n != list_end(side.slow); n = n->next) {
                auto* r = static_cast<Resource*>(n->data);
                add_record(&g.candidates, g.candidate_slab, r, &r->global_record);
            }
        }
    });
}

// Step 2: quotas cleared; controlled managers run their maintenance; their speeds summed.
int32_t refresh()
{
    uint64_t total = 0;
    uint32_t count = 0;
    int32_t rc = 0;
    each_manager([&](ConnectManager* cm) {
        cm->idle_quota = 0;
        cm->retry_quota = 0;
        if (!controlled(cm) || rc != 0)
            return;
        rc = cm_maintenance(cm);
        total += speed_of(cm);
        ++count;
    });
    g.total_speed = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    g.controlled_count = count;
    return rc;
}

uint32_t idle_resources(ConnectManager* cm)
{
    return list_size(&cm->idle_servers) + list_size(&cm->idle_peers);
}

uint32_t retry_resources(ConnectManager* cm)
{
    return list_size(&cm->retry_servers) + list_size(&cm->retry_peers);
}

// Closes the marked working pipes of one side of a controlled manager, never below the low limit;
// the resource of a closed pipe goes to the slow list with a candidate record.
void close_marked(ConnectManager* cm, const CmSide& side, uint32_t low_limit)
{
    for (ListNode* n = list_first(side.working); n != list_end(side.working);) {
        ListNode* next = n->next;
        auto* pipe = static_cast<DataPipe*>(n->data);
        uint32_t working = list_size(&cm->working_server_pipes) + list_size(&cm->working_peer_pipes);
        if (pipe->marked_slow && working > low_limit) {
            Resource* r = pipe->resource;
            *side.speed = *side.speed > pipe->speed ? *side.speed - pipe->speed : 0;
            cm_close_pipe(cm, side.working, n, false);
            bool server_still_used = !side.peer && r->pipe_count != 0;
            if (!server_still_used && cm_find(side.in_use, r) != nullptr && cm_file_resource(side, side.slow, r) == 0)
                add_record(&g.candidates, g.candidate_slab, r, &r->global_record);
        }
        n = next;
    }
}

// Step 4: the slowest pipes across tasks are marked and closed where something else could use
// the room. The fastest pipe is never marked.
void global_filter(uint32_t now)
{
    bool wanted = list_size(&g.candidates) != 0;
    each_manager([&](ConnectManager* cm) {
        if (controlled(cm) && (idle_resources(cm) != 0 || retry_resources(cm) != 0))
            wanted = true;
    });
    if (!wanted)
        return;
    g.filter.total = g.total_speed;
    g.filter.threshold = static_cast<uint32_t>(uint64_t{g.total_speed} * u32(cfg().task_speed_filter_ratio) / 100);
    g.filter.time = now;
    std::vector<GlobalRecord*> pipes =
        sorted_records(&g.pipes, g.pipe_slab, [](const GlobalRecord* r) { return static_cast<DataPipe*>(r->object)->score; });
    uint32_t max = u32(cfg().global_max_pipe_num);
    uint32_t free_room = max - std::min(max, u32(cfg().global_max_filter_pipe_num));
    uint32_t budget = g.controlled_pipes > free_room ? g.controlled_pipes - free_room : 0;
    uint32_t idle = 0;
    each_manager([&](ConnectManager* cm) {
        if (controlled(cm))
            idle += idle_resources(cm);
    });
    budget += idle / 2;
    uint32_t test_time = u32(cfg().pipe_speed_test_time);
    uint32_t filt_speed = u32(cfg().filt_speed);
    for (size_t i = pipes.size(); i-- > 1;) {  // index 0, the fastest, is never marked
        auto* pipe = static_cast<DataPipe*>(pipes[i]->object);
        pipe->marked_slow = 0;
        if (budget == 0 && pipe->score != 0)
            break;
        bool settled = pipe->state == PIPE_STATE_WAITING || pipe->state == PIPE_STATE_WORKING;
        if (!settled || age_of(now, pipe->state_since) < test_time)
            continue;
        bool slow = (pipe->speed == 0 || g.filter.total - std::min(g.filter.total, pipe->speed) > g.filter.threshold) &&
                    pipe->speed <= filt_speed;
        if (!slow)
            continue;
        if (pipe->score == 0 || budget != 0) {
            pipe->marked_slow = 1;
            if (pipe->score != 0)
                --budget;
            g.filter.total -= std::min(g.filter.total, pipe->speed);
        }
    }
    uint32_t low_limit = u32(cfg().global_pipes_num_low_limit);
    each_manager([&](ConnectManager* cm) {
        if (!controlled(cm))
            return;
        close_marked(cm, cm_server_side(cm), low_limit);
        close_marked(cm, cm_peer_side(cm), low_limit);
    });
}

// Divides the quota among the managers the filter picks, in list order: each gets
// min(what it could use, quota / managers left) into the field.
template <typename Pick, typename Wants>
void divide(Pick pick, Wants wants, uint32_t ConnectManager::*field, uint32_t cap)
{
    uint32_t left = 0;
    each_manager([&](ConnectManager* cm) {
        if (pick(cm))
            ++left;
    });
    each_manager([&](ConnectManager* cm) {
        if (g.quota == 0 || left == 0 || !pick(cm))
            return;
        uint32_t give = std::min({wants(cm), g.quota / left, cap});
        cm->*field += give;
        g.quota -= give;
        --left;
    });
}

void candidate_grants()
{
    uint32_t held_back = g.quota / 2;
    g.quota -= held_back;
    std::vector<GlobalRecord*> order = sorted_records(&g.candidates, g.candidate_slab, [](const GlobalRecord* r) {
        return static_cast<Resource*>(r->object)->best_speed;
    });
    for (GlobalRecord* rec : order) {
        if (g.quota == 0)
            break;
        auto* r = static_cast<Resource*>(rec->object);
        r->global_grant = 1;
        r->global_record = nullptr;
        free_candidate(rec);
        --g.quota;
    }
    g.quota += held_back;
}

void level_grants(uint32_t share)
{
    for (uint32_t level : {LEVEL_FAST, LEVEL_NORMAL, LEVEL_SLOW}) {
        divide([level](ConnectManager* cm) { return cm->global_level == level; }, retry_resources,
               &ConnectManager::retry_quota, share);
    }
}

// Step 5: the quota left after the controlled pipes goes to idle resources, slow-listed ones and
// retries.
void grants()
{
    if (g.controlled_pipes > g.quota)
        return;  // no grants, and the cycle does not count
    g.quota -= g.controlled_pipes;
    uint32_t least = u32(cfg().global_test_speed_pipe_num);
    bool sixth = g.cycle_counter % kSixthCycle == 0;
    if (!sixth && g.quota < least)
        g.quota = least;
    divide(controlled, idle_resources, &ConnectManager::idle_quota, 0xFFFFFFFFu);
    if (sixth && g.quota < least)
        g.quota = least;
    uint32_t managers = list_size(&g.managers);
    uint32_t share = std::max<uint32_t>(1, u32(cfg().global_max_pipe_num) / std::max<uint32_t>(1, managers));
    candidate_grants();
    level_grants(share);
    if (g.cycle_counter % 2 == 1) {
        candidate_grants();
        level_grants(share);
    } else {
        level_grants(share);
        candidate_grants();
    }
    ++g.cycle_counter;
}

// Opens resources of the list while the count allows; ready picks them.
template <typename Ready>
int32_t open_list(ConnectManager* cm, const CmSide& side, List* list, uint32_t* allowed, Ready ready)
{
    for (ListNode* n = list_first(list); n != list_end(list) && *allowed != 0;) {
        ListNode* next = n->next;
        auto* r = static_cast<Resource*>(n->data);
        if (r->state != RESOURCE_STATE_DISCARDED && ready(r)) {
            bool ok = false;
            int32_t rc = cm_open_resource(cm, side, r, &ok);
            if (rc != 0)
                return rc;
            if (ok)
                --*allowed;
        }
        n = next;
    }
    return 0;
}

// Step 6: each controlled manager opens what it was granted.
int32_t execute(uint32_t now)
{
    int32_t rc = 0;
    auto any = [](Resource*) { return true; };
    each_manager([&](ConnectManager* cm) {
        if (!controlled(cm) || rc != 0)
            return;
        if (list_size(&cm->idle_servers) > list_size(&cm->idle_peers))
            cm->cycle_counter = 0;
        bool peers_first = (cm->cycle_counter & 1) != 0;
        CmSide servers = cm_server_side(cm);
        CmSide peers = cm_peer_side(cm);
        const CmSide* order[2] = {peers_first ? &peers : &servers, peers_first ? &servers : &peers};
        uint32_t idle = cm->idle_quota;
        auto retry_ready = [now](Resource* r) { return r->retry_wait == 0 || cm_retry_due(now, r); };
        for (const CmSide* side : order) {
            if (rc == 0)
                rc = side->peer ? open_list(cm, *side, side->idle, &idle, retry_ready) : open_list(cm, *side, side->idle, &idle, any);
        }
        uint32_t unlimited = 0xFFFFFFFFu;
        for (const CmSide* side : order) {
            if (rc == 0)
                rc = open_list(cm, *side, side->slow, &unlimited, [](Resource* r) {
                    if (r->global_grant == 0)
                        return false;
                    r->global_grant = 0;
                    return true;
                });
        }
        uint32_t retry = cm->retry_quota;
        for (const CmSide* side : order) {
            if (rc == 0)
                rc = open_list(cm, *side, side->retry, &retry, retry_ready);  // servers wait too
        }
        ++cm->cycle_counter;
    });
    return rc;
}

int32_t global_cycle()
{
    uint32_t now = cm_now();
    take_control(now);
    int32_t rc = refresh();
    if (rc != 0)
        return rc;
    shares_and_levels();
    global_filter(now);
    grants();
    return execute(now);
}

// Closes every pipe of the manager and its sub-managers (CDN pipes too).
void close_pipes(ConnectManager* cm)
{
    for (const CmSide& side : {cm_server_side(cm), cm_peer_side(cm)}) {
        while (list_size(side.working) != 0)
            cm_close_pipe(cm, side.working, list_first(side.working), false);
        while (list_size(side.connecting) != 0)
            cm_close_pipe(cm, side.connecting, list_first(side.connecting), true);
    }
    while (list_size(&cm->cdn_pipes) != 0) {
        ListNode* n = list_first(&cm->cdn_pipes);
        auto* pipe = static_cast<DataPipe*>(n->data);
        list_erase(&cm->cdn_pipes, n);
        if (pipe->resource->pipe_count > 0)
            --pipe->resource->pipe_count;
        (void)data_pipe_close(pipe);
    }
}

// In-use resources left without a pipe go back to the idle lists, so that the passes open them
// again.
void back_to_idle(ConnectManager* cm)
{
    for (const CmSide& side : {cm_server_side(cm), cm_peer_side(cm)}) {
        for (ListNode* n = list_first(side.in_use); n != list_end(side.in_use);) {
            ListNode* next = n->next;
            auto* r = static_cast<Resource*>(n->data);
            if (r->pipe_count == 0)
                (void)cm_file_resource(side, side.idle, r);
            n = next;
        }
    }
}

}  // namespace

// ---- Module --------------------------------------------------------------------------------------

int32_t connect_manager_global_create()
{
    if (g.created)
        return 0;
    g = Global{};
    int32_t rc = slab_create(sizeof(GlobalRecord), kRecordSlab, &g.pipe_slab);
    if (rc == 0)
        rc = slab_create(sizeof(GlobalRecord), kRecordSlab, &g.candidate_slab);
    if (rc != 0) {
        if (g.pipe_slab != nullptr)
            (void)slab_destroy(g.pipe_slab);
        g = Global{};
        return rc;
    }
    list_init(&g.managers);
    list_init(&g.pipes);
    list_init(&g.candidates);
    g.created = true;
    return 0;
}

void connect_manager_global_destroy()
{
    if (!g.created)
        return;
    free_records(&g.pipes, g.pipe_slab, offsetof(DataPipe, global_record));
    free_records(&g.candidates, g.candidate_slab, offsetof(Resource, global_record));
    (void)list_clear(&g.managers);
    (void)slab_destroy(g.pipe_slab);
    (void)slab_destroy(g.candidate_slab);
    g = Global{};
}

void connect_manager_register(ConnectManager* cm)
{
    if (!g.created || cm == nullptr)
        return;
    cm->global_level = LEVEL_FREE;
    if (list_push_back(&g.managers, cm) != 0)
        return;
    shares_and_levels();
}

void connect_manager_unregister(ConnectManager* cm)
{
    if (!g.created || cm == nullptr)
        return;
    if (cm_remove(&g.managers, cm))
        shares_and_levels();  // the others' shares grow again
}

void connect_manager_global_shares()
{
    if (g.created)
        shares_and_levels();
}

void connect_manager_global_tick()
{
    if (!g.created || g.paused || !strategy_on())
        return;
    ++g.tick_counter;
    uint32_t period = std::max<uint32_t>(1, u32(cfg().global_dispatch_period));
    if (g.tick_counter % period != period / 2)
        return;
    int32_t rc = global_cycle();
    if (rc != 0)
        KV_TRACE(TRACE_DISPATCH, "global cycle %u failed: %d", g.cycle_counter, rc);
}

void connect_manager_pause_all()
{
    if (!g.created || netconn_get_net_type() >= NETCONN_SLOW_BELOW)
        return;
    each_manager(close_pipes);
    g.paused = 1;
}

void connect_manager_resume_all()
{
    if (!g.created || netconn_get_net_type() >= NETCONN_SLOW_BELOW)
        return;
    g.paused = 0;
    each_manager(back_to_idle);
    each_manager([](ConnectManager* cm) { (void)connect_manager_dispatch(cm); });
}

int32_t connect_manager_global_enabled()
{
    return strategy_on() ? 1 : 0;
}

bool connect_manager_paused()
{
    return g.created && g.paused != 0;
}

uint32_t connect_manager_global_controlled_pipes()
{
    return g.controlled_pipes;
}

uint32_t connect_manager_global_cycles()
{
    return g.cycle_counter;
}

// ---- Accounting, called by the connect manager ----------------------------------------------------

void cm_global_pipe_opened(ConnectManager* cm)
{
    if (g.created && strategy_on() && controlled(cm))
        ++g.controlled_pipes;
}

void cm_global_pipe_closed(ConnectManager* cm, DataPipe* pipe)
{
    if (!g.created)
        return;
    mark_done(&pipe->global_record);
    if (strategy_on() && controlled(cm) && g.controlled_pipes > 0)
        --g.controlled_pipes;
}

void cm_global_pipe_working(ConnectManager* cm, DataPipe* pipe)
{
    if (g.created && strategy_on() && controlled(cm))
        add_record(&g.pipes, g.pipe_slab, pipe, &pipe->global_record);
}

void cm_global_resource_slow(ConnectManager* cm, Resource* resource)
{
    if (g.created && strategy_on() && controlled(cm))
        add_record(&g.candidates, g.candidate_slab, resource, &resource->global_record);
}

void cm_global_resource_destroyed(Resource* resource)
{
    mark_done(&resource->global_record);
}
