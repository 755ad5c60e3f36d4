// The hub queries field by field: every query's size and the value at each fixed offset of its
// table, the variable-length queries read back field by field, and the assembled request (POST
// header, then the enciphered packet, whose Content-Length is the wire length).
#include "engine/net/hub/res_query_packet.h"

#include "base/memory/pool.h"
#include "base/status.h"
#include "engine/net/hub/hub_packet.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Builds queries from one fixed identity and compares the bytes with literal expected values, so a
// moved or resized field shows up as a mismatch. write() runs a query writer in a full-size buffer
// and cuts the result to the length the writer reports. The resulting Packet is then read either
// at absolute offsets, where the layout is fixed, or through its cursor, where strings shift what
// follows. Cursor reads must follow the order of the fields, since each one moves the position for
// the next. The last test passes a written query through assembly and decryption and expects the
// same plain bytes back.
HubIdentity identity()
{
    HubIdentity me{};
    std::memcpy(me.peer_id, "123456789012345V", 16);
    me.local_ip = 0x0100007F;  // 127.0.0.1 in network order
    me.capability = 0x6A;
    // Nine bytes take in the terminator; the queries carry only the eight characters, after a
    // length of 8.
    std::memcpy(me.id_text, "10400001", 9);
    me.report_flag = 0x104;
    return me;
}

const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                           0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};

// Little-endian reads at fixed offsets, and a cursor for the variable parts.
struct Packet {
    std::vector<uint8_t> bytes;
    size_t at = 0;

    // Starts at the highest byte and shifts down, so bytes 29 00 00 00 (hex) give 41. The checked
    // at() throws on a read past the packet's end, which fails the test.
    uint64_t le(size_t offset, int width) const
    {
        uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | bytes.at(offset + i);
        return v;
    }
    std::string raw(size_t offset, size_t n) const { return std::string(bytes.begin() + offset, bytes.begin() + offset + n); }
    uint64_t next(int width)
    {
        uint64_t v = le(at, width);
        at += width;
        return v;
    }
    std::string next_str()
    {
        // Reading the length moves the cursor to the first character, so raw() must come after it.
        auto n = static_cast<size_t>(next(4));
        std::string s = raw(at, n);
        at += n;
        return s;
    }
};



// The lambda binds the query and its sequence number; this supplies buffer, room and length. The
// return code is checked with EXPECT because gtest's ASSERT macros need a function returning void.
Packet write(int32_t rc_expected, const std::function<int32_t(uint8_t*, uint32_t, uint32_t*)>& fn)
{
    Packet p;
    p.bytes.resize(HUB_QUERY_ROOM);
    uint32_t length = 0;
    EXPECT_EQ(fn(p.bytes.data(), HUB_QUERY_ROOM, &length), rc_expected);
    p.bytes.resize(length);
    return p;
}

// The ids are binary with no terminator, so the length is passed explicitly.
std::string id_string(const uint8_t* id, size_t n = 20)
{
    return std::string(reinterpret_cast<const char*>(id), n);
}

}  // namespace

