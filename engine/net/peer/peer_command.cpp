#include "engine/net/peer/peer_command.h"

#include "base/containers/field_cursor.h"
#include "base/status.h"
#include "engine/net/hub/res_query_packet.h"

#include <cstring>

namespace {

// The handshake's fixed part after the address (offsets 71 + n to 125 + n, m = 0).
constexpr uint32_t kHandshakeFixed = 125;
constexpr uint32_t kReplyFixed = 80;
// The range query's three values: a flag and an open span.
constexpr uint8_t kQueryFlag = 1;
constexpr uint32_t kQueryStart = 0;
constexpr uint32_t kQueryEnd = 0xFFFFFFFFu;
// The request's constant tail: a flag, the window, a kind, six zero words and a zero byte.
constexpr uint8_t kRequestFlag = 1;
constexpr uint8_t kRequestKind = 5;
constexpr uint32_t kRequestZeroWords = 6;
// The six-word block of handshake and reply: four zeros, the client kind, 4.
constexpr uint32_t kBlockLast = 4;
// Range-list entries carry at most this many bytes per value (a u64).
constexpr uint32_t kEntryValueBytes = 8;

// Versions from which the handshake and its reply carry further fields.
constexpr uint32_t kV52 = 52;  // two u64 and the public flag
constexpr uint32_t kV55 = 55;  // four u32
constexpr uint32_t kV58 = 58;  // one u32
constexpr uint32_t kV59 = 59;  // one u32
constexpr uint32_t kV60 = 60;  // reply: u8, extension length, extension
constexpr uint32_t kV61 = 61;  // handshake: u8, extension length, extension

void header(FieldWriter* w, uint32_t total, uint8_t command)
{
    w->u32(PEER_VERSION);
    w->u32(total - 8);
    w->u8(command);
}

// What handshake and reply carry after the handshake value: two zero u64, the public flag, the
// six-word block (four zeros, the client kind, 4), a zero byte and an empty extension.
void tail(FieldWriter* w, uint8_t public_flag)
{
    w->u64(0);
    w->u64(0);
    w->u8(public_flag);
    for (int i = 0; i < 4; ++i)
        w->u32(0);
    w->u32(HUB_CLIENT_KIND);
    w->u32(kBlockLast);
    w->u8(0);
    w->u32(0);
}

int32_t finish(const FieldWriter& w, uint32_t* written)
{
    *written = w.ok() ? w.written() : 0;
    return w.ok() ? 0 : w.rc;
}

// The fields of handshake and reply that newer versions add after the handshake value: two
// u64 and the public flag (52), four u32 (55), one u32 (58), one u32 (59), then a byte and the
// extension when the version reaches extension_from.
void versioned_tail(FieldReader* r, uint32_t version, uint32_t extension_from, uint8_t* public_flag,
                    uint32_t* extension_length)
{
    if (version >= kV52) {
        r->u64();
        r->u64();
        *public_flag = r->u8();
    }
    if (version >= kV55) {
        for (int i = 0; i < 4; ++i)
            r->u32();
    }
    if (version >= kV58)
        r->u32();
    if (version >= kV59)
        r->u32();
    if (version >= extension_from) {
        r->u8();
        uint32_t m = r->u32();
        *extension_length = r->ok() ? m : 0;
        r->skip(m < PEER_EXTENSION_LIMIT ? m : PEER_EXTENSION_LIMIT);
    }
}

// An id: its length field, which must hold exactly n, then n bytes.
void id(FieldReader* r, uint8_t* out, uint32_t n)
{
    if (r->u32() != n)
        r->fail(P2P_BAD_COMMAND);
    r->bytes(out, n);
}

// The header of a whole command, and a reader over its body; false when the header is refused.
bool open_body(const uint8_t* command, uint32_t length, PeerHeader* h, FieldReader* body)
{
    if (peer_cmd_read_header(command, length, h) != 0)
        return false;
    *body = FieldReader(command + PEER_HEADER_SIZE, length - PEER_HEADER_SIZE);
    return true;
}

int32_t read_status(const FieldReader& r)
{
    return r.ok() ? 0 : P2P_BAD_COMMAND;
}

}  // namespace

// ---- Header --------------------------------------------------------------------------------------

int32_t peer_cmd_read_header(const uint8_t* bytes, uint32_t length, PeerHeader* out)
{
    *out = PeerHeader{};
    if (bytes == nullptr || length < PEER_HEADER_SIZE)
        return P2P_VIOLATION;
    FieldReader r(bytes, PEER_HEADER_SIZE);
    out->version = r.u32();
    out->length = r.u32();
    out->command = r.u8();
    if (!r.ok() || out->version < PEER_MIN_VERSION || out->length == 0 ||
        out->length > PEER_COMMAND_LIMIT - 8)
        return P2P_VIOLATION;
    return 0;
}

