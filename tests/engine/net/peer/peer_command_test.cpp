// The peer commands against packets built here from the command tables: the writers byte for
// byte, the readers by peer version (what each version carries, and where a short or
// out-of-bounds command is refused), the range-list entries and the request response's header.
#include "engine/net/peer/peer_command.h"

#include "base/status.h"
#include "tests/engine/net/support/le_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using B = LeBytes;

// Twenty bytes, the size of a content id; kPeer below is sixteen, the size of a peer id. Both go
// on the wire behind a four-byte length, so they take 24 and 20 bytes in a packet.
const std::string kCid(20, 'C');
const std::string kPeer = "ABCDEFGHIJKLMNOV";
// The same number also turns up in this file as a reply result and as a bare command byte. The
// three uses are unrelated, so changing one must not drag the others along.
constexpr uint32_t kClientKind = 105;

// A command: the header (length counted from the command byte) and the body.
B command(uint32_t version, uint8_t cmd, const B& body)
{
    return B{}.u32(version).u32(body.size() + 1).u8(cmd).raw(body.bytes);
}

// What handshake and reply of the version carry after the handshake value; the extension comes
// from version extension_from.
B& versioned(B& b, uint32_t version, uint32_t extension_from, const std::string& extension)
{
    // The tail is cumulative: each test adds its group on top of the older ones, so the order of
    // these steps is the wire order. A version 57 peer sends the first two groups, 17 + 16 = 33
    // bytes, and nothing more. The final byte of this first group is what the readers report as
    // public_flag.
    if (version >= 52)
        b.u64(0).u64(0).u8(1);
    if (version >= 55)
        b.u32(0).u32(0).u32(0).u32(0);
    if (version >= 58)
        b.u32(kClientKind);
    if (version >= 59)
        b.u32(4);
    // The threshold is a parameter because the two commands differ: a reply carries the extension
    // from version 60, a handshake only from 61. An empty extension still takes five bytes, the
    // leading byte and a zero length.
    if (version >= extension_from)
        b.u8(0).str(extension);
    return b;
}

// A handshake body as a peer of the version writes it.
B handshake_body(uint32_t version, const std::string& address, const std::string& extension = "")
{
    B b = B{}.u32(0x80001234).u8(1).str(kCid).u64(5000000).u8(1).str(kPeer).str(address).u32(1080).u32(0x10400);
    // versioned hands back a reference to the local b; returning by value copies it before b goes
    // out of scope, so this return type must not become a reference.
    return versioned(b, version, 61, extension);
}

B reply_body(uint32_t version, uint8_t result)
{
    B b = B{}.u8(result).str(kPeer).u32(0x10400);
    return versioned(b, version, 60, "");
}

