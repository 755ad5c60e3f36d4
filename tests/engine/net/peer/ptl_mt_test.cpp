// The peer transport on loopback, on the steered clock: super-node lookups against the fake NAT
// server (answers, the cache's lifetime, five sends then failure), the attachment to a super
// node (keep-attached commands, heartbeat, drop), who may send which UDP command, the TCP
// listener's first-command rules and the TCP device's connect, send, receive and close.
#include "engine/net/peer/ptl.h"

#include "base/loop/asyn_msg.h"
#include "base/net/local_address.h"
#include "base/settings/settings.h"
#include "base/text/number.h"
#include "engine/net/peer/p2p_status.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/event_recorder.h"
#include "tests/engine/net/support/fake_nat.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/le_bytes.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kStart = 1000000;
const std::string kPeerA = "AAAAAAAAAAAAAAAV";
const std::string kNode = "4e4f44454e4f44454e4f44454e4f4445";  // "NODENODENODENODE"

Recorder* g_recorder = nullptr;

void on_lookup(int32_t status, uint32_t address, uint16_t port, void*)
{
    g_recorder->add(Event{"lookup", status, port, address});
}

// Events of sockets the tests open, and of accepted connections the tests take.
void ev_connected(int32_t status, PtlSocket*) { g_recorder->add(Event{"connected", status}); }
void ev_sent(int32_t status, PtlSocket*, uint32_t bytes) { g_recorder->add(Event{"sent", status, bytes}); }
void ev_header(int32_t status, PtlSocket*, uint32_t bytes) { g_recorder->add(Event{"header", status, bytes}); }
void ev_closed(PtlSocket* s)
{
    ptl_socket_free(s);
    g_recorder->add(Event{"closed"});
}
const PtlSocketEvents kTestEvents = {ev_connected, ev_sent, ev_header, ev_header, ev_header, ev_closed};

// The incoming handler: records the first command; takes the connection when asked to and
// answers it with a keep-alive.
std::atomic<bool> g_take_incoming{false};
PtlSocket* g_taken = nullptr;
int32_t on_incoming(PtlSocket* socket, const uint8_t* command, uint32_t length)
{
    g_recorder->add(Event{"incoming " + std::string(reinterpret_cast<const char*>(command), length), 0, length});
    if (!g_take_incoming)
        return -1;
    g_taken = socket;
    socket->user = nullptr;
    socket->events = &kTestEvents;
    uint8_t* packet = nullptr;
    uint32_t size = 9;
    uint32_t offset = 0;
    if (ptl_alloc_packet(&packet, &size, &offset, socket) == 0) {
        LeBytes keep_alive = LeBytes{}.u32(62).u32(1).u8(105);
        std::memcpy(packet + offset, keep_alive.data(), 9);
        (void)ptl_send(socket, packet, 9);
    }
    return 0;
}

// True when the peer closed the connection (a read returns 0) before anything else came.
bool closed_by_peer(int fd)
{
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// Closed by the peer within ms (a bound that only ends a hang), in order or reset: a close with
// bytes it had not read yet (half a command sent just before) resets the connection.
bool closed_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_recorder = &recorder;
        g_take_incoming = false;
        g_taken = nullptr;
        sim_clock_set_manual(kStart);
        ASSERT_TRUE(nat.start()) << nat.error();
        nat.preset_settings();
        ASSERT_EQ(engine.start(), 0);
        ASSERT_EQ(engine.call([] {
            ptl_set_incoming_handler(on_incoming);
            return ptl_init();
        }),
                  0);
        engine.run([&] {
            tcp_port = ptl_tcp_port();
            udp_port = ptl_udp_port();
        });
        ASSERT_NE(tcp_port, 0);
        ASSERT_NE(udp_port, 0);
    }
    void TearDown() override
    {
        engine.call([] {
            ptl_set_incoming_handler(nullptr);
            return ptl_uninit();
        });
        engine.stop();
        ptl_forget_sockets();
        sim_clock_reset();
        nat.stop();
        g_recorder = nullptr;
    }

    // Moves the steered clock and lets the engine thread run what fell due.
    void advance(uint32_t ms)
    {
        sim_clock_advance(ms);
        engine.run([] {});
        engine.run([] {});
    }
    int32_t lookup(const std::string& peer)
    {
        return engine.call([&] { return ptl_sn_lookup(reinterpret_cast<const uint8_t*>(peer.data()), on_lookup, nullptr); });
    }
    bool attached()
    {
        bool on = false;
        engine.run([&] { on = ptl_attached(nullptr, nullptr); });
        return on;
    }
    // Attaches to the fake's socket as the super node and waits for the first keep-attached.
    void attach()
    {
        ASSERT_TRUE(nat.send(udp_port, R"("type": 254, "node": ")" + kNode + R"(")"));
        ASSERT_EQ(nat.wait_count(2, 1), 1u);
        ASSERT_TRUE(attached());
    }

    Recorder recorder;
    FakeNat nat;
    EngineNet engine;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
};

}  // namespace

