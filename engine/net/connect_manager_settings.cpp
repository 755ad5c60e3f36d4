/*
 * Holds the connect manager's tuning values in one static record that the policies read through
 * connect_manager_settings(). A load fills the record in layers: defaults or store values from a
 * key table, then the figures fixed for both network profiles, then those of the slow or fast
 * profile, then the last caps. Later layers win, so their order matters. The setters change the
 * record at once, pass the value to the store, and adjust the limits that depend on it. The
 * getters return the value in force, which can differ from the stored one. Nothing here takes a
 * lock.
 */
#include "engine/net/connect_manager_settings.h"

#include "base/net/netconn.h"
#include "base/settings/settings.h"

#include <algorithm>

namespace {

// One row of the load table. Flags are kept in int32_t fields like the numbers, so a single
// member-pointer type reaches every row's field; the flag getters turn non-zero into true.
struct Key {
    const char* key;
    int32_t default_value;
    // Selects settings_get_bool over settings_get_int in the load loop; the result lands in an
    // int32_t either way.
    bool boolean;                          // read with the boolean reader
    int32_t ConnectManagerSettings::*value;
};

// The store's keys in reading order.
const Key kKeys[] = {
    {"connect_manager.max_pipe_num", 6, false, &ConnectManagerSettings::max_pipe_num},
    {"connect_manager.max_server_pipe_num", 6, false, &ConnectManagerSettings::max_server_pipe_num},
    {"connect_manager.max_peer_pipe_num", 6, false, &ConnectManagerSettings::max_peer_pipe_num},
    {"connect_manager.max_pipe_num_each_server", 5, false, &ConnectManagerSettings::max_pipe_num_each_server},
    {"connect_manager.max_connecting_num", 6, false, &ConnectManagerSettings::max_connecting_num},
    {"connect_manager.max_connecting_server_pipe_num", 6, false, &ConnectManagerSettings::max_connecting_server_pipe_num},
    {"connect_manager.max_connecting_peer_pipe_num", 6, false, &ConnectManagerSettings::max_connecting_peer_pipe_num},
    {"connect_manager.max_res_retry_times", 3, false, &ConnectManagerSettings::max_res_retry_times},
    {"connect_manager.retry_res_init_score", 2000, false, &ConnectManagerSettings::retry_res_init_score},
    {"connect_manager.retry_res_score_ratio", 2048, false, &ConnectManagerSettings::retry_res_score_ratio},
    {"connect_manager.max_orgin_res_retry_times", 10, false, &ConnectManagerSettings::max_orgin_res_retry_times},
    {"connect_manager.status_idle_ticks", 150, false, &ConnectManagerSettings::status_idle_ticks},
    {"connect_manager.enable_peer_download", 1, true, &ConnectManagerSettings::enable_peer_download},
    {"connect_manager.enable_server_download", 1, true, &ConnectManagerSettings::enable_server_download},
    {"connect_manager.enable_http_download", 1, true, &ConnectManagerSettings::enable_http_download},
    {"connect_manager.enable_ftp_download", 1, true, &ConnectManagerSettings::enable_ftp_download},
    {"connect_manager.enable_p2p_download", 1, true, &ConnectManagerSettings::enable_p2p_download},
    {"connect_manager.enable_bt_download", 1, true, &ConnectManagerSettings::enable_bt_download},
    {"connect_manager.enable_p2p_tcp", 1, true, &ConnectManagerSettings::enable_p2p_tcp},
    {"connect_manager.enable_p2p_same_nat", 1, true, &ConnectManagerSettings::enable_p2p_same_nat},
    {"connect_manager.enable_p2p_tcp_broker", 1, true, &ConnectManagerSettings::enable_p2p_tcp_broker},
    {"connect_manager.enable_p2p_udp_broker", 1, true, &ConnectManagerSettings::enable_p2p_udp_broker},
    {"connect_manager.enable_p2p_udt", 1, true, &ConnectManagerSettings::enable_p2p_udt},
    {"connect_manager.enable_p2p_punch_hole", 1, true, &ConnectManagerSettings::enable_p2p_punch_hole},
    {"connect_manager.is_only_using_origin_server", 0, true, &ConnectManagerSettings::is_only_using_origin_server},
    {"connect_manager.clear_hash_map_speed_ratio", 4, false, &ConnectManagerSettings::clear_hash_map_speed_ratio},
    {"connect_manager.clear_hash_map_ticks", 10, false, &ConnectManagerSettings::clear_hash_map_ticks},
    {"connect_manager.discard_res_max_use_num", 3, false, &ConnectManagerSettings::discard_res_max_use_num},
    {"connect_manager.discard_res_use_limit", 10, false, &ConnectManagerSettings::discard_res_use_limit},
    {"connect_manager.filt_max_speed", 10240, false, &ConnectManagerSettings::filt_max_speed},
    {"connect_manager.filt_speed", 40960, false, &ConnectManagerSettings::filt_speed},
    {"connect_manager.filt_max_speed_time", 3, false, &ConnectManagerSettings::filt_max_speed_time},
    {"connect_manager.pipe_speed_test_time", 20000, false, &ConnectManagerSettings::pipe_speed_test_time},
    {"connect_manager.pipe_retry_interval", 2, false, &ConnectManagerSettings::pipe_retry_interval},
    {"connect_manager.task_speed_filter_ratio", 90, false, &ConnectManagerSettings::task_speed_filter_ratio},
    {"connect_manager.pipe_low_speed_filter", 4096, false, &ConnectManagerSettings::pipe_low_speed_filter},
    {"connect_manager.pipes_num_low_limit", 5, false, &ConnectManagerSettings::pipes_num_low_limit},
    {"connect_manager.need_idle_server_res_num", 25, false, &ConnectManagerSettings::need_idle_server_res_num},
    {"connect_manager.need_idle_peer_res_num", 25, false, &ConnectManagerSettings::need_idle_peer_res_num},
    {"connect_manager.need_retry_peer_res_num", 50, false, &ConnectManagerSettings::need_retry_peer_res_num},
    {"connect_manager.refuse_more_res_speed_limit", 2097152, false, &ConnectManagerSettings::refuse_more_res_speed_limit},
    {"connect_manager.global_normal_speed_ratio", 20, false, &ConnectManagerSettings::global_normal_speed_ratio},
    {"connect_manager.global_task_test_time", 60000, false, &ConnectManagerSettings::global_task_test_time},
    {"connect_manager.global_dispatch_period", 4, false, &ConnectManagerSettings::global_dispatch_period},
    {"connect_manager.global_max_pipe_num", 20, false, &ConnectManagerSettings::global_max_pipe_num},
    {"connect_manager.global_test_speed_pipe_num", 5, false, &ConnectManagerSettings::global_test_speed_pipe_num},
    {"connect_manager.global_max_filter_pipe_num", 20, false, &ConnectManagerSettings::global_max_filter_pipe_num},
    {"connect_manager.global_pipes_num_low_limit", 2, false, &ConnectManagerSettings::global_pipes_num_low_limit},
    {"connect_manager.global_max_connecting_pipe_num", 10, false, &ConnectManagerSettings::global_max_connecting_pipe_num},
    {"connect_manager.is_use_global_strategy", 1, true, &ConnectManagerSettings::is_use_global_strategy},
    {"connect_manager.choke_res_level_standard", 8, false, &ConnectManagerSettings::choke_res_level_standard},
    {"connect_manager.choke_res_time_span", 20000, false, &ConnectManagerSettings::choke_res_time_span},
    {"connect_manager.choke_res_speed_span", 10240, false, &ConnectManagerSettings::choke_res_speed_span},
    {"connect_manager.max_res_num", 300, false, &ConnectManagerSettings::max_res_num},
    {"connect_manager.min_res_num", 20, false, &ConnectManagerSettings::min_res_num},
    {"connect_manager.excellent_choke_res_speed", 30720, false, &ConnectManagerSettings::excellent_choke_res_speed},
    {"connect_manager.no_data_timeout", 60, false, &ConnectManagerSettings::no_data_timeout},
};

// A field and the value a profile forces on it. The rows are applied after the store has been
// read, so a stored value for such a field does not survive the load.
struct Fixed {
    int32_t ConnectManagerSettings::*value;
    int32_t fixed;
};

// The profile columns: values that replace what the store holds. Both profiles fix these:
const Fixed kBothProfiles[] = {
    {&ConnectManagerSettings::max_pipe_num, 6},
    {&ConnectManagerSettings::max_server_pipe_num, 6},
    {&ConnectManagerSettings::max_peer_pipe_num, 6},
    {&ConnectManagerSettings::max_pipe_num_each_server, 5},
    {&ConnectManagerSettings::max_connecting_num, 6},
    {&ConnectManagerSettings::max_connecting_server_pipe_num, 6},
    {&ConnectManagerSettings::max_connecting_peer_pipe_num, 6},
    {&ConnectManagerSettings::status_idle_ticks, 150},
    {&ConnectManagerSettings::global_test_speed_pipe_num, 1},
};

// A slow mobile link also turns off the global strategy and the connect methods that need
// brokers, reliable UDP or hole punching.
const Fixed kSlowProfile[] = {
    {&ConnectManagerSettings::enable_p2p_tcp_broker, 0},
    {&ConnectManagerSettings::enable_p2p_udp_broker, 0},
    {&ConnectManagerSettings::enable_p2p_udt, 0},
    {&ConnectManagerSettings::enable_p2p_punch_hole, 0},
    {&ConnectManagerSettings::filt_max_speed, 10240},
    {&ConnectManagerSettings::filt_speed, 2048},
    {&ConnectManagerSettings::pipe_speed_test_time, 200000},
    {&ConnectManagerSettings::refuse_more_res_speed_limit, 15360},
    {&ConnectManagerSettings::global_task_test_time, 600000},
    {&ConnectManagerSettings::global_max_pipe_num, 10},
    {&ConnectManagerSettings::is_use_global_strategy, 0},
    {&ConnectManagerSettings::excellent_choke_res_speed, 6144},
};

// Fields missing here, such as the global strategy flag and the P2P connect methods, keep their
// store or default value on a fast network, while the slow profile switches them off.
const Fixed kFastProfile[] = {
    {&ConnectManagerSettings::global_max_pipe_num, 20},
};

// Both figures are a third of their profile's global_max_pipe_num, rounded down: 10 / 3 = 3 and 20
// / 3 = 6. Change them together with the profile rows.
constexpr int32_t kSlowFilterPipes = 3;
constexpr int32_t kFastFilterPipes = 6;
// Upper bound of pipes_num_low_limit after a load, whatever the store and the pipe limits would
// allow.
constexpr int32_t kLowLimitCap = 2;
// Bounds only what connect_manager_set_max_pipe_num accepts; the other setters take n as given.
constexpr int32_t kMaxPipeCap = 20;

struct SettingsModule {
    ConnectManagerSettings values;
};

// Changed in place and never reallocated, so a pointer from connect_manager_settings() stays valid
// and shows later changes.
SettingsModule g{};

// Keeps the slow-pipe filter's floor at no more than a third of the pipe and connecting limits.
// With 5 wanted and both limits at 6, the result is min(5, 2, 2) = 2. The current value takes part
// in the minimum, so this can only lower the floor: once a small limit has reduced it, raising the
// limit again does not bring it back before the next load.
void clamp_low_limit()
{
    ConnectManagerSettings& v = g.values;
    v.pipes_num_low_limit = std::min({v.pipes_num_low_limit, v.max_pipe_num / 3, v.max_connecting_num / 3});
}

// Lowers the filter pipe count to a third of global_max_pipe_num and leaves smaller values alone.
// With a maximum of 20, a count of 20 becomes 6 and a count of 4 stays.
void clamp_filter_pipes()
{
    ConnectManagerSettings& v = g.values;
    if (v.global_max_filter_pipe_num >= v.global_max_pipe_num / 3)
        v.global_max_filter_pipe_num = v.global_max_pipe_num / 3;
}

void store(const char* key, int32_t value)
{
    // The value in force is the one in memory; the store only hands it to the next load.
    (void)settings_set_int(key, value);
}

}  // namespace

