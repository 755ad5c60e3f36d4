// The hub channels on the engine thread against the fake hubs: queries queued one after the
// other, every answer path with its callbacks and sink calls, spoilt answers, a hub that is down
// (resends and their delays on the steered clock, then the given-up call), cancelling a query in
// flight, the CDN manager's page (also one over 1023 bytes) and the module's stop.
#include "engine/net/hub/res_query.h"
#include "engine/net/hub/res_query_status.h"

#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/text/codec.h"
#include "base/text/number.h"
#include "engine/net/socket_proxy.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The bytes 1 to 20, the same value as kCidHex; a change to one of the two has to be made in the
// other.
const uint8_t kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kGcid[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                           0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9};
// Lower-case text of kGcid. The scripts splice it into their JSON, so it has to stay equal to the
// array above; the CDN manager's target is instead compared with text that hex_encode makes.
const char kGcidHex[] = "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9";
const char kCidHex[] = "0102030405060708090a0b0c0d0e0f1011121314";

// An owner of queries: what its callbacks and the sink reported, one line per call.
struct Probe {
    // Guards events: the callbacks add lines while the engine runs, and the test thread reads
    // them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> events;

    // Notifies while the lock is still held, so a waiter cannot return from wait() and let go of
    // its Probe before notify_all is through with the condition variable.
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        arrived.notify_all();
    }
    // Waits until n events are there (10 s at most); the events then.
    std::vector<std::string> wait(size_t n, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // n is a minimum and the time limit is no failure in itself: whatever has arrived is
        // returned, so a comparison with the full expected list shows missing, surplus and
        // misordered lines alike.
        arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events.size() >= n; });
        return events;
    }
    // Takes a copy without waiting. It proves that nothing arrived just where something else has
    // already shown that the engine is past that point.
    std::vector<std::string> now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

std::string ip_text(uint32_t ip)
{
    char text[16];
    ip_to_text(ip, text, sizeof text);
    return text;
}

// Writes one of three forms: the bare status when there is no answer ("shub -1"), " not-found" for
// an answer whose result is 0, or the fields of a found resource. A failed request and a resource
// unknown to the hub thus stay apart in the expected lists.
void on_shub(void* owner, int32_t status, const ShubAnswer* a)
{
    std::string e = "shub " + std::to_string(status);
    if (a != nullptr && a->result == 0)
        e += " not-found";
    else if (a != nullptr)
        e += " size=" + std::to_string(a->file_size) + " b=" + std::to_string(a->b) + " hashes=" +
             std::to_string(a->hash_length) + " suffix=" + a->suffix;
    static_cast<Probe*>(owner)->add(e);
}

// Serves both the peer hub and the partner CDN, whose lines therefore look the same; the tests
// tell them apart by the Probe given as owner.
void on_peer(void* owner, int32_t status, uint8_t result, uint32_t interval)
{
    static_cast<Probe*>(owner)->add("peer " + std::to_string(status) + " result=" +
                                    std::to_string(result) + " " + std::to_string(interval));
}

void on_tracker(void* owner, int32_t status, uint8_t result, uint32_t interval, uint32_t tag)
{
    static_cast<Probe*>(owner)->add("tracker " + std::to_string(status) +
                                    " result=" + std::to_string(result) + " " +
                                    std::to_string(interval) + " tag=" + std::to_string(tag));
}

// A null answer leaves the bare status, so "bt 8196" also shows that no answer came with the call.
void on_bt(void* owner, int32_t status, const BtAnswer* a)
{
    std::string e = "bt " + std::to_string(status);
    if (a != nullptr)
        e += " x=" + std::to_string(a->x) + " d=" + std::to_string(a->d);
    static_cast<Probe*>(owner)->add(e);
}

// Records the length of the answer and leaves its bytes out.
void on_emule(int32_t status, const uint8_t*, uint32_t length, void* owner)
{
    static_cast<Probe*>(owner)->add("emule " + std::to_string(status) +
                                    " length=" + std::to_string(length));
}

// Called once for each address found and once more to finish: the address calls carry end 0, the
// finishing call has end 1 and a null address, which gives a line such as "cdn 0 0 1".
void on_cdn(int32_t status, void* owner, uint8_t code, uint32_t end, const char* address,
            uint16_t port)
{
    std::string e = "cdn " + std::to_string(status) + " " + std::to_string(code) + " " + std::to_string(end);
    if (address != nullptr)
        e += " " + std::string(address) + ":" + std::to_string(port);
    static_cast<Probe*>(owner)->add(e);
}

