// NAT traversal on loopback, on the steered clock, against the fake NAT server and super node
// (fake_nat.py, which also plays the peer on the far side: its socket receives what the engine
// sends to "the peer" and sends what the test scripts): the requests of both brokers and of hole
// punching with their resends and time-outs, each method's connection coming up, the punching
// answer without addresses, relays taken only from the attached super node, repeated relays,
// the answering side's budget, and the punches answering a relayed request.
#include "engine/net/nat/nat.h"

#include "base/device/device_info.h"
#include "base/net/local_address.h"
#include "base/text/number.h"
#include "engine/net/peer/ptl.h"
#include "engine/net/rudp/udt_ptl.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/event_recorder.h"
#include "tests/engine/net/support/fake_nat.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/le_bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using B = LeBytes;

constexpr uint32_t kStart = 1000000;
const std::string kPeer = "PEERPEERPEERPEEV";   // the peer we want to reach
const std::string kOther = "OTHEROTHEROTHERV";  // a peer whose request a super node relays
const std::string kNode = "4e4f44454e4f44454e4f44454e4f4445";
constexpr uint8_t kBehindNatRudp = PTL_CAP_BEHIND_NAT | PTL_CAP_RUDP;
constexpr uint8_t kBehindNat = PTL_CAP_BEHIND_NAT;
constexpr uint16_t kFarId = 0x4242;  // the far side's connection id

Recorder* g_recorder = nullptr;

void ev_connected(int32_t status, PtlSocket*) { g_recorder->add(Event{"connected", status}); }
void ev_sent(int32_t status, PtlSocket*, uint32_t bytes) { g_recorder->add(Event{"sent", status, bytes}); }
void ev_header(int32_t status, PtlSocket*, uint32_t bytes) { g_recorder->add(Event{"header", status, bytes}); }
void ev_closed(PtlSocket* s) { ptl_socket_free(s); }
const PtlSocketEvents kEvents = {ev_connected, ev_sent, ev_header, ev_header, ev_header, ev_closed};

std::string hex_of(const B& b)
{
    return to_hex(b.bytes);
}

B id(const std::string& peer)
{
    return B{}.u32(16).raw(peer);
}

uint32_t loopback()
{
    return ip_from_text("127.0.0.1");
}

// An IPv4 address as it travels: its four bytes in network order.
B& address(B& b, uint32_t network_order)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &network_order, 4);
    return b.raw(bytes);
}

