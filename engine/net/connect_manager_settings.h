// The connect managers' limits and switches: read from the settings store ("connect_manager."
// keys) at connect-manager module start, then partly overwritten by fixed values chosen by the
// type of the data connection (netconn_get_net_type): below 0x40000 the slow profile of a mobile
// link, from 0x40000 on the fast profile. One getter per value serves the rest of the engine;
// the pipe-limit setters change values at run time and write them back to the store.
// Engine thread only.
#pragma once

#include <cstdint>

// Every value, in the order the store is read.
struct ConnectManagerSettings {
    int32_t max_pipe_num;                   // pipes per manager
    int32_t max_server_pipe_num;            // server pipes per manager
    int32_t max_peer_pipe_num;              // peer pipes per manager
    int32_t max_pipe_num_each_server;       // pipes on one server resource
    int32_t max_connecting_num;             // connecting pipes per manager
    int32_t max_connecting_server_pipe_num; // connecting server pipes
    int32_t max_connecting_peer_pipe_num;   // connecting peer pipes
    int32_t max_res_retry_times;            // failure limit of a resource
    int32_t retry_res_init_score;           // first retry score
    int32_t retry_res_score_ratio;          // speed divisor of the retry score
    int32_t max_orgin_res_retry_times;      // failure limit of the origin
    int32_t status_idle_ticks;              // idle cycles before the idle flag
    int32_t enable_peer_download;           // peer sources at all
    int32_t enable_server_download;         // server sources from hubs
    int32_t enable_http_download;           // http and https server sources
    int32_t enable_ftp_download;            // ftp server sources
    int32_t enable_p2p_download;            // peer pipes
    int32_t enable_bt_download;             // read only; nothing else uses it
    int32_t enable_p2p_tcp;                 // connect method 3
    int32_t enable_p2p_same_nat;            // connect method 1
    int32_t enable_p2p_tcp_broker;          // connect method 11
    int32_t enable_p2p_udp_broker;          // connect method 9
    int32_t enable_p2p_udt;                 // connect method 5
    int32_t enable_p2p_punch_hole;          // connect method 7
    int32_t is_only_using_origin_server;    // origin-only mode at creation; forbids leaving it
    int32_t clear_hash_map_speed_ratio;     // key-map clearing rule
    int32_t clear_hash_map_ticks;           // key-map clearing rule
    int32_t discard_res_max_use_num;        // failed resources reopened by the rule
    int32_t discard_res_use_limit;          // resource count below which they are
    int32_t filt_max_speed;                 // slow filter: best speed that earns spares
    int32_t filt_speed;                     // slow filter: speed ceiling of a slow pipe
    int32_t filt_max_speed_time;            // slow filter: spares
    int32_t pipe_speed_test_time;           // ms a pipe works before it is tested
    int32_t pipe_retry_interval;            // seconds of retry wait per failure
    int32_t task_speed_filter_ratio;        // percent of the total speed kept by the filter
    int32_t pipe_low_speed_filter;          // read only; nothing else uses it
    int32_t pipes_num_low_limit;            // pipes the filter never goes below
    int32_t need_idle_server_res_num;       // need-server flag
    int32_t need_idle_peer_res_num;         // need-peer flag
    int32_t need_retry_peer_res_num;        // need-peer flag
    int32_t refuse_more_res_speed_limit;    // bytes/s above which no more sources are wanted
    int32_t global_normal_speed_ratio;      // percent band of the global speed levels
    int32_t global_task_test_time;          // ms before a task comes under the global strategy
    int32_t global_dispatch_period;         // engine timer ticks per global cycle
    int32_t global_max_pipe_num;            // engine-wide pipes
    int32_t global_test_speed_pipe_num;     // least global quota
    int32_t global_max_filter_pipe_num;     // pipes the global filter may take
    int32_t global_pipes_num_low_limit;     // pipes the global filter leaves a task
    int32_t global_max_connecting_pipe_num; // copied into the global record; nothing else uses it
    int32_t is_use_global_strategy;         // global strategy on
    int32_t choke_res_level_standard;       // choke score
    int32_t choke_res_time_span;            // choke score (ms)
    int32_t choke_res_speed_span;           // choke score (bytes/s)
    int32_t max_res_num;                    // engine-wide resources
    int32_t min_res_num;                    // resources a task may still add past max_res_num
    int32_t excellent_choke_res_speed;      // choke score base of untried peers
    int32_t no_data_timeout;                // seconds without a new byte after which a
                                            // download that still has sources gives up
};

// Reads every key in order with its default (a missing key is added with it), applying the
// clamp of pipes_num_low_limit (at most max_pipe_num / 3 and max_connecting_num / 3) and of
// global_max_filter_pipe_num (global_max_pipe_num / 3 when it is at least that) as they are
// read; then the profile of the network type, and pipes_num_low_limit at most 2. Answers the
// network type used.
uint32_t connect_manager_settings_load();
// Every value 0 (module stop).
void connect_manager_settings_clear();
// The values in force.
[[nodiscard]] const ConnectManagerSettings* connect_manager_settings();