// Builds both strings from their lengths, so neither has to end in a zero byte.
int32_t sink_server(void* owner, const char* url, uint32_t url_length, const char* referer, uint32_t referer_length,
                    uint32_t origin, uint32_t kind)
{
    static_cast<Probe*>(owner)->add("server " + std::string(url, url_length) + " ref=" +
                                    std::string(referer, referer_length) + " origin=" + std::to_string(origin) +
                                    " kind=" + std::to_string(kind));
    return 0;
}

// The id is taken as exactly 16 characters. Of the gcid just its presence is noted, because the
// tracker's peers come without one.
int32_t sink_peer(void* owner, const uint8_t* id, const uint8_t* gcid, uint64_t size, uint8_t capability, uint32_t ip,
                  uint16_t tcp, uint16_t udp, uint8_t level, uint8_t kind)
{
    static_cast<Probe*>(owner)->add("source kind=" + std::to_string(kind) + " " +
                                    std::string(reinterpret_cast<const char*>(id), 16) + " " + ip_text(ip) + ":" +
                                    std::to_string(tcp) + "/" + std::to_string(udp) + " level=" +
                                    std::to_string(level) + " cap=" + std::to_string(capability) + " size=" +
                                    std::to_string(size) + " gcid=" + (gcid != nullptr ? "yes" : "no"));
    return 0;
}

// Has static storage, so the address given to the module in start() stays good after that call has
// returned.
const ResourceSink kSink = {sink_server, sink_peer};

// The fake hubs start before each test, but the engine starts when the test calls start(), so a
// test can first steer the clock, pick a port or try the module while it is not running.
class ResQuery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hubs.start()) << hubs.error(); }

    void TearDown() override
    {
        // The engine goes first, so the clock is not put back under a thread that still runs on
        // it. GoogleTest calls TearDown after a failed SetUp too, which is why stop() checks
        // started.
        stop();
        sim_clock_reset();
    }

    // The engine thread with the module on the fakes (presets before the start).
    void start(const std::function<void()>& presets = nullptr)
    {
        // Comes before the test's own presets, so that those can replace a value;
        // HubDownResendsThenGivesUp points the BT hub's port at a closed one this way.
        hubs.preset_settings();
        if (presets)
            presets();
        ASSERT_EQ(engine.start(), 0);
        // Init and the sink are set in one call on the engine thread, so no answer can be handled
        // there between the two; the value passed on is that of the init.
        ASSERT_EQ(engine.call([] {
            int32_t rc = res_query_init();
            res_query_set_callbacks(&kSink);
            return rc;
        }),
                  0);
        started = true;
    }

    // The order matters: the module is stopped on the engine thread, then the thread ends, and
    // after that the sockets are forgotten, when no engine code can still be using them. With
    // started false it does nothing, so a test may stop early or take these steps itself.
    void stop()
    {
        if (started) {
            engine.run([] { (void)res_query_uninit(); });
            engine.stop();
            res_query_forget_sockets();
            started = false;
        }
    }

    // Runs fn on the engine thread and hands back its result. The lambdas capture locals of the
    // test by reference, so this relies on the call not returning before fn has run.
    int32_t call(const std::function<int32_t()>& fn) { return engine.call(fn); }

    // Reads the state on the engine thread, so it is not read in the middle of a channel's step;
    // by the time the caller looks at it, the channel may have moved on.
    uint32_t state(int32_t kind)
    {
        uint32_t s = 0;
        engine.run([&] { s = res_query_channel_state(kind); });
        return s;
    }

    // Waits (real time, bounded) until the channel is in the state.
    bool wait_state(int32_t kind, uint32_t want, int timeout_ms = 10000)
    {
        // Uses the steady clock and not the steered one, which stands still in some tests and
        // would then never reach the limit.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (state(kind) != want) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Counts resends as well as first sends. The server hub's announcement is in it too, so tests
    // of that channel compare with a count taken beforehand.
    uint32_t sends(int32_t kind)
    {
        uint32_t n = 0;
        engine.run([&] { n = res_query_sends(kind); });
        return n;
    }

    // Waits until the channel has made its n-th send and waits for its retry timer.
    bool wait_retry(int32_t kind, uint32_t n, int timeout_ms = 10000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Both conditions are needed: the count reaches n while the n-th send is still under way,
        // and the retry state alone could be the pause after an earlier send. If the count has
        // gone past n, the loop runs to its time limit and returns false.
        while (sends(kind) != n || state(kind) != HUB_CHANNEL_RETRY_WAIT) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Queues a query by URL with an empty referer and fixed values for the rest, for tests that
    // care about the order and outcome of queries and not their fields. Returns the module's own
    // code, so refusals can be checked too.
    int32_t ask_shub_by_url(Probe* p, const std::string& url, uint32_t serial = 0)
    {
        return call([&] { return res_query_shub_by_url(p, on_shub, url.c_str(), "", 1, 20, 20, serial); });
    }

    FakeHubs hubs;
    EngineNet engine;
    bool started = false;
};

}  // namespace