class Nat : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_recorder = &recorder;
        sim_clock_set_manual(kStart);
        vz_set_local_ip(loopback());
        ASSERT_TRUE(nat.start()) << nat.error();
        nat.preset_settings();
        ASSERT_TRUE(nat.lookups("found", nat.port()));
        ASSERT_EQ(engine.start(), 0);
        ASSERT_EQ(engine.call([] {
            int32_t rc = udt_ptl_install();
            return rc != 0 ? rc : ptl_init();
        }),
                  0);
        engine.run([&] {
            tcp_port = ptl_tcp_port();
            udp_port = ptl_udp_port();
            uint8_t own[16] = {};
            (void)peer_id_get(own, sizeof own);
            own_id.assign(reinterpret_cast<char*>(own), 16);
            peer_key = udt_peer_key(reinterpret_cast<const uint8_t*>(kPeer.data()));
        });
    }
    void TearDown() override
    {
        engine.run([&] {
            if (socket != nullptr && ptl_socket_close(socket) == 0)
                ptl_socket_free(socket);
            (void)ptl_uninit();
            (void)udt_ptl_uninstall();
        });
        engine.stop();
        ptl_forget_sockets();
        sim_clock_reset();
        vz_set_local_ip(0);
        nat.stop();
        g_recorder = nullptr;
    }

    void advance(uint32_t ms)
    {
        sim_clock_advance(ms);
        engine.run([] {});
        engine.run([] {});
    }
    // Once it returns, the engine has read every datagram the fake sent it before, and whatever
    // the engine sent for them has reached the fake. The fake's answer to a lookup made now comes
    // after those datagrams (one socket each side, read in order), so they were read when the
    // answer is in; a second lookup made then goes out after whatever the engine sent for them
    // (its datagrams leave in order), so they arrived when the fake has logged it. Each lookup is
    // for a peer not looked up before, so no kept answer stands in for the fake's.
    void settle()
    {
        for (int round = 0; round < 2; ++round) {
            size_t asked = nat.count(0);
            uint32_t answered = answers.load();
            std::string peer(16, static_cast<char>(probe++));
            ASSERT_EQ(engine.call([&] {
                return ptl_sn_lookup(reinterpret_cast<const uint8_t*>(peer.data()), on_probe_answer, &answers);
            }),
                      0);
            ASSERT_EQ(nat.wait_count(0, asked + 1), asked + 1);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (answers.load() == answered && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_NE(answers.load(), answered) << "the fake's lookup answer did not come";
        }
    }
    static void on_probe_answer(int32_t, uint32_t, uint16_t, void* user)
    {
        ++*static_cast<std::atomic<uint32_t>*>(user);
    }
    // A socket connecting to kPeer with the capability; the method the transport chose.
    uint32_t connect(uint8_t capability)
    {
        uint32_t method = 0;
        EXPECT_EQ(engine.call([&] {
            int32_t rc = ptl_socket_create(&socket, nullptr, &kEvents);
            if (rc == 0)
                rc = ptl_socket_connect(socket, capability, nullptr, 0, reinterpret_cast<const uint8_t*>(kPeer.data()),
                                        loopback(), 1, 1);
            method = socket->method;
            return rc;
        }),
                  0);
        return method;
    }
    bool send_to_engine(uint8_t type, const B& body, bool from_stranger = false, uint32_t version = 59)
    {
        return nat.send(udp_port,
                        R"("type": )" + std::to_string(type) + R"(, "version": )" + std::to_string(version) +
                            R"(, "hex": ")" + hex_of(body) + R"(")",
                        from_stranger);
    }
    void attach()
    {
        ASSERT_TRUE(nat.send(udp_port, R"("type": 254, "node": ")" + kNode + R"(")"));
        ASSERT_EQ(nat.wait_count(2, 1), 1u);
    }
    Event next()
    {
        Event e;
        EXPECT_TRUE(recorder.wait(&e)) << "no event";
        return e;
    }
    // The n-th datagram of the type the fake got (waiting for it).
    ScriptProcess::Record got(int type, size_t n = 1)
    {
        EXPECT_EQ(nat.wait_count(type, n), n);
        auto all = nat.datagrams(type);
        return all.size() >= n ? all[n - 1] : ScriptProcess::Record{};
    }
    uint32_t number(const ScriptProcess::Record& r, const char* key) { return static_cast<uint32_t>(record_number(r, key)); }

    Recorder recorder;
    FakeNat nat;
    EngineNet engine;
    PtlSocket* socket = nullptr;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    std::string own_id;
    uint32_t peer_key = 0;
    std::atomic<uint32_t> answers{0};  // lookup answers of settle()
    uint8_t probe = 0xA0;              // settle()'s next looked-up peer
};

// ---- Requesting side -----------------------------------------------------------------------------

TEST_F(Nat, UdpBrokerRequestGoesAt0_6_12sAndFailsAt18s)
{
    ASSERT_EQ(connect(kBehindNatRudp), PTL_METHOD_UDP_BROKER);
    auto first = got(NAT_TYPE_UDP_BROKER);
    EXPECT_NE(number(first, "number"), 0u);
    EXPECT_EQ(record_text(first, "address"), "127.0.0.1");
    EXPECT_EQ(number(first, "port"), udp_port);
    EXPECT_EQ(record_text(first, "peer"), to_hex(kPeer));
    EXPECT_EQ(record_text(first, "me"), to_hex(own_id));
    EXPECT_EQ(number(first, "left"), 0u);
    for (size_t n = 2; n <= 3; ++n) {
        advance(5990);
        EXPECT_EQ(nat.count(NAT_TYPE_UDP_BROKER), n - 1);
        advance(10);
        EXPECT_EQ(nat.wait_count(NAT_TYPE_UDP_BROKER, n), n);
        EXPECT_EQ(number(got(NAT_TYPE_UDP_BROKER, n), "number"), number(first, "number"));
    }
    advance(5990);
    EXPECT_TRUE(recorder.none_within(50));
    advance(10);
    EXPECT_EQ(next().status, -1);
    EXPECT_EQ(nat.count(NAT_TYPE_UDP_BROKER), 3u);
}

