/*
 * Builds the member service's binary requests in a caller's buffer and reads its answers into the
 * caller's records. A request goes through a PacketWriter: begin_packet writes the header and
 * command, the put functions append fields in wire order, and finish_packet patches the length and
 * sequence number into the header. An answer goes through a PacketReader in the same way, from
 * begin_answer through the get and skip functions to end_answer. Both keep the first error and
 * turn later steps into no-ops, so the status is checked once, before results are used. The state
 * shared between calls is the atomic sequence counter.
 */
#include "manager/services/member_message.h"

#include "base/containers/byte_buffer.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <atomic>
#include <climits>
#include <cstring>

// These offsets must match the field order in member_write_header: mark at byte 0, sequence at 4,
// length at 8. finish_packet writes through them without looking at the header again.
constexpr size_t kLengthOffset = 8;     // the header's length field
constexpr size_t kSequenceOffset = 4;   // the header's sequence number
// The length field counts the bytes that follow it, so a packet of 40 bytes carries 40 - 12 = 28.
constexpr size_t kLengthBase = 12;      // bytes up to and including the length field
constexpr uint32_t kDigestFieldLength = MEMBER_DIGEST_HEX;

// The sequence number of the next packet built.
static std::atomic<uint32_t> next_sequence{1};

// The next packet that is finished gets number 1; packets already built keep theirs. The counter
// is unsigned, so after 4294967295 it wraps to 0.
void member_reset_sequence()
{
    next_sequence.store(1, std::memory_order_relaxed);
}

