// The answer readers over answers built here byte by byte from the answer tables: what each
// reader hands out, and a table of malformed answers with the reader's verdict. Then the CDN
// manager's page scan.
#include "engine/net/hub/res_query_answer.h"

#include "engine/net/hub/res_query_status.h"
#include "tests/engine/net/support/le_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An answer under construction.
using B = LeBytes;

// A long header of 20 bytes, whose command is the u16 at offset 18, then the result byte. The
// length word at offset 8 stays 0 although a body follows: the readers go by the size they are
// given.
B long_reply(uint32_t sequence, uint16_t command, uint8_t result)
{
    return B{}.u32(54).u32(sequence).u32(0).u32(0).u16(0).u16(command).u8(result);
}

// The short form has a one-byte command at offset 12, directly after the twelve-byte prefix, and
// the result at offset 13.
B short_reply(uint32_t sequence, uint8_t command, uint8_t result)
{
    return B{}.u32(65).u32(sequence).u32(0).u8(command).u8(result);
}

// Ids of the required 20 bytes, each from its own letter, so that a reader taking one for the
// other is caught.
const std::string kCid(20, 'C');
const std::string kGcid(20, 'G');
// Sixteen characters, the length a peer id must have; substr(1) later makes one of 15.
const std::string kPeerA = "AAAAAAAAAAAAAAAV";
const std::string kPeerB = "BBBBBBBBBBBBBBBV";

// Only the two strings and the closing kind are looked at by the tests; the zeros between them
// have to be there in these widths for the kind to be found at the end.
B server_item(const std::string& url, const std::string& referer, uint8_t kind)
{
    return B{}.str(url).str(referer).u32(0).u8(0).u32(0).u8(0).u8(0).u8(0).u32(0).u8(0).u32(0).u8(0).u8(kind);
}

// A found answer: its servers, then the rest, with the suffix given.
B shub_found(const std::vector<B>& servers, const std::string& suffix = "mp4", const std::string& hashes = std::string(40, 'H'))
{
    // The count comes before the items, and each item carries its own length, so the reader can
    // step over the list and leave its contents to the walk.
    B b = long_reply(7, 2002, 1).u64(5000000).str(kCid).u64(0).u32(servers.size());
    for (const B& s : servers)
        b.item(s);
    b.u8(0).str(kGcid).u32(0xAAAA).u32(262144).u8(0).str(hashes);
    // Two runs of five, first words and then bytes. The second of each run has a value of its own,
    // 0x2222 and 0x22, so a reader that picks a neighbour fails on second_word or second_byte.
    b.raw(std::string(4, '\0')).u32(1).u32(0x2222).u32(3).u32(4).u32(5).u8(0).u32(0).u8(1).u8(0x22).u8(3).u8(4).u8(5);
    return b.str(suffix).u32(0).u8(0).u8(0);
}

// The string after the id has a length but no place in HubPeer; the reader must pass over it to
// reach the address. The low byte of flags is what comes out as the capability.
B peer_long(const std::string& id, uint32_t ip, uint16_t tcp, uint16_t udp, uint8_t level, uint32_t flags)
{
    return B{}.str(id).str("skipped").u32(ip).u16(tcp).u16(udp).u8(level).u8(0).u32(flags);
}

// Ends after the capability byte, without UDP port, level or flags; the reader reports 0 for the
// port and the level.
B peer_short(const std::string& id, uint32_t ip, uint16_t tcp, uint8_t capability)
{
    return B{}.str(id).str("").u32(ip).u16(tcp).u8(capability);
}

// A stated count of ~0u means the true number of items; another value lets the count differ from
// the list.
B peer_answer(const std::vector<B>& items, uint32_t stated = ~0u)
{
    B b = short_reply(3, 60, 0).str(kCid).u64(777).str(kGcid).u8(0).u32(stated == ~0u ? items.size() : stated);
    for (const B& i : items)
        b.item(i);
    // The u32 and u16 that close a peer answer; dropping even one byte of them makes the answer
    // malformed.
    return b.u32(0).u16(0);
}