// Two queries queued at once go out one after the other; the server hub's servers reach the
// sink before the answer's call; the announcement went first, at the start.
TEST_F(ResQuery, ServerHubQueriesInOrderWithTheirServers)
{
    start();
    // The literal is raw, so \r\n is a JSON escape and the second server's referer really contains
    // a line break; that server is missing from the expected sink calls. The third has no referer
    // and arrives with an empty one. Kinds arrive as character codes: "a" is 97, "j" is 106. The
    // 40 hex digits of hashes make the 20 bytes reported.
    ASSERT_TRUE(hubs.script("shub", R"([
        {"answer": {"result": 1, "size": 5000000, "cid": "0102030405060708090a0b0c0d0e0f1011121314",
                    "gcid": "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9", "b": 262144, "hashes": "00112233445566778899aabbccddeeff00112233",
                    "suffix": "mp4",
                    "servers": [{"url": "http://127.0.0.1:81/a.bin", "referer": "http://127.0.0.1/", "kind": "a"},
                                {"url": "http://127.0.0.1:82/a.bin", "referer": "x\r\ny", "kind": "a"},
                                {"url": "http://127.0.0.1:83/a.bin", "kind": "j"}]}},
        {"answer": {"result": 0, "x": 1, "y": 5}}])"));
    Probe a;
    Probe b;
    // Both queries are queued within one engine call, so the second is already waiting before the
    // engine thread can handle an answer to the first.
    ASSERT_EQ(call([&] {
                  int32_t rc = res_query_shub_by_url(&a, on_shub, "http://127.0.0.1:8080/a.bin", "http://127.0.0.1/r", 1,
                                                     20, 20, 0);
                  return rc != 0 ? rc
                                 : res_query_shub_by_cid(&b, on_shub, kCid, 5000000, 1, kGcid, 1, 20, 20, 1, 0);
              }),
              0);
    EXPECT_EQ(a.wait(3), (std::vector<std::string>{
                             "server http://127.0.0.1:81/a.bin ref=http://127.0.0.1/ origin=0 kind=97",
                             "server http://127.0.0.1:83/a.bin ref= origin=0 kind=106",
                             "shub 0 size=5000000 b=262144 hashes=20 suffix=mp4"}));
    EXPECT_EQ(b.wait(1), (std::vector<std::string>{"shub 0 not-found"}));

    std::vector<FakeHubs::Query> sent = hubs.queries("shub");
    // The announcement and the two queries, in the order in which they reached the hub.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].command, 1005u);
    uint32_t address = 0;  // the local address as it was then (each connect may change it)
    EXPECT_EQ(ip_parse(sent[0].get("address").c_str(), &address), 0) << sent[0].get("address");
    EXPECT_EQ(sent[0].get("rest"), "0");
    EXPECT_EQ(sent[1].command, 2001u);
    EXPECT_EQ(sent[1].get("key"), "http://127.0.0.1:8080/a.bin");
    EXPECT_EQ(sent[1].get("referer"), "http://127.0.0.1/r");
    EXPECT_EQ(sent[2].get("flags"), "5");
    EXPECT_EQ(sent[2].get("cid"), kCidHex);
    EXPECT_EQ(sent[2].get("serial"), "1");
    // One counter for both commands of the server hub.
    EXPECT_EQ(sent[1].sequence, sent[0].sequence + 1);
    EXPECT_EQ(sent[2].sequence, sent[1].sequence + 1);
    EXPECT_TRUE(wait_state(HUB_KIND_SERVER, HUB_CHANNEL_IDLE));
}

