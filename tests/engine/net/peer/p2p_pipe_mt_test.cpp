// P2P pipes against the scripted serving peer (fake_peer.py) over TCP on loopback: whole files
// from peers of each version, what the engine sends (decoded by the fake from the tables), the
// twelve outstanding requests, the handshake refusals, header and data bounds, cancel, choke and
// unchoke, the keep-alive and the wait for data buffers on the steered clock.
#include "engine/net/peer/p2p_pipe.h"

#include "base/device/device_info.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/text/number.h"
#include "engine/data_buffer.h"
#include "engine/net/peer/peer_command.h"
#include "engine/range.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/file_owner.h"
#include "tests/engine/net/support/le_bytes.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// The fixture keeps one pipe at a time on the engine's own thread, while the test thread scripts
// the fake peer and reads its log of received commands. open_pipe writes a patterned file, has the
// fake serve it, and joins a peer resource, a pipe and a FileOwner that collects the units. Tests
// then wait with pump, which checks a condition on the engine thread, or with wait_commands on the
// fake's log. Engine time is manual and moves only through advance, whereas those waits run on
// real time. close_pipe must run before the engine modules are shut down.
constexpr uint32_t kStart = 5000000;
// Sizes and offsets below are built from this unit: 9 * kUnit + 1000 is 148456 bytes, so ten
// units, the last one holding 1000 bytes.
constexpr uint32_t kUnit = 16384;
// Twenty bytes, handed on as a bare pointer without a length. It need not match the served file,
// since always_has accepts whatever id it is given.
const std::string kGcid(20, 'G');

bool always_has(const uint8_t*)
{
    return true;
}

// Returns no manager and leaves the int32_t as it was.
ConnectManager* never_found(const uint8_t*, int32_t*)
{
    return nullptr;
}

const P2pContentLookup kAlways = {always_has, never_found};

