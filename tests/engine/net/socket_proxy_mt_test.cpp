// The socket layer on a running engine loop over loopback: connects by address, by a name of the
// simulated resolver table and through a fake WAP gateway; sends and receives with their pending
// counts; cancel and close; datagrams; the loopback-only guard of test runs.
#include "base/loop/asyn_msg.h"
#include "base/loop/dns_worker.h"
#include "base/loop/device_status.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/socket_proxy.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/servers.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// A resolver that holds each name until the test lets it through, then answers from the table.
struct LookupGate {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> entered;
    std::set<std::string> released;

    bool wait_entered(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered.count(name) > 0; });
    }
    void release(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m);
        released.insert(name);
        cv.notify_all();
    }
};
LookupGate g_gate;

int32_t gated_resolve(const char* name, uint32_t* addr)
{
    {
        std::unique_lock<std::mutex> lock(g_gate.m);
        g_gate.entered.insert(name);
        g_gate.cv.notify_all();
        g_gate.cv.wait(lock, [&] { return g_gate.released.count(name) > 0; });
    }
    return sim_resolver_lookup(name, addr) == SIM_RESOLVE_FOUND ? 0 : -1;
}

class SocketProxyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (socket_ != VZ_INVALID_SOCKET)
            engine.run([this] { socket_proxy_close(socket_); });
        engine.stop();
    }

    void start()
    {
        ASSERT_EQ(engine.start(), 0);
    }

    VzSocket make_socket(int32_t type = VZ_SOCK_STREAM)
    {
        VzSocket s = VZ_INVALID_SOCKET;
        EXPECT_EQ(engine.call([&] { return socket_proxy_create(&s, type); }), 0);
        return s;
    }

    // A connected stream socket of the engine and the server's end of it.
    int connect_pair(ScriptedServer& server)
    {
        socket_ = make_socket();
        SockAddr target = loopback_addr(server.port());
        EXPECT_EQ(engine.call([&] {
                      return socket_proxy_connect(socket_, &target, SocketEvents::on_connect, events.tag(100));
                  }),
                  0);
        SocketEvent e;
        EXPECT_TRUE(events.wait(100, &e));
        EXPECT_EQ(e.status, 0);
        return server.take_connection();
    }

    uint32_t pending(VzSocket s, uint16_t device_class = ASYN_CLASS_STREAM)
    {
        uint32_t count = 0;
        engine.run([&] { EXPECT_EQ(socket_proxy_pending_count(s, device_class, &count), 0); });
        return count;
    }

    EngineNet engine;
    SocketEvents events;
    VzSocket socket_ = VZ_INVALID_SOCKET;
};

TEST_F(SocketProxyTest, ConnectByAddressRecordsTheLocalAddress)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    start();
    vz_set_local_ip(0x01020304);
    int fd = connect_pair(server);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(vz_get_local_ip(), loopback_ip(1));
    EXPECT_EQ(pending(socket_), 0u);
}

TEST_F(SocketProxyTest, ConnectByNameThroughTheResolverTable)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    sim_resolver_set("files.test", loopback_ip(1));
    start();

    struct Case {
        const char* host;
        int32_t result;   // of the call
        int32_t status;   // of the callback (when the call succeeded)
    } const cases[] = {
        {"files.test", 0, 0},
        {"127.0.0.1", 0, 0},                          // dotted: no lookup (the table lacks it)
        {"missing.test", 0, REACTOR_LOGIC_ERROR},     // not in the table: the lookup's status
        {"ab", SOCKET_PROXY_MISSING_ARGUMENT, 0},
        {"", SOCKET_PROXY_MISSING_ARGUMENT, 0},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        VzSocket s = make_socket();
        ++id;
        EXPECT_EQ(engine.call([&] {
                      return socket_proxy_connect_host(s, c.host, server.port(), SocketEvents::on_connect, events.tag(id));
                  }),
                  c.result);
        if (c.result == 0) {
            SocketEvent e;
            ASSERT_TRUE(events.wait(id, &e));
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.pending, 0u);
        }
        engine.run([&] { socket_proxy_close(s); });
    }
    EXPECT_EQ(server.wait_accepted(2), 2);
}

TEST_F(SocketProxyTest, ConnectRefusedReachesTheCallbackUnchanged)
{
    uint16_t closed_port = free_loopback_port();
    start();
    socket_ = make_socket();
    SockAddr target = loopback_addr(closed_port);
    ASSERT_EQ(engine.call([&] { return socket_proxy_connect(socket_, &target, SocketEvents::on_connect, events.tag(1)); }), 0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(1, &e));
    EXPECT_EQ(e.status, VZ_WSAECONNREFUSED);
}

