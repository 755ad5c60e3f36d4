/*
 * Turns query structs and the client's identity into hub packets in two stages. Each writer
 * appends a header and then its fields in wire order through one Writer, which carries the cursor,
 * the room left and the first header error, and ends in finish, which patches the body length once
 * the size is known. res_query_assemble then takes such a finished packet, puts a POST header
 * before it and enciphers the packet part in place. No state is kept between calls; the caller
 * supplies the sequence number and the identity.
 */
#include "engine/net/hub/res_query_packet.h"

#include "base/containers/field_cursor.h"
#include "base/device/device_info.h"
#include "base/memory/pool.h"
#include "base/net/local_address.h"
#include "base/status.h"
#include "base/text/number.h"
#include "engine/net/hub/hub_packet.h"

#include <cstring>

namespace {

constexpr uint32_t kPostHeaderRoom = 1024;
constexpr uint32_t kAddressTextRoom = 24;  // dotted text of the announcement: at most 23 characters
// Sent in place of an id the caller left null.
const uint8_t kZeroId[HUB_ID_BYTES] = {};

// The queries' field writer: the shared one, with the queries' strings and ids.
struct Writer : FieldWriter {
    using FieldWriter::FieldWriter;
    // A string: u32 length, then the bytes.
    void str(const void* p, uint32_t n)
    {
        u32(n);
        bytes(p, n);
    }
    // A null id still takes 24 bytes, the length 20 and then 20 zeros, so the fields after it keep
    // their offsets.
    void id(const uint8_t* p) { str(p != nullptr ? p : kZeroId, HUB_ID_BYTES); }
};

bool text_ok(const HubText& t)
{
    // The limit itself is refused: 511 bytes pass, 512 do not. A null pointer is accepted only as
    // the empty text.
    return t.length < HUB_TEXT_LIMIT && (t.bytes != nullptr || t.length == 0);
}

void long_header(Writer* w, uint32_t sequence, uint16_t command)
{
    if (w->rc == 0)
        w->rc = hub_packet_write_long_header(&w->cursor, &w->remaining, sequence, 0, command);
}

// The command is one byte here, enough for 59 and 22; commands such as 2001 or 4001 need the long
// header's 16 bits.
void short_header(Writer* w, uint32_t sequence, uint8_t command)
{
    if (w->rc == 0)
        w->rc = hub_packet_write_short_header(&w->cursor, &w->remaining, sequence, 0, command);
}

// Writes the plain body length into the finished packet's header and hands its size out.
int32_t finish(Writer* w, uint32_t* length)
{
    // On failure *length stays as the caller had it.
    if (w->rc != 0)
        return w->rc;
    uint32_t size = w->written();
    uint8_t* field = w->start + HUB_KEY_SOURCE;
    // The setter gets local copies of position and room, so patching the header does not move the
    // writer's own cursor.
    int32_t room = 4;
    (void)buffer_set_u32(&field, &room, size - HUB_PLAIN_PREFIX);
    *length = size;
    return 0;
}

}  // namespace

void res_query_identity(HubIdentity* out)
{
    // id_text goes out as a fixed 8 bytes whatever its text length, so bytes the getter leaves
    // alone must already be zero.
    std::memset(out, 0, sizeof *out);
    (void)peer_id_get(out->peer_id, sizeof out->peer_id);  // 16 bytes of room: it cannot fail
    out->local_ip = vz_get_local_ip();
    out->capability = capability_get_local();
    (void)vz_get_id_string(out->id_text, sizeof out->id_text);  // fails only for a null buffer
    out->report_flag = vz_get_report_flag();
}

int32_t res_query_write_announce(uint8_t* out, uint32_t room, uint32_t sequence, const HubIdentity* me,
                                 uint32_t* length)
{
    char address[kAddressTextRoom];
    ip_to_text(me->local_ip, address, sizeof address);
    const uint8_t reserved_text[1] = {0};
    Writer w(out, room);
    long_header(&w, sequence, HUB_CMD_ANNOUNCE);
    w.str(me->peer_id, HUB_PEER_ID_BYTES);
    w.str(address, static_cast<uint32_t>(std::strlen(address)));
    w.u32(me->report_flag);
    w.str(reserved_text, sizeof reserved_text);
    w.u32(0xFFFFFFFFu);
    w.u32(0xFFFFFFFFu);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u32(HUB_CLIENT_CODE);
    w.u32(0);
    w.u32(0);
    w.str(me->id_text, HUB_ID_TEXT_BYTES);
    w.u32(0);
    return finish(&w, length);
}

int32_t res_query_write_shub(uint8_t* out, uint32_t room, uint32_t sequence, const ShubQuery* q, const HubIdentity* me,
                             uint32_t* length)
{
    // Checked before anything is written. Three texts of at most 511 bytes make 1533, and the
    // other fields add 96, which leaves 419 bytes of HUB_QUERY_ROOM for the header.
    if (!text_ok(q->key) || !text_ok(q->page_url) || !text_ok(q->referer))
        return INVALID_ARGUMENT;
    Writer w(out, room);
    long_header(&w, sequence, HUB_CMD_SHUB_QUERY);
    w.u8(q->flags);
    w.str(q->key.bytes, q->key.length);
    // A missing content id is an empty string of 4 bytes here, not the 20 zeros that id() would
    // send.
    if (q->cid != nullptr) {
        w.u32(HUB_ID_BYTES);
        w.bytes(q->cid, HUB_ID_BYTES);
    } else {
        w.u32(0);
    }
    w.u64(q->file_size);
    w.str(q->page_url.bytes, q->page_url.length);
    w.u32(q->wanted);
    w.u8(q->bonus);
    w.str(me->peer_id, HUB_PEER_ID_BYTES);
    w.address(me->local_ip);
    w.u8(me->capability);
    w.u32(q->serial);
    w.u8(q->reserved);
    w.str(q->referer.bytes, q->referer.length);
    w.str(me->id_text, HUB_ID_TEXT_BYTES);
    w.u32(me->report_flag);
    return finish(&w, length);
}