TEST_F(ResQuery, PeerHubsTrackerBtHubEmuleHubAndCdnManager)
{
    start();
    // The flags 32874 are 0x806A, and the sink is expected to get the low byte 0x6A, which is 106.
    // The second peer leaves out udp and level, and both are expected as 0.
    const std::string peers = R"("peers": [
        {"id": "PPPPPPPPPPPPPPPV", "ip": "127.0.0.5", "tcp": 4000, "udp": 4001, "level": 3, "flags": 32874},
        {"id": "QQQQQQQQQQQQQQQV", "ip": "127.0.0.6", "tcp": 5000, "flags": 107, "short": true}])";
    ASSERT_TRUE(hubs.script("phub", R"([{"answer": {"result": 0, "cid": ")" + std::string(kCidHex) +
                                        R"(", "size": 99, "gcid": ")" + kGcidHex + R"(", )" + peers + R"(}},
                                        {"answer": {"result": 1}}])"));
    ASSERT_TRUE(hubs.script("partner", R"([{"answer": {"result": 0, "size": 99, "gcid": ")" + std::string(kGcidHex) +
                                           R"(", "peers": [{"id": "CCCCCCCCCCCCCCCV", "ip": "127.0.0.9", "tcp": 80}]}}])"));
    ASSERT_TRUE(hubs.script("tracker", R"([{"answer": {"tag": 4660, "peers": [
        {"id": "TTTTTTTTTTTTTTTV", "ip": "127.0.0.7", "tcp": 6000, "udp": 6001, "level": 2, "flags": 106}]}}])"));
    ASSERT_TRUE(hubs.script("bthub", R"([{"answer": {"result": 1, "x": 2, "size": 4096, "cid": ")" +
                                         std::string(kCidHex) + R"(", "trailing": "cafe"}}])"));
    ASSERT_TRUE(hubs.script("emule", R"([{"answer": {"body": "0011223344"}}])"));
    // The third address stands after the closing script tag and is missing from the expected
    // calls: addresses count just inside the script.
    ASSERT_TRUE(hubs.script("cdn", R"([{"answer": {"page": "<html><script>var a=[{ip:\"127.0.0.3\",port:8080},{ip:\"127.0.0.4\",port:80}];</script>{ip:\"127.0.0.5\",port:80}</html>"}}])"));

    // One Probe for each hub, because the channels run side by side and the order between their
    // callbacks is not fixed; within a channel it is.
    Probe peer, partner, tracker, bt, emule, cdn;
    const uint8_t caller[4] = {1, 2, 3, 4};
    // Each step runs if the one before returned 0, so the first failing code is what the assertion
    // shows.
    ASSERT_EQ(call([&] {
                  int32_t rc = res_query_phub(&peer, on_peer, kCid, kGcid, 99, 20, 4);
                  if (rc == 0)
                      rc = res_query_phub(&peer, on_peer, kCid, kGcid, 99, 20, 4);
                  if (rc == 0)
                      rc = res_query_partner_cdn(&partner, on_peer, kCid, kGcid, 99);
                  if (rc == 0)
                      rc = res_query_tracker(&tracker, on_tracker, 0x99, kGcid, 99, 20, caller, 7);
                  if (rc == 0)
                      rc = res_query_bt_hub(&bt, on_bt, kGcid, 3, 1, 5);
                  if (rc == 0)
                      rc = res_query_cdn_manager(kGcid, on_cdn, &cdn);
                  return rc;
              }),
              0);
    // The eMule task hands its request in ready: a POST header and an enciphered packet.
    std::vector<uint8_t> plain(32, 0);
    plain[0] = 54;
    plain[8] = 20;
    // Low byte first: 0x89 is 137 and 0x13 is 19, and 19 * 256 + 137 = 5001.
    plain[18] = 0x89;  // 5001
    plain[19] = 0x13;
    ASSERT_EQ(call([&] {
                  uint8_t* bytes = nullptr;
                  uint32_t length = 0;
                  int32_t rc = res_query_assemble(plain.data(), 32, "127.0.0.1", hubs.port("emule"), false, &bytes, &length);
                  return rc != 0 ? rc : res_query_emule_hub_send(HUB_KIND_EMULE, 0, &bytes, length, on_emule, &emule);
              }),
              0);

    // Two queries share this Probe: the first gives two sources and its call, the second just a
    // call with result 1.
    EXPECT_EQ(peer.wait(4), (std::vector<std::string>{
                                "source kind=1 PPPPPPPPPPPPPPPV 127.0.0.5:4000/4001 level=3 cap=106 size=99 gcid=yes",
                                "source kind=1 QQQQQQQQQQQQQQQV 127.0.0.6:5000/0 level=0 cap=107 size=99 gcid=yes",
                                "peer 0 result=0 600", "peer 0 result=1 600"}));
    EXPECT_EQ(partner.wait(2), (std::vector<std::string>{
                                   "source kind=3 CCCCCCCCCCCCCCCV 127.0.0.9:80/0 level=0 cap=0 size=99 gcid=yes",
                                   "peer 0 result=0 600"}));
    // Although the query named a size of 99 and a gcid, the tracker's peers reach the sink with
    // the largest 64-bit value as size and a null gcid. The tag 4660 is the one from the answer,
    // not the 0x99 that was sent.
    EXPECT_EQ(tracker.wait(2),
              (std::vector<std::string>{
                  "source kind=0 TTTTTTTTTTTTTTTV 127.0.0.7:6000/6001 level=2 cap=106 size=18446744073709551615 gcid=no",
                  "tracker 0 result=0 600 tag=4660"}));
    EXPECT_EQ(bt.wait(1), (std::vector<std::string>{"bt 0 x=2 d=2"}));
    EXPECT_EQ(emule.wait(1), (std::vector<std::string>{"emule 0 length=25"}));
    EXPECT_EQ(cdn.wait(3), (std::vector<std::string>{"cdn 0 0 0 127.0.0.3:8080", "cdn 0 0 0 127.0.0.4:80", "cdn 0 0 1"}));

    // The peer query's network class: 2 the first time this process asks a hub, then the caller's
    // (4 for the partner CDN); both hubs share one sequence counter.
    std::vector<FakeHubs::Query> phub = hubs.queries("phub", 59);
    ASSERT_EQ(phub.size(), 2u);
    EXPECT_EQ(phub[0].get("network_class"), "2");
    EXPECT_EQ(phub[1].get("network_class"), "4");
    EXPECT_EQ(phub[0].get("rest"), "0");
    // at(0) throws when the hub got no such query, which fails the test instead of reading past
    // the end of an empty vector.
    FakeHubs::Query partner_query = hubs.queries("partner", 59).at(0);
    EXPECT_EQ(partner_query.get("network_class"), "2");
    EXPECT_EQ(partner_query.sequence, phub[1].sequence + 1);
    FakeHubs::Query tracker_query = hubs.queries("tracker", 22).at(0);
    // 153 is the 0x99 given to res_query_tracker.
    EXPECT_EQ(tracker_query.get("tag"), "153");
    EXPECT_EQ(tracker_query.get("caller_bytes"), "01020304");
    EXPECT_EQ(tracker_query.get("caller_word"), "7");
    EXPECT_EQ(hubs.queries("bthub", 4001).at(0).get("serial"), "5");
    std::string cdn_target = hubs.queries("cdn").at(0).get("target");
    // Two digits for each of the 20 bytes and the terminator make 41.
    char upper[41] = {};
    ASSERT_EQ(hex_encode(kGcid, 20, upper, sizeof upper), 0);
    EXPECT_EQ(cdn_target, std::string("/getCdnresource_common?ver=2000&gcid=") + upper);
}