// The fixed-layout queries: total size, then (offset, width, value) rows of their tables.
TEST(ResQueryPacket, FixedQueriesMatchTheirTables)
{
    HubIdentity me = identity();
    struct Field {
        size_t offset;
        int width;
        uint64_t value;
    };
    // The size needs more than 32 bits, so the eight-byte row at offset 57 also checks the upper
    // half.
    PeerQuery peer{kCid, 0x123456789ull, kGcid, 20, 4};
    // The four bytes 9, 8, 7, 6 keep their order in the packet, so the little-endian row at offset
    // 98 reads 0x06070809.
    TrackerQuery tracker{77, kGcid, 5000, 1080, 3027, 20, {9, 8, 7, 6}, 0x5A5A};
    BtQuery bt{kGcid, 3, 11, 1};
    struct Case {
        const char* name;
        Packet packet;
        size_t size;
        std::vector<Field> fields;
        std::vector<std::pair<size_t, std::string>> texts;
    };
    // Offsets add up field by field: in the peer query the length 16 stands at 13, its text fills
    // 17 to 32, and the next length follows at 33. The value at offset 8 is the total less the
    // 12-byte prefix, here 138 - 12 = 126. The writers run while this array is initialised, before
    // the loop sets its trace name.
    Case cases[] = {
        {"peer query",
         write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_peer(o, r, 41, &peer, &me, l); }),
         138,
         {{0, 4, 65}, {4, 4, 41}, {8, 4, 126}, {12, 1, 59}, {13, 4, 16}, {33, 4, 20}, {57, 8, 0x123456789ull},
          {65, 4, 20}, {89, 4, 0x6A}, {93, 4, 0x0100007F}, {97, 4, 0}, {101, 1, 20}, {102, 1, 4}, {103, 4, 0},
          {107, 4, 0}, {111, 4, 105}, {115, 4, 0}, {119, 2, 0}, {121, 1, 1}, {122, 4, 8}, {134, 4, 0x104}},
         {{17, "123456789012345V"}, {37, id_string(kCid)}, {69, id_string(kGcid)}, {126, "10400001"}}},
        {"tracker query",
         write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_tracker(o, r, 2, &tracker, &me, l); }),
         127,
         {{0, 4, 65}, {4, 4, 2}, {8, 4, 115}, {12, 1, 22}, {13, 4, 77}, {17, 1, 1}, {18, 4, 20}, {42, 8, 5000},
          {50, 4, 16}, {70, 4, 0x0100007F}, {74, 2, 1080}, {76, 1, 20}, {77, 4, 0}, {81, 1, 0}, {82, 8, 0},
          {90, 4, 0x6A}, {94, 4, 0}, {98, 4, 0x06070809}, {102, 2, 0x5A5A}, {104, 4, 105}, {108, 2, 3027},
          {110, 1, 1}, {111, 4, 8}, {123, 4, 0x104}},
         {{22, id_string(kGcid)}, {54, "123456789012345V"}, {115, "10400001"}}},
        {"BT-hub query",
         write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_bt(o, r, 9, &bt, &me, l); }),
         73,
         {{0, 4, 54}, {4, 4, 9}, {8, 4, 61}, {12, 4, 0}, {16, 2, 0}, {18, 2, 4001}, {20, 4, 16}, {40, 4, 20},
          {64, 4, 3}, {68, 4, 11}, {72, 1, 1}},
         {{24, "123456789012345V"}, {44, id_string(kGcid)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stop the test on a wrong size, because the offsets below are valid only for a
        // packet of this length.
        ASSERT_EQ(c.packet.bytes.size(), c.size);
        for (const Field& f : c.fields)
            EXPECT_EQ(c.packet.le(f.offset, f.width), f.value) << "offset " << f.offset;
        for (const auto& [offset, text] : c.texts)
            EXPECT_EQ(c.packet.raw(offset, text.size()), text) << "offset " << offset;
    }
    // Room short by one byte: nothing usable.
    uint8_t small[137];
    uint32_t length = 0;
    EXPECT_EQ(res_query_write_peer(small, sizeof small, 0, &peer, &me, &length), BUFFER_OVERFLOW);
}

TEST(ResQueryPacket, AnnouncementFieldByField)
{
    HubIdentity me = identity();
    Packet p = write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_announce(o, r, 0, &me, l); });
    EXPECT_EQ(p.le(0, 4), 54u);
    EXPECT_EQ(p.le(8, 4), p.bytes.size() - 12);
    EXPECT_EQ(p.le(18, 2), 1005u);
    // The fixed part ends here: the 12-byte prefix, then eight bytes with the command number at
    // 18.
    p.at = 20;
    EXPECT_EQ(p.next_str(), "123456789012345V");
    // This query carries the address as dotted text, where the peer query carries four binary
    // bytes.
    EXPECT_EQ(p.next_str(), "127.0.0.1");
    EXPECT_EQ(p.next(4), 0x104u);
    // A string of length 1 holding a zero byte, which differs from an empty string; a plain ""
    // literal would not match it.
    EXPECT_EQ(p.next_str(), std::string(1, '\0'));
    EXPECT_EQ(p.next(4), 0xFFFFFFFFu);
    EXPECT_EQ(p.next(4), 0xFFFFFFFFu);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.next(4), 0u);
    EXPECT_EQ(p.next(4), HUB_CLIENT_CODE);
    EXPECT_EQ(p.next(4), 0u);
    EXPECT_EQ(p.next(4), 0u);
    EXPECT_EQ(p.next_str(), "10400001");
    EXPECT_EQ(p.next(4), 0u);
    // The cursor ending exactly at the size shows that no bytes follow the last field.
    EXPECT_EQ(p.at, p.bytes.size());
}