int32_t res_query_write_peer(uint8_t* out, uint32_t room, uint32_t sequence, const PeerQuery* q, const HubIdentity* me,
                             uint32_t* length)
{
    Writer w(out, room);
    short_header(&w, sequence, HUB_CMD_PEER_QUERY);
    w.str(me->peer_id, HUB_PEER_ID_BYTES);
    w.id(q->cid);
    w.u64(q->file_size);
    w.id(q->gcid);
    // Capability is widened to 32 bits in the peer and tracker queries; the file query sends it as
    // one byte.
    w.u32(me->capability);
    w.address(me->local_ip);
    w.u32(0);
    w.u8(q->wanted);
    w.u8(q->network_class);
    w.u32(0);
    w.u32(0);
    w.u32(HUB_CLIENT_KIND);
    w.u32(0);
    w.u16(0);
    w.u8(1);
    w.str(me->id_text, HUB_ID_TEXT_BYTES);
    w.u32(me->report_flag);
    return finish(&w, length);
}

int32_t res_query_write_tracker(uint8_t* out, uint32_t room, uint32_t sequence, const TrackerQuery* q,
                                const HubIdentity* me, uint32_t* length)
{
    Writer w(out, room);
    short_header(&w, sequence, HUB_CMD_TRACKER_QUERY);
    w.u32(q->tag);
    w.u8(1);
    w.id(q->gcid);
    w.u64(q->file_size);
    w.str(me->peer_id, HUB_PEER_ID_BYTES);
    w.address(me->local_ip);
    w.u16(q->tcp_port);
    w.u8(q->wanted);
    w.u32(0);
    w.u8(0);
    w.u64(0);
    w.u32(me->capability);
    w.u32(0);
    // Raw bytes with no length before them, unlike the strings.
    w.bytes(q->caller_bytes, sizeof q->caller_bytes);
    w.u16(q->caller_word);
    w.u32(HUB_CLIENT_KIND);
    w.u16(q->udp_port);
    w.u8(1);
    w.str(me->id_text, HUB_ID_TEXT_BYTES);
    w.u32(me->report_flag);
    return finish(&w, length);
}

int32_t res_query_write_bt(uint8_t* out, uint32_t room, uint32_t sequence, const BtQuery* q, const HubIdentity* me,
                           uint32_t* length)
{
    // The hash has no zero substitute, so null is refused before str could read from it.
    if (q->info_hash == nullptr)
        return INVALID_ARGUMENT;
    Writer w(out, room);
    long_header(&w, sequence, HUB_CMD_BT_QUERY);
    w.str(me->peer_id, HUB_PEER_ID_BYTES);
    w.str(q->info_hash, HUB_ID_BYTES);
    w.u32(q->file_index);
    w.u32(q->serial);
    w.u8(q->flag);
    return finish(&w, length);
}

int32_t res_query_assemble(const uint8_t* packet, uint32_t packet_length, const char* host, uint16_t port,
                           bool via_gateway, uint8_t** out, uint32_t* out_length)
{
    *out = nullptr;
    *out_length = 0;
    if (packet == nullptr || packet_length < HUB_PLAIN_PREFIX)
        return INVALID_ARGUMENT;
    char header[kPostHeaderRoom];
    // The POST header precedes the body and needs its enciphered size in advance, so this result
    // must equal the length hub_packet_encrypt reports below.
    uint32_t content_length = hub_packet_wire_length(packet_length);
    int32_t n = hub_packet_post_header(header, sizeof header, host, port, content_length, via_gateway);
    // The sign is tested before the cast, since a negative n would turn into a huge unsigned
    // value.
    if (n < 0 || static_cast<uint32_t>(n) >= sizeof header - 1)
        return -1;
    uint32_t header_length = static_cast<uint32_t>(n);
    void* block = nullptr;
    // The extra cipher block is room for the packet to grow while it is enciphered in place.
    int32_t rc = pool_alloc(header_length + packet_length + HUB_CIPHER_BLOCK, &block);
    if (rc != 0)
        return rc;
    auto* bytes = static_cast<uint8_t*>(block);
    std::memcpy(bytes, header, header_length);
    std::memcpy(bytes + header_length, packet, packet_length);
    uint32_t wire = packet_length;
    // wire goes in as the plain length and comes back as the enciphered one. Only the part after
    // the POST header is enciphered.
    if ((rc = hub_packet_encrypt(bytes + header_length, &wire)) != 0) {
        pool_free(block);
        return rc;
    }
    *out = bytes;
    *out_length = header_length + wire;
    return 0;
}
