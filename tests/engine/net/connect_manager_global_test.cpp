// The global connect strategy with the scripted pipe kind on the steered clock: shares of the
// engine-wide pipe budget, control of managers that have run long enough, the global filter and
// its grants, and the pause and resume around one-shot requests.
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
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

constexpr uint32_t kFastNet = NETCONN_TYPE_UNKNOWN;  // 0x40000 and above: the fast profile
constexpr uint32_t kMobileNet = NETCONN_TYPE_CMNET;

class GlobalStrategy : public ::testing::Test {
protected:
    // Starts the modules on a network of the type (its profile decides whether the strategy is
    // on); presets go to the settings store first.
    void start(uint32_t net_type, std::vector<std::pair<const char*, int32_t>> presets = {})
    {
        sim_clock_set_manual(100000);
        netconn_stand_in_reset();
        netconn_stand_in_set_net_type(net_type);
        ASSERT_EQ(settings_init(), 0);
        for (auto& p : presets)
            EXPECT_EQ(settings_set_int(p.first, p.second), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(connect_manager_module_init(), 0);
        pipes_ = std::make_unique<ScriptedPipes>();
        started_ = true;
    }

    void TearDown() override
    {
        if (!started_)
            return;
        for (auto& cm : managers_)
            connect_manager_uninit(cm.get());
        managers_.clear();
        pipes_.reset();
        connect_manager_module_uninit();
        range_module_uninit();
        settings_uninit();
        netconn_stand_in_reset();
        sim_clock_reset();
    }

    ConnectManager* add_manager()
    {
        managers_.push_back(std::make_unique<ConnectManager>());
        ConnectManager* cm = managers_.back().get();
        EXPECT_EQ(connect_manager_init_p2sp(cm, this, nullptr), 0);
        return cm;
    }

    void remove_manager(ConnectManager* cm)
    {
        for (auto it = managers_.begin(); it != managers_.end(); ++it) {
            if (it->get() == cm) {
                connect_manager_uninit(cm);
                managers_.erase(it);
                return;
            }
        }
    }

    void add_mirrors(ConnectManager* cm, int first, int count)
    {
        for (int i = first; i < first + count; ++i) {
            std::string u = "http://127.0.0.1/m" + std::to_string(i) + "/file.bin";
            ASSERT_EQ(connect_manager_add_server_resource(cm, -1, u.c_str(), u.size(), nullptr, 0, nullptr, 0), 0);
        }
    }

    // The manager's own cycle opens pipes on its mirrors; they connect at the given speeds.
    std::vector<ScriptedPipe*> open_working(ConnectManager* cm, const std::vector<uint32_t>& speeds)
    {
        size_t before = pipes_->pipes.size();
        EXPECT_EQ(connect_manager_dispatch(cm), 0);
        std::vector<ScriptedPipe*> opened(pipes_->pipes.begin() + static_cast<long>(before), pipes_->pipes.end());
        EXPECT_EQ(opened.size(), speeds.size());
        for (ScriptedPipe* p : opened)
            p->head.state = PIPE_STATE_WORKING;
        EXPECT_EQ(connect_manager_dispatch(cm), 0);  // connecting -> working
        for (size_t i = 0; i < opened.size() && i < speeds.size(); ++i)
            opened[i]->head.speed = speeds[i];
        return opened;
    }

    // Engine timer ticks of 1000 ms each.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            sim_clock_advance(1000);
            connect_manager_global_tick();
        }
    }

    std::unique_ptr<ScriptedPipes> pipes_;
    std::vector<std::unique_ptr<ConnectManager>> managers_;
    bool started_ = false;
};

uint32_t working(ConnectManager* cm)
{
    return list_size(&cm->working_server_pipes);
}

}  // namespace

// Every registration and release shares the engine-wide maximum among the managers, whether the
// strategy is on or not; with more managers than pipes each still gets one.
TEST_F(GlobalStrategy, SharesFollowTheManagerCount)
{
    start(kMobileNet);  // strategy off, 10 pipes engine-wide
    ASSERT_EQ(connect_manager_global_enabled(), 0);
    struct Step {
        int managers;
        int32_t share;
    } steps[] = {{1, 10}, {2, 5}, {3, 3}, {12, 1}, {4, 2}, {1, 10}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.managers);
        while (static_cast<int>(managers_.size()) < s.managers)
            add_manager();
        while (static_cast<int>(managers_.size()) > s.managers)
            remove_manager(managers_.back().get());
        const ConnectManagerSettings* v = connect_manager_settings();
        EXPECT_EQ(v->max_pipe_num, s.share);
        EXPECT_EQ(v->max_server_pipe_num, s.share);
        EXPECT_EQ(v->max_connecting_num, s.share);
        EXPECT_EQ(v->max_connecting_server_pipe_num, s.share);
    }
    // With one pipe each, every manager still opens one.
    while (managers_.size() < 12)
        add_manager();
    add_mirrors(managers_[0].get(), 1, 3);
    ASSERT_EQ(connect_manager_dispatch(managers_[0].get()), 0);
    EXPECT_EQ(pipes_->creates, 1);
}