// ---- Handshake -------------------------------------------------------------------------------------

int32_t peer_cmd_write_handshake(uint8_t* out, uint32_t room, const PeerHandshakeFields* f, uint32_t* written)
{
    *written = 0;
    if (f == nullptr || f->content_id == nullptr || f->peer_id == nullptr ||
        f->address_length >= PEER_ADDRESS_LIMIT || (f->address == nullptr && f->address_length != 0))
        return INVALID_ARGUMENT;
    FieldWriter w(out, room);
    header(&w, kHandshakeFixed + f->address_length, PEER_CMD_HANDSHAKE);
    w.u32(f->handshake_id);
    w.u8(1);
    w.u32(PEER_CONTENT_ID_BYTES);
    w.bytes(f->content_id, PEER_CONTENT_ID_BYTES);
    w.u64(f->file_size);
    w.u8(1);
    w.u32(PEER_ID_BYTES);
    w.bytes(f->peer_id, PEER_ID_BYTES);
    w.u32(f->address_length);
    w.bytes(f->address, f->address_length);
    w.u32(f->tcp_port);
    w.u32(f->handshake_value);
    tail(&w, f->public_flag);
    return finish(w, written);
}

int32_t peer_cmd_read_handshake(const uint8_t* command, uint32_t length, PeerHandshake* out)
{
    *out = PeerHandshake{};
    PeerHeader h;
    FieldReader r(nullptr, 0);
    if (!open_body(command, length, &h, &r))
        return P2P_BAD_COMMAND;
    out->version = h.version;
    out->handshake_id = r.u32();
    r.u8();
    id(&r, out->content_id, PEER_CONTENT_ID_BYTES);
    out->file_size = r.u64();
    r.u8();
    id(&r, out->peer_id, PEER_ID_BYTES);
    uint32_t n = r.u32();
    if (n >= PEER_ADDRESS_LIMIT)
        r.fail(P2P_BAD_COMMAND);
    r.bytes(out->address, n);
    out->tcp_port = r.u32();
    out->handshake_value = r.u32();
    // From version 61 the extension follows a byte, as this engine's writer puts it.
    versioned_tail(&r, h.version, kV61, &out->public_flag, &out->extension_length);
    if (!r.ok()) {
        *out = PeerHandshake{};
        return P2P_BAD_COMMAND;
    }
    return 0;
}

// ---- Handshake reply --------------------------------------------------------------------------------

int32_t peer_cmd_write_reply(uint8_t* out, uint32_t room, uint8_t result, const uint8_t* peer_id,
                             uint32_t handshake_value, uint8_t public_flag, uint32_t* written)
{
    *written = 0;
    if (peer_id == nullptr)
        return INVALID_ARGUMENT;
    FieldWriter w(out, room);
    header(&w, kReplyFixed, PEER_CMD_HANDSHAKE_REPLY);
    w.u8(result);
    w.u32(PEER_ID_BYTES);
    w.bytes(peer_id, PEER_ID_BYTES);
    w.u32(handshake_value);
    tail(&w, public_flag);
    return finish(w, written);
}

int32_t peer_cmd_read_reply(const uint8_t* command, uint32_t length, PeerReply* out)
{
    *out = PeerReply{};
    PeerHeader h;
    FieldReader r(nullptr, 0);
    if (!open_body(command, length, &h, &r))
        return P2P_BAD_COMMAND;
    out->version = h.version;
    out->result = r.u8();
    if (!r.ok())
        return P2P_BAD_COMMAND;
    if (out->result == PEER_REPLY_BUSY)
        return P2P_PEER_BUSY;
    if (out->result != PEER_REPLY_ACCEPTED)
        return P2P_HANDSHAKE_REFUSED;
    id(&r, out->peer_id, PEER_ID_BYTES);
    out->handshake_value = r.u32();
    uint32_t extension_length = 0;
    versioned_tail(&r, h.version, kV60, &out->public_flag, &extension_length);
    return read_status(r);
}

// ---- Range query and range list ------------------------------------------------------------------------

int32_t peer_cmd_write_range_query(uint8_t* out, uint32_t room, uint32_t* written)
{
    FieldWriter w(out, room);
    header(&w, PEER_RANGE_QUERY_SIZE, PEER_CMD_RANGE_QUERY);
    w.u8(kQueryFlag);
    w.u32(kQueryStart);
    w.u32(kQueryEnd);
    return finish(w, written);
}