// A file that cannot be opened gives an empty string, so comparing it with the served content
// fails and needs no error path of its own.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class PeerPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock becomes manual before the engine starts, so that no engine timer is ever set
        // against real time.
        sim_clock_set_manual(kStart);
        ASSERT_TRUE(peer.start()) << peer.error();
        ASSERT_EQ(engine.start(), 0);
        // Set up on the engine thread, stopping at the first module that fails; its code is what
        // the assertion shows.
        ASSERT_EQ(engine.call([] {
            int32_t rc = range_module_init();
            if (rc == 0)
                rc = data_buffer_read_settings();
            if (rc == 0)
                rc = data_buffer_pool_init();
            if (rc == 0)
                rc = p2p_pipe_module_init();
            if (rc == 0)
                rc = ptl_init();
            p2p_pipe_set_content_lookup(&kAlways);
            return rc;
        }),
                  0);
    }
    void TearDown() override
    {
        // The pipe goes first because it still needs the modules, which are then taken down in the
        // reverse of the order SetUp brought them up.
        close_pipe();
        engine.run([] {
            p2p_pipe_set_content_lookup(nullptr);
            (void)ptl_uninit();
            p2p_pipe_module_uninit();
            data_buffer_pool_uninit();
            range_module_uninit();
        });
        engine.stop();
        ptl_forget_sockets();
        sim_clock_reset();
        peer.stop();
    }

    // The served file and a pipe to the fake for it, its owner knowing the size.
    void open_pipe(size_t size, const std::string& serve_json, uint32_t units_per_assignment = 64)
    {
        content = pattern_bytes(size, static_cast<uint32_t>(size));
        ASSERT_TRUE(write_file(dir.file("served.bin"), content));
        // serve_json is pasted in after the file's entry, so it must be bare "key": value pairs
        // without braces.
        ASSERT_TRUE(peer.serve(R"("file": ")" + dir.file("served.bin") + "\", " + serve_json));
        owner = std::make_unique<FileOwner>(dir.file("got.bin"), units_per_assignment);
        // Everything the pipe touches is created on the engine thread. The owner learns the size
        // before the pipe exists and adopts it before it is opened, so it is in place when the
        // pipe asks for ranges.
        ASSERT_EQ(engine.call([&] {
            owner->preset_size(size);
            int32_t rc = peer_resource_create(&resource, reinterpret_cast<const uint8_t*>("PEERPEERPEERPEEV"),
                                              reinterpret_cast<const uint8_t*>(kGcid.data()), size, PTL_CAP_PLAIN_TCP,
                                              ip_from_text("127.0.0.1"), peer.port(), 0, 0, PEER_SOURCE_PEER_HUB);
            if (rc == 0)
                rc = p2p_pipe_create(owner.get(), &resource->head, &pipe, nullptr);
            // The resource may already exist at this point. close_pipe still destroys it, because
            // the owner is set.
            if (rc != 0)
                return rc;
            owner->adopt(pipe);
            return p2p_pipe_open(pipe);
        }),
                  0);
    }
    // The pipe asks its owner for ranges itself; a failed one stays open for the test to read.
    bool alive() const { return pipe->state != PIPE_STATE_FAILED; }
    // Waits until pred (checked on the engine thread) holds, at most timeout_ms.
    bool pump(const std::function<bool()>& pred, int timeout_ms = 10000)
    {
        // The deadline uses the real clock, as the manual one stands still while the test waits. A
        // predicate that stays false turns pump into a plain wait of timeout_ms.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < until) {
            engine.run([&] { done = pred(); });
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done;
    }
    uint32_t state()
    {
        uint32_t s = PIPE_STATE_FAILED;
        engine.run([&] { s = pipe->state; });
        return s;
    }
    // The error the pipe failed with.
    int32_t failure()
    {
        // The error is read from the resource, not from the pipe. After a timeout the test goes on
        // and reads whatever is there, so the caller's comparison reports too.
        EXPECT_TRUE(pump([&] { return !alive(); }));
        int32_t e = 0;
        engine.run([&] { e = static_cast<int32_t>(resource->head.last_error); });
        return e;
    }
    void close_pipe()
    {
        // A null owner means nothing is open, which lets TearDown call this again after next_case
        // or a test has already closed the pipe.
        if (owner == nullptr)
            return;
        engine.run([&] {
            owner->close_all();
            Resource* r = resource != nullptr ? &resource->head : nullptr;
            if (r != nullptr)
                (void)peer_resource_destroy(&r);
        });
        // A closed pipe can outlive the close call, so this polls the live count, for about two
        // seconds at least, before the owner is released.
        for (int i = 0; i < 1000; ++i) {
            uint32_t live = 0;
            engine.run([&] { live = p2p_pipe_live_count(); });
            if (live == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pipe = nullptr;
        resource = nullptr;
        owner.reset();
    }
    // The pipe goes, the fake sees its connection end and forgets what it logged.
    void next_case()
    {
        close_pipe();
        // The log is cleared only after the old connection has ended; otherwise a late record of
        // it could be counted in the next case.
        ASSERT_EQ(peer.wait_ended(1), 1u);
        ASSERT_TRUE(peer.clear());
    }
    void advance(uint32_t ms)
    {
        // The two empty runs make the test thread wait while the engine thread takes work twice
        // after the clock has moved. What a timer sends or receives over the socket still has to
        // be awaited with pump or wait_commands.
        sim_clock_advance(ms);
        engine.run([] {});
        engine.run([] {});
    }
    bool complete()
    {
        // Stopping on a failed pipe too saves waiting out the ten seconds; the second alive() then
        // turns that early end into false.
        return pump([&] { return owner->complete() || !alive(); }) && alive();
    }

    FakePeer peer;
    EngineNet engine;
    TempDir dir;
    std::string content;
    std::unique_ptr<FileOwner> owner;
    // Both pointers are set on the engine thread by open_pipe and are valid until close_pipe. The
    // owner closes the pipe it adopted, while close_pipe itself destroys the resource.
    PeerResource* resource = nullptr;
    DataPipe* pipe = nullptr;
};

}  // namespace