// Every connect lands on the gateway on a WAP-gateway network, whatever it names, and no name
// is looked up.
TEST_F(SocketProxyTest, GatewayNetworkConnectsEverythingToTheGateway)
{
    ScriptedServer gateway;
    ASSERT_TRUE(gateway.start());
    EXPECT_EQ(settings_preset_string("system.wap_gateway",
                                     ("127.0.0.1:" + std::to_string(gateway.port())).c_str()),
              0);
    sim_resolver_set("other.test", loopback_ip(2));  // the table is in use: unknown names would fail
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
    start();

    SockAddr far{VZ_AF_INET, htons(80), htonl(0x0A000005), {}};  // 10.0.0.5: only the gateway is reached
    int id = 0;
    for (int form = 0; form < 3; ++form) {
        VzSocket s = make_socket();
        ++id;
        int32_t rc = engine.call([&] {
            switch (form) {
            case 0:
                return socket_proxy_connect(s, &far, SocketEvents::on_connect, events.tag(id));
            case 1:
                return socket_proxy_connect_host(s, "files.example.com", 80, SocketEvents::on_connect, events.tag(id));
            default:
                return socket_proxy_connect_gateway(s, "files.example.com", 80, SocketEvents::on_connect, events.tag(id));
            }
        });
        EXPECT_EQ(rc, 0) << form;
        SocketEvent e;
        ASSERT_TRUE(events.wait(id, &e)) << form;
        EXPECT_EQ(e.status, 0) << form;
        int fd = gateway.take_connection();
        EXPECT_GE(fd, 0) << form;
        close(fd);
        engine.run([&] { socket_proxy_close(s); });
    }
    EXPECT_EQ(gateway.accepted(), 3);

    // A secured connection cannot pass the gateway: it fails at once with its own code.
    VzSocket s = make_socket();
    EXPECT_EQ(engine.call([&] { return socket_proxy_set_tls(s, "files.example.com"); }), 0);
    EXPECT_EQ(engine.call([&] { return socket_proxy_connect_host(s, "files.example.com", 443, SocketEvents::on_connect, events.tag(9)); }),
              SOCKET_PROXY_TLS_VIA_GATEWAY);
    EXPECT_EQ(engine.call([&] { return socket_proxy_connect(s, &far, SocketEvents::on_connect, events.tag(9)); }),
              SOCKET_PROXY_TLS_VIA_GATEWAY);
    engine.run([&] { socket_proxy_close(s); });
    EXPECT_EQ(gateway.accepted(), 3);
}

TEST_F(SocketProxyTest, TestRunsRefuseDestinationsOutsideLoopback)
{
    start();
    socket_ = make_socket();
    SockAddr outside{VZ_AF_INET, htons(80), htonl(0xC0A80001), {}};  // 192.168.0.1
    EXPECT_EQ(engine.call([&] { return socket_proxy_connect(socket_, &outside, SocketEvents::on_connect, events.tag(1)); }),
              SOCKET_PROXY_DESTINATION_REFUSED);
    // No resolver table: the system resolver would be asked, which test runs never do.
    EXPECT_EQ(engine.call([&] { return socket_proxy_connect_host(socket_, "example.com", 80, SocketEvents::on_connect, events.tag(1)); }),
              SOCKET_PROXY_DESTINATION_REFUSED);
    VzSocket udp = make_socket(VZ_SOCK_DGRAM);
    uint8_t byte = 1;
    EXPECT_EQ(engine.call([&] { return socket_proxy_sendto(udp, &byte, 1, "8.8.8.8", 53, SocketEvents::on_transfer, events.tag(2)); }), 0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(2, &e));  // refused when the limiter issues it
    EXPECT_EQ(e.status, SOCKET_PROXY_DESTINATION_REFUSED);
    EXPECT_EQ(e.bytes, 0u);
    engine.run([&] { socket_proxy_close(udp); });
    EXPECT_EQ(events.count(1), 0u);
}

