// The peer protocol's commands: the 9-byte header every command starts with, the writers of
// what this engine sends and the readers of what peers send, by the version in the command's
// header. The P2P pipe (p2p_pipe.h) decides what to send and what a command means.
//
// Wire form: little-endian; the header is u32 version (62 in every command sent), u32 length
// (the bytes after the length field: command byte and body), u8 command. length + 8 never
// exceeds 65536; a header below version 51 is refused.
//
// Writers fill a caller's buffer and report the bytes written, BUFFER_OVERFLOW when the room is
// short (nothing useful is written then). Readers take a whole command, header included; every
// read is bounded by the bytes given, and a command too short for its fields, or an id, address
// or range-entry length out of bounds, is P2P_BAD_COMMAND. Pure functions, any thread.
#pragma once

#include "engine/net/peer/p2p_status.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PEER_VERSION = 62;          // written in every command
inline constexpr uint32_t PEER_MIN_VERSION = 51;      // a header below it is a violation
inline constexpr uint32_t PEER_HEADER_SIZE = 9;
inline constexpr uint32_t PEER_COMMAND_LIMIT = 65536; // length + 8 at most
inline constexpr uint32_t PEER_DATA_LIMIT = 65536;    // data bytes of one request response
inline constexpr uint32_t PEER_TRAILER_SIZE = 25;     // after each data block of a peer of 58+
inline constexpr uint32_t PEER_ID_BYTES = 16;
inline constexpr uint32_t PEER_CONTENT_ID_BYTES = 20;
inline constexpr uint32_t PEER_ADDRESS_LIMIT = 24;    // an address text is shorter
inline constexpr uint32_t PEER_EXTENSION_LIMIT = 255; // extension bytes read at most
inline constexpr uint32_t PEER_REQUEST_WINDOW = 8192; // the constant of every request

// Sizes of the fixed commands as sent.
inline constexpr uint32_t PEER_RANGE_QUERY_SIZE = 18;
inline constexpr uint32_t PEER_EMPTY_RANGE_LIST_SIZE = 14;
inline constexpr uint32_t PEER_REQUEST_SIZE = 56;
inline constexpr uint32_t PEER_BARE_SIZE = 9;

// Versions from which fields are present.
inline constexpr uint32_t PEER_V_DATA_OFFSET = 54;   // request responses carry offset and length
inline constexpr uint32_t PEER_V_UNCHOKE = 58;       // unchoke sent; data trailer present

// Commands.
enum : uint8_t {
    PEER_CMD_HANDSHAKE = 100,
    PEER_CMD_HANDSHAKE_REPLY = 101,
    PEER_CMD_RANGE_QUERY = 102,
    PEER_CMD_RANGE_LIST = 103,
    PEER_CMD_104 = 104,              // ignored; never sent
    PEER_CMD_KEEP_ALIVE = 105,
    PEER_CMD_REQUEST = 106,
    PEER_CMD_REQUEST_RESPONSE = 107,
    PEER_CMD_CANCEL = 108,
    PEER_CMD_CANCEL_RESPONSE = 109,
    PEER_CMD_REJECT = 112,           // the peer turns the pipe away
    PEER_CMD_CHOKE = 113,
    PEER_CMD_UNCHOKE = 114,
    PEER_CMD_PROBE = 115,            // answered with PEER_CMD_PROBE_ANSWER
    PEER_CMD_PROBE_ANSWER = 116,
};

// Results of a handshake reply.
enum : uint8_t {
    PEER_REPLY_ACCEPTED = 0,
    PEER_REPLY_ALREADY = 105,        // this pipe has had its handshake
    PEER_REPLY_BUSY = 106,
};

struct PeerHeader {
    uint32_t version;
    uint32_t length;   // bytes after the length field
    uint8_t command;
};

// ---- Header --------------------------------------------------------------------------------------
// The header of bytes (at least PEER_HEADER_SIZE): P2P_VIOLATION when there are fewer, the
// version is below 51, the length is 0 or length + 8 exceeds 65536; the fields are filled anyway.
[[nodiscard]] int32_t peer_cmd_read_header(const uint8_t* bytes, uint32_t length, PeerHeader* out);
// Bytes of the whole command the header announces (length + 8).
inline uint32_t peer_cmd_total(const PeerHeader& h)
{
    return h.length + 8;
}

// ---- Handshake (PEER_CMD_HANDSHAKE) -----------------------------------------------------------------
struct PeerHandshakeFields {
    uint32_t handshake_id;
    const uint8_t* content_id;   // 20 bytes
    uint64_t file_size;
    const uint8_t* peer_id;      // 16 bytes
    const char* address;         // dotted IPv4 text, no terminator sent
    uint32_t address_length;     // below PEER_ADDRESS_LIMIT
    uint32_t tcp_port;           // the listener's port
    uint32_t handshake_value;
    uint8_t public_flag;         // 1 when the address is not a private one
};