// Spoilt answers end their request with the failure call, without a resend; the channel goes on.
TEST_F(ResQuery, SpoiltAnswersEndWithTheFailureCall)
{
    start();
    // The entries answer p[0] to p[4] in order, since the channel sends one query at a time. The
    // fourth and fifth are expected to succeed: they mark the border between what is refused and
    // what is still read.
    ASSERT_TRUE(hubs.script("shub", R"([
        {"answer": {"result": 0, "x": 0}, "fault": "bad_padding"},
        {"answer": {"result": 0, "x": 0}, "fault": "wrong_sequence"},
        {"answer": {"result": 1, "size": 5, "gcid": "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9"}, "fault": "truncate", "cut": 2},
        {"answer": {"result": 0, "x": 0}, "fault": "plain"},
        {"answer": {"result": 1, "size": 7, "servers": [{"url": "http://127.0.0.1:81/a"}, {"url": ""}]}, "fault": "truncate", "cut": 0}])"));
    ASSERT_TRUE(hubs.script("bthub", R"([{"answer": {"result": 1, "x": 1, "size": 1, "cid": ")" + std::string(kCidHex) +
                                         R"("}, "fault": "truncate", "cut": 1}])"));
    Probe p[5];
    Probe bt;
    for (Probe& probe : p)
        ASSERT_EQ(ask_shub_by_url(&probe, "http://127.0.0.1/a.bin"), 0);
    ASSERT_EQ(call([&] { return res_query_bt_hub(&bt, on_bt, kGcid, 0, 1, 0); }), 0);
    EXPECT_EQ(p[0].wait(1), (std::vector<std::string>{"shub -1"}));
    EXPECT_EQ(p[1].wait(1), (std::vector<std::string>{"shub -1"}));
    EXPECT_EQ(p[2].wait(1), (std::vector<std::string>{"shub -1"}));
    EXPECT_EQ(p[3].wait(1), (std::vector<std::string>{"shub 0 not-found"}));  // a plain answer is read as it is
    // An empty server URL is malformed only for a request; the other server still comes.
    EXPECT_EQ(p[4].wait(2), (std::vector<std::string>{"server http://127.0.0.1:81/a ref= origin=0 kind=97",
                                                      "shub 0 size=7 b=0 hashes=0 suffix="}));
    // The server hub's failures above come with -1, the BT hub's truncated answer with 8196; both
    // come without an answer.
    EXPECT_EQ(bt.wait(1), (std::vector<std::string>{"bt 8196"}));
    // Five queries for five requests; a resend of a spoilt one would make it six or more.
    EXPECT_EQ(hubs.queries("shub", 2001).size(), 5u);  // nothing was sent twice
}