// Takes n as the writer reported it, so comparing the result with the expected bytes checks the
// reported length as well as the content.
std::string written(uint8_t* out, uint32_t n)
{
    return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// The limit applies to the whole command, the length field plus the eight bytes before the command
// byte: 65528 + 8 = 65536 passes and one more is refused. Version 51 is the oldest accepted. Only
// the nine header bytes are supplied, since the header is judged before the body is there.
TEST(PeerCommand, HeaderBoundsOnVersionAndLength)
{
    struct Case {
        uint32_t version;
        uint32_t length;
        int32_t rc;
    } cases[] = {
        {62, 65528, 0},              // total 65536
        {62, 65529, P2P_VIOLATION},  // total 65537
        {51, 1, 0},
        {50, 1, P2P_VIOLATION},
        {62, 0, P2P_VIOLATION},      // not even a command byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        B h = B{}.u32(c.version).u32(c.length).u8(107);
        PeerHeader out;
        EXPECT_EQ(peer_cmd_read_header(h.data(), h.size(), &out), c.rc);
        // Version and length are filled in even when the header is refused, so these checks run
        // for the failing rows too.
        EXPECT_EQ(out.version, c.version);
        EXPECT_EQ(peer_cmd_total(out), c.length + 8);
    }
    PeerHeader out;
    B short_header = B{}.u32(62).u32(1);
    // Eight bytes hold the version and length but no command byte, so the header is incomplete
    // although its length field is acceptable.
    EXPECT_EQ(peer_cmd_read_header(short_header.data(), short_header.size(), &out), P2P_VIOLATION);
}

TEST(PeerCommand, WritersProduceTheTablesBytes)
{
    uint8_t out[256];
    uint32_t n = 0;
    uint8_t peer[16];
    std::memcpy(peer, kPeer.data(), 16);

    PeerHandshakeFields f{0x80000005u, reinterpret_cast<const uint8_t*>(kCid.data()), 123456789012ull, peer,
                          "127.0.0.1", 9, 4321, 0x10400, 0};
    ASSERT_EQ(peer_cmd_write_handshake(out, sizeof out, &f, &n), 0);
    // The length is 117 bytes plus the nine of the address: 71 for the command byte and the fixed
    // fields with their length prefixes, 17 + 16 + 4 + 4 for the version groups and 5 for the
    // empty extension. The eight bytes of version and length bring the total to 125 + 9.
    B hs = B{}.u32(62).u32(117 + 9).u8(100).u32(0x80000005u).u8(1).str(kCid).u64(123456789012ull).u8(1).str(kPeer);
    hs.str("127.0.0.1").u32(4321).u32(0x10400).u64(0).u64(0).u8(0);
    hs.u32(0).u32(0).u32(0).u32(0).u32(kClientKind).u32(4).u8(0).u32(0);
    EXPECT_EQ(n, 125u + 9);
    EXPECT_EQ(written(out, n), hs.bytes);

    ASSERT_EQ(peer_cmd_write_reply(out, sizeof out, PEER_REPLY_ALREADY, peer, 0x10400, 1, &n), 0);
    // 72 is 26 bytes up to the capability-like word 0x10400, then 41 for the version groups and 5
    // for the empty extension. Unlike the handshake above, the public flag is passed as 1, so the
    // byte closing the 17-byte group differs.
    B reply = B{}.u32(62).u32(72).u8(101).u8(105).str(kPeer).u32(0x10400).u64(0).u64(0).u8(1);
    reply.u32(0).u32(0).u32(0).u32(0).u32(kClientKind).u32(4).u8(0).u32(0);
    EXPECT_EQ(n, 80u);
    EXPECT_EQ(written(out, n), reply.bytes);

    ASSERT_EQ(peer_cmd_write_range_query(out, sizeof out, &n), 0);
    EXPECT_EQ(written(out, n), B{}.u32(62).u32(10).u8(102).u8(1).u32(0).u32(0xFFFFFFFFu).bytes);
    ASSERT_EQ(peer_cmd_write_empty_range_list(out, sizeof out, &n), 0);
    EXPECT_EQ(written(out, n), B{}.u32(62).u32(6).u8(103).u8(0).u32(0).bytes);

    ASSERT_EQ(peer_cmd_write_request(out, sizeof out, 5ull * 16384, 1000, &n), 0);
    // The length 48 counts the command byte, 22 bytes up to the 5, six zero words and a closing
    // zero byte; with the eight bytes in front the request is 56 long. The short-room check
    // further down relies on that figure.
    B request = B{}.u32(62).u32(48).u8(106).u8(1).u64(5ull * 16384).u64(1000).u32(8192).u8(5);
    request.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u8(0);
    EXPECT_EQ(n, 56u);
    EXPECT_EQ(written(out, n), request.bytes);

    for (uint8_t cmd : {105, 108, 109, 116}) {
        ASSERT_EQ(peer_cmd_write_bare(out, sizeof out, cmd, &n), 0);
        EXPECT_EQ(written(out, n), B{}.u32(62).u32(1).u8(cmd).bytes);
    }
    // Command 100 is the handshake, which has a body, so the bare writer rejects it rather than
    // send a header with nothing behind it.
    EXPECT_EQ(peer_cmd_write_bare(out, sizeof out, 100, &n), INVALID_ARGUMENT);
    // Short room: nothing is reported written.
    EXPECT_EQ(peer_cmd_write_request(out, 55, 0, 1, &n), BUFFER_OVERFLOW);
    // The room given was 55, one byte less than a request needs. A zero count keeps a caller from
    // taking a partly filled buffer for a command.
    EXPECT_EQ(n, 0u);
}

TEST(PeerCommand, HandshakeReadByVersion)
{
    // The versions sit on both sides of each step in the layout: 51 and 54 around 52, 54 and 57
    // around 55, then 57 to 61 one by one. A reader that is off by one version reads past the end
    // or misses a field.
    for (uint32_t version : {51u, 54u, 57u, 58u, 59u, 60u, 61u, 62u}) {
        SCOPED_TRACE(version);
        B c = command(version, 100, handshake_body(version, "10.1.2.3", "xyz"));
        PeerHandshake h;
        ASSERT_EQ(peer_cmd_read_handshake(c.data(), c.size(), &h), 0);
        EXPECT_EQ(h.version, version);
        EXPECT_EQ(h.handshake_id, 0x80001234u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(h.content_id), 20), kCid);
        EXPECT_EQ(h.file_size, 5000000u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(h.peer_id), 16), kPeer);
        EXPECT_STREQ(h.address, "10.1.2.3");
        EXPECT_EQ(h.tcp_port, 1080u);
        // A version 51 handshake has no flag on the wire and must come out as 0, although the
        // builder writes 1 for newer versions.
        EXPECT_EQ(h.public_flag, version >= 52 ? 1 : 0);
        // Version 60 expects 0 here: the three bytes "xyz" are only sent from 61, one version
        // later than in a reply.
        EXPECT_EQ(h.extension_length, version >= 61 ? 3u : 0u);
        // One byte short of what the version carries: a read past the end.
        B short_one = c.cut(1);
        EXPECT_EQ(peer_cmd_read_handshake(short_one.data(), short_one.size(), &h), P2P_BAD_COMMAND);
    }
}

