// ConnectManager: for one download, which sources are used and how many connections run to each.
//
// It holds the download's Resource records in lists by condition (idle, in use, slow, retry,
// failed; servers and peers apart), opens data pipes on them, moves pipes from connecting to
// working, closes failed and slow pipes, schedules retries, keeps speeds and statistics and tells
// the resource queries whether more sources are wanted. Each dispatch pass of the download's
// dispatcher runs one cycle (connect_manager_dispatch). CDN sources are kept apart from all the
// lists and counts. A BT torrent's manager has one sub-manager per selected sub-file.
//
// Sources are known by a key (servers: the string hash of the URL with its scheme lower-cased);
// a key that is live or was discarded is refused until the discarded keys are forgotten.
//
// The policies of a cycle (scores, the slow-pipe filter, the key-map clearing rule and the CDN
// sources) live in connect_manager_policy.cpp. Engine thread only; nothing is locked.
#pragma once

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "engine/net/connect_manager_status.h"
#include "engine/net/data_pipe.h"
#include "engine/net/pipe_interface.h"
#include "engine/net/resource.h"

#include <cstddef>
#include <cstdint>

// The owner's answer for a failed resource: true when it is to be destroyed (the owner forgets
// what it holds of it first).
using ConnectManagerResourceCheck = bool (*)(void* owner, Resource* resource);

// Source kinds of hub and CDN sources.
enum : uint32_t {
    CONNECT_SOURCE_CDN_NODE = 2,     // a CDN-manager node
    CONNECT_SOURCE_PARTNER_CDN = 3,  // the partner CDN
    CONNECT_SOURCE_CDN_SERVER = 'j', // a hub's server item that goes to the CDN sources
};

// 22 counters for the statistics reports, in this order.
struct ConnectManagerStats {
    uint32_t servers_added;
    uint32_t servers_connected;         // reached a working pipe
    uint32_t cdn_node_peers_added;      // source kind 2
    uint32_t cdn_node_peers_connected;
    uint32_t partner_peers_added;       // source kind 3
    uint32_t partner_peers_connected;
    uint32_t most_cdn_resources;        // largest number of CDN resources held at once
    uint32_t cdn_pipe_failures;
    // Peers added and connected, in pairs: (local address private, capability bit 0 clear),
    // (private, bit 0 set), (private, bits 0 and 2 set), (public, bit 0 clear), (public, bit 0
    // set).
    uint32_t peers_by_address[10];
    uint32_t hub_peers_added;           // source kind 1
    uint32_t hub_peers_connected;
    uint32_t other_peers_added;         // source kind 0
    uint32_t other_peers_connected;
};
static_assert(sizeof(ConnectManagerStats) == 22 * 4, "the statistics are 22 u32 counters");

// The slow-pipe filter's record of one cycle.
struct SlowFilterRecord {
    uint32_t total;      // server + peer speed
    uint32_t threshold;  // total x task_speed_filter_ratio / 100
    uint32_t time;       // tick count of the test
};

struct ConnectManager {
    void* owner;                          // the record whose data the pipes deliver
    List idle_servers, idle_peers;        // sources never opened (peers by descending level)
    List in_use_servers, in_use_peers;    // sources with at least one pipe opened
    List slow_servers, slow_peers;        // sources whose last pipe the slow-pipe filter closed
    List retry_servers, retry_peers;      // all pipes failed, below the limit; ascending score
    List failed_servers, failed_peers;    // failed too often, discarded, or could not be opened
    List connecting_server_pipes, connecting_peer_pipes;  // pipes in PIPE_STATE_CONNECTING
    List working_server_pipes, working_peer_pipes;        // pipes past it
    SlowFilterRecord filter;
    uint32_t resource_count;              // resources added and not destroyed (not CDN)
    uint32_t pipe_count;                  // pipes open (not CDN)
    uint32_t origin_only;
    uint32_t idle;                        // set after more than status_idle_ticks idle cycles
    Resource* origin;                     // the task's origin resource, or null
    uint32_t idle_cycles;
    uint32_t cycle_counter;               // its parity orders the passes
    Map server_keys, peer_keys;           // key -> live resource
    Map discarded_server_keys, discarded_peer_keys;  // keys of destroyed sources
    uint32_t global_level;                // 0 while the global strategy does not control it
    uint32_t need_server, need_peer;
    uint32_t refuse;                      // server + peer speed above refuse_more_res_speed_limit
    uint32_t server_speed, peer_speed;    // bytes/s of the working pipes
    uint32_t reserved;                    // always 0
    uint32_t best_server_speed, best_peer_speed;
    uint32_t server_clear_ticks, peer_clear_ticks;
    uint32_t idle_quota, retry_quota;     // grants of the global strategy
    uint32_t creation_time;               // tick count
    uint32_t buffer_bound;                // pipes work and every one waits for a data buffer
    Map sub_managers;                     // file index -> ConnectManager
    PipeBinding binding;                  // given to every pipe
    ConnectManagerResourceCheck resource_check;
    List cdn_resources, cdn_pipes;        // kept apart from everything above
    uint32_t best_cdn_speed;
    uint32_t last_failure_error;          // the error of the last pipe failure counted
    uint32_t failures_counted;            // pipe failures counted so far (wraps)
    uint32_t maintenance_passes;          // maintenance passes so far (wraps)
    uint32_t given_up_error;              // the last error of the source given up last
    ConnectManagerStats stats;
};

