// The engine's query writers and answer readers against the fake hubs, which read and write the
// packets from the tables with their own code (Python struct and python3-cryptography): every
// query the engine builds is taken apart field by field by the fake with no byte left over, and
// every answer the fake builds is read by the engine. The exchange runs over plain loopback
// sockets from the test thread; the channels come in their own tests.
#include "engine/net/hub/hub_packet.h"
#include "engine/net/hub/res_query_answer.h"
#include "engine/net/hub/res_query_packet.h"
#include "engine/net/hub/res_query_status.h"

#include "base/memory/pool.h"
#include "base/text/codec.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The bytes run from 1 to 20, so the hex text ends in 14; the scripted answers below spell out the
// same value, and a shifted or reversed copy would not match.
const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Each byte is above 0x7F, so a sign slip on the way through char would show. As a query key it is
// passed with its length of 20, since it is not text.
const uint8_t kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                           0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};

// Lower case is forced so that the result compares equal with the hex text the fakes report,
// whichever case hex_encode writes.
std::string hex(const uint8_t* bytes, size_t n)
{
    // One character more than the digits, for the encoder's terminator: 20 bytes take 41
    // characters here, and the resize below cuts them back to 40.
    std::string out(n * 2 + 1, '\0');
    EXPECT_EQ(hex_encode(bytes, n, out.data(), out.size()), 0);
    out.resize(n * 2);
    for (char& c : out)
        c = static_cast<char>(tolower(c));
    return out;
}

// The sender given to every writer in these tests. The server hub test reads the fields back as
// the fake's decimal text: 0x6A as 106 and 0x104 as 260.
HubIdentity identity()
{
    HubIdentity me{};
    // Exactly the 16 characters, without a terminating null, unlike id_text below, where nine
    // bytes are the eight digits and their null.
    std::memcpy(me.peer_id, "867530900000001V", 16);
    me.local_ip = htonl(INADDR_LOOPBACK);
    me.capability = 0x6A;
    std::memcpy(me.id_text, "10400001", 9);
    me.report_flag = 0x104;
    return me;
}

// Sends the request to the port and reads until the fake closes (5 s at most).
std::string exchange(uint16_t port, const uint8_t* request, uint32_t length)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // A failed connect or write leaves the result empty; ask then returns a frame state as text
    // instead of a packet.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ScriptedServer::write_all(fd, request, length)) {
        char buffer[65536];
        pollfd p{fd, POLLIN, 0};
        // The wait of 5000 ms starts anew before each read, so it bounds a silence of the fake
        // rather than the whole reply.
        while (poll(&p, 1, 5000) > 0) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            // Zero means the fake has closed and a negative value is an error; both end the reply
            // with whatever arrived before.
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

// Gives each test its own running fakes and the path to them: ask writes, enciphers, sends, frames
// and deciphers, so a test only scripts the answers, reads the packet and then looks at what the
// fake recorded.
class HubFormatsFake : public PoolsTest {
protected:
    void SetUp() override
    {
        // The pools have to be up before ask runs, because the request it gets from
        // res_query_assemble is given back with pool_free.
        PoolsTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test asks for the port of
        // a hub that did not start.
        ASSERT_TRUE(hubs.start()) << hubs.error();
    }

    // Writes with the writer, sends to the hub and returns the answer's packet, deciphered (or
    // the decipher result in *decrypt_rc).
    std::string ask(const std::string& hub, const std::function<int32_t(uint8_t*, uint32_t, uint32_t*)>& writer,
                    int32_t* decrypt_rc = nullptr)
    {
        std::vector<uint8_t> plain(HUB_QUERY_ROOM);
        uint32_t length = 0;
        EXPECT_EQ(writer(plain.data(), HUB_QUERY_ROOM, &length), 0);
        uint8_t* request = nullptr;
        uint32_t request_length = 0;
        // The request comes back in pool memory owned by this function; it must live through the
        // exchange and is freed right after it.
        EXPECT_EQ(res_query_assemble(plain.data(), length, "127.0.0.1", hubs.port(hub), false, &request, &request_length), 0);
        std::string reply = exchange(hubs.port(hub), request, request_length);
        pool_free(request);
        HubFrame f = hub_packet_frame(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()),
                                      HUB_REPLY_LIMIT);
        // An incomplete or refused frame comes back as text such as "frame " and the state number,
        // which a test can compare directly. In that case *decrypt_rc keeps its former value.
        if (f.state != HUB_FRAME_COMPLETE)
            return "frame " + std::to_string(f.state);
        // Drops the HTTP header in front and anything received beyond the framed total, so the
        // decipherment sees the packet alone.
        std::string packet = reply.substr(f.header_length, f.total - f.header_length);
        uint32_t n = static_cast<uint32_t>(packet.size());
        // Works in place and shortens n by the padding; the resize below then cuts the string to
        // the plain length.
        int32_t rc = hub_packet_decrypt(reinterpret_cast<uint8_t*>(packet.data()), &n);
        if (decrypt_rc != nullptr)
            *decrypt_rc = rc;
        packet.resize(n);
        return packet;
    }

    static const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
    static uint32_t size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

    FakeHubs hubs;
    HubIdentity me = identity();
};

}  // namespace