TEST_F(Transport, LookupIsAnsweredAndCachedFor119sNot121s)
{
    ASSERT_TRUE(nat.lookups("found", 7777));
    ASSERT_EQ(lookup(kPeerA), 0);
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.value, 7777u);
    EXPECT_EQ(e.address, ip_from_text("127.0.0.1"));
    auto sent = nat.datagrams(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(record_text(sent[0], "peer"), to_hex(kPeerA));
    EXPECT_EQ(record_number(sent[0], "version"), 59u);
    EXPECT_EQ(record_number(sent[0], "left"), 0u);

    advance(119000);
    ASSERT_EQ(lookup(kPeerA), 0);
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.value, 7777u);
    EXPECT_EQ(nat.count(0), 1u) << "answered from the cache";

    advance(2000);
    ASSERT_EQ(lookup(kPeerA), 0);
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(nat.count(0), 2u) << "the entry expired: asked again";
}

TEST_F(Transport, LookupNotFoundIsNotCached)
{
    ASSERT_TRUE(nat.lookups("not_found", 7777));
    ASSERT_EQ(lookup(kPeerA), 0);
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, PTL_NO_SUPER_NODE);
    ASSERT_EQ(lookup(kPeerA), 0);
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(nat.count(0), 2u);
}

TEST_F(Transport, UnansweredLookupIsSentFiveTimes10sApartThenFails)
{
    ASSERT_TRUE(nat.lookups("silent"));
    ASSERT_EQ(lookup(kPeerA), 0);
    ASSERT_EQ(nat.wait_count(0, 1), 1u);
    for (size_t sends = 2; sends <= 5; ++sends) {
        advance(9990);
        EXPECT_EQ(nat.count(0), sends - 1) << "not before 10 s";
        advance(10);
        EXPECT_EQ(nat.wait_count(0, sends), sends);
        EXPECT_TRUE(recorder.none_within(0));
    }
    advance(10000);
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, ASYN_STATUS_TIMEOUT);
    EXPECT_EQ(nat.count(0), 5u);
}

TEST_F(Transport, AttachmentKeepsAliveEvery45sAndDropsAt180s)
{
    attach();
    for (size_t n = 2; n <= 4; ++n) {
        advance(45000);
        EXPECT_EQ(nat.wait_count(2, n), n);
    }
    auto keep = nat.datagrams(2);
    ASSERT_EQ(keep.size(), 4u);
    EXPECT_EQ(record_number(keep[0], "zeros"), 1u);
    EXPECT_EQ(record_number(keep[0], "left"), 0u);
    EXPECT_TRUE(attached());
    advance(45000);  // 180 s
    ASSERT_EQ(nat.wait_count(1, 1), 1u);
    auto detach = nat.datagrams(1);
    EXPECT_EQ(record_number(detach[0], "flag"), 1u);
    EXPECT_EQ(record_text(detach[0], "node"), kNode);
    EXPECT_EQ(record_text(detach[0], "me"), record_text(keep[0], "me"));
    EXPECT_FALSE(attached());
    EXPECT_EQ(nat.count(2), 4u);
}

TEST_F(Transport, HeartbeatKeepsTheNode)
{
    attach();
    advance(45000);
    ASSERT_EQ(nat.wait_count(2, 2), 2u);
    advance(45000);
    ASSERT_EQ(nat.wait_count(2, 3), 3u);
    ASSERT_TRUE(nat.send(udp_port, R"("type": 253, "node": ")" + kNode + R"(")"));
    // The heartbeat reaches the engine before the clock moves on: a lookup answer sent from the
    // same socket after it is read after it, so its arrival shows the heartbeat was taken.
    ASSERT_TRUE(nat.lookups("found", 7777));
    ASSERT_EQ(lookup(kPeerA), 0);
    Event answer;
    ASSERT_TRUE(recorder.wait(&answer));
    EXPECT_EQ(answer.status, 0);
    advance(45000);
    ASSERT_EQ(nat.wait_count(2, 4), 4u);
    advance(45000);  // 180 s: dropped without the heartbeat
    EXPECT_EQ(nat.wait_count(2, 5), 5u);
    EXPECT_TRUE(attached());
    EXPECT_EQ(nat.count(1), 0u);
    // The node ends the attachment itself: a detach naming it goes to the NAT server.
    ASSERT_TRUE(nat.send(udp_port, R"("type": 11)"));
    EXPECT_EQ(nat.wait_count(1, 1), 1u);
    EXPECT_FALSE(attached());
}