// ---- Module --------------------------------------------------------------------------------------
// Builds the owner tables of the pipe interface and reads the settings.
[[nodiscard]] int32_t connect_manager_module_init();
// Clears the tables and the settings.
int32_t connect_manager_module_uninit();
// Resources held by every manager of the engine (CDN resources excluded).
uint32_t connect_manager_resource_total();

// ---- Life cycle ------------------------------------------------------------------------------------
// Everything empty, counts 0, need flags 1, origin-only from the setting, creation time now;
// bound as a P2SP owner (owner kind 0, file index -1, the P2SP table).
[[nodiscard]] int32_t connect_manager_init_p2sp(ConnectManager* cm, void* owner,
                                                ConnectManagerResourceCheck check);
// A BT torrent's manager: owner kind 2, the converter (the torrent's sub-file table), the BT
// torrent table.
[[nodiscard]] int32_t connect_manager_init_bt(ConnectManager* cm, void* owner,
                                              ConnectManagerResourceCheck check,
                                              const void* converter);
// The download task (a DownloadTask) the manager's pipes report to (data_pipe_owner_task); its
// sub-managers, now and later, too.
void connect_manager_set_task(ConnectManager* cm, void* task);
// A sub-manager for the sub-file: the parent's owner and check, owner kind 1, the file index, the
// parent's converter and the BT sub-file table. The map's error (the sub-manager freed) or 0.
[[nodiscard]] int32_t connect_manager_add_bt_subfile(ConnectManager* parent, int32_t file_index);
// CONNECT_MANAGER_NO_MANAGER when there is none; else released and freed.
[[nodiscard]] int32_t connect_manager_remove_subfile(ConnectManager* cm, int32_t file_index);
// An eMule task's manager (owner kind 3, the eMule table) and its sub-manager for file index 0
// (owner kind 4, the same table).
[[nodiscard]] int32_t connect_manager_init_emule(ConnectManager* cm, void* owner,
                                                 ConnectManagerResourceCheck check,
                                                 const PipeInterface* table);
int32_t connect_manager_uninit_emule(ConnectManager* cm);
// Every sub-manager released and freed; every pipe closed and every resource destroyed (CDN ones
// too); the key maps cleared.
int32_t connect_manager_uninit(ConnectManager* cm);

// ---- Sources -------------------------------------------------------------------------------------
// Each takes the manager and a file index: -1 the manager itself, another its sub-manager.
//
// The origin: CONNECT_MANAGER_NO_MANAGER without such a manager; CONNECT_MANAGER_SERVER_KNOWN for a
// known key; 0 and no resource when server download or the scheme's switch is off;
// DT_ERR_INVALID_URL for a scheme other than http, https and ftp; the resource's own error for a
// URL it refuses. *out (may be null) receives the resource.
[[nodiscard]] int32_t connect_manager_add_origin_resource(ConnectManager* cm, int32_t file_index,
                                                          const char* url, size_t url_length,
                                                          const char* referer,
                                                          size_t referer_length, Resource** out);
// A mirror the user gave (no switch or limit tests): 0 also when the manager is missing or the
// resource cannot be made; CONNECT_MANAGER_SERVER_KNOWN for a known key; the cookie line goes to
// the HTTP resource.
[[nodiscard]] int32_t connect_manager_add_server_resource(ConnectManager* cm, int32_t file_index,
                                                          const char* url, size_t url_length,
                                                          const char* referer,
                                                          size_t referer_length, const char* cookie,
                                                          size_t cookie_length);
// A server found by a hub or a redirect. Source kind 'j' goes to the CDN sources.
// CONNECT_MANAGER_SERVER_KNOWN for a known key; 0 without a resource when the engine-wide limit is
// reached and this manager holds more than min_res_num, when server download, the scheme's switch
// or origin-only mode say no.
[[nodiscard]] int32_t
connect_manager_add_hub_server_resource(ConnectManager* cm, int32_t file_index, const char* url,
                                        size_t url_length, const char* referer,
                                        size_t referer_length, uint32_t source_kind);