// Has no skipped string, and callers append it raw without a length in front, because the
// tracker's items are of fixed size.
B tracker_item(const std::string& id, uint32_t ip, uint16_t tcp, uint16_t udp, uint8_t level, uint32_t flags)
{
    return B{}.str(id).u32(ip).u16(tcp).u16(udp).u8(level).u8(0).u32(flags);
}

// Collects the peers until the walk stops and leaves the final return value in *last: 0 for a list
// read to its end, an error code when an item was malformed. The peers before the stop are
// returned in both cases.
std::vector<HubPeer> walk_peers(const PeerAnswer& a, int32_t* last)
{
    PeerWalk w;
    res_query_peers_begin(&a, &w);
    std::vector<HubPeer> peers;
    HubPeer p;
    while ((*last = res_query_next_peer(&w, &p)) == 1)
        peers.push_back(p);
    return peers;
}

}  // namespace

TEST(ResQueryAnswer, ServerHubFoundWithItsServers)
{
    // Three servers: a plain one, one whose referer contains a line break, and one with an empty
    // referer, which is still usable.
    B answer = shub_found({server_item("http://127.0.0.1:81/a.bin", "http://127.0.0.1/r", 'a'),
                           server_item("http://127.0.0.1:82/a.bin", "x\r\nHost: evil", 'b'),
                           server_item("http://127.0.0.1:83/a.bin", "", 'j')});
    ShubAnswer a;
    ASSERT_EQ(res_query_read_shub_answer(answer.data(), answer.size(), &a), 0);
    // The sequence and result come from the header shub_found builds; the fields after them show
    // that the reader found its way past the list of three items.
    EXPECT_EQ(a.sequence, 7u);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.file_size, 5000000u);
    EXPECT_EQ(a.has_cid, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.cid), 20), kCid);
    EXPECT_EQ(a.has_gcid, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.gcid), 20), kGcid);
    EXPECT_EQ(a.a, 0xAAAAu);
    EXPECT_EQ(a.b, 262144u);
    EXPECT_EQ(a.hash_length, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.hashes), 40), std::string(40, 'H'));
    EXPECT_EQ(a.second_word, 0x2222u);
    EXPECT_EQ(a.second_byte, 0x22);
    EXPECT_STREQ(a.suffix, "mp4");
    ASSERT_EQ(a.server_count, 3u);

    ServerWalk w;
    res_query_servers_begin(&a, &w);
    HubServer s;
    ASSERT_EQ(res_query_next_server(&w, &s), 1);
    EXPECT_EQ(std::string(s.url, s.url_length), "http://127.0.0.1:81/a.bin");
    EXPECT_EQ(std::string(s.referer, s.referer_length), "http://127.0.0.1/r");
    EXPECT_EQ(s.source_kind, 'a');
    EXPECT_EQ(s.usable, 1u);
    ASSERT_EQ(res_query_next_server(&w, &s), 1);
    // The unusable server is still handed out with return value 1; whoever walks the list has to
    // look at usable.
    EXPECT_EQ(s.usable, 0u);  // a line break in the referer would reach a request
    ASSERT_EQ(res_query_next_server(&w, &s), 1);
    EXPECT_EQ(s.source_kind, 'j');
    EXPECT_EQ(s.usable, 1u);
    EXPECT_EQ(res_query_next_server(&w, &s), 0);

    // A malformed item ends the walk after the good ones.
    B bad = shub_found({server_item("http://127.0.0.1:81/a.bin", "", 'a'), server_item(std::string(512, 'u'), "", 'a'),
                        server_item("http://127.0.0.1:83/a.bin", "", 'a')});
    // Reading the answer succeeds although its second server has a URL of 512 characters: the
    // items' contents are examined only by the walk.
    ASSERT_EQ(res_query_read_shub_answer(bad.data(), bad.size(), &a), 0);
    res_query_servers_begin(&a, &w);
    EXPECT_EQ(res_query_next_server(&w, &s), 1);
    EXPECT_EQ(res_query_next_server(&w, &s), RES_QUERY_BAD_REPLY);
    // After an error the walk is over and returns 0, so the sound third server is not reached.
    EXPECT_EQ(res_query_next_server(&w, &s), 0);

    // A suffix is taken only when it is letters and digits: it becomes part of a file name.
    for (const char* suffix : {"..\\x", "a.b", "mp3\r", "a/b"}) {
        // An odd suffix does not spoil the answer: the read returns 0, the suffix comes out empty
        // and the other fields keep their values.
        B odd = shub_found({}, suffix);
        ASSERT_EQ(res_query_read_shub_answer(odd.data(), odd.size(), &a), 0) << suffix;
        EXPECT_STREQ(a.suffix, "") << suffix;
        EXPECT_EQ(a.b, 262144u);
    }
}