TEST_F(HubFormatsFake, ServerHubQueriesAndAnswers)
{
    // Answers are consumed in the order written, one for each query: the found answer goes to the
    // query by URL, the short one to the query by content id. The hashes text "ab" is hex for a
    // single byte, hence the hash_length of 1 below.
    ASSERT_TRUE(hubs.script("shub", R"([
        {"answer": {"result": 1, "size": 5000000, "cid": "0102030405060708090a0b0c0d0e0f1011121314",
                    "gcid": "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9", "a": 7, "b": 262144,
                    "hashes": "ab", "second_word": 66, "second_byte": 5, "suffix": "mp4",
                    "servers": [{"url": "http://127.0.0.1:81/a.bin", "referer": "http://127.0.0.1/", "kind": "a"},
                                {"url": "http://127.0.0.1:82/a.bin", "kind": "j"}]}},
        {"answer": {"result": 0, "x": 1, "y": 9}}])"));
    const std::string url = "http://127.0.0.1:8080/dir/file.bin";
    // Without a content id (null, size 0) the fake must read an empty cid field; the URL serves
    // both as key and as page URL.
    ShubQuery by_url{0, {url.data(), size(url)}, nullptr, 0, {url.data(), size(url)}, 20, 20, 0, 0, {"", 0}};
    // The 5 is the sequence number; the fake repeats it in its answer, which ties the answer to
    // this query.
    std::string packet = ask("shub", [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_shub(o, r, 5, &by_url, &me, l); });
    ShubAnswer a;
    ASSERT_EQ(res_query_read_shub_answer(bytes(packet), size(packet), &a), 0);
    EXPECT_EQ(a.sequence, 5u);
    EXPECT_EQ(a.file_size, 5000000u);
    EXPECT_EQ(hex(a.cid, 20), hex(kCid, 20));
    EXPECT_EQ(hex(a.gcid, 20), hex(kGcid, 20));
    EXPECT_EQ(a.b, 262144u);
    EXPECT_EQ(a.hash_length, 1u);
    EXPECT_EQ(a.second_word, 66u);
    EXPECT_EQ(a.second_byte, 5);
    EXPECT_STREQ(a.suffix, "mp4");
    ServerWalk w;
    res_query_servers_begin(&a, &w);
    HubServer s;
    ASSERT_EQ(res_query_next_server(&w, &s), 1);
    EXPECT_EQ(std::string(s.url, s.url_length), "http://127.0.0.1:81/a.bin");
    ASSERT_EQ(res_query_next_server(&w, &s), 1);
    // The second server was scripted without a referer, and its kind must still be read from the
    // right place.
    EXPECT_EQ(s.source_kind, 'j');
    EXPECT_EQ(res_query_next_server(&w, &s), 0);

    // The two flags together make the 5 the fake reports. The key is then the 20 raw bytes of the
    // gcid instead of a URL, and the placeholder's 16 characters fill the URL fields.
    ShubQuery by_cid{SHUB_FLAG_BY_CID | SHUB_FLAG_GCID_KEY, {reinterpret_cast<const char*>(kGcid), 20}, kCid, 1234567,
                     {HUB_PLACEHOLDER_URL, 16}, 20, 20, 3, 0, {HUB_PLACEHOLDER_URL, 16}};
    packet = ask("shub", [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_shub(o, r, 6, &by_cid, &me, l); });
    ASSERT_EQ(res_query_read_shub_answer(bytes(packet), size(packet), &a), 0);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.sequence, 6u);

    // What the fake took apart, in order of arrival; 2001 is the command number of the query, not
    // of the answer.
    std::vector<FakeHubs::Query> q = hubs.queries("shub", 2001);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].sequence, 5u);
    EXPECT_EQ(q[0].get("flags"), "0");
    EXPECT_EQ(q[0].get("key"), url);
    EXPECT_EQ(q[0].get("page_url"), url);
    EXPECT_EQ(q[0].get("cid"), "");
    EXPECT_EQ(q[0].get("peer_id"), "867530900000001V");
    EXPECT_EQ(q[0].get("address"), "127.0.0.1");
    EXPECT_EQ(q[0].get("capability"), "106");
    EXPECT_EQ(q[0].get("id_text"), "10400001");
    EXPECT_EQ(q[0].get("report_flag"), "260");
    // The count of bytes left after the last field the fake knows; anything but 0 means that
    // writer and table disagree on the layout.
    EXPECT_EQ(q[0].get("rest"), "0");
    EXPECT_EQ(q[0].get("request_line"), "POST http://127.0.0.1:" + std::to_string(hubs.port("shub")) + "/ HTTP/1.1");
    EXPECT_EQ(q[1].get("flags"), "5");
    EXPECT_EQ(q[1].get("cid"), hex(kCid, 20));
    EXPECT_EQ(q[1].get("size"), "1234567");
    EXPECT_EQ(q[1].get("serial"), "3");
    EXPECT_EQ(q[1].get("referer"), HUB_PLACEHOLDER_URL);
    EXPECT_EQ(q[1].get("rest"), "0");
}

