// The resource queries: tasks ask the hub servers for more sources of a download, one query
// function per hub. The module builds the query packet, queues it on the hub's channel, sends it
// over a TCP connection of its own as an HTTP POST, reads and deciphers the answer and hands the
// result back through the query's callback and, for every source found, through the two
// handlers of the ResourceSink that the task side installs. A seventh channel asks the CDN
// manager with an HTTP GET and reads node addresses out of a script in its page.
//
// Channels. One per hub kind, for the life of the module; each sends one request at a time, in
// the order queued, each on a connection of its own (the request says "Connection: Close"). A
// request that fails (no connection, a dropped connection, an answer over 1 MB) goes to the end
// of the queue and the channel waits 5000 ms before it goes on; after
// res_query_setting.cmd_retry_times retries (3: four sends in all) its caller gets the given-up
// call. An answer that is malformed, does not echo the request's sequence number, cannot be
// deciphered or is not the answer to the request ends the request with the failure call (no
// retry). So every request with an owner ends in exactly one call of its callback (the CDN
// manager's: one per node found and one at the end), unless the owner cancelled it first.
//
// Life cycle: res_query_init in the engine's start (settings read, channels set up, the start-up
// announcement queued); res_query_uninit in its stop (operations the socket thread holds left to end,
// queues dropped, timers cancelled; no callback follows); res_query_forget_sockets once the engine
// thread has ended, which lets go of what operations still held. Sequence counters and the
// peer hubs' first-query flags live for the whole process.
//
// Engine thread only. Callbacks and sink handlers run inside a channel's completion; they may
// queue further queries (sent after the current one) and cancel, but must not free an owner
// record the module still holds until they have cancelled its queries.
#pragma once

#include "engine/net/hub/req_channel.h"
#include "engine/net/hub/res_query_answer.h"
#include "engine/net/hub/res_query_status.h"

#include <cstddef>
#include <cstdint>

// Hub kinds.
enum : int32_t {
    HUB_KIND_SERVER = 0,
    HUB_KIND_PEER = 1,
    HUB_KIND_PARTNER_CDN = 2,
    HUB_KIND_TRACKER = 3,
    HUB_KIND_BT = 4,
    HUB_KIND_EMULE = 5,
    HUB_KIND_CDN_MANAGER = 9,
};

// Source kinds of the peers the hubs hand out.
enum : uint8_t {
    HUB_SOURCE_TRACKER = 0,
    HUB_SOURCE_PEER_HUB = 1,
    HUB_SOURCE_PARTNER_CDN = 3,
};

// Channel states: those of the request channel under each hub's channel.
enum : uint32_t {
    HUB_CHANNEL_IDLE = REQ_CHANNEL_IDLE,              // nothing in progress (requests may wait for a start)
    HUB_CHANNEL_CONNECTING = REQ_CHANNEL_CONNECTING,
    HUB_CHANNEL_SENDING = REQ_CHANNEL_SENDING,
    HUB_CHANNEL_RECEIVING = REQ_CHANNEL_RECEIVING,
    HUB_CHANNEL_RETRY_WAIT = REQ_CHANNEL_RETRY_WAIT,  // a request failed; the retry timer runs
    HUB_CHANNEL_STOPPED = REQ_CHANNEL_STOPPED,        // the module stopped
};

inline constexpr uint32_t RES_QUERY_RETRY_DELAY_MS = REQ_CHANNEL_RETRY_DELAY_MS;
inline constexpr uint32_t RES_QUERY_BUFFER_SIZE = 1024;   // first receive buffer; the CDN page's whole room
inline constexpr uint32_t RES_QUERY_PEER_INTERVAL = 600;  // handed to the peer callbacks
inline constexpr uint32_t RES_QUERY_HOST_SIZE = 64;

// ---- Callbacks, by hub kind -------------------------------------------------------------------------
// Server hub (HUB_CMD_SHUB_QUERY). status 0 with the answer (its result 0: the hub does not know
// the file), or RES_QUERY_FAILED and null for a bad answer or a query given up.
using ShubCallback = void (*)(void* owner, int32_t status, const ShubAnswer* answer);
// Peer hub and partner CDN (HUB_CMD_PEER_QUERY): status 0 or RES_QUERY_FAILED, the answer's result
// byte, the interval.
using PeerCallback = void (*)(void* owner, int32_t status, uint8_t result, uint32_t interval);
// Tracker (HUB_CMD_TRACKER_QUERY): as the peer callback, then the tag for the next tracker query.
using TrackerCallback = void (*)(void* owner, int32_t status, uint8_t result, uint32_t interval,
                                 uint32_t tag);
// BT hub (HUB_CMD_BT_QUERY): status 0 with the answer, RES_QUERY_REPLY_ERROR for a bad answer,
// RES_QUERY_GIVEN_UP; the answer is null unless the status is 0.
using BtHubCallback = void (*)(void* owner, int32_t status, const BtAnswer* answer);
// eMule hub (HUB_CMD_EMULE_QUERY): 0 with the deciphered answer, or RES_QUERY_FAILED with null
// when given up or unusable.
using EmuleHubCallback = void (*)(int32_t status, const uint8_t* answer, uint32_t length,
                                  void* owner);