TEST(ResQueryAnswer, MalformedAndShortAnswers)
{
    B one_server = shub_found({server_item("http://127.0.0.1:81/a.bin", "", 'a')});
    // The extra byte is inside the item, so the length written in front of it counts it too; the
    // case after the table uses it.
    B item_with_extra = server_item("http://127.0.0.1:81/a.bin", "", 'a').u8(0);
    struct Case {
        const char* name;
        B answer;
        // A plain function pointer gives readers with different answer types one shape in the
        // table.
        int (*read)(const B&);
        int32_t rc;
    };
    // The wrappers capture nothing, so the unary plus in the table can turn each into a function
    // pointer. The answer struct is dropped, as only the verdict counts here.
    auto shub = [](const B& b) {
        ShubAnswer a;
        return res_query_read_shub_answer(b.data(), b.size(), &a);
    };
    auto peer = [](const B& b) {
        PeerAnswer a;
        return res_query_read_peer_answer(b.data(), b.size(), &a);
    };
    auto tracker = [](const B& b) {
        PeerAnswer a;
        return res_query_read_tracker_answer(b.data(), b.size(), &a);
    };
    auto bt = [](const B& b) {
        BtAnswer a;
        return res_query_read_bt_answer(b.data(), b.size(), &a);
    };
    auto announce = [](const B& b) { return res_query_read_announce_answer(b.data(), b.size()); };
    // Has one item in each of its two lists and four closing bytes, so that cutting a single byte
    // is enough to make it malformed.
    B announce_full = long_reply(0, 1006, 1).str("name").u8(0).str("t1").str("t2").u32(1).item(B{}.str("a").str("b").str("c"))
                          .u32(1).item(B{}.u32(511).raw("abcd").u32(0)).raw("zzzz");
    // Cases come in pairs around a limit where there is one: a suffix of 15 passes and 16 fails. A
    // server hub answer without a find holds either the word 0 alone or a 1 and one more word. In
    // the BT answer the gcid may be empty but the content id may not, and d must equal the number
    // of bytes that follow.
    const Case cases[] = {
        {"shub: found", one_server, +shub, 0},
        {"shub: not found, one word", long_reply(1, 2002, 0).u32(0), +shub, 0},
        {"shub: not found, 1 and a word", long_reply(1, 2002, 0).u32(1).u32(9), +shub, 0},
        {"shub: not found, a byte more", long_reply(1, 2002, 0).u32(1).u32(9).u8(0), +shub, RES_QUERY_BAD_REPLY},
        {"shub: not found, word missing", long_reply(1, 2002, 0).u32(1), +shub, RES_QUERY_BAD_REPLY},
        {"shub: header only", long_reply(1, 2002, 0).cut(1), +shub, RES_QUERY_BAD_REPLY},
        {"shub: last byte missing", one_server.cut(1), +shub, RES_QUERY_BAD_REPLY},
        {"shub: suffix of 16", shub_found({}, std::string(16, 's')), +shub, RES_QUERY_BAD_REPLY},
        {"shub: suffix of 15", shub_found({}, std::string(15, 's')), +shub, 0},
        {"shub: content id of 19",
         long_reply(1, 2002, 1).u64(5).str(std::string(19, 'c')), +shub, RES_QUERY_BAD_REPLY},
        {"shub: item longer than the answer",
         long_reply(1, 2002, 1).u64(5).str(kCid).u64(0).u32(1).u32(5000), +shub, RES_QUERY_BAD_REPLY},
        {"peer: found", peer_answer({peer_long(kPeerA, 1, 2, 3, 4, 5)}), +peer, 0},
        {"peer: result 1, nothing more", short_reply(1, 60, 1), +peer, 0},
        {"peer: result 1, a byte more", short_reply(1, 60, 1).u8(0), +peer, RES_QUERY_BAD_REPLY},
        {"peer: gcid of 0", short_reply(1, 60, 0).str(kCid).u64(1).str("").u8(0).u32(0).u32(0).u16(0), +peer,
         RES_QUERY_BAD_REPLY},
        {"peer: trailing u16 missing", peer_answer({}).cut(1), +peer, RES_QUERY_BAD_REPLY},
        {"tracker: two items", B{short_reply(1, 236, 0).u32(2).raw(tracker_item(kPeerA, 1, 2, 3, 4, 5).bytes)
                                     .raw(tracker_item(kPeerB, 1, 2, 3, 4, 5).bytes).u32(0).u32(0x77).u16(0)},
         +tracker, 0},
        {"tracker: trailing u16 missing", short_reply(1, 236, 0).u32(0).u32(0).u32(0).u8(0), +tracker, RES_QUERY_BAD_REPLY},
        {"bt: result 0", long_reply(1, 4002, 0), +bt, 0},
        {"bt: x 0", long_reply(1, 4002, 1).u32(0), +bt, 0},
        {"bt: found", long_reply(1, 4002, 1).u32(1).u64(9).str(kCid).str("").u32(1).u32(2).u32(3).u32(2).raw("tt"), +bt, 0},
        {"bt: d too small", long_reply(1, 4002, 1).u32(1).u64(9).str(kCid).str("").u32(1).u32(2).u32(3).u32(1).raw("tt"),
         +bt, RES_QUERY_BAD_REPLY},
        {"bt: content id empty", long_reply(1, 4002, 1).u32(1).u64(9).str("").str("").u32(1).u32(2).u32(3).u32(0), +bt,
         RES_QUERY_BAD_REPLY},
        {"announce: result 0", long_reply(1, 1006, 0), +announce, 0},
        {"announce: full", announce_full, +announce, 0},
        {"announce: name of 24",
         long_reply(0, 1006, 1).str(std::string(24, 'n')).u8(0).str("").str("").u32(0).u32(0).raw("zzzz"), +announce,
         RES_QUERY_BAD_REPLY},
        {"announce: cut", announce_full.cut(1), +announce, RES_QUERY_BAD_REPLY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.read(c.answer), c.rc) << c.name;

    // A server item with a byte left over is malformed.
    B extra = long_reply(1, 2002, 1).u64(5).str(kCid).u64(0).u32(1).item(item_with_extra);
    // The rest of a found answer, with empty hashes and suffix. It is complete, so the read
    // succeeds and the verdict falls to the walk.
    extra.u8(0).str(kGcid).u32(0).u32(0).u8(0).str("").raw(std::string(4, '\0')).u32(0).u32(0).u32(0).u32(0).u32(0).u8(0).u32(0);
    extra.u8(0).u8(0).u8(0).u8(0).u8(0).str("").u32(0).u8(0).u8(0);
    ShubAnswer a;
    ASSERT_EQ(res_query_read_shub_answer(extra.data(), extra.size(), &a), 0);
    ServerWalk w;
    res_query_servers_begin(&a, &w);
    HubServer s;
    EXPECT_EQ(res_query_next_server(&w, &s), RES_QUERY_BAD_REPLY);
}

TEST(ResQueryAnswer, PeerItemsLongShortAndCut)
{
    B answer = peer_answer({peer_long(kPeerA, 0x0100007F, 4000, 4001, 7, 0x8000 | 0x6A),
                            peer_short(kPeerB, 0x0200007F, 5000, 0x6B)});
    PeerAnswer a;
    ASSERT_EQ(res_query_read_peer_answer(answer.data(), answer.size(), &a), 0);
    EXPECT_EQ(a.sequence, 3u);
    EXPECT_EQ(a.file_size, 777u);
    EXPECT_EQ(a.has_gcid, 1u);
    int32_t last = 0;
    std::vector<HubPeer> peers = walk_peers(a, &last);
    // Zero shows that the list was read to its end and not broken off by an error.
    EXPECT_EQ(last, 0);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(peers[0].peer_id), 16), kPeerA);
    EXPECT_EQ(peers[0].ip, 0x0100007Fu);
    EXPECT_EQ(peers[0].tcp_port, 4000);
    EXPECT_EQ(peers[0].udp_port, 4001);
    EXPECT_EQ(peers[0].level, 7);
    EXPECT_EQ(peers[0].capability, 0x6A);
    EXPECT_TRUE(res_query_peer_reachable_via_gateway(&peers[0]));
    EXPECT_EQ(peers[1].tcp_port, 5000);
    EXPECT_EQ(peers[1].udp_port, 0);
    EXPECT_EQ(peers[1].level, 0);
    EXPECT_EQ(peers[1].capability, 0x6B);
    EXPECT_FALSE(res_query_peer_reachable_via_gateway(&peers[1]));
    HubPeer odd{};
    // The bit 0x8000 alone does not decide: 0x806A above counts as reachable through the gateway,
    // 0x8001 does not.
    odd.flags = 0x8001;
    EXPECT_FALSE(res_query_peer_reachable_via_gateway(&odd));

    // An item stated longer than what is left ends the list there, without error.
    B cut = short_reply(3, 60, 0).str(kCid).u64(1).str(kGcid).u8(0).u32(2).item(peer_long(kPeerA, 1, 2, 3, 4, 5));
    // States 500 bytes where five follow.
    cut.u32(500).raw("short");
    ASSERT_EQ(res_query_read_peer_answer(cut.data(), cut.size(), &a), 0);
    // The answer stated two peers; the count handed out covers only those whose items are
    // complete.
    EXPECT_EQ(a.peer_count, 1u);
    EXPECT_EQ(walk_peers(a, &last).size(), 1u);

    // A peer id of 15 bytes is malformed: the peers before it stay delivered.
    B bad_id = peer_answer({peer_long(kPeerA, 1, 2, 3, 4, 5), peer_long(kPeerB.substr(1), 1, 2, 3, 4, 5),
                            peer_long(kPeerA, 1, 2, 3, 4, 5)});
    ASSERT_EQ(res_query_read_peer_answer(bad_id.data(), bad_id.size(), &a), 0);
    EXPECT_EQ(walk_peers(a, &last).size(), 1u);
    // The stated lengths fit, so the read passes; the walk meets the short id and stops with the
    // error, without delivering the third peer.
    EXPECT_EQ(last, RES_QUERY_BAD_REPLY);

    // The tracker's fixed items, its tag, and an item cut short at the end.
    B tracker = short_reply(9, 236, 0).u32(2).raw(tracker_item(kPeerA, 0x0100007F, 1, 2, 3, 0x10).bytes);
    // After the items come a word that is 0 here, then the tag, then the closing u16.
    tracker.raw(tracker_item(kPeerB, 0x0100007F, 4, 5, 6, 0x20).bytes).u32(0).u32(0x1234).u16(0);
    ASSERT_EQ(res_query_read_tracker_answer(tracker.data(), tracker.size(), &a), 0);
    EXPECT_EQ(a.tag, 0x1234u);
    // A tracker answer carries no file size and no gcid; all bits set marks the size as unknown,
    // since 0 could be a real size.
    EXPECT_EQ(a.file_size, ~0ull);
    EXPECT_EQ(a.has_gcid, 0u);
    peers = walk_peers(a, &last);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1].udp_port, 5);
    EXPECT_EQ(peers[1].level, 6);
    EXPECT_EQ(peers[1].capability, 0x20);
    // Seven bytes cannot hold a second item, so the list ends after the first.
    B tracker_cut = short_reply(9, 236, 0).u32(2).raw(tracker_item(kPeerA, 1, 1, 2, 3, 0).bytes).raw("partial");
    ASSERT_EQ(res_query_read_tracker_answer(tracker_cut.data(), tracker_cut.size(), &a), 0);
    EXPECT_EQ(a.peer_count, 1u);
    // The struct still held 0x1234 from the read before, so this also shows that the reader resets
    // the tag when the answer ends before it.
    EXPECT_EQ(a.tag, 0u);
}

