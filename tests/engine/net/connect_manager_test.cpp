// Connect manager cycles with the scripted pipe kind: retry and failure transitions, pipe quotas,
// the slow-pipe filter, key maps and CDN sources. Time is the steered clock.
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/http/http_status.h"
#include "engine/net/peer/p2p_status.h"
#include "engine/range.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/scripted_pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class ConnectManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(100000);
        netconn_stand_in_reset();
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(connect_manager_module_init(), 0);
        pipes_ = std::make_unique<ScriptedPipes>();
        ASSERT_EQ(connect_manager_init_p2sp(&cm_, this, check), 0);
        // The manager's creation set the limits to its engine-wide share; these tests size them
        // from the profile's values.
        connect_manager_settings_load();
    }

    void TearDown() override
    {
        connect_manager_uninit(&cm_);
        pipes_.reset();
        dummies_.clear();
        connect_manager_module_uninit();
        range_module_uninit();
        settings_uninit();
        netconn_stand_in_reset();
        sim_clock_reset();
    }

    void restart()
    {
        TearDown();
        SetUp();
    }

    // A setting written to the store and read again (values the profiles fix stay fixed).
    static void set(const char* key, int32_t value)
    {
        EXPECT_EQ(settings_set_int(key, value), 0);
        connect_manager_settings_load();
    }

    static bool check(void* owner, Resource*)
    {
        return static_cast<ConnectManagerTest*>(owner)->destroy_failed_;
    }

    static std::string url(int i) { return "http://127.0.0.1/m" + std::to_string(i) + "/file.bin"; }

    int32_t add_mirror(const std::string& u)
    {
        return connect_manager_add_server_resource(&cm_, -1, u.c_str(), u.size(), nullptr, 0, nullptr, 0);
    }

    Resource* newest_idle() { return static_cast<Resource*>(list_last(&cm_.idle_servers)->data); }

    void cycle() { ASSERT_EQ(connect_manager_dispatch(&cm_), 0); }

    static bool holds(List* list, const void* data)
    {
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            if (n->data == data)
                return true;
        }
        return false;
    }

    // Where the manager keeps a server resource.
    std::string where(Resource* r)
    {
        if (holds(&cm_.idle_servers, r))
            return "idle";
        if (holds(&cm_.in_use_servers, r))
            return "in use";
        if (holds(&cm_.slow_servers, r))
            return "slow";
        if (holds(&cm_.retry_servers, r))
            return "retry";
        if (holds(&cm_.failed_servers, r))
            return "failed";
        return "none";
    }

    // Pipes the test puts into a manager list (on a resource of a kind without operations).
    ScriptedPipe* seed(List* list, uint32_t kind, uint32_t state, uint32_t speed = 0)
    {
        dummies_.push_back(std::make_unique<Resource>());
        resource_init(dummies_.back().get(), RESOURCE_KIND_FTP);
        ScriptedPipe* p = pipes_->make('s', kind, dummies_.back().get(), &cm_.binding);
        p->head.state = state;
        p->head.speed = speed;
        p->head.resource->pipe_count = 1;
        EXPECT_EQ(list_push_back(list, &p->head), 0);
        ++cm_.pipe_count;
        return p;
    }

    ConnectManager cm_{};
    std::unique_ptr<ScriptedPipes> pipes_;
    std::vector<std::unique_ptr<Resource>> dummies_;
    bool destroy_failed_ = false;
};

// ---- Retries and failures ---------------------------------------------------------------------