TEST_F(HubFormatsFake, PeerTrackerAndBtQueriesAndAnswers)
{
    // The flags 32874 are 0x8000 + 0x6A. The second peer uses the short item, which has no UDP
    // port, so the reader must give 0 for it.
    ASSERT_TRUE(hubs.script("phub", R"([{"answer": {"result": 0, "cid": "0102030405060708090a0b0c0d0e0f1011121314",
        "size": 99, "gcid": "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9",
        "peers": [{"id": "PPPPPPPPPPPPPPPV", "ip": "127.0.0.5", "tcp": 4000, "udp": 4001, "level": 3, "flags": 32874},
                  {"id": "QQQQQQQQQQQQQQQV", "ip": "127.0.0.6", "tcp": 5000, "flags": 107, "short": true}]}}])"));
    ASSERT_TRUE(hubs.script("tracker", R"([{"answer": {"tag": 4660,
        "peers": [{"id": "TTTTTTTTTTTTTTTV", "ip": "127.0.0.7", "tcp": 6000, "udp": 6001, "level": 2, "flags": 106}]}}])"));
    ASSERT_TRUE(hubs.script("bthub", R"([{"answer": {"result": 1, "x": 2, "size": 4096,
        "cid": "0102030405060708090a0b0c0d0e0f1011121314", "a": 1, "b": 2, "c": 3, "trailing": "cafe"}}])"));

    PeerQuery pq{kCid, 99, kGcid, 20, 2};
    std::string packet = ask("phub", [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_peer(o, r, 0, &pq, &me, l); });
    PeerAnswer pa;
    ASSERT_EQ(res_query_read_peer_answer(bytes(packet), size(packet), &pa), 0);
    PeerWalk pw;
    res_query_peers_begin(&pa, &pw);
    HubPeer p;
    ASSERT_EQ(res_query_next_peer(&pw, &p), 1);
    // Both sides are in network byte order, as inet_addr returns it, so the address needs no
    // conversion.
    EXPECT_EQ(p.ip, inet_addr("127.0.0.5"));
    EXPECT_EQ(p.udp_port, 4001);
    EXPECT_EQ(p.level, 3);
    EXPECT_EQ(p.flags, 32874u);
    ASSERT_EQ(res_query_next_peer(&pw, &p), 1);
    EXPECT_EQ(p.tcp_port, 5000);
    EXPECT_EQ(p.udp_port, 0);
    EXPECT_EQ(p.capability, 107);
    EXPECT_EQ(res_query_next_peer(&pw, &p), 0);

    TrackerQuery tq{0x99, kGcid, 99, 0, 0, 20, {0, 0, 0, 0}, 0};
    packet = ask("tracker", [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_tracker(o, r, 1, &tq, &me, l); });
    // The tracker answer is read into the same struct as the peer hub's. The peer walk above must
    // be over by now, since the answer points into the packet that was just replaced.
    ASSERT_EQ(res_query_read_tracker_answer(bytes(packet), size(packet), &pa), 0);
    EXPECT_EQ(pa.tag, 4660u);
    EXPECT_EQ(pa.peer_count, 1u);

    BtQuery bq{kGcid, 4, 8, 1};
    packet = ask("bthub", [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_bt(o, r, 2, &bq, &me, l); });
    BtAnswer ba;
    ASSERT_EQ(res_query_read_bt_answer(bytes(packet), size(packet), &ba), 0);
    EXPECT_EQ(ba.x, 2u);
    // The script gives no value for d: it is the length of the trailing bytes, and "cafe" is two
    // bytes of hex.
    EXPECT_EQ(ba.d, 2u);
    EXPECT_EQ(hex(ba.trailing, 2), "cafe");

    // at(0) throws when the fake recorded no such query, so a missing one fails the test instead
    // of reading past the end.
    FakeHubs::Query peer = hubs.queries("phub", 59).at(0);
    EXPECT_EQ(peer.get("gcid"), hex(kGcid, 20));
    EXPECT_EQ(peer.get("network_class"), "2");
    EXPECT_EQ(peer.get("client_kind"), "105");
    EXPECT_EQ(peer.get("wire_length"), "140");  // 126 plain bytes after the prefix go as 128
    EXPECT_EQ(peer.get("rest"), "0");
    FakeHubs::Query tracker = hubs.queries("tracker", 22).at(0);
    // The decimal form of the 0x99 put into the tracker query.
    EXPECT_EQ(tracker.get("tag"), "153");
    EXPECT_EQ(tracker.get("client_kind"), "105");
    EXPECT_EQ(tracker.get("rest"), "0");
    FakeHubs::Query bt = hubs.queries("bthub", 4001).at(0);
    EXPECT_EQ(bt.get("info_hash"), hex(kGcid, 20));
    EXPECT_EQ(bt.get("file_index"), "4");
    // 61 plain bytes after the prefix are padded to 64, and the prefix adds 12.
    EXPECT_EQ(bt.get("wire_length"), "76");
    EXPECT_EQ(bt.get("rest"), "0");
}