TEST(PeerCommand, HandshakeFieldsOutOfBoundsAreRefused)
{
    B bad_cid = command(62, 100, B{}.u32(1).u8(1).str(std::string(19, 'C')).u64(1).u8(1).str(kPeer).str("").u32(0).u32(0));
    B bad_peer = command(62, 100, B{}.u32(1).u8(1).str(kCid).u64(1).u8(1).str(kPeer.substr(1)).str("").u32(0).u32(0));
    // The address is kept as a terminated string, so 23 characters are the longest that fit and 24
    // are refused, not truncated.
    B long_address = command(62, 100, handshake_body(62, std::string(24, '1')));
    B longest_address = command(62, 100, handshake_body(62, std::string(23, '1')));
    PeerHandshake h;
    EXPECT_EQ(peer_cmd_read_handshake(bad_cid.data(), bad_cid.size(), &h), P2P_BAD_COMMAND);
    EXPECT_EQ(peer_cmd_read_handshake(bad_peer.data(), bad_peer.size(), &h), P2P_BAD_COMMAND);
    EXPECT_EQ(peer_cmd_read_handshake(long_address.data(), long_address.size(), &h), P2P_BAD_COMMAND);
    EXPECT_EQ(peer_cmd_read_handshake(longest_address.data(), longest_address.size(), &h), 0);
    EXPECT_EQ(std::strlen(h.address), 23u);
}