// The engine's maximum changed with the strategy on is shared at once.
TEST_F(GlobalStrategy, EngineMaximumTakesEffectThroughTheShares)
{
    start(kFastNet);
    ASSERT_EQ(connect_manager_global_enabled(), 1);
    add_manager();
    add_manager();
    EXPECT_EQ(connect_manager_settings()->max_pipe_num, 10);  // 20 / 2
    connect_manager_set_max_pipe_num(6);
    connect_manager_global_shares();
    EXPECT_EQ(connect_manager_settings()->global_max_pipe_num, 6);
    EXPECT_EQ(connect_manager_settings()->max_pipe_num, 3);
}

// A young task runs its own passes; once old enough it comes under control, and the global
// filter closes the slowest pipes where idle mirrors wait, never the engine's fastest pipe.
TEST_F(GlobalStrategy, ControlAfterTheTestTimeAndTheFilterSparesTheFastest)
{
    start(kFastNet, {{"connect_manager.global_task_test_time", 30000},
                     {"connect_manager.pipe_speed_test_time", 5000},
                     {"connect_manager.task_speed_filter_ratio", 10},
                     {"connect_manager.filt_speed", 1000000},
                     {"connect_manager.global_pipes_num_low_limit", 1},
                     {"connect_manager.max_pipe_num_each_server", 1}});
    ConnectManager* a = add_manager();
    ConnectManager* b = add_manager();
    add_mirrors(a, 1, 2);
    add_mirrors(b, 11, 2);
    std::vector<ScriptedPipe*> pa = open_working(a, {300, 100});
    std::vector<ScriptedPipe*> pb = open_working(b, {200, 150});
    ASSERT_EQ(working(a), 2u);
    ASSERT_EQ(working(b), 2u);

    ticks(8);  // two global cycles' ticks, but both tasks are younger than the test time
    EXPECT_EQ(a->global_level, 0u);
    EXPECT_EQ(connect_manager_global_controlled_pipes(), 0u);
    add_mirrors(a, 3, 4);  // idle mirrors: something to connect
    ASSERT_EQ(connect_manager_dispatch(a), 0);
    EXPECT_GT(pipes_->creates, 4);  // its own pass still opens pipes
    for (size_t i = 4; i < pipes_->pipes.size(); ++i) {
        pipes_->pipes[i]->head.state = PIPE_STATE_WORKING;
        pipes_->pipes[i]->head.speed = 50;
    }
    ASSERT_EQ(connect_manager_dispatch(a), 0);
    add_mirrors(a, 20, 4);  // these wait for the room the filter makes

    ticks(30);  // past the test time: both come under control and cycles run
    EXPECT_NE(a->global_level, 0u);
    EXPECT_NE(b->global_level, 0u);
    EXPECT_GT(connect_manager_global_cycles(), 0u);
    // The fastest pipe of the engine (300 B/s) stays; slower ones were closed for idle mirrors.
    EXPECT_FALSE(pa[0]->closed);
    EXPECT_EQ(pa[0]->head.marked_slow, 0u);
    int closed = 0;
    for (ScriptedPipe* p : pipes_->pipes)
        closed += p->closed ? 1 : 0;
    EXPECT_GT(closed, 0);
}

// When the controlled tasks already hold more pipes than the engine-wide maximum, a global cycle
// grants nothing and does not count.
TEST_F(GlobalStrategy, NoGrantsBeyondTheMaximum)
{
    start(kFastNet, {{"connect_manager.global_task_test_time", 1000}});
    ConnectManager* a = add_manager();
    add_mirrors(a, 1, 5);
    open_working(a, {10, 10, 10, 10, 10});
    connect_manager_set_max_pipe_num(3);  // fewer than the five pipes it holds
    int creates = pipes_->creates;
    add_mirrors(a, 6, 3);
    ticks(12);
    EXPECT_NE(a->global_level, 0u);
    EXPECT_EQ(connect_manager_global_cycles(), 0u);
    EXPECT_EQ(pipes_->creates, creates);
}

// Pausing closes every pipe and stops the cycles; resuming opens the sources again, including
// those that were in use when their pipes were closed. On a fast link nothing pauses.
TEST_F(GlobalStrategy, PauseAndResumeOnAMobileLinkOnly)
{
    start(kMobileNet);
    ConnectManager* cm = add_manager();
    add_mirrors(cm, 1, 2);
    std::vector<ScriptedPipe*> first = open_working(cm, {1000, 1000});
    ASSERT_EQ(working(cm), 2u);

    connect_manager_pause_all();
    EXPECT_TRUE(connect_manager_paused());
    EXPECT_TRUE(first[0]->closed && first[1]->closed);
    EXPECT_EQ(working(cm), 0u);
    int creates = pipes_->creates;
    ASSERT_EQ(connect_manager_dispatch(cm), 0);
    EXPECT_EQ(pipes_->creates, creates);  // nothing opens while paused

    connect_manager_resume_all();
    EXPECT_FALSE(connect_manager_paused());
    EXPECT_EQ(pipes_->creates, creates + 2);  // both mirrors again, at once
    EXPECT_EQ(list_size(&cm->connecting_server_pipes), 2u);

    netconn_stand_in_set_net_type(kFastNet);
    connect_manager_pause_all();
    EXPECT_FALSE(connect_manager_paused());
    EXPECT_EQ(list_size(&cm->connecting_server_pipes), 2u);
}