// An answer that echoes another request's sequence is refused by every hub that numbers its
// requests: its peers never reach the sink, the request ends with the failure call.
TEST_F(ResQuery, AnswersWithAnotherSequenceAreRefused)
{
    start();
    const std::string peer = R"("peers": [{"id": "PPPPPPPPPPPPPPPV", "ip": "127.0.0.5", "tcp": 4000}])";
    // Left without its closing brace, which the loop below adds, so that the fault can be put
    // beside the answer object and not inside it.
    const std::string answer = R"("result": 0, "size": 99, "gcid": ")" + std::string(kGcidHex) + R"(", )" + peer;
    for (const char* hub : {"phub", "partner"})
        ASSERT_TRUE(hubs.script(hub, R"([{"answer": {)" + answer + R"(}, "fault": "wrong_sequence"}, {"answer": {)" +
                                         answer + "}}]"));
    ASSERT_TRUE(hubs.script("tracker", "[{\"answer\": {\"tag\": 1, " + peer +
                                           "}, \"fault\": \"wrong_sequence\"}, {\"answer\": {\"tag\": 1, " + peer + "}}]"));
    ASSERT_TRUE(hubs.script("bthub", R"([{"answer": {"result": 1, "x": 2, "size": 4096, "cid": ")" + std::string(kCidHex) +
                                         R"("}, "fault": "wrong_sequence"}, {"answer": {"result": 1, "x": 2, "size": 4096, "cid": ")" +
                                         std::string(kCidHex) + R"("}}])"));
    // Index 0 gets each hub's answer with the wrong sequence, index 1 the same answer unspoilt.
    Probe phub[2], partner[2], tracker[2], bt[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(call([&] {
                      int32_t rc = res_query_phub(&phub[i], on_peer, kCid, kGcid, 99, 20, 4);
                      if (rc == 0)
                          rc = res_query_partner_cdn(&partner[i], on_peer, kCid, kGcid, 99);
                      if (rc == 0)
                          rc = res_query_tracker(&tracker[i], on_tracker, 0x99, kGcid, 99, 20, nullptr, 0);
                      if (rc == 0)
                          rc = res_query_bt_hub(&bt[i], on_bt, kGcid, 3, 1, 5);
                      return rc;
                  }),
                  0);
    }
    // The second answer of each hub shows the first one's outcome was final.
    EXPECT_EQ(phub[1].wait(2).size(), 2u);
    EXPECT_EQ(partner[1].wait(2).size(), 2u);
    EXPECT_EQ(tracker[1].wait(2).size(), 2u);
    EXPECT_EQ(bt[1].wait(1).size(), 1u);
    const std::string failed = std::to_string(RES_QUERY_FAILED);
    // The one line in each list also shows that no source was reported before the failure. The BT
    // hub has a failure code of its own, RES_QUERY_REPLY_ERROR.
    EXPECT_EQ(phub[0].now(), (std::vector<std::string>{"peer " + failed + " result=0 0"}));
    EXPECT_EQ(partner[0].now(), (std::vector<std::string>{"peer " + failed + " result=0 0"}));
    EXPECT_EQ(tracker[0].now(), (std::vector<std::string>{"tracker " + failed + " result=0 0 tag=0"}));
    EXPECT_EQ(bt[0].now(), (std::vector<std::string>{"bt " + std::to_string(RES_QUERY_REPLY_ERROR)}));
}