TEST_F(Nat, UdpBrokerConnectBackBringsTheConnectionUp)
{
    ASSERT_EQ(connect(kBehindNatRudp), PTL_METHOD_UDP_BROKER);
    uint32_t n = number(got(NAT_TYPE_UDP_BROKER), "number");
    // A SYN naming no request is ignored; the one naming ours is answered.
    const uint32_t key = 0x12345678;
    auto syn = [&](uint32_t receiver) {
        return B{}.u32(0).u16(kFarId).u16(receiver).u32(key).u32(5000).u32(0).u32(327680).u32(0);
    };
    ASSERT_TRUE(send_to_engine(6, syn(n ^ 0x8000)));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(nat.count(6), 0u);
    ASSERT_TRUE(send_to_engine(6, syn(n)));
    auto syn_ack = got(6);
    EXPECT_EQ(number(syn_ack, "flag"), 1u);
    EXPECT_EQ(number(syn_ack, "sender"), n);
    EXPECT_EQ(number(syn_ack, "receiver"), kFarId);
    EXPECT_EQ(number(syn_ack, "ack"), 5001u);
    uint32_t isn = number(syn_ack, "isn");
    B ack = B{}.u16(kFarId).u16(n).u32(key).u32(327680).u32(5001).u32(isn + 1).u32(0).u32(1).u32(0);
    ASSERT_TRUE(send_to_engine(17, ack));
    Event e = next();
    EXPECT_EQ(e.what, "connected");
    EXPECT_EQ(e.status, 0);
    uint32_t kind = 0;
    engine.run([&] { kind = socket->kind; });
    EXPECT_EQ(kind, PTL_KIND_RUDP);
}

TEST_F(Nat, TcpBrokerConnectBackIsCheckedAndTakesTheSocket)
{
    ASSERT_EQ(connect(kBehindNat), PTL_METHOD_TCP_BROKER);
    auto request = got(NAT_TYPE_TCP_BROKER);
    uint32_t n = number(request, "number");
    EXPECT_EQ(number(request, "port"), tcp_port);
    EXPECT_EQ(record_text(request, "peer"), to_hex(kPeer));
    EXPECT_EQ(number(request, "left"), 0u);
    auto command = [](uint32_t number, bool good_check) {
        B head = B{}.u32(59).u32(13).u8(132).u32(number);
        uint64_t check = nat_check_value(head.data(), 13);
        return head.u64(good_check ? check : check ^ 1);
    };
    // A wrong check value and an unknown number close the connection.
    for (const B& bad : {command(n, false), command(n ^ 0x4000, true)}) {
        int fd = tcp_connect_loopback(tcp_port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bad.bytes.data(), bad.bytes.size(), 0), 21);
        char c;
        EXPECT_EQ(recv(fd, &c, 1, 0), 0);
        close(fd);
    }
    int fd = tcp_connect_loopback(tcp_port);
    ASSERT_GE(fd, 0);
    B good = command(n, true);
    ASSERT_EQ(::send(fd, good.bytes.data(), good.bytes.size(), 0), 21);
    char answer[13];
    ASSERT_EQ(recv(fd, answer, sizeof answer, MSG_WAITALL), 13);
    EXPECT_EQ(std::string(answer, 13), B{}.u32(59).u32(5).u8(133).u32(1).bytes);
    Event e = next();
    EXPECT_EQ(e.what, "connected");
    EXPECT_EQ(e.status, 0);
    // The connection is the socket's TCP device now.
    static uint8_t buffer[9];
    ASSERT_EQ(engine.call([&] { return ptl_recv_header(socket, buffer, 9); }), 0);
    ASSERT_EQ(::send(fd, "123456789", 9, 0), 9);
    e = next();
    EXPECT_EQ(e.what, "header");
    EXPECT_EQ(e.value, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 9), "123456789");
    close(fd);
}