TEST_F(ConnectManagerTest, RetryAndFailureTransitions)
{
    struct Case {
        const char* name;
        bool origin;
        uint32_t errors[2];      // the pipes fail with these in turn
        int pipes_until_failed;  // 0: still retried after 20 failures
        uint32_t last_wait;      // retry wait after the last failure (s)
    } const cases[] = {
        // max_res_retry_times 3: retried after failures 1 to 3, failed at the fourth.
        {"a mirror", false, {1, 2}, 4, 8},
        // The origin allows max_orgin_res_retry_times (10) failures of different kinds ...
        {"the origin", true, {1, 2}, 11, 22},
        // ... but a source failing the same way in a row is given up after max_res_retry_times
        // retries, whatever its limit.
        {"the origin failing the same way", true, {1, 1}, 4, 8},
        // A busy server: the limit is three times larger and the wait grows with the count.
        {"a busy server", false, {HTTP_ERR_SERVER_BUSY, HTTP_ERR_SERVER_BUSY}, 10, 20},
        // P2P_PEER_BUSY is retried for ever at the fixed interval, its count unchanged.
        {"a busy peer", false, {P2P_PEER_BUSY, P2P_PEER_BUSY}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        std::string u = url(1);
        Resource* r = nullptr;
        if (c.origin)
            ASSERT_EQ(connect_manager_add_origin_resource(&cm_, -1, u.c_str(), u.size(), nullptr, 0, &r), 0);
        else
            ASSERT_EQ(add_mirror(u), 0);
        if (r == nullptr)
            r = newest_idle();
        int pipes = 0;
        for (int failure = 0; failure < 20 && where(r) != "failed"; ++failure) {
            cycle();
            if (where(r) == "failed")
                break;
            std::vector<ScriptedPipe*> open = pipes_->open_on(r);
            ASSERT_EQ(open.size(), 1u);
            ++pipes;
            open[0]->head.state = PIPE_STATE_FAILED;
            r->last_error = c.errors[failure % 2];
            // The next cycle files the failure; the retry comes once its wait has passed (servers
            // wait as peers do) and not before.
            cycle();
            if (where(r) != "retry")
                break;
            EXPECT_TRUE(pipes_->open_on(r).empty());
            if (r->retry_wait > 1) {
                sim_clock_advance(r->retry_wait * 1000 - 1000);
                cycle();
                EXPECT_TRUE(pipes_->open_on(r).empty()) << "retried before its wait of " << r->retry_wait << " s";
            }
            sim_clock_advance(1000);
        }
        cycle();
        if (c.pipes_until_failed == 0) {
            EXPECT_NE(where(r), "failed");
            EXPECT_EQ(r->failure_count, 0u);
        } else {
            EXPECT_EQ(where(r), "failed");
            EXPECT_EQ(pipes, c.pipes_until_failed);
            EXPECT_EQ(cm_.given_up_error, c.errors[(c.pipes_until_failed - 1) % 2]);
        }
        EXPECT_EQ(r->retry_wait, c.last_wait);
        EXPECT_EQ(cm_.last_failure_error, c.errors[(pipes - 1) % 2]);
    }
}

TEST_F(ConnectManagerTest, DataNotAConnectionForgivesTheFailuresAndCountsTheServer)
{
    ASSERT_EQ(add_mirror(url(1)), 0);
    Resource* r = newest_idle();
    cycle();
    pipes_->open_on(r)[0]->head.state = PIPE_STATE_FAILED;
    cycle();
    ASSERT_EQ(r->failure_count, 1u);
    sim_clock_advance(r->retry_wait * 1000);
    cycle();
    ASSERT_EQ(pipes_->open_on(r).size(), 1u);  // retried after its wait
    pipes_->open_on(r)[0]->head.state = PIPE_STATE_WORKING;
    // The counts follow the pipe's state before a pass files it (a small download may end first).
    EXPECT_EQ(list_size(&cm_.working_server_pipes), 0u);
    EXPECT_EQ(connect_manager_count_working_server_pipes(&cm_), 1u);
    EXPECT_EQ(connect_manager_count_connecting_server_pipes(&cm_), 0u);
    cycle();
    EXPECT_EQ(list_size(&cm_.working_server_pipes), 1u);
    EXPECT_EQ(connect_manager_count_working_server_pipes(&cm_), 1u);
    // A server that connects and then fails every answer must still reach its limit.
    EXPECT_EQ(r->failure_count, 1u);
    EXPECT_EQ(r->same_failures, 1u);
    resource_note_progress(r);
    EXPECT_EQ(r->failure_count, 0u);
    EXPECT_EQ(r->same_failures, 0u);  // data between two failures breaks their run
    EXPECT_EQ(r->state, RESOURCE_STATE_WORKED);
    // Counted as connected only on a first working pipe without failures.
    EXPECT_EQ(cm_.stats.servers_connected, 0u);
    EXPECT_EQ(cm_.stats.servers_added, 1u);
}

// A server that ends its answers before their announced length leaves a hole each time, whatever
// it sends elsewhere: the data of its other ranges does not forgive that, nor does another failure
// between. Whether it has pipes left or not, it is given up at the fourth pass that counted one,
// with that cause (HTTP and FTP alike).
TEST_F(ConnectManagerTest, ShortEndsAreNotForgivenByDataElsewhere)
{
    struct Case {
        const char* name;
        uint32_t short_end;
        bool pipes_left;  // another pipe of the source keeps bringing data meanwhile
    } const cases[] = {
        {"HTTP, one pipe at a time", HTTP_ERR_ENDS_EARLY, false},
        {"FTP, one pipe at a time", FTP_ERR_ENDS_EARLY, false},
        {"HTTP, with a pipe that brings data", HTTP_ERR_ENDS_EARLY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_EQ(add_mirror(url(1)), 0);
        Resource* r = newest_idle();
        cycle();
        ScriptedPipe* steady = pipes_->open_on(r)[0];
        steady->head.state = PIPE_STATE_WORKING;
        if (c.pipes_left) {
            steady->head.speed = 5000;
            cycle();  // a working server that serves ranges gets more pipes
            ASSERT_GT(pipes_->open_on(r).size(), 2u);
        }
        int short_ends = 0;
        for (int pass = 0; pass < 12 && where(r) != "failed" && r->state != RESOURCE_STATE_DISCARDED; ++pass) {
            std::vector<ScriptedPipe*> open = pipes_->open_on(r);
            if (!c.pipes_left && open.empty()) {
                sim_clock_advance(r->retry_wait * 1000);
                cycle();
                open = pipes_->open_on(r);
            }
            ASSERT_FALSE(open.empty());
            ScriptedPipe* failing = open.back() == steady ? open.front() : open.back();
            failing->head.state = PIPE_STATE_FAILED;
            // Every other pass, another failure comes first in the same pass; data always comes.
            r->last_error = c.short_end;
            ++short_ends;
            resource_note_progress(r);
            cycle();
            if (pass % 2 == 1 && where(r) != "failed" && r->state != RESOURCE_STATE_DISCARDED) {
                std::vector<ScriptedPipe*> now = pipes_->open_on(r);
                if (!now.empty() && now.back() != steady) {
                    now.back()->head.state = PIPE_STATE_FAILED;
                    r->last_error = HTTP_ERR_NO_RANGE;
                    cycle();
                }
            }
        }
        cycle();
        EXPECT_EQ(short_ends, 4);
        EXPECT_EQ(cm_.given_up_error, c.short_end);
        EXPECT_TRUE(pipes_->open_on(r).empty());
        EXPECT_EQ(where(r), "failed");
    }
}

// ---- Quotas -------------------------------------------------------------------------------------

TEST_F(ConnectManagerTest, PipeQuotas)
{
    struct Case {
        const char* name;
        int32_t pipe_limits;      // max_pipe_num, max_server_pipe_num, max_peer_pipe_num (0: as set)
        int32_t all_limits;       // also the three connecting limits (0: as set)
        uint32_t connecting_servers, connecting_peers, working_servers;
        int opened;
    } const cases[] = {
        {"6 pipes, 2 connecting servers and 2 connecting peers under 6 connecting", 0, 0, 2, 2, 0, 2},
        {"6 pipes and nothing open: one pipe for each of five mirrors", 0, 0, 0, 0, 0, 5},
        {"4 pipes with one working", 4, 0, 0, 0, 1, 3},
        {"3 of everything with 2 connecting servers", 0, 3, 2, 0, 0, 1},
        {"connecting pipes beyond the limit: none", 0, 3, 4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.pipe_limits != 0)
            connect_manager_set_pipe_limits(c.pipe_limits);
        if (c.all_limits != 0)
            connect_manager_set_all_pipe_limits(c.all_limits);
        for (uint32_t i = 0; i < c.connecting_servers; ++i)
            seed(&cm_.connecting_server_pipes, PIPE_KIND_HTTP, PIPE_STATE_CONNECTING);
        for (uint32_t i = 0; i < c.connecting_peers; ++i)
            seed(&cm_.connecting_peer_pipes, PIPE_KIND_PEER, PIPE_STATE_CONNECTING);
        for (uint32_t i = 0; i < c.working_servers; ++i)
            seed(&cm_.working_server_pipes, PIPE_KIND_HTTP, PIPE_STATE_WORKING);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(add_mirror(url(i)), 0);
        cycle();
        EXPECT_EQ(pipes_->creates, c.opened);
    }
}

TEST_F(ConnectManagerTest, WorkingServerThatServesRangesGetsMorePipes)
{
    ASSERT_EQ(add_mirror(url(1)), 0);
    Resource* r = newest_idle();
    cycle();
    ScriptedPipe* first = pipes_->open_on(r)[0];
    first->head.state = PIPE_STATE_WORKING;
    first->head.speed = 5000;
    cycle();  // moves to working; the pipe has speed and the server serves ranges: it gets every
              // pipe it may have (max_pipe_num_each_server) at once
    EXPECT_EQ(pipes_->open_on(r).size(), 5u);
    cycle();
    EXPECT_EQ(pipes_->open_on(r).size(), 5u);
}

// ---- The slow-pipe filter --------------------------------------------------------------------------

TEST_F(ConnectManagerTest, SlowPipeFilter)
{
    struct Case {
        const char* name;
        int32_t low_limit;
        std::vector<uint32_t> speeds;  // working server pipes, in this order
        const char* kept;              // per pipe: 'k' kept, 'x' closed
    } const cases[] = {
        {"every pipe slow: the fastest is kept", 0, {0, 0, 0, 0}, "kxxx"},
        {"never fewer than pipes_num_low_limit", 2, {0, 0, 0, 0, 0}, "kkxxx"},
        // Total 8100, threshold 90%: 100 and 0 add too little, 3000 does not; the walk stops there.
        {"the walk stops at the first pipe that is not slow", 0, {100, 5000, 0, 3000}, "xkxk"},
        {"pipes above filt_speed are never slow", 0, {50000, 41000}, "kk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        set("connect_manager.pipes_num_low_limit", c.low_limit);
        std::vector<ScriptedPipe*> seeded;
        for (uint32_t speed : c.speeds)
            seeded.push_back(seed(&cm_.working_server_pipes, PIPE_KIND_HTTP, PIPE_STATE_WORKING, speed));
        sim_clock_advance(20000);  // pipe_speed_test_time
        cycle();
        std::string kept;
        for (ScriptedPipe* p : seeded)
            kept += p->closed ? 'x' : 'k';
        EXPECT_EQ(kept, c.kept);
    }
}

TEST_F(ConnectManagerTest, SlowFilterSparesAFormerlyFastPipeAndIgnoresYoungOnes)
{
    set("connect_manager.pipes_num_low_limit", 0);
    seed(&cm_.working_server_pipes, PIPE_KIND_HTTP, PIPE_STATE_WORKING, 100);
    ScriptedPipe* once_fast = seed(&cm_.working_server_pipes, PIPE_KIND_HTTP, PIPE_STATE_WORKING, 0);
    once_fast->head.best_speed = 20000;  // above filt_max_speed
    cycle();
    EXPECT_FALSE(once_fast->closed);  // younger than pipe_speed_test_time: not tested
    sim_clock_advance(20000);
    for (int test = 1; test <= 3; ++test) {  // filt_max_speed_time spares
        cycle();
        EXPECT_FALSE(once_fast->closed) << test;
    }
    cycle();
    EXPECT_TRUE(once_fast->closed);
}

TEST_F(ConnectManagerTest, SlowPipesServerMovesToTheSlowList)
{
    set("connect_manager.pipes_num_low_limit", 0);
    connect_manager_set_pipe_limits(2);
    ASSERT_EQ(add_mirror(url(1)), 0);
    Resource* fast = newest_idle();
    ASSERT_EQ(add_mirror(url(2)), 0);
    Resource* slow = newest_idle();
    cycle();
    ScriptedPipe* slow_pipe = pipes_->open_on(slow)[0];
    pipes_->open_on(fast)[0]->head.state = PIPE_STATE_WORKING;
    pipes_->open_on(fast)[0]->head.speed = 100000;  // above filt_speed: never slow
    slow_pipe->head.state = PIPE_STATE_WORKING;
    cycle();
    sim_clock_advance(20000);
    slow_pipe->head.speed = 10;
    // The filter closes the slow pipe and files its server as slow; the quota left (1) goes to
    // one more pipe on the fast server first.
    cycle();
    EXPECT_TRUE(slow_pipe->closed);
    EXPECT_EQ(where(slow), "slow");
    EXPECT_EQ(pipes_->open_on(fast).size(), 2u);
    // With room for more, the fast server takes what it may have (five pipes) and the slow
    // server is opened again.
    connect_manager_set_pipe_limits(7);
    cycle();
    EXPECT_EQ(pipes_->open_on(fast).size(), 5u);
    EXPECT_EQ(where(slow), "in use");
    EXPECT_EQ(pipes_->open_on(slow).size(), 1u);
}

// ---- Keys ----------------------------------------------------------------------------------------

TEST_F(ConnectManagerTest, KeyMaps)
{
    destroy_failed_ = true;
    ASSERT_EQ(add_mirror("http://127.0.0.1/a/file.bin"), 0);
    Resource* r = newest_idle();
    EXPECT_EQ(add_mirror("http://127.0.0.1/a/file.bin"), CONNECT_MANAGER_SERVER_KNOWN);
    EXPECT_EQ(add_mirror("HTTP://127.0.0.1/a/file.bin"), CONNECT_MANAGER_SERVER_KNOWN);  // scheme case
    EXPECT_EQ(add_mirror("http://127.0.0.1/A/file.bin"), 0);                            // path case counts
    std::string origin = "http://127.0.0.1/a/file.bin";
    EXPECT_EQ(connect_manager_add_origin_resource(&cm_, -1, origin.c_str(), origin.size(), nullptr, 0, nullptr),
              CONNECT_MANAGER_SERVER_KNOWN);

    // A source that cannot be opened is filed as failed, then destroyed (the owner agrees); its key
    // stays refused.
    pipes_->open_fails.push_back(r);
    cycle();
    ASSERT_EQ(where(r), "failed");
    cycle();
    EXPECT_EQ(pipes_->resources_destroyed, 1);
    EXPECT_EQ(cm_.resource_count, 1u);
    EXPECT_EQ(add_mirror("http://127.0.0.1/a/file.bin"), CONNECT_MANAGER_SERVER_KNOWN);

    // Once the download has run far below its best speed for more than clear_hash_map_ticks
    // cycles, discarded keys are forgotten.
    cm_.best_server_speed = 100000;
    cm_.server_clear_ticks = 0;
    for (int i = 0; i < 10; ++i)
        cycle();
    EXPECT_EQ(add_mirror("http://127.0.0.1/a/file.bin"), CONNECT_MANAGER_SERVER_KNOWN);
    cycle();
    EXPECT_EQ(add_mirror("http://127.0.0.1/a/file.bin"), 0);
}

TEST_F(ConnectManagerTest, KeepOnlyTheOrigin)
{
    std::string u = url(0);
    Resource* origin = nullptr;
    ASSERT_EQ(connect_manager_add_origin_resource(&cm_, -1, u.c_str(), u.size(), nullptr, 0, &origin), 0);
    ASSERT_EQ(add_mirror(url(1)), 0);
    Resource* mirror = newest_idle();
    ASSERT_EQ(add_mirror(url(2)), 0);
    Resource* idle = newest_idle();
    connect_manager_set_pipe_limits(2);
    cycle();
    ASSERT_EQ(where(idle), "idle");
    ASSERT_EQ(connect_manager_keep_only_resource(&cm_, origin), 0);
    EXPECT_EQ(where(origin), "in use");
    EXPECT_EQ(where(mirror), "failed");
    EXPECT_EQ(where(idle), "failed");
    EXPECT_TRUE(pipes_->open_on(mirror).empty());
    EXPECT_EQ(pipes_->open_on(origin).size(), 1u);
    EXPECT_FALSE(connect_manager_need_server_res(&cm_, -1));
    // Hub sources are refused from now on.
    std::string hub = url(3);
    EXPECT_EQ(connect_manager_add_hub_server_resource(&cm_, -1, hub.c_str(), hub.size(), nullptr, 0, 1), 0);
    EXPECT_EQ(cm_.resource_count, 3u);
}

// ---- CDN sources ---------------------------------------------------------------------------------

TEST_F(ConnectManagerTest, CdnSources)
{
    auto add_cdn = [this](int i) {
        std::string u = "http://127.0.0.1/cdn" + std::to_string(i) + "/file.bin";
        return connect_manager_add_cdn_server_resource(&cm_, -1, u.c_str(), u.size(), nullptr, 0);
    };
    EXPECT_EQ(connect_manager_need_cdn_res(&cm_, -1), 1);
    EXPECT_EQ(connect_manager_need_cdn_res(&cm_, 4), CONNECT_MANAGER_NO_MANAGER);
    // Unknown network type: no pipe yet.
    netconn_stand_in_set_net_type(NETCONN_TYPE_UNKNOWN);
    EXPECT_EQ(add_cdn(1), 0);
    EXPECT_EQ(pipes_->creates, 0);
    EXPECT_EQ(add_cdn(1), CONNECT_MANAGER_SERVER_KNOWN);
    EXPECT_EQ(add_cdn(2), 0);
    EXPECT_EQ(connect_manager_need_cdn_res(&cm_, -1), 0);
    EXPECT_EQ(add_cdn(3), 0);  // refused at the limit of 2
    EXPECT_EQ(list_size(&cm_.cdn_resources), 2u);
    EXPECT_EQ(cm_.stats.most_cdn_resources, 2u);
    EXPECT_EQ(cm_.resource_count, 0u);  // apart from the manager's counts
    EXPECT_EQ(connect_manager_resource_total(), 0u);
    EXPECT_EQ(add_cdn(3), 0);
    std::string u = "http://127.0.0.1/cdn9/file.bin";
    EXPECT_EQ(connect_manager_add_cdn_server_resource(&cm_, 7, u.c_str(), u.size(), nullptr, 0),
              CONNECT_MANAGER_NO_MANAGER);

    // A fast network: every CDN source without pipes opens one at the next cycle.
    netconn_stand_in_set_net_type(0x40000);
    cycle();
    EXPECT_EQ(connect_manager_count_cdn_pipes(&cm_), 2u);
    EXPECT_EQ(cm_.pipe_count, 0u);
    // A failed CDN pipe is counted, closed and opened again.
    auto* first = static_cast<DataPipe*>(list_first(&cm_.cdn_pipes)->data);
    first->state = PIPE_STATE_FAILED;
    cycle();
    EXPECT_EQ(cm_.stats.cdn_pipe_failures, 1u);
    EXPECT_TRUE(ScriptedPipes::of(first)->closed);
    EXPECT_EQ(connect_manager_count_cdn_pipes(&cm_), 2u);
    // A slow network: an HTTP CDN source gets one more pipe per cycle, up to 3.
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMNET);
    cycle();
    EXPECT_EQ(connect_manager_count_cdn_pipes(&cm_), 4u);
    cycle();
    cycle();
    EXPECT_EQ(connect_manager_count_cdn_pipes(&cm_), 6u);
    // Working CDN pipes add their speed; a manager that had CDN speed is never idle.
    for (ListNode* n = list_first(&cm_.cdn_pipes); n != list_end(&cm_.cdn_pipes); n = n->next) {
        static_cast<DataPipe*>(n->data)->state = PIPE_STATE_WORKING;
        static_cast<DataPipe*>(n->data)->speed = 10;
    }
    EXPECT_EQ(connect_manager_update_speed(&cm_), 60u);
    EXPECT_EQ(cm_.best_cdn_speed, 60u);
}

}  // namespace