// Rebuilds the whole table of values, so changes made by the setters since the last load are
// replaced. The network type is read once, and the type that picked the profile is returned to the
// caller.
uint32_t connect_manager_settings_load()
{
    ConnectManagerSettings& v = g.values;
    // Table order matters: the two clamps below read limits that must already have been loaded in
    // this pass. If pipes_num_low_limit stood above max_pipe_num or max_connecting_num, it would
    // be clamped against what the record held before the load.
    for (const Key& k : kKeys) {
        int32_t value = k.default_value;
        // A key that cannot be read leaves its default.
        if (k.boolean)
            (void)settings_get_bool(k.key, &value);
        else
            (void)settings_get_int(k.key, &value);
        v.*k.value = value;
        // The clamp works with the store's pipe limits, because the profiles replace those only
        // after this loop. A stored max_pipe_num of 3 therefore gives a floor of 1, and the floor
        // stays 1 although max_pipe_num then becomes 6.
        if (k.value == &ConnectManagerSettings::pipes_num_low_limit)
            clamp_low_limit();
        else if (k.value == &ConnectManagerSettings::global_max_filter_pipe_num)
            clamp_filter_pipes();
    }
    uint32_t type = netconn_get_net_type();
    // The CDN maintenance compares against the same bound, so the slow profile and its
    // slow-network rule for CDN pipes agree as long as the type has not changed since the load.
    bool slow = type < NETCONN_SLOW_BELOW;
    for (const Fixed& f : kBothProfiles)
        v.*f.value = f.fixed;
    // Runs after the common rows, so a field listed in both tables would take the value given
    // here.
    if (slow) {
        for (const Fixed& f : kSlowProfile)
            v.*f.value = f.fixed;
    } else {
        for (const Fixed& f : kFastProfile)
            v.*f.value = f.fixed;
    }
    // Replaces the figure clamped in the loop, so neither the stored filter pipe count nor the
    // stored global maximum affects it after a load.
    v.global_max_filter_pipe_num = slow ? kSlowFilterPipes : kFastFilterPipes;
    // Matters when the store allows more: a wanted floor of 5 with both limits at 20 passes the
    // earlier clamp as min(5, 6, 6) = 5 and is cut to 2 here.
    v.pipes_num_low_limit = std::min(v.pipes_num_low_limit, kLowLimitCap);
    return type;
}