TEST_F(SocketProxyTest, SendAndReceiveWithPendingCounts)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    start();
    int fd = connect_pair(server);
    ASSERT_GE(fd, 0);

    uint8_t in[100] = {};
    uint8_t out[] = "hello";
    // A receive waits; the send completes with the receive still counted.
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_some(socket_, in, sizeof in, SocketEvents::on_transfer, events.tag(1)); }), 0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_send(socket_, out, 5, SocketEvents::on_transfer, events.tag(2)); }), 0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(2, &e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, 5u);
    EXPECT_EQ(e.buffer, out);
    EXPECT_EQ(e.pending, 1u);
    std::string got;
    ASSERT_TRUE(ScriptedServer::read_exact(fd, 5, &got));
    EXPECT_EQ(got, "hello");

    ASSERT_TRUE(ScriptedServer::write_all(fd, "world!"));
    ASSERT_TRUE(events.wait(1, &e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 6), "world!");
    EXPECT_EQ(e.pending, 0u);

    // A filling receive (direct form) collects pieces until its length is reached.
    uint8_t fill[10] = {};
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_direct(socket_, fill, sizeof fill, SocketEvents::on_transfer, events.tag(3)); }), 0);
    ASSERT_TRUE(ScriptedServer::write_all(fd, "0123"));
    ASSERT_TRUE(ScriptedServer::write_all(fd, "456789"));
    ASSERT_TRUE(events.wait(3, &e));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.bytes, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fill), 10), "0123456789");

    // The peer closes: a waiting receive ends with the selector's closed code.
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_some_direct(socket_, in, sizeof in, SocketEvents::on_transfer, events.tag(4)); }), 0);
    close(fd);
    ASSERT_TRUE(events.wait(4, &e));
    EXPECT_EQ(e.status, SOCKET_CLOSED);
    EXPECT_EQ(e.bytes, 0u);
    EXPECT_EQ(e.pending, 0u);
}

TEST_F(SocketProxyTest, MissingArgumentsAreRefused)
{
    start();
    socket_ = make_socket();
    uint8_t b[4];
    auto on_t = SocketEvents::on_transfer;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
    } const cases[] = {
        {"connect without address", [&] { return socket_proxy_connect(socket_, nullptr, SocketEvents::on_connect, nullptr); }},
        {"connect without callback", [&] { SockAddr a = loopback_addr(1); return socket_proxy_connect(socket_, &a, nullptr, nullptr); }},
        {"gateway without host", [&] { return socket_proxy_connect_gateway(socket_, nullptr, 80, SocketEvents::on_connect, nullptr); }},
        {"accept without callback", [&] { return socket_proxy_accept(socket_, nullptr, nullptr); }},
        {"send without buffer", [&] { return socket_proxy_send(socket_, nullptr, 4, on_t, nullptr); }},
        {"send without length", [&] { return socket_proxy_send(socket_, b, 0, on_t, nullptr); }},
        {"receive without callback", [&] { return socket_proxy_recv(socket_, b, 4, nullptr, nullptr); }},
        {"direct send without buffer", [&] { return socket_proxy_send_direct(socket_, nullptr, 4, on_t, nullptr); }},
        {"sendto without host", [&] { return socket_proxy_sendto(socket_, b, 4, nullptr, 9, on_t, nullptr); }},
        {"recvfrom without length", [&] { return socket_proxy_recvfrom(socket_, b, 0, SocketEvents::on_recv_from, nullptr); }},
        {"TLS without a name", [&] { return socket_proxy_set_tls(socket_, ""); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine.call(c.call), SOCKET_PROXY_MISSING_ARGUMENT) << c.what;
}

// Cancel completes every operation with -2; the counts fall to 0 with the last callback, and
// only then is the socket closed.
TEST_F(SocketProxyTest, CancelGivesMinusTwoAndTheCountReachesZero)
{
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    start();
    int fd = connect_pair(server);
    ASSERT_GE(fd, 0);

    uint8_t a[16];
    uint8_t b[16];
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_some(socket_, a, sizeof a, SocketEvents::on_transfer, events.tag(1)); }), 0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_direct(socket_, b, sizeof b, SocketEvents::on_transfer, events.tag(1)); }), 0);
    EXPECT_EQ(pending(socket_), 2u);
    ASSERT_EQ(engine.call([&] { return socket_proxy_cancel(socket_, ASYN_CLASS_STREAM); }), 0);
    SocketEvent first;
    SocketEvent second;
    ASSERT_TRUE(events.wait(1, &first));
    ASSERT_TRUE(events.wait(1, &second));
    EXPECT_EQ(first.status, -2);
    EXPECT_EQ(second.status, -2);
    EXPECT_EQ(first.pending, 1u);
    EXPECT_EQ(second.pending, 0u);
    EXPECT_EQ(pending(socket_), 0u);
    close(fd);
}