// The faults the fake can put into an answer, as the engine's readers see them.
TEST_F(HubFormatsFake, FaultyAnswers)
{
    const std::string url = "http://127.0.0.1/x.bin";
    ShubQuery by_url{0, {url.data(), size(url)}, nullptr, 0, {url.data(), size(url)}, 20, 20, 0, 0, {"", 0}};
    auto write = [&](uint8_t* o, uint32_t r, uint32_t* l) { return res_query_write_shub(o, r, 11, &by_url, &me, l); };
    // Each ask below takes the next entry, so the order of the calls must follow the order of this
    // list.
    ASSERT_TRUE(hubs.script("shub", R"([
        {"answer": {"result": 0, "x": 0}, "fault": "bad_padding"},
        {"answer": {"result": 0, "x": 0}, "fault": "plain"},
        {"answer": {"result": 0, "x": 0}, "fault": "wrong_sequence"},
        {"answer": {"result": 1, "size": 5, "gcid": "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9"}, "fault": "truncate", "cut": 1},
        {"fault": "oversized"},
        {"fault": "drop"}])"));
    int32_t rc = 0;
    ShubAnswer a;
    ask("shub", write, &rc);
    // The frame is complete; only the pad is wrong, so the failure shows in the decipher result
    // and not as a frame state.
    EXPECT_EQ(rc, -1);

    std::string packet = ask("shub", write, &rc);
    EXPECT_EQ(rc, 0);  // not the enciphered form: read as it is
    ASSERT_EQ(res_query_read_shub_answer(bytes(packet), size(packet), &a), 0);
    EXPECT_EQ(a.sequence, 11u);

    packet = ask("shub", write);
    ASSERT_EQ(res_query_read_shub_answer(bytes(packet), size(packet), &a), 0);
    // The query went out with 11 and the answer says 12. The reader accepts it and hands the
    // number out, so comparing the two is the caller's task.
    EXPECT_EQ(a.sequence, 12u);

    packet = ask("shub", write);
    // The last byte is missing inside a packet that still frames, so it is the reader that has to
    // notice.
    EXPECT_EQ(res_query_read_shub_answer(bytes(packet), size(packet), &a), RES_QUERY_BAD_REPLY);

    EXPECT_EQ(ask("shub", write), "frame " + std::to_string(HUB_FRAME_TOO_LARGE));
    // The fake closes without an answer, and an empty reply is one whose header has not come yet.
    EXPECT_EQ(ask("shub", write), "frame " + std::to_string(HUB_FRAME_NEED_HEADER));
}