// Resets the record in place, so pointers already handed out see the reset values. The defaults in
// the key table are not applied here; only a load does that.
void connect_manager_settings_clear()
{
    g.values = ConnectManagerSettings{};
}

// Gives the live record, not a snapshot: two reads through the pointer can differ if a setter or a
// load runs between them.
const ConnectManagerSettings* connect_manager_settings()
{
    return &g.values;
}

// Sets the total, server and peer limits to the same n, without a range check, and then fits the
// filter's floor to it. With a floor of 2, n = 3 lowers it to 1.
void connect_manager_set_pipe_limits(int32_t n)
{
    ConnectManagerSettings& v = g.values;
    v.max_pipe_num = v.max_server_pipe_num = v.max_peer_pipe_num = n;
    store("connect_manager.max_pipe_num", n);
    store("connect_manager.max_server_pipe_num", n);
    store("connect_manager.max_peer_pipe_num", n);
    clamp_low_limit();
}

// Sets the connecting limits as well as the pipe limits. The connecting limits must be written
// first, because the call at the end clamps the floor against both groups; in the reverse order
// the floor would be fitted to the old max_connecting_num.
void connect_manager_set_all_pipe_limits(int32_t n)
{
    ConnectManagerSettings& v = g.values;
    v.max_connecting_num = v.max_connecting_server_pipe_num = v.max_connecting_peer_pipe_num = n;
    store("connect_manager.max_connecting_pipe_num", n);
    store("connect_manager.max_connecting_server_pipe_num", n);
    store("connect_manager.max_connecting_peer_pipe_num", n);
    connect_manager_set_pipe_limits(n);  // the clamp comes last
}