// The byte buffer functions count room in an int32_t. A plain cast of a capacity such as
// 3000000000 would turn negative, so larger sizes are treated as INT32_MAX bytes.
static int32_t clamp_size(size_t size)
{
    return size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

// Writes mark, sequence, length, a zero word and a zero half-word, 4 + 4 + 4 + 4 + 2 = 18 bytes,
// and moves the cursor past them. The length written describes a packet that ends with its header;
// finish_packet replaces it once the real size is known.
int32_t member_write_header(uint8_t** cursor, int32_t* remaining, uint32_t sequence)
{
    // Checking the whole header first means a short buffer is left untouched, with cursor and
    // remaining unmoved, and the results of the single writes below can be ignored.
    if (*remaining < static_cast<int32_t>(MEMBER_HEADER_SIZE))
        return BUFFER_OVERFLOW;
    (void)buffer_set_u32(cursor, remaining, MEMBER_PROTOCOL_MARK);
    (void)buffer_set_u32(cursor, remaining, sequence);
    (void)buffer_set_u32(cursor, remaining, static_cast<uint32_t>(MEMBER_HEADER_SIZE - kLengthBase));
    (void)buffer_set_u32(cursor, remaining, 0);
    (void)buffer_set_u16(cursor, remaining, 0);
    return 0;
}

// ---- Building ----

// A packet being written: every put after the first failure does nothing, so a builder writes
// its fields in order and looks at the status once.
struct PacketWriter {
    // Stays at the packet's first byte, while cursor moves on; finish_packet needs it for the size
    // and for patching the header.
    uint8_t* start;
    uint8_t* cursor;
    // Bytes left after cursor. The bytes written plus this always equal the clamped capacity,
    // which the failure trace relies on.
    int32_t remaining;
    // 0 while all is well, otherwise the first error. It is never cleared, so a later step cannot
    // hide an earlier failure.
    int32_t status;
    // Kept for the trace in finish_packet; the copy on the wire is written by begin_packet.
    uint16_t command;
};

// Records an error found outside the byte buffer calls, such as a bad argument or a refused key.
// An earlier error wins.
static void put_status(PacketWriter* w, int32_t status)
{
    if (w->status == 0)
        w->status = status;
}

// One fixed-size value through its byte-buffer writer.
template <typename T>
static void put_value(PacketWriter* w, int32_t (*write)(uint8_t**, int32_t*, T), T v)
{
    if (w->status == 0)
        w->status = write(&w->cursor, &w->remaining, v);
}

static void put_u8(PacketWriter* w, uint8_t v) { put_value<uint8_t>(w, buffer_set_u8, v); }
static void put_u16(PacketWriter* w, uint16_t v) { put_value<uint16_t>(w, buffer_set_u16, v); }
static void put_u32(PacketWriter* w, uint32_t v) { put_value<uint32_t>(w, buffer_set_u32, v); }
static void put_u64(PacketWriter* w, uint64_t v) { put_value<uint64_t>(w, buffer_set_u64, v); }

static void put_bytes(PacketWriter* w, const void* bytes, size_t n)
{
    if (w->status == 0)
        w->status = buffer_set_bytes(&w->cursor, &w->remaining, bytes, n);
}

// A text: its count, then its bytes.
static void put_text(PacketWriter* w, const void* bytes, uint32_t n)
{
    // No terminator is sent, so a text of 5 bytes takes 4 + 5 = 9 bytes. If the count does not
    // fit, put_bytes does nothing either.
    put_u32(w, n);
    put_bytes(w, bytes, n);
}

// Client kind and version. It closes the session and VIP info requests, but more fields follow it
// in the login, download report and server list requests, so its place in each builder is part of
// the layout.
static void put_trailer(PacketWriter* w)
{
    put_u8(w, MEMBER_CLIENT_KIND);
    // The version goes out without its terminating NUL, hence the - 1.
    put_text(w, MEMBER_CLIENT_VERSION, sizeof MEMBER_CLIENT_VERSION - 1);
}

// Starts a packet with its header and command; a null buffer or length is INVALID_ARGUMENT.
static PacketWriter begin_packet(uint8_t* buffer, size_t capacity, size_t* length, uint16_t command)
{
    PacketWriter w{buffer, buffer, clamp_size(capacity), 0, command};
    // Returning with the status set keeps every later put away from the null buffer, and lets
    // finish_packet write through length only when it exists.
    if (buffer == nullptr || length == nullptr) {
        w.status = INVALID_ARGUMENT;
        return w;
    }
    // Sequence 0 is a placeholder until finish_packet takes the real number.
    w.status = member_write_header(&w.cursor, &w.remaining, 0);
    put_u16(&w, command);
    return w;
}

// Ends a packet: on success the length field and the sequence number are filled in (the number
// is taken only now, so a packet that failed leaves no gap) and *length is the packet's size.
static int32_t finish_packet(PacketWriter* w, size_t* length)
{
    // Cleared before the status is looked at, so a caller that gets an error also sees a length of
    // 0.
    if (length != nullptr)
        *length = 0;
    if (w->status != 0) {
        KV_TRACE(TRACE_MEMBER, "command %u request not built: %s (buffer of %d bytes, %d left)", w->command,
                 status_name(w->status), static_cast<int32_t>(w->cursor - w->start) + w->remaining, w->remaining);
        return w->status;
    }
    // Must be computed before the header is patched, and from cursor, because the patching uses
    // its own pointer and room.
    size_t size = static_cast<size_t>(w->cursor - w->start);
    uint8_t* at = w->start + kLengthOffset;
    int32_t room = 4;
    (void)buffer_set_u32(&at, &room, static_cast<uint32_t>(size - kLengthBase));
    // The write above moved both at and room, so they are set anew for the second field.
    at = w->start + kSequenceOffset;
    room = 4;
    (void)buffer_set_u32(&at, &room, next_sequence.fetch_add(1, std::memory_order_relaxed));
    *length = size;
    return 0;
}

// Checks a text argument: null only when empty, and at most max bytes.
static void check_text(PacketWriter* w, const void* bytes, size_t n, size_t max)
{
    // A null pointer with a count of 0 passes as an empty text. The error only marks the writer;
    // the builder goes on, and its puts then do nothing.
    if ((bytes == nullptr && n != 0) || n > max)
        put_status(w, INVALID_ARGUMENT);
}

// Field order on the wire: name, login kind, a zero word, trailer, encrypted digest, device text,
// plain second-round digest. The name may be at most one byte shorter than MEMBER_NAME_FIELD,
// while the device text may fill its field.
int32_t member_build_login(const MemberLoginRequest* request, const MemberCipherKey* key, uint8_t* buffer,
                           size_t capacity, size_t* length)
{
    PacketWriter w = begin_packet(buffer, capacity, length, MEMBER_CMD_LOGIN);
    // The request is dereferenced below, so null has to leave here; the other builders can run on
    // after an error because they only pass values to puts.
    if (request == nullptr) {
        put_status(&w, INVALID_ARGUMENT);
        return finish_packet(&w, length);
    }
    check_text(&w, request->user_name, request->name_length, MEMBER_NAME_FIELD - 1);
    check_text(&w, request->device_text, request->device_text_length, MEMBER_DEVICE_FIELD);
    // The second-round digest has as many digits as the stored one, up to 32: a shorter digest
    // cannot fill the 32-digit field.
    if (request->digest_length < kDigestFieldLength || request->digest_length > MEMBER_PASSWORD_FIELD)
        put_status(&w, INVALID_ARGUMENT);
    // Stops before any hashing: member_digest_hex reads digest_length bytes from the request, so a
    // refused length must not reach it.
    if (w.status != 0)
        return finish_packet(&w, length);

    char second[MEMBER_DIGEST_HEX + 1];
    char encrypted[MEMBER_ENCRYPTED_HEX + 1];
    // With digest_length at least 32 the result is not cut, so second holds exactly the 32 digits
    // that both the encryption and the last field read.
    member_digest_hex(second, request->password_digest, request->digest_length);
    // When the key is refused, encrypted holds only an empty string. The status set here keeps
    // put_text from reading 64 digits out of it.
    put_status(&w, member_encrypt_digest(encrypted, second, key));

    put_text(&w, request->user_name, request->name_length);
    // Only the low 8 bits of login_kind are sent.
    put_u8(&w, static_cast<uint8_t>(request->login_kind));
    put_u32(&w, 0);
    put_trailer(&w);
    put_text(&w, encrypted, MEMBER_ENCRYPTED_HEX);
    put_text(&w, request->device_text, request->device_text_length);
    put_text(&w, second, kDigestFieldLength);
    return finish_packet(&w, length);
}

// Commands 3, 17 and 9 share one layout.
static int32_t build_session_request(uint16_t command, uint64_t user_id, const char* session_key,
                                     uint32_t key_length, uint8_t* buffer, size_t capacity, size_t* length)
{
    // Layout after the command: user id, session key text, trailer. The key is checked before the
    // first put, so an oversized key stops the packet right after its command.
    PacketWriter w = begin_packet(buffer, capacity, length, command);
    check_text(&w, session_key, key_length, MEMBER_SESSION_KEY_FIELD);
    put_u64(&w, user_id);
    put_text(&w, session_key, key_length);
    put_trailer(&w);
    return finish_packet(&w, length);
}

int32_t member_build_user_info_req(uint64_t user_id, const char* session_key, uint32_t key_length, uint8_t* buffer,
                                   size_t capacity, size_t* length)
{
    return build_session_request(MEMBER_CMD_USER_INFO, user_id, session_key, key_length, buffer, capacity, length);
}

int32_t member_build_keepalive(uint64_t user_id, const char* session_key, uint32_t key_length, uint8_t* buffer,
                               size_t capacity, size_t* length)
{
    return build_session_request(MEMBER_CMD_KEEPALIVE, user_id, session_key, key_length, buffer, capacity, length);
}

int32_t member_build_logout(uint64_t user_id, const char* session_key, uint32_t key_length, uint8_t* buffer,
                            size_t capacity, size_t* length)
{
    return build_session_request(MEMBER_CMD_LOGOUT, user_id, session_key, key_length, buffer, capacity, length);
}

// The one request that carries a user id without a session key.
int32_t member_build_vip_info_req(uint64_t user_id, uint8_t* buffer, size_t capacity, size_t* length)
{
    PacketWriter w = begin_packet(buffer, capacity, length, MEMBER_CMD_VIP_INFO);
    put_u64(&w, user_id);
    put_trailer(&w);
    return finish_packet(&w, length);
}

// Exactly MEMBER_CONTENT_ID_HEX bytes are read from content_id, whatever its terminator, so the
// caller must supply that many. The session key and the report text carry their own counts and may
// be empty.
int32_t member_build_download_report(uint64_t user_id, const char* session_key, uint32_t key_length,
                                     uint64_t file_size, const char* content_id, const char* text,
                                     uint32_t text_length, uint8_t* buffer, size_t capacity, size_t* length)
{
    PacketWriter w = begin_packet(buffer, capacity, length, MEMBER_CMD_DOWNLOAD_REPORT);
    check_text(&w, session_key, key_length, MEMBER_SESSION_KEY_FIELD);
    check_text(&w, text, text_length, MEMBER_REPORT_TEXT_MAX);
    if (content_id == nullptr)
        put_status(&w, INVALID_ARGUMENT);
    put_u64(&w, user_id);
    put_text(&w, session_key, key_length);
    put_trailer(&w);
    put_u64(&w, file_size);
    put_text(&w, content_id, MEMBER_CONTENT_ID_HEX);
    put_text(&w, text, text_length);
    put_u8(&w, 0);
    put_u32(&w, 0);
    return finish_packet(&w, length);
}

// Both server list requests use this layout and differ only in family_code, the last field. The
// address and port sent are those of slot 0, which member_parse_server_list_resp leaves alone when
// it stores an answer.
static int32_t build_server_list_request(uint32_t family_code, const MemberServerFamily* family, uint8_t* buffer,
                                         size_t capacity, size_t* length)
{
    PacketWriter w = begin_packet(buffer, capacity, length, MEMBER_CMD_SERVER_LIST);
    if (family == nullptr) {
        put_status(&w, INVALID_ARGUMENT);
        return finish_packet(&w, length);
    }
    check_text(&w, family->main_host, family->main_host_length, MEMBER_HOST_FIELD);
    char address[16];
    (void)ip_to_text(family->slots[0].address, address, sizeof address);
    put_trailer(&w);
    put_text(&w, family->main_host, family->main_host_length);
    put_text(&w, address, static_cast<uint32_t>(strlen(address)));
    put_u16(&w, family->slots[0].port);
    put_u32(&w, family_code);
    return finish_packet(&w, length);
}

int32_t member_build_server_list_req(const MemberServerFamily* family, uint8_t* buffer, size_t capacity,
                                     size_t* length)
{
    return build_server_list_request(MEMBER_FAMILY_MEMBER, family, buffer, capacity, length);
}

int32_t member_build_vip_server_list_req(const MemberServerFamily* family, uint8_t* buffer, size_t capacity,
                                         size_t* length)
{
    return build_server_list_request(MEMBER_FAMILY_VIP, family, buffer, capacity, length);
}

// ---- Parsing ----

int32_t member_parse_header(const uint8_t** cursor, int32_t* remaining, uint32_t* length)
{
    // As in member_write_header, one check up front covers all five reads, and a short answer
    // leaves the cursor where it was. Only the length is handed back; the other fields are stepped
    // over.
    if (*remaining < static_cast<int32_t>(MEMBER_HEADER_SIZE))
        return BUFFER_OVERFLOW;
    uint32_t word = 0;
    (void)buffer_get_u32(cursor, remaining, &word);  // protocol mark
    (void)buffer_get_u32(cursor, remaining, &word);  // sequence number
    (void)buffer_get_u32(cursor, remaining, length);
    (void)buffer_get_u32(cursor, remaining, &word);
    uint16_t half = 0;
    (void)buffer_get_u16(cursor, remaining, &half);
    return 0;
}

// An answer being read: every get after the first failure does nothing.
struct PacketReader {
    // Stays at the answer's first byte so that traces can give byte positions.
    const uint8_t* start;
    const uint8_t* cursor;
    // Never negative: clamp_size bounds it at the start, and skip_text subtracts only counts it
    // has compared with it.
    int32_t remaining;
    int32_t status;
    uint16_t command;  // the request answered (for traces; the answer's own is not checked)
};

// One fixed-size value through its byte-buffer reader.
template <typename T>
static T get_value(PacketReader* r, int32_t (*read)(const uint8_t**, int32_t*, T*))
{
    // Once an error is set the getters give 0, which looks like a successful result code. Parsers
    // therefore test the status together with the value.
    T v = 0;
    if (r->status == 0)
        r->status = read(&r->cursor, &r->remaining, &v);
    return v;
}

static uint8_t get_u8(PacketReader* r) { return get_value<uint8_t>(r, buffer_get_u8); }
static uint16_t get_u16(PacketReader* r) { return get_value<uint16_t>(r, buffer_get_u16); }
static uint32_t get_u32(PacketReader* r) { return get_value<uint32_t>(r, buffer_get_u32); }
static uint64_t get_u64(PacketReader* r) { return get_value<uint64_t>(r, buffer_get_u64); }

// Refuses a text count above its field: the answer does not follow the protocol, and reading on
// would take the next fields from inside the text.
static void check_count(PacketReader* r, uint32_t n, size_t field)
{
    // With a field of SIZE_MAX the comparison cannot be true, so only skip_text's own check
    // against the remaining bytes applies. The trace subtracts 4 because the count has already
    // been read and the position should point at it.
    if (r->status == 0 && n > field) {
        KV_TRACE(TRACE_MEMBER, "command %u answer: text of %u bytes at byte %u, its field holds %u",
                 r->command, n, static_cast<uint32_t>(r->cursor - r->start) - 4, static_cast<uint32_t>(field));
        r->status = BUFFER_OVERFLOW;
    }
}

// A text of at most field bytes into out (field + 1 bytes, terminated) and its count into
// *count.
static void get_text(PacketReader* r, char* out, size_t field, uint32_t* count)
{
    // On failure neither the terminator nor *count is written, so out must not be used before the
    // status is checked. A count equal to field is accepted: the terminator then goes into the
    // extra byte, out[field].
    uint32_t n = get_u32(r);
    check_count(r, n, field);
    if (r->status == 0)
        r->status = buffer_get_bytes(&r->cursor, &r->remaining, out, n);
    if (r->status == 0) {
        out[n] = '\0';
        *count = n;
    }
}

// Steps over a text of at most field bytes (any length when field is SIZE_MAX).
static void skip_text(PacketReader* r, size_t field)
{
    uint32_t n = get_u32(r);
    check_count(r, n, field);
    // Compared unsigned before anything moves: a count of 4000000000 would become negative as an
    // int32_t and push the cursor backwards.
    if (r->status == 0 && n > static_cast<uint32_t>(r->remaining))
        r->status = BUFFER_OVERFLOW;
    if (r->status == 0) {
        r->cursor += n;
        r->remaining -= static_cast<int32_t>(n);
    }
}

// Starts reading an answer to command after its header and command. A null output is
// INVALID_ARGUMENT; null data reads as an empty answer.
static PacketReader begin_answer(uint16_t command, const uint8_t* data, size_t size, const void* out)
{
    // Null data gets 0 remaining bytes whatever size says, so the header check fails with
    // BUFFER_OVERFLOW before anything is read.
    PacketReader r{data, data, data != nullptr ? clamp_size(size) : 0, 0, command};
    if (out == nullptr) {
        r.status = INVALID_ARGUMENT;
        return r;
    }
    uint32_t length = 0;
    // The header's length is not used afterwards; the size given by the caller bounds the reading.
    r.status = member_parse_header(&r.cursor, &r.remaining, &length);
    (void)get_u16(&r);  // command
    return r;
}

// What a parser answers: the reading's status, else the server's result code.
static int32_t end_answer(const PacketReader* r, uint32_t result)
{
    // A reading error takes precedence, since the result may then be just the 0 of a failed
    // getter.
    if (r->status != 0) {
        KV_TRACE(TRACE_MEMBER, "command %u answer refused: %s after %u of %u bytes", r->command,
                 status_name(r->status), static_cast<uint32_t>(r->cursor - r->start),
                 static_cast<uint32_t>(r->cursor - r->start) + static_cast<uint32_t>(r->remaining));
        return r->status;
    }
    if (result != 0)
        KV_TRACE(TRACE_MEMBER, "command %u answer: server result %u", r->command, result);
    // Results are 8 or 16 bits wide in the parsers, so the cast keeps their value. A non-zero
    // return can thus be the server's code as well as a reading error.
    return static_cast<int32_t>(result);
}

// Returns 0 only when the whole answer was read. A server failure changes login_result alone, and
// a malformed answer leaves *reply as it was.
int32_t member_parse_login_resp(const uint8_t* data, size_t size, MemberReply* reply)
{
    PacketReader r = begin_answer(MEMBER_CMD_LOGIN, data, size, reply);
    uint8_t result = get_u8(&r);
    if (r.status == 0 && result != 0)
        reply->login_result = result;  // nothing after a failure's result is read
    if (r.status != 0 || result != 0)
        return end_answer(&r, result);
    // Working on a copy keeps the fields that other answers filled in, and lets a failure halfway
    // through be dropped without a half-updated reply.
    MemberReply next = *reply;
    next.login_result = result;
    next.user_id = get_u64(&r);
    get_text(&r, next.account_name, MEMBER_NAME_FIELD, &next.account_name_length);
    next.account_number = get_u64(&r);
    next.name_kind = get_u8(&r);
    get_text(&r, next.session_key, MEMBER_SESSION_KEY_FIELD, &next.session_key_length);
    // No limit is known to this reader for the skipped text, so any length that fits the answer is
    // accepted.
    skip_text(&r, SIZE_MAX);
    get_text(&r, next.avatar_url, MEMBER_AVATAR_URL_FIELD, &next.avatar_url_length);
    if (r.status == 0)
        *reply = next;
    return end_answer(&r, 0);
}

// Follows the login parser's scheme: a server failure stores only user_info_result, and the copy
// replaces *reply after the last field has been read.
int32_t member_parse_user_info_resp(const uint8_t* data, size_t size, MemberReply* reply)
{
    PacketReader r = begin_answer(MEMBER_CMD_USER_INFO, data, size, reply);
    uint8_t result = get_u8(&r);
    if (r.status == 0 && result != 0)
        reply->user_info_result = result;
    if (r.status != 0 || result != 0)
        return end_answer(&r, result);
    MemberReply next = *reply;
    next.user_info_result = result;
    get_text(&r, next.nickname, MEMBER_NAME_FIELD, &next.nickname_length);
    next.points = get_u32(&r);
    next.level = get_u8(&r);
    next.rank = get_u32(&r);
    // Fields the client does not use, read so that a short answer is still refused.
    (void)get_u8(&r);
    // Limits apply to unused texts too: a count of 33 here ends the reading with BUFFER_OVERFLOW,
    // and the nickname, points, level and rank already read are discarded.
    skip_text(&r, 32);
    skip_text(&r, 32);
    skip_text(&r, 32);
    (void)get_u8(&r);
    (void)get_u8(&r);
    (void)get_u32(&r);
    (void)get_u32(&r);
    skip_text(&r, 64);
    if (r.status == 0)
        *reply = next;
    return end_answer(&r, 0);
}

// The result is 16 bits wide here, not 8 as in the login, user info, keepalive and report answers.
// Reading it with get_u8 would shift every field after it.
int32_t member_parse_vip_info_resp(const uint8_t* data, size_t size, MemberReply* reply)
{
    PacketReader r = begin_answer(MEMBER_CMD_VIP_INFO, data, size, reply);
    uint16_t result = get_u16(&r);
    if (r.status == 0 && result != 0)
        reply->vip_result = result;
    if (r.status != 0 || result != 0)
        return end_answer(&r, result);
    // Only three values are kept, so locals stand in for the copy of the reply; they are stored
    // together after the last field has been read.
    uint8_t flag = get_u8(&r);
    (void)get_u32(&r);
    uint16_t type = get_u16(&r);
    (void)get_u32(&r);
    (void)get_u32(&r);
    skip_text(&r, 64);
    skip_text(&r, 32);
    (void)get_u8(&r);
    (void)get_u8(&r);
    (void)get_u32(&r);
    if (r.status == 0) {
        reply->vip_result = result;
        reply->vip_flag = flag;
        reply->vip_type = type;
    }
    return end_answer(&r, 0);
}

// *kick_flag is written only for a complete answer with result 0. After any other return it holds
// what the caller put there, so the caller should set it beforehand or check the return value.
int32_t member_parse_keepalive_resp(const uint8_t* data, size_t size, uint8_t* kick_flag)
{
    PacketReader r = begin_answer(MEMBER_CMD_KEEPALIVE, data, size, kick_flag);
    uint8_t result = get_u8(&r);
    if (r.status != 0 || result != 0)
        return end_answer(&r, result);
    (void)get_u64(&r);  // user id
    (void)get_u8(&r);
    skip_text(&r, 32);
    uint8_t kick = get_u8(&r);
    if (r.status == 0)
        *kick_flag = kick;
    return end_answer(&r, 0);
}

int32_t member_parse_report_resp(const uint8_t* data, size_t size, uint32_t* points)
{
    PacketReader r = begin_answer(MEMBER_CMD_DOWNLOAD_REPORT, data, size, points);
    uint8_t result = get_u8(&r);
    if (r.status != 0 || result != 0)
        return end_answer(&r, result);
    (void)get_u32(&r);
    (void)get_u32(&r);
    // The third of four words is the one handed back; the fourth is still read so that an answer
    // cut off before it is refused.
    uint32_t total = get_u32(&r);
    (void)get_u32(&r);
    if (r.status == 0)
        *points = total;
    return end_answer(&r, 0);
}

int32_t member_parse_server_list_resp(const uint8_t* data, size_t size, MemberServerFamily* family, uint32_t* count)
{
    // Either output being null is passed on as a null output, which begin_answer turns into
    // INVALID_ARGUMENT. This answer has no result code: the server count follows the command
    // directly.
    PacketReader r = begin_answer(MEMBER_CMD_SERVER_LIST, data, size, count != nullptr ? family : nullptr);
    uint32_t announced = get_u32(&r);
    // listed has room for MEMBER_LIST_MAX servers. Further ones are left unread, which is not an
    // error, and *count reports the number kept rather than the number announced.
    uint32_t n = announced < MEMBER_LIST_MAX ? announced : MEMBER_LIST_MAX;
    // Zeroed so that entries the answer does not fill clear their slots when copied.
    MemberServerAddr listed[MEMBER_LIST_MAX] = {};
    for (uint32_t i = 0; i < n && r.status == 0; ++i) {
        char text[MEMBER_ADDRESS_FIELD + 1];
        uint32_t text_length = 0;
        get_text(&r, text, MEMBER_ADDRESS_FIELD, &text_length);
        uint16_t port = get_u16(&r);
        // After a failed read text may be uninitialised, so it must not reach memchr or ip_parse.
        if (r.status != 0)
            break;
        // A NUL inside the text would hide the rest of it from the address parser.
        if (memchr(text, '\0', text_length) != nullptr || ip_parse(text, &listed[i].address) != 0) {
            KV_TRACE(TRACE_MEMBER, "command %u answer: server %u of %u is not an IPv4 address", r.command, i + 1,
                     announced);
            // One bad address refuses the whole list: the loop condition ends the reading, and the
            // family and count stay as they were.
            r.status = ERROR_INVALID_INADDR;
        }
        listed[i].port = port;
    }
    if (r.status == 0) {
        // Slot 0 is kept and the list goes into the slots after it. With two servers listed, slots
        // 1 and 2 are filled and any later ones are zeroed, so no entry of an earlier, longer list
        // survives. An answer with no servers clears them all and still returns 0.
        for (uint32_t i = 0; i < MEMBER_LIST_MAX; ++i)
            family->slots[1 + i] = listed[i];
        *count = n;
    }
    return end_answer(&r, 0);
}