TEST(PeerCommand, OwnHandshakeReadsBack)
{
    // What this engine writes, another engine reads: the ruling's form after the six words.
    uint8_t out[256];
    uint32_t n = 0;
    uint8_t peer[16];
    std::memcpy(peer, kPeer.data(), 16);
    PeerHandshakeFields f{0x80000077u, reinterpret_cast<const uint8_t*>(kCid.data()), 77, peer, "192.168.0.1", 11,
                          1234, 0x10400, 0};
    ASSERT_EQ(peer_cmd_write_handshake(out, sizeof out, &f, &n), 0);
    PeerHandshake h;
    ASSERT_EQ(peer_cmd_read_handshake(out, n, &h), 0);
    EXPECT_EQ(h.handshake_id, 0x80000077u);
    EXPECT_STREQ(h.address, "192.168.0.1");
    EXPECT_EQ(h.tcp_port, 1234u);
    ASSERT_EQ(peer_cmd_write_reply(out, sizeof out, PEER_REPLY_ACCEPTED, peer, 0x10400, 1, &n), 0);
    PeerReply r;
    ASSERT_EQ(peer_cmd_read_reply(out, n, &r), 0);
    EXPECT_EQ(r.public_flag, 1);
}

// Result 0 accepts and 106 means busy; other values are refusals, including one such as 7 that has
// no meaning of its own here. The result byte is stored in every case, so a caller can still see
// why it was turned away.
TEST(PeerCommand, ReplyResultsAndVersions)
{
    struct Case {
        uint32_t version;
        uint8_t result;
        int32_t rc;
    } cases[] = {
        {54, 0, 0}, {57, 0, 0}, {58, 0, 0}, {62, 0, 0},
        {62, 105, P2P_HANDSHAKE_REFUSED}, {62, 7, P2P_HANDSHAKE_REFUSED}, {62, 106, P2P_PEER_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version * 1000 + c.result);
        B r = command(c.version, 101, reply_body(c.version, c.result));
        PeerReply out;
        EXPECT_EQ(peer_cmd_read_reply(r.data(), r.size(), &out), c.rc);
        EXPECT_EQ(out.result, c.result);
        // Only an accepted reply has to be complete. A refused one is decided at its result byte,
        // so cutting its tail would not change the answer.
        if (c.rc == 0) {
            EXPECT_EQ(out.public_flag, 1);
            B short_one = r.cut(1);
            EXPECT_EQ(peer_cmd_read_reply(short_one.data(), short_one.size(), &out), P2P_BAD_COMMAND);
        }
    }
    // A refusal needs nothing after its result byte.
    B bare = command(62, 101, B{}.u8(106));
    PeerReply out;
    EXPECT_EQ(peer_cmd_read_reply(bare.data(), bare.size(), &out), P2P_PEER_BUSY);
}