// A hub that is down (it drops every connection, or nothing listens on its port): each request
// is sent, put back behind the others with a pause of 5000 ms on the steered clock, and after
// four sends its caller is told that it was given up.
TEST_F(ResQuery, HubDownResendsThenGivesUp)
{
    struct Case {
        const char* name;
        int32_t kind;
        const char* expected;
    };
    const Case cases[] = {{"hub drops the connection", HUB_KIND_SERVER, "shub -1"},
                          {"nothing listens", HUB_KIND_BT, "bt 8195"}};
    // Set before the engine starts, so that the timers run on the steered clock from the beginning
    // and no pause can end by real time.
    sim_clock_set_manual(1000000);
    uint16_t closed = free_loopback_port();
    start([&] { EXPECT_EQ(settings_preset_int("res_query_setting.bt_hub_port", closed), 0); });
    ASSERT_TRUE(hubs.set_default("shub", R"({"fault": "drop"})"));
    // The announcement goes first on the server hub and is answered; let it pass.
    ASSERT_EQ(hubs.wait_queries("shub", 1005, 1), 1u);
    // The channel has to be idle before the sends are counted, or the announcement's send could be
    // mistaken for one of the query's.
    ASSERT_TRUE(wait_state(HUB_KIND_SERVER, HUB_CHANNEL_IDLE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        // The announcement has already raised the server hub's count, so the sends of this case
        // are counted from here.
        uint32_t before = sends(c.kind);
        ASSERT_EQ(call([&] {
                      return c.kind == HUB_KIND_SERVER
                                 ? res_query_shub_by_url(&p, on_shub, "http://127.0.0.1/down.bin", "", 1, 20, 20, 0)
                                 : res_query_bt_hub(&p, on_bt, kGcid, 0, 1, 0);
                  }),
                  0);
        // Three rounds for three pauses: sends 1 to 3 fail and wait, and the advance at the end of
        // the third round sets off send 4, whose failure ends in the callback instead of another
        // pause.
        for (uint32_t send = 1; send < 4; ++send) {
            ASSERT_TRUE(wait_retry(c.kind, before + send)) << send;
            sim_clock_advance(RES_QUERY_RETRY_DELAY_MS - 10);
            // Lets the engine thread look at its timers at 4990 ms. Without this the check below
            // could pass merely because the thread had not yet got round to a resend that came too
            // early.
            settle_engine_timers();
            EXPECT_EQ(sends(c.kind), before + send) << "sent again before its pause ended";
            EXPECT_TRUE(p.now().empty());
            // Completes the 5000 ms. Nothing needs settling here, because wait_retry in the next
            // round, or p.wait after the last, waits for the effect.
            sim_clock_advance(10);
        }
        EXPECT_EQ(p.wait(1), (std::vector<std::string>{c.expected}));
        EXPECT_EQ(sends(c.kind), before + 4);
        EXPECT_TRUE(wait_state(c.kind, HUB_CHANNEL_IDLE));
    }
    // The four sends of the first case; the BT case asks a different hub, whose port is closed.
    EXPECT_EQ(hubs.queries("shub", 2001).size(), 4u);
}

// Cancelling an owner whose query is in flight: its answer is ignored and the next queued query
// goes out; queued queries of the owner are dropped.
TEST_F(ResQuery, CancelWhileAQueryIsInFlight)
{
    start();
    // The first answer is held back until release(), which keeps that query in flight for as long
    // as the test needs.
    ASSERT_TRUE(hubs.script("shub", R"([
        {"fault": "hold", "answer": {"result": 0, "x": 0}},
        {"answer": {"result": 0, "x": 0}}])"));
    Probe gone, stays;
    ASSERT_EQ(ask_shub_by_url(&gone, "http://127.0.0.1/1.bin"), 0);
    ASSERT_EQ(ask_shub_by_url(&gone, "http://127.0.0.1/2.bin"), 0);
    ASSERT_EQ(ask_shub_by_url(&stays, "http://127.0.0.1/3.bin"), 0);
    // Makes sure that 1.bin has reached the hub, so that the cancel meets one query in flight and
    // one still queued for the same owner.
    ASSERT_EQ(hubs.wait_queries("shub", 2001, 1), 1u);
    uint32_t queued = 0;
    // The queue is read in the same engine call as the cancel. In a call of its own, the remaining
    // query could already have gone out and the count would be 0 instead of 1.
    EXPECT_EQ(call([&] {
                  int32_t rc = res_query_cancel(&gone, HUB_KIND_SERVER);
                  queued = res_query_queued(HUB_KIND_SERVER);
                  return rc;
              }),
              0);
    EXPECT_EQ(queued, 1u);
    EXPECT_EQ(call([&] { return res_query_cancel(&gone, HUB_KIND_SERVER); }), -1);  // nothing left of it
    EXPECT_EQ(call([&] { return res_query_cancel(&gone, 7); }), 0);                  // no such channel
    ASSERT_TRUE(hubs.release("shub"));
    EXPECT_EQ(stays.wait(1), (std::vector<std::string>{"shub 0 not-found"}));
    EXPECT_TRUE(gone.now().empty());
    std::vector<FakeHubs::Query> sent = hubs.queries("shub", 2001);
    // 1.bin was sent before the cancel and 3.bin after it; 2.bin was dropped from the queue
    // without being sent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].get("key"), "http://127.0.0.1/3.bin");
}

// The CDN manager's page is read within 1024 bytes: entries inside the first 1023 are found even
// when the page goes on; a page whose script does not end within them is asked again and given up.
TEST_F(ResQuery, CdnPagesOverTheBuffer)
{
    sim_clock_set_manual(2000000);
    start();
    // Pushes the page over the 1023 bytes while the script at its start stays well within them.
    std::string filler(1500, 'f');
    // One good page for the first request, then four oversized ones, as many as the second request
    // has sends.
    ASSERT_TRUE(hubs.script("cdn", R"([{"answer": {"page": "<script>{ip:\"127.0.0.8\",port:8080}</script>)" + filler +
                                       R"("}}, {"fault": "oversized"}, {"fault": "oversized"}, {"fault": "oversized"},
                                       {"fault": "oversized"}])"));
    Probe found, too_long;
    ASSERT_EQ(call([&] { return res_query_cdn_manager(kGcid, on_cdn, &found); }), 0);
    EXPECT_EQ(found.wait(2), (std::vector<std::string>{"cdn 0 0 0 127.0.0.8:8080", "cdn 0 0 1"}));
    ASSERT_EQ(call([&] { return res_query_cdn_manager(kGcid, on_cdn, &too_long); }), 0);
    // The request for found was send 1, so too_long takes sends 2 to 5. The pauses follow sends 2,
    // 3 and 4, and after send 5 it is given up, which makes five queries in all.
    for (uint32_t send = 2; send <= 4; ++send) {
        ASSERT_TRUE(wait_retry(HUB_KIND_CDN_MANAGER, send)) << send;
        sim_clock_advance(RES_QUERY_RETRY_DELAY_MS);
    }
    // The given-up request gets just the finishing call: no address, end 1 and code 255.
    EXPECT_EQ(too_long.wait(1), (std::vector<std::string>{"cdn 8195 255 1"}));
    EXPECT_EQ(hubs.queries("cdn").size(), 5u);
}