TEST_F(PeerPipe, WholeFileFromPeersOfEachVersion)
{
    for (uint32_t version : {54u, 57u, 58u, 62u}) {
        SCOPED_TRACE(version);
        size_t size = 9 * kUnit + 1000;
        open_pipe(size, R"("version": )" + std::to_string(version));
        ASSERT_TRUE(complete()) << owner->map();
        EXPECT_EQ(read_all(dir.file("got.bin")), content);

        auto handshakes = peer.commands(100);
        ASSERT_EQ(handshakes.size(), 1u);
        const auto& h = handshakes[0];
        uint8_t me[16];
        EXPECT_EQ(peer_id_get(me, sizeof me), 0);
        char address[16];
        ip_to_text(vz_get_local_ip(), address, sizeof address);
        uint16_t listener = 0;
        engine.run([&] { listener = ptl_tcp_port(); });
        EXPECT_EQ(record_text(h, "version"), "62");
        EXPECT_EQ(record_text(h, "cid"), to_hex(kGcid));
        EXPECT_EQ(record_number(h, "size"), size);
        EXPECT_EQ(record_text(h, "peer"), to_hex(std::string(reinterpret_cast<char*>(me), 16)));
        EXPECT_EQ(record_text(h, "address"), address);
        EXPECT_EQ(record_number(h, "port"), listener);
        EXPECT_EQ(record_number(h, "value"), VZ_HANDSHAKE_VALUE);
        EXPECT_EQ(record_text(h, "words"), "0,0,0,0,105,4");
        EXPECT_EQ(record_number(h, "one_a") + record_number(h, "one_b") + record_number(h, "zeros"), 3u);
        EXPECT_EQ(record_number(h, "ext"), 0u);
        EXPECT_EQ(record_number(h, "left"), 0u);
        EXPECT_GE(record_number(h, "hid"), 0x80000000u);
        auto queries = peer.commands(102);
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(record_text(queries[0], "query"), "1,0,4294967295");
        EXPECT_EQ(record_number(queries[0], "left"), 0u);
        auto requests = peer.commands(106);
        // Nine whole units and the short one, asked for in file order: the last request starts at
        // 147456 and wants 1000 bytes.
        ASSERT_EQ(requests.size(), 10u);
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(record_number(requests[i], "offset"), i * kUnit);
            EXPECT_EQ(record_number(requests[i], "bytes"), i < 9 ? kUnit : 1000u);
            EXPECT_EQ(record_number(requests[i], "fixed"), 1u);
            EXPECT_EQ(record_number(requests[i], "left"), 0u);
        }
        next_case();
    }
}

TEST_F(PeerPipe, Version58RequestsOnlyAfterItsUnchoke)
{
    open_pipe(3 * kUnit, R"("version": 58, "unchoke": false)");
    ASSERT_EQ(peer.wait_commands(102, 1), 1u);
    // With the range list in, the missing unchoke is the one thing left that can keep the pipe
    // waiting without requests.
    ASSERT_TRUE(pump([&] { return pipe->available.count != 0; }));
    EXPECT_EQ(state(), PIPE_STATE_WAITING);
    EXPECT_EQ(peer.commands(106).size(), 0u);
    ASSERT_TRUE(peer.send(PEER_CMD_UNCHOKE));
    ASSERT_TRUE(complete());
    EXPECT_EQ(read_all(dir.file("got.bin")), content);
}

TEST_F(PeerPipe, TwelveRequestsOutstandingAtMost)
{
    open_pipe(20 * kUnit, R"("version": 62, "hold": true)");
    ASSERT_EQ(peer.wait_commands(106, 12), 12u);
    // Waits the full 200 ms, so that a thirteenth request would have time to reach the log.
    pump([] { return false; }, 200);
    EXPECT_EQ(peer.commands(106).size(), 12u);
    ASSERT_TRUE(peer.release(1));
    ASSERT_EQ(peer.wait_commands(106, 13), 13u);
    pump([] { return false; }, 100);
    EXPECT_EQ(peer.commands(106).size(), 13u);
    // Holding ends before the release, so that the requests which the released answers set off are
    // answered too and the file can finish.
    ASSERT_TRUE(peer.serve(R"("hold": false)"));
    ASSERT_TRUE(peer.release());
    ASSERT_TRUE(complete());
    EXPECT_EQ(read_all(dir.file("got.bin")), content);
}

