// Hub packets: the binary packets that the engine exchanges with the hub servers and the
// statistics hubs, each carried as the body of one HTTP POST and answered in the body of the
// response.
//
// Every packet starts with a long header (version 54: server hub, BT hub, eMule hub, reports) or
// a short one (version 65: peer hub, partner CDN, tracker). Both begin with the same twelve
// bytes (version, sequence, body length); the command's fields follow the header. Integers are
// little-endian; a string is a u32 length and that many bytes, no terminator.
//
// The body (every byte after the first twelve) is enciphered with AES-128 in electronic-codebook
// mode under a key derived per packet: the MD5 digest of the packet's first eight bytes (version
// and sequence as they stand on the wire). The padding is the usual one (r bytes left over are
// filled with 16 - r bytes of that value; a whole block of 16 when none are left), so the
// enciphered body is always a multiple of 16 and longer than the plain one. The scheme hides
// nothing from anyone who reads this comment; it is what the hubs speak.
//
// Pure functions over caller buffers; no allocation, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t HUB_VERSION_LONG = 54;
inline constexpr uint32_t HUB_VERSION_SHORT = 65;
// Version, sequence and body length: the part every header shares and that stays plain.
inline constexpr uint32_t HUB_PLAIN_PREFIX = 12;
// The bytes the key is derived from (version and sequence).
inline constexpr uint32_t HUB_KEY_SOURCE = 8;
inline constexpr uint32_t HUB_LONG_HEADER = 20;   // fields start here; a reply's result byte too
inline constexpr uint32_t HUB_SHORT_HEADER = 13;
inline constexpr uint32_t HUB_CIPHER_BLOCK = 16;
// Offsets of the command in the two headers.
inline constexpr uint32_t HUB_LONG_COMMAND_AT = 18;
inline constexpr uint32_t HUB_SHORT_COMMAND_AT = 12;
// Largest response (HTTP header included) a hub channel takes.
inline constexpr uint32_t HUB_REPLY_LIMIT = 1048576;

// The twelve plain bytes at the start of every packet.
struct HubPrefix {
    uint32_t version;
    uint32_t sequence;
    uint32_t body_length;  // bytes after the prefix on the wire
};

// Writers of the two headers at a ByteBuffer cursor (byte_buffer.h); BUFFER_OVERFLOW when the
// room is short. body_length is what follows the prefix: header rest + fields.
[[nodiscard]] int32_t hub_packet_write_long_header(uint8_t** cursor, int32_t* remaining, uint32_t sequence,
                                                   uint32_t body_length, uint16_t command);
[[nodiscard]] int32_t hub_packet_write_short_header(uint8_t** cursor, int32_t* remaining, uint32_t sequence,
                                                    uint32_t body_length, uint8_t command);
// Reads the prefix; BUFFER_OVERFLOW for fewer than twelve bytes.
[[nodiscard]] int32_t hub_packet_read_prefix(const uint8_t* bytes, uint32_t length, HubPrefix* out);

// Bytes after the prefix once a plain body of plain_body bytes is enciphered.
uint32_t hub_packet_cipher_length(uint32_t plain_body);
// What a packet of plain_length bytes (prefix included) is on the wire: 12 + the enciphered body.
uint32_t hub_packet_wire_length(uint32_t plain_length);

// Enciphers the packet in place: *length bytes, header included, in a buffer with room for
// HUB_CIPHER_BLOCK more. Afterwards *length is the wire length and the body-length field holds
// the enciphered body's length. -1 for a null packet or length pointer, INVALID_ARGUMENT for a
// packet shorter than the prefix.
[[nodiscard]] int32_t hub_packet_encrypt(uint8_t* packet, uint32_t* length);

// Deciphers a received packet in place. 0 when it was deciphered (*length lowered to the plain
// length) or left as it is because its length is not 12 more than a multiple of 16 (such a reply
// is read as plain); -1 when the padding is not valid (the last plain byte is not 1..16, or there
// is no enciphered block at all). Only the last pad byte is examined. A null reply answers 0.
[[nodiscard]] int32_t hub_packet_decrypt(uint8_t* reply, uint32_t* length);

// 1 when a packet of that length has the enciphered form (12 more than a multiple of 16).
bool hub_packet_looks_enciphered(uint32_t length);

// ---- Replies as they arrive -------------------------------------------------------------------------
// A response received so far: the HTTP header (not examined) up to "\r\n\r\n", then the packet.
enum : int32_t {
    HUB_FRAME_NEED_HEADER = 0,  // no "\r\n\r\n" yet
    HUB_FRAME_NEED_PREFIX = 1,  // header complete, fewer than twelve bytes of the packet
    HUB_FRAME_NEED_BODY = 2,    // total known and not all of it here
    HUB_FRAME_COMPLETE = 3,     // every announced byte is here (more may follow)
    HUB_FRAME_TOO_LARGE = 4,    // the total is above the limit given
};

struct HubFrame {
    int32_t state;           // HUB_FRAME_*
    uint32_t header_length;  // through "\r\n\r\n"; 0 while not found
    uint32_t total;          // header + 12 + body length; 0 while not known (at most 2^32 - 1)
};

// Frames count received bytes against the limit (HUB_REPLY_LIMIT on hub channels).
HubFrame hub_packet_frame(const uint8_t* bytes, uint32_t count, uint32_t limit);

// ---- The POST header of a hub query --------------------------------------------------------------------
// Formats the request header of a hub query for host:port carrying content_length bytes: the
// absolute URL on the request line, "X-Online-Host" through the WAP gateway, "Host" and a
// User-Agent otherwise; "Connection: Close" in both. The bounded formatter cuts at size - 1
// bytes; the length written is returned (a cut header is the caller's error to catch by
// comparing with size - 1). -1 for a null buffer or size 0, or a host holding a control byte.
[[nodiscard]] int32_t hub_packet_post_header(char* out, size_t size, const char* host, uint16_t port,
                                             uint32_t content_length, bool via_gateway);