TEST(ResQueryAnswer, BtHubAnswerFields)
{
    // A size of 2^33 does not fit in 32 bits and would come out as 0 if the reader cut it. The
    // last number, 4, is the length of the raw "tail".
    B answer = long_reply(5, 4002, 1).u32(3).u64(1ull << 33).str(kCid).str(kGcid).u32(11).u32(22).u32(33).u32(4).raw("tail");
    BtAnswer a;
    ASSERT_EQ(res_query_read_bt_answer(answer.data(), answer.size(), &a), 0);
    EXPECT_EQ(a.x, 3u);
    EXPECT_EQ(a.file_size, 1ull << 33);
    EXPECT_EQ(a.has_gcid, 1u);
    EXPECT_EQ(a.a, 11u);
    EXPECT_EQ(a.b, 22u);
    EXPECT_EQ(a.c, 33u);
    EXPECT_EQ(a.d, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.trailing), 4), "tail");
    // The last argument says which header to expect: true for the two-byte command of the long
    // form, false for the single byte of the short one.
    EXPECT_EQ(res_query_command_of(answer.data(), answer.size(), true), 4002);
    B peer = short_reply(1, 60, 1);
    EXPECT_EQ(res_query_command_of(peer.data(), peer.size(), false), 60);
    // Twelve bytes cover offsets 0 to 11 and the short command is at offset 12, so there is
    // nothing to return yet.
    EXPECT_EQ(res_query_command_of(peer.data(), 12, false), -1);
}