TEST_F(PeerPipe, RefusedHandshakesAndFailuresByCommand)
{
    // A case without a then step fails during the handshake, before any request. The length 65529
    // is one more than the longest accepted, 65528, which with the 8 bytes before it makes 65536.
    struct Case {
        const char* name;
        std::string serve;
        std::function<void(FakePeer&)> then;  // after the unchoke
        int32_t error;
        size_t size = 4 * kUnit;
    } cases[] = {
        {"reply 106", R"("reply": 106)", nullptr, P2P_PEER_BUSY},
        {"reply 105", R"("reply": 105)", nullptr, P2P_HANDSHAKE_REFUSED},
        {"peer of version 50", R"("version": 50)", nullptr, P2P_VIOLATION},
        {"command 112", R"("hold": true)", [](FakePeer& p) { p.send(PEER_CMD_REJECT); }, P2P_PEER_REJECTED},
        {"length 65529", R"("hold": true)", [](FakePeer& p) { p.raw(to_hex(LeBytes{}.u32(62).u32(65529).u8(104).bytes)); },
         P2P_VIOLATION},
        {"data length 0", R"("hold": true)",
         [](FakePeer& p) { p.send(PEER_CMD_REQUEST_RESPONSE, to_hex(LeBytes{}.u8(0).u64(0).u32(0).bytes)); },
         P2P_VIOLATION},
        {"refused request", R"("hold": true)", [](FakePeer& p) { p.send(PEER_CMD_REQUEST_RESPONSE, "01"); },
         P2P_REQUEST_REFUSED},
        {"more data than the unit needs", R"("hold": true)",
         [](FakePeer& p) {
             p.send(PEER_CMD_REQUEST_RESPONSE,
                    to_hex(LeBytes{}.u8(0).u64(0).u32(kUnit + 1).raw(std::string(kUnit + 1, 'x')).bytes));
         },
         P2P_VIOLATION},
        // The file's last unit is short (1000 bytes): one byte more than it needs is too much,
        // although the buffer would hold a whole unit.
        {"more data than the short last unit needs", R"("hold": true)",
         [](FakePeer& p) {
             // The file has two units, so both requests must be out. Releasing the first answer
             // moves the pipe on to the 1000-byte unit, which the 1001 bytes then overrun. A
             // failed assertion here leaves only the lambda, and the loop still goes on to
             // failure().
             ASSERT_GE(p.wait_commands(106, 2), 2u);
             ASSERT_TRUE(p.release(1));
             p.send(PEER_CMD_REQUEST_RESPONSE,
                    to_hex(LeBytes{}.u8(0).u64(kUnit).u32(1001).raw(std::string(1001, 'x')).bytes));
         },
         P2P_VIOLATION, kUnit + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps its settings between serve calls, so each case first puts back the usual
        // ones. The case's own text comes last, and its value wins where a key is repeated.
        open_pipe(c.size, "\"version\": 62, \"reply\": 0, \"hold\": false, " + c.serve);
        if (c.then) {
            ASSERT_GE(peer.wait_commands(106, 1), 1u);
            c.then(peer);
        }
        EXPECT_EQ(failure(), c.error);
        next_case();
    }
}

TEST_F(PeerPipe, LongestCommandIsTakenAndProbesAreAnswered)
{
    open_pipe(3 * kUnit, R"("version": 62, "hold": true)");
    ASSERT_EQ(peer.wait_commands(106, 3), 3u);
    // 65528 bytes after the length field: the whole command is 65536 bytes.
    ASSERT_TRUE(peer.send(PEER_CMD_104, std::string(2 * 65527, 'a')));
    // These follow the longest command on the same connection, so their answers, 116 and 103, show
    // that the pipe took exactly its bytes and is still in step.
    ASSERT_TRUE(peer.send(PEER_CMD_PROBE));
    ASSERT_TRUE(peer.send(PEER_CMD_RANGE_QUERY, to_hex(LeBytes{}.u8(1).u32(0).u32(0xFFFFFFFF).bytes)));
    ASSERT_EQ(peer.wait_commands(116, 1), 1u);
    ASSERT_EQ(peer.wait_commands(103, 1), 1u);
    auto list = peer.commands(103);
    EXPECT_EQ(record_number(list[0], "entries"), 0u);
    EXPECT_EQ(record_number(list[0], "left"), 0u);
    ASSERT_TRUE(peer.release());
    ASSERT_TRUE(complete());
    EXPECT_EQ(read_all(dir.file("got.bin")), content);
}

TEST_F(PeerPipe, PartialRangeListLimitsTheRequests)
{
    // Whole units inside [0, 3 units + 5): units 0 to 2.
    open_pipe(8 * kUnit, R"("version": 62, "ranges": [[0, 49157]])");
    ASSERT_TRUE(pump([&] { return owner->deliveries == 3; }));
    // Gives a request for unit 3, of which the peer has only 5 bytes, time to show up.
    pump([] { return false; }, 200);
    auto requests = peer.commands(106);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(record_number(requests[2], "offset"), 2 * kUnit);
    EXPECT_EQ(owner->map(), "###.....");
}

TEST_F(PeerPipe, CancelDropsTheRequestsAndIgnoresDataUntilItsAnswer)
{
    open_pipe(30 * kUnit, R"("version": 62, "hold": true, "cancel_reply": false)", 30);
    ASSERT_TRUE(pump([&] { return pipe->current.count == 12; }));
    ASSERT_EQ(peer.wait_commands(106, 12), 12u);
    engine.run([&] {
        // Units 20 to 24 replace what the pipe had. The call goes straight to the pipe, so the
        // owner's map does not learn of the change.
        Range next{20, 5};
        EXPECT_EQ(p2p_pipe_change_ranges(pipe, &next, 1), 0);
    });
    ASSERT_EQ(peer.wait_commands(108, 1), 1u);
    // Data still on its way for the first unit: passed over.
    ASSERT_TRUE(peer.send(PEER_CMD_REQUEST_RESPONSE,
                          to_hex(LeBytes{}.u8(0).u64(0).u32(kUnit).raw(content.substr(0, kUnit)).raw(std::string(25, 'T')).bytes)));
    pump([] { return false; }, 200);
    EXPECT_EQ(peer.commands(106).size(), 12u);
    EXPECT_EQ(owner->deliveries, 0u);
    EXPECT_EQ(state(), PIPE_STATE_WORKING);
    ASSERT_TRUE(peer.release_cancel());
    // The twelve dropped requests plus the five new ones, which go out only once the cancel is
    // answered.
    ASSERT_EQ(peer.wait_commands(106, 17), 17u);
    auto requests = peer.commands(106);
    for (size_t i = 12; i < 17; ++i)
        EXPECT_EQ(record_number(requests[i], "offset"), (20 + (i - 12)) * kUnit);
    ASSERT_TRUE(peer.release(5));
    ASSERT_TRUE(pump([&] { return owner->deliveries == 5; }));
    // Units 0 to 19 still read as assigned because the owner was never told they were taken away.
    EXPECT_EQ(owner->map().substr(0, 25), std::string(20, 'a') + "#####");
}

TEST_F(PeerPipe, ChokeDropsTheRequestsUntilUnchoke)
{
    open_pipe(6 * kUnit, R"("version": 62, "hold": true)");
    ASSERT_EQ(peer.wait_commands(106, 6), 6u);
    ASSERT_TRUE(peer.send(PEER_CMD_CHOKE));
    ASSERT_TRUE(pump([&] { return pipe->state == PIPE_STATE_WAITING; }));
    engine.run([&] { EXPECT_EQ(pipe->current.count, 0u); });
    // Answers to the dropped requests are passed over.
    ASSERT_TRUE(peer.release());
    pump([] { return false; }, 200);
    EXPECT_EQ(owner->deliveries, 0u);
    EXPECT_EQ(state(), PIPE_STATE_WAITING);
    ASSERT_TRUE(peer.serve(R"("hold": false)"));
    ASSERT_TRUE(peer.send(PEER_CMD_UNCHOKE));
    ASSERT_TRUE(complete());
    EXPECT_EQ(read_all(dir.file("got.bin")), content);
    // The six units are requested twice, once before the choke and again after the unchoke.
    EXPECT_EQ(peer.commands(106).size(), 12u);
}

TEST_F(PeerPipe, KeepAliveEvery120sAndBufferWaitsOnTheClock)
{
    open_pipe(2 * kUnit, R"("version": 58, "hold": true)");
    // Set while the fake still holds its answers, so that the first unit to arrive already meets a
    // refusal.
    engine.run([&] { owner->refuse_buffers = 3; });
    ASSERT_EQ(peer.wait_commands(106, 2), 2u);
    ASSERT_TRUE(peer.release());
    // The owner has no buffer: the pipe waits, marked, and asks again every second.
    ASSERT_TRUE(pump([&] { return pipe->buffer_wait == 0 && owner->refuse_buffers == 2; }));
    // The first refusal left 2 with buffer_wait still 0. Each second brings another refusal, to 1
    // and then 0, now with buffer_wait at 1; the ask after the third second gets its buffer.
    for (int left = 1; left >= 0; --left) {
        advance(1000);
        ASSERT_TRUE(pump([&] { return owner->refuse_buffers == left; }));
        engine.run([&] { EXPECT_EQ(pipe->buffer_wait, 1u); });
    }
    EXPECT_EQ(owner->deliveries, 0u);
    advance(1000);
    ASSERT_TRUE(pump([&] { return owner->deliveries == 2 && pipe->buffer_wait == 0; }));
    EXPECT_EQ(state(), PIPE_STATE_WORKING);
    EXPECT_EQ(read_all(dir.file("got.bin")), content);

    // The keep-alive started with the reply, 3 s of buffer waits ago.
    EXPECT_EQ(peer.commands(105).size(), 0u);
    // Stops 1 ms short: with the 120 s of the test's name, 3000 + 116999 + 1 makes 120000. The
    // second keep-alive below shows that the timer repeats.
    advance(P2P_KEEP_ALIVE_MS - 3000 - 1);
    pump([] { return false; }, 50);
    EXPECT_EQ(peer.commands(105).size(), 0u);
    advance(1);
    EXPECT_EQ(peer.wait_commands(105, 1), 1u);
    advance(P2P_KEEP_ALIVE_MS);
    EXPECT_EQ(peer.wait_commands(105, 2), 2u);
}

// On a network through the operator's WAP gateway the pipe's TCP connection travels inside HTTP
// requests: through the fake gateway relay the handshake, the range query and the data requests
// reach the peer and the whole file comes back. Every request names the peer on its request line
// and in the gateway's routing header, and none asks for the connection to close.
TEST_F(PeerPipe, WholeFileThroughTheGatewayTunnel)
{
    FakeHubs gateway;
    ASSERT_TRUE(gateway.start("tests/engine/net/support/fake_gateway.py")) << gateway.error();
    // The gateway is a process-wide setting, so it is saved here and must be replaced before
    // open_pipe starts the connection.
    uint32_t old_addr = 0;
    uint16_t old_port = 0;
    vz_get_gateway(&old_addr, &old_port);
    vz_set_gateway(ip_from_text("127.0.0.1"), gateway.port("gateway"));
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
    size_t size = 5 * kUnit + 100;
    open_pipe(size, R"("version": 62)");
    // The result is kept rather than asserted at once, since a failed assertion would leave the
    // test before the network type and gateway are restored for later tests.
    bool done = complete();
    netconn_stand_in_reset();
    vz_set_gateway(old_addr, old_port);
    ASSERT_TRUE(done) << owner->map();
    EXPECT_EQ(read_all(dir.file("got.bin")), content);
    EXPECT_EQ(peer.commands(100).size(), 1u);
    EXPECT_EQ(peer.commands(102).size(), 1u);
    EXPECT_EQ(peer.commands(106).size(), 6u);
    std::vector<FakeHubs::Query> requests = gateway.queries("gateway");
    ASSERT_GE(requests.size(), 2u);
    std::string peer_host = "127.0.0.1:" + std::to_string(peer.port());
    size_t gets = 0;
    size_t posts = 0;
    for (const FakeHubs::Query& r : requests) {
        EXPECT_EQ(r.get("target"), "http://" + peer_host + "/p2p/index.html");
        EXPECT_EQ(r.get("online_host"), peer_host);
        EXPECT_EQ(r.get("connection_close"), "0");
        gets += r.get("method") == "GET" ? 1 : 0;
        posts += r.get("method") == "POST" ? 1 : 0;
    }
    EXPECT_GE(gets, 1u);
    EXPECT_GE(posts, 8u);  // one per command: the handshake, the range query, six requests
    close_pipe();          // while the relay still stands: its end would close the stream under the pipe
}