TEST_F(Transport, UdpCommandsAreTakenOnlyFromTheirSenders)
{
    struct Case {
        const char* name;
        std::string fields;
        bool stranger;
    } refused[] = {
        {"attach from a stranger", R"("type": 254, "node": ")" + kNode + R"(")", true},
        {"attach of version 49", R"("type": 254, "version": 49, "node": ")" + kNode + R"(")", false},
        {"unknown type", R"("type": 100, "hex": "00000000")", false},
        {"four bytes", R"("type": 0, "version": 59, "hex": "")", false},
    };
    ASSERT_TRUE(nat.lookups("found", 7777));
    char probe = 'p';
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(nat.send(udp_port, c.fields, c.stranger));
        // The command reached the engine before the answer the NAT server sends to a lookup
        // made after it (read in order; a peer not looked up before, so no kept answer), so once
        // that answer came the command was taken or refused.
        ASSERT_EQ(lookup(std::string(16, probe++)), 0);
        Event answer;
        ASSERT_TRUE(recorder.wait(&answer));
        EXPECT_EQ(answer.status, 0);
        EXPECT_FALSE(attached());
    }
    // The receive goes on after all of them.
    attach();
    // A stranger cannot end the attachment, nor answer a lookup.
    ASSERT_TRUE(nat.send(udp_port, R"("type": 11)", true));
    ASSERT_TRUE(nat.lookups("silent"));
    ASSERT_EQ(lookup(kPeerA), 0);
    ASSERT_TRUE(nat.send(udp_port, R"("type": 255, "peer": ")" + to_hex(kPeerA) + R"(", "node_port": 9)", true));
    EXPECT_TRUE(recorder.none_within(100));
    EXPECT_TRUE(attached());
    ASSERT_TRUE(nat.send(udp_port, R"("type": 255, "peer": ")" + to_hex(kPeerA) + R"(", "node_port": 9)"));
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.value, 9u);
}

TEST_F(Transport, ListenerChecksTheFirstCommandAndHandsItOn)
{
    struct Case {
        const char* name;
        LeBytes header;
    } closed[] = {
        {"version 41", LeBytes{}.u32(41).u32(1).u8(100)},
        {"version 256", LeBytes{}.u32(256).u32(1).u8(100)},
        {"longer than 256 bytes", LeBytes{}.u32(62).u32(249).u8(100)},
    };
    for (const Case& c : closed) {
        SCOPED_TRACE(c.name);
        int fd = tcp_connect_loopback(tcp_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ScriptedServer::write_all(fd, c.header.bytes));
        EXPECT_TRUE(closed_by_peer(fd));
        close(fd);
    }
    EXPECT_TRUE(recorder.none_within(0));

    // A whole command in two pieces reaches the handler as one; a refusal closes the connection.
    LeBytes command = LeBytes{}.u32(42).u32(1 + 20).u8(100).raw(std::string(20, 'x'));
    int fd = tcp_connect_loopback(tcp_port);
    ASSERT_TRUE(ScriptedServer::write_all(fd, command.bytes.substr(0, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ScriptedServer::write_all(fd, command.bytes.substr(5)));
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "incoming " + command.bytes);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);

    // A handler that takes the connection owns it: its keep-alive arrives.
    g_take_incoming = true;
    fd = tcp_connect_loopback(tcp_port);
    LeBytes handshake = LeBytes{}.u32(62).u32(1).u8(100);
    ASSERT_TRUE(ScriptedServer::write_all(fd, handshake.bytes));
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "incoming " + handshake.bytes);
    std::string got;
    ASSERT_TRUE(ScriptedServer::read_exact(fd, 9, &got));
    EXPECT_EQ(got, LeBytes{}.u32(62).u32(1).u8(105).bytes);
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "sent");
    EXPECT_EQ(e.value, 9u);
    close(fd);
    int32_t rc = engine.call([] { return ptl_socket_close(g_taken); });
    if (rc == 0)
        engine.run([] { ptl_socket_free(g_taken); });
    else
        ASSERT_TRUE(recorder.wait(&e) && e.what == "closed");
}