TEST_F(Nat, PunchRequestGoesAt0_10_20sAndFailsAt30s)
{
    vz_set_local_ip(ip_from_text("10.0.0.7"));
    ASSERT_EQ(connect(kBehindNatRudp), PTL_METHOD_PUNCH);
    auto first = got(NAT_TYPE_PUNCH_REQUEST);
    EXPECT_EQ(record_text(first, "me"), to_hex(own_id));
    EXPECT_EQ(record_text(first, "peer"), to_hex(kPeer));
    EXPECT_NE(number(first, "conn"), 0u);
    EXPECT_EQ(number(first, "zeros"), 1u);
    EXPECT_EQ(number(first, "left"), 0u);
    for (size_t n = 2; n <= 3; ++n) {
        advance(9990);
        EXPECT_EQ(nat.count(NAT_TYPE_PUNCH_REQUEST), n - 1);
        advance(10);
        EXPECT_EQ(nat.wait_count(NAT_TYPE_PUNCH_REQUEST, n), n);
    }
    advance(9990);
    EXPECT_TRUE(recorder.none_within(50));
    advance(10);
    EXPECT_EQ(next().status, -1);
}

TEST_F(Nat, PunchAnswerWithoutAddressesFailsWith17908)
{
    vz_set_local_ip(ip_from_text("10.0.0.7"));
    ASSERT_EQ(connect(kBehindNatRudp), PTL_METHOD_PUNCH);
    got(NAT_TYPE_PUNCH_REQUEST);
    B answer = id(own_id).raw(id(kPeer).bytes).u8(0);
    ASSERT_TRUE(send_to_engine(NAT_TYPE_PUNCH_ANSWER, answer, true));  // not the node asked: ignored
    EXPECT_TRUE(recorder.none_within(200));
    ASSERT_TRUE(send_to_engine(NAT_TYPE_PUNCH_ANSWER, answer));
    EXPECT_EQ(next().status, PTL_PUNCH_NO_ADDRESS);
}

TEST_F(Nat, PunchedSynsGoTenTimesFourSecondsApartThenFail)
{
    vz_set_local_ip(ip_from_text("10.0.0.7"));
    ASSERT_EQ(connect(kBehindNatRudp), PTL_METHOD_PUNCH);
    uint32_t conn = number(got(NAT_TYPE_PUNCH_REQUEST), "conn");
    // Port 1 and port 2 are the same: one SYN per round.
    B answer = id(own_id).raw(id(kPeer).bytes).u8(1);
    address(answer, loopback()).u16(nat.port()).u16(conn).u32(0).u16(nat.port()).u16(0);
    ASSERT_TRUE(send_to_engine(NAT_TYPE_PUNCH_ANSWER, answer));
    auto syn = got(6);
    EXPECT_EQ(number(syn, "flag"), 0u);
    EXPECT_EQ(number(syn, "sender"), conn);
    EXPECT_EQ(number(syn, "receiver"), 0u);
    for (size_t n = 2; n <= 10; ++n) {
        advance(4000);
        EXPECT_EQ(nat.wait_count(6, n), n);
    }
    advance(3990);
    EXPECT_TRUE(recorder.none_within(50));
    advance(10);
    EXPECT_EQ(next().status, -1);
    EXPECT_EQ(nat.count(6), 10u);
}

TEST_F(Nat, PunchedConnectionComesUpOnTheSynAck)
{
    vz_set_local_ip(ip_from_text("10.0.0.7"));
    ASSERT_EQ(connect(kBehindNatRudp), PTL_METHOD_PUNCH);
    uint32_t conn = number(got(NAT_TYPE_PUNCH_REQUEST), "conn");
    B answer = id(own_id).raw(id(kPeer).bytes).u8(1);
    address(answer, loopback()).u16(nat.port()).u16(conn).u32(0).u16(0).u16(0);
    ASSERT_TRUE(send_to_engine(NAT_TYPE_PUNCH_ANSWER, answer));
    uint32_t isn = number(got(6), "isn");
    // The peer's SYN-ACK gets through: the engine opens towards it and the handshake completes.
    B syn_ack = B{}.u32(1).u16(0).u16(conn).u32(peer_key).u32(9000).u32(isn + 1).u32(327680).u32(0);
    ASSERT_TRUE(send_to_engine(6, syn_ack));
    Event e = next();
    EXPECT_EQ(e.what, "connected");
    EXPECT_EQ(e.status, 0);
    EXPECT_GE(nat.wait_count(17, 1), 1u) << "the handshake's acknowledgement";
}

// ---- Answering side ----------------------------------------------------------------------------