// Arguments, a module that is not running, and a stop with a query in flight (no callback; what
// the operation held is let go once the engine thread has ended).
TEST_F(ResQuery, ArgumentsAndTheModulesStop)
{
    Probe p;
    // Called before start(), straight from the test thread, as there is no engine thread yet.
    EXPECT_EQ(res_query_cancel(&p, HUB_KIND_SERVER), -1);
    start();
    // 17 characters and 500 more make a URL of 517, which is refused at once, before anything is
    // queued.
    std::string long_url = "http://127.0.0.1/" + std::string(500, 'a');
    EXPECT_EQ(ask_shub_by_url(&p, long_url), -1);
    EXPECT_EQ(call([&] { return res_query_bt_hub(&p, nullptr, kGcid, 0, 1, 0); }), RES_QUERY_INVALID_ARGUMENT);
    EXPECT_EQ(call([&] { return res_query_bt_hub(&p, on_bt, nullptr, 0, 1, 0); }), RES_QUERY_INVALID_ARGUMENT);
    EXPECT_EQ(call([&] { return res_query_cdn_manager(nullptr, on_cdn, &p); }), RES_QUERY_INVALID_ARGUMENT);
    char header[512];
    // Goes in as the room in header and comes back as the length written, so it has to be set
    // again before the next call.
    uint32_t size = sizeof header;
    EXPECT_EQ(call([&] { return res_query_build_post_header(header, &size, 60, HUB_KIND_PEER); }), 0);
    EXPECT_EQ(std::string(header, size).find("Host: 127.0.0.1:" + std::to_string(hubs.port("phub")) + "\r\n") !=
                  std::string::npos,
              true);
    size = sizeof header;
    EXPECT_EQ(call([&] { return res_query_build_post_header(header, &size, 60, 6); }), -1);

    // Has no answer at all: the query stays open until the module is stopped.
    ASSERT_TRUE(hubs.script("shub", R"([{"fault": "hold"}])"));
    ASSERT_EQ(ask_shub_by_url(&p, "http://127.0.0.1/held.bin"), 0);
    ASSERT_EQ(hubs.wait_queries("shub", 2001, 1), 1u);
    ASSERT_EQ(ask_shub_by_url(&p, "http://127.0.0.1/queued.bin"), 0);
    // Stops the module but leaves the engine thread running, so the next calls can still be made
    // there and show how a stopped module responds.
    engine.run([] { (void)res_query_uninit(); });
    EXPECT_EQ(ask_shub_by_url(&p, "http://127.0.0.1/late.bin"), RES_QUERY_NOT_RUNNING);
    EXPECT_EQ(state(HUB_KIND_SERVER), HUB_CHANNEL_STOPPED);
    // The hub lets go after the module has stopped, so whatever comes of the held connection meets
    // a module that no longer runs.
    hubs.release("shub");
    // The remaining steps of the fixture's stop(), taken by hand in the same order; clearing
    // started keeps TearDown from repeating them.
    engine.stop();
    res_query_forget_sockets();
    started = false;
    // Checked after the engine thread has ended, so no callback can still be on its way.
    EXPECT_TRUE(p.now().empty());
    // Just held.bin went out: queued.bin was still waiting at the stop, and late.bin was refused.
    EXPECT_EQ(hubs.queries("shub", 2001).size(), 1u);
}