// Silent connections cannot lock the listener: with 16 waiting, a new one closes the one that
// has waited longest, so a peer that sends its handshake gets through however many came before
// it; and a connection waits ptl_setting.first_command_timeout seconds for its first command,
// not a moment less (on the steered clock: a command completed in the last millisecond is taken).
TEST_F(Transport, SilentConnectionsMakeRoomAndWaitTheirTimeOnly)
{
    constexpr int kWaitSeconds = 4;
    TearDown();
    ASSERT_EQ(settings_preset_int("ptl_setting.first_command_timeout", kWaitSeconds), 0);
    SetUp();
    settings_preset_clear();

    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(tcp_connect_loopback(tcp_port));
        ASSERT_GE(silent.back(), 0);
    }
    // Accepted in the order they came: the first four made room for the last four.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(closed_within(silent[i], 30000)) << "connection " << i;
    LeBytes handshake = LeBytes{}.u32(62).u32(1 + 4).u8(100).raw("peer");
    int peer = tcp_connect_loopback(tcp_port);
    ASSERT_TRUE(ScriptedServer::write_all(peer, handshake.bytes));
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "incoming " + handshake.bytes);
    close(peer);
    // The peer took the place of the fifth; the sixth still waits.
    EXPECT_TRUE(closed_within(silent[4], 30000));
    LeBytes late = LeBytes{}.u32(62).u32(1 + 4).u8(100).raw("late");
    ASSERT_TRUE(ScriptedServer::write_all(silent[5], late.bytes));
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "incoming " + late.bytes);

    // One millisecond before the wait ends a command still gets through; at its end the
    // connections that sent nothing (or half a command) are closed.
    ASSERT_TRUE(ScriptedServer::write_all(silent[7], late.bytes.substr(0, 6)));
    advance(kWaitSeconds * 1000 - 1);
    LeBytes last = LeBytes{}.u32(62).u32(1 + 4).u8(100).raw("last");
    ASSERT_TRUE(ScriptedServer::write_all(silent[6], last.bytes));
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "incoming " + last.bytes);
    advance(1);
    for (int i = 7; i < 20; ++i)
        EXPECT_TRUE(closed_within(silent[i], 30000)) << "connection " << i;
    EXPECT_TRUE(recorder.none_within(0));
    for (int fd : silent)
        close(fd);
}

TEST_F(Transport, TcpDeviceConnectsSendsReceivesAndCloses)
{
    // Nothing listens on the port: the connect fails with the TCP code.
    ScriptedServer gone;
    ASSERT_TRUE(gone.start());
    uint16_t dead_port = gone.port();
    gone.stop();
    PtlSocket* s = nullptr;
    ASSERT_EQ(engine.call([&] {
        int32_t rc = ptl_socket_create(&s, nullptr, &kTestEvents);
        return rc != 0 ? rc : ptl_socket_connect(s, PTL_CAP_PLAIN_TCP, nullptr, 0, nullptr, ip_from_text("127.0.0.1"),
                                                 dead_port, 0);
    }),
              0);
    Event e;
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "connected");
    EXPECT_EQ(e.status, PTL_TCP_CONNECT_FAILED);
    EXPECT_EQ(engine.call([&] { return ptl_socket_close(s); }), 0);
    engine.run([&] { ptl_socket_free(s); });

    ScriptedServer server;
    ASSERT_TRUE(server.start());
    uint8_t header[9];
    ASSERT_EQ(engine.call([&] {
        int32_t rc = ptl_socket_create(&s, nullptr, &kTestEvents);
        return rc != 0 ? rc : ptl_socket_connect(s, PTL_CAP_SAME_NAT, nullptr, 0, nullptr, ip_from_text("127.0.0.1"),
                                                 server.port(), 0);
    }),
              0);
    int fd = server.take_connection();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(engine.call([&] {
        EXPECT_EQ(s->kind, PTL_KIND_TCP);
        EXPECT_EQ(s->method, PTL_METHOD_SAME_NAT);
        return ptl_recv_header(s, header, sizeof header);
    }),
              0);
    ASSERT_TRUE(ScriptedServer::write_all(fd, "123456789"));
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "header");
    EXPECT_EQ(e.value, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 9), "123456789");

    // A close with a receive pending waits for it: the closed event follows.
    EXPECT_EQ(engine.call([&] { return ptl_recv_header(s, header, sizeof header); }), 0);
    EXPECT_EQ(engine.call([&] { return ptl_socket_close(s); }), PTL_CLOSE_PENDING);
    ASSERT_TRUE(recorder.wait(&e));
    EXPECT_EQ(e.what, "closed");
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
}