int32_t peer_cmd_write_empty_range_list(uint8_t* out, uint32_t room, uint32_t* written)
{
    FieldWriter w(out, room);
    header(&w, PEER_EMPTY_RANGE_LIST_SIZE, PEER_CMD_RANGE_LIST);
    w.u8(0);
    w.u32(0);
    return finish(w, written);
}

int32_t peer_cmd_read_range_list(const uint8_t* command, uint32_t length, PeerRangeWalk* walk)
{
    *walk = PeerRangeWalk{};
    PeerHeader h;
    FieldReader r(nullptr, 0);
    if (!open_body(command, length, &h, &r))
        return P2P_BAD_COMMAND;
    r.u8();
    uint32_t count = r.u32();
    if (!r.ok())
        return P2P_BAD_COMMAND;
    *walk = PeerRangeWalk{r.cursor, r.remaining, count};
    return 0;
}

int32_t peer_cmd_next_range(PeerRangeWalk* walk, uint64_t* start, uint64_t* length)
{
    *start = 0;
    *length = 0;
    if (walk->left == 0)
        return 0;
    FieldReader r(walk->cursor, static_cast<uint32_t>(walk->remaining));
    uint8_t b = r.u8();
    uint32_t start_bytes = b & 15u;
    uint32_t length_bytes = b >> 4;
    // A count above 8 would shift a u64 past its width.
    if (start_bytes > kEntryValueBytes || length_bytes > kEntryValueBytes)
        r.fail(P2P_BAD_COMMAND);
    uint64_t values[2] = {0, 0};
    uint32_t counts[2] = {start_bytes, length_bytes};
    for (int v = 0; v < 2; ++v) {
        const uint8_t* p = r.skip(counts[v]);
        for (uint32_t i = 0; p != nullptr && i < counts[v]; ++i)
            values[v] |= uint64_t{p[i]} << (8 * i);
    }
    if (!r.ok()) {
        walk->left = 0;
        return P2P_BAD_COMMAND;
    }
    walk->cursor = r.cursor;
    walk->remaining = r.remaining;
    --walk->left;
    *start = values[0];
    *length = values[1];
    return 1;
}

// ---- Request and its response ------------------------------------------------------------------------

int32_t peer_cmd_write_request(uint8_t* out, uint32_t room, uint64_t offset, uint64_t length, uint32_t* written)
{
    FieldWriter w(out, room);
    header(&w, PEER_REQUEST_SIZE, PEER_CMD_REQUEST);
    w.u8(kRequestFlag);
    w.u64(offset);
    w.u64(length);
    w.u32(PEER_REQUEST_WINDOW);
    w.u8(kRequestKind);
    for (uint32_t i = 0; i < kRequestZeroWords; ++i)
        w.u32(0);
    w.u8(0);
    return finish(w, written);
}

int32_t peer_cmd_read_data_header(const uint8_t* command, uint32_t held, PeerData* out)
{
    *out = PeerData{};
    PeerHeader h;
    FieldReader r(nullptr, 0);
    if (!open_body(command, held, &h, &r))
        return P2P_BAD_COMMAND;
    out->result = r.u8();
    if (!r.ok())
        return P2P_BAD_COMMAND;
    if (out->result != 0)
        return P2P_REQUEST_REFUSED;
    uint64_t d = 0;
    // Bytes the command holds after its data header (the length counts from the command byte).
    uint32_t total = peer_cmd_total(h);
    uint32_t before = peer_cmd_data_header_size(h.version);
    uint32_t room = total > before ? total - before : 0;
    if (h.version >= PEER_V_DATA_OFFSET) {
        out->start = r.u64();
        d = r.u32();
        if (!r.ok())
            return P2P_BAD_COMMAND;
    } else {
        d = room;
    }
    // Data past the command's own length would be read as the next command's bytes.
    if (d == 0 || d > PEER_DATA_LIMIT || d > room)
        return P2P_VIOLATION;
    out->length = static_cast<uint32_t>(d);
    return 0;
}

// ---- Commands without a body ---------------------------------------------------------------------------

int32_t peer_cmd_write_bare(uint8_t* out, uint32_t room, uint8_t command, uint32_t* written)
{
    *written = 0;
    if (command != PEER_CMD_KEEP_ALIVE && command != PEER_CMD_CANCEL && command != PEER_CMD_CANCEL_RESPONSE &&
        command != PEER_CMD_PROBE_ANSWER)
        return INVALID_ARGUMENT;
    FieldWriter w(out, room);
    header(&w, PEER_BARE_SIZE, command);
    return finish(w, written);
}