// A cancel reaches every lookup of the socket, on either side of the lookup's return: the first
// lookup has returned with its address when the loop handles the cancel, the second is still in
// the lookup thread. Neither goes on to connect; each completes with -2.
TEST_F(SocketProxyTest, CancelReachesLookupsInProgress)
{
    asyn_dns_set_resolver(gated_resolve);
    sim_resolver_set("first.test", loopback_ip(1));
    sim_resolver_set("second.test", loopback_ip(1));
    start();
    socket_ = make_socket();
    for (int i = 1; i <= 2; ++i) {
        const char* host = i == 1 ? "first.test" : "second.test";
        ASSERT_EQ(engine.call([&] { return socket_proxy_connect_host(socket_, host, 9, SocketEvents::on_connect, events.tag(i)); }), 0);
    }
    ASSERT_TRUE(g_gate.wait_entered("first.test"));
    EXPECT_EQ(pending(socket_), 2u);
    // The lookup thread takes one name at a time: once it is inside the second lookup, the first
    // has returned and waits for the engine, which handles the cancel first.
    ASSERT_EQ(engine.call([&] {
                  int32_t rc = socket_proxy_cancel(socket_, ASYN_CLASS_STREAM);
                  g_gate.release("first.test");
                  EXPECT_TRUE(g_gate.wait_entered("second.test"));
                  return rc;
              }),
              0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(1, &e));
    EXPECT_EQ(e.status, -2);
    EXPECT_EQ(e.pending, 1u);  // the second lookup
    g_gate.release("second.test");
    ASSERT_TRUE(events.wait(2, &e));
    EXPECT_EQ(e.status, -2);
    EXPECT_EQ(e.pending, 0u);
    EXPECT_EQ(pending(socket_), 0u);
    asyn_dns_set_resolver(nullptr);
}

TEST_F(SocketProxyTest, AcceptAndDatagramsByAddressAndName)
{
    sim_resolver_set("peer.test", loopback_ip(1));
    start();

    // Accept: a plain client connects to a listening socket of the engine.
    VzSocket listening = make_socket();
    SockAddr bound = loopback_addr(0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_bind(listening, &bound); }), 0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_listen(listening, 4); }), 0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_accept(listening, SocketEvents::on_accept, events.tag(1)); }), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound.port;
    to.sin_addr.s_addr = loopback_ip(1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(1, &e));
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.accepted, VZ_INVALID_SOCKET);
    close(client);
    engine.run([&] {
        socket_proxy_close(e.accepted);
        socket_proxy_close(listening);
    });

    // Datagrams: to a dotted address and to a name of the table; the receiver sees the sender.
    VzSocket a = make_socket(VZ_SOCK_DGRAM);
    VzSocket b = make_socket(VZ_SOCK_DGRAM);
    SockAddr a_addr = loopback_addr(0);
    SockAddr b_addr = loopback_addr(0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_bind(a, &a_addr); }), 0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_bind(b, &b_addr); }), 0);
    uint8_t in[32];
    uint8_t one[] = "dotted";
    uint8_t two[] = "by name";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(engine.call([&] { return socket_proxy_recvfrom(a, in, sizeof in, SocketEvents::on_recv_from, events.tag(2)); }), 0);
        const char* host = round == 0 ? "127.0.0.1" : "peer.test";
        uint8_t* data = round == 0 ? one : two;
        uint32_t length = round == 0 ? 6 : 7;
        ASSERT_EQ(engine.call([&] { return socket_proxy_sendto(b, data, length, host, ntohs(a_addr.port), SocketEvents::on_transfer, events.tag(3)); }), 0);
        ASSERT_TRUE(events.wait(3, &e));
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.bytes, length);
        ASSERT_TRUE(events.wait(2, &e));
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(in), e.bytes), std::string(reinterpret_cast<char*>(data), length));
        ASSERT_TRUE(e.has_from);
        EXPECT_EQ(e.from.port, b_addr.port);
        EXPECT_EQ(e.from.addr, loopback_ip(1));
        EXPECT_EQ(e.pending, 0u);
    }
    // A queued datagram receive is cancelled with its class.
    ASSERT_EQ(engine.call([&] { return socket_proxy_recvfrom(a, in, sizeof in, SocketEvents::on_recv_from, events.tag(4)); }), 0);
    EXPECT_EQ(pending(a, ASYN_CLASS_DATAGRAM), 1u);
    ASSERT_EQ(engine.call([&] { return socket_proxy_cancel(a, ASYN_CLASS_DATAGRAM); }), 0);
    ASSERT_TRUE(events.wait(4, &e));
    EXPECT_EQ(e.status, -2);
    EXPECT_FALSE(e.has_from);
    EXPECT_EQ(e.pending, 0u);
    engine.run([&] {
        socket_proxy_close(a);
        socket_proxy_close(b);
    });
}

}  // namespace