TEST(ResQueryPacket, FileQueryByUrlAndByContentId)
{
    HubIdentity me = identity();
    const std::string url = "http://127.0.0.1:8080/dir/file.bin";
    const std::string referer = "http://127.0.0.1/page.html";
    struct Case {
        const char* name;
        ShubQuery q;
        uint8_t flags;
        std::string key;
        std::string cid;  // as it stands after its u32 length
        uint64_t size;
        std::string page;
        std::string referer;
    };
    // The queries hold pointers into url, referer and this string, so all three must outlive the
    // cases.
    const std::string ph = HUB_PLACEHOLDER_URL;
    Case cases[] = {
        {"by URL",
         {0, {url.data(), (uint32_t)url.size()}, nullptr, 0, {url.data(), (uint32_t)url.size()}, 20, 20, 3, 0,
          {referer.data(), (uint32_t)referer.size()}},
         0, url, "", 0, url, referer},
        {"by content id with gcid",
         {SHUB_FLAG_BY_CID | SHUB_FLAG_GCID_KEY, {reinterpret_cast<const char*>(kGcid), 20}, kCid, 123456789,
          {ph.data(), (uint32_t)ph.size()}, 20, 20, 4, 0, {ph.data(), (uint32_t)ph.size()}},
         5, id_string(kGcid), id_string(kCid), 123456789, ph, ph},
        {"by content id without gcid",
         {SHUB_FLAG_BY_CID, {ph.data(), (uint32_t)ph.size()}, kCid, 99, {ph.data(), (uint32_t)ph.size()}, 20, 20, 0,
          0, {ph.data(), (uint32_t)ph.size()}},
         1, ph, id_string(kCid), 99, ph, ph},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_shub(o, r, 6, &c.q, &me, l); });
        EXPECT_EQ(p.le(4, 4), 6u);
        EXPECT_EQ(p.le(8, 4), p.bytes.size() - 12);
        EXPECT_EQ(p.le(18, 2), 2001u);
        p.at = 20;
        EXPECT_EQ(p.next(1), c.flags);
        EXPECT_EQ(p.next_str(), c.key);
        EXPECT_EQ(p.next_str(), c.cid);
        EXPECT_EQ(p.next(8), c.size);
        EXPECT_EQ(p.next_str(), c.page);
        EXPECT_EQ(p.next(4), 20u);
        EXPECT_EQ(p.next(1), 20u);
        EXPECT_EQ(p.next_str(), "123456789012345V");
        EXPECT_EQ(p.next(4), 0x0100007Fu);
        // One byte wide here, while the peer query gives the capability four.
        EXPECT_EQ(p.next(1), 0x6Au);
        EXPECT_EQ(p.next(4), c.q.serial);
        EXPECT_EQ(p.next(1), 0u);
        EXPECT_EQ(p.next_str(), c.referer);
        EXPECT_EQ(p.next_str(), "10400001");
        EXPECT_EQ(p.next(4), 0x104u);
        EXPECT_EQ(p.at, p.bytes.size());
    }
    // Texts of 512 bytes or more are refused.
    std::string long_url(512, 'a');
    // Starting from a query already accepted above leaves the changed text as the sole reason for
    // a refusal.
    ShubQuery q = cases[0].q;
    q.key = {long_url.data(), 512};
    write(INVALID_ARGUMENT, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_shub(o, r, 0, &q, &me, l); });
    q = cases[0].q;
    // The longest accepted length, tried on the other text field. The character after it is
    // another 'a', so the given length decides, not a terminator.
    q.referer = {long_url.data(), 511};
    write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_shub(o, r, 0, &q, &me, l); });
}

// The assembled request is returned with pool_free, so this test needs the pools fixture.
class ResQueryAssemble : public PoolsTest {};

TEST_F(ResQueryAssemble, PostHeaderThenTheEncipheredPacket)
{
    HubIdentity me = identity();
    BtQuery bt{kGcid, 3, 11, 1};
    Packet p = write(0, [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_bt(o, r, 9, &bt, &me, l); });
    uint8_t* request = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(res_query_assemble(p.bytes.data(), (uint32_t)p.bytes.size(), "127.0.0.1", 3076, false, &request, &length), 0);
    std::string text(reinterpret_cast<char*>(request), length);
    size_t header_end = text.find("\r\n\r\n") + 4;
    EXPECT_NE(text.find("Content-Length: 76\r\n"), std::string::npos);
    ASSERT_EQ(length - header_end, 76u);  // 61 plain bytes after the prefix go as 64
    // The first eight bytes stay in plain form. The length field at offset 8 is left out of the
    // comparison.
    EXPECT_EQ(text.substr(header_end, 8), p.raw(0, 8));
    std::vector<uint8_t> wire(request + header_end, request + length);
    // Goes in as the wire length, 12 + 64 = 76, and comes back as the plain length, 12 + 61 = 73.
    uint32_t n = static_cast<uint32_t>(wire.size());
    ASSERT_EQ(hub_packet_decrypt(wire.data(), &n), 0);
    EXPECT_EQ(n, 73u);
    // Decryption works in place and the vector keeps its 76 bytes, so n marks where the plain text
    // ends.
    EXPECT_EQ(std::string(wire.begin() + 12, wire.begin() + n), p.raw(12, 61));
    pool_free(request);

    // A line break in the host would split the header line, so the call must fail. request still
    // holds the freed pointer beforehand, so the null check below proves that the failing call
    // resets it.
    EXPECT_EQ(res_query_assemble(p.bytes.data(), (uint32_t)p.bytes.size(), "bad\nhost", 1, false, &request, &length), -1);
    EXPECT_EQ(request, nullptr);
}