TEST_F(Nat, RelayedUdpBrokerOpensOnceAndOnlyFromTheSuperNode)
{
    attach();
    auto relay = [&](uint32_t number) {
        B body = B{}.u32(number);
        address(body, loopback()).u16(nat.port()).raw(id(kOther).bytes);
        return body;
    };
    ASSERT_TRUE(send_to_engine(NAT_TYPE_UDP_BROKER_RELAY, relay(777), true));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(nat.count(6), 0u) << "a relay from a stranger is ignored";
    ASSERT_TRUE(send_to_engine(NAT_TYPE_UDP_BROKER_RELAY, relay(777)));
    auto syn = got(6);
    EXPECT_EQ(number(syn, "flag"), 0u);
    EXPECT_EQ(number(syn, "receiver"), 777u);
    EXPECT_EQ(number(syn, "key"), udt_peer_key(reinterpret_cast<const uint8_t*>(own_id.data())));
    ASSERT_TRUE(send_to_engine(NAT_TYPE_UDP_BROKER_RELAY, relay(777)));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(nat.count(6), 1u) << "a repeated relay is ignored";
    // The budget: eight answers per ten seconds (one is spent).
    for (uint32_t k = 0; k < 9; ++k)
        ASSERT_TRUE(send_to_engine(NAT_TYPE_UDP_BROKER_RELAY, relay(1000 + k)));
    ASSERT_GE(nat.wait_count(6, 8), 8u);  // however slowly they come
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(nat.count(6), 8u);
    advance(10000);
    ASSERT_TRUE(send_to_engine(NAT_TYPE_UDP_BROKER_RELAY, relay(2000)));
    EXPECT_GE(nat.wait_count(6, 9), 9u);
}

TEST_F(Nat, RelayedTcpBrokerConnectsBackOnceWithItsCheckedCommand)
{
    attach();
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    B relay = B{}.u32(4321);
    address(relay, loopback()).u16(ntohs(a.sin_port));
    ASSERT_TRUE(send_to_engine(NAT_TYPE_TCP_BROKER_RELAY, relay));
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char command[21];
    ASSERT_EQ(recv(fd, command, sizeof command, MSG_WAITALL), 21);
    B head = B{}.u32(59).u32(13).u8(132).u32(4321);
    EXPECT_EQ(std::string(command, 13), head.bytes);
    EXPECT_EQ(std::string(command + 13, 8), B{}.u64(nat_check_value(head.data(), 13)).bytes);
    // The same relay again while the first connect-back is in progress: no second connection.
    // A relay with another number after it does connect back; its connection is the next one.
    ASSERT_TRUE(send_to_engine(NAT_TYPE_TCP_BROKER_RELAY, relay));
    B later = B{}.u32(4322);
    address(later, loopback()).u16(ntohs(a.sin_port));
    ASSERT_TRUE(send_to_engine(NAT_TYPE_TCP_BROKER_RELAY, later));
    int next_fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(next_fd, 0);
    setsockopt(next_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(recv(next_fd, command, sizeof command, MSG_WAITALL), 21);
    EXPECT_EQ(std::string(command, 13), B{}.u32(59).u32(13).u8(132).u32(4322).bytes) << "a second connection for 4321";
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(next_fd);
    close(fd);
    close(listener);
}

TEST_F(Nat, RelayedPunchSendsOnePunchPerRoundTenTimes)
{
    vz_set_local_ip(ip_from_text("10.0.0.7"));
    attach();
    const uint16_t requester = 0x3131;
    B body = id(kOther);
    address(body, loopback()).u16(nat.port()).u16(requester).u32(0).u16(nat.port()).u16(nat.port());
    ASSERT_TRUE(send_to_engine(NAT_TYPE_PUNCH_RELAY, body, true));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(nat.count(NAT_TYPE_PUNCH), 0u) << "a relay from a stranger is ignored";
    ASSERT_TRUE(send_to_engine(NAT_TYPE_PUNCH_RELAY, body));
    auto punch = got(NAT_TYPE_PUNCH);
    EXPECT_EQ(record_text(punch, "me"), to_hex(own_id));
    EXPECT_EQ(number(punch, "conn"), requester);
    EXPECT_EQ(number(punch, "zeros"), 1u);
    EXPECT_EQ(number(punch, "left"), 0u);
    for (size_t n = 2; n <= 10; ++n) {
        advance(5000);
        EXPECT_EQ(nat.wait_count(NAT_TYPE_PUNCH, n), n);
    }
    advance(5000);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(nat.count(NAT_TYPE_PUNCH), 10u);
}

}  // namespace
