// The connect managers' settings: defaults, the slow and fast profiles for each network type,
// the clamps, and the pipe-limit setters that write back to the store.
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/connect_manager_settings.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <string>

// Each test drives one cycle: optional presets go in, the network type is set, the store is
// initialised, and the settings are loaded from it with the slow or fast profile laid on top. The
// getters then show the values in force, while reading the store directly shows what was written
// back, and the two may differ on purpose. Store, presets, loaded settings and network type are
// shared process state, so a test that loads more than once has to clear the settings and close
// the store between rounds.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

class ConnectManagerSettingsTest : public ::testing::Test {
protected:
    // Presets outlive settings_uninit, so they are dropped separately here or they would leak into
    // the next test. Tests that already cleared and closed inside a loop run both calls a second
    // time here.
    void TearDown() override
    {
        connect_manager_settings_clear();
        settings_uninit();
        settings_preset_clear();
        netconn_stand_in_reset();
    }

    // The network type has to be in place before the load, because the load picks the profile from
    // it. The result is the type that the load worked with. Nothing is cleared first, so callers
    // end the previous round themselves.
    uint32_t load(uint32_t net_type)
    {
        netconn_stand_in_set_net_type(net_type);
        EXPECT_EQ(settings_init(), 0);
        return connect_manager_settings_load();
    }

    // The buffer starts with a marker that matches no expected number, so a key that was not
    // written cannot pass for a stored value.
    static std::string stored(const char* key)
    {
        char value[SETTINGS_TEXT_SIZE] = "(absent)";
        EXPECT_EQ(settings_get_string(key, value), 0);
        return value;
    }
};

// What each profile fixes, and a few values the store keeps (defaults here).
struct Expected {
    // The constants below fill these fields by position, so a field added or moved here needs the
    // same change in both.
    int32_t global_max_pipe_num, global_test_speed_pipe_num, global_max_filter_pipe_num;
    // One flag stands for four settings that switch together: the TCP and UDP brokers, UDT and
    // hole punching.
    bool is_use_global_strategy, brokers_udt_punching;
    int32_t filt_max_speed, filt_speed, pipe_speed_test_time, refuse_more_res_speed_limit;
    int32_t global_task_test_time, excellent_choke_res_speed;
};
constexpr Expected kSlow = {10, 1, 3, false, false, 10240, 2048, 200000, 15360, 600000, 6144};
// With nothing preset, the fast filt_speed of 40960 is the store's default and not a fixed profile
// value: a preset of 5000 survives on the fast profile, while the slow one forces 2048.
constexpr Expected kFast = {20, 1, 6, true, true, 10240, 40960, 20000, 2097152, 60000, 30720};