void connect_manager_set_pipes_per_server(int32_t n)
{
    g.values.max_pipe_num_each_server = n;
    store("connect_manager.max_pipe_num_each_server", n);
}

// Sets the limit that counts under the current strategy. With the global strategy off, n goes to
// the per-manager limits; with it on, only the global figures change and
// connect_manager_get_max_pipe_num keeps its earlier value.
void connect_manager_set_max_pipe_num(int32_t n)
{
    n = std::clamp(n, 0, kMaxPipeCap);
    ConnectManagerSettings& v = g.values;
    if (v.is_use_global_strategy == 0) {
        connect_manager_set_pipe_limits(n);
        return;
    }
    v.global_max_pipe_num = n;
    store("connect_manager.global_max_pipe_num", n);
    // Speed-test pipes must stay below the global maximum, except that both are 0 when n is 0.
    // With 5 test pipes, n = 4 gives 1, while n = 6 leaves 5. The reduced figure is kept in memory
    // only.
    if (v.global_test_speed_pipe_num >= n)
        v.global_test_speed_pipe_num = n / 3;
    // Set outright rather than clamped, so it also rises with n: 20 gives 6, 9 gives 3, and
    // anything below 3 gives 0.
    v.global_max_filter_pipe_num = n / 3;
}

int32_t connect_manager_get_max_pipe_num()
{
    return g.values.max_pipe_num;
}