// A CDN server: CONNECT_MANAGER_NO_MANAGER without such a manager; CONNECT_MANAGER_SERVER_KNOWN for
// a known key; 0 without a resource at the CDN limit (connect_manager.cdn_res_num) or for another
// scheme. Its pipe opens at once unless the network type is unknown.
[[nodiscard]] int32_t connect_manager_add_cdn_server_resource(ConnectManager* cm,
                                                              int32_t file_index, const char* url,
                                                              size_t url_length,
                                                              const char* referer,
                                                              size_t referer_length);

// A peer found by a hub or a tracker (peer id 16 bytes, content id 20 bytes, address in network
// order, ports in host order). Source kind 3 goes to the CDN sources. CONNECT_MANAGER_NO_MANAGER
// without such a manager; CONNECT_MANAGER_PEER_KNOWN for a known key (the hash of peer id, address
// and TCP port); 0 without a resource when peer or P2P download is off, in origin-only mode, when
// the connect method the capability implies is off (or impossible), or at the engine-wide limit as
// for servers. Idle peers are kept by descending level, equal levels in arrival order.
[[nodiscard]] int32_t connect_manager_add_peer_resource(ConnectManager* cm, int32_t file_index, const uint8_t* peer_id,
                                          const uint8_t* content_id, uint64_t file_size, uint32_t address,
                                          uint16_t tcp_port, uint16_t udp_port, uint8_t capability, uint8_t level,
                                          uint32_t source_kind);
// A CDN peer: 0 without effect when there is no such manager, peer or P2P download is off, in
// origin-only mode or at the CDN limit; CONNECT_MANAGER_PEER_KNOWN when a CDN peer with the address
// and TCP port is held; the allocation's error when the resource cannot be made or listed. A
// CDN-manager node (CONNECT_SOURCE_CDN_NODE) gets the peer id of 16 zeros and the capability of a
// plain-TCP peer; a partner-CDN peer (CONNECT_SOURCE_PARTNER_CDN) gets its pipe at once.
[[nodiscard]] int32_t connect_manager_add_cdn_peer_resource(ConnectManager* cm, int32_t file_index, const uint8_t* peer_id,
                                              const uint8_t* content_id, uint64_t file_size, uint32_t address,
                                              uint16_t tcp_port, uint16_t udp_port, uint8_t capability,
                                              uint8_t level, uint32_t source_kind);
// Adopts the pipe of a peer that connected to this device (resource and pipe made by the pipe
// module): CONNECT_MANAGER_NO_MANAGER without such a manager; CONNECT_MANAGER_PIPE_REFUSED when
// peer or P2P download is off, in origin-only mode or at the engine-wide limit;
// CONNECT_MANAGER_PEER_PIPE_EXISTS when a pipe to that peer is already connected. A resource the
// manager keeps for the same peer hands its details and failure limit to the new one and is
// destroyed. On success the manager owns both.
[[nodiscard]] int32_t connect_manager_add_passive_pipe(ConnectManager* cm, int32_t file_index, Resource* resource, DataPipe* pipe);