// The types 0x3FFFF and 0x40000 sit on either side of the profile boundary, so an off-by-one in
// that comparison fails here.
TEST_F(ConnectManagerSettingsTest, DefaultsByNetworkType)
{
    struct Case {
        uint32_t type;
        const Expected* profile;
    } const cases[] = {
        {NETCONN_TYPE_NONE, &kSlow},   {NETCONN_TYPE_CMWAP, &kSlow}, {NETCONN_TYPE_UNIWAP, &kSlow},
        {NETCONN_TYPE_CMNET, &kSlow},  {NETCONN_TYPE_CUINET, &kSlow}, {0x3FFFF, &kSlow},
        {0x40000, &kFast},             {NETCONN_TYPE_UNKNOWN, &kFast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(load(c.type), c.type);
        const Expected& e = *c.profile;
        EXPECT_EQ(connect_manager_get_global_max_pipe_num(), e.global_max_pipe_num);
        EXPECT_EQ(connect_manager_get_global_test_speed_pipe_num(), e.global_test_speed_pipe_num);
        EXPECT_EQ(connect_manager_get_global_max_filter_pipe_num(), e.global_max_filter_pipe_num);
        EXPECT_EQ(connect_manager_get_is_use_global_strategy(), e.is_use_global_strategy);
        EXPECT_EQ(connect_manager_get_enable_p2p_tcp_broker(), e.brokers_udt_punching);
        EXPECT_EQ(connect_manager_get_enable_p2p_udp_broker(), e.brokers_udt_punching);
        EXPECT_EQ(connect_manager_get_enable_p2p_udt(), e.brokers_udt_punching);
        EXPECT_EQ(connect_manager_get_enable_p2p_punch_hole(), e.brokers_udt_punching);
        EXPECT_EQ(connect_manager_get_filt_max_speed(), e.filt_max_speed);
        EXPECT_EQ(connect_manager_get_filt_speed(), e.filt_speed);
        EXPECT_EQ(connect_manager_get_pipe_speed_test_time(), e.pipe_speed_test_time);
        EXPECT_EQ(connect_manager_get_refuse_more_res_speed_limit(), e.refuse_more_res_speed_limit);
        EXPECT_EQ(connect_manager_get_global_task_test_time(), e.global_task_test_time);
        EXPECT_EQ(connect_manager_get_excellent_choke_res_speed(), e.excellent_choke_res_speed);
        // Both profiles.
        EXPECT_EQ(connect_manager_get_max_pipe_num(), 6);
        EXPECT_EQ(connect_manager_get_max_pipe_num_each_server(), 5);
        EXPECT_EQ(connect_manager_get_max_connecting_peer_pipe_num(), 6);
        EXPECT_EQ(connect_manager_get_status_idle_ticks(), 150);
        EXPECT_EQ(connect_manager_get_pipes_num_low_limit(), 2);
        // The store's defaults.
        EXPECT_EQ(connect_manager_get_max_res_retry_times(), 3);
        EXPECT_EQ(connect_manager_get_max_orgin_res_retry_times(), 10);
        EXPECT_EQ(connect_manager_get_retry_res_score_ratio(), 2048);
        EXPECT_FALSE(connect_manager_get_is_only_using_origin_server());
        EXPECT_EQ(connect_manager_get_global_max_connecting_pipe_num(), 10);
        EXPECT_EQ(connect_manager_get_min_res_num(), 20);
        // Every key read is in the store afterwards, with the value read.
        EXPECT_EQ(stored("connect_manager.enable_bt_download"), "1");
        EXPECT_EQ(stored("connect_manager.pipe_low_speed_filter"), "4096");
        // Holds for the slow types too, where the getter gives 10: the profile changes only the
        // loaded values and leaves the store at 20.
        EXPECT_EQ(stored("connect_manager.global_max_pipe_num"), "20");
        connect_manager_settings_clear();
        settings_uninit();
    }
}

// Whatever the store holds, the profile columns are in force; the dash columns keep the store.
TEST_F(ConnectManagerSettingsTest, ProfilesOverrideTheStore)
{
    struct Preset {
        const char* key;
        const char* value;
    } const presets[] = {
        {"connect_manager.max_pipe_num", "2"},
        {"connect_manager.max_connecting_num", "30"},
        {"connect_manager.global_max_pipe_num", "99"},
        {"connect_manager.status_idle_ticks", "7"},
        {"connect_manager.is_use_global_strategy", "1"},
        {"connect_manager.enable_p2p_udt", "1"},
        {"connect_manager.enable_peer_download", "5"},   // a switch reads as 0 or 1
        {"connect_manager.filt_speed", "5000"},
        {"connect_manager.max_res_retry_times", "9"},
        {"connect_manager.pipes_num_low_limit", "4"},
    };
    // Set once before the loop, since presets survive the settings_uninit at the end of each pass
    // and so feed both profiles.
    for (const Preset& p : presets)
        EXPECT_EQ(settings_preset_string(p.key, p.value), 0);
    for (bool slow : {true, false}) {
        SCOPED_TRACE(slow ? "slow" : "fast");
        load(slow ? NETCONN_TYPE_CMWAP : NETCONN_TYPE_UNKNOWN);
        EXPECT_EQ(connect_manager_get_max_pipe_num(), 6);
        EXPECT_EQ(connect_manager_get_max_connecting_num(), 6);
        EXPECT_EQ(connect_manager_get_global_max_pipe_num(), slow ? 10 : 20);
        EXPECT_EQ(connect_manager_get_status_idle_ticks(), 150);
        // The preset asks for 1, yet the slow profile still switches the strategy off.
        EXPECT_EQ(connect_manager_get_is_use_global_strategy(), !slow);
        EXPECT_EQ(connect_manager_get_enable_p2p_udt(), !slow);
        EXPECT_TRUE(connect_manager_get_enable_peer_download());
        EXPECT_EQ(connect_manager_get_filt_speed(), slow ? 2048 : 5000);
        EXPECT_EQ(connect_manager_get_max_res_retry_times(), 9);
        // Clamped as it was read, against the store's max_pipe_num: min(4, 2 / 3, 30 / 3).
        EXPECT_EQ(connect_manager_get_pipes_num_low_limit(), 0);
        connect_manager_settings_clear();
        settings_uninit();
    }
}

// The low limit may not exceed a third, rounded down, of either the pipe maximum or the connecting
// maximum.
TEST_F(ConnectManagerSettingsTest, LowLimitClampsAfterReadingAndAfterSetters)
{
    struct Case {
        const char* low_limit;
        const char* max_connecting;
        int32_t after_load;
    } const cases[] = {
        {"5", "6", 2},   // default: min(5, 2, 2), then at most 2
        {"1", "6", 1},
        {"9", "3", 1},   // 3 / 3
        {"2", "12", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.low_limit);
        EXPECT_EQ(settings_preset_string("connect_manager.pipes_num_low_limit", c.low_limit), 0);
        EXPECT_EQ(settings_preset_string("connect_manager.max_connecting_num", c.max_connecting),
                  0);
        load(NETCONN_TYPE_UNKNOWN);
        // The third row shows the order: 3 / 3 gives 1 from the store's connecting maximum, and
        // the limit stays 1 although the profile then puts that maximum at 6.
        EXPECT_EQ(connect_manager_get_pipes_num_low_limit(), c.after_load);
        connect_manager_settings_clear();
        settings_uninit();
    }
    // Without this the last row's connecting maximum of 12 would still be in the store, and the
    // check further down for a stored "6" would fail.
    settings_preset_clear();

    load(NETCONN_TYPE_UNKNOWN);
    // Raises the total, server and peer maxima but not the connecting ones. The low limit stays 2,
    // because 9 / 3 is 3 but 6 / 3 is still 2.
    connect_manager_set_pipe_limits(9);
    EXPECT_EQ(connect_manager_get_max_server_pipe_num(), 9);
    EXPECT_EQ(connect_manager_get_max_peer_pipe_num(), 9);
    EXPECT_EQ(connect_manager_get_max_connecting_num(), 6);
    EXPECT_EQ(connect_manager_get_pipes_num_low_limit(), 2);
    EXPECT_EQ(stored("connect_manager.max_pipe_num"), "9");
    EXPECT_EQ(stored("connect_manager.max_peer_pipe_num"), "9");
    // Now the pipe maximum is the tighter bound: 3 / 3 is 1.
    connect_manager_set_pipe_limits(3);
    EXPECT_EQ(connect_manager_get_pipes_num_low_limit(), 1);

    // Unlike the setter above, this one lowers the connecting maxima as well; 4 / 3 rounds down to
    // 1, so the low limit does not move.
    connect_manager_set_all_pipe_limits(4);
    EXPECT_EQ(connect_manager_get_max_connecting_num(), 4);
    EXPECT_EQ(connect_manager_get_max_connecting_server_pipe_num(), 4);
    EXPECT_EQ(connect_manager_get_max_connecting_peer_pipe_num(), 4);
    EXPECT_EQ(connect_manager_get_pipes_num_low_limit(), 1);
    EXPECT_EQ(stored("connect_manager.max_connecting_pipe_num"), "4");
    EXPECT_EQ(stored("connect_manager.max_connecting_num"), "6");  // read at start, not rewritten
    EXPECT_EQ(stored("connect_manager.max_connecting_peer_pipe_num"), "4");
}

// The same setter has two targets, chosen by whether the global strategy is on, and caps its
// argument at 20 in both cases.
TEST_F(ConnectManagerSettingsTest, MaxPipeNumGoesToTheGlobalOrThePerManagerLimits)
{
    // Fast: the global strategy is on.
    load(NETCONN_TYPE_UNKNOWN);
    connect_manager_set_max_pipe_num(50);
    EXPECT_EQ(connect_manager_get_global_max_pipe_num(), 20);
    EXPECT_EQ(stored("connect_manager.global_max_pipe_num"), "20");
    EXPECT_EQ(connect_manager_get_global_test_speed_pipe_num(), 1);  // below 20: kept
    EXPECT_EQ(connect_manager_get_global_max_filter_pipe_num(), 6);
    // The per-manager maximum keeps its profile value, as only the engine-wide one was set.
    EXPECT_EQ(connect_manager_get_max_pipe_num(), 6);
    // The test-speed and filter counts must stay below the maximum, so with a maximum of 1 both
    // drop to 0, from 1 and 6.
    connect_manager_set_max_pipe_num(1);
    EXPECT_EQ(connect_manager_get_global_max_pipe_num(), 1);
    EXPECT_EQ(connect_manager_get_global_test_speed_pipe_num(), 0);  // was at least 1
    EXPECT_EQ(connect_manager_get_global_max_filter_pipe_num(), 0);
    connect_manager_settings_clear();
    settings_uninit();

    // Slow: the strategy is off, the per-manager limits take it.
    load(NETCONN_TYPE_CMNET);
    connect_manager_set_max_pipe_num(50);
    EXPECT_EQ(connect_manager_get_max_pipe_num(), 20);
    EXPECT_EQ(connect_manager_get_max_server_pipe_num(), 20);
    // Still the slow profile's value, so the engine-wide maximum is untouched when the strategy is
    // off.
    EXPECT_EQ(connect_manager_get_global_max_pipe_num(), 10);
    EXPECT_EQ(stored("connect_manager.max_pipe_num"), "20");

    // Clearing zeroes the loaded values rather than restoring defaults, so limits read before the
    // next load are 0.
    connect_manager_settings_clear();
    EXPECT_EQ(connect_manager_get_max_pipe_num(), 0);
    EXPECT_EQ(connect_manager_get_global_max_pipe_num(), 0);
}

}  // namespace