TEST(ResQueryAnswer, CdnPageScan)
{
    // Receives the scan's results through the callback's user pointer; addresses and ports stay in
    // step because one call appends to both.
    struct Found {
        std::vector<std::string> addresses;
        std::vector<uint16_t> ports;
    };
    auto scan = [](const std::string& page) {
        Found f;
        // The callback has to work without captures, so the address of f travels as the user
        // argument. The scan is finished when the call returns, and f can be returned at once.
        res_query_scan_cdn_page(page.data(), page.size(),
                                [](void* user, const char* address, uint16_t port) {
                                    auto* found = static_cast<Found*>(user);
                                    found->addresses.push_back(address);
                                    found->ports.push_back(port);
                                },
                                &f);
        return f;
    };
    auto entry = [](const std::string& ip, const std::string& port) { return "{ip:\"" + ip + "\",port:" + port + "}"; };
    // Three entries are inside the script and a fourth follows its end tag; the scan must report
    // the first three only, in page order.
    std::string page = "HTTP/1.1 200 OK\r\n\r\n<html><script>var n=[" + entry("127.0.0.1", "80") + "," +
                       entry("127.0.0.2", "80") + "," + entry("127.0.0.3", "80") + "];</script>" +
                       entry("127.0.0.4", "80") + "</html>";
    EXPECT_TRUE(res_query_cdn_page_ready(page.data(), page.size()));
    Found f = scan(page);
    EXPECT_EQ(f.addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(f.ports, (std::vector<uint16_t>{80, 80, 80}));

    struct Case {
        std::string page;
        size_t count;
    };
    // An address may have 128 characters but not 129. Ports of eight and nine digits yield one
    // entry between them. An entry whose brace closes only after the script's end is not counted.
    const Case cases[] = {
        {"<script>" + entry(std::string(128, '1'), "1") + "</script>", 1},
        {"<script>" + entry(std::string(129, '1'), "1") + "</script>", 0},
        {"<script>" + entry("127.0.0.1", "12345678") + entry("127.0.0.1", "123456789") + "</script>", 1},
        {"<script>" + entry("127.0.0.1", "70000") + "</script>", 1},  // port 70000 % 65536
        {"<script>{ip:\"127.0.0.1\",port:80</script>}", 0},
        {"<script>" + entry("127.0.0.1", "80"), 0},  // no end of script
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan(c.page).addresses.size(), c.count) << c.page;
    // Index 3 is the entry with port 70000, so the table's order matters here. The port is reduced
    // to 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(scan(cases[3].page).ports.at(0), 70000 % 65536);
    // The opening tag alone, all 8 characters of it, is not enough for the page to count as ready.
    EXPECT_FALSE(res_query_cdn_page_ready("<script>", 8));
}