int32_t connect_manager_get_max_server_pipe_num()
{
    return g.values.max_server_pipe_num;
}

int32_t connect_manager_get_max_peer_pipe_num()
{
    return g.values.max_peer_pipe_num;
}

int32_t connect_manager_get_max_pipe_num_each_server()
{
    return g.values.max_pipe_num_each_server;
}

int32_t connect_manager_get_max_connecting_num()
{
    return g.values.max_connecting_num;
}

int32_t connect_manager_get_max_connecting_server_pipe_num()
{
    return g.values.max_connecting_server_pipe_num;
}

int32_t connect_manager_get_max_connecting_peer_pipe_num()
{
    return g.values.max_connecting_peer_pipe_num;
}

int32_t connect_manager_get_max_res_retry_times()
{
    return g.values.max_res_retry_times;
}

int32_t connect_manager_get_retry_res_init_score()
{
    return g.values.retry_res_init_score;
}

int32_t connect_manager_get_retry_res_score_ratio()
{
    return g.values.retry_res_score_ratio;
}

int32_t connect_manager_get_max_orgin_res_retry_times()
{
    return g.values.max_orgin_res_retry_times;
}

int32_t connect_manager_get_status_idle_ticks()
{
    return g.values.status_idle_ticks;
}

int32_t connect_manager_get_no_data_timeout()
{
    return g.values.no_data_timeout;
}

bool connect_manager_get_enable_peer_download()
{
    return g.values.enable_peer_download != 0;
}

bool connect_manager_get_enable_server_download()
{
    return g.values.enable_server_download != 0;
}

bool connect_manager_get_enable_http_download()
{
    return g.values.enable_http_download != 0;
}

bool connect_manager_get_enable_ftp_download()
{
    return g.values.enable_ftp_download != 0;
}

bool connect_manager_get_enable_p2p_download()
{
    return g.values.enable_p2p_download != 0;
}

bool connect_manager_get_enable_p2p_tcp()
{
    return g.values.enable_p2p_tcp != 0;
}

bool connect_manager_get_enable_p2p_same_nat()
{
    return g.values.enable_p2p_same_nat != 0;
}

bool connect_manager_get_enable_p2p_tcp_broker()
{
    return g.values.enable_p2p_tcp_broker != 0;
}

bool connect_manager_get_enable_p2p_udp_broker()
{
    return g.values.enable_p2p_udp_broker != 0;
}

bool connect_manager_get_enable_p2p_udt()
{
    return g.values.enable_p2p_udt != 0;
}

bool connect_manager_get_enable_p2p_punch_hole()
{
    return g.values.enable_p2p_punch_hole != 0;
}

bool connect_manager_get_is_only_using_origin_server()
{
    return g.values.is_only_using_origin_server != 0;
}

// A side counts as slowed down when its best speed exceeds this many times its current speed. With
// 4 and a best speed of 400000, that means any speed below 100000.
int32_t connect_manager_get_clear_hash_map_speed_ratio()
{
    return g.values.clear_hash_map_speed_ratio;
}

// The count of slowed-down cycles must exceed this value, so 10 clears the discarded keys on the
// eleventh in a row; one cycle at a good speed restarts the count.
int32_t connect_manager_get_clear_hash_map_ticks()
{
    return g.values.clear_hash_map_ticks;
}

// Caps the failed sources reopened after a key clearing. Only those whose pipe really opened are
// counted, so more than this many may be tried.
int32_t connect_manager_get_discard_res_max_use_num()
{
    return g.values.discard_res_max_use_num;
}

// Failed sources are reopened only while the manager holds fewer resources than this; the
// discarded keys are cleared regardless.
int32_t connect_manager_get_discard_res_use_limit()
{
    return g.values.discard_res_use_limit;
}

