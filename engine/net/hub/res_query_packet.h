// The queries the resource query module sends to the hubs, written field by field: the start-up
// announcement (HUB_CMD_ANNOUNCE) and the file query (HUB_CMD_SHUB_QUERY) to the server hub, the
// peer query (HUB_CMD_PEER_QUERY) to the peer hub and the partner CDN, the tracker query
// (HUB_CMD_TRACKER_QUERY) and the BT-hub query (HUB_CMD_BT_QUERY). Each writer
// puts the plain packet (header and fields) into a caller buffer; res_query_assemble turns it
// into the bytes that go on the wire: the POST header, then the enciphered packet.
//
// Strings are a u32 length and the bytes; an address is four bytes in network order; every
// other integer is little-endian. Pure functions over caller buffers, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Commands.
enum : uint16_t {
    HUB_CMD_ANNOUNCE = 1005,
    HUB_CMD_ANNOUNCE_ANSWER = 1006,
    HUB_CMD_SHUB_QUERY = 2001,
    HUB_CMD_SHUB_ANSWER = 2002,
    HUB_CMD_PEER_QUERY = 59,
    HUB_CMD_PEER_ANSWER = 60,
    HUB_CMD_TRACKER_QUERY = 22,
    HUB_CMD_TRACKER_ANSWER = 236,
    HUB_CMD_BT_QUERY = 4001,
    HUB_CMD_BT_ANSWER = 4002,
    HUB_CMD_EMULE_QUERY = 5001,
};

// Fixed for the build, like the identity values of device_info.h; the test hubs know them.
inline constexpr uint32_t HUB_CLIENT_CODE = 0x00010400u;  // announcement: the client build's code
inline constexpr uint32_t HUB_CLIENT_KIND = 105;          // peer and tracker queries

// Lengths of the texts and ids the queries carry.
inline constexpr uint32_t HUB_ID_BYTES = 20;          // content id, gcid, info hash
inline constexpr uint32_t HUB_PEER_ID_BYTES = 16;
inline constexpr uint32_t HUB_ID_TEXT_BYTES = 8;
inline constexpr uint32_t HUB_TEXT_LIMIT = 512;       // URLs, referers and keys are shorter
// The key and page URL of a query by content id without a gcid.
inline constexpr char HUB_PLACEHOLDER_URL[] = "http://127.0.0.1";
// Room enough for the plain packet of any query (texts are below HUB_TEXT_LIMIT).
inline constexpr uint32_t HUB_QUERY_ROOM = 2048;

// Query flags of the file query.
enum : uint8_t {
    SHUB_FLAG_BY_CID = 0x01,
    SHUB_FLAG_MODE_ZERO = 0x02,  // the caller passed 0 for the mode
    SHUB_FLAG_GCID_KEY = 0x04,   // the key is the gcid
};

// What every query says of this client (device_info.h, local_address.h).
struct HubIdentity {
    uint8_t peer_id[HUB_PEER_ID_BYTES];
    uint32_t local_ip;                       // network order
    uint8_t capability;
    char id_text[HUB_ID_TEXT_BYTES + 1];     // 8 characters and a terminator
    uint32_t report_flag;
};
// The identity as the device gives it now.
void res_query_identity(HubIdentity* out);

// A text of a query: pointer and length (the length alone counts; no terminator needed).
struct HubText {
    const char* bytes;
    uint32_t length;
};

// The file query. By URL: flags 0 (bit 1 for mode 0), key and page URL the URL, no content id,
// size 0. By content id: flag 1 (and 4 when the key is the gcid), the content id and the size,
// page URL and referer the placeholder.
struct ShubQuery {
    uint8_t flags;                 // SHUB_FLAG_*
    HubText key;                   // URL, 20 gcid bytes, or the placeholder text
    const uint8_t* cid;            // 20 bytes, or null (then the field is u32 0)
    uint64_t file_size;
    HubText page_url;
    uint32_t wanted;               // sources asked for
    uint8_t bonus;                 // bonus sources asked for
    uint32_t serial;               // the task's count of its server-hub queries
    uint8_t reserved;
    HubText referer;
};

// The peer query (peer hub and partner CDN).
struct PeerQuery {
    const uint8_t* cid;            // 20 bytes (zeros when null)
    uint64_t file_size;
    const uint8_t* gcid;           // 20 bytes (zeros when null)
    uint8_t wanted;
    uint8_t network_class;         // 7 through the WAP gateway, 2 first time, else the caller's
};

// The tracker query.
struct TrackerQuery {
    uint32_t tag;                  // handed back by the tracker's previous answer
    const uint8_t* gcid;           // 20 bytes (zeros when null)
    uint64_t file_size;
    uint16_t tcp_port;             // the peer transport's ports (0 while it has none)
    uint16_t udp_port;
    uint8_t wanted;
    uint8_t caller_bytes[4];
    uint16_t caller_word;
};

// The BT-hub query.
struct BtQuery {
    const uint8_t* info_hash;      // 20 bytes
    uint32_t file_index;
    uint32_t serial;
    uint8_t flag;
};

// Writers of the plain packet into out (room bytes): *length receives its size, header
// included, and the header's body-length field the plain body length. BUFFER_OVERFLOW when the
// room is short; INVALID_ARGUMENT for a text of HUB_TEXT_LIMIT bytes or more (nothing useful is
// written then).
[[nodiscard]] int32_t res_query_write_announce(uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me,
                                               uint32_t* length);
[[nodiscard]] int32_t res_query_write_shub(uint8_t* out, uint32_t room, uint32_t sequence, const ShubQuery* q,
                                           const HubIdentity* me, uint32_t* length);
[[nodiscard]] int32_t res_query_write_peer(uint8_t* out, uint32_t room, uint32_t sequence, const PeerQuery* q,
                                           const HubIdentity* me, uint32_t* length);
[[nodiscard]] int32_t res_query_write_tracker(uint8_t* out, uint32_t room, uint32_t sequence, const TrackerQuery* q,
                                              const HubIdentity* me, uint32_t* length);
[[nodiscard]] int32_t res_query_write_bt(uint8_t* out, uint32_t room, uint32_t sequence, const BtQuery* q,
                                         const HubIdentity* me, uint32_t* length);

// The request a hub channel sends: the POST header for host:port (the WAP-gateway form when
// asked), then the plain packet enciphered. *out is a page-pool block of *out_length bytes that
// the caller frees with pool_free. The allocation error, -1 for a header the host makes
// unsendable or too long, or the cipher's error; nothing is allocated then.
[[nodiscard]] int32_t res_query_assemble(const uint8_t* packet, uint32_t packet_length, const char* host,
                                         uint16_t port, bool via_gateway, uint8_t** out, uint32_t* out_length);