// CDN manager: per node (0, owner, 0, 0, address, port), then the end (0, owner, 0, 1, null, 0);
// given up: (RES_QUERY_GIVEN_UP, owner, 255, 1, null, 0).
using CdnManagerCallback = void (*)(int32_t status, void* owner, uint8_t code, uint32_t end,
                                    const char* address, uint16_t port);

// The two handlers through which sources reach the task side.
struct ResourceSink {
    // One call per server the server hub names: (owner, URL, its length, referer, its length,
    // 0 (not the origin), source kind). Texts are not terminated.
    int32_t (*server)(void* owner, const char* url, uint32_t url_length, const char* referer,
                      uint32_t referer_length, uint32_t origin, uint32_t source_kind);
    // One call per peer: (owner, peer id (16 bytes), the answer's gcid or null, the file size
    // (all ones when unknown), capability byte, IPv4 address (network order), TCP port, UDP port,
    // level, source kind HUB_SOURCE_*).
    int32_t (*peer)(void* owner, const uint8_t* peer_id, const uint8_t* gcid, uint64_t file_size, uint8_t capability,
                    uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint8_t source_kind);
};

// ---- Module --------------------------------------------------------------------------------------------
// Reads the "res_query_setting." keys (per hub a host, default 127.0.0.1, and a port; and
// cmd_retry_times), sets up the channels and queues the start-up announcement; its queueing
// status.
[[nodiscard]] int32_t res_query_init();
[[nodiscard]] int32_t res_query_uninit();
// After the engine thread has ended: forgets the sockets and frees what their operations held.
void res_query_forget_sockets();
// Installs the sink (null: no handlers, sources are not handed on).
void res_query_set_callbacks(const ResourceSink* sink);

// ---- Queries -------------------------------------------------------------------------------------------
// Each queues one request and returns; the answer comes through the callback. Besides the codes
// named, the packet writer's (allocation, BUFFER_OVERFLOW) error; nothing is queued then.
//
// By URL: -1 when the URL or the referer is 512 bytes or longer. mode 0 sets flag bit 1.
[[nodiscard]] int32_t res_query_shub_by_url(void* owner, ShubCallback callback, const char* url, const char* referer,
                                            uint32_t mode, uint32_t wanted, uint8_t bonus, uint32_t serial);
// By content id: the key is the 20-byte gcid when gcid_known, else a text (-1 when 512 bytes or
// longer).
[[nodiscard]] int32_t res_query_shub_by_cid(void* owner, ShubCallback callback, const uint8_t* cid, uint64_t file_size,
                                            uint32_t gcid_known, const void* key, uint32_t mode, uint32_t wanted,
                                            uint8_t bonus, uint32_t serial, uint8_t reserved);
[[nodiscard]] int32_t res_query_phub(void* owner, PeerCallback callback, const uint8_t* cid, const uint8_t* gcid,
                                     uint64_t file_size, uint8_t wanted, uint8_t network_class);
[[nodiscard]] int32_t res_query_partner_cdn(void* owner, PeerCallback callback, const uint8_t* cid,
                                            const uint8_t* gcid, uint64_t file_size);
[[nodiscard]] int32_t res_query_tracker(void* owner, TrackerCallback callback, uint32_t tag, const uint8_t* gcid,
                                        uint64_t file_size, uint8_t wanted, const uint8_t* caller_bytes,
                                        uint16_t caller_word);
// RES_QUERY_INVALID_ARGUMENT without callback or info hash.
[[nodiscard]] int32_t res_query_bt_hub(void* owner, BtHubCallback callback, const uint8_t* info_hash,
                                       uint32_t file_index, uint8_t flag, uint32_t serial);
// A ready eMule-hub request (POST header and enciphered packet in a page-pool block): on success
// the channel owns the bytes and *bytes is cleared; on failure they are freed. -1 for another kind.
[[nodiscard]] int32_t res_query_emule_hub_send(int32_t kind, uint32_t sequence, uint8_t** bytes, uint32_t length,
                                               EmuleHubCallback callback, void* owner);
// RES_QUERY_INVALID_ARGUMENT without callback or gcid.
[[nodiscard]] int32_t res_query_cdn_manager(const uint8_t* gcid, CdnManagerCallback callback, void* owner);
// Detaches the owner from its requests on the hub: the one in progress is ignored when it
// answers (and dropped without retry when it fails), queued ones are dropped; a retry timer left
// with nothing to do is cancelled. 0 when something matched, -1 when nothing did; 0 for a kind
// that has no channel.
int32_t res_query_cancel(void* owner, int32_t kind);

// The POST header of a query to the hub kind (a HUB_KIND_*) carrying content_length bytes, into
// out (*size bytes; the length written comes back). -1 for another kind or a header that does
// not fit.
[[nodiscard]] int32_t res_query_build_post_header(char* out, uint32_t* size, uint32_t content_length, int32_t kind);

// ---- For tests ------------------------------------------------------------------------------------------
// The channel's state (HUB_CHANNEL_*), its queued requests (the one in progress not counted) and
// whether a retry timer runs; 0 for a kind without a channel.
uint32_t res_query_channel_state(int32_t kind);
uint32_t res_query_queued(int32_t kind);
bool res_query_retry_pending(int32_t kind);
// Connections the channel has opened for requests since the module started.
uint32_t res_query_sends(int32_t kind);