// A pipe whose best speed was above this is spared for some passes when the filter finds it slow.
int32_t connect_manager_get_filt_max_speed()
{
    return g.values.filt_max_speed;
}

// A pipe faster than this is never judged slow, however small its share of the total speed.
int32_t connect_manager_get_filt_speed()
{
    return g.values.filt_speed;
}

// Despite its name this is a number of passes, not a duration: with 3, a once-fast pipe is closed
// at its fourth slow verdict unless a good verdict resets the count in between.
int32_t connect_manager_get_filt_max_speed_time()
{
    return g.values.filt_max_speed_time;
}

// Milliseconds a pipe must have been in its working state before the filter judges it; younger
// pipes are skipped.
int32_t connect_manager_get_pipe_speed_test_time()
{
    return g.values.pipe_speed_test_time;
}

int32_t connect_manager_get_pipe_retry_interval()
{
    return g.values.pipe_retry_interval;
}

// Percentage of the total speed that the other pipes must exceed for a pipe to count as slow. With
// 90 and a total of 100000, a pipe at 5000 leaves 95000, above 90000, and is slow; one at 10000
// leaves exactly 90000 and is not.
int32_t connect_manager_get_task_speed_filter_ratio()
{
    return g.values.task_speed_filter_ratio;
}

// The slow-pipe filter stops closing pipes, on both sides, once the manager's pipe count is down
// to this value.
int32_t connect_manager_get_pipes_num_low_limit()
{
    return g.values.pipes_num_low_limit;
}

int32_t connect_manager_get_need_idle_server_res_num()
{
    return g.values.need_idle_server_res_num;
}

int32_t connect_manager_get_need_idle_peer_res_num()
{
    return g.values.need_idle_peer_res_num;
}

int32_t connect_manager_get_need_retry_peer_res_num()
{
    return g.values.need_retry_peer_res_num;
}

int32_t connect_manager_get_refuse_more_res_speed_limit()
{
    return g.values.refuse_more_res_speed_limit;
}

int32_t connect_manager_get_global_normal_speed_ratio()
{
    return g.values.global_normal_speed_ratio;
}

int32_t connect_manager_get_global_task_test_time()
{
    return g.values.global_task_test_time;
}

int32_t connect_manager_get_global_dispatch_period()
{
    return g.values.global_dispatch_period;
}

int32_t connect_manager_get_global_max_pipe_num()
{
    return g.values.global_max_pipe_num;
}

int32_t connect_manager_get_global_test_speed_pipe_num()
{
    return g.values.global_test_speed_pipe_num;
}

int32_t connect_manager_get_global_max_filter_pipe_num()
{
    return g.values.global_max_filter_pipe_num;
}

int32_t connect_manager_get_global_pipes_num_low_limit()
{
    return g.values.global_pipes_num_low_limit;
}

int32_t connect_manager_get_global_max_connecting_pipe_num()
{
    return g.values.global_max_connecting_pipe_num;
}

// Can be true after a load only on a fast network, since the slow profile forces it to 0 whatever
// the store says.
bool connect_manager_get_is_use_global_strategy()
{
    return g.values.is_use_global_strategy != 0;
}

// Peers below this level that never sent data score one speed span during their first time span of
// waiting, then 0.
int32_t connect_manager_get_choke_res_level_standard()
{
    return g.values.choke_res_level_standard;
}

// Milliseconds of waiting that cost a peer pipe one speed span. At 0 the score does not decay with
// time.
int32_t connect_manager_get_choke_res_time_span()
{
    return g.values.choke_res_time_span;
}

// Both the rounding unit and the decay step of the choke score. With 10240, a peer whose best
// speed was 25000 starts at 20480, falls to 10240 after one time span and to 0 after two.
int32_t connect_manager_get_choke_res_speed_span()
{
    return g.values.choke_res_speed_span;
}

int32_t connect_manager_get_max_res_num()
{
    return g.values.max_res_num;
}

int32_t connect_manager_get_min_res_num()
{
    return g.values.min_res_num;
}

// Starting score of a waiting peer that never sent data and is not below the level standard. With
// the default spans, 30720 falls to 20480 after 20 seconds and reaches 0 after 60; the slow
// profile's 6144 is already 0 after the first 20.
int32_t connect_manager_get_excellent_choke_res_speed()
{
    return g.values.excellent_choke_res_speed;
}

