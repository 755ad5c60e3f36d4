/*
 * Checks hub answers in two stages: a read function takes the fixed fields and measures the item
 * list without decoding it, then a begin function copies the list's bounds into a walk, from which
 * each next call decodes one item. Binary fields pass through a bounded cursor whose error code is
 * expected to stay set, so long runs of fields are read without tests and judged once at the end.
 * Records and walks borrow the packet's bytes, which must outlive them. The CDN page functions at
 * the end are plain text searches and share no state with the rest.
 */
#include "engine/net/hub/res_query_answer.h"

#include "base/containers/field_cursor.h"
#include "base/status.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/hub/res_query_status.h"

#include <cstring>
#include <string_view>

using std::string_view;

namespace {

// 4 bytes of id length, 16 of id, 4 of address, two 2-byte ports, 2 single bytes and 4 of flags:
// 34. It must match what res_query_next_peer consumes for a tracker item, which has to use up the
// item exactly.
constexpr uint32_t kTrackerItem = 34;
// These four limits are exclusive: a name of 23 bytes passes, one of 24 fails the answer.
constexpr uint32_t kAnnounceNameLimit = 24;
constexpr uint32_t kAnnounceTextLimit = 256;
constexpr uint32_t kAnnounceEntryTextLimit = 128;
constexpr uint32_t kAnnounceValueLimit = 512;
constexpr uint32_t kGatewayPeerFlag = 0x8000;
// The CDN manager's page: the markers around one node, and the longest parts between them.
constexpr string_view kScriptStart = "<script>";
constexpr string_view kScriptEnd = "</script>";
constexpr string_view kAddressMark = "{ip:\"";
constexpr string_view kPortMark = "\",port:";
constexpr string_view kEntryEnd = "}";
// Unlike the limits above, these two are inclusive: an address of exactly 128 characters is still
// taken.
constexpr size_t kAddressLimit = 128;
constexpr size_t kPortDigits = 8;

// The answers' field reader: the shared one, with the answers' strings and ids.
struct Reader : FieldReader {
    using FieldReader::FieldReader;
    // A string whose length must be below limit: its bytes (null after a failure).
    const uint8_t* text(uint32_t limit, uint32_t* length)
    {
        uint32_t n = u32();
        *length = 0;
        if (rc != 0)
            return nullptr;
        if (n >= limit) {
            rc = RES_QUERY_BAD_REPLY;
            return nullptr;
        }
        *length = n;
        // The length is stored before the bytes are known to be there, so after a failed skip it
        // can be nonzero beside a null pointer. Callers must look at rc before they use the pair.
        return skip(n);
    }
    // An id of length 20, or (when allowed) 0.
    void id(uint8_t* out, uint32_t* present, bool may_be_empty)
    {
        uint32_t n = u32();
        *present = 0;
        if (rc != 0)
            return;
        if (n == 0 && may_be_empty)
            return;
        // Any other length fails the whole answer, and so does 0 where the id is required; the
        // check also keeps the copy within the caller's 20-byte array.
        if (n != HUB_ID_BYTES) {
            rc = RES_QUERY_BAD_REPLY;
            return;
        }
        bytes(out, HUB_ID_BYTES);
        *present = rc == 0 ? 1 : 0;
    }
    // Any failure is a malformed answer.
    int32_t status() const { return rc == 0 ? 0 : RES_QUERY_BAD_REPLY; }
};

// The cast to unsigned matters: with a signed char, bytes from 0x80 up would be negative and be
// refused as control characters. Empty text passes, so a server without a referer stays usable.
bool safe_text(const char* text, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool alphanumeric(const uint8_t* text, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// The long header; the reader stands on the result byte afterwards.
void long_header(Reader* r, uint32_t* sequence)
{
    // Six fields of 4+4+4+4+2+2 bytes put the result byte at offset 20. The last u16, at 18, is
    // the command, which res_query_command_of reads separately.
    r->u32();
    *sequence = r->u32();
    r->u32();
    r->u32();
    r->u16();
    r->u16();
}

void short_header(Reader* r, uint32_t* sequence)
{
    // 4+4+4+1 bytes, so the result byte is at offset 13, right after the command byte at 12.
    r->u32();
    *sequence = r->u32();
    r->u32();
    r->u8();
}

// Steps over count items, each a u32 length and that many bytes. With stop_at_short an item
// longer than what is left ends the list there (*count lowered); otherwise that is a failure.
void skip_items(Reader* r, uint32_t* count, bool stop_at_short)
{
    // A huge count cannot keep this loop going: each item takes at least its 4 length bytes, so
    // the reader runs dry and rc ends it.
    for (uint32_t i = 0; i < *count && r->rc == 0; ++i) {
        // Peeking through a copy leaves the real reader in front of the short item. With 3 items
        // stated and the third claiming 50 bytes where 10 remain, the count becomes 2. A list that
        // runs out before a length is complete still fails, even with stop_at_short.
        Reader probe = *r;
        uint32_t n = probe.u32();
        if (probe.rc == 0 && n > probe.left() && stop_at_short) {
            *count = i;
            return;
        }
        r->skip(r->u32());
    }
}

}  // namespace

// The result is wider than either command field, so -1 cannot be confused with a command. The long
// form's two bytes are joined low byte first.
int32_t res_query_command_of(const uint8_t* packet, uint32_t length, bool long_form)
{
    if (packet == nullptr)
        return -1;
    if (long_form)
        return length >= HUB_LONG_HEADER ? packet[HUB_LONG_COMMAND_AT] | (packet[HUB_LONG_COMMAND_AT + 1] << 8) : -1;
    return length >= HUB_SHORT_HEADER ? packet[HUB_SHORT_COMMAND_AT] : -1;
}

int32_t res_query_read_shub_answer(const uint8_t* packet, uint32_t length, ShubAnswer* out)
{
    std::memset(out, 0, sizeof *out);
    Reader r(packet, length);
    long_header(&r, &out->sequence);
    out->result = r.u8();
    if (r.rc != 0)
        return RES_QUERY_BAD_REPLY;
    // For an unknown file only one word may follow, or two when the first is 1, and nothing after
    // them. The answer for a known file is not held to an exact end.
    if (out->result == 0) {
        ShubAnswer empty{};
        empty.sequence = out->sequence;
        if (r.u32() == 1)
            r.u32();
        *out = empty;
        return r.rc == 0 && r.left() == 0 ? 0 : RES_QUERY_BAD_REPLY;
    }
    out->file_size = r.u64();
    r.id(out->cid, &out->has_cid, true);
    r.u64();
    out->server_count = r.u32();
    out->servers = r.cursor;
    // A cut-off server item spoils the whole answer here, whereas the peer answer keeps the items
    // before the cut.
    skip_items(&r, &out->server_count, false);
    out->servers_length = r.rc == 0 ? static_cast<uint32_t>(r.cursor - out->servers) : 0;
    r.u8();
    r.id(out->gcid, &out->has_gcid, true);
    out->a = r.u32();
    out->b = r.u32();
    r.u8();
    // No limit of its own applies: the bytes left in the packet bound the hash list. Whether it
    // holds a whole number of 20-byte hashes is not checked here.
    out->hashes = r.text(UINT32_MAX, &out->hash_length);
    if (out->hash_length == 0)
        out->hashes = nullptr;
    r.skip(4);
    r.u32();
    // The unnamed reads around this one only move the cursor; dropping or reordering one would
    // shift every later field.
    out->second_word = r.u32();
    r.u32();
    r.u32();
    r.u32();
    r.u8();
    r.u32();
    r.u8();
    out->second_byte = r.u8();
    r.u8();
    r.u8();
    r.u8();
    uint32_t suffix_length = 0;
    // At most 15 bytes are accepted, so the last byte of the zeroed 16-byte array remains as
    // terminator. A suffix with other characters is left empty without failing the answer.
    const uint8_t* suffix = r.text(HUB_SUFFIX_LIMIT, &suffix_length);
    // The suffix becomes part of a file name: only letters and digits are taken.
    if (suffix != nullptr && alphanumeric(suffix, suffix_length))
        std::memcpy(out->suffix, suffix, suffix_length);
    r.u32();
    r.u8();
    r.u8();
    int32_t rc = r.status();
    // Fields read before the failure are wiped, pointers into the packet included; only the
    // sequence number survives a bad answer.
    if (rc != 0) {
        uint32_t sequence = out->sequence;
        std::memset(out, 0, sizeof *out);
        out->sequence = sequence;
    }
    return rc;
}

// An answer wiped after a failure has a null list, so its walk ends at the first call.
void res_query_servers_begin(const ShubAnswer* answer, ServerWalk* walk)
{
    walk->cursor = answer->servers;
    walk->remaining = static_cast<int32_t>(answer->servers_length);
    walk->left = answer->servers != nullptr ? answer->server_count : 0;
}

int32_t res_query_next_server(ServerWalk* walk, HubServer* out)
{
    std::memset(out, 0, sizeof *out);
    if (walk->left == 0)
        return 0;
    Reader list(walk->cursor, static_cast<uint32_t>(walk->remaining));
    uint32_t item_length = list.u32();
    const uint8_t* item = list.skip(item_length);
    if (list.rc != 0) {
        walk->left = 0;
        return RES_QUERY_BAD_REPLY;
    }
    // The walk moves on by the item's stated length before the item is decoded, so the next item's
    // position does not depend on the fields inside this one.
    walk->cursor = list.cursor;
    walk->remaining = list.remaining;
    --walk->left;
    Reader r(item, item_length);
    out->url = reinterpret_cast<const char*>(r.text(HUB_TEXT_LIMIT, &out->url_length));
    out->referer = reinterpret_cast<const char*>(r.text(HUB_TEXT_LIMIT, &out->referer_length));
    // Ten skipped fields take 22 bytes and the source kind is the 23rd. With the two length words
    // an item is 31 bytes plus its texts: a 20-byte URL without referer makes 51.
    r.u32();
    r.u8();
    r.u32();
    r.u8();
    r.u8();
    r.u8();
    r.u32();
    r.u8();
    r.u32();
    r.u8();
    out->source_kind = r.u8();
    // An item must be used up exactly. Setting left to 0 means the error is returned once and
    // later calls report the end.
    if (r.rc != 0 || r.left() != 0) {
        walk->left = 0;
        std::memset(out, 0, sizeof *out);
        return RES_QUERY_BAD_REPLY;
    }
    // An unusable item still returns 1 and the walk goes on, so the caller has to test this flag
    // before using the URL.
    out->usable = out->url_length != 0 && safe_text(out->url, out->url_length) &&
                          safe_text(out->referer, out->referer_length)
                      ? 1
                      : 0;
    return 1;
}

int32_t res_query_read_peer_answer(const uint8_t* packet, uint32_t length, PeerAnswer* out)
{
    std::memset(out, 0, sizeof *out);
    Reader r(packet, length);
    short_header(&r, &out->sequence);
    out->result = r.u8();
    if (r.rc != 0)
        return RES_QUERY_BAD_REPLY;
    // The sense is opposite to the server hub's answer: here 0 is the result that carries data.
    if (out->result != 0)
        return r.left() == 0 ? 0 : RES_QUERY_BAD_REPLY;
    r.id(out->cid, &out->has_cid, true);
    out->file_size = r.u64();
    r.id(out->gcid, &out->has_gcid, false);
    r.u8();
    // The stated count is kept because skip_items may lower peer_count; comparing the two shows
    // whether the list was complete.
    uint32_t stated = r.u32();
    out->peer_count = stated;
    out->peers = r.cursor;
    skip_items(&r, &out->peer_count, true);
    out->peers_length = r.rc == 0 ? static_cast<uint32_t>(r.cursor - out->peers) : 0;
    // A list that ended early has no trailing fields to read.
    if (r.rc == 0 && out->peer_count == stated) {
        r.u32();
        r.u16();
    }
    int32_t rc = r.status();
    if (rc != 0) {
        uint32_t sequence = out->sequence;
        std::memset(out, 0, sizeof *out);
        out->sequence = sequence;
    }
    return rc;
}

int32_t res_query_read_tracker_answer(const uint8_t* packet, uint32_t length, PeerAnswer* out)
{
    std::memset(out, 0, sizeof *out);
    out->tracker = 1;
    out->file_size = ~0ull;
    Reader r(packet, length);
    short_header(&r, &out->sequence);
    out->result = r.u8();
    uint32_t stated = r.u32();
    if (r.rc != 0)
        return RES_QUERY_BAD_REPLY;
    // Only whole items count: with 100 bytes left, 2 fit, so a stated 5 becomes 2 and the tag
    // stays 0. Taking the smaller number also keeps the multiplication below from overflowing.
    uint32_t fit = r.left() / kTrackerItem;
    out->peer_count = stated < fit ? stated : fit;
    out->peers = r.skip(out->peer_count * kTrackerItem);
    out->peers_length = out->peer_count * kTrackerItem;
    if (out->peer_count == stated) {
        r.u32();
        out->tag = r.u32();
        r.u16();
    }
    // The wipe also resets the tracker mark and the all-ones file size set at the start.
    if (r.rc != 0) {
        uint32_t sequence = out->sequence;
        std::memset(out, 0, sizeof *out);
        out->sequence = sequence;
        return RES_QUERY_BAD_REPLY;
    }
    return 0;
}

void res_query_peers_begin(const PeerAnswer* answer, PeerWalk* walk)
{
    walk->cursor = answer->peers;
    walk->remaining = static_cast<int32_t>(answer->peers_length);
    walk->left = answer->peers != nullptr ? answer->peer_count : 0;
    walk->tracker = answer->tracker;
}

int32_t res_query_next_peer(PeerWalk* walk, HubPeer* out)
{
    std::memset(out, 0, sizeof *out);
    if (walk->left == 0)
        return 0;
    Reader list(walk->cursor, static_cast<uint32_t>(walk->remaining));
    uint32_t item_length = walk->tracker ? kTrackerItem : list.u32();
    const uint8_t* item = list.skip(item_length);
    if (list.rc != 0) {
        walk->left = 0;
        return RES_QUERY_BAD_REPLY;
    }
    walk->cursor = list.cursor;
    walk->remaining = list.remaining;
    --walk->left;
    Reader r(item, item_length);
    // A wrong id length is only noted here; the remaining reads stay within the item and the
    // verdict falls at the end.
    bool ok = r.u32() == HUB_PEER_ID_BYTES;
    r.bytes(out->peer_id, HUB_PEER_ID_BYTES);
    if (!walk->tracker)
        r.skip(r.u32());
    // Copied as raw bytes, not read as a number, so the address keeps its network order on any
    // host.
    r.bytes(&out->ip, 4);
    out->tcp_port = r.u16();
    // One byte left after the TCP port marks the short form; otherwise 8 bytes must follow
    // (2+1+1+4). Tracker items have no short form.
    if (!walk->tracker && r.left() == 1) {
        out->flags = r.u8();
    } else {
        out->udp_port = r.u16();
        out->level = r.u8();
        r.u8();
        out->flags = r.u32();
    }
    if (!ok || r.rc != 0 || r.left() != 0) {
        walk->left = 0;
        std::memset(out, 0, sizeof *out);
        return RES_QUERY_BAD_REPLY;
    }
    out->capability = static_cast<uint8_t>(out->flags & 0xFF);
    return 1;
}

// For example flags 0x8002 qualify and 0x8001 do not. A short-form item's flags come from one byte
// and cannot reach 0x8000.
bool res_query_peer_reachable_via_gateway(const HubPeer* peer)
{
    return (peer->flags & kGatewayPeerFlag) != 0 && (peer->flags & 1) == 0;
}

int32_t res_query_read_bt_answer(const uint8_t* packet, uint32_t length, BtAnswer* out)
{
    std::memset(out, 0, sizeof *out);
    Reader r(packet, length);
    long_header(&r, &out->sequence);
    out->result = r.u8();
    if (r.rc != 0)
        return RES_QUERY_BAD_REPLY;
    if (out->result == 0)
        return 0;
    out->x = r.u32();
    // A zero x is a valid short answer, while an x cut off by the packet's end is an error;
    // status() tells them apart.
    if (r.rc != 0 || out->x == 0)
        return r.status();
    out->file_size = r.u64();
    uint32_t has_cid = 0;
    r.id(out->cid, &has_cid, false);
    r.id(out->gcid, &out->has_gcid, true);
    out->a = r.u32();
    out->b = r.u32();
    out->c = r.u32();
    out->d = r.u32();
    // The trailing count must match the rest of the packet exactly. Setting rc sends a mismatch
    // through the same wipe as a failed read.
    if (r.rc == 0 && out->d != r.left())
        r.rc = RES_QUERY_BAD_REPLY;
    out->trailing = r.skip(out->d);
    if (r.rc != 0) {
        uint32_t sequence = out->sequence;
        std::memset(out, 0, sizeof *out);
        out->sequence = sequence;
        return RES_QUERY_BAD_REPLY;
    }
    return 0;
}

// Nothing is handed out: the fields are walked only to see that lengths and limits hold. A result
// of 0 ends the check with success.
int32_t res_query_read_announce_answer(const uint8_t* packet, uint32_t length)
{
    Reader r(packet, length);
    uint32_t sequence = 0;
    long_header(&r, &sequence);
    uint8_t result = r.u8();
    if (r.rc != 0 || result == 0)
        return r.status();
    uint32_t n = 0;
    r.text(kAnnounceNameLimit, &n);
    r.u8();
    r.text(kAnnounceTextLimit, &n);
    r.text(kAnnounceTextLimit, &n);
    // Two lists of entries, each entry read within its own length.
    uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && r.rc == 0; ++i) {
        uint32_t entry_length = r.u32();
        const uint8_t* entry = r.skip(entry_length);
        if (entry == nullptr)
            break;
        Reader e(entry, entry_length);
        for (int t = 0; t < 3; ++t)
            e.text(kAnnounceEntryTextLimit, &n);
        if (e.rc != 0 || e.left() != 0)
            r.rc = RES_QUERY_BAD_REPLY;
    }
    count = r.u32();
    for (uint32_t i = 0; i < count && r.rc == 0; ++i) {
        uint32_t entry_length = r.u32();
        const uint8_t* entry = r.skip(entry_length);
        if (entry == nullptr)
            break;
        Reader e(entry, entry_length);
        // This word is a value under 512, not a length to skip by; with the 4 bytes and the word
        // after it, an entry is exactly 12 bytes.
        if (e.u32() >= kAnnounceValueLimit)
            e.rc = RES_QUERY_BAD_REPLY;
        e.skip(4);
        e.u32();
        if (e.rc != 0 || e.left() != 0)
            r.rc = RES_QUERY_BAD_REPLY;
    }
    r.skip(4);
    return r.status();
}

// Only the presence of both markers is tested, not their order. A null page counts as empty text.
bool res_query_cdn_page_ready(const char* page, size_t length)
{
    string_view text(page, page != nullptr ? length : 0);
    return text.find(kScriptStart) != string_view::npos && text.find(kScriptEnd) != string_view::npos;
}

uint32_t res_query_scan_cdn_page(const char* page, size_t length, CdnNodeFound found, void* user)
{
    string_view text(page, page != nullptr ? length : 0);
    size_t script_end = text.find(kScriptEnd);
    if (script_end == string_view::npos || found == nullptr)
        return 0;
    uint32_t reported = 0;
    size_t at = 0;
    for (;;) {
        // All three searches start from the same place, so a stray "}" or port marker ahead of the
        // address ends the scan instead of being skipped.
        size_t address = text.find(kAddressMark, at);
        size_t port = text.find(kPortMark, at);
        size_t end = text.find(kEntryEnd, at);
        if (address == string_view::npos || port == string_view::npos || end == string_view::npos)
            break;
        if (address >= script_end || port >= script_end || end >= script_end)
            break;
        // Each part lies between the start of its marker and the start of the next.
        if (port < address + kAddressMark.size() || end < port + kPortMark.size())
            break;
        if (port - address > kAddressMark.size() + kAddressLimit || end - port > kPortMark.size() + kPortDigits)
            break;
        char address_text[kAddressLimit + 1];
        size_t address_length = port - address - kAddressMark.size();
        std::memcpy(address_text, text.data() + address + kAddressMark.size(), address_length);
        address_text[address_length] = '\0';
        uint32_t number = 0;
        // Reading stops at the first non-digit, and no digits give 0. Eight digits at most keep
        // the number within 32 bits; 65616 is reported as 80.
        for (size_t i = port + kPortMark.size(); i < end && text[i] >= '0' && text[i] <= '9'; ++i)
            number = number * 10 + static_cast<uint32_t>(text[i] - '0');
        // The address sits in a local buffer that the next entry overwrites, so the callback must
        // copy it to keep it.
        found(user, address_text, static_cast<uint16_t>(number % 65536));
        ++reported;
        at = end + kEntryEnd.size();
    }
    return reported;
}
