// Member service messages: the binary packets of the member protocol, built and parsed.
//
// Every request is one packet sent as the body of an HTTP POST; every answer is one packet in the
// response body. Integers are little-endian; a text is a u32 byte count and that many bytes, no
// terminator. A packet starts with an 18-byte header and a u16 command:
//
//   offset 0  u32 protocol mark 100
//          4  u32 sequence number (one program-wide counter from 1, taken by every packet built)
//          8  u32 length: the bytes after this field (packet length - 12)
//         12  u32 0, 16 u16 0
//         18  u16 command
//
// Requests then carry their fields and the client trailer {u8 4, text "1.2.2.3"} (command 1, 5
// and 23 put fields after it). Answers are read field by field; the header and command of an
// answer are not checked. A text in an answer has a field size (64 bytes for a name, 128 for an
// avatar address, ...); a text whose count exceeds its field is refused, never cut, so no field is
// ever read from inside a text.
//
// Builders write into the caller's buffer (the client's 1024-byte send buffer) and give the
// packet length; they answer INVALID_ARGUMENT for a missing or oversized field and BUFFER_OVERFLOW
// when the packet does not fit, with the length 0 and no sequence number taken. Parsers answer 0,
// the server's non-zero result code (nothing after it is read), BUFFER_OVERFLOW when the bytes end
// before a field or a text is longer than its field, or ERROR_INVALID_INADDR for a listed server
// that is not a dotted IPv4 address (INVALID_ARGUMENT for a null output); on any non-zero answer
// they leave the caller's record as it was, except that a server's result code is stored.
//
// Builders and parsers run on the user-interface thread, one packet at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "manager/services/member_cipher.h"
#include "manager/services/member_status.h"

constexpr uint32_t MEMBER_PROTOCOL_MARK = 100;
constexpr size_t MEMBER_HEADER_SIZE = 18;
constexpr size_t MEMBER_SEND_BUFFER_SIZE = 1024;
constexpr uint8_t MEMBER_CLIENT_KIND = 4;
inline constexpr char MEMBER_CLIENT_VERSION[] = "1.2.2.3";
inline constexpr char MEMBER_DEVICE_TEXT[] = "000000000000000V";

enum : uint16_t {
    MEMBER_CMD_LOGIN = 1,
    MEMBER_CMD_USER_INFO = 3,
    MEMBER_CMD_DOWNLOAD_REPORT = 5,
    MEMBER_CMD_LOGOUT = 9,
    MEMBER_CMD_KEEPALIVE = 17,
    MEMBER_CMD_VIP_INFO = 19,
    MEMBER_CMD_SERVER_LIST = 23,
};

// Server families of a server-list request.
enum : uint32_t {
    MEMBER_FAMILY_MEMBER = 3,
    MEMBER_FAMILY_VIP = 4,
};

// Kick flag of a keep-alive answer.
enum : uint8_t {
    MEMBER_KICK_NONE = 0,       // the session goes on
    MEMBER_KICK_ELSEWHERE = 1,  // the account logged in elsewhere
    MEMBER_KICK_EXPIRED = 2,    // the session has expired
};

constexpr size_t MEMBER_NAME_FIELD = 64;          // user name: at most 63 bytes of UTF-8
constexpr size_t MEMBER_PASSWORD_FIELD = 64;      // stored password digest: at least 32 digits
constexpr size_t MEMBER_DEVICE_FIELD = 16;
constexpr size_t MEMBER_SESSION_KEY_FIELD = 64;
constexpr size_t MEMBER_AVATAR_URL_FIELD = 128;
constexpr size_t MEMBER_HOST_FIELD = 128;
constexpr size_t MEMBER_CONTENT_ID_HEX = 40;
constexpr size_t MEMBER_REPORT_TEXT_MAX = 256;
constexpr size_t MEMBER_ADDRESS_FIELD = 32;       // a listed server's dotted address
constexpr uint32_t MEMBER_LIST_MAX = 16;          // listed servers read from an answer
constexpr uint32_t MEMBER_SERVER_SLOTS = 17;      // slot 0 and the 16 listed servers

// What a login sends.
struct MemberLoginRequest {
    char user_name[MEMBER_NAME_FIELD];             // UTF-8
    uint32_t name_length;                          // at most 63
    uint32_t login_kind;                           // always 0; sent as one byte
    char password_digest[MEMBER_PASSWORD_FIELD];   // the stored lower-case hex MD5 of the password
    uint32_t digest_length;                        // 32 for a stored digest
    char device_text[MEMBER_DEVICE_FIELD];         // MEMBER_DEVICE_TEXT
    uint32_t device_text_length;                   // 16
};

// Fields of the login, user-information and VIP-information answers. Texts are kept with their
// length and a terminator after them (each field one byte longer than the text may be).
struct MemberReply {
    // Login answer.
    uint8_t login_result;
    uint64_t user_id;
    char account_name[MEMBER_NAME_FIELD + 1];      // UTF-8
    uint32_t account_name_length;
    uint64_t account_number;
    uint8_t name_kind;                             // 1: show the account name, else the number
    char session_key[MEMBER_SESSION_KEY_FIELD + 1];
    uint32_t session_key_length;
    char avatar_url[MEMBER_AVATAR_URL_FIELD + 1];
    uint32_t avatar_url_length;
    // User-information answer.
    uint8_t user_info_result;
    char nickname[MEMBER_NAME_FIELD + 1];          // UTF-8
    uint32_t nickname_length;
    uint32_t points;
    uint8_t level;
    uint32_t rank;                                 // global historical rank
    // VIP-information answer.
    uint16_t vip_result;
    uint8_t vip_flag;                              // non-zero: a VIP
    uint16_t vip_type;                             // selects the daily point rate
};