struct PeerHandshake {
    uint32_t version;            // of the command's header
    uint32_t handshake_id;
    uint8_t content_id[PEER_CONTENT_ID_BYTES];
    uint64_t file_size;
    uint8_t peer_id[PEER_ID_BYTES];
    char address[PEER_ADDRESS_LIMIT];  // terminated
    uint32_t tcp_port;
    uint32_t handshake_value;
    uint8_t public_flag;         // 0 below version 52
    uint32_t extension_length;   // as announced (61 and up), else 0
};

// 125 + address length bytes (no extension).
[[nodiscard]] int32_t peer_cmd_write_handshake(uint8_t* out, uint32_t room, const PeerHandshakeFields* f,
                                               uint32_t* written);
// Read by the header's version; the fields that version has.
[[nodiscard]] int32_t peer_cmd_read_handshake(const uint8_t* command, uint32_t length, PeerHandshake* out);

// ---- Handshake reply (PEER_CMD_HANDSHAKE_REPLY) -----------------------------------------------------
struct PeerReply {
    uint32_t version;
    uint8_t result;              // PEER_REPLY_*
    uint8_t peer_id[PEER_ID_BYTES];
    uint32_t handshake_value;
    uint8_t public_flag;         // 0 below version 52
};

// 80 bytes (no extension).
[[nodiscard]] int32_t peer_cmd_write_reply(uint8_t* out, uint32_t room, uint8_t result, const uint8_t* peer_id,
                                           uint32_t handshake_value, uint8_t public_flag, uint32_t* written);
// 0 for an accepted reply; P2P_PEER_BUSY for PEER_REPLY_BUSY, P2P_HANDSHAKE_REFUSED for any other
// result but PEER_REPLY_ACCEPTED (the fields after the result are not read then); P2P_BAD_COMMAND.
[[nodiscard]] int32_t peer_cmd_read_reply(const uint8_t* command, uint32_t length, PeerReply* out);

// ---- Range query (PEER_CMD_RANGE_QUERY) and range list (PEER_CMD_RANGE_LIST) ------------------------
[[nodiscard]] int32_t peer_cmd_write_range_query(uint8_t* out, uint32_t room, uint32_t* written);
// The list this engine answers with: no entries.
[[nodiscard]] int32_t peer_cmd_write_empty_range_list(uint8_t* out, uint32_t room, uint32_t* written);

// Walk over the entries of a range list. An entry is one byte b, then (b AND 15) bytes of the
// start offset and (b >> 4) bytes of the length, least significant first.
struct PeerRangeWalk {
    const uint8_t* cursor;
    int32_t remaining;
    uint32_t left;               // entries still to read
};
// The list's fixed fields; the walk over its entries.
[[nodiscard]] int32_t peer_cmd_read_range_list(const uint8_t* command, uint32_t length, PeerRangeWalk* walk);
// 1 with the next entry's byte span, 0 at the end, P2P_BAD_COMMAND for an entry cut short or one
// whose byte counts exceed 8 (the walk stops).
[[nodiscard]] int32_t peer_cmd_next_range(PeerRangeWalk* walk, uint64_t* start, uint64_t* length);

// ---- Request (PEER_CMD_REQUEST) ---------------------------------------------------------------------
// One range unit: its first byte and its byte length.
[[nodiscard]] int32_t peer_cmd_write_request(uint8_t* out, uint32_t room, uint64_t offset, uint64_t length,
                                             uint32_t* written);

// ---- Request response (PEER_CMD_REQUEST_RESPONSE) ---------------------------------------------------
// The bytes of a request response that come before its data: the header and the result byte,
// then, from version 54, the u64 start offset and the u32 data length.
inline uint32_t peer_cmd_data_header_size(uint32_t version)
{
    return version >= PEER_V_DATA_OFFSET ? 22 : 10;
}

struct PeerData {
    uint8_t result;
    uint64_t start;              // the data's first byte (from version 54; else 0)
    uint32_t length;             // data bytes that follow
};
// Reads the first peer_cmd_data_header_size(version) bytes of a request response (held must be
// at least that, or P2P_BAD_COMMAND). P2P_REQUEST_REFUSED for a non-zero result (only the result
// is read then); P2P_VIOLATION for a data length outside 1..65536 or past the command's own
// length (below version 54 the data length is the header's length - 2).
[[nodiscard]] int32_t peer_cmd_read_data_header(const uint8_t* command, uint32_t held, PeerData* out);

// ---- Commands without a body (keep-alive, cancel, cancel response, probe answer) --------------------
// INVALID_ARGUMENT for any other command.
[[nodiscard]] int32_t peer_cmd_write_bare(uint8_t* out, uint32_t room, uint8_t command, uint32_t* written);