// ---- Queries -------------------------------------------------------------------------------------
// The manager of the file index (-1: cm itself), or null.
ConnectManager* connect_manager_of(ConnectManager* cm, int32_t file_index);
// Pipe counts summed over the manager and its sub-managers. Server pipes count by their state
// (working: past connecting), peer pipes by the list a pass filed them in.
uint32_t connect_manager_count_working_server_pipes(ConnectManager* cm);
uint32_t connect_manager_count_connecting_server_pipes(ConnectManager* cm);
uint32_t connect_manager_count_working_peer_pipes(ConnectManager* cm);
uint32_t connect_manager_count_connecting_peer_pipes(ConnectManager* cm);
// Speed sums over the manager and its sub-managers.
uint32_t connect_manager_server_speed(ConnectManager* cm);
uint32_t connect_manager_peer_speed(ConnectManager* cm);
// True while the manager wants more server (peer) sources: not refusing, the need flag set, not
// origin-only. False without such a manager.
bool connect_manager_need_server_res(ConnectManager* cm, int32_t file_index);
bool connect_manager_need_peer_res(ConnectManager* cm, int32_t file_index);
// 1 while the manager holds fewer CDN resources than connect_manager.cdn_res_num;
// CONNECT_MANAGER_NO_MANAGER without it.
[[nodiscard]] int32_t connect_manager_need_cdn_res(ConnectManager* cm, int32_t file_index);
// True while the engine-wide resource count is below max_res_num.
bool connect_manager_can_add_resource();
// The idle flag (true without such a manager); clearing it also resets the idle cycles (nothing
// to clear without such a manager).
[[nodiscard]] bool connect_manager_is_idle(ConnectManager* cm, int32_t file_index);
void connect_manager_clear_idle(ConnectManager* cm, int32_t file_index);
// True when every source the manager knows has been given up (at least one, all in the failed
// lists, no CDN source) and no pipe is open or connecting (false without such a manager):
// nothing is left to try until sources come.
[[nodiscard]] bool connect_manager_all_given_up(ConnectManager* cm, int32_t file_index);
ConnectManagerStats* connect_manager_get_stats(ConnectManager* cm, int32_t file_index);
// A file name from the in-use servers, then the origin: true at the first valid one.
[[nodiscard]] bool connect_manager_guess_file_name(ConnectManager* cm, char* buffer, size_t size);
// Refreshes the working pipes' speeds and the sums (recursively, CDN pipes added); total bytes/s.
uint32_t connect_manager_update_speed(ConnectManager* cm);
// Bytes the manager's (and its sub-managers') server, CDN and peer pipes hold received in their
// buffers and have not handed to the owner yet (data_pipe_buffered).
uint64_t connect_manager_buffered_bytes(ConnectManager* cm);
// Of them, the bytes that had not arrived before, the no-data rule's measure: a buffer that begins
// at a unit of received (owner terms) holds bytes sent again (a server without ranges read again
// from the start), and of buffers that begin at the same unit only the fullest counts (the others
// hold the same bytes).
uint64_t connect_manager_new_buffered_bytes(ConnectManager* cm, const RangeList* received);
uint32_t connect_manager_get_spare_count(ConnectManager* cm);
List* connect_manager_get_cdn_pipes(ConnectManager* cm);
uint32_t connect_manager_count_cdn_pipes(ConnectManager* cm);

// ---- Control -------------------------------------------------------------------------------------
// Origin-only from now on, with that resource alone: its other server pipes and every peer pipe
// closed, every other source filed as failed. INVALID_ARGUMENT without a manager; OUT_OF_MEMORY
// when a source cannot be filed (origin-only is on, the sources not yet filed stay where they
// are).
[[nodiscard]] int32_t connect_manager_keep_only_resource(ConnectManager* cm, Resource* resource);
// Setting always succeeds; clearing only when connect_manager.is_only_using_origin_server is 0.
[[nodiscard]] int32_t connect_manager_set_only_origin(ConnectManager* cm, uint32_t on);
[[nodiscard]] bool connect_manager_is_only_origin(const ConnectManager* cm);

// One dispatch cycle of the manager and its sub-managers; INVALID_ARGUMENT without a manager, or
// the first list failure (OUT_OF_MEMORY: the cycle stops there; the next one goes on).
[[nodiscard]] int32_t connect_manager_dispatch(ConnectManager* cm);
// The cycle of one file's manager (0 when there is none).
[[nodiscard]] int32_t connect_manager_dispatch_file(ConnectManager* cm, int32_t file_index);

// ---- Global strategy (connect_manager_global.cpp) ---------------------------------------------------
// The engine-wide record of every manager: module start and stop.
[[nodiscard]] int32_t connect_manager_global_create();
void connect_manager_global_destroy();
// Every manager joins at its creation and leaves at its release; both recompute the shares: the
// per-manager pipe and connecting limits of the uncontrolled managers become
// max(1, global_max_pipe_num / managers).
void connect_manager_register(ConnectManager* cm);
void connect_manager_unregister(ConnectManager* cm);
// Recomputes the shares (after the engine-wide maximum changed).
void connect_manager_global_shares();
// The task manager's 1000 ms pass: with the strategy on and not paused, every
// global_dispatch_period ticks one global cycle: managers older than global_task_test_time come
// under control; their slowest pipes across tasks are closed (never the fastest of the engine)
// where idle or slow-listed sources wait, and the engine-wide quota is granted to idle sources,
// slow-listed sources and retries.
void connect_manager_global_tick();
// One-shot requests on a mobile link (network type below 0x40000; nothing otherwise): pause
// closes every pipe of every manager and stops the dispatch cycles; resume lets them run again,
// with the in-use sources left without a pipe back in the idle lists, and runs one cycle of each.
void connect_manager_pause_all();
void connect_manager_resume_all();
bool connect_manager_paused();
[[nodiscard]] int32_t connect_manager_global_enabled();
// Figures for tests: pipes of controlled managers, global cycles run.
uint32_t connect_manager_global_controlled_pipes();
uint32_t connect_manager_global_cycles();