TEST(PeerCommand, RangeListEntries)
{
    struct Case {
        const char* name;
        // Each entry opens with a byte whose low half counts the start bytes and whose high half
        // counts the length bytes, both little-endian. 0x23 means three and two: 01 02 03 gives
        // start 0x030201 and 00 40 gives length 0x4000. A count above eight cannot fit 64 bits and
        // is refused.
        B entries;
        uint32_t count;
        uint64_t start, length;  // of the last entry read
        int32_t last;            // the walk's last answer
    } cases[] = {
        {"one byte each", B{}.u8(0x11).u8(5).u8(9), 1, 5, 9, 0},
        {"zero counts", B{}.u8(0x00), 1, 0, 0, 0},
        {"eight bytes each", B{}.u8(0x88).u64(0x0102030405060708ull).u64(0x1112131415161718ull), 1,
         0x0102030405060708ull, 0x1112131415161718ull, 0},
        {"three start bytes", B{}.u8(0x23).u8(0x01).u8(0x02).u8(0x03).u8(0x00).u8(0x40), 1, 0x030201, 0x4000, 0},
        {"nine start bytes", B{}.u8(0x09).u64(1).u8(1), 1, 0, 0, P2P_BAD_COMMAND},
        {"nine length bytes", B{}.u8(0x90).u64(1).u8(1), 1, 0, 0, P2P_BAD_COMMAND},
        {"cut short", B{}.u8(0x22).u16(7).u8(1), 1, 0, 0, P2P_BAD_COMMAND},
        {"fewer than counted", B{}.u8(0x11).u8(1).u8(1), 2, 1, 1, P2P_BAD_COMMAND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        B list = command(62, 103, B{}.u8(0).u32(c.count).raw(c.entries.bytes));
        PeerRangeWalk walk;
        // Opening the list succeeds even for the malformed rows: entries are decoded one at a
        // time, so a bad one shows up only when the walk reaches it.
        ASSERT_EQ(peer_cmd_read_range_list(list.data(), list.size(), &walk), 0);
        uint64_t start = 0, length = 0, last_start = 0, last_length = 0;
        int32_t rc;
        // The walk answers 1 for an entry, 0 at the end and an error otherwise. The last good pair
        // is copied aside, so the checks do not depend on what a failing call leaves in start and
        // length. With two entries counted but one present, the first is still delivered before
        // the error.
        while ((rc = peer_cmd_next_range(&walk, &start, &length)) == 1) {
            last_start = start;
            last_length = length;
        }
        EXPECT_EQ(rc, c.last);
        EXPECT_EQ(last_start, c.start);
        EXPECT_EQ(last_length, c.length);
    }
    // Here two of the count's four bytes are present, so the list is refused on opening, before
    // there is a walk.
    B no_count = command(62, 103, B{}.u8(0).u16(0));
    PeerRangeWalk walk;
    EXPECT_EQ(peer_cmd_read_range_list(no_count.data(), no_count.size(), &walk), P2P_BAD_COMMAND);
}

// From version 54 the header names its start and length, 13 bytes with the result; data may be
// followed by extra bytes, as the 25 in the first row. Version 53 has only the result byte, so the
// data length is what remains of the command: 1002 - 2 = 1000, with start 0.
TEST(PeerCommand, RequestResponseHeaderByVersion)
{
    struct Case {
        uint32_t version;
        B body;           // what follows the command byte, up to the data
        uint32_t length;  // header length field
        int32_t rc;
        uint64_t start;
        uint32_t d;
    } cases[] = {
        {62, B{}.u8(0).u64(32768).u32(16384), 1 + 13 + 16384 + 25, 0, 32768, 16384},
        {54, B{}.u8(0).u64(7).u32(65514), 1 + 13 + 65514, 0, 7, 65514},  // the most a command holds
        {62, B{}.u8(0).u64(0).u32(65537), 65528, P2P_VIOLATION, 0, 0},
        {62, B{}.u8(0).u64(0).u32(100), 1 + 13 + 99, P2P_VIOLATION, 0, 0},  // more than the command holds
        {62, B{}.u8(0).u64(0).u32(0), 14, P2P_VIOLATION, 0, 0},
        {62, B{}.u8(1), 1 + 1, P2P_REQUEST_REFUSED, 0, 0},
        {53, B{}.u8(0), 2 + 1000, 0, 0, 1000},
        {53, B{}.u8(0), 2, P2P_VIOLATION, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version * 100000 + c.d);
        B held = B{}.u32(c.version).u32(c.length).u8(107).raw(c.body.bytes);
        PeerData d;
        // Only the header is passed in, never the data, so the announced size is checked against
        // the length field. A refusal is recognised from its result byte alone, without the start
        // and length that an accepted version 62 response carries.
        EXPECT_EQ(peer_cmd_read_data_header(held.data(), held.size(), &d), c.rc);
        if (c.rc == 0) {
            // Ties the size function to the reader: callers use it to decide how many bytes to
            // collect first, 22 for version 62 and 10 for version 53.
            EXPECT_EQ(held.size(), peer_cmd_data_header_size(c.version));
            EXPECT_EQ(d.start, c.start);
            EXPECT_EQ(d.length, c.d);
        }
    }
}
