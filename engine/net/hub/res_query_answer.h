// Readers of the hubs' answers, over a deciphered packet (header included): the server hub's
// answer (HUB_CMD_SHUB_ANSWER) with its server items, the peer answer (HUB_CMD_PEER_ANSWER) of
// the peer hub and the partner CDN with its peer items, the tracker's answer
// (HUB_CMD_TRACKER_ANSWER), the BT hub's answer (HUB_CMD_BT_ANSWER) and the start-up
// announcement's answer (HUB_CMD_ANNOUNCE_ANSWER, read for its form only); and the scan of the
// CDN manager's page for node addresses.
//
// Every read is bounded by the bytes that remain; a field with a wrong length, an answer that
// ends early or bytes where none may follow make a reader answer RES_QUERY_BAD_REPLY. Records
// point into the packet (valid while it is). Items are walked after the fixed fields have been
// read whole, so a reader either fails before anything is delivered or hands items out one by
// one, an item that is malformed ending the walk with its error.
//
// Pure functions, any thread.
#pragma once

#include "engine/net/hub/res_query_packet.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t HUB_SUFFIX_LIMIT = 16;  // a file suffix is shorter

// ---- The server hub's answer (HUB_CMD_SHUB_ANSWER) -------------------------------------------------
struct ShubAnswer {
    uint32_t sequence;
    uint8_t result;                  // 0: the hub does not know the file (every field below 0)
    uint64_t file_size;
    uint32_t has_cid;
    uint8_t cid[HUB_ID_BYTES];
    uint32_t has_gcid;
    uint8_t gcid[HUB_ID_BYTES];
    uint32_t a;                      // handed on unread
    uint32_t b;                      // block size
    const uint8_t* hashes;           // 20 bytes per block, in the packet; null when none
    uint32_t hash_length;
    uint32_t second_word;            // the second of five trailing u32
    uint8_t second_byte;             // the second of five trailing u8
    char suffix[HUB_SUFFIX_LIMIT];   // terminated; empty when none or not letters and digits only
    // The server items, walked with res_query_next_server.
    const uint8_t* servers;
    uint32_t servers_length;
    uint32_t server_count;
};

// One server item.
struct HubServer {
    const char* url;
    uint32_t url_length;
    const char* referer;
    uint32_t referer_length;
    uint8_t source_kind;
    uint32_t usable;                 // 0: URL or referer holds a byte below 0x20 or 0x7F (dropped)
};

struct ServerWalk {
    const uint8_t* cursor;
    int32_t remaining;
    uint32_t left;                   // items still to read
};

[[nodiscard]] int32_t res_query_read_shub_answer(const uint8_t* packet, uint32_t length, ShubAnswer* out);
void res_query_servers_begin(const ShubAnswer* answer, ServerWalk* walk);
// 1 with the next item, 0 at the end, RES_QUERY_BAD_REPLY for a malformed item (the walk stops).
[[nodiscard]] int32_t res_query_next_server(ServerWalk* walk, HubServer* out);

// ---- Peers: the peer answer and the tracker's ---------------------------------------------------------
struct PeerAnswer {
    uint32_t sequence;
    uint8_t result;                  // peer answer: not 0 means no peers (nothing else follows)
    uint32_t has_cid;
    uint8_t cid[HUB_ID_BYTES];
    uint64_t file_size;              // tracker: all ones (not carried)
    uint32_t has_gcid;               // peer answer: always 1 when read; tracker: 0
    uint8_t gcid[HUB_ID_BYTES];
    uint32_t tag;                    // tracker: the value for the next tracker query
    uint32_t tracker;                // 1 for a HUB_CMD_TRACKER_ANSWER (fixed 34-byte items)
    // The peer items, walked with res_query_next_peer.
    const uint8_t* peers;
    uint32_t peers_length;
    uint32_t peer_count;             // items present (an item cut short ends the list early)
};

struct HubPeer {
    uint8_t peer_id[HUB_PEER_ID_BYTES];
    uint32_t ip;                     // network order
    uint16_t tcp_port;
    uint16_t udp_port;               // 0 in the short form
    uint8_t level;                   // 0 in the short form
    uint32_t flags;                  // the short form's one capability byte
    uint8_t capability;              // the low byte of the flags
};

struct PeerWalk {
    const uint8_t* cursor;
    int32_t remaining;
    uint32_t left;
    uint32_t tracker;
};

// The peer answer's and the tracker answer's fixed fields.
[[nodiscard]] int32_t res_query_read_peer_answer(const uint8_t* packet, uint32_t length, PeerAnswer* out);
[[nodiscard]] int32_t res_query_read_tracker_answer(const uint8_t* packet, uint32_t length, PeerAnswer* out);
void res_query_peers_begin(const PeerAnswer* answer, PeerWalk* walk);
// 1 with the next item, 0 at the end, RES_QUERY_BAD_REPLY for a malformed item (the walk stops).
[[nodiscard]] int32_t res_query_next_peer(PeerWalk* walk, HubPeer* out);
// Through the WAP gateway a peer is used only when it can be reached there: flag 0x8000 set and
// bit 0 clear (a short-form item never is).
bool res_query_peer_reachable_via_gateway(const HubPeer* peer);

// ---- The BT hub's answer (HUB_CMD_BT_ANSWER) ---------------------------------------------------------
struct BtAnswer {
    uint32_t sequence;
    uint8_t result;                  // 0: nothing else (every field below 0)
    uint32_t x;                      // 0: nothing else likewise
    uint64_t file_size;
    uint8_t cid[HUB_ID_BYTES];
    uint32_t has_gcid;
    uint8_t gcid[HUB_ID_BYTES];
    uint32_t a, b, c, d;             // d: the count of trailing bytes
    const uint8_t* trailing;         // d bytes (read by the BT task)
};
[[nodiscard]] int32_t res_query_read_bt_answer(const uint8_t* packet, uint32_t length, BtAnswer* out);

// ---- The announcement's answer (HUB_CMD_ANNOUNCE_ANSWER): its form only -----------------------------
[[nodiscard]] int32_t res_query_read_announce_answer(const uint8_t* packet, uint32_t length);

// The command of a packet: the u16 at 18 in the long form, the u8 at 12 in the short; -1 when
// the packet is too short for it.
int32_t res_query_command_of(const uint8_t* packet, uint32_t length, bool long_form);

// ---- The CDN manager's page ----------------------------------------------------------------------------
// 1 once both "<script>" and "</script>" are in the text.
bool res_query_cdn_page_ready(const char* page, size_t length);
// Calls found(user, address, port) for every entry {ip:"<address>",port:<number>} inside the
// script, in order; stops at the first entry that is incomplete, too long (address over 128
// characters, port over 8) or not wholly before "</script>". The address is terminated; the port
// is taken modulo 65536. The number of entries reported.
using CdnNodeFound = void (*)(void* user, const char* address, uint16_t port);
uint32_t res_query_scan_cdn_page(const char* page, size_t length, CdnNodeFound found, void* user);