// max_pipe_num, max_server_pipe_num and max_peer_pipe_num = n, each stored under its key; then
// the pipes_num_low_limit clamp.
void connect_manager_set_pipe_limits(int32_t n);
// As connect_manager_set_pipe_limits, and the three connecting limits = n (the first stored
// under "connect_manager.max_connecting_pipe_num").
void connect_manager_set_all_pipe_limits(int32_t n);
// max_pipe_num_each_server = n, stored under its key (the profile fixes it at module start; the
// download driver and tests set it afterwards).
void connect_manager_set_pipes_per_server(int32_t n);
// The engine's call: n capped at 20 (and at least 0). With the global strategy on the
// engine-wide pipe maximum becomes n (stored under global_max_pipe_num), the test-speed pipes
// n / 3 when they were at least n, the filter pipes n / 3; otherwise the per-manager limits.
void connect_manager_set_max_pipe_num(int32_t n);

// One getter per value (enable_bt_download and pipe_low_speed_filter are read, never used); a
// switch answers whether it is on (its stored value not 0).
[[nodiscard]] int32_t connect_manager_get_max_pipe_num();
[[nodiscard]] int32_t connect_manager_get_max_server_pipe_num();
[[nodiscard]] int32_t connect_manager_get_max_peer_pipe_num();
[[nodiscard]] int32_t connect_manager_get_max_pipe_num_each_server();
[[nodiscard]] int32_t connect_manager_get_max_connecting_num();
[[nodiscard]] int32_t connect_manager_get_max_connecting_server_pipe_num();
[[nodiscard]] int32_t connect_manager_get_max_connecting_peer_pipe_num();
[[nodiscard]] int32_t connect_manager_get_max_res_retry_times();
[[nodiscard]] int32_t connect_manager_get_retry_res_init_score();
[[nodiscard]] int32_t connect_manager_get_retry_res_score_ratio();
[[nodiscard]] int32_t connect_manager_get_max_orgin_res_retry_times();
[[nodiscard]] int32_t connect_manager_get_status_idle_ticks();
[[nodiscard]] int32_t connect_manager_get_no_data_timeout();
[[nodiscard]] bool connect_manager_get_enable_peer_download();
[[nodiscard]] bool connect_manager_get_enable_server_download();
[[nodiscard]] bool connect_manager_get_enable_http_download();
[[nodiscard]] bool connect_manager_get_enable_ftp_download();
[[nodiscard]] bool connect_manager_get_enable_p2p_download();
[[nodiscard]] bool connect_manager_get_enable_p2p_tcp();
[[nodiscard]] bool connect_manager_get_enable_p2p_same_nat();
[[nodiscard]] bool connect_manager_get_enable_p2p_tcp_broker();
[[nodiscard]] bool connect_manager_get_enable_p2p_udp_broker();
[[nodiscard]] bool connect_manager_get_enable_p2p_udt();
[[nodiscard]] bool connect_manager_get_enable_p2p_punch_hole();
[[nodiscard]] bool connect_manager_get_is_only_using_origin_server();
[[nodiscard]] int32_t connect_manager_get_clear_hash_map_speed_ratio();
[[nodiscard]] int32_t connect_manager_get_clear_hash_map_ticks();
[[nodiscard]] int32_t connect_manager_get_discard_res_max_use_num();
[[nodiscard]] int32_t connect_manager_get_discard_res_use_limit();
[[nodiscard]] int32_t connect_manager_get_filt_max_speed();
[[nodiscard]] int32_t connect_manager_get_filt_speed();
[[nodiscard]] int32_t connect_manager_get_filt_max_speed_time();
[[nodiscard]] int32_t connect_manager_get_pipe_speed_test_time();
[[nodiscard]] int32_t connect_manager_get_pipe_retry_interval();
[[nodiscard]] int32_t connect_manager_get_task_speed_filter_ratio();
[[nodiscard]] int32_t connect_manager_get_pipes_num_low_limit();
[[nodiscard]] int32_t connect_manager_get_need_idle_server_res_num();
[[nodiscard]] int32_t connect_manager_get_need_idle_peer_res_num();
[[nodiscard]] int32_t connect_manager_get_need_retry_peer_res_num();
[[nodiscard]] int32_t connect_manager_get_refuse_more_res_speed_limit();
[[nodiscard]] int32_t connect_manager_get_global_normal_speed_ratio();
[[nodiscard]] int32_t connect_manager_get_global_task_test_time();
[[nodiscard]] int32_t connect_manager_get_global_dispatch_period();
[[nodiscard]] int32_t connect_manager_get_global_max_pipe_num();
[[nodiscard]] int32_t connect_manager_get_global_test_speed_pipe_num();
[[nodiscard]] int32_t connect_manager_get_global_max_filter_pipe_num();
[[nodiscard]] int32_t connect_manager_get_global_pipes_num_low_limit();
[[nodiscard]] int32_t connect_manager_get_global_max_connecting_pipe_num();
[[nodiscard]] bool connect_manager_get_is_use_global_strategy();
[[nodiscard]] int32_t connect_manager_get_choke_res_level_standard();
[[nodiscard]] int32_t connect_manager_get_choke_res_time_span();
[[nodiscard]] int32_t connect_manager_get_choke_res_speed_span();
[[nodiscard]] int32_t connect_manager_get_max_res_num();
[[nodiscard]] int32_t connect_manager_get_min_res_num();
[[nodiscard]] int32_t connect_manager_get_excellent_choke_res_speed();