struct MemberServerAddr {
    uint32_t address;  // IPv4, network order
    uint16_t port;
};

// One family of servers (member or VIP): its configured hosts and the servers a list gave.
struct MemberServerFamily {
    char main_host[MEMBER_HOST_FIELD];
    uint32_t main_host_length;
    uint16_t main_port;
    char portal_host[MEMBER_HOST_FIELD];
    uint32_t portal_host_length;
    uint16_t portal_port;
    uint32_t count;                                // usable slots: 1 + listed servers
    uint32_t index;                                // slot in use; 0 is the main host
    MemberServerAddr slots[MEMBER_SERVER_SLOTS];   // slot 0 stays address 0, port 0
};

// Writes the 18 header bytes with the given sequence number and length 6 (a packet without
// command or fields). 0 or BUFFER_OVERFLOW (nothing written).
[[nodiscard]] int32_t member_write_header(uint8_t** cursor, int32_t* remaining, uint32_t sequence);
// Test hook: the next packet built carries sequence number 1 again.
void member_reset_sequence();

// Command 1. Also computes the two digest fields from the stored password digest: the
// second-round digest D and its encrypted form under key (MEMBER_BAD_CIPHER_KEY when the key is
// unusable). A name over 63 bytes, a digest outside 32 to 64 characters or a device text over 16
// bytes is INVALID_ARGUMENT. Packet length 165 + name length.
[[nodiscard]] int32_t member_build_login(const MemberLoginRequest* request, const MemberCipherKey* key,
                                         uint8_t* buffer, size_t capacity, size_t* length);
// Commands 3, 17 and 9: the user id and the session key from the login answer (at most 64
// bytes).
[[nodiscard]] int32_t member_build_user_info_req(uint64_t user_id, const char* session_key, uint32_t key_length,
                                                 uint8_t* buffer, size_t capacity, size_t* length);
[[nodiscard]] int32_t member_build_keepalive(uint64_t user_id, const char* session_key, uint32_t key_length,
                                             uint8_t* buffer, size_t capacity, size_t* length);
[[nodiscard]] int32_t member_build_logout(uint64_t user_id, const char* session_key, uint32_t key_length,
                                          uint8_t* buffer, size_t capacity, size_t* length);
// Command 19: the user id alone. Packet length 40.
[[nodiscard]] int32_t member_build_vip_info_req(uint64_t user_id, uint8_t* buffer, size_t capacity, size_t* length);
// Command 5: a finished download's size, its content id as exactly MEMBER_CONTENT_ID_HEX hex
// characters, and its URL or file name (at most 256 bytes; empty for a torrent).
[[nodiscard]] int32_t member_build_download_report(uint64_t user_id, const char* session_key, uint32_t key_length,
                                                   uint64_t file_size, const char* content_id, const char* text,
                                                   uint32_t text_length, uint8_t* buffer, size_t capacity,
                                                   size_t* length);
// Command 23 for the member family (3) or the VIP family (4): the family's main host (at most
// 128 bytes) and the dotted text and port of its slot 0.
[[nodiscard]] int32_t member_build_server_list_req(const MemberServerFamily* family, uint8_t* buffer,
                                                   size_t capacity, size_t* length);
[[nodiscard]] int32_t member_build_vip_server_list_req(const MemberServerFamily* family, uint8_t* buffer,
                                                       size_t capacity, size_t* length);

// Reads the 18 header bytes without checking them and gives their length field. 0 or
// BUFFER_OVERFLOW.
[[nodiscard]] int32_t member_parse_header(const uint8_t** cursor, int32_t* remaining, uint32_t* length);

// Answers to commands 1, 3 and 19 into their part of reply.
[[nodiscard]] int32_t member_parse_login_resp(const uint8_t* data, size_t size, MemberReply* reply);
[[nodiscard]] int32_t member_parse_user_info_resp(const uint8_t* data, size_t size, MemberReply* reply);
[[nodiscard]] int32_t member_parse_vip_info_resp(const uint8_t* data, size_t size, MemberReply* reply);
// Answer to command 17: the kick flag (MEMBER_KICK_*).
[[nodiscard]] int32_t member_parse_keepalive_resp(const uint8_t* data, size_t size, uint8_t* kick_flag);
// Answer to command 5: the member's new point total.
[[nodiscard]] int32_t member_parse_report_resp(const uint8_t* data, size_t size, uint32_t* points);
// Answer to command 23: the first 16 listed servers into slots 1.. of family, the slots after
// them cleared, and their number through count. Slot 0, count and index of the family are left
// to the caller.
[[nodiscard]] int32_t member_parse_server_list_resp(const uint8_t* data, size_t size, MemberServerFamily* family,
                                                    uint32_t* count);
